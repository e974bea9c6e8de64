// Command: the dispatch of every event type, the callback's gate, the error texts, the completion
// state across threads.
#include "api/command/command.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api/command/acceptor.h"
#include "fake_kcl.h"
#include "log_capture.h"

namespace {

using kelo::Command;

// Records which slot ran and the values it was given.
class Recorder : public kelo::SilentAcceptor {
 public:
  // Grows with every call, so a slot that runs twice shows up as two entries.
  std::vector<std::string> slots;
  // Holds the arguments of the latest call only, since each add replaces it.
  std::vector<int> values;
  void acceptInit(bool success) override { add("init", success); }
  void acceptDiscovered(int handle, int rssi) override { add("discovered", handle, rssi); }
  // The LEDs arrive as a bare pointer, and five elements are read from it.
  void acceptAgreement(int handle, const std::int32_t* leds) override {
    add("agreement", handle, leds[0], leds[1], leds[2], leds[3], leds[4]);
  }
  void acceptDisconnection(int handle) override { add("disconnection", handle); }
  // Samples the first id byte and the last address byte, so a shifted or shortened payload copy
  // changes the recorded values.
  void acceptProvision(int handle, kclFindTarget p) override { add("provision", handle, p.provisionId[0], p.address[31]); }
  void acceptAny(KclEvent e) override { add("any", e.type); }
  void acceptError(kelo::KclErrorData e) override { add("error", e.code, e.handle); }
  void acceptFind(KclFindData f) override { add("find", f.handle, f.strong); }
  void acceptDetection(KclDetectionData d) override { add("detection", d.handle); }
  void acceptValidation(KclValidationData v) override {
    add("validation", v.handle, v.provisionId[0], v.provisionId[15]);
  }
  void acceptECGStart(int h) override { add("ecg-start", h); }
  void acceptECG(kelo::KclEcgData e) override { add("ecg", e.handle); }
  void acceptECGStop(int h) override { add("ecg-stop", h); }
  // Takes the last of the 64 key bytes, which a truncated copy would miss.
  void acceptVk(kelo::KclVkData v) override { add("vk", v.handle, v.key[63]); }
  void acceptSig(kelo::KclSigData s) override { add("sig", s.handle); }
  void acceptRoamingAuthVk(kelo::KclGlobalVkData v) override { add("roaming-vk", v.handle); }
  void acceptRoamingAuthSig(kelo::KclGlobalSigData s) override { add("roaming-sig", s.handle, s.keyId[15]); }
  void acceptCreatedSk(kelo::KclCreatedSkData s) override { add("created-sk", s.handle); }
  void acceptGotSk(kelo::KclGotSkData s) override { add("got-sk", s.handle); }
  void acceptCreatedTOTP(kelo::KclCreatedTotpData t) override { add("created-totp", t.handle); }
  void acceptGotTOTP(kelo::KclGotTotpData t) override { add("got-totp", t.handle, static_cast<int>(t.value)); }
  void acceptPrg(kelo::KclPrgData p) override { add("prg", p.handle); }
  void acceptRSSI(kelo::KclRssiData r) override { add("rssi", r.handle, r.rssi); }
  void acceptFirmwareVersion(kelo::KclFirmwareVersionData f) override { add("firmware", f.handle); }
  void acceptNotified(int h) override { add("notified", h); }
  void acceptDeletedGK(int h) override { add("deleted-gk", h); }
  void acceptNonce(kelo::KclNonceData n) override { add("nonce", n.handle); }
  void acceptCDFRegistered(kelo::KclCdfRegisteredData c) override { add("cdf-registered", c.handle, c.keyB[31]); }
  void acceptCDFRevoked(int h) override { add("cdf-revoked", h); }
  void acceptCDFAuthenticated(kelo::KclCdfAuthenticatedData c) override { add("cdf-authenticated", c.handle); }

