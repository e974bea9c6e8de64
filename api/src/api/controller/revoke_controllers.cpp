/*
 * Starts the revocation of a provision or of single keys, and keeps the record of what became of
 * each key kind. The work reports changes through setFate until settle takes the final copy; both
 * use fatesMutex_, so a reply never contradicts a later change.
 */
#include "api/controller/revoke_controllers.h"

#include "api/common/seam_hook.h"
#include "api/common/unload.h"
#include "api/work/revoke_key_work.h"
#include "api/work/revoke_work.h"

namespace kelo {
namespace {

SeamHookOf<RevokeKeyType, KeyFate>& fateHook() {
  static auto* const hook = unload::keep(new SeamHookOf<RevokeKeyType, KeyFate>);
  return *hook;
}

}  // namespace

RevokeController::RevokeController(std::string pid) : Controller(std::move(pid)) {}

std::shared_ptr<RevokeController> RevokeController::run(std::string pid) {
  return run(std::move(pid), nullptr);
}

std::shared_ptr<RevokeController> RevokeController::run(std::string pid, Configure<RevokeAPI> configure) {
  // Unlike a declined key deletion, a declined revocation still calls the completion callback.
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

KeysLeft RevokeKeyController::settle() {
  std::lock_guard<std::mutex> lock(fatesMutex_);
  // Closing the record and copying it under one lock leaves no gap for a change the reply would
  // miss.
  settled_ = true;
  return fates_;
}

void RevokeKeyController::setFateHook(std::function<void(RevokeKeyType, KeyFate)> hook) {
  fateHook().set(std::move(hook));
}

bool RevokeKeyController::setFate(RevokeKeyType kind, KeyFate fate) {
  // Runs before the mutex is taken: the hook may call settle, which locks the same non-recursive
  // mutex. The change is then refused below.
  fateHook().run(kind, fate);
  std::lock_guard<std::mutex> lock(fatesMutex_);
  if (settled_) return false;
  fates_.known = true;
  fates_.fates[static_cast<std::size_t>(kind)] = fate;
  return true;
}

}  // namespace kelo
