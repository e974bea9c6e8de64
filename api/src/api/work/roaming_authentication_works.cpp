/*
 * Drives two band exchanges through the KCL library, each begun by start() and carried on by the
 * accept callbacks. The set-up sends the partner's key and ends when the band's key arrives and is
 * stored on the device. An authentication asks for a nonce, passes it to the controller's callback
 * and stays open until the band's signature comes in. From the accepted nonce request on,
 * openHandle_ records the connection; it decides which disconnections count and what an
 * unsuccessful end must disconnect. The methods that touch the device, the controller or that
 * handle hold the work's lock.
 */
#include "api/work/roaming_authentication_works.h"

#include "api/command/command.h"
#include "api/common/error_texts.h"
#include "api/common/kcl_types.h"
#include "api/common/lock.h"
#include "api/common/log.h"
#include "api/controller/roaming_authentication_controllers.h"
#include "api/device-manager/device_manager.h"
#include "api/device/device.h"
#include "api/kelo.h"

namespace kelo {

// ---- setting up ----

SetupRoamingAuthenticationWork::SetupRoamingAuthenticationWork(std::shared_ptr<Controller> controller)
    : ConnectedWork(WorkItem::setupRoamingAuthn, std::move(controller)) {}

// Without a device the work counts as ready, and isRequired is what turns it down; only a device
// that already has a key makes this false.
bool SetupRoamingAuthenticationWork::isReady() {
  KELO_RANKED_LOCK(mutex_, LockRank::work, "");
  return !(device_ && device_->hasRoamingAuthKey());
}

bool SetupRoamingAuthenticationWork::isRequired() {
  KELO_RANKED_LOCK(mutex_, LockRank::work, "");
  return device_ && !device_->hasRoamingAuthKey();
}

// False means that nothing was asked of the band: the library is terminating, the controller or
// device is gone, or the request was refused. True does not prove that a request went out, as a
// partner key that cannot be converted also gives it.
bool SetupRoamingAuthenticationWork::start() {
  if (DeviceManager::terminating_.load()) return false;
  KELO_RANKED_LOCK(mutex_, LockRank::work, "");
  const auto controller = controllerAs<SetupRoamingAuthenticationController>();
  if (!controller || !device_) return false;
  const int handle = device_->getHandle();
  KELO_LOG(info) << "setup RA keys, handle: " << bandText();
  const std::uint8_t second[64] = {};
  std::uint8_t partner[64] = {};
  if (Kelo::stringToBinary(controller->getPartnerPublicKey(), partner, sizeof partner) < 0) {
    // Refused before any band request: the work has ended.
    fail(errorText(ErrorText::invalidHex, {errorText(ErrorText::partnerPublicKey)}), -1);
    // The failure is already reported by fail(), so the launch counts as made; false would present
    // an ended work as one that did not start.
    return true;
  }
  KELO_LOG(info) << "kclCreateGlobalSigKeyPair() -- kcl call";
  const bool made = kclCreateGlobalSigKeyPair(handle, partner, second) == KCL_TRUE;
  if (!made) KELO_LOG(warning) << "balked, handle: " << handle;
  return reportRequest(made);
}

void SetupRoamingAuthenticationWork::acceptRoamingAuthVk(KclGlobalVkData vk) {
  KELO_RANKED_LOCK(mutex_, LockRank::work, "");
  if (!device_) return;
  KELO_LOG(info) << "acceptRoamingAuthVk: handle: " << vk.handle << ", pid: " << device_->getPid();
  // The key goes to the device before the work completes, so whoever is told of the success finds
  // it there.
  device_->setRoamingAuthKeyInfo(vk.keyId, vk.key);
  completedSuccessfullyAndWorkIsDeadOnReturn(true, false, true);
}

// ---- one authentication ----

RoamingAuthnWork::RoamingAuthnWork(std::shared_ptr<Controller> controller)
    : ConnectedWork(WorkItem::roamingAuthn, std::move(controller)) {}

bool RoamingAuthnWork::start() {
  KELO_LOG(debug) << "(launched work) Work::RoamingAuth started";
  KELO_RANKED_LOCK(mutex_, LockRank::work, "");
  if (!device_) return false;
  const int handle = device_->getHandle();
  KELO_LOG(info) << "kclGetNonce: handle: " << handle;
  KELO_LOG(info) << "kclGetNonce() -- kcl call";
  const bool made = kclGetNonce(handle) == KCL_TRUE;
  if (!made) KELO_LOG(warning) << "kclGetNonce balked";
  // Recorded only for an accepted request: after a refusal the handle stays -1, so letGo has
  // nothing to disconnect.
  if (made) openHandle_ = handle;
  return reportRequest(made);
}

// Success here leaves the work running, since only acceptRoamingAuthSig completes it. A missing
// controller is treated like a callback that cannot sign: the work fails, and ending() then
// releases the connection.
void RoamingAuthnWork::acceptNonce(KclNonceData nonce) {
  KELO_LOG(debug) << "Work::RoamingAuth acceptNonce";
  KELO_RANKED_LOCK(mutex_, LockRank::work, "");
  const auto controller = controllerAs<RoamingAuthnController>();
  // The callback runs on this thread; the server's answer comes later, on another.
  const bool willSign =
      controller && controller->runServerSignCallback(Kelo::binaryToString(nonce.nonce, sizeof nonce.nonce));
  KELO_LOG(debug) << "outcome of run-server-sign-callback: " << (willSign ? "yes" : "no");
  if (!willSign) {
    KELO_LOG(error) << errorText(ErrorText::serverSignatureUnavailable);
    fail(errorText(ErrorText::serverSignatureUnavailable), -1);
  }
}

void RoamingAuthnWork::acceptRoamingAuthSig(KclGlobalSigData sig) {
  KELO_LOG(debug) << "Work::RoamingAuth acceptRoamingAuthSig";
  KELO_RANKED_LOCK(mutex_, LockRank::work, "");
  const std::string signature = Kelo::binaryToString(sig.signature, sizeof sig.signature);
  const std::string keyId = Kelo::binaryToString(sig.keyId, sizeof sig.keyId);
  KELO_LOG(debug) << "keloband signature : " << signature;
  KELO_LOG(debug) << "verification key id: " << keyId;
  // The controller must have the signature and key id before the completion below, which ends the
  // work.
  if (const auto controller = controllerAs<RoamingAuthnController>())
    controller->setRoamingAuthSig(signature, keyId);
  KELO_LOG(info) << "accept RA sig:: handle: " << bandText();
  completedSuccessfullyAndWorkIsDeadOnReturn(true, false, true);
}

// The handle passed in is only logged; the decision rests on openHandle_. With openHandle_ at -1
// the event is ignored. With openHandle_ at 5 it is ignored while the library still holds
// connection 5, and fails the work once it no longer does.
void RoamingAuthnWork::acceptDisconnection(int handle) {
  KELO_RANKED_LOCK(mutex_, LockRank::work, "");
  // The end of an earlier connection of the band (one let go just before this run connected it
  // again) can reach this run's queue: before the nonce request, or while the library still holds
  // the connection that request made, it is not this run's.
  if (openHandle_ < 0 || libraryHoldsConnection(openHandle_)) {
    KELO_LOG(info) << "disconnection of an earlier connection ignored, handle: " << handle;
    return;
  }
  KELO_LOG(error) << errorText(ErrorText::roamingDisconnected);
  fail(errorText(ErrorText::roamingDisconnected), -1);
}

void RoamingAuthnWork::acceptError(KclErrorData error) {
  const std::string description = Command::describeError(error.code);
  KELO_LOG(error) << "KCL ERROR (RoamingAuthentication):: work: " << workName() << " handle: " << error.handle
                  << ", code: " << error.code << " " << description;
  // The failure lets go of the band's connection (ending).
  failByLibrary("KCL Error (RoamingAuthentication):: " + description, error.code);
}

void RoamingAuthnWork::ending(bool successful) {
  if (!successful) letGo();
}

void RoamingAuthnWork::letGo() {
  KELO_RANKED_LOCK(mutex_, LockRank::work, "");
  const int handle = openHandle_;
  if (handle < 0) return;
  // Cleared before the disconnect call, so a second unsuccessful end does not disconnect again,
  // and the disconnection this call brings about is ignored by acceptDisconnection.
  openHandle_ = -1;
  KELO_LOG(info) << "kclDisconnect() -- kcl call, handle: " << handle;
  if (kclDisconnect(handle) != KCL_TRUE) KELO_LOG(warning) << "kclDisconnect balked, handle: " << handle;
}

}  // namespace kelo
