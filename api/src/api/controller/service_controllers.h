// The controllers of the band's service operations: the firmware version (made by a band itself,
// behind the device database's switch), a positive or negative notification, a pseudo-random value.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "api/controller/operation_interfaces.h"
#include "api/kelo.h"

namespace kelo {

// No operation interface: the version is recorded on the band.
class GetFirmwareVersionController : public virtual Controller {
 public:
  explicit GetFirmwareVersionController(std::string pid);
  explicit GetFirmwareVersionController(int tid);

  // Both forms give the operation the default time-out, so that a work waiting for a disconnection
  // that never comes ends at its deadline.
  static std::shared_ptr<GetFirmwareVersionController> run(std::string pid);
  static std::shared_ptr<GetFirmwareVersionController> run(int tid);

  void init() override;
  WorkItem kind() const override { return WorkItem::getFirmwareVersion; }
};

class NotifyDeviceController : public virtual NotifyDeviceAPI, public virtual Controller {
 public:
  explicit NotifyDeviceController(std::string pid);

  static std::shared_ptr<NotifyDeviceController> run(std::string pid, Configure<NotifyDeviceAPI> configure);

  void init() override;
  WorkItem kind() const override { return WorkItem::notifyDevice; }

  DeviceNotification getNotification() override { return notification_.load(); }
  void setNotification(DeviceNotification notification) override { notification_.store(notification); }

 private:
  std::atomic<DeviceNotification> notification_{DeviceNotification::positive};
};

class PseudoRandomValueController : public virtual PseudoRandomValueAPI, public virtual Controller {
 public:
  explicit PseudoRandomValueController(std::string pid);

  static std::shared_ptr<PseudoRandomValueController> run(std::string pid);
  static std::shared_ptr<PseudoRandomValueController> run(std::string pid,
                                                          Configure<PseudoRandomValueAPI> configure);

  void init() override;
  WorkItem kind() const override { return WorkItem::getPseudoRandomValue; }

  void getNumber(std::uint8_t out[16]) override;
  std::string numberAsString() override;
  // The work's result.
  void setNumber(const std::uint8_t number[16]);

 private:
  std::uint8_t number_[16] = {};
};

}  // namespace kelo
