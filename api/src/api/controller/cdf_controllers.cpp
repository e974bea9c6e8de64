/*
 * Carries inputs and results between a caller and the work that does a CDF operation. For a
 * registration, run submits the controller, init gives it its work, the work stores two 32-byte
 * keys through the setters, and the caller reads each one as bytes or as text. For an
 * authentication the caller's nonces go in first, the work reads them back out, and the two HMACs
 * it computes return by the same route. The accessors take the controller's lock, so the caller's
 * thread and the work's thread may use them at the same time.
 */
#include "api/controller/cdf_controllers.h"

#include <algorithm>

#include "api/common/lock.h"
#include "api/work/cdf_works.h"

namespace kelo {

// ---- registration ----

RegisterCDFController::RegisterCDFController(std::string pid) : Controller(std::move(pid)) {}

// Runs when the last owner lets go, so no lock is taken. The key texts are wiped as well as the
// bytes, since each text is a second copy of the same secret.
RegisterCDFController::~RegisterCDFController() {
  wipe(deviceKey_, sizeof deviceKey_);
  wipe(authenticationKey_, sizeof authenticationKey_);
  wipe(deviceKeyString_);
  wipe(authenticationKeyString_);
}

// The caller's configure is written against RegisterCDFAPI; adapt fits it to the concrete
// controller that submitTo creates.
std::shared_ptr<RegisterCDFController> RegisterCDFController::run(std::string pid,
                                                                  Configure<RegisterCDFAPI> configure) {
  return submitTo<RegisterCDFController>(std::move(pid), adapt<RegisterCDFController>(std::move(configure)),
                                         false);
}

void RegisterCDFController::init() {
  makeWork<RegisterCDFWork>();
}

// Before the work has stored a key, this gives 32 zero bytes and deviceKeyAsString an empty
// string.
void RegisterCDFController::getDeviceKey(std::uint8_t out[32]) {
  KELO_RANKED_LOCK(lock_, LockRank::controller, "");
  // The length comes from the member array: `out` is really a pointer, so sizeof out would give
  // the size of a pointer and not 32.
  std::copy(deviceKey_, deviceKey_ + sizeof deviceKey_, out);
}

std::string RegisterCDFController::deviceKeyAsString() {
  KELO_RANKED_LOCK(lock_, LockRank::controller, "");
  return deviceKeyString_;
}

void RegisterCDFController::getAuthenticationKey(std::uint8_t out[32]) {
  KELO_RANKED_LOCK(lock_, LockRank::controller, "");
  std::copy(authenticationKey_, authenticationKey_ + sizeof authenticationKey_, out);
}

std::string RegisterCDFController::authenticationKeyAsString() {
  KELO_RANKED_LOCK(lock_, LockRank::controller, "");
  return authenticationKeyString_;
}

// Bytes and text change under one lock, so a reader gets either the old or the new value of each,
// never half of one.
void RegisterCDFController::setDeviceKey(const std::uint8_t key[32]) {
  KELO_RANKED_LOCK(lock_, LockRank::controller, "");
  std::copy(key, key + sizeof deviceKey_, deviceKey_);
  // The old text is zeroed before the assignment, which could otherwise free or reuse its buffer
  // with the key still in it.
  wipe(deviceKeyString_);
  deviceKeyString_ = Kelo::binaryToString(deviceKey_, sizeof deviceKey_);
}

void RegisterCDFController::setAuthenticationKey(const std::uint8_t key[32]) {
  KELO_RANKED_LOCK(lock_, LockRank::controller, "");
  std::copy(key, key + sizeof authenticationKey_, authenticationKey_);
  wipe(authenticationKeyString_);
  authenticationKeyString_ = Kelo::binaryToString(authenticationKey_, sizeof authenticationKey_);
}

// ---- authentication ----

AuthCDFController::AuthCDFController(std::string pid) : Controller(std::move(pid)) {}

// The nonces are wiped along with the HMACs; the HMACs are kept only as bytes, so there are no
// texts of them to clear here.
AuthCDFController::~AuthCDFController() {
  wipe(deviceKeyHMAC_, sizeof deviceKeyHMAC_);
  wipe(sessionKeyHMAC_, sizeof sessionKeyHMAC_);
  wipe(serviceNonce_);
  wipe(sessionKeyNonce_);
  wipe(deviceKeyNonce_);
  wipe(serviceNonceHMAC_);
}

std::shared_ptr<AuthCDFController> AuthCDFController::run(std::string pid, Configure<AuthCDFAPI> configure) {
  return submitTo<AuthCDFController>(std::move(pid), adapt<AuthCDFController>(std::move(configure)), false);
}

void AuthCDFController::init() {
  makeWork<AuthCDFWork>();
}

// Takes the nonce by value and moves it in. The wipe comes first because a move assignment may
// release the old buffer without erasing it; the three setters below follow the same order.
void AuthCDFController::setServiceNonce(std::string nonce) {
  KELO_RANKED_LOCK(lock_, LockRank::controller, "");
  wipe(serviceNonce_);
  serviceNonce_ = std::move(nonce);
}

void AuthCDFController::setSessionKeyNonce(std::string nonce) {
  KELO_RANKED_LOCK(lock_, LockRank::controller, "");
  wipe(sessionKeyNonce_);
  sessionKeyNonce_ = std::move(nonce);
}

void AuthCDFController::setDeviceKeyNonce(std::string nonce) {
  KELO_RANKED_LOCK(lock_, LockRank::controller, "");
  wipe(deviceKeyNonce_);
  deviceKeyNonce_ = std::move(nonce);
}

void AuthCDFController::setServiceNonceHMAC(std::string hmac) {
  KELO_RANKED_LOCK(lock_, LockRank::controller, "");
  wipe(serviceNonceHMAC_);
  serviceNonceHMAC_ = std::move(hmac);
}

// Returns a copy made under the lock, so the work can go on using it while the field is set again.
std::string AuthCDFController::getServiceNonce() {
  KELO_RANKED_LOCK(lock_, LockRank::controller, "");
  return serviceNonce_;
}

std::string AuthCDFController::getSessionKeyNonce() {
  KELO_RANKED_LOCK(lock_, LockRank::controller, "");
  return sessionKeyNonce_;
}

std::string AuthCDFController::getDeviceKeyNonce() {
  KELO_RANKED_LOCK(lock_, LockRank::controller, "");
  return deviceKeyNonce_;
}

std::string AuthCDFController::getServiceNonceHMAC() {
  KELO_RANKED_LOCK(lock_, LockRank::controller, "");
  return serviceNonceHMAC_;
}

void AuthCDFController::getDeviceKeyHMAC(std::uint8_t out[32]) {
  KELO_RANKED_LOCK(lock_, LockRank::controller, "");
  std::copy(deviceKeyHMAC_, deviceKeyHMAC_ + sizeof deviceKeyHMAC_, out);
}

// Made from the bytes at each call, unlike the stored key texts of a registration: before the work
// has set the HMAC, this is the text of 32 zero bytes, not an empty string.
std::string AuthCDFController::deviceKeyHMACAsString() {
  KELO_RANKED_LOCK(lock_, LockRank::controller, "");
  return Kelo::binaryToString(deviceKeyHMAC_, sizeof deviceKeyHMAC_);
}

void AuthCDFController::getSessionKeyHMAC(std::uint8_t out[32]) {
  KELO_RANKED_LOCK(lock_, LockRank::controller, "");
  std::copy(sessionKeyHMAC_, sessionKeyHMAC_ + sizeof sessionKeyHMAC_, out);
}

std::string AuthCDFController::sessionKeyHMACAsString() {
  KELO_RANKED_LOCK(lock_, LockRank::controller, "");
  return Kelo::binaryToString(sessionKeyHMAC_, sizeof sessionKeyHMAC_);
}

void AuthCDFController::setDeviceKeyHMAC(const std::uint8_t hmac[32]) {
  KELO_RANKED_LOCK(lock_, LockRank::controller, "");
  std::copy(hmac, hmac + sizeof deviceKeyHMAC_, deviceKeyHMAC_);
}

void AuthCDFController::setSessionKeyHMAC(const std::uint8_t hmac[32]) {
  KELO_RANKED_LOCK(lock_, LockRank::controller, "");
  std::copy(hmac, hmac + sizeof sessionKeyHMAC_, sessionKeyHMAC_);
}

}  // namespace kelo
