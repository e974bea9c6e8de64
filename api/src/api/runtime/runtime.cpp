/*
 * Starts the communication library, spreads each of its events over the registered queues, and
 * restarts or shuts it down. The library's callback leads to accept, which pushes one copy per
 * queue; a consumer thread per queue pops the copies and runs that queue's handler. The runtime's
 * own queue feeds Command::accept, and through the acceptor that completes the start which
 * restartAfterGeneralError waits for. The queue map, the quitting flag and the general error are
 * shared under mutex_, which the same thread may take again while holding it. Shutting down stops
 * the callbacks first and the queues after them.
 */
#include "api/runtime/runtime.h"

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <thread>
#include <vector>

#include "api/common/bounded_wait.h"
#include "api/common/clock.h"
#include "api/common/kcl_types.h"
#include "api/common/lock.h"
#include "api/common/log.h"
#include "api/common/seam_hook.h"
#include "api/common/unload.h"
#include "api/device-manager/device_manager.h"
#include "api/kelo-private/private_kelo.h"
#include "api/runtime/library_threads.h"
#include "tsl_hash.h"

namespace kelo {

using namespace std::chrono_literals;

namespace {

SeamHook& attachedHook() {
  static SeamHook* const hook = new SeamHook;  // never freed: a restart thread may still pass it
  return *hook;
}

// Given back at unload (no consumer runs on by then): every load passes it at each event.
SeamHookOf<Runtime::EventStep>& eventHook() {
  static auto* const hook = unload::keep(new SeamHookOf<Runtime::EventStep>);
  return *hook;
}

}  // namespace

// ---- RuntimeAcceptor ----

RuntimeAcceptor::RuntimeAcceptor(const std::shared_ptr<Runtime>& runtime)
    : NoteEventsAcceptor(false, "runtime"), runtime_(runtime) {}

// Ends the start with the library's answer. The verbosity is applied first, whatever the outcome
// and even if the runtime is already gone; without KCL_VERBOSITY in the environment it is left as
// it was.
void RuntimeAcceptor::acceptInit(bool success) {
  if (const char* verbosity = std::getenv("KCL_VERBOSITY")) {
    KELO_LOG(info) << "set kcl verbosity to: " << verbosity;
    KELO_LOG(info) << "kclVerbose() -- kcl call";
    const int accepted = kclVerbose(verbosity, 1);
    KELO_LOG(debug) << "kclVerbose(" << verbosity << ") --> " << (accepted == KCL_TRUE ? "yes" : "no");
  } else {
    KELO_LOG(info) << "DO NOT set kcl verbosity";
  }
  const auto runtime = runtime_.lock();
  if (!runtime) {
    KELO_LOG(info) << "ignoring acceptInit";
    return;
  }
  KELO_LOG(info) << "Running";
  // Recorded before completed, because a thread polling isDone may read the error code as soon as
  // the completion shows.
  if (!success) runtime->recordErrorCode();
  runtime->completed(success, success ? "initialised" : "failed");
}

// Turns an error that arrives before a successful start into a failed completion. Once the runtime
// is successful, an error is only logged here; one that concerns the whole library stays available
// through generalErrorOf, since Runtime::accept noted it before queuing.
void RuntimeAcceptor::acceptError(KclErrorData error) {
  const auto runtime = runtime_.lock();
  const std::string description = Command::describeError(error.code);
  if (!runtime || runtime->isSuccessful()) {
    KELO_LOG(info) << "ignoring error code: " << error.code << ", handle: " << error.handle << " -- " << description;
    return;
  }
  // Status 1 is set just before kclInit and 0 when that call is refused, so the status chooses
  // between the two wordings.
  KELO_LOG(error) << (runtime->getStatus() != 0 ? "kclInit Failed::  error code: (" : "failed to start kclInit::  error code: (")
                  << error.code << ", " << runtime->getErrorCode() << "), handle: " << error.handle << " -- "
                  << description;
  // The event's own code: kclGetErrorCode would clear a code another thread may be about to read.
  if (error.code != 0) runtime->setErrorCode(error.code);
  runtime->completed(false, "error during initialisation (event error code: " + std::to_string(error.code) + ")");
}

// ---- Runtime ----

Runtime::Runtime(std::string name, FILE* logFile, std::string host, int port)
    : name_(std::move(name)), logFile_(logFile), host_(std::move(host)), port_(port) {}

// Builds the runtime in two steps, because the acceptor and the queue handler both need a weak
// pointer to a runtime that a shared_ptr already owns. The consumer's weak_from_this has the same
// need.
std::shared_ptr<Runtime> Runtime::make(std::string name, FILE* logFile, std::string host, int port) {
  KELO_LOG(info) << "make a new runtime";
  std::shared_ptr<Runtime> runtime(new Runtime(std::move(name), logFile, std::move(host), port));
  runtime->setAcceptor(std::make_shared<RuntimeAcceptor>(runtime));
  auto queue = std::make_shared<EventQueue>("runtime");
  {
    KELO_RANKED_LOCK(runtime->mutex_, LockRank::runtime, "");
    // This member is the lasting strong reference to the queue: the map filled by addEventQueue
    // holds only a weak one. Without it the queue would expire when make returns, and its consumer
    // would end.
    runtime->runtimeQueue_ = queue;
  }
  // Weak: the runtime must not keep itself alive through its own queue.
  std::weak_ptr<Runtime> weak = runtime;
  runtime->addEventQueue("runtime", queue, [weak](Event* event) {
    const auto self = weak.lock();
    if (!self) return;
    if (event->getKind() == EventType::kcl) {
      eventHook().run(EventStep::takenUp);
      // An event of a library that a restart has since finished, still queued here, completes
      // nothing of the start under way. Looked at and taken in under the lock the restart resets
      // its attempt under: the reset comes before the look or after the event's completion.
      KELO_RANKED_LOCK(self->mutex_, LockRank::runtime, "");
      if (event->getInstance() != self->startedInstance_.load()) {
        KELO_LOG(info) << "ignoring an event of an earlier library: " << event->toString();
        return;
      }
      eventHook().run(EventStep::accepting);
      self->Command::accept(*event->getKclEvent(), "runtime/event-queue");
    } else if (event->getKind() == EventType::quit) {
      KELO_LOG(info) << "RUNTIME -- quit event queue now";
      // Giving up the strong reference is what lets quitEventQueues see this queue expire; until
      // then its wait goes on.
      self->releaseRuntimeQueue();
    }
  });
  return runtime;
}

Runtime::~Runtime() {
  std::shared_ptr<EventQueue> queue;
  {
    KELO_RANKED_LOCK(mutex_, LockRank::runtime, "");
    queue = std::move(runtimeQueue_);
  }
  // Stopped outside the lock, on a local reference. The consumer may still hold the queue for the
  // rest of its current pass and then ends, as the queue no longer runs or the runtime is gone.
  if (queue) queue->stop();
  KELO_LOG(info) << "destroyed";
}

void Runtime::releaseRuntimeQueue() {
  KELO_RANKED_LOCK(mutex_, LockRank::runtime, "");
  if (runtimeQueue_) {
    runtimeQueue_->stop();
    // Drops only the runtime's reference. When this runs from the quit handler, the consumer still
    // holds its own for that pass, so the queue is not destroyed beneath it.
    runtimeQueue_.reset();
  }
}

// A port below 1 means none was given: 0 and -1 both yield defaultPort, while 1 is returned as it
// is.
int Runtime::getPort() const { return port_ < 1 ? defaultPort : port_; }

std::string Runtime::getHost() const { return host_.empty() ? std::string(defaultHost) : host_; }

bool Runtime::isQuitting() const {
  KELO_RANKED_LOCK(mutex_, LockRank::runtime, "");
  return quitting_;
}

bool Runtime::execute() { return startLibrary({}); }

// True means only that kclInit did not refuse the call; whether the start succeeded is known
// later, when an init or error event completes the command. `starting` receives the new instance
// number before any event of that instance can arrive.
bool Runtime::startLibrary(const std::function<void(std::uint64_t instance)>& starting) {
  const DetailedInfo info = PrivateKelo::pAPI().detailedInfo(false);
  // An address is handed over only if the library reports net support and a port was given. With
  // port_ at 0 or below, defaultPort is therefore never passed on from here.
  if (info.net && port_ > 0) {
    // Never an empty host: the library would keep nothing to attach to.
    const std::string host = getHost();
    const int port = getPort();
    KELO_LOG(info) << "kclSetIpAndPort() -- kcl call, host: " << host << ", port: " << port;
    if (kclSetIpAndPort(host.c_str(), port) != KCL_TRUE) {
      KELO_LOG(warning) << "kclSetIpAndPort balked";
      setStatus(0);
      return false;
    }
  }
  KELO_LOG(info) << "kclInit() -- kcl call";
  setActive(true);
  const std::uint64_t instance = kclInstanceStarts();
  // Stored before kclInit, since the runtime queue's handler discards events whose instance
  // differs from this one, and the first events may come during that call.
  startedInstance_.store(instance);
  if (starting) starting(instance);
  // Before the call: the library may deliver the init's error before kclInit returns, and that
  // error belongs to an init that started.
  setStatus(1);
  if (kclInit(getCallback(), callbackUserData(), name_.c_str(), 0, logFile_) != KCL_FALSE) return true;
  setStatus(0);
  KELO_LOG(warning) << "init balked";
  return false;
}

// Runs on the library's callback and hands each live queue a copy of its own. The lock is held
// throughout, so registrations cannot change during the fan-out, and an event arriving after
// quitting_ is set reaches no queue.
void Runtime::accept(KclEvent event, std::string /*source*/) {
  // Wipes this by-value copy on every way out, the early return included. It is declared before
  // the lock, so it runs after the lock is released.
  struct Wipe {
    KclEvent& event;
    ~Wipe() { tsl_secure_zero(&event, sizeof event); }
  } wipe{event};
  const std::string typeName = kclEventName(event);
  KELO_RANKED_LOCK(mutex_, LockRank::runtime, "");
  if (quitting_) {
    KELO_LOG(info) << "RECEIVED EVENT (DROPPING): " << typeName;
    return;
  }
  const bool libraryWide = (event.type == KCL_EVENT_ERROR && event.error.handle < 0) || event.type == KCL_EVENT_STOPPED;
  // Only the first library-wide error of an instance is kept. If an error with handle -1 and code
  // 7 is followed by KCL_EVENT_STOPPED from the same instance, generalErrorCode_ stays 7; a new
  // instance starts afresh.
  if (libraryWide && generalErrorInstance_ != kclInstance()) {
    generalErrorInstance_ = kclInstance();
    // The stop reaches acceptors as the library's internal failure.
    generalErrorCode_ = event.type == KCL_EVENT_STOPPED ? KCL_ERROR_INTERNAL_FAILURE : event.error.code;
  }
  switch (event.type) {
    case KCL_EVENT_FIND:
      KELO_LOG(info) << "RECEIVED EVENT: KCL_EVENT_FIND:: handle: " << event.find.handle
                     << ", authenticated: " << event.find.authenticated << ", connectable: " << event.find.connectable
                     << ", strong: " << event.find.strong;
      break;
    case KCL_EVENT_DETECTION:
      KELO_LOG(info) << "RECEIVED EVENT: KCL_EVENT_DETECTION:: handle: " << event.detection.handle
                     << ", authenticated: " << event.detection.authenticatedCopy
                     << ", connectable: " << event.detection.connectable;
      break;
    case KCL_EVENT_ERROR:
      KELO_LOG(info) << "RECEIVED EVENT: KCL_EVENT_ERROR:: handle: " << event.error.handle
                     << ", code: " << event.error.code << ", " << Command::describeError(event.error.code);
      break;
    default:
      KELO_LOG(info) << "RECEIVED EVENT: " << typeName << ", handle: " << event.validation.handle
                     << " (if there is a handle with this event)";
      break;
  }
  std::vector<std::string> expired;
  int queued = 0;
  for (const auto& [name, entry] : eventQueues_) {
    const auto queue = entry.first.lock();
    if (!queue) {
      KELO_LOG(debug) << "    weak pointer to an event queue: " << name << " -- expired";
      // Collected and erased after the loop, because erasing the current entry here would
      // invalidate the iterator the loop still needs.
      expired.push_back(name);
      continue;
    }
    auto copy = std::make_unique<Event>(name, event, EventType::kcl);
    // Taken before the push, after which the consumer may already have deleted the event. The
    // address serves only as a label in the log and must not be dereferenced.
    const void* address = copy.get();
    queue->push(std::move(copy));
    ++queued;
    const auto size = queue->size();
    if (size > 10)
      KELO_LOG(debug) << "    queue: " << name << ", event: " << address << ", approximate size: " << size << " -- "
                      << typeName;
  }
  for (const auto& name : expired) eventQueues_.erase(name);
  KELO_LOG(debug) << "COMPLETED QUEUING OF EVENT: " << typeName << " on " << queued << " queues";
}

std::optional<int> Runtime::generalErrorOf(std::uint64_t instance) const {
  KELO_RANKED_LOCK(mutex_, LockRank::runtime, "");
  // Instance 0 stands for no instance and never has an error; neither does an instance other than
  // the one the last general error was noted for.
  if (instance == 0 || generalErrorInstance_ != instance) return std::nullopt;
  return generalErrorCode_;
}

// Registers the queue and starts its consumer. The map keeps a weak reference, so the caller must
// hold the queue for as long as it wants events. Registering a name again replaces the entry, and
// the earlier consumer notices that and ends.
bool Runtime::addEventQueue(std::string name, std::shared_ptr<EventQueue> queue, Handler handler) {
  KELO_RANKED_LOCK(mutex_, LockRank::runtime, "");
  if (quitting_) {
    KELO_LOG(error) << "The Runtime has not restarted, cannot add qname: " << name;
    return false;
  }
  // The lock stays held until the consumer has been started, so the new thread's first lookup
  // waits and then finds this entry in place.
  eventQueues_[name] = {queue, std::move(handler)};
  if (!concurrentEventQueueConsumer(name)) return false;
  KELO_LOG(info) << "added event queue: '" << name << "', now there are queues: " << eventQueues_.size();
  return true;
}

// Call it with mutex_ held and the entry already in the map. If no thread can be started, the
// entry is erased again, so that accept does not fill a queue nobody reads.
bool Runtime::concurrentEventQueueConsumer(const std::string& name) {
  KELO_LOG(info) << "start standard event queue consumer for: " << name;
  // Terminate waits for the consumer: it may outlive the runtime by a few milliseconds.
  if (startLibraryThread("event queue consumer: " + name,
                         [weak = weak_from_this(), name, queue = eventQueues_[name].first] {
                           concurrentEventQueueConsumerThread(weak, name, queue);
                         }))
    return true;
  eventQueues_.erase(name);
  return false;
}

// Looks its registration up again on every pass and ends once the runtime, the entry or the queue
// is gone or stopped. `mine` identifies the queue it was started for; comparing owners rather than
// pointers works even after that queue has expired.
void Runtime::concurrentEventQueueConsumerThread(std::weak_ptr<Runtime> weak, std::string name,
                                                 std::weak_ptr<EventQueue> mine) {
  // The top of a thread: nothing may leave it.
  try {
    for (;;) {
      // Declared inside the loop so that the strong reference is dropped after each pass. Held
      // across passes, it would keep the queue from ever expiring.
      std::shared_ptr<EventQueue> queue;
      Handler handler;
      {
        // Declared before the lock: if this turns out to be the last reference, the mutex is
        // unlocked before the runtime that contains it is destroyed. It also goes out of scope
        // before the handler runs, so a slow handler does not keep the runtime alive through it.
        const auto self = weak.lock();
        if (!self) {
          KELO_LOG(debug) << "thread quitting because the runtime is gone: " << name;
          break;
        }
        KELO_RANKED_LOCK(self->mutex_, LockRank::runtime, "");
        const auto it = self->eventQueues_.find(name);
        if (it == self->eventQueues_.end()) {
          KELO_LOG(debug) << "quitting because the queue has been erased: " << name;
          break;
        }
        // A queue registered again under this name has a consumer of its own: this one ends, so no
        // queue ever has two.
        if (it->second.first.owner_before(mine) || mine.owner_before(it->second.first)) {
          KELO_LOG(debug) << "quitting because the queue has been replaced: " << name;
          break;
        }
        queue = it->second.first.lock();
        handler = it->second.second;
      }
      if (!queue) {
        KELO_LOG(debug) << "thread quitting because the queue has expired: " << name;
        break;
      }
      if (!queue->isRunning()) {
        KELO_LOG(debug) << "thread quitting because the queue has been stopped: " << name;
        break;
      }
      auto event = queue->pop();
      // Polls up to ten times, 1 ms apart, and then returns to the checks above, so an idle
      // consumer notices a removed or stopped queue after roughly 10 ms.
      for (int pause = 0; !event && pause < 10; ++pause) {
        std::this_thread::sleep_for(1ms);
        event = queue->pop();
      }
      if (!event) continue;
      // Read now because the event is deleted before the flag is tested at the end of the pass.
      const bool quit = event->getKind() == EventType::quit;
      if (quit) KELO_LOG(info) << "quit queue: " << name;
      // The handler runs without the runtime lock. An exception from it costs only this one event;
      // the consumer carries on with the next.
      try {
        if (handler) handler(event.get());
      } catch (const std::runtime_error& e) {
        KELO_LOG(warning) << "ignorable runtime error in event consumer: " << name << " -- " << e.what();
      } catch (const std::exception& e) {
        KELO_LOG(warning) << "ignorable exception in event consumer: " << name << " -- " << e.what();
      } catch (...) {
        KELO_LOG(warning) << "ignorable and unknown exception in event consumer: " << name;
      }
      event.reset();
      if (quit) break;
    }
  } catch (const std::exception& e) {
    KELO_LOG(error) << "event queue consumer for: " << name << " failed -- " << e.what();
  } catch (...) {
    KELO_LOG(error) << "event queue consumer for: " << name << " failed";
  }
  KELO_LOG(info) << "standard event queue consumer for: " << name << " is stopped";
}

// Empties the queues that still have an owner and, with postQuit, leaves a quit marker in each.
// Draining first means the consumer reaches the marker without working through old events.
void Runtime::drainAndQuitConsumer(bool postQuit) {
  KELO_RANKED_LOCK(mutex_, LockRank::runtime, "");
  std::vector<std::pair<std::string, std::shared_ptr<EventQueue>>> live;
  for (const auto& [name, entry] : eventQueues_)
    if (auto queue = entry.first.lock()) live.emplace_back(name, std::move(queue));
  KELO_LOG(debug) << "Quitting queues...";
  for (const auto& [name, queue] : live) {
    queue->drain();
    if (!postQuit) continue;
    auto quit = std::make_unique<Event>(name, EventType::quit);
    KELO_LOG(debug) << "    quitting: " << name << ", quit event: " << static_cast<const void*>(quit.get());
    queue->push(std::move(quit));
  }
}

// A queue counts as alive while anyone holds a strong reference, including a consumer in the
// middle of a pass. Being stopped is not enough.
bool Runtime::anyQueueAlive() {
  KELO_RANKED_LOCK(mutex_, LockRank::runtime, "");
  for (const auto& entry : eventQueues_)
    if (!entry.second.first.expired()) return true;
  return false;
}

void Runtime::quitEventQueues(std::string /*reason*/) {
  {
    KELO_RANKED_LOCK(mutex_, LockRank::runtime, "");
    if (quitting_) return;
    // Set under the lock before any marker is posted: from here on accept drops events and
    // addEventQueue refuses queues, so nothing new joins those being closed. A second caller
    // returns at once.
    quitting_ = true;
  }
  drainAndQuitConsumer(true);
  KELO_LOG(info) << "Waiting for queues to close...";
  constexpr int kPasses = 50;
  constexpr auto kPass = 100ms;
  constexpr auto kBound = kPasses * kPass;
  int passes = 0;
  // The lock is taken only for each check: consumers need it to reach their quit events.
  const bool closed = boundedWait("the event queues to close", kBound, [&] {
    const std::int64_t until = clock::steadyMs() + kBound.count();
    for (;;) {
      const std::int64_t left = until - clock::steadyMs();
      if (left <= 0) return false;
      // The last sleep is cut to the time left: with 30 ms to go it sleeps 30 ms, not 100, which
      // keeps the whole wait within 50 x 100 ms = 5 s.
      std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(kPass, std::chrono::milliseconds(left)));
      ++passes;
      {
        KELO_RANKED_LOCK(mutex_, LockRank::runtime, "");
        if (!anyQueueAlive()) {
          KELO_LOG(info) << "clearing " << eventQueues_.size() << " concurrent event queues";
          drainAndQuitConsumer(false);
          eventQueues_.clear();
          return true;
        }
      }
      const int remaining = kPasses - passes;
      if (remaining % 10 == 0) KELO_LOG(debug) << "         still waiting for queues: " << remaining;
    }
  });
  KELO_LOG(info) << "Waited for: " << passes * 0.1 << " seconds, loops: " << passes;
  if (!closed) {
    KELO_RANKED_LOCK(mutex_, LockRank::runtime, "");
    KELO_LOG(warning) << "There are still queues open after attempting to close them";
    for (const auto& [name, entry] : eventQueues_)
      if (const auto queue = entry.first.lock())
        KELO_LOG(warning) << "     queue still open: " << name << ", queued: " << queue->size();
  }
  KELO_LOG(info) << "clobbering all event queues";
  KELO_RANKED_LOCK(mutex_, LockRank::runtime, "");
  drainAndQuitConsumer(false);
  // After a wait that timed out, this is what ends the remaining consumers: each finds its name
  // missing on its next pass. After a successful wait the map is already empty.
  eventQueues_.clear();
}

