/*
 * Submits three kinds of band operation and ties each to its work. Each run gives submitTo the
 * controller's target and a configure step, and init makes the work that matches the controller.
 * Of the three, only the pseudo-random value keeps a result in its controller: setNumber writes it
 * and the two readers copy or convert it, under the same controller lock.
 */
#include "api/controller/service_controllers.h"

#include "api/common/lock.h"
#include "api/work/service_works.h"

namespace kelo {

namespace {

// Serves as the configure step of both firmware-version forms. It takes the concrete controller,
// so it is passed without adapt, and it has no case in which it answers false.
template <typename C>
bool withDefaultTimeout(const std::shared_ptr<C>& controller) {
  controller->setTimeout(Controller::kDefaultTimeoutMs);
  return true;
}

}  // namespace

GetFirmwareVersionController::GetFirmwareVersionController(std::string pid) : Controller(std::move(pid)) {}

GetFirmwareVersionController::GetFirmwareVersionController(int tid) : Controller(tid) {}

std::shared_ptr<GetFirmwareVersionController> GetFirmwareVersionController::run(std::string pid) {
  return submitTo<GetFirmwareVersionController>(std::move(pid),
                                                withDefaultTimeout<GetFirmwareVersionController>, false);
}

std::shared_ptr<GetFirmwareVersionController> GetFirmwareVersionController::run(int tid) {
  return submitTo<GetFirmwareVersionController>(tid, withDefaultTimeout<GetFirmwareVersionController>, false);
}

void GetFirmwareVersionController::init() {
  makeWork<GetFirmwareVersionWork>();
}

NotifyDeviceController::NotifyDeviceController(std::string pid) : Controller(std::move(pid)) {}

std::shared_ptr<NotifyDeviceController> NotifyDeviceController::run(std::string pid,
                                                                    Configure<NotifyDeviceAPI> configure) {
  return submitTo<NotifyDeviceController>(std::move(pid), adapt<NotifyDeviceController>(std::move(configure)),
                                          false);
}

void NotifyDeviceController::init() {
  makeWork<NotifyDeviceWork>();
}

PseudoRandomValueController::PseudoRandomValueController(std::string pid) : Controller(std::move(pid)) {}

std::shared_ptr<PseudoRandomValueController> PseudoRandomValueController::run(std::string pid) {
  return run(std::move(pid), nullptr);
}

std::shared_ptr<PseudoRandomValueController> PseudoRandomValueController::run(
    std::string pid, Configure<PseudoRandomValueAPI> configure) {
  return submitTo<PseudoRandomValueController>(
      std::move(pid), adapt<PseudoRandomValueController>(std::move(configure)), true);
}

void PseudoRandomValueController::init() {
  makeWork<GetPseudoRandomValueWork>();
}

// The buffer must have room for 16 bytes. Until setNumber has run, they are the zeros number_
// starts with.
void PseudoRandomValueController::getNumber(std::uint8_t out[16]) {
  KELO_RANKED_LOCK(lock_, LockRank::controller, "");
  std::copy(number_, number_ + sizeof number_, out);
}

std::string PseudoRandomValueController::numberAsString() {
  KELO_RANKED_LOCK(lock_, LockRank::controller, "");
  return Kelo::binaryToString(number_, sizeof number_);
}

void PseudoRandomValueController::setNumber(const std::uint8_t number[16]) {
  KELO_RANKED_LOCK(lock_, LockRank::controller, "");
  // The length is taken from the member array: the parameter is declared as an array but is a
  // pointer here, so its sizeof would give 8 on a 64-bit platform, not 16.
  std::copy(number, number + sizeof number_, number_);
}

}  // namespace kelo
