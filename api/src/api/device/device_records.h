// The plain records of one band that leave its Device: firmware version, the state reported to the
// KEA and the snapshot the device database hands to the facade.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "api/common/enumerations.h"

namespace kelo {

struct FirmwareVersion {
  std::string version;  // the text the band reports
  std::int32_t basicVersionCode = 0;  // 0: not known yet
  std::int32_t imageCompatibilityCode = 0;
  std::int32_t kelobandVersion = 0;
};

struct DeviceState {
  ProximityEstimate proximity = ProximityEstimate::notReady;
  Found found = Found::undetected;
  Present present = Present::no;
  bool approached = false;
  std::int64_t authenticationWindowRemaining = 0;  // ms; negative once the window has run out
};

// The three words of a band's change reports: what a KEA is told of a band at a tid.
struct BandWords {
  Found found = Found::undetected;
  Present present = Present::no;
  ProximityEstimate proximity = ProximityEstimate::notReady;
};

// A band filed at a tid: its pid and its words as its change reports last said them there, with the
// authentication window a presence report of it carries now. A band that took the tid and has not
// said its words there yet (`said` false) says them with its next update: the tid is not empty, but
// it has no words to give.
struct BandWordsAt {
  std::int32_t tid = -1;
  std::string pid;
  BandWords words;
  std::int64_t authenticationWindowRemaining = 0;  // ms
  bool said = true;
};

// A snapshot of one band for reports; found, proximity, present and approached are the values the
// band's change reports last said (sent to the KEA or not: see its switches).
struct RecentDeviceInfo {
  bool isProvisioned = false;
  std::string pid;
  std::string firmwareVersion;
  std::string pattern;
  std::int32_t handle = -1;
  std::int64_t sinceLastContact = 0;  // ms
  std::int32_t RSSI_last = 0;
  double RSSI_smoothed = 0.0;
  bool approached = false;
  bool clasped = false;
  std::int64_t authenticationWindowRemaining = 0;  // ms, never below 0; 0 when unclasped
  std::int32_t commandsQueued = 0;
  std::vector<std::string> commandQueue;
  bool enabledRoamingAuthSetup = false;
  bool enabledSigning = false;
  bool enabledSymmetricKeys = false;
  bool enabledTOTP = false;
  bool enabledCDF = false;
  Found found = Found::undetected;
  ProximityEstimate proximity = ProximityEstimate::notReady;
  Present present = Present::no;
};

}  // namespace kelo
