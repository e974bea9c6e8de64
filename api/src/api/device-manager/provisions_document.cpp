/*
 * Turns a JSON document, or an update to one, into checked records or a single refusal. Both
 * readers walk their container, pass each record to `readRecord` and catch repeated pids with a
 * set of lower-cased ones. They collect into local vectors and move these to the caller's only at
 * the end, so the first refusal leaves the outputs empty. No state is kept between calls.
 */
#include "api/device-manager/provisions_document.h"

#include <algorithm>
#include <cctype>
#include <unordered_set>

#include "api/common/error_texts.h"
#include "tsl_hash.h"

namespace kelo {
namespace {

constexpr std::size_t kPidDigits = 32;
constexpr std::size_t kProvisionDigits = 128;  // the 64-byte find record

// The exact length is tested first, so an empty text never passes. The unsigned char matters:
// isxdigit is undefined for negative values, which a plain char can hold.
bool isHex(const std::string& text, std::size_t digits) {
  return text.size() == digits &&
         std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isxdigit(c) != 0; });
}

// A name the KEA filed a record under, as a refusal shows it: never more than a pid's length, so
// that a provision record used as a name shows no key.
std::string shown(const std::string& name) {
  // A 128-digit provision used as a name appears as its first 32 digits, the pid part, and "...".
  return name.size() > kPidDigits ? name.substr(0, kPidDigits) + "..." : name;
}

std::string quoted(const std::string& name) {
  return "\"" + shown(name) + "\"";
}

// A text member: absent or null reads as empty; false for another type.
bool readText(const Json::Value& record, const char* key, std::string& out) {
  // On a const value, operator[] gives a null value for an absent member and inserts nothing, so
  // absent and null take the same branch. The record must already be known to be an object.
  const Json::Value& value = record[key];
  if (value.isNull()) {
    out.clear();
    return true;
  }
  if (!value.isString()) return false;
  out = value.asString();
  return true;
}

// One record; `name` is what the refusal calls it until its pid is known.
bool readRecord(const Json::Value& value, const std::string& name, ProvisionRecord& record,
                std::string& refusal) {
  if (!value.isObject()) {
    refusal = tableText(ErrorText::recordNotAnObject, {name});
    return false;
  }
  // A "pid" that is not a string counts as missing and "id" is tried instead. With neither usable,
  // the null or wrongly typed value is refused just below.
  const Json::Value& pidValue = value.isMember("pid") && value["pid"].isString() ? value["pid"] : value["id"];
  if (!pidValue.isString() || !isHex(pidValue.asString(), kPidDigits)) {
    refusal = tableText(ErrorText::recordWithoutPid, {name});
    return false;
  }
  record.pid = normalisedPid(pidValue.asString());
  const Json::Value& provisioned = value["provisioned"];
  // Only a JSON true passes: absent, false and the number 1 are all refused.
  if (!provisioned.isBool() || !provisioned.asBool()) {
    refusal = tableText(ErrorText::recordNotProvisioned, {record.pid});
    return false;
  }
  // The order counts: the length and digits are checked before the first 32 are cut off and
  // compared. The comparison is lower-cased, so a provision starting "AB" matches a pid starting
  // "ab", while `record.provision` keeps its own spelling.
  if (!readText(value, "provision", record.provision) ||
      (!record.provision.empty() && (!isHex(record.provision, kProvisionDigits) ||
                                     normalisedPid(record.provision.substr(0, kPidDigits)) != record.pid))) {
    refusal = tableText(ErrorText::recordDamaged, {record.pid});
    return false;
  }
  const Json::Value& known = value["knownProvisions"];
  // Lenient on purpose of carrying the rest: a member that is no array is passed over, and so are
  // elements that are not strings.
  if (known.isArray())
    for (const auto& element : known)
      if (element.isString()) record.knownProvisions.push_back(element.asString());
  bool texts = true;
  // Returns whether the member is present, whatever its type; a wrong type is remembered in
  // `texts`. readText stands left of && so that it still runs after an earlier failure. A member
  // present as null sets `has` and leaves the text empty.
  const auto keyText = [&](const char* key, bool& has, std::string& out) {
    if (!value.isMember(key)) return false;
    has = true;
    texts = readText(value, key, out) && texts;
    return true;
  };
  // Takes the presence flag of the key members, since the id alone decides whether a family is
  // present.
  bool ignored = false;
  // The roaming names win over the global ones, and the key is read from the same family as the
  // id, so the two are never mixed. A key without its id is not read.
  if (!keyText("roamingAuthVerificationKeyIdStr", record.hasRoamingAuth, record.roamingAuthId)) {
    if (keyText("globalVerificationKeyIdStr", record.hasRoamingAuth, record.roamingAuthId))
      keyText("globalVerificationKeyStr", ignored, record.roamingAuthKey);
  } else {
    keyText("roamingAuthVerificationKeyStr", ignored, record.roamingAuthKey);
  }
  if (keyText("localVerificationKeyIdStr", record.hasLocalKey, record.localKeyId))
    keyText("localVerificationKeyStr", ignored, record.localKey);
  keyText("symmetricKeyIdStr", record.hasSymmetricKey, record.symmetricKeyId);
  keyText("TOTPIdStr", record.hasTOTP, record.totpId);
  keyText("CDFRegistrationIdStr", record.hasCDF, record.cdfId);
  if (!texts) {
    refusal = tableText(ErrorText::recordKeyNotText, {record.pid});
    return false;
  }
  return true;
}

