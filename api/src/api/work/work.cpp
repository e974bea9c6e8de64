/*
 * Carries one band operation from launch to its single ending. A launch registers an event queue
 * whose handler filters events by handle and dispatches them to the concrete work's acceptors.
 * Acceptors, failures and the destructor finish through
 * completedSuccessfullyAndWorkIsDeadOnReturn, while refuse ends a work that has nothing to ask of
 * the band. Both lead to cleanup, which drops the controller, the device and the queue, so an
 * error must be recorded before the ending. The state flags are atomics that can be read without
 * the lock; the other changing members are guarded by the recursive mutex_.
 */
#include "api/work/work.h"

#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <utility>

#include "api/command/command.h"
#include "api/common/clock.h"
#include "api/common/error_texts.h"
#include "api/common/lock.h"
#include "api/common/log.h"
#include "api/controller/controller.h"
#include "api/device/device.h"
#include "api/kelo-private/private_kelo.h"
#include "api/runtime/event.h"
#include "api/runtime/runtime.h"
#include "tsl_hash.h"

namespace kelo {

namespace {

// getName cuts these ten characters off the front of the enumeration's printed name.
constexpr const char* kWorkItemPrefix = "WorkItem::";

}  // namespace

Work::Work(WorkItem item, std::shared_ptr<Controller> controller)
    : controller_(std::move(controller)), workItem_(item) {}

// A work destroyed while still running is completed as unsuccessful, so that its controller hears
// of an end. Inside this destructor virtual calls reach Work's own versions: a derived class's
// ending and achieved no longer take part.
Work::~Work() {
  if (running_.load()) {
    KELO_LOG(warning) << safeName(workItem_) << " incorrectly terminated, assume unsuccessful";
    completedSuccessfullyAndWorkIsDeadOnReturn(false, false, true);
  }
  behaviourActive_.store(false);
  KELO_RANKED_LOCK(mutex_, LockRank::work, "");
  if (eventQueue_) {
    eventQueue_->stop();
    eventQueue_.reset();
  }
}

bool Work::isReady() {
  return true;
}
bool Work::isRequired() {
  return true;
}
bool Work::requiresPresence() {
  return true;
}
bool Work::requiresProvisionHeld() {
  return true;
}
// Does nothing by default, in keeping with requiresProvisionHeld answering true: this hook is for
// works that override that answer.
void Work::bandLacksProvision() {}

// ---- binding, numbering, expiry, retries ----

void Work::setDevice(std::shared_ptr<Device> device) {
  KELO_RANKED_LOCK(mutex_, LockRank::work, "");
  // A null device leaves an earlier binding as it was.
  if (!device) {
    KELO_LOG(warning) << "work provided a null device";
    return;
  }
  // The handle is captured at binding, and getHandle answers with this copy. handleEvent compares
  // incoming events with it.
  handle_ = device->getHandle();
  device_ = std::move(device);
  hasDevice_.store(true);
}

std::shared_ptr<Device> Work::getDevice() const {
  KELO_RANKED_LOCK(mutex_, LockRank::work, "");
  return device_;
}

std::shared_ptr<Controller> Work::getController() const {
  KELO_RANKED_LOCK(mutex_, LockRank::work, "");
  return controller_;
}

int Work::getHandle() const {
  KELO_RANKED_LOCK(mutex_, LockRank::work, "");
  if (!device_) {
    KELO_LOG(debug) << "trying to get handle of non-existant device";
    return -1;
  }
  return handle_;
}

void Work::setWorkNumber(int number) {
  KELO_RANKED_LOCK(mutex_, LockRank::work, "");
  workNumber_ = number;
}

int Work::getWorkNumber() const {
  KELO_RANKED_LOCK(mutex_, LockRank::work, "");
  return workNumber_;
}

void Work::setExpiresAt(std::int64_t deadline) {
  KELO_LOG(info) << "work: " << workName() << " expires at: " << deadline;
  expiresAt_.store(deadline);
}

bool Work::isExpired() const {
  const std::int64_t deadline = expiresAt_.load();
  if (deadline < 0) {
    KELO_LOG(info) << "work: " << workName() << " never expires";
    return false;
  }
  const std::int64_t now = clock::steadyMs();
  // The deadline itself still counts as in time: with a deadline of 5000 the work is not expired
  // at 5000 and is expired at 5001.
  const bool expired = deadline < now;
  KELO_LOG(info) << "work: " << workName() << " expires at: " << deadline
                 << ", which is in: " << deadline - now << "ms, is expired: " << (expired ? "yes" : "no");
  return expired;
}

// The attempt is counted before the test, so with a limit of 10 the first nine calls answer true
// and the tenth answers false.
bool Work::incRetry() {
  KELO_RANKED_LOCK(mutex_, LockRank::work, "");
  ++tries_;
  return tries_ < maxRetries_;
}

int Work::getTries() const {
  KELO_RANKED_LOCK(mutex_, LockRank::work, "");
  return tries_;
}

std::string Work::setErrorMessage(const ErrorMessage& message, int code) {
  // Capturing by reference is sound because recordError runs the function before it returns.
  recordError(message, code, [&](Controller& controller) { controller.addError(code, message); });
  return message;
}

void Work::setLibraryError(const std::string& text, int code) {
  recordError(text, code, [&](Controller& controller) { controller.addLibraryError(code, text); });
}

void Work::recordError(const std::string& text, int code, const std::function<void(Controller&)>& handOn) {
  KELO_RANKED_LOCK(mutex_, LockRank::work, "");
  KELO_LOG(info) << "code: " << code << ", message: '" << text << "'";
  // The latest text replaces an earlier one here, while each is handed to the controller as it
  // comes. After cleanup there is no controller, and the text stays with the work alone.
  errorMessage_ = text;
  if (controller_) {
    handOn(*controller_);
  } else {
    KELO_LOG(info) << "could not log the error message in the controller";
  }
}

// Records the time-out but does not end the work: the flags, the queue and the references stay as
// they are.
void Work::timedOut() {
  KELO_RANKED_LOCK(mutex_, LockRank::work, "");
  if (controller_) controller_->setTimedOut();
  setErrorMessage(errorText(ErrorText::timedOut), -1);
}

bool Work::notRequired(const ErrorMessage& why) {
  KELO_RANKED_LOCK(mutex_, LockRank::work, "");
  // The same reason is not handed to the controller again when isRequired is asked repeatedly. A
  // different reason replaces the stored one and is passed on.
  if (errorMessage_ != why) setErrorMessage(why, -1);
  return false;
}

std::string Work::getErrorMessage() const {
  KELO_RANKED_LOCK(mutex_, LockRank::work, "");
  return errorMessage_;
}

std::string Work::getQueueName() const {
  KELO_RANKED_LOCK(mutex_, LockRank::work, "");
  return name_;
}

// ---- running and events ----

bool Work::running() {
  KELO_RANKED_LOCK(mutex_, LockRank::work, "");
  // Calling again is harmless: while the queue is registered the answer is true and no second one
  // is made, and a finished work answers false. After withdraw both flags are false, so the next
  // call registers anew.
  if (done_.load() || behaviourActive_.load()) {
    KELO_LOG(info) << "work: " << workName() << ", remove-behaviour: " << behaviourActive_.load()
                   << ", done: " << (done_.load() ? "yes" : "no");
    return behaviourActive_.load();
  }
  const auto runtime = PrivateKelo::pAPI().runtime();
  if (!runtime) {
    KELO_LOG(warning) << "no runtime for work: " << workName();
    return false;
  }
  const int handle = device_ ? device_->getHandle() : -1;
  // The queue's name joins the operation, the band's handle and the work number: handle 3 and
  // number 17 end it in ".3.17". Without a band the handle reads -1.
  std::string name = "work::" + workName() + "." + std::to_string(handle) + "." + std::to_string(workNumber_);
  auto queue = std::make_shared<EventQueue>(name);
  // The handler holds the work weakly: no call begins once the work is being destroyed.
  std::weak_ptr<Work> weak = std::dynamic_pointer_cast<Work>(shared_from_this());
  // The handler turns the weak pointer into a strong one for the length of a call, which keeps the
  // work alive while it handles the event. Once the last owner has let go, the event is dropped.
  if (!runtime->addEventQueue(name, queue, [weak](Event* event) {
        if (const auto work = weak.lock()) work->handleEvent(event);
      })) {
    queue->stop();
    return false;
  }
  // Name, queue and flags are set after the registration has succeeded, so a failed one leaves the
  // work as it was and running can be tried again.
  name_ = std::move(name);
  eventQueue_ = std::move(queue);
  behaviourActive_.store(true);
  running_.store(true);
  KELO_LOG(debug) << "Behaviour Active: yes, WORK: " << static_cast<const void*>(this);
  return true;
}

// done_ stays untouched and the controller is not told, because the work is not over. Clearing
// relaunch_ keeps an old request for a relaunch from carrying over into the next launch.
void Work::withdraw() {
  KELO_RANKED_LOCK(mutex_, LockRank::work, "");
  if (eventQueue_) {
    eventQueue_->stop();
    eventQueue_.reset();
  }
  behaviourActive_.store(false);
  running_.store(false);
  relaunch_.store(false);
}

void Work::handleEvent(Event* event) {
  // The lock is held through the whole dispatch. Acceptors and the completion take it again on the
  // same thread, which works because the mutex is recursive.
  KELO_RANKED_LOCK(mutex_, LockRank::work, "");
  switch (event->getKind()) {
    case EventType::kcl:
      if (event->getHandle() != getHandle()) return;  // another band's
      KELO_LOG(debug) << "accept";
      accept(*event->getKclEvent());
      return;
    case EventType::quit:
      KELO_LOG(debug) << "quit event queue: " << name_;
      // Lets go of the queue without completing the work or telling the controller.
      if (eventQueue_) {
        eventQueue_->stop();
        eventQueue_.reset();
      }
      return;
  }
  KELO_LOG(debug) << "ignore event";
}

void Work::accept(KclEvent event) {
  // The destructor zeroes this copy of the event on each way out, including the early return and
  // an exception, since some events carry key bytes. Acceptors receive their payload by value and
  // have to wipe their own copy.
  struct Wipe {
    KclEvent& event;
    ~Wipe() { tsl_secure_zero(&event, sizeof event); }
  } wipe{event};
  const void* address = static_cast<const void*>(this);
  if (!behaviourActive_.load()) {
    KELO_LOG(info) << "attempt to accept an event while behaviour is not active";
    KELO_LOG(debug) << "REJECT WORK EVENT: handle " << getHandle() << ", work: " << safeName(workItem_) << "/"
                    << address << " " << kclEventName(event);
    return;
  }
  KELO_LOG(debug) << "WORK EVENT: handle " << getHandle() << ", work: " << safeName(workItem_) << "/"
                  << address << " " << kclEventName(event);
  // Read into a local before the dispatch: the acceptor may have ended the work, so nothing after
  // it reads a member.
  const bool createdSk = event.type == KCL_EVENT_CREATED_SK;
  if (createdSk) KELO_LOG(debug) << "work accept KCL_EVENT_CREATED_SK";
  deliverEvent(*this, event);
  if (createdSk) KELO_LOG(debug) << "work done with KCL_EVENT_CREATED_SK";
}

void Work::acceptDisconnection(int handle) {
  KELO_RANKED_LOCK(mutex_, LockRank::work, "");
  KELO_LOG(error) << "Unexpected Disconnect:: work: " << workName() << " handle: " << handle;
  setErrorMessage(errorText(ErrorText::unexpectedDisconnect), -1);
  completedSuccessfullyAndWorkIsDeadOnReturn(false, false, true);
}

void Work::acceptError(KclErrorData error) {
  KELO_RANKED_LOCK(mutex_, LockRank::work, "");
  const std::string description = Command::describeError(error.code);
  KELO_LOG(error) << "KCL ERROR:: work: " << workName() << " handle: " << error.handle
                  << ", code: " << error.code << " " << description;
  setLibraryError("KCL Error:: " + description, error.code);
  completedSuccessfullyAndWorkIsDeadOnReturn(false, false, true);
}

// ---- completion ----

void Work::completedSuccessfullyAndWorkIsDeadOnReturn(bool successful, bool force, bool notify) {
  KELO_RANKED_LOCK(mutex_, LockRank::work, "");
  // The controller hears of one end at most this way: the first completion ends in cleanup, which
  // clears device_, so a second call stops here and leaves the first result in place. A work never
  // bound to a band also ends here, without word to its controller.
  if (!device_) {
    KELO_LOG(debug) << "NO FAILURE:: terminating: " << name_
                    << " successful: " << (successful ? "yes" : "no");
    running_.store(false);
    done_.store(true);
    return;
  }
  // Keeps the result as it was passed in, because achieved may raise it below. If the connection
  // drops after the key was made, the work counts as successful, yet the band did not answer and
  // must not be marked live.
  const bool bandAnswered = successful;
  if (!successful && achieved()) {
    KELO_LOG(info) << "work: " << name_ << " achieved what it is for before it was cut short: successful";
    successful = true;
  }
  // Comes before the controller is told and while device_ is still held, so an override can still
  // let go of what it left open on the band.
  ending(successful);
  // A work that is not running, such as one that was never launched, reports to its controller
  // just when force is set.
  if ((running_.load() || force) && controller_) controller_->completed(successful, notify);
  if (behaviourActive_.load()) {
    if (eventQueue_) {
      eventQueue_->stop();
      eventQueue_.reset();
    }
    // Must be cleared before cleanup, which would otherwise wait up to kCleanupWaitMs for this
    // very completion.
    behaviourActive_.store(false);
  }
  running_.store(false);
  successful_.store(successful);
  // Stored after successful_, so a thread that sees isDone answer true without the lock then reads
  // the final result.
  done_.store(true);
  KELO_LOG(info) << "completed running work: " << name_ << ", successful: " << (successful ? "yes" : "no");
  // Has to precede cleanup, which leaves device_ null.
  if (bandAnswered) device_->markLive();
  KELO_LOG(debug) << "cleanup work now";
  cleanup();
}

void Work::refuse() {
  std::shared_ptr<Controller> controller;
  {
    KELO_RANKED_LOCK(mutex_, LockRank::work, "");
    // A work that has already ended keeps its result, and its controller is not told a second
    // time.
    if (done_.load()) return;
    // A launch registered the work's queue: it goes, as at a completion.
    if (eventQueue_) {
      eventQueue_->stop();
      eventQueue_.reset();
    }
    behaviourActive_.store(false);
    running_.store(false);
    successful_.store(false);
    done_.store(true);
    // Copied under the lock, because the call below can lead to a release that clears controller_
    // while it is still in use.
    controller = controller_;
    KELO_LOG(info) << "refused work: " << workName() << "." << workNumber_;
  }
  // The controller's refusal releases its work; the cleanup below is for a work already released.
  if (controller) controller->workRefused(controller->getHasOutcome());
  cleanup();
}

void Work::cleanup() {
  KELO_LOG(info) << "cleanup work: " << safeName(workItem_) << " - " << static_cast<const void*>(this)
                 << ", device: " << static_cast<const void*>(getDevice().get());
  // Without the lock: an event being handled on the work's queue thread finishes its completion.
  const std::int64_t start = clock::steadyMs();
  bool slept = false;
  // Polls every 10 ms for at most 500 ms. After a completion or refusal the flag is already false,
  // so the first test succeeds and nothing sleeps. If the time runs out, the release below goes
  // ahead all the same.
  clock::pollUntil(start + kCleanupWaitMs, std::chrono::milliseconds(10), [&] {
    if (!behaviourActive_.load()) return true;
    slept = true;
    return false;
  });
  const std::int64_t waited = slept ? clock::steadyMs() - start : 0;
  KELO_LOG(debug) << "slept: " << waited << "ms";
  if (slept) {
    if (behaviourActive_.load()) {
      KELO_LOG(error) << "waited for: " << waited << "ms, IS running";
    } else {
      KELO_LOG(warning) << "waited for: " << waited << "ms, not running";
    }
  }
  std::shared_ptr<Controller> controller;
  std::shared_ptr<Device> device;
  {
    KELO_RANKED_LOCK(mutex_, LockRank::work, "");
    const int handle = device_ ? device_->getHandle() : -1;
    if (controller_) {
      controller_->cleanup();
      // Moving leaves the members null, so a second cleanup finds nothing to release, later errors
      // find no controller, and getHandle answers -1.
      controller = std::move(controller_);
      KELO_LOG(debug) << "Controller reference is removed, handle: " << handle;
    }
    device = std::move(device_);
    handle_ = -1;
    KELO_LOG(debug) << "Device reference is removed! handle: " << handle;
    if (eventQueue_) {
      eventQueue_->stop();
      eventQueue_.reset();
    }
  }
  // The references go after the work's lock: a controller that ends here releases its own work.
}

void Work::ending(bool /*successful*/) {}

void Work::finished() {
  std::function<void(bool)> onFinished;
  {
    KELO_RANKED_LOCK(mutex_, LockRank::work, "");
    // The callback is copied under the lock and called after this scope has released it, so it can
    // be replaced at the same time from another thread. The test below covers an empty function
    // passed to setOnFinished.
    onFinished = onFinished_;
  }
  if (onFinished) onFinished(successful_.load());
}

void Work::setOnFinished(std::function<void(bool)> onFinished) {
  KELO_RANKED_LOCK(mutex_, LockRank::work, "");
  onFinished_ = std::move(onFinished);
}

void Work::trackingEvent(const std::string& text) {
  KELO_RANKED_LOCK(mutex_, LockRank::work, "");
  if (controller_) controller_->trackingEvent(text);
}

// Hands back its argument so that a start can end with this call and still answer whether the
// request was made.
bool Work::reportRequest(bool made) {
  trackingEvent(made ? "Kelo Band request made" : "Kelo Band request failed");
  return made;
}

void Work::fail(const ErrorMessage& message, int code) {
  KELO_RANKED_LOCK(mutex_, LockRank::work, "");
  // The message goes first: the completion releases the controller, and a later message would no
  // longer reach it.
  setErrorMessage(message, code);
  completedSuccessfullyAndWorkIsDeadOnReturn(false, false, true);
}

void Work::failByLibrary(const std::string& text, int code) {
  KELO_RANKED_LOCK(mutex_, LockRank::work, "");
  setLibraryError(text, code);
  completedSuccessfullyAndWorkIsDeadOnReturn(false, false, true);
}

std::string Work::bandText() const {
  KELO_RANKED_LOCK(mutex_, LockRank::work, "");
  // Without a band this gives the stored handle, which is -1 before a binding and after cleanup.
  if (!device_) return std::to_string(handle_);
  return std::to_string(device_->getHandle()) + " " + device_->getPid();
}

// ---- names ----

std::string Work::getName(WorkItem item) {
  if (item == WorkItem::nowork) return "no work";
  // The enumeration's printer holds the names (and throws for a value outside it).
  return toString(item).substr(std::strlen(kWorkItemPrefix));
}

std::string Work::describeWorkType() const {
  switch (workType()) {
    case WorkType::detected:
      return "detected";
    case WorkType::connected:
      return "connected";
    case WorkType::foundAndDisconnected:
      return "found-and-disconnected";
    case WorkType::detectedAndDisconnected:
      return "detected-and-disconnected";
  }
  // Reached just by a value outside the enumeration, as the cases above return.
  KELO_LOG(fatal) << "runtime error";
  throw std::runtime_error("Unexpected WorkType");
}

}  // namespace kelo
