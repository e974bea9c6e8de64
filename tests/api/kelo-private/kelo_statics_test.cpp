// The facade's statics: hex text, signature checks against OpenSSL on both curves, the
// roaming-authentication signature, the reset, and the forwarding to the facade and database.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include "api/kelo.h"
#include "ec_oracle.h"
#include "fake_device_manager.h"
#include "fake_kcl.h"
#include "log_capture.h"
#include "tsl.h"

namespace {

using kelo::Kelo;
using kelo::LocalKeyAlgorithm;
using kelo_test::Bytes;
using kelo_test::EcOracle;

std::string hex(const Bytes& b) { return Kelo::binaryToString(b.data(), b.size()); }

TEST(HexText, ConversionsFollowTheRules) {
  const struct {
    const char* text;
    std::size_t max;
    std::int64_t result;
    std::vector<std::uint8_t> written;  // the whole buffer after the call (prefilled with 0xee)
  } cases[] = {
      {"abc", 2, 2, {0x0a, 0xbc}},                  // odd length reads with a leading 0
      {"", 4, 0, {0, 0, 0, 0}},                      // empty: all zero
      {"AB", 3, 1, {0xab, 0, 0}},                    // upper case; the rest zeroed
      {"0g", 1, -1, {0xee}},                         // bad digit
      {"12zz", 2, -1, {0x12, 0xee}},                 // bytes before the bad pair stay
      {"a1b2c3", 2, -1, {0xee, 0xee}},               // too long: nothing written
      {"00ff10", 3, 3, {0x00, 0xff, 0x10}},          // exact fit
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> buffer(c.max, 0xee);
    EXPECT_EQ(Kelo::stringToBinary(c.text, buffer.data(), c.max), c.result) << c.text;
    EXPECT_EQ(buffer, c.written) << c.text;
  }
  std::uint8_t big[32];
  EXPECT_EQ(Kelo::stringToBinary(std::string(66, 'a'), big, 32), -1);
  EXPECT_EQ(Kelo::stringToBinary("ab", nullptr, 4), -1);

  const std::uint8_t bytes[] = {0x00, 0x0f, 0xff};
  EXPECT_EQ(Kelo::binaryToString(bytes, 3), "000fff");
  EXPECT_EQ(Kelo::binaryToString(bytes, 0), "");

  // Round trip of every byte value.
  std::vector<std::uint8_t> all(256);
  for (int i = 0; i < 256; ++i) all[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
  const std::string text = Kelo::binaryToString(all.data(), all.size());
  std::vector<std::uint8_t> back(256);
  ASSERT_EQ(Kelo::stringToBinary(text, back.data(), back.size()), 256);
  EXPECT_EQ(back, all);
}

class SignatureCheck : public ::testing::TestWithParam<int> {};

TEST_P(SignatureCheck, VerifiesSignaturesMadeByOpenSsl) {
  const int curve = GetParam();
  const auto algorithm = curve == 1 ? LocalKeyAlgorithm::SECP256K : LocalKeyAlgorithm::NIST256P;
  const EcOracle ref(curve);
  const Bytes priv(32, 0x5a);
  const Bytes pub = ref.publicKey(priv);
  Bytes hash(32);
  for (std::size_t i = 0; i < hash.size(); ++i) hash[i] = static_cast<std::uint8_t>(3 * i + 1);
  // The band signs SHA-256 of the 32 hash bytes.
  Bytes digest(32);
  SHA256(hash.data(), hash.size(), digest.data());
  const Bytes sig = ref.sign(priv, digest);

  EXPECT_TRUE(Kelo::verifySignature(hex(pub), hex(hash), hex(sig), algorithm));
  // Upper-case hex is accepted too.
  std::string upper = hex(sig);
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_TRUE(Kelo::verifySignature(hex(pub), hex(hash), upper, algorithm));

  Bytes other = hash;
  other[0] ^= 1;
  EXPECT_FALSE(Kelo::verifySignature(hex(pub), hex(other), hex(sig), algorithm));
  // On the other curve it does not verify.
  EXPECT_FALSE(Kelo::verifySignature(hex(pub), hex(hash), hex(sig),
                                     curve == 1 ? LocalKeyAlgorithm::NIST256P : LocalKeyAlgorithm::SECP256K));
  // A text that does not convert is refused, however the rest looks.
  EXPECT_FALSE(Kelo::verifySignature(hex(pub), hex(hash), hex(sig).replace(5, 1, "x"), algorithm));
  EXPECT_FALSE(Kelo::verifySignature(hex(pub) + "00", hex(hash), hex(sig), algorithm));
}

INSTANTIATE_TEST_SUITE_P(BothCurves, SignatureCheck, ::testing::Values(0, 1));

TEST(SignatureCheckAlgorithm, UnnamedTwoMeansP256AndOthersThrow) {
  const EcOracle ref(0);
  const Bytes priv(32, 0x11);
  const Bytes hash(32, 0x42);
  Bytes digest(32);
  SHA256(hash.data(), hash.size(), digest.data());
  const Bytes sig = ref.sign(priv, digest);
  EXPECT_TRUE(Kelo::verifySignature(hex(ref.publicKey(priv)), hex(hash), hex(sig), kelo::noLocalKeyAlgorithm));
  try {
    Kelo::verifySignature(hex(ref.publicKey(priv)), hex(hash), hex(sig), static_cast<LocalKeyAlgorithm>(3));
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Unexpected LocalKeyAlgorithm");
  }
}

Bytes challengeDigest(const Bytes& bandNonce, const Bytes& serverNonce) {
  Bytes message = bandNonce;
  message.insert(message.end(), serverNonce.begin(), serverNonce.end());
  Bytes digest(32);
  SHA256(message.data(), message.size(), digest.data());
  return digest;
}

TEST(RoamingChallenge, SignatureVerifiesWithOpenSsl) {
  const EcOracle ref(0);
  const Bytes priv(32, 0x21);
  const Bytes bandNonce(16, 0x01);
  Bytes serverNonce(32);
  for (std::size_t i = 0; i < serverNonce.size(); ++i) serverNonce[i] = static_cast<std::uint8_t>(i);
  Bytes sig(64);
  ASSERT_TRUE(Kelo::signRoamingAuthChallenge(bandNonce.data(), serverNonce.data(), priv.data(), sig.data()));
  EXPECT_TRUE(ref.verify(ref.publicKey(priv), challengeDigest(bandNonce, serverNonce), sig));
  EXPECT_FALSE(Kelo::signRoamingAuthChallenge(nullptr, serverNonce.data(), priv.data(), sig.data()));
}

// The library makes keys with the security library's process-wide generator hook on its own
// thread, under its API mutex (kclLock). Signing here at the same time must not race with it.
TEST(RoamingChallenge, SigningIsSafeBesideTheLibraryUsingTheSecurityLibrary) {
  const EcOracle ref(0);
  const Bytes priv(32, 0x33);
  const Bytes pub = ref.publicKey(priv);
  std::atomic<bool> stop{false};
  std::thread library([&] {
    std::uint8_t generator[16] = {1, 2, 3};
    while (!stop.load()) {
      tsl_key_pair pair;
      kclLock();
      tsl_ddh_first(&pair, generator);
      kclUnlock();
      std::this_thread::sleep_for(std::chrono::microseconds(200));  // the mutex is not fair
    }
  });
  // OpenSSL (not instrumented) checks the signatures afterwards, on this thread.
  struct Signed {
    Bytes bandNonce, serverNonce, sig;
    bool ok;
  };
  std::vector<std::vector<Signed>> results(3);
  std::vector<std::thread> signers;
  for (std::size_t t = 0; t < results.size(); ++t)
    signers.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        Signed s{Bytes(16, static_cast<std::uint8_t>(t)), Bytes(32, static_cast<std::uint8_t>(i)), Bytes(64), false};
        s.ok = Kelo::signRoamingAuthChallenge(s.bandNonce.data(), s.serverNonce.data(), priv.data(), s.sig.data());
        results[t].push_back(std::move(s));
      }
    });
  for (auto& s : signers) s.join();
  stop = true;
  library.join();
  int verified = 0;
  for (const auto& perThread : results)
    for (const auto& s : perThread)
      verified += s.ok && ref.verify(pub, challengeDigest(s.bandNonce, s.serverNonce), s.sig);
  EXPECT_EQ(verified, 15);
}

