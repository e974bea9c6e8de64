// kelo::Device: the library's record of one band. It holds the band's identity (provision, pid,
// the other pids seen on it), the keys operations created on it, its handle and firmware version;
// derives its found, presence and proximity state from scans, RSSI samples, connections and
// errors; and serves its queue of works on a thread of its own.
//
// Ownership: always made with make_shared. The device database and the works bound to it hold it;
// a started device thread holds it too, so a started record lives until `clobber` (or
// `quitDeviceThread`) ends its thread: whoever drops a band for good clobbers it first. The
// thread's last reference is let go on a short-lived thread of its own, never on the device thread.
//
// Locks, in the layer's order (api/README.md): `threadMutex_` (the device thread's wait), then the
// device lock `mutex_` (state, connection flags, queue), then the works' and controllers' locks;
// `infoMutex_` is a leaf guarding identity, keys, firmware version, pattern and the persisted
// record. Code holding a work lock calls only the identity, key and liveness operations (marked
// "info" below) and atomic readers, never a state or queue operation. `notify` takes
// `threadMutex_`, so it is called with no device, work or controller lock held.
#pragma once

#include <json/value.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "api/common/enumerations.h"
#include "api/common/kcl_types.h"
#include "api/common/lock.h"
#include "api/device/device_records.h"
#include "api/device/proximity_estimator.h"
#include "api/device/trigger.h"

namespace kelo {

class Controller;
class DeviceManager;
class Work;

class Device : public std::enable_shared_from_this<Device> {
 public:
  // Windows and limits, in milliseconds unless named otherwise.
  static constexpr std::int64_t kProbablyLiveMs = 30000;
  static constexpr std::int64_t kLiveMs = 60000;
  static constexpr std::int64_t kAgeCapMs = 3600000;
  static constexpr std::int64_t kAuthenticationWindowMs = 60000;
  static constexpr std::int64_t kPresentYesMs = 5000;
  static constexpr std::int64_t kPresentLikelyMs = 15000;
  static constexpr std::int64_t kPresentUnlikelyMs = 60000;
  static constexpr std::int64_t kReportableMs = 180000;
  static constexpr std::int64_t kReauthenticateBelowMs = 10000;
  // After a refused or failed validation (a re-validation, or a connection for work) the next one
  // waits this long.
  static constexpr std::int64_t kValidateRetryMs = 5000;
  // The window a band that was never authenticated (or lost it by unclasping) reports.
  static constexpr std::int64_t kNeverAuthenticatedWindowMs = -kAuthenticationWindowMs;
  // Only the band says that it no longer holds the provision: it refuses this many fresh
  // validations of it in a row (none retried on a time-out, whose new nonce can make the band refuse
  // a proof it would have taken). Finds never say it: a band sends its tags in two payloads, one of
  // which alone gives a weak find, and a band whose clock is off sends tags of another minute.
  static constexpr int kRefusalsToLack = 3;
  // After a refusal that is not yet the last of those, the next fresh validation waits this long.
  static constexpr std::int64_t kConfirmRefusalMs = 300;
  static constexpr int kMissingRssi = 127;
  // liveAt_ of a band never heard from.
  static constexpr std::int64_t kNeverHeard = std::numeric_limits<std::int64_t>::min();
  static constexpr double kSmoothingFactor = 0.2;
  static constexpr int kQuitTries = 20;
  static constexpr std::size_t kMaxFailures = 64;

  // A band the database has just detected (the RSSI is fed through updateRSSI right after).
  Device(int handle, int rssi);
  // A provision read from the persisted document; handle -1 until the band is found.
  Device();
  // Both make a MedianThresholdEstimator whose worker starts with the device thread (start).
  // Test seam: a record with the given estimator in place of a MedianThresholdEstimator.
  Device(int handle, std::unique_ptr<IProximityEstimator> estimator);
  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  // ---- conversion helpers ----
  // 16 bytes as 32 lower-case hex digits.
  static std::string hexStringFromBinary(const std::uint8_t* bytes16);
  // Exactly 2 * length hex digits into `out` (true); an empty text leaves `out` alone (true); any
  // other length logs an error and answers false.
  static bool binaryFromHexString(const std::string& text, std::uint8_t* out, std::size_t length);
  static void wipeBuffer(void* buffer, std::size_t length);

