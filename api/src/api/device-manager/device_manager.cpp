// kelo::DeviceManager: the process-wide database, its life (make, configure, register, shut down,
// destroy), its long-lived threads (shaker, notifier), background finding and discovery, its small
// members and its event acceptor. The registry is in device_manager_registry.cpp, band events and
// recovery in device_manager_events.cpp, provisioning in device_manager_provisioning.cpp, the
// provisions document and the dirty-handler in device_manager_document.cpp.
#include "api/device-manager/device_manager.h"

#include <algorithm>
#include <thread>
#include <utility>

#include "api/common/bounded_wait.h"
#include "api/common/clock.h"
#include "api/common/lock.h"
#include "api/common/log.h"
#include "api/common/seam_hook.h"
#include "api/common/unload.h"
#include "api/device-manager/device_manager_acceptor.h"
#include "api/device-manager/device_manager_lifeline.h"
#include "api/device-manager/notification_handler_impl.h"
#include "api/device-manager/provision_api.h"
#include "api/device/device.h"
#include "api/kelo-private/private_kelo.h"
#include "api/kelo.h"
#include "api/runtime/event.h"
#include "api/runtime/library_threads.h"
#include "api/runtime/runtime.h"
#include "tsl_hash.h"

namespace kelo {

std::atomic<bool> DeviceManager::terminating_{false};
std::atomic<bool> DeviceManager::destroyed_{false};

namespace {

// The one database and the mutex under which it is made and let go. Freed only at unload: threads of
// a library left running at process exit may still ask for the database.
struct Creation {
  std::mutex mutex;
  DeviceManager* instance = nullptr;
  bool deleting = false;  // a database is being deleted: none is handed out or made meanwhile
  SeamHook handOut;  // runs each time a database is handed out
  SeamHook forget;   // runs on the thread that forgets a band's revoked provision
  SeamHook found;    // runs on the event thread once a find is handled
  SeamHook load;     // runs on the loading thread once a document's bands are made
};

Creation& creation() {
  static Creation* const c = unload::keep(new Creation);
  return *c;
}

std::mutex g_pausesMutex;
DeviceManager::Pauses g_pauses;

constexpr unsigned kMaxConnectedHandles = 256;
constexpr int kDisconnectPasses = 200;

// The database exists from the moment the library is loaded (empty name, no thread).
[[maybe_unused]] const bool g_madeAtLoad = DeviceManager::instance() != nullptr;

}  // namespace

void DeviceManager::setPauses(const Pauses& pauses) {
  std::lock_guard<std::mutex> lock(g_pausesMutex);
  g_pauses = pauses;
}

DeviceManager::Pauses DeviceManager::pauses() {
  std::lock_guard<std::mutex> lock(g_pausesMutex);
  return g_pauses;
}

// ---- the process-wide database ----

DeviceManager::Held DeviceManager::instance() {
  Held held;
  {
    std::lock_guard<std::mutex> lock(creation().mutex);
    if (terminating_.load() || creation().deleting) return held;
    if (!creation().instance) creation().instance = make("", true);
    DeviceManager* database = creation().instance;
    // Taken under the creation mutex: deleteInstance lets go of the database under it first, so a
    // use is either taken here, before the destructor starts, or never.
    auto use = std::make_shared<Lifeline::Use>(database->lifeline_);
    if (*use) held = Held(database, std::move(use));
  }
  if (held) creation().handOut.run();
  return held;
}

void DeviceManager::setHandOutHook(std::function<void()> hook) { creation().handOut.set(std::move(hook)); }

void DeviceManager::setForgetHook(std::function<void()> hook) {
  creation().forget.set(std::move(hook));
}

void DeviceManager::runForgetHook() {
  creation().forget.run();
}

void DeviceManager::setFoundHook(std::function<void()> hook) {
  creation().found.set(std::move(hook));
}

void DeviceManager::setLoadHook(std::function<void()> hook) {
  creation().load.set(std::move(hook));
}

void DeviceManager::runLoadHook() {
  creation().load.run();
}

DeviceManager* DeviceManager::make(std::string name, bool startDevicesOnLoad) {
  auto* database = new DeviceManager(std::move(name));
  KELO_LOG(info) << "reset notification handler";
  std::atomic_store(&database->notificationHandler_, std::shared_ptr<NotificationHandlerImpl>());
  KELO_LOG(info) << "calling getNotificationHandler()";
  database->getNotificationHandler();
  database->setStartDevicesOnLoad(startDevicesOnLoad);
  database->setupAcceptor();
  if (PrivateKelo::pAPI().isInitialised()) database->eventConsumer();
  terminating_.store(false);
  destroyed_.store(false);
  return database;
}

bool DeviceManager::deleteInstance() {
  DeviceManager* doomed = nullptr;
  {
    std::lock_guard<std::mutex> lock(creation().mutex);
    doomed = creation().instance;
    if (!doomed) return false;
    // Handed out no more, and no other made, while it goes; the uses already handed out are
    // waited for by the destructor. The terminating flag, set on the way, keeps the next one
    // from being made until the facade's reset.
    creation().instance = nullptr;
    creation().deleting = true;
  }
  delete doomed;
  std::lock_guard<std::mutex> lock(creation().mutex);
  creation().deleting = false;
  return true;
}

DeviceManager::DeviceManager(std::string name)
    : keaName_(std::move(name)), lifeline_(std::make_shared<Lifeline>()) {
  KELO_LOG(debug) << "object: " << static_cast<const void*>(this);
  KELO_LOG(debug) << "BEHAVIOUR ADDED: " << behaviourAdded_;
}

DeviceManager::~DeviceManager() {
  KELO_LOG(debug) << "destroying object: " << static_cast<const void*>(this);
  clobber();
  // Every thread that uses the database ends before it goes: the uses `instance()` handed out, the
  // restart and revoke threads and an event in flight (all of which give up once terminating), and
  // a shaker left running.
  const auto bound = pauses().destructionWait;
  if (const int uses = lifeline_->close(); uses > 0)
    KELO_LOG(info) << "waiting for the uses of the device database still under way: " << uses;
  const bool inTime =
      boundedWait("the uses of the device database", bound, [&] { return lifeline_->waitEmpty(bound); });
  if (shakerThread_) {
    shakerThread_->join();
    delete shakerThread_;
    shakerThread_ = nullptr;
  }
  if (!inTime) {
    KELO_LOG(error) << "failed to properly destruct device manager -- threads still use it, waiting";
    lifeline_->waitEmpty();
  }
  constexpr int kLockTries = 100;
  constexpr auto kLockPause = std::chrono::milliseconds(100);
  int sleeps = 0;
  boundedPoll("the device database's lock", kLockTries * kLockPause, kLockPause, [&] {
    if (mutex_.try_lock()) {
      mutex_.unlock();
      return true;
    }
    ++sleeps;
    return false;
  });
  if (sleeps > 9) {
    KELO_LOG(error) << "failed to properly destruct device manager";
  } else {
    KELO_LOG(debug) << "attempts to destruct device manager: " << sleeps;
  }
  // A band filed by an event that was in flight during the shut-down ends here too.
  std::vector<std::shared_ptr<Device>> left;
  for (const auto& [handle, band] : handles_) left.push_back(band);
  for (const auto& [pid, band] : devicesByPid) left.push_back(band);
  left.insert(left.end(), retired_.begin(), retired_.end());
  handles_.clear();
  devicesByPid.clear();
  retired_.clear();
  for (const auto& band : left)
    if (band) band->clobber();
  std::atomic_store(&notificationHandler_, std::shared_ptr<NotificationHandlerImpl>());
  destroyed_.store(true);
  KELO_LOG(info) << "device manager destructor is complete";
}

// ---- configuration ----

bool DeviceManager::configureDeviceManager(std::string keaName, SaveCallback save, LoadCallback load) {
  if (isConfigured_.load()) {
    KELO_LOG(error) << "DDB is already configured";
    signalGeneralError(GeneralError::DDBCannotBeReconfigured);
    return false;
  }
  KELO_LOG(info) << "configure DDB " << static_cast<const void*>(this);
  {
    KELO_RANKED_LOCK(mutex_, LockRank::database, "");
    if (isConfigured_.load() || configuring_) {
      KELO_LOG(error) << "DDB is already configured";
      signalGeneralError(GeneralError::DDBCannotBeReconfigured);
      return false;
    }
    configuring_ = true;
    shuttingDown_.store(false);
    documentClosed_ = false;
    saveEnabled_.store(false);
    quitDirtyHandler_.store(false);
    {
      std::lock_guard<std::mutex> dirtyLock(notifyDirtyM_);
      dirty_.store(false);
      dirtyHandlerRunning_.store(false);
    }
    keaName_ = std::move(keaName);
    onSave_ = save ? std::move(save) : SaveCallback([](Json::Value) {});
    onLoad_ = load ? std::move(load) : LoadCallback([](Json::Value& value) { value.clear(); });
    KELO_LOG(debug) << "onLoad_ is defined";
  }
  // Whatever the outcome, a later configure may try again unless this one configured the database.
  struct Configuring {
    DeviceManager& database;
    ~Configuring() {
      KELO_RANKED_LOCK(database.mutex_, LockRank::database, "");
      database.configuring_ = false;
    }
  } configuring{*this};
  // Without the lock: requests answered from the database go on while it loads (loadDeviceDB).
  KELO_LOG(debug) << "loading DDB -- from configureDeviceManager()";
  if (!loadDeviceDB("configureDeviceManager")) {
    // Nothing starts on a document the database cannot carry: it would be saved without what it
    // could not read.
    KELO_LOG(error) << "DDB not configured: the provisions document is refused";
    return false;
  }
  {
    KELO_RANKED_LOCK(mutex_, LockRank::database, "");
    if (!startThreads()) return false;
    isConfigured_.store(true);
    KELO_LOG(info) << "DDB configured";
  }
  reapRetired();
  return true;
}

bool DeviceManager::startThreads() {
  const char* starting = "device database dirty-handler";
  try {
    startDirtyHandler();
    stopNotifier_.store(false);
    stopShaker_.store(false);
    shakerDone_ = std::promise<void>();
    starting = "device database notifier";
    notifier_ = new std::thread([this] { notifierThread(); });
    starting = "device database shaker";
    shakerThread_ = new std::thread([this] { shakerThread(); });
    return true;
  } catch (const std::exception& e) {
    // Those that started end again: the database stays unconfigured, with no thread of its own.
    threadRefused(starting, e.what());
    KELO_LOG(error) << "DDB not configured: its threads cannot start";
  }
  stopThreads();
  stopNotifier();
  stopNotifier_.store(true);
  stopShaker_.store(true);
  return false;
}

bool DeviceManager::isConfigured() const {
  return isConfigured_.load();
}

void DeviceManager::enableSave() {
  saveEnabled_.store(true);
  // The load before it marked the database dirty, but the dirty-handler may have taken that mark
  // while saving was still off: the document loaded is saved once all the same.
  dirty(__FILE__, __LINE__, KELO_FUNCTION_NAME());
  {
    std::lock_guard<std::mutex> lock(documentM_);
    documentLoad_ = DocumentLoad::loaded;
  }
  documentCV_.notify_all();
}

void DeviceManager::configureReturned() {
  {
    std::lock_guard<std::mutex> lock(documentM_);
    if (documentLoad_ != DocumentLoad::awaited) return;
    documentLoad_ = DocumentLoad::none;
  }
  KELO_LOG(warning) << "configure loaded no provisions document: provisions updates are refused";
  documentCV_.notify_all();
}

void DeviceManager::setStartDevicesOnLoad(bool start) {
  KELO_RANKED_LOCK(mutex_, LockRank::database, "");
  startDevicesOnLoad = start;
}

std::string DeviceManager::getKeaName() {
  KELO_RANKED_LOCK(mutex_, LockRank::database, "");
  return keaName_;
}

void DeviceManager::setLocalKeyAlgorithm(LocalKeyAlgorithm algorithm) {
  localKeyAlgorithm.store(static_cast<int>(algorithm));
  dirty(__FILE__, __LINE__, KELO_FUNCTION_NAME());
}

LocalKeyAlgorithm DeviceManager::getLocalKeyAlgorithm() const {
  return static_cast<LocalKeyAlgorithm>(localKeyAlgorithm.load());
}

std::shared_ptr<NotificationHandlerImpl> DeviceManager::handler() const {
  return std::atomic_load(&notificationHandler_);
}

std::shared_ptr<NotificationHandlerImpl> DeviceManager::getNotificationHandler() {
  KELO_RANKED_LOCK(mutex_, LockRank::database, "");
  if (auto existing = handler()) {
    KELO_LOG(debug) << "return notificationHandler_";
    return existing;
  }
  if (shuttingDown_.load()) {
    KELO_LOG(warning) << "refuse to create a notification handler, we're shutting down";
    return nullptr;
  }
  KELO_LOG(info) << "creating a notification handler";
  auto made = std::make_shared<NotificationHandlerImpl>(&notifierQueue_);
  std::atomic_store(&notificationHandler_, made);
  return made;
}

std::shared_ptr<ProvisionAPIHandler> DeviceManager::getProvisionHandlerPtr() {
  KELO_RANKED_LOCK(mutex_, LockRank::database, "");
  return provisionHandler_;
}

std::shared_ptr<ProvisionAPIHandler> DeviceManager::getProvisionAPIHandler() {
  KELO_RANKED_LOCK(mutex_, LockRank::database, "");
  if (!provisionHandler_) provisionHandler_ = std::make_shared<ProvisionAPIHandler>();
  return getProvisionHandlerPtr();
}

void DeviceManager::deviceHasFirmwareVersion(std::shared_ptr<Device> device) {
  if (!device) return;
  // Lock-free: the band calls this while one of its works holds its lock.
  const auto notifications = handler();
  if (!notifications) {
    KELO_LOG(warning) << "no notification handler";
    return;
  }
  notifications->onFirmwareVersion(device->getHandle(), device->getPid(), device->getFirmwareVersion());
}

void DeviceManager::notifyTrackingEvent(Json::Value context, std::string text) {
  if (const auto notifications = handler())
    notifications->onTrackingEvent(std::move(context), std::move(text));
}

// ---- the event queue ----

void DeviceManager::setupAcceptor() {
  setAcceptor(std::make_shared<DeviceManagerAcceptor>(*this));
}

void DeviceManager::notifyInited() {
  {
    KELO_RANKED_LOCK(mutex_, LockRank::database, "");
    if (!isConfigured_.load()) {
      KELO_LOG(fatal) << "DDB is not configurable";
      return;
    }
    // The library started; it may have failed since (the bridge went as configure attached), which
    // the registration takes in.
    if (!PrivateKelo::pAPI().runtime()) {
      KELO_LOG(fatal) << "Not initialisable";
      return;
    }
    KELO_LOG(info) << "device manager initialised";
  }
  eventConsumer();
}

void DeviceManager::eventConsumer() {
  std::shared_ptr<Runtime> runtime;
  std::uint64_t instance = 0;
  {
    KELO_RANKED_LOCK(mutex_, LockRank::database, "");
    KELO_LOG(debug) << "BEHAVIOUR ADDED: " << behaviourAdded_;
    if (behaviourAdded_) {
      KELO_LOG(warning) << "extraneous attempts to add device-manager behaviour";
      return;
    }
    // The facade holds a runtime only once its library started.
    runtime = PrivateKelo::pAPI().runtime();
    if (!runtime) {
      KELO_LOG(error) << "trying to add device-manager behaviour *before* kcl is initialised";
      return;
    }
    if (!registerEventQueue(runtime)) return;
    instance = restart_.instance;
  }
  // The library's error fanned out before the queue was registered reached no one (the bridge went
  // as configure attached): taken in now, it is reported and restarts the library as any loss does.
  // Fanned out after, it reaches the queue too, and is taken in once.
  if (const auto missed = runtime->generalErrorOf(instance)) {
    KELO_LOG(warning) << "the library failed before the device database listened: code " << *missed;
    signalGeneralError(*missed, instance);
  }
}

bool DeviceManager::registerEventQueue(const std::shared_ptr<Runtime>& runtime) {
  KELO_LOG(info) << "adding device manager behavour";
  // Before any event can reach the queue: the library it listens to is attached.
  restart_.phase = Restart::Phase::attached;
  restart_.instance = kclInstance();
  restart_.attached = restart_.instance;
  auto queue = std::make_shared<EventQueue>("device-manager");
  // The consumer holds the database only while an event is in flight; the destructor waits for it.
  auto line = lifeline_;
  DeviceManager* self = this;
  const bool added = runtime->addEventQueue("device-manager", queue, [line, self](Event* event) {
    Lifeline::Use use(line);
    if (use) self->handleEvent(event);
  });
  if (!added) {
    KELO_LOG(error) << "the runtime refused the device-manager event queue";
    return false;
  }
  eventQueue_ = std::move(queue);
  behaviourAdded_ = true;
  // Between the library's finish and its next start after a general error, the old handles go.
  runtime->setRestartHook([] {
    if (const auto database = DeviceManager::instance()) database->forgetHandles();
  });
  return true;
}

void DeviceManager::handleEvent(Event* event) {
  if (!event) return;
  log::guarded("exception in the device-manager event handler", [&] {
    switch (event->getKind()) {
      case EventType::kcl:
        KELO_LOG(debug) << "handle event: " << event->toString();
        handledInstance_ = event->getInstance();
        accept(*event->getKclEvent(), "device-manager");
        setActive(true);
        break;
      case EventType::quit: {
        KELO_LOG(debug) << "quit event queue: device-manager";
        if (shuttingDown_.load()) break;
        std::shared_ptr<EventQueue> queue;
        {
          KELO_RANKED_LOCK(mutex_, LockRank::database, "");
          queue.swap(eventQueue_);
        }
        if (queue) queue->stop();
        break;
      }
      default:
        KELO_LOG(debug) << "ignore event: " << event->toString();
    }
  });
}

// ---- background activity ----

void DeviceManager::startBackgroundActivity() {
  if (!PrivateKelo::pAPI().isInitialised()) {
    KELO_LOG(debug) << "do not start background activity, not initialised yet";
    return;
  }
  KELO_LOG(debug) << "start background activity";
  bool findingRefused = false;
  bool discoveryRefused = false;
  {
    KELO_RANKED_LOCK(mutex_, LockRank::database, "");
    if (PrivateKelo::pAPI().isScanning()) {
      KELO_LOG(info) << "kclStopScan() -- kcl call";
      if (kclStopScan() != KCL_TRUE) KELO_LOG(error) << "stop scanning balked";
    }
    std::vector<kclFindTarget> targets;
    targets.reserve(devicesByPid.size());
    for (const auto& [pid, band] : devicesByPid) {
      // A record carried without its provision is looked for once the full record is restored.
      if (!band || band->getProvisionString().empty()) continue;
      kclFindTarget target;
      band->getProvision(&target);
      targets.push_back(target);
      tsl_secure_zero(&target, sizeof target);
    }
    KELO_LOG(debug) << "start finding: " << targets.size();
    KELO_LOG(info) << "kclStartFinding() -- kcl call";
    if (kclStartFinding(targets.data(), static_cast<unsigned>(targets.size()), 1) != KCL_TRUE) {
      KELO_LOG(error) << "kclStartFinding balked:: provisions size: " << targets.size();
      findingRefused = true;
    } else {
      KELO_LOG(info) << "kclStartDiscovery() -- kcl call";
      if (kclStartDiscovery() != KCL_TRUE) {
        KELO_LOG(error) << "discovery background activity balked";
        discoveryRefused = true;
      }
    }
    // The find targets carry provision keys.
    if (!targets.empty()) tsl_secure_zero(targets.data(), targets.size() * sizeof(kclFindTarget));
  }
  if (findingRefused || discoveryRefused) {
    // A library that failed (its general error follows) or one being restarted refuses as well:
    // the restart starts background activity again once it attaches, which the KEA waits for.
    const int state = kclState();
    const bool failed = state == KCL_STATE_FAILED_RECOVERABLE || state == KCL_STATE_DEPENDENCY_STOPPED;
    bool restartUnderWay = false;
    {
      KELO_RANKED_LOCK(mutex_, LockRank::database, "");
      restartUnderWay = restart_.phase != Restart::Phase::attached;
    }
    if (failed || (restartUnderWay && state != KCL_STATE_RUNNING)) {
      KELO_LOG(warning) << "background activity waits for the restart, the library's state: " << state;
      return;
    }
  }
  if (findingRefused) signalGeneralError(GeneralError::UnableToFindKeloBands);
  if (discoveryRefused) signalGeneralError(GeneralError::UnableToDiscoverKeloBands);
}

// ---- threads ----

bool DeviceManager::waitStop(std::chrono::milliseconds pause, const std::function<bool()>& stop) {
  std::unique_lock<std::mutex> lock(stopM_);
  return !stopCV_.wait_for(lock, pause, stop);
}

void DeviceManager::shakerThread() {
  shakerDone_.set_value_at_thread_exit();
  {
    std::ostringstream id;
    id << std::this_thread::get_id();
    KELO_LOG(info) << "shaker is running: " << id.str();
  }
  bool seenInitialised = false;
  const auto stop = [this] { return stopShaker_.load(); };
  while (!stopShaker_.load()) {
    if (!waitStop(pauses().shakerPeriod, stop)) break;
    if (stopShaker_.load()) break;
    // The first cycle that finds the library running only notes it.
    if (!seenInitialised) {
      seenInitialised = Kelo::isInitialised();
      continue;
    }
    if (shuttingDown_.load()) continue;
    // A failed cycle is logged; the next one runs.
    log::guarded("some exception in the shaker thread", [&] { shakerCycle(clock::steadyMs()); });
  }
  KELO_LOG(info) << "shaker will terminate.";
}

void DeviceManager::shakerCycle(std::int64_t now) {
  std::vector<std::shared_ptr<Device>> bands;
  {
    // Never waits for the lock: a busy database costs one cycle.
    std::unique_lock<Lock> lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) {
      KELO_LOG(debug) << "database busy, skip this shaker cycle";
      return;
    }
    bands.reserve(handles_.size());
    for (const auto& [handle, band] : handles_)
      if (band) bands.push_back(band);
  }
  for (const auto& band : bands) {
    log::guarded("some exception in the shaker thread", [&] {
      band->ensureStillAuthenticated(now);
      updateDevice(band);
    });
  }
  endAgreementsOfBandsGone();
}

