// The proximity estimator, pass by pass on the manual clock: readiness after 19990 ms with a
// sample, the median against -77 dBm, the 20 s window, the approach flag, the clasp state, ages
// across the 32-bit wrap of the millisecond readings, and none moved by a step of the wall clock.
#include "api/device/proximity_estimator.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "work_harness.h"

namespace {

using kelo::MedianThresholdEstimator;

std::int32_t now32() {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(kelo::clock::steadyMs()));
}

class EstimatorTest : public ::testing::Test {
 protected:
  // Sets the steady clock `sinceStartMs` after the start; the wall clock stays where it is.
  void at(std::int64_t sinceStartMs) { kelo::clock::setManual(kelo::clock::wallMs(), start_ + sinceStartMs); }
  // Moves the steady clock and runs one pass at its reading.
  void passAt(MedianThresholdEstimator& estimator, std::int64_t sinceStartMs) {
    at(sinceStartMs);
    estimator.pass(now32());
  }
  void startAt(std::int64_t steady) {
    start_ = steady;
    kelo::clock::setManual(kapi_test::ManualClock::kWall, steady);
  }
  ~EstimatorTest() override { kelo::clock::setReal(); }

  std::int64_t start_ = kapi_test::ManualClock::kSteady;
};

TEST_F(EstimatorTest, ReadyOnlyWithASampleOnceTheFirstWindowHasPassed) {
  startAt(kapi_test::ManualClock::kSteady);
  MedianThresholdEstimator estimator(false);
  EXPECT_FALSE(estimator.isReady());
  EXPECT_EQ(estimator.getEstimate(), MedianThresholdEstimator::kNotReady);

  estimator.addSample(-60);
  passAt(estimator, 19990);
  EXPECT_FALSE(estimator.isReady());
  passAt(estimator, 19991);
  EXPECT_TRUE(estimator.isReady());
  // Ready, but the first evaluation needs more than 2000 ms since the start's.
  EXPECT_EQ(estimator.getEstimate(), MedianThresholdEstimator::kNear);

  MedianThresholdEstimator silent(false);
  passAt(silent, 60000);
  EXPECT_FALSE(silent.isReady());
  EXPECT_EQ(silent.getEstimate(), MedianThresholdEstimator::kNotReady);
}

TEST_F(EstimatorTest, TheMedianDecidesNearOrFar) {
  const struct {
    std::vector<int> samples;
    int estimate;
  } cases[] = {
      {{-70, -80, -90}, MedianThresholdEstimator::kFar},  // median -80
      {{-70, -80}, MedianThresholdEstimator::kNear},      // upper middle: -70
      {{-77}, MedianThresholdEstimator::kNear},
      {{-78}, MedianThresholdEstimator::kFar},
      {{-90, -50, -76, -100, -60}, MedianThresholdEstimator::kNear},  // median -76
  };
  for (const auto& c : cases) {
    startAt(kapi_test::ManualClock::kSteady);
    MedianThresholdEstimator estimator(false);
    passAt(estimator, 1000);
    at(15000);
    for (int rssi : c.samples) estimator.addSample(rssi);
    passAt(estimator, 20001);
    ASSERT_TRUE(estimator.isReady());
    EXPECT_EQ(estimator.getEstimate(), c.estimate) << c.samples.size() << " samples, first " << c.samples[0];
    EXPECT_EQ(estimator.hasApproached(), c.estimate == MedianThresholdEstimator::kNear);
  }
}

