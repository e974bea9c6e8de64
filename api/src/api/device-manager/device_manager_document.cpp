// kelo::DeviceManager: the provisions document (writing, reading, the KEA's updates) and the
// dirty-handler that saves it through the KEA's callback whenever the provisions change.
//
// The document holds provision keys: it is logged by size and pid only.
#include <json/writer.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <thread>

#include "api/common/lock.h"
#include "api/common/log.h"
#include "api/device-manager/device_manager.h"
#include "api/device/device.h"
#include "tsl_hash.h"

namespace kelo {

// One record of a document, read and checked before anything is filed.
struct DeviceManager::Record {
  std::string pid;
  std::string provision;
  bool provisioned = false;
  std::vector<std::string> knownProvisions;
  bool hasRoamingAuth = false;
  std::string roamingAuthId, roamingAuthKey;
  bool hasLocalKey = false;
  std::string localKeyId, localKey;
  bool hasSymmetricKey = false;
  std::string symmetricKeyId;
  bool hasTOTP = false;
  std::string totpId;
  bool hasCDF = false;
  std::string cdfId;
};

namespace {

bool isHexText(const std::string& text, std::size_t digits) {
  return text.size() == digits &&
         std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isxdigit(c) != 0; });
}

// A member as text, read as jsoncpp reads it (null is empty, numbers and bools their text); an array
// or object throws.
std::string textOf(const Json::Value& record, const char* key) {
  return record.get(key, Json::Value()).asString();
}

std::size_t provisionCount(const Json::Value& document) {
  return document.isObject() && document.isMember("provisions") ? document["provisions"].size() : 0;
}

}  // namespace

// ---- saving ----

void DeviceManager::startDirtyHandler() {
  if (dirtyHandler_.load()) {
    KELO_LOG(warning) << "the dirty-handler runs already";
    return;
  }
  {
    // Marks count from here on; the handler handles those made before it waits.
    std::lock_guard<std::mutex> lock(notifyDirtyM_);
    quitDirtyHandler_.store(false);
    dirtyHandlerRunning_.store(true);
  }
  dirtyHandler_.store(new std::thread([this] { dirtyHandlerThread(); }));
}

void DeviceManager::dirty(const std::string& file, int line, const std::string& function) {
  {
    std::lock_guard<std::mutex> lock(notifyDirtyM_);
    if (!dirtyHandlerRunning_.load()) return;
    dirty_.store(true);
  }
  KELO_LOG(debug) << "notify dirty-handler:: file: " << file << ", line: " << line
                  << ", function: " << function;
  notifyDirtyCV_.notify_one();
}

void DeviceManager::dirtyHandlerThread() {
  KELO_LOG(info) << "Write DDB enabled: " << static_cast<const void*>(dirtyHandler_.load());
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(notifyDirtyM_);
      notifyDirtyCV_.wait(lock, [this] { return dirty_.load() || quitDirtyHandler_.load(); });
      if (quitDirtyHandler_.load()) {
        // What is still marked is saved by the shut-down, after this thread is joined.
        KELO_LOG(info) << "dirty-handler has been asked to quit";
        break;
      }
      // Cleared before the document is built: a change made meanwhile causes one more save.
      dirty_.store(false);
    }
    if (saveEnabled_.load()) {
      log::guarded("the provisions document was not saved", [this] { save(); });
    } else {
      KELO_LOG(warning) << "Wanting to save DDB, but save is disabled";
    }
  }
  KELO_LOG(info) << "Write DDB terminated";
}

void DeviceManager::save() {
  Json::Value document;
  std::string text = deviceDBToString(document);
  // While terminating no document is built: nothing is saved over the KEA's store.
  if (text.empty() || document.isNull()) {
    KELO_LOG(debug) << "no provisions document while terminating, nothing saved";
    return;
  }
  KELO_LOG(debug) << "save DDB: " << text.size() << " bytes, provisions: " << provisionCount(document);
  tsl_secure_zero(text.data(), text.size());
  SaveCallback callback;
  {
    KELO_RANKED_LOCK(mutex_, LockRank::database, "");
    callback = onSave_;
  }
  callback(document);
}

// ---- writing ----

