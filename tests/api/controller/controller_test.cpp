// The controller base: waitForDone's time-out rules on the manual clock, completion and refusal
// outcomes and callbacks, the error list, deadlines and tracking.
#include "api/controller/controller.h"

#include <gtest/gtest.h>

#include <future>

#include "work_harness.h"

namespace {

using kapi_test::TestController;
using kelo::WorkOutcome;

// The fake database is reset on both sides of each test, so tracking events recorded by one test
// are not counted by the next.
class ControllerTest : public ::testing::Test {
 protected:
  void SetUp() override { fake_ddb::reset(); }
  void TearDown() override { fake_ddb::reset(); }

  // Runs waitForDone on a thread of its own; answers once its deadline is set.
  std::future<WorkOutcome> waitOn(const std::shared_ptr<TestController>& controller, std::int64_t timeoutMs) {
    // The lambda holds its own shared pointer, so the controller lives as long as the wait does.
    auto future = std::async(std::launch::async,
                             [controller, timeoutMs] { return controller->waitForDone(timeoutMs); });
    // The deadline is -1 until the wait sets it. Advancing the manual clock earlier would start
    // the time-out from the later moment. This works only for a controller that had no deadline
    // before.
    EXPECT_TRUE(kapi_test::waitUntil([&] { return controller->getDeadline() != -1; }));
    return future;
  }

  kapi_test::ManualClock clock_;
};

TEST_F(ControllerTest, WaitForDoneAllowsTheWorkItsTimeOutAndFiveSecondsMore) {
  // 10 ms or less, zero and negative values included, becomes 30000; 11 is the smallest value used
  // as asked, and 2^40 is cut to the maximum.
  const struct {
    std::int64_t asked;
    std::int64_t used;
  } cases[] = {{0, 30000}, {10, 30000},  {-5, 30000},
               {11, 11},   {1000, 1000}, {std::int64_t{1} << 40, kelo::Controller::kMaxTimeoutMs}};
  for (const auto& c : cases) {
    // Still waiting just before timeout + 5000: a completion then is what it returns.
    auto patient = TestController::make("pid");
    const std::int64_t start = kelo::clock::steadyMs();
    auto waiting = waitOn(patient, c.asked);
    EXPECT_EQ(patient->getDeadline(), start + c.used) << c.asked;
    EXPECT_EQ(patient->getWork()->getExpiresAt(), start + c.used) << c.asked;
    // Asked for 1000, the wait ends at 1000 + 5000 = 6000, so this stops at 5999. The deadline and
    // the work's expiry checked above leave the grace out.
    clock_.advance(c.used + kelo::Controller::kWaitGraceMs - 1);
    patient->completed(true, true);
    EXPECT_EQ(waiting.get(), WorkOutcome::succeeded) << c.asked;
    EXPECT_FALSE(patient->hasErrors());

    // At timeout + 5000 without a completion: timed out, with one "early timeout".
    auto abandoned = TestController::make("pid");
    auto timingOut = waitOn(abandoned, c.asked);
    clock_.advance(c.used + kelo::Controller::kWaitGraceMs);
    EXPECT_EQ(timingOut.get(), WorkOutcome::timedout) << c.asked;
    // A wait that timed out does not mark the controller done: its completion may still come.
    EXPECT_FALSE(abandoned->getHasOutcome());
    const auto errors = abandoned->getErrors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], (std::pair<int, std::string>{-1, "early timeout"}));
    abandoned->completed(false, false);
  }
}

TEST_F(ControllerTest, ALaterWaitKeepsTimedOutAndAddsNoSecondError) {
  auto controller = TestController::make("pid");
  auto first = waitOn(controller, 1000);
  clock_.advance(6000);
  ASSERT_EQ(first.get(), WorkOutcome::timedout);
  const std::int64_t start = kelo::clock::steadyMs();
  auto second = std::async(std::launch::async, [&] { return controller->waitForDone(1000); });
  // waitOn would not do here, because the first wait left a deadline other than -1. The exact new
  // value shows that the second wait has begun.
  ASSERT_TRUE(kapi_test::waitUntil([&] { return controller->getDeadline() == start + 1000; }));
  clock_.advance(6000);
  EXPECT_EQ(second.get(), WorkOutcome::timedout);
  EXPECT_EQ(controller->getErrors().size(), 1u);
  // A late completion marks it done and keeps timed out.
  controller->completed(false, true);
  EXPECT_TRUE(controller->getHasOutcome());
  EXPECT_EQ(controller->waitForDone(1000), WorkOutcome::timedout);
  // One callback in all, given timed out and not the failure that the late completion carried.
  EXPECT_EQ(controller->callbacks(), std::vector<WorkOutcome>{WorkOutcome::timedout});
}

