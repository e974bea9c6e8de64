// The runtime on the fake communication library: start-up, fan-out to every queue, dead queues,
// quitting, the restart after a general error, and no thread left behind.
#include "api/runtime/runtime.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "../../support/threads.h"
#include "api/device-manager/device_manager.h"
#include "api/kelo-private/private_kelo.h"
#include "fake_device_manager.h"
#include "fake_kcl.h"
#include "log_capture.h"

namespace {

using namespace std::chrono_literals;
using kelo::Event;
using kelo::EventQueue;
using kelo::EventType;
using kelo::Runtime;

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 10s) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// The consumer of the runtime's own queue held at `step` of the first library event that reaches it
// there, until released. Released and unhooked when it goes, whatever failed: the hook holds only
// what it shares with this object, and no consumer stays held.
class HeldEvent {
 public:
  explicit HeldEvent(Runtime::EventStep step) {
    Runtime::setEventHook([state = state_, step](Runtime::EventStep at) {
      std::unique_lock<std::mutex> lock(state->mutex);
      if (at != step || state->held) return;
      state->held = true;
      state->changed.notify_all();
      state->changed.wait(lock, [&] { return state->released; });
    });
  }
  ~HeldEvent() {
    release();
    Runtime::setEventHook(nullptr);
  }
  HeldEvent(const HeldEvent&) = delete;
  HeldEvent& operator=(const HeldEvent&) = delete;

  bool held(std::chrono::milliseconds timeout = 10s) {
    std::unique_lock<std::mutex> lock(state_->mutex);
    return state_->changed.wait_for(lock, timeout, [&] { return state_->held; });
  }
  void release() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->released = true;
    state_->changed.notify_all();
  }
  bool released() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->released;
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    bool held = false;
    bool released = false;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// A restart on a thread of its own. It ends whatever the test does: one still running when its
// result is waited for too long, or when this object goes, is told the library shuts down (it gives
// up within milliseconds) and joined. A failing test fails instead of waiting for a restart that
// never ends.
class Restart {
 public:
  Restart() = default;
  ~Restart() { stop(); }
  Restart(const Restart&) = delete;
  Restart& operator=(const Restart&) = delete;

  void start(Runtime& runtime, Runtime::RestartSteps steps = {}) {
    thread_ = std::thread([this, &runtime, steps] {
      result_ = runtime.restartAfterGeneralError(steps);
      done_ = true;
    });
  }
  bool done() const { return done_.load(); }
  // Its result once it returned by itself (at most `timeout`), else empty.
  std::optional<bool> result(std::chrono::milliseconds timeout = 30s) {
    const bool ended = waitUntil([&] { return done_.load(); }, timeout);
    stop();
    if (!ended) return std::nullopt;
    return result_.load();
  }

 private:
  void stop() {
    if (!thread_.joinable()) return;
    const bool stopping = !done_.load();
    if (stopping) kelo::PrivateKelo::pAPI().setShuttingDown(true);
    thread_.join();
    if (stopping) kelo::PrivateKelo::pAPI().setShuttingDown(false);
  }

  std::thread thread_;
  std::atomic<bool> done_{false};
  std::atomic<bool> result_{false};
};

// A queue owned by the test: records the handles of its events and releases itself on quit, as the
// runtime's users do. Its handler holds it weakly, so a listener may go before the runtime quits.
class Listener {
 public:
  explicit Listener(std::string name) : state_(std::make_shared<State>()) {
    state_->name = std::move(name);
    state_->queue = std::make_shared<EventQueue>(state_->name);
  }

  void attach(Runtime& runtime) {
    std::weak_ptr<State> weak = state_;
    runtime.addEventQueue(state_->name, queue(), [weak](Event* event) {
      const auto state = weak.lock();
      if (!state) return;
      std::lock_guard<std::mutex> lock(state->mutex);
      if (event->getKind() == EventType::quit) {
        if (state->queue) state->queue->stop();
        state->queue.reset();
        ++state->quits;
      } else {
        state->handles.push_back(event->getHandle());
      }
    });
  }
  std::shared_ptr<EventQueue> queue() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->queue;
  }
  void release() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->queue.reset();
  }
  std::vector<int> handles() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->handles;
  }
  int quits() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->quits;
  }

 private:
  struct State {
    std::string name;
    std::mutex mutex;
    std::shared_ptr<EventQueue> queue;
    std::vector<int> handles;
    int quits = 0;
  };
  std::shared_ptr<State> state_;
};

class RuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_kcl::reset();
    fake_ddb::reset();
    unsetenv("KCL_VERBOSITY");
  }
  void TearDown() override {
    if (runtime_) {
      runtime_->stopKCLCallbacks();
      runtime_.reset();
    }
    fake_kcl::reset();
    fake_ddb::reset();
  }

  // A runtime whose library reported itself initialised.
  std::shared_ptr<Runtime> started(std::string host = "", int port = 0) {
    runtime_ = Runtime::make("test-kea", nullptr, std::move(host), port);
    EXPECT_TRUE(runtime_->start());
    EXPECT_TRUE(waitUntil([&] { return runtime_->isDone(); }));
    return runtime_;
  }

  kapi_test::LogCapture log_;
  std::shared_ptr<Runtime> runtime_;
};

TEST_F(RuntimeTest, InitCompletesThroughTheRuntimesOwnQueue) {
  auto runtime = started();
  EXPECT_TRUE(runtime->isSuccessful());
  EXPECT_EQ(runtime->getReason(), "initialised");
  EXPECT_EQ(runtime->getStatus(), 1);
  EXPECT_TRUE(runtime->isActive());
  const auto init = fake_kcl::calls("kclInit");
  ASSERT_EQ(init.size(), 1u);
  EXPECT_EQ(init[0].text, "test-kea");
  EXPECT_EQ(init[0].ints, (std::vector<std::int64_t>{0}));
  // The user data is the Command part of the runtime, which the callback casts back.
  EXPECT_EQ(init[0].userData, static_cast<void*>(static_cast<kelo::Command*>(runtime.get())));
  EXPECT_EQ(log_.count("DO NOT set kcl verbosity"), 1);
  EXPECT_EQ(runtime->commandName(), "InitCommand");
  EXPECT_EQ(runtime->getHost(), "127.0.0.1");
  EXPECT_EQ(runtime->getPort(), 9089);
}

TEST_F(RuntimeTest, BridgeAddressIsSetOnlyForTheNetworkedLibraryWithAPort) {
  const struct {
    bool networked;
    std::string host;
    int port;
    bool called;
    std::string passedHost;
  } cases[] = {
      {true, "", 0, false, ""},
      {true, "10.0.0.2", -5, false, ""},
      {false, "10.0.0.2", 9088, false, ""},
      {true, "10.0.0.2", 9088, true, "10.0.0.2"},
      {true, "", 9088, true, "127.0.0.1"},  // never an empty host
  };
  for (const auto& c : cases) {
    fake_kcl::reset();
    fake_kcl::setNetworked(c.networked);
    auto runtime = Runtime::make("test-kea", nullptr, c.host, c.port);
    EXPECT_TRUE(runtime->start());
    const auto calls = fake_kcl::calls("kclSetIpAndPort");
    ASSERT_EQ(calls.size(), c.called ? 1u : 0u) << c.host << ":" << c.port;
    if (c.called) {
      EXPECT_EQ(calls[0].text, c.passedHost);
      EXPECT_EQ(calls[0].ints[0], c.port);
    }
    runtime->stopKCLCallbacks();
  }
}

TEST_F(RuntimeTest, RefusalsOfTheLibraryFailTheStart) {
  fake_kcl::queueResult("kclSetIpAndPort", KCL_FALSE);
  auto runtime = Runtime::make("test-kea", nullptr, "host", 9088);
  EXPECT_FALSE(runtime->start());
  EXPECT_EQ(runtime->getStatus(), 0);
  EXPECT_EQ(log_.count("kclSetIpAndPort balked"), 1);
  EXPECT_EQ(fake_kcl::count("kclInit"), 0);

  fake_kcl::queueResult("kclInit", KCL_FALSE);
  EXPECT_FALSE(runtime->start());
  EXPECT_EQ(log_.count("init balked"), 1);
  runtime->stopKCLCallbacks();
}

