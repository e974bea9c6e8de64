// kelo::DeviceManager: the device database ("DDB"), one per process, reached through `instance()`.
// It knows every provision the KEA stored (by pid) and every band the communication library reports
// (by handle), which handles are connected, which LED patterns the user confirmed, and how to reach
// the KEA's notification handler and persistence callbacks. It learns about bands from its
// "device-manager" event queue, drives provisioning itself, submits the controllers' works to the
// bands and keeps the provisions document saved.
//
// This declaration is shared by the real database (device_manager*.cpp, the object library
// kapi-ddb) and the tests' double (tests/api/fakes): the layers below it call only what is declared
// here, and each build links exactly one set of definitions (api/README.md).
//
// Life: made at library load with an empty KEA name and no thread; configured once with the
// persistence callbacks (its notifier, shaker and dirty-handler threads start); registers its event
// queue once the library runs; deleted by the facade's finish (the destructor shuts it down and
// waits for every thread that uses it); the facade's reset makes the next one.
//
// Locks: `mutex_` (recursive, rank database) comes after the facade's and before every band's,
// work's and controller's lock. Code holding a device, work or controller lock calls only the
// operations marked lock-free below. KEA code (notification and provisioning handlers, the
// persistence callbacks) never runs under the database lock.
#pragma once

#include <json/value.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "api/command/command.h"
#include "api/common/enumerations.h"
#include "api/common/error_texts.h"
#include "api/common/kcl_types.h"
#include "api/device-manager/notifier_queue.h"
#include "api/device/device_records.h"

namespace kelo {

class Controller;
class Device;
class Event;
class EventQueue;
class NotificationHandlerImpl;
class ProvisionAPIHandler;
class Runtime;
struct ProvisionRecord;

class DeviceManager : public std::enable_shared_from_this<DeviceManager>, public Command {
 public:
  using SaveCallback = std::function<void(Json::Value)>;
  using LoadCallback = std::function<void(Json::Value&)>;
  using PatternSet = std::unordered_set<std::string>;

  // The database's fixed waits. Test seam: tests shorten them instead of sleeping through them.
  struct Pauses {
    std::chrono::milliseconds shakerPeriod{250};
    std::chrono::milliseconds restartDelay{2000};      // before a restart after a general error
    std::chrono::milliseconds attachSettle{2000};      // a restart's library stays attached, then the restart ends
    std::chrono::milliseconds disconnectStep{25};      // clobber's disconnect loop, 200 steps at most
    std::chrono::milliseconds destructionWait{10000};  // for the threads that use the database
    std::chrono::milliseconds forgetDisconnectWait{15000};  // a forget's, for the connections it closes
  };
  static void setPauses(const Pauses& pauses);
  static Pauses pauses();

  // ---- the process-wide database ----
  // The database held for one use: while a copy lives, the database is not destroyed (its
  // destructor waits for every use after shutting the database down). A holder keeps it only for
  // the work at hand and never waits, while holding it, for what may be deleting a database: the
  // facade mutex (finish deletes it under that mutex), terminate, an unload.
  class Held {
   public:
    Held() = default;
    DeviceManager* get() const { return database_; }
    DeviceManager* operator->() const { return database_; }
    DeviceManager& operator*() const { return *database_; }
    explicit operator bool() const { return database_ != nullptr; }
    friend bool operator==(const Held& held, std::nullptr_t) { return held.database_ == nullptr; }

   private:
    friend class DeviceManager;
    Held(DeviceManager* database, std::shared_ptr<void> use) : database_(database), use_(std::move(use)) {}
    DeviceManager* database_ = nullptr;
    std::shared_ptr<void> use_;  // the use, ended with the last copy
  };
  // The database, made on first use (empty name, bands started on load), held for the caller's
  // use; empty while one is deleted or terminating, so that nothing makes a second one during a
  // shut-down (callers skip their work).
  static Held instance();
  // Makes a database (registered with the runtime when the library runs) and clears the
  // terminating and destroyed flags; `instance()` stores it.
  static DeviceManager* make(std::string name, bool startDevicesOnLoad);
  // The facade's finish: deletes the database, when one exists (its destructor shuts it down and
  // waits for the uses still held). `instance()` hands it out no more from the start. Answers
  // whether there was one.
  static bool deleteInstance();
  // Test seam: runs on the caller's thread each time `instance()` hands a database out, before
  // the caller can use it (empty: nothing runs).
  static void setHandOutHook(std::function<void()> hook);
  // Test seam: runs on the thread that forgets a band's revoked provision, the database in hand,
  // before it takes the database's lock (empty: nothing runs).
  static void setForgetHook(std::function<void()> hook);
  // Test seam: runs on the database's event thread once it has handled a find of a provision, no
  // lock held, before it takes up the next event (the same advertisement's detection).
  static void setFoundHook(std::function<void()> hook);
  // Test seam: runs on the thread that loads the provisions document (loadDeviceDB) once it has read
  // the document and made its bands, no lock held, before they replace the database's.
  static void setLoadHook(std::function<void()> hook);
  // Set while a database shuts down (clobber); cleared by make and by Kelo::RESET_API.
  static std::atomic<bool> terminating_;
  // Set when a database's destructor has completed; cleared by make.
  static std::atomic<bool> destroyed_;
  // The firmware-version work stays off.
  static constexpr bool firmwareVersionSwitch() { return false; }

