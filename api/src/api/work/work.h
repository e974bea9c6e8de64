// kelo::Work: one band operation for one controller, run on one band. The controller creates it;
// the band's Device queues it, launches it on the device thread (`running` registers the work's
// own event queue with the runtime, then `start` makes the band request) and drops it when done,
// expired or no longer wanted. The band's events reach it through that queue: the runtime's
// consumer thread calls the handler, which holds the work weakly, takes the work's lock and
// calls `accept`, which dispatches to the acceptor operations. One of them ends the work through
// `completedSuccessfullyAndWorkIsDeadOnReturn`, which tells the controller once.
//
// Locks: `mutex_` (recursive) comes after the device lock and before the controller's; it is held
// around every acceptor operation and by the concrete works' `start`. Code holding it calls the
// Device's identity, key and liveness operations only (api/device/device.h), and of the device
// database only its lock-free operations.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "api/command/acceptor.h"
#include "api/common/enumerations.h"
#include "api/common/error_texts.h"
#include "api/common/kcl_types.h"

namespace kelo {

class Controller;
class Device;
class Event;
class EventQueue;

class Work : public virtual SilentAcceptor {
 public:
  // How long `cleanup` waits for an event in flight on the work's queue to finish its completion.
  static constexpr int kCleanupWaitMs = 500;
  static constexpr int kMaxRetries = 10;

  explicit Work(WorkItem item, std::shared_ptr<Controller> controller = nullptr);
  ~Work() override;
  Work(const Work&) = delete;
  Work& operator=(const Work&) = delete;

  // ---- the operation's own slots ----
  // The band state the work needs before it can start.
  virtual WorkType workType() const = 0;
  // The work may start now as far as its own inputs go.
  virtual bool isReady();
  // The operation still needs doing.
  virtual bool isRequired();
  // The band must be found and clasped for the work to be queued at all.
  virtual bool requiresPresence();
  // The band must hold the provision: on a band that shows it no longer does, the work is refused
  // (or dropped from the queue) with ErrorText::provisionNotHeld.
  virtual bool requiresProvisionHeld();
  // For a work that does not require the provision: the band shows it no longer holds it, while the
  // work is queued or runs. Called with the band's device lock held.
  virtual void bandLacksProvision();
  // Makes the band request; true when it was made.
  virtual bool start() = 0;

  // Default failures: an unexpected disconnection or library error ends the work unsuccessfully.
  void acceptDisconnection(int handle) override;
  void acceptError(KclErrorData error) override;

  // ---- binding, numbering, expiry, retries ----
  void setDevice(std::shared_ptr<Device> device);
  // The band while bound, else null (a copy taken under the work's lock: call the band's state
  // operations on it only after that lock is released).
  std::shared_ptr<Device> getDevice() const;
  std::shared_ptr<Controller> getController() const;
  // The band's handle captured by setDevice; -1 without a band.
  int getHandle() const;
  void setWorkNumber(int number);
  int getWorkNumber() const;
  // Steady-clock milliseconds; negative: never.
  void setExpiresAt(std::int64_t deadline);
  std::int64_t getExpiresAt() const { return expiresAt_.load(); }
  bool isExpired() const;
  // Counts a launch attempt; answers whether tries are still below the limit.
  bool incRetry();

  // Records the failure and hands (code, message) to the controller; answers the message.
  std::string setErrorMessage(const ErrorMessage& message, int code);
  // The same for a failure the communication library reports by its code (Controller::addLibraryError).
  void setLibraryError(const std::string& text, int code);
  // The work's time ran out: "timed out", and the controller's outcome is timedout.
  void timedOut();

  // Ends a work that never reached the band as its admission would have refused it: outcome
  // refused, after the cause its isRequired (or start) recorded. For a work still queued, and for
  // one whose start finds there is nothing to do (the work is dead on return).
  void refuse();

  // ---- running and events ----
  // Registers the work's event queue once; answers whether it is registered (false without a
  // runtime or while the runtime quits).
  bool running();
  // Stops and releases the queue of a launch the band refused (or of a launched work that asked to
  // be launched again); the next launch registers anew.
  void withdraw();
  // The launched work asks its band's thread to let it go and launch it again over a new
  // validated connection (RevokeWork, once the band dropped the connection after its request).
  bool wantsRelaunch() const { return relaunch_.load(); }
  // Its request went to the band and the band's answer is still to be learned, over a validation
  // of its own (a RevokeWork let go after the band dropped the connection): the work is under way
  // even while it waits in the queue, and the shut-down lets it finish.
  virtual bool awaitsBandsAnswer() { return false; }
  // Dispatches the event to its acceptor operation while the queue is registered; the caller
  // holds the work's lock.
  void accept(KclEvent event);