TEST_F(RuntimeTest, AnInitErrorCompletesTheCommandWithTheEventsCode) {
  fake_kcl::setInitMode(fake_kcl::InitMode::fail, KCL_ERROR_ENVIRONMENT_LOST);
  fake_kcl::pushErrorCode(KCL_ERROR_BUSY);  // someone else's pending code stays untouched
  runtime_ = Runtime::make("test-kea", nullptr, "", 0);
  ASSERT_TRUE(runtime_->start());
  ASSERT_TRUE(waitUntil([&] { return runtime_->isDone(); }));
  EXPECT_FALSE(runtime_->isSuccessful());
  EXPECT_EQ(runtime_->getReason(), "error during initialisation (event error code: 3)");
  EXPECT_EQ(runtime_->getErrorCode(), KCL_ERROR_ENVIRONMENT_LOST);
  EXPECT_EQ(log_.count("kclInit Failed::  error code: (3, 0), handle: -1 -- "), 1);
  EXPECT_EQ(fake_kcl::count("kclGetErrorCode"), 0);
}

TEST_F(RuntimeTest, ErrorsAfterASuccessfulInitAreOnlyLogged) {
  auto runtime = started();
  fake_kcl::deliver(fake_kcl::errorEvent(KCL_ERROR_TIMEOUT, 3));
  ASSERT_TRUE(waitUntil([&] { return log_.count("ignoring error code: 15, handle: 3") == 1; }));
  EXPECT_TRUE(runtime->isSuccessful());
}

TEST_F(RuntimeTest, VerbosityFromTheEnvironmentIsPassedOnAtInit) {
  setenv("KCL_VERBOSITY", "adv", 1);
  started();
  const auto verbose = fake_kcl::calls("kclVerbose");
  ASSERT_EQ(verbose.size(), 1u);
  EXPECT_EQ(verbose[0].text, "adv");
  EXPECT_EQ(log_.count("kclVerbose(adv) --> yes"), 1);
}

TEST_F(RuntimeTest, EveryEventReachesEveryQueueOnceAndInOrder) {
  auto runtime = started();
  Listener a("a"), b("b"), c("c");
  a.attach(*runtime);
  b.attach(*runtime);
  c.attach(*runtime);
  std::vector<int> sent;
  for (int handle = 0; handle < 40; ++handle) {
    fake_kcl::deliver(fake_kcl::event(handle % 2 ? KCL_EVENT_RSSI : KCL_EVENT_DISCOVERY, handle));
    sent.push_back(handle);
  }
  for (Listener* l : {&a, &b, &c}) {
    ASSERT_TRUE(waitUntil([&] { return l->handles().size() >= sent.size(); }));
    EXPECT_EQ(l->handles(), sent);
  }
  // The runtime's own acceptor noted them too.
  ASSERT_TRUE(waitUntil([&] { return runtime->getAcceptor()->unhandledEvents().size() == sent.size(); }));
}

TEST_F(RuntimeTest, AQueueWhoseOwnerLetGoIsDroppedAtTheNextEvent) {
  auto runtime = started();
  Listener kept("kept"), dropped("dropped");
  kept.attach(*runtime);
  dropped.attach(*runtime);
  std::weak_ptr<EventQueue> gone = dropped.queue();
  dropped.release();
  // Its consumer holds the queue while it polls it: the queue is gone once that hold ends too.
  ASSERT_TRUE(waitUntil([&] { return gone.expired(); }));
  fake_kcl::deliver(fake_kcl::event(KCL_EVENT_VALIDATION, 9));
  ASSERT_TRUE(waitUntil([&] { return kept.handles().size() == 1; }));
  // The queues are visited in no set order: "kept" may have the event before "dropped" is seen.
  ASSERT_TRUE(waitUntil([&] { return log_.count("weak pointer to an event queue: dropped -- expired") == 1; }));
  ASSERT_TRUE(waitUntil([&] {
    return log_.count("thread quitting because the queue has expired: dropped") +
               log_.count("quitting because the queue has been erased: dropped") ==
           1;
  }));
  fake_kcl::deliver(fake_kcl::event(KCL_EVENT_VALIDATION, 10));
  ASSERT_TRUE(waitUntil([&] { return kept.handles().size() == 2; }));
  EXPECT_EQ(log_.count("weak pointer to an event queue: dropped -- expired"), 1);  // erased for good
}

