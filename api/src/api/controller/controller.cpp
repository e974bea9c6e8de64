/*
 * Takes an operation from submission to its outcome, and lets callers wait for it, collect its
 * errors and read from the band it concerns. An operation ends through completed or, when it could
 * not be submitted, through workRefused; both settle the outcome under lock_, wake the waiters and
 * then run the callback. The work, the callback and the choice of outcome are guarded by lock_,
 * with doneMutex_ taken inside it, while errors and tracking have mutexes of their own. Callbacks
 * and the work's cleanup run after lock_ is released.
 */
#include "api/controller/controller.h"

#include <algorithm>
#include <exception>

#include "api/common/clock.h"
#include "api/common/error_texts.h"
#include "api/common/lock.h"
#include "api/common/log.h"
#include "api/device-manager/device_manager.h"
#include "api/device/device.h"
#include "api/work/work.h"
#include "tsl_hash.h"

namespace kelo {

// ---- CommonAsyncAPI ----

void CommonAsyncAPI::setTracking(Json::Value context) {
  std::lock_guard<std::mutex> lock(trackingMutex_);
  tracking_ = std::move(context);
}

Json::Value CommonAsyncAPI::trackingContext() const {
  std::lock_guard<std::mutex> lock(trackingMutex_);
  return tracking_;
}

void CommonAsyncAPI::trackingEvent(std::string text, int /*ignored*/) {
  trackingEvent(std::move(text));
}

// An event is dropped during termination or without a database. The context is copied under its
// mutex, which is free again before the database is called.
void CommonAsyncAPI::trackingEvent(std::string text) {
  if (DeviceManager::terminating_.load()) return;
  if (const auto database = DeviceManager::instance())
    database->notifyTrackingEvent(trackingContext(), text);
}

// ---- Controller ----

Controller::Controller(std::string name)
    : name_(std::move(name)),
      onComplete_([](WorkOutcome) { KELO_LOG(debug) << "default onCompleteHandler"; }) {
  KELO_LOG(debug) << "object: " << static_cast<const void*>(this);
}

Controller::Controller(int tid)
    : tid_(tid), onComplete_([](WorkOutcome) { KELO_LOG(debug) << "default onCompleteHandler"; }) {
  KELO_LOG(debug) << "object: " << static_cast<const void*>(this);
}

// Within a destructor cleanup resolves to Controller's own version, even if a derived class
// overrides it. Clearing the callback releases whatever it captured.
Controller::~Controller() {
  cleanup();
  onComplete_ = nullptr;
  KELO_LOG(debug) << "object: " << static_cast<const void*>(this);
}

void Controller::cleanup() {}

std::string Controller::kindName() const {
  return Work::getName(kind());
}

// The returned pointer shares ownership, so the work stays alive for the caller even if
// workRefused takes it out of the controller meanwhile.
std::shared_ptr<Work> Controller::getWork() const {
  KELO_RANKED_LOCK(lock_, LockRank::controller, "");
  return work_;
}

std::string Controller::getName() const {
  return name_;
}

void Controller::submit(const std::shared_ptr<Controller>& controller) {
  const auto database = DeviceManager::instance();
  if (!database) {
    KELO_LOG(warning) << "no device database to submit to, work: " << controller->kindName();
    // Recorded before the refusal, so that a callback or a woken waiter already finds the reason
    // among the errors.
    controller->addError(-1, errorText(ErrorText::databaseShuttingDown));
    controller->workRefused(controller->getHasOutcome());
    return;
  }
  database->submit(controller);
}

void Controller::wipe(void* bytes, std::size_t length) {
  tsl_secure_zero(bytes, length);
}

// Zeroing comes before clear, because clear only resets the length and would leave the characters
// in the buffer.
void Controller::wipe(std::string& text) {
  tsl_secure_zero(text.data(), text.size());
  text.clear();
}

// Looks the device up by name_, used here as the provision ID. Null while terminating, without a
// database or when no device matches, so callers must test the result.
std::shared_ptr<Device> Controller::band() const {
  if (DeviceManager::terminating_.load()) return nullptr;
  const auto database = DeviceManager::instance();
  if (!database) return nullptr;
  auto device = database->byProvisionID(name_);
  if (!device) KELO_LOG(info) << "no band for provision: " << name_;
  return device;
}

// `read` is the Device getter to call. It is not told `length`, so the caller must pass the size
// that getter writes; `length` itself serves only to zero `out` when there is no band.
bool Controller::bandBytes(void (Device::*read)(std::uint8_t*) const, std::uint8_t* out,
                           std::size_t length) const {
  const auto device = band();
  if (!device) {
    std::fill(out, out + length, 0);
    return false;
  }
  ((*device).*read)(out);
  return true;
}

std::string Controller::bandText(std::string (Device::*read)() const) const {
  const auto device = band();
  return device ? ((*device).*read)() : std::string();
}

void Controller::setWork(std::shared_ptr<Work> work) {
  KELO_RANKED_LOCK(lock_, LockRank::controller, "");
  work_ = std::move(work);
}

// Limits only from above: zero and negative values pass through, and the callers deal with them.
std::int64_t Controller::clampTimeout(std::int64_t timeoutMs) {
  return std::min(timeoutMs, kMaxTimeoutMs);
}

// Spans of 10 ms or less count as unset: 10 gives the default, 11 stays 11.
std::int64_t Controller::waitLimit(std::int64_t timeoutMs) {
  return timeoutMs <= 10 ? kDefaultTimeoutMs : clampTimeout(timeoutMs);
}

// Only a negative span means the default here, so setTimeout(5) expires in 5 ms although
// waitForDone(5) would use the default.
void Controller::setTimeout(std::int64_t timeoutMs) {
  const std::int64_t span = timeoutMs < 0 ? kDefaultTimeoutMs : clampTimeout(timeoutMs);
  const std::int64_t deadline = clock::steadyMs() + span;
  // getWork has released lock_ by the time the work is called, so the controller's lock is not
  // held across the call.
  if (const auto work = getWork()) work->setExpiresAt(deadline);
  deadline_.store(deadline);
}

// Blocks until an outcome is set or the wait runs out. With 2000 ms the work expires at now + 2000
// and the wait ends at now + 7000, which leaves the work time to report its own timeout. Each call
// that has to wait moves the deadline anew.
WorkOutcome Controller::waitForDone(std::int64_t timeoutMs) {
  if (hasOutcome_.load()) {
    KELO_LOG(debug) << "bail early";
    return outcome_.load();
  }
  if (timeoutMs <= 10) KELO_LOG(info) << "timeout: " << timeoutMs << "ms, using: " << kDefaultTimeoutMs << "ms";
  timeoutMs = waitLimit(timeoutMs);
  setTimeout(timeoutMs);
  // From the reading the deadline was taken at: the work expires at it, the wait ends 5 s later.
  const std::int64_t until = deadline_.load() + kWaitGraceMs;
  {
    std::unique_lock<std::mutex> lock(doneMutex_);
    clock::waitUntil(doneCondition_, lock, until, [this] { return hasOutcome_.load(); });
  }
  bool early = false;
  {
    KELO_RANKED_LOCK(lock_, LockRank::controller, "");
    // Tested again under lock_, where completed also settles the outcome: either its result is in
    // place and kept, or timedout is stored first and a later completed leaves it standing.
    // hasOutcome_ stays false here, so the callback is still to come.
    if (!hasOutcome_.load() && outcome_.load() == WorkOutcome::inprogress) {
      outcome_.store(WorkOutcome::timedout);
      early = true;
    }
  }
  if (early) {
    KELO_LOG(debug) << "early timeout (this is a problem)";
    addError(-1, errorText(ErrorText::earlyTimeout));
  }
  return outcome_.load();
}

void Controller::onComplete(std::function<void(WorkOutcome)> callback) {
  KELO_RANKED_LOCK(lock_, LockRank::controller, "");
  onComplete_ = std::move(callback);
}

std::vector<std::pair<int, std::string>> Controller::getErrors() {
  // Copied under the mutex and logged after it, so that threads adding errors do not wait for the
  // log.
  std::vector<std::pair<int, std::string>> errors;
  {
    std::lock_guard<std::mutex> lock(errorsMutex_);
    errors = errors_;
  }
  KELO_LOG(info) << "errors: " << errors.size();
  for (const auto& [code, message] : errors)
    KELO_LOG(debug) << "    code: " << code << ", message: '" << message << "'";
  return errors;
}

bool Controller::hasErrors() {
  std::lock_guard<std::mutex> lock(errorsMutex_);
  return !errors_.empty();
}

// Never lets an exception out: if building the text or growing the list throws, the error is
// logged and not recorded.
void Controller::addError(int code, const ErrorMessage& message) {
  try {
    KELO_LOG(info) << "code: " << code << ", message: '" << message << "'";
    std::lock_guard<std::mutex> lock(errorsMutex_);
    errors_.emplace_back(code, message.text());
  } catch (...) {
    KELO_LOG(error) << "failed to log error message";
  }
}

// Negative codes are stored as 0, which keeps them apart from the -1 this layer gives its own
// errors: -5 becomes 0, 7 stays 7.
void Controller::addLibraryError(int code, std::string text) {
  try {
    KELO_LOG(info) << "code: " << code << ", message: '" << text << "'";
    std::lock_guard<std::mutex> lock(errorsMutex_);
    errors_.emplace_back(code < 0 ? 0 : code, std::move(text));
  } catch (...) {
    KELO_LOG(error) << "failed to log error message";
  }
}

// Waiters wake before the callback runs, so waitForDone may return while the callback is still
// under way. With callOnComplete false they wake just the same, but no callback runs.
void Controller::completed(bool success, bool callOnComplete) {
  std::function<void(WorkOutcome)> callback;
  WorkOutcome outcome;
  std::shared_ptr<Work> unqueued;
  {
    KELO_RANKED_LOCK(lock_, LockRank::controller, "");
    if (work_ && !work_->hasDevice()) unqueued = work_;
    success_ = success;
    // Only inprogress and succeeded can still change: succeeded followed by a failure becomes
    // failed, or timedout if timedOut_ is set, while an earlier timedout or refused stays even
    // when success is true.
    const WorkOutcome previous = outcome_.load();
    if (previous == WorkOutcome::inprogress || previous == WorkOutcome::succeeded)
      outcome_.store(success ? WorkOutcome::succeeded
                             : timedOut_.load() ? WorkOutcome::timedout : WorkOutcome::failed);
    outcome = outcome_.load();
    // Copied so that it can run without the lock; the callback may then call back into this
    // controller, even to replace itself.
    if (callOnComplete) callback = onComplete_;
    {
      // Set under the waiters' mutex: a waiter between its test and its sleep still wakes.
      std::lock_guard<std::mutex> lock(doneMutex_);
      hasOutcome_.store(true);
    }
  }
  KELO_LOG(info) << "completed:: success: " << (success ? "yes" : "no") << ", hasOutcome: yes";
  doneCondition_.notify_all();
  if (callback) callback(outcome);
  // Ended before its work was ever queued (the caller's configuration declined): the work lets go
  // of this controller, as a work that ran does at its own end.
  if (unqueued) unqueued->cleanup();
}

// With keepOutcome an outcome already reached is left as it is and is what the callback receives;
// otherwise it becomes refused. success_ turns false in both cases.
void Controller::workRefused(bool keepOutcome) {
  std::function<void(WorkOutcome)> callback;
  std::shared_ptr<Work> work;
  WorkOutcome outcome;
  {
    KELO_RANKED_LOCK(lock_, LockRank::controller, "");
    KELO_LOG(info) << "work not submitted: " << tid_ << ", " << name_ << ", "
                   << (work_ ? work_->workName() : "none");
    success_ = false;
    if (!keepOutcome) outcome_.store(WorkOutcome::refused);
    outcome = outcome_.load();
    {
      std::lock_guard<std::mutex> lock(doneMutex_);
      hasOutcome_.store(true);
    }
    KELO_LOG(info) << "notify-all that work is refused";
    callback = onComplete_;
    // Moved out under the lock, so getWork returns null from here on and a second refusal finds no
    // work to clean up.
    work = std::move(work_);
  }
  doneCondition_.notify_all();
  if (callback) callback(outcome);
  // After the controller's lock: the work's lock comes first. Its cleanup lets go of this
  // controller, ending the cycle between the two.
  if (work) work->cleanup();
}

}  // namespace kelo
