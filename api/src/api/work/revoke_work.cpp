#include "api/work/revoke_work.h"

#include "api/command/command.h"
#include "api/common/error_texts.h"
#include "api/common/lock.h"
#include "api/common/log.h"
#include "api/common/seam_hook.h"
#include "api/common/unload.h"
#include "api/controller/revoke_controllers.h"
#include "api/device-manager/device_manager.h"
#include "api/device/device.h"

namespace kelo {

namespace {

enum class NotForgotten { threadRefused, shutDown };

SeamHook& requestHook() {
  static SeamHook* const hook = unload::keep(new SeamHook);
  return *hook;
}

// The work's error when the provision could not be forgotten here.
ErrorMessage notForgottenText(NotForgotten why) {
  const ErrorText reason =
      why == NotForgotten::threadRefused ? ErrorText::forgetThreadRefused : ErrorText::forgetShutDown;
  return errorText(ErrorText::notForgotten, {tableText(ErrorText::bandRevokedBut), tableText(reason)});
}

}  // namespace

RevokeWork::RevokeWork(std::shared_ptr<Controller> controller)
    : ConnectedWork(WorkItem::revoke, std::move(controller)) {}

void RevokeWork::setRequestHook(std::function<void()> hook) {
  requestHook().set(std::move(hook));
}

bool RevokeWork::isRequired() {
  std::shared_ptr<Device> device;
  {
    KELO_RANKED_LOCK(mutex_, LockRank::work, "");
    if (!device_ || !controller_) {
      KELO_LOG(debug) << "no device or controller, so can't be required";
      return false;
    }
    if (answered_) return true;  // the forget decides
    device = device_;
  }
  // The band's found state is read under the device's lock, which comes before the work's. A band
  // heard but not authenticated is required too: it is revoked once authenticated, or settled when
  // it shows that it no longer holds the provision.
  const Found found = device->computeFound();
  const bool required = found == Found::authenticated || found == Found::identified || device->lacksProvision();
  KELO_LOG(debug) << "requires a band heard, found: " << safeName(found) << ", required: " << (required ? "yes" : "no");
  return required;
}

void RevokeWork::bandLacksProvision() {
  answeredByBand("the band no longer holds the provision");
}

bool RevokeWork::start() {
  KELO_RANKED_LOCK(mutex_, LockRank::work, "");
  if (!device_) return false;
  // Settled already: its forget ends the work.
  if (answered_) return false;
  const int handle = device_->getHandle();
  KELO_LOG(info) << "revoke handle: " << handle << ", pid: " << device_->getPid();
  std::uint8_t provisionId[16] = {};
  device_->getProvisionId(provisionId);
  requestHook().run();
  KELO_LOG(info) << "kclRevokeSelf() -- kcl call";
  const bool made = reportRequest(kclRevokeSelf(handle, provisionId) == KCL_TRUE);
  if (made) {
    requestMade_ = true;
    if (const auto controller = controllerAs<RevokeController>()) controller->setOutcomeUnknown(true);
  }
  return made;
}

void RevokeWork::acceptDisconnection(int handle) {
  KELO_RANKED_LOCK(mutex_, LockRank::work, "");
  KELO_LOG(debug) << "disconnected: " << handle;
  // The band drops the connection after revoking, and says nothing more: only the band's refusal of
  // the provision's fresh validations (Device::lacksProvision) confirms it. A band that validates
  // still holds the provision and is asked again. A weak find says nothing: a band with two
  // advertising payloads gives one every tick, whatever it did with the request.
  if (requestMade_ && !answered_) askRelaunch();
}

bool RevokeWork::awaitsBandsAnswer() {
  KELO_RANKED_LOCK(mutex_, LockRank::work, "");
  return requestMade_ && !answered_ && !isDone();
}

void RevokeWork::answeredByBand(const std::string& how) {
  KELO_RANKED_LOCK(mutex_, LockRank::work, "");
  if (!device_ || answered_ || isDone()) return;
  answered_ = true;
  if (const auto controller = controllerAs<RevokeController>()) controller->setOutcomeUnknown(false);
  const std::string pid = device_->getPid();
  KELO_LOG(info) << "provision: " << pid << " is revoked on the band: " << how;
  const auto self = std::dynamic_pointer_cast<RevokeWork>(shared_from_this());
  bool started = false;
  // The forget takes the database's lock, which comes before this work's: it runs on a thread of
  // the database's, and the work ends when it has.
  const bool database = Device::withDeviceManager([&](DeviceManager& manager) {
    started = manager.provisionIsRevoked(pid, true, [self](bool forgotten) { self->forgetEnded(forgotten); });
  });
  if (!database) {
    KELO_LOG(error) << "provision: " << pid << " is not forgotten: the library shuts down";
    forgetEnded_ = true;
    endFailed(notForgottenText(NotForgotten::shutDown));
  } else if (!started) {
    // A success here would leave the pid in every later document: the KEA forgets it itself.
    KELO_LOG(error) << "provision: " << pid << " is not forgotten: the system refused its thread";
    forgetEnded_ = true;
    endFailed(notForgottenText(NotForgotten::threadRefused));
  }
}

void RevokeWork::endFailed(const ErrorMessage& message) {
  KELO_RANKED_LOCK(mutex_, LockRank::work, "");
  setErrorMessage(message, -1);
  // Forced: a work settled while queued was never launched, and its controller is told all the same.
  completedSuccessfullyAndWorkIsDeadOnReturn(false, true, true);
}

void RevokeWork::ending(bool successful) {
  KELO_RANKED_LOCK(mutex_, LockRank::work, "");
  if (successful) return;
  if (answered_ && !forgetEnded_) {
    // The band has answered: the forget under way, not this failure, tells the controller.
    awaitingForget_ = std::move(controller_);
    return;
  }
  // The band may have revoked or not: put again, the revocation is settled either way (a band that
  // still holds the provision revokes it, one that no longer does shows so).
  if (requestMade_ && !answered_) setErrorMessage(errorText(ErrorText::revocationUnknown), -1);
}

void RevokeWork::forgetEnded(bool forgotten) {
  KELO_RANKED_LOCK(mutex_, LockRank::work, "");
  forgetEnded_ = true;
  if (const auto controller = std::move(awaitingForget_)) {
    // The work failed meanwhile (ending): the band's answer holds all the same.
    if (forgotten) {
      if (const auto revoke = std::dynamic_pointer_cast<RevokeController>(controller))
        revoke->setConfirmedByBand(true);
    } else {
      controller->addError(-1, notForgottenText(NotForgotten::shutDown));
    }
    controller->completed(forgotten, true);
    return;
  }
  if (isDone()) return;
  if (!forgotten) {
    endFailed(notForgottenText(NotForgotten::shutDown));
    return;
  }
  if (const auto controller = controllerAs<RevokeController>()) controller->setConfirmedByBand(true);
  completedSuccessfullyAndWorkIsDeadOnReturn(true, true, true);
}

}  // namespace kelo
