/*
 * Keeps one process-wide state behind a single mutex: the fake_ddb functions script and read it
 * for the tests, while the kelo::DeviceManager members answer from it and record their calls in
 * it. The mutex is not recursive, so a function holding it must not call another that takes it.
 * Callbacks, controllers and bands are therefore called only after what they need has been copied
 * or swapped out and the lock released. A test calls `reset()` first, adds bands and canned
 * answers, runs the code under test, then reads the records.
 */
#include "fake_device_manager.h"

#include <condition_variable>
#include <mutex>
#include <utility>

#include "api/common/log.h"
#include "api/controller/controller.h"
#include "api/device/device.h"
#include "recent_records.h"

namespace kelo {

std::atomic<bool> DeviceManager::terminating_{false};
std::atomic<bool> DeviceManager::destroyed_{false};

}  // namespace kelo

namespace fake_ddb {
namespace {

// The mutex guards every field except `algorithm`, which is atomic and read without it. `cv` is
// signalled only when a general error is recorded, so waiting on it for another field would not
// wake.
struct State {
  std::mutex mutex;
  std::condition_variable cv;
  // Owned here as a raw pointer: `instance()` creates the object on demand and `destroyInstance()`
  // deletes it.
  kelo::DeviceManager* instance = nullptr;
  int backgroundCalls = 0;
  std::vector<kelo::GeneralError> errors;
  std::function<void(kelo::GeneralError)> reaction;
  std::vector<kelo::RecentDeviceInfo> recent;
  std::map<std::string, kelo::RecentDeviceInfo> provisioned;
  std::vector<kelo::BandWordsAt> bandWords;
  std::function<void()> afterOrderedJob;
  std::vector<DirtyCall> dirty;
  std::vector<std::shared_ptr<kelo::Device>> firmware;
  std::vector<std::pair<Json::Value, std::string>> tracking;
  // One band may stand in both maps, and each entry holds a strong reference, so a band lives at
  // least until it is removed or the state is reset.
  std::map<std::string, std::shared_ptr<kelo::Device>> byPid;
  std::map<int, std::shared_ptr<kelo::Device>> byHandle;
  std::vector<std::pair<std::string, bool>> revoked;
  bool revocationThreadsRefused = false;
  bool forgetAfterShutDown = false;
  bool holdForgets = false;
  std::vector<std::function<void()>> heldForgets;  // each ends one held forget
  int submits = 0;
  std::atomic<kelo::LocalKeyAlgorithm> algorithm{kelo::LocalKeyAlgorithm::NIST256P};
  std::string keaName;
  std::vector<Json::Value> updates;
  bool updatesAccepted = true;
};

State& state() {
  static State* const s = new State;  // never destroyed: detached threads may call in at exit
  return *s;
}

}  // namespace

// The flag is set and the pointer cleared under the lock that `instance()` also takes, so a
// concurrent caller gets either the old object or an empty handle, never a fresh database in the
// middle of the shutdown. With no instance it still sets the flag, and deleting null does nothing.
void destroyInstance() {
  kelo::DeviceManager* doomed = nullptr;
  {
    std::lock_guard<std::mutex> lock(state().mutex);
    kelo::DeviceManager::terminating_.store(true);
    doomed = state().instance;
    state().instance = nullptr;
  }
  delete doomed;
}

void reset() {
  // Must come before the lock below, because it takes the same non-recursive mutex itself.
  destroyInstance();
  // While this flag is set `instance()` returns before it reaches the constructor, so the
  // constructor's own clearing of the flag could not reopen the database.
  kelo::DeviceManager::terminating_.store(false);
  std::vector<std::shared_ptr<kelo::Device>> firmware;  // bands let go after the fake's lock
  std::map<std::string, std::shared_ptr<kelo::Device>> byPid;
  std::map<int, std::shared_ptr<kelo::Device>> byHandle;
  std::vector<std::function<void()>> held;  // dropped unrun
  // Declared after the four containers so that it is destroyed before them: the mutex is free
  // again by the time the last references to bands and the held callbacks go, and their
  // destructors may call into the fake.
  std::lock_guard<std::mutex> lock(state().mutex);
  held.swap(state().heldForgets);
  state().holdForgets = false;
  firmware.swap(state().firmware);
  byPid.swap(state().byPid);
  byHandle.swap(state().byHandle);
  state().revoked.clear();
  state().revocationThreadsRefused = false;
  state().forgetAfterShutDown = false;
  state().submits = 0;
  state().algorithm.store(kelo::LocalKeyAlgorithm::NIST256P);
  state().backgroundCalls = 0;
  state().errors.clear();
  state().reaction = nullptr;
  state().recent.clear();
  state().provisioned.clear();
  state().bandWords.clear();
  state().afterOrderedJob = nullptr;
  state().dirty.clear();
  state().tracking.clear();
  state().keaName.clear();
  state().updates.clear();
  state().updatesAccepted = true;
}

bool hasInstance() {
  std::lock_guard<std::mutex> lock(state().mutex);
  return state().instance != nullptr;
}

int startBackgroundActivityCalls() {
  std::lock_guard<std::mutex> lock(state().mutex);
  return state().backgroundCalls;
}

std::vector<kelo::GeneralError> generalErrors() {
  std::lock_guard<std::mutex> lock(state().mutex);
  return state().errors;
}

bool waitForGeneralErrors(std::size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(state().mutex);
  // The predicate is tested first, so errors signalled before the call count too and `n` = 0
  // returns true at once. On timeout the result is the predicate's last value.
  return state().cv.wait_for(lock, timeout, [n] { return state().errors.size() >= n; });
}

void onGeneralError(std::function<void(kelo::GeneralError)> reaction) {
  std::lock_guard<std::mutex> lock(state().mutex);
  state().reaction = std::move(reaction);
}

std::vector<DirtyCall> dirtyCalls() {
  std::lock_guard<std::mutex> lock(state().mutex);
  return state().dirty;
}

std::vector<std::shared_ptr<kelo::Device>> firmwareReports() {
  std::lock_guard<std::mutex> lock(state().mutex);
  return state().firmware;
}

std::vector<std::pair<Json::Value, std::string>> trackingEvents() {
  std::lock_guard<std::mutex> lock(state().mutex);
  return state().tracking;
}

void addBand(std::shared_ptr<kelo::Device> band) {
  // The band, which must not be null, is asked for its keys before the lock is taken, so its code
  // never runs under the fake's mutex. The keys are a snapshot: a band whose pid or handle changes
  // later stays filed under the old ones until it is added again.
  const std::string pid = band->getPid();
  const int handle = band->getHandle();
  std::lock_guard<std::mutex> lock(state().mutex);
  // A band with an empty pid and a negative handle is not filed at all. Handle 0 counts as valid,
  // and a later band with the same key replaces the earlier one.
  if (!pid.empty()) state().byPid[pid] = band;
  if (handle >= 0) state().byHandle[handle] = band;
}

// Searches by identity rather than by key, so a band is found even if its pid or handle has
// changed since `addBand`. An unknown band changes nothing.
void removeBand(const std::shared_ptr<kelo::Device>& band) {
  std::vector<std::shared_ptr<kelo::Device>> gone;  // let go after the fake's lock
  std::lock_guard<std::mutex> lock(state().mutex);
  for (auto it = state().byPid.begin(); it != state().byPid.end();) {
    if (it->second == band) {
      gone.push_back(it->second);
      // Erasing invalidates the iterator, so the loop goes on from the one `erase` returns and
      // advances by itself only when nothing was erased.
      it = state().byPid.erase(it);
    } else {
      ++it;
    }
  }
  for (auto it = state().byHandle.begin(); it != state().byHandle.end();) {
    if (it->second == band) {
      gone.push_back(it->second);
      it = state().byHandle.erase(it);
    } else {
      ++it;
    }
  }
}

std::vector<std::pair<std::string, bool>> revokedProvisions() {
  std::lock_guard<std::mutex> lock(state().mutex);
  return state().revoked;
}

void refuseRevocationThreads(bool refused) {
  std::lock_guard<std::mutex> lock(state().mutex);
  state().revocationThreadsRefused = refused;
}

void forgetAfterShutDown(bool closed) {
  std::lock_guard<std::mutex> lock(state().mutex);
  state().forgetAfterShutDown = closed;
}

// Affects later calls only: switching it off does not end the forgets already held, which wait for
// `releaseHeldForgets()`.
void holdForgets(bool hold) {
  std::lock_guard<std::mutex> lock(state().mutex);
  state().holdForgets = hold;
}

int releaseHeldForgets() {
  std::vector<std::function<void()>> held;
  {
    std::lock_guard<std::mutex> lock(state().mutex);
    // The swap empties the list under the lock and the callbacks then run without it, oldest
    // first. A callback may thus revoke again, and a forget held meanwhile lands in the new list
    // and waits for the next release.
    held.swap(state().heldForgets);
  }
  for (const auto& end : held) end();
  return static_cast<int>(held.size());
}

int submitCalls() {
  std::lock_guard<std::mutex> lock(state().mutex);
  return state().submits;
}

void setKeaName(std::string name) {
  std::lock_guard<std::mutex> lock(state().mutex);
  state().keaName = std::move(name);
}

std::vector<Json::Value> provisionUpdates() {
  std::lock_guard<std::mutex> lock(state().mutex);
  return state().updates;
}

void setUpdateProvisionsResult(bool accepted) {
  std::lock_guard<std::mutex> lock(state().mutex);
  state().updatesAccepted = accepted;
}

void setRecentDeviceInfo(std::vector<kelo::RecentDeviceInfo> info) {
  std::lock_guard<std::mutex> lock(state().mutex);
  state().recent = std::move(info);
}

void setProvisionedDeviceInfo(std::map<std::string, kelo::RecentDeviceInfo> info) {
  std::lock_guard<std::mutex> lock(state().mutex);
  state().provisioned = std::move(info);
}

void setBandWords(std::vector<kelo::BandWordsAt> bands) {
  std::lock_guard<std::mutex> lock(state().mutex);
  state().bandWords = std::move(bands);
}

void afterNextOrderedJob(std::function<void()> hook) {
  std::lock_guard<std::mutex> lock(state().mutex);
  state().afterOrderedJob = std::move(hook);
}


}  // namespace fake_ddb

