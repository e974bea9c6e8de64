// Symmetric keys and TOTP through their controllers on the fake library; the fake band computes the
// TOTP value from the key bytes that reached it, checked against oathtool.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "api/controller/controllers.h"
#include "log_capture.h"
#include "operation_harness.h"
#include "tsl_band.h"

namespace {

using namespace kapi_test;
using kelo::WorkOutcome;

// The ids and the key start from different bytes, so a mix-up between them shows as a mismatch.
const Bytes kSymmetricId = bytesFrom(0x40, 16);
const Bytes kSymmetricKey = bytesFrom(0xd0, 16);
const Bytes kTotpId = bytesFrom(0x50, 16);

// The guarded flag goes two ways, into the API object and into the expected call as 1 or 0, so a
// flag lost on the way makes the calls differ.
Operation createSymmetric(bool guarded) {
  Operation op;
  op.workName = "createSymmetricKey";
  op.run = [guarded](std::string pid) {
    return kelo::CreateSymmetricKeyController::run(
        pid, [guarded](std::shared_ptr<kelo::CreateSymmetricKeyAPI> api) {
          api->setGuarded(guarded);
          return true;
        });
  };
  op.launch = {call("kclCreateSk", {kBand, guarded ? 1 : 0})};
  // The event carries both the id and the key. The check below looks only at the id kept on the
  // band; the key's value is checked by the get operation.
  op.answer = {bandEvent(KCL_EVENT_CREATED_SK, [](KclEvent& e) {
    std::copy(kSymmetricId.begin(), kSymmetricId.end(), e.createdSk.keyId);
    std::copy(kSymmetricKey.begin(), kSymmetricKey.end(), e.createdSk.key);
  })};
  op.check = [](kelo::Controller&, kelo::Device& band) {
    EXPECT_EQ(band.getSymmetricKeyIdString(), hexOf(kSymmetricId));
  };
  return op;
}

Operation getSymmetric() {
  Operation op;
  op.workName = "getSymmetricKey";
  // Fetching needs an id already on the band. The row without one clears this step and expects a
  // refusal.
  op.prepare = [](kelo::Device& band) { band.setSymmetricKeyInfo(kSymmetricId.data()); };
  op.run = [](std::string pid) { return kelo::GetSymmetricKeyController::run(pid); };
  op.launch = {call("kclGetSk", {kBand}, {kSymmetricId})};
  op.answer = {bandEvent(KCL_EVENT_GOT_SK, [](KclEvent& e) {
    std::copy(kSymmetricKey.begin(), kSymmetricKey.end(), e.gotSk.key);
  })};
  op.check = [](kelo::Controller& controller, kelo::Device&) {
    auto& api = dynamic_cast<kelo::GetSymmetricKeyController&>(controller);
    EXPECT_EQ(api.keyAsString(), hexOf(kSymmetricKey));
    // Both getters write through bare pointers, so the buffers are sized to 16 bytes beforehand.
    Bytes key(16), id(16);
    EXPECT_TRUE(api.getKey(key.data()));
    EXPECT_EQ(key, kSymmetricKey);
    // The answer event fills in only the key, so the id expected here is the one that prepare put
    // on the band.
    EXPECT_TRUE(api.getKeyId(id.data()));
    EXPECT_EQ(id, kSymmetricId);
    EXPECT_EQ(api.keyIdAsString(), hexOf(kSymmetricId));
  };
  return op;
}

Operation createTotp(std::string keyText, bool guarded = false) {
  Operation op;
  op.workName = "createTOTP";
  op.run = [keyText, guarded](std::string pid) {
    return kelo::CreateTOTPController::run(pid, [keyText, guarded](std::shared_ptr<kelo::CreateTOTPAPI> api) {
      api->setKey(keyText);
      api->setGuarded(guarded);
      return true;
    });
  };
  // The library call is expected to carry the whole 64-byte buffer with the real length as a
  // separate number, so the unused tail has to be zero here too.
  Bytes key(64, 0);
  // For 40 hex digits the length is 20, and the expected call has 20 as its third number. For the
  // keys that are refused the result has no effect, because their rows list no calls.
  const auto length = kelo::Kelo::stringToBinary(keyText, key.data(), key.size());
  op.launch = {call("kclCreateTotp", {kBand, guarded ? 1 : 0, length}, {key})};
  op.answer = {bandEvent(KCL_EVENT_CREATED_TOTP, [](KclEvent& e) {
    std::copy(kTotpId.begin(), kTotpId.end(), e.createdTotp.keyId);
  })};
  op.check = [](kelo::Controller& controller, kelo::Device& band) {
    // The new id must show up in two places, on the controller for the caller and on the band for
    // a later getTOTP.
    EXPECT_EQ(dynamic_cast<kelo::CreateTOTPController&>(controller).getTotpId(), hexOf(kTotpId));
    EXPECT_EQ(band.getTOTPIdStr(), hexOf(kTotpId));
  };
  return op;
}

Operation getTotp() {
  Operation op;
  op.workName = "getTOTP";
  // getTOTP is refused when the band has no TOTP id, and the same id must then appear in the
  // library call.
  op.prepare = [](kelo::Device& band) { band.setTOTP(kTotpId.data()); };
  op.run = [](std::string pid) { return kelo::GetTOTPController::run(pid, nullptr); };
  op.launch = {call("kclGetTotp", {kBand}, {kTotpId})};
  op.answer = {bandEvent(KCL_EVENT_GOT_TOTP, [](KclEvent& e) { e.gotTotp.value = 123456; })};
  op.check = [](kelo::Controller& controller, kelo::Device&) {
    EXPECT_EQ(dynamic_cast<kelo::GetTOTPController&>(controller).getTotp(), 123456u);
  };
  return op;
}

TEST(SymmetricKeyTotpWorks, EachOperationOnTheFakeLibrary) {
  RuntimeHarness harness;
  std::vector<Row> rows;
  // Runs the standard rows for both flag values, since each expects a different call argument.
  for (const bool guarded : {false, true})
    for (auto& row : standardRows(createSymmetric(guarded))) rows.push_back(row);
  auto getRows = standardRows(getSymmetric());
  // This work puts its own prefix before the library's error text, so the standard expectation for
  // the busy error is replaced.
  getRows[1].errors = {
      {KCL_ERROR_BUSY, "GetSymmetricKeyWork Error:: " + kelo::Command::errorDescription(KCL_ERROR_BUSY)}};
  for (auto& row : getRows) rows.push_back(row);
  const std::string key20 = hexOf(bytesFrom(0x31, 20));  // 20 bytes: 44 zero bytes follow
  for (auto& row : standardRows(createTotp(key20, true))) rows.push_back(row);
  // 64 bytes fill the buffer and leave no zero tail. Only the success row is added, as the 20-byte
  // key above already goes through the other scenarios.
  rows.push_back(standardRows(createTotp(hexOf(bytesFrom(1, 64))))[0]);  // the longest key
  for (auto& row : standardRows(getTotp())) rows.push_back(row);

  Row second{"second symmetric key",
             createSymmetric(false),
             Scenario::answers,
             {},
             {},
             WorkOutcome::refused,
             {{-1, "symmetric keys are already present"}}};
  // An id on the band is enough for the refusal. No events are played and no calls expected, so
  // the library must not be asked.
  second.op.prepare = [](kelo::Device& band) { band.setSymmetricKeyInfo(kSymmetricId.data()); };
  rows.push_back(second);
  Row noKey{"no symmetric key",
            getSymmetric(),
            Scenario::answers,
            {},
            {},
            WorkOutcome::refused,
            {{-1, "must create the symmetric key first"}}};
  // getSymmetric sets a prepare step that stores an id; unless it is cleared, the operation would
  // find that id and go ahead.
  noKey.op.prepare = nullptr;
  rows.push_back(noKey);
  Row secondTotp{"second TOTP",
                 createTotp(key20),
                 Scenario::answers,
                 {},
                 {},
                 WorkOutcome::refused,
                 {{-1, "TOTP is already established"}}};
  // The key itself is valid, so the refusal can come only from the TOTP id set here.
  secondTotp.op.prepare = [](kelo::Device& band) { band.setTOTP(kTotpId.data()); };
  rows.push_back(secondTotp);
  Row noTotp{"no TOTP",
             getTotp(),
             Scenario::answers,
             {},
             {},
             WorkOutcome::refused,
             {{-1, "no TOTP defined for this device"}}};
  // Clears the step by which getTotp gives the band a TOTP id.
  noTotp.op.prepare = nullptr;
  rows.push_back(noTotp);

  // TOTP keys the band cannot take are refused before any band request.
  const struct {
    // A 64-byte key takes 128 hex digits. 65 bytes make 130, and 129 digits are one too many, so
    // both get the length error. "0g" is short enough and fails on its digits instead, which has
    // its own message.
    std::string key;
    const char* error;
  } refused[] = {{"", "TOTP key must be 1 to 64 bytes"},
                 {hexOf(bytesFrom(1, 65)), "TOTP key must be 1 to 64 bytes"},
                 {std::string(129, 'a'), "TOTP key must be 1 to 64 bytes"},
                 {std::string(1026, 'a'), "TOTP key must be 1 to 64 bytes"},
                 {"0g", "TOTP key provided as a string is invalid"}};
  // These rows end as failed rather than refused. The label keeps six characters of the key so
  // that long ones stay readable, and the empty list at the end expects no tracking reports.
  for (const auto& r : refused)
    rows.push_back(Row{"TOTP key " + r.key.substr(0, 6),
                       createTotp(r.key),
                       Scenario::answers,
                       {},
                       {},
                       WorkOutcome::failed,
                       {{-1, r.error}},
                       std::vector<std::string>{}});

  for (const auto& row : rows) runRow(row);
}

// Covers the three ways a key passes through: in the created event, in the fetched event and as
// text given by the caller. The search is for the hex form of each key.
TEST(SymmetricKeyTotpWorks, KeysNeverReachTheLog) {
  RuntimeHarness harness;
  LogCapture log;
  runRow(standardRows(createSymmetric(false))[0]);
  runRow(standardRows(getSymmetric())[0]);
  runRow(standardRows(createTotp(hexOf(bytesFrom(0x31, 20))))[0]);
  EXPECT_EQ(log.count(hexOf(kSymmetricKey)), 0);
  EXPECT_EQ(log.count(hexOf(bytesFrom(0x31, 20))), 0);
}

// Returns an empty string if the command cannot be started or prints nothing, which then fails the
// comparison with the six-digit code. The time is passed in, so the result does not depend on the
// real clock.
std::string oathtool(const std::string& keyHex, std::int64_t unixTime) {
  const std::string command =
      "oathtool --totp -N @" + std::to_string(unixTime) + " " + keyHex + " 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return {};
  // Room for the six digits and the line end, which is stripped below before the comparison.
  char line[32] = {};
  std::string out = fgets(line, sizeof line, pipe) ? line : "";
  pclose(pipe);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// The fake band keeps the key bytes kclCreateTotp carried and answers kclGetTotp with the RFC 6238
// value at a fixed time.
TEST(SymmetricKeyTotpWorks, TheTotpValueAgreesWithOathtool) {
  // Without the tool there is nothing to compare with, so the test is skipped instead of failing.
  if (std::system("command -v oathtool >/dev/null 2>&1") != 0) GTEST_SKIP() << "oathtool not installed";
  constexpr std::int64_t kUnixTime = 1'700'000'000;
  RuntimeHarness harness;
  // The shortest and longest keys the API accepts, with two lengths in between that leave part of
  // the buffer unused.
  for (const std::size_t length : {1u, 20u, 33u, 64u}) {
    SCOPED_TRACE(length);
    // The start byte depends on the length, 0x62 for 1 and 0x75 for 20, so a key left over from an
    // earlier pass would give a different code.
    const Bytes key = bytesFrom(static_cast<std::uint8_t>(0x61 + length), length);
    auto band = foundBand(kBand);
    fake_ddb::addBand(band);
    // Both handlers share ownership of these bytes: the create call fills them and the get call
    // computes from them, without either holding a reference to a local of this pass.
    auto stored = std::make_shared<Bytes>();
    fake_kcl::onCall("kclCreateTotp", [stored](const fake_kcl::Call& call) {
      // The third number of the call is the key length. For a 20-byte key it keeps 20 of the 64
      // bytes and drops the zero tail.
      stored->assign(call.bytes[0].begin(), call.bytes[0].begin() + call.ints[2]);
      fake_kcl::deliver(bandEvent(KCL_EVENT_CREATED_TOTP, [](KclEvent& e) {
        std::copy(kTotpId.begin(), kTotpId.end(), e.createdTotp.keyId);
      }));
    });
    fake_kcl::onCall("kclGetTotp", [stored](const fake_kcl::Call&) {
      // No real code is negative, so if tsl_hotp left this untouched the comparison would fail.
      std::int32_t code = -1;
      // The counter is the number of whole 30-second steps: 1,700,000,000 / 30 is 56,666,666, with
      // the remainder of 20 seconds dropped.
      tsl_hotp(stored->data(), stored->size(), kUnixTime / 30, &code);
      fake_kcl::deliver(bandEvent(KCL_EVENT_GOT_TOTP, [code](KclEvent& e) { e.gotTotp.value = code; }));
    });
    auto create =
        kelo::CreateTOTPController::run(band->getPid(), [&](std::shared_ptr<kelo::CreateTOTPAPI> api) {
          api->setKey(hexOf(key));
          return true;
        });
    scanAndPass(*band, false);
    ASSERT_EQ(create->waitForDone(5000), WorkOutcome::succeeded);
    // The controller learns its outcome before its work is marked done: a pass in between would
    // still see the work active and launch nothing.
    const auto created = create->getWork();
    ASSERT_TRUE(waitUntil([&] { return !created || created->isDone(); }));
    auto get = kelo::GetTOTPController::run(band->getPid(), nullptr);
    scanAndPass(*band, false);  // lets the finished work go and launches the next
    ASSERT_EQ(get->waitForDone(5000), WorkOutcome::succeeded);
    char code[16];
    // The padding keeps leading zeros, so 4217 becomes "004217", the form in which a six-digit
    // code is printed.
    std::snprintf(code, sizeof code, "%06llu", static_cast<unsigned long long>(get->getTotp()));
    EXPECT_EQ(code, oathtool(hexOf(key), kUnixTime));
    // Each pass uses the same handle, so this band is shut down before the next one is added.
    band->clobber();
  }
}

}  // namespace
