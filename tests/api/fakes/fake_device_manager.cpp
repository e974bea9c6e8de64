#include "fake_device_manager.h"

#include <condition_variable>
#include <mutex>

#include "api/common/log.h"
#include "api/device/device.h"

namespace kelo {

std::atomic<bool> DeviceManager::terminating_{false};
std::atomic<bool> DeviceManager::destroyed_{false};

}  // namespace kelo

namespace fake_ddb {
namespace {

struct State {
  std::mutex mutex;
  std::condition_variable cv;
  kelo::DeviceManager* instance = nullptr;
  int backgroundCalls = 0;
  std::vector<kelo::GeneralError> errors;
  std::function<void(kelo::GeneralError)> reaction;
  std::vector<kelo::RecentDeviceInfo> recent;
  std::map<std::string, kelo::RecentDeviceInfo> provisioned;
  std::vector<DirtyCall> dirty;
  std::vector<std::shared_ptr<kelo::Device>> firmware;
  std::vector<std::pair<Json::Value, std::string>> tracking;
};

State& state() {
  static State* const s = new State;  // never destroyed: detached threads may call in at exit
  return *s;
}

}  // namespace

void destroyInstance() {
  kelo::DeviceManager* doomed = nullptr;
  {
    std::lock_guard<std::mutex> lock(state().mutex);
    kelo::DeviceManager::terminating_.store(true);
    doomed = state().instance;
    state().instance = nullptr;
  }
  delete doomed;
}

void reset() {
  destroyInstance();
  kelo::DeviceManager::terminating_.store(false);
  std::vector<std::shared_ptr<kelo::Device>> firmware;  // bands let go after the fake's lock
  std::lock_guard<std::mutex> lock(state().mutex);
  firmware.swap(state().firmware);
  state().backgroundCalls = 0;
  state().errors.clear();
  state().reaction = nullptr;
  state().recent.clear();
  state().provisioned.clear();
  state().dirty.clear();
  state().tracking.clear();
}

bool hasInstance() {
  std::lock_guard<std::mutex> lock(state().mutex);
  return state().instance != nullptr;
}

int startBackgroundActivityCalls() {
  std::lock_guard<std::mutex> lock(state().mutex);
  return state().backgroundCalls;
}

std::vector<kelo::GeneralError> generalErrors() {
  std::lock_guard<std::mutex> lock(state().mutex);
  return state().errors;
}

bool waitForGeneralErrors(std::size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(state().mutex);
  return state().cv.wait_for(lock, timeout, [n] { return state().errors.size() >= n; });
}

void onGeneralError(std::function<void(kelo::GeneralError)> reaction) {
  std::lock_guard<std::mutex> lock(state().mutex);
  state().reaction = std::move(reaction);
}

std::vector<DirtyCall> dirtyCalls() {
  std::lock_guard<std::mutex> lock(state().mutex);
  return state().dirty;
}

std::vector<std::shared_ptr<kelo::Device>> firmwareReports() {
  std::lock_guard<std::mutex> lock(state().mutex);
  return state().firmware;
}

std::vector<std::pair<Json::Value, std::string>> trackingEvents() {
  std::lock_guard<std::mutex> lock(state().mutex);
  return state().tracking;
}

void setRecentDeviceInfo(std::vector<kelo::RecentDeviceInfo> info) {
  std::lock_guard<std::mutex> lock(state().mutex);
  state().recent = std::move(info);
}

void setProvisionedDeviceInfo(std::map<std::string, kelo::RecentDeviceInfo> info) {
  std::lock_guard<std::mutex> lock(state().mutex);
  state().provisioned = std::move(info);
}

}  // namespace fake_ddb

namespace kelo {

using fake_ddb::state;

DeviceManager* DeviceManager::instance() {
  std::lock_guard<std::mutex> lock(state().mutex);
  if (terminating_.load()) return nullptr;
  if (!state().instance) state().instance = new DeviceManager("");
  return state().instance;
}

bool DeviceManager::deleteInstance() {
  const bool had = fake_ddb::hasInstance();
  fake_ddb::destroyInstance();
  return had;
}

DeviceManager::DeviceManager(std::string /*name*/) {
  KELO_LOG(debug) << "object: " << static_cast<const void*>(this);
  terminating_.store(false);
  destroyed_.store(false);
}

DeviceManager::~DeviceManager() { destroyed_.store(true); }

void DeviceManager::startBackgroundActivity() {
  std::lock_guard<std::mutex> lock(state().mutex);
  ++state().backgroundCalls;
}

void DeviceManager::signalGeneralError(GeneralError error) {
  std::function<void(GeneralError)> reaction;
  {
    std::lock_guard<std::mutex> lock(state().mutex);
    state().errors.push_back(error);
    reaction = state().reaction;
  }
  state().cv.notify_all();
  if (reaction) reaction(error);
}

void DeviceManager::dirty(const std::string& file, int line, const std::string& function) {
  std::lock_guard<std::mutex> lock(state().mutex);
  state().dirty.push_back({file, line, function});
}

void DeviceManager::deviceHasFirmwareVersion(std::shared_ptr<Device> device) {
  std::lock_guard<std::mutex> lock(state().mutex);
  state().firmware.push_back(std::move(device));
}

void DeviceManager::notifyTrackingEvent(Json::Value context, std::string text) {
  std::lock_guard<std::mutex> lock(state().mutex);
  state().tracking.emplace_back(std::move(context), std::move(text));
}

std::vector<RecentDeviceInfo> DeviceManager::getRecentDeviceInfo() {
  std::lock_guard<std::mutex> lock(state().mutex);
  return state().recent;
}

std::map<std::string, RecentDeviceInfo> DeviceManager::getProvisionedDeviceInfo() {
  std::lock_guard<std::mutex> lock(state().mutex);
  return state().provisioned;
}

}  // namespace kelo
