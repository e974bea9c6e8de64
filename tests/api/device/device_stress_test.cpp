// Bands under load: several bands on their own threads, works submitted, scans and clasp changes,
// errors (failed connections among them) and connection changes, band results and expiries all
// racing. Nothing may hang, and every controller hears exactly one outcome. Bounded in time and in
// count; run under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <random>
#include <thread>
#include <vector>

#include "api/device/device.h"
#include "work_harness.h"

namespace {

using kapi_test::TestController;
using kapi_test::TestWork;
using kelo::Device;

constexpr int kBands = 4;
constexpr int kWorksPerBand = 30;
constexpr auto kRunFor = std::chrono::milliseconds(1500);

TEST(DeviceStressTest, BandEventsExpiriesAndCompletionsRaceWithoutHangingOrDoubleOutcomes) {
  kapi_test::RuntimeHarness harness;
  std::vector<std::shared_ptr<Device>> bands;
  for (int handle = 1; handle <= kBands; ++handle) {
    bands.push_back(kapi_test::foundBand(handle, true, static_cast<std::uint8_t>(handle * 16)));
    bands.back()->start();
  }

  std::mutex controllersMutex;
  std::vector<std::shared_ptr<TestController>> controllers;
  std::atomic<bool> stop{false};
  const auto deadline = std::chrono::steady_clock::now() + kRunFor;
  auto running = [&] { return !stop.load() && std::chrono::steady_clock::now() < deadline; };

  // Submitters: one per band, works with short deadlines, some refusing to start at first.
  std::vector<std::thread> threads;
  for (int b = 0; b < kBands; ++b) {
    threads.emplace_back([&, b] {
      std::mt19937 random(100 + b);
      for (int i = 0; i < kWorksPerBand && running(); ++i) {
        auto controller = TestController::make(bands[b]->getPid());
        auto work = controller->testWork();
        if (random() % 4 == 0) work->startAs = TestWork::Start::refuse;
        if (random() % 8 == 0) work->type = kelo::WorkType::detected;
        controller->setTimeout(static_cast<std::int64_t>(random() % 400));
        if (!bands[b]->queueControllerWork(controller)) controller->workRefused(controller->getHasOutcome());
        {
          std::lock_guard<std::mutex> lock(controllersMutex);
          controllers.push_back(controller);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(random() % 10));
      }
    });
  }
  // The radio: scans (now and then unclasped), RSSI, errors and connection changes.
  threads.emplace_back([&] {
    std::mt19937 random(7);
    while (running()) {
      auto& band = bands[random() % kBands];
      const bool clasped = random() % 16 != 0;
      band->markLive();
      band->updateRSSI(-50 - static_cast<int>(random() % 40));
      band->scanned(true, random() % 2 == 0, random() % 5 == 0, clasped);
      band->updateState();
      band->setReportedDeviceState(band->getState());
      band->ensureStillAuthenticated(kelo::clock::steadyMs());
      switch (random() % 10) {
        case 0:
          band->signalError(KCL_ERROR_TIMEOUT);
          break;
        case 3:
          band->signalError(KCL_ERROR_BLE_CONNECTION_FAILED);
          break;
        case 1:
          band->setConnected(false);
          break;
        case 2:
          band->setConnected(true);
          break;
        default:
          break;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
  });
  // The bands' answers: success or failure for whatever work a band runs, now and then a
  // disconnection in the middle.
  threads.emplace_back([&] {
    std::mt19937 random(11);
    static constexpr int kTypes[] = {KCL_EVENT_NOTIFIED, KCL_EVENT_PRG, KCL_EVENT_NOTIFIED,
                                     KCL_EVENT_DISCONNECTION};
    while (running()) {
      fake_kcl::deliver(fake_kcl::event(kTypes[random() % 4], 1 + static_cast<int>(random() % kBands)));
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
  });

  // Everything stops and every band is shut down within a bound, or the test fails.
  auto finish = std::async(std::launch::async, [&] {
    for (auto& thread : threads) thread.join();
    stop = true;
    for (auto& band : bands) band->clobber();
  });
  ASSERT_EQ(finish.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "bands hang";

  std::lock_guard<std::mutex> lock(controllersMutex);
  ASSERT_FALSE(controllers.empty());
  int succeeded = 0;
  for (const auto& controller : controllers) {
    ASSERT_TRUE(
        kapi_test::waitUntil([&] { return !controller->callbacks().empty(); }, std::chrono::seconds(10)));
    EXPECT_EQ(controller->callbacks().size(), 1u);
    EXPECT_TRUE(controller->getHasOutcome());
    succeeded += controller->getOutcome() == kelo::WorkOutcome::succeeded;
  }
  RecordProperty("works", static_cast<int>(controllers.size()));
  RecordProperty("succeeded", succeeded);
}

}  // namespace
