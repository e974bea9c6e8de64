#include "api/work/revoke_key_work.h"

#include "api/command/command.h"
#include "api/common/error_texts.h"
#include "api/common/lock.h"
#include "api/common/log.h"
#include "api/controller/revoke_controllers.h"
#include "api/device/device.h"

namespace kelo {

RevokeKeyWork::RevokeKeyWork(std::shared_ptr<Controller> controller)
    : ConnectedWork(WorkItem::revokeKey, std::move(controller)) {}

bool RevokeKeyWork::hasKeysToRevoke(const RevokeKeyController& controller) const {
  if (controller.revokeSign_.load() || controller.revokeRoamingAuth_.load()) return true;
  return (controller.revokeCDF_.load() && device_->hasCDFRegistration()) ||
         (controller.revokeSymmetric_.load() && device_->hasSymmetricKey()) ||
         (controller.revokeTOTP_.load() && device_->hasTOTP());
}

bool RevokeKeyWork::isRequired() {
  KELO_RANKED_LOCK(mutex_, LockRank::work, "");
  const auto controller = controllerAs<RevokeKeyController>();
  return device_ && controller && hasKeysToRevoke(*controller);
}

bool RevokeKeyWork::start() {
  KELO_RANKED_LOCK(mutex_, LockRank::work, "");
  const auto controller = controllerAs<RevokeKeyController>();
  if (!controller || !device_) return false;
  // The host-only kinds first.
  if (controller->revokeSign_.load()) {
    device_->clrLocalKeyInfo();
    controller->setRevokeSign(false);
    KELO_LOG(info) << "revoked local sign";
  }
  if (controller->revokeRoamingAuth_.load()) {
    device_->clrRoamingAuthInfo();
    controller->setRevokeRoamingAuth(false);
    KELO_LOG(info) << "revoked roaming auth";
  }
  if (!hasKeysToRevoke(*controller)) {
    completedSuccessfullyAndWorkIsDeadOnReturn(true, false, true);
  } else {
    continueOrEnd(*controller);
  }
  return true;
}

RevokeKeyWork::Next RevokeKeyWork::revokeNext(RevokeKeyController& controller) {
  current_.store(static_cast<std::int32_t>(RevokeKeyType::none));
  const int handle = device_->getHandle();
  // After a band command for `kind`: in flight, or its refusal recorded (which ends the chain).
  auto sent = [this](bool made, RevokeKeyType kind, const char* balked, ErrorText error) {
    if (made) {
      current_.store(static_cast<std::int32_t>(kind));
    } else {
      KELO_LOG(warning) << balked;
      setErrorMessage(errorText(error), -1);
    }
    return reportRequest(made) ? Next::sent : Next::refused;
  };
  if (controller.revokeCDF_.load()) {
    controller.setRevokeCDF(false);
    if (device_->hasCDFRegistration()) {
      std::uint8_t registrationId[32] = {};
      device_->getCDFRegistrationId(registrationId);
      KELO_LOG(info) << "CDF revoke: handle: " << bandText();
      KELO_LOG(info) << "kclCdfUnregister() -- kcl call";
      return sent(kclCdfUnregister(handle, registrationId) == KCL_TRUE, RevokeKeyType::cdf,
                  "kclCdfUnregister balked", ErrorText::revokeCDFBalked);
    }
  }
  std::uint8_t id[16] = {};
  if (controller.revokeSymmetric_.load()) {
    controller.setRevokeSymmetric(false);
    if (device_->hasSymmetricKey()) {
      device_->getSymmetricKeyId(id);
      KELO_LOG(info) << "kclDeleteGk() -- kcl call (symmetric key)";
      return sent(kclDeleteGk(handle, id) == KCL_TRUE, RevokeKeyType::symmetric, "kclDeleteGk balked",
                  ErrorText::revokeSymmetricKeyBalked);
    }
  }
  if (controller.revokeTOTP_.load()) {
    controller.setRevokeTOTP(false);
    if (device_->hasTOTP()) {
      device_->getTOTPId(id);
      KELO_LOG(info) << "kclDeleteGk() -- kcl call (TOTP)";
      return sent(kclDeleteGk(handle, id) == KCL_TRUE, RevokeKeyType::totp, "kclDeleteGk balked",
                  ErrorText::revokeTOTPBalked);
    }
  }
  return Next::none;
}

void RevokeKeyWork::continueOrEnd(RevokeKeyController& controller) {
  switch (revokeNext(controller)) {
    case Next::sent:
      return;
    case Next::none:
      completedSuccessfullyAndWorkIsDeadOnReturn(true, false, true);
      return;
    case Next::refused:
      // The key stays on the band: the caller is told the deletion failed.
      completedSuccessfullyAndWorkIsDeadOnReturn(false, false, true);
      return;
  }
}

void RevokeKeyWork::acceptCDFRevoked(int /*handle*/) {
  KELO_RANKED_LOCK(mutex_, LockRank::work, "");
  const auto controller = controllerAs<RevokeKeyController>();
  if (!controller || !device_) return;
  const auto current = static_cast<RevokeKeyType>(current_.load());
  if (current != RevokeKeyType::cdf) {
    fail(errorText(ErrorText::revokeKeyUnexpected, {safeName(current)}), -1);
    return;
  }
  KELO_LOG(info) << "CDF Revoked:: pid: " << device_->getPid() << ", rid: '"
                 << device_->getCDFRegistrationIdStr() << "'";
  device_->clrCDFRegistrationId();
  continueOrEnd(*controller);
}

void RevokeKeyWork::acceptDeletedGK(int /*handle*/) {
  KELO_RANKED_LOCK(mutex_, LockRank::work, "");
  const auto controller = controllerAs<RevokeKeyController>();
  if (!controller || !device_) return;
  const auto current = static_cast<RevokeKeyType>(current_.load());
  if (current == RevokeKeyType::symmetric) {
    device_->clrSymmetricKeyInfo();
  } else if (current == RevokeKeyType::totp) {
    device_->clrTOTP();
  } else {
    fail(errorText(ErrorText::revokeKeyUnexpected, {safeName(current)}), -1);
    return;
  }
  KELO_LOG(info) << "deleted key:: pid: " << device_->getPid() << ", kind: " << safeName(current);
  continueOrEnd(*controller);
}

void RevokeKeyWork::acceptError(KclErrorData error) {
  const std::string description = Command::describeError(error.code);
  KELO_LOG(error) << "KCL ERROR:: work: " << workName() << " handle: " << error.handle
                  << ", code: " << error.code << " " << description;
  KELO_RANKED_LOCK(mutex_, LockRank::work, "");
  setErrorMessage("KCL Error:: " + description, error.code);
  setErrorMessage(
      errorText(ErrorText::revokeKeyError, {safeName(static_cast<RevokeKeyType>(current_.load()))}), -1);
  completedSuccessfullyAndWorkIsDeadOnReturn(false, false, true);
}

}  // namespace kelo
