// Local signing through its controllers on the fake library, with a band that really signs (the
// OpenSSL oracle holds its private key): the signature that reaches the caller verifies with OpenSSL
// on both curves, with a key the band already had or one it made first on the caller's curve.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <memory>

#include "api/controller/controllers.h"
#include "api/device-manager/device_manager.h"
#include "ec_oracle.h"
#include "operation_harness.h"

namespace {

using namespace kapi_test;
using kelo::LocalKeyAlgorithm;
using kelo::WorkOutcome;
using kelo_test::EcOracle;

const std::string kMessage = "the message the band signs";
const Bytes kKeyId = bytesFrom(0x20, 16);

Bytes sha256(const Bytes& data) {
  Bytes digest(32);
  SHA256(data.data(), data.size(), digest.data());
  return digest;
}

const Bytes kHash = sha256(Bytes(kMessage.begin(), kMessage.end()));

// The band's side: a key pair on one curve; it hashes what it is asked to sign.
struct FakeSigner {
  explicit FakeSigner(int curve) : curve(curve), oracle(std::make_shared<EcOracle>(curve)) {
    pub = oracle->publicKey(priv);
  }
  int curve;
  std::shared_ptr<EcOracle> oracle;
  Bytes priv = bytesFrom(0x11, 32);
  Bytes pub;

  // Answers kclSign with a signature, and (when asked) kclCreateSigKeyPair with the key.
  // `signs` false: the band makes the key but never answers the sign request.
  void answer(bool makesKey, bool signs = true) const {
    const auto self = *this;
    if (signs) fake_kcl::onCall("kclSign", [self](const fake_kcl::Call& call) {
      const Bytes signature = self.oracle->sign(self.priv, sha256(call.bytes[1]));
      fake_kcl::deliver(bandEvent(KCL_EVENT_SIG, [&](KclEvent& e) {
        std::copy(signature.begin(), signature.end(), e.sig.signature);
      }));
    });
    if (!makesKey) return;
    fake_kcl::onCall("kclCreateSigKeyPair", [self](const fake_kcl::Call&) {
      fake_kcl::deliver(bandEvent(KCL_EVENT_VK, [&](KclEvent& e) {
        std::copy(kKeyId.begin(), kKeyId.end(), e.vk.keyId);
        std::copy(self.pub.begin(), self.pub.end(), e.vk.key);
      }));
    });
  }

