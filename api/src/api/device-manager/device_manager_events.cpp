// kelo::DeviceManager: band events (discovery, validation, disconnection, find, detection), the
// state changes reported to the KEA, general errors with the library's restart, band errors and
// the background revocation of provisions.
#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_set>

#include "api/common/clock.h"
#include "api/common/kcl_types.h"
#include "api/common/lock.h"
#include "api/common/log.h"
#include "api/device-manager/device_manager.h"
#include "api/device-manager/device_manager_lifeline.h"
#include "api/device-manager/notification_handler_impl.h"
#include "api/device-manager/provision_api.h"
#include "api/device-manager/provisions_document.h"
#include "api/device/device.h"
#include "api/kelo-private/private_kelo.h"
#include "api/runtime/library_threads.h"
#include "api/runtime/runtime.h"

namespace kelo {
namespace {

// How often the restart's waits look whether the library shuts down.
constexpr std::chrono::milliseconds kShutDownPoll{50};
// How long a restart waits for the error of an attempt's library that failed.
constexpr std::chrono::milliseconds kFailureWait{20000};

std::string identity(const std::shared_ptr<Device>& band) {
  return std::to_string(band->getHandle()) + "/" + band->getPid();
}

// The pids a band is known by: its own and those it was found under beside it at one handle.
std::vector<std::string> pidsOf(const Device& band) {
  std::vector<std::string> pids = band.getKnownProvisions();
  pids.push_back(band.getPid());
  pids.erase(std::remove(pids.begin(), pids.end(), std::string()), pids.end());
  for (auto& pid : pids) pid = DeviceManager::normalisePid(std::move(pid));
  return pids;
}

}  // namespace

// ---- bands dropped for good ----

void DeviceManager::retire(std::shared_ptr<Device> device) {
  if (!device) return;
  KELO_RANKED_LOCK(mutex_, LockRank::database, "");
  retired_.push_back(std::move(device));
}

void DeviceManager::reapRetired() {
  std::vector<std::shared_ptr<Device>> retired;
  {
    KELO_RANKED_LOCK(mutex_, LockRank::database, "");
    retired.swap(retired_);
  }
  // Their threads end here, with no database lock held.
  for (const auto& band : retired) {
    KELO_LOG(info) << "clobber device: " << identity(band);
    band->clobber();
  }
}

// ---- discovery ----

void DeviceManager::deviceDiscovered(int handle, int rssi) {
  std::shared_ptr<Device> band;
  bool full = false;
  bool newSighting = false;
  {
    KELO_RANKED_LOCK(mutex_, LockRank::database, "");
    const auto it = handles_.find(handle);
    if (it == handles_.end() || !it->second) {
      KELO_LOG(debug) << "device: " << handle << " has not been detected (or found) yet.";
      return;
    }
    band = it->second;
    if (band->isProvisioned()) {
      KELO_LOG(debug) << "device: " << handle << " is already provisioned, ignore discovery event.";
      return;
    }
    if (!band->isProvisionable()) {
      KELO_LOG(debug) << "device: " << handle << " is not provisionable... probably out of memory.";
      return;
    }
    KELO_LOG(debug) << "device: " << handle << " is already discovered? "
                    << (band->isDiscovered() ? "yes" : "no");
    band->updateRSSI(rssi);
    // No provision beyond what the library carries: its next document would be refused.
    full = provisionsAfter({}) >= kMaxProvisions;
    // A band discovered before (in an earlier round, or while provisioning was stopped) and put
    // into provisioning again is sighted anew once its discoveries paused.
    newSighting = band->noteDiscovery() || !band->isDiscovered();
    if (full && newSighting)
      KELO_LOG(warning) << "device: " << handle << " is not provisioned, the library carries at most "
                        << kMaxProvisions << " provisions";
    band->setDiscovered(true);
  }
  if (full) {
    // The KEA still hears of the band once each sighting (its "discovered" report), so that it can
    // tell its user why no pattern follows; whatever it answers, the band is not agreed with.
    if (newSighting)
      getProvisionAPIHandler()->handleDiscovered(handle, rssi, band->getRSSISmoothed(),
                                                 band->hasApproached());
    return;
  }
  if (band->isProvisioning()) {
    KELO_LOG(debug) << "DISCOVERED handle: " << handle << " but is strictly provisioning";
    return;
  }
  if (Kelo::isShuttingDown()) {
    KELO_LOG(info) << "the library shuts down: no agreement with handle: " << handle;
    return;
  }
  if (libraryHoldsConnection(handle)) {
    // An earlier connection of the band is still closing (a forget, a rejection): the library would
    // refuse the agreement now, which is no sign of a band without room. Its next discovery asks.
    KELO_LOG(info) << "device: " << handle << " is still closing a connection, agreement at its next discovery";
    return;
  }
  if (!getProvisionAPIHandler()->handleDiscovered(handle, rssi, band->getRSSISmoothed(),
                                                  band->hasApproached()))
    return;
  KELO_LOG(debug) << "DISCOVERED handle: " << handle;
  KELO_LOG(info) << "kclAgree() -- kcl call, handle: " << handle;
  const bool agreed = kclAgree(handle) == KCL_TRUE;
  if (!agreed) KELO_LOG(debug) << "kclAgree balked";
  band->setProvisioning(agreed);
  band->setProvisionable(agreed);
}

// ---- validation and disconnection ----

bool DeviceManager::connectHandle(int handle) {
  KELO_RANKED_LOCK(mutex_, LockRank::database, "");
  const auto it = handles_.find(handle);
  if (it == handles_.end() || !it->second) {
    KELO_LOG(warning) << "unknown handle: " << handle;
    return false;
  }
  if (connectedDevicesHandles_.count(handle) != 0) {
    KELO_LOG(warning) << "connected while already connected, handle: " << handle;
    return true;
  }
  const auto& band = it->second;
  band->setConnected(true);
  KELO_LOG(info) << "connected to handle: " << handle;
  connectedDevicesHandles_.insert(handle);
  const std::string pid = band->getPid();
  if (!pid.empty()) connectedDevicesPids_.insert(pid);
  return true;
}

bool DeviceManager::connectValidated(int handle, const std::uint8_t* pid16) {
  const std::string pid = normalisePid(Device::hexStringFromBinary(pid16));
  KELO_RANKED_LOCK(mutex_, LockRank::database, "");
  const auto it = handles_.find(handle);
  const std::shared_ptr<Device> band = it == handles_.end() ? nullptr : it->second;
  const std::string filed = band ? normalisePid(band->getPid()) : std::string();
  if (filed != pid) {
    // A proof of one pid is none of another's: a pid forgotten while its validation completed leaves
    // nothing to credit, whatever band took the handle since.
    KELO_LOG(warning) << "validation of pid: " << pid << " at handle: " << handle
                      << " credits no band, the band there: "
                      << (!band ? "none" : filed.empty() ? "no pid" : filed);
    return false;
  }
  return connectHandle(handle);
}

void DeviceManager::notifyDisconnectedHandle(int handle) {
  KELO_LOG(info) << "disconnect handle: " << handle;
  bool reportRejected = false;
  std::string shownPattern;
  ProvisioningPass pass;
  {
    KELO_RANKED_LOCK(mutex_, LockRank::database, "");
    const auto it = handles_.find(handle);
    const std::shared_ptr<Device> band = it == handles_.end() ? nullptr : it->second;
    // The handle leaves the connected set whether or not a band holds it; a provision asked of it
    // is answered no more.
    const bool wasConnected = connectedDevicesHandles_.erase(handle) != 0;
    provisionsAsked_.erase(handle);
    if (!band) {
      KELO_LOG(warning) << "no device is associated with handle: " << handle << ", cleanup if necessary";
      if (it != handles_.end()) handles_.erase(it);
      return;
    }
    shownPattern = band->getPattern();
    if (!shownPattern.empty()) {
      // Confirmations are bound to the band that showed the pattern: they go with its connection.
      if (userPatterns.erase(shownPattern) != 0)
        KELO_LOG(info) << "confirmations of pattern: " << shownPattern << " dropped, its band disconnected";
      band->setPattern("");
    }
    if (wasConnected) {
      if (band->isDiscovered()) {
        band->setDiscovered(false);
        reportRejected = true;
      }
      band->setConnected(false);
      band->setProvisioning(false);
      KELO_LOG(info) << "disconnecting handle: " << handle;
      connectedDevicesPids_.erase(band->getPid());
    } else if (libraryHoldsConnection(handle)) {
      // The end of an earlier connection, reported after a newer one (an agreement, a validation)
      // was started: that one is left alone.
      KELO_LOG(info) << "disconnection of an earlier connection, handle: " << handle << ", a newer one is under way";
    } else if (band->isProvisioningFlag()) {
      KELO_LOG(debug)
          << "waiting for the LED pattern from this device, it won't be coming because we just disconnected";
      band->setProvisioning(false);
      band->setDiscovered(false);
    } else {
      KELO_LOG(warning) << "disconnect when already disconnected, handle: " << handle;
      band->setConnected(false);
    }
    // The pattern can no longer be accepted: the KEA hears the patterns still waiting without it.
    if (!shownPattern.empty()) pass = provisionDevicesLocked();
  }
  if (reportRejected) getProvisionAPIHandler()->handleDisconnected(handle, shownPattern);
  if (!shownPattern.empty()) reportPass(pass);
}

// ---- find ----

void DeviceManager::foundDevice(const KclFindData& find) {
  foundDevice(find.handle, find.provisionId, find.rssi, find.strong == 1, find.connectable == 1,
              find.authenticated == 1);
  reapRetired();
}

void DeviceManager::foundDevice(int handle, const std::uint8_t* pid16, int rssi, bool strong,
                                bool connectable, bool authenticated) {
  if (!pid16) return;
  const std::string pid = Device::hexStringFromBinary(pid16);
  KELO_RANKED_LOCK(mutex_, LockRank::database, "");
  if (terminating_.load()) {
    KELO_LOG(debug) << "ignoring because this DDB is terminating";
    return;
  }
  if (!authenticated) {
    KELO_LOG(warning) << "ignore unauthenticated kelo band";
    return;
  }
  foundDeviceWork(handle, pid, rssi, strong, connectable, authenticated);
  // Only a record filed at the handle is heard there: one without it (a pid held beside another on
  // the same band, a restore of the band being provisioned) has no state of the band to report.
  if (const auto band = byProvisionID(pid); band && band->getHandle() == handle) updateDevice(band);
}

void DeviceManager::foundDeviceWork(int handle, std::string pid, int rssi, bool strong, bool connectable,
                                    bool authenticated) {
  KELO_RANKED_LOCK(mutex_, LockRank::database, "");
  pid = normalisePid(std::move(pid));
  KELO_LOG(info) << "start found device, handle: " << handle << ", pid: " << pid;
  const auto sendFound = [&](const std::shared_ptr<Device>& band) {
    const auto notifications = handler();
    if (!notifications) {
      KELO_LOG(warning) << "no notification handler";
      return;
    }
    KELO_LOG(info) << "KEA call     onFound, handle: " << band->getHandle();
    notifications->onFound(band->getHandle(), band->getPid(), rssi, band->getRSSISmoothed(), connectable,
                           strong);
  };
  const auto pidIt = devicesByPid.find(pid);
  if (pidIt == devicesByPid.end() || !pidIt->second) {
    if (!shuttingDown_.load())
      KELO_LOG(warning) << "ignoring PID in find event: " << pid
                        << " (if shutting down this is of no concern)";
  } else {
    const std::shared_ptr<Device> band = pidIt->second;
    const auto handleIt = handles_.find(handle);
    const std::shared_ptr<Device> atHandle = handleIt == handles_.end() ? nullptr : handleIt->second;
    const std::string atHandlePid = atHandle ? atHandle->getPid() : std::string();
    if (!atHandle) {
      changeProvisionedDeviceHandle(pid, handle, rssi, strong, connectable);
      sendFound(band);
    } else if (atHandlePid.empty()) {
      if (beingProvisionedLocked(handle, *atHandle)) {
        // The band still holds the pid (a restore after a forget) while it takes a new provision:
        // the answer is filed on the record at the handle, so the handle stays with it. Once
        // provisioned, the band is found under both pids and stays with the new one.
        KELO_LOG(info) << "pid: " << pid << " found at handle: " << handle
                       << ", whose band is being provisioned: the handle stays with it";
      } else {
        // A band known only from a detection: the provision takes its handle and its works.
        changeProvisionedDeviceHandle(pid, handle, rssi, strong, connectable);
        band->updateRSSI(rssi);
        band->scanned(true, strong, connectable, authenticated);
      }
    } else if (normalisePid(atHandlePid) != pid) {
      // One physical band holding two provisions, used under the one filed at the handle. The other's
      // record is not at this handle: the find marks it neither heard nor present (nothing would age
      // a record without a handle back once the band went); the KEA hears the find at its own handle.
      atHandle->knownProvision(pid);
      band->knownProvision(atHandlePid);
      band->updateRSSI(rssi);
      // The band is heard here under the other pid: where the KEA may list it under this one goes.
      leaveHandlesSaidBefore(*atHandle, handle);
      sendFound(band);
    } else if (atHandle != band) {
      changeProvisionedDeviceHandle(pid, handle, rssi, strong, connectable);
      sendFound(band);
    } else {
      const int own = band->getHandle();
      if (own != handle) {
        if (connectedDevicesHandles_.erase(own) != 0) {
          KELO_LOG(info) << "disconnecting handle: " << handle;
          connectedDevicesPids_.erase(pid);
        }
        const auto ownIt = handles_.find(own);
        if (ownIt != handles_.end() && ownIt->second == band) handles_.erase(ownIt);
        band->setHandle(handle);
        handles_[handle] = band;
      }
      band->updateRSSI(rssi);
      band->scanned(true, strong, connectable, true);
      sendFound(band);
    }
  }
  KELO_LOG(info) << "done with found device, handle: " << handle << ", pid: " << pid;
}

void DeviceManager::changeProvisionedDeviceHandle(std::string pid, int handle, int rssi, bool strong,
                                                  bool connectable) {
  KELO_RANKED_LOCK(mutex_, LockRank::database, "");
  pid = normalisePid(std::move(pid));
  const auto pidIt = devicesByPid.find(pid);
  if (pidIt == devicesByPid.end() || !pidIt->second) return;
  const std::shared_ptr<Device> band = pidIt->second;
  const int old = band->getHandle();
  const auto handleIt = handles_.find(handle);
  const std::shared_ptr<Device> other =
      handleIt != handles_.end() && handleIt->second != band ? handleIt->second : nullptr;
  KELO_LOG(info) << "disconnecting handle: " << handle;
  connectedDevicesHandles_.erase(handle);
  KELO_LOG(info) << "disconnecting handle: " << old;
  if (connectedDevicesHandles_.erase(old) != 0) connectedDevicesPids_.erase(pid);
  const auto oldIt = handles_.find(old);
  if (oldIt != handles_.end() && oldIt->second == band) handles_.erase(oldIt);
  // The new handle first: the works that move over are bound to it and filter their events on it.
  band->setHandle(handle);
  handles_[handle] = band;
  // Then the sighting, which makes the band present: the works that move over are not dropped as
  // not present by its thread in between.
  band->updateRSSI(rssi);
  band->scanned(true, strong, connectable, true);
  if (other) {
    KELO_LOG(info) << "migrate device: " << other->getHandle() << " to " << handle;
    other->migrateWorkTo(band);
    retire(other);
    band->notify();  // the band's thread looks at the works that came
  }
}

bool DeviceManager::beingProvisionedLocked(int handle, const Device& band) const {
  if (band.isProvisioned()) return false;
  return band.isProvisioningFlag() || !band.getPattern().empty() || provisionsAsked_.count(handle) != 0;
}

// ---- detection ----

void DeviceManager::detectedDevice(int handle, int rssi, bool connectable, bool authenticated) {
  ProvisioningPass rejection;
  bool rejected = false;
  {
    KELO_RANKED_LOCK(mutex_, LockRank::database, "");
    if (terminating_.load()) {
      KELO_LOG(debug) << "ignoring because this DDB is terminating";
      return;
    }
    KELO_LOG(info) << "start  detected device, handle: " << handle;
    const auto notifyDetected = [&](const std::shared_ptr<Device>& band, bool flag) {
      const auto notifications = handler();
      if (!notifications) {
        KELO_LOG(warning) << "no notification handler";
        return;
      }
      KELO_LOG(info) << "KEA call     onDetected, handle: " << handle;
      notifications->onDetected(handle, band->getPid(), rssi, band->getRSSISmoothed(), connectable, flag);
      KELO_LOG(info) << "KEA returned onDetected, handle: " << handle;
    };
    const auto it = handles_.find(handle);
    if (it != handles_.end() && it->second) {
      const std::shared_ptr<Device> band = it->second;
      if (!authenticated) {
        const std::string pattern = band->getPattern();
        KELO_LOG(debug) << "not authenticated so stop provisioning (if it is provisioning), discovered: "
                        << (band->isDiscovered() ? "yes" : "no") << ", pattern: '" << pattern << "'";
        if (band->isDiscovered()) band->setDiscovered(false);
        if (!pattern.empty()) {
          KELO_LOG(debug) << "existing pattern: " << pattern << " -- reject this pattern";
          rejection = userPatternLocked(pattern, false);
          rejected = true;
          band->setPattern("");
        }
        band->setProvisioning(false);
      } else {
        band->updateRSSI(rssi);
      }
      notifyDetected(band, authenticated);
      band->scanned(false, false, connectable, authenticated);
      updateDevice(band);
    } else if (authenticated) {
      KELO_LOG(info) << "creating a device because it was detected";
      auto band = std::make_shared<Device>(handle, rssi);
      KELO_LOG(info) << "device created: " << identity(band);
      handles_[handle] = band;
      if (startDevicesOnLoad) band->start();
      band->updateRSSI(rssi);
      band->scanned(false, false, connectable, true);
      if (!band->isProvisioned()) notifyDetected(band, true);
    }
    KELO_LOG(info) << "completed detected device, handle: " << handle;
  }
  if (rejected) reportPass(rejection);
}

// ---- state changes ----

void DeviceManager::updateDevice(std::shared_ptr<Device> device) {
  if (!device) return;
  // One hold of the lock from the comparison to the notifications: the shaker, the event thread
  // and the restart and revoke threads never report one change twice or out of order.
  KELO_RANKED_LOCK(mutex_, LockRank::database, "");
  device->updateState();
  const DeviceState reported = device->getReportedDeviceState();
  const DeviceState current = device->getState();
  const bool approached = current.approached && !reported.approached;
  if (reported.proximity != current.proximity || reported.found != current.found ||
      reported.present != current.present || approached)
    device->setReportedDeviceState(current);
  const auto notifications = handler();
  if (!notifications) {
    KELO_LOG(warning) << "no notification handler defined";
    return;
  }
  const int handle = device->getHandle();
  const std::string pid = device->getPid();
  if (filedAtHandleLocked(*device)) {
    // A band new at its handle says every word there: the KEA may have heard others at that handle.
    const bool anew = !device->wordsSaidAtHandle();
    if (anew) leaveHandlesSaidBefore(*device, handle);
    device->setWordsSaidAtHandle();
    const bool proximity = anew || reported.proximity != current.proximity;
    const bool found = anew || reported.found != current.found;
    const bool present = anew || reported.present != current.present;
    if (proximity) {
      KELO_LOG(info) << "KEA call     onProximityEstimateChange, handle: " << handle;
      notifications->onProximityEstimateChange(handle, pid, reported.proximity, current.proximity);
    }
    if (found) {
      KELO_LOG(info) << "KEA call     onFoundChange, handle: " << handle;
      notifications->onFoundChange(handle, pid, reported.found, current.found);
    }
    if (present) {
      KELO_LOG(info) << "KEA call     onPresenceChange, handle: " << handle;
      notifications->onPresenceChange(handle, pid, reported.present, current.present,
                                      current.found == Found::authenticated,
                                      current.authenticationWindowRemaining);
    }
    if (proximity || found || present)
      noteWordsSaid(*device, handle, {current.found, current.present, current.proximity}, anew);
  }
  if (approached) {
    KELO_LOG(info) << "KEA call     onApproached, handle: " << handle;
    notifications->onApproached(handle, pid);
  }
}

bool DeviceManager::filedAtHandleLocked(const Device& band) const {
  const int handle = band.getHandle();
  if (handle < 0) return false;
  const auto it = handles_.find(handle);
  return it != handles_.end() && it->second.get() == &band;
}

void DeviceManager::leaveHandlesSaidBefore(const Device& band, int handle) {
  const auto notifications = handler();
  const std::vector<std::string> pids = pidsOf(band);
  if (!notifications || pids.empty()) return;
  const auto ours = [&pids](const std::string& pid) {
    return std::find(pids.begin(), pids.end(), pid) != pids.end();
  };
  for (auto it = saidAt_.begin(); it != saidAt_.end();) {
    const auto& [at, said] = *it;
    if (at == handle || std::none_of(said.pids.begin(), said.pids.end(), ours)) {
      ++it;
      continue;
    }
    // Another band that took the handle says its own words there.
    const auto held = handles_.find(at);
    if (held == handles_.end() || !held->second) {
      const BandWords first;
      KELO_LOG(info) << "handle: " << at << " left for handle: " << handle << ": its first words";
      notifications->onProximityEstimateChange(at, "", said.words.proximity, first.proximity);
      notifications->onFoundChange(at, "", said.words.found, first.found);
      notifications->onPresenceChange(at, "", said.words.present, first.present, false, 0);
    }
    it = saidAt_.erase(it);
  }
}

void DeviceManager::noteWordsSaid(const Device& band, int handle, const BandWords& words, bool anew) {
  WordsSaid& said = saidAt_[handle];
  // A band new at the handle takes it over; one that stays keeps every pid it was known by there,
  // those a forget took off its record included.
  if (anew) said.pids.clear();
  for (auto& pid : pidsOf(band))
    if (std::find(said.pids.begin(), said.pids.end(), pid) == said.pids.end())
      said.pids.push_back(std::move(pid));
  said.words = words;
}

bool DeviceManager::runInNotificationOrder(std::function<void(const std::vector<BandWordsAt>&)> job) {
  if (!job) return false;
  // The job's turn: taken by the notifier, or given up by the caller once the notifier stops first.
  struct Turn {
    std::mutex mutex;
    std::condition_variable cv;
    enum class State { waiting, running, ran, givenUp } state = State::waiting;
  };
  const auto turn = std::make_shared<Turn>();
  {
    // Under the lock updateDevice compares and fires under: the job falls between two of its
    // notifications, and the words are read as of that point.
    KELO_RANKED_LOCK(mutex_, LockRank::database, "");
    if (shuttingDown_.load() || terminating_.load() || stopNotifier_.load()) return false;
    std::vector<BandWordsAt> bands;
    for (const auto& [handle, band] : handles_) {
      if (!band || !filedAtHandleLocked(*band)) continue;
      BandWordsAt at;
      at.tid = handle;
      at.pid = band->getPid();
      // A band not yet heard at its handle says its words there with its next update.
      at.said = band->wordsSaidAtHandle();
      if (at.said) {
        const DeviceState said = band->getReportedDeviceState();
        at.words.found = said.found;
        at.words.present = said.present;
        at.words.proximity = said.proximity;
        at.authenticationWindowRemaining = band->getState().authenticationWindowRemaining;
      }
      bands.push_back(std::move(at));
    }
    std::sort(bands.begin(), bands.end(),
              [](const BandWordsAt& a, const BandWordsAt& b) { return a.tid < b.tid; });
    const bool queued = notifierQueue_.enqueue([turn, job = std::move(job), bands = std::move(bands)] {
      {
        std::lock_guard<std::mutex> lock(turn->mutex);
        if (turn->state != Turn::State::waiting) return;
        turn->state = Turn::State::running;
      }
      log::guarded("exception in a job run in the order of the notifications", [&] { job(bands); });
      {
        std::lock_guard<std::mutex> lock(turn->mutex);
        turn->state = Turn::State::ran;
      }
      turn->cv.notify_all();
    });
    if (!queued) return false;
  }
  // No bound: the notifier's jobs never wait, so the turn comes; only a notifier that stops (the
  // database shuts down) leaves it. A job the notifier has begun is waited for to its end.
  std::unique_lock<std::mutex> lock(turn->mutex);
  while (turn->state != Turn::State::ran) {
    if (turn->state == Turn::State::waiting && stopNotifier_.load()) {
      turn->state = Turn::State::givenUp;
      KELO_LOG(warning) << "a job for the order of the notifications did not run: the notifier stopped";
      return false;
    }
    // Looks at the notifier's stop every poll; real time, whatever clock the layer reads.
    turn->cv.wait_for(lock, kShutDownPoll);
  }
  return true;
}

// ---- errors and recovery ----

void DeviceManager::signalError(int handle, int code) {
  {
    KELO_RANKED_LOCK(mutex_, LockRank::database, "");
    // The library ends the handle's command with its error: a provision asked of it is not answered.
    provisionsAsked_.erase(handle);
  }
  const auto band = byHandle(handle);
  if (band) band->signalError(code);
}

void DeviceManager::signalGeneralError(GeneralError error) {
  const auto notifications = handler();
  if (!notifications) {
    KELO_LOG(warning) << "no notification handler";
    return;
  }
  notifications->onGeneralError(error);
}

void DeviceManager::signalGeneralError(int code, std::uint64_t instance) {
  KELO_LOG(debug) << "handle KCL based general error: " << code;
  if (libraryShutsDown()) {
    KELO_LOG(info) << "GeneralError:: code: " << code << " while shutting down, no restart";
    return;
  }
  bool startRestart = false;
  {
    KELO_RANKED_LOCK(mutex_, LockRank::database, "");
    Restart& restart = restart_;
    if (instance <= restart.heard) {
      // The instance's failure was taken in: what it sends after its first error says nothing new.
      const char* why = restart.phase != Restart::Phase::attached ? "while restarting" : "of a library that ended";
      switch (code) {
        case KCL_ERROR_INTERNAL_FAILURE:
          KELO_LOG(warning) << "GeneralError:: notify: kclFailed -- " << why << " (ignored)";
          break;
        case KCL_ERROR_ENVIRONMENT_LOST:
          KELO_LOG(warning) << "GeneralError:: notify: hubDaemonMissing -- " << why << " (ignored)";
          break;
        case KCL_ERROR_ENVIRONMENT_STATUS:
          KELO_LOG(warning) << "GeneralError:: notify: bleFailure -- " << why << " (ignored)";
          break;
        default:
          KELO_LOG(warning) << "GeneralError:: ignore code: " << code << "  -- " << why << " (ignored)";
      }
    } else if (restart.phase != Restart::Phase::attached && instance > restart.attached) {
      // A restart's attempt whose library failed before its handshake (the bridge closed the
      // connection, or is not back yet): that start failed, as a configure's start that met it
      // does. Nothing was attached, so nothing was lost: the attempt's own report tells it.
      restart.heard = instance;
      KELO_LOG(info) << "GeneralError:: code: " << code
                     << " -- the restart's attempt failed before its handshake, not a new loss";
    } else {
      // Each failure is taken in once and reported here, before anything the restart reports of it:
      // an attempt's failure is reported only once its library's failure is taken in.
      restart.heard = instance;
      const char* during = "";
      if (restart.phase == Restart::Phase::attached && instance == restart.instance) {
        restart.phase = Restart::Phase::pausing;
        startRestart = true;
      } else if (restart.phase == Restart::Phase::attempting && instance == restart.instance) {
        during = " -- during the restart, its attempt has failed";
      } else {
        // Its attempt ended before this came (the restart waits for it, within a bound): still one
        // report for each loss.
        during = " -- of a library that ended";
      }
      bool notify = true;
      GeneralError error = GeneralError::kclFailed;
      switch (code) {
        case KCL_ERROR_INTERNAL_FAILURE:
          KELO_LOG(error) << "GeneralError:: notify: kclFailed" << during;
          break;
        case KCL_ERROR_ENVIRONMENT_LOST:
          KELO_LOG(error) << "GeneralError:: notify: hubDaemonMissing" << during;
          error = GeneralError::hubDaemonMissing;
          break;
        case KCL_ERROR_ENVIRONMENT_STATUS:
          KELO_LOG(error) << "GeneralError:: notify: bleFailure" << during;
          error = GeneralError::bluegigaDongleFailure;
          break;
        default:
          KELO_LOG(warning) << "GeneralError:: ignore code: " << code << during;
          notify = false;
      }
      if (notify) signalGeneralError(error);
    }
  }
  wakeRestart();
  if (startRestart) {
    const bool started = startLibraryThread("restart after a general error", [this, line = lifeline_] {
      Lifeline::Use use(line);
      if (use) restartThread();
    });
    if (!started) {
      // No restart will come: the KEA hears it as it hears a restart that gave up.
      {
        KELO_RANKED_LOCK(mutex_, LockRank::database, "");
        restart_.phase = Restart::Phase::attached;
      }
      KELO_LOG(error) << "Restart failed: its thread could not be started";
      signalGeneralError(GeneralError::UnableToRestart);
    }
  }
  KELO_LOG(debug) << "handled KCL based general error: " << code;
}

void DeviceManager::libraryAttached(std::uint64_t instance) {
  KELO_RANKED_LOCK(mutex_, LockRank::database, "");
  restart_.attached = std::max(restart_.attached, instance);
}

void DeviceManager::wakeRestart() {
  { std::lock_guard<std::mutex> lock(stopM_); }
  stopCV_.notify_all();
}

bool DeviceManager::waitForRestart(std::int64_t deadlineMs, const std::function<bool()>& done) {
  const auto over = [&] {
    if (libraryShutsDown()) return true;
    KELO_RANKED_LOCK(mutex_, LockRank::database, "");
    return done();
  };
  std::unique_lock<std::mutex> lock(stopM_);
  // Clobber and the errors taken in wake it; the facade's finish, which comes first, is looked for.
  for (std::int64_t now = clock::steadyMs(); now < deadlineMs; now = clock::steadyMs())
    if (clock::waitUntil(stopCV_, lock, std::min(deadlineMs, now + kShutDownPoll.count()), over)) break;
  lock.unlock();
  if (libraryShutsDown()) return false;
  KELO_RANKED_LOCK(mutex_, LockRank::database, "");
  return done();
}

void DeviceManager::attemptStarting(std::uint64_t instance) {
  KELO_RANKED_LOCK(mutex_, LockRank::database, "");
  restart_.phase = Restart::Phase::attempting;
  restart_.instance = instance;
}

bool DeviceManager::attemptStayedAttached() {
  const auto settle = pauses().attachSettle;
  KELO_LOG(info) << "the restart's library is attached: the restart ends once it stays so for " << settle.count()
                 << " ms";
  // A failure taken in, or a library that stopped running (its error is on its way), ends it early.
  waitForRestart(clock::steadyMs() + settle.count(),
                 [this] { return restart_.lost() || kclState() != KCL_STATE_RUNNING; });
  if (libraryShutsDown()) return false;
  KELO_RANKED_LOCK(mutex_, LockRank::database, "");
  if (restart_.phase != Restart::Phase::attempting || restart_.lost() || kclState() != KCL_STATE_RUNNING) {
    KELO_LOG(warning) << "the library failed again as the restart attached: the restart goes on";
    return false;
  }
  restart_.phase = Restart::Phase::attached;
  return true;
}

void DeviceManager::attemptFailed() {
  bool libraryFailed = false;
  {
    KELO_RANKED_LOCK(mutex_, LockRank::database, "");
    const int state = kclState();
    libraryFailed = restart_.phase == Restart::Phase::attempting && !restart_.lost() &&
                    (state == KCL_STATE_FAILED_RECOVERABLE || state == KCL_STATE_DEPENDENCY_STOPPED);
  }
  if (libraryFailed) {
    // The library failed with an error that is still on its way here: the KEA hears of the loss
    // first. The bound only guards against an error that never comes.
    KELO_LOG(info) << "the restart's library failed: its error is taken in before the attempt's failure";
    if (!waitForRestart(clock::steadyMs() + kFailureWait.count(), [this] { return restart_.lost(); }) &&
        !libraryShutsDown())
      KELO_LOG(error) << "the restart's library failed and its error did not come within " << kFailureWait.count()
                      << " ms: the attempt's failure is reported without it";
  }
  if (libraryShutsDown()) return;
  KELO_RANKED_LOCK(mutex_, LockRank::database, "");
  restart_.phase = Restart::Phase::pausing;
  // Under the lock the loss was reported under: this report comes after it.
  signalGeneralError(GeneralError::AttemptedRestartFailed);
}

bool DeviceManager::libraryShutsDown() const {
  if (terminating_.load() || shuttingDown_.load() || PrivateKelo::pAPI().isShuttingDown()) return true;
  const auto runtime = PrivateKelo::pAPI().runtime();
  return runtime && runtime->restartStopped();
}

void DeviceManager::restartThread() {
  bool attachedAgain = false;
  log::guarded("Restart failed due to some exception", [this, &attachedAgain] {
    reportBandsLost();
    waitForRestart(clock::steadyMs() + pauses().restartDelay.count(), [] { return false; });
    const auto runtime = libraryShutsDown() ? nullptr : PrivateKelo::pAPI().runtime();
    Runtime::RestartSteps steps;
    steps.starting = [this](std::uint64_t instance) { attemptStarting(instance); };
    steps.attached = [this] { return attemptStayedAttached(); };
    steps.failed = [this] { attemptFailed(); };
    if (runtime && runtime->restartAfterGeneralError(steps)) {
      attachedAgain = true;
      KELO_LOG(info) << "restart successful";
    } else if (libraryShutsDown()) {
      // The KEA's own shut-down: no failed restart to report.
      KELO_LOG(info) << "restart thread ends, the library shuts down";
    } else {
      KELO_LOG(error) << "Restart failed";
      signalGeneralError(GeneralError::UnableToRestart);
    }
  });
  if (attachedAgain) return;
  // Given up or cut by the shut-down: no restart is under way. (Attached, a loss from then on may
  // already have started the next restart, whose record this one leaves alone.)
  KELO_RANKED_LOCK(mutex_, LockRank::database, "");
  restart_.phase = Restart::Phase::attached;
}

void DeviceManager::reportBandsLost() {
  std::vector<std::shared_ptr<Device>> bands;
  {
    KELO_RANKED_LOCK(mutex_, LockRank::database, "");
    for (const auto& [handle, band] : handles_)
      if (band) bands.push_back(band);
  }
  for (const auto& band : bands) {
    KELO_LOG(info) << "deauthenticate device: " << identity(band);
    band->scanned(false, false, false, false);
    updateDevice(band);
  }
}

void DeviceManager::forgetHandles() {
  // Bands heard through an attempt whose library failed again are lost with it.
  reportBandsLost();
  std::vector<std::shared_ptr<Device>> gone;
  {
    KELO_RANKED_LOCK(mutex_, LockRank::database, "");
    KELO_LOG(info) << "forget the library's handles: " << handles_.size();
    std::unordered_set<const Device*> provisions;
    for (const auto& [pid, band] : devicesByPid) provisions.insert(band.get());
    for (const auto& [handle, band] : handles_) {
      if (!band) continue;
      band->setHandle(-1);
      // Known only by its handle: it comes back, if at all, through a new detection.
      if (provisions.count(band.get()) == 0) gone.push_back(band);
    }
    handles_.clear();
    connectedDevicesHandles_.clear();
    connectedDevicesPids_.clear();
    handlesNeedingWork_.clear();
    provisionsAsked_.clear();
    // The confirmations belonged to bands of the old handles.
    userPatterns.clear();
    for (auto& band : retired_) gone.push_back(std::move(band));
    retired_.clear();
  }
  for (const auto& band : gone) {
    KELO_LOG(info) << "clobber device: " << static_cast<const void*>(band.get());
    band->clobber();
  }
}

// ---- revocation ----

bool DeviceManager::provisionIsRevoked(std::string pid, bool confirmedByBand,
                                       std::function<void(bool forgotten)> ended) {
  KELO_LOG(debug) << "backgrounding revoke provision";
  return startLibraryThread("revoke provision", [this, line = lifeline_, pid = normalisePid(std::move(pid)),
                                                 confirmedByBand, ended] {
    Lifeline::Use use(line);
    if (!use) {
      KELO_LOG(warning) << "provision: " << pid << " is not forgotten: the device database is gone";
      if (ended) ended(false);
      return;
    }
    runForgetHook();
    Forgot result = Forgot::closed;
    std::shared_ptr<Device> band;
    log::guarded("revoke failed", [&] {
      KELO_RANKED_LOCK(mutex_, LockRank::database, "");
      result = forgetLocked(pid, confirmedByBand, band);
    });
    // The forget's notifications, and every one fired before them, are handled before the reply, as
    // a forget's are: the KEA drops the pid as it reads the reply.
    if (result == Forgot::forgotten) runInNotificationOrder([](const std::vector<BandWordsAt>&) {});
    // The work ends before its band is reported lost: the band's thread would fail a work still
    // running on a band that no longer holds the provision. A pid no longer held is in no
    // document either.
    if (ended) ended(result != Forgot::closed);
    if (band) {
      log::guarded("revoke failed", [&] {
        {
          // Under the lock, as a forget's is: no event of the band comes between its provision's end
          // and its unclasped step, which is always reported.
          KELO_RANKED_LOCK(mutex_, LockRank::database, "");
          releaseForgotten(band, pid);
        }
        afterForget();
      });
    }
  });
}

DeviceManager::Forgot DeviceManager::forgetLocked(const std::string& pid, bool confirmedByBand,
                                                  std::shared_ptr<Device>& band) {
  band.reset();
  if (documentClosed_) {
    KELO_LOG(warning) << "provision: " << pid << " is not forgotten: the last document was built already";
    return Forgot::closed;
  }
  const auto it = devicesByPid.find(pid);
  if (it == devicesByPid.end() || !it->second) {
    KELO_LOG(info) << "provision: " << pid
                   << " is not revoked (because the corresponding device could not be found)";
    return Forgot::notHeld;
  }
  band = it->second;
  devicesByPid.erase(it);
  connectedDevicesPids_.erase(pid);
  // A band the library does not report either goes for good.
  const bool reported =
      std::any_of(handles_.begin(), handles_.end(), [&](const auto& entry) { return entry.second == band; });
  if (!reported) retired_.push_back(band);
  if (const auto notifications = handler()) {
    notifications->onProvision(band->getHandle(), pid, false, !confirmedByBand);
  } else {
    KELO_LOG(info) << "no notification handler";
  }
  dirty(__FILE__, __LINE__, KELO_FUNCTION_NAME());
  KELO_LOG(info) << "provision: " << pid << " is revoked";
  return Forgot::forgotten;
}

void DeviceManager::releaseForgotten(const std::shared_ptr<Device>& band, const std::string& pid) {
  // Reported below as unclasped, which a real unclasp is at the bridge too; here the band stays
  // in its session unless the library ends it.
  band->letGoOfConnection();
  band->provisionIsRevoked(pid);
  band->scanned(false, false, false, false);
  updateDevice(band);
}

void DeviceManager::afterForget() {
  reapRetired();
  startBackgroundActivity();
}

}  // namespace kelo
