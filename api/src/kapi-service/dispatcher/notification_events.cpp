/*
 * Turns notification values into the JSON reports a KEA receives. A constructor stores the values
 * under a fixed kind in the event's data record, and report later writes that record into a
 * message. Reports about a band go through buildBandReport, which adds the band's identity to the
 * envelope and hands back the event object for the remaining fields; a general error uses the bare
 * envelope. Enumeration values are checked on the way in, and the found and presence states, kept
 * as plain ints, are checked once more when they are put into words.
 */
#include "kapi-service/dispatcher/notification_events.h"

#include <stdexcept>

#include "api/common/log.h"
#include "kapi-service/dispatcher/request.h"

namespace kelo {
namespace {

// The closing slash is needed because the kind is appended directly: "found" gives
// "notifications/report/found".
constexpr const char* kReportPrefix = "notifications/report/";

// `value` as an enumerator of E up to `last`; another value logs "runtime error" (fatal) and throws.
template <typename E>
E checked(int value, E last, const char* unexpected) {
  // The range is tested on the int, before the cast, and this works only for enumerations that
  // count up from 0 without gaps. With Present::no as 3, the value 3 passes while -1 and 4 throw.
  if (value < 0 || value > static_cast<int>(last)) {
    KELO_LOG(fatal) << "runtime error";
    // The log line is the same for every enumeration; only the exception's text tells which one
    // was out of range.
    throw std::runtime_error(unexpected);
  }
  return static_cast<E>(value);
}

}  // namespace

// Clears nothing first, so a reused message keeps older event fields that the new report does not
// overwrite. A null message becomes an object at the first key.
void writeReportEnvelope(Json::Value& message, const std::string& prefix, const std::string& kind) {
  message["path"] = prefix + kind;
  message["completed"] = false;
  message["successful"] = true;
  message["event"]["kind"] = kind;
}

void NotificationEvent::buildReport(Json::Value& message, const std::string& kind) {
  writeReportEnvelope(message, kReportPrefix, kind);
}

// The returned reference points into message, so it holds only while message lives and its "event"
// is not replaced.
Json::Value& NotificationEvent::buildBandReport(Json::Value& message, const std::string& kind, int tid,
                                                const std::string& pid) {
  buildReport(message, kind);
  Json::Value& event = message["event"];
  event["tid"] = tid;
  if (!pid.empty()) event["pid"] = pid;
  return event;
}

EventOnFound::EventOnFound(int tid, std::string pid, int rssiLast, double rssiSmoothed, bool connectable, bool strong)
    : kapi::EventOnFoundData{"found", tid, std::move(pid), rssiLast, rssiSmoothed, connectable, strong} {}

void EventOnFound::report(Json::Value& message) {
  Json::Value& event = buildBandReport(message, kind, tid, pid);
  event["RSSI_last"] = RSSI_last;
  event["RSSI_smoothed"] = RSSI_smoothed;
  event["connectable"] = connectable;
  event["strong"] = strong;
}

EventOnDetected::EventOnDetected(int tid, int rssiLast, double rssiSmoothed, bool connectable, bool authenticated)
    : kapi::EventOnDetectedData{"detected", tid, rssiLast, rssiSmoothed, connectable, authenticated} {}

void EventOnDetected::report(Json::Value& message) {
  Json::Value& event = buildBandReport(message, kind, tid, "");  // a detected band's report names no pid
  event["RSSI_last"] = RSSI_last;
  event["RSSI_smoothed"] = RSSI_smoothed;
  event["connectable"] = connectable;
  event["authenticated"] = authenticated;
}

EventOnApproached::EventOnApproached(int tid, std::string pid)
    : kapi::EventOnApproachedData{"approached", tid, std::move(pid)} {}

void EventOnApproached::report(Json::Value& message) {
  buildBandReport(message, kind, tid, pid);
}

EventOnProvision::EventOnProvision(int tid, std::string pid, bool provisioned, bool revokedLocally)
    : kapi::EventOnProvisionData{"provision", tid, std::move(pid), provisioned, revokedLocally} {}

void EventOnProvision::report(Json::Value& message) {
  Json::Value& event = buildBandReport(message, kind, tid, pid);
  // Only the direction of the change is stored, and the earlier state is derived from it. A
  // provision reads "unknown" to "provisioned"; a withdrawal reads "provisioned" to "revoked", or
  // to "revoked-locally" when revokedLocally is set. With provisioned true, revokedLocally has no
  // effect.
  event["before"] = provisioned ? "unknown" : "provisioned";
  event["after"] = provisioned ? "provisioned" : revokedLocally ? "revoked-locally" : "revoked";
}

// Only the version text is moved out of the by-value record, so the other three fields can still
// be read from it afterwards.
EventOnFirmwareVersion::EventOnFirmwareVersion(int tid, std::string pid, FirmwareVersion firmware)
    : kapi::EventOnFirmwareVersionData{"firmware-version",         tid,
                                       std::move(pid),             std::move(firmware.version),
                                       firmware.basicVersionCode, firmware.imageCompatibilityCode,
                                       firmware.kelobandVersion} {}

void EventOnFirmwareVersion::report(Json::Value& message) {
  Json::Value& event = buildBandReport(message, kind, tid, pid);
  event["version"] = version;
  event["basicVersionCode"] = basicVersionCode;
  event["imageCompatibilityCode"] = imageCompatibilityCode;
  event["kelobandVersion"] = kelobandVersion;
}

// Both states pass through translate while the record is being filled, so one outside 0 to 7
// throws here and no event comes to exist.
EventOnFoundChange::EventOnFoundChange(int tid, std::string pid, int before, int after)
    : kapi::EventOnFoundChangeData{"found-change", tid, std::move(pid), static_cast<int>(translate(before)),
                                   static_cast<int>(translate(after))} {}

void EventOnFoundChange::report(Json::Value& message) {
  Json::Value& event = buildBandReport(message, kind, tid, pid);
  // The record holds ints, so each is cast back and stringify tests the range again; a field
  // changed after construction is still caught.
  event["before"] = stringify(static_cast<Found>(before));
  event["after"] = stringify(static_cast<Found>(after));
}

Found EventOnFoundChange::translate(int value) { return checked(value, Found::authenticated, "Unexpected Found value"); }

std::string EventOnFoundChange::stringify(Found value) {
  return Response::briefDescription(
      checked(static_cast<int>(value), Found::authenticated, "Unexpected FoundState value"));
}

// The words are looked up here and stored as text, unlike the states of a found change. A value
// outside the table therefore throws now, and report merely copies.
EventOnProximityEstimateChange::EventOnProximityEstimateChange(int tid, std::string pid, ProximityEstimate before,
                                                               ProximityEstimate after)
    : kapi::EventOnProximityEstimateChangeData{"proximity-estimate-change", tid, std::move(pid),
                                               Response::briefDescription(before), Response::briefDescription(after)} {}

void EventOnProximityEstimateChange::report(Json::Value& message) {
  Json::Value& event = buildBandReport(message, kind, tid, pid);
  event["before"] = before;
  event["after"] = after;
}

EventOnPresenceChange::EventOnPresenceChange(int tid, std::string pid, int before, int after, bool authenticated,
                                             double remaining, double age)
    : kapi::EventOnPresenceChangeData{"presence-change",
                                      tid,
                                      std::move(pid),
                                      static_cast<int>(translate(before)),
                                      static_cast<int>(translate(after)),
                                      authenticated,
                                      remaining,
                                      age} {}

void EventOnPresenceChange::report(Json::Value& message) {
  Json::Value& event = buildBandReport(message, kind, tid, pid);
  event["before"] = stringify(static_cast<Present>(before));
  event["after"] = stringify(static_cast<Present>(after));
  event["authenticated"] = authenticated;
  // For a band that is not authenticated both keys are absent, not null or 0, although the record
  // still carries the values.
  if (authenticated) {
    event["remaining"] = remaining;
    event["age"] = age;
  }
}

Present EventOnPresenceChange::translate(int value) { return checked(value, Present::no, "Unexpected Present value"); }

std::string EventOnPresenceChange::stringify(Present value) {
  return Response::briefDescription(checked(static_cast<int>(value), Present::no, "Unexpected PresentState value"));
}

// The code becomes its text at once and is not kept itself; a code outside the text table throws
// here.
EventOnGeneralError::EventOnGeneralError(GeneralError code)
    : kapi::EventOnGeneralErrorData{"general-error", Response::briefDescription(code)} {}

void EventOnGeneralError::report(Json::Value& message) {
  buildReport(message, kind);
  message["event"]["err"] = err;
}

}  // namespace kelo
