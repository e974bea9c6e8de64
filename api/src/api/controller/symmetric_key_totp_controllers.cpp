/*
 * Implements creating and fetching a band's symmetric key, creating a TOTP scheme and fetching a
 * TOTP value. Each run adapts the caller's configure callback for submitTo, and init makes the
 * matching work, which exchanges options and results with the caller through the controller. The
 * symmetric key, the TOTP key and the TOTP id are read and written under the controller lock,
 * except in the destructors. The symmetric key's id is read from the band instead.
 */
#include "api/controller/symmetric_key_totp_controllers.h"

#include <algorithm>

#include "api/common/lock.h"
#include "api/device/device.h"
#include "api/work/symmetric_key_totp_works.h"

namespace kelo {

// ---- creating the symmetric key ----

CreateSymmetricKeyController::CreateSymmetricKeyController(std::string pid) : Controller(std::move(pid)) {}

std::shared_ptr<CreateSymmetricKeyController> CreateSymmetricKeyController::run(std::string pid) {
  return run(std::move(pid), nullptr);
}

std::shared_ptr<CreateSymmetricKeyController> CreateSymmetricKeyController::run(
    std::string pid, Configure<CreateSymmetricKeyAPI> configure) {
  return submitTo<CreateSymmetricKeyController>(
      std::move(pid), adapt<CreateSymmetricKeyController>(std::move(configure)), false);
}

void CreateSymmetricKeyController::init() {
  makeWork<CreateSymmetricKeyWork>();
}

// ---- getting it back ----

GetSymmetricKeyController::GetSymmetricKeyController(std::string pid) : Controller(std::move(pid)) {}

// Erases only the controller's own bytes: copies handed out by getKey or keyAsString stay with
// their callers. No lock is taken, since run hands out shared ownership and destruction follows
// the last owner.
GetSymmetricKeyController::~GetSymmetricKeyController() {
  wipe(key_, sizeof key_);
}

std::shared_ptr<GetSymmetricKeyController> GetSymmetricKeyController::run(std::string pid) {
  return run(std::move(pid), nullptr);
}

std::shared_ptr<GetSymmetricKeyController> GetSymmetricKeyController::run(
    std::string pid, Configure<GetSymmetricKeyAPI> configure) {
  return submitTo<GetSymmetricKeyController>(std::move(pid),
                                             adapt<GetSymmetricKeyController>(std::move(configure)), false);
}

void GetSymmetricKeyController::init() {
  makeWork<GetSymmetricKeyWork>();
}

// Copies 16 bytes, so the buffer must hold that many. Before setKey they are all zero, and the
// result is true in either case.
bool GetSymmetricKeyController::getKey(std::uint8_t out[16]) {
  KELO_RANKED_LOCK(lock_, LockRank::controller, "");
  std::copy(key_, key_ + sizeof key_, out);
  return true;
}

std::string GetSymmetricKeyController::keyAsString() {
  KELO_RANKED_LOCK(lock_, LockRank::controller, "");
  return Kelo::binaryToString(key_, sizeof key_);
}

bool GetSymmetricKeyController::getKeyId(std::uint8_t out[16]) {
  // The size is written out because the parameter is only a pointer here, so its sizeof would not
  // give 16.
  return bandBytes(&Device::getSymmetricKeyId, out, 16);
}

std::string GetSymmetricKeyController::keyIdAsString() {
  return bandText(&Device::getSymmetricKeyIdString);
}

void GetSymmetricKeyController::setKey(const std::uint8_t key[16]) {
  KELO_RANKED_LOCK(lock_, LockRank::controller, "");
  std::copy(key, key + sizeof key_, key_);
}

// ---- creating a TOTP scheme ----

CreateTOTPController::CreateTOTPController(std::string pid) : Controller(std::move(pid)) {}

CreateTOTPController::~CreateTOTPController() {
  wipe(key_);
}

std::shared_ptr<CreateTOTPController> CreateTOTPController::run(std::string pid,
                                                                Configure<CreateTOTPAPI> configure) {
  return submitTo<CreateTOTPController>(std::move(pid), adapt<CreateTOTPController>(std::move(configure)),
                                        false);
}

void CreateTOTPController::init() {
  makeWork<CreateTOTPWork>();
}

std::string CreateTOTPController::getTotpId() {
  KELO_RANKED_LOCK(lock_, LockRank::controller, "");
  return totpId_;
}

void CreateTOTPController::setTotpId(const std::uint8_t id[16]) {
  KELO_RANKED_LOCK(lock_, LockRank::controller, "");
  // The 16 bytes become text once, here, so getTotpId only copies a string, which is empty until
  // this has run.
  totpId_ = Kelo::binaryToString(id, 16);
}

void CreateTOTPController::setKey(std::string key) {
  KELO_RANKED_LOCK(lock_, LockRank::controller, "");
  // Erased before the assignment, because moving a new string in may free or hand over the old
  // buffer with the former key still in it.
  wipe(key_);
  key_ = std::move(key);
}

std::string CreateTOTPController::getKey() {
  KELO_RANKED_LOCK(lock_, LockRank::controller, "");
  return key_;
}

// ---- getting a TOTP value ----

GetTOTPController::GetTOTPController(std::string pid) : Controller(std::move(pid)) {}

std::shared_ptr<GetTOTPController> GetTOTPController::run(std::string pid, Configure<GetTOTPAPI> configure) {
  return submitTo<GetTOTPController>(std::move(pid), adapt<GetTOTPController>(std::move(configure)), false);
}

void GetTOTPController::init() {
  makeWork<GetTOTPWork>();
}

}  // namespace kelo