  // ---- identity (info) ----
  std::string getPid() const;
  std::string getProvisionString() const;
  // The 64-byte find record kclValidate and kclStartFinding take.
  void getProvision(kclFindTarget* out) const;
  void getProvisionId(std::uint8_t out[16]) const;
  // The library reported the band provisioned with this record.
  void setProvision(const kclFindTarget& provision);
  // From the persisted document: provision text (128 hex digits) and pid text (32).
  void setProvisionFields(const std::string& provisionText, const std::string& pidText);
  // Another pid seen on the same band.
  void knownProvision(const std::string& pid);
  std::vector<std::string> getKnownProvisions() const;
  void provisionIsRevoked(const std::string& pid);

  // ---- keys (info) ----
  // Roaming authentication: id 16 bytes, key 64.
  void setRoamingAuthKeyInfo(const std::uint8_t* id16, const std::uint8_t* key64);
  void setRoamingAuthInfoStr(const std::string& idText, const std::string& keyText);
  void clrRoamingAuthInfo();
  // Local signing: id 16 bytes, key 64.
  void setLocalKeyInfo(const std::uint8_t* id16, const std::uint8_t* key64);
  void setLocalKeyInfoStr(const std::string& idText, const std::string& keyText);
  void clrLocalKeyInfo();
  void setSymmetricKeyInfo(const std::uint8_t* id16);
  void setSymmetricKeyInfoStr(const std::string& idText);
  void clrSymmetricKeyInfo();
  void setTOTP(const std::uint8_t* id16);
  void setTOTPStr(const std::string& idText);
  void clrTOTP();
  void setCDFRegistrationId(const std::uint8_t* id32);
  void setCDFRegistrationIdStr(const std::string& idText);
  // Only when a registration is held (otherwise nothing, not even dirty).
  void clrCDFRegistrationId();

  // Readers: byte forms copy into the caller's buffer of the stated size.
  void getCDFRegistrationId(std::uint8_t out[32]) const;
  void getLocalKeyId(std::uint8_t out[16]) const;
  void getLocalKey(std::uint8_t out[64]) const;
  void getSymmetricKeyId(std::uint8_t out[16]) const;
  void getTOTPId(std::uint8_t out[16]) const;
  void getRoamingAuthKeyId(std::uint8_t out[16]) const;
  void getRoamingAuthKey(std::uint8_t out[64]) const;
  std::string getCDFRegistrationIdStr() const;
  std::string getLocalVerificationKeyIdStr() const;
  std::string getTOTPIdStr() const;
  std::string getSymmetricKeyIdString() const;
  std::string getRoamingAuthKeyIdString() const;
  std::string localKeyAsString() const;
  std::string roamingAuthKeyAsString() const;
  bool hasRoamingAuthKey() const;
  bool hasLocalKey() const;
  bool hasSymmetricKey() const;
  bool hasTOTP() const;
  bool hasCDFRegistration() const;

  // ---- firmware, pattern, persisted record (info) ----
  FirmwareVersion getFirmwareVersion() const;
  bool hasFirmwareVersion() const;
  // Stores the version, then (no lock held) reports it to the device database.
  void setFirmwareVersion(const std::string& version, std::int32_t basicVersionCode,
                          std::int32_t imageCompatibilityCode, std::int32_t kelobandVersion);
  std::string getPattern() const;
  void setPattern(const std::string& pattern);
  // The compact persisted record last built for this band; null after every change (dirty).
  Json::Value getSerialised() const;
  void setSerialised(const Json::Value& record);
  // The band's record of the provisions document (full false: kept until the band changes), or its
  // diagnostic record (full true: state, liveness, works, failures as well). `serialise` holds the
  // device lock across it.
  Json::Value& serialise(Json::Value& out, bool full);
  Json::Value& serialiseJson(Json::Value& out, bool full);
  // Logs the diagnostic record (debug), without the provision.
  void dump(const std::string& title);