void DeviceManager::deviceDBToJSON(Json::Value& document) {
  std::vector<std::shared_ptr<Device>> bands;
  {
    KELO_RANKED_LOCK(mutex_, LockRank::database, "");
    document["devices"] = Json::Value(Json::arrayValue);
    for (const auto& [pid, band] : devicesByPid)
      if (band) bands.push_back(band);
  }
  // Each record under its band's own lock, with the database lock released.
  for (const auto& band : bands) {
    Json::Value record;
    band->serialise(record, false);
    const std::string pid = band->getPid();
    if (record.get("provisioned", false).asBool() && !pid.empty()) document["provisions"][pid] = record;
  }
}

std::string DeviceManager::deviceDBToString(Json::Value& document) {
  if (terminating_.load()) return {};
  deviceDBToJSON(document);
  if (terminating_.load()) return {};
  return Json::FastWriter().write(document);
}

// ---- reading ----

bool DeviceManager::readRecord(const Json::Value& value, Record& record) {
  if (value.isNull()) {
    KELO_LOG(warning) << "provisions document: a null record is skipped";
    return false;
  }
  if (!value.isObject()) throw std::invalid_argument("a record is not an object");
  record.provision = textOf(value, "provision");
  const Json::Value pid = value.get("pid", Json::Value());
  record.pid = normalisePid(pid.isString() ? pid.asString() : textOf(value, "id"));
  record.provisioned = value.get("provisioned", false).asBool();
  const Json::Value known = value.get("knownProvisions", Json::Value());
  if (known.isArray())
    for (const auto& element : known)
      if (element.isString()) record.knownProvisions.push_back(element.asString());
  if (value.isMember("roamingAuthVerificationKeyIdStr")) {
    record.hasRoamingAuth = true;
    record.roamingAuthId = textOf(value, "roamingAuthVerificationKeyIdStr");
    record.roamingAuthKey = textOf(value, "roamingAuthVerificationKeyStr");
  } else if (value.isMember("globalVerificationKeyIdStr")) {
    record.hasRoamingAuth = true;
    record.roamingAuthId = textOf(value, "globalVerificationKeyIdStr");
    record.roamingAuthKey = textOf(value, "globalVerificationKeyStr");
  }
  if (value.isMember("localVerificationKeyIdStr")) {
    record.hasLocalKey = true;
    record.localKeyId = textOf(value, "localVerificationKeyIdStr");
    record.localKey = textOf(value, "localVerificationKeyStr");
  }
  if (value.isMember("symmetricKeyIdStr")) {
    record.hasSymmetricKey = true;
    record.symmetricKeyId = textOf(value, "symmetricKeyIdStr");
  }
  if (value.isMember("TOTPIdStr")) {
    record.hasTOTP = true;
    record.totpId = textOf(value, "TOTPIdStr");
  }
  if (value.isMember("CDFRegistrationIdStr")) {
    record.hasCDF = true;
    record.cdfId = textOf(value, "CDFRegistrationIdStr");
  }
  if (!isHexText(record.pid, 32)) {
    KELO_LOG(warning) << "provisions document: a record without a usable pid is skipped";
    return false;
  }
  if (!record.provision.empty() && !isHexText(record.provision, 2 * sizeof(kclFindTarget))) {
    KELO_LOG(warning) << "provisions document: the record of pid: " << record.pid
                      << " holds a damaged provision, skipped";
    return false;
  }
  return true;
}

bool DeviceManager::readDocument(const Json::Value& document, std::vector<Record>& records) {
  records.clear();
  try {
    if (document.isNull() || ((document.isArray() || document.isObject()) && document.empty())) return true;
    if (!document.isObject()) throw std::invalid_argument("the document is not an object");
    const Json::Value& container =
        document.isMember("provisions") ? document["provisions"] : document["devices"];
    if (container.isNull()) return true;
    if (!container.isObject() && !container.isArray())
      throw std::invalid_argument("its records are neither an object nor an array");
    for (const auto& value : container) {
      Record record;
      if (readRecord(value, record)) records.push_back(std::move(record));
    }
    return true;
  } catch (const std::exception& e) {
    // Refused whole: nothing is filed or dropped for a document that cannot be read.
    KELO_LOG(error) << "provisions document refused, nothing changed: " << e.what();
  }
  records.clear();
  return false;
}