// Callbacks end before the queues do, so no event is fanned out while the queues are being closed.
// The caller must not hold the runtime lock, for the reason given at the kclRemoveBehavior call.
void Runtime::stopKCLCallbacks() {
  KELO_LOG(info) << "events are being stopped";
  setActive(false);
  // Without the runtime lock: the library waits for the callback in flight, which may be waiting
  // for the runtime lock in the fan-out.
  KELO_LOG(info) << "kclRemoveBehavior -- kcl call";
  kclRemoveBehavior(getCallback(), callbackUserData(), KCL_EVENT_ANY, -1);
  {
    KELO_RANKED_LOCK(mutex_, LockRank::runtime, "");  // a fan-out that passed the active test has completed
  }
  quitEventQueues("stopKCLCallbacks");
  KELO_RANKED_LOCK(mutex_, LockRank::runtime, "");
  setStatus(0);
  setActive(false);
}

void Runtime::setRestartHook(std::function<void()> hook) {
  KELO_RANKED_LOCK(mutex_, LockRank::runtime, "");
  restartHook_ = std::move(hook);
}

void Runtime::setAttachedHook(std::function<void()> hook) { attachedHook().set(std::move(hook)); }

void Runtime::setEventHook(std::function<void(EventStep)> hook) { eventHook().set(std::move(hook)); }

