#include "kapi-service/json/stop.h"

#include <exception>
#include <string>

#include "api/common/bounded_wait.h"
#include "api/common/log.h"
#include "api/common/unload.h"
#include "api/device-manager/device_manager.h"
#include "api/kelo.h"
#include "api/runtime/library_threads.h"
#include "kapi-service/dispatcher/dispatcher.h"
#include "kapi-service/json/queues.h"
#include "kapi-service/json/start.h"
#include "kcl.h"
#include "kcl_platform.h"

namespace kelo {
namespace {

const std::string& rule() {
  static const std::string* const text = unload::keep(new std::string("\n" + std::string(65, '-')));
  return *text;
}

const char* yesNo(bool value) {
  return value ? "yes" : "no";
}

// One step of the shut-down: a failure is logged and the next step runs all the same, so that the
// queue handler always stops (a KEA thread waiting in get is released only then).
template <typename Step>
void step(const char* what, Step body) {
  try {
    body();
  } catch (const std::exception& e) {
    KELO_LOG(error) << "terminate: " << what << " failed: " << e.what();
  } catch (...) {
    KELO_LOG(error) << "terminate: " << what << " failed";
  }
}

// The requests still queued never run: each gets its one answer, on its own exchange.
void answerRequestsNotStarted() {
  int answered = 0;
  Message* message = nullptr;
  while (requestQueue().try_dequeue(message)) {
    if (!message) continue;
    Dispatcher::replyNotStarted(message);
    ++answered;
  }
  if (answered > 0) KELO_LOG(info) << "requests answered as not started: " << answered;
}

// No code of the library may run once terminate has returned: an unload would unmap it.
void waitForThreads() {
  const auto bound = terminateThreadsWait;
  if (!boundedWait("the library's threads", bound, [bound] { return waitForLibraryThreads(bound); }))
    KELO_LOG(error) << "threads of the library still running after terminate";
  if (!boundedWait("the communication library's timer threads", bound,
                   [bound] { return platformTimerWaitThreads(static_cast<int>(bound.count())) == 0; }))
    KELO_LOG(error) << "threads of the communication library still running after terminate: "
                    << platformTimerThreadCount();
}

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
  // From here on put answers "not running" and no request starts.
  step("closing the request queue", [] { closeRequests(); });
  Dispatcher::terminate(true);
  jsonKapiFinishWork();
  step("stopping the dispatchers", [] { joinDispatchers(); });
  step("answering the requests not started", [] { answerRequestsNotStarted(); });
  step("answering the requests set aside for the document", [] { Dispatcher::answerParked(); });
  step("stopping the queue handler", [] {
    auto* stop = new Message;
    stop->terminate = true;
    responseQueue().enqueue(stop);
    if (queueHandlerRunning().load()) KELO_LOG(info) << "waiting for queue handler to stop";
    joinQueueHandler();
    KELO_LOG(info) << "queue handler has stopped";
  });
  // Only now, with no dispatcher left and the database and runtime gone: the next database.
  step("resetting the facade", [] { Kelo::RESET_API(); });
  step("waiting for the library's threads", [] { waitForThreads(); });
}

void jsonKapiFinishWork() {
  try {
    KELO_LOG(info) << "finish!";
    Kelo::instance().finish();
    if (Kelo::isInitialised()) KELO_LOG(warning) << "finish did not complete";
  } catch (const std::exception& e) {
    KELO_LOG(warning) << "finish! with some exception: " << e.what();
  } catch (...) {
    KELO_LOG(warning) << "finish! with some exception";
  }
  KELO_LOG(info) << "finished! still inited? " << yesNo(Kelo::isInitialised());
}

void jsonKapiUnload() {
  try {
    jsonKapiTerminate();
    const std::size_t left = libraryThreadsRunning();
    const int timers = platformTimerThreadCount();
    if (left != 0 || timers != 0) {
      KELO_LOG(error) << "unload: threads still running (library: " << left << ", timers: " << timers
                      << "), what the library keeps is left in place";
      return;
    }
  } catch (...) {
    // Threads of the library may still run: what they use is left in place.
    log::guarded("unload", [] {
      KELO_LOG(error) << "unload: terminate failed, what the library keeps is left in place";
    });
    return;
  }
  DeviceManager::deleteInstance();  // the fresh database terminate left for a next configure
  unload::releaseAll();
  kclUnload();
  log::release();
}

}  // namespace kelo
