// scrypt and PBKDF2: RFC 7914 vectors for every layer, Wycheproof PBKDF2, OpenSSL as an oracle,
// and the parameter errors.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cerrno>
#include <cstring>
#include <random>

#include "tsl_hash.h"
#include "tsl_scrypt.h"
#include "vectors.h"

using kelo_test::fromHex;
using kelo_test::toHex;
using Bytes = std::vector<uint8_t>;

namespace {

// Tests scrypt from the inside out: the Salsa20/8 core, the block mix, ROMix, PBKDF2 and then the
// whole function. Fixed vectors pin each layer, and OpenSSL supplies the answer for random inputs,
// drawn from fixed seeds so that a failure can be repeated. The helpers turn byte strings into the
// 32-bit words that the inner layers work on, and wrap both implementations so that their results
// compare directly. The closing tests cover the self-test, the errno value for each bad parameter,
// and the assertion that limits PBKDF2's output length.
Bytes str(const char* s) {
  return Bytes(s, s + std::strlen(s));
}

// Words are little-endian, as Salsa20 defines them: bytes 01 00 00 00 become 1. The size is
// divided by 4 and rounded down, so trailing bytes short of a word are dropped.
std::vector<uint32_t> words(const Bytes& b) {
  std::vector<uint32_t> w(b.size() / 4);
  for (size_t i = 0; i < w.size(); ++i) w[i] = tsl_load_le32(&b[4 * i]);
  return w;
}

Bytes bytes(const std::vector<uint32_t>& w) {
  Bytes b(w.size() * 4);
  for (size_t i = 0; i < w.size(); ++i) tsl_store_le32(&b[4 * i], w[i]);
  return b;
}

// The 1 GiB argument is a ceiling, not an allocation: OpenSSL refuses parameters that would need
// more memory. EXPECT is used because ASSERT cannot return from a function with a result, so after
// a failure the caller still gets n bytes to compare.
Bytes sslScrypt(const Bytes& pw, const Bytes& salt, uint64_t N, uint64_t r, uint64_t p, size_t n) {
  Bytes out(n);
  EXPECT_EQ(EVP_PBE_scrypt(reinterpret_cast<const char*>(pw.data()), pw.size(), salt.data(), salt.size(), N,
                           r, p, uint64_t(1) << 30, out.data(), n),
            1);
  return out;
}

// Success is 0 here, whereas the OpenSSL call above returns 1.
Bytes ourScrypt(const Bytes& pw, const Bytes& salt, uint64_t N, uint32_t r, uint32_t p, size_t n) {
  Bytes out(n);
  EXPECT_EQ(tsl_scrypt_kdf(pw.data(), pw.size(), salt.data(), salt.size(), N, r, p, out.data(), n), 0);
  return out;
}

Bytes ourPbkdf2(const Bytes& pw, const Bytes& salt, uint64_t c, size_t n) {
  Bytes out(n);
  tsl_pbkdf2_sha256(pw.data(), pw.size(), salt.data(), salt.size(), c, out.data(), n);
  return out;
}

// Input of the RFC's BlockMix and ROMix examples (r = 1).
const char* kMixInput =
    "f7ce0b653d2d72a4108cf5abe912ffdd777616dbbb27a70e8204f3ae2d0f6fad89f68f4811d1e87bcc3bd7400a9ffd29"
    "094f0184639574f39ae5a1315217bcd7894991447213bb226c25b54da86370fbcd984380374666bb8ffcb5bf40c254b0"
    "67d27c51ce4ad5fed829c90b505a571b7f4d1cad6a523cda770e67bceaaf7e89";

}  // namespace

TEST(Scrypt, Salsa20_8CoreRfc7914) {
  auto w = words(fromHex(
      "7e879a214f3ec9867ca940e641718f26baee555b8c61c1b50df846116dcd3b1dee24f319df9b3d8514121e4b5ac5aa32"
      "76021d2909c74829edebc68db8b8c25e"));
  // The core works in place, so w is both its input and its result.
  tsl_salsa20_8_core(w.data());
  EXPECT_EQ(toHex(bytes(w)),
            "a41f859c6608cc993b81cacb020cef05044b2181a2fd337dfd7b1c6396682f29b4393168e3c9e6bcfe6bc5b7a06d96ba"
            "e424cc102c91745c24ad673dc7618f81");
}

