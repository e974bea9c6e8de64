// The CDF works through their controllers on the fake library: registration (the registration id
// on the band's record, the two keys to the caller) and authentication (the registration id and
// the caller's four values to the band, two HMACs back).
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "api/controller/controllers.h"
#include "operation_harness.h"

namespace {

using namespace kapi_test;
using kelo::WorkOutcome;

// Each value is built from a different first argument, so an id, key or HMAC that lands in the
// wrong field fails a comparison.
const Bytes kIdA = bytesFrom(0x10, 16), kIdB = bytesFrom(0x20, 16);
const Bytes kDeviceKey = bytesFrom(0x30, 32), kAuthenticationKey = bytesFrom(0x50, 32);
const Bytes kRegistration = bytesFrom(0x60, 32);
const Bytes kDeviceKeyHmac = bytesFrom(0x70, 32), kSessionKeyHmac = bytesFrom(0x90, 32);

// Registration needs nothing from the caller beyond the pid, so run passes nullptr where
// authentication passes a set-up callback.
Operation registration() {
  Operation op;
  op.workName = "registerCDF";
  op.run = [](std::string pid) { return kelo::RegisterCDFController::run(pid, nullptr); };
  op.launch = {call("kclCdfRegister", {kBand})};
  // The check below pins the mapping: keyA must come out as the device key and keyB as the
  // authentication key.
  op.answer = {bandEvent(KCL_EVENT_CDF_REGISTERED, [](KclEvent& e) {
    std::copy(kIdA.begin(), kIdA.end(), e.cdfRegistered.keyIdA);
    std::copy(kIdB.begin(), kIdB.end(), e.cdfRegistered.keyIdB);
    std::copy(kDeviceKey.begin(), kDeviceKey.end(), e.cdfRegistered.keyA);
    std::copy(kAuthenticationKey.begin(), kAuthenticationKey.end(), e.cdfRegistered.keyB);
  })};
  op.check = [](kelo::Controller& controller, kelo::Device& band) {
    auto& cdf = dynamic_cast<kelo::RegisterCDFController&>(controller);
    EXPECT_EQ(cdf.deviceKeyAsString(), hexOf(kDeviceKey));
    EXPECT_EQ(cdf.authenticationKeyAsString(), hexOf(kAuthenticationKey));
    // The raw getter writes through a bare pointer, so the buffer has its 32 bytes before the
    // call.
    Bytes key(32);
    cdf.getAuthenticationKey(key.data());
    EXPECT_EQ(key, kAuthenticationKey);
    // The band's registration id is keyIdA followed by keyIdB, 16 + 16 = 32 bytes; the order
    // matters, because authentication later sends the id as one value.
    Bytes id = kIdA;
    id.insert(id.end(), kIdB.begin(), kIdB.end());
    EXPECT_EQ(band.getCDFRegistrationIdStr(), hexOf(id));
    EXPECT_FALSE(fake_ddb::dirtyCalls().empty());  // persisted with the provision
  };
  return op;
}

std::string upper(std::string text) {
  // The unsigned char parameter matters: std::toupper is undefined for a negative char.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
  return text;
}

// The caller's texts: a short one (zero-padded), an upper-case one, two plain.
struct AuthTexts {
  // Three hex digits, an odd count, so the conversion has to pad within the first byte as well as
  // at the end.
  std::string serviceNonce = "abc";
  std::string sessionKeyNonce = hexOf(bytesFrom(1, 32));
  // Upper-case digits must convert to the same bytes as lower-case ones: the expected call holds
  // plain bytesFrom(2, 32).
  std::string deviceKeyNonce = upper(hexOf(bytesFrom(2, 32)));
  std::string serviceNonceHMAC = hexOf(bytesFrom(3, 32));
};

Operation authentication(AuthTexts texts = {}) {
  Operation op;
  op.workName = "authenticateCDF";
  // Authentication is refused on a band without a registration id, so the record gets one first.
  op.prepare = [](kelo::Device& band) { band.setCDFRegistrationId(kRegistration.data()); };
  // Both lambdas copy the texts, since they run after this function has returned.
  op.run = [texts](std::string pid) {
    return kelo::AuthCDFController::run(pid, [texts](std::shared_ptr<kelo::AuthCDFAPI> api) {
      api->setServiceNonce(texts.serviceNonce);
      api->setSessionKeyNonce(texts.sessionKeyNonce);
      api->setDeviceKeyNonce(texts.deviceKeyNonce);
      api->setServiceNonceHMAC(texts.serviceNonceHMAC);
      return true;
    });
  };
  // "abc" becomes 0x0a, 0xbc and then 30 zero bytes: the odd digit takes a byte of its own at the
  // front.
  Bytes shortNonce(32, 0);
  shortNonce[0] = 0x0a;
  shortNonce[1] = 0xbc;
  // The byte arguments go out as registration id, service nonce, session key nonce, device key
  // nonce and service nonce HMAC.
  op.launch = {call("kclCdfAuthenticate", {kBand},
                    {kRegistration, shortNonce, bytesFrom(1, 32), bytesFrom(2, 32), bytesFrom(3, 32)})};
  op.answer = {bandEvent(KCL_EVENT_CDF_AUTHENTICATED, [](KclEvent& e) {
    std::copy(kDeviceKeyHmac.begin(), kDeviceKeyHmac.end(), e.cdfAuthenticated.deviceKeyHmac);
    std::copy(kSessionKeyHmac.begin(), kSessionKeyHmac.end(), e.cdfAuthenticated.sessionKeyHmac);
  })};
  op.check = [](kelo::Controller& controller, kelo::Device& band) {
    auto& cdf = dynamic_cast<kelo::AuthCDFController&>(controller);
    EXPECT_EQ(cdf.deviceKeyHMACAsString(), hexOf(kDeviceKeyHmac));
    EXPECT_EQ(cdf.sessionKeyHMACAsString(), hexOf(kSessionKeyHmac));
    Bytes hmac(32);
    cdf.getSessionKeyHMAC(hmac.data());
    EXPECT_EQ(hmac, kSessionKeyHmac);
    EXPECT_EQ(band.getCDFRegistrationIdStr(), hexOf(kRegistration));  // unchanged
  };
  return op;
}

TEST(CdfWorks, RegistrationAndAuthenticationOnTheFakeLibrary) {
  // Declared first so that the runtime outlives every row; its destructor resets the fake library
  // and database.
  RuntimeHarness harness;
  std::vector<Row> rows = standardRows(registration());
  for (auto& row : standardRows(authentication())) rows.push_back(row);

  Row registered{"already registered",
                 registration(),
                 Scenario::answers,
                 {},
                 {},
                 WorkOutcome::refused,
                 {{-1, "CDF is already registered"}}};
  // The id is on the record before the work is queued, which turns an otherwise valid registration
  // into a refusal.
  registered.op.prepare = [](kelo::Device& band) { band.setCDFRegistrationId(kRegistration.data()); };
  rows.push_back(registered);

  Row unregistered{"not registered",
                   authentication(),
                   Scenario::answers,
                   {},
                   {},
                   WorkOutcome::refused,
                   {{-1, "CDF is not registered for this device"}}};
  // Drops the set-up that authentication() installed, leaving the band without a registration id.
  unregistered.op.prepare = nullptr;
  rows.push_back(unregistered);

  // Texts that do not convert are refused before any band request.
  AuthTexts bad;
  // Not hex digits at all.
  bad.serviceNonce = "zz";
  // Valid hex but 33 bytes long, one more than the HMAC's 32.
  bad.serviceNonceHMAC = hexOf(bytesFrom(3, 33));
  // Both bad texts must be reported, so conversion may not stop at the first; the two nonces left
  // at their defaults add no error. The outcome is failed, whereas a wrong registration state
  // gives refused.
  Row invalid{"invalid texts",
              authentication(bad),
              Scenario::answers,
              {},
              {},
              WorkOutcome::failed,
              {{-1, "service nonce provided as a string is invalid"},
               {-1, "service nonce HMAC provided as a string is invalid"}},
              std::vector<std::string>{}};
  rows.push_back(invalid);

  for (const auto& row : rows) runRow(row);
}

}  // namespace
