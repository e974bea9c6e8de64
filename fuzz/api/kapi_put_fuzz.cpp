// put's text, along the whole road to the reply, on the facade's test double: put (parse, message,
// request queue), a dispatcher's handling, the queue handler's pass, and try-get's buffer
// protocol. Run synchronously on this thread (the dispatchers poll their queue only every 50 ms).
// Every text is either refused as unparseable or answered with at most one reply, which the KEA
// can read back and parse: an object with the reply's keys.
#include <json/reader.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fake_facade.h"
#include "kapi-service/dispatcher/dispatcher.h"
#include "kapi-service/json/queues.h"
#include "kapi-service/kapi.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

kelo::Dispatcher& dispatcher() {
  static kelo::Dispatcher* const instance = [] {
    kelo::queueHandlerRunning().store(true);  // put queues only while a queue handler runs
    kelo::openRequests();                     // and configure has opened it
    kelo::Dispatcher::resetNotifications();
    return new kelo::Dispatcher(1);
  }();
  return *instance;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kelo::Dispatcher& worker = dispatcher();
  fake_facade::reset();
  const std::string text(reinterpret_cast<const char*>(data), size);  // a C caller's text ends at a NUL
  const kapi::PutOutcome put = kapi::put(text.c_str());
  if (put == kapi::PutOutcome::unparseableJSON) return 0;
  check(put == kapi::PutOutcome::okay);

  kelo::Message* message = nullptr;
  check(kelo::requestQueue().try_dequeue(message));
  worker.handle(message);
  bool stopping = false;
  const std::size_t forwarded = kelo::forwardWaiting(stopping);
  check(forwarded <= 1 && !stopping);

  char small[16];
  std::size_t required = 0;
  kapi::TryGetOutcome outcome = kapi::try_get(small, sizeof small, &required);
  if (outcome == kapi::TryGetOutcome::nothing) {
    check(forwarded == 0);  // a successful request with "noResponse"
    return 0;
  }
  check(forwarded == 1);
  std::string reply;
  if (outcome == kapi::TryGetOutcome::bufferTooSmall) {
    check(small[0] == '\0' && required > sizeof small);
    std::vector<char> buffer(required);
    outcome = kapi::try_get(buffer.data(), buffer.size(), &required);
    check(outcome == kapi::TryGetOutcome::okay && required + 1 == buffer.size());
    reply.assign(buffer.data(), required);
  } else {
    check(outcome == kapi::TryGetOutcome::okay);
    reply.assign(small, required);
  }
  check(!reply.empty() && reply.back() == '\n');

  Json::Value json;
  Json::Reader reader;
  check(reader.parse(reply, json, false) && json.isObject());
  check(json["successful"].isBool() && json["completed"].isBool());
  if (json["successful"].asBool()) {
    check(json["response"].isObject() && !json.isMember("errors"));
  } else {
    check(!json.isMember("response") && !json.isMember("noResponse") && json["completed"].asBool());
    check(json["errors"].isArray() && json["errors"].size() >= 1);
  }
  return 0;
}
