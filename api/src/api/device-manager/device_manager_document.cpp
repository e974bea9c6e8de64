// kelo::DeviceManager: the provisions document (writing, reading, the KEA's updates) and the
// dirty-handler that saves it through the KEA's callback whenever the provisions change.
//
// The document holds provision keys: it is logged by size and pid only.
#include <json/writer.h>

#include <algorithm>
#include <iterator>
#include <thread>
#include <utility>
#include <vector>

#include "api/common/bounded_wait.h"
#include "api/common/clock.h"
#include "api/common/error_texts.h"
#include "api/common/kcl_types.h"
#include "api/common/lock.h"
#include "api/common/log.h"
#include "api/device-manager/device_manager.h"
#include "api/device-manager/device_manager_lifeline.h"
#include "api/device-manager/provisions_document.h"
#include "api/device/device.h"
#include "api/runtime/library_threads.h"
#include "tsl_hash.h"

namespace kelo {

namespace {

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
  try {
    dirtyHandler_.store(new std::thread([this] { dirtyHandlerThread(); }));
  } catch (...) {
    std::lock_guard<std::mutex> lock(notifyDirtyM_);
    dirtyHandlerRunning_.store(false);
    dirty_.store(false);
    throw;
  }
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

namespace {

// The record's fields on its band.
void applyRecord(Device& band, const ProvisionRecord& record) {
  band.setProvisionFields(record.provision, record.pid);
  band.setProvisioned(true);
  for (const auto& pid : record.knownProvisions) band.knownProvision(pid);
  if (record.hasRoamingAuth) band.setRoamingAuthInfoStr(record.roamingAuthId, record.roamingAuthKey);
  if (record.hasLocalKey) band.setLocalKeyInfoStr(record.localKeyId, record.localKey);
  if (record.hasSymmetricKey) band.setSymmetricKeyInfoStr(record.symmetricKeyId);
  if (record.hasTOTP) band.setTOTPStr(record.totpId);
  if (record.hasCDF) band.setCDFRegistrationIdStr(record.cdfId);
}

// A band of its own for the record. Its threads start once the band is seen (`start`): a provision
// whose band never comes costs none.
std::shared_ptr<Device> newBand(const ProvisionRecord& record, bool start) {
  auto band = std::make_shared<Device>();
  KELO_LOG(debug) << "device created because it was loaded from persisted store: " << record.pid;
  applyRecord(*band, record);
  if (start) band->startWhenSeen();
  return band;
}

}  // namespace

void DeviceManager::fileRecord(const ProvisionRecord& record) {
  const auto it = devicesByPid.find(record.pid);
  if (it == devicesByPid.end() || !it->second) {
    devicesByPid[record.pid] = newBand(record, startDevicesOnLoad);
    return;
  }
  // A provision filed already is updated in place: its handle, thread and works stay.
  KELO_LOG(debug) << "device updated from persisted store: " << record.pid;
  applyRecord(*it->second, record);
}

void DeviceManager::fileRecords(const std::vector<ProvisionRecord>& records) {
  for (const auto& record : records) fileRecord(record);
  dirty(__FILE__, __LINE__, KELO_FUNCTION_NAME());
  KELO_LOG(info) << "loading DDB from JSON complete";
}

std::size_t DeviceManager::provisionsAskedLocked() {
  for (auto it = provisionsAsked_.begin(); it != provisionsAsked_.end();)
    it = connectedDevicesHandles_.count(*it) == 0 ? provisionsAsked_.erase(it) : std::next(it);
  return provisionsAsked_.size();
}

std::size_t DeviceManager::provisionsAfter(const std::vector<ProvisionRecord>& added) {
  const auto held = [this](const std::string& pid) {
    const auto it = devicesByPid.find(pid);
    return it != devicesByPid.end() && it->second;
  };
  std::size_t count = 0;
  for (const auto& [pid, band] : devicesByPid) count += band ? 1 : 0;
  // The reader gives each pid once.
  for (const auto& record : added) count += held(record.pid) ? 0 : 1;
  // A band's answer brings a pid of its own: counted apart, never matched with one held.
  return count + provisionsAskedLocked();
}

bool DeviceManager::loadDeviceFromJson(const Json::Value& document) {
  KELO_RANKED_LOCK(mutex_, LockRank::database, "");
  std::vector<ProvisionRecord> records;
  std::string refusal;
  if (!readProvisionsDocument(document, records, refusal)) {
    KELO_LOG(error) << "provisions document refused, nothing changed: " << refusal;
    return false;
  }
  if (provisionsAfter(records) > kMaxProvisions) {
    KELO_LOG(error) << "provisions document refused, nothing changed: the library carries at most "
                    << kMaxProvisions << " provisions";
    return false;
  }
  fileRecords(records);
  return true;
}

bool DeviceManager::loadDeviceDB(std::string reason) {
  KELO_LOG(info) << "loading DDB, reason: " << reason;
  LoadCallback load;
  bool start = true;
  {
    KELO_RANKED_LOCK(mutex_, LockRank::database, "");
    load = onLoad_;
    start = startDevicesOnLoad;
  }
  // The document is read and its bands made without the database lock: what is answered from the
  // database meanwhile ("info/get") is, from the bands before the load until the new ones replace
  // them in one step. Nothing writes to the database in between: configure's is its one load, made
  // before any library runs, its threads start or the requests that would change it stop waiting for
  // the document.
  Json::Value document;
  if (!log::guarded("the load callback failed", [&] { load(document); })) return false;
  std::vector<ProvisionRecord> records;
  std::string refusal;
  if (!readProvisionsDocument(document, records, refusal)) {
    // Nothing is dropped for a document that cannot be read.
    KELO_LOG(error) << "provisions document refused, nothing changed: " << refusal;
    return false;
  }
  std::vector<std::shared_ptr<Device>> loaded;
  loaded.reserve(records.size());
  for (const auto& record : records) loaded.push_back(newBand(record, start));
  runLoadHook();
  std::vector<std::shared_ptr<Device>> gone;
  {
    KELO_RANKED_LOCK(mutex_, LockRank::database, "");
    KELO_LOG(info) << "loading DDB -- about to remove all devices";
    for (const auto& [pid, band] : devicesByPid)
      if (band) gone.push_back(band);
    devicesByPid.clear();
    KELO_LOG(info) << "disconnecting " << connectedDevicesHandles_.size() << " handles";
    connectedDevicesHandles_.clear();
    connectedDevicesPids_.clear();
    provisionsAsked_.clear();
    for (const auto& [handle, band] : handles_) {
      if (!band) continue;
      KELO_LOG(info) << "clobber device: " << handle << "/" << band->getPid();
      if (std::find(gone.begin(), gone.end(), band) == gone.end()) gone.push_back(band);
    }
    handles_.clear();
    for (auto& band : retired_) gone.push_back(std::move(band));
    retired_.clear();
    for (std::size_t i = 0; i < records.size(); ++i) devicesByPid[records[i].pid] = std::move(loaded[i]);
    dirty(__FILE__, __LINE__, KELO_FUNCTION_NAME());
    KELO_LOG(info) << "loading DDB from JSON complete";
    KELO_LOG(info) << "loading DDB complete";
  }
  // The bands of the old document end here, with no database lock held.
  for (const auto& band : gone) band->clobber();
  return true;
}

bool DeviceManager::updateProvisions(Json::Value update) {
  ErrorMessage refusal;
  return updateProvisions(std::move(update), refusal);
}

bool DeviceManager::updateProvisions(Json::Value update, std::string& refusal,
                                     std::optional<std::chrono::milliseconds> timeLeft) {
  ErrorMessage why;
  const bool applied = updateProvisions(std::move(update), why, timeLeft);
  refusal = why.text();
  return applied;
}

bool DeviceManager::updateProvisions(Json::Value update, ErrorMessage& refusal,
                                     std::optional<std::chrono::milliseconds> timeLeft) {
  const std::int64_t arrived = clock::steadyMs();
  if (!waitForDocument(timeLeft.value_or(std::chrono::milliseconds(0)), refusal)) {
    KELO_LOG(error) << "provisions update refused, nothing changed: " << refusal;
    return false;
  }
  bool forgot = false;
  std::vector<int> released;
  if (!applyProvisionsUpdate(std::move(update), refusal, forgot, released)) return false;
  // What is left of a forget once the lock is let go: the bands forgotten end (a clobber must not
  // run under the database lock) and finding restarts without them. On a thread of its own, or here
  // when the system refuses one; either way the reply waits for nothing the document needs.
  if (forgot && !startLibraryThread("revoke provision", [this, line = lifeline_] {
        Lifeline::Use use(line);
        if (use) log::guarded("revoke failed", [this] { afterForget(); });
      }))
    log::guarded("revoke failed", [this] { afterForget(); });
  // The reply comes once the library has closed the connections of the bands forgotten: a band
  // still held ignores the user's press that puts it into provisioning, which the KEA may ask for
  // at once. A band that never answers is cut off by the library's own command timer, which the
  // bound matches; the request's own time limit bounds it too, counted from its arrival as the
  // document's wait is. The library's shut-down ends the wait at once: nothing can be provisioned
  // after it, and terminate closes every connection itself, within its own bound for the bands.
  if (!released.empty()) {
    const auto closed = [&released] {
      return std::none_of(released.begin(), released.end(), libraryHoldsConnection);
    };
    const std::int64_t now = clock::steadyMs();
    std::int64_t until = now + pauses().forgetDisconnectWait.count();
    // Zero left is none left, not a request without a limit.
    if (timeLeft) until = std::min(until, arrived + timeLeft->count());
    if (until > now) {
      boundedPoll("the connections of the bands forgotten to close, or the shut-down",
                  std::chrono::milliseconds(until - now), std::chrono::milliseconds(10),
                  [&] { return closed() || libraryShutsDown(); });
    } else if (!closed()) {
      // The request's time was spent before the forget was done (a wait for the document or the
      // lock): there is no wait to run out, and the connections close on their own.
      KELO_LOG(info)
          << "the request's time is spent: the reply does not wait for the connections of the bands "
             "forgotten to close";
    }
  }
  // The forget's notifications, and every one fired before them, are handled before the reply: the
  // KEA's side ends what it holds under a pid forgotten as it handles its "provision" notification,
  // so what it told of the pid before reaches the KEA before the reply to any later request.
  if (forgot) runInNotificationOrder([](const std::vector<BandWordsAt>&) {});
  return true;
}

DeviceManager::DocumentWait DeviceManager::awaitDocument(std::chrono::milliseconds bound) {
  // The bound counts from the request's arrival, not from whenever this thread gets to its wait.
  const std::int64_t deadline = clock::steadyMs() + bound.count();
  std::unique_lock<std::mutex> lock(documentM_);
  const auto settled = [this] { return documentLoad_ != DocumentLoad::awaited || shuttingDown_.load(); };
  if (!settled()) {
    KELO_LOG(info) << "request waits for the document configure loads, at most " << bound.count() << " ms";
    clock::waitUntil(documentCV_, lock, deadline, settled);
  }
  switch (documentLoad_) {
    case DocumentLoad::loaded: return DocumentWait::loaded;
    case DocumentLoad::none: return DocumentWait::none;
    case DocumentLoad::awaited: break;
  }
  return shuttingDown_.load() ? DocumentWait::shuttingDown : DocumentWait::notLoadedYet;
}

bool DeviceManager::documentAwaited() {
  std::lock_guard<std::mutex> lock(documentM_);
  return documentLoad_ == DocumentLoad::awaited && !shuttingDown_.load();
}

bool DeviceManager::waitForDocument(std::chrono::milliseconds bound, ErrorMessage& refusal) {
  switch (awaitDocument(bound)) {
    case DocumentWait::loaded: return true;
    case DocumentWait::none: refusal = errorText(ErrorText::noDocument); break;
    case DocumentWait::shuttingDown: refusal = errorText(ErrorText::libraryShuttingDown); break;
    case DocumentWait::notLoadedYet: refusal = errorText(ErrorText::documentNotLoadedYet); break;
  }
  return false;
}

bool DeviceManager::applyProvisionsUpdate(Json::Value update, ErrorMessage& refusal, bool& forgot,
                                          std::vector<int>& released) {
  KELO_RANKED_LOCK(mutex_, LockRank::database, "");
  KELO_LOG(debug) << "update: " << update.size() << " provisions";
  if (documentClosed_) {
    // Applied now, it would reach no document: the KEA hears that it was not.
    refusal = errorText(ErrorText::libraryShuttingDown);
    KELO_LOG(error) << "provisions update refused, nothing changed: " << refusal;
    return false;
  }
  std::vector<ProvisionRecord> restores;
  std::vector<std::string> forgotten;
  if (!readProvisionsUpdate(update, restores, forgotten, refusal)) {
    KELO_LOG(error) << "provisions update refused, nothing changed: " << refusal;
    return false;
  }
  // The forgets are done under this same hold of the lock, before the restores: no document sees
  // the restores without them. The reader gives each pid once, so none is both forgotten and restored.
  std::size_t leaving = 0;
  for (auto& pid : forgotten) {
    pid = normalisePid(pid);
    const auto it = devicesByPid.find(pid);
    leaving += it != devicesByPid.end() && it->second ? 1 : 0;
  }
  const std::size_t after = provisionsAfter(restores) - leaving;
  if (after > kMaxProvisions) {
    refusal = errorText(ErrorText::updateTooLarge, {std::to_string(after), std::to_string(kMaxProvisions)});
    if (const std::size_t asked = provisionsAskedLocked(); asked != 0)
      refusal += errorText(ErrorText::provisionsBeingMade, {std::to_string(asked)});
    KELO_LOG(error) << "provisions update refused, nothing changed: " << refusal;
    return false;
  }
  for (const auto& pid : forgotten) {
    KELO_LOG(debug) << "update:: pid: " << pid << ", v: false";
    std::shared_ptr<Device> band;
    if (forgetLocked(pid, false, band) != Forgot::forgotten) continue;
    releaseForgotten(band, pid);
    if (band->getHandle() >= 0) released.push_back(band->getHandle());
    forgot = true;
  }
  if (!restores.empty()) {
    KELO_LOG(debug) << "restore: " << restores.size() << " records";
    fileRecords(restores);
    startBackgroundActivity();
  }
  return true;
}

void DeviceManager::currentProvisionsSafe(Json::Value& out) {
  KELO_RANKED_LOCK(mutex_, LockRank::database, "");
  onLoad_(out);
}

}  // namespace kelo