TEST_F(ControllerTest, ADoneControllerAnswersAtOnceAndKeepsItsDeadline) {
  auto controller = TestController::make("pid");
  controller->setTimeout(2000);
  const std::int64_t deadline = controller->getDeadline();
  controller->completed(true, true);
  clock_.advance(100);
  // Were the deadline set again, it would lie at 100 + 5000 = 5100 ms after the start instead of
  // 2000.
  EXPECT_EQ(controller->waitForDone(5000), WorkOutcome::succeeded);
  EXPECT_EQ(controller->getDeadline(), deadline);
  EXPECT_EQ(controller->getWork()->getExpiresAt(), deadline);
}

TEST_F(ControllerTest, CompletionsAndTheirCallbacks) {
  auto controller = TestController::make("pid");
  controller->completed(true, true);
  // A failure replaces an earlier success but not the reverse, and each completion that asks for
  // callbacks makes them.
  controller->completed(false, true);
  EXPECT_EQ(controller->getOutcome(), WorkOutcome::failed);
  EXPECT_EQ(controller->callbacks(), (std::vector<WorkOutcome>{WorkOutcome::succeeded, WorkOutcome::failed}));
  controller->completed(true, true);  // nothing replaces failed
  EXPECT_EQ(controller->getOutcome(), WorkOutcome::failed);

  auto quiet = TestController::make("pid");
  // The second argument says whether callbacks are made; the outcome is recorded either way.
  quiet->completed(true, false);
  EXPECT_TRUE(quiet->getHasOutcome());
  EXPECT_TRUE(quiet->callbacks().empty());
  // A callback registered after the completion is not called for it.
  int late = 0;
  quiet->onComplete([&](WorkOutcome) { ++late; });
  EXPECT_EQ(late, 0);
}

TEST_F(ControllerTest, ARefusedControllerReleasesItsWork) {
  auto controller = TestController::make(7);
  EXPECT_EQ(controller->getTid(), 7);
  EXPECT_EQ(controller->getName(), "");
  EXPECT_EQ(controller->kindName(), "notifyDevice");
  // Holding the work here keeps it alive after the controller drops it, so both directions of the
  // link can be checked.
  const auto work = controller->testWork();
  ASSERT_TRUE(work);
  ASSERT_EQ(work->getController(), controller);
  controller->workRefused(false);
  EXPECT_EQ(controller->getOutcome(), WorkOutcome::refused);
  EXPECT_TRUE(controller->getHasOutcome());
  EXPECT_EQ(controller->callbacks(), std::vector<WorkOutcome>{WorkOutcome::refused});
  EXPECT_EQ(controller->getWork(), nullptr);
  // Its work let go of the controller too (no cycle left).
  EXPECT_EQ(work->getController(), nullptr);
  EXPECT_EQ(controller->cleanups.load(), 1);

  auto done = TestController::make("pid");
  done->completed(true, false);
  // A refusal that comes after a completion changes nothing.
  done->workRefused(true);
  EXPECT_EQ(done->getOutcome(), WorkOutcome::succeeded);
}

TEST_F(ControllerTest, DeadlinesErrorsAndTracking) {
  auto controller = TestController::make("pid");
  const std::int64_t now = kelo::clock::steadyMs();
  // Here only a negative value means the default of 30000: zero puts the deadline at the present
  // moment, whereas waitForDone(0) allows 30000.
  controller->setTimeout(-1);
  EXPECT_EQ(controller->getDeadline(), now + 30000);
  controller->setTimeout(0);
  EXPECT_EQ(controller->getDeadline(), now);

  EXPECT_FALSE(controller->hasErrors());
  controller->addLibraryError(4, "first");
  // The list is returned as a copy, so the error added next does not appear in it.
  const auto copy = controller->getErrors();
  controller->addError(-1, kelo::errorText(kelo::ErrorText::timedOut));
  EXPECT_EQ(copy.size(), 1u);
  EXPECT_TRUE(controller->hasErrors());
  EXPECT_EQ(controller->getErrors().size(), 2u);

  Json::Value context;
  context["exchange"] = "x1";
  controller->setTracking(context);
  controller->trackingEvent("Kelo Band request made");
  controller->trackingEvent("Kelo Band request failed", 0);
  const auto events = fake_ddb::trackingEvents();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].first["exchange"].asString(), "x1");
  EXPECT_EQ(events[0].second, "Kelo Band request made");
  EXPECT_EQ(events[1].second, "Kelo Band request failed");
  controller->completed(true, false);
}

}  // namespace