TEST_F(EstimatorTest, OldSamplesAgeOutAndTheApproachStays) {
  startAt(kapi_test::ManualClock::kSteady);
  MedianThresholdEstimator estimator(false);
  at(15000);
  estimator.addSample(-60);
  passAt(estimator, 20001);
  ASSERT_EQ(estimator.getEstimate(), MedianThresholdEstimator::kNear);

  // A far sample beside the near one: the upper middle of two, -60, is near.
  at(30000);
  estimator.addSample(-90);
  passAt(estimator, 30000);
  EXPECT_EQ(estimator.getEstimate(), MedianThresholdEstimator::kNear);
  // The near sample ages out, but no evaluation comes within 2000 ms of the last.
  passAt(estimator, 32000);
  EXPECT_EQ(estimator.getEstimate(), MedianThresholdEstimator::kNear);
  passAt(estimator, 35001);
  EXPECT_EQ(estimator.getEstimate(), MedianThresholdEstimator::kFar);
  // Silence for over 20 s: far, and the band has still approached once.
  passAt(estimator, 60000);
  EXPECT_EQ(estimator.getEstimate(), MedianThresholdEstimator::kFar);
  EXPECT_TRUE(estimator.hasApproached());
  estimator.clearApproached();
  EXPECT_FALSE(estimator.hasApproached());
}

TEST_F(EstimatorTest, AgesAreTakenAcrossThe32BitWrap) {
  // The 32-bit reading goes from 2^32 - 5000 through 0: ages stay right.
  const std::int64_t nearWrap = (std::int64_t{1} << 40) + (std::int64_t{1} << 32) - 5000;
  for (const std::int64_t start : {nearWrap, (std::int64_t{1} << 40) + (std::int64_t{1} << 31) - 5000}) {
    startAt(start);
    MedianThresholdEstimator estimator(false);
    at(10000);
    estimator.addSample(-60);
    passAt(estimator, 19990);
    EXPECT_FALSE(estimator.isReady()) << start;
    passAt(estimator, 20001);
    EXPECT_TRUE(estimator.isReady()) << start;
    EXPECT_EQ(estimator.getEstimate(), MedianThresholdEstimator::kNear) << start;
    passAt(estimator, 30002);  // the sample is over 20 s old now
    EXPECT_EQ(estimator.getEstimate(), MedianThresholdEstimator::kFar) << start;
  }
}

TEST_F(EstimatorTest, AStepOfTheWallClockMovesNoAge) {
  // Forward or back by an hour between passes: the sample keeps its age and the band stays near.
  startAt(kapi_test::ManualClock::kSteady);
  MedianThresholdEstimator estimator(false);
  at(15000);
  estimator.addSample(-60);
  passAt(estimator, 20001);
  ASSERT_EQ(estimator.getEstimate(), MedianThresholdEstimator::kNear);
  std::int64_t since = 20001;
  for (const std::int64_t step : {3'600'000, -7'200'000, 60'000}) {
    kelo::clock::stepWall(step);
    since += 2001;  // an evaluation each time
    passAt(estimator, since);
    EXPECT_EQ(estimator.getEstimate(), MedianThresholdEstimator::kNear) << step;
  }
}

TEST_F(EstimatorTest, ClaspStateAndReset) {
  startAt(kapi_test::ManualClock::kSteady);
  MedianThresholdEstimator estimator(false);
  EXPECT_TRUE(estimator.setClasped(false));
  EXPECT_FALSE(estimator.setClasped(false));
  EXPECT_FALSE(estimator.setClasped(true));
  estimator.addSample(-60);
  passAt(estimator, 25000);
  ASSERT_TRUE(estimator.isReady());
  estimator.setClasped(false);
  estimator.reset();
  EXPECT_FALSE(estimator.isReady());
  EXPECT_FALSE(estimator.hasApproached());
  EXPECT_EQ(estimator.getEstimate(), MedianThresholdEstimator::kNotReady);
  EXPECT_TRUE(estimator.setClasped(true));  // reset clasps it again
}

TEST_F(EstimatorTest, TheWorkerPassesOnItsOwnAndStopsWhenDestroyed) {
  // The worker's first pass comes 2000 ms after construction: at the manual clock's reading,
  // which the test has moved past the first window.
  startAt(kapi_test::ManualClock::kSteady);
  auto estimator = std::make_unique<MedianThresholdEstimator>();
  estimator->addSample(-60);
  at(25000);
  EXPECT_TRUE(kapi_test::waitUntil([&] { return estimator->isReady(); }));
  estimator.reset();  // joins the worker while it waits
}

}  // namespace
