// The asynchronous operation base: kelo::CommonAsyncAPI, the interface every operation interface
// derives from virtually (wait, time-out, completion callback, errors, tracking), and
// kelo::Controller, its one implementation, from which each operation's controller derives. A
// controller owns its operation's Work until it is destroyed or refused; the Work holds the
// controller until it ends (its cleanup lets go).
//
// Threads: the caller (a dispatcher thread) creates, configures, submits, waits and reads results;
// the Work completes the controller from the band's threads, holding the work's lock. `lock_`
// (recursive) comes after the work's lock; `doneMutex_`, `errorsMutex_` and the tracking context's
// mutex are leaves. Completion callbacks run with no controller lock held (the completing work's
// lock may be held): they must not block and take no work or controller lock.
#pragma once

#include <json/value.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "api/common/enumerations.h"
#include "api/common/error_texts.h"

namespace kelo {

class Device;
class Work;

class CommonAsyncAPI {
 public:
  virtual ~CommonAsyncAPI() = default;

  // Waits for the outcome at most timeoutMs + 5000 ms (10 ms or less: 30000 ms), moving the
  // work's expiry to timeoutMs from now; a wait that ends without one records "early timeout" and
  // answers timedout.
  virtual WorkOutcome waitForDone(std::int64_t timeoutMs) = 0;
  // Deadline = now + timeoutMs (negative: 30000) on the steady clock, for the controller and its
  // work.
  virtual void setTimeout(std::int64_t timeoutMs) = 0;
  virtual void onComplete(std::function<void(WorkOutcome)> callback) = 0;
  virtual std::vector<std::pair<int, std::string>> getErrors() = 0;
  virtual bool hasErrors() = 0;
  // The request's tracking context, passed on with every tracking text.
  virtual void setTracking(Json::Value context);
  virtual void trackingEvent(std::string text, int ignored);
  virtual void trackingEvent(std::string text);

 protected:
  Json::Value trackingContext() const;

 private:
  mutable std::mutex trackingMutex_;  // leaf
  Json::Value tracking_;
};

class Controller : public virtual CommonAsyncAPI, public std::enable_shared_from_this<Controller> {
 public:
  // The longest time-out a KEA may ask for (a day), in milliseconds.
  static constexpr std::int64_t kMaxTimeoutMs = 86'400'000;
  static constexpr std::int64_t kDefaultTimeoutMs = 30000;
  // A waiter allows the work this long beyond its expiry to complete the controller itself.
  static constexpr std::int64_t kWaitGraceMs = 5000;
  // A request's time limit as every wait of the layer takes it: 10 ms or less (none given) is the
  // default, more than a day is a day.
  static std::int64_t waitLimit(std::int64_t timeoutMs);

  explicit Controller(std::string name);
  explicit Controller(int tid);
  ~Controller() override;
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  // ---- CommonAsyncAPI ----
  WorkOutcome waitForDone(std::int64_t timeoutMs) override;
  void setTimeout(std::int64_t timeoutMs) override;
  void onComplete(std::function<void(WorkOutcome)> callback) override;
  std::vector<std::pair<int, std::string>> getErrors() final;
  bool hasErrors() override;

  // ---- the controller's own slots ----
  // The hook a work calls when it lets go of its controller.
  virtual void cleanup();
  // Creates the operation's work (under lock_), with shared_from_this().
  virtual void init() = 0;
  virtual WorkItem kind() const = 0;
  virtual std::string kindName() const;
  virtual std::shared_ptr<Work> getWork() const;
  virtual std::string getName() const;

