// SHA-256, SHA-1, HMAC, HKDF and the byte helpers: published vectors, then OpenSSL as an oracle.
#include <gtest/gtest.h>
#include <openssl/asn1.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>

#include <cstring>
#include <random>

#include "../../kelo-security-library/sha256_internal.h"
#include "tsl_hash.h"
#include "vectors.h"

using kelo_test::fromHex;
using kelo_test::loadNistRecords;
using kelo_test::loadWycheproof;
using kelo_test::toHex;
using Bytes = std::vector<uint8_t>;

namespace {

// Tests the hash, MAC, key derivation and byte functions by wrapping the library's calls in
// helpers that take and return byte vectors, then comparing results with vector files, fixed
// values or OpenSSL. The our... helpers drive the library and the ssl... helpers drive OpenSSL,
// with matching argument order so that both can be called side by side. Random inputs come from
// fixed seeds, which makes a failure repeatable. The choice of SHA-256 core is shared state:
// forEachCore changes it around a test body and returns it to automatic, while tests outside it
// run on whichever core is then selected. Buffers filled with a marker value show whether a call
// wrote more than it should.
const std::string kHashes = kelo_test::cryptoVectorsDir() + "/hashes";

Bytes ourSha256(const Bytes& m) {
  Bytes d(32);
  tsl_sha256(m.data(), m.size(), d.data());
  return d;
}

Bytes ourSha1(const Bytes& m) {
  tsl_sha1_ctx ctx;
  tsl_sha1_init(&ctx);
  tsl_sha1_update(&ctx, m.data(), m.size());
  Bytes d(20);
  tsl_sha1_final(&ctx, d.data());
  return d;
}

// n is the tag length in bytes; a value below 32 asks for a truncated tag, as the tests with short
// tags do.
Bytes ourHmac256(const Bytes& key, const Bytes& msg, size_t n = 32) {
  tsl_hmac_sha256_ctx ctx;
  tsl_hmac_sha256_init(&ctx, key.data(), key.size());
  tsl_hmac_sha256_update(&ctx, msg.data(), msg.size());
  Bytes out(n);
  tsl_hmac_sha256_final(&ctx, out.data(), n);
  return out;
}

Bytes ourHkdf(const Bytes& ikm, const Bytes& salt, const Bytes& info, size_t n) {
  Bytes out(n);
  EXPECT_EQ(tsl_hkdf_sha256(ikm.data(), ikm.size(), salt.data(), salt.size(), info.data(), info.size(),
                            out.data(), n),
            TSL_OK);
  return out;
}

Bytes sslHmac(const EVP_MD* md, const Bytes& key, const Bytes& msg) {
  uint8_t out[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  static const uint8_t empty = 0;
  // An empty vector may have a null data pointer, so an empty key is passed as a real address with
  // length zero.
  HMAC(md, key.empty() ? &empty : key.data(), int(key.size()), msg.data(), msg.size(), out, &len);
  return Bytes(out, out + len);
}

Bytes sslHkdf(const Bytes& ikm, const Bytes& salt, const Bytes& info, size_t n) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  EVP_KDF_CTX* kctx = EVP_KDF_CTX_new(kdf);
  // Room for digest, key, salt, info and the end marker. Without a salt just four entries are
  // used, and the end marker follows directly after info.
  OSSL_PARAM params[5];
  int i = 0;
  // A length of 0 tells OpenSSL to measure the string itself.
  params[i++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>("SHA256"), 0);
  params[i++] =
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<uint8_t*>(ikm.data()), ikm.size());
  // An empty salt is left out altogether, which makes OpenSSL apply the default HKDF salt.
  if (!salt.empty())
    params[i++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<uint8_t*>(salt.data()),
                                                    salt.size());
  params[i++] =
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<uint8_t*>(info.data()), info.size());
  params[i] = OSSL_PARAM_construct_end();
  Bytes out(n);
  EXPECT_EQ(EVP_KDF_derive(kctx, out.data(), n, params), 1);
  // The context and the fetched algorithm are separate references, and both must be released.
  EVP_KDF_CTX_free(kctx);
  EVP_KDF_free(kdf);
  return out;
}

