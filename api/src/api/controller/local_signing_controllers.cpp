/*
 * Starts the two local signing operations and keeps what the signing one exchanges: the hash going
 * in and the signature coming out, both guarded by lock_. The caller sets the hash while
 * configuring, the work delivers the signature through setSig, and the signature getters wait for
 * the outcome before they copy. The verification key and its id are not kept here but fetched from
 * the band's record, so they can vanish between two calls.
 */
#include "api/controller/local_signing_controllers.h"

#include <algorithm>

#include "api/common/lock.h"
#include "api/common/log.h"
#include "api/device-manager/device_manager.h"
#include "api/device/device.h"
#include "api/work/local_signing_works.h"
#include "tsl_hash.h"

namespace kelo {

GenLocalKeysController::GenLocalKeysController(std::string pid) : Controller(std::move(pid)) {}

std::shared_ptr<GenLocalKeysController> GenLocalKeysController::run(std::string pid) {
  // An empty configure accepts, so the work is always submitted and the decline flag has no effect
  // here.
  return submitTo<GenLocalKeysController>(std::move(pid), nullptr, true);
}

void GenLocalKeysController::init() {
  makeWork<GenLocalKeysWork>();
}

SignLocalController::SignLocalController(std::string pid) : Controller(std::move(pid)) {}

std::shared_ptr<SignLocalController> SignLocalController::run(std::string pid) {
  return run(std::move(pid), nullptr);
}

std::shared_ptr<SignLocalController> SignLocalController::run(std::string pid,
                                                              Configure<SignLocalAPI> configure) {
  // With false, a configure that declines completes the operation as failed without the completion
  // callback: the caller must look at the returned controller.
  return submitTo<SignLocalController>(std::move(pid), adapt<SignLocalController>(std::move(configure)),
                                       false);
}

void SignLocalController::init() {
  makeWork<SignLocalWork>();
}

// ---- the hash (set before submission, read by the work) ----

void SignLocalController::setMessage(const std::uint8_t* data, std::size_t length) {
  KELO_RANKED_LOCK(lock_, LockRank::controller, "");
  tsl_sha256(data, length, hash_);
}

void SignLocalController::setMessage(std::string message) {
  setMessage(reinterpret_cast<const std::uint8_t*>(message.data()), message.size());
}

void SignLocalController::setHash(std::string hex) {
  bool invalid = false;
  {
    KELO_RANKED_LOCK(lock_, LockRank::controller, "");
    invalid = Kelo::stringToBinary(std::move(hex), hash_, sizeof hash_) < 0;
  }
  // The setter returns nothing, so the error list is the only sign of a bad text.
  if (invalid) addError(-1, invalidHashText());
}

void SignLocalController::setHash(const std::uint8_t hash[32]) {
  KELO_RANKED_LOCK(lock_, LockRank::controller, "");
  std::copy(hash, hash + sizeof hash_, hash_);
}

std::size_t SignLocalController::getHash(std::uint8_t* out, std::size_t length) {
  KELO_RANKED_LOCK(lock_, LockRank::controller, "");
  // A length of 16 copies the first 16 bytes and answers 16; a length of 64 copies 32 and leaves
  // the rest of `out` untouched.
  const std::size_t count = std::min(length, sizeof hash_);
  std::copy(hash_, hash_ + count, out);
  return count;
}

std::string SignLocalController::hashAsString() {
  KELO_RANKED_LOCK(lock_, LockRank::controller, "");
  return Kelo::binaryToString(hash_, sizeof hash_);
}

// ---- the signature (the work's result; the getters wait for the outcome) ----

void SignLocalController::setSig(const std::uint8_t sig[64]) {
  KELO_RANKED_LOCK(lock_, LockRank::controller, "");
  std::copy(sig, sig + sizeof sig_, sig_);
}

std::size_t SignLocalController::getSignature(std::uint8_t* out, std::size_t length) {
  // Wait before taking lock_: setSig needs it on the work's thread, so waiting with it held would
  // keep the signature out. The outcome is not looked at here: after a failure without a signature
  // the initial zeros are copied, and the count is the same as on success.
  waitForDone(kSignatureWaitMs);
  KELO_RANKED_LOCK(lock_, LockRank::controller, "");
  const std::size_t count = std::min(length, sizeof sig_);
  std::copy(sig_, sig_ + count, out);
  return count;
}

std::string SignLocalController::signatureAsString() {
  waitForDone(kSignatureWaitMs);
  KELO_RANKED_LOCK(lock_, LockRank::controller, "");
  return Kelo::binaryToString(sig_, sizeof sig_);
}

// ---- the band's key (read from its record at each call) ----

bool SignLocalController::getVerificationKey(std::uint8_t out[64]) {
  return bandBytes(&Device::getLocalKey, out, 64);
}

std::string SignLocalController::verificationKeyAsString() {
  return bandText(&Device::localKeyAsString);
}

bool SignLocalController::getVerificationKeyId(std::uint8_t out[16]) {
  return bandBytes(&Device::getLocalKeyId, out, 16);
}

std::string SignLocalController::verificationKeyIdAsString() {
  std::uint8_t id[16] = {};
  // Without this a missing band would read as 32 zero digits instead of an empty text.
  if (!getVerificationKeyId(id)) return {};
  return Kelo::binaryToString(id, sizeof id);
}

bool SignLocalController::verify() {
  const std::string key = verificationKeyAsString();
  if (key.empty()) {
    KELO_LOG(info) << "no local verification key to verify the signature with, provision: " << getName();
    return false;
  }
  // A key was found, so a database existed a moment ago; it may be gone by now, hence the fallback
  // curve.
  const auto database = DeviceManager::instance();
  const LocalKeyAlgorithm algorithm =
      database ? database->getLocalKeyAlgorithm() : LocalKeyAlgorithm::NIST256P;
  std::string signature;
  {
    // Reads sig_ directly rather than through signatureAsString, which would wait: call verify
    // after the outcome, or it checks zeros.
    KELO_RANKED_LOCK(lock_, LockRank::controller, "");
    signature = Kelo::binaryToString(sig_, sizeof sig_);
  }
  return Kelo::verifySignature(key, hashAsString(), signature, algorithm);
}

}  // namespace kelo
