// kelo::DeviceManager: the registry of bands by pid and by handle, its counts, the snapshots the
// facade reports, the diagnostics and work submission.
#include <json/writer.h>

#include <algorithm>
#include <iostream>

#include "api/common/error_texts.h"
#include "api/common/lock.h"
#include "api/common/log.h"
#include "api/controller/controller.h"
#include "api/device-manager/device_manager.h"
#include "api/device-manager/provisions_document.h"
#include "api/device/device.h"

namespace kelo {

// Answers questions about the bands from two maps, one keyed by pid and one by handle, plus the
// set of connected handles. The lookups, counts and snapshots read these under the database lock,
// while pid lookups first bring the text to its normalised form, because the maps are searched for
// an exact key. Snapshots turn the bands found into plain records. The diagnostics write the same
// state to the log or to JSON, and submit uses the lookups to pass a controller to its band's work
// queue, or tells the controller that it was refused.
std::string DeviceManager::normalisePid(std::string pid) {
  return normalisedPid(std::move(pid));
}

// ---- lookups ----

bool DeviceManager::hasProvisionID(std::string pid) {
  pid = normalisePid(std::move(pid));
  KELO_RANKED_LOCK(mutex_, LockRank::database, "");
  return devicesByPid.count(pid) != 0;
}

// A null pointer counts as not found. Otherwise the bytes are turned into hex and the string
// overload does the normalising and locking. No length is passed, so the pointer must lead to a
// whole binary pid.
bool DeviceManager::hasProvisionID(const std::uint8_t* pid16) {
  return pid16 && hasProvisionID(Device::hexStringFromBinary(pid16));
}

// Tests only for the key, so a handle stored with a null band still answers true here while
// byHandle gives back null. Callers must check the pointer even after a true answer.
bool DeviceManager::hasHandle(int handle) {
  KELO_RANKED_LOCK(mutex_, LockRank::database, "");
  return handles_.count(handle) != 0;
}

bool DeviceManager::isHandleConnected(int handle) {
  KELO_RANKED_LOCK(mutex_, LockRank::database, "");
  return connectedDevicesHandles_.count(handle) != 0;
}

// The shared pointer is copied under the lock, so the band stays alive for the caller even if the
// registry drops it straight afterwards. Null means that the pid is not registered.
std::shared_ptr<Device> DeviceManager::byProvisionID(std::string pid) {
  pid = normalisePid(std::move(pid));
  KELO_RANKED_LOCK(mutex_, LockRank::database, "");
  const auto it = devicesByPid.find(pid);
  return it == devicesByPid.end() ? nullptr : it->second;
}

std::shared_ptr<Device> DeviceManager::byProvisionID(const std::uint8_t* pid16) {
  return pid16 ? byProvisionID(Device::hexStringFromBinary(pid16)) : nullptr;
}

std::shared_ptr<Device> DeviceManager::byHandle(int handle) {
  KELO_RANKED_LOCK(mutex_, LockRank::database, "");
  const auto it = handles_.find(handle);
  if (it == handles_.end()) {
    KELO_LOG(debug) << "handle: " << handle << ", count: 0";
    return nullptr;
  }
  return it->second;
}

// Unlike byHandle, this finds and marks the band within one locked section and passes over an
// unknown handle without a log line.
void DeviceManager::live(int handle) {
  KELO_RANKED_LOCK(mutex_, LockRank::database, "");
  const auto it = handles_.find(handle);
  if (it != handles_.end() && it->second) it->second->markLive();
}

// ---- counts ----

unsigned DeviceManager::numProvisionedDevices() {
  KELO_RANKED_LOCK(mutex_, LockRank::database, "");
  return static_cast<unsigned>(devicesByPid.size());
}

// Counts the map's entries, including one whose band is null; numDiscovered skips such entries, so
// the two can differ for that reason too.
unsigned DeviceManager::numActiveDevices() {
  KELO_RANKED_LOCK(mutex_, LockRank::database, "");
  return static_cast<unsigned>(handles_.size());
}

unsigned DeviceManager::numConnectedDevices() {
  KELO_RANKED_LOCK(mutex_, LockRank::database, "");
  return static_cast<unsigned>(connectedDevicesHandles_.size());
}

unsigned DeviceManager::numDiscovered() {
  KELO_RANKED_LOCK(mutex_, LockRank::database, "");
  unsigned count = 0;
  for (const auto& [handle, band] : handles_) {
    if (band && band->isDiscovered()) ++count;
    KELO_LOG(debug) << "count: " << count << ", handle: " << handle;
  }
  return count;
}

namespace {

// Shared loop of the three key counts below. It walks the map without locking, so the caller must
// hold the database lock for the whole call. An entry without a band is logged and left out before
// the predicate would dereference it.
template <typename Map, typename Has>
unsigned countProvisions(const Map& devicesByPid, Has has) {
  unsigned count = 0;
  for (const auto& [pid, band] : devicesByPid) {
    if (!band) {
      KELO_LOG(debug) << "         this is very very bad!";
      continue;
    }
    KELO_LOG(debug) << "pid: " << pid << ", device: " << static_cast<const void*>(band.get());
    if (has(*band)) ++count;
  }
  return count;
}

}  // namespace

// Goes by pid, not by handle, so a provisioned band counts even when it has no handle at the
// moment.
unsigned DeviceManager::numDevicesEnabledForRoamingAuth() {
  KELO_RANKED_LOCK(mutex_, LockRank::database, "");
  return countProvisions(devicesByPid, [](const Device& band) { return band.hasRoamingAuthKey(); });
}

unsigned DeviceManager::numDevicesEnabledForLocalSign() {
  KELO_RANKED_LOCK(mutex_, LockRank::database, "");
  return countProvisions(devicesByPid, [](const Device& band) { return band.hasLocalKey(); });
}

unsigned DeviceManager::numDevicesWithSymmetricKeys() {
  KELO_RANKED_LOCK(mutex_, LockRank::database, "");
  return countProvisions(devicesByPid, [](const Device& band) { return band.hasSymmetricKey(); });
}

// ---- snapshots ----

RecentDeviceInfo DeviceManager::emptyRecentDeviceInfo() {
  RecentDeviceInfo info;
  info.handle = -1;
  info.found = Found::undetected;
  info.proximity = ProximityEstimate::notReady;
  info.present = Present::no;
  return info;
}

RecentDeviceInfo DeviceManager::makeRecentDeviceInfo(const std::shared_ptr<Device>& device) {
  return device ? device->stuffInfo() : emptyRecentDeviceInfo();
}

// The lock is held only inside byProvisionID; the record is filled after it is released, from the
// shared pointer that keeps the band alive.
RecentDeviceInfo DeviceManager::getRecentDeviceInfo(std::string pid) {
  KELO_LOG(info) << "pid: " << pid;
  return makeRecentDeviceInfo(byProvisionID(std::move(pid)));
}

// Here the lock stays held while the record is filled, unlike in the pid overload. The band is
// returned whether or not it is reportable; only the list of all bands applies that filter.
RecentDeviceInfo DeviceManager::getRecentDeviceInfo(int handle) {
  KELO_LOG(info) << "handle: " << handle;
  KELO_RANKED_LOCK(mutex_, LockRank::database, "");
  const auto it = handles_.find(handle);
  return makeRecentDeviceInfo(it == handles_.end() ? nullptr : it->second);
}

std::vector<RecentDeviceInfo> DeviceManager::getRecentDeviceInfo() {
  KELO_LOG(info) << "get all recent device info";
  std::vector<RecentDeviceInfo> all;
  KELO_RANKED_LOCK(mutex_, LockRank::database, "");
  for (const auto& [handle, band] : handles_) {
    if (!band) continue;
    if (band->isReportable()) {
      all.push_back(band->stuffInfo());
    } else {
      KELO_LOG(debug) << "device: " << handle << " is not reportable";
    }
  }
  // Sorting by handle gives callers a fixed order that does not depend on how the map stores its
  // entries.
  std::sort(all.begin(), all.end(),
            [](const RecentDeviceInfo& a, const RecentDeviceInfo& b) { return a.handle < b.handle; });
  return all;
}

// The result is keyed by the pid the band itself reports, not by the registry's key. A band with
// an empty pid is left out, and if two bands report the same pid the later one in the walk
// replaces the earlier.
std::map<std::string, RecentDeviceInfo> DeviceManager::getProvisionedDeviceInfo() {
  std::map<std::string, RecentDeviceInfo> all;
  KELO_RANKED_LOCK(mutex_, LockRank::database, "");
  for (const auto& [key, band] : devicesByPid) {
    if (!band) continue;
    const std::string pid = band->getPid();
    if (!pid.empty()) all[pid] = band->stuffInfo();
  }
  return all;
}

// ---- diagnostics ----

void DeviceManager::listDeviceUse(std::string title) {
  KELO_RANKED_LOCK(mutex_, LockRank::database, "");
  KELO_LOG(debug) << "-------------------------------- KNOWN DEVICES";
  KELO_LOG(debug) << title;
  for (const auto& [pid, band] : devicesByPid)
    KELO_LOG(debug) << "    KNOWN DEVICE: " << static_cast<const void*>(band.get())
                    << ", usage: " << band.use_count() << " - " << pid;
  for (const auto& [handle, band] : handles_)
    KELO_LOG(debug) << "    KNOWN DEVICE: " << static_cast<const void*>(band.get())
                    << ", usage: " << band.use_count() << " - " << handle;
  KELO_LOG(debug) << "----------------------------------------------";
}

// Each count and the document take the lock separately, so under concurrent changes the figures
// may come from slightly different moments. Once termination has begun the document is just a JSON
// null.
void DeviceManager::dump(std::string file, std::string function, int line, std::string message,
                         bool toConsole) {
  const std::string counts = "Dump DDB:: provisioned: " + std::to_string(numProvisionedDevices()) +
                             ", active: " + std::to_string(numActiveDevices()) +
                             ", connected: " + std::to_string(numConnectedDevices()) +
                             ", keaName: " + getKeaName();
  const std::string place =
      "           " + file + ":" + std::to_string(line) + " " + function + ":: " + message;
  Json::Value state;
  const std::string document = Json::StyledWriter().write(stateToJSON(state));
  KELO_LOG(debug) << counts;
  KELO_LOG(debug) << place;
  KELO_LOG(debug) << document;
  if (toConsole) std::cout << counts << "\n" << place << "\n" << document << std::endl;
}

Json::Value& DeviceManager::stateToJSON(Json::Value& state) {
  if (terminating_.load()) return state;
  deviceDBToJSON(state);
  if (terminating_.load()) return state;
  // A diagnostic document: provisions appear by pid, never with their keys.
  if (state.isMember("provisions") && state["provisions"].isObject())
    for (const auto& pid : state["provisions"].getMemberNames())
      state["provisions"][pid].removeMember("provision");
  // Stored as a yes or no, not as a number: a count of 0 gives false, 3 gives true. The three
  // counts lock for themselves and are therefore taken before the locked section below.
  state["numDevicesEnabledForRoamingAuth_"] = numDevicesEnabledForRoamingAuth() >= 1;
  state["numDevicesEnabledForLocalSign_"] = numDevicesEnabledForLocalSign() >= 1;
  state["numDevicesWithSymmetricKeys_"] = numDevicesWithSymmetricKeys() >= 1;
  KELO_RANKED_LOCK(mutex_, LockRank::database, "");
  // With no entries these loops append nothing and so create no member, whereas "devices" below is
  // written even as an empty array. A handle whose band is null is listed here but has no record
  // there.
  for (const auto& [handle, band] : handles_) state["handles_"].append(handle);
  for (const int handle : connectedDevicesHandles_) state["connectedDevicesHandles_"].append(handle);
  for (const auto& pid : connectedDevicesPids_) state["connectedDevicesPids_"].append(pid);
  Json::Value devices(Json::arrayValue);
  for (const auto& [handle, band] : handles_) {
    if (!band) continue;
    Json::Value record;
    band->serialiseJson(record, true);
    record.removeMember("provision");
    devices.append(record);
  }
  state["devices"] = devices;
  return state;
}

// ---- work submission ----

void DeviceManager::submit(std::shared_ptr<Controller> controller) {
  if (!controller) return;
  const std::string pid = controller->getName();
  const int tid = controller->getTid();
  KELO_LOG(info) << "submit controller/work: " << controller->kindName() << ", pid: " << pid;
  bool submitted = false;
  if (controller->hasErrors()) {
    KELO_LOG(info) << "Errors in setup";
  } else if (hasProvisionID(pid)) {
    KELO_LOG(info) << "Submitted by pid: " << pid;
    // The lock was released after the check above, so the band may have gone in between. In that
    // case the work is refused; it does not fall back to the tid.
    if (const auto band = byProvisionID(pid)) {
      submitted = band->queueControllerWork(controller);
    } else {
      KELO_LOG(debug) << "provision no longer present: " << pid;
    }
  } else if (hasHandle(tid)) {
    KELO_LOG(info) << "Submitted by tid: " << tid;
    if (const auto band = byHandle(tid)) {
      submitted = band->queueControllerWork(controller);
    } else {
      KELO_LOG(debug) << "provision no longer present: " << tid;
    }
  } else {
    const ErrorMessage text = errorText(ErrorText::unknownBand, {std::to_string(tid), pid});
    KELO_LOG(info) << text;
    controller->addError(-1, text);
  }
  // Every route that did not queue the work ends here: errors in setup, a band that vanished, an
  // unknown band, or a band that declined it. The unknown-band error is added before this call, so
  // it is already on the controller when it learns of the refusal.
  if (!submitted) {
    KELO_LOG(debug) << "OUTCOME:: getHasOutcome: " << controller->getHasOutcome();
    controller->workRefused(controller->getHasOutcome());
  }
}

}  // namespace kelo
