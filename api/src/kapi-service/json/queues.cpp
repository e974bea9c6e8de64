#include "kapi-service/json/queues.h"

#include <json/reader.h>
#include <json/writer.h>

#include <array>
#include <chrono>
#include <cstring>
#include <deque>
#include <exception>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "api/common/log.h"
#include "api/common/seam_hook.h"
#include "api/common/unload.h"
#include "api/runtime/library_threads.h"
#include "kapi-service/enum_text.h"
#include "kapi-service/json/log_text.h"
#include "tsl_hash.h"

namespace kelo {
namespace {

constexpr std::size_t kInitialCapacity = 192;
// Messages taken off the response queue at a time; a pass takes batches until one comes back short.
constexpr std::size_t kBatch = 64;
// Passes a stopping queue handler makes after the terminate message, each until the queue is empty.
constexpr int kStopPasses = 16;
// How long a waiting get sleeps between two looks at whether the library still runs.
constexpr std::chrono::milliseconds kGetWaitRound{100};

struct Layer {
  MessageQueue request{kInitialCapacity};
  MessageQueue response{kInitialCapacity};
  OutputQueue output{kInitialCapacity};
  std::atomic<bool> running{false};
  // Opened by configure once its queue handler runs, closed by terminate: put takes no request
  // while it is closed. A put in progress holds the lock shared, so none queues a request after
  // the close has returned.
  std::shared_mutex doorMutex;
  std::atomic<bool> closed{true};  // written under doorMutex

  std::mutex threadMutex;
  std::thread handler;  // the queue handler's thread, joined at terminate

  // Output texts of an earlier session, handed out before the queue (a new queue handler is a new
  // producer, and the queue keeps order only per producer).
  std::mutex carriedMutex;
  std::deque<Output> carried;

  // The text get (try-get) took off the queue but could not hand over: the caller's buffer was too
  // small. Each is used by one thread at a time, and kept across sessions until it is handed over.
  struct Pending {
    std::string text;
    std::string logLine;  // masked; only while debug lines are written
    void clear() {
      text.clear();
      logLine.clear();
    }
  };
  Pending get;
  Pending tryGet;