TEST_F(RuntimeTest, AHandlerThatThrowsDoesNotStopItsConsumer) {
  auto runtime = started();
  auto queue = std::make_shared<EventQueue>("thrower");
  std::atomic<int> seen{0};
  runtime->addEventQueue("thrower", queue, [&](Event* event) {
    if (event->getKind() != EventType::kcl) return;
    if (seen++ == 0) throw std::runtime_error("first one fails");
  });
  fake_kcl::deliver(fake_kcl::event(KCL_EVENT_RSSI, 1));
  fake_kcl::deliver(fake_kcl::event(KCL_EVENT_RSSI, 2));
  ASSERT_TRUE(waitUntil([&] { return seen.load() == 2; }));
  EXPECT_EQ(log_.count("ignorable runtime error in event consumer: thrower -- first one fails"), 1);
  queue->stop();
}

TEST_F(RuntimeTest, AQueueRegisteredAgainUnderItsNameHasOneConsumer) {
  auto runtime = started();
  auto first = std::make_shared<EventQueue>("again");
  auto second = std::make_shared<EventQueue>("again");
  std::atomic<int> firstSeen{0};
  std::atomic<int> secondSeen{0};
  EXPECT_TRUE(runtime->addEventQueue("again", first, [&](Event*) { ++firstSeen; }));
  EXPECT_TRUE(runtime->addEventQueue("again", second, [&](Event*) { ++secondSeen; }));
  // The first queue's consumer ends rather than taking events from the second.
  ASSERT_TRUE(waitUntil([&] { return log_.count("quitting because the queue has been replaced: again") == 1; }));
  fake_kcl::deliver(fake_kcl::event(KCL_EVENT_RSSI, 1));
  ASSERT_TRUE(waitUntil([&] { return secondSeen.load() == 1; }));
  EXPECT_EQ(firstSeen.load(), 0);
  first->stop();
  second->stop();
}

TEST_F(RuntimeTest, QuitEndsEveryConsumerInOnePass) {
  auto runtime = started();
  Listener a("a"), b("b");
  a.attach(*runtime);
  b.attach(*runtime);
  runtime->stopKCLCallbacks();
  // One quit event each ends every consumer: the wait sees them all closed, however long the
  // consumers took to get to their quit.
  EXPECT_EQ(a.quits(), 1);
  EXPECT_EQ(b.quits(), 1);
  EXPECT_EQ(log_.count("wait for the event queues to close: done after "), 1);
  EXPECT_EQ(log_.count("There are still queues open"), 0);
  EXPECT_TRUE(waitUntil([&] { return log_.count(" is stopped") == 3; }));  // runtime, a, b
  EXPECT_EQ(fake_kcl::count("kclRemoveBehavior"), 1);
  EXPECT_EQ(fake_kcl::behaviourCount(), 0);
  EXPECT_EQ(runtime->getStatus(), 0);
  EXPECT_FALSE(runtime->isActive());

  // Quitting is final: a second quit returns at once, new queues are refused, events dropped.
  runtime->quitEventQueues("again");
  EXPECT_EQ(log_.count("Waiting for queues to close..."), 1);
  Listener late("late");
  late.attach(*runtime);
  EXPECT_EQ(log_.count("The Runtime has not restarted, cannot add qname: late"), 1);
  EXPECT_FALSE(runtime->addEventQueue("later", std::make_shared<EventQueue>("later"), [](Event*) {}));
  runtime->setActive(true);
  KclEvent find = fake_kcl::event(KCL_EVENT_FIND, 1);
  kelo::Command::callback(&find, static_cast<kelo::Command*>(runtime.get()));
  EXPECT_EQ(log_.count("RECEIVED EVENT (DROPPING): KCL_EVENT_FIND"), 1);
}