TEST(Scrypt, BlockMixAndRoMixRfc7914) {
  // With r = 1 a block is 128 bytes, or 32 words, made of two 64-byte sub-blocks; x has room for
  // one of them. The input words are read again at the end of the test.
  auto in = words(fromHex(kMixInput));
  std::vector<uint32_t> out(32), x(16);
  tsl_scrypt_blockmix(in.data(), out.data(), x.data(), 1);
  EXPECT_EQ(toHex(bytes(out)),
            "a41f859c6608cc993b81cacb020cef05044b2181a2fd337dfd7b1c6396682f29b4393168e3c9e6bcfe6bc5b7a06d96ba"
            "e424cc102c91745c24ad673dc7618f8120edc975323881a80540f64c162dcd3c21077cfe5f8d5fe2b1a4168f953678b7"
            "7d3b3d803b60e4ab920996e59b4d53b65d2a225877d5edf5842cb9f14eefe425");

  Bytes block = fromHex(kMixInput);
  // V holds N = 16 blocks of 32 words each. XY holds two such blocks plus 16 words, the size of
  // the x buffer that the block mix takes. ROMix overwrites block with its result.
  std::vector<uint32_t> V(32 * 16), XY(64 + 16);
  tsl_scrypt_romix(block.data(), 1, 16, V.data(), XY.data());
  EXPECT_EQ(toHex(block),
            "79ccc193629debca047f0b70604bf6b62ce3dd4a9626e355fafc6198e6ea2b46d58413673b99b029d665c357601fb426"
            "a0b2f4bba200ee9f0a43d19b571a9c71ef1142e65d5a266fddca832ce59faa7cac0b9cf1be2bffca300d01ee387619c4"
            "ae12fd4438f203a0e4e1c47ec314861f4e9087cb33396a6873e8f9d2539a4b8e");

  // Integerify reads the first 64-bit word of the last sub-block.
  EXPECT_EQ(tsl_scrypt_integerify(in.data(), 1), uint64_t(in[17]) << 32 | in[16]);
}

TEST(Scrypt, Pbkdf2Rfc7914AndBlockStructure) {
  EXPECT_EQ(toHex(ourPbkdf2(str("passwd"), str("salt"), 1, 64)),
            "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc49ca9cccf179b645991664b39d77ef31"
            "7c71b845b1e30bd509112041d3a19783");
  EXPECT_EQ(toHex(ourPbkdf2(str("Password"), str("NaCl"), 80000, 64)),
            "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56a1d425a1225833549adb841b51c9b317"
            "6a272bdebba1d078478f62b397f33c8d");

  // One iteration, 64 bytes: HMAC(P, S || 00000001) then HMAC(P, S || 00000002).
  Bytes pw = str("pw"), salt = str("NaCl"), expect;
  // Block numbers start at 1 and are appended to the salt as four big-endian bytes. With a single
  // iteration each output block is just one HMAC, so the expected value can be built directly.
  for (uint8_t i : {1, 2}) {
    Bytes msg = salt;
    msg.insert(msg.end(), {0, 0, 0, i});
    tsl_hmac_sha256_ctx ctx;
    tsl_hmac_sha256_init(&ctx, pw.data(), pw.size());
    tsl_hmac_sha256_update(&ctx, msg.data(), msg.size());
    uint8_t mac[32];
    tsl_hmac_sha256_final(&ctx, mac, 32);
    expect.insert(expect.end(), mac, mac + 32);
  }
  EXPECT_EQ(ourPbkdf2(pw, salt, 1, 64), expect);
  // 40 bytes are all of the first block and 8 bytes of the second. The requested length only cuts
  // the output and does not alter the bytes before the cut.
  EXPECT_EQ(ourPbkdf2(pw, salt, 1, 40), Bytes(expect.begin(), expect.begin() + 40));
}

