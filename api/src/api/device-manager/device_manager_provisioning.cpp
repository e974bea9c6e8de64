// kelo::DeviceManager: provisioning driven by the user's answers about LED patterns: agreement,
// the user's confirmations, the provisioning pass over the connected bands and the provision.
#include <algorithm>
#include <iostream>
#include <map>

#include "api/common/lock.h"
#include "api/common/log.h"
#include "api/device-manager/device_manager.h"
#include "api/device-manager/notification_handler_impl.h"
#include "api/device-manager/provision_api.h"
#include "api/device-manager/provisions_document.h"
#include "api/device/device.h"
#include "api/kelo.h"

namespace kelo {

// Accepts exactly five characters, each '+' or '-', so "+-+--" passes while "+-+-" and "+-+-x"
// fail. Empty text fails too, which is why setUserPattern tests for it separately before calling
// this.
bool DeviceManager::isPatternText(const std::string& pattern) {
  return pattern.size() == 5 &&
         std::all_of(pattern.begin(), pattern.end(), [](char c) { return c == '+' || c == '-'; });
}

// Reads exactly five entries from leds, so a non-null pointer must lead to at least that many. Any
// non-zero value counts as lit: 1, 0, 0, 2, 0 gives "+--+-". A null pointer gives "-----", which
// is a valid pattern text and not an empty one.
std::string DeviceManager::patternFromLeds(const std::int32_t* leds) {
  std::string pattern;
  for (int i = 0; i < 5; ++i) pattern += leds && leds[i] != 0 ? '+' : '-';
  return pattern;
}

// Connects the band, stores the pattern it shows and runs a pass at once, because the user may
// have confirmed that pattern before the band agreed. The handler is called only after the lock's
// scope has ended.
void DeviceManager::agreedDevice(int handle, std::string pattern) {
  KELO_LOG(info) << "connect device as part of agreement process, handle: " << handle
                 << ", agreement pattern: " << pattern;
  ProvisioningPass pass;
  bool ended = false;
  {
    KELO_RANKED_LOCK(mutex_, LockRank::database, "");
    if (!connectHandle(handle)) return;
    const auto band = byHandle(handle);
    if (band && !getProvisionAPIHandler()->hasDiscoveredHandler()) {
      // Agreed after the KEA stopped provisioning: nobody will answer the pattern.
      ended = endAgreementLocked(handle, *band, "provisioning stopped");
    } else {
      // The pattern must be set before the pass, which skips connected bands whose pattern is
      // empty.
      if (band) band->setPattern(pattern);
      pass = provisionDevicesLocked();
    }
  }
  if (ended) {
    // Reached only when the library took the disconnect. If it balked, ended stays false and the
    // untouched pass goes to reportPass instead.
    getProvisionAPIHandler()->handleDisconnected(handle, pattern);
    return;
  }
  reportPass(pass);
}

void DeviceManager::provisioningStarted() {
  ProvisioningPass pass;
  {
    KELO_RANKED_LOCK(mutex_, LockRank::database, "");
    for (const auto& [handle, band] : handles_)
      if (band) band->forgetDiscoveries();
    pass = provisionDevicesLocked();
  }
  // With nothing shown, refused or provisioned there is no news, so the handler is not called with
  // an empty set of patterns.
  if (pass.unconfirmed->empty() && pass.refused.empty() && !pass.provisioned) return;
  reportPass(pass);
}

// Drops the user's confirmations first, then ends the agreement of each connected band that still
// shows a pattern. The handles are collected under the lock and reported after it is released.
void DeviceManager::provisioningStopped() {
  clearUserPatterns();
  std::vector<std::pair<int, std::string>> ended;
  {
    KELO_RANKED_LOCK(mutex_, LockRank::database, "");
    for (const int handle : connectedHandlesLocked()) {
      const auto band = byHandle(handle);
      if (!band) continue;
      // Copied before endAgreementLocked blanks the band's pattern, since the handler is told
      // which pattern went away.
      const std::string pattern = band->getPattern();
      if (pattern.empty()) continue;  // none shown, or its provision already asked for
      if (endAgreementLocked(handle, *band, "provisioning stopped")) ended.emplace_back(handle, pattern);
    }
  }
  const auto handler = getProvisionAPIHandler();
  for (const auto& [handle, pattern] : ended) handler->handleDisconnected(handle, pattern);
}

// Expects the caller to hold mutex_ and to have read the pattern if it still needs it. The band's
// state is cleared before the library is asked and stays cleared when the disconnect balks, so
// later passes skip the band either way. The answer only says whether the library took the
// disconnect, and callers report just those handles.
bool DeviceManager::endAgreementLocked(int handle, Device& band, const char* why) {
  band.setPattern("");
  band.setProvisioning(false);
  band.setDiscovered(false);
  KELO_LOG(info) << "kclDisconnect() -- kcl call -- " << why << ", so disconnect handle: " << handle;
  if (kclDisconnect(handle) == KCL_TRUE) return true;
  KELO_LOG(warning) << "kclDisconnect balked for handle: " << handle;
  return false;
}

// Clears the discovered mark only for a known band that is neither connected nor being
// provisioned. provisionDevicesLocked ignores undiscovered bands, so clearing the mark too early
// would keep a confirmed band from its provision.
void DeviceManager::advertisedOutOfProvisioning(int handle) {
  KELO_RANKED_LOCK(mutex_, LockRank::database, "");
  const auto it = handles_.find(handle);
  if (it == handles_.end() || !it->second) return;
  Device& band = *it->second;
  // A band in the library's own agreement stops advertising provisioning once the user can compare
  // patterns: it stays on the provisioning road until its connection ends.
  if (!band.isDiscovered() || beingProvisionedLocked(handle, band) ||
      connectedDevicesHandles_.count(handle) != 0)
    return;
  KELO_LOG(info) << "device: " << handle << " advertises itself out of provisioning: no longer discovered";
  band.setDiscovered(false);
}

void DeviceManager::endAgreementsOfBandsGone() {
  ProvisioningPass pass;
  {
    KELO_RANKED_LOCK(mutex_, LockRank::database, "");
    bool ended = false;
    std::vector<std::pair<int, std::string>> disconnected;
    for (const int handle : connectedHandlesLocked()) {
      const auto it = handles_.find(handle);
      // Bands that are still live keep their agreement; handles without a device are left alone.
      if (it == handles_.end() || !it->second || it->second->isLive()) continue;
      const std::string pattern = it->second->getPattern();
      if (pattern.empty()) continue;
      // Confirmations are bound to the band that showed the pattern.
      userPatterns.erase(pattern);
      // Set even when the disconnect balks: the band's pattern is cleared in both cases, so the
      // patterns have to be gathered and reported again.
      ended = true;
      if (endAgreementLocked(handle, *it->second, "its band is gone or unclasped"))
        disconnected.emplace_back(handle, pattern);
    }
    if (!ended) return;
    pass = provisionDevicesLocked();
    // The pass starts with its own refusals only, so the bands disconnected here are put in front
    // and reportPass names them first.
    pass.refused.insert(pass.refused.begin(), disconnected.begin(), disconnected.end());
  }
  reportPass(pass);
}

void DeviceManager::provisionDevices() {
  ProvisioningPass pass;
  {
    KELO_RANKED_LOCK(mutex_, LockRank::database, "");
    pass = provisionDevicesLocked();
  }
  reportPass(pass);
}

// Answers a sorted copy, so callers walk the bands in ascending handle order and do not iterate
// over the member itself while they disconnect bands.
std::vector<int> DeviceManager::connectedHandlesLocked() const {
  std::vector<int> handles(connectedDevicesHandles_.begin(), connectedDevicesHandles_.end());
  std::sort(handles.begin(), handles.end());
  return handles;
}

// Works in two steps: it sorts the connected, discovered bands that show a pattern into confirmed
// and unconfirmed, then settles each confirmed pattern. The caller holds mutex_ throughout and
// passes the result to reportPass once the lock is released, so no handler runs under it.
DeviceManager::ProvisioningPass DeviceManager::provisionDevicesLocked() {
  ProvisioningPass pass;
  printUserPattern("Agreed Device user patterns", "  before:", false);
  // Connected, discovered bands by the confirmed pattern they show.
  std::map<std::string, std::vector<std::pair<int, std::shared_ptr<Device>>>> confirmed;
  for (const int handle : connectedHandlesLocked()) {
    KELO_LOG(debug) << "try connected handle: " << handle;
    const auto it = handles_.find(handle);
    if (it == handles_.end() || !it->second) {
      KELO_LOG(warning) << "no device is associated with connected handle: " << handle;
      continue;
    }
    const auto& band = it->second;
    if (!band->isDiscovered()) {
      KELO_LOG(debug) << "handle: " << handle << " is not discovered";
      continue;
    }
    const std::string pattern = band->getPattern();
    KELO_LOG(debug) << "handle: " << handle << " pattern: " << pattern;
    if (pattern.empty()) {
      KELO_LOG(debug) << "handle: " << handle << " empty pattern";
      continue;
    }
    if (userPatterns.count(pattern) != 0) {
      confirmed[pattern].emplace_back(handle, band);
    } else {
      KELO_LOG(debug) << "handle: " << handle
                      << " user has not (yet) confirmed this pattern, record the pattern: " << pattern;
      pass.unconfirmed->insert(pattern);
    }
  }
  for (const auto& [pattern, bands] : confirmed) {
    // Asked anew for each pattern, so a shut-down that begins during the pass still stops the
    // remaining provisions.
    if (Kelo::isShuttingDown()) {
      // Nothing new is asked of a band; the band and the confirmation go with the shut-down.
      KELO_LOG(info) << "the library shuts down: pattern: " << pattern << " is not provisioned";
      continue;
    }
    // If handles 3 and 7 both show a confirmed "+-+--", the confirmation is dropped and both
    // agreements end. Each handle whose disconnect is taken lands in refused.
    if (bands.size() > 1) {
      // The user's confirmation cannot tell the bands apart: none is provisioned.
      KELO_LOG(warning) << "pattern: " << pattern << " is shown by " << bands.size()
                        << " connected bands, none of them is provisioned";
      userPatterns.erase(pattern);
      for (const auto& [handle, band] : bands)
        if (endAgreementLocked(handle, *band, "ambiguous pattern")) pass.refused.emplace_back(handle, pattern);
      continue;
    }
    const auto& [handle, band] = bands.front();
    KELO_LOG(info) << "provision handle: " << handle << ", pattern: " << pattern;
    // Blanked before the request, so that a later pass, a rejection or the end of provisioning
    // does not take this band for one still waiting on the user.
    band->setPattern("");
    // No provision beyond what the library carries: its next document would be refused.
    const bool room = provisionsAfter({}) < kMaxProvisions;
    bool sent = false;
    if (room) {
      KELO_LOG(info) << "kclProvision() -- kcl call --> provision handle: " << handle
                     << ", pattern: " << pattern;
      sent = kclProvision(handle) == KCL_TRUE;
    }
    // The confirmation is used either way: a band that shows the pattern again agreed anew.
    resetUserPattern(pattern);
    if (sent) {
      // Counted from now on, so that no restore takes the room its answer is filed in.
      provisionsAsked_.insert(handle);
      // Makes reportPass hold back the pattern report, even if other bands in this pass are still
      // unconfirmed.
      pass.provisioned = true;
      continue;
    }
    if (room) {
      KELO_LOG(warning) << "kclProvision balked for handle: " << handle << ", disconnect it";
    } else {
      KELO_LOG(warning) << "handle: " << handle << " is not provisioned, the library carries at most "
                        << kMaxProvisions << " provisions; disconnect it";
    }
    band->setProvisioning(false);
    band->setDiscovered(false);
    KELO_LOG(info) << "kclDisconnect() -- kcl call";
    if (kclDisconnect(handle) != KCL_TRUE) KELO_LOG(warning) << "kclDisconnect balked for handle: " << handle;
  }
  return pass;
}

// Must be called without the database lock held by the pass. Refused bands are reported first and
// in any case; the unconfirmed patterns follow only if no provision was asked for.
void DeviceManager::reportPass(const ProvisioningPass& pass) {
  const auto handler = getProvisionAPIHandler();
  for (const auto& [handle, pattern] : pass.refused) handler->handleDisconnected(handle, pattern);
  if (pass.provisioned) return;
  KELO_LOG(debug) << "no provision was made, so notify the KEA of patterns";
  printUserPattern("Agreed Device user patterns", "   after:", false);
  handler->handleLEDPatternChange(pass.unconfirmed);
}

// Text that is neither empty nor a valid pattern is dropped before any state changes. Empty text
// goes on and counts as a rejection.
void DeviceManager::setUserPattern(std::string pattern, bool accepted) {
  KELO_LOG(info) << "setUserPattern:: pattern: " << pattern << (accepted ? " accepted" : " rejected");
  if (!pattern.empty() && !isPatternText(pattern)) {
    KELO_LOG(warning) << "not an LED pattern, ignored: '" << pattern << "'";
    return;
  }
  ProvisioningPass pass;
  {
    KELO_RANKED_LOCK(mutex_, LockRank::database, "");
    pass = userPatternLocked(pattern, accepted);
  }
  reportPass(pass);
}

DeviceManager::ProvisioningPass DeviceManager::userPatternLocked(const std::string& pattern, bool accepted) {
  if (pattern.empty()) {
    KELO_LOG(info) << "   empty pattern, so implied rejection";
    accepted = false;
  }
  std::vector<std::pair<int, std::string>> rejected;
  if (accepted) {
    // Stored even if no connected band shows the pattern yet; the confirmation then waits for a
    // pass that finds such a band.
    userPatterns.insert(pattern);
    printUserPattern("accepted user pattern " + pattern, "", false);
  } else {
    userPatterns.erase(pattern);
    printUserPattern("rejected user pattern " + pattern, "", false);
    // Without this test an empty rejection would match each connected band that has no pattern,
    // including one whose provision was already asked for, and disconnect it.
    if (!pattern.empty()) {
      for (const int handle : connectedHandlesLocked()) {
        const auto it = handles_.find(handle);
        if (it == handles_.end() || !it->second || it->second->getPattern() != pattern) continue;
        if (endAgreementLocked(handle, *it->second, "rejected pattern")) rejected.emplace_back(handle, pattern);
      }
    }
  }
  // Runs after a rejection too, so the patterns of the remaining bands are reported afresh.
  ProvisioningPass pass = provisionDevicesLocked();
  pass.refused.insert(pass.refused.begin(), rejected.begin(), rejected.end());
  return pass;
}

// Takes mutex_ although provisionDevicesLocked calls it with that lock held, so the mutex must let
// the same thread enter again. A pattern that is not stored is left at that.
void DeviceManager::resetUserPattern(std::string pattern) {
  KELO_RANKED_LOCK(mutex_, LockRank::database, "");
  const std::size_t before = userPatterns.count(pattern);
  KELO_LOG(info) << "erase pattern: " << pattern << ", count: " << before;
  printUserPattern("erase user pattern", "   before:", false);
  if (before == 0) return;
  const auto it = userPatterns.find(pattern);
  if (it == userPatterns.end()) {
    KELO_LOG(info) << "Pattern was not found even though count is non-zero";
  } else {
    userPatterns.erase(it);
  }
  printUserPattern("", "    after:", false);
  const std::size_t after = userPatterns.count(pattern);
  KELO_LOG(debug) << "erased pattern: " << pattern << ", count before: " << before << ", after: " << after;
  if (before - after != 1) KELO_LOG(error) << "failed to erase user pattern: " << pattern;
}

std::uint64_t DeviceManager::countUserPattern(std::string pattern) {
  KELO_RANKED_LOCK(mutex_, LockRank::database, "");
  const std::uint64_t count = userPatterns.count(pattern);
  KELO_LOG(info) << "user pattern: " << pattern << ", count: " << count;
  printUserPattern("count user pattern?", "   have:", false);
  return count;
}

void DeviceManager::clearUserPatterns() {
  KELO_RANKED_LOCK(mutex_, LockRank::database, "");
  KELO_LOG(info) << "clear all user patterns";
  printUserPattern("clear user patterns", "   before:", false);
  userPatterns.clear();
  printUserPattern("after clearing all patterns", "    after:", false);
}

// Also called from code that already holds mutex_. The lines are gathered first, then each goes to
// the log and, on request, to standard output, which is flushed once at the end.
void DeviceManager::printUserPattern(std::string title, std::string prefix, bool toStandardOutput) {
  KELO_RANKED_LOCK(mutex_, LockRank::database, "");
  std::vector<std::string> lines;
  if (!title.empty()) lines.push_back(title);
  for (const auto& pattern : userPatterns) lines.push_back(prefix + " " + pattern);
  lines.emplace_back("------");
  for (const auto& line : lines) {
    KELO_LOG(info) << line;
    if (toStandardOutput) std::cout << line << "\n";
  }
  if (toStandardOutput) std::cout.flush();
}

// Files the provision under the band's pid while holding the lock, then disconnects the band and
// tells the handlers outside it.
void DeviceManager::deviceProvisioned(int handle, const kclFindTarget& provision) {
  std::shared_ptr<Device> band;
  std::string pid;
  {
    KELO_RANKED_LOCK(mutex_, LockRank::database, "");
    // The answer to a request this database counted takes the room kept for it.
    const bool asked = provisionsAsked_.erase(handle) != 0;
    if (connectedDevicesHandles_.count(handle) == 0) {
      KELO_LOG(error) << "attempt to provision an unconnected handle: " << handle;
      return;
    }
    const auto it = handles_.find(handle);
    if (it == handles_.end() || !it->second) {
      KELO_LOG(error) << "no device is associated with handle: " << handle << ", the provision is dropped";
      return;
    }
    // This shared pointer keeps the device alive for the notification after the lock is released.
    band = it->second;
    if (!asked) {
      // Any other answer is filed only where there is room: the next document must stay one the
      // library accepts.
      ProvisionRecord record;
      record.pid = normalisePid(Device::hexStringFromBinary(provision.provisionId));
      // Here the new record is already part of the count, so reaching the limit exactly is still
      // allowed, unlike the strict test made before a provision is requested.
      if (provisionsAfter({record}) > kMaxProvisions) {
        KELO_LOG(error) << "provision of handle: " << handle << " was not asked for here and is not filed, "
                        << "the library carries at most " << kMaxProvisions << " provisions; disconnect it";
        band->setProvisioning(false);
        band->setDiscovered(false);
        if (kclDisconnect(handle) != KCL_TRUE)
          KELO_LOG(warning) << "kclDisconnect balked for handle: " << handle;
        return;
      }
    }
    if (band->isProvisioned()) {
      KELO_LOG(error)
          << "device is already provisioned, rejecting additional provision, but partially implemented";
      const std::string old = band->getPid();
      const auto oldIt = devicesByPid.find(old);
      if (oldIt != devicesByPid.end() && oldIt->second == band) devicesByPid.erase(oldIt);
      connectedDevicesPids_.erase(old);
    }
    // The band keeps the record, derives its pid and forgets its persisted record.
    band->setProvision(provision);
    pid = band->getPid();
    // Looked up before the entry is overwritten, as that drops the map's hold on the former
    // device. If no handle refers to that device any more, retired_ takes it over; otherwise
    // handles_ still keeps it.
    const auto filed = devicesByPid.find(pid);
    if (filed != devicesByPid.end() && filed->second && filed->second != band) {
      const auto replaced = filed->second;
      const bool reported = std::any_of(handles_.begin(), handles_.end(),
                                        [&](const auto& entry) { return entry.second == replaced; });
      if (!reported) retired_.push_back(replaced);
    }
    devicesByPid[pid] = band;
    KELO_LOG(info) << "device provisioned:: handle: " << handle << ", pid: " << pid;
    dirty(__FILE__, __LINE__, KELO_FUNCTION_NAME());
  }
  reapRetired();
  startBackgroundActivity();
  KELO_LOG(info) << "kclDisconnect() -- kcl call";
  KELO_LOG(debug) << "disconnect handle: " << handle;
  if (kclDisconnect(handle) != KCL_TRUE) KELO_LOG(warning) << "kclDisconnect balked for handle: " << handle;
  getProvisionAPIHandler()->handleProvisioned(pid);
  if (const auto notifications = handler()) {
    notifications->onProvision(band->getHandle(), pid, true, true);
  } else {
    KELO_LOG(warning) << "no notification handler";
  }
}

}  // namespace kelo
