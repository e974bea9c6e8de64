// AES and its block modes: published known answers (FIPS 197, SP 800-38A, NIST CAVP, Wycheproof),
// the edge cases of every mode, and OpenSSL as an oracle on random inputs. Every test that runs
// AES runs once on the portable core and once on AES-NI (skipped where the CPU lacks it).
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <random>

#include "../../kelo-security-library/aes_internal.h"
#include "tsl_aes.h"
#include "vectors.h"

namespace {

using Bytes = std::vector<uint8_t>;
using kelo_test::fromHex;
using kelo_test::toHex;

// ---- OpenSSL as the oracle ----

const EVP_CIPHER* opensslCipher(size_t keyLen, bool cbc) {
  switch (keyLen) {
    case 16: return cbc ? EVP_aes_128_cbc() : EVP_aes_128_ecb();
    case 24: return cbc ? EVP_aes_192_cbc() : EVP_aes_192_ecb();
    default: return cbc ? EVP_aes_256_cbc() : EVP_aes_256_ecb();
  }
}

// Raw ECB or CBC (no padding) through OpenSSL.
Bytes openssl(bool cbc, bool encrypt, const Bytes& key, const Bytes& iv, const Bytes& in) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  Bytes out(in.size() + 16);
  int n = 0, m = 0;
  bool ok = EVP_CipherInit_ex(ctx, opensslCipher(key.size(), cbc), nullptr, key.data(),
                              cbc ? iv.data() : nullptr, encrypt ? 1 : 0) == 1 &&
            EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
            EVP_CipherUpdate(ctx, out.data(), &n, in.data(), int(in.size())) == 1 &&
            EVP_CipherFinal_ex(ctx, out.data() + n, &m) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) throw std::runtime_error("OpenSSL cipher failed");
  out.resize(size_t(n + m));
  return out;
}

Bytes opensslEcbEncrypt(const Bytes& key, const Bytes& in) { return openssl(false, true, key, {}, in); }

// CBC-MAC with a zero IV: the last block of OpenSSL's CBC encryption of the whole blocks.
Bytes opensslCbcMac(const Bytes& key, const Bytes& data) {
  size_t whole = data.size() / 16 * 16;
  if (whole == 0) return Bytes(16, 0);
  Bytes ct = openssl(true, true, key, Bytes(16, 0), Bytes(data.begin(), data.begin() + long(whole)));
  return Bytes(ct.end() - 16, ct.end());
}

// The short counter mode rebuilt from OpenSSL ECB: block k uses a zero block with 16k in byte 0.
Bytes opensslCtrShort(const Bytes& key, const Bytes& in) {
  size_t blocks = (in.size() + 15) / 16;
  Bytes counters(blocks * 16, 0);
  for (size_t k = 0; k < blocks; ++k) counters[16 * k] = uint8_t(16 * k);
  Bytes ks = opensslEcbEncrypt(key, counters);
  Bytes out(in.size());
  for (size_t j = 0; j < in.size(); ++j) out[j] = in[j] ^ ks[j];
  return out;
}

Bytes randomBytes(std::mt19937_64& rng, size_t n) {
  Bytes b(n);
  for (auto& x : b) x = uint8_t(rng());
  return b;
}

// CAVP records of the ECB and CBC files (the KAT and MMT files hold one case per COUNT).
std::vector<kelo_test::NistRecord> cavpCases(const std::string& file) {
  std::vector<kelo_test::NistRecord> cases;
  for (auto& r : kelo_test::loadNistRecords(kelo_test::cryptoVectorsDir() + "/ciphers/AES/" + file))
    if (r.has("KEY") && r.has("PLAINTEXT") && r.has("CIPHERTEXT")) cases.push_back(std::move(r));
  return cases;
}

// ---- the two cores ----