Bytes randomBytes(std::mt19937& rng, size_t n) {
  Bytes b(n);
  for (auto& x : b) x = uint8_t(rng());
  return b;
}

// Runs the body once per SHA-256 core this CPU has (portable always, SHA extensions where
// present), restoring the automatic choice afterwards.
template <class F>
void forEachCore(F body) {
  for (int core : {TSL_SHA256_CORE_PORTABLE, TSL_SHA256_CORE_NI}) {
    // A nonzero result means the core could not be selected, so its round is skipped and does not
    // fail.
    if (tsl_sha256_select_core(core) != 0) continue;
    SCOPED_TRACE(core == TSL_SHA256_CORE_NI ? "SHA extensions" : "portable");
    body();
  }
  // Reached even after a failed ASSERT in the body, because that returns from the body function
  // alone. Without this step later tests would stay on the last core selected.
  tsl_sha256_select_core(TSL_SHA256_CORE_AUTO);
}

// Takes an untyped pointer so that a complete context structure, padding included, can be
// inspected byte by byte.
bool allZero(const void* p, size_t n) {
  auto b = static_cast<const uint8_t*>(p);
  for (size_t i = 0; i < n; ++i)
    if (b[i]) return false;
  return true;
}

}  // namespace

// CAVP byte-oriented messages; the long ones are also fed in uneven pieces so that every
// buffer-fill path of update is crossed.
TEST(Sha256, CavpShortAndLongMessages) {
  forEachCore([] {
    size_t checked = 0;
    for (const char* file : {"/SHA2/SHA256ShortMsg.rsp", "/SHA2/SHA256LongMsg.rsp"}) {
      for (const auto& r : loadNistRecords(kHashes + file)) {
        if (!r.has("Len")) continue;
        Bytes msg = r.hex("Msg");
        // Len counts bits, so it is divided by 8. For a zero-length message the file still lists
        // one placeholder byte, and the resize removes it.
        msg.resize(size_t(r.number("Len")) / 8);
        EXPECT_EQ(toHex(ourSha256(msg)), r.at("MD")) << file << " line " << r.line;

        tsl_sha256_ctx ctx;
        tsl_sha256_init(&ctx);
        // The sizes add up to 331. From an empty buffer, 1 and 63 fill a block exactly, 64 passes
        // as a whole block, 65 leaves 1 byte, 7 makes 8, 128 crosses blocks with 8 left, and 3
        // makes 11. The next round therefore starts 11 bytes into a block and hits other offsets.
        static const size_t pieces[] = {1, 63, 64, 65, 7, 128, 3};
        size_t off = 0;
        for (size_t k = 0; off < msg.size(); ++k) {
          // The last piece is cut to what remains, so off ends exactly at the message size and the
          // loop stops.
          size_t take = std::min(pieces[k % 7], msg.size() - off);
          tsl_sha256_update(&ctx, msg.data() + off, take);
          off += take;
        }
        // An update with a null pointer and length zero must be accepted and leave the digest
        // unchanged.
        tsl_sha256_update(&ctx, nullptr, 0);
        uint8_t d[32];
        tsl_sha256_final(d, &ctx);
        EXPECT_EQ(toHex(d, 32), r.at("MD")) << file << " line " << r.line << " in pieces";
        ++checked;
      }
    }
    // Guards against passing with nothing tested, for instance if no record were read.
    EXPECT_GT(checked, 100u);
  });
}