TEST(Scrypt, Pbkdf2Wycheproof) {
  for (const auto& c : kelo_test::loadWycheproof("pbkdf2_hmacsha256_test.json")) {
    // The loop checks only for equal output, which makes sense for valid vectors alone, so a
    // vector marked otherwise stops the test.
    ASSERT_TRUE(c.valid()) << c.label();
    Bytes dk = ourPbkdf2(c.hex("password"), c.hex("salt"), c.test["iterationCount"].asUInt64(),
                         c.test["dkLen"].asUInt());
    EXPECT_EQ(toHex(dk), c.test["dk"].asString()) << c.label();
  }
}

TEST(Scrypt, Pbkdf2MatchesOpenSsl) {
  std::mt19937 rng(8018);
  // HMAC-SHA256 pads a key of up to 64 bytes and hashes a longer one first, so 64 and 65 fall on
  // either side of that switch. Length 0 covers the empty password.
  for (size_t pwLen : {0, 5, 64, 65, 100}) {
    for (int c : {1, 2, 1000}) {
      Bytes pw(pwLen), salt(rng() % 40);
      for (auto& b : pw) b = uint8_t(rng());
      for (auto& b : salt) b = uint8_t(rng());
      // Lengths of 1 to 100 bytes need one to four 32-byte blocks, often with a partial last one.
      size_t n = 1 + rng() % 100;
      Bytes ssl(n);
      ASSERT_EQ(PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(pw.data()), int(pw.size()), salt.data(),
                                  int(salt.size()), c, EVP_sha256(), int(n), ssl.data()),
                1);
      EXPECT_EQ(ourPbkdf2(pw, salt, uint64_t(c), n), ssl) << pwLen << "/" << c;
    }
  }
}