void DeviceManager::notifierThread() {
  KELO_LOG(debug) << "notifier_ thread delayed start";
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
  KELO_LOG(debug) << "notifier_ thread is running...";
  while (!stopNotifier_.load()) {
    std::function<void()> job;
    notifierQueue_.wait_dequeue(job);
    if (stopNotifier_.load()) break;
    if (job) log::guarded("exception in a notification job", job);
  }
}

// ---- shut-down ----

std::size_t DeviceManager::unansweredLocked(std::size_t& works) {
  works = 0;
  std::unordered_set<const Device*> seen;
  const auto count = [&](const std::shared_ptr<Device>& band) {
    if (band && seen.insert(band.get()).second && band->hasWorkUnderWay()) ++works;
  };
  for (const auto& [handle, band] : handles_) count(band);
  for (const auto& [pid, band] : devicesByPid) count(band);
  return provisionsAskedLocked() + works;
}

bool DeviceManager::waitForWorkSent(std::chrono::milliseconds bound) {
  constexpr auto kLook = std::chrono::milliseconds(10);
  constexpr auto kBusy = std::chrono::milliseconds(1);
  const std::int64_t until = clock::steadyMs() + bound.count();
  std::size_t left = 0;
  std::size_t works = 0;
  bool counted = false;
  const bool done = boundedWait("the work sent to bands", bound, [&] {
    for (;;) {
      bool looked = false;
      {
        // Never waits for the lock past the bound: a database busy with a backlog of band events
        // holds terminate back no longer than the work it waits for would.
        std::unique_lock<Lock> lock(mutex_, std::try_to_lock);
        if (lock.owns_lock()) {
          left = unansweredLocked(works);
          looked = true;
        }
      }
      if (looked && !counted && left != 0)
        KELO_LOG(info) << "unanswered by bands: provision requests: " << left - works << ", works: " << works;
      counted = counted || looked;
      if (looked && left == 0) return true;
      if (clock::steadyMs() >= until) return false;
      std::this_thread::sleep_for(looked ? kLook : kBusy);
    }
  });
  if (!done) {
    if (counted) {
      KELO_LOG(warning) << "still unanswered by bands: provision requests: " << left - works
                        << ", works: " << works;
    } else {
      KELO_LOG(warning) << "the device database stayed busy: what bands were sent was not looked at";
    }
  }
  return done;
}