void DeviceManager::fileRecord(const Record& record) {
  std::shared_ptr<Device> band;
  const auto it = devicesByPid.find(record.pid);
  const bool fresh = it == devicesByPid.end() || !it->second;
  if (fresh) {
    band = std::make_shared<Device>();
    KELO_LOG(debug) << "device created because it was loaded from persisted store: " << record.pid;
  } else {
    // A provision filed already is updated in place: its handle, thread and works stay.
    band = it->second;
    KELO_LOG(debug) << "device updated from persisted store: " << record.pid;
  }
  band->setProvisionFields(record.provision, record.pid);
  band->setProvisioned(record.provisioned);
  for (const auto& pid : record.knownProvisions) band->knownProvision(pid);
  if (record.hasRoamingAuth) band->setRoamingAuthInfoStr(record.roamingAuthId, record.roamingAuthKey);
  if (record.hasLocalKey) band->setLocalKeyInfoStr(record.localKeyId, record.localKey);
  if (record.hasSymmetricKey) band->setSymmetricKeyInfoStr(record.symmetricKeyId);
  if (record.hasTOTP) band->setTOTPStr(record.totpId);
  if (record.hasCDF) band->setCDFRegistrationIdStr(record.cdfId);
  devicesByPid[record.pid] = band;
  if (fresh && startDevicesOnLoad) band->start();
}

void DeviceManager::fileRecords(const std::vector<Record>& records) {
  for (const auto& record : records) fileRecord(record);
  dirty(__FILE__, __LINE__, KELO_FUNCTION_NAME());
  KELO_LOG(info) << "loading DDB from JSON complete";
}

bool DeviceManager::loadDeviceFromJson(const Json::Value& document) {
  KELO_RANKED_LOCK(mutex_, LockRank::database, "");
  std::vector<Record> records;
  if (!readDocument(document, records)) return false;
  fileRecords(records);
  return true;
}

bool DeviceManager::loadDeviceDB(std::string reason) {
  KELO_LOG(info) << "loading DDB, reason: " << reason;
  std::vector<std::shared_ptr<Device>> gone;
  {
    KELO_RANKED_LOCK(mutex_, LockRank::database, "");
    Json::Value document;
    if (!log::guarded("the load callback failed", [&] { onLoad_(document); })) return false;
    std::vector<Record> records;
    if (!readDocument(document, records)) return false;
    KELO_LOG(info) << "loading DDB -- about to remove all devices";
    for (const auto& [pid, band] : devicesByPid)
      if (band) gone.push_back(band);
    devicesByPid.clear();
    KELO_LOG(info) << "disconnecting " << connectedDevicesHandles_.size() << " handles";
    connectedDevicesHandles_.clear();
    connectedDevicesPids_.clear();
    for (const auto& [handle, band] : handles_) {
      if (!band) continue;
      KELO_LOG(info) << "clobber device: " << handle << "/" << band->getPid();
      if (std::find(gone.begin(), gone.end(), band) == gone.end()) gone.push_back(band);
    }
    handles_.clear();
    for (auto& band : retired_) gone.push_back(std::move(band));
    retired_.clear();
    fileRecords(records);
    KELO_LOG(info) << "loading DDB complete";
  }
  // The bands of the old document end here, with no database lock held.
  for (const auto& band : gone) band->clobber();
  return true;
}

bool DeviceManager::updateProvisions(Json::Value update) {
  KELO_RANKED_LOCK(mutex_, LockRank::database, "");
  KELO_LOG(debug) << "update: " << update.size() << " provisions";
  if (update.isNull()) return true;
  if (!update.isObject()) {
    KELO_LOG(error) << "provisions update refused: not an object";
    return false;
  }
  Json::Value restore;
  std::vector<std::string> revoked;
  for (const auto& pid : update.getMemberNames()) {
    const Json::Value& value = update[pid];
    if (value.isBool()) {
      KELO_LOG(debug) << "update:: pid: " << pid << ", v: " << (value.asBool() ? "true" : "false");
      if (!value.asBool()) revoked.push_back(pid);
    } else {
      KELO_LOG(debug) << "update:: pid: " << pid << ", v: a record";
      restore["provisions"][pid] = value;
    }
  }
  std::vector<Record> records;
  if (!readDocument(restore, records)) return false;
  for (const auto& pid : revoked) provisionIsRevoked(pid, false);
  if (!restore.isNull()) {
    KELO_LOG(debug) << "restore: " << records.size() << " records";
    fileRecords(records);
    startBackgroundActivity();
  }
  return true;
}

void DeviceManager::currentProvisionsSafe(Json::Value& out) {
  KELO_RANKED_LOCK(mutex_, LockRank::database, "");
  onLoad_(out);
}

}  // namespace kelo
