#include "api/controller/revoke_controllers.h"

#include "api/work/revoke_key_work.h"
#include "api/work/revoke_work.h"

namespace kelo {

RevokeController::RevokeController(std::string pid) : Controller(std::move(pid)) {}

std::shared_ptr<RevokeController> RevokeController::run(std::string pid) {
  return run(std::move(pid), nullptr);
}

std::shared_ptr<RevokeController> RevokeController::run(std::string pid, Configure<RevokeAPI> configure) {
  return submitTo<RevokeController>(std::move(pid), adapt<RevokeController>(std::move(configure)), true);
}

void RevokeController::init() {
  makeWork<RevokeWork>();
}

RevokeKeyController::RevokeKeyController(std::string pid) : Controller(std::move(pid)) {}

std::shared_ptr<RevokeKeyController> RevokeKeyController::run(std::string pid,
                                                              Configure<RevokeKeyAPI> configure) {
  return submitTo<RevokeKeyController>(std::move(pid), adapt<RevokeKeyController>(std::move(configure)),
                                       false);
}

void RevokeKeyController::init() {
  makeWork<RevokeKeyWork>();
}

}  // namespace kelo
