#include "api/work/symmetric_key_totp_works.h"

// The operations' bodies are stubs for now: start refuses, so the device thread fails the work
// after its retries; the acceptor operations keep the base behaviour.

namespace kelo {

CreateSymmetricKeyWork::CreateSymmetricKeyWork(std::shared_ptr<Controller> controller)
    : ConnectedWork(WorkItem::createSymmetricKey, std::move(controller)) {}

bool CreateSymmetricKeyWork::start() {
  return false;
}

bool CreateSymmetricKeyWork::isRequired() {
  return Work::isRequired();
}

void CreateSymmetricKeyWork::acceptCreatedSk(KclCreatedSkData) {}

GetSymmetricKeyWork::GetSymmetricKeyWork(std::shared_ptr<Controller> controller)
    : ConnectedWork(WorkItem::getSymmetricKey, std::move(controller)) {}

bool GetSymmetricKeyWork::start() {
  return false;
}

bool GetSymmetricKeyWork::isRequired() {
  return Work::isRequired();
}

void GetSymmetricKeyWork::acceptGotSk(KclGotSkData) {}

void GetSymmetricKeyWork::acceptError(KclErrorData error) {
  Work::acceptError(error);
}

CreateTOTPWork::CreateTOTPWork(std::shared_ptr<Controller> controller)
    : ConnectedWork(WorkItem::createTOTP, std::move(controller)) {}

bool CreateTOTPWork::start() {
  return false;
}

bool CreateTOTPWork::isRequired() {
  return Work::isRequired();
}

void CreateTOTPWork::acceptCreatedTOTP(KclCreatedTotpData) {}

GetTOTPWork::GetTOTPWork(std::shared_ptr<Controller> controller)
    : ConnectedWork(WorkItem::getTOTP, std::move(controller)) {}

bool GetTOTPWork::start() {
  return false;
}

bool GetTOTPWork::isRequired() {
  return Work::isRequired();
}

void GetTOTPWork::acceptGotTOTP(KclGotTotpData) {}

}  // namespace kelo