namespace kelo {

using fake_ddb::state;

DeviceManager::Held DeviceManager::instance() {
  std::lock_guard<std::mutex> lock(state().mutex);
  // Checked under the lock, so no database is made once a shutdown has begun; callers must be
  // ready for an empty handle.
  if (terminating_.load()) return {};
  if (!state().instance) state().instance = new DeviceManager("");
  return Held(state().instance, nullptr);  // the double's deletion waits for no use
}

void DeviceManager::setHandOutHook(std::function<void()>) {}

bool DeviceManager::deleteInstance() {
  // The check and the destruction lock separately, so the answer describes the moment just before.
  // The terminating flag ends up set even when there was no instance.
  const bool had = fake_ddb::hasInstance();
  fake_ddb::destroyInstance();
  return had;
}

// Runs under the fake's lock when called from `instance()`, so it must not call anything that
// takes that lock.
DeviceManager::DeviceManager(std::string /*name*/) {
  KELO_LOG(debug) << "object: " << static_cast<const void*>(this);
  terminating_.store(false);
  destroyed_.store(false);
}

// The flag stays true until the next construction; `reset()` does not clear it.
DeviceManager::~DeviceManager() { destroyed_.store(true); }

void DeviceManager::configureReturned() {}

// The double holds whatever the test filed from the start.
DeviceManager::DocumentWait DeviceManager::awaitDocument(std::chrono::milliseconds) {
  return DocumentWait::loaded;
}

bool DeviceManager::documentAwaited() {
  return false;
}

bool DeviceManager::isConfigured() const {
  return isConfigured_.load();
}

void DeviceManager::startBackgroundActivity() {
  std::lock_guard<std::mutex> lock(state().mutex);
  ++state().backgroundCalls;
}

// The error is recorded before waiters and the reaction hear of it, so both find it in
// `generalErrors()`. The reaction is copied out and runs unlocked, which lets it call back into
// the fake. A waiter may wake before the reaction has finished.
void DeviceManager::signalGeneralError(GeneralError error) {
  std::function<void(GeneralError)> reaction;
  {
    std::lock_guard<std::mutex> lock(state().mutex);
    kapi_fakes::record(state().errors, error);
    reaction = state().reaction;
  }
  state().cv.notify_all();
  if (reaction) reaction(error);
}

void DeviceManager::dirty(const std::string& file, int line, const std::string& function) {
  std::lock_guard<std::mutex> lock(state().mutex);
  kapi_fakes::record(state().dirty, fake_ddb::DirtyCall{file, line, function});
}

void DeviceManager::deviceHasFirmwareVersion(std::shared_ptr<Device> device) {
  std::lock_guard<std::mutex> lock(state().mutex);
  kapi_fakes::record(state().firmware, std::move(device));
}

void DeviceManager::notifyTrackingEvent(Json::Value context, std::string text) {
  std::lock_guard<std::mutex> lock(state().mutex);
  kapi_fakes::record(state().tracking, std::make_pair(std::move(context), std::move(text)));
}

std::shared_ptr<Device> DeviceManager::byProvisionID(std::string pid) {
  std::lock_guard<std::mutex> lock(state().mutex);
  const auto it = state().byPid.find(pid);
  return it == state().byPid.end() ? nullptr : it->second;
}

// As the database submits: by pid, else by handle; a controller with errors, an unknown band or a
// band that does not admit the work ends refused.
void DeviceManager::submit(std::shared_ptr<Controller> controller) {
  // Name and handle are read before the lock, for the same reason as in `addBand`: the
  // controller's code does not run under the mutex.
  const std::string pid = controller->getName();
  const int tid = controller->getTid();
  KELO_LOG(info) << "submit: " << controller->kindName() << ", name: " << pid;
  std::shared_ptr<Device> band;
  {
    std::lock_guard<std::mutex> lock(state().mutex);
    ++state().submits;
    // The pid wins over the handle. With band X filed under pid "a" and band Y under handle 3, a
    // controller named "a" with tid 3 goes to X. An empty name finds no pid, since `addBand` files
    // none, and falls through to the handle.
    if (const auto byPid = state().byPid.find(pid); byPid != state().byPid.end()) {
      band = byPid->second;
    } else if (const auto byHandle = state().byHandle.find(tid); byHandle != state().byHandle.end()) {
      band = byHandle->second;
    }
  }
  bool queued = false;
  if (controller->hasErrors()) {
    KELO_LOG(info) << "Errors in setup";
  } else if (band) {
    // Called without the fake's lock, so the band may look up bands or submit again from inside
    // this call.
    queued = band->queueControllerWork(controller);
  } else {
    controller->addError(-1, errorText(ErrorText::unknownBand, {std::to_string(tid), pid}));
  }
  // Setup errors, an unknown band and a band that declines all meet here, so each of them ends in
  // exactly one `workRefused` call.
  if (!queued) {
    KELO_LOG(info) << "OUTCOME:: getHasOutcome: " << controller->getHasOutcome();
    controller->workRefused(controller->getHasOutcome());
  }
}

void DeviceManager::setLocalKeyAlgorithm(LocalKeyAlgorithm algorithm) {
  state().algorithm.store(algorithm);
  // Recorded on each call, even if the algorithm is unchanged. `dirty` takes the lock, so it must
  // not be held here, and the recorded line number moves whenever this file is edited.
  dirty(__FILE__, __LINE__, "kelo::DeviceManager::setLocalKeyAlgorithm");
}

LocalKeyAlgorithm DeviceManager::getLocalKeyAlgorithm() const {
  return state().algorithm.load();
}

bool DeviceManager::provisionIsRevoked(std::string pid, bool confirmedByBand,
                                       std::function<void(bool forgotten)> ended) {
  bool forgotten = false;
  {
    std::lock_guard<std::mutex> lock(state().mutex);
    kapi_fakes::record(state().revoked, std::make_pair(std::move(pid), confirmedByBand));
    // Refusal returns false without calling `ended`, so the caller has to finish its work itself.
    if (state().revocationThreadsRefused) return false;
    // Decided when the call is made: a held forget keeps this value even if `forgetAfterShutDown`
    // is switched before the release.
    forgotten = !state().forgetAfterShutDown;
    if (state().holdForgets) {
      // A call without a callback is not stored, so `releaseHeldForgets()` does not count it, yet
      // it still answers true.
      if (ended) state().heldForgets.push_back([ended, forgotten] { ended(forgotten); });
      return true;
    }
  }
  // At once, on the caller's thread: the real database's thread would end the work as soon.
  if (ended) ended(forgotten);
  return true;
}

std::string DeviceManager::getKeaName() {
  std::lock_guard<std::mutex> lock(state().mutex);
  return state().keaName;
}

// Records the update whether or not it will be accepted. The two overloads below end here, so one
// call to any of them leaves one record.
bool DeviceManager::updateProvisions(Json::Value update) {
  std::lock_guard<std::mutex> lock(state().mutex);
  kapi_fakes::record(state().updates, std::move(update));
  return state().updatesAccepted;
}

bool DeviceManager::updateProvisions(Json::Value update, ErrorMessage& refusal,
                                     std::optional<std::chrono::milliseconds>) {
  const bool accepted = updateProvisions(std::move(update));
  // Acceptance overwrites any earlier refusal with an empty message object. The refusal text is
  // the same whatever the update holds, because the answer is scripted.
  refusal = accepted ? ErrorMessage() : errorText(ErrorText::updateNotAnObject);
  return accepted;
}

bool DeviceManager::updateProvisions(Json::Value update, std::string& refusal,
                                     std::optional<std::chrono::milliseconds> wait) {
  ErrorMessage why;
  const bool accepted = updateProvisions(std::move(update), why, wait);
  refusal = why.text();
  return accepted;
}

// The double has no notifier: the job runs at once, on the caller's thread.
bool DeviceManager::runInNotificationOrder(std::function<void(const std::vector<BandWordsAt>&)> job) {
  std::vector<BandWordsAt> bands;
  std::function<void()> after;
  {
    std::lock_guard<std::mutex> lock(state().mutex);
    bands = state().bandWords;
    // Taking the hook and emptying the slot in one step makes it run once: if the job calls this
    // method again, the inner call finds no hook and the outer call still runs it after its own
    // job.
    after = std::exchange(state().afterOrderedJob, nullptr);
  }
  // The job reads a local copy, so it may call `setBandWords` without disturbing the list it is
  // going through.
  if (job) job(bands);
  if (after) after();
  return true;
}

RecentDeviceInfo DeviceManager::makeRecentDeviceInfo(const std::shared_ptr<Device>& device) {
  return device ? device->stuffInfo() : RecentDeviceInfo{};
}

// Answers only what the test set; bands added with `addBand` do not appear here by themselves.
std::vector<RecentDeviceInfo> DeviceManager::getRecentDeviceInfo() {
  std::lock_guard<std::mutex> lock(state().mutex);
  return state().recent;
}

std::map<std::string, RecentDeviceInfo> DeviceManager::getProvisionedDeviceInfo() {
  std::lock_guard<std::mutex> lock(state().mutex);
  return state().provisioned;
}

}  // namespace kelo
