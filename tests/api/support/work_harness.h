// Test doubles and helpers for bands, works and controllers on the fake communication library:
// a scriptable work (TestWork) made by a controller (TestController), a running runtime installed
// in the fake facade (RuntimeHarness), a band record set up as found, clasped and connected, and
// waiting on conditions.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "api/common/clock.h"
#include "api/common/lock.h"
#include "api/controller/controller.h"
#include "api/device/device.h"
#include "api/kelo-private/private_kelo.h"
#include "api/runtime/runtime.h"
#include "api/work/work.h"
#include "fake_device_manager.h"
#include "fake_kcl.h"

namespace kapi_test {

using namespace std::chrono_literals;

// The bound only guards against a hang: two busy cores running sanitizers need the room.
inline bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 60s) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// A work whose slots the test sets. It succeeds on KCL_EVENT_NOTIFIED and fails on KCL_EVENT_PRG
// (with "band said no", code 9); other events take the base's road.
class TestWork : public kelo::ConnectedWork {
 public:
  enum class Start { accept, refuse, raise };

  explicit TestWork(std::shared_ptr<kelo::Controller> controller,
                    kelo::WorkItem item = kelo::WorkItem::notifyDevice)
      : ConnectedWork(item, std::move(controller)) {}

  kelo::WorkType workType() const override { return type.load(); }
  bool isReady() override { return ready.load(); }
  bool isRequired() override {
    KELO_RANKED_LOCK(mutex_, kelo::LockRank::work, "");
    if (required.load()) return true;
    return cause.empty() ? false : notRequired(cause);
  }
  bool requiresPresence() override { return presence.load(); }
  bool start() override {
    KELO_RANKED_LOCK(mutex_, kelo::LockRank::work, "");
    ++starts;
    switch (startAs.load()) {
      case Start::accept:
        return true;
      case Start::refuse:
        return false;
      case Start::raise:
        throw std::runtime_error("band exploded");
    }
    return false;
  }
  void acceptNotified(int) override {
    KELO_RANKED_LOCK(mutex_, kelo::LockRank::work, "");
    ++events;
    completedSuccessfullyAndWorkIsDeadOnReturn(true, false, true);
  }
  void acceptPrg(kelo::KclPrgData) override {
    KELO_RANKED_LOCK(mutex_, kelo::LockRank::work, "");
    ++events;
    setLibraryError("band said no", 9);
    completedSuccessfullyAndWorkIsDeadOnReturn(false, false, true);
  }
  using Work::trackingEvent;

  std::atomic<kelo::WorkType> type{kelo::WorkType::connected};
  std::atomic<bool> ready{true};
  std::atomic<bool> required{true};
  kelo::ErrorMessage cause;  // recorded when not required; set before the work is queued
  std::atomic<bool> presence{true};
  std::atomic<Start> startAs{Start::accept};
  std::atomic<int> starts{0};
  std::atomic<int> events{0};
};

// A controller whose init makes a TestWork; it counts its completion callbacks.
class TestController : public kelo::Controller {
 public:
  explicit TestController(std::string pid) : Controller(std::move(pid)) {}
  explicit TestController(int tid) : Controller(tid) {}

  // Made, initialised and counting its callbacks.
  template <typename Id>
  static std::shared_ptr<TestController> make(Id id) {
    auto controller = std::make_shared<TestController>(id);
    controller->init();
    std::weak_ptr<TestController> weak = controller;
    controller->onComplete([weak](kelo::WorkOutcome outcome) {
      if (const auto self = weak.lock()) self->record(outcome);
    });
    return controller;
  }

  void init() override {
    testWork_ = std::make_shared<TestWork>(shared_from_this());
    setWork(testWork_);
  }
  kelo::WorkItem kind() const override { return kelo::WorkItem::notifyDevice; }

  // The work init made (kept when the controller lets go of it).
  const std::shared_ptr<TestWork>& testWork() const { return testWork_; }
  std::vector<kelo::WorkOutcome> callbacks() const {
    std::lock_guard<std::mutex> lock(callbacksMutex_);
    return callbacks_;
  }
  std::atomic<int> cleanups{0};
  void cleanup() override { ++cleanups; }

 private:
  void record(kelo::WorkOutcome outcome) {
    std::lock_guard<std::mutex> lock(callbacksMutex_);
    callbacks_.push_back(outcome);
  }
  std::shared_ptr<TestWork> testWork_;
  mutable std::mutex callbacksMutex_;
  std::vector<kelo::WorkOutcome> callbacks_;
};

// A controller for the band's pid whose work, set up by the caller, the band admits.
inline std::shared_ptr<TestController> queued(const std::shared_ptr<kelo::Device>& band,
                                              const std::function<void(TestWork&)>& setUp = {}) {
  auto controller = TestController::make(band->getPid());
  if (setUp) setUp(*controller->testWork());
  EXPECT_TRUE(band->queueControllerWork(controller));
  return controller;
}

// A runtime started on the fake library and installed as the facade's: works' queues receive the
// events the test delivers with fake_kcl::deliver.
class RuntimeHarness {
 public:
  RuntimeHarness() {
    fake_kcl::reset();
    fake_ddb::reset();
    runtime_ = kelo::Runtime::make("test-kea", nullptr, "", 0);
    EXPECT_TRUE(runtime_->start());
    // Far above the milliseconds it takes: a loaded machine's stalls run to tens of seconds.
    EXPECT_TRUE(waitUntil([&] { return runtime_->isDone(); }, 60s));
    kelo::PrivateKelo::pAPI().setRuntime(runtime_);
  }
  ~RuntimeHarness() {
    kelo::PrivateKelo::pAPI().setRuntime(nullptr);
    runtime_->stopKCLCallbacks();
    runtime_.reset();
    fake_kcl::reset();
    fake_ddb::reset();
  }
  RuntimeHarness(const RuntimeHarness&) = delete;
  RuntimeHarness& operator=(const RuntimeHarness&) = delete;

  const std::shared_ptr<kelo::Runtime>& runtime() const { return runtime_; }

 private:
  std::shared_ptr<kelo::Runtime> runtime_;
};

// The manual clock for the scope of a test: wall and steady readings far from 0.
class ManualClock {
 public:
  static constexpr std::int64_t kWall = 1'700'000'000'000;
  static constexpr std::int64_t kSteady = 5'000'000'000;
  ManualClock() { kelo::clock::setManual(kWall, kSteady); }
  ~ManualClock() { kelo::clock::setReal(); }
  ManualClock(const ManualClock&) = delete;
  ManualClock& operator=(const ManualClock&) = delete;
  void advance(std::int64_t ms) { kelo::clock::advance(ms); }
};

// A provision record whose bytes are 0, 1, 2, ... (pid "000102...0f").
inline kclFindTarget provisionRecord(std::uint8_t first = 0) {
  kclFindTarget record;
  auto* bytes = reinterpret_cast<std::uint8_t*>(&record);
  for (std::size_t i = 0; i < sizeof record; ++i) bytes[i] = static_cast<std::uint8_t>(first + i);
  return record;
}

// A provisioned band of the given handle, seen live just now and strongly found (clasped,
// identified, authenticated), its state updated; `connected` records a validated connection.
inline std::shared_ptr<kelo::Device> foundBand(int handle, bool connected = true, std::uint8_t first = 0) {
  auto band = std::make_shared<kelo::Device>(handle, -60);
  band->setProvision(provisionRecord(first));
  band->setConnected(false);  // the provisioning's disconnection
  band->markLive();
  band->scanned(true, true, !connected, true);
  if (connected) band->setConnected(true);
  band->updateState();
  return band;
}

}  // namespace kapi_test
