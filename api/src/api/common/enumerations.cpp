/*
 * Turns enumeration values into text of the form "Present::unlikely". Each enumeration has a table
 * of names indexed by its numeric value; valueName looks a value up, and print and printable wrap
 * that lookup for streams and for log lines. Macros generate the tables and the public functions,
 * so the two forms share one set of names.
 */
#include "api/common/enumerations.h"

#include <array>
#include <stdexcept>

#include "api/common/log.h"

namespace kelo {
namespace {

// One table per enumeration: its name and the value names in value order.
template <typename E>
struct Names;

// #E turns the macro argument into text, so the printed prefix is the C++ type name and renaming
// the type changes the output.
#define KELO_NAMES(E, ...)                                            \
  template <>                                                         \
  struct Names<E> {                                                   \
    static constexpr const char* enumeration = #E;                    \
    static constexpr auto values = std::to_array<const char*>({__VA_ARGS__}); \
  };

// The position in a list is the numeric value, so a name must be inserted or removed together with
// its enumerator. In Present, value 2 prints "unlikely"; a name added before it would shift that
// and the later ones.
KELO_NAMES(Found, "undetected", "unclasped", "unprovisionable", "anonymous", "discovered", "provisioning",
           "identified", "authenticated")
KELO_NAMES(ProximityEstimate, "sphere0", "sphere1", "sphere2", "sphere3", "sphere4", "detectable", "undetectable",
           "notReady")
KELO_NAMES(Present, "yes", "likely", "unlikely", "no")
KELO_NAMES(Persistence, "manual", "none")
KELO_NAMES(AppSignOutcome, "okay", "failed", "appSignNotInitialised", "keloSDKNotInitialised", "invalidKeys", "timeout",
           "unknown")
KELO_NAMES(ConnectOutcome, "okay", "unknown", "failed", "timeout", "keloSDKNotInitialised", "deviceNotFound",
           "deviceNotValidated")
KELO_NAMES(RoamingAuthOutcome, "okay", "unknown", "keloSDKNotInitialised", "noDevice")
KELO_NAMES(ConnectionMode, "native", "network", "staticTest")
// 2 (no algorithm chosen) prints as the curve it selects.
KELO_NAMES(LocalKeyAlgorithm, "NIST256P", "SECP256K", "NIST256P")
KELO_NAMES(ProvisionOutcome, "okay", "unknown", "keloSDKNotInitialised", "noDevice", "noHandle", "notProvisioned",
           "timedout")
KELO_NAMES(ScanningMode, "notScanning", "discovery", "find", "detect")
KELO_NAMES(WorkOutcome, "inprogress", "succeeded", "failed", "timedout", "refused")
KELO_NAMES(DeviceNotification, "positive", "negative")
KELO_NAMES(GeneralError, "kclFailed", "hubDaemonMissing", "bluegigaDongleFailure", "persistenceConfigError",
           "invalidKEAName", "usingWrongKAPI", "maybeNoBandforge", "somethingWentWrong", "DDBCannotBeReconfigured",
           "UnableToFindKeloBands", "UnableToDiscoverKeloBands", "ProblemInKAPIRestart", "AttemptedRestartFailed",
           "UnableToRestart")
KELO_NAMES(RevokeKeyType, "none", "cdf", "sign", "symmetric", "totp", "ra")
KELO_NAMES(WorkType, "detected", "connected", "foundAndDisconnected", "detectedAndDisconnected")
KELO_NAMES(WorkItem, "nowork", "provision", "revoke", "setupRoamingAuthn", "roamingAuthn", "genLocalKeys", "signLocal",
           "createSymmetricKey", "getSymmetricKey", "createTOTP", "getTOTP", "registerCDF", "authenticateCDF",
           "revokeKey", "getFirmwareVersion", "workQueueCleared", "getPseudoRandomValue", "startECG", "stopECG",
           "notifyDevice")
KELO_NAMES(EventType, "kcl", "quit")
#undef KELO_NAMES

template <typename E>
const char* valueName(E value) {
  const int v = static_cast<int>(value);
  const auto& values = Names<E>::values;
  return v >= 0 && static_cast<std::size_t>(v) < values.size() ? values[static_cast<std::size_t>(v)] : nullptr;
}

// The strict form, for operator<<. The name is looked up before anything is written, so a value
// without one throws "Unexpected Present" and leaves no partial text in the stream.
template <typename E>
std::ostream& print(std::ostream& os, E value) {
  const char* name = valueName(value);
  if (!name) {
    KELO_LOG(fatal) << "runtime error";
    throw std::runtime_error(std::string("Unexpected ") + Names<E>::enumeration);
  }
  return os << Names<E>::enumeration << "::" << name;
}

// The tolerant form, for safeName: value 4 of Present gives "unknown Present 4" instead of an
// exception. If building the string itself fails, the result is empty.
template <typename E>
std::string printable(E value) noexcept {
  try {
    const char* name = valueName(value);
    if (name) return std::string(Names<E>::enumeration) + "::" + name;
    return std::string("unknown ") + Names<E>::enumeration + " " + std::to_string(static_cast<int>(value));
  } catch (...) {
    return {};
  }
}

}  // namespace

#define KELO_ENUM_PRINTER(E)                                                 \
  std::ostream& operator<<(std::ostream& os, E value) { return print(os, value); } \
  std::string safeName(E value) noexcept { return printable(value); }
// Expands once for each enumeration that KELO_ENUMERATIONS lists. Names has no general definition,
// so a listed enumeration without a table above fails to compile.
KELO_ENUMERATIONS(KELO_ENUM_PRINTER)
#undef KELO_ENUM_PRINTER

}  // namespace kelo
