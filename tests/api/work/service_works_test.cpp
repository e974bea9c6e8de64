// The band service works through their controllers on the fake library: a positive or negative
// notification, a pseudo-random value, and the firmware version kept behind the database's switch.
#include "api/work/service_works.h"

#include <gtest/gtest.h>

#include "api/controller/controllers.h"
#include "api/device-manager/device_manager.h"
#include "log_capture.h"
#include "operation_harness.h"

namespace {

using namespace kapi_test;
using kelo::DeviceNotification;
using kelo::WorkOutcome;

// The notification is captured by value in both lambdas, so it is still there when run is called
// long after this function has returned. The setup lambda passes it to the API object, and the
// expected call below has to match what the controller makes of it.
Operation buzz(DeviceNotification notification) {
  Operation op;
  op.workName = "notifyDevice";
  op.run = [notification](std::string pid) {
    return kelo::NotifyDeviceController::run(pid, [notification](std::shared_ptr<kelo::NotifyDeviceAPI> api) {
      api->setNotification(notification);
      return true;
    });
  };
  // Positive is expected as 1 and any other value as 0.
  op.launch = {call("kclNotify", {kBand, notification == DeviceNotification::positive ? 1 : 0})};
  op.answer = {bandEvent(KCL_EVENT_NOTIFIED)};
  return op;
}

// One value shared by the answer that fills the event, the check that reads it back and the log
// test that searches for it, so the three cannot drift apart.
const Bytes kRandom = bytesFrom(0xa0, 16);

Operation pseudoRandom() {
  Operation op;
  op.workName = "getPseudoRandomValue";
  op.run = [](std::string pid) { return kelo::PseudoRandomValueController::run(pid); };
  op.launch = {call("kclPrg", {kBand})};
  op.answer = {
      bandEvent(KCL_EVENT_PRG, [](KclEvent& e) { std::copy(kRandom.begin(), kRandom.end(), e.prg.value); })};
  op.check = [](kelo::Controller& controller, kelo::Device&) {
    // A cast to a reference throws std::bad_cast if run produced another kind of controller, so
    // the check cannot go on with the wrong type.
    auto& random = dynamic_cast<kelo::PseudoRandomValueController&>(controller);
    EXPECT_EQ(random.numberAsString(), hexOf(kRandom));
    // getNumber takes a bare pointer and no length, so the buffer must have its 16 bytes before
    // the call.
    Bytes number(16);
    random.getNumber(number.data());
    EXPECT_EQ(number, kRandom);
  };
  return op;
}

// Version bytes 01 02 03 04, image 05 06 07, band version 00 00 01 2c.
KclEvent firmwareEvent() {
  // Only 14 of the 20 bytes are listed and the language zeroes the rest. Bytes 0 to 3 hold the
  // version, 4 to 6 the image code and 10 to 13 the band version, high byte first; 7 to 9 take no
  // part in the expected results.
  return bandEvent(KCL_EVENT_FIRMWARE_VERSION, [](KclEvent& e) {
    const std::uint8_t bytes[20] = {1, 2, 3, 4, 5, 6, 7, 0, 0, 0, 0, 0, 1, 0x2c};
    std::copy(bytes, bytes + 20, e.firmwareVersion.version);
  });
}

Operation firmware() {
  Operation op;
  op.workName = "getFirmwareVersion";
  op.run = [](std::string pid) { return kelo::GetFirmwareVersionController::run(pid); };
  op.launch = {call("kclGetFirmwareVersion", {kBand})};
  // The order counts: the version event makes the work ask for a disconnection, which is the
  // follow-up call below, and the disconnection event then ends the operation.
  op.answer = {firmwareEvent(), fake_kcl::event(KCL_EVENT_DISCONNECTION, kBand)};
  op.followUps = {call("kclDisconnect", {kBand})};
  op.check = [](kelo::Controller&, kelo::Device& band) {
    const auto version = band.getFirmwareVersion();
    // The text is built from the first three bytes in hex. The first is padded with a space and
    // the others with a zero, so 1, 2, 3 gives " 1.02.03"; the fourth byte shows up only in
    // basicVersionCode.
    EXPECT_EQ(version.version, " 1.02.03");
    EXPECT_EQ(version.basicVersionCode, 0x01020304);
    EXPECT_EQ(version.imageCompatibilityCode, 0x050607);
    // 0x012c is 256 + 44 = 300.
    EXPECT_EQ(version.kelobandVersion, 300);
    // The row with a late error uses this check too, so that error must not lead to a second
    // report.
    EXPECT_EQ(fake_ddb::firmwareReports().size(), 1u);
  };
  return op;
}

TEST(ServiceWorks, EachOperationOnTheFakeLibrary) {
  RuntimeHarness harness;
  std::vector<Row> rows;
  // Both kinds get the full set of standard rows because the library argument differs, 1 for
  // positive and 0 for negative.
  for (const auto notification : {DeviceNotification::positive, DeviceNotification::negative})
    for (auto& row : standardRows(buzz(notification))) rows.push_back(row);
  for (auto& row : standardRows(pseudoRandom())) rows.push_back(row);

  // A notification kind outside the two: the launch fails, nothing reaches the band.
  Row unknownKind{"buzz of kind 2", buzz(static_cast<DeviceNotification>(2))};
  unknownKind.outcome = WorkOutcome::failed;
  unknownKind.errors = {{-1, "Launch Failed:: Unexpected DeviceNotification"}};
  rows.push_back(unknownKind);

  // The changes below pick rows by index, so they rely on the order in which standardRows returns
  // its scenarios. If that order changes, the expectations land on the wrong rows.
  auto firmwareRows = standardRows(firmware());
  firmwareRows[0].tracking =
      std::vector<std::string>{"Kelo Band request made"};  // the disconnection reports none
  const std::string busy = kelo::Command::errorDescription(KCL_ERROR_BUSY);
  firmwareRows[1].errors = {{KCL_ERROR_BUSY, "KCL Error (firmware):: " + busy}};
  firmwareRows[1].calls.push_back(call("kclDisconnect", {kBand}));  // after an error the band is let go
  firmwareRows[4].errors = {{-1, "Unable to get firmware version"}};
  for (auto& row : firmwareRows) rows.push_back(row);

  // An error after the version is the echo of the disconnection asked for.
  Row echo{"firmware: error after the version",
           firmware(),
           Scenario::answers,
           {firmwareEvent(), bandError(KCL_ERROR_BUSY), fake_kcl::event(KCL_EVENT_DISCONNECTION, kBand)},
           {call("kclGetFirmwareVersion", {kBand}), call("kclDisconnect", {kBand})}};
  // The success check applies unchanged: the version must be stored although a busy error came
  // after it. The row also expects a single kclDisconnect, so the late error must not cause
  // another.
  echo.check = firmware().check;
  rows.push_back(echo);

  Row refusedDisconnect{"firmware: disconnection refused",
                        firmware(),
                        Scenario::answers,
                        {firmwareEvent()},
                        {call("kclGetFirmwareVersion", {kBand}), call("kclDisconnect", {kBand})},
                        WorkOutcome::failed,
                        {{-1, "Disconnect after obtaining firmware version balked"}}};
  // The refusal is queued before the operation runs, so it is in place when the work asks for the
  // disconnection.
  refusedDisconnect.op.prepare = [](kelo::Device&) { fake_kcl::queueResult("kclDisconnect", KCL_FALSE); };
  // The version did arrive, but a work that fails must not leave it on the band.
  refusedDisconnect.check = [](kelo::Controller&, kelo::Device& band) {
    EXPECT_FALSE(band.hasFirmwareVersion());
  };
  rows.push_back(refusedDisconnect);

  Row known{"firmware already known",
            firmware(),
            Scenario::answers,
            {},
            {},
            WorkOutcome::refused,
            {{-1, "Firmware version is already established"}}};
  // The version numbers are arbitrary; it is enough that the band already has a version. The row's
  // empty call list shows that the refusal comes before any library request.
  known.op.prepare = [](kelo::Device& band) { band.setFirmwareVersion(" 1.00.00", 1, 0, 0); };
  rows.push_back(known);

  for (const auto& row : rows) runRow(row);
}

TEST(ServiceWorks, ThePseudoRandomValueNeverReachesTheLog) {
  RuntimeHarness harness;
  LogCapture log;
  // Row 0 is the scenario in which the value really arrives, which is the one where it could be
  // logged.
  runRow(standardRows(pseudoRandom())[0]);
  EXPECT_EQ(log.count(hexOf(kRandom)), 0);
  // This line must be present, or the zero count above could simply mean that nothing was
  // captured.
  EXPECT_EQ(log.count("the prn:: 16 bytes"), 1);
}

TEST(ServiceWorks, FirmwareVersionDecoding) {
  // Bytes left out of a case are zero. The second case puts 9s in bytes 7 to 9 to show that they
  // are ignored, and its image code stays positive because it has only three bytes. In the third,
  // four ff bytes fill the signed 32-bit code and give -1.
  const struct {
    std::uint8_t bytes[20];
    const char* text;
    std::int32_t basic, image, band;
  } cases[] = {
      {{0x12, 0x0a, 0x05}, "12.0a.05", 0x120a0500, 0, 0},
      {{1, 2, 3, 0, 0xff, 0xfe, 0xfd, 9, 9, 9, 0, 0, 1, 0x2c}, " 1.02.03", 0x01020300, 0xfffefd, 300},
      {{0xff, 0xff, 0xff, 0xff}, "ff.ff.ff", -1, 0, 0},
  };
  for (const auto& c : cases) {
    const auto version = kelo::GetFirmwareVersionWork::decode(c.bytes);
    EXPECT_EQ(version.version, c.text);
    EXPECT_EQ(version.basicVersionCode, c.basic) << c.text;
    EXPECT_EQ(version.imageCompatibilityCode, c.image) << c.text;
    EXPECT_EQ(version.kelobandVersion, c.band) << c.text;
  }
}

TEST(ServiceWorks, TheFirmwareWorkStaysOffAndIsBoundedWhenStarted) {
  // Checked by the compiler: turning the switch on stops the build here, so the expectations of
  // this test have to be looked at again.
  static_assert(!kelo::DeviceManager::firmwareVersionSwitch());
  RuntimeHarness harness;
  // Installed before the controller is made, so that no time passes between the setting of the
  // deadline and the comparison below, which is exact.
  ManualClock clock;
  // Made by a band for its own handle: the default time-out bounds a wait for a disconnection
  // that may never come.
  const auto controller = kelo::GetFirmwareVersionController::run(7);
  EXPECT_EQ(controller->getOutcome(), WorkOutcome::refused);  // no band 7 here
  EXPECT_EQ(controller->getDeadline(), kelo::clock::steadyMs() + kelo::Controller::kDefaultTimeoutMs);
  EXPECT_EQ(controller->kindName(), "getFirmwareVersion");
}

}  // namespace
