#include "api/work/local_signing_works.h"

#include "api/common/error_texts.h"
#include "api/common/lock.h"
#include "api/common/log.h"
#include "api/controller/local_signing_controllers.h"
#include "api/device-manager/device_manager.h"
#include "api/device/device.h"
#include "api/kelo.h"

namespace kelo {

namespace {

bool databaseTerminating() {
  return DeviceManager::terminating_.load();
}

// The library's curve for an algorithm; -1 for a value that names none.
int curveOf(LocalKeyAlgorithm algorithm) {
  if (algorithm == LocalKeyAlgorithm::NIST256P) return KCL_NIST256P;
  if (algorithm == LocalKeyAlgorithm::SECP256K) return KCL_SECP256K;
  return -1;
}

}  // namespace

// ---- key generation on the database's curve ----

GenLocalKeysWork::GenLocalKeysWork(std::shared_ptr<Controller> controller)
    : ConnectedWork(WorkItem::genLocalKeys, std::move(controller)) {}

bool GenLocalKeysWork::isReady() {
  KELO_RANKED_LOCK(mutex_, LockRank::work, "");
  return !(device_ && device_->hasLocalKey());
}

bool GenLocalKeysWork::isRequired() {
  KELO_RANKED_LOCK(mutex_, LockRank::work, "");
  if (!device_) return false;
  if (device_->hasLocalKey()) return notRequired(unreachedText(ErrorText::signingPresent));
  return true;
}

bool GenLocalKeysWork::start() {
  if (databaseTerminating()) return false;
  KELO_RANKED_LOCK(mutex_, LockRank::work, "");
  if (!device_) return false;
  KELO_LOG(info) << "generate local keys, handle: " << bandText();
  LocalKeyAlgorithm algorithm = LocalKeyAlgorithm::NIST256P;
  if (!Device::withDeviceManager(
          [&](DeviceManager& database) { algorithm = database.getLocalKeyAlgorithm(); }))
    return false;
  // The database's "none chosen" means its default curve here.
  const int curve = algorithm == noLocalKeyAlgorithm ? KCL_NIST256P : curveOf(algorithm);
  bool made = false;
  if (curve >= 0) {
    KELO_LOG(info) << "kclCreateSigKeyPair() -- kcl call";
    made = kclCreateSigKeyPair(device_->getHandle(), curve) == KCL_TRUE;
  }
  if (!made) KELO_LOG(warning) << "balked, device: " << bandText();
  return reportRequest(made);
}

void GenLocalKeysWork::acceptVk(KclVkData vk) {
  KELO_RANKED_LOCK(mutex_, LockRank::work, "");
  if (!device_) return;
  device_->setLocalKeyInfo(vk.keyId, vk.key);
  KELO_LOG(info) << "GenLocalKeysWork:: handle: " << vk.handle;
  KELO_LOG(info) << "GenLocalKeysWork::     id: " << device_->getLocalVerificationKeyIdStr()
                 << ", key: " << device_->localKeyAsString();
  completedSuccessfullyAndWorkIsDeadOnReturn(true, false, true);
}

// ---- signing, with the key made first on the controller's curve ----

SignLocalWork::SignLocalWork(std::shared_ptr<Controller> controller)
    : ConnectedWork(WorkItem::signLocal, std::move(controller)) {}

bool SignLocalWork::start() {
  KELO_RANKED_LOCK(mutex_, LockRank::work, "");
  if (!device_) return false;
  if (device_->hasLocalKey()) return startSign();
  const auto controller = controllerAs<SignLocalController>();
  if (controller && controller->getLocalKeyAlgorithm() == noLocalKeyAlgorithm) {
    // A signature without a key to make (never made, or deleted): refused as a get of a key the
    // band does not hold is. Tested at the start, not at admission, so that a signature put right
    // behind the set-up that makes the key still runs.
    KELO_LOG(info) << "no local key and no curve to make one on, handle: " << bandText();
    notRequired(errorText(ErrorText::signingMissing));
    refuse();
    return true;
  }
  return startGenerate();
}

bool SignLocalWork::startGenerate() {
  if (databaseTerminating()) return false;
  KELO_RANKED_LOCK(mutex_, LockRank::work, "");
  const auto controller = controllerAs<SignLocalController>();
  if (!controller || !device_) return false;
  const int handle = device_->getHandle();
  KELO_LOG(info) << "generate local keys, handle: " << bandText();
  const LocalKeyAlgorithm algorithm = controller->getLocalKeyAlgorithm();
  if (algorithm == noLocalKeyAlgorithm) {
    KELO_LOG(error) << "no LocalKeyAlgorithm specified when setting up signing capability";
    return false;
  }
  const int curve = curveOf(algorithm);
  bool made = false;
  if (curve >= 0) {
    KELO_LOG(info) << "kclCreateSigKeyPair() -- kcl call ("
                   << (curve == KCL_NIST256P ? "KCL_NIST256P" : "KCL_SECP256K") << ")";
    made = kclCreateSigKeyPair(handle, curve) == KCL_TRUE;
  }
  if (!made) KELO_LOG(warning) << "balked, handle: " << handle;
  return reportRequest(made);
}

bool SignLocalWork::startSign() {
  KELO_RANKED_LOCK(mutex_, LockRank::work, "");
  const auto controller = controllerAs<SignLocalController>();
  if (!controller || !device_) return false;
  const int handle = device_->getHandle();
  KELO_LOG(info) << "request sig, handle: " << bandText();
  std::uint8_t hash[32] = {};
  controller->getHash(hash, sizeof hash);
  std::uint8_t keyId[16] = {};
  device_->getLocalKeyId(keyId);
  KELO_LOG(info) << "kclSign() -- kcl call";
  const bool made = kclSign(handle, keyId, hash) == KCL_TRUE;
  if (!made) KELO_LOG(warning) << "balked, handle: " << handle;
  return reportRequest(made);
}

void SignLocalWork::acceptVk(KclVkData vk) {
  KELO_RANKED_LOCK(mutex_, LockRank::work, "");
  if (!device_) return;
  const int handle = device_->getHandle();
  device_->setLocalKeyInfo(vk.keyId, vk.key);
  keyMade_.store(true);
  KELO_LOG(info) << "SignLocalWork:: global id: " << device_->getLocalVerificationKeyIdStr()
                 << ", key: " << device_->localKeyAsString();
  // A refused sign request ends the work now; the new key stays on the band's record, and the
  // key is what a set-up asks for (achieved).
  if (!startSign()) fail(unreachedText(ErrorText::balked, {std::to_string(handle)}), -1);
}

bool SignLocalWork::achieved() const {
  return keyMade_.load();
}

void SignLocalWork::acceptSig(KclSigData sig) {
  KELO_RANKED_LOCK(mutex_, LockRank::work, "");
  if (!device_) return;
  if (const auto controller = controllerAs<SignLocalController>()) controller->setSig(sig.signature);
  KELO_LOG(info) << "accept sig:: handle: " << bandText();
  // Taken before the completion lets go of the band.
  const std::string signature = Kelo::binaryToString(sig.signature, sizeof sig.signature);
  const std::string keyId = device_->getLocalVerificationKeyIdStr();
  completedSuccessfullyAndWorkIsDeadOnReturn(true, false, true);
  KELO_LOG(info) << "                sig: " << signature;
  KELO_LOG(info) << "                 id:" << keyId;
}

}  // namespace kelo