  explicit DeviceManager(std::string name);
  ~DeviceManager() override;

  std::string commandName() const override { return "DeviceManager"; }
  bool execute() override { return true; }

  // ---- configuration and life ----
  // Once per database: stores the name and callbacks, loads the document (saving stays disabled),
  // starts the dirty-handler, notifier and shaker threads. A second call is refused (false,
  // GeneralError::DDBCannotBeReconfigured).
  bool configureDeviceManager(std::string keaName, SaveCallback save, LoadCallback load);
  bool isConfigured() const;
  // Saving allowed (the facade's init, after its load of the document), and the document saved. The
  // database holds the document configure was given from here on: the updates waiting for it go on.
  void enableSave();
  // Configure returned. When it loaded no document into this database (enableSave never came), none
  // will come: the updates waiting for one, and those that come later, are refused (kNoDocument).
  void configureReturned();
  // How a wait for the document configure was given ends.
  enum class DocumentWait { loaded, notLoadedYet, none, shuttingDown };
  // Put takes requests before configure's load of the document, which replaces what the database
  // holds: until enableSave, a pid of the KEA's document is not known here yet, and a request that
  // names one waits for the document, at most `bound` from the call. It ends loaded, notLoadedYet
  // (the bound ran out), none (configureReturned without a document) or shuttingDown.
  DocumentWait awaitDocument(std::chrono::milliseconds bound);
  // Whether a request that needs the document would wait for it now (awaitDocument would not end at
  // once). Never waits.
  bool documentAwaited();
  // The library started (the facade holds its runtime): registers the "device-manager" event queue.
  void notifyInited();
  // Registers the event queue with the facade's runtime once, and the restart hook. A library-wide
  // error the runtime fanned out before (the library failed as it attached) is taken in as any other.
  void eventConsumer();
  void setupAcceptor();
  std::string getKeaName();
  void setStartDevicesOnLoad(bool start);
  // The database's notification handler, made on first use; empty while shutting down.
  std::shared_ptr<NotificationHandlerImpl> getNotificationHandler();
  // The provisioning handler, made on first use.
  std::shared_ptr<ProvisionAPIHandler> getProvisionAPIHandler();
  std::shared_ptr<ProvisionAPIHandler> getProvisionHandlerPtr();
  // Stops a running scan, starts finding every known provision (with detection), then discovery.
  void startBackgroundActivity();
  // The shut-down's first step, while the library's events still flow and nothing new starts on a
  // band (Kelo::isShuttingDown): waits, at most `bound`, until every provision asked of a band and
  // every launched work has its answer (filed, saved, replied). False when some were still
  // unanswered at the bound; those are cut by the shut-down.
  bool waitForWorkSent(std::chrono::milliseconds bound);
  // Terminate's one bound for all it waits for from the bands, their answers and then their
  // disconnection: the shut-down's disconnection ends by `deadline` whatever is left (the library's
  // finish cuts it). Without one, the disconnection waits at most 200 disconnect steps.
  void bandsAnswerBy(std::int64_t deadlineMs);  // a clock::steadyMs reading
  // Shuts the database down: threads stopped (the last change saved first), bands clobbered,
  // connected handles disconnected within a bounded delay.
  void clobber();
  // One cycle of the shaker thread at steady time `now` (also a test seam): every band renews its
  // authentication when due and reports its state changes; the agreements of bands gone end.
  void shakerCycle(std::int64_t now);