TEST(ResetApi, WaitsForTheDestroyedDatabaseThenMakesAFreshOne) {
  kapi_test::LogCapture log;
  fake_ddb::reset();
  kelo::DeviceManager* first = kelo::DeviceManager::instance().get();
  ASSERT_NE(first, nullptr);
  EXPECT_FALSE(kelo::DeviceManager::destroyed_.load());
  fake_ddb::destroyInstance();
  EXPECT_TRUE(kelo::DeviceManager::terminating_.load());
  EXPECT_EQ(kelo::DeviceManager::instance(), nullptr);  // none is made while terminating

  Kelo::RESET_API();
  EXPECT_FALSE(kelo::DeviceManager::terminating_.load());
  EXPECT_TRUE(fake_ddb::hasInstance());
  EXPECT_FALSE(kelo::DeviceManager::destroyed_.load());  // cleared by the new database
  EXPECT_EQ(log.count("stopping..."), 1);
  EXPECT_EQ(log.count("stopped"), 1);
}

TEST(ResetApi, MakesTheNextDatabaseOnlyOnceTheOneShuttingDownIsDestroyed) {
  kapi_test::LogCapture log;
  fake_ddb::reset();
  kelo::DeviceManager::instance();
  fake_ddb::destroyInstance();
  kelo::DeviceManager::destroyed_.store(false);  // its destructor is still running
  auto reset = std::async(std::launch::async, [] { Kelo::RESET_API(); });
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (log.count("stopping...") == 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(log.count("stopping..."), 1);
  EXPECT_EQ(reset.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  EXPECT_FALSE(fake_ddb::hasInstance());
  kelo::DeviceManager::destroyed_.store(true);
  reset.get();
  EXPECT_TRUE(fake_ddb::hasInstance());
  EXPECT_FALSE(kelo::DeviceManager::terminating_.load());

  // With no database shutting down, the existing one stays and nothing is waited for.
  kelo::DeviceManager* existing = kelo::DeviceManager::instance().get();
  kelo::DeviceManager::destroyed_.store(false);
  const auto start = std::chrono::steady_clock::now();
  Kelo::RESET_API();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  EXPECT_EQ(kelo::DeviceManager::instance().get(), existing);
  fake_ddb::reset();
}

TEST(FacadeStatics, ForwardToTheFacadeAndTheDatabase) {
  fake_kcl::reset();
  fake_ddb::reset();
  EXPECT_FALSE(Kelo::isInitialised());
  fake_kcl::setState(KCL_STATE_RUNNING);
  EXPECT_TRUE(Kelo::isInitialised());
  EXPECT_TRUE(Kelo::detailedInfo(false).net);
  fake_kcl::setNetworked(false);
  EXPECT_FALSE(Kelo::detailedInfo(false).net);
  EXPECT_EQ(&Kelo::instance(), &Kelo::instance());

  kelo::RecentDeviceInfo band;
  band.handle = 7;
  fake_ddb::setRecentDeviceInfo({band});
  ASSERT_EQ(Kelo::getRecentDeviceInfo().size(), 1u);
  EXPECT_EQ(Kelo::getRecentDeviceInfo()[0].handle, 7);
  fake_ddb::destroyInstance();
  EXPECT_TRUE(Kelo::getRecentDeviceInfo().empty());  // no database while terminating
  fake_ddb::reset();
  fake_kcl::reset();
}

}  // namespace
