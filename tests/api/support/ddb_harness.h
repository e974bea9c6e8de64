// Helpers for the tests of the real device database (linked with kapi-ddb, the fake communication
// library and the facade double): a fresh database with short pauses, a runtime started on the fake
// library and installed in the facade double, the library's events as it builds them, the KEA's
// persistence callbacks and notification handlers recording what they get.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/device-manager/device_manager.h"
#include "api/device-manager/notification_handler_impl.h"
#include "api/device-manager/provision_api.h"
#include "api/device/device.h"
#include "api/kelo-private/private_kelo.h"
#include "api/runtime/runtime.h"
#include "fake_facade.h"
#include "fake_kcl.h"
#include "work_harness.h"

namespace kapi_test {

// The database's pauses for tests: the shaker runs only when a test calls shakerCycle, the restart
// waits 10 ms and ends once its library stayed attached 20 ms, clobber's disconnect steps take 1 ms.
inline kelo::DeviceManager::Pauses testPauses() {
  kelo::DeviceManager::Pauses pauses;
  pauses.shakerPeriod = std::chrono::hours(1);
  pauses.restartDelay = std::chrono::milliseconds(10);
  pauses.attachSettle = std::chrono::milliseconds(20);
  pauses.disconnectStep = std::chrono::milliseconds(1);
  return pauses;
}

// The database made as after the facade's reset: the previous one deleted, the flags cleared.
inline kelo::DeviceManager& freshDatabase(bool startDevices = false) {
  kelo::DeviceManager::deleteInstance();
  kelo::DeviceManager::terminating_.store(false);
  kelo::DeviceManager& database = *kelo::DeviceManager::instance();
  database.setStartDevicesOnLoad(startDevices);
  return database;
}

inline void dropDatabase() {
  kelo::DeviceManager::deleteInstance();
  kelo::DeviceManager::terminating_.store(false);
}

// A runtime on the fake library, installed in the facade double: the library runs and its events
// reach the registered queues.
class LibraryRunning {
 public:
  LibraryRunning() {
    runtime_ = kelo::Runtime::make("test-kea", nullptr, "", 0);
    EXPECT_TRUE(runtime_->start());
    EXPECT_TRUE(waitUntil([&] { return runtime_->isDone(); }));
    kelo::PrivateKelo::pAPI().setRuntime(runtime_);
  }
  ~LibraryRunning() { stop(); }
  LibraryRunning(const LibraryRunning&) = delete;
  LibraryRunning& operator=(const LibraryRunning&) = delete;
  void stop() {
    if (!runtime_) return;
    kelo::PrivateKelo::pAPI().setRuntime(nullptr);
    runtime_->stopKCLCallbacks();
    runtime_.reset();
  }
  const std::shared_ptr<kelo::Runtime>& runtime() const { return runtime_; }

 private:
  std::shared_ptr<kelo::Runtime> runtime_;
};

// Counts the finds the database has handled whole, its band marked live included (the found hook),
// for the scope of a test: a test that moves the manual clock after a find waits for it here first.
class FindsHandled {
 public:
  FindsHandled() {
    kelo::DeviceManager::setFoundHook([count = count_] { ++*count; });
  }
  ~FindsHandled() { kelo::DeviceManager::setFoundHook(nullptr); }
  FindsHandled(const FindsHandled&) = delete;
  FindsHandled& operator=(const FindsHandled&) = delete;
  bool waitFor(int finds) const {
    return waitUntil([&] { return count_->load() >= finds; });
  }