  // ---- lock-free: callable while holding a device, work or controller lock ----
  // Persisted data changed: the dirty-handler saves the document.
  void dirty(const std::string& file, int line, const std::string& function);
  // The band learnt its firmware version: reported to the KEA.
  void deviceHasFirmwareVersion(std::shared_ptr<Device> device);
  // A work's progress text with its request's tracking context, for the KEA's tracking handler.
  void notifyTrackingEvent(Json::Value context, std::string text);
  // The band answered its revocation (confirmed it, or refused or stayed silent): on a thread of its
  // own, since the caller holds a work's lock, the provision is forgotten here as a forget of the
  // KEA's is, then `ended` learns whether it was (false: the library shut down first, the pid stays
  // in the last document). Answers false, `ended` never called, when the system refuses the thread.
  bool provisionIsRevoked(std::string pid, bool confirmedByBand, std::function<void(bool forgotten)> ended);
  void setLocalKeyAlgorithm(LocalKeyAlgorithm algorithm);
  LocalKeyAlgorithm getLocalKeyAlgorithm() const;

  // ---- registry (under the database lock) ----
  // Pids are compared lower-cased; a 16-byte pid is taken as its hex text.
  bool hasProvisionID(std::string pid);
  bool hasProvisionID(const std::uint8_t* pid16);
  bool hasHandle(int handle);
  bool isHandleConnected(int handle);
  std::shared_ptr<Device> byProvisionID(std::string pid);
  std::shared_ptr<Device> byProvisionID(const std::uint8_t* pid16);
  std::shared_ptr<Device> byHandle(int handle);
  // Marks the band at the handle as heard from now.
  void live(int handle);
  unsigned numProvisionedDevices();
  unsigned numActiveDevices();
  unsigned numConnectedDevices();
  unsigned numDiscovered();
  unsigned numDevicesEnabledForRoamingAuth();
  unsigned numDevicesEnabledForLocalSign();
  unsigned numDevicesWithSymmetricKeys();

  // ---- snapshots ----
  RecentDeviceInfo getRecentDeviceInfo(std::string pid);
  RecentDeviceInfo getRecentDeviceInfo(int handle);
  // Every reportable band, sorted by handle.
  std::vector<RecentDeviceInfo> getRecentDeviceInfo();
  // Every provisioned band by its pid, in pid order.
  std::map<std::string, RecentDeviceInfo> getProvisionedDeviceInfo();
  RecentDeviceInfo makeRecentDeviceInfo(const std::shared_ptr<Device>& device);
  static RecentDeviceInfo emptyRecentDeviceInfo();

  // ---- diagnostics ----
  void listDeviceUse(std::string title);
  void dump(std::string file, std::string function, int line, std::string message, bool toConsole);
  // The diagnostic state document (provisions shown by pid, never their keys).
  Json::Value& stateToJSON(Json::Value& state);

  // ---- work submission ----
  // Queues the controller's work on its band (by pid, else by handle) or refuses the controller.
  void submit(std::shared_ptr<Controller> controller);

  // ---- band events (the "device-manager" queue's consumer thread) ----
  // The library instance that sent the event being handled.
  std::uint64_t handledEventInstance() const { return handledInstance_; }
  void deviceDiscovered(int handle, int rssi);
  // A connection at the handle (an agreement's, or a validation's once credited); false when no band
  // holds it.
  bool connectHandle(int handle);
  // The band proved the pid on a connection at the handle: the band filed there is credited (as
  // connectHandle) only when it holds that pid. Any other (none, a band known only from a detection,
  // one filed under another pid since the validation started) is not: false.
  bool connectValidated(int handle, const std::uint8_t* pid16);
  void notifyDisconnectedHandle(int handle);
  void foundDevice(const KclFindData& find);
  void foundDevice(int handle, const std::uint8_t* pid16, int rssi, bool strong, bool connectable,
                   bool authenticated);
  // The database lock is held.
  void foundDeviceWork(int handle, std::string pid, int rssi, bool strong, bool connectable,
                       bool authenticated);
  // Files the pid's band under the handle: the handle is set first, then the works of a record
  // filed there move to it.
  void changeProvisionedDeviceHandle(std::string pid, int handle, int rssi, bool strong, bool connectable);
  // Under the lock: the band at `handle`, not yet provisioned, is taking a provision: agreeing,
  // showing its pattern, or asked for the provision (its answer may be on its way).
  bool beingProvisionedLocked(int handle, const Device& band) const;
  void detectedDevice(int handle, int rssi, bool connectable, bool authenticated);
  // Recomputes the band's state and reports what changed, in one hold of the database lock. Only the
  // band filed at its handle reports a change (the KEA knows a band by its handle): one without a
  // handle reports none, and its words wait for its next one. A band that took its handle says all
  // three words there at its first update, changed or not: the KEA's side reports each from the word
  // it last told at that handle (Dispatcher).
  void updateDevice(std::shared_ptr<Device> device);
  // Runs `job` on the notifier at this point of the order of the notifications (every notification
  // fired before the call is handled before it, every one fired after, after it), given every band
  // filed at its handle, with the words it said there so far; waits for it to run, however long the
  // notifier takes to reach it (its jobs never wait for anything). False, and `job` never runs, when
  // the notifier does not run (before configure, while the database shuts down) or stops before it
  // reaches the job.
  bool runInNotificationOrder(std::function<void(const std::vector<BandWordsAt>&)> job);