  // Records succeeded or failed (timedout once setTimedOut was called; an outcome failed, timed out
  // or refused stays), wakes the waiters, then, when asked, calls the completion callback (no
  // controller lock held).
  void completed(bool success, bool callOnComplete);
  // The work was not queued: outcome refused (unless keepOutcome), waiters woken, the callback
  // called, the work released.
  void workRefused(bool keepOutcome);
  // Appends (code, message) to the error list; never throws. A code of the communication library
  // (0 and up) puts that code's own text in the reply, -1 the message.
  void addError(int code, const ErrorMessage& message);
  // A failure the communication library reports by its code: the reply shows the code's own text,
  // `text` (for the log and the record) never; a code below 0 is no such failure and is kept as 0.
  void addLibraryError(int code, std::string text);
  int getTid() const { return tid_; }
  bool getHasOutcome() const { return hasOutcome_.load(); }
  // The work's time ran out: a failure that follows is the outcome timedout.
  void setTimedOut() { timedOut_.store(true); }
  WorkOutcome getOutcome() const { return outcome_.load(); }
  std::int64_t getDeadline() const { return deadline_.load(); }

  // Makes the controller C for `id` (a pid, or a band handle), lets it make its work, runs
  // `configure` on the caller's thread and, when that answers true, submits it to the device
  // database (which queues the work or refuses it). Otherwise it completes as failed, calling its
  // completion callback only when `notifyOnDecline`. An empty `configure` accepts.
  template <typename C, typename Id>
  static std::shared_ptr<C> submitTo(Id id, const std::function<bool(std::shared_ptr<C>)>& configure,
                                     bool notifyOnDecline);
  // A caller's configure callback on an operation interface, as submitTo takes it.
  template <typename C, typename Api>
  static std::function<bool(std::shared_ptr<C>)> adapt(std::function<bool(std::shared_ptr<Api>)> configure) {
    return [configure = std::move(configure)](std::shared_ptr<C> controller) {
      return !configure || configure(std::move(controller));
    };
  }
  // Hands the controller to the device database; refused when there is none (shutting down).
  static void submit(const std::shared_ptr<Controller>& controller);

 protected:
  // Under lock_: the work created by init.
  void setWork(std::shared_ptr<Work> work);
  // init's body: the work W of this controller.
  template <typename W>
  void makeWork() {
    setWork(std::make_shared<W>(shared_from_this()));
  }
  // Overwrites a secret held by the controller with zeros.
  static void wipe(void* bytes, std::size_t length);
  static void wipe(std::string& text);
  // The band of this operation's pid, or null (no database, unknown pid, made by handle). Takes the
  // database's lock: never called while a work's lock is held.
  std::shared_ptr<Device> band() const;
  // A value of the band's record read at the call: bytes into `out` (true), or `length` zeros and
  // false when the band is gone; a text, empty when the band is gone.
  bool bandBytes(void (Device::*read)(std::uint8_t*) const, std::uint8_t* out, std::size_t length) const;
  std::string bandText(std::string (Device::*read)() const) const;

  bool success_ = false;
  const std::string name_;
  const int tid_ = -1;
  std::shared_ptr<Work> work_;
  std::function<void(WorkOutcome)> onComplete_;
  mutable std::recursive_mutex lock_;

 private:
  static std::int64_t clampTimeout(std::int64_t timeoutMs);

  std::mutex doneMutex_;
  std::condition_variable doneCondition_;
  std::atomic<bool> hasOutcome_{false};
  std::atomic<WorkOutcome> outcome_{WorkOutcome::inprogress};
  std::atomic<bool> timedOut_{false};
  std::atomic<std::int64_t> deadline_{-1};
  mutable std::mutex errorsMutex_;
  std::vector<std::pair<int, std::string>> errors_;
};

template <typename C, typename Id>
std::shared_ptr<C> Controller::submitTo(Id id, const std::function<bool(std::shared_ptr<C>)>& configure,
                                        bool notifyOnDecline) {
  auto controller = std::make_shared<C>(std::move(id));
  controller->init();
  bool accepted = false;
  try {
    accepted = !configure || configure(controller);
  } catch (...) {
    // The work never queued lets go of its controller here, as on a decline.
    controller->completed(false, notifyOnDecline);
    throw;
  }
  if (accepted) {
    submit(controller);
  } else {
    controller->completed(false, notifyOnDecline);
  }
  return controller;
}

}  // namespace kelo
