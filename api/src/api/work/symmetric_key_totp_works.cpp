/*
 * Makes and fetches a symmetric key, and does the same for a TOTP key and its values, as four
 * separate works. In each, isRequired asks the device record whether there is anything to do, and
 * start then issues at most one kcl request under the work's lock. The band's answer comes later
 * to the matching acceptor, which passes on the result and completes the work. The create works
 * record the new key's id on the device, and the get works read an id back from it. Completion
 * releases the controller and the device, so whatever needs them comes first.
 */
#include "api/work/symmetric_key_totp_works.h"

#include "api/command/command.h"
#include "api/common/error_texts.h"
#include "api/common/lock.h"
#include "api/common/log.h"
#include "api/controller/symmetric_key_totp_controllers.h"
#include "api/device/device.h"
#include "api/kelo.h"

namespace kelo {

// ---- creating the symmetric key ----

CreateSymmetricKeyWork::CreateSymmetricKeyWork(std::shared_ptr<Controller> controller)
    : ConnectedWork(WorkItem::createSymmetricKey, std::move(controller)) {}

// Without a bound band the answer is false and no reason is recorded. A key already present goes
// through notRequired, which also leaves the reason with the controller.
bool CreateSymmetricKeyWork::isRequired() {
  KELO_RANKED_LOCK(mutex_, LockRank::work, "");
  if (!device_) return false;
  if (device_->hasSymmetricKey()) return notRequired(errorText(ErrorText::symmetricKeyPresent));
  return true;
}

bool CreateSymmetricKeyWork::start() {
  KELO_RANKED_LOCK(mutex_, LockRank::work, "");
  const auto controller = controllerAs<CreateSymmetricKeyController>();
  // controllerAs gives null for a controller that was released or is of another class. No request
  // is made then, and no tracking text is posted.
  if (!controller || !device_) return false;
  const int handle = device_->getHandle();
  KELO_LOG(info) << "generate symmetric keys, handle: " << bandText();
  KELO_LOG(info) << "kclCreateSk() -- kcl call";
  // KCL_TRUE says that the request was taken, not that a key exists: the key arrives in
  // acceptCreatedSk.
  const bool made = kclCreateSk(handle, controller->isGuarded() ? 1 : 0) == KCL_TRUE;
  if (!made) KELO_LOG(warning) << "balked, handle: " << handle;
  return reportRequest(made);
}

// The payload is a by-value copy, so the wipe clears this copy, and Work::accept zeroes the event
// it came from. The wipe stands before the device test so that the early return cannot leave the
// key in memory.
void CreateSymmetricKeyWork::acceptCreatedSk(KclCreatedSkData sk) {
  KELO_RANKED_LOCK(mutex_, LockRank::work, "");
  // The created key is neither stored nor handed on.
  Device::wipeBuffer(sk.key, sizeof sk.key);
  if (!device_) return;
  KELO_LOG(info) << "created symmetric keys for handle: " << bandText();
  // The id is recorded before the completion, which ends in cleanup and leaves device_ null.
  device_->setSymmetricKeyInfo(sk.keyId);
  completedSuccessfullyAndWorkIsDeadOnReturn(true, false, true);
}

// ---- getting it back ----

GetSymmetricKeyWork::GetSymmetricKeyWork(std::shared_ptr<Controller> controller)
    : ConnectedWork(WorkItem::getSymmetricKey, std::move(controller)) {}

bool GetSymmetricKeyWork::isRequired() {
  KELO_RANKED_LOCK(mutex_, LockRank::work, "");
  if (!device_) return false;
  if (device_->hasSymmetricKey()) return true;
  return notRequired(errorText(ErrorText::symmetricKeyMissing));
}

bool GetSymmetricKeyWork::start() {
  KELO_RANKED_LOCK(mutex_, LockRank::work, "");
  if (!device_) return false;
  if (!device_->hasSymmetricKey()) {
    // Deleted after the work was found startable: refused, as it would be now at admission.
    notRequired(errorText(ErrorText::symmetricKeyMissing));
    // After refuse the controller and the band are gone, so just the return follows. It answers
    // true although no request went out, because the work has already ended and false would report
    // a request that balked.
    refuse();
    return true;
  }
  KELO_LOG(info) << "GetSymmetricKey:: retrieve the symmetric keys, handle: " << bandText();
  std::uint8_t id[16] = {};
  device_->getSymmetricKeyId(id);
  KELO_LOG(info) << "kclGetSk() -- kcl call";
  const bool made = kclGetSk(device_->getHandle(), id) == KCL_TRUE;
  if (!made) KELO_LOG(warning) << "GetSymmetricKey:: retrieval balked, handle: " << bandText();
  return reportRequest(made);
}

void GetSymmetricKeyWork::acceptGotSk(KclGotSkData sk) {
  KELO_RANKED_LOCK(mutex_, LockRank::work, "");
  KELO_LOG(info) << "GetSymmetricKeyWork:: retrieved symmetric keys for handle: " << bandText();
  // The key is handed over before the wipe, since setKey would otherwise receive the wiped bytes.
  // If the controller is gone the key is dropped, and the work still completes as successful.
  if (const auto controller = controllerAs<GetSymmetricKeyController>()) controller->setKey(sk.key);
  Device::wipeBuffer(sk.key, sizeof sk.key);
  completedSuccessfullyAndWorkIsDeadOnReturn(true, false, true);
}

// Ends as Work::acceptError does, unsuccessfully and with the library's code, but with a text that
// names this operation. The lock is left to failByLibrary, which holds it across both the
// recording and the completion.
void GetSymmetricKeyWork::acceptError(KclErrorData error) {
  // Not a band failure worth more than info: the band stays connected.
  const std::string description = Command::describeError(error.code);
  KELO_LOG(info) << "KCL ERROR (GetSymmetricKey):: work: " << workName() << " handle: " << error.handle
                 << ", code: " << error.code << " " << description;
  failByLibrary("GetSymmetricKeyWork Error:: " + description, error.code);
}

// ---- creating a TOTP scheme ----

CreateTOTPWork::CreateTOTPWork(std::shared_ptr<Controller> controller)
    : ConnectedWork(WorkItem::createTOTP, std::move(controller)) {}

bool CreateTOTPWork::isRequired() {
  KELO_RANKED_LOCK(mutex_, LockRank::work, "");
  if (!device_) return false;
  if (device_->hasTOTP()) return notRequired(errorText(ErrorText::totpPresent));
  return true;
}

bool CreateTOTPWork::start() {
  KELO_RANKED_LOCK(mutex_, LockRank::work, "");
  const auto controller = controllerAs<CreateTOTPController>();
  if (!controller || !device_) return false;
  const int handle = device_->getHandle();
  KELO_LOG(info) << "CreateTOTPWork:: create TOTP, handle: " << bandText();
  std::string text = controller->getKey();
  std::uint8_t key[kKeyBufferBytes] = {};
  // A key longer than the band takes is refused for its length, however long its text.
  const bool tooLong = static_cast<std::int64_t>((text.size() + 1) / 2) > kMaxKeyBytes;
  // Two hex digits make a byte and an odd digit counts as a whole one: 128 characters give (128 +
  // 1) / 2 = 64 and pass, 129 give 65 and are too long. A text that is too long is not converted;
  // its length of 0 selects totpKeyLength below. A negative length selects invalidHex.
  const std::int64_t length = tooLong ? 0 : Kelo::stringToBinary(text, key, sizeof key);
  Device::wipeBuffer(text.data(), text.size());
  // The band takes the length as one byte and at most 64 key bytes: anything else would make it
  // compute codes from another key. Refused before any band request: the work has ended.
  const ErrorMessage refusal = length < 0 ? errorText(ErrorText::invalidHex, {errorText(ErrorText::totpKey)})
                               : length == 0 ? errorText(ErrorText::totpKeyLength)
                                             : ErrorMessage();
  if (!refusal.empty()) {
    Device::wipeBuffer(key, sizeof key);
    fail(refusal, -1);
    return true;
  }
  KELO_LOG(info) << "kclCreateTotp() -- kcl call";
  const bool made =
      kclCreateTotp(handle, controller->isGuarded() ? 1 : 0, key, static_cast<int>(length)) == KCL_TRUE;
  // Wiped whether or not the request was taken, and over the whole buffer, not just the bytes in
  // use.
  Device::wipeBuffer(key, sizeof key);
  if (!made) KELO_LOG(warning) << "CreateTOTPWork:: balked, handle: " << bandText();
  return reportRequest(made);
}

void CreateTOTPWork::acceptCreatedTOTP(KclCreatedTotpData totp) {
  KELO_RANKED_LOCK(mutex_, LockRank::work, "");
  if (!device_) return;
  // The controller and the device both get the id before the completion releases them. A missing
  // controller does not keep the device from recording the key.
  if (const auto controller = controllerAs<CreateTOTPController>()) controller->setTotpId(totp.keyId);
  device_->setTOTP(totp.keyId);
  completedSuccessfullyAndWorkIsDeadOnReturn(true, false, true);
}

// ---- getting a TOTP value ----

GetTOTPWork::GetTOTPWork(std::shared_ptr<Controller> controller)
    : ConnectedWork(WorkItem::getTOTP, std::move(controller)) {}

bool GetTOTPWork::isRequired() {
  KELO_RANKED_LOCK(mutex_, LockRank::work, "");
  if (!device_) return false;
  // An empty id text stands for a device without a TOTP key.
  if (device_->getTOTPIdStr().empty()) return notRequired(errorText(ErrorText::totpMissing));
  return true;
}

bool GetTOTPWork::start() {
  KELO_RANKED_LOCK(mutex_, LockRank::work, "");
  if (!device_) return false;
  KELO_LOG(info) << "GetTOTPWork:: get TOTP, handle: " << bandText();
  std::uint8_t id[16] = {};
  // The device gives the id as text and the request takes raw bytes: 32 hex digits fill the 16.
  Kelo::stringToBinary(device_->getTOTPIdStr(), id, sizeof id);
  KELO_LOG(info) << "kclGetTotp() -- kcl call";
  const bool made = kclGetTotp(device_->getHandle(), id) == KCL_TRUE;
  if (!made) KELO_LOG(warning) << "GetTOTPWork:: balked, handle: " << bandText();
  return reportRequest(made);
}

void GetTOTPWork::acceptGotTOTP(KclGotTotpData totp) {
  KELO_RANKED_LOCK(mutex_, LockRank::work, "");
  if (const auto controller = controllerAs<GetTOTPController>()) controller->setTotp(totp.value);
  completedSuccessfullyAndWorkIsDeadOnReturn(true, false, true);
}

}  // namespace kelo