  // ---- errors and recovery ----
  // A library-wide error code of the library's `instance` (the event's kclInstance()), called with
  // no database lock held. Each instance's failure is taken in once, its first error: reported
  // (codes 2, 3, 4; every loss once), then, for the attached library, a restart starts; for a
  // restart's attempt, that attempt has failed (its report follows this one). Later errors of an
  // instance are only logged.
  void signalGeneralError(int code, std::uint64_t instance);
  // The library's `instance` reported itself initialised (its handshake with the bridge came): a
  // failure of it from then on is a loss. One that fails before is a start that failed: a restart's
  // attempt that failed, told as such, not a new loss.
  void libraryAttached(std::uint64_t instance);
  // Passes a general error to the KEA's notification handler.
  void signalGeneralError(GeneralError error);
  void signalError(int handle, int code);
  // The runtime's restart hook, between the library's finish and its next start: every band is
  // reported lost (those heard through an attempt that failed again too) and loses its handle, the
  // handle and connected sets empty, bands known only by handle go.
  void forgetHandles();

  // ---- provisioning ----
  void agreedDevice(int handle, std::string pattern);
  // The user's answer for a pattern; an empty pattern is a rejection, any other text that is not
  // five "+"/"-" characters is ignored.
  void setUserPattern(std::string pattern, bool accepted);
  void resetUserPattern(std::string pattern);
  std::uint64_t countUserPattern(std::string pattern);
  // Drops every confirmation (the KEA stopped provisioning).
  void clearUserPatterns();
  // The KEA started provisioning: the patterns bands still show from before are reported, since no
  // new agreement brings them.
  void provisioningStarted();
  // The KEA stopped provisioning: its confirmations go, and each band showing a pattern is let go
  // as a rejected one is (left connected, it stays in provision mode and refuses a new start).
  void provisioningStopped();
  // A scan of the band at `handle` shows it out of provisioning (its advertisement lacks the
  // provisioning flag): unless the library is agreeing with it or provisioning it, it is no longer
  // "discovered", and its next discovery is a new sighting.
  void advertisedOutOfProvisioning(int handle);
  // The shaker's look at the patterns shown: a band that shows one but is no longer live
  // (unclasped, or not heard for a minute) can no longer be provisioned. Its agreement ends as a
  // rejected one does and the KEA's "patterns" report follows without its pattern.
  void endAgreementsOfBandsGone();
  void printUserPattern(std::string title, std::string prefix, bool toStandardOutput);
  void provisionDevices();
  void deviceProvisioned(int handle, const kclFindTarget& provision);
  static bool isPatternText(const std::string& pattern);
  // "+" for a lit LED, "-" for a dark one, LEDs 0 to 4.
  static std::string patternFromLeds(const std::int32_t* leds);

