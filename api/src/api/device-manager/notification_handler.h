// kelo::NotificationHandler: the client side's view of the device database's notifications. The
// JSON service installs one handler per kind through these setters (dispatcher 0, at start-up);
// the device database fires them through its implementation (kelo::NotificationHandlerImpl), which
// the facade hands out as this interface (`Kelo::notificationHandler()`).
//
// Threads: firing only queues a job on the database's notifier queue; every handler runs on the
// database's one notifier thread, one at a time, in the order the notifications were fired, never
// inside the firing code's locked section. A handler that throws is logged and the next job runs.
//
// Setters may be called from any thread, also while the notifier runs a job; each replaces the
// kind's earlier handler. Until a setter is called, and after the database resets its handlers at
// shut-down, every kind has a handler that does nothing; a setter given an empty function installs
// that no-op handler.
#pragma once

#include <json/value.h>

#include <functional>
#include <string>

#include "api/common/enumerations.h"
#include "api/device/device_records.h"

namespace kelo {

class NotificationHandler {
 public:
  // tid: the band's handle in the communication library (-1: none); pid: its provision id, lower-case
  // hex (may be empty). before/after: the band's word as its record last said it and its word now;
  // the two are the same when a band new at its handle says its words there anew. The client knows
  // a band by its tid: it reports a change from the word it last told at the tid.
  using OnFound = std::function<void(int tid, std::string pid, int rssiLast, double rssiSmoothed, bool connectable,
                                     bool strong)>;
  using OnDetected = std::function<void(int tid, std::string pid, int rssiLast, double rssiSmoothed,
                                        bool connectable, bool authenticated)>;
  using OnFirmwareVersion = std::function<void(int tid, std::string pid, FirmwareVersion version)>;
  using OnFoundChange = std::function<void(int tid, std::string pid, Found before, Found after)>;
  using OnProximityEstimateChange =
      std::function<void(int tid, std::string pid, ProximityEstimate before, ProximityEstimate after)>;
  // remaining: milliseconds left of the band's 60000 ms authentication window.
  using OnPresenceChange = std::function<void(int tid, std::string pid, Present before, Present after,
                                              bool authenticated, long long remaining)>;
  // provisioned: a new provision (true) or a revoked one (false); local: the change was made from
  // this host (a new provision, or one the client withdrew), false when the band confirmed a revocation.
  using OnProvision = std::function<void(int tid, std::string pid, bool provisioned, bool local)>;
  using OnApproached = std::function<void(int tid, std::string pid)>;
  using OnGeneralError = std::function<void(GeneralError code)>;
  // context: the tracking context of an asynchronous operation (a copy of its request); text: a line
  // about its progress.
  using OnTrackingEvent = std::function<void(Json::Value context, std::string text)>;

  virtual void setOnFound(OnFound handler) = 0;                                      // 0
  virtual void setOnDetected(OnDetected handler) = 0;                                // 1
  virtual void setOnFirmwareVersion(OnFirmwareVersion handler) = 0;                  // 2
  virtual void setOnFoundChange(OnFoundChange handler) = 0;                          // 3
  virtual void setOnProximityEstimateChange(OnProximityEstimateChange handler) = 0;  // 4
  virtual void setOnPresenceChange(OnPresenceChange handler) = 0;                    // 5
  virtual void setOnProvision(OnProvision handler) = 0;                              // 6
  virtual void setOnApproached(OnApproached handler) = 0;                            // 7
  virtual void setOnGeneralError(OnGeneralError handler) = 0;                        // 8
  virtual void setOnTrackingEvent(OnTrackingEvent handler) = 0;                      // 9

 protected:
  NotificationHandler() = default;
  // Held by std::shared_ptr made from the implementation (a final class); never deleted through the
  // interface.
  ~NotificationHandler() = default;
};

}  // namespace kelo
