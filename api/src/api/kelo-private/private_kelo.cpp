// kelo::PrivateKelo: init with its start attempts, finish, and the notification handler. Persistence
// set-up is in private_kelo_persistence.cpp, the operation entry points in
// private_kelo_operations.cpp. These files are the object library kapi-facade (the tests of the lower
// layers link a double instead); the state queries and the status record are facade_state.cpp.
#include "api/kelo-private/private_kelo.h"

#include <algorithm>
#include <atomic>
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
// five unanswered starts take (the library's 15 s init timer each). That is a bound: the start still
// waiting when it passes is cut short.
constexpr auto kStartBound = 75000ms;

std::atomic<std::int64_t>& startBoundMs() {
  static std::atomic<std::int64_t> bound{kStartBound.count()};
  return bound;
}

// Given back at unload: every load passes it at each configure.
SeamHookOf<std::int64_t>& pauseHook() {
  static auto* const hook = unload::keep(new SeamHookOf<std::int64_t>);
  return *hook;
}

void pause(std::chrono::milliseconds pause) {
  // Its end is set before the hook is told: a test that runs the clock by hand moves it to there.
  const std::int64_t until = clock::steadyMs() + pause.count();
  pauseHook().run(until);
  KELO_LOG(debug) << "SLEEP";
  clock::pollUntil(until, pause, [] { return false; });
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
void PrivateKelo::setPauseHook(std::function<void(std::int64_t)> hook) { pauseHook().set(std::move(hook)); }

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

std::chrono::milliseconds PrivateKelo::startBound() {
  return std::chrono::milliseconds(startBoundMs().load());
}

void PrivateKelo::setStartBound(std::chrono::milliseconds bound) {
  startBoundMs().store(bound.count() > 0 ? bound.count() : kStartBound.count());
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
    // Configure's persistence set-up loaded the document, and nothing writes to the database
    // before saving is on: it is not loaded again.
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

  Starts starts(*this);
  startLibrary(*controller, starts);
  if (starts.refused) return false;
  if (starts.failed) {
    std::cout << "\n\033[1;31mMaybe check that the Bandforge is running.\033[0m\n\n" << std::endl;
    if (starts.closedByBridge) {
      KELO_LOG(error) << "init failed: the bridge at " << controller->host() << ":" << controller->port()
                      << " closed the connection before its handshake, " << starts.count << " starts in "
                      << (clock::steadyMs() - starts.firstMs) / 1000 << " s";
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
  const bool attached = starts.runtime && starts.runtime->isDone() && starts.runtime->isSuccessful();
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
  starts.keep();
  if (const auto database = DeviceManager::instance()) {
    database->notifyInited();
    database->startBackgroundActivity();
  }
  return true;
}

PrivateKelo::Starts::~Starts() {
  if (!kept_) facade_.setApart(std::move(called));
  facade_.setStartingRuntime(nullptr);
}

void PrivateKelo::Starts::keep() {
  // Before the start's runtime stops showing (~Starts): "init/get" always finds one of the two.
  facade_.setRuntime(runtime);
  kept_ = true;
}

void PrivateKelo::startLibrary(const InitController& controller, Starts& starts) {
  // A thread of its own refused by the system ends the starts: configure fails on it whatever
  // follows.
  const std::uint64_t refusals = threadRefusalsHere();
  starts.firstMs = clock::steadyMs();
  const std::int64_t boundMs = starts.firstMs + startBound().count();
  const std::int64_t lastStartMs = boundMs - kLastStartRoom.count();
  const std::int64_t shortestPauseMs = Runtime::pauseAfterFailedStart(1).count();
  int unanswered = 0;
  for (int start = 1;; ++start) {
    starts.count = start;
    KELO_LOG(info) << "init retry attempt: " << start;
    // The runtime of an earlier start goes here, and its consumer with it.
    starts.runtime =
        Runtime::make(controller.keaName(), controller.logStream(), controller.host(), controller.port());
    // "init/get" shows the bridge tried while the starts run.
    setStartingRuntime(starts.runtime);
    const bool accepted = threadRefusalsHere() == refusals && starts.runtime->start();
    if (accepted) {
      // The library was finished to accept the start: an earlier runtime is called no more.
      starts.called = starts.runtime;
      unkept_.reset();
    }
    if (threadRefusalsHere() != refusals) {
      KELO_LOG(error) << "init gives up: the system refused a thread, attempt: " << start;
      starts.refused = true;
      break;
    }
    if (!accepted) {
      ++unanswered;
    } else {
      const auto& runtime = *starts.runtime;
      clock::pollUntil(std::min(clock::steadyMs() + Runtime::kInitWait.count(), boundMs), 1ms,
                       [&runtime] { return runtime.isDone(); });
      starts.failed = !(runtime.isDone() && runtime.isSuccessful());
      if (!starts.failed) {
        KELO_LOG(info) << "init succeeded, attempts: " << start - 1;
        break;
      }
      KELO_LOG(info) << "kclInit error:: code: " << runtime.getErrorCode()
                     << ", clientId: " << Command::describeError(kclGetErrorCode());
      KELO_LOG(info) << "Failed to start, attempt: " << start;
      std::cout << "\n\033[1;31mFailed to start, attempt: " << start << "\033[0m\n\n" << std::endl;
      if (runtime.isDone()) {
        starts.closedByBridge = runtime.getErrorCode() == KCL_ERROR_ENVIRONMENT_LOST;
        if (!starts.closedByBridge) ++unanswered;
      } else {
        // Unanswered, or cut short at the bound: how an earlier start ended says more of the bridge.
        if (clock::steadyMs() < boundMs) starts.closedByBridge = false;
        ++unanswered;
      }
      KELO_LOG(info) << "kclFinish() -- kcl call";
      if (kclFinish() != KCL_TRUE) {
        KELO_LOG(error) << "finish after failing to init balked, attempt: " << start;
        break;
      }
      starts.called.reset();
    }
    // Paced as a restart is, but a start whose pace falls after the last moment one fits begins
    // then instead: the bridge is tried until the bound, not only until the last paced start before
    // it. None begins sooner than the shortest pause after the one before.
    const std::int64_t now = clock::steadyMs();
    const std::int64_t next = std::min(now + Runtime::pauseAfterFailedStart(start).count(), lastStartMs);
    if (unanswered >= kStartAttempts || next - now < shortestPauseMs) break;
    pause(std::chrono::milliseconds(next - now));
  }
}

void PrivateKelo::setApart(std::shared_ptr<Runtime> runtime) {
  if (!runtime) return;
  runtime->setActive(false);
  runtime->quitEventQueues("set apart");
  unkept_ = std::move(runtime);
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
