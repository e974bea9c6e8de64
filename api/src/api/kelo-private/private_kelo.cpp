// kelo::PrivateKelo: init with its start attempts, finish, and the notification handler. Persistence
// set-up is in private_kelo_persistence.cpp, the operation entry points in
// private_kelo_operations.cpp. These files are the object library kapi-facade (the tests of the lower
// layers link a double instead); the state queries and the status record are facade_state.cpp.
#include "api/kelo-private/private_kelo.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <iostream>
#include <string>
#include <thread>

#include "api/common/bounded_wait.h"
#include "api/common/clock.h"
#include "api/common/lock.h"
#include "api/common/log.h"
#include "api/common/seam_hook.h"
#include "api/common/unload.h"
#include "api/device-manager/device_manager.h"
#include "api/device-manager/notification_handler_impl.h"
#include "api/kelo-private/init_controller.h"
#include "api/runtime/library_threads.h"
#include "api/runtime/runtime.h"
#include "kcl.h"

namespace kelo {
namespace {

using namespace std::chrono_literals;

// Starts no bridge answers (each ended by the library's init timer) or the library refuses: after
// this many, init gives up.
constexpr int kStartAttempts = 5;
// A start the bridge ends before its handshake (it closes the connection: restarting, overloaded)
// fails at once and is not one of those: init starts again, paced as a restart is, for as long as
// five unanswered starts take (the library's 15 s init timer each).
constexpr auto kStartTime = 75000ms;

void pause(std::chrono::milliseconds pause) {
  KELO_LOG(debug) << "SLEEP";
  clock::pollUntil(clock::steadyMs() + pause.count(), pause, [] { return false; });
  KELO_LOG(debug) << "WAKE";
}

// Terminate's one bound for all it waits for from the bands: what they were already sent (a provision
// asked, a launched work), answered in about 100 ms, a revocation ending (the band's answer, then its
// next sighting without the provision) in about 200 ms, then their disconnection. 5 s, as terminate's
// other bounded waits, leaves room for a machine so loaded that the band and the library's events lag
// by seconds. Only what is still unanswered then is cut.
constexpr auto kBandsWait = 5000ms;

void waitForWorkSent(std::int64_t deadlineMs) {
  if (const auto database = DeviceManager::instance()) {
    database->bandsAnswerBy(deadlineMs);
    database->waitForWorkSent(std::chrono::milliseconds(std::max<std::int64_t>(deadlineMs - clock::steadyMs(), 0)));
  }
}

// Up to 2 s for a deleted database's destructor to complete.
void waitForDatabaseDestroyed() {
  boundedPoll("the device database to be destroyed", 2000ms, 100ms,
              [] { return DeviceManager::destroyed_.load(); });
}

// Given back at unload: every load passes it at each configure.
SeamHook& attachedHook() {
  static SeamHook* const hook = unload::keep(new SeamHook);
  return *hook;
}

}  // namespace

void PrivateKelo::setAttachedHook(std::function<void()> hook) { attachedHook().set(std::move(hook)); }

void PrivateKelo::signal(GeneralError error) {
  KELO_LOG(info) << "general error: " << safeName(error);
  if (const auto database = DeviceManager::instance()) database->signalGeneralError(error);
}

std::shared_ptr<NotificationHandler> PrivateKelo::notificationHandler() {
  KELO_LOG(info) << "calling getNotificationHandler()";
  const auto database = DeviceManager::instance();
  if (!database) return nullptr;
  return database->getNotificationHandler();
}

// ---- init ----

bool PrivateKelo::init(std::string keaName) {
  return init(std::move(keaName), [](std::shared_ptr<InitAPI>) {});
}

bool PrivateKelo::init(std::string keaName, std::function<void(std::shared_ptr<InitAPI>)> configure) {
  KELO_RANKED_LOCK(mutex_, LockRank::facade, "mutex_");
  setShuttingDown(false);
  if (isInitialised()) {
    KELO_LOG(info) << "already initialised";
    return true;
  }
  bool configured = false;
  {
    const auto database = DeviceManager::instance();
    if (!database) {
      KELO_LOG(error) << "no device database: the library is shutting down";
      return false;
    }
    KELO_LOG(debug) << "loading DDB -- from init()";
    database->loadDeviceDB("init()");
    database->enableSave();
    configured = database->isConfigured();
  }
  if (!configured) {
    PersistenceConfig none;
    none.strategy = Persistence::none;
    none.keaName = keaName;
    if (!configurePersistence(std::move(none))) {
      signal(GeneralError::persistenceConfigError);
      return false;
    }
  }
  if (keaName.size() > kMaxKeaNameLength) {
    KELO_LOG(error) << "KEA names must be 18 characters or less, '" << keaName << "' is " << keaName.size()
                    << " characters.";
    signal(GeneralError::invalidKEAName);
    return false;
  }

  const auto controller = std::make_shared<InitController>(keaName);
  if (configure) configure(controller);
  controller->setNetworked(detailedInfo(false).net ? 1 : 0);
  if (controller->networked() != 1) {
    signal(GeneralError::usingWrongKAPI);
    return false;
  }
  if (controller->port() < 1) controller->setPort(defaultPort);
  if (controller->host().empty()) controller->setHost(defaultHost);
  if (isInitialised()) {
    signal(GeneralError::somethingWentWrong);
    return false;
  }

  // A thread of its own refused by the system ends the attempts: configure fails on it whatever
  // follows.
  const std::uint64_t refusals = threadRefusalsHere();
  const auto refused = [refusals] { return threadRefusalsHere() != refusals; };
  std::shared_ptr<Runtime> runtime;
  // "init/get" shows the bridge tried while the attempts run.
  struct Attempts {
    PrivateKelo& facade;
    ~Attempts() { facade.setStartingRuntime(nullptr); }
  } attempts{*this};
  // The library calls the runtime of the start it accepted until it is finished, and drops no
  // behaviour while it does not run: a runtime init does not keep stays while its library may
  // still call it, inactive (it ignores what it is told) and its queue closed.
  bool called = false;
  struct Unkept {
    PrivateKelo& facade;
    const std::shared_ptr<Runtime>& runtime;
    const bool& called;
    bool kept = false;
    ~Unkept() {
      if (kept || !called) return;
      runtime->setActive(false);
      runtime->quitEventQueues("unkept");
      facade.unkept_ = runtime;
    }
  } unkept{*this, runtime, called};
  const std::int64_t firstStart = clock::steadyMs();
  int unanswered = 0;
  bool closedByBridge = false;  // how the last start that ran failed
  int start = 1;
  for (;; ++start) {
    KELO_LOG(info) << "init retry attempt: " << start;
    // The runtime of an earlier attempt goes here, and its consumer with it.
    runtime = Runtime::make(controller->keaName(), controller->logStream(), controller->host(), controller->port());
    setStartingRuntime(runtime);
    if (refused() || !runtime->start()) {
      if (refused()) {
        KELO_LOG(error) << "init gives up: the system refused a thread, attempt: " << start;
        return false;
      }
      ++unanswered;
    } else {
      // The library was finished to accept the start: an earlier runtime is called no more.
      called = true;
      unkept_.reset();
      clock::pollUntil(clock::steadyMs() + Runtime::kInitWait.count(), 1ms, [&] { return runtime->isDone(); });
      failed_ = !(runtime->isDone() && runtime->isSuccessful());
      if (!failed_) {
        KELO_LOG(info) << "init succeeded, attempts: " << start - 1;
        break;
      }
      KELO_LOG(info) << "kclInit error:: code: " << runtime->getErrorCode()
                     << ", clientId: " << Command::describeError(kclGetErrorCode());
      KELO_LOG(info) << "Failed to start, attempt: " << start;
      std::cout << "\n\033[1;31mFailed to start, attempt: " << start << "\033[0m\n\n" << std::endl;
      closedByBridge = runtime->isDone() && runtime->getErrorCode() == KCL_ERROR_ENVIRONMENT_LOST;
      if (!closedByBridge) ++unanswered;
      KELO_LOG(info) << "kclFinish() -- kcl call";
      if (kclFinish() != KCL_TRUE) {
        KELO_LOG(error) << "finish after failing to init balked, attempt: " << start;
        break;
      }
      called = false;
    }
    const auto next = Runtime::pauseAfterFailedStart(start);
    if (unanswered >= kStartAttempts || clock::steadyMs() + next.count() - firstStart >= kStartTime.count()) break;
    pause(next);
  }

  if (failed_) {
    std::cout << "\n\033[1;31mMaybe check that the Bandforge is running.\033[0m\n\n" << std::endl;
    if (closedByBridge) {
      KELO_LOG(error) << "init failed: the bridge at " << controller->host() << ":" << controller->port()
                      << " closed the connection before its handshake, " << start << " starts in "
                      << (clock::steadyMs() - firstStart) / 1000 << " s";
    } else {
      KELO_LOG(error) << "init failed, possibly there's no Bandforge or Dongle";
    }
    signal(GeneralError::maybeNoBandforge);
    return false;
  }
  // This init's library attached (its init event came). A bridge lost since, even in the same
  // millisecond, is a loss like any later one: the library reports it with an error the database
  // takes in once it listens, which restarts the library, so configure has attached. A library that
  // can no longer be finished and started again, or one this init never started, fails the init.
  const bool attached = runtime && runtime->isDone() && runtime->isSuccessful();
  if (attached) attachedHook().run();
  KELO_LOG(info) << "kclState() -- kcl call";
  const int state = kclState();
  const bool failedSince = state == KCL_STATE_DEPENDENCY_STOPPED || state == KCL_STATE_FAILED_RECOVERABLE;
  if (state != KCL_STATE_RUNNING && !(attached && failedSince)) {
    KELO_LOG(error) << "the library does not run, state: " << state;
    signal(GeneralError::kclFailed);
    return false;
  }
  if (state == KCL_STATE_RUNNING) {
    KELO_LOG(info) << "KCL successfully initialised";
  } else {
    KELO_LOG(warning) << "KCL initialised, then failed, state: " << state
                      << " -- taken in as a loss: the library restarts";
  }
  unkept.kept = true;
  setRuntime(runtime);
  if (const auto database = DeviceManager::instance()) {
    database->notifyInited();
    database->startBackgroundActivity();
  }
  return true;
}

// ---- finish ----

bool PrivateKelo::finish() {
  // Before the mutex: a restart of the library holds it through each attempt and gives up on this.
  setShuttingDown(true);
  KELO_RANKED_LOCK(mutex_, LockRank::facade, "mutex_");
  if (finished_.load()) {
    KELO_LOG(info) << "already finished";
    return true;
  }
  const auto runtime = this->runtime();
  if (!isInitialised() && !runtime) return finishWhenNotRunning(true);

  KELO_LOG(info) << "finishing " << std::string(102, '-') << "\n\n\n";
  const std::int64_t bandsDeadline = clock::steadyMs() + kBandsWait.count();
  // Nothing new starts on a band from the shutting-down flag on; what was sent may still answer.
  if (runtime && isInitialised()) waitForWorkSent(bandsDeadline);
  if (runtime) {
    runtime->stopKCLCallbacks();
    finished_.store(true);
  }
  const bool wasRunning = isInitialised();
  if (wasRunning) {
    KELO_LOG(debug) << "kclStopScan() -- kcl call";
    kclStopScan();
  }
  if (runtime) runtime->quitEventQueues("finishing");
  if (!wasRunning) return finishWhenNotRunning(false);

  KELO_LOG(debug) << "kclStopScan() -- kcl call";
  kclStopScan();
  KELO_LOG(info) << "delete the device manager";
  const bool deleted = DeviceManager::deleteInstance();
  if (deleted) KELO_LOG(info) << "The DDB has been deleted";
  detailedInfo(true);
  KELO_LOG(info) << "kclFinish() -- kcl call";
  const bool finished = kclFinish() == KCL_TRUE;
  detailedInfo(true);
  if (finished) {
    KELO_LOG(info) << "finished successfully";
  } else {
    KELO_LOG(error) << "kclFinish balked";
  }
  setRuntime(nullptr);
  if (deleted) waitForDatabaseDestroyed();
  return finished;
}

bool PrivateKelo::finishWhenNotRunning(bool idleIfNothing) {
  // The database goes even when the library never ran (a failed init left it configured with the
  // KEA's old document): the next configure starts on a fresh one.
  const bool deleted = DeviceManager::deleteInstance();
  // A library left initialising or failed would refuse every later start.
  KELO_LOG(info) << "kclState() -- kcl call";
  const int state = kclState();
  bool libraryFinished = false;
  if (state >= KCL_STATE_INITIALISING && state <= KCL_STATE_FAILED_RECOVERABLE) {
    KELO_LOG(info) << "kclFinish() -- kcl call";
    libraryFinished = kclFinish() == KCL_TRUE;
    if (!libraryFinished) KELO_LOG(error) << "kclFinish balked";
  }
  if (libraryFinished || state == KCL_STATE_UNINITIALISED) unkept_.reset();
  if (idleIfNothing && !deleted && !libraryFinished) {
    KELO_LOG(info) << "already finished";
    return true;
  }
  KELO_LOG(warning) << "\033[1;31mtrying to finish when not running\033[0m";
  if (deleted) KELO_LOG(info) << "The DDB has been deleted";
  setRuntime(nullptr);
  if (deleted) waitForDatabaseDestroyed();
  return true;
}

}  // namespace kelo
