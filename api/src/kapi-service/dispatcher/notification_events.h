// The nine notification reports. Each event takes a notification's values (its data record is the
// kapi::EventOn...Data of the same name) and writes the report
//   {"path": "notifications/report/" + kind, "completed": false, "successful": true,
//    "event": {"kind": kind, ...}}
// into a JSON value; posting adds the exchange "*notifications*". Events are local objects of the
// handler that builds them; a value outside its table throws from the constructor or the report.
#pragma once

#include <json/value.h>

#include <string>

#include "api/common/enumerations.h"
#include "api/device/device_records.h"
#include "kapi-service/data/kapi_data.h"

namespace kelo {

// The envelope every report starts with: {"path": prefix + kind, "completed": false,
// "successful": true, "event": {"kind": kind}}.
void writeReportEnvelope(Json::Value& message, const std::string& prefix, const std::string& kind);

class NotificationEvent {
 public:
  virtual void report(Json::Value& message) = 0;
  // The envelope of every notification report.
  void buildReport(Json::Value& message, const std::string& kind);
  // The envelope and the band's "tid" and "pid" (only when not empty); returns message["event"].
  Json::Value& buildBandReport(Json::Value& message, const std::string& kind, int tid, const std::string& pid);

 protected:
  NotificationEvent() = default;
  ~NotificationEvent() = default;
};

class EventOnFound : public kapi::EventOnFoundData, public virtual NotificationEvent {
 public:
  EventOnFound(int tid, std::string pid, int rssiLast, double rssiSmoothed, bool connectable, bool strong);
  void report(Json::Value& message) override;
};

// A detected band's report names no pid.
class EventOnDetected : public kapi::EventOnDetectedData, public virtual NotificationEvent {
 public:
  EventOnDetected(int tid, int rssiLast, double rssiSmoothed, bool connectable, bool authenticated);
  void report(Json::Value& message) override;
};

class EventOnApproached : public kapi::EventOnApproachedData, public virtual NotificationEvent {
 public:
  EventOnApproached(int tid, std::string pid);
  void report(Json::Value& message) override;
};

class EventOnProvision : public kapi::EventOnProvisionData, public virtual NotificationEvent {
 public:
  EventOnProvision(int tid, std::string pid, bool provisioned, bool revokedLocally);
  void report(Json::Value& message) override;
};

class EventOnFirmwareVersion : public kapi::EventOnFirmwareVersionData, public virtual NotificationEvent {
 public:
  EventOnFirmwareVersion(int tid, std::string pid, FirmwareVersion version);
  void report(Json::Value& message) override;
};

class EventOnFoundChange : public kapi::EventOnFoundChangeData, public virtual NotificationEvent {
 public:
  EventOnFoundChange(int tid, std::string pid, int before, int after);
  void report(Json::Value& message) override;
  // 0 to 7 as kelo::Found; another value throws "Unexpected Found value".
  static Found translate(int value);
  // The Found word; a value outside the table throws "Unexpected FoundState value".
  static std::string stringify(Found value);
};

class EventOnProximityEstimateChange : public kapi::EventOnProximityEstimateChangeData,
                                       public virtual NotificationEvent {
 public:
  EventOnProximityEstimateChange(int tid, std::string pid, ProximityEstimate before, ProximityEstimate after);
  void report(Json::Value& message) override;
};

// "remaining" and "age" (seconds) are reported only for an authenticated band.
class EventOnPresenceChange : public kapi::EventOnPresenceChangeData, public virtual NotificationEvent {
 public:
  EventOnPresenceChange(int tid, std::string pid, int before, int after, bool authenticated, double remaining,
                        double age);
  void report(Json::Value& message) override;
  // 0 to 3 as kelo::Present; another value throws "Unexpected Present value".
  static Present translate(int value);
  // The Present word; a value outside the table throws "Unexpected PresentState value".
  static std::string stringify(Present value);
};

class EventOnGeneralError : public kapi::EventOnGeneralErrorData, public virtual NotificationEvent {
 public:
  explicit EventOnGeneralError(GeneralError code);
  void report(Json::Value& message) override;
};

}  // namespace kelo