class AesCore : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    if (tsl_aes_select_core(GetParam()) != 0) GTEST_SKIP() << "this CPU has no AES-NI";
  }
  void TearDown() override { tsl_aes_select_core(TSL_AES_CORE_AUTO); }
};

std::string coreName(const ::testing::TestParamInfo<int>& info) {
  return info.param == TSL_AES_CORE_NI ? "AesNi" : "Portable";
}

INSTANTIATE_TEST_SUITE_P(Cores, AesCore, ::testing::Values(TSL_AES_CORE_PORTABLE, TSL_AES_CORE_NI),
                         coreName);

struct Fips197Case {
  const char* key;
  const char* ciphertext;
};
// FIPS 197 appendix C: plaintext 00112233...ff under key 000102... of each length.
const Fips197Case kFips197C[] = {
    {"000102030405060708090a0b0c0d0e0f", "69c4e0d86a7b0430d8cdb78070b4c55a"},
    {"000102030405060708090a0b0c0d0e0f1011121314151617", "dda97ca4864cdfe06eaf70a0ec0d7191"},
    {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
     "8ea2b7ca516745bfeafc49904b496089"},
};
const char* kFips197Plain = "00112233445566778899aabbccddeeff";

TEST_P(AesCore, Fips197AppendixCAllKeySizes) {
  for (const auto& c : kFips197C) {
    SCOPED_TRACE(c.key);
    Bytes key = fromHex(c.key), pt = fromHex(kFips197Plain);
    for (size_t len : {key.size(), key.size() * 8}) {  // bytes or bits
      tsl_aes_ctx enc, dec;
      ASSERT_EQ(tsl_aes_set_encrypt_key(key.data(), len, &enc), 0u);
      ASSERT_EQ(tsl_aes_set_decrypt_key(key.data(), len, &dec), 0u);
      EXPECT_EQ(enc.round_word, 16u * (key.size() / 4 + 6));
      EXPECT_EQ(dec.round_word, enc.round_word);
      Bytes ct(16), back(16);
      ASSERT_EQ(tsl_aes_encrypt_block(pt.data(), ct.data(), &enc), 0u);
      EXPECT_EQ(toHex(ct), c.ciphertext);
      ASSERT_EQ(tsl_aes_decrypt_block(ct.data(), back.data(), &dec), 0u);
      EXPECT_EQ(back, pt);
      Bytes inPlace = pt;  // same buffer in and out
      tsl_aes_encrypt_block(inPlace.data(), inPlace.data(), &enc);
      EXPECT_EQ(toHex(inPlace), c.ciphertext);
      tsl_aes_decrypt_block(inPlace.data(), inPlace.data(), &dec);
      EXPECT_EQ(inPlace, pt);
    }
  }
}

TEST_P(AesCore, OneShotAes128) {
  Bytes key = fromHex(kFips197C[0].key), pt = fromHex(kFips197Plain), ct(16), back(16);
  EXPECT_EQ(tsl_aes128_encrypt(key.data(), pt.data(), ct.data()), 0u);
  EXPECT_EQ(toHex(ct), kFips197C[0].ciphertext);
  EXPECT_EQ(tsl_aes128_decrypt(key.data(), ct.data(), back.data()), 0u);
  EXPECT_EQ(back, pt);
  Bytes buf = pt;
  EXPECT_EQ(tsl_aes128_encrypt(key.data(), buf.data(), buf.data()), 0u);
  EXPECT_EQ(toHex(buf), kFips197C[0].ciphertext);
  EXPECT_EQ(tsl_aes128_decrypt(key.data(), buf.data(), buf.data()), 0u);
  EXPECT_EQ(buf, pt);
  Bytes viaWrapper(16);
  EXPECT_EQ(tsl_aes_encrypt(key.data(), pt.data(), viaWrapper.data()), 0u);
  EXPECT_EQ(viaWrapper, ct);
}

