#include "api/work/revoke_work.h"

#include "api/command/command.h"
#include "api/common/lock.h"
#include "api/common/log.h"
#include "api/device-manager/device_manager.h"
#include "api/device/device.h"

namespace kelo {

namespace {

// The work's error when the database could not start forgetting the provision.
std::string notForgottenText(bool confirmedByBand) {
  return std::string(confirmedByBand ? "the band revoked the provision, but"
                                     : "the band did not confirm the revocation, and") +
         " the system refused the thread that forgets the provision here: forget the pid with "
         "provision-management/run";
}

}  // namespace

RevokeWork::RevokeWork(std::shared_ptr<Controller> controller)
    : ConnectedWork(WorkItem::revoke, std::move(controller)) {}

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
  KELO_LOG(info) << "kclRevokeSelf() -- kcl call";
  return reportRequest(kclRevokeSelf(handle, provisionId) == KCL_TRUE);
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
  if (!device_ || handle != bandHandle) return;
  const std::string pid = device_->getPid();
  bool refused = false;
  Device::withDeviceManager(
      [&](DeviceManager& database) { refused = !database.provisionIsRevoked(pid, confirmedByBand); });
  if (refused) {
    // The forget cannot run here: this thread holds the work's lock, which comes after the
    // database's. The KEA hears of it and forgets the pid itself, rather than a success that
    // leaves the pid in every later document.
    KELO_LOG(error) << "provision: " << pid << " is not forgotten: the system refused its thread";
    fail(notForgottenText(confirmedByBand), -1);
    return;
  }
  completedSuccessfullyAndWorkIsDeadOnReturn(true, false, true);
}

}  // namespace kelo
