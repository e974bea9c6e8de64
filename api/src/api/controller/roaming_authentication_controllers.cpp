/*
 * Runs the set-up of roaming authentication and single authentications against a band. In an
 * authentication, runServerSignCallback keeps the band's nonce and hands it to the caller's
 * callback; the server's answer comes back through setServerSignature, which converts the hex
 * texts and passes them to the communication library; the band's own answer is stored by
 * setRoamingAuthSig. The texts are shared between threads under lock_, which must be free whenever
 * the work is failed.
 */
#include "api/controller/roaming_authentication_controllers.h"

#include <algorithm>
#include <exception>

#include "api/common/error_texts.h"
#include "api/common/lock.h"
#include "api/common/log.h"
#include "api/device/device.h"
#include "api/work/roaming_authentication_works.h"
#include "api/work/work.h"

namespace kelo {

// ---- setting up ----

SetupRoamingAuthenticationController::SetupRoamingAuthenticationController(std::string pid)
    : Controller(std::move(pid)) {}

std::shared_ptr<SetupRoamingAuthenticationController> SetupRoamingAuthenticationController::run(
    std::string pid, Configure<SetupRoamingAuthenticationAPI> configure) {
  return submitTo<SetupRoamingAuthenticationController>(
      std::move(pid), adapt<SetupRoamingAuthenticationController>(std::move(configure)), true);
}

void SetupRoamingAuthenticationController::init() {
  makeWork<SetupRoamingAuthenticationWork>();
}

void SetupRoamingAuthenticationController::setPartnerPublicKey(std::string key) {
  KELO_RANKED_LOCK(lock_, LockRank::controller, "");
  // Kept as given: the hex is not checked at this point.
  partnerPublicKey_ = std::move(key);
}

std::string SetupRoamingAuthenticationController::getPartnerPublicKey() {
  KELO_RANKED_LOCK(lock_, LockRank::controller, "");
  return partnerPublicKey_;
}

bool SetupRoamingAuthenticationController::getRoamingAuthKey(std::uint8_t out[64]) {
  return bandBytes(&Device::getRoamingAuthKey, out, 64);
}

std::string SetupRoamingAuthenticationController::roamingAuthKeyAsString() {
  return bandText(&Device::roamingAuthKeyAsString);
}

bool SetupRoamingAuthenticationController::getRoamingAuthKeyId(std::uint8_t out[16]) {
  return bandBytes(&Device::getRoamingAuthKeyId, out, 16);
}

std::string SetupRoamingAuthenticationController::roamingAuthKeyIdAsString() {
  return bandText(&Device::getRoamingAuthKeyIdString);
}

// ---- one authentication ----

RoamingAuthnController::RoamingAuthnController(int tid) : Controller(tid) {}

std::shared_ptr<RoamingAuthnController> RoamingAuthnController::run(int tid, ServerSignCallback serverSign) {
  // Passed as the configure step, so the callback is in place before the work can be queued.
  const std::function<bool(std::shared_ptr<RoamingAuthnController>)> install =
      [serverSign = std::move(serverSign)](std::shared_ptr<RoamingAuthnController> controller) {
        controller->setServerSignCallback(serverSign);
        return true;
      };
  return submitTo<RoamingAuthnController>(tid, install, true);
}

void RoamingAuthnController::init() {
  makeWork<RoamingAuthnWork>();
}

void RoamingAuthnController::setServerSignCallback(ServerSignCallback callback) {
  KELO_RANKED_LOCK(lock_, LockRank::controller, "");
  serverSignCallback_ = std::move(callback);
}

bool RoamingAuthnController::runServerSignCallback(std::string nonce) {
  // Controller and the interface are sibling bases, so only a dynamic cast gets from one to the
  // other. The pointer also keeps the controller alive during the callback.
  const auto self = std::dynamic_pointer_cast<RoamingAuthenticationAPI>(shared_from_this());
  ServerSignCallback callback;
  {
    // The nonce is stored first so that getNonce already answers it inside the callback. The
    // callback is copied and called after the lock is released, since it may call
    // setServerSignature, which can take the work's lock.
    KELO_RANKED_LOCK(lock_, LockRank::controller, "");
    nonce_ = nonce;
    callback = serverSignCallback_;
  }
  if (!callback) {
    KELO_LOG(warning) << "no server-sign callback, tid: " << getTid();
    return false;
  }
  KELO_LOG(debug) << "call run-server-sign-callback";
  bool result = false;
  // No exception reaches the calling work: a throwing callback leaves `result` false, the same
  // answer as having no callback.
  try {
    result = callback(self, getTid(), std::move(nonce));
  } catch (const std::exception& e) {
    KELO_LOG(error) << "exception in the server-sign callback: " << e.what();
  } catch (...) {
    KELO_LOG(error) << "unknown exception in the server-sign callback";
  }
  KELO_LOG(debug) << "back from run-server-sign-callback";
  return result;
}

void RoamingAuthnController::setServerSignature(std::string publicKey, std::string serverNonce,
                                                std::string serverSignature) {
  // Filled under the lock and used after it, so the library call needs no member and no lock.
  std::uint8_t key[64] = {};
  std::uint8_t nonce[32] = {};
  std::uint8_t signature[64] = {};
  bool missing = false;
  {
    // Only to keep and convert the texts: the work's lock comes before this one, and failing the
    // work or the band's answer (on the work's thread) takes it.
    KELO_RANKED_LOCK(lock_, LockRank::controller, "");
    // One empty text rejects all three, and the texts kept earlier stay unchanged.
    missing = publicKey.empty() || serverNonce.empty() || serverSignature.empty();
    if (!missing) {
      publicKey_ = std::move(publicKey);
      serverNonce_ = std::move(serverNonce);
      serverSignature_ = std::move(serverSignature);
      KELO_LOG(info) << "publicKey_      : " << publicKey_;
      KELO_LOG(info) << "serverNonce_    : " << serverNonce_.size() << " hex digits";  // never the nonce itself
      KELO_LOG(info) << "serverSignature_: " << serverSignature_;
      // A bad text does not end the checks: two invalid texts leave two errors, so the reply can
      // name both. Adding them under lock_ is allowed because the error list's mutex is a leaf.
      if (Kelo::stringToBinary(publicKey_, key, sizeof key) < 0)
        addError(-1, errorText(ErrorText::invalidHex, {errorText(ErrorText::publicKey)}));
      if (Kelo::stringToBinary(serverNonce_, nonce, sizeof nonce) < 0)
        addError(-1, errorText(ErrorText::invalidHex, {errorText(ErrorText::serverNonce)}));
      if (Kelo::stringToBinary(serverSignature_, signature, sizeof signature) < 0)
        addError(-1, errorText(ErrorText::invalidHex, {errorText(ErrorText::serverSignature)}));
    }
  }
  if (missing) {
    KELO_LOG(error) << errorText(ErrorText::roamingTextMissing);
    failWork(errorText(ErrorText::roamingTextMissing));
    return;
  }
  // Looks at the operation's whole error list, so an error recorded before this call also stops
  // the sending. The errors are already there, hence the empty message.
  if (hasErrors()) {
    failWork({});
    return;
  }
  KELO_LOG(info) << "kclGlobalSign() -- kcl call";
  // The library takes signature, key, nonce, not the order of this method's parameters. Any answer
  // but KCL_FALSE only means the request was taken; the outcome comes later.
  if (kclGlobalSign(getTid(), signature, key, nonce) != KCL_FALSE) {
    KELO_LOG(debug) << "waiting...";
    return;
  }
  KELO_LOG(error) << errorText(ErrorText::roamingBalked);
  failWork(errorText(ErrorText::roamingBalked));
}

// Call without lock_ held. The work may already have been released, in which case there is only a
// log line and the outcome stays as it is.
void RoamingAuthnController::failWork(const ErrorMessage& message) {
  const auto work = getWork();
  if (!work) {
    KELO_LOG(info) << "no work to fail: " << message;
    return;
  }
  // An empty message means the errors are already recorded, so the work just ends as failed. The
  // local pointer keeps the work object alive until the call returns.
  if (message.empty()) {
    work->completedSuccessfullyAndWorkIsDeadOnReturn(false, false, true);
  } else {
    work->fail(message, -1);
  }
}

void RoamingAuthnController::setRoamingAuthSig(std::string kelobandSig, std::string raKeyId) {
  // Both texts change under one lock, but the getters lock separately: read them after the outcome
  // to get a matching pair.
  KELO_RANKED_LOCK(lock_, LockRank::controller, "");
  kelobandSig_ = std::move(kelobandSig);
  raKeyId_ = std::move(raKeyId);
}

// Each getter answers a copy made under lock_ and does not wait for the text to arrive.
#define KELO_ROAMING_TEXT(getter, member)              \
  std::string RoamingAuthnController::getter() {       \
    KELO_RANKED_LOCK(lock_, LockRank::controller, ""); \
    return member;                                     \
  }
KELO_ROAMING_TEXT(getNonce, nonce_)
KELO_ROAMING_TEXT(getPublicKey, publicKey_)
KELO_ROAMING_TEXT(getServerNonce, serverNonce_)
KELO_ROAMING_TEXT(getServerSignature, serverSignature_)
KELO_ROAMING_TEXT(getRaKeyId, raKeyId_)
KELO_ROAMING_TEXT(getKelobandSig, kelobandSig_)
#undef KELO_ROAMING_TEXT

}  // namespace kelo
