// kelo::Device: the band's record in the provisions document and its diagnostic record.
#include <json/writer.h>

#include <algorithm>
#include <cstdio>

#include "api/common/clock.h"
#include "api/common/lock.h"
#include "api/common/log.h"
#include "api/device/device.h"
#include "api/work/work.h"

namespace kelo {
namespace {

// "sphere2" from "ProximityEstimate::sphere2"; empty for a value outside its enumeration.
template <typename E>
std::string valueName(E value) {
  const std::string name = safeName(value);
  const auto colons = name.find("::");
  // Skips the two colons: in "Found::identified" they are found at 5, so the name starts at 7.
  return colons == std::string::npos ? std::string() : name.substr(colons + 2);
}

// A value outside its enumeration leaves the key out of the object, rather than writing an empty
// name.
template <typename E>
void putName(Json::Value& object, const char* key, E value) {
  const std::string name = valueName(value);
  if (!name.empty()) object[key] = name;
}

Json::Value workEntry(const std::shared_ptr<Work>& work) {
  Json::Value entry;
  // Large enough for a 64-bit address: 16 hex digits and the terminator take 17 of the 32 bytes.
  char address[32];
  std::snprintf(address, sizeof address, "%llx",
                static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(work.get())));
  entry["addr"] = address;
  entry["name"] = work->workName();
  // Asked before errorMessage is read below, as a work that is not required records its cause when
  // asked.
  entry["required"] = work->isRequired();
  entry["ready"] = work->isReady();
  entry["running"] = work->isRunning();
  entry["done"] = work->isDone();
  entry["successful"] = work->isSuccessful();
  entry["tries"] = work->getTries();
  entry["maxRetries"] = work->getMaxRetries();
  entry["errorMessage"] = work->getErrorMessage();
  entry["workType"] = work->describeWorkType();
  entry["workNumber"] = work->getWorkNumber();
  return entry;
}

void putText(Json::Value& record, const char* key, const std::string& text) {
  if (!text.empty()) record[key] = text;
}

}  // namespace

// Holds the device lock around the whole build, so the parts of a full record agree with each
// other. It is taken again inside, by serialiseJson and getState, which needs a mutex the same
// thread may re-enter.
Json::Value& Device::serialise(Json::Value& out, bool full) {
  KELO_RANKED_LOCK(mutex_, LockRank::device, "");
  return serialiseJson(out, full);
}

Json::Value& Device::serialiseJson(Json::Value& out, bool full) {
  Json::Value record(Json::objectValue);
  {
    // Ranked leaf, so it comes after the device lock; the block ends before the full part, which
    // takes the device lock again.
    KELO_RANKED_LOCK(infoMutex_, LockRank::leaf, "");
    // The short record is built once and then served from serialised_. A change to a field written
    // below shows in it only after serialised_ has been made null again; a full record is built
    // anew each time.
    if (!full && !serialised_.isNull()) {
      out = serialised_;
      return out;
    }
    putText(record, "provision", provisionString_);
    // Whenever it is set: a record without its pid could not be read back.
    putText(record, "pid", pid_);
    if (!knownProvisions_.empty()) {
      // Sorted so that the same set of pids gives the same text, whatever order the container
      // yields them in.
      std::vector<std::string> known(knownProvisions_.begin(), knownProvisions_.end());
      std::sort(known.begin(), known.end());
      for (const auto& pid : known) record["knownProvisions"].append(pid);
    }
    record["provisioned"] = provisioned_.load();
    putText(record, "roamingAuthVerificationKeyIdStr", roamingAuthVerificationKeyIdStr_);
    putText(record, "roamingAuthVerificationKeyStr", roamingAuthVerificationKeyStr_);
    putText(record, "localVerificationKeyIdStr", localVerificationKeyIdStr_);
    putText(record, "localVerificationKeyStr", localVerificationKeyStr_);
    putText(record, "symmetricKeyIdStr", symmetricKeyIdStr_);
    putText(record, "TOTPIdStr", TOTPIdStr_);
    putText(record, "CDFRegistrationIdStr", CDFRegistrationIdStr_);
    if (!full) serialised_ = record;
  }
  if (full) {
    const FirmwareVersion firmware = getFirmwareVersion();
    Json::Value version;
    version["version"] = firmware.version;
    version["basicVersionCode"] = static_cast<Json::UInt>(firmware.basicVersionCode);
    version["imageCompatibilityCode"] = static_cast<Json::UInt>(firmware.imageCompatibilityCode);
    version["kelobandVersion"] = static_cast<Json::UInt>(firmware.kelobandVersion);
    record["firmwareVersion"] = version;
    record["pattern"] = getPattern();
    record["discovered"] = discovered_.load();
    record["handle"] = getHandle();
    record["RSSI"] = RSSI_.load();
    record["RSSIsmoothed"] = RSSIsmoothed_.load();
    const DeviceState state = getState();
    KELO_RANKED_LOCK(mutex_, LockRank::device, "");
    record["connected"] = link().connected;
    record["connectable"] = connectable_;
    Json::Value stateRecord;
    putName(stateRecord, "present", present_);
    putName(stateRecord, "found", state.found);
    // Goes negative once the window has run out, by the time passed since then.
    stateRecord["authenticationWindowRemaining"] =
        static_cast<Json::Int64>(state.authenticationWindowRemaining);
    putName(stateRecord, "proximity", proximity_);
    record["state"] = stateRecord;
    Json::Value live;
    // The age on the steady clock; "at" shows it as the time of day it stands for now (0: never).
    const std::int64_t liveAt = liveAt_.load();
    const std::int64_t now = clock::wallMs();
    // Heard 4000 ms ago at wall time 1000000, "at" is 996000 and "millisecondsAgo" 4000. Never
    // heard, the age is the whole wall time, which makes "at" 0.
    const std::int64_t ago = liveAt == kNeverHeard ? now : clock::steadyMs() - liveAt;
    live["at"] = static_cast<Json::Int64>(now - ago);
    live["millisecondsAgo"] = static_cast<Json::Int64>(ago);
    live["probablyLive"] = probablyLive();
    putName(live, "present", present_);
    record["live"] = live;
    // The text "none" stands in for the object when no work is active, so a reader has to check
    // the type.
    record["activeWork"] = activeWork_ ? workEntry(activeWork_) : Json::Value("none");
    Json::Value queue(Json::arrayValue);
    // The active work can appear here as well, since the clean-up keeps it queued while it is
    // active.
    for (const auto& work : workQueue_) queue.append(workEntry(work));
    record["workQueue"] = queue;
    Json::Value failures(Json::arrayValue);
    for (const auto& failure : failures_) failures.append(failure);
    record["failures"] = failures;
  }
  out = record;
  return out;
}

void Device::dump(const std::string& title) {
  Json::Value record;
  serialise(record, true);
  // Keeps the provision out of the log; only this local copy loses it, not the device or its
  // stored short record.
  record.removeMember("provision");
  KELO_LOG(debug) << "Dump Device: " << describe() << " -- " << title;
  KELO_LOG(debug) << Json::StyledWriter().write(record);
}

}  // namespace kelo
