// kelo::DeviceManagerAcceptor: how the device database's "device-manager" event queue reaches it.
// It handles discovery, agreement, disconnection, provision, error, find, detection and validation
// events (each then marks its band live), and notes the library's init event (a restart's attempt
// attached); every other event is ignored.
#pragma once

#include "api/command/acceptor.h"

namespace kelo {

class DeviceManager;

class DeviceManagerAcceptor : public virtual SilentAcceptor {
 public:
  // The database whose queue delivers the events; it outlives every call.
  explicit DeviceManagerAcceptor(DeviceManager& database) : database_(database) {}

  void acceptInit(bool success) override;
  void acceptDiscovered(int handle, int rssi) override;
  void acceptAgreement(int handle, const std::int32_t* leds) override;
  void acceptDisconnection(int handle) override;
  void acceptProvision(int handle, kclFindTarget provision) override;
  void acceptError(KclErrorData error) override;
  void acceptFind(KclFindData find) override;
  void acceptDetection(KclDetectionData detection) override;
  void acceptValidation(KclValidationData validation) override;

 private:
  DeviceManager& database_;
};

}  // namespace kelo