// FIPS 197 appendix A: the first derived word and the last word of each expansion. The schedule
// viewed as bytes is the FIPS key schedule.
TEST_P(AesCore, KeyExpansionMatchesFips197AppendixA) {
  struct Case {
    const char *key, *first, *last;
    size_t firstWord;
  } cases[] = {
      {"2b7e151628aed2a6abf7158809cf4f3c", "a0fafe17", "b6630ca6", 4},
      {"8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b", "fe0c91f7", "01002202", 6},
      {"603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4", "9ba35411", "706c631e", 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    Bytes key = fromHex(c.key);
    tsl_aes_ctx ctx;
    ASSERT_EQ(tsl_aes_set_encrypt_key(key.data(), key.size(), &ctx), 0u);
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(ctx.rk);
    size_t lastWord = 4 * (ctx.round_word / 16 + 1) - 1;
    EXPECT_EQ(toHex(bytes, key.size()), c.key);
    EXPECT_EQ(toHex(bytes + 4 * c.firstWord, 4), c.first);
    EXPECT_EQ(toHex(bytes + 4 * lastWord, 4), c.last);
  }
}

TEST_P(AesCore, KeyLengthsAndRoundWords) {
  Bytes key(32, 0x5a);
  struct Case {
    size_t len;
    tsl_result expected;
    uint32_t roundWord;
  } cases[] = {{16, 0, 160},  {128, 0, 160}, {24, 0, 192}, {192, 0, 192}, {32, 0, 224},
               {256, 0, 224}, {0, 1, 0},     {8, 1, 0},    {15, 1, 0},    {17, 1, 0},
               {20, 1, 0},    {64, 1, 0},    {127, 1, 0},  {512, 1, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.len);
    tsl_aes_ctx enc, dec;
    std::memset(&enc, 0xaa, sizeof enc);
    std::memset(&dec, 0xaa, sizeof dec);
    tsl_aes_ctx untouched = enc;
    EXPECT_EQ(tsl_aes_set_encrypt_key(key.data(), c.len, &enc), c.expected);
    EXPECT_EQ(tsl_aes_set_decrypt_key(key.data(), c.len, &dec), c.expected);
    if (c.expected == 0) {
      EXPECT_EQ(enc.round_word, c.roundWord);
      EXPECT_EQ(dec.round_word, c.roundWord);
    } else {
      EXPECT_EQ(std::memcmp(&enc, &untouched, sizeof enc), 0) << "a refused key must not touch the schedule";
      EXPECT_EQ(std::memcmp(&dec, &untouched, sizeof dec), 0);
    }
  }

  // A schedule whose round word is not 160, 192 or 224 is refused and nothing is written.
  tsl_aes_ctx ctx;
  ASSERT_EQ(tsl_aes_set_encrypt_key(key.data(), 16, &ctx), 0u);
  for (uint32_t bad : {0u, 16u, 159u, 176u, 208u, 240u, 160u + 256u, 0xffffffffu}) {
    SCOPED_TRACE(bad);
    ctx.round_word = bad;
    Bytes in(16, 1), out(16, 0xee);
    EXPECT_EQ(tsl_aes_encrypt_block(in.data(), out.data(), &ctx), 1u);
    EXPECT_EQ(tsl_aes_decrypt_block(in.data(), out.data(), &ctx), 1u);
    EXPECT_EQ(out, Bytes(16, 0xee));
  }
}

// NIST CAVP AESAVS: GFSbox, KeySbox, VarKey, VarTxt and MMT for ECB at every key size, and for
// CBC with 128-bit keys (the only CBC the library has). Each record is checked both ways.
TEST_P(AesCore, CavpEcbAllKeySizes) {
  size_t total = 0;
  for (const char* kind : {"GFSbox", "KeySbox", "VarKey", "VarTxt", "MMT"}) {
    for (int bits : {128, 192, 256}) {
      std::string file = "ECB/ECB" + std::string(kind) + std::to_string(bits) + ".rsp";
      SCOPED_TRACE(file);
      for (const auto& r : cavpCases(file)) {
        Bytes key = r.hex("KEY"), pt = r.hex("PLAINTEXT"), ct = r.hex("CIPHERTEXT");
        tsl_aes_ctx enc, dec;
        ASSERT_EQ(tsl_aes_set_encrypt_key(key.data(), size_t(bits), &enc), 0u);
        ASSERT_EQ(tsl_aes_set_decrypt_key(key.data(), size_t(bits), &dec), 0u);
        for (size_t off = 0; off < pt.size(); off += 16) {
          uint8_t out[16];
          tsl_aes_encrypt_block(pt.data() + off, out, &enc);
          ASSERT_EQ(toHex(out, 16), toHex(ct.data() + off, 16)) << "line " << r.line;
          tsl_aes_decrypt_block(ct.data() + off, out, &dec);
          ASSERT_EQ(toHex(out, 16), toHex(pt.data() + off, 16)) << "line " << r.line;
        }
        ++total;
      }
    }
  }
  EXPECT_GT(total, 2000u);  // the files were found and read
}

TEST_P(AesCore, CavpCbc128) {
  size_t total = 0;
  for (const char* kind : {"GFSbox", "KeySbox", "VarKey", "VarTxt", "MMT"}) {
    std::string file = "CBC/CBC" + std::string(kind) + "128.rsp";
    SCOPED_TRACE(file);
    for (const auto& r : cavpCases(file)) {
      Bytes key = r.hex("KEY"), iv = r.hex("IV"), pt = r.hex("PLAINTEXT"), ct = r.hex("CIPHERTEXT");
      Bytes buf = pt;
      ASSERT_EQ(tsl_cbc_encrypt(key.data(), iv.data(), buf.data(), buf.size()), 0u);
      ASSERT_EQ(buf, ct) << "line " << r.line;
      ASSERT_EQ(tsl_cbc_decrypt(key.data(), iv.data(), buf.data(), buf.size()), 0u);
      ASSERT_EQ(buf, pt) << "line " << r.line;
      ++total;
    }
  }
  EXPECT_GT(total, 500u);
}

// SP 800-38A F.2.1 / F.2.2, CBC-AES128.
TEST_P(AesCore, Sp80038aCbcAes128) {
  Bytes key = fromHex("2b7e151628aed2a6abf7158809cf4f3c");
  Bytes iv = fromHex("000102030405060708090a0b0c0d0e0f");
  Bytes pt = fromHex(
      "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
      "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
  std::string ct =
      "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
      "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7";
  Bytes buf = pt;
  EXPECT_EQ(tsl_cbc_encrypt(key.data(), iv.data(), buf.data(), buf.size()), 0u);
  EXPECT_EQ(toHex(buf), ct);
  EXPECT_EQ(tsl_cbc_decrypt(key.data(), iv.data(), buf.data(), buf.size()), 0u);
  EXPECT_EQ(buf, pt);
  // The CBC-MAC of the same blocks is the last CBC block under a zero IV.
  Bytes zeroIvCt = pt, mac(16);
  tsl_cbc_encrypt(key.data(), Bytes(16, 0).data(), zeroIvCt.data(), zeroIvCt.size());
  tsl_cbc_mac(key.data(), pt.data(), pt.size(), mac.data());
  EXPECT_EQ(mac, Bytes(zeroIvCt.end() - 16, zeroIvCt.end()));
}

// Wycheproof's valid AES-128 CBC/PKCS#5 cases: our CBC has no padding, so the test pads and
// strips. (The invalid cases are all about padding, which is not ours.)
TEST_P(AesCore, WycheproofCbcValidCases) {
  size_t checked = 0;
  for (const auto& t : kelo_test::loadWycheproof("aes_cbc_pkcs5_test.json")) {
    if (t.group["keySize"].asInt() != 128 || !t.valid()) continue;
    SCOPED_TRACE(t.label());
    Bytes key = t.hex("key"), iv = t.hex("iv"), msg = t.hex("msg"), ct = t.hex("ct");
    Bytes buf = msg;
    size_t pad = 16 - msg.size() % 16;
    buf.insert(buf.end(), pad, uint8_t(pad));
    EXPECT_EQ(tsl_cbc_encrypt(key.data(), iv.data(), buf.data(), buf.size()), 0u);
    EXPECT_EQ(toHex(buf), toHex(ct));
    EXPECT_EQ(tsl_cbc_decrypt(key.data(), iv.data(), buf.data(), buf.size()), 0u);
    buf.resize(buf.size() - buf.back());
    EXPECT_EQ(buf, msg);
    ++checked;
  }
  EXPECT_GT(checked, 0u);
}

TEST_P(AesCore, CbcMacEdgeCases) {
  std::mt19937_64 rng(1031);
  Bytes key = randomBytes(rng, 16), data = randomBytes(rng, 130);
  auto mac = [&](size_t len) {
    Bytes out(16, 0xee);
    EXPECT_EQ(tsl_cbc_mac(key.data(), data.data(), len, out.data()), 0u);
    return out;
  };
  // Under 16 bytes: 16 zero bytes. A trailing partial block is ignored, not padded.
  for (size_t len : {0, 1, 15}) EXPECT_EQ(mac(len), Bytes(16, 0)) << len;
  EXPECT_EQ(mac(17), mac(16));
  EXPECT_EQ(mac(40), mac(32));
  EXPECT_EQ(mac(47), mac(32));
  EXPECT_NE(mac(48), mac(32));
  // 48 bytes: AES(AES(AES(B1) ^ B2) ^ B3), with OpenSSL's raw block cipher.
  Bytes x = opensslEcbEncrypt(key, Bytes(data.begin(), data.begin() + 16));
  for (size_t b = 1; b < 3; ++b) {
    for (size_t i = 0; i < 16; ++i) x[i] ^= data[16 * b + i];
    x = opensslEcbEncrypt(key, x);
  }
  EXPECT_EQ(mac(48), x);
  for (size_t len : {16, 32, 48, 128, 130}) {
    Bytes d(data.begin(), data.begin() + long(len));
    EXPECT_EQ(mac(len), opensslCbcMac(key, d)) << len;
  }
  // The MAC may be written over the data it covers.
  Bytes buf(data.begin(), data.begin() + 48), expected = mac(48);
  tsl_cbc_mac(key.data(), buf.data(), 48, buf.data());
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 16), expected);
}

