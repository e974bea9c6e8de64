// The provisioning reports, posted on "*provisioning*" by the handlers "provision/run/start"
// installs: "provision/report/discovered" (a band offers itself), "provision/report/patterns" (the
// LED patterns awaiting the user's answer) and "provision/report/provisioned" (a band provisioned,
// with its record).
#pragma once

#include <json/value.h>

#include <memory>
#include <string>
#include <unordered_set>

#include "kapi-service/data/kapi_data.h"

namespace kelo {

class ProvisionEvent {
 public:
  virtual void report(Json::Value& message) = 0;
  // {"path": "provision/report/" + kind, "completed": false, "successful": true, "event": {"kind"}}
  void buildReport(Json::Value& message, const std::string& kind);

 protected:
  ProvisionEvent() = default;
  ~ProvisionEvent() = default;
};

class EventOnDiscovery : public kapi::EventOnDiscoveryData, public virtual ProvisionEvent {
 public:
  EventOnDiscovery(int tid, int rssiLast, double rssiSmoothed, bool approached);
  void report(Json::Value& message) override;
};

// "patterns": one text per pattern, in the set's order; none gives [].
class EventOnLEDPatternChange : public kapi::EventOnLEDPatternChangeData, public virtual ProvisionEvent {
 public:
  explicit EventOnLEDPatternChange(std::shared_ptr<std::unordered_set<std::string>> patterns);
  void report(Json::Value& message) override;
};

// "info": the band's record, read from the device database when the report is written; a pid the
// database no longer knows gives {"provisioned": false, "pid": pid}.
class EventOnProvisioned : public kapi::EventOnProvisionedData, public virtual ProvisionEvent {
 public:
  explicit EventOnProvisioned(std::string pid);
  void report(Json::Value& message) override;
};

}  // namespace kelo