void DeviceManager::stopThreads() {
  if (dirtyHandler_.load()) {
    KELO_LOG(info) << "quit the dirty-handler";
    {
      std::lock_guard<std::mutex> lock(notifyDirtyM_);
      quitDirtyHandler_.store(true);
    }
    notifyDirtyCV_.notify_one();
    std::thread* thread = dirtyHandler_.exchange(nullptr);
    if (thread) {
      thread->join();
      KELO_LOG(info) << "dirty-handler has quit (and thread joined)";
      delete thread;
    }
    quitDirtyHandler_.store(false);
  }
  // The last change is never lost: what the handler had not saved yet is saved now, before the
  // terminating flag stops the document from being built. A change the lock lets in before the close
  // has marked the database dirty; one after it is refused.
  {
    KELO_RANKED_LOCK(mutex_, LockRank::database, "");
    documentClosed_ = true;
  }
  bool stillDirty = false;
  {
    std::lock_guard<std::mutex> lock(notifyDirtyM_);
    dirtyHandlerRunning_.store(false);
    stillDirty = dirty_.exchange(false);
  }
  if (stillDirty && saveEnabled_.load()) save();
  saveEnabled_.store(false);
}

void DeviceManager::stopNotifier() {
  if (stopNotifier_.load() || !notifier_) return;
  stopNotifier_.store(true);
  notifierQueue_.enqueue([] {});
  notifier_->join();
  delete notifier_;
  notifier_ = nullptr;
  KELO_LOG(info) << "notifier has terminated";
}

