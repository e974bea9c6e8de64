// A band's work queue: admission and refusal, numbering, startable order, the clean-up's drops
// (expiry, not required, not present, unclasped) and migration to the record of a new handle, where
// each work still ends with exactly one outcome.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "api/common/error_texts.h"
#include "api/device/device.h"
#include "log_capture.h"
#include "work_harness.h"

namespace {

using kapi_test::queued;
using kapi_test::TestController;
using kapi_test::TestWork;
using kelo::Device;
using kelo::WorkOutcome;
using Errors = std::vector<std::pair<int, std::string>>;

class DeviceQueueTest : public ::testing::Test {
 protected:
  kapi_test::RuntimeHarness harness_;
  kapi_test::ManualClock clock_;
};

TEST_F(DeviceQueueTest, AdmissionRefusesWhatCannotRunHere) {
  const struct {
    const char* name;
    std::function<std::shared_ptr<Device>()> band;
    bool presence;
    bool required;
    bool admitted;
    Errors errors;
  } cases[] = {
      {"no handle yet",
       [] { return std::make_shared<Device>(); },
       true,
       true,
       false,
       {{-1, "No authenticated Kelo Band for this provision is present"}}},
      {"no handle, presence not needed", [] { return std::make_shared<Device>(); }, false, true, true, {}},
      {"unclasped",
       [] {
         auto band = kapi_test::foundBand(2);
         band->scanned(true, true, false, false);
         return band;
       },
       true,
       true,
       false,
       {{-1, "The Kelo Band associated with this provision is not clasped"}}},
      {"not required", [] { return kapi_test::foundBand(2); }, true, false, false, {}},
      {"found", [] { return kapi_test::foundBand(2); }, true, true, true, {}},
  };
  for (const auto& c : cases) {
    auto band = c.band();
    auto controller = TestController::make("pid");
    auto work = controller->testWork();
    work->presence = c.presence;
    work->required = c.required;
    EXPECT_EQ(band->queueControllerWork(controller), c.admitted) << c.name;
    EXPECT_EQ(controller->getErrors(), c.errors) << c.name;
    // Refused before binding, or bound and left out (not required).
    EXPECT_EQ(work->hasDevice(), c.admitted || !c.required) << c.name;
    EXPECT_EQ(band->hasQueuedWork(), c.admitted) << c.name;
    if (!c.admitted) {
      controller->workRefused(controller->getHasOutcome());  // as the database does
      EXPECT_EQ(controller->getOutcome(), WorkOutcome::refused) << c.name;
    }
    band->clobber();
  }
}

TEST_F(DeviceQueueTest, WorksAreNumberedInAdmissionOrderAndServedOldestStartableFirst) {
  auto band = kapi_test::foundBand(3);
  auto first = queued(band, [](TestWork& w) { w.ready = false; });
  auto second = queued(band);
  auto third = queued(band);
  EXPECT_EQ(first->getWork()->getWorkNumber(), 1);
  EXPECT_EQ(second->getWork()->getWorkNumber(), 2);
  EXPECT_EQ(third->getWork()->getWorkNumber(), 3);
  EXPECT_EQ(band->findStartableWork(false), second->getWork());
  EXPECT_EQ(band->printQueue(), (std::vector<std::string>{"notifyDevice", "notifyDevice", "notifyDevice"}));
  EXPECT_EQ(band->stuffInfo().commandsQueued, 3);

  second->testWork()->completedSuccessfullyAndWorkIsDeadOnReturn(true, true, true);
  // Ended, not yet let go of: the band's record lists only the work still to do.
  EXPECT_EQ(band->stuffInfo().commandQueue, (std::vector<std::string>{"notifyDevice", "notifyDevice"}));
  EXPECT_EQ(band->stuffInfo().commandsQueued, 2);
  band->cleanupQueue();  // the ended work leaves
  EXPECT_EQ(band->findStartableWork(false), third->getWork());
  auto fourth = queued(band);
  EXPECT_EQ(fourth->getWork()->getWorkNumber(), 4);
  band->clobber();
}

TEST_F(DeviceQueueTest, StartabilityByTheBandsStateAndTheWorksType) {
  // Connected but not provisioned: a connected-type work waits, unless the scanning mode is
  // ignored (then liveness within 30 s is what counts).
  auto band = std::make_shared<Device>(4, -60);
  band->markLive();
  band->scanned(true, false, false, true);
  band->setConnected(true);
  band->updateState();
  auto controller = queued(band);
  const auto work = controller->getWork();
  EXPECT_EQ(band->findStartableWork(false), nullptr);
  EXPECT_EQ(band->findStartableWork(true), work);
  clock_.advance(30000);
  EXPECT_EQ(band->findStartableWork(true), nullptr);
  band->clobber();

  // A provisioned, connected band starts it; a detected-and-disconnected work waits for the
  // disconnection; an undetectable or not yet estimated band starts nothing.
  auto connected = kapi_test::foundBand(5);
  auto connectedWork = queued(connected);
  auto disconnectedWork =
      queued(connected, [](TestWork& w) { w.type = kelo::WorkType::detectedAndDisconnected; });
  EXPECT_EQ(connected->findStartableWork(false), connectedWork->getWork());
  connectedWork->getWork()->completedSuccessfullyAndWorkIsDeadOnReturn(true, true, true);
  EXPECT_EQ(connected->findStartableWork(false), nullptr);
  connected->setConnected(false);
  EXPECT_EQ(connected->findStartableWork(false), disconnectedWork->getWork());
  connected->scanned(true, true, false, false);  // unclasped: undetectable
  connected->scanned(true, true, false, true);
  EXPECT_EQ(connected->getProximity(), kelo::ProximityEstimate::undetectable);
  EXPECT_EQ(connected->findStartableWork(false), nullptr);
  connected->clobber();

  auto fresh = std::make_shared<Device>(6, -60);
  fresh->scanned(false, false, false, true);  // its detection: heard, clasped and present
  auto detected = queued(fresh, [](TestWork& w) { w.type = kelo::WorkType::detected; });
  EXPECT_EQ(fresh->getProximity(), kelo::ProximityEstimate::notReady);
  EXPECT_EQ(fresh->findStartableWork(false), nullptr);
  fresh->updateState();
  EXPECT_EQ(fresh->findStartableWork(false), detected->getWork());
  fresh->clobber();
}

TEST_F(DeviceQueueTest, TheCleanUpEndsWhatCanNoLongerRunAndTellsEachController) {
  auto band = kapi_test::foundBand(3);
  auto expiring = queued(band);
  expiring->setTimeout(1000);
  auto unwanted = queued(band);
  auto keeper = queued(band);
  clock_.advance(1001);
  band->markLive();
  unwanted->testWork()->required = false;
  band->cleanupQueue();
  EXPECT_EQ(expiring->getOutcome(), WorkOutcome::timedout);
  EXPECT_EQ(expiring->getErrors(), (Errors{{-1, "timed out"}}));
  EXPECT_EQ(unwanted->getOutcome(), WorkOutcome::refused);
  EXPECT_EQ(unwanted->getErrors(), Errors{});
  EXPECT_FALSE(keeper->getHasOutcome());
  EXPECT_EQ(band->printQueue().size(), 1u);

  // Gone: every queued work ends.
  clock_.advance(60001);
  band->updateState();
  band->cleanupQueue();
  EXPECT_EQ(keeper->getErrors(),
            (Errors{{-1, "Kelo Band is no longer present and so is no longer considered authorized"}}));
  EXPECT_FALSE(band->hasQueuedWork());

  // Unclasped: every queued work ends at once, whether it ran or not.
  auto unclasped = kapi_test::foundBand(4);
  auto a = queued(unclasped);
  auto b = queued(unclasped);
  unclasped->scanned(true, true, false, false);
  unclasped->cleanupQueue();
  for (const auto& c : {a, b}) {
    EXPECT_EQ(c->getErrors(), (Errors{{-1, "Kelo Band is no longer authorized"}}));
    EXPECT_TRUE(kapi_test::waitUntil([&] { return c->callbacks().size() == 1; }));
  }
  EXPECT_FALSE(unclasped->hasQueuedWork());
  EXPECT_EQ(expiring->callbacks(), std::vector<WorkOutcome>{WorkOutcome::timedout});
  band->clobber();
  unclasped->clobber();
}

// A band that shows it no longer holds its provision (it refused the provision's validations) runs
// none of the provision's operations: a new one is refused at once, one queued leaves the queue,
// each with the cause, rather than wait for its time-out. A work that takes such a band (a
// revocation) is queued and told.
TEST_F(DeviceQueueTest, ABandWithoutItsProvisionRefusesItsOperationsWithTheCause) {
  class TakesTheBand : public TestWork {
   public:
    using TestWork::TestWork;
    bool requiresProvisionHeld() override { return false; }
    void bandLacksProvision() override { ++told; }
    std::atomic<int> told{0};
  };
  auto band = kapi_test::foundBand(3, false);
  auto waiting = queued(band);
  auto takerWork = std::make_shared<TakesTheBand>(nullptr);
  ASSERT_TRUE(band->queueWork(takerWork));
  EXPECT_EQ(takerWork->told.load(), 0);

  for (int i = 0; i < Device::kRefusalsToLack; ++i) {
    EXPECT_FALSE(band->lacksProvision());
    band->setReportedDeviceState(band->getState());
    clock_.advance(Device::kAuthenticationWindowMs);
    band->markLive();
    band->ensureStillAuthenticated(kelo::clock::steadyMs());
    band->signalError(KCL_ERROR_RETRY);  // its validation refused
  }
  ASSERT_TRUE(band->lacksProvision());

  const Errors cause = {{-1, kelo::errorText(kelo::ErrorText::provisionNotHeld)}};
  auto refused = TestController::make(band->getPid());
  EXPECT_FALSE(band->queueControllerWork(refused));
  EXPECT_EQ(refused->getErrors(), cause);
  refused->workRefused(refused->getHasOutcome());  // as the database does
  band->cleanupQueue();
  EXPECT_EQ(waiting->getOutcome(), WorkOutcome::failed);
  EXPECT_EQ(waiting->getErrors(), cause);
  EXPECT_GE(takerWork->told.load(), 1);
  EXPECT_EQ(band->printQueue(), std::vector<std::string>{"notifyDevice"});  // the taker stays
  band->clobber();
}

// A work that an earlier one made unnecessary before it ran (a second creation of the same key, an
// operation queued behind the deletion of its key) is refused, as its admission would refuse it
// now: its cause once, however often the device asked, and no failure of its own.
TEST_F(DeviceQueueTest, AWorkMadeUnnecessaryBeforeItRanIsRefusedWithItsCauseOnce) {
  auto band = kapi_test::foundBand(3);
  auto first = queued(band);
  auto second = queued(band, [](TestWork& w) { w.cause = kelo::errorText(kelo::ErrorText::symmetricKeyPresent); });
  EXPECT_EQ(band->findStartableWork(false), first->getWork());
  first->testWork()->completedSuccessfullyAndWorkIsDeadOnReturn(true, true, true);
  second->testWork()->required = false;
  // Asked by the startability tests before the clean-up comes to it.
  EXPECT_EQ(band->findStartableWork(false), nullptr);
  EXPECT_EQ(band->findStartableWork(true), nullptr);
  band->cleanupQueue();
  EXPECT_EQ(second->getOutcome(), WorkOutcome::refused);
  EXPECT_EQ(second->getErrors(), (Errors{{-1, "symmetric keys are already present"}}));
  EXPECT_TRUE(kapi_test::waitUntil([&] { return second->callbacks().size() == 1; }));
  EXPECT_EQ(second->callbacks(), std::vector<WorkOutcome>{WorkOutcome::refused});
  EXPECT_TRUE(second->testWork()->isDone());
  EXPECT_EQ(second->getWork(), nullptr);
  EXPECT_FALSE(band->hasQueuedWork());
  band->clobber();
}

TEST_F(DeviceQueueTest, MigratedWorksFollowTheBandToItsNewHandle) {
  auto old = kapi_test::foundBand(3);
  auto active = queued(old);
  auto waiting = queued(old);
  old->scanned(true, true, false, true);
  ASSERT_TRUE(old->runOnePass());  // launches the first
  ASSERT_EQ(old->getActiveWork(), active->getWork());

  // The band was found under handle 7: its record there takes the works over.
  auto target = kapi_test::foundBand(7, true, 0x40);
  auto own = queued(target);
  old->migrateWorkTo(target);
  EXPECT_FALSE(old->hasQueuedWork());
  EXPECT_EQ(old->getActiveWork(), nullptr);
  EXPECT_EQ(target->getActiveWork(), active->getWork());
  EXPECT_EQ(active->getWork()->getHandle(), 7);
  EXPECT_EQ(waiting->getWork()->getHandle(), 7);
  EXPECT_EQ(waiting->getWork()->getWorkNumber(), 2);
  EXPECT_EQ(target->printQueue().size(), 3u);

  // The old handle's results no longer reach it; the new handle's do.
  fake_kcl::deliver(fake_kcl::event(KCL_EVENT_NOTIFIED, 3));
  ASSERT_TRUE(fake_kcl::flush());
  EXPECT_FALSE(active->getHasOutcome());
  fake_kcl::deliver(fake_kcl::event(KCL_EVENT_NOTIFIED, 7));
  ASSERT_TRUE(kapi_test::waitUntil([&] { return active->getHasOutcome(); }));
  EXPECT_EQ(active->getOutcome(), WorkOutcome::succeeded);
  // Later works on the target do not repeat a migrated number.
  auto later = queued(target);
  EXPECT_EQ(later->getWork()->getWorkNumber(), 3);
  old->clobber();
  target->clobber();
  EXPECT_EQ(own->getOutcome(), WorkOutcome::failed);
}

// The band is seen under the handle of another record while the provision's record runs a work of
// its own (under its old handle): the migrated work takes the active place, and the work it
// displaces ends at once with its single outcome; its caller's wait returns it.
TEST_F(DeviceQueueTest, AWorkDisplacedByAMigratedOneEndsOnceAndItsCallerHearsIt) {
  auto old = kapi_test::foundBand(3);
  auto moving = queued(old);
  old->scanned(true, true, false, true);
  ASSERT_TRUE(old->runOnePass());
  ASSERT_EQ(old->getActiveWork(), moving->getWork());
  auto target = kapi_test::foundBand(7, true, 0x40);
  auto running = queued(target);
  target->scanned(true, true, false, true);
  ASSERT_TRUE(target->runOnePass());
  ASSERT_EQ(target->getActiveWork(), running->getWork());

  std::atomic<bool> returned{false};
  std::atomic<WorkOutcome> waited{WorkOutcome::inprogress};
  std::thread caller([&] {
    waited = running->waitForDone(30000);
    returned = true;
  });
  // As the database does: the record takes the handle first, then the works there.
  target->setHandle(3);
  old->migrateWorkTo(target);
  const bool heard = kapi_test::waitUntil([&] { return returned.load(); });
  if (!heard) clock_.advance(40000);  // releases the wait that never heard
  caller.join();
  EXPECT_TRUE(heard);
  EXPECT_EQ(waited.load(), WorkOutcome::failed);
  EXPECT_EQ(running->getErrors(), (Errors{{-1, "Kelo Band moved to another handle while the work ran"}}));
  EXPECT_EQ(target->getActiveWork(), moving->getWork());

  // The migrated work ends as its band answers under the new handle; a late answer under the old one
  // tells the displaced work's caller nothing more.
  fake_kcl::deliver(fake_kcl::event(KCL_EVENT_NOTIFIED, 3));
  fake_kcl::deliver(fake_kcl::event(KCL_EVENT_NOTIFIED, 7));
  ASSERT_TRUE(fake_kcl::flush());
  // The completion callback runs after the outcome is set: wait for the callback itself.
  ASSERT_TRUE(kapi_test::waitUntil([&] { return !moving->callbacks().empty(); }));
  EXPECT_EQ(moving->getOutcome(), WorkOutcome::succeeded);
  EXPECT_EQ(moving->callbacks(), std::vector<WorkOutcome>{WorkOutcome::succeeded});
  EXPECT_EQ(running->callbacks(), std::vector<WorkOutcome>{WorkOutcome::failed});
  target->cleanupQueue();  // the displaced work leaves the queue; the migrated one stays until released
  EXPECT_EQ(target->printQueue().size(), 1u);
  old->clobber();
  target->clobber();
  EXPECT_EQ(running->callbacks().size(), 1u);
}

}  // namespace