// Both directions refuse a length that is not a multiple of 16 and leave the data alone
// (encryption would otherwise leave a plaintext tail in clear and report success).
TEST_P(AesCore, CbcLengths) {
  std::mt19937_64 rng(77);
  Bytes key = randomBytes(rng, 16), iv = randomBytes(rng, 16);
  for (size_t len : {1, 5, 15, 17, 31, 33, 37, 255}) {
    SCOPED_TRACE(len);
    Bytes data = randomBytes(rng, len), copy = data;
    EXPECT_EQ(tsl_cbc_decrypt(key.data(), iv.data(), data.data(), len), 20u);
    EXPECT_EQ(data, copy);
    EXPECT_EQ(tsl_cbc_encrypt(key.data(), iv.data(), data.data(), len), 20u);
    EXPECT_EQ(data, copy);
  }
  Bytes none;
  EXPECT_EQ(tsl_cbc_decrypt(key.data(), iv.data(), none.data(), 0), 0u);
  EXPECT_EQ(tsl_cbc_encrypt(key.data(), iv.data(), none.data(), 0), 0u);
}

TEST_P(AesCore, CtrShortEdgeCases) {
  std::mt19937_64 rng(4242);
  Bytes key = randomBytes(rng, 16), in = randomBytes(rng, 300);
  // Lengths around block edges up to 255, where the last counter byte is 240.
  for (size_t len : {1, 15, 16, 17, 31, 32, 100, 240, 241, 255}) {
    SCOPED_TRACE(len);
    Bytes src(in.begin(), in.begin() + long(len)), out(len, 0);
    EXPECT_EQ(tsl_ctr_crypt_short(key.data(), src.data(), len, out.data()), 0u);
    EXPECT_EQ(out, opensslCtrShort(key, src));
    Bytes back(len);
    EXPECT_EQ(tsl_ctr_crypt_short(key.data(), out.data(), len, back.data()), 0u);
    EXPECT_EQ(back, src);  // the same operation decrypts
    Bytes inPlace = src;
    EXPECT_EQ(tsl_ctr_crypt_short(key.data(), inPlace.data(), len, inPlace.data()), 0u);
    EXPECT_EQ(inPlace, out);
  }
  // 256 bytes or more: 33 and nothing written; 0 bytes: success and nothing written.
  for (size_t len : {0, 256, 257, 300}) {
    SCOPED_TRACE(len);
    Bytes out(300, 0xee);
    EXPECT_EQ(tsl_ctr_crypt_short(key.data(), in.data(), len, out.data()), len ? 33u : 0u);
    EXPECT_EQ(out, Bytes(300, 0xee));
  }
}