// Null, [] and {} hold nothing; false, 0 and an empty text do not count. This lets the "devices":
// [] written beside "provisions" pass.
bool holdsNothing(const Json::Value& value) {
  return value.isNull() || ((value.isArray() || value.isObject()) && value.empty());
}

}  // namespace

std::string normalisedPid(std::string pid) {
  std::transform(pid.begin(), pid.end(), pid.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return pid;
}

ProvisionRecord::~ProvisionRecord() {
  if (!provision.empty()) tsl_secure_zero(provision.data(), provision.size());
}

bool readProvisionsDocument(const Json::Value& document, std::vector<ProvisionRecord>& records,
                            std::string& refusal) {
  records.clear();
  refusal.clear();
  if (holdsNothing(document)) return true;
  if (!document.isObject()) {
    refusal = tableText(ErrorText::documentNotAnObject);
    return false;
  }
  // Presence decides, not content: {"provisions": null} is read as the current form, and yields no
  // records.
  const bool current = document.isMember("provisions");
  const char* name = current ? "provisions" : "devices";
  if (current && !holdsNothing(document["devices"])) {
    refusal = tableText(ErrorText::documentBothContainers);
    return false;
  }
  const Json::Value& container = document[name];
  if (container.isNull()) return true;
  if (!container.isObject() && !container.isArray()) {
    refusal = tableText(ErrorText::containerNotACollection, {name});
    return false;
  }
  // Checked before the reserve, so the size of the input cannot drive the allocation. 1000 records
  // pass, 1001 are refused.
  if (container.size() > kMaxProvisions) {
    refusal = tableText(ErrorText::documentTooLarge,
                        {std::to_string(container.size()), std::to_string(kMaxProvisions)});
    return false;
  }
  std::vector<ProvisionRecord> read;
  read.reserve(container.size());
  std::unordered_set<std::string> pids;
  for (auto it = container.begin(); it != container.end(); ++it) {
    // An array element has no name, so a refusal calls it by its index, counted from 0.
    const std::string label = container.isObject() ? quoted(it.name()) : std::to_string(it.index());
    ProvisionRecord record;
    if (!readRecord(*it, label, record, refusal)) return false;
    // Compared after lower-casing, so two records whose pids differ only in case collide. The name
    // a record is filed under is not compared with its pid here; readProvisionsUpdate does that.
    if (!pids.insert(record.pid).second) {
      refusal = tableText(ErrorText::documentPidTwice, {record.pid});
      return false;
    }
    read.push_back(std::move(record));
  }
  records = std::move(read);
  return true;
}

bool readProvisionsUpdate(const Json::Value& update, std::vector<ProvisionRecord>& restores,
                          std::vector<std::string>& forgotten, ErrorMessage& refusal) {
  restores.clear();
  forgotten.clear();
  refusal = ErrorMessage();
  if (update.isNull()) return true;
  if (!update.isObject()) {
    refusal = errorText(ErrorText::updateNotAnObject);
    return false;
  }
  std::vector<ProvisionRecord> read;
  std::vector<std::string> forget;
  std::unordered_set<std::string> pids;
  for (auto it = update.begin(); it != update.end(); ++it) {
    const std::string name = it.name();
    // Checked before the value is looked at, so "AB..." : false together with "ab..." : true is
    // refused as well.
    if (!pids.insert(normalisedPid(name)).second) {
      refusal = errorText(ErrorText::pidGivenTwice, {shown(name)});
      return false;
    }
    if (it->isBool()) {
      // The name goes out as the KEA spelled it, not lower-cased.
      if (!it->asBool()) forget.push_back(name);
      continue;
    }
    ProvisionRecord record;
    // Doubles as the verdict: readRecord leaves it empty on success, and the two further checks
    // fill it when the record does not qualify as a restore.
    std::string reason;
    if (readRecord(*it, quoted(name), record, reason)) {
      if (record.provision.empty())
        reason = tableText(ErrorText::recordWithoutProvision);
      else if (record.pid != normalisedPid(name))
        reason = tableText(ErrorText::recordOfAnotherPid, {record.pid});
    }
    if (!reason.empty()) {
      refusal = errorText(ErrorText::restoreRefused, {shown(name), reason});
      return false;
    }
    read.push_back(std::move(record));
  }
  restores = std::move(read);
  forgotten = std::move(forget);
  return true;
}

}  // namespace kelo
