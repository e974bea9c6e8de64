// The operation controllers and their interfaces: creation and submission, a configure callback
// that declines, the signing hash's inputs, defaults, getters backed by the band's record (also
// once the band is gone) and the tracking context.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <atomic>

#include "api/controller/controllers.h"
#include "operation_harness.h"

namespace {

using namespace kapi_test;
using kelo::WorkItem;
using kelo::WorkOutcome;

// GoogleTest builds a new fixture, and with it a new harness, for each test. The submit counts
// below are compared as absolute numbers and need to start at zero.
class OperationControllersTest : public ::testing::Test {
 protected:
  RuntimeHarness harness_;
};

// Runs the controller C with a configure callback that installs a completion callback and declines.
template <typename C, typename Api>
std::shared_ptr<C> declined(std::atomic<int>& callbacks) {
  // The completion callback keeps a reference to the caller's counter, so the counter must outlive
  // the controller. Returning false is what declines the operation.
  return C::run("00ff", [&callbacks](std::shared_ptr<Api> api) {
    api->onComplete([&callbacks](WorkOutcome outcome) {
      EXPECT_EQ(outcome, WorkOutcome::failed);
      ++callbacks;
    });
    return false;
  });
}

TEST_F(OperationControllersTest, ADeclinedOperationFailsAndCallsBackWhereItsKindSays) {
  using namespace kelo;
  // The last column is the number of completion callbacks expected after a decline: revoke,
  // setupRoamingAuthn and getPseudoRandomValue make one, the other kinds none, although the
  // outcome is failed for each row. A caller of those other kinds has to read the outcome from the
  // controller.
  const struct {
    WorkItem kind;
    const char* name;
    std::function<std::shared_ptr<Controller>(std::atomic<int>&)> run;
    int callbacks;
  } rows[] = {
      {WorkItem::revoke, "revoke", declined<RevokeController, RevokeAPI>, 1},
      {WorkItem::setupRoamingAuthn, "setupRoamingAuthn",
       declined<SetupRoamingAuthenticationController, SetupRoamingAuthenticationAPI>, 1},
      {WorkItem::signLocal, "signLocal", declined<SignLocalController, SignLocalAPI>, 0},
      {WorkItem::createSymmetricKey, "createSymmetricKey",
       declined<CreateSymmetricKeyController, CreateSymmetricKeyAPI>, 0},
      {WorkItem::getSymmetricKey, "getSymmetricKey", declined<GetSymmetricKeyController, GetSymmetricKeyAPI>,
       0},
      {WorkItem::createTOTP, "createTOTP", declined<CreateTOTPController, CreateTOTPAPI>, 0},
      {WorkItem::getTOTP, "getTOTP", declined<GetTOTPController, GetTOTPAPI>, 0},
      {WorkItem::registerCDF, "registerCDF", declined<RegisterCDFController, RegisterCDFAPI>, 0},
      {WorkItem::authenticateCDF, "authenticateCDF", declined<AuthCDFController, AuthCDFAPI>, 0},
      {WorkItem::revokeKey, "revokeKey", declined<RevokeKeyController, RevokeKeyAPI>, 0},
      {WorkItem::getPseudoRandomValue, "getPseudoRandomValue",
       declined<PseudoRandomValueController, PseudoRandomValueAPI>, 1},
      {WorkItem::notifyDevice, "notifyDevice", declined<NotifyDeviceController, NotifyDeviceAPI>, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::atomic<int> callbacks{0};
    const auto controller = row.run(callbacks);
    EXPECT_EQ(controller->kind(), row.kind);
    EXPECT_EQ(controller->kindName(), row.name);
    EXPECT_EQ(controller->getName(), "00ff");
    EXPECT_EQ(controller->waitForDone(1000), WorkOutcome::failed);
    // Declining is a choice and not an error: the outcome is failed while the error list stays
    // empty.
    EXPECT_FALSE(controller->hasErrors());
    EXPECT_EQ(callbacks.load(), row.callbacks);
    // Never submitted; the work made for it let go of it.
    ASSERT_TRUE(controller->getWork());
    EXPECT_EQ(controller->getWork()->getController(), nullptr);
  }
  EXPECT_EQ(fake_ddb::submitCalls(), 0);
}

TEST_F(OperationControllersTest, TheAcceptAllFormsSubmitAndAnUnknownBandIsRefused) {
  using namespace kelo;
  // Run without a configure callback, these are submitted as they are. No band with this pid is in
  // the database, so the refusal is already there when run returns and no wait is needed.
  const std::vector<std::shared_ptr<Controller>> controllers = {RevokeController::run("00ff"),
                                                                PseudoRandomValueController::run("00ff"),
                                                                GenLocalKeysController::run("00ff"),
                                                                SignLocalController::run("00ff"),
                                                                CreateSymmetricKeyController::run("00ff"),
                                                                GetSymmetricKeyController::run("00ff"),
                                                                GetFirmwareVersionController::run("00ff")};
  for (const auto& controller : controllers) {
    SCOPED_TRACE(controller->kindName());
    EXPECT_EQ(controller->getOutcome(), WorkOutcome::refused);
    EXPECT_EQ(controller->getErrors(),
              (Errors{{-1, "controller submitted with unknown tid: -1 and unknown pid: '00ff'"}}));
  }
  // Refused submissions count too. The comparison comes before the roaming controller is run,
  // since that one is submitted as well.
  EXPECT_EQ(fake_ddb::submitCalls(), static_cast<int>(controllers.size()));
  // Addressed by tid, with a null configure callback: the refusal then names tid 9 and an empty
  // pid, where the pid forms above give tid -1.
  const auto roaming = RoamingAuthnController::run(9, nullptr);
  EXPECT_EQ(roaming->getTid(), 9);
  EXPECT_EQ(roaming->getErrors(),
            (Errors{{-1, "controller submitted with unknown tid: 9 and unknown pid: ''"}}));
  // Joining the texts checks in one comparison that each of them is empty.
  EXPECT_EQ(roaming->getNonce() + roaming->getRaKeyId() + roaming->getKelobandSig(), "");
}

// Hashes with OpenSSL directly, so the expected digests do not come from the controller under
// test.
Bytes sha256(const std::string& text) {
  Bytes digest(32);
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest.data());
  return digest;
}

// A sign controller made and initialised, never submitted; `done` lets its work go.
struct SignController {
  // Building the controller and calling init() by hand avoids run(), which would submit it; the
  // setters and getters can then be tried without a band.
  explicit SignController(std::string pid = "00ff")
      : controller(std::make_shared<kelo::SignLocalController>(std::move(pid))) {
    controller->init();
  }
  ~SignController() { controller->completed(false, false); }
  Bytes hash() {
    Bytes out(32);
    EXPECT_EQ(controller->getHash(out.data(), out.size()), 32u);
    return out;
  }
  std::shared_ptr<kelo::SignLocalController> controller;
};

TEST_F(OperationControllersTest, TheSigningHashFromItsInputs) {
  const Bytes full = bytesFrom(0x21, 32);
  Bytes leadingZero = full;
  // The text starts "2122"; without its first digit it starts "122". With a zero put in front it
  // reads 01 22, so only the first byte differs from `full`. Padding at the end would have shifted
  // every digit.
  leadingZero[0] = 0x01;  // 63 digits read with a leading "0"
  // A text of 33 bytes is refused rather than cut to 32, and so is one that is not hexadecimal.
  const struct {
    std::string hex;
    Bytes hash;  // empty: refused
  } texts[] = {{hexOf(full), full},
               {"", Bytes(32, 0)},
               {hexOf(full).substr(1), leadingZero},
               {hexOf(bytesFrom(0x21, 33)), {}},
               {"zz", {}}};
  for (const auto& text : texts) {
    SCOPED_TRACE(text.hex);
    SignController sign;
    sign.controller->setHash(text.hex);
    if (text.hash.empty()) {
      EXPECT_EQ(sign.controller->getErrors(), (Errors{{-1, "message hash provided as a string is invalid"}}));
    } else {
      EXPECT_FALSE(sign.controller->hasErrors());
      EXPECT_EQ(sign.hash(), text.hash);
      EXPECT_EQ(sign.controller->hashAsString(), hexOf(text.hash));
    }
  }
  SignController sign;
  sign.controller->setMessage(std::string("abc"));
  EXPECT_EQ(sign.hash(), sha256("abc"));
  const std::string message = "a message of some length";
  // The same controller is used for each setter in turn: the newest message or hash replaces the
  // one before it.
  sign.controller->setMessage(reinterpret_cast<const std::uint8_t*>(message.data()), message.size());
  EXPECT_EQ(sign.hash(), sha256(message));
  // This form is given no length, so the caller's buffer must hold the full 32 bytes.
  sign.controller->setHash(full.data());
  Bytes some(100, 0xee);
  // The size limits what is copied: 10 bytes are written and the eleventh keeps its 0xee. With
  // room for 100, the call further down writes 32 and leaves the byte after them alone.
  EXPECT_EQ(sign.controller->getHash(some.data(), 10), 10u);
  EXPECT_EQ(Bytes(some.begin(), some.begin() + 11),
            (Bytes{0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x28, 0x29, 0x2a, 0xee}));
  EXPECT_EQ(sign.controller->getHash(some.data(), some.size()), 32u);
  EXPECT_EQ(some[32], 0xee);
  // The signature getters wait first; on a finished operation they answer at once.
  sign.controller->setSig(bytesFrom(0x70, 64).data());
  sign.controller->completed(true, false);
  EXPECT_EQ(sign.controller->getSignature(some.data(), some.size()), 64u);
  EXPECT_EQ(Bytes(some.begin(), some.begin() + 64), bytesFrom(0x70, 64));
  // No room is answered with 0 bytes copied, not with an error.
  EXPECT_EQ(sign.controller->getSignature(some.data(), 0), 0u);
  EXPECT_EQ(sign.controller->signatureAsString(), hexOf(bytesFrom(0x70, 64)));
}

TEST_F(OperationControllersTest, AnInvalidHashRefusesTheOperation) {
  auto band = foundBand(kBand);
  fake_ddb::addBand(band);
  // The band is known and the callback accepts, so the refusal can come only from the hash. A
  // setter's error is thus enough to stop the operation before anything is queued on the band.
  const auto controller =
      kelo::SignLocalController::run(band->getPid(), [](std::shared_ptr<kelo::SignLocalAPI> api) {
        api->setHash("zz");
        return true;
      });
  EXPECT_EQ(controller->getOutcome(), WorkOutcome::refused);
  EXPECT_EQ(controller->getErrors(), (Errors{{-1, "message hash provided as a string is invalid"}}));
  EXPECT_FALSE(band->hasQueuedWork());
  band->clobber();
}

TEST_F(OperationControllersTest, FreshControllersHoldTheirDefaults) {
  using namespace kelo;
  // These controllers are not submitted, so the values read are those they were built with and not
  // a band's answer.
  SignController sign;
  EXPECT_EQ(sign.controller->getLocalKeyAlgorithm(), noLocalKeyAlgorithm);
  const auto notify = std::make_shared<NotifyDeviceController>("00ff");
  EXPECT_EQ(notify->getNotification(), DeviceNotification::positive);
  const auto totp = std::make_shared<GetTOTPController>("00ff");
  EXPECT_EQ(totp->getTotp(), 0u);
  const auto create = std::make_shared<CreateTOTPController>("00ff");
  EXPECT_FALSE(create->isGuarded());
  EXPECT_EQ(create->getTotpId() + create->getKey(), "");
  const auto symmetric = std::make_shared<CreateSymmetricKeyController>("00ff");
  EXPECT_FALSE(symmetric->isGuarded());
  symmetric->setGuarded(true);
  EXPECT_TRUE(symmetric->isGuarded());
  const auto setup = std::make_shared<SetupRoamingAuthenticationController>("00ff");
  EXPECT_EQ(setup->getPartnerPublicKey(), "");
}

// Getters backed by the band's record read it at each call, and answer false, empty text or zeros
// once it is gone (revoked or reloaded).
TEST_F(OperationControllersTest, BandRecordGettersWhileTheBandIsThereAndOnceItIsGone) {
  auto band = foundBand(kBand);
  // Each field starts from a different byte value, so a getter that read the wrong key or id would
  // not match.
  band->setLocalKeyInfo(bytesFrom(1, 16).data(), bytesFrom(2, 64).data());
  band->setRoamingAuthKeyInfo(bytesFrom(3, 16).data(), bytesFrom(4, 64).data());
  band->setSymmetricKeyInfo(bytesFrom(5, 16).data());
  fake_ddb::addBand(band);
  const std::string pid = band->getPid();
  // The controllers are made once, before the band is removed, and serve both passes. They are
  // given the pid and not the record, which is why their answers can change when the record goes.
  SignController sign(pid);
  const auto setup = std::make_shared<kelo::SetupRoamingAuthenticationController>(pid);
  const auto symmetric = std::make_shared<kelo::GetSymmetricKeyController>(pid);

  // The first pass ends by removing the band, which makes the second the pass without it; the
  // order of the two values matters.
  for (const bool present : {true, false}) {
    SCOPED_TRACE(present ? "present" : "gone");
    // The buffers are filled with 0xee afresh in each pass, so the zeros expected once the band is
    // gone show that the getters clear the caller's buffer and do not merely leave it untouched.
    Bytes key(64, 0xee), id(16, 0xee);
    EXPECT_EQ(sign.controller->getVerificationKey(key.data()), present);
    EXPECT_EQ(key, present ? bytesFrom(2, 64) : Bytes(64, 0));
    EXPECT_EQ(sign.controller->getVerificationKeyId(id.data()), present);
    EXPECT_EQ(id, present ? bytesFrom(1, 16) : Bytes(16, 0));
    EXPECT_EQ(sign.controller->verificationKeyAsString(), present ? hexOf(bytesFrom(2, 64)) : "");
    EXPECT_EQ(sign.controller->verificationKeyIdAsString(), present ? hexOf(bytesFrom(1, 16)) : "");
    EXPECT_FALSE(sign.controller->verify());  // no signature of that key
    EXPECT_EQ(setup->getRoamingAuthKey(key.data()), present);
    EXPECT_EQ(key, present ? bytesFrom(4, 64) : Bytes(64, 0));
    EXPECT_EQ(setup->getRoamingAuthKeyId(id.data()), present);
    EXPECT_EQ(id, present ? bytesFrom(3, 16) : Bytes(16, 0));
    EXPECT_EQ(setup->roamingAuthKeyAsString(), present ? hexOf(bytesFrom(4, 64)) : "");
    EXPECT_EQ(setup->roamingAuthKeyIdAsString(), present ? hexOf(bytesFrom(3, 16)) : "");
    EXPECT_EQ(symmetric->getKeyId(id.data()), present);
    EXPECT_EQ(id, present ? bytesFrom(5, 16) : Bytes(16, 0));
    EXPECT_EQ(symmetric->keyIdAsString(), present ? hexOf(bytesFrom(5, 16)) : "");
    fake_ddb::removeBand(band);
  }
  band->clobber();
}

TEST_F(OperationControllersTest, TheTrackingContextGoesWithEveryProgressText) {
  ManualClock clock;
  auto band = foundBand(kBand);
  fake_ddb::addBand(band);
  Json::Value context;
  context["exchange"] = "x-1";
  // The context is set inside the configure callback, before the operation is submitted, so the
  // first progress text already carries it.
  const auto controller = kelo::PseudoRandomValueController::run(
      band->getPid(), [&](std::shared_ptr<kelo::PseudoRandomValueAPI> api) {
        api->setTracking(context);
        return true;
      });
  scanAndPass(*band, false);
  // Read before the band is shut down below, so that the failure this causes cannot add to the one
  // event expected.
  const auto events = fake_ddb::trackingEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, context);
  EXPECT_EQ(events[0].second, "Kelo Band request made");
  band->clobber();  // the work still waiting fails ("Kelo Band record was shut down")
  EXPECT_EQ(controller->getOutcome(), WorkOutcome::failed);
}

}  // namespace