 private:
  // Accepts any mix of arguments and casts each to int, which lets bool, byte and integer payloads
  // share one vector for comparison.
  template <typename... V>
  void add(const char* slot, V... v) {
    slots.push_back(slot);
    values = {static_cast<int>(v)...};
  }
};

class TestCommand : public Command {
 public:
  std::string commandName() const override { return "test"; }
};

// Resets the fake library before and after each test, so state or pending codes from one test
// cannot reach the next. The command is left inactive, which matters to the callback test but not
// to direct accept calls.
struct Fixture : ::testing::Test {
  TestCommand command;
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
  void SetUp() override {
    fake_kcl::reset();
    command.setAcceptor(recorder);
  }
  void TearDown() override { fake_kcl::reset(); }
};

using CommandDispatch = Fixture;

// STOPPED and ERROR share the error slot; the other types in the table each have their own.
// Comparing against a one-element list catches a missing call, a wrong slot and a repeated call
// alike.
TEST_F(CommandDispatch, EachEventTypeReachesItsSlotOnce) {
  const std::vector<std::pair<int, const char*>> table = {
      {KCL_EVENT_ANY, "any"},
      {KCL_EVENT_INIT, "init"},
      {KCL_EVENT_STOPPED, "error"},
      {KCL_EVENT_ERROR, "error"},
      {KCL_EVENT_DISCOVERY, "discovered"},
      {KCL_EVENT_FIND, "find"},
      {KCL_EVENT_DETECTION, "detection"},
      {KCL_EVENT_AGREEMENT, "agreement"},
      {KCL_EVENT_PROVISION, "provision"},
      {KCL_EVENT_VALIDATION, "validation"},
      {KCL_EVENT_DISCONNECTION, "disconnection"},
      {KCL_EVENT_ECG_START, "ecg-start"},
      {KCL_EVENT_ECG, "ecg"},
      {KCL_EVENT_ECG_STOP, "ecg-stop"},
      {KCL_EVENT_VK, "vk"},
      {KCL_EVENT_SIG, "sig"},
      {KCL_EVENT_GLOBAL_VK, "roaming-vk"},
      {KCL_EVENT_NONCE, "nonce"},
      {KCL_EVENT_GLOBAL_SIG, "roaming-sig"},
      {KCL_EVENT_CREATED_SK, "created-sk"},
      {KCL_EVENT_GOT_SK, "got-sk"},
      {KCL_EVENT_CREATED_TOTP, "created-totp"},
      {KCL_EVENT_GOT_TOTP, "got-totp"},
      {KCL_EVENT_DELETED_GK, "deleted-gk"},
      {KCL_EVENT_PRG, "prg"},
      {KCL_EVENT_CDF_REGISTERED, "cdf-registered"},
      {KCL_EVENT_CDF_UNREGISTERED, "cdf-revoked"},
      {KCL_EVENT_CDF_AUTHENTICATED, "cdf-authenticated"},
      {KCL_EVENT_RSSI, "rssi"},
      {KCL_EVENT_FIRMWARE_VERSION, "firmware"},
      {KCL_EVENT_NOTIFIED, "notified"},
  };
  for (const auto& [type, slot] : table) {
    // Without clearing, the slots of earlier events would pile up and the comparison would fail
    // from the second row on.
    recorder->slots.clear();
    command.accept(fake_kcl::event(type, 5), "test");
    ASSERT_EQ(recorder->slots, std::vector<std::string>{slot}) << type;
  }
}

TEST_F(CommandDispatch, PayloadsAreReadFromTheirPlaces) {
  command.accept(fake_kcl::event(KCL_EVENT_INIT), "test");
  EXPECT_EQ(recorder->values, (std::vector<int>{1}));

  KclEvent stopped = fake_kcl::event(KCL_EVENT_STOPPED);
  // Fills the payload with a pattern to show that it is ignored: the expected code is the fixed
  // internal failure and the handle is -1, not values made of 0x7f bytes.
  std::memset(stopped.raw, 0x7f, sizeof stopped.raw);
  command.accept(stopped, "test");
  EXPECT_EQ(recorder->values, (std::vector<int>{KCL_ERROR_INTERNAL_FAILURE, -1}));

  command.accept(fake_kcl::errorEvent(KCL_ERROR_TIMEOUT, 7), "test");
  EXPECT_EQ(recorder->values, (std::vector<int>{KCL_ERROR_TIMEOUT, 7}));

  KclEvent discovery = fake_kcl::event(KCL_EVENT_DISCOVERY, 2);
  // A negative value checks that the sign survives on the way to the slot.
  discovery.discovery.rssi = -60;
  command.accept(discovery, "test");
  EXPECT_EQ(recorder->values, (std::vector<int>{2, -60}));

  KclEvent agreement = fake_kcl::event(KCL_EVENT_AGREEMENT, 3);
  const int leds[5] = {1, 0, 1, 1, 0};
  std::memcpy(agreement.agreement.leds, leds, sizeof leds);
  command.accept(agreement, "test");
  // The handle comes first, then the five LEDs in payload order.
  EXPECT_EQ(recorder->values, (std::vector<int>{3, 1, 0, 1, 1, 0}));

  KclEvent provision = fake_kcl::event(KCL_EVENT_PROVISION, 4);
  // A byte above 0x7f also checks signedness: 0xa1 must arrive as 161, where a signed char would
  // give -95.
  provision.provision.provisionId[0] = 0xa1;  // byte 12
  provision.provision.address[31] = 0x5c;     // byte 75
  command.accept(provision, "test");
  EXPECT_EQ(recorder->values, (std::vector<int>{4, 0xa1, 0x5c}));

  KclEvent validation = fake_kcl::event(KCL_EVENT_VALIDATION, 5);
  // The first and last id bytes mark both ends of the 16-byte field, bytes 12 to 27 of the event.
  validation.validation.provisionId[0] = 0xb2;   // byte 12
  validation.validation.provisionId[15] = 0x4d;  // byte 27
  command.accept(validation, "test");
  EXPECT_EQ(recorder->values, (std::vector<int>{5, 0xb2, 0x4d}));

  KclEvent totp = fake_kcl::event(KCL_EVENT_GOT_TOTP, 6);
  // Too large for 16 bits, so a narrowed code would not compare equal.
  totp.gotTotp.value = 123456;
  command.accept(totp, "test");
  EXPECT_EQ(recorder->values, (std::vector<int>{6, 123456}));

  KclEvent cdf = fake_kcl::event(KCL_EVENT_CDF_REGISTERED, 8);
  cdf.cdfRegistered.keyB[31] = 0x33;
  command.accept(cdf, "test");
  EXPECT_EQ(recorder->values, (std::vector<int>{8, 0x33}));
}

TEST_F(CommandDispatch, UnhandledAndUnknownTypes) {
  kapi_test::LogCapture log;
  // These types are recognised but have no slot: each leaves one warning with its number and calls
  // nothing on the acceptor.
  for (int type : {16, 20, 24, 34, 37}) command.accept(fake_kcl::event(type, 1), "test");
  EXPECT_TRUE(recorder->slots.empty());
  EXPECT_EQ(log.count("UNHANDLED EVENT: "), 5);
  EXPECT_EQ(log.count("UNHANDLED EVENT: 34"), 1);
  EXPECT_EQ(log.matching("UNHANDLED EVENT: 16")[0].severity, kelo::log::Severity::warning);

  // Drops the five warnings, so the empty-log check below covers the second group alone.
  log.clear();
  // These are ignored without a log line, including numbers outside the known range. The casts to
  // int give the list a single element type, which the range-based loop needs to deduce it.
  for (int type : {int(KCL_EVENT_RESUMED), int(KCL_EVENT_SCAN), 46, 1000, -1}) command.accept(fake_kcl::event(type), "test");
  EXPECT_TRUE(recorder->slots.empty());
  EXPECT_TRUE(log.records().empty());
}

// A command with no acceptor set neither crashes nor throws; it prints the numeric type, which is
// 7 for a find event.
TEST_F(CommandDispatch, WithoutAnAcceptorTheEventIsDroppedWithALineOnStandardOutput) {
  TestCommand bare;
  testing::internal::CaptureStdout();
  bare.accept(fake_kcl::event(KCL_EVENT_FIND, 1), "test");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "No acceptor, ignoring event: 7\n");
}

