// The work item base on the fake library and a running runtime: names, the class model, expiry
// and retries, its own event queue, event filtering and the default failures, and the one
// completion road.
#include "api/work/work.h"

#include <gtest/gtest.h>

#include <future>

#include "api/command/command.h"
#include "api/work/works.h"
#include "log_capture.h"
#include "work_harness.h"

namespace {

using kapi_test::TestController;
using kapi_test::TestWork;
using kelo::WorkItem;
using kelo::WorkOutcome;
using kelo::WorkType;

// Every test gets a fresh harness. The helpers cover the usual path: queue a work on a band, start
// it, then feed it library events and watch the controller.
class WorkTest : public ::testing::Test {
 protected:
  // A band of the given handle and a running work queued on it, its queue registered.
  std::shared_ptr<TestController> runningOn(const std::shared_ptr<kelo::Device>& band) {
    auto controller = TestController::make("pid");
    // Queueing comes first because it gives the work its band and number, and both are part of the
    // queue name that running() registers. These are EXPECT checks since an ASSERT cannot be used
    // in a function that returns a value.
    EXPECT_TRUE(band->queueControllerWork(controller));
    EXPECT_TRUE(controller->getWork()->running());
    return controller;
  }
  void deliverAndFlush(const KclEvent& event) {
    fake_kcl::deliver(event);
    // Waits until the fake library has passed the event on. The work handles it on a queue of its
    // own, so callers still have to wait for the outcome.
    ASSERT_TRUE(fake_kcl::flush());
  }

  // Built before the test body and destroyed after it, so bands and controllers that are locals of
  // a test go away while the harness still exists.
  kapi_test::RuntimeHarness harness_;
};

TEST_F(WorkTest, NamesOfWorkItemsAndTypes) {
  EXPECT_EQ(kelo::Work::getName(WorkItem::nowork), "no work");
  EXPECT_EQ(kelo::Work::getName(WorkItem::revoke), "revoke");
  EXPECT_EQ(kelo::Work::getName(WorkItem::workQueueCleared), "workQueueCleared");
  EXPECT_EQ(kelo::Work::getName(WorkItem::notifyDevice), "notifyDevice");
  // Written as try and catch, not EXPECT_THROW, because the message is checked as well.
  try {
    kelo::Work::getName(static_cast<WorkItem>(20));
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Unexpected WorkItem");
  }
  auto controller = TestController::make("pid");
  const auto work = controller->testWork();
  const struct {
    WorkType type;
    const char* text;
  } types[] = {{WorkType::detected, "detected"},
               {WorkType::connected, "connected"},
               {WorkType::foundAndDisconnected, "found-and-disconnected"},
               {WorkType::detectedAndDisconnected, "detected-and-disconnected"}};
  for (const auto& t : types) {
    work->type = t.type;
    EXPECT_EQ(work->describeWorkType(), t.text);
  }
  // One past the four types in the table, so it has no text and must throw.
  work->type = static_cast<WorkType>(4);
  EXPECT_THROW(work->describeWorkType(), std::runtime_error);
  controller->completed(false, false);  // never queued: the work lets go of it
  EXPECT_EQ(work->getController(), nullptr);
}

TEST_F(WorkTest, EveryOperationHasItsClass) {
  auto controller = TestController::make("pid");
  // Fixes the item and type of each class. Two differ from the plain connected type: roaming
  // authentication works on a detected and disconnected band, and the firmware version only needs
  // detection.
  const struct {
    std::shared_ptr<kelo::Work> work;
    WorkItem item;
    WorkType type;
  } cases[] = {
      {std::make_shared<kelo::RevokeWork>(controller), WorkItem::revoke, WorkType::connected},
      {std::make_shared<kelo::SetupRoamingAuthenticationWork>(controller), WorkItem::setupRoamingAuthn,
       WorkType::connected},
      {std::make_shared<kelo::RoamingAuthnWork>(controller), WorkItem::roamingAuthn,
       WorkType::detectedAndDisconnected},
      {std::make_shared<kelo::GenLocalKeysWork>(controller), WorkItem::genLocalKeys, WorkType::connected},
      {std::make_shared<kelo::SignLocalWork>(controller), WorkItem::signLocal, WorkType::connected},
      {std::make_shared<kelo::CreateSymmetricKeyWork>(controller), WorkItem::createSymmetricKey,
       WorkType::connected},
      {std::make_shared<kelo::GetSymmetricKeyWork>(controller), WorkItem::getSymmetricKey,
       WorkType::connected},
      {std::make_shared<kelo::CreateTOTPWork>(controller), WorkItem::createTOTP, WorkType::connected},
      {std::make_shared<kelo::GetTOTPWork>(controller), WorkItem::getTOTP, WorkType::connected},
      {std::make_shared<kelo::RegisterCDFWork>(controller), WorkItem::registerCDF, WorkType::connected},
      {std::make_shared<kelo::AuthCDFWork>(controller), WorkItem::authenticateCDF, WorkType::connected},
      {std::make_shared<kelo::RevokeKeyWork>(controller), WorkItem::revokeKey, WorkType::connected},
      {std::make_shared<kelo::GetFirmwareVersionWork>(controller), WorkItem::getFirmwareVersion,
       WorkType::detected},
      {std::make_shared<kelo::GetPseudoRandomValueWork>(controller), WorkItem::getPseudoRandomValue,
       WorkType::connected},
      {std::make_shared<kelo::NotifyDeviceWork>(controller), WorkItem::notifyDevice, WorkType::connected},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.work->getWorkItem(), c.item);
    // The work name is printed on a mismatch, as the line number is the same for every case.
    EXPECT_EQ(c.work->workType(), c.type) << c.work->workName();
    EXPECT_EQ(c.work->getController(), controller);
    EXPECT_TRUE(c.work->requiresPresence());
    // None of these works was queued, so handle, expiry and number are still -1 and the queue name
    // is "none".
    EXPECT_EQ(c.work->getHandle(), -1);
    EXPECT_EQ(c.work->getTries(), 0);
    EXPECT_EQ(c.work->getMaxRetries(), 10);
    EXPECT_EQ(c.work->getQueueName(), "none");
    EXPECT_EQ(c.work->getExpiresAt(), -1);
    EXPECT_EQ(c.work->getWorkNumber(), -1);
    // One check for three flags: it fails as soon as any of them is set.
    EXPECT_FALSE(c.work->isDone() || c.work->isRunning() || c.work->hasDevice());
  }
  // No work here is ever run, so the test ends the controller itself.
  controller->completed(false, false);
}