  // ---- handle and flags (atomic; the setters take the leaf lock) ----
  int getHandle() const { return handle_.load(); }
  void setHandle(int handle);
  bool isProvisioned() const { return provisioned_.load(); }
  bool isDiscovered() const { return discovered_.load(); }
  bool isDiscoveredUnprovisioned() const { return discovered_.load() && !provisioned_.load(); }
  bool isProvisioning() const { return provisioning_.load() && !provisioned_.load(); }
  bool isProvisioningFlag() const { return provisioning_.load(); }
  bool isProvisionable() const { return provisionable_.load(); }
  void setProvisioned(bool provisioned);
  void setDiscovered(bool discovered);
  // Notes a discovery of the band (steady clock); answers whether it begins a sighting of the band
  // in provisioning: its first, or one after discoveries paused longer than kSightingPauseMs (the
  // time the communication library keeps a band "recently discovered").
  bool noteDiscovery();
  // The next discovery begins a sighting (the KEA started provisioning: a band already heard in
  // provisioning is sighted while it runs).
  void forgetDiscoveries() { discoveredAt_.store(-1); }
  static constexpr std::int64_t kSightingPauseMs = 15000;
  void setProvisionable(bool provisionable);
  void setProvisioning(bool provisioning) { provisioning_.store(provisioning); }
  void setBlockWork(bool block);
  int getRSSI() const { return RSSI_.load(); }
  double getRSSISmoothed() const { return RSSIsmoothed_.load(); }
  bool hasApproached() const { return hasApproached_.load(); }
  bool isClasped() const { return clasped_.load(); }

  // ---- presence and proximity (state: device lock) ----
  void updateRSSI(int rssi);
  // A scan of the band: the find or detection's flags, `clasped` its authenticated flag.
  void scanned(bool identified, bool strong, bool connectable, bool clasped);
  void setIdentified(bool strong);
  void setAnonymous(bool anonymous);
  bool isAnonymous() const;
  Present computePresent() const;
  Present getPresent() const;
  Found computeFound() const;
  ProximityEstimate getProximity() const;
  DeviceState getState() const;
  DeviceState getReportedDeviceState() const;
  void setReportedDeviceState(const DeviceState& state);
  // Whether the band's words were said at the handle it holds since it took it (kept by the database
  // under its lock): a band that takes a handle says them there anew, since the KEA knows a band by
  // its handle and may have heard other words there. A new handle clears it (setHandle).
  bool wordsSaidAtHandle() const { return wordsSaidAtHandle_.load(); }
  void setWordsSaidAtHandle() { wordsSaidAtHandle_.store(true); }
  void updateState();
  // Estimator value (0, 1, 2) to enumeration; another value logs and throws std::runtime_error.
  static ProximityEstimate translateProximityEstimate(int estimate);
  void setConnected(bool connected);
  // The band refused kRefusalsToLack fresh validations of this record's provision in a row. A
  // strong find, a validated connection or a new provision ends it. Meanwhile the band is found
  // "anonymous", is not validated, works that need the provision are refused or dropped
  // (ErrorText::provisionNotHeld) and the others are told (Work::bandLacksProvision).
  bool lacksProvision() const { return lacksProvision_.load(); }
  // The library stops treating the band as its own (a forget, a revocation): a connection it holds
  // or is opening is closed, since no unclasp at the bridge will; one already being closed is not
  // asked to close again.
  void letGoOfConnection();
  bool isConnected() const;
  bool canConnect() const;
  // An error event for the band. Any error but a time-out ends a validation under way: the next
  // one waits for the pause (pauseValidation) and the thread is woken. Takes the device lock,
  // then wakes the thread: call it with no device, work or controller lock held.
  void signalError(int code);
  bool isReportable() const;

  // ---- liveness (atomic; ages on the steady clock) ----
  void markLive();
  bool probablyLive() const;
  bool isLive() const;
  std::int64_t msSinceLive() const;
  // Takes the device lock: it ends a re-validation under way.
  void markAuthenticated();
  // `now` in steady-clock ms; below 1 stands for the current time.
  bool isAuthenticated(std::int64_t now) const;
  // Marks the database dirty (unless it terminates) and forgets the persisted record.
  void dirty(const std::string& file, int line, const std::string& function);
  // Calls `use` with the database unless it is terminating (false).
  static bool withDeviceManager(const std::function<void(DeviceManager&)>& use);

  // ---- snapshot ----
  RecentDeviceInfo stuffInfo() const;
  std::vector<std::string> getFailures() const;

  // ---- work queue (state: device lock) ----
  bool queueWork(std::shared_ptr<Work> work);
  bool queueControllerWork(const std::shared_ptr<Controller>& controller);
  // The caller holds the device lock.
  bool isStartable(const std::shared_ptr<Work>& work, bool ignoreScanningMode) const;
  std::shared_ptr<Work> findStartableWork(bool ignoreScanningMode);
  void cleanupQueue();
  std::vector<std::string> printQueue() const;
  bool hasQueuedWork() const;
  std::shared_ptr<Work> getActiveWork() const;
  // A launched work has not ended: its request went to the band and its answer is still awaited
  // (Work::awaitsBandsAnswer included).
  bool hasWorkUnderWay() const;
  // Moves this record's works to `other`, which now carries this band's handle; every work is
  // bound to `other` again (its events are then filtered on the new handle).
  void migrateWorkTo(const std::shared_ptr<Device>& other);

