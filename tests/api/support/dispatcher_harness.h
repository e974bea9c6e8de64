// Driving one dispatcher synchronously on the test's thread: a request in, the message it queued
// for the KEA out. DispatcherHarness does it on the doubles at their defaults (kapi_session.h);
// DispatcherDriver alone serves tests of the real facade.
#pragma once

#include <json/value.h>

#include <string>

#include "kapi-service/dispatcher/dispatcher.h"
#include "kapi-service/json/queues.h"
#include "kapi_session.h"

namespace kapi_test {

// The text a KEA reads beside a refused operation, as it must read it.
inline constexpr const char* kRefusedText =
    "refused usually because the pid or tid doesn't exist, the Kelo Band is unauthorised, or the work isn't "
    "required";

class DispatcherDriver {
 protected:
  // The message the dispatcher queued for `json` (null when it queued none).
  kelo::Message* handleMessage(const Json::Value& json) {
    auto* message = new kelo::Message;
    message->request = true;
    message->json = json;
    dispatcher_.handle(message);
    kelo::Message* reply = nullptr;
    if (!kelo::responseQueue().try_dequeue(reply)) return nullptr;
    return reply;
  }

  Json::Value handleJson(const Json::Value& request) {
    kelo::Message* reply = handleMessage(request);
    if (!reply) return Json::Value();
    Json::Value json = reply->json;
    delete reply;
    return json;
  }

  Json::Value handle(const std::string& text) { return handleJson(parseJson(text)); }

  // The next report posted on the response queue, or null.
  static Json::Value nextPosted() {
    kelo::Message* message = nullptr;
    if (!kelo::responseQueue().try_dequeue(message)) return Json::Value();
    Json::Value json = message->json;
    delete message;
    return json;
  }

  static std::string lastError(const Json::Value& reply) {
    const Json::Value& errors = reply["errors"];
    return errors.empty() ? "" : errors[errors.size() - 1][0].asString();
  }

  kelo::Dispatcher dispatcher_{1};
};

class DispatcherHarness : public DoublesTest, public DispatcherDriver {};

}  // namespace kapi_test
