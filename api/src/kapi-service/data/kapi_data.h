// The plain data records of the JSON service: the arguments and results of each request path
// (kapi::X::Req and kapi::X::Resp, the bases of the kelo::XRequest and kelo::XResponse pairs) and the
// values each report carries (kapi::EventOn...Data, the bases of the report events). No behaviour.
#pragma once

#include <json/value.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>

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

// ---- status ----

struct InfoGet {
  struct Req {};
  struct Resp {};
};

struct InitGet {
  struct Req {};
  struct Resp {};
};

// ---- band operations; byte values are hex texts ----

struct RandomRun {
  struct Req {
    std::string pid;
  };
  struct Resp {
    std::string pseudoRandomNumber;
  };
};

struct Buzz {
  struct Req {
    std::string pid;
    int buzz = 0;  // kelo::DeviceNotification: 0 positive, 1 negative
  };
  struct Resp {};
};

struct SignSetup {
  struct Req {
    std::string pid;
    int curve = 0;             // kelo::LocalKeyAlgorithm: 0 NIST256P, 1 SECP256K
    bool curveNamed = false;   // "curve" was a text: the key's curve must be that one
  };
  struct Resp {};
};

struct SignRun {
  struct Req {
    std::string pid;
    std::string hash;
  };
  struct Resp {
    std::string signature;
    std::string verificationKey;
  };
};

struct SymmetricKeyRun {
  struct Req {
    std::string pid;
    bool guarded = false;
  };
  struct Resp {};
};

struct SymmetricKeyGet {
  struct Req {
    std::string pid;
  };
  struct Resp {
    std::string key;
  };
};

struct TOTPRun {
  struct Req {
    std::string pid;
    std::string key;
    bool guarded = false;
  };
  struct Resp {};
};

struct TOTPGet {
  struct Req {
    std::string pid;
  };
  struct Resp {
    std::string totp;  // decimal, at least six digits
  };
};

struct CDFRun {
  struct Req {
    std::string pid;
    bool guarded = true;
  };
  struct Resp {
    std::string deviceKey;
    std::string authenticationKey;
  };
};

struct CDFGet {
  struct Req {
    std::string pid;
    std::string serviceNonce;
    std::string sessionKeyNonce;
    std::string deviceKeyNonce;
    std::string serviceNonceHMAC;
  };
  struct Resp {
    std::string deviceKeyHMAC;
    std::string sessionKeyHMAC;
  };
};

// ---- roaming authentication ----

struct RoamingAuthSetup {
  struct Req {
    std::string pid;
    std::string partnerPublicKey;
  };
  struct Resp {
    std::string RAKeyId;
    std::string RAKey;
  };
};

struct RoamingAuthRun {
  struct Req {
    int tid = -1;
  };
  struct Resp {};
};

struct RoamingAuthSig {
  struct Req {
    std::string serverSignature;
    std::string serverNonce;
    std::string partnerPublicKey;
  };
  struct Resp {
    std::string raKeyId;
    std::string kelobandSig;
  };
};

// ---- revocation; also the records of "provision-management/run" ----

struct RevokeRun {
  struct Req {
    std::string pid;
  };
  struct Resp {
    bool confirmedByBand = false;
  };
};

struct ProvisionManagement {
  using Req = RevokeRun::Req;
  struct Resp {};
};

struct KeyDelete {
  struct Req {
    std::string pid;
    bool cdf = false;
    bool sign = false;
    bool symmetric = false;
    bool totp = false;
    bool roamingAuthSetup = false;
  };
  struct Resp {};
};

// ---- provisioning ----

struct ProvisionRunStart {
  struct Req {
    bool confirmDiscovery = false;
    bool resetDeclinedDiscoveries = true;
  };
  struct Resp {};
};

struct ProvisionRunStop {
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

struct EventOnDiscoveryData {
  std::string kind;
  int tid = -1;
  int RSSI_last = 0;
  double RSSI_smoothed = 0.0;
  bool approached = false;
};

struct EventOnLEDPatternChangeData {
  std::string kind;
  std::shared_ptr<std::unordered_set<std::string>> patterns;
};

struct EventOnProvisionedData {
  std::string kind;
  std::string pid;
  Json::Value info;  // the band's record, filled when the report is written
};

struct EventRANonceData {
  std::string kind;
  std::string nonce;  // the band's 16-byte nonce as hex
};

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
