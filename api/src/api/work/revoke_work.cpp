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
std::string notForgottenText(bool confirmedByBand, NotForgotten why) {
  const ErrorText reason =
      why == NotForgotten::threadRefused ? ErrorText::forgetThreadRefused : ErrorText::forgetShutDown;
  return errorText(ErrorText::notForgotten,
                   {errorText(confirmedByBand ? ErrorText::bandRevokedBut : ErrorText::bandDidNotConfirmAnd),
                    errorText(reason)});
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
    device = device_;
  }
  // The band's found state is read under the device's lock, which comes before the work's.
  const bool authenticated = device->computeFound() == Found::authenticated;
  KELO_LOG(debug) << "requires authenticated device, is authenticated: " << (authenticated ? "yes" : "no");
  return authenticated;
}

bool RevokeWork::start() {
  KELO_RANKED_LOCK(mutex_, LockRank::work, "");
  if (!device_) return false;
  const int handle = device_->getHandle();
  KELO_LOG(info) << "revoke handle: " << handle << ", pid: " << device_->getPid();
  std::uint8_t provisionId[16] = {};
  device_->getProvisionId(provisionId);
  requestHook().run();
  KELO_LOG(info) << "kclRevokeSelf() -- kcl call";
  requestMade_ = reportRequest(kclRevokeSelf(handle, provisionId) == KCL_TRUE) || requestMade_;
  return requestMade_;
}

void RevokeWork::acceptDisconnection(int handle) {
  // The band drops the connection after revoking: expected.
  KELO_LOG(debug) << "disconnected: " << handle;
}

void RevokeWork::acceptError(KclErrorData error) {
  KELO_LOG(error) << "KCL ERROR:: work: " << workName() << " handle: " << error.handle
                  << ", code: " << error.code << " " << Command::describeError(error.code);
  // The band refused, or never answered: the host forgets the provision, unconfirmed.
  checkDone(error.handle, "error", false);
}

void RevokeWork::acceptFind(KclFindData find) {
  KELO_LOG(debug) << "found the device, strong findable? " << (find.strong == 1 ? "yes" : "no");
  if (find.strong == 1) return;  // the band still holds the provision
  checkDone(find.handle, "find", true);
}

void RevokeWork::checkDone(int handle, const std::string& location, bool confirmedByBand) {
  KELO_RANKED_LOCK(mutex_, LockRank::work, "");
  const int bandHandle = device_ ? device_->getHandle() : -1;
  KELO_LOG(debug) << "handle: " << handle << ", device->handle: " << bandHandle << ", location: " << location;
  if (!device_ || handle != bandHandle || answered_) return;
  answered_ = true;
  confirmedByBand_ = confirmedByBand;
  const std::string pid = device_->getPid();
  const auto self = std::dynamic_pointer_cast<RevokeWork>(shared_from_this());
  bool started = false;
  // The forget takes the database's lock, which comes before this work's: it runs on a thread of
  // the database's, and the work ends when it has.
  const bool database = Device::withDeviceManager([&](DeviceManager& manager) {
    started = manager.provisionIsRevoked(pid, confirmedByBand, [self, confirmedByBand](bool forgotten) {
      self->forgetEnded(forgotten, confirmedByBand);
    });
  });
  if (!database) {
    KELO_LOG(error) << "provision: " << pid << " is not forgotten: the library shuts down";
    forgetEnded_ = true;
    fail(notForgottenText(confirmedByBand, NotForgotten::shutDown), -1);
  } else if (!started) {
    // A success here would leave the pid in every later document: the KEA forgets it itself.
    KELO_LOG(error) << "provision: " << pid << " is not forgotten: the system refused its thread";
    forgetEnded_ = true;
    fail(notForgottenText(confirmedByBand, NotForgotten::threadRefused), -1);
  }
}

void RevokeWork::ending(bool successful) {
  KELO_RANKED_LOCK(mutex_, LockRank::work, "");
  if (successful || !requestMade_ || forgetEnded_) return;
  forgetEnded_ = true;  // one such error
  if (answered_ && DeviceManager::terminating_.load()) {
    setErrorMessage(notForgottenText(confirmedByBand_, NotForgotten::shutDown), -1);
  } else {
    // The band may have revoked or not, and the library may still forget the pid a moment later.
    setErrorMessage(errorText(ErrorText::revocationUnknown), -1);
  }
}

void RevokeWork::forgetEnded(bool forgotten, bool confirmedByBand) {
  KELO_RANKED_LOCK(mutex_, LockRank::work, "");
  forgetEnded_ = true;
  if (isDone()) return;  // failed meanwhile, the KEA told to forget the pid (ending)
  if (!forgotten) {
    fail(notForgottenText(confirmedByBand, NotForgotten::shutDown), -1);
    return;
  }
  if (const auto controller = std::dynamic_pointer_cast<RevokeController>(controller_))
    controller->setConfirmedByBand(confirmedByBand);
  completedSuccessfullyAndWorkIsDeadOnReturn(true, false, true);
}

}  // namespace kelo