TEST_F(WorkTest, ExpiryAndRetries) {
  // Time moves only by advance(), which makes the one-millisecond edge below exact.
  kapi_test::ManualClock clock;
  auto controller = TestController::make("pid");
  const auto work = controller->getWork();
  // No deadline has been set, and the initial -1 must not be taken for a time long past.
  EXPECT_FALSE(work->isExpired());
  const std::int64_t now = kelo::clock::steadyMs();
  work->setExpiresAt(now);
  EXPECT_FALSE(work->isExpired());  // a deadline equal to now has not passed
  clock.advance(1);
  EXPECT_TRUE(work->isExpired());
  // Nine retries are granted and the tenth is not. The refused call still counts, so the tries end
  // at 10, equal to the maximum.
  for (int i = 1; i < 10; ++i) EXPECT_TRUE(work->incRetry()) << i;
  EXPECT_FALSE(work->incRetry());
  EXPECT_EQ(work->getTries(), 10);
  controller->completed(false, false);
}

TEST_F(WorkTest, ARunningWorkHasItsOwnQueueAndTakesItsBandsEventsOnly) {
  auto band = kapi_test::foundBand(3);
  auto controller = TestController::make("pid");
  auto revoke = std::make_shared<kelo::RevokeWork>(controller);
  ASSERT_TRUE(band->queueWork(revoke));
  EXPECT_EQ(revoke->getWorkNumber(), 1);
  EXPECT_TRUE(revoke->running());
  // The name is made of the work name, the band's handle and the work number, here revoke on band
  // 3 as its first work.
  EXPECT_EQ(revoke->getQueueName(), "work::revoke.3.1");
  EXPECT_TRUE(revoke->running());  // registers nothing more
  EXPECT_TRUE(revoke->isBehaviourActive() && revoke->isRunning());

  auto test = runningOn(band);
  // Sent first on purpose: if the filter let it through, the work would count more than the one
  // event expected below.
  deliverAndFlush(fake_kcl::event(KCL_EVENT_NOTIFIED, 4));  // another band's
  deliverAndFlush(fake_kcl::event(KCL_EVENT_PRG, 3));       // ours: fails it
  const auto testWork = test->testWork();
  // The event is handled on the work's own queue, so the flush above does not mean that the work
  // has finished.
  ASSERT_TRUE(kapi_test::waitUntil([&] { return testWork->isDone(); }));
  EXPECT_EQ(testWork->events.load(), 1);
  EXPECT_FALSE(testWork->isSuccessful());
  EXPECT_EQ(test->waitForDone(1000), WorkOutcome::failed);
  EXPECT_EQ(test->getErrors(), (std::vector<std::pair<int, std::string>>{{9, "band said no"}}));
  // Completion let go of everything.
  EXPECT_EQ(testWork->getController(), nullptr);
  EXPECT_EQ(testWork->getDevice(), nullptr);
  EXPECT_EQ(testWork->getHandle(), -1);
  EXPECT_FALSE(testWork->isBehaviourActive());
  // The revoke work was started and never completed; shutting the band down ends it.
  band->clobber();
}

