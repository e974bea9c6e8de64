// kelo::Device: construction, the conversion helpers, identity, keys, firmware version, flags and
// the snapshot. Presence is in device_presence.cpp, the queue in device_queue.cpp, the thread in
// device_thread.cpp.
#include "api/device/device.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "api/common/clock.h"
#include "api/common/lock.h"
#include "api/common/log.h"
#include "api/device-manager/device_manager.h"
#include "api/kelo.h"
#include "api/work/work.h"
#include "tsl_hash.h"

namespace kelo {

// Takes ownership of the estimator given. `ownEstimator_` is set only by the two constructors that
// create the estimator themselves.
Device::Device(int handle, std::unique_ptr<IProximityEstimator> estimator)
    : handle_(handle), estimator_(std::move(estimator)) {
  KELO_LOG(debug) << "object: " << static_cast<const void*>(this);
}

// The estimator's worker waits for the device thread (start): a record costs no thread before.
Device::Device(int handle, int /*rssi*/) : Device(handle, std::make_unique<MedianThresholdEstimator>(false)) {
  // The cast is sound because the delegation above has just created exactly this type. The pointer
  // does not own; it is valid as long as `estimator_` holds the object.
  ownEstimator_ = static_cast<MedianThresholdEstimator*>(estimator_.get());
}

// Starts with handle -1, which setHandle does not take as a band in sight: it starts the device
// thread only from 0 upwards.
Device::Device() : Device(-1, std::make_unique<MedianThresholdEstimator>(false)) {
  ownEstimator_ = static_cast<MedianThresholdEstimator*>(estimator_.get());
}

Device::~Device() {
  KELO_LOG(info) << "destroying device: " << describe() << ", this: " << static_cast<const void*>(this);
  // Must come before the join below, which would otherwise wait for a thread nobody has told to
  // end.
  quitDeviceThread();
  {
    // The thread ended (it held this record until then); join it, unless this is its last breath.
    std::lock_guard<std::mutex> lock(startMutex_);
    if (thread_ && thread_->joinable()) {
      // The last reference may be dropped on the device thread itself, and a thread cannot join
      // itself. It is detached instead, because destroying a std::thread that is still joinable
      // terminates the process.
      if (thread_->get_id() == std::this_thread::get_id()) {
        thread_->detach();
      } else {
        thread_->join();
      }
    }
    thread_.reset();
  }
  // Cleared only after the thread has been dealt with, as the thread works from this queue.
  workQueue_.clear();
  if (activeWork_) {
    KELO_LOG(error) << "device is not clean up properly";
    KELO_LOG(debug) << "activeWork completed, handle: " << getHandle() << ", pid: " << pid_
                    << ", this: " << static_cast<const void*>(this);
    activeWork_.reset();
  }
  knownProvisions_.clear();
  serialised_ = Json::Value();
  estimator_.reset();
  tsl_secure_zero(&provision_, sizeof provision_);
  KELO_LOG(info) << "device destroyed: " << static_cast<const void*>(this);
}

// ---- conversion helpers ----

std::string Device::hexStringFromBinary(const std::uint8_t* bytes16) {
  // Reads exactly 16 bytes and gives 32 hex digits.
  return Kelo::binaryToString(bytes16, 16);
}

bool Device::binaryFromHexString(const std::string& text, std::uint8_t* out, std::size_t length) {
  // Empty text succeeds without touching `out`, so the caller must have given it a value
  // beforehand.
  if (text.empty()) return true;
  // Two digits make one byte: a 16-byte value needs exactly 32 characters.
  if (text.size() != 2 * length) {
    KELO_LOG(error) << "binaryFromHexString:: incompatible input string length: " << text.size()
                    << ", expected: " << 2 * length;
    return false;
  }
  // Converted into a scratch buffer first, so that a text with a bad digit leaves `out` as it was
  // instead of half overwritten.
  std::vector<std::uint8_t> bytes(length);
  if (Kelo::stringToBinary(text, bytes.data(), length) < 0) {
    KELO_LOG(error) << "binaryFromHexString:: not a hex string";
    return false;
  }
  std::memcpy(out, bytes.data(), length);
  return true;
}

void Device::wipeBuffer(void* buffer, std::size_t length) {
  tsl_secure_zero(buffer, length);
}

// ---- small helpers ----

std::string Device::pidLocked() const {
  // Takes the leaf lock itself, despite the name, and returns a copy that stays valid after the
  // lock is released.
  KELO_RANKED_LOCK(infoMutex_, LockRank::leaf, "");
  return pid_;
}

std::string Device::describe() const {
  // Gives "12/" followed by the pid, or just "12/" for a device without one. The handle is read
  // outside the lock.
  return std::to_string(getHandle()) + "/" + pidLocked();
}

// ---- identity ----

std::string Device::getPid() const {
  return pidLocked();
}

std::string Device::getProvisionString() const {
  KELO_RANKED_LOCK(infoMutex_, LockRank::leaf, "");
  return provisionString_;
}

void Device::getProvision(kclFindTarget* out) const {
  KELO_RANKED_LOCK(infoMutex_, LockRank::leaf, "");
  std::memcpy(out, &provision_, sizeof provision_);
}

void Device::getProvisionId(std::uint8_t out[16]) const {
  KELO_RANKED_LOCK(infoMutex_, LockRank::leaf, "");
  // The size comes from the member: the parameter `out[16]` is really a pointer, and its sizeof
  // would be that of a pointer.
  std::memcpy(out, provisionId_, sizeof provisionId_);
}

void Device::setProvision(const kclFindTarget& provision) {
  KELO_LOG(debug) << "disconnecting because we have just provisioned and kclDisconnect will be called by the "
                     "provisioning process immediately after this call";
  {
    // The link is marked as disconnecting and old finds are dropped before the identity changes.
    // The two locks are held one after the other here, not nested.
    KELO_RANKED_LOCK(mutex_, LockRank::device, "");
    link().disconnecting = true;
    forgetFinds();
  }
  {
    KELO_RANKED_LOCK(infoMutex_, LockRank::leaf, "");
    std::memcpy(&provision_, &provision, sizeof provision_);
    // The text is made from the stored bytes, so the two forms agree. The pid is likewise derived
    // from the 16-byte id, as 32 digits.
    provisionString_ =
        Kelo::binaryToString(reinterpret_cast<const std::uint8_t*>(&provision_), sizeof provision_);
    std::memcpy(provisionId_, provision.provisionId, sizeof provisionId_);
    pid_ = hexStringFromBinary(provisionId_);
    // A new provision: the record persisted for the old one is never saved under it.
    serialised_ = Json::Value();
    // Also clears the discovered mark. setProvisioned locks `infoMutex_` again while it is held
    // here, so this relies on a lock that the same thread may take twice.
    setProvisioned(true);
  }
}

// Takes the texts as they stand and derives the bytes from them, the reverse of setProvision. The
// provisioned and discovered flags are left alone, so a caller sets them separately.
void Device::setProvisionFields(const std::string& provisionText, const std::string& pidText) {
  {
    KELO_RANKED_LOCK(mutex_, LockRank::device, "");
    forgetFinds();
  }
  {
    KELO_RANKED_LOCK(infoMutex_, LockRank::leaf, "");
    pid_ = pidText;
    provisionString_ = provisionText;
    // Byte by byte as an unsigned conversion of each digit pair reads it (0 when it holds none).
    for (std::size_t i = 0; i < sizeof provisionId_; ++i) {
      // A pid text that is too short yields empty pairs, hence zero bytes: "a1b2" gives 0xa1, 0xb2
      // and then zeros, and no byte of an earlier pid survives.
      const std::string pair = 2 * i < pidText.size() ? pidText.substr(2 * i, 2) : std::string();
      provisionId_[i] = static_cast<std::uint8_t>(std::strtoul(pair.c_str(), nullptr, 16));
    }
    Kelo::stringToBinary(provisionText, reinterpret_cast<std::uint8_t*>(&provision_), sizeof provision_);
  }
  // Called after the block has released the lock: dirty() enters the device database, which should
  // not happen while a leaf lock is held.
  dirty(__FILE__, __LINE__, KELO_FUNCTION_NAME());
}

void Device::knownProvision(const std::string& pid) {
  {
    KELO_RANKED_LOCK(infoMutex_, LockRank::leaf, "");
    // A pid already known changes nothing, so the persisted record is kept and the database is not
    // told.
    if (!knownProvisions_.insert(pid).second) return;
  }
  dirty(__FILE__, __LINE__, KELO_FUNCTION_NAME());
}

std::vector<std::string> Device::getKnownProvisions() const {
  KELO_RANKED_LOCK(infoMutex_, LockRank::leaf, "");
  std::vector<std::string> out(knownProvisions_.begin(), knownProvisions_.end());
  // Sorted so that the result does not depend on the order in which the container holds the pids.
  std::sort(out.begin(), out.end());
  return out;
}

void Device::provisionIsRevoked(const std::string& pid) {
  {
    // Both locks are needed: finds belong to `mutex_`, pid and provision texts to `infoMutex_`.
    // The device lock comes first and the leaf last, as in stuffInfo; the opposite order could
    // deadlock with it.
    KELO_RANKED_LOCK(mutex_, LockRank::device, "");
    KELO_RANKED_LOCK(infoMutex_, LockRank::leaf, "");
    if (knownProvisions_.count(pid) != 0) {
      KELO_LOG(debug) << "REVOKE: " << pid << " not present";
      return;
    }
    forgetFinds();
    // Holding no provision of this KEA, the band is identified by none: a detection that comes before
    // the band is taken as unclasped would otherwise leave it "identified" under no pid.
    identified_ = false;
    strong_ = false;
    verified_ = false;
    KELO_LOG(debug) << "REVOKE: " << pid;
    knownProvisions_.erase(pid);
    provisionString_.clear();
    pid_.clear();
    pattern_.clear();
    setProvisioned(false);
  }
  // The key families are cleared after the block has released both locks, each as a change of its
  // own, so they are not one step with the loss of the pid.
  clrRoamingAuthInfo();
  clrLocalKeyInfo();
  clrSymmetricKeyInfo();
  clrTOTP();
  clrCDFRegistrationId();
  // Comes last, so that the database hears of the change once the keys are gone too.
  dirty(__FILE__, __LINE__, KELO_FUNCTION_NAME());
}

// ---- keys ----

namespace {

// One key family's binary value and its hex twin, set from bytes or from text, or cleared.
void setBytes(std::uint8_t* member, std::string& text, const std::uint8_t* value, std::size_t size) {
  // `value` must point to `size` readable bytes. The text is built from the member after the copy
  // and has twice as many digits: 32 for an id of 16 bytes, 128 for a key of 64.
  std::memcpy(member, value, size);
  text = Kelo::binaryToString(member, size);
}

void setText(std::uint8_t* member, std::string& text, const std::string& value, std::size_t size) {
  // Stored as given, even when it is not hex. The has... methods look at this text and not at the
  // bytes.
  text = value;
  // Not checked, as the document reader expects: a bad text leaves the bytes partly converted.
  Kelo::stringToBinary(value, member, size);
}

// Both forms must go together: zeroed bytes alone would leave the family reported as present,
// since presence is read from the text.
void clear(std::uint8_t* member, std::string& text, std::size_t size) {
  tsl_secure_zero(member, size);
  text.clear();
}

}  // namespace

void Device::setRoamingAuthKeyInfo(const std::uint8_t* id16, const std::uint8_t* key64) {
  // Id and key are replaced within one changeInfo call, so they count as one change. The place of
  // the call is passed along, as it is for dirty().
  changeInfo(__FILE__, __LINE__, KELO_FUNCTION_NAME(), [&] {
    setBytes(roamingAuthVerificationKeyId_, roamingAuthVerificationKeyIdStr_, id16, 16);
    setBytes(roamingAuthVerificationKey_, roamingAuthVerificationKeyStr_, key64, 64);
    KELO_LOG(info) << "set roaming auth key:: handle: " << getHandle() << " " << pid_;
    KELO_LOG(info) << "set roaming auth key::     id: " << roamingAuthVerificationKeyIdStr_;
    KELO_LOG(info) << "set roaming auth key::    key: " << roamingAuthVerificationKeyStr_;
  });
}

void Device::setRoamingAuthInfoStr(const std::string& idText, const std::string& keyText) {
  changeInfo(__FILE__, __LINE__, KELO_FUNCTION_NAME(), [&] {
    setText(roamingAuthVerificationKeyId_, roamingAuthVerificationKeyIdStr_, idText, 16);
    setText(roamingAuthVerificationKey_, roamingAuthVerificationKeyStr_, keyText, 64);
  });
}

void Device::clrRoamingAuthInfo() {
  // Runs even when no roaming key is set, unlike clrCDFRegistrationId, which returns early.
  changeInfo(__FILE__, __LINE__, KELO_FUNCTION_NAME(), [&] {
    clear(roamingAuthVerificationKeyId_, roamingAuthVerificationKeyIdStr_, 16);
    clear(roamingAuthVerificationKey_, roamingAuthVerificationKeyStr_, 64);
  });
}

void Device::setLocalKeyInfo(const std::uint8_t* id16, const std::uint8_t* key64) {
  changeInfo(__FILE__, __LINE__, KELO_FUNCTION_NAME(), [&] {
    setBytes(localVerificationKeyId_, localVerificationKeyIdStr_, id16, 16);
    setBytes(localVerificationKey_, localVerificationKeyStr_, key64, 64);
    KELO_LOG(info) << "accept local key:: handle: " << getHandle() << " " << pid_;
    KELO_LOG(info) << "                       id: " << localVerificationKeyIdStr_;
    KELO_LOG(info) << "                      key: " << localVerificationKeyStr_;
  });
}

void Device::setLocalKeyInfoStr(const std::string& idText, const std::string& keyText) {
  changeInfo(__FILE__, __LINE__, KELO_FUNCTION_NAME(), [&] {
    setText(localVerificationKeyId_, localVerificationKeyIdStr_, idText, 16);
    setText(localVerificationKey_, localVerificationKeyStr_, keyText, 64);
  });
}

void Device::clrLocalKeyInfo() {
  changeInfo(__FILE__, __LINE__, KELO_FUNCTION_NAME(), [&] {
    clear(localVerificationKeyId_, localVerificationKeyIdStr_, 16);
    clear(localVerificationKey_, localVerificationKeyStr_, 64);
  });
}

// Only an id is stored for the symmetric key, with no key material beside it; the TOTP family is
// kept the same way.
void Device::setSymmetricKeyInfo(const std::uint8_t* id16) {
  changeInfo(__FILE__, __LINE__, KELO_FUNCTION_NAME(),
             [&] { setBytes(symmetricKeyId_, symmetricKeyIdStr_, id16, 16); });
}

void Device::setSymmetricKeyInfoStr(const std::string& idText) {
  changeInfo(__FILE__, __LINE__, KELO_FUNCTION_NAME(),
             [&] { setText(symmetricKeyId_, symmetricKeyIdStr_, idText, 16); });
}

void Device::clrSymmetricKeyInfo() {
  changeInfo(__FILE__, __LINE__, KELO_FUNCTION_NAME(),
             [&] { clear(symmetricKeyId_, symmetricKeyIdStr_, 16); });
}

void Device::setTOTP(const std::uint8_t* id16) {
  changeInfo(__FILE__, __LINE__, KELO_FUNCTION_NAME(), [&] { setBytes(TOTPId_, TOTPIdStr_, id16, 16); });
}

void Device::setTOTPStr(const std::string& idText) {
  changeInfo(__FILE__, __LINE__, KELO_FUNCTION_NAME(), [&] { setText(TOTPId_, TOTPIdStr_, idText, 16); });
}

void Device::clrTOTP() {
  changeInfo(__FILE__, __LINE__, KELO_FUNCTION_NAME(), [&] { clear(TOTPId_, TOTPIdStr_, 16); });
}

void Device::setCDFRegistrationId(const std::uint8_t* id32) {
  // This id has 32 bytes, so 64 digits, where the other families use 16-byte ids.
  changeInfo(__FILE__, __LINE__, KELO_FUNCTION_NAME(),
             [&] { setBytes(CDFRegistrationId_, CDFRegistrationIdStr_, id32, 32); });
}

void Device::setCDFRegistrationIdStr(const std::string& idText) {
  changeInfo(__FILE__, __LINE__, KELO_FUNCTION_NAME(),
             [&] { setText(CDFRegistrationId_, CDFRegistrationIdStr_, idText, 32); });
}

void Device::clrCDFRegistrationId() {
  {
    KELO_RANKED_LOCK(infoMutex_, LockRank::leaf, "");
    // With nothing to clear, no change is made. The lock is confined to this block and released
    // before changeInfo is entered.
    if (CDFRegistrationIdStr_.empty()) return;
  }
  changeInfo(__FILE__, __LINE__, KELO_FUNCTION_NAME(),
             [&] { clear(CDFRegistrationId_, CDFRegistrationIdStr_, 32); });
}

// Generates getters that copy a whole array member. sizeof works because the member is an array,
// and the caller's buffer must be at least that large. A cleared member is copied as zeros with no
// sign of it, so hasLocalKey and its siblings are what tells a set value from none.
#define KELO_DEVICE_COPY(method, member)              \
  void Device::method(std::uint8_t* out) const {      \
    KELO_RANKED_LOCK(infoMutex_, LockRank::leaf, ""); \
    std::memcpy(out, member, sizeof member);          \
  }
KELO_DEVICE_COPY(getCDFRegistrationId, CDFRegistrationId_)
KELO_DEVICE_COPY(getLocalKeyId, localVerificationKeyId_)
KELO_DEVICE_COPY(getLocalKey, localVerificationKey_)
KELO_DEVICE_COPY(getSymmetricKeyId, symmetricKeyId_)
KELO_DEVICE_COPY(getTOTPId, TOTPId_)
KELO_DEVICE_COPY(getRoamingAuthKeyId, roamingAuthVerificationKeyId_)
KELO_DEVICE_COPY(getRoamingAuthKey, roamingAuthVerificationKey_)
#undef KELO_DEVICE_COPY

#define KELO_DEVICE_TEXT(method, member)              \
  std::string Device::method() const {                \
    KELO_RANKED_LOCK(infoMutex_, LockRank::leaf, ""); \
    return member;                                    \
  }
KELO_DEVICE_TEXT(getCDFRegistrationIdStr, CDFRegistrationIdStr_)
KELO_DEVICE_TEXT(getLocalVerificationKeyIdStr, localVerificationKeyIdStr_)
KELO_DEVICE_TEXT(getTOTPIdStr, TOTPIdStr_)
KELO_DEVICE_TEXT(getSymmetricKeyIdString, symmetricKeyIdStr_)
KELO_DEVICE_TEXT(getRoamingAuthKeyIdString, roamingAuthVerificationKeyIdStr_)
KELO_DEVICE_TEXT(localKeyAsString, localVerificationKeyStr_)
KELO_DEVICE_TEXT(roamingAuthKeyAsString, roamingAuthVerificationKeyStr_)
KELO_DEVICE_TEXT(getPattern, pattern_)
#undef KELO_DEVICE_TEXT

bool Device::hasRoamingAuthKey() const {
  // Judged by the id text alone, as in the four methods below and in stuffInfo. A family whose id
  // text is empty counts as absent even if its key was set.
  return !getRoamingAuthKeyIdString().empty();
}
bool Device::hasLocalKey() const {
  return !getLocalVerificationKeyIdStr().empty();
}
bool Device::hasSymmetricKey() const {
  return !getSymmetricKeyIdString().empty();
}
bool Device::hasTOTP() const {
  return !getTOTPIdStr().empty();
}
bool Device::hasCDFRegistration() const {
  return !getCDFRegistrationIdStr().empty();
}

// ---- firmware, pattern, persisted record ----

FirmwareVersion Device::getFirmwareVersion() const {
  KELO_RANKED_LOCK(infoMutex_, LockRank::leaf, "");
  return firmwareVersion_;
}

bool Device::hasFirmwareVersion() const {
  // A version code of 0 stands for "not known", even when the version text is filled in.
  return getFirmwareVersion().basicVersionCode != 0;
}

void Device::setFirmwareVersion(const std::string& version, std::int32_t basicVersionCode,
                                std::int32_t imageCompatibilityCode, std::int32_t kelobandVersion) {
  {
    KELO_RANKED_LOCK(infoMutex_, LockRank::leaf, "");
    firmwareVersion_ = FirmwareVersion{version, basicVersionCode, imageCompatibilityCode, kelobandVersion};
  }
  // The lock is released by now, so the database may call back into the device's getters. The weak
  // pointer gives nothing when no shared_ptr owns the device, and then the database is not told.
  // Otherwise it is told on every call, including one that sets the same version again.
  if (auto self = weak_from_this().lock())
    withDeviceManager([&](DeviceManager& database) { database.deviceHasFirmwareVersion(self); });
}

// Neither calls dirty() nor drops the persisted record, so a new pattern does not count as a
// change to be saved.
void Device::setPattern(const std::string& pattern) {
  KELO_RANKED_LOCK(infoMutex_, LockRank::leaf, "");
  pattern_ = pattern;
}

Json::Value Device::getSerialised() const {
  KELO_RANKED_LOCK(infoMutex_, LockRank::leaf, "");
  // Null once dirty() or setProvision has dropped the record, until setSerialised supplies
  // another.
  return serialised_;
}

void Device::setSerialised(const Json::Value& record) {
  KELO_RANKED_LOCK(infoMutex_, LockRank::leaf, "");
  serialised_ = record;
}

// ---- handle and flags ----

void Device::setHandle(int handle) {
  // exchange hands back the old handle in the same step, so the log names the value really
  // replaced even when two threads set it.
  const int previous = handle_.exchange(handle);
  // What was noted under the old handle does not carry over. Both marks are reset even when the
  // handle set is the same as before.
  wordsSaidAtHandle_.store(false);
  const bool approached = hasApproached_.exchange(false);
  KELO_LOG(info) << "change device handle from: " << previous << ", to: " << handle
                 << (approached ? ", and reset hasApproached" : "");
  // A device told to wait until it is seen gets its thread here, at its first handle of 0 or more.
  // One already started is left alone.
  if (handle >= 0 && startWhenSeen_.load() && !started_.load()) start();
}

void Device::setProvisioned(bool provisioned) {
  // The flags are atomic, yet they are written under the lock so that setDiscovered cannot test
  // `provisioned_` and then mark the band discovered after this has cleared the mark.
  KELO_RANKED_LOCK(infoMutex_, LockRank::leaf, "");
  provisioned_.store(provisioned);
  // A provisioned band is no longer a discovered one. Clearing the provision does not bring the
  // mark back.
  if (provisioned) discovered_.store(false);
  KELO_LOG(debug) << "provisioned: " << (provisioned ? "yes" : "no")
                  << ", discovered: " << (discovered_.load() ? "yes" : "no");
}

void Device::setDiscovered(bool discovered) {
  KELO_RANKED_LOCK(infoMutex_, LockRank::leaf, "");
  // Once provisioned, calls of either kind have no effect.
  if (provisioned_.load()) return;
  // Marking needs room for a provision; clearing is always allowed (a band found full drops it).
  if (!discovered || provisionable_.load()) discovered_.store(discovered);
}

bool Device::noteDiscovery() {
  const std::int64_t now = clock::steadyMs();
  const std::int64_t last = discoveredAt_.exchange(now);
  // True for the first sighting or after a pause. Every call restarts the clock, including those
  // answered false. With a pause of 1000, say, calls at 0, 900 and 1800 give true, false, false,
  // and the next true needs a call after 2800.
  return last < 0 || now - last > kSightingPauseMs;
}

void Device::setProvisionable(bool provisionable) {
  KELO_RANKED_LOCK(infoMutex_, LockRank::leaf, "");
  // Turning this off does not take away a discovered mark already set; setDiscovered(false) does
  // that.
  provisionable_.store(provisionable);
}

void Device::setBlockWork(bool block) {
  blockWork_.store(block);
  KELO_LOG(debug) << "work blocked: " << (block ? "yes" : "no");
}

// ---- liveness ----

void Device::markLive() {
  liveAt_.store(clock::steadyMs());
}

std::int64_t Device::msSinceLive() const {
  const std::int64_t liveAt = liveAt_.load();
  // A band never heard gets the cap as its age. Later ages are limited to the same value, so the
  // result never exceeds it.
  if (liveAt == kNeverHeard) return kAgeCapMs;
  return std::min(clock::steadyMs() - liveAt, kAgeCapMs);
}

bool Device::probablyLive() const {
  // Both conditions are needed: a band heard a moment ago but not clasped is not live. An age
  // equal to the limit is already too old.
  return clasped_.load() && msSinceLive() < kProbablyLiveMs;
}

bool Device::isLive() const {
  return clasped_.load() && msSinceLive() < kLiveMs;
}

void Device::markAuthenticated() {
  KELO_RANKED_LOCK(mutex_, LockRank::device, "");
  // The time is stored before the flag. isAuthenticated reads without the lock and tests the flag
  // first, so once it sees true there is a time to compare with.
  authenticatedAt_.store(clock::steadyMs());
  everAuthenticated_.store(true);
  link().reauthenticating = false;
}

bool Device::isAuthenticated(std::int64_t now) const {
  if (!provisioned_.load() || !everAuthenticated_.load()) return false;
  // A `now` below 1 means "use the clock"; a caller can pass its own time to test several devices
  // at one instant.
  if (now < 1) now = clock::steadyMs();
  // Positive while the window is open. With a window of 1000, say, and authentication at 5000, a
  // `now` of 5999 leaves 1 and passes, while 6000 leaves 0 and fails.
  return authenticatedAt_.load() - now + kAuthenticationWindowMs > 0;
}

void Device::dirty(const std::string& file, int line, const std::string& function) {
  {
    // The persisted record is dropped before the database is told, so a save it triggers does not
    // find the outdated one. The lock ends with the block, before the database is entered.
    KELO_RANKED_LOCK(infoMutex_, LockRank::leaf, "");
    serialised_ = Json::Value();
  }
  withDeviceManager([&](DeviceManager& database) { database.dirty(file, line, function); });
}

bool Device::withDeviceManager(const std::function<void(DeviceManager&)>& use) {
  // False means `use` was not run: the database is shutting down or does not exist. The callers in
  // this file ignore the result, so their notice is then simply dropped.
  if (DeviceManager::terminating_.load()) return false;
  const auto database = DeviceManager::instance();
  if (!database) return false;
  use(*database);
  return true;
}

// ---- snapshot ----

RecentDeviceInfo Device::stuffInfo() const {
  RecentDeviceInfo info;
  const std::int64_t now = clock::steadyMs();
  // Held to the end, so that the reported state and the work queue belong to the same moment. The
  // leaf lock is nested inside for the identity fields only.
  KELO_RANKED_LOCK(mutex_, LockRank::device, "");
  {
    KELO_RANKED_LOCK(infoMutex_, LockRank::leaf, "");
    info.isProvisioned = provisioned_.load();
    info.pid = pid_;
    info.firmwareVersion = firmwareVersion_.version;
    info.pattern = pattern_;
    info.enabledRoamingAuthSetup = !roamingAuthVerificationKeyIdStr_.empty();
    info.enabledSigning = !localVerificationKeyIdStr_.empty();
    info.enabledSymmetricKeys = !symmetricKeyIdStr_.empty();
    info.enabledTOTP = !TOTPIdStr_.empty();
    info.enabledCDF = !CDFRegistrationIdStr_.empty();
  }
  info.handle = getHandle();
  info.sinceLastContact = msSinceLive();
  info.RSSI_last = RSSI_.load();
  info.RSSI_smoothed = RSSIsmoothed_.load();
  info.approached = reportedState_.approached;
  info.clasped = clasped_.load();
  // Zero unless the band is clasped and was authenticated before; whether it is provisioned is not
  // asked, unlike in isAuthenticated. With a window of 1000, say, 400 ms after authentication
  // leaves 600, and 2000 ms after gives -1000, raised to 0.
  info.authenticationWindowRemaining =
      info.clasped && everAuthenticated_.load()
          ? std::max<std::int64_t>(0, kAuthenticationWindowMs - (now - authenticatedAt_.load()))
          : 0;
  // Only the work still to do: an ended work stays in the queue until the band's thread lets go of it.
  for (const auto& work : workQueue_)
    if (!work->isDone()) info.commandQueue.push_back(work->workName());
  // Counts the names listed, not the queue: three works of which one is done give 2.
  info.commandsQueued = static_cast<std::int32_t>(info.commandQueue.size());
  info.found = reportedState_.found;
  info.proximity = reportedState_.proximity;
  info.present = reportedState_.present;
  return info;
}

std::vector<std::string> Device::getFailures() const {
  // The list is copied while the device lock is held, so the caller can go through it without a
  // lock.
  KELO_RANKED_LOCK(mutex_, LockRank::device, "");
  return failures_;
}

}  // namespace kelo