// RFC 7914 section 12, cases 1 to 3. Case 4 (N = 2^20, 1 GiB of work memory) is left out: far too
// slow for the suite.
TEST(Scrypt, Rfc7914Cases) {
  // Work memory is about 128 r N bytes, so the second case needs 1 MiB and the third 16 MiB.
  struct Case {
    const char *password, *salt;
    uint64_t N;
    uint32_t r, p;
    const char* expect;
  };
  const Case cases[] = {
      {"", "", 16, 1, 1,
       "77d6576238657b203b19ca42c18a0497f16b4844e3074ae8dfdffa3fede21442fcd0069ded0948f8326a753a0fc81f17e8d3e"
       "0fb"
       "2e0d3628cf35e20c38d18906"},
      {"password", "NaCl", 1024, 8, 16,
       "fdbabe1c9d3472007856e7190d01e9fe7c6ad7cbc8237830e77376634b3731622eaf30d92e22a3886ff109279d9830dac727a"
       "fb9"
       "4a83ee6d8360cbdfa2cc0640"},
      {"pleaseletmein", "SodiumChloride", 16384, 8, 1,
       "7023bdcb3afd7348461c06cd81fd38ebfda8fbba904f8e3ea9b543f6545da1f2d5432955613f0fcf62d49705242a9af9e61e8"
       "5dc"
       "0d651e40dfcf017b45575887"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(toHex(ourScrypt(str(c.password), str(c.salt), c.N, c.r, c.p, 64)), c.expect) << c.password;

  // tsl_scrypt is the third case's cost with the caller's inputs.
  Bytes out(64);
  // These must stay the inputs of cases[2], whose expected output is reused below.
  Bytes pw = str("pleaseletmein"), salt = str("SodiumChloride");
  EXPECT_EQ(tsl_scrypt(pw.data(), pw.size(), salt.data(), salt.size(), out.data(), out.size()), TSL_OK);
  EXPECT_EQ(toHex(out), cases[2].expect);
}

TEST(Scrypt, SmallCostsMatchOpenSsl) {
  std::mt19937 rng(7914);
  // N has to be a power of two above 1, so 2 is the smallest cost allowed. r = 3 adds a 384-byte
  // block, whose size is not a power of two.
  for (uint64_t N : {2, 4, 16, 64}) {
    for (uint32_t r : {1, 2, 3}) {
      for (uint32_t p : {1, 2}) {
        Bytes pw(rng() % 30), salt(rng() % 30);
        for (auto& b : pw) b = uint8_t(rng());
        for (auto& b : salt) b = uint8_t(rng());
        size_t n = 1 + rng() % 80;
        EXPECT_EQ(ourScrypt(pw, salt, N, r, p, n), sslScrypt(pw, salt, N, r, p, n))
            << N << "/" << r << "/" << p;
      }
    }
  }
}

TEST(Scrypt, SelfTestVectorAgreesWithOpenSslAndABrokenMixFailsWithoutAborting) {
  Bytes pw = str("quartzharbour"), salt = str("LithiumBromide");
  // OpenSSL confirms the written-out result first. The self-test then takes the mixing function to
  // try and reports through its return value, 0 for agreement.
  EXPECT_EQ(toHex(sslScrypt(pw, salt, 16, 8, 1, 64)),
            "163e65fcc0eb893c07b8c743b924b9637d188b621ff76bed0f831e16667e04294b64db54aa82a20feb29e6b782bb9cb8"
            "355b9ee00a4f02c7c6b6397a82303301");
  EXPECT_EQ(tsl_scrypt_selftest(tsl_scrypt_romix), 0);
  EXPECT_EQ(tsl_scrypt_select_smix(), 0);

  // A lambda without captures converts to the function pointer the self-test takes. It leaves the
  // block as it was, so the derived key lacks the mixing and cannot match.
  auto noMix = [](uint8_t*, size_t, uint64_t, uint32_t*, uint32_t*) {};
  EXPECT_NE(tsl_scrypt_selftest(noMix), 0);
}

TEST(Scrypt, ParameterErrors) {
  struct Case {
    uint64_t N;
    uint32_t r, p;
    size_t outLen;
    int err;
  };
  // N must be a power of two above 1, which rules out 0, 1, 3 and 48. In the first EFBIG row r
  // times p is 2^30, where it has to stay below that; in the second the output is one byte over
  // (2^32 - 1) * 32. For the last row 128 r N is 2^70, beyond 64 bits.
  const Case cases[] = {
      {0, 1, 1, 32, EINVAL},
      {1, 1, 1, 32, EINVAL},
      {3, 1, 1, 32, EINVAL},
      {48, 1, 1, 32, EINVAL},
      {16, 0, 1, 32, EINVAL},  // r = 0 and p = 0 would divide by zero
      {16, 1, 0, 32, EINVAL},
      {16, 1u << 15, 1u << 15, 32, EFBIG},
      {16, 1, 1, size_t(UINT32_MAX) * 32 + 1, EFBIG},
      {uint64_t(1) << 60, 8, 1, 32, ENOMEM},  // 128 r N does not fit in memory's address range
  };
  for (const auto& c : cases) {
    uint8_t out[32] = {0};
    // Cleared for each row so that the value left by the previous failure cannot pass for this
    // one.
    errno = 0;
    // The oversized output is refused before anything is written, so a short buffer is safe.
    EXPECT_EQ(tsl_scrypt_core(nullptr, 0, nullptr, 0, c.N, c.r, c.p, out, c.outLen, tsl_scrypt_romix), -1)
        << c.N << "/" << c.r << "/" << c.p;
    EXPECT_EQ(errno, c.err) << c.N << "/" << c.r << "/" << c.p;
    EXPECT_EQ(Bytes(out, out + 32), Bytes(32, 0));
  }
}

// More than 2^32 - 1 blocks cannot be numbered: the assertion stops it before anything is written
// (only where assertions are compiled in).
TEST(ScryptDeathTest, Pbkdf2RefusesMoreBlocksThanItsIndexCounts) {
#ifdef NDEBUG
  GTEST_SKIP() << "assertions are compiled out";
#else
  // The threadsafe style runs the test binary again for the child process instead of only forking,
  // which is slower but does not depend on what other threads were doing.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  uint8_t out[32];
  // This is 2^32 blocks, one more than a 32-bit index starting at 1 can number. The cast comes
  // before the addition because UINT32_MAX + 1 in 32 bits would wrap to 0.
  const size_t tooLong = (size_t(UINT32_MAX) + 1) * 32;
  // The pattern matches the text of the library's assertion, so rewording that condition, even its
  // spacing, breaks this test.
  EXPECT_DEATH(tsl_pbkdf2_sha256(nullptr, 0, nullptr, 0, 1, out, tooLong),
               "\\( dkLen \\+ 31 \\) / 32 <= \\(size_t\\)\\(UINT32_MAX\\)");
#endif
}
