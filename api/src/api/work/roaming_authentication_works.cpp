#include "api/work/roaming_authentication_works.h"

// The operations' bodies are stubs for now: start refuses, so the device thread fails the work
// after its retries; the acceptor operations keep the base behaviour.

namespace kelo {

SetupRoamingAuthenticationWork::SetupRoamingAuthenticationWork(std::shared_ptr<Controller> controller)
    : ConnectedWork(WorkItem::setupRoamingAuthn, std::move(controller)) {}

bool SetupRoamingAuthenticationWork::start() {
  return false;
}

bool SetupRoamingAuthenticationWork::isReady() {
  return Work::isReady();
}

bool SetupRoamingAuthenticationWork::isRequired() {
  return Work::isRequired();
}

void SetupRoamingAuthenticationWork::acceptRoamingAuthVk(KclGlobalVkData) {}

RoamingAuthnWork::RoamingAuthnWork(std::shared_ptr<Controller> controller)
    : ConnectedWork(WorkItem::roamingAuthn, std::move(controller)) {}

bool RoamingAuthnWork::start() {
  return false;
}

void RoamingAuthnWork::acceptNonce(KclNonceData) {}

void RoamingAuthnWork::acceptRoamingAuthSig(KclGlobalSigData) {}

void RoamingAuthnWork::acceptDisconnection(int handle) {
  Work::acceptDisconnection(handle);
}

void RoamingAuthnWork::acceptError(KclErrorData error) {
  Work::acceptError(error);
}

}  // namespace kelo