void DeviceManager::clobber() {
  KELO_LOG(warning) << "Shutting down";
  setActive(false);
  {
    // Under the updates' lock: one about to wait for the document sees it, or is woken.
    std::lock_guard<std::mutex> lock(documentM_);
    shuttingDown_.store(true);
  }
  documentCV_.notify_all();
  std::shared_ptr<EventQueue> queue;
  {
    KELO_RANKED_LOCK(mutex_, LockRank::database, "");
    queue.swap(eventQueue_);
  }
  if (queue) queue->stop();
  KELO_LOG(info) << "reset notification handlers...";
  if (const auto notifications = handler()) notifications->resetAll();
  KELO_LOG(info) << "notifications handlers are reset";
  stopThreads();
  {
    std::lock_guard<std::mutex> lock(creation().mutex);
    if (creation().instance == this) creation().instance = nullptr;
  }
  terminating_.store(true);
  { std::lock_guard<std::mutex> lock(stopM_); }
  stopCV_.notify_all();

  stopNotifier();
  if (!stopShaker_.load() && shakerThread_) {
    stopShaker_.store(true);
    { std::lock_guard<std::mutex> lock(stopM_); }
    stopCV_.notify_all();
    auto done = shakerDone_.get_future();
    constexpr int kTries = 20;
    constexpr auto kTry = std::chrono::milliseconds(100);
    int tries = 1;
    const bool ended = boundedWait("the shaker thread", kTries * kTry, [&] {
      const std::int64_t until = clock::steadyMs() + (kTries * kTry).count();
      for (;; ++tries) {
        const std::int64_t left = std::max<std::int64_t>(0, until - clock::steadyMs());
        if (done.wait_for(std::min(kTry, std::chrono::milliseconds(left))) == std::future_status::ready)
          return true;
        if (clock::steadyMs() >= until) return false;
      }
    });
    if (ended) {
      shakerThread_->join();
      delete shakerThread_;
      shakerThread_ = nullptr;
      KELO_LOG(info) << "Shaker Thread terminated, tries: " << tries;
    } else {
      // Joined by the destructor: the thread never outlives the database.
      KELO_LOG(info) << "Shaker Thread FAILED TO TERMINATE, tries: " << kTries + 1;
    }
  }
  std::vector<std::shared_ptr<Device>> bands;
  std::size_t connected = 0;
  {
    KELO_RANKED_LOCK(mutex_, LockRank::database, "");
    if (behaviourAdded_) {
      KELO_LOG(info) << "remove behaviour for device manager:" << static_cast<const void*>(this);
      setActive(false);
      behaviourAdded_ = false;
    }
    for (const auto& [handle, band] : handles_)
      if (band) bands.push_back(band);
    for (const auto& [pid, band] : devicesByPid)
      if (band && std::find(bands.begin(), bands.end(), band) == bands.end()) bands.push_back(band);
    for (auto& band : retired_)
      if (std::find(bands.begin(), bands.end(), band) == bands.end()) bands.push_back(band);
    retired_.clear();
    handles_.clear();
    devicesByPid.clear();
    connected = connectedDevicesHandles_.size();
    connectedDevicesHandles_.clear();
    connectedDevicesPids_.clear();
    handlesNeedingWork_.clear();
    isConfigured_.store(false);
  }
  for (const auto& band : bands) {
    KELO_LOG(info) << "clobber device: " << static_cast<const void*>(band.get());
    band->clobber();
  }
  bands.clear();
  KELO_LOG(info) << "disconnecting " << connected << " handles";
  disconnectAll();
  KELO_LOG(debug) << "BEHAVIOUR ADDED: " << (behaviourAdded_ ? "yes" : "no");
  KELO_LOG(info) << "DDB is clobbered";
}

