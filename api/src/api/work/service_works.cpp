/*
 * Carries out three small requests to a connected band: reading its firmware version, giving it a
 * positive or negative notification, and fetching a pseudo-random value. In each, start() sends
 * one KCL request and an accept callback ends the work. The firmware work has a further step: it
 * keeps the decoded version, disconnects the band, and stores the version on the device only when
 * the disconnection arrives. Its haveVersion_ flag tells the later callbacks whether a
 * disconnection or an error is the expected end or a failure.
 */
#include "api/work/service_works.h"

#include <cstdio>
#include <stdexcept>

#include "api/command/command.h"
#include "api/common/error_texts.h"
#include "api/common/lock.h"
#include "api/common/log.h"
#include "api/controller/service_controllers.h"
#include "api/device/device.h"

namespace kelo {

// ---- firmware version ----

GetFirmwareVersionWork::GetFirmwareVersionWork(std::shared_ptr<Controller> controller)
    : ConnectedWork(WorkItem::getFirmwareVersion, std::move(controller)) {}

// Reads bytes 0 to 6 and 10 to 13, so the buffer needs at least 14 bytes. The numbers are
// big-endian: 01 02 03 04 gives 0x01020304, or 16909060. A four-byte value whose first byte is
// 0x80 or more comes out negative; the three-byte one cannot.
FirmwareVersion GetFirmwareVersionWork::decode(const std::uint8_t* b) {
  auto bigEndian = [b](int first, int count) {
    std::uint32_t value = 0;
    for (int i = 0; i < count; ++i) value = value << 8 | b[first + i];
    return static_cast<std::int32_t>(value);
  };
  char text[16];
  // The parts are hexadecimal, and the first is padded with a space, not a zero: bytes 01 02 0a
  // give " 1.02.0a". The longest text is 8 characters, well within the buffer.
  std::snprintf(text, sizeof text, "%2x.%02x.%02x", b[0], b[1], b[2]);
  return FirmwareVersion{text, bigEndian(0, 4), bigEndian(4, 3), bigEndian(10, 4)};
}

// A band discovered unprovisioned holds this work back; having no device does not, and is left to
// isRequired and start to turn down.
bool GetFirmwareVersionWork::isReady() {
  KELO_RANKED_LOCK(mutex_, LockRank::work, "");
  return !(device_ && device_->isDiscoveredUnprovisioned());
}

bool GetFirmwareVersionWork::isRequired() {
  KELO_RANKED_LOCK(mutex_, LockRank::work, "");
  if (!device_) return false;
  // A version already on the device makes the work needless, and notRequired is given the text
  // that says why. A missing device, above, gives no such reason.
  if (device_->hasFirmwareVersion()) return notRequired(unreachedText(ErrorText::firmwarePresent));
  return true;
}

bool GetFirmwareVersionWork::start() {
  KELO_RANKED_LOCK(mutex_, LockRank::work, "");
  if (!device_) return false;
  KELO_LOG(info) << "request firmware version: handle: " << bandText();
  KELO_LOG(info) << "kclGetFirmwareVersion() -- kcl call";
  const bool made = kclGetFirmwareVersion(device_->getHandle()) == KCL_TRUE;
  if (!made) KELO_LOG(warning) << "kclGetFirmwareVersion balked";
  return reportRequest(made);
}

void GetFirmwareVersionWork::acceptFirmwareVersion(KclFirmwareVersionData version) {
  KELO_RANKED_LOCK(mutex_, LockRank::work, "");
  if (!device_) return;
  version_ = decode(version.version);
  // Set after version_ is filled and before the disconnect request, because acceptDisconnection
  // and acceptError read it without the lock. Set any later, the disconnection asked for below
  // could be taken for a lost band.
  haveVersion_.store(true);
  // The version is stored once the band is disconnected.
  KELO_LOG(info) << "kclDisconnect() -- kcl call";
  if (kclDisconnect(device_->getHandle()) == KCL_FALSE) {
    KELO_LOG(error) << "Disconnect after obtaining firmware version balked";
    fail(unreachedText(ErrorText::firmwareDisconnectBalked), -1);
  }
}

// A disconnection before the version arrived is a failure; afterwards it is the awaited last step,
// which stores the version and completes the work.
void GetFirmwareVersionWork::acceptDisconnection(int /*handle*/) {
  if (!haveVersion_.load()) {
    KELO_LOG(error) << "Unable to get firmware version";
    fail(unreachedText(ErrorText::firmwareUnavailable), -1);
    return;
  }
  KELO_RANKED_LOCK(mutex_, LockRank::work, "");
  if (!device_) return;
  KELO_LOG(info) << "Properly disconnected, Firmware version: " << version_.version
                 << ", handle: " << bandText();
  device_->setFirmwareVersion(version_.version, version_.basicVersionCode, version_.imageCompatibilityCode,
                              version_.kelobandVersion);
  completedSuccessfullyAndWorkIsDeadOnReturn(true, false, true);
}

// Once the version is here, an error of whatever code is only logged and the work goes on waiting
// for its disconnection. Before that, the error disconnects the band and fails the work.
void GetFirmwareVersionWork::acceptError(KclErrorData error) {
  const std::string description = Command::describeError(error.code);
  if (haveVersion_.load()) {
    // The echo of the disconnection asked for: the disconnection itself ends the work.
    KELO_LOG(info) << "EXPECTED KCL ERROR (firmware):: work: " << workName() << " handle: " << error.handle
                   << ", code: " << error.code << " " << description;
    return;
  }
  KELO_LOG(error) << "KCL ERROR (firmware):: work: " << workName() << " handle: " << error.handle
                  << ", code: " << error.code << " " << description;
  KELO_RANKED_LOCK(mutex_, LockRank::work, "");
  if (device_) {
    KELO_LOG(info) << "kclDisconnect() -- kcl call";
    // The result is not looked at, since the work fails with the library's error either way.
    kclDisconnect(device_->getHandle());
  }
  failByLibrary("KCL Error (firmware):: " + description, error.code);
}

// ---- notification ----

NotifyDeviceWork::NotifyDeviceWork(std::shared_ptr<Controller> controller)
    : ConnectedWork(WorkItem::notifyDevice, std::move(controller)) {}

bool NotifyDeviceWork::start() {
  KELO_RANKED_LOCK(mutex_, LockRank::work, "");
  const auto controller = controllerAs<NotifyDeviceController>();
  if (!controller || !device_) return false;
  int value = 0;
  // The band is sent 1 for positive and 0 for negative. Another value throws before a request is
  // made, so it never reaches the band as one of these two.
  switch (controller->getNotification()) {
    case DeviceNotification::positive:
      KELO_LOG(info) << "notify positive, handle: " << bandText();
      value = 1;
      break;
    case DeviceNotification::negative:
      KELO_LOG(info) << "notify negative, handle: " << bandText();
      value = 0;
      break;
    default:
      KELO_LOG(fatal) << "runtime error";
      throw std::runtime_error("Unexpected DeviceNotification");
  }
  KELO_LOG(info) << "kclNotify() -- kcl call";
  return reportRequest(kclNotify(device_->getHandle(), value) == KCL_TRUE);
}

// The notification is read again only to word the log; the work completes successfully even when
// the controller is gone.
void NotifyDeviceWork::acceptNotified(int /*handle*/) {
  KELO_RANKED_LOCK(mutex_, LockRank::work, "");
  if (const auto controller = controllerAs<NotifyDeviceController>()) {
    switch (controller->getNotification()) {
      case DeviceNotification::positive:
        KELO_LOG(info) << "positive notification completed, handle: " << bandText();
        break;
      case DeviceNotification::negative:
        KELO_LOG(info) << "negative notification completed, handle: " << bandText();
        break;
    }
  }
  completedSuccessfullyAndWorkIsDeadOnReturn(true, false, true);
}

// ---- pseudo-random value ----

GetPseudoRandomValueWork::GetPseudoRandomValueWork(std::shared_ptr<Controller> controller)
    : ConnectedWork(WorkItem::getPseudoRandomValue, std::move(controller)) {}

bool GetPseudoRandomValueWork::start() {
  KELO_RANKED_LOCK(mutex_, LockRank::work, "");
  if (!device_) return false;
  KELO_LOG(info) << "request pseudo random number, handle: " << bandText();
  KELO_LOG(info) << "kclPrg() -- kcl call, handle: " << bandText();
  return reportRequest(kclPrg(device_->getHandle()) == KCL_TRUE);
}

void GetPseudoRandomValueWork::acceptPrg(KclPrgData prg) {
  KELO_RANKED_LOCK(mutex_, LockRank::work, "");
  // The controller takes the value before the buffer is wiped below; the other way round it would
  // get the wiped bytes.
  if (const auto controller = controllerAs<PseudoRandomValueController>()) controller->setNumber(prg.value);
  // The value itself is the KEA's: never logged.
  KELO_LOG(info) << "pseudo random number generated:: handle: " << bandText()
                 << ", the prn:: " << sizeof prg.value << " bytes";
  // The structure was passed by value, so this clears the copy belonging to this call, and does so
  // before the completion.
  Device::wipeBuffer(&prg, sizeof prg);
  completedSuccessfullyAndWorkIsDeadOnReturn(true, false, true);
}

}  // namespace kelo
