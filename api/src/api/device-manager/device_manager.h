// kelo::DeviceManager: the device database, one per process, reached through `instance()`.
//
// This declaration is shared by the real database and the tests' double (tests/api/fakes): the
// layers below it call only what is declared here, and the real definitions replace the double
// whole. Members are added here as the parts that call them are built.
#pragma once

#include <json/value.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/command/command.h"
#include "api/common/enumerations.h"
#include "api/device/device_records.h"

namespace kelo {

class Controller;
class Device;

class DeviceManager : public std::enable_shared_from_this<DeviceManager>, public Command {
 public:
  // The process-wide database, made on first use (empty name); null while it is terminating, so
  // nothing makes a second one during a shut-down (callers skip their work).
  static DeviceManager* instance();

  // Set while a database shuts down (clobber); cleared when one is made and by Kelo::RESET_API.
  static std::atomic<bool> terminating_;
  // Set when a database's destructor has completed; cleared when a database is made.
  static std::atomic<bool> destroyed_;

  explicit DeviceManager(std::string name);
  ~DeviceManager() override;

  std::string commandName() const override { return "DeviceManager"; }
  bool execute() override { return true; }

  // Stops a running scan, starts finding every known provision, then discovery.
  void startBackgroundActivity();
  // Passes a general error to the KEA's notification handler.
  void signalGeneralError(GeneralError error);

  // ---- registry and work submission (database lock: callers hold no device, work or controller
  // lock) ----
  // The band filed under the provision id, or null.
  std::shared_ptr<Device> byProvisionID(const std::string& pid);
  // Queues the controller's work on its band (by pid, else by handle); otherwise, or when the
  // controller holds errors, refuses it (Controller::workRefused).
  void submit(std::shared_ptr<Controller> controller);
  // The curve of new local signing keys; marks the database dirty.
  void setLocalKeyAlgorithm(LocalKeyAlgorithm algorithm);
  // Whether a present band whose firmware version is unknown has it read: off, so nothing starts
  // the firmware-version work (the version is stored when a band disconnects).
  bool firmwareVersionSwitch() const { return false; }

  // ---- called by the bands, their works and controllers (lock-free: callers may hold a device,
  // work or controller lock) ----
  // The curve of new local signing keys (NIST256P until set otherwise).
  LocalKeyAlgorithm getLocalKeyAlgorithm() const;
  // Forgets the provision on a thread of its own and tells the KEA "revoked" (`byBand`: the band
  // confirmed it) or "revoked-locally". Answers true.
  bool provisionIsRevoked(std::string pid, bool byBand);
  // Persisted data changed: wakes the dirty-handler, which saves the provisions document.
  void dirty(const std::string& file, int line, const std::string& function);
  // The band learnt its firmware version: reported to the KEA.
  void deviceHasFirmwareVersion(std::shared_ptr<Device> device);
  // A work's progress text with its request's tracking context, for the KEA's tracking handler.
  void notifyTrackingEvent(Json::Value context, std::string text);

  // Snapshots: every reportable band sorted by handle; every provisioned band by pid.
  std::vector<RecentDeviceInfo> getRecentDeviceInfo();
  std::map<std::string, RecentDeviceInfo> getProvisionedDeviceInfo();
};

}  // namespace kelo