TEST(AesXor, AllThreeFormsWithAliasing) {
  std::mt19937_64 rng(9);
  for (size_t n : {0, 1, 16, 33}) {
    Bytes a = randomBytes(rng, n), b = randomBytes(rng, n), expected(n);
    for (size_t i = 0; i < n; ++i) expected[i] = a[i] ^ b[i];
    Bytes out(n);
    EXPECT_EQ(tsl_xor(a.data(), b.data(), out.data(), n), n);
    EXPECT_EQ(out, expected);
    Bytes out2(n);
    EXPECT_EQ(tsl_xor_n(a.data(), b.data(), n, out2.data()), n);
    EXPECT_EQ(out2, expected);
    Bytes alias = a;  // output over the first input
    tsl_xor_n(alias.data(), b.data(), n, alias.data());
    EXPECT_EQ(alias, expected);
    alias = b;  // output over the second input
    tsl_xor(a.data(), alias.data(), alias.data(), n);
    EXPECT_EQ(alias, expected);
  }
  Bytes a = randomBytes(rng, 16), b = randomBytes(rng, 16), out(16), expected(16);
  for (size_t i = 0; i < 16; ++i) expected[i] = a[i] ^ b[i];
  tsl_xor16(a.data(), b.data(), out.data());
  EXPECT_EQ(out, expected);
  tsl_xor16(a.data(), b.data(), a.data());
  EXPECT_EQ(a, expected);
}