TEST_F(RuntimeTest, AQueueThatNeverClosesIsReportedAndClobbered) {
  auto runtime = started();
  auto stubborn = std::make_shared<EventQueue>("stubborn");
  runtime->addEventQueue("stubborn", stubborn, [](Event*) {});  // ignores its quit
  runtime->quitEventQueues("test");
  EXPECT_EQ(log_.count("Waited for: "), 1);
  EXPECT_EQ(log_.count("wait for the event queues to close: ran out after "), 1);
  EXPECT_EQ(log_.count("     queue still open: stubborn"), 1);
  EXPECT_EQ(log_.count("clobbering all event queues"), 1);
}

TEST_F(RuntimeTest, RestartReinitialisesTheLibrary) {
  auto runtime = started();
  Listener listener("listener");
  listener.attach(*runtime);
  int finishesAtHook = -1;
  int initsAtHook = -1;
  runtime->setRestartHook([&] {
    finishesAtHook = fake_kcl::count("kclFinish");
    initsAtHook = fake_kcl::count("kclInit");
  });
  Restart restart;
  restart.start(*runtime);
  ASSERT_EQ(restart.result(), true);
  EXPECT_EQ(fake_kcl::count("kclStopScan"), 1);
  EXPECT_EQ(fake_kcl::count("kclRemoveBehavior"), 1);
  EXPECT_EQ(fake_kcl::count("kclFinish"), 1);
  EXPECT_EQ(fake_kcl::count("kclInit"), 2);
  EXPECT_EQ(finishesAtHook, 1);
  EXPECT_EQ(initsAtHook, 1);
  EXPECT_TRUE(runtime->isSuccessful());
  EXPECT_EQ(fake_ddb::startBackgroundActivityCalls(), 1);
  EXPECT_TRUE(fake_ddb::generalErrors().empty());
  // The registry stayed: events flow to the same queues again.
  fake_kcl::deliver(fake_kcl::event(KCL_EVENT_NOTIFIED, 4));
  ASSERT_TRUE(waitUntil([&] { return !listener.handles().empty() && listener.handles().back() == 4; }));
}

// The library's error is still in the runtime's own queue when the restart's attempt begins (its
// consumer held there): it belongs to the library the attempt finished and fails nothing of it.
TEST_F(RuntimeTest, AnEventOfTheFinishedLibraryCompletesNoRestartAttempt) {
  auto runtime = started();
  Restart restart;
  HeldEvent hold(Runtime::EventStep::takenUp);
  fake_kcl::deliver(fake_kcl::errorEvent(KCL_ERROR_ENVIRONMENT_LOST, -1));
  ASSERT_TRUE(hold.held());
  Runtime::RestartSteps steps;
  // Just before the attempt's library starts: the held error is taken up now.
  steps.starting = [&](std::uint64_t) {
    hold.release();
    EXPECT_TRUE(waitUntil([&] {
      return log_.count("ignoring an event of an earlier library") + log_.count("kclInit Failed::") > 0;
    }));
  };
  restart.start(*runtime, steps);
  ASSERT_EQ(restart.result(), true);
  EXPECT_EQ(fake_kcl::count("kclInit"), 2);
  EXPECT_TRUE(fake_ddb::generalErrors().empty());
  EXPECT_EQ(log_.count("kcl restart 1 failed"), 0);
  EXPECT_TRUE(runtime->isSuccessful());
}