  // ---- device thread ----
  // Starts the device thread and the estimator's worker, unless they run already or quit was
  // triggered. False (logged) when the system refuses a thread: the band then stays without either
  // (its works wait as for a band not seen yet) and its next sighting a second or more later, or a
  // later call, tries again.
  bool start();
  // Starts them once the band is given a handle, that is when it is first seen: a provision read
  // from the document whose band never comes costs no thread. At once when it has a handle already.
  void startWhenSeen();
  bool isStarted() const { return started_.load(); }
  // Wakes the thread. Takes threadMutex_: call it with no device, work or controller lock held.
  void notify();
  // Test seam: one turn of the loop on the caller's thread, without waiting: cleans the queue,
  // runs the wait test and, when it lets the loop go on, one pass. Answers whether a pass ran.
  // Only for a record whose thread was never started.
  bool runOnePass();
  // The shaker's round for the band: re-validates it when its authentication window runs out, and
  // wakes its thread once the pause after a failed validation is over.
  void ensureStillAuthenticated(std::int64_t now);
  // Stops and joins the thread (it keeps joining after its 20 tries); at once for a thread never
  // started.
  void quitDeviceThread();
  // Ends the thread, then fails every queued work ("Kelo Band record was shut down").
  void clobber();

 private:
  std::string describe() const;  // handle "/" pid
  // Under the device lock: a queued work awaits the band's answer (Work::awaitsBandsAnswer).
  bool awaitsBandsAnswer() const;
  // At a sighting: starts again the threads the system refused, at most once a second.
  void retryStart();
  // A change of identity or keys under the leaf lock, then the dirty mark in the caller's name.
  template <typename Change>
  void changeInfo(const char* file, int line, const std::string& function, Change change) {
    {
      KELO_RANKED_LOCK(infoMutex_, LockRank::leaf, "");
      change();
    }
    dirty(file, line, function);
  }
  std::string workLabel(const std::shared_ptr<Work>& work) const;
  void scannedClasped(bool identified, bool strong, bool connectable);
  void scannedUnclasped(bool connectable);
  bool removeFromQueue(const std::shared_ptr<Work>& work);
  // Under the device lock: the works queued on a band that lacks its provision and take such a band
  // (a revocation) are told so.
  void tellWorksProvisionLacking();
  // Under the device lock: the band shows that it no longer holds the provision (`why` for the log).
  void markProvisionLacking(const std::string& why);
  // Under the device lock: a find of the band's provision. A strong one shows the provision held; a
  // weak one shows nothing of it.
  void noteFind(bool strong);
  // Under the device lock: asks the library to validate the band's provision (`why` for the log)
  // and answers whether a validation is now under way, `fresh` unless it is the retry of one that
  // timed out.
  bool validate(bool fresh, const char* why);
  // Under the device lock: what the finds showed of the provision no longer counts (a new provision,
  // or none).
  void forgetFinds();
  void launchWork(const std::shared_ptr<Work>& work);
  std::shared_ptr<Work> clobberActiveWork();
  void disconnect();
  void validateForWork();
  void run();
  bool waitTest();
  bool waitTestLocked();
  // signalError's work under the device lock; answers whether it ended a validation under way.
  bool signalErrorLocked(int code);
  bool pass();
  std::string pidLocked() const;
  // A validation failed or was refused: the next waits `pauseMs`; past that the device thread
  // looks at its work again, scan or not.
  void pauseValidation(std::int64_t now, std::int64_t pauseMs = kValidateRetryMs);
  // ensureStillAuthenticated's re-validation.
  void reauthenticateIfDue(std::int64_t now);
  bool validationPaused(std::int64_t now) const { return now < validateNotBefore_.load(); }

  // The band's connection as one instance of the communication library knows it: a validation
  // under way (for work, a re-validation, a reappearance), the connection, its closing. It ends
  // with that instance (the restart after the bridge goes, a new configure), whatever moment it
  // ended at: no event of it is coming, and the band heard again is validated afresh.
  struct Link {
    std::uint64_t instance = 0;  // kclInstance() it belongs to
    bool connecting = false;
    bool connected = false;
    bool disconnecting = false;
    bool reauthenticating = false;  // the validation under way is a re-validation
    bool validating = false;        // a validation under way, until its connection or first error
    bool freshValidation = false;   // and it was not retried after a time-out
  };
  // Under the device lock: the current instance's state, a former instance's dropped first.
  Link& link() const;