TEST(Sha256, CavpMonteCarlo) {
  forEachCore([] {
    auto records = loadNistRecords(kHashes + "/SHA2/SHA256Monte.rsp");
    ASSERT_TRUE(records.at(0).has("Seed"));
    // The first record holds just the starting seed; the expected digests begin at index 1, which
    // is why j starts there.
    Bytes seed = records[0].hex("Seed");
    size_t checked = 0;
    for (size_t j = 1; j < records.size(); ++j) {
      // All three window entries start as the seed. Each step hashes their 96 bytes joined
      // together, then drops the oldest entry and appends the new digest, so the result of a step
      // feeds the next three.
      Bytes md[3] = {seed, seed, seed};
      for (int i = 0; i < 1000; ++i) {
        Bytes m = md[0];
        m.insert(m.end(), md[1].begin(), md[1].end());
        m.insert(m.end(), md[2].begin(), md[2].end());
        md[0] = md[1];
        md[1] = md[2];
        md[2] = ourSha256(m);
      }
      seed = md[2];
      // A digest is the seed of the following record, so after one mismatch the later ones would
      // fail as well; ASSERT ends the body at the first.
      ASSERT_EQ(toHex(seed), records[j].at("MD")) << "COUNT " << records[j].at("COUNT");
      ++checked;
    }
    EXPECT_EQ(checked, 100u);
  });
}