void DeviceManager::bandsAnswerBy(std::int64_t deadlineMs) {
  bandsDeadline_.store(deadlineMs);
}

void DeviceManager::disconnectAll() {
  const auto step = pauses().disconnectStep;
  const std::int64_t set = bandsDeadline_.load();
  const std::int64_t deadline =
      set != kNoBandsDeadline ? set : clock::steadyMs() + (kDisconnectPasses * step).count();
  const auto bound = std::chrono::milliseconds(std::max<std::int64_t>(0, deadline - clock::steadyMs()));
  std::int64_t slept = 0;
  const bool allDisconnected = boundedWait("the bands to disconnect", bound, [&] {
    // One pass at least, past the deadline too: every band is asked once; what still holds on at
    // the deadline is cut by the library's finish.
    for (;;) {
      // Every connected handle each pass: a band that never lets go holds back no other.
      int handles[kMaxConnectedHandles];
      unsigned count = kMaxConnectedHandles;
      KELO_LOG(info) << "kclGetConnected() -- kcl call";
      if (kclGetConnected(handles, &count) != KCL_TRUE) {
        KELO_LOG(info) << "get the connected devices balked";
        // A library that does not run holds no connection (a database left by a failed init).
        if (kclState() != KCL_STATE_RUNNING) {
          KELO_LOG(info) << "the library does not run: no device is connected";
          return true;
        }
      } else {
        KELO_LOG(info) << "there remain " << count << ", devices connected";
        if (count == 0) {
          KELO_LOG(info) << "all devices are disconnected";
          return true;
        }
        for (unsigned i = 0; i < count && i < kMaxConnectedHandles; ++i) {
          KELO_LOG(info) << "kclDisconnect() -- kcl call, handle: " << handles[i];
          if (kclDisconnect(handles[i]) != KCL_TRUE)
            KELO_LOG(warning) << "kclDisconnect balked for handle: " << handles[i];
        }
      }
      const std::int64_t left = deadline - clock::steadyMs();
      if (left <= 0) return false;
      const auto pause = std::min(step, std::chrono::milliseconds(left));
      std::this_thread::sleep_for(pause);
      slept += std::chrono::duration_cast<std::chrono::microseconds>(pause).count();
    }
  });
  KELO_LOG(info) << "slept: " << slept;
  if (!allDisconnected)
    KELO_LOG(error) << "failed to disconnect all devices while attempting to finish -- after " << slept
                    << "us";
  if (slept > 0) KELO_LOG(info) << "disconnected, total delay: " << slept << "us";
}

