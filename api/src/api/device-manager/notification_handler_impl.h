// kelo::NotificationHandlerImpl: the device database's notification handler. Firing a
// notification stamps the steady clock, copies the arguments into a job and queues it on the
// database's notifier queue; the database's one notifier thread runs the jobs in the order they were
// fired, from whichever thread, each calling the client's handler of its kind (installed through
// kelo::NotificationHandler).
//
// Firing takes only the queue's own lock and never waits for the client, so the database fires
// under its own lock.
// Handlers are kept under the object's lock and called as copies; every kind starts with, and
// returns to (resetAll), a handler that does nothing; an empty function installs that one too. A
// job whose handler throws logs it; the next job runs.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "api/device-manager/notification_handler.h"
#include "api/device-manager/notifier_queue.h"

namespace kelo {

class NotificationHandlerImpl final : public NotificationHandler {
 public:
  using Job = NotifierQueue::Job;
  using Queue = NotifierQueue;

  // `queue` outlives the handler's firing (the database's notifier queue).
  explicit NotificationHandlerImpl(Queue* queue);
  ~NotificationHandlerImpl() = default;
  NotificationHandlerImpl(const NotificationHandlerImpl&) = delete;
  NotificationHandlerImpl& operator=(const NotificationHandlerImpl&) = delete;

  // Every kind back to its no-op handler.
  void resetAll();

  void setOnFound(OnFound handler) override;
  void setOnDetected(OnDetected handler) override;
  void setOnFirmwareVersion(OnFirmwareVersion handler) override;
  void setOnFoundChange(OnFoundChange handler) override;
  void setOnProximityEstimateChange(OnProximityEstimateChange handler) override;
  void setOnPresenceChange(OnPresenceChange handler) override;
  void setOnProvision(OnProvision handler) override;
  void setOnApproached(OnApproached handler) override;
  void setOnGeneralError(OnGeneralError handler) override;
  void setOnTrackingEvent(OnTrackingEvent handler) override;

  // ---- firing (queue one job each and return) ----
  void onFound(int tid, std::string pid, int rssiLast, double rssiSmoothed, bool connectable, bool strong);
  void onDetected(int tid, std::string pid, int rssiLast, double rssiSmoothed, bool connectable,
                  bool authenticated);
  void onFirmwareVersion(int tid, std::string pid, FirmwareVersion version);
  void onFoundChange(int tid, std::string pid, Found before, Found after);
  void onProximityEstimateChange(int tid, std::string pid, ProximityEstimate before, ProximityEstimate after);
  void onPresenceChange(int tid, std::string pid, Present before, Present after, bool authenticated,
                        long long remaining);
  void onProvision(int tid, std::string pid, bool provisioned, bool local);
  void onApproached(int tid, std::string pid);
  void onGeneralError(GeneralError code);
  void onTrackingEvent(Json::Value context, std::string text);

 private:
  // A copy of a handler member, taken under the lock.
  template <typename Handler>
  Handler current(const Handler& member) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return member;
  }
  void post(Job job);
  // Runs a job's client call: logs the call, times it, catches what it throws.
  void callTimed(std::int64_t stamp, const std::string& what, const std::string& done,
                 const std::function<void()>& call) const;

  Queue* const queue_;
  mutable std::mutex mutex_;  // leaf: the ten handlers
  OnFound onFound_;
  OnDetected onDetected_;
  OnFirmwareVersion onFirmwareVersion_;
  OnFoundChange onFoundChange_;
  OnProximityEstimateChange onProximityEstimateChange_;
  OnPresenceChange onPresenceChange_;
  OnProvision onProvision_;
  OnApproached onApproached_;
  OnGeneralError onGeneralError_;
  OnTrackingEvent onTrackingEvent_;
};

}  // namespace kelo
