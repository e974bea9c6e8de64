// A band's threads when the system refuses them: the device thread and its proximity estimator's
// worker start together or not at all, the refusal is logged and counted, and the band's next
// sighting a second or more later starts them once threads can be had again.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "../../support/thread_refusal.h"
#include "../../support/threads.h"
#include "api/device/device.h"
#include "api/device/proximity_estimator.h"
#include "api/runtime/library_threads.h"
#include "log_capture.h"
#include "work_harness.h"

namespace {

using kelo_test::settledThreadCount;
using kelo_test::threadCount;

// The thread count before the threads under test: ThreadSanitizer's runtime starts a thread of its
// own along with the program's first one. The thread that made it start can stay listed for a
// moment after its join: it is counted once it is gone.
int baselineThreads() {
  long joined = 0;
  std::thread([&joined] { joined = static_cast<long>(::gettid()); }).join();
  const auto listed = [joined] {
    const std::vector<long> ids = kelo_test::threadIds();
    return std::find(ids.begin(), ids.end(), joined) != ids.end();
  };
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (listed() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  return threadCount();
}

TEST(DeviceThreadRefusal, ARefusedBandGetsItsThreadsAtASightingASecondLater) {
  kapi_test::ManualClock clock;
  // The estimator's worker starts first: refusing the second thread refuses the device thread.
  for (const long refused : {1L, 2L}) {
    SCOPED_TRACE(refused == 1 ? "the estimator's worker refused" : "the device thread refused");
    kapi_test::LogCapture log;
    const int baseline = baselineThreads();
    const auto before = kelo::threadRefusalsHere();
    auto band = std::make_shared<kelo::Device>(3, -60);
    thread_refusal::refuseFrom(refused);
    EXPECT_FALSE(band->start());
    EXPECT_FALSE(band->isStarted());
    EXPECT_EQ(kelo::threadRefusalsHere(), before + 1);
    EXPECT_EQ(log.count(refused == 1 ? "cannot start the thread 'proximity estimator'"
                                     : "cannot start the thread 'device 3/"),
              1);
    EXPECT_EQ(settledThreadCount(baseline), baseline);  // the estimator's worker did not stay

    // Sightings: none tries again within the second; still refused, the next is logged once more.
    band->scanned(true, true, true, true);
    clock.advance(999);
    band->scanned(true, true, true, true);
    EXPECT_EQ(kelo::threadRefusalsHere(), before + 1);
    clock.advance(1);
    band->scanned(true, true, true, true);
    EXPECT_EQ(kelo::threadRefusalsHere(), before + 2);
    EXPECT_FALSE(band->isStarted());

    thread_refusal::stopRefusing();
    clock.advance(500);
    band->scanned(true, true, true, true);
    EXPECT_FALSE(band->isStarted());
    clock.advance(500);
    band->scanned(true, true, true, true);
    EXPECT_TRUE(band->isStarted());
    EXPECT_EQ(log.count("starting the threads of a band again"), 2);
    EXPECT_EQ(settledThreadCount(baseline + 2), baseline + 2);
    band->clobber();
    band.reset();
    EXPECT_EQ(settledThreadCount(baseline), baseline);
  }
}

TEST(DeviceThreadRefusal, TheEstimatorsWorkerStopsAndStartsAgain) {
  const int baseline = baselineThreads();
  kelo::MedianThresholdEstimator estimator(false);
  thread_refusal::refuseFrom(1);
  EXPECT_FALSE(estimator.startWorker());
  thread_refusal::stopRefusing();
  EXPECT_EQ(threadCount(), baseline);
  EXPECT_TRUE(estimator.startWorker());
  EXPECT_TRUE(estimator.startWorker());  // runs already: no second worker
  EXPECT_EQ(settledThreadCount(baseline + 1), baseline + 1);
  estimator.stopWorker();
  EXPECT_EQ(settledThreadCount(baseline), baseline);
  EXPECT_TRUE(estimator.startWorker());
  EXPECT_EQ(settledThreadCount(baseline + 1), baseline + 1);
}

}  // namespace
