// The proximity estimator, pass by pass on the manual clock: readiness after 19990 ms with a
// sample, the median against -77 dBm, the 20 s window, the approach flag, the clasp state, and
// ages across the 32-bit wrap of the millisecond readings.
#include "api/device/proximity_estimator.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "work_harness.h"

namespace {

using kelo::MedianThresholdEstimator;

std::int32_t now32() {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(kelo::clock::wallMs()));
}

class EstimatorTest : public ::testing::Test {
 protected:
  // Moves the clock and runs one pass at its reading.
  void passAt(MedianThresholdEstimator& estimator, std::int64_t sinceStartMs) {
    kelo::clock::setManual(start_ + sinceStartMs, 1);
    estimator.pass(now32());
  }
  void startAt(std::int64_t wall) {
    start_ = wall;
    kelo::clock::setManual(wall, 1);
  }
  ~EstimatorTest() override { kelo::clock::setReal(); }

  std::int64_t start_ = kapi_test::ManualClock::kWall;
};

TEST_F(EstimatorTest, ReadyOnlyWithASampleOnceTheFirstWindowHasPassed) {
  startAt(kapi_test::ManualClock::kWall);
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
    startAt(kapi_test::ManualClock::kWall);
    MedianThresholdEstimator estimator(false);
    passAt(estimator, 1000);
    kelo::clock::setManual(start_ + 15000, 1);
    for (int rssi : c.samples) estimator.addSample(rssi);
    passAt(estimator, 20001);
    ASSERT_TRUE(estimator.isReady());
    EXPECT_EQ(estimator.getEstimate(), c.estimate) << c.samples.size() << " samples, first " << c.samples[0];
    EXPECT_EQ(estimator.hasApproached(), c.estimate == MedianThresholdEstimator::kNear);
  }
}

TEST_F(EstimatorTest, OldSamplesAgeOutAndTheApproachStays) {
  startAt(kapi_test::ManualClock::kWall);
  MedianThresholdEstimator estimator(false);
  kelo::clock::setManual(start_ + 15000, 1);
  estimator.addSample(-60);
  passAt(estimator, 20001);
  ASSERT_EQ(estimator.getEstimate(), MedianThresholdEstimator::kNear);

  // A far sample beside the near one: the upper middle of two, -60, is near.
  kelo::clock::setManual(start_ + 30000, 1);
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
    kelo::clock::setManual(start + 10000, 1);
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

TEST_F(EstimatorTest, ClaspStateAndReset) {
  startAt(kapi_test::ManualClock::kWall);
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
  startAt(kapi_test::ManualClock::kWall);
  auto estimator = std::make_unique<MedianThresholdEstimator>();
  estimator->addSample(-60);
  kelo::clock::setManual(start_ + 25000, 1);
  EXPECT_TRUE(kapi_test::waitUntil([&] { return estimator->isReady(); }));
  estimator.reset();  // joins the worker while it waits
}

}  // namespace
