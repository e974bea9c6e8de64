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

void RevokeKeyWork::noteHeld(RevokeKeyController& controller) const {
  auto note = [&controller](const std::atomic<bool>& selected, RevokeKeyType kind, bool held) {
    if (selected.load()) controller.setFate(kind, held ? KeyFate::held : KeyFate::notHeld);
  };
  note(controller.revokeCDF_, RevokeKeyType::cdf, device_->hasCDFRegistration());
  note(controller.revokeSign_, RevokeKeyType::sign, device_->hasLocalKey());
  note(controller.revokeSymmetric_, RevokeKeyType::symmetric, device_->hasSymmetricKey());
  note(controller.revokeTOTP_, RevokeKeyType::totp, device_->hasTOTP());
  note(controller.revokeRoamingAuth_, RevokeKeyType::ra, device_->hasRoamingAuthKey());
}

bool RevokeKeyWork::isRequired() {
  KELO_RANKED_LOCK(mutex_, LockRank::work, "");
  const auto controller = controllerAs<RevokeKeyController>();
  if (!device_ || !controller) return false;
  noteHeld(*controller);
  return hasKeysToRevoke(*controller);
}

bool RevokeKeyWork::start() {
  KELO_RANKED_LOCK(mutex_, LockRank::work, "");
  const auto controller = controllerAs<RevokeKeyController>();
  if (!controller || !device_) return false;
  noteHeld(*controller);
  // The host-only kinds first. Each is marked deleted before the record changes, so that a reply
  // that settled the deletion first finds the record as it said.
  if (controller->revokeSign_.load()) {
    if (!controller->setFate(RevokeKeyType::sign, KeyFate::deleted)) return endSettled();
    device_->clrLocalKeyInfo();
    controller->setRevokeSign(false);
    KELO_LOG(info) << "revoked local sign";
  }
  if (controller->revokeRoamingAuth_.load()) {
    if (!controller->setFate(RevokeKeyType::ra, KeyFate::deleted)) return endSettled();
    device_->clrRoamingAuthInfo();
    controller->setRevokeRoamingAuth(false);
    KELO_LOG(info) << "revoked roaming auth";
  }
  if (!hasKeysToRevoke(*controller)) {
    completedSuccessfullyAndWorkIsDeadOnReturn(true, false, true);
    return true;
  }
  return continueOrEnd(*controller, true);
}

RevokeKeyWork::Next RevokeKeyWork::revokeNext(RevokeKeyController& controller, bool launching) {
  current_.store(static_cast<std::int32_t>(RevokeKeyType::none));
  const int handle = device_->getHandle();
  // After a band command for `kind` (marked asked before it went): in flight, or refused by the
  // library, so the band still holds the key. Refused at the launch, the kind is selected again for
  // the launch's retry; later, the refusal is recorded.
  auto sent = [this, &controller, launching](bool made, RevokeKeyType kind, const char* balked, KeaText error) {
    if (made) {
      current_.store(static_cast<std::int32_t>(kind));
    } else {
      KELO_LOG(warning) << balked;
      controller.setFate(kind, KeyFate::held);
      if (launching)
        reselect(controller, kind);
      else
        setErrorMessage(errorText(error), -1);
    }
    return reportRequest(made) ? Next::sent : Next::refused;
  };
  if (controller.revokeCDF_.load()) {
    controller.setRevokeCDF(false);
    if (device_->hasCDFRegistration()) {
      if (!controller.setFate(RevokeKeyType::cdf, KeyFate::asked)) return Next::settled;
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
      if (!controller.setFate(RevokeKeyType::symmetric, KeyFate::asked)) return Next::settled;
      device_->getSymmetricKeyId(id);
      KELO_LOG(info) << "kclDeleteGk() -- kcl call (symmetric key)";
      return sent(kclDeleteGk(handle, id) == KCL_TRUE, RevokeKeyType::symmetric, "kclDeleteGk balked",
                  ErrorText::revokeSymmetricKeyBalked);
    }
  }
  if (controller.revokeTOTP_.load()) {
    controller.setRevokeTOTP(false);
    if (device_->hasTOTP()) {
      if (!controller.setFate(RevokeKeyType::totp, KeyFate::asked)) return Next::settled;
      device_->getTOTPId(id);
      KELO_LOG(info) << "kclDeleteGk() -- kcl call (TOTP)";
      return sent(kclDeleteGk(handle, id) == KCL_TRUE, RevokeKeyType::totp, "kclDeleteGk balked",
                  ErrorText::revokeTOTPBalked);
    }
  }
  return Next::none;
}

