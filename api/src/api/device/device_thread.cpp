// kelo::Device: the device thread: its loop and wait test, launching works, connecting and
// disconnecting the band, re-validation, quitting and clobbering.
#include <algorithm>
#include <chrono>
#include <exception>
#include <stdexcept>
#include <utility>

#include "api/common/bounded_wait.h"
#include "api/common/clock.h"
#include "api/common/error_texts.h"
#include "api/common/kcl_types.h"
#include "api/common/lock.h"
#include "api/common/log.h"
#include "api/device/device.h"
#include "api/kelo.h"
#include "api/runtime/library_threads.h"
#include "api/work/work.h"

namespace kelo {
namespace {

// The device thread's last reference to its record goes on a short-lived thread: a record is
// never destroyed on its own device thread while that thread could still need it.
void letGo(std::shared_ptr<Device> device) {
  if (device.use_count() == 1 &&
      startLibraryThread("device record release", [last = std::move(device)]() mutable { last.reset(); })) {
    return;
  }
  // Not the last owner (or no thread to hand it to, the record then already released): the
  // destructor, should it run here after all, detaches this thread instead of joining it.
  device.reset();
}

}  // namespace

bool Device::start() {
  std::lock_guard<std::mutex> lock(startMutex_);
  if (thread_) return true;
  // A record told to quit never starts (again): its thread's loop would end at once.
  if (trigger_->isSet()) return false;
  auto self = weak_from_this().lock();
  if (!self) {
    KELO_LOG(error) << "a device thread needs a shared record, device: " << static_cast<const void*>(this);
    return false;
  }
  if (ownEstimator_ && !ownEstimator_->startWorker()) {
    startRefusedAtMs_.store(clock::steadyMs());
    return false;
  }
  auto ended = std::make_shared<ThreadEnd>();
  try {
    thread_ = std::make_unique<std::thread>([self = std::move(self), ended]() mutable {
      const void* address = self.get();
      KELO_LOG(info) << "device thread running -- " << address;
      self->run();
      KELO_LOG(info) << "device thread terminated -- " << address;
      {
        std::lock_guard<std::mutex> endLock(ended->mutex);
        ended->ended = true;
      }
      ended->cv.notify_all();
      letGo(std::move(self));
    });
  } catch (const std::exception& e) {
    // The band stays without threads (its works wait, as for a band not seen yet) until a later
    // start succeeds.
    threadRefused("device " + describe(), e.what());
    if (ownEstimator_) ownEstimator_->stopWorker();
    startRefusedAtMs_.store(clock::steadyMs());
    return false;
  }
  threadEnded_ = std::move(ended);
  started_.store(true);
  return true;
}

void Device::retryStart() {
  constexpr std::int64_t kRetryAfterMs = 1000;
  if (started_.load()) return;
  // Only a start the system refused is tried again.
  const std::int64_t refusedAt = startRefusedAtMs_.load();
  if (refusedAt < 0 || clock::steadyMs() - refusedAt < kRetryAfterMs) return;
  KELO_LOG(info) << "starting the threads of a band again, device: " << describe();
  start();
}

void Device::startWhenSeen() {
  startWhenSeen_.store(true);
  if (getHandle() >= 0) start();
}

void Device::notify() {
  {
    // Orders the wake-up with the thread's wait test: it is not lost between test and sleep.
    KELO_LOCK_RANK(threadMutex_, LockRank::deviceThread);
    std::lock_guard<std::mutex> lock(threadMutex_);
  }
  threadCV_.notify_one();
}

void Device::run() {
  KELO_LOG(debug) << "Device this: " << static_cast<const void*>(this);
  try {
    while (!trigger_->isSet()) {
      KELO_LOG(debug) << "top of Run Loop: " << getHandle() << ", quit has not been triggered "
                      << static_cast<const void*>(this);
      cleanupQueue();
      const std::int64_t waitStart = clock::steadyMs();
      {
        KELO_LOCK_RANK(threadMutex_, LockRank::deviceThread);
        std::unique_lock<std::mutex> lock(threadMutex_);
        KELO_LOG(debug) << "wait for notifyCV: " << static_cast<const void*>(this);
        threadCV_.wait(lock, [this] { return waitTest(); });
      }
      KELO_LOG(info) << "waited for trigger " << clock::steadyMs() - waitStart
                     << "ms,  device: " << describe();
      if (!pass()) break;
    }
  } catch (const std::exception& e) {
    KELO_LOG(error) << "runtime error: " << e.what() << ", device: " << static_cast<const void*>(this);
  } catch (...) {
    KELO_LOG(error) << "Some unknown exception caught in device run thread, device: "
                    << static_cast<const void*>(this);
  }
  try {
    cleanupQueue();
  } catch (...) {
    KELO_LOG(error) << "unknown exception, device: " << static_cast<const void*>(this);
  }
  KELO_LOG(debug) << "DEVICE IS TERMINATING: handle: " << getHandle()
                  << ", device: " << static_cast<const void*>(this);
}

bool Device::runOnePass() {
  cleanupQueue();
  bool goOn = false;
  {
    KELO_LOCK_RANK(threadMutex_, LockRank::deviceThread);
    std::lock_guard<std::mutex> lock(threadMutex_);
    goOn = waitTest();
  }
  if (!goOn) return false;
  pass();
  return true;
}

bool Device::waitTest() {
  try {
    return waitTestLocked();
  } catch (const std::exception& e) {
    KELO_LOG(error) << "runtime error: " << e.what() << ", device: " << static_cast<const void*>(this);
  } catch (...) {
    KELO_LOG(error) << "unknown exception, device: " << static_cast<const void*>(this);
  }
  return false;
}

bool Device::waitTestLocked() {
  const bool quit = trigger_->isSet();
  KELO_LOG(debug) << "CV notified: " << getHandle() << ", device: " << static_cast<const void*>(this)
                  << ", triggered: " << (quit ? "yes" : "no");
  KELO_RANKED_LOCK(mutex_, LockRank::device, "");
  cleanupQueue();
  if (trigger_->isSet()) {
    KELO_LOG(debug) << "quit_, so stop waiting: " << static_cast<const void*>(this);
    return true;
  }
  // Past the pause after a failed validation the thread looks again without waiting for a scan:
  // the band's scans may have stopped waking it.
  const bool retryDue = retryValidation_.load() && !validationPaused(clock::steadyMs());
  if (!connectableUpdated_ && !retryDue) {
    KELO_LOG(debug) << "No work:: no recent updated connectable";
    return false;
  }
  if (retryDue) retryValidation_.store(false);
  // Only a scan tells whether a validation under way has connected the band.
  if (link().connecting && connectableUpdated_) link().connecting = connectable_;
  connectableUpdated_ = false;
  if (link().disconnecting && connectable_)
    KELO_LOG(debug)
        << "EXPECT A DISCONNECT EVENT SOON.... DO NOT get ahead of ourselves here... KCL does not act on "
           "connectable_";
  if (link().connecting || link().disconnecting) {
    KELO_LOG(debug) << "No work:: connecting: " << link().connecting
                    << ", disconnecting: " << link().disconnecting;
    return false;
  }
  if (activeWork_) {
    const bool done = activeWork_->isDone() || activeWork_->wantsRelaunch();
    KELO_LOG(debug) << (done ? "active work is done or to be launched again" : "No work:: active work");
    return done;
  }
  if (holdOff_) {
    holdOff_ = false;
    KELO_LOG(debug) << "No work:: holding off";
    return false;
  }
  if (blockWork_.load()) {
    KELO_LOG(debug) << "Blocking work";
    return false;
  }
  if (!workQueue_.empty()) {
    KELO_LOG(debug) << "stop waiting";
    return true;
  }
  KELO_LOG(debug) << "connected: " << (link().connected ? "yes" : "no");
  return link().connected;
}

bool Device::pass() {
  if (trigger_->isSet()) {
    KELO_LOG(info) << "quitting device loop device: " << describe();
    return false;
  }
  std::shared_ptr<Work> active = getActiveWork();
  if (active && !active->isDone() && active->wantsRelaunch()) {
    // Still queued: it is launched again once the band is validated anew.
    {
      KELO_RANKED_LOCK(mutex_, LockRank::device, "");
      if (activeWork_ == active) activeWork_.reset();
    }
    KELO_LOG(info) << "work to be launched again: " << active->workName() << " device: " << describe();
    active->withdraw();
    active.reset();
  }
  if (active && !active->isDone()) {
    KELO_LOG(info) << "active work is incomplete: " << active->workName() << " device: " << describe();
    return true;
  }
  if (active) {
    std::shared_ptr<Work> released;
    {
      KELO_RANKED_LOCK(mutex_, LockRank::device, "");
      if (activeWork_ == active && active->isDone()) {
        KELO_LOG(info) << "active work is complete: " << active->workName() << " device: " << describe();
        released = clobberActiveWork();
      }
    }
    if (released) {
      KELO_LOG(debug) << "cleanup work now";
      released->cleanup();
    }
  }
  bool empty = false;
  bool connected = false;
  {
    KELO_RANKED_LOCK(mutex_, LockRank::device, "");
    empty = workQueue_.empty();
    connected = link().connected;
  }
  if (empty) {
    if (connected && provisioning_.load()) {
      KELO_LOG(info) << "no work, but we are provisioning, so stay connected";
    } else if (connected) {
      KELO_LOG(info) << "no more work... disconnecting device: " << describe();
      disconnect();
    }
    return true;
  }
  if (Kelo::isShuttingDown() && !awaitsBandsAnswer()) {
    // The work already sent may finish while the library shuts down (a revocation validates the
    // band for its answer); a queued one never starts.
    KELO_LOG(info) << "the library shuts down: no work starts, device: " << describe();
    return true;
  }
  if (auto work = findStartableWork(false)) {
    KELO_RANKED_LOCK(mutex_, LockRank::device, "");
    launchWork(work);
    return true;
  }
  KELO_LOG(debug) << "try to start some work";
  if (canConnect()) {
    validateForWork();
    return true;
  }
  {
    KELO_RANKED_LOCK(mutex_, LockRank::device, "");
    holdOff_ = true;
  }
  if (connected) {
    if (discovered_.load()) {
      KELO_LOG(info) << "we're discovering still, wait for that to be finished before forcing a disconnect";
    } else {
      KELO_LOG(info) << "not connectable, but connected... disconnect device: " << describe();
      disconnect();
    }
  } else {
    KELO_LOG(info) << "unexpected/unplanned disconnects can cause this, other things too,  device: "
                   << describe();
  }
  return true;
}

void Device::disconnect() {
  const int handle = getHandle();
  // Under the device lock, as a validation is: the disconnection's event, which clears the flag, is
  // recorded under the same lock, so it cannot come between the call and the flag and leave the
  // thread asleep for an event that has already come (every later work of the band would wait).
  KELO_RANKED_LOCK(mutex_, LockRank::device, "");
  // The thread decides to disconnect on what it read before; the band's own disconnection may have
  // been recorded since. With no connection left to close the library may still accept the call,
  // but no event follows it: nothing is asked, and the thread stays free for the next work. A
  // connection being opened is one the library holds (the thread stops counting a validation as
  // under way as soon as a scan shows the band taken, long before the validation ends).
  if (!libraryHoldsConnection(handle) && !link().connected) {
    KELO_LOG(info) << "no connection left to close, handle: " << handle;
    return;
  }
  KELO_LOG(info) << "kclDisconnect() -- kcl call";
  const bool accepted = kclDisconnect(handle) == KCL_TRUE;
  if (!accepted)
    KELO_LOG(warning) << "disconnect balked, handle: " << handle
                      << ", probably already in process of disconnecting";
  // Refused for a band whose disconnection is recorded already: no event is coming.
  link().disconnecting = accepted || link().connected;
}

void Device::letGoOfConnection() {
  KELO_RANKED_LOCK(mutex_, LockRank::device, "");
  const int handle = getHandle();
  if (handle < 0) return;
  link().connecting = false;
  if (link().disconnecting) {
    KELO_LOG(info) << "no longer our band, already disconnecting, device: " << describe();
    return;
  }
  KELO_LOG(info) << "no longer our band, so disconnect what is held of it, device: " << describe();
  disconnect();
}

void Device::validateForWork() {
  KELO_LOG(debug) << "try to start some work";
  KELO_RANKED_LOCK(mutex_, LockRank::device, "");
  if (Kelo::isShuttingDown() && !awaitsBandsAnswer()) return;
  KELO_LOG(debug) << "try to start some work";
  const auto work = findStartableWork(true);
  KELO_LOG(debug) << "try to start some work";
  if (!work) {
    KELO_LOG(info) << "no startable work, and there's no work that could be started if connected device: "
                   << describe();
    return;
  }
  if (lacksProvision_.load()) {
    // It would refuse the provision again; its works are told (tellWorksProvisionLacking).
    KELO_LOG(info) << "no validation of a band that no longer holds the provision, device: " << describe();
    return;
  }
  if (validationPaused(clock::steadyMs())) {
    // Woken again when the pause is over (ensureStillAuthenticated); no hold-off, which would
    // swallow that wake-up.
    KELO_LOG(info) << "startable work waits for the pause after a failed validation, device: " << describe();
    return;
  }
  KELO_LOG(info) << "have startable work, but we are need to connect, device: " << describe()
                 << ", work: " << work->workName();
  const bool connecting = validate(true, "(there is startable work but we aren't connected)");
  KELO_LOG(info) << "connecting? " << (connecting ? "yes" : "kclValidate balked")
                 << " device: " << describe();
  if (!connecting) {
    KELO_LOG(info) << "kclGetErrorCode() -- kcl call";
    const int code = kclGetErrorCode();
    KELO_LOG(info) << "some error occurred: " << code << ", device: " << describe();
  }
}

void Device::launchWork(const std::shared_ptr<Work>& work) {
  KELO_RANKED_LOCK(mutex_, LockRank::device, "");
  // Looked at under the lock hasWorkUnderWay takes: the shut-down's wait for the work sent to bands
  // either sees this work launched, or this launch sees the shut-down and the work stays queued.
  if (Kelo::isShuttingDown()) {
    KELO_LOG(info) << "the library shuts down: work not launched: " << work->workName()
                   << " device: " << describe();
    return;
  }
  const int deviceHandle = getHandle();
  if (!work->running()) {
    // No event queue (no runtime, or it is quitting): the result could never arrive.
    KELO_LOG(warning) << "no event queue for work: " << workLabel(work) << " device: " << describe();
    work->setErrorMessage(errorText(ErrorText::noEventQueue), -1);
    work->completedSuccessfullyAndWorkIsDeadOnReturn(false, true, true);
    work->cleanup();
    return;
  }
  const int workHandle = work->getHandle();
  KELO_LOG(info) << "launch work: " << work->workName() << ", type: " << safeName(work->workType())
                 << ", attempt: " << work->getTries() + 1 << " of " << work->getMaxRetries()
                 << ", work.handle: " << workHandle << " device: " << describe()
                 << ", connectable: " << (connectable_ ? "yes" : "no");
  if (workHandle < 0 || workHandle != deviceHandle) {
    KELO_LOG(error) << "device and work handles disagree:: device: " << deviceHandle
                    << ", work: " << workHandle;
    work->setErrorMessage(
        workHandle < 0 ? errorText(ErrorText::withdrawn) : errorText(ErrorText::lostSynchronisation), -1);
    work->completedSuccessfullyAndWorkIsDeadOnReturn(false, false, true);
    KELO_LOG(debug) << "cleanup work now";
    work->cleanup();
    return;
  }
  bool started = false;
  bool threw = false;
  std::string failure;
  try {
    started = work->start();
  } catch (const std::exception& e) {
    threw = true;
    failure = e.what();
  } catch (...) {
    threw = true;
    failure = "unknown exception";
  }
  if (threw) {
    // The work fails; the band's thread goes on.
    const ErrorMessage text = errorText(ErrorText::launchThrew, {failure});
    KELO_LOG(error) << "exception in start of work: " << workLabel(work) << " -- " << failure;
    work->setErrorMessage(text, -1);
    work->completedSuccessfullyAndWorkIsDeadOnReturn(false, true, true);
    KELO_LOG(debug) << "cleanup work now";
    work->cleanup();
    return;
  }
  if (started) {
    activeWork_ = work;
    KELO_LOG(info) << "launched work: " << work->workName() << ", try: " << work->getTries() + 1
                   << " device: " << describe();
    return;
  }
  // Refused: the work's queue goes, so that it never takes another work's results and registers
  // afresh at its next launch.
  work->withdraw();
  if (work->incRetry()) {
    KELO_LOG(warning) << "launch failed for work: " << work->workName() << ", attempt: " << work->getTries()
                      << " of " << work->getMaxRetries() << " device: " << describe();
  } else if (work->getTries() == work->getMaxRetries()) {
    const ErrorMessage text =
        errorText(ErrorText::launchRefused, {std::to_string(deviceHandle), work->workName()});
    work->setErrorMessage(text, -1);
    work->completedSuccessfullyAndWorkIsDeadOnReturn(false, true, true);
    KELO_LOG(debug) << "cleanup work now";
    work->cleanup();
    KELO_LOG(warning) << "failed:: work: " << work->workName() << ", msg: " << text
                      << " device: " << describe();
  } else {
    KELO_LOG(info) << "retry loop: " << work->getTries() << ", work done? " << (work->isDone() ? "yes" : "no")
                   << " device: " << describe();
  }
}

bool Device::hasWorkUnderWay() const {
  KELO_RANKED_LOCK(mutex_, LockRank::device, "");
  return (activeWork_ && !activeWork_->isDone()) || awaitsBandsAnswer();
}

bool Device::awaitsBandsAnswer() const {
  KELO_RANKED_LOCK(mutex_, LockRank::device, "");
  for (const auto& work : workQueue_)
    if (work->awaitsBandsAnswer()) return true;
  return false;
}

std::shared_ptr<Work> Device::clobberActiveWork() {
  KELO_RANKED_LOCK(mutex_, LockRank::device, "");
  if (!activeWork_) return nullptr;
  auto work = activeWork_;
  if (!work->isSuccessful()) {
    const std::string message = work->getErrorMessage();
    KELO_LOG(warning) << "WorkItem failed with message: '" << message << "' device: " << describe();
    failures_.push_back(work->workName() + ", msg: " + message);
    if (failures_.size() > kMaxFailures) failures_.erase(failures_.begin());
  }
  work->finished();
  cleanupQueue();
  KELO_LOG(debug) << "activeWork completed " << describe() << ", this: " << static_cast<const void*>(this);
  activeWork_.reset();
  return work;
}

void Device::pauseValidation(std::int64_t now, std::int64_t pauseMs) {
  validateNotBefore_.store(now + pauseMs);
  retryValidation_.store(true);
}

void Device::ensureStillAuthenticated(std::int64_t now) {
  reauthenticateIfDue(now);
  // The shaker's round is the clock that ends the pause after a failed validation: the device
  // thread may sleep with work waiting and no scan coming to wake it. Woken on every round until
  // its wait test has seen the pause over.
  if (retryValidation_.load() && !validationPaused(now)) notify();
}

void Device::reauthenticateIfDue(std::int64_t now) {
  if (!provisioned_.load()) return;
  const std::int64_t remaining = everAuthenticated_.load()
                                     ? authenticatedAt_.load() - now + kAuthenticationWindowMs
                                     : kNeverAuthenticatedWindowMs;
  // A band that no longer holds the provision would only refuse it again.
  if (remaining >= kReauthenticateBelowMs || validationPaused(now) || lacksProvision_.load()) return;
  KELO_RANKED_LOCK(mutex_, LockRank::device, "");
  if (Kelo::isShuttingDown()) return;
  if (reportedState_.found == Found::undetected || reportedState_.found == Found::unclasped) return;
  if (std::exchange(link().reauthenticating, true)) return;
  const int handle = getHandle();
  KELO_LOG(info) << "try to re-authenticate device " << handle << ", " << remaining
                 << "ms left in it's window";
  if (!validate(true, "(re-establishing authentication)")) {
    KELO_LOG(warning) << "kclValidate balked, handle: " << handle;
    // Refused: try again after a pause rather than never (until the band authenticates again).
    link().reauthenticating = false;
    pauseValidation(now);
  }
}

void Device::quitDeviceThread() {
  const void* address = static_cast<const void*>(this);
  if (!trigger_->set()) {
    KELO_LOG(info) << "quit already triggered for device: " << getHandle() << " -- " << address;
    return;
  }
  KELO_LOG(info) << "Device Thread QUIT!!!!!: " << getHandle() << " -- " << address;
  KELO_LOG(debug) << "triggered successfully: " << (trigger_->isSet() ? "yes" : "no")
                  << ", device: " << address;
  std::shared_ptr<ThreadEnd> ended;
  {
    std::lock_guard<std::mutex> lock(startMutex_);
    ended = threadEnded_;
    if (thread_ && thread_->get_id() == std::this_thread::get_id()) {
      // On the device thread itself: its loop ends after this pass; the thread cannot join itself.
      KELO_LOG(info) << "quit from the device thread itself: " << getHandle() << " -- " << address;
      return;
    }
  }
  if (!ended) {
    KELO_LOG(info) << "device thread was never started: " << getHandle() << " -- " << address;
    return;
  }
  constexpr auto kTry = std::chrono::milliseconds(100);
  auto isEnded = [&](std::chrono::milliseconds most) {
    std::unique_lock<std::mutex> lock(ended->mutex);
    return ended->cv.wait_for(lock, most, [&] { return ended->ended; });
  };
  KELO_LOG(debug) << "tries: " << 0;
  const auto what = "the device thread of handle " + std::to_string(getHandle());
  const bool terminated = boundedWait(what, kQuitTries * kTry, [&] {
    const std::int64_t until = clock::steadyMs() + (kQuitTries * kTry).count();
    for (int tries = 1;; ++tries) {
      const std::int64_t left = until - clock::steadyMs();
      if (left <= 0) return false;
      KELO_LOG(debug) << "tries: " << tries;
      notify();
      KELO_LOG(debug) << "waiting up to 100ms for termination, handle: " << getHandle();
      const bool ended = isEnded(std::min(kTry, std::chrono::milliseconds(left)));
      KELO_LOG(debug) << "waitied up to 100ms for termination, handle: " << getHandle();
      if (ended) {
        KELO_LOG(info) << "Device Thread terminated: " << getHandle() << ", retries: " << tries << " -- "
                       << address;
        return true;
      }
      KELO_LOG(info) << "Device Thread FAILED TO TERMINATE: " << getHandle() << ", retries: " << tries
                     << " -- " << address;
    }
  });
  if (!terminated) {
    KELO_LOG(debug) << "tries: " << kQuitTries + 1;
    KELO_LOG(info) << "Device Thread FAILED TO TERMINATE: " << getHandle() << ", retries: " << kQuitTries + 1;
    // A joinable thread is never let go: keep waking it until it ends.
    while (!isEnded(kTry)) notify();
  }
  std::lock_guard<std::mutex> lock(startMutex_);
  if (thread_ && thread_->joinable()) thread_->join();
  thread_.reset();
  KELO_LOG(info) << "device thread is terminated, device: " << describe() << " -- " << address;
}

void Device::clobber() {
  KELO_LOG(info) << "clobbering device: " << describe() << ", this: " << static_cast<const void*>(this);
  quitDeviceThread();
  std::vector<std::shared_ptr<Work>> queued;
  {
    KELO_RANKED_LOCK(mutex_, LockRank::device, "");
    if (activeWork_) {
      KELO_LOG(debug) << "activeWork completed " << describe()
                      << ", this: " << static_cast<const void*>(this);
      activeWork_.reset();
    }
    queued.swap(workQueue_);
  }
  for (const auto& work : queued) {
    if (work->isDone()) continue;
    // Callers learn now rather than at their time-out.
    work->setErrorMessage(errorText(ErrorText::recordShutDown), -1);
    work->completedSuccessfullyAndWorkIsDeadOnReturn(false, true, true);
    KELO_LOG(debug) << "cleanup work now";
    work->cleanup();
  }
  KELO_LOG(info) << "clobbered device: " << describe();
}

}  // namespace kelo
