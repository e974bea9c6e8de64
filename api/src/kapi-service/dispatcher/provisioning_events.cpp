/*
 * Builds the reports that follow a band through provisioning, under their own path prefix but in
 * the envelope the notification reports use. Two of the events write just what their constructor
 * was given. The provisioned event holds only a pid until report runs, then looks the band up, so
 * it shows the band's state at that moment.
 */
#include "kapi-service/dispatcher/provisioning_events.h"

#include <utility>

#include "api/device-manager/device_manager.h"
#include "kapi-service/dispatcher/band_record.h"
#include "kapi-service/dispatcher/notification_events.h"
#include "kapi-service/dispatcher/request.h"

namespace kelo {
namespace {

constexpr const char* kReportPrefix = "provision/report/";

Json::Value bandInfo(const RecentDeviceInfo& band) {
  Json::Value info(Json::objectValue);
  info["provisioned"] = band.isProvisioned;
  // The provisioned state and the command queue appear only for a provisioned band; contact,
  // approach and proximity are written either way.
  if (band.isProvisioned) {
    writeProvisionedState(info, band);
    info["commandQueue"] = commandQueueList(band);
  }
  writeBandContact(info, band);
  info["hasApproached"] = band.approached;
  info["proximity"] = Response::briefDescription(band.proximity);
  return info;
}

}  // namespace

void ProvisionEvent::buildReport(Json::Value& message, const std::string& kind) {
  writeReportEnvelope(message, kReportPrefix, kind);
}

EventOnDiscovery::EventOnDiscovery(int tid, int rssiLast, double rssiSmoothed, bool approached)
    : kapi::EventOnDiscoveryData{"discovered", tid, rssiLast, rssiSmoothed, approached} {}

void EventOnDiscovery::report(Json::Value& message) {
  buildReport(message, kind);
  Json::Value& event = message["event"];
  event["tid"] = tid;
  event["RSSI_last"] = RSSI_last;
  event["RSSI_smoothed"] = RSSI_smoothed;
  event["approached"] = approached;
}

EventOnLEDPatternChange::EventOnLEDPatternChange(std::shared_ptr<std::unordered_set<std::string>> set)
    : kapi::EventOnLEDPatternChangeData{"patterns", std::move(set)} {}

void EventOnLEDPatternChange::report(Json::Value& message) {
  buildReport(message, kind);
  Json::Value& list = message["event"]["patterns"];
  // Set to an array before anything is appended: without this, an empty or null set would leave
  // "patterns" as null instead of [].
  list = Json::Value(Json::arrayValue);
  if (patterns)
    for (const std::string& pattern : *patterns) list.append(pattern);
}

EventOnProvisioned::EventOnProvisioned(std::string provisionId)
    : kapi::EventOnProvisionedData{"provisioned", std::move(provisionId), Json::Value()} {}

void EventOnProvisioned::report(Json::Value& message) {
  buildReport(message, kind);
  // The database pointer is kept for the whole report, so the database cannot be destroyed between
  // the lookup and the reading of the record. Either pointer may be null, and both cases end in
  // the short record below.
  const auto database = DeviceManager::instance();
  const std::shared_ptr<Device> band = database ? database->byProvisionID(pid) : nullptr;
  if (band) {
    info = bandInfo(database->makeRecentDeviceInfo(band));
  } else {
    // Gone before the report was written (revoked, or the database shut down).
    info = Json::Value(Json::objectValue);
    info["provisioned"] = false;
    info["pid"] = pid;
  }
  // The event keeps its own copy in info, which stays null until report has run.
  message["event"]["info"] = info;
}

}  // namespace kelo