// Goes through the static callback, where the active flag is checked; accept itself runs on an
// inactive command, as the other dispatch tests show.
TEST_F(CommandDispatch, TheCallbackPassesEventsOnlyWhileActiveAndLetsNoExceptionOut) {
  kapi_test::LogCapture log;
  KclEvent find = fake_kcl::event(KCL_EVENT_FIND, 1);
  // The user data is how the static callback finds its way back to this command. Still inactive,
  // it logs the event by name and does not reach the recorder.
  Command::callback(&find, command.callbackUserData());
  EXPECT_TRUE(recorder->slots.empty());
  EXPECT_EQ(log.count("event rejected: KCL_EVENT_FIND"), 1);

  command.setActive(true);
  Command::callback(&find, command.callbackUserData());
  // One entry, not two: the event rejected earlier was dropped rather than queued for activation.
  EXPECT_EQ(recorder->slots, std::vector<std::string>{"find"});

  // Overrides just the find slot, so the exception starts inside the acceptor while the callback
  // is running.
  struct Thrower : kelo::SilentAcceptor {
    void acceptFind(KclFindData) override { throw std::runtime_error("boom"); }
  };
  command.setAcceptor(std::make_shared<Thrower>());
  EXPECT_NO_THROW(Command::callback(&find, command.callbackUserData()));
  // The exception is not lost silently: its message ends up in the log once.
  EXPECT_EQ(log.count("boom"), 1);
}