  // Freed at unload, once no thread of the library is left: the messages still queued (a report
  // posted after the queue handler stopped) go with their queues.
  ~Layer() {
    for (MessageQueue* queue : {&request, &response}) {
      Message* message = nullptr;
      while (queue->try_dequeue(message)) delete message;
    }
  }
};

Layer& layer() {
  // Freed only at unload: threads may use it while the process exits.
  static Layer* const instance = unload::keep(new Layer);
  return *instance;
}

bool takeCarried(Output& value) {
  Layer& l = layer();
  std::lock_guard<std::mutex> lock(l.carriedMutex);
  if (l.carried.empty()) return false;
  value = std::move(l.carried.front());
  l.carried.pop_front();
  return true;
}

std::size_t utf8Prefix(const char* text, std::size_t length) {
  return tsl_utf8_prefix(reinterpret_cast<const std::uint8_t*>(text), length);
}

bool isUtf8(const char* begin, const char* end) {
  const auto length = static_cast<std::size_t>(end - begin);
  return utf8Prefix(begin, length) == length;
}

// Every member name and string value of a parsed text is UTF-8. The text itself was, but an escape
// such as "\\udc00" decodes to a lone surrogate, which the writer would hand back as U+FFFD.
bool stringsAreUtf8(const Json::Value& root) {
  std::vector<const Json::Value*> pending{&root};  // no recursion: the reader allows deep nesting
  while (!pending.empty()) {
    const Json::Value& value = *pending.back();
    pending.pop_back();
    const char* begin = nullptr;
    const char* end = nullptr;
    if (value.isString()) {
      if (value.getString(&begin, &end) && !isUtf8(begin, end)) return false;
    } else if (value.isObject()) {
      for (auto member = value.begin(); member != value.end(); ++member) {
        begin = member.memberName(&end);
        if (begin && !isUtf8(begin, end)) return false;
        pending.push_back(&*member);
      }
    } else if (value.isArray()) {
      for (const Json::Value& element : value) pending.push_back(&element);
    }
  }
  return true;
}

// The value of four hex digits at `p`, or -1.
int hexQuad(const char* p, const char* end) {
  if (end - p < 4) return -1;
  int value = 0;
  for (int i = 0; i < 4; ++i) {
    const char c = p[i];
    int digit = -1;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    if (digit < 0) return -1;
    value = value * 16 + digit;
  }
  return value;
}

bool isHighSurrogate(int unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool isLowSurrogate(int unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// The offset of the first high-surrogate escape in a string that no low-surrogate escape follows, or
// npos. The JSON reader joins a high surrogate with whatever escape comes next ("\ud800\u0041" reads
// as U+10041), so the decoded text is valid UTF-8 and the KEA would get another exchange back: only
// the text shows it. The scan follows the reader's tokens: strings, and "//" and "/* */" comments,
// whose backslashes escape nothing. A lone low surrogate is left to the check of the decoded strings.
std::size_t unpairedHighSurrogate(const char* text, std::size_t length) {
  const char* const end = text + length;
  const char* p = text;
  while (p < end) {
    const char c = *p++;
    if (c == '/' && p < end && *p == '/') {
      while (p < end && *p != '\n' && *p != '\r') ++p;
    } else if (c == '/' && p < end && *p == '*') {
      ++p;
      while (end - p >= 2 && !(p[0] == '*' && p[1] == '/')) ++p;
      p = end - p >= 2 ? p + 2 : end;
    } else if (c == '"') {
      while (p < end && *p != '"') {
        if (*p != '\\') {
          ++p;
          continue;
        }
        const char* const escape = p;
        if (end - p < 2) return std::string::npos;  // the string never ends: the reader refuses it
        p += 2;
        if (escape[1] != 'u' || !isHighSurrogate(hexQuad(p, end))) continue;
        p += 4;
        const bool escapeFollows = end - p >= 2 && p[0] == '\\' && p[1] == 'u';
        if (!escapeFollows || !isLowSurrogate(hexQuad(p + 2, end)))
          return static_cast<std::size_t>(escape - text);
        p += 6;
      }
      if (p < end) ++p;  // the closing quote
    }
  }
  return std::string::npos;
}

// A text the library wrote, as a value again (null should it not parse).
Json::Value readBack(const std::string& text) {
  Json::Value value;
  Json::Reader reader;
  if (!reader.parse(text, value, false)) return Json::Value();
  return value;
}

template <typename Outcome>
struct Outcomes {
  const char* type;
  Outcome okay;
  Outcome bufferTooSmall;
  Outcome terminated;
};
constexpr Outcomes<JsonGetOutcome> kGetOutcomes{"JsonGetOutcome", JsonGetOutcome::okay, JsonGetOutcome::bufferTooSmall,
                                                JsonGetOutcome::terminated};
constexpr Outcomes<JsonTryGetOutcome> kTryGetOutcomes{"JsonTryGetOutcome", JsonTryGetOutcome::okay,
                                                      JsonTryGetOutcome::bufferTooSmall, JsonTryGetOutcome::terminated};

// What get and try-get share once they have a value taken off the queue (or, with none, their
// pending text): the end of the stream ends the wait; any other value becomes the pending text, which
// is copied into the buffer when it fits.
template <typename Outcome>
Outcome deliver(Layer::Pending& pending, Output* value, char* buffer, std::size_t size,
                std::size_t* required, const Outcomes<Outcome>& outcomes) {
  if (buffer && size > 0) buffer[0] = '\0';
  if (value && value->end) {
    KELO_LOG(debug) << "JSON out: " << outcomes.type << "::terminated";
    pending.clear();
    return outcomes.terminated;
  }
  if (value) {
    pending.text = std::move(value->text);
    // Masked for the debug lines only, from the value read back: the queue keeps texts alone. The
    // level is set once per load, so it still holds when a later call writes them.
    if (KELO_LOG_ENABLED(debug)) pending.logLine = logText(readBack(pending.text));
  } else {
    KELO_LOG(debug) << "cached JSON:: size: " << pending.text.size() << "<<" << pending.logLine << ">>";
  }
  const std::size_t length = pending.text.size();
  if (buffer && length < size) {
    std::memcpy(buffer, pending.text.data(), length);
    buffer[length] = '\0';
    *required = length;
    KELO_LOG(debug) << "JSON out: " << pending.logLine;
    pending.clear();
    return outcomes.okay;
  }
  *required = length + 1;
  KELO_LOG(debug) << "JSON out: " << outcomes.type << "::bufferTooSmall -- provided: " << size
                  << ", required: " << *required;
  return outcomes.bufferTooSmall;
}

JsonPutOutcome put(const char* path, const char* json) {
  Layer& l = layer();
  if (!l.running.load()) {
    KELO_LOG(info) << "queue handler is not running";
    return JsonPutOutcome::notRunning;
  }
  Json::Value root;
  std::string reason;
  if (!parseText(json, root, reason)) {
    KELO_LOG(fatal) << "failed to parse message: " << reason;
    return JsonPutOutcome::unparseableJSON;
  }
  if (path) root["path"] = path;  // throws for a root that is neither null nor an object
  // Logged after parsing, so that the record can mask the request's secrets.
  if (path)
    KELO_LOG(info) << "JSON in: " << logText(root) << ", path: " << path
                   << ", queue length: " << l.request.size_approx();
  else
    KELO_LOG(info) << "JSON in: " << logText(root) << ", queue length: " << l.request.size_approx();
  std::shared_lock<std::shared_mutex> door(l.doorMutex);
  if (l.closed.load()) {
    KELO_LOG(info) << "put is closed (configuring or terminating): request not taken";
    return JsonPutOutcome::notRunning;
  }
  auto* message = new Message;
  message->request = true;
  message->json = std::move(root);
  l.request.enqueue(message);
  return JsonPutOutcome::okay;
}

// Passes one message on: a reply or report to the output queue; the terminate message only sets
// `stopping`. The message is freed whatever happens.
void forward(Message* taken, bool& stopping) {
  const std::unique_ptr<Message> message(taken);
  if (!message) return;
  if (message->terminate) {
    stopping = true;
    return;
  }
  Output output;
  output.text = outputText(message->json);
  // The writer grows its text as it goes: what it holds beyond the text would wait with it.
  output.text.shrink_to_fit();
  layer().output.enqueue(std::move(output));
}

void forwardAll(Message** batch, std::size_t count, bool& stopping) {
  for (std::size_t i = 0; i < count; ++i) {
    try {
      forward(batch[i], stopping);
    } catch (const std::exception& e) {
      KELO_LOG(error) << "queue handler: " << e.what();
    } catch (...) {
      KELO_LOG(error) << "queue handler: unknown exception";
    }
  }
}

// One pass: the first batch waited for (or not), then batches until one comes back short, which
// means the queue was empty when it was taken. Each batch takes every producer's waiting messages in
// their order, so a reply waiting behind a flood of reports goes out in the same pass as they do.
std::size_t pass(bool wait, bool& stopping) {
  MessageQueue& response = layer().response;
  std::array<Message*, kBatch> batch{};
  std::size_t count =
      wait ? response.wait_dequeue_bulk(batch.begin(), kBatch) : response.try_dequeue_bulk(batch.begin(), kBatch);
  std::size_t total = 0;
  for (;;) {
    forwardAll(batch.data(), count, stopping);
    total += count;
    if (count < kBatch || total >= kPassLimit) return total;
    count = response.try_dequeue_bulk(batch.begin(), kBatch);
  }
}

void queueHandler() {
  Layer& l = layer();
  KELO_LOG(info) << "start queue handler";
  bool stopping = false;
  int stopPasses = 0;
  for (;;) {
    // Waits while nothing is waiting; stopping, it only empties the queue.
    const std::size_t took = pass(!stopping, stopping);
    // The queue keeps order only per producer, so the terminate message may come before what other
    // producers queued ahead of it: those are passed on first, then the end of the stream.
    if (stopping && (took == 0 || ++stopPasses > kStopPasses)) {
      try {
        Output end;
        end.end = true;
        l.output.enqueue(std::move(end));
      } catch (...) {
        KELO_LOG(error) << "could not queue the end of the stream";
      }
      KELO_LOG(info) << "json-kapi queue handler has stopped.";
      l.running.store(false);
      return;
    }
  }
}

}  // namespace

MessageQueue& requestQueue() { return layer().request; }
MessageQueue& responseQueue() { return layer().response; }
OutputQueue& outputQueue() { return layer().output; }
std::atomic<bool>& queueHandlerRunning() { return layer().running; }

std::ostream& operator<<(std::ostream& os, JsonPutOutcome value) {
  return printEnumOrThrow(os, "JsonPutOutcome", "JsonPutOutcome", putOutcomeNames, static_cast<int>(value), 3);
}

std::ostream& operator<<(std::ostream& os, JsonGetOutcome value) {
  return printEnumOrThrow(os, "JsonGetOutcome", "JsonGetOutcome", getOutcomeNames, static_cast<int>(value), 4);
}

std::ostream& operator<<(std::ostream& os, JsonTryGetOutcome value) {
  return printEnumOrThrow(os, "JsonTryGetOutcome", "JsonTryGetOutcome", tryGetOutcomeNames, static_cast<int>(value),
                          5);
}

JsonPutOutcome jsonKapiPut(const char* json) { return put(nullptr, json); }

JsonPutOutcome jsonKapiPut(const char* path, const char* json) { return put(path ? path : "", json); }

SeamHook& getWaitHook() {
  static auto* const hook = unload::keep(new SeamHook);
  return *hook;
}

void setGetWaitHook(std::function<void()> hook) { getWaitHook().set(std::move(hook)); }

JsonGetOutcome jsonKapiGet(char* buffer, std::size_t size, std::size_t* required) {
  Layer& l = layer();
  std::size_t ignored = 0;
  if (!required) required = &ignored;
  *required = 0;
  if (!l.get.text.empty()) return deliver(l.get, nullptr, buffer, size, required, kGetOutcomes);
  // Read before looking at the queue: a handler that stops after this has queued its end of the stream
  // first, so the wait below ends. One that stopped before left its last values and the end behind,
  // and a reading thread that comes back between two of them still reads them, up to "terminated".
  bool running = l.running.load();
  Output value;
  // The wait comes in rounds: a try-get may take the end of the stream this get waits for, and
  // then get answers not running at its next round instead of waiting for a later configure.
  while (!takeCarried(value) && !l.output.try_dequeue(value)) {
    if (!running) {
      KELO_LOG(debug) << "JSON out: JsonGetOutcome::notRunning";
      if (buffer && size > 0) buffer[0] = '\0';
      return JsonGetOutcome::notRunning;
    }
    getWaitHook().run();
    if (l.output.wait_dequeue_timed(value, kGetWaitRound)) break;
    running = l.running.load();
  }
  return deliver(l.get, &value, buffer, size, required, kGetOutcomes);
}

JsonTryGetOutcome jsonKapiTryGet(char* buffer, std::size_t size, std::size_t* required) {
  Layer& l = layer();
  std::size_t ignored = 0;
  if (!required) required = &ignored;
  *required = 0;
  if (!l.tryGet.text.empty()) return deliver(l.tryGet, nullptr, buffer, size, required, kTryGetOutcomes);
  const bool running = l.running.load();  // before the queue, as in get
  Output value;
  if (!takeCarried(value) && !l.output.try_dequeue(value)) {
    if (buffer && size > 0) buffer[0] = '\0';
    if (running) return JsonTryGetOutcome::nothing;
    KELO_LOG(debug) << "JSON out: JsonTryGetOutcome::notRunning";
    return JsonTryGetOutcome::notRunning;
  }
  return deliver(l.tryGet, &value, buffer, size, required, kTryGetOutcomes);
}

bool startQueueHandler() {
  Layer& l = layer();
  std::lock_guard<std::mutex> lock(l.threadMutex);
  if (l.running.load()) {
    KELO_LOG(info) << "queueHandler already running";
    return false;
  }
  if (l.handler.joinable()) l.handler.join();  // a handler that stopped, not yet joined
  // Set here rather than by the new thread: a put right after configure returns is never told
  // notRunning because the thread has not been scheduled yet.
  l.running.store(true);
  try {
    l.handler = std::thread(queueHandler);
  } catch (const std::exception& e) {
    l.running.store(false);
    threadRefused("queue handler", e.what());
    return false;
  }
  return true;
}

void joinQueueHandler() {
  Layer& l = layer();
  std::lock_guard<std::mutex> lock(l.threadMutex);
  if (l.handler.joinable() && l.handler.get_id() != std::this_thread::get_id()) l.handler.join();
}

std::size_t forwardWaiting(bool& stopping) { return pass(false, stopping); }

void carryOverUnreadOutput() {
  Layer& l = layer();
  std::lock_guard<std::mutex> lock(l.carriedMutex);
  std::deque<Output> kept = std::move(l.carried);
  Output value;
  while (l.output.try_dequeue(value))
    if (!value.end) kept.push_back(std::move(value));
  l.carried = std::move(kept);
}

void dropMessages(MessageQueue& queue, const char* why) {
  Message* message = nullptr;
  while (queue.try_dequeue(message)) {
    if (!message) continue;
    KELO_LOG(info) << why << ": " << logText(message->json);
    delete message;
  }
}

void closeRequests() {
  Layer& l = layer();
  std::unique_lock<std::shared_mutex> door(l.doorMutex);
  l.closed.store(true);
}

void openRequests() {
  Layer& l = layer();
  std::unique_lock<std::shared_mutex> door(l.doorMutex);
  l.closed.store(false);
}

bool parseText(const char* text, Json::Value& root, std::string& reason) {
  if (!text) {
    reason = "no text (NULL)";
    return false;
  }
  const std::size_t length = std::strlen(text);
  const std::size_t wellFormed = utf8Prefix(text, length);
  if (wellFormed != length) {
    reason = "not UTF-8 from byte " + std::to_string(wellFormed) + " of " + std::to_string(length);
    return false;
  }
  const std::size_t unpaired = unpairedHighSurrogate(text, length);
  if (unpaired != std::string::npos) {
    reason = "the escape at byte " + std::to_string(unpaired) +
             " is a high surrogate that no low-surrogate escape follows";
    return false;
  }
  try {
    Json::Reader reader;
    if (!reader.parse(text, text + length, root, false)) {
      // Only where: the reader's messages may quote the text (a number), which may hold a key.
      const auto errors = reader.getStructuredErrors();
      reason = errors.empty() ? std::string("not JSON")
                              : "not JSON from byte " + std::to_string(errors.front().offset_start);
      return false;
    }
  } catch (const std::exception& e) {
    reason = std::string("not JSON: ") + e.what();
    return false;
  }
  if (!stringsAreUtf8(root)) {
    reason = "a string decodes to a lone surrogate";
    return false;
  }
  return true;
}

std::string outputText(const Json::Value& value) {
  Json::FastWriter writer;
  return writer.write(value);
}

}  // namespace kelo
