/*
 * Maps the Path enumeration to its texts and back from one constant table. Going from a path to a
 * text indexes the table by the enumerator's value; going from a text to a path searches a map
 * built from the same rows on first use, so the two directions cannot disagree.
 */
#include "kapi-service/paths.h"

#include <array>
#include <map>
#include <mutex>
#include <string>

#include "api/common/log.h"
#include "api/common/unload.h"

namespace kapi {
namespace {

struct PathRow {
  const char* name;
  const char* literal;
};

// Row order must follow the enumerators of Path, since the value is the index: InfoGet is 6 and
// finds the seventh row, "info/get". A surplus row does not compile, but a missing one leaves null
// pointers at the end, which the map's std::string keys cannot be built from.
constexpr std::array<PathRow, pathCount> kPaths = {{
    {"NotificationGet", "notifications/get"},
    {"NotificationSet", "notifications/set"},
    {"EventOnFoundChangeData", "notifications/report/found-change"},
    {"EventOnPresenceChangeData", "notifications/report/presence-change"},
    {"EventOnGeneralErrorData", "notifications/report/general-error"},
    {"EventOnProvisionsChangedData", "provisions/changed"},
    {"InfoGet", "info/get"},
    {"RevokeRun", "revoke/run"},
    {"RandomRun", "random/run"},
    {"InitGet", "init/get"},
    {"Buzz", "buzz/run"},
    {"SignSetup", "sign/setup"},
    {"SignRun", "sign/run"},
    {"SymmetricKeyRun", "symmetricKey/run"},
    {"SymmetricKeyGet", "symmetricKey/get"},
    {"TOTPRun", "totp/run"},
    {"TOTPGet", "totp/get"},
    {"CDFRun", "cdf/run"},
    {"CDFGet", "cdf/get"},
    {"ProvisionManagement", "provision-management/run"},
    {"ProvisionRunStart", "provision/run/start"},
    {"ProvisionRunStop", "provision/run/stop"},
    {"ProvisionPattern", "provision/pattern"},
    {"EventOnLEDPatternChangeData", "provision/report/patterns"},
    {"EventOnProvisionedData", "provision/report/provisioned"},
    {"RoamingAuthSetup", "roaming-auth-setup/run"},
    {"RoamingAuthRun", "roaming-auth/run"},
    {"EventRANonceData", "roaming-auth/report/nonce"},
    {"RoamingAuthSig", "roaming-auth-sig/run"},
    {"KeyDelete", "key/delete"},
}};

// A caller can cast any int to Path, so both ends are checked: -1 and 30 give null, 29 gives the
// last row.
const PathRow* row(Path path) {
  const int v = static_cast<int>(path);
  return v >= 0 && v < pathCount ? &kPaths[static_cast<std::size_t>(v)] : nullptr;
}

}  // namespace

const char* translatePath(Path path) {
  const PathRow* r = row(path);
  if (!r) {
    KELO_LOG(fatal) << "runtime error";
    return nullptr;
  }
  return r->literal;
}

// Unlike translatePath, logs nothing for a value outside the table.
const char* pathName(Path path) {
  const PathRow* r = row(path);
  return r ? r->name : nullptr;
}

bool translateLiteralPath(const char* literal, Path* path) {
  // Filled once, on the first look-up, before any look-up reads it.
  static const std::map<std::string, Path>* const literalPaths = [] {
    // Freed only at unload: looked up while the process exits.
    auto* table = kelo::unload::keep(new std::map<std::string, Path>);
    // emplace keeps the first entry, so if two rows shared a literal the lower enumerator would
    // win.
    for (int i = 0; i < pathCount; ++i) table->emplace(kPaths[static_cast<std::size_t>(i)].literal, static_cast<Path>(i));
    return table;
  }();
  if (!literal) return false;
  const auto found = literalPaths->find(literal);
  if (found == literalPaths->end()) return false;
  // A null path is allowed: the result then only says whether the literal is known.
  if (path) *path = found->second;
  return true;
}

}  // namespace kapi