// ---- differential tests against OpenSSL, random inputs from a fixed seed ----

TEST_P(AesCore, BlockCipherMatchesOpenSslAllKeySizes) {
  std::mt19937_64 rng(20261213);
  for (size_t keyLen : {16, 24, 32}) {
    for (int i = 0; i < 200; ++i) {
      Bytes key = randomBytes(rng, keyLen), block = randomBytes(rng, 16);
      tsl_aes_ctx enc, dec;
      ASSERT_EQ(tsl_aes_set_encrypt_key(key.data(), keyLen, &enc), 0u);
      ASSERT_EQ(tsl_aes_set_decrypt_key(key.data(), keyLen, &dec), 0u);
      Bytes ours(16);
      tsl_aes_encrypt_block(block.data(), ours.data(), &enc);
      ASSERT_EQ(ours, openssl(false, true, key, {}, block)) << keyLen << " " << toHex(key);
      tsl_aes_decrypt_block(block.data(), ours.data(), &dec);
      ASSERT_EQ(ours, openssl(false, false, key, {}, block)) << keyLen << " " << toHex(key);
    }
  }
}

TEST_P(AesCore, ModesMatchOpenSsl) {
  std::mt19937_64 rng(314159);
  for (int i = 0; i < 100; ++i) {
    Bytes key = randomBytes(rng, 16), iv = randomBytes(rng, 16);
    size_t blocks = rng() % 17;
    Bytes data = randomBytes(rng, 16 * blocks);
    SCOPED_TRACE(toHex(key) + " blocks " + std::to_string(blocks));

    Bytes buf = data;
    tsl_cbc_encrypt(key.data(), iv.data(), buf.data(), buf.size());
    ASSERT_EQ(buf, blocks ? openssl(true, true, key, iv, data) : Bytes());
    Bytes plain = data;  // the random bytes taken as ciphertext
    ASSERT_EQ(tsl_cbc_decrypt(key.data(), iv.data(), plain.data(), plain.size()), 0u);
    ASSERT_EQ(plain, blocks ? openssl(true, false, key, iv, data) : Bytes());

    size_t macLen = rng() % 200;
    Bytes macData = randomBytes(rng, macLen), mac(16);
    tsl_cbc_mac(key.data(), macData.data(), macLen, mac.data());
    ASSERT_EQ(mac, opensslCbcMac(key, macData)) << macLen;

    size_t ctrLen = rng() % 256;
    Bytes ctrIn = randomBytes(rng, ctrLen), ctrOut(ctrLen);
    ASSERT_EQ(tsl_ctr_crypt_short(key.data(), ctrIn.data(), ctrLen, ctrOut.data()), 0u);
    ASSERT_EQ(ctrOut, opensslCtrShort(key, ctrIn)) << ctrLen;
  }
}

