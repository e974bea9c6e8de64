// Signatures (against OpenSSL), HOTP (RFC 4226, RFC 6238 and oathtool), advertisement tags and
// their time window, the 24-byte records, and the band key store.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <string>

#include "proto_oracle.h"
#include "proto_support.h"
#include "tsl_band.h"
#include "tsl_ec.h"
#include "tsl_hash.h"
#include "tsl_provision.h"
#include "vectors.h"

using namespace proto_oracle;
using kelo_test::fromHex;
using kelo_test::toHex;
using proto_support::Band;

namespace {

// ---- Signatures ----

TEST(ProtoSign, OurSignaturesVerifyWithOpenSslAndTheirsWithUs) {
  // Curve 0 goes through tsl_ddh_first and P-256, curve 1 through secp256k1. An ASSERT leaves the
  // whole test, so a failure on curve 0 means curve 1 isn't tried.
  for (unsigned curve : {0u, 1u}) {
    uint8_t gen[16];
    proto_support::fill(gen, 16, uint8_t(0x30 + curve));
    tsl_key_pair pair;
    ASSERT_EQ(curve == 0 ? tsl_ddh_first(&pair, gen) : tsl_make_key_pair_secp256k1(&pair, gen), TSL_OK);
    Bytes msg = proto_support::pattern(100, uint8_t(curve));
    uint8_t sig[64];
    // The generator key that produced the pair is passed on to the signer in its current state, so
    // the call order here decides which signature comes out.
    ASSERT_EQ(tsl_sign(curve, &pair, msg.data(), msg.size(), sig, gen), TSL_OK) << curve;
    EXPECT_TRUE(ecdsaVerify(curve, pair.public_key, sig, msg)) << curve;
    EXPECT_EQ(tsl_verify(curve, pair.public_key, sig, msg.data(), msg.size()), TSL_OK) << curve;
    // The other curve does not accept it.
    EXPECT_EQ(tsl_verify(1 - curve, pair.public_key, sig, msg.data(), msg.size()), TSL_ERR_SIGNATURE)
        << curve;

    EcPair theirs = ecGenerate(curve);
    auto theirSig = ecdsaSign(curve, theirs, msg);
    EXPECT_EQ(tsl_verify(curve, theirs.pub.data(), theirSig.data(), msg.data(), msg.size()), TSL_OK) << curve;
    // tsl_verify_hash takes a digest and tsl_verify the message. Accepting the same OpenSSL
    // signature through both ties the message path to SHA-256.
    Bytes hash = sha256(msg);
    EXPECT_EQ(tsl_verify_hash(curve, theirs.pub.data(), theirSig.data(), hash.data()), TSL_OK) << curve;

    // Tampered message, signature or key: 19.
    Bytes other = msg;
    other[50] ^= 1;
    EXPECT_EQ(tsl_verify(curve, theirs.pub.data(), theirSig.data(), other.data(), other.size()),
              TSL_ERR_SIGNATURE);
    // theirSig stays damaged from here on, so the checks that need it intact must come earlier.
    // The untouched msg is used again so that the signature is the sole thing wrong.
    theirSig[10] ^= 1;
    EXPECT_EQ(tsl_verify(curve, theirs.pub.data(), theirSig.data(), msg.data(), msg.size()),
              TSL_ERR_SIGNATURE);
  }
}

// Signing is deterministic in the key pair, the hash and the 16-byte generator key, and it updates
// the generator key in place. Two equal copies therefore give equal signatures and end in equal
// states, while reusing an advanced copy gives a new signature for the same hash.
TEST(ProtoSign, SigningFollowsTheGeneratorAndRatchetsIt) {
  uint8_t seed[16];
  proto_support::fill(seed, 16, 0x70);
  tsl_key_pair pair;
  ASSERT_EQ(tsl_ddh_first(&pair, seed), TSL_OK);
  uint8_t gen1[16], gen2[16], hash[32], sig1[64], sig2[64], sig3[64];
  proto_support::fill(gen1, 16, 0x01);
  std::memcpy(gen2, gen1, 16);
  proto_support::fill(hash, 32, 0x55);
  ASSERT_EQ(tsl_sign_hash(0, &pair, hash, sig1, gen1), TSL_OK);
  ASSERT_EQ(tsl_sign_hash(0, &pair, hash, sig2, gen2), TSL_OK);
  EXPECT_EQ(toHex(sig1, 64), toHex(sig2, 64)) << "same generator key, same signature";
  EXPECT_EQ(toHex(gen1, 16), toHex(gen2, 16));
  // gen1 has already been through one signing, so pair and hash are the same as for sig1 and just
  // the generator state differs.
  ASSERT_EQ(tsl_sign_hash(0, &pair, hash, sig3, gen1), TSL_OK);
  EXPECT_NE(toHex(sig1, 64), toHex(sig3, 64)) << "the generator ratcheted";
  EXPECT_EQ(tsl_ecc_current_generator(), nullptr) << "no generator left current after signing";
}

TEST(ProtoSign, CurvesAndFlagsOutsideTheTable) {
  uint8_t gen[16] = {1};
  tsl_key_pair pair;
  ASSERT_EQ(tsl_ddh_first(&pair, gen), TSL_OK);
  uint8_t hash[32] = {7}, sig[64];
  // The two verify calls with curve 2 read sig before any signing has succeeded, so it needs
  // defined contents.
  std::memset(sig, 0x11, sizeof sig);
  uint8_t genBefore[16];
  std::memcpy(genBefore, gen, 16);
  // An unknown curve has to be refused before the generator is used: the comparison with genBefore
  // fails if a rejected call still ratchets it.
  EXPECT_EQ(tsl_sign_hash(2, &pair, hash, sig, gen), TSL_ERR_SIGN);
  EXPECT_EQ(tsl_sign(7, &pair, hash, 32, sig, gen), TSL_ERR_SIGN);
  EXPECT_EQ(toHex(gen, 16), toHex(genBefore, 16));
  EXPECT_EQ(tsl_verify_hash(2, pair.public_key, sig, hash), TSL_ERR_VERIFY_CURVE);
  EXPECT_EQ(tsl_verify(2, pair.public_key, sig, hash, 32), TSL_ERR_VERIFY_CURVE);

  ASSERT_EQ(tsl_sign_hash(0, &pair, hash, sig, gen), TSL_OK);
  // This entry point takes a curve argument but accepts just 0. With 1, the same valid signature
  // yields the curve error and not TSL_ERR_SIGNATURE.
  EXPECT_EQ(tsl_verify_hash_p256(0, pair.public_key, sig, hash), TSL_OK);
  EXPECT_EQ(tsl_verify_hash_p256(1, pair.public_key, sig, hash), TSL_ERR_VERIFY_CURVE);
}

// tsl_sign_nonce_and_hash takes no generator key and covers 48 bytes, the 16-byte nonce followed
// by the 32-byte value. The signature is an ordinary P-256 one over that concatenation, which is
// why both OpenSSL and tsl_verify_p256 can check it from msg.
TEST(ProtoSign, NonceAndHashSignatureAndP256Verify) {
  uint8_t gen[16] = {9};
  tsl_key_pair pair;
  ASSERT_EQ(tsl_ddh_first(&pair, gen), TSL_OK);
  uint8_t nonce[16], value[32], sig[64];
  proto_support::fill(nonce, 16, 0xA0);
  proto_support::fill(value, 32, 0xB0);
  ASSERT_EQ(tsl_sign_nonce_and_hash(pair.private_key, nonce, value, sig), TSL_OK);
  Bytes msg = cat({bytes(nonce, 16), bytes(value, 32)});
  EXPECT_TRUE(ecdsaVerify(0, pair.public_key, sig, msg));
  EXPECT_EQ(tsl_verify_p256(pair.public_key, sig, msg.data(), msg.size()), TSL_OK);
  // Byte 0 belongs to the nonce half, so the rejection shows that the nonce is signed along with
  // the value.
  msg[0] ^= 1;
  EXPECT_EQ(tsl_verify_p256(pair.public_key, sig, msg.data(), msg.size()), TSL_ERR_SIGNATURE);
}

// ---- One-time codes ----

const char kRfcKey[] = "12345678901234567890";

TEST(ProtoHotp, Rfc4226AppendixD) {
  // The index is the counter: expected[0] belongs to counter 0. The key is passed with length 20,
  // which leaves out the string's terminating NUL.
  const int32_t expected[] = {755224, 287082, 359152, 969429, 338314, 254676, 287922, 162583, 399871, 520489};
  for (uint64_t c = 0; c < 10; ++c) {
    // Codes are never negative, so -1 exposes a call that reports TSL_OK without storing a result.
    int32_t code = -1;
    ASSERT_EQ(tsl_hotp(reinterpret_cast<const uint8_t*>(kRfcKey), 20, c, &code), TSL_OK);
    EXPECT_EQ(code, expected[c]) << "counter " << c;
  }
}

TEST(ProtoHotp, Rfc6238Sha1TimeSteps) {
  // The RFC's 8-digit SHA-1 values; HOTP gives their last six digits.
  const struct {
    uint64_t time;
    int32_t code;
  } cases[] = {{59, 287082},       {1111111109, 81804},  {1111111111, 50471},
               {1234567890, 5924}, {2000000000, 279037}, {20000000000ull, 353130}};
  // The counter is the time divided by the 30-second step, rounded down: 59 / 30 = 1, which gives
  // 287082, the same code as counter 1 in the RFC 4226 table. Codes are integers, so leading zeros
  // vanish: 005924 is listed as 5924.
  for (const auto& c : cases) {
    int32_t code = -1;
    ASSERT_EQ(tsl_hotp(reinterpret_cast<const uint8_t*>(kRfcKey), 20, c.time / 30, &code), TSL_OK);
    EXPECT_EQ(code, c.code) << "time " << c.time;
  }
}

// Runs the external tool with the key in hex and returns its first output line without the line
// ending. If the pipe can't be opened or nothing is printed, the result is an empty string, which
// can't equal a six-digit code, so the caller's comparison fails.
std::string runOathtool(uint64_t counter, const Bytes& key) {
  std::string cmd = "oathtool --hotp -c " + std::to_string(counter) + " " + toHex(key) + " 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return {};
  char line[64] = {0};
  std::string out = fgets(line, sizeof line, p) ? line : "";
  pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

TEST(ProtoHotp, AgreesWithOathtool) {
  if (std::system("command -v oathtool >/dev/null 2>&1") != 0) GTEST_SKIP() << "oathtool not installed";
  // The fixed seed gives the same keys on each run, so a mismatch can be reproduced from the key
  // length and counter in the failure text.
  std::mt19937_64 rng(4226);
  // Key lengths around the HMAC block (64) and SHA-1 digest (20); counters small, large, and at
  // the 64-bit limits.
  const size_t keyLengths[] = {1, 10, 20, 32, 63, 64, 65, 100};
  // 255 and 256 sit on either side of a carry into the second counter byte, and 0x100000000 needs
  // more than 32 bits, so a truncated or wrongly ordered counter shows up.
  const uint64_t counters[] = {0, 1, 255, 256, 0x100000000ull, 0x7FFFFFFFFFFFFFFFull, 0xFFFFFFFFFFFFFFFFull};
  for (size_t len : keyLengths) {
    Bytes key(len);
    for (auto& b : key) b = uint8_t(rng());
    for (uint64_t counter : counters) {
      int32_t code = -1;
      ASSERT_EQ(tsl_hotp(key.data(), key.size(), counter, &code), TSL_OK);
      char ours[16];
      // oathtool prints leading zeros, while tsl_hotp returns a plain integer. Padding to six
      // digits makes 5924 comparable with 005924.
      std::snprintf(ours, sizeof ours, "%06d", int(code));
      EXPECT_EQ(ours, runOathtool(counter, key)) << "key length " << len << " counter " << counter;
    }
  }
}

// ---- Advertisement tags ----

const uint8_t kCompany[2] = {0x4B, 0x07};

// Recomputes the expected tag: the advertisement block encrypted under the key, cut to its first 8
// bytes.
Bytes tagOf(const uint8_t* key16, const uint8_t* block16) {
  Bytes t = aes(key16, bytes(block16, 16));
  t.resize(8);
  return t;
}

TEST(ProtoAdvert, BandWithThreeClientsAndACurrentKey) {
  Band band(0x11);
  uint8_t ids[3][16];
  for (int i = 0; i < 3; ++i) proto_support::fill(ids[i], 16, uint8_t(0x10 * (i + 1)));
  // Slots 0, 2 and 4 occupied: tags follow slot order, empty slots are skipped.
  std::memcpy(band.ks.provisioned_keas[0], ids[0], 16);
  std::memcpy(band.ks.provisioned_keas[2], ids[1], 16);
  std::memcpy(band.ks.provisioned_keas[4], ids[2], 16);
  // The ids were copied straight into the slots, bypassing tsl_add_provisioned_kea, so the count
  // has to be kept in step by hand.
  band.ks.provisioned_kea_count = 3;
  uint8_t kps[3][16];
  for (int i = 0; i < 3; ++i) tsl_derive_provision_key(&band.ks, ids[i], kps[i]);
  std::memcpy(band.ks.state.current_key, kps[1], 16);  // the current key is itself a provision key

  uint8_t block[16];
  ASSERT_EQ(tsl_advertisement_block(kCompany, 0x03, 0x01020304u, block), TSL_OK);
  // Layout: two company bytes, the flags byte 03, the minute 0x01020304 in little-endian order as
  // 04 03 02 01, then nine zero bytes to fill the AES block.
  EXPECT_EQ(toHex(block, 16), "4b070304030201000000000000000000");

  uint8_t tags[48];
  std::memset(tags, 0xCC, sizeof tags);
  size_t count = 99;
  ASSERT_EQ(tsl_advertisement_tags(&band.ks, block, tags, &count), TSL_OK);
  // One tag for the current key comes first, then one per provisioned id. Duplicates are kept:
  // kps[1] is also the current key, so its tag appears at index 0 and again at index 2.
  EXPECT_EQ(count, 4u);
  EXPECT_EQ(toHex(tags, 8), toHex(tagOf(kps[1], block)));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(toHex(tags + 8 * (i + 1), 8), toHex(tagOf(kps[i], block))) << i;
  // The buffer holds six tags, one for the current key and five for the slots. The two unused ones
  // must be cleared, since the 0xCC filler would otherwise remain in the output.
  EXPECT_EQ(toHex(tags + 32, 16), std::string(32, '0'));

  // A host holding any of the keys finds the band in the first three advertised tags (one
  // advertisement carries three) and in all of them.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(tsl_check_advertisement_tag(kps[i], block, tags, 8 * count), TSL_OK) << i;
  }
  uint8_t stranger[16] = {0xDE, 0xAD};
  EXPECT_EQ(tsl_check_advertisement_tag(stranger, block, tags, 48), TSL_ERR_ADV_TAG);
  block[2] ^= 0x04;  // another flags byte: another tag
  EXPECT_EQ(tsl_check_advertisement_tag(kps[0], block, tags, 48), TSL_ERR_ADV_TAG);
}

TEST(ProtoAdvert, NoTagsWhileGeneratingOrLockedAndOneForAFreshBand) {
  uint8_t block[16];
  tsl_advertisement_block(kCompany, 1, 500, block);
  for (int which = 0; which < 2; ++which) {
    Band band(0x21);
    // An id is present in the table, so getting no tags must come from the state flag and not from
    // having nothing to advertise.
    std::memset(band.ks.provisioned_keas[0], 0x42, 16);
    band.ks.provisioned_kea_count = 1;
    (which == 0 ? band.ks.state.generate_keys : band.ks.state.keys_locked) = 1;
    uint8_t tags[48];
    std::memset(tags, 0xCC, sizeof tags);
    size_t count = 99;
    ASSERT_EQ(tsl_advertisement_tags(&band.ks, block, tags, &count), TSL_OK);
    // Suppressed advertising counts as success: the status is TSL_OK and the zero count is what
    // tells the caller that tags holds nothing to use.
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(toHex(tags, 48), std::string(96, 'c')) << "nothing written";
  }
  Band fresh(0x22);
  std::memset(fresh.ks.state.current_key, 0, 16);  // never set
  uint8_t tags[48];
  size_t count = 0;
  ASSERT_EQ(tsl_advertisement_tags(&fresh.ks, block, tags, &count), TSL_OK);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(toHex(tags, 8), toHex(tagOf(fresh.ks.state.current_key, block)));
  EXPECT_EQ(toHex(tags + 8, 40), std::string(80, '0'));
}

TEST(ProtoAdvert, CheckRefusesMalformedInput) {
  uint8_t key[16] = {1}, block[16] = {2};
  Bytes tags(48, 0);
  Bytes good = tagOf(key, block);
  // The match is placed as the third tag, bytes 16 to 23. A length of 24 just covers it, and 16
  // stops right before it.
  std::memcpy(tags.data() + 16, good.data(), 8);
  ASSERT_EQ(tsl_check_advertisement_tag(key, block, tags.data(), 24), TSL_OK);
  EXPECT_EQ(tsl_check_advertisement_tag(key, block, tags.data(), 20), TSL_ERR_ADV_TAG);  // not whole tags
  EXPECT_EQ(tsl_check_advertisement_tag(key, block, tags.data(), 16), TSL_ERR_ADV_TAG);  // match not covered
  EXPECT_EQ(tsl_check_advertisement_tag(key, block, tags.data(), 0), TSL_ERR_ADV_TAG);
  EXPECT_EQ(tsl_check_advertisement_tag(nullptr, block, tags.data(), 24), TSL_ERR_ADV_TAG);
  EXPECT_EQ(tsl_check_advertisement_tag(key, nullptr, tags.data(), 24), TSL_ERR_ADV_TAG);
  EXPECT_EQ(tsl_check_advertisement_tag(key, block, nullptr, 24), TSL_ERR_ADV_TAG);
  // Byte 23 is the end of the matching tag, so this fails if the comparison covers fewer than all
  // 8 bytes.
  tags[23] ^= 0x01;  // a tag differing in its last byte
  EXPECT_EQ(tsl_check_advertisement_tag(key, block, tags.data(), 24), TSL_ERR_ADV_TAG);
}

// Tags are made once for minute M, then checked at host times around it. They are accepted from 30
// seconds before the minute starts until 29 seconds after it ends, that is, offsets -30 to 89 from
// 60 M.
TEST(ProtoAdvert, TimeWindowEdges) {
  Band band(0x31);
  const uint8_t flags = 0x03;
  const uint32_t minute = 29000000;  // a minute of the year 2025
  uint8_t block[16], tags[48];
  size_t count = 0;
  tsl_advertisement_block(kCompany, flags, minute, block);
  ASSERT_EQ(tsl_advertisement_tags(&band.ks, block, tags, &count), TSL_OK);
  ASSERT_EQ(count, 1u);
  const int64_t start = int64_t(minute) * 60;
  const struct {
    int64_t offset;
    bool accepted;
  } cases[] = {{-31, false}, {-30, true}, {0, true}, {59, true}, {89, true}, {90, false}, {-3600, false}};
  // The limits fit trying the first minute and the one after it. At offset -30 the first minute is
  // M - 1, so M comes second; at 89 it is M itself; at 90 it is already M + 1, and at -31 the pair
  // is M - 2 and M - 1.
  for (const auto& c : cases) {
    EXPECT_EQ(tsl_check_advertisement_tag_at(band.ks.state.current_key, kCompany, flags, start + c.offset,
                                             tags, 8 * count),
              c.accepted ? TSL_OK : TSL_ERR_ADV_TAG)
        << "host time 60 M " << (c.offset < 0 ? "- " : "+ ") << (c.offset < 0 ? -c.offset : c.offset);
  }
  // The first minute is (time - 30) / 60 rounded down, so it changes at half past the minute:
  // offset 29 still gives M - 1 and offset 30 gives M.
  EXPECT_EQ(tsl_advertisement_first_minute(start - 30), minute - 1);
  EXPECT_EQ(tsl_advertisement_first_minute(start + 29), minute - 1);
  EXPECT_EQ(tsl_advertisement_first_minute(start + 30), minute);
  // Subtracting 30 seconds from time 0 would go below zero; the result must stay at 0 and not wrap
  // to a huge unsigned minute.
  EXPECT_EQ(tsl_advertisement_first_minute(0), 0u);
}

// ---- 24-byte records ----

TEST(ProtoAdvert, RecordsCarryFlagsTagsAndCounterTags) {
  Band band(0x41);
  uint8_t id[16];
  proto_support::fill(id, 16, 0x90);
  // Slot 0 is left empty on purpose: the record for this id must still follow directly after the
  // current-key record, at byte 24.
  std::memcpy(band.ks.provisioned_keas[1], id, 16);
  band.ks.provisioned_kea_count = 1;
  band.ks.advertisement_counter = 0xA1B2C3D4u;
  uint8_t kp[16];
  tsl_derive_provision_key(&band.ks, id, kp);

  for (int f08 = 0; f08 < 2; ++f08) {
    for (int f10 = 0; f10 < 2; ++f10) {
      // Six records of 24 bytes, each made of a 16-byte nonce, a 4-byte tag and a 4-byte counter
      // tag.
      uint8_t nonce[16], records[144];
      std::memset(nonce, 0xEE, sizeof nonce);
      ASSERT_EQ(tsl_advertisement_records(&band.ks, uint8_t(f08), nonce, records, uint8_t(f10)), TSL_OK);
      // The two flags travel inside the nonce, as bits 3 and 4 of its first byte. The tag is
      // computed over the nonce with these bits in place, so changing a flag in transit also
      // breaks the tag.
      EXPECT_EQ((records[0] >> 3) & 1, f08);
      EXPECT_EQ((records[0] >> 4) & 1, f10);
      if (f10)
        EXPECT_EQ(toHex(nonce, 16), toHex(records, 16)) << "nonce handed out with flag 0x10";
      else
        EXPECT_EQ(toHex(nonce, 16), std::string(32, 'e'));
      EXPECT_EQ(toHex(records, 16), toHex(records + 24, 16)) << "records share the nonce";
      EXPECT_EQ(toHex(records + 48, 96), std::string(192, '0'));

      // Independent: tag = AES(K, nonce)[0..3]; counter tag = AES(K, tag || ctr LE || 0^8)[0..3].
      const uint8_t* keys[2] = {band.ks.state.current_key, kp};
      // Record 0 belongs to the current key and record 1 to the provisioned id, matching the order
      // of keys.
      for (int r = 0; r < 2; ++r) {
        Bytes t = aes(keys[r], bytes(records + 24 * r, 16));
        Bytes x(16, 0);
        std::memcpy(x.data(), t.data(), 4);
        // The counter 0xA1B2C3D4, lowest byte first, directly after the 4 tag bytes. The remaining
        // 8 bytes of x stay zero.
        x[4] = 0xD4, x[5] = 0xC3, x[6] = 0xB2, x[7] = 0xA1;
        Bytes ct = aes(keys[r], x);
        EXPECT_EQ(toHex(records + 24 * r + 16, 4), toHex(t.data(), 4));
        EXPECT_EQ(toHex(records + 24 * r + 20, 4), toHex(ct.data(), 4));

        // The start value 9 is neither 0 nor 1, so an output that is never written can't pass for
        // a flag.
        uint8_t o08 = 9, o10 = 9;
        EXPECT_EQ(tsl_check_advertisement_record(records + 24 * r, keys[r], &o08, &o10), TSL_OK);
        EXPECT_EQ(o08, f08);
        EXPECT_EQ(o10, f10);
        EXPECT_EQ(tsl_check_advertisement_counter(records + 24 * r, keys[r], 0xA1B2C3D4u, &o08, &o10),
                  TSL_OK);
        // The counter must match exactly: a host value just one higher is refused, with no
        // tolerance window.
        EXPECT_EQ(tsl_check_advertisement_counter(records + 24 * r, keys[r], 0xA1B2C3D5u, &o08, &o10),
                  TSL_ERR_ADV_TAG);
      }
      // Both flag outputs are required. Record 0 was made under the current key, so kp would fail
      // the tag check too; getting TSL_ERR_SCRYPT shows that the outputs are checked first.
      EXPECT_EQ(tsl_check_advertisement_record(records, kp, nullptr, nullptr), TSL_ERR_SCRYPT);
      uint8_t o08 = 9, o10 = 9;
      EXPECT_EQ(tsl_check_advertisement_record(records, nullptr, &o08, &o10), TSL_ERR_ADV_TAG);
      EXPECT_EQ(o08, f08) << "flags are reported even without a key";
      EXPECT_EQ(tsl_check_advertisement_counter(records, nullptr, 0, &o08, &o10), TSL_ERR_ADV_TAG);
    }
  }
  // Locked keys: only the current-key record.
  band.ks.state.keys_locked = 1;
  uint8_t records[144];
  // A null nonce output is accepted when the last argument is 0, since the nonce is then not
  // handed out.
  ASSERT_EQ(tsl_advertisement_records(&band.ks, 0, nullptr, records, 0), TSL_OK);
  // The id is still in the table but gets no record while the keys are locked. This differs from
  // tsl_advertisement_tags, which produces nothing at all in that state.
  EXPECT_EQ(toHex(records + 24, 120), std::string(240, '0'));
}

// ---- Band key store ----

Bytes id(uint8_t n) {
  // Start values lie 16 apart and the bytes count upward, so id(0) is 01 to 10 in hex and id(1)
  // begins at 11. The ids used here are distinct and none is all zero, which would mean an empty
  // slot.
  return proto_support::pattern(16, uint8_t(n * 16 + 1));
}

// The store's fields, without the record's tail padding.
bool sameStore(const tsl_band_key_store& a, const tsl_band_key_store& b) {
  // The comparison ends with the 4 bytes of advertisement_counter. A field added after it would
  // not be compared until this length is adjusted.
  return std::memcmp(&a, &b, offsetof(tsl_band_key_store, advertisement_counter) + 4) == 0;
}

// Returns what fn writes to stdout. GoogleTest allows one stdout capture at a time, so fn must not
// start another.
std::string captured(const std::function<void()>& fn) {
  testing::internal::CaptureStdout();
  fn();
  return testing::internal::GetCapturedStdout();
}

TEST(ProtoKeyStore, AddFindRemoveFull) {
  Band band(0x51);
  for (uint8_t i = 0; i < 5; ++i) {
    ASSERT_EQ(tsl_add_provisioned_kea(&band.ks, id(i).data()), TSL_OK) << int(i);
    EXPECT_EQ(band.ks.provisioned_kea_count, i + 1u);
  }
  const tsl_band_key_store full = band.ks;
  EXPECT_EQ(tsl_add_provisioned_kea(&band.ks, id(5).data()), TSL_ERR_KEA_TABLE_FULL);
  EXPECT_TRUE(sameStore(band.ks, full));
  for (uint8_t i = 0; i < 5; ++i) EXPECT_EQ(tsl_find_provisioned_kea(&band.ks, id(i).data()), TSL_OK);
  EXPECT_EQ(tsl_find_provisioned_kea(&band.ks, id(5).data()), TSL_ERR_KEA_NOT_FOUND);

  // Removing a missing id prints the five slots it passed (provision ids only) and changes nothing.
  std::string out =
      captured([&] { EXPECT_EQ(tsl_remove_provisioned_kea(&band.ks, id(7).data()), TSL_ERR_KEA_NOT_FOUND); });
  // One line per slot, each ended by a newline.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 5);
  // Bytes are printed in hex without padding and with a space after each, the last included, so
  // 0x01 appears as 1 and 0x10 as 10.
  EXPECT_EQ(out.substr(0, out.find('\n')), "1 2 3 4 5 6 7 8 9 a b c d e f 10 ");
  EXPECT_TRUE(sameStore(band.ks, full));

  // Remove slot 2, then the next add fills that slot.
  ASSERT_EQ(tsl_remove_provisioned_kea(&band.ks, id(2).data()), TSL_OK);
  EXPECT_EQ(band.ks.provisioned_kea_count, 4u);
  EXPECT_EQ(tsl_find_provisioned_kea(&band.ks, id(2).data()), TSL_ERR_KEA_NOT_FOUND);
  ASSERT_EQ(tsl_add_provisioned_kea(&band.ks, id(9).data()), TSL_OK);
  // Removal leaves a hole and doesn't move later entries up; had slots 3 and 4 shifted down, the
  // new id would have landed in slot 4.
  EXPECT_EQ(toHex(band.ks.provisioned_keas[2], 16), toHex(id(9)));

  ASSERT_EQ(tsl_clear_provisioned_keas(&band.ks), TSL_OK);
  EXPECT_EQ(band.ks.provisioned_kea_count, 0u);
  for (uint8_t i = 0; i < 10; ++i)
    EXPECT_EQ(tsl_find_provisioned_kea(&band.ks, id(i).data()), TSL_ERR_KEA_NOT_FOUND);
}

// A slot of sixteen zero bytes means "empty", so the zero id can't be told apart from a free slot.
// All three operations have to refuse it; matching it would let add or remove change the count
// without any entry behind it.
TEST(ProtoKeyStore, AllZeroIdIsNeverAnEntry) {
  Band band(0x52);
  const uint8_t zero[16] = {0};
  // An empty table is five zero slots: the zero id must still not be "found".
  EXPECT_EQ(tsl_find_provisioned_kea(&band.ks, zero), TSL_ERR_KEA_NOT_FOUND);
  const tsl_band_key_store before = band.ks;
  // The error is the one for a full table even though all five slots are free.
  EXPECT_EQ(tsl_add_provisioned_kea(&band.ks, zero), TSL_ERR_KEA_TABLE_FULL);
  EXPECT_EQ(tsl_remove_provisioned_kea(&band.ks, zero), TSL_ERR_KEA_NOT_FOUND);
  EXPECT_TRUE(sameStore(band.ks, before)) << "count must not drift";
  ASSERT_EQ(tsl_add_provisioned_kea(&band.ks, id(1).data()), TSL_OK);
  EXPECT_EQ(tsl_find_provisioned_kea(&band.ks, zero), TSL_ERR_KEA_NOT_FOUND);
  EXPECT_EQ(band.ks.provisioned_kea_count, 1u);
}

// The check takes a provision id, derives its key from the store and compares that with
// current_key. It therefore succeeds for id(3), whose derived key was installed, and fails for
// id(4).
TEST(ProtoKeyStore, CurrentKeyCheck) {
  Band band(0x53);
  uint8_t kp[16];
  tsl_derive_provision_key(&band.ks, id(3).data(), kp);
  std::memcpy(band.ks.state.current_key, kp, 16);
  EXPECT_EQ(tsl_check_current_key(&band.ks, id(3).data()), TSL_OK);
  EXPECT_EQ(tsl_check_current_key(&band.ks, id(4).data()), TSL_ERR_CURRENT_KEY);
  band.ks.state.keys_locked = 1;
  // The same id passed a moment ago; once the keys are locked, the lock error takes precedence
  // over any comparison.
  EXPECT_EQ(tsl_check_current_key(&band.ks, id(3).data()), TSL_ERR_KEYS_LOCKED);
}

TEST(ProtoKeyStore, LockAndUnlock) {
  Band band(0x54);
  uint8_t outside[16];
  proto_support::fill(outside, 16, 0xF0);
  // Locking encrypts both keys in place, so the plain values must be copied out first to have
  // something to compare with.
  const Bytes master = bytes(band.ks.state.master_key, 16), root = bytes(band.ks.state.client_key_root, 16);
  // Unlocking decrypts in place, so running it on plain keys would garble them. The call must be
  // refused and leave the master key as it was.
  EXPECT_EQ(tsl_unlock_keys(&band.ks, outside), TSL_ERR_KEYS_NOT_LOCKED);
  EXPECT_EQ(toHex(band.ks.state.master_key, 16), toHex(master));

  ASSERT_EQ(tsl_lock_keys(&band.ks, outside), TSL_OK);
  EXPECT_EQ(band.ks.state.keys_locked, 1);
  EXPECT_EQ(toHex(band.ks.state.master_key, 16), toHex(aes(outside, master)));
  EXPECT_EQ(toHex(band.ks.state.client_key_root, 16), toHex(aes(outside, root)));
  // A second lock would wrap keys that are already encrypted, and a single unlock would no longer
  // restore them.
  EXPECT_EQ(tsl_lock_keys(&band.ks, outside), TSL_ERR_KEYS_ALREADY_LOCKED);
  EXPECT_EQ(toHex(band.ks.state.master_key, 16), toHex(aes(outside, master))) << "encrypted once";

  ASSERT_EQ(tsl_unlock_keys(&band.ks, outside), TSL_OK);
  EXPECT_EQ(band.ks.state.keys_locked, 0);
  EXPECT_EQ(toHex(band.ks.state.master_key, 16), toHex(master));
  EXPECT_EQ(toHex(band.ks.state.client_key_root, 16), toHex(root));

  // The unchecked variant ignores the lock state and encrypts on each call, so two calls leave the
  // master key wrapped twice under the same outside key.
  ASSERT_EQ(tsl_lock_keys_unchecked(&band.ks, outside), TSL_OK);
  ASSERT_EQ(tsl_lock_keys_unchecked(&band.ks, outside), TSL_OK);
  EXPECT_EQ(toHex(band.ks.state.master_key, 16), toHex(aes(outside, aes(outside, master))));
}

TEST(ProtoKeyStore, CryptoDumpPrintsNoKeyBytes) {
  Band band(0x55);
  // The fillers are easy to spot: if either field's contents were dumped, lines ending in ab or cd
  // would appear. The validated id runs from 61 to 70 in hex and contains neither value.
  std::memset(band.ks.crypto_data_encryption_key, 0xAB, 16);
  std::memset(band.ks.tsl_advertisement_nonce, 0xCD, 16);
  std::memcpy(band.ks.current_validated_kea, id(6).data(), 16);
  std::string out = captured([&] { tsl_crypto_dump(&band.ks, id(6).data()); });

  const std::string rule(35, '=');
  EXPECT_EQ(out.substr(0, out.find("\r\n")), rule);
  EXPECT_NE(out.find("|           CRYPTO DUMP           |\r\n"), std::string::npos);
  EXPECT_NE(out.find("| crypto_data_encryption_key\r\n"), std::string::npos);
  EXPECT_NE(out.find("| tsl_advertisement_nonce\r\n"), std::string::npos);
  // The only byte lines are the 16 of the validated provision id, in order.
  std::string byteLines;
  size_t pos = 0;
  // Each match is a line break followed by "| ", four characters in all, so the field starts at
  // pos + 4. The search for its end starts at pos + 2 to step over the line break just matched.
  while ((pos = out.find("\r\n| ", pos)) != std::string::npos) {
    size_t end = out.find("\r\n", pos + 2);
    std::string field = out.substr(pos + 4, end - pos - 4);
    // One or two hex digits make a byte line; the labels are longer and are skipped.
    if (field.size() <= 2 && field.find_first_not_of("0123456789abcdef") == std::string::npos)
      byteLines += field + ",";
    // Continuing at the closing line break, not after it, lets the same break open the next match,
    // so consecutive lines are all seen.
    pos = end;
  }
  std::string idLines;
  for (uint8_t b : id(6)) {
    char t[4];
    // The dump prints bytes without zero padding, so the expected text uses %x as well and not
    // %02x.
    std::snprintf(t, sizeof t, "%x", b);
    idLines += std::string(t) + ",";
  }
  EXPECT_EQ(byteLines, idLines);
  EXPECT_EQ(out.find("ab\r\n"), std::string::npos);
  EXPECT_EQ(out.find("cd\r\n"), std::string::npos);
  EXPECT_EQ(out.substr(out.size() - 5), "---\r\n");
}

}  // namespace