  // ---- the provisions document ----
  void startDirtyHandler();
  // The document: {"devices": [], "provisions": {pid: record, ...}} ("provisions" only when a band
  // is provisioned).
  void deviceDBToJSON(Json::Value& document);
  // The document and its compact text; empty text and an untouched value while terminating.
  std::string deviceDBToString(Json::Value& document);
  // Drops every band and files those of the document the load callback gives, in one step under the
  // lock; the document is read and its bands made before, without it. Configure's load, the one load
  // of a database, before anything can write to it. A document the reader refuses
  // (api/device-manager/provisions_document.h) is refused whole: nothing changes (false, the reason
  // logged).
  bool loadDeviceDB(std::string reason);
  // Files one band per record, or updates in place the band filed under its pid. Refused whole
  // (false) as loadDeviceDB, or when the provisions would then be more than the library carries.
  bool loadDeviceFromJson(const Json::Value& document);
  // {pid: false} forgets the provision here, {pid: true} is ignored, {pid: record} restores it (the
  // record must carry its provision). Forgets are done before the call returns, under the lock the
  // documents are built under, so a forget answered as done is missing from the next one. An update
  // the reader refuses, one that would leave more provisions than the library carries (counting
  // those being provisioned to bands), or one made once the shut-down has built its last document
  // (kShuttingDown), is refused whole (false, the reason in `refusal`).
  // `timeLeft` is what is left of the request's time limit, when a request is behind the call (zero:
  // none left); it bounds both waits below.
  // Until the database holds the document configure was given (enableSave), an update waits for it,
  // at most `timeLeft` (without one, not at all): applied before, it would be dropped by configure's
  // load of the document. It is refused when the wait runs out (kDocumentNotLoadedYet), when
  // configure returned without loading a document (kNoDocument), and when the database shuts down
  // meanwhile.
  // After a forget it returns once the library holds no connection to the bands forgotten (at most
  // Pauses::forgetDisconnectWait, never past `timeLeft`, no longer once the library shuts down:
  // libraryShutsDown), and once the notifier has handled every
  // notification fired up to the forget (its "provision" notification included): what the KEA's
  // side tells of the pid before the forget goes out before the reply.
  bool updateProvisions(Json::Value update);
  bool updateProvisions(Json::Value update, ErrorMessage& refusal,
                        std::optional<std::chrono::milliseconds> timeLeft = std::nullopt);
  // The same, the refusal read as text.
  bool updateProvisions(Json::Value update, std::string& refusal,
                        std::optional<std::chrono::milliseconds> timeLeft = std::nullopt);
  // The refusal of a change that could no longer reach a document.
  static constexpr const char* kShuttingDown = tableText(ErrorText::libraryShuttingDown);
  // The refusals of a change made before the database holds the document configure was given.
  static constexpr const char* kDocumentNotLoadedYet = tableText(ErrorText::documentNotLoadedYet);
  static constexpr const char* kNoDocument = tableText(ErrorText::noDocument);
  // Whether `refusal` is one of those three: the update was sound, but no document would hold it.
  static bool noDocumentHoldsIt(const std::string& refusal) {
    return refusal == kShuttingDown || refusal == kDocumentNotLoadedYet || refusal == kNoDocument;
  }
  // Pids are kept and compared lower-cased.
  static std::string normalisePid(std::string pid);
  void currentProvisionsSafe(Json::Value& out);

 private:
  class Lifeline;
  using Lock = std::recursive_mutex;