// Both cores write the same schedules, so a schedule made on one path runs on the other.
TEST(AesCores, SchedulesAreInterchangeable) {
  if (!tsl_aes_ni_available()) GTEST_SKIP() << "this CPU has no AES-NI";
  std::mt19937_64 rng(5);
  for (size_t keyLen : {16, 24, 32}) {
    for (int i = 0; i < 20; ++i) {
      Bytes key = randomBytes(rng, keyLen), block = randomBytes(rng, 16);
      tsl_aes_ctx encP, decP, encN, decN;
      tsl_aes_select_core(TSL_AES_CORE_PORTABLE);
      tsl_aes_set_encrypt_key(key.data(), keyLen, &encP);
      tsl_aes_set_decrypt_key(key.data(), keyLen, &decP);
      tsl_aes_select_core(TSL_AES_CORE_NI);
      tsl_aes_set_encrypt_key(key.data(), keyLen, &encN);
      tsl_aes_set_decrypt_key(key.data(), keyLen, &decN);
      ASSERT_EQ(std::memcmp(&encP, &encN, sizeof encP), 0) << keyLen << " " << toHex(key);
      ASSERT_EQ(std::memcmp(&decP, &decN, sizeof decP), 0) << keyLen << " " << toHex(key);
      Bytes ct(16), back(16);
      tsl_aes_encrypt_block(block.data(), ct.data(), &encP);  // NI core, portable schedule
      tsl_aes_select_core(TSL_AES_CORE_PORTABLE);
      tsl_aes_decrypt_block(ct.data(), back.data(), &decN);  // portable core, NI schedule
      ASSERT_EQ(back, block);
    }
  }
  tsl_aes_select_core(TSL_AES_CORE_AUTO);
}

TEST(AesCores, AutomaticChoiceFollowsTheCpu) {
  ASSERT_EQ(tsl_aes_select_core(TSL_AES_CORE_AUTO), 0);
  EXPECT_STREQ(tsl_aes_current_core()->name, tsl_aes_ni_available() ? "aes-ni" : "portable");
  if (!tsl_aes_ni_available()) {
    EXPECT_EQ(tsl_aes_select_core(TSL_AES_CORE_NI), -1);
  }
}

}  // namespace
