#include "kapi-service/json/queues.h"

#include <json/reader.h>
#include <json/writer.h>

#include <chrono>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

#include "api/common/log.h"
#include "api/common/unload.h"
#include "kapi-service/enum_text.h"
#include "kapi-service/json/log_text.h"

namespace kelo {
namespace {

constexpr std::size_t kInitialCapacity = 192;
constexpr auto kQueueHandlerPass = std::chrono::milliseconds(100);

struct Layer {
  MessageQueue request{kInitialCapacity};
  MessageQueue response{kInitialCapacity};
  JsonQueue output{kInitialCapacity};
  JsonQueue finish{kInitialCapacity};
  std::atomic<bool> running{false};

  std::mutex threadMutex;
  std::thread handler;  // the queue handler's thread, joined at terminate

  // Output values of an earlier session, handed out before the queue (a new queue handler is a new
  // producer, and the queue keeps order only per producer).
  std::mutex carriedMutex;
  std::deque<Json::Value> carried;

  // The text get (try-get) took off the queue but could not hand over: the caller's buffer was too
  // small. Each is used by one thread at a time; configure clears them between sessions.
  struct Pending {
    std::string text;
    std::string logLine;  // masked
    void clear() {
      text.clear();
      logLine.clear();
    }
  };
  Pending get;
  Pending tryGet;
};

Layer& layer() {
  // Freed only at unload: threads may use it while the process exits.
  static Layer* const instance = unload::keep(new Layer);
  return *instance;
}

bool takeCarried(Json::Value& value) {
  Layer& l = layer();
  std::lock_guard<std::mutex> lock(l.carriedMutex);
  if (l.carried.empty()) return false;
  value = std::move(l.carried.front());
  l.carried.pop_front();
  return true;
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
// pending text): the terminated value ends the wait; any other becomes the pending text, which is
// copied into the buffer when it fits.
template <typename Outcome>
Outcome deliver(Layer::Pending& pending, const Json::Value* value, char* buffer, std::size_t size,
                std::size_t* required, const Outcomes<Outcome>& outcomes) {
  if (buffer && size > 0) buffer[0] = '\0';
  if (value && isTerminatedMarker(*value)) {
    KELO_LOG(debug) << "JSON out: " << outcomes.type << "::terminated";
    pending.clear();
    return outcomes.terminated;
  }
  if (value) {
    pending.text = outputText(*value);
    pending.logLine = logText(*value);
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
  if (!parseText(json, root)) {
    KELO_LOG(fatal) << "failed to parse message";
    return JsonPutOutcome::unparseableJSON;
  }
  if (path) root["path"] = path;  // throws for a root that is neither null nor an object
  // Logged after parsing, so that the record can mask the request's secrets.
  if (path)
    KELO_LOG(info) << "JSON in: " << logText(root) << ", path: " << path
                   << ", queue length: " << l.request.size_approx();
  else
    KELO_LOG(info) << "JSON in: " << logText(root) << ", queue length: " << l.request.size_approx();
  auto* message = new Message;
  message->request = true;
  message->json = std::move(root);
  l.request.enqueue(message);
  return JsonPutOutcome::okay;
}

void queueHandler() {
  Layer& l = layer();
  KELO_LOG(info) << "start queue handler";
  bool stopping = false;
  for (;;) {
    bool took = false;
    const bool wasStopping = stopping;
    try {
      took = forwardOneMessage(stopping);
    } catch (const std::exception& e) {
      KELO_LOG(error) << "queue handler: " << e.what();
    } catch (...) {
      KELO_LOG(error) << "queue handler: unknown exception";
    }
    // Stopping: everything queued before the terminate message (and since) is passed on first; the
    // queue keeps order only per producer, so the terminate message may be taken before them.
    if (stopping && !took) {
      try {
        l.output.enqueue(terminatedMarker());
      } catch (...) {
        KELO_LOG(error) << "could not queue the terminated value";
      }
      KELO_LOG(info) << "json-kapi queue handler has stopped.";
      l.running.store(false);
      return;
    }
    if (stopping && !wasStopping) continue;  // the terminate message itself is not a reply: no pause
    std::this_thread::sleep_for(kQueueHandlerPass);
  }
}

}  // namespace

MessageQueue& requestQueue() { return layer().request; }
MessageQueue& responseQueue() { return layer().response; }
JsonQueue& outputQueue() { return layer().output; }
JsonQueue& finishQueue() { return layer().finish; }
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

JsonGetOutcome jsonKapiGet(char* buffer, std::size_t size, std::size_t* required) {
  Layer& l = layer();
  std::size_t ignored = 0;
  if (!required) required = &ignored;
  *required = 0;
  if (!l.running.load()) {
    KELO_LOG(debug) << "JSON out: JsonGetOutcome::notRunning";
    l.get.clear();
    return JsonGetOutcome::notRunning;
  }
  if (!l.get.text.empty()) return deliver(l.get, nullptr, buffer, size, required, kGetOutcomes);
  Json::Value value;
  if (!takeCarried(value)) l.output.wait_dequeue(value);
  return deliver(l.get, &value, buffer, size, required, kGetOutcomes);
}

JsonTryGetOutcome jsonKapiTryGet(char* buffer, std::size_t size, std::size_t* required) {
  Layer& l = layer();
  std::size_t ignored = 0;
  if (!required) required = &ignored;
  *required = 0;
  if (!l.tryGet.text.empty()) return deliver(l.tryGet, nullptr, buffer, size, required, kTryGetOutcomes);
  Json::Value value;
  if (!takeCarried(value) && !l.output.try_dequeue(value)) {
    l.tryGet.clear();
    if (buffer && size > 0) buffer[0] = '\0';
    if (l.running.load()) return JsonTryGetOutcome::nothing;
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
  } catch (...) {
    l.running.store(false);
    throw;
  }
  return true;
}

void joinQueueHandler() {
  Layer& l = layer();
  std::lock_guard<std::mutex> lock(l.threadMutex);
  if (l.handler.joinable() && l.handler.get_id() != std::this_thread::get_id()) l.handler.join();
}

bool forwardOneMessage(bool& stopping) {
  Layer& l = layer();
  Message* message = nullptr;
  if (!l.response.try_dequeue(message)) return false;
  if (!message) return true;
  if (message->terminate) {
    delete message;
    stopping = true;
    return true;
  }
  const bool toFinish = message->finish;
  Json::Value value = std::move(message->json);
  delete message;
  if (toFinish)
    l.finish.enqueue(std::move(value));
  else
    l.output.enqueue(std::move(value));
  return true;
}

void carryOverUnreadOutput() {
  Layer& l = layer();
  std::lock_guard<std::mutex> lock(l.carriedMutex);
  std::deque<Json::Value> kept;
  for (auto& value : l.carried)
    if (!isTerminatedMarker(value)) kept.push_back(std::move(value));
  Json::Value value;
  while (l.output.try_dequeue(value))
    if (!isTerminatedMarker(value)) kept.push_back(std::move(value));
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

void clearPendingTexts() {
  layer().get.clear();
  layer().tryGet.clear();
}

Json::Value terminatedMarker() {
  Json::Value value(Json::objectValue);
  value["*terminated*"] = true;
  return value;
}

bool isTerminatedMarker(const Json::Value& value) {
  if (!value.isObject() || !value.isMember("*terminated*")) return false;
  const Json::Value& member = value["*terminated*"];
  return member.isBool() && member.asBool();
}

bool parseText(const char* text, Json::Value& root) {
  if (!text) return false;
  try {
    Json::Reader reader;
    return reader.parse(text, text + std::strlen(text), root, false);
  } catch (const std::exception&) {
    return false;
  }
}

std::string outputText(const Json::Value& value) {
  Json::FastWriter writer;
  return writer.write(value);
}

}  // namespace kelo