// ---- the acceptor ----

void DeviceManagerAcceptor::acceptDiscovered(int handle, int rssi) {
  KELO_LOG(info) << "acceptDiscovered:: handle: " << handle << ", rssi: " << rssi;
  if (DeviceManager::terminating_.load()) return;
  database_.deviceDiscovered(handle, rssi);
  database_.live(handle);
}

void DeviceManagerAcceptor::acceptAgreement(int handle, const std::int32_t* leds) {
  const std::string pattern = DeviceManager::patternFromLeds(leds);
  KELO_LOG(info) << "acceptAgreement:: handle: " << handle << ", pattern: [" << pattern << "]";
  if (DeviceManager::terminating_.load()) return;
  database_.agreedDevice(handle, pattern);
  database_.live(handle);
}

void DeviceManagerAcceptor::acceptDisconnection(int handle) {
  const bool terminating = DeviceManager::terminating_.load();
  KELO_LOG(info) << "acceptDisconnection:: handle: " << handle << ", terminating? "
                 << (terminating ? "yes" : "no");
  if (terminating) return;
  database_.notifyDisconnectedHandle(handle);
  database_.live(handle);
}

void DeviceManagerAcceptor::acceptProvision(int handle, kclFindTarget provision) {
  KELO_LOG(info) << "acceptProvision:: handle: " << handle;
  if (!DeviceManager::terminating_.load()) {
    database_.deviceProvisioned(handle, provision);
    database_.live(handle);
  }
  tsl_secure_zero(&provision, sizeof provision);
}

