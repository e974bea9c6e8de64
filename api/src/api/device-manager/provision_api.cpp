/*
 * Keeps up to four client callbacks and calls them for the device database. The single setters and
 * resets go through `install`, which replaces one member under the mutex; the handle methods fetch
 * a copy with `copyOf` and call it inside `log::guarded` with the mutex free. Three of them run
 * the callback on the calling thread and wait for it, while the disconnected one is handed to a
 * library thread. A call works on its copy, so removing a callback does not stop a call already
 * under way.
 */
#include "api/device-manager/provision_api.h"

#include <exception>
#include <thread>
#include <utility>

#include "api/common/log.h"
#include "api/runtime/library_threads.h"

namespace kelo {
namespace {

template <typename Callback>
void install(std::mutex& mutex, Callback& member, Callback callback) {
  std::lock_guard<std::mutex> lock(mutex);
  member = std::move(callback);
}

template <typename Callback>
Callback copyOf(std::mutex& mutex, const Callback& member) {
  std::lock_guard<std::mutex> lock(mutex);
  return member;
}

}  // namespace

void ProvisionAPIHandler::onDiscovered(OnDiscovered callback) {
  install(mutex_, onDiscoveredHandler_, std::move(callback));
}

void ProvisionAPIHandler::onLEDPatternChange(OnLEDPatternChange callback) {
  KELO_LOG(debug) << "new LED pattern change handler";
  install(mutex_, onLEDPatternChangeHandler_, std::move(callback));
}

void ProvisionAPIHandler::onProvisioned(OnProvisioned callback) {
  install(mutex_, onProvisionedHandler_, std::move(callback));
}

void ProvisionAPIHandler::onDisconnected(OnDisconnected callback) {
  install(mutex_, onDisconnectedHandler_, std::move(callback));
}

// An empty function is what the handle methods test for, so a reset is an ordinary install of one.
void ProvisionAPIHandler::onDiscoveredReset() {
  install(mutex_, onDiscoveredHandler_, OnDiscovered{});
}

void ProvisionAPIHandler::onLEDPatternChangeReset() {
  KELO_LOG(debug) << "resetting";
  install(mutex_, onLEDPatternChangeHandler_, OnLEDPatternChange{});
}

void ProvisionAPIHandler::onProvisionedReset() {
  install(mutex_, onProvisionedHandler_, OnProvisioned{});
}

void ProvisionAPIHandler::onDisconnectedReset() {
  install(mutex_, onDisconnectedHandler_, OnDisconnected{});
}

void ProvisionAPIHandler::resetAll() {
  KELO_LOG(debug) << "resetting all provision handlers";
  // The mutex is not recursive, so the members are cleared directly here: calling `install` under
  // this lock would deadlock. One hold also keeps a setter from slipping in between the four.
  std::lock_guard<std::mutex> lock(mutex_);
  onDiscoveredHandler_ = nullptr;
  onLEDPatternChangeHandler_ = nullptr;
  onProvisionedHandler_ = nullptr;
  onDisconnectedHandler_ = nullptr;
}

bool ProvisionAPIHandler::handleDiscovered(int handle, int rssi, double rssiSmoothed, bool approached) {
  const OnDiscovered callback = copyOf(mutex_, onDiscoveredHandler_);
  if (!callback) return false;
  // Assigned only when the callback returns, so an exception leaves the refusal in place.
  bool answer = false;
  log::guarded("exception in the discovered handler",
               [&] { answer = callback(handle, rssi, rssiSmoothed, approached); });
  return answer;
}

void ProvisionAPIHandler::handleDisconnected(int handle, std::string pattern) {
  // Not const, unlike the other copies, so that it can be moved into the thread's closure.
  OnDisconnected callback = copyOf(mutex_, onDisconnectedHandler_);
  if (!callback) return;
  // The closure captures no `this`: the thread works on its own callback, handle and pattern and
  // never touches the handler.
  startLibraryThread("provisioning: disconnected handler", [callback = std::move(callback), handle,
                                                            pattern = std::move(pattern)] {
    log::guarded("exception in the disconnected handler", [&] { callback(handle, pattern); });
  });
}

void ProvisionAPIHandler::handleLEDPatternChange(std::shared_ptr<std::unordered_set<std::string>> patterns) {
  const OnLEDPatternChange callback = copyOf(mutex_, onLEDPatternChangeHandler_);
  if (!callback) {
    KELO_LOG(debug) << "no onLEDPattrnChange handler";
    return;
  }
  KELO_LOG(debug) << "call onLEDPatternChangeHandler_";
  // The set itself is not copied; the callback receives the caller's shared pointer to it.
  log::guarded("exception in the LED pattern change handler", [&] { callback(std::move(patterns)); });
  KELO_LOG(debug) << "returned from onLEDPatternChangeHandler_";
}

// A snapshot only: the callback may be removed right after, which is why handleLEDPatternChange
// tests its own copy again.
bool ProvisionAPIHandler::hasLEDPatternChangeHandler() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<bool>(onLEDPatternChangeHandler_);
}

bool ProvisionAPIHandler::hasDiscoveredHandler() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<bool>(onDiscoveredHandler_);
}

void ProvisionAPIHandler::handleProvisioned(std::string pid) {
  const OnProvisioned callback = copyOf(mutex_, onProvisionedHandler_);
  if (!callback) return;
  log::guarded("exception in the provisioned handler", [&] { callback(std::move(pid)); });
}

}  // namespace kelo