  // The single completion road; the caller must not use the work after it returns.
  void completedSuccessfullyAndWorkIsDeadOnReturn(bool successful, bool force, bool notify);
  // Records the failure and ends the work unsuccessfully, under the work's lock (the work is dead
  // on return).
  void fail(const ErrorMessage& message, int code);
  // The same for a failure the communication library reports by its code.
  void failByLibrary(const std::string& text, int code);
  // Releases the controller, the band and the event queue.
  void cleanup();
  void finished();
  void setOnFinished(std::function<void(bool)> onFinished);

  // ---- names and plain reads ----
  std::string workName() const { return getName(workItem_); }
  // "no work", "provision", ... ; another value logs and throws std::runtime_error.
  static std::string getName(WorkItem item);
  std::string describeWorkType() const;
  WorkItem getWorkItem() const { return workItem_; }
  std::string getErrorMessage() const;
  int getTries() const;
  int getMaxRetries() const { return maxRetries_; }
  bool hasDevice() const { return hasDevice_.load(); }
  bool isRunning() const { return running_.load(); }
  bool isDone() const { return done_.load(); }
  bool isSuccessful() const { return successful_.load(); }
  bool isBehaviourActive() const { return behaviourActive_.load(); }
  // The name of the work's event queue while it runs ("none" before).
  std::string getQueueName() const;

 protected:
  // The handler of the work's event queue, under the work's lock.
  void handleEvent(Event* event);
  // Runs once, under the work's lock, when a work that was bound to a band ends, before its
  // controller is told: a work that left something open on the band lets go of it here.
  virtual void ending(bool successful);
  // The band has done what the operation is for and the library has recorded it (a key made on
  // the way to a further step): an end that cuts the rest short is still a success.
  virtual bool achieved() const { return false; }
  // For isRequired: records why the work is not required, once (the test runs at admission, at
  // every clean-up and in every startability test), and answers false.
  bool notRequired(const ErrorMessage& why);
  // Posts a tracking text through the controller, if one is held.
  void trackingEvent(const std::string& text);
  // After a band request: "Kelo Band request made" or "... failed" to the tracking context;
  // answers `made`.
  bool reportRequest(bool made);
  // The controller as the operation's own class (null when released or of another class).
  template <typename C>
  std::shared_ptr<C> controllerAs() const {
    return std::dynamic_pointer_cast<C>(getController());
  }
  // "handle pid" of the bound band, for log lines.
  std::string bandText() const;
  // See wantsRelaunch: the band's thread is woken by the band's next scan.
  void askRelaunch() { relaunch_.store(true); }

  std::shared_ptr<Controller> controller_;
  std::shared_ptr<Device> device_;
  std::atomic<bool> hasDevice_{false};
  int handle_ = -1;
  const WorkItem workItem_;
  std::function<void(bool)> onFinished_ = [](bool) {};
  std::atomic<bool> successful_{false};
  std::atomic<bool> done_{false};
  std::atomic<std::int64_t> expiresAt_{-1};
  std::atomic<bool> running_{false};
  std::atomic<bool> behaviourActive_{false};
  std::atomic<bool> relaunch_{false};
  std::string errorMessage_;
  int workNumber_ = -1;
  int tries_ = 0;
  const int maxRetries_ = kMaxRetries;
  mutable std::recursive_mutex mutex_;
  std::string name_ = "none";
  std::shared_ptr<EventQueue> eventQueue_;

 private:
  // setErrorMessage's and setLibraryError's record: under the work's lock, keeps `text` as the
  // work's error and lets `handOn` give it to the controller, if one is held.
  void recordError(const std::string& text, int code, const std::function<void(Controller&)>& handOn);
};

// A work that needs a validated connection to the band; every concrete work derives from it.
class ConnectedWork : public Work {
 public:
  explicit ConnectedWork(WorkItem item, std::shared_ptr<Controller> controller = nullptr)
      : Work(item, std::move(controller)) {}
  WorkType workType() const override { return WorkType::connected; }
};

}  // namespace kelo
