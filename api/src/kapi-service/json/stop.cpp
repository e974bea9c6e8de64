#include "kapi-service/json/stop.h"

#include <chrono>
#include <exception>
#include <string>

#include "api/common/log.h"
#include "api/common/unload.h"
#include "api/kelo.h"
#include "kapi-service/dispatcher/dispatcher.h"
#include "kapi-service/json/log_text.h"
#include "kapi-service/json/queues.h"
#include "kapi-service/json/start.h"

namespace kelo {
namespace {

constexpr int kFinishPolls = 100;
constexpr auto kFinishPoll = std::chrono::milliseconds(100);

const std::string& rule() {
  static const std::string* const text = unload::keep(new std::string("\n" + std::string(65, '-')));
  return *text;
}

const char* yesNo(bool value) { return value ? "yes" : "no"; }

}  // namespace

void jsonKapiTerminate() {
  jsonKapiTerminateImpl();
  KELO_LOG(info) << "Terminated!";
}

void jsonKapiTerminateImpl() {
  if (!queueHandlerRunning().load()) {
    KELO_LOG(info) << rule();
    KELO_LOG(info) << "Terminate:: nothing is running";
    KELO_LOG(debug) << "still inited: " << yesNo(Kelo::isInitialised());
    joinQueueHandler();
    return;
  }
  KELO_LOG(info) << rule();
  KELO_LOG(info) << "Terminate!";
  const bool finished = jsonKapiFinishWork();
  try {
    Dispatcher::terminate(true);
    joinDispatchers();
    // Requests still queued when the dispatchers stopped would otherwise be run by the next session.
    dropMessages(requestQueue(), "request not handled before terminate");
    auto* stop = new Message;
    stop->terminate = true;
    responseQueue().enqueue(stop);
    if (queueHandlerRunning().load()) KELO_LOG(info) << "waiting for queue handler to stop";
    joinQueueHandler();
    KELO_LOG(info) << "queue handler has stopped";
    // After a finish that answered, the first reset made the fresh database already; a second one
    // would only wait for a destruction that never comes.
    if (!finished) Kelo::RESET_API();
  } catch (...) {
    KELO_LOG(info) << "Terminated! with some exception";
    Kelo::RESET_API();
  }
}

bool jsonKapiFinishWork() {
  bool answered = false;
  try {
    KELO_LOG(info) << "finish!";
    Json::Value stale;
    while (finishQueue().try_dequeue(stale)) KELO_LOG(info) << "dropping a finish reply of an earlier terminate";
    auto* message = new Message;
    message->request = true;
    message->finish = true;
    message->json["path"] = finishPath;
    message->json["exchange"] = finishExchange;
    requestQueue().enqueue(message);
    Json::Value reply;
    for (int poll = 0; poll < kFinishPolls && !answered; ++poll)
      answered = finishQueue().wait_dequeue_timed(reply, kFinishPoll);
    if (Kelo::isInitialised()) KELO_LOG(warning) << "finish did not complete";
    if (!answered) KELO_LOG(warning) << "finish timed out";
    Kelo::RESET_API();
  } catch (...) {
    KELO_LOG(warning) << "finish! with some exception";
    answered = false;
    Kelo::RESET_API();
  }
  KELO_LOG(info) << "finished! still inited? " << yesNo(Kelo::isInitialised());
  return answered;
}

}  // namespace kelo
