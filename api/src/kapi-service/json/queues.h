// The JSON queue layer: the message record that carries one request, reply or report through the
// library, the three process-wide queues, put, get and try-get behind the exports, and the queue
// handler that moves replies and reports from the dispatchers' side to what the KEA reads.
//
//   put --> request queue --> dispatchers --> response queue <-- reports, saves, terminate
//                                                   |
//                                             queue handler (everything waiting, each pass)
//                                                   |
//                                              output queue (get, try-get)
//
// The queue handler waits on the response queue and passes on every message waiting there in one
// pass, so that delivery keeps up with whatever rate the dispatchers and the reports produce: a reply
// is never held behind more than one pass of reports. Every queue grows as needed. The layer's state
// lives on the heap and is freed only at unload: a KEA that leaves its process without terminate
// still has these threads running while statics are destroyed.
#pragma once

#include <json/value.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>

#include <concurrentqueue/blockingconcurrentqueue.h>

namespace kelo {

// One queue entry. Made on the heap by its maker; a dispatcher that takes a request owns it until
// it queues the reply in the same message; the queue handler copies the JSON out and deletes it.
struct Message {
  bool terminate = false;  // the queue handler's stop request (made only by terminate)
  bool request = false;    // set on requests and reports; a dispatcher handles only these
  Json::Value json;
  std::uint64_t tag = 0;  // copied from the reply address of a report
};

// One entry of the output queue: the text of a reply or report as get hands it out, or the end of the
// stream. Only the stopping queue handler marks the end, so no text a KEA sent can pass for it. The
// text is kept rather than the JSON value: a value's tree costs several times its text (a "found"
// report about 1.7 kB against 235 bytes), and a KEA that stops reading leaves every one waiting.
struct Output {
  std::string text;
  bool end = false;
};

using MessageQueue = moodycamel::BlockingConcurrentQueue<Message*>;
using OutputQueue = moodycamel::BlockingConcurrentQueue<Output>;

MessageQueue& requestQueue();
MessageQueue& responseQueue();
OutputQueue& outputQueue();

// True while a queue handler runs: set when configure starts one, cleared by the handler when it
// stops. Put, get, try-get, configure and terminate test it.
std::atomic<bool>& queueHandlerRunning();

enum class JsonPutOutcome : int { okay, notRunning, unparseableJSON };
enum class JsonGetOutcome : int { okay, notRunning, bufferTooSmall, terminated };
enum class JsonTryGetOutcome : int { okay, nothing, notRunning, bufferTooSmall, terminated };

// "JsonPutOutcome::okay", ...; a value outside the enumeration logs "runtime error" (fatal) and
// throws std::runtime_error "Unexpected JsonPutOutcome" (and so on).
std::ostream& operator<<(std::ostream& os, JsonPutOutcome value);
std::ostream& operator<<(std::ostream& os, JsonGetOutcome value);
std::ostream& operator<<(std::ostream& os, JsonTryGetOutcome value);

// Parses the text (lenient, comments dropped) and queues it as one request; a null text is
// unparseable. The root need not be an object: the dispatcher judges it.
JsonPutOutcome jsonKapiPut(const char* json);
// The same with the request's "path" set to `path`; a "null" text becomes {"path": path}. A root that
// is neither null nor an object throws Json::LogicError and queues nothing.
JsonPutOutcome jsonKapiPut(const char* path, const char* json);
// The next output text into the buffer (see kapi.h for the buffer rules); get waits for it, try-get
// does not. Once the queue handler has stopped, both still hand out what it left (the text held for a
// larger buffer, unread values, the end of the stream as terminated), then answer notRunning.
// `required` may be null; the buffer may be null only when `size` is 0.
// A get that waits looks again at least every 100 ms whether the library still runs: when another
// reader took the end of the stream, it answers notRunning.
JsonGetOutcome jsonKapiGet(char* buffer, std::size_t size, std::size_t* required);
JsonTryGetOutcome jsonKapiTryGet(char* buffer, std::size_t size, std::size_t* required);
// Test seam: runs on a get's thread each time it found nothing to hand out and is about to wait
// (empty: nothing runs).
void setGetWaitHook(std::function<void()> hook);

// Starts the queue handler on a thread of its own and sets the running flag before returning; false
// when one runs (logged "queueHandler already running") or when the system refuses the thread.
bool startQueueHandler();
// Waits for the thread of a queue handler that has stopped (after its terminate message).
void joinQueueHandler();
// Most messages one pass of the queue handler takes: a pass ends even while producers keep adding.
constexpr std::size_t kPassLimit = 4096;
// One pass of the queue handler, without its wait: passes on every message waiting on the response
// queue (at most kPassLimit), each producer's in the order it queued them. The number taken, the
// terminate message included, after which `stopping` is set.
std::size_t forwardWaiting(bool& stopping);

// Terminate closes the request queue before anything else: put then answers notRunning, and no
// put still in progress queues a request after closeRequests has returned. It is closed when the
// library is loaded; configure opens it once its queue handler runs.
void closeRequests();
void openRequests();

// Values that configure carries over from the last session: unread output values (the end of the
// stream dropped), handed out by get and try-get before anything newer but after the text each
// holds for a larger buffer.
void carryOverUnreadOutput();
// Deletes every message waiting on the queue, each logged (masked) after `why`.
void dropMessages(MessageQueue& queue, const char* why);

// Parses a text from outside (lenient, comments dropped); false for a null, unparseable or too
// deeply nested text (the reader throws for the last), and for one that is not UTF-8: ill-formed
// bytes anywhere, or a string whose escapes are a lone surrogate (a high surrogate is paired only
// with a low-surrogate escape right after it). Such a text would come back altered, so a KEA could
// not match its reply. On false `reason` says why, for the log: where in the text, never what.
bool parseText(const char* text, Json::Value& root, std::string& reason);

// The compact text handed to the KEA: the JSON library's fast writer, ending in one line feed.
std::string outputText(const Json::Value& value);

}  // namespace kelo
