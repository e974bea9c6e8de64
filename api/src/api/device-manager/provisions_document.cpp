#include "api/device-manager/provisions_document.h"

#include <algorithm>
#include <cctype>
#include <unordered_set>

#include "tsl_hash.h"

namespace kelo {
namespace {

constexpr std::size_t kPidDigits = 32;
constexpr std::size_t kProvisionDigits = 128;  // the 64-byte find record

bool isHex(const std::string& text, std::size_t digits) {
  return text.size() == digits &&
         std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isxdigit(c) != 0; });
}

// A name the KEA filed a record under, as a refusal quotes it: never more than a pid's length, so
// that a provision record used as a name shows no key.
std::string quoted(const std::string& name) {
  return "\"" + (name.size() > kPidDigits ? name.substr(0, kPidDigits) + "..." : name) + "\"";
}

// A text member: absent or null reads as empty; false for another type.
bool readText(const Json::Value& record, const char* key, std::string& out) {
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
    refusal = "the record " + name + " is not an object";
    return false;
  }
  const Json::Value& pidValue = value.isMember("pid") && value["pid"].isString() ? value["pid"] : value["id"];
  if (!pidValue.isString() || !isHex(pidValue.asString(), kPidDigits)) {
    refusal = "the record " + name + " has no pid of 32 hex digits";
    return false;
  }
  record.pid = normalisedPid(pidValue.asString());
  const std::string label = "the record of pid " + record.pid;
  const Json::Value& provisioned = value["provisioned"];
  if (!provisioned.isBool() || !provisioned.asBool()) {
    refusal = label + " is not marked \"provisioned\": true";
    return false;
  }
  if (!readText(value, "provision", record.provision) ||
      (!record.provision.empty() && (!isHex(record.provision, kProvisionDigits) ||
                                     normalisedPid(record.provision.substr(0, kPidDigits)) != record.pid))) {
    refusal = label + " holds a damaged provision record";
    return false;
  }
  const Json::Value& known = value["knownProvisions"];
  if (known.isArray())
    for (const auto& element : known)
      if (element.isString()) record.knownProvisions.push_back(element.asString());
  bool texts = true;
  const auto keyText = [&](const char* key, bool& has, std::string& out) {
    if (!value.isMember(key)) return false;
    has = true;
    texts = readText(value, key, out) && texts;
    return true;
  };
  bool ignored = false;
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
    refusal = label + " holds a key member that is not text";
    return false;
  }
  return true;
}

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
    refusal = "the document is not an object";
    return false;
  }
  const bool current = document.isMember("provisions");
  const char* name = current ? "provisions" : "devices";
  if (current && !holdsNothing(document["devices"])) {
    refusal = "the document holds records under both \"provisions\" and \"devices\"";
    return false;
  }
  const Json::Value& container = document[name];
  if (container.isNull()) return true;
  if (!container.isObject() && !container.isArray()) {
    refusal = std::string("\"") + name + "\" is neither an object nor an array";
    return false;
  }
  if (container.size() > kMaxProvisions) {
    refusal = "the document holds " + std::to_string(container.size()) +
              " provisions, the library carries at most " + std::to_string(kMaxProvisions);
    return false;
  }
  std::vector<ProvisionRecord> read;
  read.reserve(container.size());
  std::unordered_set<std::string> pids;
  for (auto it = container.begin(); it != container.end(); ++it) {
    const std::string label = container.isObject() ? quoted(it.name()) : std::to_string(it.index());
    ProvisionRecord record;
    if (!readRecord(*it, label, record, refusal)) return false;
    if (!pids.insert(record.pid).second) {
      refusal = "the document holds pid " + record.pid + " twice";
      return false;
    }
    read.push_back(std::move(record));
  }
  records = std::move(read);
  return true;
}

bool readProvisionsUpdate(const Json::Value& update, std::vector<ProvisionRecord>& restores,
                          std::vector<std::string>& forgotten, std::string& refusal) {
  restores.clear();
  forgotten.clear();
  refusal.clear();
  if (update.isNull()) return true;
  if (!update.isObject()) {
    refusal = "\"provisions\" is not an object";
    return false;
  }
  std::vector<ProvisionRecord> read;
  std::vector<std::string> forget;
  std::unordered_set<std::string> pids;
  for (auto it = update.begin(); it != update.end(); ++it) {
    const std::string name = it.name();
    if (!pids.insert(normalisedPid(name)).second) {
      refusal = "pid " + quoted(name) + " is given twice";
      return false;
    }
    if (it->isBool()) {
      if (!it->asBool()) forget.push_back(name);
      continue;
    }
    const std::string label = "the restore of pid " + quoted(name);
    ProvisionRecord record;
    if (!readRecord(*it, quoted(name), record, refusal)) {
      refusal = label + " is refused: " + refusal;
      return false;
    }
    if (record.provision.empty()) {
      refusal = label + " is refused: the record holds no provision record";
      return false;
    }
    if (record.pid != normalisedPid(name)) {
      refusal = label + " is refused: the record is that of pid " + record.pid;
      return false;
    }
    read.push_back(std::move(record));
  }
  restores = std::move(read);
  forgotten = std::move(forget);
  return true;
}

}  // namespace kelo