bool RevokeKeyWork::continueOrEnd(RevokeKeyController& controller, bool launching) {
  switch (revokeNext(controller, launching)) {
    case Next::sent:
      return true;
    case Next::none:
      completedSuccessfullyAndWorkIsDeadOnReturn(true, false, true);
      return true;
    case Next::refused:
      // Nothing reached the band at the launch (the library may still be closing a connection the
      // thread has not heard the end of): the launch is retried as any work's is.
      if (launching) return false;
      // The key stays on the band: the caller is told the deletion failed.
      completedSuccessfullyAndWorkIsDeadOnReturn(false, false, true);
      return true;
    case Next::settled:
      return endSettled();
  }
  return true;
}

bool RevokeKeyWork::endSettled() {
  KELO_LOG(info) << "the deletion was settled by its reply: the band is asked nothing further";
  completedSuccessfullyAndWorkIsDeadOnReturn(false, false, true);
  return true;
}

void RevokeKeyWork::reselect(RevokeKeyController& controller, RevokeKeyType kind) {
  switch (kind) {
    case RevokeKeyType::cdf:
      controller.setRevokeCDF(true);
      break;
    case RevokeKeyType::symmetric:
      controller.setRevokeSymmetric(true);
      break;
    case RevokeKeyType::totp:
      controller.setRevokeTOTP(true);
      break;
    default:
      break;
  }
}

void RevokeKeyWork::forget(RevokeKeyController& controller, RevokeKeyType kind) {
  // The fate first, as for the host-only kinds; the record goes whether or not a reply settled it.
  controller.setFate(kind, KeyFate::deleted);
  switch (kind) {
    case RevokeKeyType::cdf:
      KELO_LOG(info) << "CDF Revoked:: pid: " << device_->getPid() << ", rid: '"
                     << device_->getCDFRegistrationIdStr() << "'";
      device_->clrCDFRegistrationId();
      break;
    case RevokeKeyType::symmetric:
      device_->clrSymmetricKeyInfo();
      break;
    case RevokeKeyType::totp:
      device_->clrTOTP();
      break;
    default:
      return;
  }
  KELO_LOG(info) << "deleted key:: pid: " << device_->getPid() << ", kind: " << safeName(kind);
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
  forget(*controller, current);
  continueOrEnd(*controller, false);
}

void RevokeKeyWork::acceptDeletedGK(int /*handle*/) {
  KELO_RANKED_LOCK(mutex_, LockRank::work, "");
  const auto controller = controllerAs<RevokeKeyController>();
  if (!controller || !device_) return;
  const auto current = static_cast<RevokeKeyType>(current_.load());
  if (current != RevokeKeyType::symmetric && current != RevokeKeyType::totp) {
    fail(errorText(ErrorText::revokeKeyUnexpected, {safeName(current)}), -1);
    return;
  }
  forget(*controller, current);
  continueOrEnd(*controller, false);
}

void RevokeKeyWork::acceptError(KclErrorData error) {
  const std::string description = Command::describeError(error.code);
  KELO_LOG(error) << "KCL ERROR:: work: " << workName() << " handle: " << error.handle
                  << ", code: " << error.code << " " << description;
  KELO_RANKED_LOCK(mutex_, LockRank::work, "");
  const auto current = static_cast<RevokeKeyType>(current_.load());
  const auto controller = controllerAs<RevokeKeyController>();
  if (controller && device_ && current != RevokeKeyType::none) {
    if (error.code == KCL_ERROR_BAD_VALUE) {
      // The band knows no key of that id: it is gone either way (its answer to an earlier deletion
      // never reached the library, say), and so is the record of it. On to the next kind.
      KELO_LOG(info) << "the band holds no such key, so it is deleted: " << safeName(current);
      forget(*controller, current);
      continueOrEnd(*controller, false);
      return;
    }
    // Any answer of the band but silence says the key was not deleted; after silence the band may
    // have deleted it or not.
    if (error.code != KCL_ERROR_TIMEOUT) controller->setFate(current, KeyFate::held);
  }
  setLibraryError("KCL Error:: " + description, error.code);
  setErrorMessage(errorText(ErrorText::revokeKeyError, {safeName(current)}), -1);
  completedSuccessfullyAndWorkIsDeadOnReturn(false, false, true);
}

}  // namespace kelo
