#include "kapi-service/dispatcher/notification_settings.h"

#include <array>
#include <utility>

#include "kapi-service/dispatcher/dispatcher.h"

namespace kelo {
namespace {

// Switch indices (see kapi::NotificationFlags).
enum Switch : std::size_t {
  onFound,
  onDetected,
  onFirmwareVersion,
  onFoundChange,
  onProximityEstimateChange,
  onPresenceChange,
  onProvision,
  onApproached,
  onGeneralError,
  onTrackingEvent
};

// Each reply lists some switches always and the others only when they are on (then as true).
Json::Value settingsObject(const kapi::NotificationFlags& flags, std::initializer_list<std::size_t> always,
                           std::initializer_list<std::size_t> whenOn) {
  Json::Value out(Json::objectValue);
  for (const std::size_t i : always) out[notificationKeys[i]] = flags[i];
  for (const std::size_t i : whenOn)
    if (flags[i]) out[notificationKeys[i]] = true;
  return out;
}

}  // namespace

bool NotificationGetRequest::parse(Dispatcher&, Json::Value&) { return true; }

bool NotificationGetResponse::execute(Dispatcher&, Json::Value& message) {
  flags = Dispatcher::extractNotifications();
  message["response"] =
      settingsObject(flags, {onFirmwareVersion, onFoundChange, onPresenceChange, onGeneralError, onTrackingEvent},
                     {onFound, onDetected, onProximityEstimateChange, onApproached, onProvision});
  return true;
}

bool NotificationSetRequest::parse(Dispatcher&, Json::Value& message) {
  const Json::Value& request = std::as_const(message)["request"];
  present.fill(false);
  if (!request.isObject()) return true;
  for (std::size_t i = 0; i < kapi::settableNotificationCount; ++i) {
    const Json::Value& value = request[notificationKeys[i]];
    if (value.isBool()) {
      flags[i] = value.asBool();
      present[i] = true;
    }
  }
  return true;
}

bool NotificationSetResponse::execute(Dispatcher&, Json::Value& message) {
  // Only the switches the request named change, in one step under the switches' lock: two set
  // requests running at once never undo each other's other switches.
  flags = Dispatcher::insertNotifications(request_);
  message["response"] =
      settingsObject(flags, {onFirmwareVersion, onFoundChange, onPresenceChange, onProvision, onGeneralError},
                     {onFound, onDetected, onProximityEstimateChange, onApproached});
  return true;
}

}  // namespace kelo
