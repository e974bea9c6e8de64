/*
 * Copies one band's snapshot into JSON, turning milliseconds into seconds and states into brief
 * texts; the two writers set different members, so one record can take both in either order.
 */
#include "kapi-service/dispatcher/band_record.h"

#include <string>

#include "kapi-service/dispatcher/request.h"

namespace kelo {
namespace {

double seconds(std::int64_t milliseconds) { return static_cast<double>(milliseconds) * 0.001; }

}  // namespace

void writeBandContact(Json::Value& record, const RecentDeviceInfo& band) {
  record["firmwareVersion"] = band.firmwareVersion.empty() ? std::string("unknown") : band.firmwareVersion;
  record["tid"] = band.handle;
  record["sinceLastContact"] = seconds(band.sinceLastContact);
  record["RSSI_last"] = band.RSSI_last;
  record["RSSI_smoothed"] = band.RSSI_smoothed;
  record["present"] = Response::briefDescription(band.present);
  record["found"] = Response::briefDescription(band.found);
}

void writeProvisionedState(Json::Value& record, const RecentDeviceInfo& band) {
  record["pid"] = band.pid;
  // Anything below 1 goes out as 0.0, so -250 does not become -0.25, while 1500 gives 1.5.
  record["authenticationWindowRemaining"] =
      band.authenticationWindowRemaining < 1 ? 0.0 : seconds(band.authenticationWindowRemaining);
  record["enabledRoamingAuthSetup"] = band.enabledRoamingAuthSetup;
  record["enabledSigning"] = band.enabledSigning;
  record["enabledSymmetricKeys"] = band.enabledSymmetricKeys;
  record["enabledTOTP"] = band.enabledTOTP;
  // Clamped before the cast, since -1 would turn into a huge unsigned count.
  record["commandsQueued"] = static_cast<Json::UInt>(band.commandsQueued < 0 ? 0 : band.commandsQueued);
}

Json::Value commandQueueList(const RecentDeviceInfo& band) {
  // Typed as an array from the start, so an empty queue gives [] and not null.
  Json::Value list(Json::arrayValue);
  for (const std::string& item : band.commandQueue) list.append(item);
  return list;
}

}  // namespace kelo
