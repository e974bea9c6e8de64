// The device thread, pass by pass (runOnePass) and on its own thread: connecting for work,
// launching, releasing and disconnecting, launch refusals and failures, re-validation, quit and
// clobber.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/common/clock.h"
#include "api/common/kcl_types.h"
#include "api/device/device.h"
#include "api/kelo-private/private_kelo.h"
#include "log_capture.h"
#include "work_harness.h"

namespace {

using kapi_test::queued;
using kapi_test::TestController;
using kapi_test::TestWork;
using kelo::Device;
using kelo::WorkOutcome;
using Errors = std::vector<std::pair<int, std::string>>;

class DeviceThreadTest : public ::testing::Test {
 protected:
  // A scan of the band, as the database passes a find; then one turn of its loop.
  bool scanAndPass(const std::shared_ptr<Device>& band, bool connectable) {
    band->markLive();
    band->scanned(true, true, connectable, true);
    return band->runOnePass();
  }
  // The thread is awake for the next work: one queued on the band (scripts reset) connects it.
  std::shared_ptr<TestController> nextWorkConnects(const std::shared_ptr<Device>& band) {
    fake_kcl::resetScripts();
    auto controller = queued(band);
    EXPECT_TRUE(scanAndPass(band, true));
    EXPECT_EQ(fake_kcl::count("kclValidate"), 1);
    return controller;
  }
  static bool outcomeArrives(const std::shared_ptr<TestController>& controller) {
    return kapi_test::waitUntil([&] { return controller->callbacks().size() == 1; });
  }