// Failures 1 to 5 pause 100 ms each, 6 to 60 one second, later ones five seconds. The first 60
// failures thus add 5 x 0.1 + 55 x 1 = 55.5 s of pauses.
std::chrono::milliseconds Runtime::pauseAfterFailedStart(int failedStarts) {
  if (failedStarts <= 5) return 100ms;
  if (failedStarts <= 60) return 1000ms;
  return 5000ms;
}

bool Runtime::restartStopped() const {
  // The facade's finish says so before it waits for the facade mutex that an attempt holds.
  if (DeviceManager::terminating_.load() || PrivateKelo::pAPI().isShuttingDown()) return true;
  KELO_RANKED_LOCK(mutex_, LockRank::runtime, "");
  return quitting_;
}

// False means a stop was seen, true that the pause ran its full length. Looking every 10 ms lets a
// shut-down cut even the 5 s pause short.
bool Runtime::pauseUnlessStopped(std::chrono::milliseconds pause) const {
  return !clock::pollUntil(clock::steadyMs() + pause.count(), 10ms, [this] { return restartStopped(); });
}

// Finishes the library and starts it again, attempt after attempt, with no limit on their number.
// It returns true once a start succeeded and the attached step agreed, and false when a shut-down
// intervenes or kclFinish refuses.
bool Runtime::restartAfterGeneralError(const RestartSteps& steps) {
  for (int attempt = 1;; ++attempt) {
    if (restartStopped()) {
      KELO_LOG(info) << "restart abandoned, shutting down";
      return false;
    }
    // Each attempt holds the facade mutex, so init and finish never run beside it. try_lock: a
    // finish holds it while it waits for this thread's queues.
    std::unique_lock<std::recursive_mutex> facade(PrivateKelo::pAPI().mutex(), std::defer_lock);
    while (!facade.try_lock()) {
      if (!pauseUnlessStopped(100ms)) {
        KELO_LOG(info) << "restart abandoned, shutting down";
        return false;
      }
    }
    KELO_LOG(debug) << "restart-after-general-error, attempt: " << attempt;
    KELO_LOG(debug) << "kclStopScan() -- kcl call";
    kclStopScan();
    KELO_LOG(info) << "events are being stopped";
    setActive(false);
    KELO_LOG(info) << "kclRemoveBehavior -- kcl call";
    kclRemoveBehavior(getCallback(), callbackUserData(), KCL_EVENT_ANY, -1);
    KELO_LOG(info) << "kclFinish() -- kcl call";
    if (kclFinish() != KCL_TRUE) {
      KELO_LOG(error) << "finish balked -- cannot restart";
      return false;
    }
    std::function<void()> hook;
    {
      KELO_RANKED_LOCK(mutex_, LockRank::runtime, "");
      // Copied under the lock but called after it is released, so the hook may call back into the
      // runtime. If it throws a std::exception, that is logged and the attempt goes on.
      hook = restartHook_;
      resetCompletion();
      // Cleared together with the completion, in one locked step, so a leftover event of the
      // finished library cannot match before startLibrary stores the new number.
      startedInstance_.store(0);
    }
    if (hook) {
      try {
        hook();
      } catch (const std::exception& e) {
        KELO_LOG(error) << "restart hook failed -- " << e.what();
      }
    }
    setActive(true);
    bool succeeded = false;
    if (startLibrary(steps.starting)) {
      KELO_LOG(info) << "re-init attempted";
      bool stopped = false;
      // The completion arrives from the runtime queue's consumer, so this thread only polls, every
      // 1 ms, and must not hold the runtime lock meanwhile.
      clock::pollUntil(clock::steadyMs() + kInitWait.count(), 1ms,
                       [&] { return isDone() || (stopped = restartStopped()); });
      if (stopped) {
        KELO_LOG(info) << "restart abandoned, shutting down";
        return false;
      }
      // Asked again rather than inferred from the wait, so a start that completes just as the time
      // runs out still counts.
      if (isDone()) {
        succeeded = isSuccessful();
        KELO_LOG(debug) << "completed restart:: successful: " << (succeeded ? "yes" : "no")
                        << ", reason: " << getReason();
      } else {
        KELO_LOG(warning) << "restart did not complete in >20s";
      }
    } else {
      KELO_LOG(warning) << "re-init failed";
    }
    // Released before the hooks, the attached step and the pause, so an init or finish can take
    // the facade mutex between attempts.
    facade.unlock();
    if (succeeded) {
      attachedHook().run();
      if (const auto database = DeviceManager::instance()) database->startBackgroundActivity();
      // Without an attached step the successful start is enough. If the step answers false, the
      // attempt counts as failed and the next one finishes the running library and starts it anew.
      if (!steps.attached || steps.attached()) {
        KELO_LOG(debug) << "restarted successful";
        return true;
      }
    }
    // An attempt cut short by the library's shut-down is no failure to report.
    if (restartStopped()) {
      KELO_LOG(info) << "restart abandoned, shutting down";
      return false;
    }
    KELO_LOG(info) << "kcl restart " << attempt << " failed";
    // A caller's own failed step replaces the signal to the device database; only one of the two
    // is used.
    if (steps.failed) {
      steps.failed();
    } else if (const auto database = DeviceManager::instance()) {
      database->signalGeneralError(GeneralError::AttemptedRestartFailed);
    }
    if (!pauseUnlessStopped(pauseAfterFailedStart(attempt))) {
      KELO_LOG(info) << "restart abandoned, shutting down";
      return false;
    }
  }
}

void Runtime::updateLedsByHandle(int handle, const std::int32_t* leds) {
  KELO_LOG(info) << "update LEDs for handle: " << handle;
  std::string pattern;
  // Non-zero values give '+', so 1, 0, 1, 0, 0 is logged as "+-+--". A null pointer gives "-----";
  // otherwise `leds` must hold at least five values.
  for (int i = 0; i < 5; ++i) pattern += leds && leds[i] ? '+' : '-';
  KELO_LOG(info) << "   LED[" << 0 << "] " << pattern;
}

}  // namespace kelo
