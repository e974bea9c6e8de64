// The enumerations the API layer shares, each with its printer.
//
// `os << value` writes "Enumeration::value" ("Found::undetected"); a value outside its
// enumeration writes nothing, logs "runtime error" (fatal) and throws std::runtime_error
// "Unexpected Enumeration". Log lines use `safeName(value)`, which never throws and gives
// "unknown Enumeration N" for such a value.
#pragma once

#include <ostream>
#include <sstream>
#include <string>

namespace kelo {

enum class Found : int {
  undetected, unclasped, unprovisionable, anonymous, discovered, provisioning, identified, authenticated
};
enum class ProximityEstimate : int { sphere0, sphere1, sphere2, sphere3, sphere4, detectable, undetectable, notReady };
enum class Present : int { yes, likely, unlikely, no };
enum class Persistence : int { manual, none };
enum class AppSignOutcome : int {
  okay, failed, appSignNotInitialised, keloSDKNotInitialised, invalidKeys, timeout, unknown
};
enum class ConnectOutcome : int {
  okay, unknown, failed, timeout, keloSDKNotInitialised, deviceNotFound, deviceNotValidated
};
enum class RoamingAuthOutcome : int { okay, unknown, keloSDKNotInitialised, noDevice };
enum class ConnectionMode : int { native, network, staticTest };
// The value 2 has no name: no algorithm chosen (`noLocalKeyAlgorithm`); it prints as NIST256P.
enum class LocalKeyAlgorithm : int { NIST256P, SECP256K };
inline constexpr LocalKeyAlgorithm noLocalKeyAlgorithm = static_cast<LocalKeyAlgorithm>(2);
enum class ProvisionOutcome : int {
  okay, unknown, keloSDKNotInitialised, noDevice, noHandle, notProvisioned, timedout
};
enum class ScanningMode : int { notScanning, discovery, find, detect };
enum class WorkOutcome : int { inprogress, succeeded, failed, timedout, refused };
enum class DeviceNotification : int { positive, negative };
enum class GeneralError : int {
  kclFailed,
  hubDaemonMissing,
  bluegigaDongleFailure,
  persistenceConfigError,
  invalidKEAName,
  usingWrongKAPI,
  maybeNoBandforge,
  somethingWentWrong,
  DDBCannotBeReconfigured,
  UnableToFindKeloBands,
  UnableToDiscoverKeloBands,
  ProblemInKAPIRestart,
  AttemptedRestartFailed,
  UnableToRestart
};
enum class RevokeKeyType : int { none, cdf, sign, symmetric, totp, ra };
enum class WorkType : int { detected, connected, foundAndDisconnected, detectedAndDisconnected };
enum class WorkItem : int {
  nowork,
  provision,
  revoke,
  setupRoamingAuthn,
  roamingAuthn,
  genLocalKeys,
  signLocal,
  createSymmetricKey,
  getSymmetricKey,
  createTOTP,
  getTOTP,
  registerCDF,
  authenticateCDF,
  revokeKey,
  getFirmwareVersion,
  workQueueCleared,
  getPseudoRandomValue,
  startECG,
  stopECG,
  notifyDevice
};
enum class EventType : int { kcl, quit };

// Every enumeration above, for code written once per enumeration.
#define KELO_ENUMERATIONS(X) \
  X(Found) \
  X(ProximityEstimate) \
  X(Present) \
  X(Persistence) \
  X(AppSignOutcome) \
  X(ConnectOutcome) \
  X(RoamingAuthOutcome) \
  X(ConnectionMode) \
  X(LocalKeyAlgorithm) \
  X(ProvisionOutcome) \
  X(ScanningMode) \
  X(WorkOutcome) \
  X(DeviceNotification) \
  X(GeneralError) \
  X(RevokeKeyType) \
  X(WorkType) \
  X(WorkItem) \
  X(EventType)

#define KELO_ENUM_PRINTER(E)                           \
  std::ostream& operator<<(std::ostream& os, E value); \
  std::string safeName(E value) noexcept;
KELO_ENUMERATIONS(KELO_ENUM_PRINTER)
#undef KELO_ENUM_PRINTER

// The value's printed text ("Found::undetected"); throws as the printer does.
template <typename E>
std::string toString(E value) {
  std::ostringstream os;
  os << value;
  return os.str();
}

}  // namespace kelo
