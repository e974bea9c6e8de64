// The plain data records of the JSON service: the arguments and results of each request path
// (kapi::X::Req and kapi::X::Resp, the bases of the kelo::XRequest and kelo::XResponse pairs) and the
// values each report carries (kapi::EventOn...Data, the bases of the report events). No behaviour.
#pragma once

#include <array>
#include <string>

namespace kapi {

// The KEA's notification switches, in their order: "onFound", "onDetected", "onFirmwareVersion",
// "onFoundChange", "onProximityEstimateChange", "onPresenceChange", "onProvision", "onApproached",
// "onGeneralError", "onTrackingEvent".
inline constexpr std::size_t notificationCount = 10;
// The first nine can be set by "notifications/set"; "onTrackingEvent" is only read.
inline constexpr std::size_t settableNotificationCount = 9;
using NotificationFlags = std::array<bool, notificationCount>;

struct NotificationGet {
  struct Req {};
  struct Resp {
    NotificationFlags flags{};
  };
};

struct NotificationSet {
  struct Req {
    NotificationFlags flags{};                                // the values to store
    std::array<bool, settableNotificationCount> present{};  // which keys the request named
  };
  struct Resp {
    NotificationFlags flags{};  // the settings after the store
  };
};

struct FinishRun {
  struct Req {};
  struct Resp {};
};

struct ProvisionPattern {
  struct Req {
    std::string pattern;
    int action = 0;  // 0 accept, 1 reject
  };
  struct Resp {};
};

struct ProvisionAllow {
  struct Req {
    std::string text;  // never filled
  };
  struct Resp {};
};

// ---- report values; `kind` names the report ----

struct EventOnFoundData {
  std::string kind;
  int tid = -1;
  std::string pid;
  int RSSI_last = 0;
  double RSSI_smoothed = 0.0;
  bool connectable = false;
  bool strong = false;
};

struct EventOnDetectedData {
  std::string kind;
  int tid = -1;
  int RSSI_last = 0;
  double RSSI_smoothed = 0.0;
  bool connectable = false;
  bool authenticated = false;
};

struct EventOnApproachedData {
  std::string kind;
  int tid = -1;
  std::string pid;
};

struct EventOnProvisionData {
  std::string kind;
  int tid = -1;
  std::string pid;
  bool provisioned = false;
  bool revokedLocally = false;
};

struct EventOnFirmwareVersionData {
  std::string kind;
  int tid = -1;
  std::string pid;
  std::string version;
  int basicVersionCode = 0;
  int imageCompatibilityCode = 0;
  int kelobandVersion = 0;
};

struct EventOnFoundChangeData {
  std::string kind;
  int tid = -1;
  std::string pid;
  int before = 0;  // kelo::Found values
  int after = 0;
};

struct EventOnProximityEstimateChangeData {
  std::string kind;
  int tid = -1;
  std::string pid;
  std::string before;  // the estimates' texts
  std::string after;
};

struct EventOnPresenceChangeData {
  std::string kind;
  int tid = -1;
  std::string pid;
  int before = 0;  // kelo::Present values
  int after = 0;
  bool authenticated = false;
  double remaining = 0.0;  // seconds left of the authentication window
  double age = 0.0;        // seconds since the band authenticated
};

struct EventOnGeneralErrorData {
  std::string kind;
  std::string err;
};

}  // namespace kapi