  // ---- members (declaration order is construction order) ----
  mutable std::recursive_mutex infoMutex_;  // leaf: identity, keys, firmware, pattern, record
  Json::Value serialised_;
  std::atomic<bool> clasped_{true};
  bool absent_ = true;
  bool connectableUpdated_ = false;
  bool connectable_ = false;
  mutable Link link_;  // device lock; only through link()
  bool holdOff_ = false;
  bool anonymous_ = false;
  bool identified_ = false;
  bool strong_ = false;
  bool verified_ = false;
  std::atomic<bool> provisionable_{true};
  DeviceState reportedState_;
  std::atomic<bool> wordsSaidAtHandle_{false};
  std::atomic<bool> blockWork_{false};
  std::atomic<bool> provisioning_{false};
  std::atomic<bool> discovered_{false};
  std::atomic<std::int64_t> discoveredAt_{-1};
  std::atomic<bool> provisioned_{false};
  std::uint8_t provisionId_[16] = {};
  kclFindTarget provision_{};
  std::string provisionString_;
  std::string pid_;
  // Steady-clock readings: a step of the wall clock moves no age.
  std::atomic<std::int64_t> liveAt_{kNeverHeard};
  std::atomic<std::int64_t> authenticatedAt_{0};
  // "Never authenticated" (or lost by unclasping), kept apart from the reading of authenticatedAt_.
  std::atomic<bool> everAuthenticated_{false};
  std::atomic<bool> lacksProvision_{false};
  int refusals_ = 0;                 // device lock; fresh validations refused in a row
  std::atomic<std::int64_t> validateNotBefore_{0};  // steady clock; see pauseValidation
  std::atomic<bool> retryValidation_{false};        // the device thread has yet to look after the pause
  std::unordered_set<std::string> knownProvisions_;
  std::vector<std::string> failures_;  // device lock; the newest kMaxFailures
  std::uint8_t roamingAuthVerificationKeyId_[16] = {};
  std::string roamingAuthVerificationKeyIdStr_;
  std::uint8_t roamingAuthVerificationKey_[64] = {};
  std::string roamingAuthVerificationKeyStr_;
  std::uint8_t localVerificationKeyId_[16] = {};
  std::string localVerificationKeyIdStr_;
  std::uint8_t localVerificationKey_[64] = {};
  std::string localVerificationKeyStr_;
  std::uint8_t symmetricKeyId_[16] = {};
  std::string symmetricKeyIdStr_;
  std::uint8_t TOTPId_[16] = {};
  std::string TOTPIdStr_;
  std::uint8_t CDFRegistrationId_[32] = {};
  std::string CDFRegistrationIdStr_;
  std::atomic<std::int32_t> handle_;
  FirmwareVersion firmwareVersion_;
  std::atomic<std::int32_t> RSSI_{0};
  const double smoothingFactor_ = kSmoothingFactor;
  std::atomic<double> RSSIsmoothed_{1.0};
  std::atomic<bool> hasApproached_{false};
  ProximityEstimate proximity_ = ProximityEstimate::notReady;
  std::unique_ptr<IProximityEstimator> estimator_;
  MedianThresholdEstimator* ownEstimator_ = nullptr;  // the one made here: start() starts its worker
  Present present_ = Present::no;
  std::string pattern_;
  std::int32_t workNumber_ = 0;
  std::vector<std::shared_ptr<Work>> workQueue_;
  std::shared_ptr<Work> activeWork_;
  mutable std::recursive_mutex mutex_;
  std::shared_ptr<Trigger> trigger_ = std::make_shared<Trigger>();
  std::mutex threadMutex_;
  std::condition_variable threadCV_;
  // The thread and the signal of its end, shared with the thread.
  struct ThreadEnd {
    std::mutex mutex;
    std::condition_variable cv;
    bool ended = false;
  };
  std::shared_ptr<ThreadEnd> threadEnded_;
  std::unique_ptr<std::thread> thread_;
  std::atomic<bool> started_{false};
  std::atomic<bool> startWhenSeen_{false};
  std::atomic<std::int64_t> startRefusedAtMs_{-1};  // steady clock of the last refused start
  std::mutex startMutex_;  // guards thread_ and threadEnded_ between start and quit
};

}  // namespace kelo