 private:
  std::shared_ptr<std::atomic<int>> count_ = std::make_shared<std::atomic<int>>(0);
};

// ---- the library's events ----

inline std::string pidText(std::uint8_t first) {
  const kclFindTarget record = provisionRecord(first);
  return kelo::Device::hexStringFromBinary(record.provisionId);
}

inline KclEvent findEvent(int handle, std::uint8_t first, int rssi = -50, bool strong = true,
                          int authenticated = 1, bool connectable = false) {
  KclEvent e = fake_kcl::event(KCL_EVENT_FIND, handle);
  const kclFindTarget record = provisionRecord(first);
  e.find.rssi = rssi;
  e.find.connectable = connectable ? 1 : 0;
  std::memcpy(e.find.provisionId, record.provisionId, 16);
  e.find.strong = strong ? 1 : 0;
  e.find.authenticated = authenticated;
  return e;
}

// The band proved the provision `first` on a connection at the handle.
inline KclEvent validationEvent(int handle, std::uint8_t first) {
  KclEvent e = fake_kcl::event(KCL_EVENT_VALIDATION, handle);
  const kclFindTarget record = provisionRecord(first);
  std::memcpy(e.validation.provisionId, record.provisionId, sizeof e.validation.provisionId);
  return e;
}

inline KclEvent detectionEvent(int handle, bool authenticated, int rssi = -60, bool connectable = true) {
  KclEvent e = fake_kcl::event(KCL_EVENT_DETECTION, handle);
  e.detection.rssi = rssi;
  e.detection.connectable = connectable ? 1 : 0;
  e.detection.authenticated = authenticated ? 1 : 0;
  e.detection.authenticatedCopy = e.detection.authenticated;
  return e;
}

// A band in provisioning advertises so (and takes no connection): its detections carry the flag.
inline KclEvent provisioningDetectionEvent(int handle) {
  KclEvent e = detectionEvent(handle, true, -60, false);
  e.detection.b2 = 1;
  return e;
}

inline KclEvent discoveryEvent(int handle, int rssi = -55) {
  KclEvent e = fake_kcl::event(KCL_EVENT_DISCOVERY, handle);
  e.discovery.rssi = rssi;
  return e;
}

// `pattern`: five characters, "+" for a lit LED.
inline KclEvent agreementEvent(int handle, const std::string& pattern) {
  KclEvent e = fake_kcl::event(KCL_EVENT_AGREEMENT, handle);
  for (int i = 0; i < 5; ++i) e.agreement.leds[i] = pattern[static_cast<std::size_t>(i)] == '+' ? 1 : 0;
  return e;
}

inline KclEvent provisionEvent(int handle, std::uint8_t first) {
  KclEvent e = fake_kcl::event(KCL_EVENT_PROVISION, handle);
  const kclFindTarget record = provisionRecord(first);
  std::memcpy(e.provision.provisionId, record.provisionId, sizeof record.provisionId);
  std::memcpy(e.provision.provisionKey, record.provisionKey, sizeof record.provisionKey);
  std::memcpy(e.provision.address, record.address, sizeof record.address);
  return e;
}

// ---- the KEA's side ----

// The persistence callbacks of a KEA that stores what it is given. The callbacks share the store's
// state, so a database still saving after the test's store went (its shut-down comes in the
// fixture's tear-down) writes into that state, not into a destroyed object.
class KeaStore {
 public:
  explicit KeaStore(Json::Value stored = Json::Value()) : state_(std::make_shared<State>()) {
    state_->stored = std::move(stored);
  }
  kelo::DeviceManager::SaveCallback save() {
    return [state = state_](Json::Value document) {
      std::lock_guard<std::mutex> lock(state->mutex);
      state->saves.push_back(document);
      state->stored = std::move(document);
    };
  }
  kelo::DeviceManager::LoadCallback load() {
    return [state = state_](Json::Value& out) {
      std::lock_guard<std::mutex> lock(state->mutex);
      out = state->stored;
    };
  }
  std::vector<Json::Value> saves() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->saves;
  }
  void setStored(Json::Value stored) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->stored = std::move(stored);
  }

 private:
  struct State {
    std::mutex mutex;
    Json::Value stored;
    std::vector<Json::Value> saves;
  };
  std::shared_ptr<State> state_;
};

// Every notification kind recorded as one line, with the thread it ran on.
class KeaNotifications {
 public:
  void installOn(kelo::NotificationHandler& handler) {
    handler.setOnFound([this](int tid, std::string pid, int, double, bool, bool strong) {
      note("found " + std::to_string(tid) + " " + pid + (strong ? " strong" : ""));
    });
    handler.setOnDetected([this](int tid, std::string pid, int, double, bool, bool authenticated) {
      note("detected " + std::to_string(tid) + " '" + pid + "'" + (authenticated ? " authenticated" : ""));
    });
    handler.setOnFoundChange([this](int tid, std::string, kelo::Found before, kelo::Found after) {
      note("found " + std::to_string(tid) + " " + kelo::safeName(before) + " -> " + kelo::safeName(after));
    });
    handler.setOnProximityEstimateChange(
        [this](int tid, std::string, kelo::ProximityEstimate before, kelo::ProximityEstimate after) {
          note("proximity " + std::to_string(tid) + " " + kelo::safeName(before) + " -> " +
               kelo::safeName(after));
        });
    handler.setOnPresenceChange([this](int tid, std::string, kelo::Present before, kelo::Present after,
                                       bool authenticated, long long) {
      note("present " + std::to_string(tid) + " " + kelo::safeName(before) + " -> " + kelo::safeName(after) +
           (authenticated ? " authenticated" : ""));
    });
    handler.setOnProvision([this](int tid, std::string pid, bool provisioned, bool local) {
      note(std::string(provisioned ? "provisioned " : "revoked ") + std::to_string(tid) + " " + pid +
           (local ? " local" : ""));
    });
    handler.setOnApproached([this](int tid, std::string) { note("approached " + std::to_string(tid)); });
    handler.setOnGeneralError([this](kelo::GeneralError code) { note("error " + kelo::safeName(code)); });
  }
  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  std::vector<std::thread::id> threads() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return threads_;
  }
  bool has(const std::string& line) const {
    const auto all = lines();
    return std::find(all.begin(), all.end(), line) != all.end();
  }
  bool waitFor(const std::string& line, std::chrono::milliseconds timeout = std::chrono::seconds(60)) const {
    return waitUntil([&] { return has(line); }, timeout);
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
    threads_.clear();
  }

 private:
  void note(std::string line) {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(std::move(line));
    threads_.push_back(std::this_thread::get_id());
  }
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  std::vector<std::thread::id> threads_;
};

}  // namespace kapi_test