// The library's error is about to reach the runtime's acceptor (its consumer held there, having
// found the error is of the library under way, the runtime lock in hand) as a restart finishes that
// library: the restart resets its attempt only once the error is taken in, so the error fails
// nothing of the attempt. The error comes once the restart has begun, before it stops the library's
// events; the consumer is let go only once the restart's own thread waits for a lock (from there on
// the only lock it takes before its reset is the runtime's), and the restart, held at its reset,
// looks whether the error is still held there.
TEST_F(RuntimeTest, ARestartResetsItsAttemptOnlyOnceAnEventUnderWayIsTakenIn) {
  auto runtime = started();
  Restart restart;
  HeldEvent hold(Runtime::EventStep::accepting);
  std::atomic<bool> delivered{false};
  // The restart's thread, and where the log stood, once the error is held.
  std::mutex restartThreadMutex;
  std::optional<std::pair<std::thread::id, std::size_t>> restartThread;
  struct Unscript {
    ~Unscript() { fake_kcl::resetScripts(); }
  } unscript;
  fake_kcl::onCall("kclStopScan", [&](const fake_kcl::Call&) {
    if (delivered.exchange(true)) return;
    fake_kcl::deliver(fake_kcl::errorEvent(KCL_ERROR_ENVIRONMENT_LOST, -1));
    EXPECT_TRUE(hold.held());
    const std::size_t logged = log_.records().size();
    std::lock_guard<std::mutex> lock(restartThreadMutex);
    restartThread.emplace(std::this_thread::get_id(), logged);
  });
  std::atomic<int> heldAtReset{-1};  // 1: the error was still held when the restart reset its attempt
  runtime->setRestartHook([&] {
    if (heldAtReset.load() < 0) heldAtReset.store(hold.released() ? 0 : 1);
    hold.release();
  });
  restart.start(*runtime);
  // The restart's thread waits for the runtime lock the held consumer holds (the lock's guard says so
  // on that thread once it has waited a while), or, were it not to wait, has reset its attempt
  // already.
  const auto restartWaitsForALock = [&] {
    std::optional<std::pair<std::thread::id, std::size_t>> since;
    {
      std::lock_guard<std::mutex> lock(restartThreadMutex);
      since = restartThread;
    }
    if (!since) return false;
    const auto records = log_.records();
    return std::any_of(records.begin() + static_cast<std::ptrdiff_t>(since->second), records.end(),
                       [&](const kapi_test::LogRecord& record) {
                         return record.thread == since->first && record.text == "excessive contentention";
                       });
  };
  ASSERT_TRUE(waitUntil([&] { return restartWaitsForALock() || heldAtReset.load() >= 0; }));
  hold.release();
  ASSERT_EQ(restart.result(), true);
  EXPECT_EQ(heldAtReset.load(), 0);
  EXPECT_EQ(fake_kcl::count("kclInit"), 2);
  EXPECT_TRUE(fake_ddb::generalErrors().empty());
  EXPECT_EQ(log_.count("kcl restart 1 failed"), 0);
  EXPECT_TRUE(runtime->isSuccessful());
}

TEST_F(RuntimeTest, FailedRestartAttemptsAreReportedAndTheRestartStopsWhenTheDatabaseTerminates) {
  auto runtime = started();
  fake_kcl::setInitMode(fake_kcl::InitMode::fail);
  fake_ddb::onGeneralError([](kelo::GeneralError error) {
    if (error == kelo::GeneralError::AttemptedRestartFailed && fake_ddb::generalErrors().size() == 2)
      kelo::DeviceManager::terminating_.store(true);
  });
  struct Untermination {
    ~Untermination() { kelo::DeviceManager::terminating_.store(false); }
  } untermination;
  Restart restart;
  restart.start(*runtime);
  EXPECT_EQ(restart.result(), false);
  EXPECT_EQ(fake_ddb::generalErrors(), (std::vector<kelo::GeneralError>{kelo::GeneralError::AttemptedRestartFailed,
                                                                         kelo::GeneralError::AttemptedRestartFailed}));
  EXPECT_EQ(fake_kcl::count("kclFinish"), 2);
  EXPECT_EQ(log_.count("kcl restart 2 failed"), 1);
  EXPECT_EQ(fake_ddb::startBackgroundActivityCalls(), 0);
}

TEST_F(RuntimeTest, RestartStopsWhenTheRuntimeQuits) {
  auto runtime = started();
  fake_kcl::setInitMode(fake_kcl::InitMode::fail);
  Restart restart;
  restart.start(*runtime);
  ASSERT_TRUE(fake_ddb::waitForGeneralErrors(1));
  runtime->stopKCLCallbacks();
  EXPECT_EQ(restart.result(), false);
  EXPECT_LE(fake_kcl::count("kclFinish"), 2);
}

