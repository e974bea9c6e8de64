// The facade on the fake communication library with the real device database: init with its start
// attempts and general errors, finish (also when the library never ran), the status record,
// persistence set-up, and the entry points that make, configure and submit each operation.
#include "api/kelo-private/private_kelo.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "api/common/clock.h"
#include "api/common/log.h"
#include "api/controller/controllers.h"
#include "api/device-manager/device_manager.h"
#include "api/device-manager/notification_handler_impl.h"
#include "api/device-manager/provision_api.h"
#include "api/runtime/runtime.h"
#include "ddb_harness.h"
#include "fake_kcl.h"
#include "log_capture.h"
#include "real_facade.h"

namespace {

using kapi_test::KeaStore;
using kapi_test::LogCapture;
using kelo::DeviceManager;
using kelo::GeneralError;
using kelo::WorkOutcome;

Json::Value provisionsDocument(std::uint8_t first) {
  Json::Value record;
  record["pid"] = kapi_test::pidText(first);
  record["provisioned"] = true;
  Json::Value document;
  document["provisions"][kapi_test::pidText(first)] = record;
  return document;
}

kelo::PersistenceConfig manual(const std::string& keaName, KeaStore& store) {
  kelo::PersistenceConfig config;
  config.strategy = kelo::Persistence::manual;
  config.keaName = keaName;
  config.save = store.save();
  config.load = store.load();
  return config;
}

// The general errors the facade signalled, in order.
std::vector<std::string> generalErrors(const LogCapture& log) {
  std::vector<std::string> out;
  for (const auto& record : log.matching("general error: ")) out.push_back(record.text.substr(15));
  return out;
}

using FacadeTest = kapi_test::RealFacadeTest;

// ---- init and finish ----

TEST_F(FacadeTest, InitStartsTheLibraryWithTheDefaultBridgeAndFinishStopsIt) {
  EXPECT_EQ(&kelo::Kelo::instance(), static_cast<kelo::Kelo*>(&facade()));
  EXPECT_TRUE(facade().isStopped());
  ASSERT_TRUE(facade().configurePersistence(manual("facade-kea", store_)));
  LogCapture log;
  int callbacks = 0;
  ASSERT_TRUE(facade().init("facade-kea", [&](std::shared_ptr<kelo::InitAPI> init) {
    ++callbacks;
    EXPECT_EQ(init->keaName(), "facade-kea");
    init->setPort(0);
    init->setHost("");
  }));
  EXPECT_EQ(callbacks, 1);
  const auto address = fake_kcl::calls("kclSetIpAndPort");
  ASSERT_EQ(address.size(), 1u);
  EXPECT_EQ(address[0].text, "127.0.0.1");
  EXPECT_EQ(address[0].ints, std::vector<std::int64_t>{9089});
  ASSERT_EQ(fake_kcl::count("kclInit"), 1);
  EXPECT_EQ(fake_kcl::calls("kclInit")[0].text, "facade-kea");
  EXPECT_EQ(log.count("init succeeded, attempts: 0"), 1);
  EXPECT_TRUE(facade().isInitialised());
  ASSERT_TRUE(facade().runtime());
  EXPECT_EQ(facade().runtime()->getName(), "facade-kea");
  // The database learnt that the library runs: background finding and discovery started.
  EXPECT_GE(fake_kcl::count("kclStartDiscovery"), 1);

  // Running already: true at once, the callback not called.
  EXPECT_TRUE(facade().init("facade-kea", [&](std::shared_ptr<kelo::InitAPI>) { ++callbacks; }));
  EXPECT_EQ(callbacks, 1);
  EXPECT_EQ(fake_kcl::count("kclInit"), 1);

  EXPECT_TRUE(facade().finish());
  EXPECT_EQ(fake_kcl::count("kclFinish"), 1);
  EXPECT_GE(fake_kcl::count("kclRemoveBehavior"), 1);
  EXPECT_TRUE(DeviceManager::destroyed_.load());
  EXPECT_FALSE(facade().runtime());
  EXPECT_TRUE(facade().isStopped());
  EXPECT_EQ(log.count("finished successfully"), 1);

  // Nothing left to finish.
  EXPECT_TRUE(facade().finish());
  EXPECT_EQ(log.count("already finished"), 1);
  EXPECT_EQ(fake_kcl::count("kclFinish"), 1);
}

TEST_F(FacadeTest, FailedInitsSignalTheirGeneralErrors) {
  struct Case {
    const char* name;
    std::function<void(KeaStore&)> before;  // runs first (persistence set-up, library script)
    std::string keaName;
    std::function<void(std::shared_ptr<kelo::InitAPI>)> configure;
    std::vector<std::string> errors;
    int starts;  // kclInit calls
    std::vector<std::string> logged;
  };
  const auto configured = [](const std::string& name) {
    return [name](KeaStore& store) { ASSERT_TRUE(facade().configurePersistence(manual(name, store))); };
  };
  // A configure and finish that succeeded, then a library that refuses every start (and, if
  // leftFailed, says it failed: no start of this init attached it).
  const auto refusedAfterSuccess = [&](bool leftFailed) {
    return [&, leftFailed](KeaStore& store) {
      configured("kea-06")(store);
      ASSERT_TRUE(facade().init("kea-06"));
      ASSERT_TRUE(facade().finish());
      kelo::Kelo::RESET_API();
      configured("kea-06")(store);
      fake_kcl::reset();
      fake_kcl::setResult("kclInit", KCL_FALSE);
      if (leftFailed) fake_kcl::setState(KCL_STATE_FAILED_RECOVERABLE);
    };
  };
  const std::vector<Case> cases = {
      {"a name of 18 characters configured, init with 19",
       configured("abcdefghijklmnopqr"), "abcdefghijklmnopqrs", nullptr,
       {"GeneralError::invalidKEAName"}, 0,
       {"KEA names must be 18 characters or less, 'abcdefghijklmnopqrs' is 19 characters."}},
      {"no persistence yet and a name of 5 characters", [](KeaStore&) {}, "short", nullptr,
       {"GeneralError::invalidKEAName", "GeneralError::persistenceConfigError"}, 0, {}},
      {"the library is not the networked one",
       [&](KeaStore& store) {
         configured("kea-06")(store);
         fake_kcl::setNetworked(false);
       },
       "kea-06", nullptr, {"GeneralError::usingWrongKAPI"}, 0, {}},
      {"the library runs after the callback", configured("kea-06"), "kea-06",
       [](std::shared_ptr<kelo::InitAPI>) { fake_kcl::setState(KCL_STATE_RUNNING); },
       {"GeneralError::somethingWentWrong"}, 0, {}},
      {"no bridge answers any start",
       [&](KeaStore& store) {
         configured("kea-06")(store);
         fake_kcl::setInitMode(fake_kcl::InitMode::fail, KCL_ERROR_TIMEOUT);
       },
       "kea-06", nullptr, {"GeneralError::maybeNoBandforge"}, 5,
       {"Failed to start, attempt: 1", "Failed to start, attempt: 5",
        "init failed, possibly there's no Bandforge or Dongle"}},
      {"the library refuses to finish after a failed start",
       [&](KeaStore& store) {
         configured("kea-06")(store);
         fake_kcl::setInitMode(fake_kcl::InitMode::fail);
         fake_kcl::queueResult("kclFinish", KCL_FALSE);
       },
       "kea-06", nullptr, {"GeneralError::maybeNoBandforge"}, 1,
       {"finish after failing to init balked, attempt: 1"}},
      // Every start refused: each init answers as the first, whatever an earlier one came to.
      {"every start refused",
       [&](KeaStore& store) {
         configured("kea-06")(store);
         fake_kcl::setResult("kclInit", KCL_FALSE);
       },
       "kea-06", nullptr, {"GeneralError::maybeNoBandforge"}, 5,
       {"init failed, possibly there's no Bandforge or Dongle"}},
      {"every start refused after an earlier success", refusedAfterSuccess(false), "kea-06", nullptr,
       {"GeneralError::maybeNoBandforge"}, 5, {"init failed, possibly there's no Bandforge or Dongle"}},
      {"every start refused after an earlier success, the library left failed", refusedAfterSuccess(true),
       "kea-06", nullptr, {"GeneralError::maybeNoBandforge"}, 5,
       {"init failed, possibly there's no Bandforge or Dongle"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KeaStore store;
    c.before(store);
    LogCapture log;
    EXPECT_FALSE(facade().init(c.keaName, c.configure));
    EXPECT_EQ(generalErrors(log), c.errors);
    EXPECT_EQ(fake_kcl::count("kclInit"), c.starts);
    for (const auto& line : c.logged) EXPECT_EQ(log.count(line), 1) << line;
    EXPECT_FALSE(facade().runtime());
    TearDown();
    SetUp();
  }
}

// A bridge that closes every connection before its handshake: each start fails when it closes it and
// is not one of the five init allows a bridge that never answers. Init starts again after the
// restart's pause for 75 s from its first start, and no longer: the start still waiting then is cut
// short, so init answers within the 75 s whatever the bridge does. A start whose pace would have it
// begin too near the bound, or past it, begins at the last moment one fits instead, so a bridge that
// serves from then on is tried. It gives up saying what failed. The rows: the bridge closes each
// connection at once, or after 14 s of silence (a start begun just before the 75 s would otherwise
// wait its 14 s out), or at once until 72 s and then serves (the paced start after the one at 70.5 s
// would come at 75.5 s). The library's clock runs by hand, moved on only while init pauses (to the
// pause's end) or a start waits for the bridge (to its close), and never past the 75 s in one go.
TEST_F(FacadeTest, ABridgeThatClosesEveryConnectionIsTriedForItsWhole75SecondsAndNoLonger) {
  constexpr std::int64_t kBound = 75000;
  constexpr std::int64_t kLatestStart = kBound - kelo::PrivateKelo::kLastStartRoom.count();
  constexpr std::int64_t kStep = 1000;  // the most the clock moves in one go
  const struct {
    const char* label;
    std::int64_t silentMs;    // from the start to the close
    std::int64_t servesFrom;  // from the first start on, the bridge serves (0: never)
  } rows[] = {{"closed at once", 0, 0},
              {"closed after 14 s of silence", 14000, 0},
              {"closed at once until 72 s, then served", 0, 72000}};
  const auto run = [&](std::int64_t silentMs, std::int64_t servesFrom) {
    ASSERT_TRUE(facade().configurePersistence(manual("facade-kea", store_)));
    if (silentMs == 0) {
      fake_kcl::setInitMode(fake_kcl::InitMode::fail, KCL_ERROR_ENVIRONMENT_LOST);
    } else {
      fake_kcl::setInitMode(fake_kcl::InitMode::silent);
    }
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::int64_t> starts;     // the steady clock at each start
    std::vector<std::int64_t> ends;       // and as the library was finished after it
    std::optional<std::int64_t> waiting;  // a start the bridge has not closed yet: when it began
    // Init's pause, from the hook to the next start, ends at the reading the hook is given: the clock
    // is moved on to there, never past.
    bool pausing = false;
    std::int64_t pauseEnd = 0;
    kelo::PrivateKelo::setPauseHook([&](std::int64_t until) {
      std::lock_guard<std::mutex> lock(mutex);
      pausing = true;
      pauseEnd = until;
    });
    fake_kcl::onCall("kclInit", [&](const fake_kcl::Call&) {
      std::lock_guard<std::mutex> lock(mutex);
      pausing = false;
      starts.push_back(kelo::clock::steadyMs());
      if (servesFrom > 0 && starts.back() - starts.front() >= servesFrom) {
        fake_kcl::setInitMode(fake_kcl::InitMode::succeed);
      } else if (silentMs > 0) {
        waiting = starts.back();
      }
    });
    fake_kcl::onCall("kclFinish", [&](const fake_kcl::Call&) {
      std::lock_guard<std::mutex> lock(mutex);
      ends.push_back(kelo::clock::steadyMs());
      waiting.reset();
      changed.notify_all();
    });
    std::vector<std::string> errors;
    std::vector<std::string> signalled;
    const auto previous = kelo::log::maxSeverity();
    kelo::log::setMaxSeverity(kelo::log::Severity::debug);
    kelo::log::setObserver([&](kelo::log::Severity severity, const std::string&, const std::string& text) {
      std::lock_guard<std::mutex> lock(mutex);
      if (severity == kelo::log::Severity::error) errors.push_back(text);
      if (text.rfind("general error: ", 0) == 0) signalled.push_back(text.substr(15));
    });
    kelo::clock::setManual(1'700'000'000'000, 5'000'000'000);
    std::atomic<bool> initDone{false};
    std::thread advancing([&] {
      while (!initDone.load()) {
        {
          std::unique_lock<std::mutex> lock(mutex);
          const std::int64_t now = kelo::clock::steadyMs();
          if (pausing) {
            if (now < pauseEnd) kelo::clock::advance(std::min(kStep, pauseEnd - now));
          } else if (waiting) {
            const std::int64_t closeAt = *waiting + silentMs;
            const std::int64_t boundAt = starts.front() + kBound;
            if (now >= closeAt) {
              waiting.reset();
              fake_kcl::setState(KCL_STATE_FAILED_RECOVERABLE);
              fake_kcl::deliver(fake_kcl::errorEvent(KCL_ERROR_ENVIRONMENT_LOST, -1));
            } else if (now < boundAt) {
              kelo::clock::advance(std::min(kStep, std::min(closeAt, boundAt) - now));
            } else {
              // At the bound: init cuts the start short. Should it not, the bridge closes it in the end.
              const std::size_t ended = ends.size();
              if (!changed.wait_for(lock, std::chrono::seconds(10), [&] { return ends.size() > ended; }))
                kelo::clock::advance(closeAt - now);
            }
          }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    struct Stop {
      std::atomic<bool>& done;
      std::thread& thread;
      kelo::log::Severity previous;
      ~Stop() {
        done.store(true);
        thread.join();
        fake_kcl::resetScripts();
        kelo::PrivateKelo::setPauseHook(nullptr);
        kelo::clock::setReal();
        kelo::log::setObserver(nullptr);
        kelo::log::setMaxSeverity(previous);
      }
    } stop{initDone, advancing, previous};
    const bool attached = facade().init("facade-kea");
    initDone.store(true);
    if (servesFrom > 0) {
      std::lock_guard<std::mutex> lock(mutex);
      // A start fits between the bridge serving and the bound: it attaches.
      EXPECT_TRUE(attached);
      EXPECT_TRUE(signalled.empty());
      ASSERT_FALSE(starts.empty());
      EXPECT_GE(starts.back() - starts.front(), servesFrom);
      EXPECT_LE(starts.back() - starts.front(), kLatestStart);
      return;
    }
    EXPECT_FALSE(attached);
    {
      std::lock_guard<std::mutex> lock(mutex);
      EXPECT_EQ(signalled, std::vector<std::string>{"GeneralError::maybeNoBandforge"});
      ASSERT_GT(starts.size(), 5u);
      ASSERT_EQ(ends.size(), starts.size());
      const auto pauseAfter = [](std::size_t n) {
        return kelo::Runtime::pauseAfterFailedStart(static_cast<int>(n)).count();
      };
      // Each start after the restart's pause, or, shortened, at the last moment a start fits; none
      // after that moment.
      const std::int64_t latest = starts.front() + kLatestStart;
      for (std::size_t i = 1; i < starts.size(); ++i) {
        EXPECT_GE(starts[i] - ends[i - 1], pauseAfter(1)) << i;
        EXPECT_TRUE(starts[i] - ends[i - 1] >= pauseAfter(i) || starts[i] == latest) << i;
      }
      EXPECT_LE(starts.back(), latest);
      // Answered within the 75 s, having tried until no start fitted any more.
      const std::size_t n = starts.size();
      EXPECT_LE(ends.back() - starts.front(), kBound);
      EXPECT_LT(latest - ends.back(), pauseAfter(1));
      const std::string failed =
          "init failed: the bridge at 127.0.0.1:9089 closed the connection before its handshake, " +
          std::to_string(n) + " starts in ";
      EXPECT_EQ(std::count_if(errors.begin(), errors.end(),
                              [&](const std::string& e) { return e.rfind(failed, 0) == 0; }),
                1);
      EXPECT_EQ(
          std::count(errors.begin(), errors.end(), "init failed, possibly there's no Bandforge or Dongle"),
          0);
    }
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    run(row.silentMs, row.servesFrom);
    TearDown();
    SetUp();
  }
}

// The library reports itself initialised, then fails for good before init looks at it: init fails
// (kclFailed). The library cannot be finished and still calls the runtime of that start, which
// init let go of: it finds it there, ignoring what it is told, until a finish of the library.
TEST_F(FacadeTest, ALibraryThatFailsForGoodAsItAttachesStillFindsTheRuntimeItCalls) {
  ASSERT_TRUE(facade().configurePersistence(manual("facade-kea", store_)));
  struct Unhook {
    ~Unhook() { kelo::PrivateKelo::setAttachedHook(nullptr); }
  } unhook;
  kelo::PrivateKelo::setAttachedHook([] { fake_kcl::setState(KCL_STATE_FAILED_UNRECOVERABLE); });
  LogCapture log;
  EXPECT_FALSE(facade().init("facade-kea"));
  EXPECT_EQ(generalErrors(log), std::vector<std::string>{"GeneralError::kclFailed"});
  EXPECT_FALSE(facade().runtime());
  // The library's word of its failure, after init returned.
  fake_kcl::deliver(fake_kcl::errorEvent(KCL_ERROR_INTERNAL_FAILURE, -1));
  ASSERT_TRUE(fake_kcl::flush());
  EXPECT_EQ(log.count("event rejected: KCL_EVENT_ERROR"), 1);
  // Finished (as terminate does once the library can be), the library calls it no more.
  fake_kcl::setState(KCL_STATE_FAILED_RECOVERABLE);
  EXPECT_TRUE(facade().finish());
  EXPECT_EQ(fake_kcl::behaviourCount(), 0);
}

// Init throws once its start attached (here from the attach seam; an allocation that fails there
// would do the same): the runtime of that start, which the library goes on calling, is set apart as
// after a failed init, and no start shows as under way any longer.
TEST_F(FacadeTest, AnInitThatThrowsAfterItsStartAttachedLeavesTheLibraryTheRuntimeItCalls) {
  ASSERT_TRUE(facade().configurePersistence(manual("facade-kea", store_)));
  struct Unhook {
    ~Unhook() { kelo::PrivateKelo::setAttachedHook(nullptr); }
  } unhook;
  kelo::PrivateKelo::setAttachedHook([] { throw std::runtime_error("thrown as init attached"); });
  LogCapture log;
  EXPECT_THROW(facade().init("facade-kea"), std::runtime_error);
  EXPECT_FALSE(facade().runtime());
  EXPECT_FALSE(facade().startingRuntime());
  fake_kcl::deliver(fake_kcl::errorEvent(KCL_ERROR_INTERNAL_FAILURE, -1));
  ASSERT_TRUE(fake_kcl::flush());
  EXPECT_EQ(log.count("event rejected: KCL_EVENT_ERROR"), 1);
  EXPECT_TRUE(facade().finish());
  EXPECT_EQ(fake_kcl::behaviourCount(), 0);
}

TEST_F(FacadeTest, FinishWithoutARunningLibraryDeletesTheDatabaseSoTheNextConfigureStartsFresh) {
  KeaStore first(provisionsDocument(0x10));
  ASSERT_TRUE(facade().configurePersistence(manual("kea-one", first)));
  fake_kcl::setInitMode(fake_kcl::InitMode::fail, KCL_ERROR_TIMEOUT);
  ASSERT_FALSE(facade().init("kea-one"));
  EXPECT_TRUE(database().byProvisionID(kapi_test::pidText(0x10)));

  LogCapture log;
  EXPECT_TRUE(facade().finish());
  EXPECT_TRUE(DeviceManager::destroyed_.load());
  EXPECT_EQ(log.count("trying to finish when not running"), 1);

  kelo::Kelo::RESET_API();
  KeaStore second(provisionsDocument(0x20));
  ASSERT_TRUE(facade().configurePersistence(manual("kea-two", second)));
  EXPECT_EQ(database().getKeaName(), "kea-two");
  EXPECT_TRUE(database().byProvisionID(kapi_test::pidText(0x20)));
  EXPECT_FALSE(database().byProvisionID(kapi_test::pidText(0x10)));

  // A library left failed is finished too: the next start would be refused otherwise.
  fake_kcl::setState(KCL_STATE_FAILED_RECOVERABLE);
  EXPECT_TRUE(facade().finish());
  EXPECT_EQ(fake_kcl::count("kclFinish"), 6);  // five failed starts, then this one
  EXPECT_TRUE(facade().isStopped());
}

TEST_F(FacadeTest, FinishDuringARestartEndsItAtOnceAndNoFailedRestartIsReported) {
  ASSERT_TRUE(facade().configurePersistence(manual("facade-kea", store_)));
  ASSERT_TRUE(facade().init("facade-kea"));
  kapi_test::KeaNotifications kea;
  kea.installOn(*database().getNotificationHandler());
  LogCapture log;
  // The bridge went away; the restart's attempt holds the facade mutex while it waits (20 s) for a
  // library that never comes up.
  fake_kcl::setInitMode(fake_kcl::InitMode::silent);
  fake_kcl::deliver(fake_kcl::errorEvent(KCL_ERROR_ENVIRONMENT_LOST, -1));
  ASSERT_TRUE(kea.waitFor("error GeneralError::hubDaemonMissing"));
  ASSERT_TRUE(kapi_test::waitUntil([&] { return log.count("re-init attempted") == 1; }));

  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(facade().finish());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  EXPECT_TRUE(facade().isStopped());
  EXPECT_EQ(log.count("restart thread ends, the library shuts down"), 1);
  EXPECT_EQ(log.count("Restart failed"), 0);
  for (const auto& line : kea.lines()) {
    EXPECT_NE(line, "error GeneralError::UnableToRestart");
    EXPECT_NE(line, "error GeneralError::AttemptedRestartFailed");
  }
}

// The bridge goes as init's library attaches, before the database listens to it (its event queue
// registered): the library's error reaches only the runtime's own queue, or comes after init.
// Configure still answers success, as the library had attached; the KEA hears the loss and the
// library restarts as after any other. The moments: the library failed before init read its state
// (its error delivered then, or only once init returned, to the runtime init must still hold), and
// after init stored the runtime.
TEST_F(FacadeTest, ABridgeLostBeforeTheDatabaseListensIsALossLikeAnyOther) {
  struct Case {
    const char* name;
    bool beforeTheState;  // else once init stored the runtime
    bool errorAfterInit;  // the error delivered once init returned
  };
  const std::vector<Case> cases = {
      {"before init reads the library's state", true, false},
      {"before init reads the library's state, its error after init", true, true},
      {"after init stored the runtime", false, false},
  };
  struct Unhook {
    ~Unhook() {
      DeviceManager::setHandOutHook(nullptr);
      kelo::PrivateKelo::setAttachedHook(nullptr);
    }
  } unhook;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KeaStore store;
    ASSERT_TRUE(facade().configurePersistence(manual("facade-kea", store)));
    kapi_test::KeaNotifications kea;
    kea.installOn(*database().getNotificationHandler());
    LogCapture log;
    const auto initThread = std::this_thread::get_id();
    std::atomic<bool> fired{false};
    const auto loss = [&] {
      fake_kcl::setState(KCL_STATE_FAILED_RECOVERABLE);
      if (c.errorAfterInit) return;
      fake_kcl::deliver(fake_kcl::errorEvent(KCL_ERROR_ENVIRONMENT_LOST, -1));
      EXPECT_TRUE(fake_kcl::flush());
    };
    if (c.beforeTheState) {
      kelo::PrivateKelo::setAttachedHook([&] {
        if (!fired.exchange(true)) loss();
      });
    } else {
      // Init hands the database out once more, to register its queue, after it stored the runtime.
      DeviceManager::setHandOutHook([&] {
        if (std::this_thread::get_id() != initThread || !facade().runtime() || fired.exchange(true)) return;
        loss();
      });
    }
    const bool initialised = facade().init("facade-kea");
    DeviceManager::setHandOutHook(nullptr);
    kelo::PrivateKelo::setAttachedHook(nullptr);
    if (c.errorAfterInit) {
      fake_kcl::deliver(fake_kcl::errorEvent(KCL_ERROR_ENVIRONMENT_LOST, -1));
      EXPECT_TRUE(fake_kcl::flush());
    }
    ASSERT_TRUE(initialised);
    EXPECT_TRUE(fired.load());
    ASSERT_TRUE(kea.waitFor("error GeneralError::hubDaemonMissing"));
    ASSERT_TRUE(kapi_test::waitUntil([&] { return log.count("restart successful") == 1; }, std::chrono::seconds(30)));
    EXPECT_EQ(fake_kcl::count("kclInit"), 2);
    EXPECT_TRUE(facade().isInitialised());
    std::vector<std::string> errors;
    for (const auto& line : kea.lines())
      if (line.rfind("error ", 0) == 0) errors.push_back(line);
    EXPECT_EQ(errors, std::vector<std::string>{"error GeneralError::hubDaemonMissing"});
    TearDown();
    SetUp();
  }
}

// Finish lets a band answer what it was already sent before the library's events stop, and starts
// nothing new meanwhile: the provision asked of a band, answered 100 ms into the finish, is filed and
// in the last document saved; a band discovered meanwhile is not agreed with.
TEST_F(FacadeTest, FinishLetsABandAnswerTheProvisionItWasAskedForAndStartsNothingNew) {
  ASSERT_TRUE(facade().configurePersistence(manual("facade-kea", store_)));
  ASSERT_TRUE(facade().init("facade-kea"));
  facade().provision([](std::shared_ptr<kelo::ProvisionAPI> provisioning) {
    provisioning->onDiscovered([](int, int, double, bool) { return true; });
    provisioning->onLEDPatternChange([](std::shared_ptr<std::unordered_set<std::string>>) {});
  });
  fake_kcl::deliver(kapi_test::detectionEvent(3, true));
  ASSERT_TRUE(kapi_test::waitUntil([&] { return database().hasHandle(3); }));
  fake_kcl::deliver(kapi_test::discoveryEvent(3));
  ASSERT_TRUE(fake_kcl::waitForCalls("kclAgree", 1));
  fake_kcl::deliver(kapi_test::agreementEvent(3, "+-+--"));
  ASSERT_TRUE(kapi_test::waitUntil([&] { return database().isHandleConnected(3); }));

  // Once finish has begun: another band offers itself, then band 3 answers.
  std::thread band;
  fake_kcl::onCall("kclProvision", [&band](const fake_kcl::Call&) {
    band = std::thread([] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      fake_kcl::deliver(kapi_test::detectionEvent(4, true));
      fake_kcl::deliver(kapi_test::discoveryEvent(4));
      fake_kcl::deliver(kapi_test::provisionEvent(3, 0x40));
    });
  });
  facade().setUserPattern("+-+--", true);
  ASSERT_EQ(fake_kcl::count("kclProvision"), 1);
  LogCapture log;
  EXPECT_TRUE(facade().finish());
  band.join();
  EXPECT_EQ(log.count("wait for the work sent to bands: done after "), 1);
  const auto saves = store_.saves();
  ASSERT_FALSE(saves.empty());
  EXPECT_TRUE(saves.back()["provisions"].isMember(kapi_test::pidText(0x40)));
  EXPECT_EQ(fake_kcl::count("kclAgree"), 1);
}

// ---- the status record ----

TEST_F(FacadeTest, DetailedInfoReportsTheLibrarysInfoAndStateTexts) {
  KclInfo info;
  std::memset(&info, 0, sizeof info);
  std::strcpy(info.version, "1.2.3");
  std::strcpy(info.commit, "commit-block");
  std::strcpy(info.platform, "Linux");
  std::strcpy(info.attachedTo, "Bandforge");
  std::strcpy(info.text, "KCL version 1.2.3\n");
  info.flavour = 1;
  info.discovering = 1;
  info.findCount = 2;
  fake_kcl::setInfo(info);

  struct StateRow {
    int state;
    const char* text;
    bool running;
    bool failed;
  };
  const StateRow rows[] = {
      {0, "Normal uninitialised or finished state", false, false},
      {1, "Initialisation is incomplete (wait for it to complete, should be a few milliseconds)", false, false},
      {2, "Running normally", true, false},
      {3, "Some underlying dependency is stopped and may resume.", false, false},
      {4,
       "Failed perhaps recoverable ('finish' then re-initialised). Sometimes this is because an operation before "
       "initialisation.",
       false, true},
      {5, "Failed unrecoverably", false, true},
      {6, "This is not a valid state.", false, true},
  };
  for (const StateRow& row : rows) {
    SCOPED_TRACE(row.state);
    fake_kcl::setState(row.state);
    const kelo::DetailedInfo detail = facade().detailedInfo(false);
    EXPECT_EQ(detail.state, row.text);
    EXPECT_EQ(detail.running, row.running);
    EXPECT_EQ(detail.failed, row.failed);
    EXPECT_EQ(facade().isInitialised(), row.state == 2);
    EXPECT_EQ(facade().isFailed(), row.state == 4);
    EXPECT_EQ(facade().isDead(), row.state == 5);
    EXPECT_EQ(facade().isStopped(), row.state == 0);
  }
  fake_kcl::setState(KCL_STATE_UNINITIALISED);

  kelo::DetailedInfo detail = facade().detailedInfo(false);
  EXPECT_EQ(detail.version, "1.2.3");
  EXPECT_EQ(detail.commit, "commit-block");
  EXPECT_EQ(detail.platform, "Linux");
  EXPECT_EQ(detail.hubdaemon, "Bandforge");
  EXPECT_EQ(detail.clientId, "KCL version 1.2.3\n");
  EXPECT_EQ(facade().clientId(), "KCL version 1.2.3\n");
  EXPECT_TRUE(detail.net);
  EXPECT_TRUE(detail.scanning);
  EXPECT_TRUE(detail.discovering);
  EXPECT_TRUE(detail.finding);
  EXPECT_FALSE(detail.detecting);
  EXPECT_FALSE(detail.ready);
  EXPECT_TRUE(facade().isScanning());
  EXPECT_TRUE(facade().isDiscoveryRunning());

  ASSERT_TRUE(facade().configurePersistence(manual("status-kea", store_)));
  LogCapture log;
  detail = facade().detailedInfo(true);
  EXPECT_TRUE(detail.ready);
  for (const char* line : {"Detailed info::", "       running: false", "   discovering: true", "      #finding: 1",
                           "     detecting: false", "     hubdaemon: Bandforge", "   clientId:\nKCL version 1.2.3\n"})
    EXPECT_EQ(log.count(line), 1) << line;
}

// ---- persistence ----

TEST_F(FacadeTest, PersistenceIsConfiguredOncePerDatabaseForAnAcceptableName) {
  struct NameRow {
    std::string name;
    bool accepted;
  };
  for (const NameRow& row : {NameRow{"five5", false}, NameRow{"six666", true}, NameRow{std::string(18, 'e'), true},
                             NameRow{std::string(19, 'n'), false}}) {
    SCOPED_TRACE(row.name);
    restart();
    LogCapture log;
    EXPECT_EQ(facade().configurePersistence(manual(row.name, store_)), row.accepted);
    EXPECT_EQ(database().isConfigured(), row.accepted);
    EXPECT_EQ(generalErrors(log), row.accepted ? std::vector<std::string>{}
                                               : std::vector<std::string>{"GeneralError::invalidKEAName"});
  }

  restart();
  LogCapture log;
  ASSERT_TRUE(facade().configurePersistence(manual("first-kea", store_)));
  EXPECT_FALSE(facade().configurePersistence(manual("another-kea", store_)));
  EXPECT_EQ(log.count("persistence already configured; cannot reconfigure"), 1);

  // Strategy none: an empty document whatever the callbacks hold.
  restart();
  KeaStore stored(provisionsDocument(0x30));
  kelo::PersistenceConfig none = manual("none-kea", stored);
  none.strategy = kelo::Persistence::none;
  ASSERT_TRUE(facade().configurePersistence(none));
  EXPECT_FALSE(database().byProvisionID(kapi_test::pidText(0x30)));

  // Manual without a load callback.
  restart();
  kelo::PersistenceConfig missing = manual("half-kea", store_);
  missing.load = nullptr;
  EXPECT_FALSE(facade().configurePersistence(missing));
  EXPECT_EQ(log.count("both save and load functions must be defined"), 1);

  // Never while the library runs.
  restart();
  fake_kcl::setState(KCL_STATE_RUNNING);
  EXPECT_FALSE(facade().configurePersistence(manual("late-kea", store_)));
  EXPECT_EQ(log.count("already initialized; cannot re-configure persistence"), 1);
  fake_kcl::setState(KCL_STATE_UNINITIALISED);
}

// ---- the entry points ----

TEST_F(FacadeTest, EachEntryPointMakesConfiguresAndSubmitsItsOperation) {
  ASSERT_TRUE(facade().configurePersistence(manual("entry-kea", store_)));
  const std::string pid = kapi_test::pidText(0x40);  // no such band: the database refuses
  const std::string unknown = "unknown pid: '" + pid + "'";

  // The caller's configure callback: counts its calls, keeps the operation, answers `accept`.
  std::atomic<int> called{0};
  const void* configured = nullptr;
  bool accept = true;
  const auto caller = [&](auto operation) {
    ++called;
    configured = dynamic_cast<const void*>(operation.get());
    return accept;
  };
  using Handle = std::shared_ptr<kelo::CommonAsyncAPI>;
  struct Row {
    const char* slot;
    std::function<Handle()> run;
    bool callsCaller;
    std::function<void(const Handle&)> check;  // the facade's own settings
    std::string error = {};                    // beside the refusal (default: the unknown pid)
  };
  const auto is = [](auto* typed) { return typed != nullptr; };
  const std::vector<Row> rows = {
      {"6 revoke", [&] { return facade().revoke(pid, caller); }, true,
       [&](const Handle& h) { EXPECT_TRUE(is(dynamic_cast<kelo::RevokeController*>(h.get()))); }},
      {"7 revoke", [&] { return facade().revoke(pid); }, false,
       [&](const Handle& h) { EXPECT_TRUE(is(dynamic_cast<kelo::RevokeController*>(h.get()))); }},
      {"8 pseudoRandomValue", [&] { return facade().pseudoRandomValue(pid, caller); }, true,
       [&](const Handle& h) { EXPECT_TRUE(is(dynamic_cast<kelo::PseudoRandomValueController*>(h.get()))); }},
      {"9 pseudoRandomValue", [&] { return facade().pseudoRandomValue(pid); }, false,
       [&](const Handle& h) { EXPECT_TRUE(is(dynamic_cast<kelo::PseudoRandomValueController*>(h.get()))); }},
      {"10 notifyDevice", [&] { return facade().notifyDevice(pid, caller); }, true,
       [&](const Handle& h) { EXPECT_TRUE(is(dynamic_cast<kelo::NotifyDeviceController*>(h.get()))); }},
      {"11 notifyDevice", [&] { return facade().notifyDevice(pid, kelo::DeviceNotification::negative); }, false,
       [&](const Handle& h) {
         EXPECT_EQ(dynamic_cast<kelo::NotifyDeviceAPI&>(*h).getNotification(), kelo::DeviceNotification::negative);
       }},
      {"12 signLocal", [&] { return facade().signLocal(pid, caller); }, true,
       [&](const Handle& h) { EXPECT_TRUE(is(dynamic_cast<kelo::SignLocalController*>(h.get()))); }},
      {"13 createSymmetricKey", [&] { return facade().createSymmetricKey(pid, true, caller); }, true,
       [&](const Handle& h) { EXPECT_TRUE(is(dynamic_cast<kelo::CreateSymmetricKeyController*>(h.get()))); }},
      {"14 createSymmetricKey", [&] { return facade().createSymmetricKey(pid, false); }, false,
       [&](const Handle& h) { EXPECT_TRUE(is(dynamic_cast<kelo::CreateSymmetricKeyController*>(h.get()))); }},
      {"15 getSymmetricKey", [&] { return facade().getSymmetricKey(pid, caller); }, true,
       [&](const Handle& h) { EXPECT_TRUE(is(dynamic_cast<kelo::GetSymmetricKeyController*>(h.get()))); }},
      {"16 getSymmetricKey", [&] { return facade().getSymmetricKey(pid); }, false,
       [&](const Handle& h) { EXPECT_TRUE(is(dynamic_cast<kelo::GetSymmetricKeyController*>(h.get()))); }},
      {"17 setupRoamingAuthentication", [&] { return facade().setupRoamingAuthentication(pid, "ab12", caller); },
       true,
       [&](const Handle& h) {
         EXPECT_EQ(dynamic_cast<kelo::SetupRoamingAuthenticationAPI&>(*h).getPartnerPublicKey(), "ab12");
       }},
      {"18 setupRoamingAuthentication", [&] { return facade().setupRoamingAuthentication(pid, "cd34"); }, false,
       [&](const Handle& h) {
         EXPECT_EQ(dynamic_cast<kelo::SetupRoamingAuthenticationAPI&>(*h).getPartnerPublicKey(), "cd34");
       }},
      {"20 createTOTP", [&] { return facade().createTOTP(pid, true, "0a0b", caller); }, true,
       [&](const Handle& h) {
         auto& totp = dynamic_cast<kelo::CreateTOTPAPI&>(*h);
         EXPECT_TRUE(totp.isGuarded());
         EXPECT_EQ(totp.getKey(), "0a0b");
       }},
      {"21 createTOTP", [&] { return facade().createTOTP(pid, false, "0c0d"); }, false,
       [&](const Handle& h) {
         auto& totp = dynamic_cast<kelo::CreateTOTPAPI&>(*h);
         EXPECT_FALSE(totp.isGuarded());
         EXPECT_EQ(totp.getKey(), "0c0d");
       }},
      {"22 getTOTP", [&] { return facade().getTOTP(pid, caller); }, true,
       [&](const Handle& h) { EXPECT_TRUE(is(dynamic_cast<kelo::GetTOTPController*>(h.get()))); }},
      {"23 getTOTP", [&] { return facade().getTOTP(pid); }, false,
       [&](const Handle& h) { EXPECT_TRUE(is(dynamic_cast<kelo::GetTOTPController*>(h.get()))); }},
      {"24 registerCDF", [&] { return facade().registerCDF(pid, true, caller); }, true,
       [&](const Handle& h) { EXPECT_TRUE(is(dynamic_cast<kelo::RegisterCDFController*>(h.get()))); }},
      {"25 registerCDF", [&] { return facade().registerCDF(pid, false); }, false,
       [&](const Handle& h) { EXPECT_TRUE(is(dynamic_cast<kelo::RegisterCDFController*>(h.get()))); }},
      {"26 authCDF", [&] { return facade().authCDF(pid, "01", "02", "03", "04", caller); }, true,
       [&](const Handle& h) {
         auto& cdf = dynamic_cast<kelo::AuthCDFController&>(*h);
         EXPECT_EQ(cdf.getServiceNonce(), "01");
         EXPECT_EQ(cdf.getSessionKeyNonce(), "02");
         EXPECT_EQ(cdf.getDeviceKeyNonce(), "03");
         EXPECT_EQ(cdf.getServiceNonceHMAC(), "04");
       }},
      {"27 authCDF", [&] { return facade().authCDF(pid, "05", "06", "07", "08"); }, false,
       [&](const Handle& h) { EXPECT_EQ(dynamic_cast<kelo::AuthCDFController&>(*h).getServiceNonceHMAC(), "08"); }},
      {"28 revokeKey", [&] { return facade().revokeKey(pid, caller); }, true,
       [&](const Handle& h) { EXPECT_TRUE(is(dynamic_cast<kelo::RevokeKeyController*>(h.get()))); }},
      {"19 roamingAuthentication (no band has the handle)",
       [&] {
         return facade().roamingAuthentication(7, [&](std::shared_ptr<kelo::RoamingAuthenticationAPI>, int tid,
                                                      std::string) { return tid == 7; });
       },
       false,
       [&](const Handle& h) {
         auto& roaming = dynamic_cast<kelo::RoamingAuthnController&>(*h);
         EXPECT_EQ(roaming.getTid(), 7);
         EXPECT_TRUE(roaming.runServerSignCallback("00"));  // the caller's callback is installed
       },
       "unknown tid: 7"},
  };
  for (const Row& row : rows) {
    for (const bool accepted : {true, false}) {
      if (!accepted && !row.callsCaller) continue;
      SCOPED_TRACE(std::string(row.slot) + (accepted ? "" : ", declined by the caller"));
      called = 0;
      configured = nullptr;
      accept = accepted;
      const Handle handle = row.run();
      ASSERT_TRUE(handle);
      row.check(handle);
      EXPECT_EQ(called.load(), row.callsCaller ? 1 : 0);
      if (row.callsCaller) {
        EXPECT_EQ(configured, dynamic_cast<const void*>(handle.get()));
      }
      EXPECT_EQ(handle->waitForDone(1000), accepted ? WorkOutcome::refused : WorkOutcome::failed);
      const std::string expected = row.error.empty() ? unknown : row.error;
      bool found = false;
      for (const auto& [code, text] : handle->getErrors()) found = found || text.find(expected) != std::string::npos;
      EXPECT_EQ(found, accepted) << expected;
    }
  }
}

TEST_F(FacadeTest, ARevocationLogsItsOutcomeOnceAndSigningKeepsToTheLibrarysCurve) {
  ASSERT_TRUE(facade().configurePersistence(manual("entry-kea", store_)));
  const std::string pid = kapi_test::pidText(0x41);
  {
    LogCapture log;
    const auto revocation = facade().revoke(pid);
    EXPECT_EQ(revocation->waitForDone(1000), WorkOutcome::refused);
    EXPECT_EQ(log.count("outcome: WorkOutcome::refused"), 1);
  }
  // The library's algorithm is P-256: a request for a secp256k1 key is refused before it is queued;
  // P-256 goes on to the database (which knows no such band).
  const auto sign = [&](kelo::LocalKeyAlgorithm curve) {
    const auto operation = facade().signLocal(pid, [curve](std::shared_ptr<kelo::SignLocalAPI> signing) {
      signing->setLocalKeyAlgorithm(curve);
      return true;
    });
    EXPECT_EQ(operation->waitForDone(1000), WorkOutcome::refused);
    return operation->getErrors();
  };
  const auto refused = sign(kelo::LocalKeyAlgorithm::SECP256K);
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].second,
            "curve LocalKeyAlgorithm::SECP256K differs from the library's local-key algorithm "
            "LocalKeyAlgorithm::NIST256P");
  const auto queued = sign(kelo::LocalKeyAlgorithm::NIST256P);
  ASSERT_FALSE(queued.empty());
  EXPECT_NE(queued[0].second.find("unknown pid"), std::string::npos);

  // With the library's algorithm set to secp256k1 the roles turn.
  database().setLocalKeyAlgorithm(kelo::LocalKeyAlgorithm::SECP256K);
  EXPECT_NE(sign(kelo::LocalKeyAlgorithm::NIST256P)[0].second.find("differs"), std::string::npos);
  EXPECT_NE(sign(kelo::LocalKeyAlgorithm::SECP256K)[0].second.find("unknown pid"), std::string::npos);
}

TEST_F(FacadeTest, ProvisioningHandlersPatternsAndNotificationHandlerReachTheDatabase) {
  ASSERT_TRUE(facade().configurePersistence(manual("prov-kea", store_)));
  const auto handler = database().getProvisionAPIHandler();

  // Started: the caller's handlers in place; the user's confirmations count.
  EXPECT_FALSE(facade().provision([](std::shared_ptr<kelo::ProvisionAPI> provisioning) {
    provisioning->onDiscovered([](int, int, double, bool) { return true; });
    provisioning->onLEDPatternChange([](std::shared_ptr<std::unordered_set<std::string>>) {});
  }));
  EXPECT_TRUE(handler->hasDiscoveredHandler());
  facade().setUserPattern("+-+-+", true);
  EXPECT_EQ(database().countUserPattern("+-+-+"), 1u);
  facade().provision([](std::shared_ptr<kelo::ProvisionAPI> provisioning) {
    provisioning->onDiscovered([](int, int, double, bool) { return true; });
  });
  EXPECT_FALSE(handler->hasLEDPatternChangeHandler()) << "every handler is removed before the callback";
  EXPECT_EQ(database().countUserPattern("+-+-+"), 1u);

  // Stopped: no handler, and the confirmations are gone.
  facade().provision([](std::shared_ptr<kelo::ProvisionAPI>) {});
  EXPECT_FALSE(handler->hasDiscoveredHandler());
  EXPECT_EQ(database().countUserPattern("+-+-+"), 0u);

  EXPECT_EQ(facade().notificationHandler(),
            std::static_pointer_cast<kelo::NotificationHandler>(database().getNotificationHandler()));
}

}  // namespace