  // The caller's results, checked with OpenSSL and with the controller's own verification.
  std::function<void(kelo::Controller&, kelo::Device&)> verified() const {
    const auto self = *this;
    return [self](kelo::Controller& controller, kelo::Device& band) {
      auto& sign = dynamic_cast<kelo::SignLocalController&>(controller);
      Bytes signature(64), key(64), id(16);
      ASSERT_EQ(kelo::Kelo::stringToBinary(sign.signatureAsString(), signature.data(), 64), 64);
      ASSERT_EQ(kelo::Kelo::stringToBinary(sign.verificationKeyAsString(), key.data(), 64), 64);
      EXPECT_EQ(key, self.pub);
      EXPECT_TRUE(self.oracle->verify(key, sha256(kHash), signature)) << "curve " << self.curve;
      EXPECT_TRUE(sign.verify());
      EXPECT_TRUE(sign.getVerificationKeyId(id.data()));
      EXPECT_EQ(id, kKeyId);
      EXPECT_EQ(sign.verificationKeyIdAsString(), hexOf(kKeyId));
      EXPECT_TRUE(band.hasLocalKey());
    };
  }
};

void useCurve(int curve) {
  kelo::DeviceManager::instance()->setLocalKeyAlgorithm(static_cast<LocalKeyAlgorithm>(curve));
}

// `bandAnswers`: the fake band answers the requests (otherwise the row's events are all it sends).
Operation sign(const FakeSigner& signer, bool hasKey, LocalKeyAlgorithm algorithm, bool bandAnswers = true) {
  Operation op;
  op.workName = "signLocal";
  op.prepare = [signer, hasKey, bandAnswers](kelo::Device& band) {
    useCurve(signer.curve);
    if (hasKey) band.setLocalKeyInfo(kKeyId.data(), signer.pub.data());
    if (bandAnswers) signer.answer(!hasKey);
  };
  op.run = [algorithm](std::string pid) {
    return kelo::SignLocalController::run(pid, [algorithm](std::shared_ptr<kelo::SignLocalAPI> api) {
      api->setMessage(kMessage);
      api->setLocalKeyAlgorithm(algorithm);
      return true;
    });
  };
  const auto signCall = call("kclSign", {kBand}, {kKeyId, kHash});
  if (hasKey) {
    op.launch = {signCall};
  } else {
    op.launch = {call("kclCreateSigKeyPair", {kBand, signer.curve})};
    op.followUps = {signCall};
  }
  op.check = signer.verified();
  return op;
}

Operation generate(int databaseAlgorithm) {
  Operation op;
  op.workName = "genLocalKeys";
  op.prepare = [databaseAlgorithm](kelo::Device&) {
    useCurve(databaseAlgorithm);
    fake_kcl::onCall("kclCreateSigKeyPair", [](const fake_kcl::Call&) {
      fake_kcl::deliver(bandEvent(KCL_EVENT_VK, [](KclEvent& e) {
        std::copy(kKeyId.begin(), kKeyId.end(), e.vk.keyId);
        const Bytes key = bytesFrom(0x40, 64);
        std::copy(key.begin(), key.end(), e.vk.key);
      }));
    });
  };
  op.run = [](std::string pid) { return kelo::GenLocalKeysController::run(pid); };
  op.launch = {call("kclCreateSigKeyPair", {kBand, databaseAlgorithm == 1 ? KCL_SECP256K : KCL_NIST256P})};
  op.check = [](kelo::Controller&, kelo::Device& band) {
    EXPECT_EQ(band.getLocalVerificationKeyIdStr(), hexOf(kKeyId));
    EXPECT_EQ(band.localKeyAsString(), hexOf(bytesFrom(0x40, 64)));
  };
  return op;
}

TEST(LocalSigningWorks, SignaturesVerifyWithOpenSslOnBothCurves) {
  RuntimeHarness harness;
  std::vector<Row> rows;
  for (const int curve : {0, 1}) {
    const FakeSigner signer(curve);
    for (const bool hasKey : {true, false}) {
      Row row = standardRows(sign(signer, hasKey, static_cast<LocalKeyAlgorithm>(curve)))[0];
      row.label += curve == 0 ? " P-256" : " secp256k1";
      row.label += hasKey ? " with its key" : " making its key";
      rows.push_back(row);
    }
  }
  for (const auto& row : rows) runRow(row);
}

TEST(LocalSigningWorks, FailuresAndKeyGenerationOnTheFakeLibrary) {
  RuntimeHarness harness;
  const FakeSigner signer(0);
  std::vector<Row> rows = standardRows(sign(signer, true, LocalKeyAlgorithm::NIST256P, false));
  rows.erase(rows.begin());  // answered: the test above

  // No key and no curve chosen (never made, or deleted): nothing reaches the band, and the
  // signature is refused as a get of a key the band does not hold is.
  Row noCurve{"no key, no curve",
              sign(signer, false, kelo::noLocalKeyAlgorithm),
              Scenario::answers,
              {},
              {},
              WorkOutcome::refused,
              {{-1, "no signing key defined for this device"}},
              std::vector<std::string>{}};
  noCurve.check = [](kelo::Controller&, kelo::Device& band) { EXPECT_FALSE(band.hasLocalKey()); };
  rows.push_back(noCurve);

  // The key is made but its proof, the signature, does not come: the sign request is refused, or
  // the band goes away. The set-up has happened, and the operation says so; the key stays.
  const std::vector<fake_kcl::Call> makeAndSign = {call("kclCreateSigKeyPair", {kBand, 0}),
                                                   call("kclSign", {kBand}, {kKeyId, kHash})};
  const auto keyKept = [](kelo::Controller&, kelo::Device& band) {
    EXPECT_EQ(band.getLocalVerificationKeyIdStr(), hexOf(kKeyId));
  };
  Row refusedSign{"sign refused after the key was made",
                  sign(signer, false, LocalKeyAlgorithm::NIST256P),
                  Scenario::answers,
                  {},
                  makeAndSign,
                  WorkOutcome::succeeded,
                  {{-1, "balked, handle: 3"}}};
  refusedSign.op.prepare = [signer](kelo::Device&) {
    // No signature comes for the refused request (one would reach the next row's work).
    signer.answer(true, false);
    fake_kcl::queueResult("kclSign", KCL_FALSE);
  };
  refusedSign.check = keyKept;
  rows.push_back(refusedSign);
  Row cutSign{"band gone after the key was made",
              sign(signer, false, LocalKeyAlgorithm::NIST256P, false),
              Scenario::answers,
              {fake_kcl::event(KCL_EVENT_DISCONNECTION, kBand)},
              makeAndSign,
              WorkOutcome::succeeded,
              {{-1, "Unexpected Disconnect"}}};
  cutSign.op.prepare = [signer](kelo::Device&) {
    useCurve(signer.curve);
    signer.answer(true, false);
  };
  cutSign.check = keyKept;
  rows.push_back(cutSign);

  // Key generation on the database's curve: 2 means P-256, another value sends nothing.
  for (const int algorithm : {0, 1, 2}) {
    Row row = standardRows(generate(algorithm))[0];
    row.label += " on algorithm " + std::to_string(algorithm);
    rows.push_back(row);
  }
  Operation unknownCurve = generate(3);
  unknownCurve.launch = {};
  rows.push_back(Row{"generate on algorithm 3",
                     unknownCurve,
                     Scenario::refusal,
                     {},
                     {},
                     WorkOutcome::failed,
                     {{-1, "Launch Failed:: device: 3, operation: genLocalKeys"}},
                     std::vector<std::string>(kelo::Work::kMaxRetries, "Kelo Band request failed")});
  Row hasKey{"generate with a key",
             generate(0),
             Scenario::answers,
             {},
             {},
             WorkOutcome::refused,
             {{-1, "signing is already enabled"}}};
  hasKey.op.prepare = [](kelo::Device& band) {
    band.setLocalKeyInfo(kKeyId.data(), bytesFrom(0x40, 64).data());
  };
  rows.push_back(hasKey);

  for (const auto& row : rows) runRow(row);
}

}  // namespace