  kapi_test::RuntimeHarness harness_;
};

TEST_F(DeviceThreadTest, ConnectsForWorkLaunchesItAndDisconnectsWhenIdle) {
  auto band = kapi_test::foundBand(3, false);
  auto controller = queued(band);
  const auto work = controller->testWork();

  // Not connected: the pass asks the library to connect and validate the band.
  EXPECT_TRUE(scanAndPass(band, true));
  const auto validate = fake_kcl::calls("kclValidate");
  ASSERT_EQ(validate.size(), 1u);
  EXPECT_EQ(validate[0].ints[0], 3);
  kclFindTarget provision = kapi_test::provisionRecord();
  EXPECT_EQ(validate[0].bytes[0],
            std::vector<std::uint8_t>(reinterpret_cast<std::uint8_t*>(&provision),
                                      reinterpret_cast<std::uint8_t*>(&provision) + 64));
  // While it connects the band still advertises itself connectable: the thread sleeps on.
  EXPECT_FALSE(scanAndPass(band, true));
  EXPECT_EQ(fake_kcl::count("kclValidate"), 1);

  // Validated: the next pass launches the work.
  band->setConnected(true);
  EXPECT_TRUE(scanAndPass(band, false));
  EXPECT_EQ(work->starts.load(), 1);
  EXPECT_EQ(band->getActiveWork(), work);
  EXPECT_FALSE(scanAndPass(band, false));  // the active work is still under way

  // The band answers: the work ends, and the pass that releases it disconnects the idle band.
  fake_kcl::deliver(fake_kcl::event(KCL_EVENT_NOTIFIED, 3));
  ASSERT_TRUE(outcomeArrives(controller));
  EXPECT_EQ(controller->getOutcome(), WorkOutcome::succeeded);
  // The controller hears the outcome just before the work is marked done: a pass in between still
  // finds the work under way and keeps it active until the band's next scan.
  ASSERT_TRUE(kapi_test::waitUntil([&] { return work->isDone(); }));
  kapi_test::LogCapture log;
  EXPECT_TRUE(scanAndPass(band, false));
  EXPECT_EQ(band->getActiveWork(), nullptr);
  EXPECT_EQ(log.count("not connectable, but connected... disconnect"), 1);
  EXPECT_EQ(fake_kcl::calls("kclDisconnect").size(), 1u);
  // Disconnecting: asleep until the disconnection is recorded.
  EXPECT_FALSE(scanAndPass(band, false));
  band->setConnected(false);
  band->clobber();
  EXPECT_EQ(controller->callbacks().size(), 1u);
}

// While the library shuts down, a work already launched may finish, but a queued one neither starts
// nor has its band connected for it; the shut-down's wait sees the launched one under way.
TEST_F(DeviceThreadTest, WhileTheLibraryShutsDownNoWorkStartsAndNoBandIsConnectedForOne) {
  struct ShuttingDown {
    explicit ShuttingDown(bool on) { kelo::PrivateKelo::pAPI().setShuttingDown(on); }
    ~ShuttingDown() { kelo::PrivateKelo::pAPI().setShuttingDown(false); }
  };
  auto band = kapi_test::foundBand(3, false);
  auto controller = queued(band);
  const auto work = controller->testWork();
  {
    ShuttingDown finishing(true);
    scanAndPass(band, true);
    EXPECT_EQ(fake_kcl::count("kclValidate"), 0);
    band->setConnected(true);
    scanAndPass(band, false);
    EXPECT_EQ(work->starts.load(), 0);
    EXPECT_FALSE(band->hasWorkUnderWay());
  }
  EXPECT_TRUE(scanAndPass(band, false));
  EXPECT_EQ(work->starts.load(), 1);
  EXPECT_TRUE(band->hasWorkUnderWay());
  fake_kcl::deliver(fake_kcl::event(KCL_EVENT_NOTIFIED, 3));
  ASSERT_TRUE(outcomeArrives(controller));
  ASSERT_TRUE(kapi_test::waitUntil([&] { return !band->hasWorkUnderWay(); }));
  band->clobber();
}

TEST_F(DeviceThreadTest, AnIdleConnectedBandIsDisconnectedUnlessProvisioning) {
  auto provisioning = kapi_test::foundBand(4);
  provisioning->setProvisioning(true);
  EXPECT_TRUE(scanAndPass(provisioning, false));
  EXPECT_EQ(fake_kcl::count("kclDisconnect"), 0);

  auto idle = kapi_test::foundBand(5);
  EXPECT_TRUE(scanAndPass(idle, false));
  ASSERT_EQ(fake_kcl::count("kclDisconnect"), 1);
  EXPECT_EQ(fake_kcl::calls("kclDisconnect")[0].ints[0], 5);

  auto alone = kapi_test::foundBand(6, false);
  EXPECT_FALSE(scanAndPass(alone, true));  // not connected, nothing queued: no wake-up
  provisioning->clobber();
  idle->clobber();
  alone->clobber();
}

TEST_F(DeviceThreadTest, ARefusedDisconnectionOfABandRecordedDisconnectedLeavesTheThreadAwake) {
  // The band lets go by itself as its idle connection is dropped: the disconnection is recorded
  // and the library refuses to disconnect it again. No event is coming, so the thread must not
  // wait for one: the next work connects the band.
  auto band = kapi_test::foundBand(5);
  fake_kcl::queueResult("kclDisconnect", KCL_FALSE);
  fake_kcl::onCall("kclDisconnect", [&band](const fake_kcl::Call&) { band->setConnected(false); });
  EXPECT_TRUE(scanAndPass(band, false));
  ASSERT_EQ(fake_kcl::count("kclDisconnect"), 1);
  const auto controller = nextWorkConnects(band);
  band->clobber();
}

// The thread read the band connected, then the band's own disconnection was recorded before the
// thread asked for one (an unclasp as a work ends). The library holds no connection to close: it
// would accept the call but send no event, and the thread must not wait for one.
TEST_F(DeviceThreadTest, ADisconnectionAskedAfterTheBandsOwnIsRecordedLeavesTheThreadAwake) {
  auto band = kapi_test::foundBand(5);
  // Recorded while the idle band's disconnection is under way, after the thread's read.
  fake_kcl::onCall("kclGetConnected", [&band](const fake_kcl::Call&) { band->setConnected(false); });
  EXPECT_TRUE(scanAndPass(band, false));
  EXPECT_EQ(fake_kcl::count("kclGetConnected"), 1);
  EXPECT_EQ(fake_kcl::count("kclDisconnect"), 0);
  const auto controller = nextWorkConnects(band);
  band->clobber();
}

TEST_F(DeviceThreadTest, ARefusedLaunchIsRetriedUntilTheLimit) {
  auto band = kapi_test::foundBand(3);
  auto controller = queued(band, [](TestWork& w) { w.startAs = TestWork::Start::refuse; });
  const auto work = controller->testWork();
  for (int attempt = 1; attempt < 10; ++attempt) {
    ASSERT_TRUE(scanAndPass(band, false));
    EXPECT_EQ(work->starts.load(), attempt);
    // Each refusal withdraws the work's queue: it registers afresh at its next launch.
    EXPECT_FALSE(work->isBehaviourActive());
    EXPECT_FALSE(controller->getHasOutcome());
  }
  ASSERT_TRUE(scanAndPass(band, false));
  EXPECT_EQ(work->starts.load(), 10);
  ASSERT_TRUE(outcomeArrives(controller));
  EXPECT_EQ(controller->getOutcome(), WorkOutcome::failed);
  EXPECT_EQ(controller->getErrors(), (Errors{{-1, "Launch Failed:: device: 3, operation: notifyDevice"}}));
  band->clobber();
}

TEST_F(DeviceThreadTest, AStartThatThrowsFailsItsWorkAndTheBandGoesOn) {
  auto band = kapi_test::foundBand(3);
  auto thrower = queued(band, [](TestWork& w) { w.startAs = TestWork::Start::raise; });
  band->start();  // its first turn launches the work queued
  ASSERT_TRUE(outcomeArrives(thrower));
  EXPECT_EQ(thrower->getErrors(), (Errors{{-1, "Launch Failed:: band exploded"}}));
  // The thread is still there: the next work runs.
  auto next = queued(band);
  ASSERT_TRUE(kapi_test::waitUntil([&] {
    band->markLive();
    band->scanned(true, true, false, true);
    return next->testWork()->starts.load() == 1;
  }));
  fake_kcl::deliver(fake_kcl::event(KCL_EVENT_NOTIFIED, 3));
  ASSERT_TRUE(outcomeArrives(next));
  EXPECT_EQ(next->getOutcome(), WorkOutcome::succeeded);
  band->clobber();
}

TEST_F(DeviceThreadTest, LaunchesThatCannotRunFailAtOnce) {
  // The band's handle changed after the work was bound.
  auto moved = kapi_test::foundBand(3);
  auto stale = queued(moved);
  moved->setHandle(5);
  EXPECT_TRUE(scanAndPass(moved, false));
  ASSERT_TRUE(outcomeArrives(stale));
  EXPECT_EQ(stale->getErrors(),
            (Errors{{-1, "launch refused because work and device have lost synchronisation"}}));
  moved->clobber();

  // No runtime to register the work's queue with: it could never hear the band.
  kelo::PrivateKelo::pAPI().setRuntime(nullptr);
  auto band = kapi_test::foundBand(4);
  auto deaf = queued(band);
  EXPECT_TRUE(scanAndPass(band, false));
  ASSERT_TRUE(outcomeArrives(deaf));
  EXPECT_EQ(deaf->getOutcome(), WorkOutcome::failed);
  EXPECT_EQ(deaf->getErrors(), (Errors{{-1, "no event queue for work"}}));
  EXPECT_EQ(deaf->testWork()->starts.load(), 0);
  kelo::PrivateKelo::pAPI().setRuntime(harness_.runtime());
  band->clobber();
}

TEST_F(DeviceThreadTest, FailedWorksAreListedNewest64Kept) {
  auto band = kapi_test::foundBand(3);
  auto current = queued(band);
  ASSERT_TRUE(scanAndPass(band, false));
  for (int i = 0; i < 66; ++i) {
    auto next = queued(band);
    const auto work = current->getWork();
    work->setErrorMessage(kelo::errorText(kelo::ErrorText::launchThrew, {std::to_string(i)}), -1);
    work->completedSuccessfullyAndWorkIsDeadOnReturn(false, false, true);
    ASSERT_TRUE(scanAndPass(band, false));  // releases it, launches the next
    current = next;
  }
  const auto failures = band->getFailures();
  ASSERT_EQ(failures.size(), Device::kMaxFailures);
  EXPECT_EQ(failures.front(), "notifyDevice, msg: Launch Failed:: 2");
  EXPECT_EQ(failures.back(), "notifyDevice, msg: Launch Failed:: 65");
  band->clobber();
}

TEST_F(DeviceThreadTest, BlockedWorkWaitsForTheBlockToLift) {
  auto band = kapi_test::foundBand(3);
  band->setBlockWork(true);
  auto controller = queued(band);
  EXPECT_FALSE(scanAndPass(band, false));
  band->setBlockWork(false);
  EXPECT_TRUE(scanAndPass(band, false));
  EXPECT_EQ(controller->testWork()->starts.load(), 1);
  band->clobber();
}

TEST_F(DeviceThreadTest, ReValidationBeforeTheWindowRunsOut) {
  kapi_test::ManualClock clock;
  auto band = kapi_test::foundBand(3, false);  // authenticated now
  band->setReportedDeviceState(band->getState());
  auto now = [] { return kelo::clock::steadyMs(); };
  clock.advance(50000);  // 10000 ms left: not yet
  band->ensureStillAuthenticated(now());
  EXPECT_EQ(fake_kcl::count("kclValidate"), 0);
  clock.advance(1);
  band->ensureStillAuthenticated(now());
  EXPECT_EQ(fake_kcl::count("kclValidate"), 1);
  band->ensureStillAuthenticated(now());  // one under way
  EXPECT_EQ(fake_kcl::count("kclValidate"), 1);

  // It fails (a time-out for the band): the next may start 5 s later.
  band->signalError(KCL_ERROR_TIMEOUT);
  const int afterError = fake_kcl::count("kclValidate");  // the time-out's own retry
  band->ensureStillAuthenticated(now());
  EXPECT_EQ(fake_kcl::count("kclValidate"), afterError);
  clock.advance(5000);
  band->ensureStillAuthenticated(now());
  EXPECT_EQ(fake_kcl::count("kclValidate"), afterError + 1);

  // A refused one is tried again after 5 s too, not never.
  band->setConnected(true);  // authenticated again
  band->setConnected(false);
  clock.advance(51000);
  fake_kcl::queueResult("kclValidate", KCL_FALSE);
  band->ensureStillAuthenticated(now());
  const int refused = fake_kcl::count("kclValidate");
  clock.advance(4999);
  band->ensureStillAuthenticated(now());
  EXPECT_EQ(fake_kcl::count("kclValidate"), refused);
  clock.advance(1);
  band->ensureStillAuthenticated(now());
  EXPECT_EQ(fake_kcl::count("kclValidate"), refused + 1);

  // Never for a band last reported undetected, nor for one not provisioned.
  kelo::DeviceState undetected;
  undetected.found = kelo::Found::undetected;
  auto gone = kapi_test::foundBand(4, false);
  gone->setReportedDeviceState(undetected);
  auto stranger = std::make_shared<Device>(5, -60);
  clock.advance(70000);
  const int before = fake_kcl::count("kclValidate");
  gone->ensureStillAuthenticated(now());
  stranger->ensureStillAuthenticated(now());
  EXPECT_EQ(fake_kcl::count("kclValidate"), before);
}

TEST_F(DeviceThreadTest, AFailedConnectionIsTriedAgainAfterAPauseAndTheWorkRuns) {
  // The band fails to connect and goes on advertising itself connectable, as bands do. Any error
  // but the time-out (retried at once) ends the attempt; the next follows the pause, woken by the
  // shaker's round without a scan, and the queued work runs.
  kapi_test::ManualClock clock;
  const struct {
    int code;
    int disconnects;  // a busy band is also let go
    std::int64_t pauseMs;  // a refusal is asked again soon, to learn whether the band means it
  } cases[] = {
      {KCL_ERROR_BLE_CONNECTION_FAILED, 0, Device::kValidateRetryMs},
      {KCL_ERROR_BUSY, 1, Device::kValidateRetryMs},
      {KCL_ERROR_RETRY, 0, Device::kConfirmRefusalMs},
      {KCL_ERROR_LOW_BATTERY, 0, Device::kValidateRetryMs},
      {KCL_ERROR_WRONG_STATE, 0, Device::kValidateRetryMs},
  };
  const auto asleep = [](const kapi_test::LogCapture& log, const std::string& after) {
    // The wait test's "nothing to do" after the line `after`: from there the thread sleeps, and
    // only a wake-up can make it look again.
    const auto records = log.records();
    std::size_t last = records.size();
    for (std::size_t i = 0; i < records.size(); ++i)
      if (records[i].text.find(after) != std::string::npos) last = i;
    for (std::size_t i = last; i < records.size(); ++i)
      if (records[i].text.find("No work:: no recent updated connectable") != std::string::npos) return true;
    return false;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    const int validations = fake_kcl::count("kclValidate");
    const int disconnects = fake_kcl::count("kclDisconnect");
    kapi_test::LogCapture log;
    auto band = kapi_test::foundBand(3, false);  // its last scan: connectable
    auto controller = queued(band);
    const auto scan = [&band](bool connectable) {
      band->markLive();
      band->scanned(true, true, connectable, true);
    };
    band->start();
    ASSERT_TRUE(fake_kcl::waitForCalls("kclValidate", validations + 1));
    band->signalError(c.code);
    EXPECT_EQ(fake_kcl::count("kclDisconnect"), disconnects + c.disconnects);

    // Scans go on saying connectable: during the pause the thread looks, and waits.
    clock.advance(c.pauseMs - 1);
    scan(true);
    ASSERT_TRUE(
        kapi_test::waitUntil([&] { return asleep(log, "waits for the pause after a failed validation"); }));
    band->ensureStillAuthenticated(kelo::clock::steadyMs());
    EXPECT_EQ(fake_kcl::count("kclValidate"), validations + 1);

    // The pause is over; no scan comes, the shaker's rounds do.
    clock.advance(1);
    ASSERT_TRUE(kapi_test::waitUntil([&] {
      band->ensureStillAuthenticated(kelo::clock::steadyMs());
      return fake_kcl::count("kclValidate") == validations + 2;
    }));

    // This time it connects: the work runs.
    band->setConnected(true);
    ASSERT_TRUE(kapi_test::waitUntil([&] {
      scan(false);
      return controller->testWork()->starts.load() == 1;
    }));
    fake_kcl::deliver(fake_kcl::event(KCL_EVENT_NOTIFIED, 3));
    ASSERT_TRUE(outcomeArrives(controller));
    EXPECT_EQ(controller->getOutcome(), WorkOutcome::succeeded);
    band->clobber();
  }

  // An error for a band with no validation under way changes nothing: its next scan connects it.
  auto idle = kapi_test::foundBand(4, false);
  auto controller = queued(idle);
  const int validations = fake_kcl::count("kclValidate");
  idle->signalError(KCL_ERROR_BLE_CONNECTION_FAILED);
  EXPECT_TRUE(scanAndPass(idle, true));
  EXPECT_EQ(fake_kcl::count("kclValidate"), validations + 1);
  idle->clobber();
}

// The communication library ends (the restart after the bridge went) at any moment of the band's
// connection. No event of that library is coming: heard again under the new one, the band is
// validated afresh for its work, never left waiting for the old one's answer.
TEST_F(DeviceThreadTest, TheBandsConnectionStateEndsWithTheLibrary) {
  kapi_test::ManualClock clock;
  enum class At { connectingForWork, reValidating, connected, disconnecting };
  const struct {
    const char* label;
    At at;
  } rows[] = {{"connecting for work", At::connectingForWork},
              {"re-validating", At::reValidating},
              {"connected", At::connected},
              {"disconnecting", At::disconnecting}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    const bool connected = row.at == At::connected || row.at == At::disconnecting;
    auto band = kapi_test::foundBand(3, connected);
    band->setReportedDeviceState(band->getState());
    std::shared_ptr<TestController> first;
    const int validations = fake_kcl::count("kclValidate");
    const int disconnects = fake_kcl::count("kclDisconnect");
    switch (row.at) {
      case At::connectingForWork:
        first = queued(band);
        EXPECT_TRUE(scanAndPass(band, true));
        ASSERT_EQ(fake_kcl::count("kclValidate"), validations + 1);
        break;
      case At::reValidating:
        clock.advance(Device::kAuthenticationWindowMs - Device::kReauthenticateBelowMs + 1);
        band->ensureStillAuthenticated(kelo::clock::steadyMs());
        ASSERT_EQ(fake_kcl::count("kclValidate"), validations + 1);
        break;
      case At::connected:
        break;
      case At::disconnecting:
        EXPECT_TRUE(scanAndPass(band, false));
        ASSERT_EQ(fake_kcl::count("kclDisconnect"), disconnects + 1);
        break;
    }
    // The restart: every band deauthenticated (a work waiting fails), the library started again.
    band->scanned(false, false, false, false);
    kelo::kclInstanceStarts();

    // Heard again, connectable, with work.
    band->markLive();
    band->scanned(true, true, true, true);
    band->updateState();
    const auto controller = queued(band);
    const int before = fake_kcl::count("kclValidate");
    EXPECT_TRUE(band->runOnePass());
    EXPECT_EQ(fake_kcl::count("kclValidate"), before + 1);
    band->setConnected(true);
    EXPECT_TRUE(scanAndPass(band, false));
    EXPECT_TRUE(band->hasWorkUnderWay());  // the first work put, when it still waits
    band->clobber();
  }
}

TEST_F(DeviceThreadTest, QuittingAndClobbering) {
  kapi_test::LogCapture log;
  auto never = std::make_shared<Device>(1, -60);
  never->quitDeviceThread();  // never started: at once
  EXPECT_EQ(log.count("device thread was never started"), 1);
  never->quitDeviceThread();
  EXPECT_EQ(log.count("quit already triggered for device: 1"), 1);

  auto band = kapi_test::foundBand(3);
  auto running = queued(band);
  band->start();
  ASSERT_TRUE(kapi_test::waitUntil([&] { return band->getActiveWork() != nullptr; }));
  auto waiting = queued(band);
  std::weak_ptr<Device> weak = band;
  band->clobber();
  EXPECT_EQ(log.count("Device Thread terminated: 3"), 1);
  // Every work ends now, the one that ran and the one that never did.
  for (const auto& c : {running, waiting}) {
    ASSERT_TRUE(outcomeArrives(c));
    EXPECT_EQ(c->getOutcome(), WorkOutcome::failed);
    EXPECT_EQ(c->getErrors(), (Errors{{-1, "Kelo Band record was shut down"}}));
  }
  band.reset();
  EXPECT_TRUE(weak.expired());  // the thread let go of its record
}

}  // namespace
