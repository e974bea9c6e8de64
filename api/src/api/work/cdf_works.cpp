/*
 * Asks a connected band for a new CDF credential, or authenticates with the one it already holds.
 * Both works share one path: isRequired tests the band's record, start sends a single library
 * request, and the matching accept method later hands the result to the controller and completes
 * the work. Registration stores the id that authentication reads back from the record. These
 * methods hold the work lock and test the device first, since completion lets go of the band.
 */
#include "api/work/cdf_works.h"

#include <cstring>

#include "api/common/error_texts.h"
#include "api/common/lock.h"
#include "api/common/log.h"
#include "api/controller/cdf_controllers.h"
#include "api/device/device.h"
#include "api/kelo.h"

namespace kelo {

// ---- registration ----

RegisterCDFWork::RegisterCDFWork(std::shared_ptr<Controller> controller)
    : ConnectedWork(WorkItem::registerCDF, std::move(controller)) {}

bool RegisterCDFWork::isRequired() {
  KELO_RANKED_LOCK(mutex_, LockRank::work, "");
  if (!device_) return false;
  if (device_->hasCDFRegistration()) return notRequired(errorText(ErrorText::cdfPresent));
  return true;
}

bool RegisterCDFWork::start() {
  KELO_RANKED_LOCK(mutex_, LockRank::work, "");
  if (!device_) return false;
  KELO_LOG(info) << "CDF register: handle: " << bandText();
  KELO_LOG(info) << "kclCdfRegister() -- kcl call";
  // KCL_TRUE means only that the request was taken; the keys arrive later in acceptCDFRegistered.
  const bool made = kclCdfRegister(device_->getHandle()) == KCL_TRUE;
  if (!made) KELO_LOG(warning) << "kclCdfRegister balked";
  return reportRequest(made);
}

void RegisterCDFWork::acceptCDFRegistered(KclCdfRegisteredData registered) {
  KELO_RANKED_LOCK(mutex_, LockRank::work, "");
  if (!device_) return;
  // The keys reach the controller before the registration id reaches the band's record.
  if (const auto controller = controllerAs<RegisterCDFController>()) {
    controller->setDeviceKey(registered.keyA);
    controller->setAuthenticationKey(registered.keyB);
  }
  // The record keeps one 32-byte id: keyIdA in bytes 0 to 15, keyIdB in bytes 16 to 31.
  // Authentication and revocation pass it back to the library whole, so the order of the halves
  // must stay.
  std::uint8_t registrationId[32];
  std::memcpy(registrationId, registered.keyIdA, 16);
  std::memcpy(registrationId + 16, registered.keyIdB, 16);
  device_->setCDFRegistrationId(registrationId);
  // The event was passed by value, so this clears only this method's copy, and must follow the
  // last read of it.
  Device::wipeBuffer(&registered, sizeof registered);
  // Logged before the completion, which lets go of the band.
  KELO_LOG(info) << "CDF Registered:: pid: " << device_->getPid()
                 << ", rid: " << device_->getCDFRegistrationIdStr();
  completedSuccessfullyAndWorkIsDeadOnReturn(true, false, true);
}

// ---- authentication ----

AuthCDFWork::AuthCDFWork(std::shared_ptr<Controller> controller)
    : ConnectedWork(WorkItem::authenticateCDF, std::move(controller)) {}

bool AuthCDFWork::isRequired() {
  KELO_RANKED_LOCK(mutex_, LockRank::work, "");
  if (!device_) return false;
  if (device_->hasCDFRegistration()) return true;
  return notRequired(errorText(ErrorText::cdfMissing));
}

bool AuthCDFWork::start() {
  KELO_RANKED_LOCK(mutex_, LockRank::work, "");
  const auto controller = controllerAs<AuthCDFController>();
  if (!controller || !device_) return false;
  std::uint8_t registrationId[32] = {};
  device_->getCDFRegistrationId(registrationId);
  // The order matters: entry i is decoded into values[i], and kclCdfAuthenticate takes values[0]
  // to values[3] by position.
  const struct {
    std::string text;
    ErrorText name;
  } inputs[4] = {{controller->getServiceNonce(), ErrorText::serviceNonce},
                 {controller->getSessionKeyNonce(), ErrorText::sessionKeyNonce},
                 {controller->getDeviceKeyNonce(), ErrorText::deviceKeyNonce},
                 {controller->getServiceNonceHMAC(), ErrorText::serviceNonceHMAC}};
  std::uint8_t values[4][32] = {};
  bool invalid = false;
  for (int i = 0; i < 4; ++i) {
    // A negative result marks bad text. The loop carries on, so with entries 0 and 2 malformed an
    // error is set for each.
    if (Kelo::stringToBinary(inputs[i].text, values[i], sizeof values[i]) < 0) {
      setErrorMessage(errorText(ErrorText::invalidHex, {tableText(inputs[i].name)}), -1);
      invalid = true;
    }
  }
  if (invalid) {
    // Refused before any band request: the work has ended.
    Device::wipeBuffer(values, sizeof values);
    completedSuccessfullyAndWorkIsDeadOnReturn(false, false, true);
    // True although nothing was sent: false would have the launch retried with the same bad text.
    return true;
  }
  KELO_LOG(info) << "CDF authenticate: handle: " << bandText();
  KELO_LOG(info) << "kclCdfAuthenticate() -- kcl call";
  const bool made = kclCdfAuthenticate(device_->getHandle(), registrationId, values[0], values[1], values[2],
                                       values[3]) == KCL_TRUE;
  // Reached whether or not the library took the request, so the decoded inputs are cleared on both
  // outcomes.
  Device::wipeBuffer(values, sizeof values);
  if (!made) KELO_LOG(warning) << "kclCdfAuthenticate balked, handle: " << bandText();
  return reportRequest(made);
}

void AuthCDFWork::acceptCDFAuthenticated(KclCdfAuthenticatedData authenticated) {
  KELO_RANKED_LOCK(mutex_, LockRank::work, "");
  if (!device_) return;
  if (const auto controller = controllerAs<AuthCDFController>()) {
    controller->setDeviceKeyHMAC(authenticated.deviceKeyHmac);
    controller->setSessionKeyHMAC(authenticated.sessionKeyHmac);
  }
  Device::wipeBuffer(&authenticated, sizeof authenticated);
  KELO_LOG(info) << "CDF Authenticated:: pid: " << device_->getPid() << ", rid: '"
                 << device_->getCDFRegistrationIdStr() << "'";
  completedSuccessfullyAndWorkIsDeadOnReturn(true, false, true);
}

}  // namespace kelo