TEST(Sha256, ReversedShortAndHexForms) {
  const Bytes abc = {'a', 'b', 'c'};
  const std::string abcHex = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  EXPECT_EQ(toHex(ourSha256({})), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(toHex(ourSha256(abc)), abcHex);

  uint8_t rev[32];
  tsl_sha256_reversed(abc.data(), abc.size(), rev);
  Bytes expect = fromHex(abcHex);
  std::reverse(expect.begin(), expect.end());
  EXPECT_EQ(Bytes(rev, rev + 32), expect);

  uint8_t value[16], one = 0;
  for (int i = 0; i < 16; ++i) value[i] = uint8_t(i * 17);
  EXPECT_EQ(tsl_short_hash(value, &one), TSL_OK);
  // The short hash is the last byte of the SHA-256 of the 16-byte value, at index 31.
  EXPECT_EQ(one, ourSha256(Bytes(value, value + 16))[31]);

  char text[65];
  // Filling all 65 bytes first means the comparison succeeds only if the call writes the 64 digits
  // and the terminator itself.
  std::memset(text, 'x', sizeof text);
  tsl_sha256_hex(abc.data(), abc.size(), text);
  EXPECT_EQ(std::string(text), abcHex);  // stops at the terminating zero
}

TEST(Sha256, FinalWipesTheContextWithOrWithoutOutput) {
  // With 100 bytes, one 64-byte block is processed and 36 bytes wait in the buffer, so the context
  // holds message data that the final call has to erase.
  const Bytes msg(100, 0x5a);
  tsl_sha256_ctx ctx;
  uint8_t d[32];
  tsl_sha256_init(&ctx);
  tsl_sha256_update(&ctx, msg.data(), msg.size());
  tsl_sha256_final(d, &ctx);
  EXPECT_TRUE(allZero(&ctx, sizeof ctx));

  tsl_sha256_init(&ctx);
  tsl_sha256_update(&ctx, msg.data(), msg.size());
  // Without an output pointer the digest is dropped, but the context must be wiped just the same.
  tsl_sha256_final(nullptr, &ctx);
  EXPECT_TRUE(allZero(&ctx, sizeof ctx));

  tsl_sha256_init(&ctx);
  tsl_sha256_update(&ctx, msg.data(), msg.size());
  tsl_sha256_hex_final(&ctx, nullptr);
  EXPECT_TRUE(allZero(&ctx, sizeof ctx));
}

TEST(Sha1, CavpShortAndLongMessages) {
  size_t checked = 0;
  for (const char* file : {"/SHA1/SHA1ShortMsg.rsp", "/SHA1/SHA1LongMsg.rsp"}) {
    for (const auto& r : loadNistRecords(kHashes + file)) {
      if (!r.has("Len")) continue;
      Bytes msg = r.hex("Msg");
      // Bits to bytes again; it also trims the placeholder byte of the empty message.
      msg.resize(size_t(r.number("Len")) / 8);
      EXPECT_EQ(toHex(ourSha1(msg)), r.at("MD")) << file << " line " << r.line;
      ++checked;
    }
  }
  EXPECT_GT(checked, 100u);
}

TEST(HmacSha256, Rfc4231) {
  auto records = loadNistRecords(kelo_test::cryptoVectorsDir() + "/HMAC/rfc-4231-sha256.txt");
  ASSERT_GE(records.size(), 6u);
  for (const auto& r : records)
    EXPECT_EQ(toHex(ourHmac256(r.hex("Key"), r.hex("Msg"))), r.at("MD")) << "line " << r.line;

  // Test case 5, the truncated one the file leaves out: a 128-bit tag.
  Bytes key(20, 0x0c), msg = {'T', 'e', 's', 't', ' ', 'W', 'i', 't', 'h', ' ',
                              'T', 'r', 'u', 'n', 'c', 'a', 't', 'i', 'o', 'n'};
  EXPECT_EQ(toHex(ourHmac256(key, msg, 16)), "a3b6167473100ee06e0c796c2955552b");
}

TEST(HmacSha256, WycheproofWithVerify) {
  for (const auto& c : loadWycheproof("hmac_sha256_test.json")) {
    Bytes key = c.hex("key"), msg = c.hex("msg"), tag = c.hex("tag");
    // The file gives tag sizes in bits, so 128 becomes 16 bytes.
    size_t n = size_t(c.group["tagSize"].asInt()) / 8;
    ASSERT_EQ(tag.size(), n) << c.label();
    tsl_hmac_sha256_ctx ctx;
    tsl_hmac_sha256_init(&ctx, key.data(), key.size());
    tsl_hmac_sha256_update(&ctx, msg.data(), msg.size());
    EXPECT_EQ(tsl_hmac_sha256_verify(&ctx, tag.data(), n), c.valid() ? 1 : 0) << c.label();
    if (c.valid()) {
      // For valid cases the tag is also computed and compared directly, so a verify that wrongly
      // returned 1 would not be enough to pass.
      EXPECT_EQ(ourHmac256(key, msg, n), tag) << c.label();
    }
  }
}

TEST(HmacSha256, KeyBlockBoundaryAndEdgeCases) {
  // 64 bytes are the block as they stand; 65 bytes are hashed first.
  Bytes k64(64), k65(65), msg = {1, 2, 3};
  // k65 becomes the bytes 1 to 65 and k64 its first 64, so the two keys differ in length alone.
  for (size_t i = 0; i < 65; ++i) k65[i] = uint8_t(i + 1);
  std::copy(k65.begin(), k65.begin() + 64, k64.begin());
  tsl_hmac_sha256_ctx ctx;
  tsl_hmac_sha256_init(&ctx, k64.data(), k64.size());
  // Reads the context's key block directly, which ties this test to that field holding the plain
  // key, not yet combined with any pad.
  EXPECT_EQ(Bytes(ctx.key_block, ctx.key_block + 64), k64);
  tsl_hmac_sha256_init(&ctx, k65.data(), k65.size());
  Bytes digest = ourSha256(k65);
  // The 32-byte digest is extended with zeros to the 64-byte block.
  digest.resize(64, 0);
  EXPECT_EQ(Bytes(ctx.key_block, ctx.key_block + 64), digest);
  // Follows from the rule above: a key longer than a block and its digest give the same block, and
  // so the same tag.
  EXPECT_EQ(ourHmac256(k65, msg), ourHmac256(ourSha256(k65), msg));

  // n = 0 verifies anything; a wrong last byte of a full tag does not.
  tsl_hmac_sha256_update(&ctx, msg.data(), msg.size());
  EXPECT_EQ(tsl_hmac_sha256_verify(&ctx, nullptr, 0), 1);
  Bytes tag = ourHmac256(k65, msg);
  tag[31] ^= 1;
  // Verifying finishes the context, so it has to be set up again with the key before the next
  // message.
  tsl_hmac_sha256_init(&ctx, k65.data(), k65.size());
  tsl_hmac_sha256_update(&ctx, msg.data(), msg.size());
  EXPECT_EQ(tsl_hmac_sha256_verify(&ctx, tag.data(), 32), 0);

  tsl_hmac_sha256_clear(&ctx);
  EXPECT_TRUE(allZero(&ctx, sizeof ctx));
}

TEST(HmacSha256, MatchesOpenSslOnRandomInputs) {
  std::mt19937 rng(20261213);
  // Lengths on both sides of the 64-byte block: 64 is used as it stands, 65 and 131 are hashed
  // first, and 0 is the empty key.
  for (size_t keyLen : {0, 20, 64, 65, 131}) {
    // SHA-256 padding needs 9 bytes, so 55 is the longest tail that still fits in a block (55 + 9
    // = 64) and 56 spills into another. 119 is 64 + 55, the same edge one block later.
    for (size_t msgLen : {0, 1, 55, 56, 64, 119, 1000}) {
      Bytes key = randomBytes(rng, keyLen), msg = randomBytes(rng, msgLen);
      EXPECT_EQ(ourHmac256(key, msg), sslHmac(EVP_sha256(), key, msg)) << keyLen << "/" << msgLen;
    }
  }
}

TEST(HmacSha1, Rfc2202AndWycheproof) {
  auto records = loadNistRecords(kelo_test::cryptoVectorsDir() + "/HMAC/rfc-2202-sha1.txt");
  ASSERT_GE(records.size(), 7u);
  for (const auto& r : records) {
    Bytes key = r.hex("Key"), msg = r.hex("Msg"), out(20);
    tsl_hmac_sha1(key.data(), key.size(), msg.data(), msg.size(), out.data(), out.size());
    EXPECT_EQ(toHex(out), r.at("MD")) << "line " << r.line;
  }
  for (const auto& c : loadWycheproof("hmac_sha1_test.json")) {
    Bytes key = c.hex("key"), msg = c.hex("msg"), tag = c.hex("tag");
    Bytes out(size_t(c.group["tagSize"].asInt()) / 8);
    tsl_hmac_sha1(key.data(), key.size(), msg.data(), msg.size(), out.data(), out.size());
    // There is no verify call here, so the tag is compared by hand: it must match for valid cases
    // and differ for the rest.
    EXPECT_EQ(out == tag, c.valid()) << c.label();
  }
}

TEST(HmacSha1, LongOutputIsZeroFilledAndKeysMatchOpenSsl) {
  std::mt19937 rng(7);
  for (size_t keyLen : {0, 20, 64, 65, 131}) {
    Bytes key = randomBytes(rng, keyLen), msg = randomBytes(rng, 33);
    // SHA-1 gives 20 bytes but 32 are requested. The 0xee fill makes the last 12 visible if the
    // call does not set them to zero.
    Bytes out(32, 0xee);
    tsl_hmac_sha1(key.data(), key.size(), msg.data(), msg.size(), out.data(), out.size());
    Bytes expect = sslHmac(EVP_sha1(), key, msg);
    // Extends OpenSSL's 20-byte tag with zeros to the length of the library's output.
    expect.resize(32, 0);
    EXPECT_EQ(out, expect) << keyLen;
  }
}

TEST(Hkdf, Rfc5869) {
  auto records = loadNistRecords(kelo_test::cryptoVectorsDir() + "/KDF/rfc-5869-HKDF-SHA256.txt");
  ASSERT_GE(records.size(), 3u);
  for (const auto& r : records) {
    // L is a length in bytes, unlike the bit counts in the hash files.
    Bytes okm = ourHkdf(r.hex("IKM"), r.hex("salt"), r.hex("info"), size_t(r.number("L")));
    EXPECT_EQ(toHex(okm), r.at("OKM")) << "COUNT " << r.at("COUNT");
  }
}

TEST(Hkdf, WycheproofIncludingTooLongOutputs) {
  for (const auto& c : loadWycheproof("hkdf_sha256_test.json")) {
    Bytes ikm = c.hex("ikm"), salt = c.hex("salt"), info = c.hex("info");
    size_t n = c.test["size"].asUInt();
    // The fill lets the failing branch prove that the output was left untouched.
    Bytes out(n, 0xa5);
    tsl_result r = tsl_hkdf_sha256(ikm.data(), ikm.size(), salt.data(), salt.size(), info.data(), info.size(),
                                   out.data(), n);
    if (c.valid()) {
      EXPECT_EQ(r, TSL_OK) << c.label();
      EXPECT_EQ(toHex(out), c.test["okm"].asString()) << c.label();
    } else {
      // Cases the file marks as not valid must fail with the length error, not with just any
      // error.
      EXPECT_EQ(r, TSL_ERR_HKDF_LENGTH) << c.label();
      EXPECT_EQ(out, Bytes(n, 0xa5)) << c.label() << ": wrote output";
    }
  }
}

TEST(Hkdf, EmptySaltIsTheZeroSaltAndTheLimitHolds) {
  Bytes ikm(22, 0x0b), info;
  Bytes none = ourHkdf(ikm, {}, info, 42);
  // HMAC pads a short key with zeros to 64 bytes, so an empty salt, 32 zero bytes and 64 zero
  // bytes all give the same key block and the same output.
  EXPECT_EQ(none, ourHkdf(ikm, Bytes(32, 0), info, 42));
  EXPECT_EQ(none, ourHkdf(ikm, Bytes(64, 0), info, 42));
  EXPECT_EQ(
      toHex(none),
      "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");  // RFC 5869
                                                                                                // case 3

  Bytes longest = ourHkdf(ikm, {}, info, 255 * 32);
  EXPECT_EQ(longest, sslHkdf(ikm, {}, info, 255 * 32));
  // HKDF numbers its 32-byte blocks with a single byte starting at 1, so 255 * 32 = 8160 bytes is
  // the limit. One byte more would need block 256.
  Bytes over(255 * 32 + 1, 0x11);
  EXPECT_EQ(tsl_hkdf_sha256(ikm.data(), ikm.size(), nullptr, 0, nullptr, 0, over.data(), over.size()),
            TSL_ERR_HKDF_LENGTH);
  EXPECT_EQ(over, Bytes(over.size(), 0x11));
  // Asking for zero bytes succeeds, and the null pointers are then allowed.
  EXPECT_EQ(tsl_hkdf_sha256(ikm.data(), ikm.size(), nullptr, 0, nullptr, 0, nullptr, 0), TSL_OK);
}

TEST(Hkdf, MatchesOpenSslOnRandomInputs) {
  std::mt19937 rng(5869);
  for (size_t saltLen : {0, 32, 64, 65, 128}) {
    // The lengths cover part of a block, exactly one, one byte into the second (33), exactly two,
    // and 200, which takes 8 bytes from a seventh block.
    for (size_t outLen : {1, 16, 32, 33, 64, 200}) {
      // The input key has 1 to 80 bytes and info 0 to 39, so info can be empty while the key
      // cannot.
      Bytes ikm = randomBytes(rng, 1 + rng() % 80), salt = randomBytes(rng, saltLen),
            info = randomBytes(rng, rng() % 40);
      EXPECT_EQ(ourHkdf(ikm, salt, info, outLen), sslHkdf(ikm, salt, info, outLen))
          << saltLen << "/" << outLen;
    }
  }
}

TEST(Bytes, LoadsAndStoresInBothOrders) {
  // Eight distinct bytes, so a swapped or skipped position changes the loaded value.
  const uint8_t src[8] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
  EXPECT_EQ(tsl_load_be16(src), 0x0102u);
  EXPECT_EQ(tsl_load_be32(src), 0x01020304u);
  EXPECT_EQ(tsl_load_be64(src), 0x0102030405060708ull);
  EXPECT_EQ(tsl_load_le16(src), 0x0201u);
  EXPECT_EQ(tsl_load_le32(src), 0x04030201u);
  EXPECT_EQ(tsl_load_le64(src), 0x0807060504030201ull);

  struct Case {
    // Lambdas without captures convert to this plain function pointer, which lets stores of
    // different widths share one table.
    void (*store)(uint8_t*);
    size_t width;
  };
  const Case cases[] = {
      {[](uint8_t* p) { tsl_store_be16(p, 0x0102); }, 2},
      {[](uint8_t* p) { tsl_store_be32(p, 0x01020304); }, 4},
      {[](uint8_t* p) { tsl_store_be64(p, 0x0102030405060708ull); }, 8},
      {[](uint8_t* p) { tsl_store_le16(p, 0x0201); }, 2},
      {[](uint8_t* p) { tsl_store_le32(p, 0x04030201); }, 4},
      {[](uint8_t* p) { tsl_store_le64(p, 0x0807060504030201ull); }, 8},
  };
  for (const auto& c : cases) {
    // One byte longer than the widest store, so the byte after it can be checked even for the
    // 8-byte case.
    uint8_t buf[9];
    std::memset(buf, 0xee, sizeof buf);
    c.store(buf);
    EXPECT_EQ(Bytes(buf, buf + c.width), Bytes(src, src + c.width));
    EXPECT_EQ(buf[c.width], 0xee) << "wrote past " << c.width;
  }
}

TEST(Bytes, CompareIsTheOrOfTheXors) {
  struct Case {
    Bytes a, b;
    uint8_t expect;
  };
  const Case cases[] = {
      {{}, {}, 0},
      {{1, 2, 3}, {1, 2, 3}, 0},
      {{0x80, 2, 3}, {0x00, 2, 3}, 0x80},  // differs in the first byte
      {{1, 2, 3}, {1, 2, 2}, 0x01},        // differs in the last byte
      {{0x0f, 0x10}, {0xf0, 0x11}, 0xff},  // several differences combine
  };
  // The combined result keeps every differing bit: 0x0f against 0xf0 gives 0xff, and 0x10 against
  // 0x11 adds 0x01, which is already contained. The empty pair gives 0.
  for (const auto& c : cases) EXPECT_EQ(tsl_compare(c.a.data(), c.b.data(), c.a.size()), c.expect);
}

// The well-formed UTF-8 prefix by OpenSSL's decoder, one character at a time.
size_t opensslUtf8Prefix(const Bytes& text) {
  size_t at = 0;
  while (at < text.size()) {
    unsigned long value = 0;
    const int n = UTF8_getc(text.data() + at, static_cast<int>(text.size() - at), &value);
    // Zero or a negative count means that no valid character starts here, so the prefix ends at
    // the current position.
    if (n <= 0) break;
    at += static_cast<size_t>(n);
  }
  return at;
}

TEST(Bytes, Utf8PrefixEndsAtTheFirstIllFormedSequence) {
  struct Case {
    Bytes text;
    size_t prefix;
  };
  const Case cases[] = {
      {{}, 0},
      {{'a', 0, 'b'}, 3},
      {{0xC3, 0xA9, 0xE2, 0x82, 0xAC}, 5},        // U+00E9, U+20AC
      {{0xF0, 0x9F, 0x98, 0x80, 0xF4, 0x8F, 0xBF, 0xBF}, 8},  // U+1F600, U+10FFFF
      {{0xED, 0x9F, 0xBF, 0xEE, 0x80, 0x80}, 6},  // U+D7FF and U+E000, either side of the surrogates
      {{'a', 0xC0, 0xAF}, 1},                     // overlong forms
      {{0xC1, 0xBF}, 0},
      {{0xE0, 0x9F, 0xBF}, 0},
      {{0xF0, 0x8F, 0xBF, 0xBF}, 0},
      {{0xC3, 0xA9, 0xED, 0xA0, 0x80}, 2},        // surrogates
      {{0xED, 0xBF, 0xBF}, 0},
      {{0xF4, 0x90, 0x80, 0x80}, 0},              // above U+10FFFF
      {{0xF5, 0x80, 0x80, 0x80}, 0},
      {{'a', 0xE2, 0x82}, 1},                     // truncated
      {{0xF0, 0x9F, 0x98}, 0},
      {{0xE2, 0x82, 'a'}, 0},
      {{0x80}, 0},                                // stray continuation
      {{'a', 'b', 0xBF, 'c'}, 2},
      {{0xF8, 0x88, 0x80, 0x80, 0x80}, 0},        // five-byte form
      {{0xFE}, 0},
      {{0xFF}, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tsl_utf8_prefix(c.text.data(), c.text.size()), c.prefix) << toHex(c.text);
    // The decoder that serves as reference below is held to the same table first, so an error in
    // it would show here.
    EXPECT_EQ(opensslUtf8Prefix(c.text), c.prefix) << toHex(c.text);
  }
  EXPECT_EQ(tsl_utf8_prefix(nullptr, 0), 0u);

  // Every code point OpenSSL encodes is well-formed; the surrogates it refuses to encode.
  for (unsigned long cp = 0; cp <= 0x10FFFF; ++cp) {
    // Six bytes leave room for the longest form the encoder might write.
    uint8_t b[6];
    const int n = UTF8_putc(b, sizeof b, cp);
    // A refusal by the encoder is accepted just for U+D800 to U+DFFF; a refusal elsewhere fails
    // the test instead of being skipped unnoticed.
    if (n < 0) {
      EXPECT_TRUE(cp >= 0xD800 && cp <= 0xDFFF) << std::hex << cp;
      continue;
    }
    ASSERT_EQ(tsl_utf8_prefix(b, static_cast<size_t>(n)), static_cast<size_t>(n)) << std::hex << cp;
  }
  // Short texts drawn from the bytes at the boundaries agree with OpenSSL's decoder.
  const uint8_t pool[] = {'a',  0x00, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC1, 0xC2, 0xDF,
                          0xE0, 0xE1, 0xEC, 0xED, 0xEE, 0xEF, 0xF0, 0xF1, 0xF3, 0xF4, 0xF5, 0xFF};
  std::mt19937 rng(8259);
  for (int i = 0; i < 200000; ++i) {
    // Texts have 1 to 8 bytes, enough for two four-byte characters in a row or a sequence cut off
    // at the end.
    Bytes text(1 + rng() % 8);
    for (auto& byte : text) byte = pool[rng() % sizeof pool];
    // ASSERT stops at the first difference, so a fault does not print up to 200000 messages; the
    // failing text is shown in hex.
    ASSERT_EQ(tsl_utf8_prefix(text.data(), text.size()), opensslUtf8Prefix(text)) << toHex(text);
  }
}

TEST(Bytes, WipesZeroAndReturnTheirLength) {
  uint8_t buf[37];
  std::memset(buf, 0x77, sizeof buf);
  EXPECT_EQ(tsl_memzero_bytes(buf, 10), 10u);
  EXPECT_TRUE(allZero(buf, 10));
  // The byte just after the requested range must keep its fill, so wiping too much is caught as
  // well as too little.
  EXPECT_EQ(buf[10], 0x77);
  std::memset(buf, 0x77, sizeof buf);
  // Covers the whole 37-byte buffer, a length that is not a multiple of a machine word, so the odd
  // tail has to be cleared too.
  EXPECT_EQ(tsl_memzero_indirect(buf, sizeof buf), sizeof buf);
  EXPECT_TRUE(allZero(buf, sizeof buf));
  std::memset(buf, 0x77, sizeof buf);
  tsl_secure_zero(buf, 20);
  EXPECT_TRUE(allZero(buf, 20));
  EXPECT_EQ(buf[20], 0x77);
}