  // Thread bodies.
  void shakerThread();
  void notifierThread();
  void dirtyHandlerThread();
  void restartThread();
  // Every band the library reports is taken as unclasped: the KEA hears each lost.
  void reportBandsLost();
  // The library shuts down (the facade finishes, the runtime quits, this database terminates): a
  // general error then starts no restart, and a restart under way ends without reporting a failure.
  bool libraryShutsDown() const;
  static void runForgetHook();
  static void runLoadHook();
  // Under the lock: the pid leaves the registry, the KEA hears of it and the database is marked
  // dirty, so the next document lacks it; `band` is the band that held it. Nothing changes once
  // the shut-down has built its last document (closed).
  enum class Forgot { forgotten, notHeld, closed };
  Forgot forgetLocked(const std::string& pid, bool confirmedByBand, std::shared_ptr<Device>& band);
  // The band forgotten drops the provision and its connection, and is reported lost (the lock may be
  // held).
  void releaseForgotten(const std::shared_ptr<Device>& band, const std::string& pid);
  // With no lock held: the bands forgotten for good end and background activity restarts without
  // them.
  void afterForget();
  // updateProvisions under the database lock; true when something was forgotten. The handles of
  // the bands forgotten go to `released`.
  bool applyProvisionsUpdate(Json::Value update, ErrorMessage& refusal, bool& forgot, std::vector<int>& released);
  // awaitDocument for an update: false, with the refusal, when the database does not hold the
  // document.
  bool waitForDocument(std::chrono::milliseconds bound, ErrorMessage& refusal);
  void handleEvent(Event* event);
  // Under the lock: registers the "device-manager" queue with the runtime; false when refused.
  bool registerEventQueue(const std::shared_ptr<Runtime>& runtime);
  // The restart's steps (Runtime::RestartSteps), each deciding on restart_ under the lock
  // signalGeneralError decides under. An attempt starts the library `instance`.
  void attemptStarting(std::uint64_t instance);
  // The attempt's library reported itself initialised: true, and the restart is over, once it stayed
  // attached for Pauses::attachSettle; false as soon as its failure is taken in or it stops running.
  bool attemptStayedAttached();
  // The attempt failed: its library's error, when it failed, is taken in first (waited for), then the
  // attempt's failure is reported.
  void attemptFailed();
  // Waits until `done()` (called under the database lock), the library shuts down, or the steady
  // clock reaches `deadlineMs`; answers `done()`. Woken by the errors taken in and by clobber.
  bool waitForRestart(std::int64_t deadlineMs, const std::function<bool()>& done);
  void wakeRestart();
  // Builds and hands the document to onSave_ (never a null one); the caller is the only saver.
  void save();
  // Waits `pause` unless `stop` answers true first (woken at shut-down); true when it waited it out.
  bool waitStop(std::chrono::milliseconds pause, const std::function<bool()>& stop);
  // The dirty-handler, notifier and shaker; false (logged) when the system refuses one of them,
  // after those that started ended again.
  bool startThreads();
  void stopThreads();
  // Ends and joins the notifier, if it runs.
  void stopNotifier();
  void disconnectAll();
  // Under the lock: the pass over the connected handles; bands to disconnect and the patterns to
  // report are returned to the caller, who acts after releasing the lock.
  struct ProvisioningPass {
    bool provisioned = false;
    std::shared_ptr<PatternSet> unconfirmed = std::make_shared<PatternSet>();
    std::vector<std::pair<int, std::string>> refused;  // handle, pattern: disconnected
  };
  ProvisioningPass provisionDevicesLocked();
  ProvisioningPass userPatternLocked(const std::string& pattern, bool accepted);
  // Ends a band's agreement connection: its pattern, provisioning and discovery go. Answers whether
  // the library took the disconnection (`why` names the cause in the log).
  bool endAgreementLocked(int handle, Device& band, const char* why);
  void reportPass(const ProvisioningPass& pass);
  // The connected handles in ascending order.
  std::vector<int> connectedHandlesLocked() const;
  // A band dropped from the registry for good is clobbered after the lock is released.
  void retire(std::shared_ptr<Device> device);
  void reapRetired();
  std::shared_ptr<NotificationHandlerImpl> handler() const;
  // Under the lock: the band is the one filed at its handle, the band the KEA knows by that handle.
  bool filedAtHandleLocked(const Device& band) const;
  // Under the lock: the band, filed at `handle`, is heard there. Each other handle the band last said
  // its words at (saidAt_: under one of its pids, its own or another it was found under at one
  // handle), and that no band holds now, is told the band went: its first words, with no pid. A KEA
  // that lists bands by tid so never lists one band at two. A loss itself says nothing: the band
  // heard again does.
  void leaveHandlesSaidBefore(const Device& band, int handle);
  // Under the lock: the band filed at `handle` said `words` there (saidAt_), `anew` the first time
  // since it took the handle.
  void noteWordsSaid(const Device& band, int handle, const BandWords& words, bool anew);
  // Under the lock: files the records' bands (the database is marked dirty once).
  void fileRecord(const ProvisionRecord& record);
  void fileRecords(const std::vector<ProvisionRecord>& records);
  // Under the lock: how many provisions the next document could hold with `added` filed: those held,
  // those asked of bands and not yet answered (each answer is filed), and the records added. Every
  // check of kMaxProvisions uses it.
  std::size_t provisionsAfter(const std::vector<ProvisionRecord>& added);
  // Under the lock: the provisions asked of bands and not yet answered. A handle no longer connected
  // gets no answer filed (deviceProvisioned), so its request no longer counts.
  std::size_t provisionsAskedLocked();
  // Under the lock: the provisions asked of bands and the launched works still unanswered.
  std::size_t unansweredLocked(std::size_t& works);