TEST(CommandErrors, DescriptionsAndTheirNonThrowingForm) {
  // Codes 3 and 4 deliberately compare equal here, so a text alone does not tell which of the two
  // occurred.
  EXPECT_EQ(Command::errorDescription(3), Command::errorDescription(4));
  // The texts a KEA reads in "errors" (the other tests build theirs from these codes' texts).
  const std::pair<int, const char*> texts[] = {
      {0, "No error, or no appropriate programmatic response."},
      {5, "A Kelo handle specified doesn't correspond to an existing Kelo."},
      {8, "A Kelo was busy so another procedure couldn't be done. Leave the Kelo alone, wait, and try again."},
      {13, "Catch-all for other failures on the Kelo that merit a retry."},
      {15, "An operation took longer than expected, so KCL terminated it."},
      {17, "Function not supported on this platform."},
  };
  for (const auto& [code, text] : texts) EXPECT_EQ(Command::errorDescription(code), text) << code;
  // The values just outside both ends of the valid range, 0 to 17.
  for (int bad : {18, -1}) {
    try {
      Command::errorDescription(bad);
      // Reached only if no exception was thrown, which would otherwise let the test pass
      // unnoticed.
      ADD_FAILURE() << bad;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "Unexpected KCL_ERROR");
    }
    // The same bad code must give a text here instead of an exception, so callers that cannot let
    // one escape have a form to use.
    EXPECT_EQ(Command::describeError(bad), "unknown error code " + std::to_string(bad));
  }
  EXPECT_EQ(Command::describeError(15), Command::errorDescription(15));
}

TEST(CommandErrors, RecordErrorCodeKeepsTheLastNonZeroCode) {
  fake_kcl::reset();
  fake_kcl::setState(KCL_STATE_RUNNING);
  TestCommand command;
  // Queues a single code: the first recordErrorCode takes it, and the second finds nothing
  // pending.
  fake_kcl::pushErrorCode(KCL_ERROR_BUSY);
  command.recordErrorCode();
  EXPECT_EQ(command.getErrorCode(), KCL_ERROR_BUSY);
  command.recordErrorCode();  // nothing pending: 0 from the library
  // The 0 from the second call must not overwrite the recorded code, or a late poll would erase
  // the cause of a failure.
  EXPECT_EQ(command.getErrorCode(), KCL_ERROR_BUSY);
  fake_kcl::reset();
}

// Runs a reader against two completions to check that the done flag never becomes visible ahead of
// its reason. If it did, the reader could see done together with "incomplete".
TEST(CommandCompletion, AThreadThatSeesDoneSeesTheOutcomeOfTheSameCall) {
  TestCommand command;
  EXPECT_FALSE(command.isDone());
  EXPECT_EQ(command.getReason(), "incomplete");
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop.load()) {
      if (command.isDone()) {
        const std::string reason = command.getReason();
        // Both texts are valid, because the second completion may land between the isDone and
        // getReason calls.
        EXPECT_TRUE(reason == "first" || reason == "second") << reason;
      }
    }
  });
  command.completed(false, "first");
  command.completed(true, "second");
  // Set after both completions, so the reader keeps polling while they happen. The reader uses
  // locals by reference, so it must be joined before they go out of scope.
  stop = true;
  reader.join();
  // A later completion replaces the earlier one: success and the reason both come from the second
  // call.
  EXPECT_TRUE(command.isDone());
  EXPECT_TRUE(command.isSuccessful());
  EXPECT_EQ(command.getReason(), "second");
}

}  // namespace