void DeviceManagerAcceptor::acceptInit(bool /*success*/) {
  database_.libraryAttached(database_.handledEventInstance());
}

void DeviceManagerAcceptor::acceptError(KclErrorData error) {
  KELO_LOG(error) << "KCL ERROR:: handle: " << error.handle << ", code: " << error.code << " "
                  << Command::describeError(error.code);
  if (error.handle < 0) {
    database_.signalGeneralError(error.code, database_.handledEventInstance());
    return;
  }
  if (DeviceManager::terminating_.load()) return;
  database_.signalError(error.handle, error.code);
  database_.live(error.handle);
}

void DeviceManagerAcceptor::acceptFind(KclFindData find) {
  if (find.authenticated == 0) {
    // An unauthenticated find is a detection.
    database_.detectedDevice(find.handle, find.rssi, find.connectable == 1, false);
    return;
  }
  if (DeviceManager::terminating_.load()) return;
  database_.foundDevice(find);
  database_.live(find.handle);
  creation().found.run();
}

void DeviceManagerAcceptor::acceptDetection(KclDetectionData detection) {
  if (DeviceManager::terminating_.load()) return;
  // Before the detection, whose state update then reports the change.
  if (detection.b2 == 0) database_.advertisedOutOfProvisioning(detection.handle);
  database_.detectedDevice(detection.handle, detection.rssi, detection.connectable == 1,
                           detection.authenticated == 1);
  database_.live(detection.handle);
}

void DeviceManagerAcceptor::acceptValidation(KclValidationData validation) {
  KELO_LOG(info) << "connected:: handle: " << validation.handle
                 << ", pid: " << Device::hexStringFromBinary(validation.provisionId);
  if (DeviceManager::terminating_.load()) return;
  database_.connectValidated(validation.handle, validation.provisionId);
  // The band answered, whoever it was credited to.
  database_.live(validation.handle);
}

}  // namespace kelo
