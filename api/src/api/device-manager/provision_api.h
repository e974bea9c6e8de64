// kelo::ProvisionAPI: the client's side of provisioning, four callbacks the KEA installs (through
// the facade's `provision`) and removes. kelo::ProvisionAPIHandler: its one implementation, owned by
// the device database (`getProvisionAPIHandler`), which consults the client through the handler
// side: whether to agree with a discovered band, the LED patterns awaiting the user's answer, the
// band provisioned, and a band of the provisioning road disconnected.
//
// Threads: setters run on the request's dispatcher thread; the handler side runs on the database's
// threads, with no database lock held. The callbacks are kept under the handler's own lock and
// called as copies after it is released, so a callback may install or remove callbacks. A callback
// that throws is logged; the database goes on.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>

namespace kelo {

class ProvisionAPI {
 public:
  // true: start key agreement with the discovered band.
  using OnDiscovered = std::function<bool(int handle, int rssi, double rssiSmoothed, bool approached)>;
  // The LED patterns ("+"/"-", LEDs 0 to 4) awaiting the user's verdict.
  using OnLEDPatternChange = std::function<void(std::shared_ptr<std::unordered_set<std::string>> patterns)>;
  using OnProvisioned = std::function<void(std::string pid)>;
  // A band of the provisioning road was disconnected: its handle and the pattern it showed.
  using OnDisconnected = std::function<void(int handle, std::string pattern)>;

  virtual void onDiscovered(OnDiscovered callback) = 0;              // 0
  virtual void onLEDPatternChange(OnLEDPatternChange callback) = 0;  // 1
  virtual void onProvisioned(OnProvisioned callback) = 0;            // 2
  virtual void onDisconnected(OnDisconnected callback) = 0;          // 3
  virtual void onDiscoveredReset() = 0;                              // 4
  virtual void onLEDPatternChangeReset() = 0;                        // 5
  virtual void onProvisionedReset() = 0;                             // 6
  virtual void onDisconnectedReset() = 0;                            // 7
  virtual void resetAll() = 0;                                       // 8

 protected:
  ProvisionAPI() = default;
  // Held by std::shared_ptr made from the implementation; never deleted through the interface.
  ~ProvisionAPI() = default;
};

class ProvisionAPIHandler final : public ProvisionAPI {
 public:
  ProvisionAPIHandler() = default;
  ~ProvisionAPIHandler() = default;
  ProvisionAPIHandler(const ProvisionAPIHandler&) = delete;
  ProvisionAPIHandler& operator=(const ProvisionAPIHandler&) = delete;

  // A setter given an empty function removes the callback.
  void onDiscovered(OnDiscovered callback) override;
  void onLEDPatternChange(OnLEDPatternChange callback) override;
  void onProvisioned(OnProvisioned callback) override;
  void onDisconnected(OnDisconnected callback) override;
  void onDiscoveredReset() override;
  void onLEDPatternChangeReset() override;
  void onProvisionedReset() override;
  void onDisconnectedReset() override;
  void resetAll() override;

  // ---- the database's side ----
  // The discovered callback's answer; false without one (or when it throws).
  bool handleDiscovered(int handle, int rssi, double rssiSmoothed, bool approached);
  // Runs the disconnected callback on a detached thread with copies of the arguments; returns at
  // once; starts no thread without a callback.
  void handleDisconnected(int handle, std::string pattern);
  void handleLEDPatternChange(std::shared_ptr<std::unordered_set<std::string>> patterns);
  bool hasLEDPatternChangeHandler() const;
  // Without it no discovered band is agreed with: provisioning is off.
  bool hasDiscoveredHandler() const;
  void handleProvisioned(std::string pid);

 private:
  mutable std::mutex mutex_;  // leaf: the four callbacks
  OnDiscovered onDiscoveredHandler_;
  OnLEDPatternChange onLEDPatternChangeHandler_;
  OnProvisioned onProvisionedHandler_;
  OnDisconnected onDisconnectedHandler_;
};

}  // namespace kelo
