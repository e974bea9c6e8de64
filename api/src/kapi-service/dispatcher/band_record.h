// The members a band's snapshot gives the replies and reports that describe it ("info/get" band
// records, the "provisioned" report's "info"). Milliseconds go out as seconds (× 0.001).
#pragma once

#include <json/value.h>

#include "api/device/device_records.h"

namespace kelo {

// "firmwareVersion" ("unknown" when not known yet), "tid", "sinceLastContact", "RSSI_last",
// "RSSI_smoothed", "present" and "found".
void writeBandContact(Json::Value& record, const RecentDeviceInfo& band);
// A provisioned band's "pid", "authenticationWindowRemaining" (0 when run out), the enabled flags of
// the roaming-authentication, signing, symmetric and TOTP keys, and "commandsQueued".
void writeProvisionedState(Json::Value& record, const RecentDeviceInfo& band);
// The names of the band's queued works, in queue order.
Json::Value commandQueueList(const RecentDeviceInfo& band);

}  // namespace kelo
