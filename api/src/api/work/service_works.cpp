#include "api/work/service_works.h"

// The operations' bodies are stubs for now: start refuses, so the device thread fails the work
// after its retries; the acceptor operations keep the base behaviour.

namespace kelo {

GetFirmwareVersionWork::GetFirmwareVersionWork(std::shared_ptr<Controller> controller)
    : ConnectedWork(WorkItem::getFirmwareVersion, std::move(controller)) {}

bool GetFirmwareVersionWork::start() {
  return false;
}

bool GetFirmwareVersionWork::isReady() {
  return Work::isReady();
}

bool GetFirmwareVersionWork::isRequired() {
  return Work::isRequired();
}

void GetFirmwareVersionWork::acceptFirmwareVersion(KclFirmwareVersionData) {}

void GetFirmwareVersionWork::acceptDisconnection(int handle) {
  Work::acceptDisconnection(handle);
}

void GetFirmwareVersionWork::acceptError(KclErrorData error) {
  Work::acceptError(error);
}

NotifyDeviceWork::NotifyDeviceWork(std::shared_ptr<Controller> controller)
    : ConnectedWork(WorkItem::notifyDevice, std::move(controller)) {}

bool NotifyDeviceWork::start() {
  return false;
}

void NotifyDeviceWork::acceptNotified(int) {}

GetPseudoRandomValueWork::GetPseudoRandomValueWork(std::shared_ptr<Controller> controller)
    : ConnectedWork(WorkItem::getPseudoRandomValue, std::move(controller)) {}

bool GetPseudoRandomValueWork::start() {
  return false;
}

void GetPseudoRandomValueWork::acceptPrg(KclPrgData) {}

}  // namespace kelo
