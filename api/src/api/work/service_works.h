// The band's service works without key material: the firmware version (kept behind the device
// database's switch, which is off), a positive or negative notification, a pseudo-random value.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "api/device/device_records.h"
#include "api/work/work.h"

namespace kelo {

class GetFirmwareVersionWork : public ConnectedWork {
 public:
  explicit GetFirmwareVersionWork(std::shared_ptr<Controller> controller);

  WorkType workType() const override { return WorkType::detected; }
  bool isReady() override;
  bool isRequired() override;
  bool start() override;
  void acceptFirmwareVersion(KclFirmwareVersionData version) override;
  void acceptDisconnection(int handle) override;
  void acceptError(KclErrorData error) override;

  // The 20 bytes of the firmware-version characteristic: the text "%2x.%02x.%02x" of bytes 0 to 2,
  // the basic version code (bytes 0-3), image compatibility code (4-6) and band version (10-13),
  // each big-endian.
  static FirmwareVersion decode(const std::uint8_t* bytes20);

 private:
  std::atomic<bool> haveVersion_{false};
  FirmwareVersion version_;
};

class NotifyDeviceWork : public ConnectedWork {
 public:
  explicit NotifyDeviceWork(std::shared_ptr<Controller> controller);

  bool start() override;
  void acceptNotified(int handle) override;
};

class GetPseudoRandomValueWork : public ConnectedWork {
 public:
  explicit GetPseudoRandomValueWork(std::shared_ptr<Controller> controller);

  bool start() override;
  void acceptPrg(KclPrgData prg) override;
};

}  // namespace kelo