TEST_F(WorkTest, UnexpectedErrorsAndDisconnectionsFailTheWork) {
  auto band = kapi_test::foundBand(3);
  auto failed = runningOn(band);
  // The library's error code is passed on as the controller's error code, with its description in
  // the text. The disconnection further down has no such code and is reported as -1.
  KclEvent error = fake_kcl::errorEvent(KCL_ERROR_INVALID_HANDLE, 3);
  deliverAndFlush(error);
  EXPECT_EQ(failed->waitForDone(1000), WorkOutcome::failed);
  EXPECT_EQ(failed->getErrors(),
            (std::vector<std::pair<int, std::string>>{
                {5, "KCL Error:: " + kelo::Command::errorDescription(KCL_ERROR_INVALID_HANDLE)}}));

  // A second work on the same band, started after the first has its outcome, so the disconnection
  // can only reach this one.
  auto dropped = runningOn(band);
  deliverAndFlush(fake_kcl::event(KCL_EVENT_DISCONNECTION, 3));
  EXPECT_EQ(dropped->waitForDone(1000), WorkOutcome::failed);
  EXPECT_EQ(dropped->getErrors(), (std::vector<std::pair<int, std::string>>{{-1, "Unexpected Disconnect"}}));
  // Each told once (the callback follows the waiters' wake-up).
  EXPECT_TRUE(
      kapi_test::waitUntil([&] { return failed->callbacks().size() + dropped->callbacks().size() == 2; }));
  band->clobber();
}

TEST_F(WorkTest, ACompletionReachesTheControllerOnce) {
  // With the clock held still, the time since the band was last live can be compared with exactly
  // 0 below.
  kapi_test::ManualClock clock;
  auto band = kapi_test::foundBand(3);
  auto controller = runningOn(band);
  auto work = controller->testWork();
  work->completedSuccessfullyAndWorkIsDeadOnReturn(true, false, true);
  EXPECT_TRUE(work->isDone() && work->isSuccessful());
  // Starts after the first completion, so the count below covers only what the second one logs.
  kapi_test::LogCapture log;
  // The flags are the reverse of the first call's, yet the controller must keep its one callback
  // and its success.
  work->completedSuccessfullyAndWorkIsDeadOnReturn(false, true, true);  // unbound now
  EXPECT_EQ(log.count("NO FAILURE:: terminating: "), 1);
  EXPECT_TRUE(work->isDone());
  // Comparing the whole list also shows that the second completion caused no further callback.
  EXPECT_EQ(controller->callbacks(), std::vector<WorkOutcome>{WorkOutcome::succeeded});
  EXPECT_EQ(controller->getOutcome(), WorkOutcome::succeeded);
  // A successful work marks its band live.
  EXPECT_EQ(band->msSinceLive(), 0);
  band->clobber();
}

TEST_F(WorkTest, AQuitEventClosesTheQueueOnly) {
  auto band = kapi_test::foundBand(3);
  auto controller = runningOn(band);
  const auto work = controller->testWork();
  kapi_test::LogCapture log;
  harness_.runtime()->quitEventQueues("test");  // returns once every queue closed
  EXPECT_EQ(log.count("quit event queue: work::notifyDevice.3.1"), 1);
  // Closing the queue is not a completion: the work stays active and its controller has no outcome
  // until the band is shut down.
  EXPECT_TRUE(work->isBehaviourActive());
  EXPECT_FALSE(controller->getHasOutcome());
  band->clobber();
  // Read without waiting, so clobber() must have failed the controller by the time it returns.
  EXPECT_EQ(controller->getOutcome(), WorkOutcome::failed);
  EXPECT_EQ(controller->getErrors(),
            (std::vector<std::pair<int, std::string>>{{-1, "Kelo Band record was shut down"}}));
}

TEST_F(WorkTest, DestroyingARunningWorkFailsItsController) {
  auto band = kapi_test::foundBand(3);
  auto controller = TestController::make("pid");
  auto work = std::make_shared<TestWork>(controller);  // owned by the test alone
  // The work is not queued, so the band is set by hand; queueing would let the band share
  // ownership, and the reset below would no longer destroy the work.
  work->setDevice(band);
  ASSERT_TRUE(work->running());
  // A second thread is already waiting when the work is destroyed, so the test also shows that the
  // waiter is woken. The long limit keeps a time-out from passing for that wake-up.
  auto waiting = std::async(std::launch::async, [&] { return controller->waitForDone(60000); });
  kapi_test::LogCapture log;
  // Drops the last owner. A registered queue that held the work strongly would keep it alive, and
  // no failure would be reported.
  work.reset();
  EXPECT_EQ(waiting.get(), WorkOutcome::failed);
  EXPECT_EQ(log.count("WorkItem::notifyDevice incorrectly terminated, assume unsuccessful"), 1);
}

TEST_F(WorkTest, WithoutARuntimeAWorkCannotRun) {
  kelo::PrivateKelo::pAPI().setRuntime(nullptr);
  auto band = kapi_test::foundBand(3);
  auto controller = TestController::make("pid");
  // Queueing succeeds without a runtime; only running() needs one.
  ASSERT_TRUE(band->queueControllerWork(controller));
  EXPECT_FALSE(controller->getWork()->running());
  // The runtime is put back so that the next refusal has a different cause, namely that it is
  // quitting.
  kelo::PrivateKelo::pAPI().setRuntime(harness_.runtime());
  harness_.runtime()->quitEventQueues("test");
  EXPECT_FALSE(controller->getWork()->running());  // the runtime is quitting
  band->clobber();
}

}  // namespace