TEST_F(RuntimeTest, RestartWaitsForTheFacadeMutexAndGivesUpWhenTerminating) {
  auto runtime = started();
  struct Untermination {
    ~Untermination() { kelo::DeviceManager::terminating_.store(false); }
  } untermination;
  Restart restart;
  std::unique_lock<std::recursive_mutex> facade(kelo::PrivateKelo::pAPI().mutex());
  restart.start(*runtime);
  std::this_thread::sleep_for(150ms);  // the restart is polling the mutex meanwhile
  EXPECT_FALSE(restart.done());
  EXPECT_EQ(fake_kcl::count("kclFinish"), 0);
  kelo::DeviceManager::terminating_.store(true);
  EXPECT_EQ(restart.result(), false);
  facade.unlock();
  EXPECT_EQ(fake_kcl::count("kclFinish"), 0);
}

TEST_F(RuntimeTest, ARestartGivesUpAtOnceWhenTheFacadeFinishesAndReportsNoFailedAttempt) {
  auto runtime = started();
  fake_kcl::setInitMode(fake_kcl::InitMode::silent);  // each attempt would wait 20 s for the library
  Restart restart;
  restart.start(*runtime);
  ASSERT_TRUE(fake_kcl::waitForCalls("kclInit", 2));
  EXPECT_FALSE(runtime->restartStopped());
  const auto start = std::chrono::steady_clock::now();
  struct Unshut {
    ~Unshut() { kelo::PrivateKelo::pAPI().setShuttingDown(false); }
  } unshut;
  kelo::PrivateKelo::pAPI().setShuttingDown(true);  // what the facade's finish says first
  EXPECT_EQ(restart.result(), false);
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_LT(waited, 2s);  // not the attempt's 20 s
  EXPECT_TRUE(fake_ddb::generalErrors().empty());
  EXPECT_EQ(log_.count("restart abandoned, shutting down"), 1);
  EXPECT_EQ(fake_kcl::count("kclFinish"), 1);
}

TEST_F(RuntimeTest, ARefusedFinishEndsTheRestart) {
  auto runtime = started();
  fake_kcl::queueResult("kclFinish", KCL_FALSE);
  Restart restart;
  restart.start(*runtime);
  EXPECT_EQ(restart.result(), false);
  EXPECT_EQ(log_.count("finish balked -- cannot restart"), 1);
  EXPECT_EQ(fake_kcl::count("kclInit"), 1);
}

TEST(RuntimeStartPause, GrowsWithTheFailedStarts) {
  const std::pair<int, std::chrono::milliseconds> cases[] = {
      {1, 100ms}, {5, 100ms}, {6, 1000ms}, {60, 1000ms}, {61, 5000ms}, {500, 5000ms}};
  for (const auto& [attempt, pause] : cases) EXPECT_EQ(Runtime::pauseAfterFailedStart(attempt), pause) << attempt;
}

TEST_F(RuntimeTest, InitAndFinishCyclesLeaveNoThreadBehind) {
  const int baseline = kelo_test::threadCount();
  for (int cycle = 0; cycle < 4; ++cycle) {
    fake_kcl::setInitMode(cycle % 2 ? fake_kcl::InitMode::fail : fake_kcl::InitMode::succeed);
    auto runtime = Runtime::make("test-kea", nullptr, "", 0);
    Listener listener("listener");
    listener.attach(*runtime);
    ASSERT_TRUE(runtime->start());
    ASSERT_TRUE(waitUntil([&] { return runtime->isDone(); }));
    if (runtime->isSuccessful()) {
      runtime->stopKCLCallbacks();
    }
    // A failed attempt's runtime is just released, as the facade's init does.
    std::weak_ptr<Runtime> weak = runtime;
    runtime.reset();
    fake_kcl::setResult("kclFinish", KCL_TRUE);
    kclFinish();
    EXPECT_TRUE(waitUntil([&] { return weak.expired(); }));
    listener.release();
  }
  EXPECT_EQ(kelo_test::settledThreadCount(baseline), baseline);
}

}  // namespace