  // ---- members, in the order of the database's layout ----
  std::atomic<bool> shuttingDown_{false};
  // bandsAnswerBy's deadline (a clock::steadyMs reading); kNoBandsDeadline when none was set.
  static constexpr std::int64_t kNoBandsDeadline = std::numeric_limits<std::int64_t>::min();
  std::atomic<std::int64_t> bandsDeadline_{kNoBandsDeadline};
  bool behaviourAdded_ = false;
  std::atomic<bool> isConfigured_{false};
  bool configuring_ = false;  // under the lock: configureDeviceManager is loading the document
  std::string keaName_;
  std::unordered_map<std::string, std::shared_ptr<Device>> devicesByPid;
  std::unordered_map<int, std::shared_ptr<Device>> handles_;
  std::unordered_set<int> connectedDevicesHandles_;
  std::unordered_set<int> handlesNeedingWork_;
  std::unordered_set<std::string> connectedDevicesPids_;
  std::atomic<bool> stopShaker_{true};
  std::atomic<bool> stopNotifier_{true};
  std::thread* shakerThread_ = nullptr;
  std::promise<void> shakerDone_;
  std::thread* notifier_ = nullptr;
  std::atomic<bool> saveEnabled_{true};
  SaveCallback onSave_ = [](Json::Value) {};
  LoadCallback onLoad_ = [](Json::Value& value) { value.clear(); };
  std::atomic<int> localKeyAlgorithm{static_cast<int>(LocalKeyAlgorithm::NIST256P)};
  bool startDevicesOnLoad = true;
  std::shared_ptr<NotificationHandlerImpl> notificationHandler_;  // atomic load/store off-lock
  NotifierQueue notifierQueue_{192};
  std::shared_ptr<ProvisionAPIHandler> provisionHandler_;
  std::multiset<std::string> userPatterns;
  std::shared_ptr<EventQueue> eventQueue_;
  mutable Lock mutex_;
  std::atomic<std::thread*> dirtyHandler_{nullptr};
  std::atomic<bool> dirtyHandlerRunning_{false};
  std::atomic<bool> dirty_{false};
  std::atomic<bool> quitDirtyHandler_{false};
  std::mutex notifyDirtyM_;
  std::condition_variable notifyDirtyCV_;
  // The library's life as the restart follows it, under mutex_: attached (no restart under way;
  // `instance` is the library the database listens to), pausing (a restart waits before its next
  // attempt) or attempting (a restart's attempt runs the library `instance`). `heard` is the newest
  // instance whose failure was taken in (kclInstance() numbering): each is taken in once. `attached`
  // is the newest instance that reported itself initialised.
  struct Restart {
    enum class Phase { attached, pausing, attempting };
    Phase phase = Phase::attached;
    std::uint64_t instance = 0;
    std::uint64_t heard = 0;
    std::uint64_t attached = 0;
    bool lost() const { return heard >= instance; }
  };
  Restart restart_;
  // The instance of the event the "device-manager" consumer is handling; that thread's own.
  std::uint64_t handledInstance_ = 0;

  // Beyond the layout: the wake-up of the shaker's and the restart's waits (at shut-down, and when
  // a failure is taken in), the threads that must end before the database goes, the bands waiting
  // to be clobbered, and the provisions asked of bands.
  std::mutex stopM_;
  std::condition_variable stopCV_;
  std::shared_ptr<Lifeline> lifeline_;
  std::vector<std::shared_ptr<Device>> retired_;  // under mutex_
  // Handles whose band accepted a provision request (kclProvision) not yet answered: kept until the
  // provision, an error or the disconnection of the handle, or until the handles are forgotten;
  // under mutex_.
  std::unordered_set<int> provisionsAsked_;
  // By handle, the band that last said its words there, as the KEA knows it: the pids its words
  // named or it was found under beside them, and its last words there. Kept apart from the bands'
  // records, which a forget, a restore or a loss may end or replace while the KEA still lists the
  // band at that tid; left once the tid was told the band went (leaveHandlesSaidBefore). Under
  // mutex_.
  struct WordsSaid {
    std::vector<std::string> pids;
    BandWords words;
  };
  std::map<int, WordsSaid> saidAt_;
  // Set, under mutex_, once the shut-down takes the last document: no change is made after it.
  bool documentClosed_ = false;
  // Whether the database holds the document configure was given; under documentM_, whose
  // condition wakes the requests waiting for it (also at shut-down).
  enum class DocumentLoad { awaited, loaded, none };
  DocumentLoad documentLoad_ = DocumentLoad::awaited;
  std::mutex documentM_;
  std::condition_variable documentCV_;
};

}  // namespace kelo
