// Key pairs from a generator, the generator's scope, agreement, signatures and point encodings.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <cstring>
#include <memory>

#include "ec_oracle.h"
#include "tsl_ec.h"
#include "tsl_hash.h"
#include "tsl_random.h"
#include "vectors.h"

using kelo_test::Bytes;
using kelo_test::fromHex;
using kelo_test::toHex;

namespace {

// Exercises the library's key pairs, agreement, signing and point compression, mostly with keys
// derived from fixed 16-byte seeds so that a run can be repeated. A seed is a mutable generator:
// making a key pair advances it in place, so equal results need fresh copies of the seed, and
// reusing one gives new keys. The random hook is state that outlives a call, so the test that
// replaces it saves the old function first and puts it back at the end. Index 0 stands for P-256
// and 1 for secp256k1 throughout, and tsl_ddh_first is the key maker paired with index 0.
const tsl_curve* curveOf(int c) {
  return c == 0 ? tsl_curve_p256() : tsl_curve_secp256k1();
}

Bytes seedOf(uint8_t v) {
  return Bytes(16, v);
}

TEST(EcKeyPairs, SameGeneratorKeyGivesSameKeyPairOnBothCurves) {
  using MakeFn = tsl_result (*)(tsl_key_pair*, uint8_t*);
  for (auto [curve, make] : {std::pair<int, MakeFn>{0, tsl_ddh_first}, {1, tsl_make_key_pair_secp256k1}}) {
    // Three separate copies of one seed: two for the calls being compared, and one to replay the
    // draw by hand.
    Bytes g1 = seedOf(0x42), g2 = seedOf(0x42), expectDraw = seedOf(0x42);
    tsl_key_pair a, b;
    ASSERT_EQ(make(&a, g1.data()), 0u);
    ASSERT_EQ(make(&b, g2.data()), 0u);
    EXPECT_EQ(toHex(a.public_key, 64), toHex(b.public_key, 64));
    EXPECT_EQ(toHex(a.private_key, 32), toHex(b.private_key, 32));
    // the private key is the first 32-byte draw read little-endian, written big-endian
    uint8_t draw[32];
    // Replaying one 32-byte draw reproduces both the private key and the final generator state.
    // That holds as long as the first draw is accepted as a key; a rejected draw would advance g1
    // further than expectDraw.
    tsl_random_fill(expectDraw.data(), draw, 32);
    Bytes reversed(std::rbegin(draw), std::rend(draw));
    EXPECT_EQ(toHex(a.private_key, 32), toHex(reversed)) << "curve " << curve;
    EXPECT_EQ(toHex(g1), toHex(expectDraw)) << "the generator ratchets by the draws made";
    uint8_t pub[64];
    ASSERT_EQ(tsl_ecc_compute_public_key(a.private_key, pub, curveOf(curve)), 1);
    EXPECT_EQ(toHex(pub, 64), toHex(a.public_key, 64));
  }
  tsl_state st{};
  // The state's own generator gets the same bytes as g, so both routes must end with the same
  // private key and the same advanced generator.
  std::memset(st.generator_key, 0x42, 16);
  tsl_key_pair viaState, direct;
  Bytes g = seedOf(0x42);
  ASSERT_EQ(tsl_state_make_key_pair(&st, &viaState), 0u);
  ASSERT_EQ(tsl_ddh_first(&direct, g.data()), 0u);
  EXPECT_EQ(toHex(viaState.private_key, 32), toHex(direct.private_key, 32));
  EXPECT_EQ(toHex(st.generator_key, 16), toHex(g));
}

// The generator is current only inside the call: a temporary seed that is gone afterwards is
// never read again, and a later agreement uses no generator at all (ASan would report a read
// of the freed seed).
TEST(EcKeyPairs, TemporarySeedIsNotReachedAfterItsScope) {
  tsl_key_pair derived, peer;
  uint8_t sig[64];
  uint8_t hash[32] = {1, 2, 3};
  {
    // The seed lives on the heap so that its release at the end of the block is a real free, which
    // a memory checker can notice.
    auto seed = std::make_unique<uint8_t[]>(16);
    std::memset(seed.get(), 0x17, 16);
    ASSERT_EQ(tsl_make_key_pair_secp256k1(&derived, seed.get()), 0u);
    EXPECT_EQ(tsl_ecc_current_generator(), nullptr);
    // Overwrites the secp256k1 pair made above, so derived is a P-256 pair from here on. The
    // signature and the agreement below depend on that.
    ASSERT_EQ(tsl_ddh_first(&derived, seed.get()), 0u);
    EXPECT_EQ(tsl_ecc_current_generator(), nullptr);
    ASSERT_EQ(tsl_ecc_sign_with_generator(seed.get(), derived.private_key, hash, 32, sig, tsl_curve_p256()),
              1);
    EXPECT_EQ(tsl_ecc_current_generator(), nullptr);
  }
  Bytes peerSeed = seedOf(0x99);
  ASSERT_EQ(tsl_ddh_first(&peer, peerSeed.data()), 0u);
  uint8_t s1[32], s2[32];
  // Each side combines its own private key with the other's public key, so equal secrets show that
  // both pairs still work after the seed is gone.
  ASSERT_EQ(tsl_ddh_finalize(&derived, peer.public_key, s1, 32), 0u);
  ASSERT_EQ(tsl_ddh_finalize(&peer, derived.public_key, s2, 32), 0u);
  EXPECT_EQ(toHex(s1, 32), toHex(s2, 32));
  EXPECT_EQ(tsl_ecc_verify(derived.public_key, hash, 32, sig, tsl_curve_p256()), 1);
  // signing and agreement afterwards still draw (from the system), with no generator current
  EXPECT_EQ(tsl_ecc_get_rng(), &tsl_ecc_rng);
  ASSERT_EQ(tsl_ecc_sign(derived.private_key, hash, 32, sig, tsl_curve_p256()), 1);
  EXPECT_EQ(tsl_ecc_verify(derived.public_key, hash, 32, sig, tsl_curve_p256()), 1);
}

TEST(EcAgreement, LengthAndRefusedPeerKeys) {
  Bytes ga = seedOf(1), gb = seedOf(2);
  tsl_key_pair a, b;
  ASSERT_EQ(tsl_ddh_first(&a, ga.data()), 0u);
  ASSERT_EQ(tsl_ddh_first(&b, gb.data()), 0u);
  uint8_t full[32], out[40];
  ASSERT_EQ(tsl_ddh_finalize(&a, b.public_key, full, 32), 0u);
  // The 0xee fill marks bytes the call must leave alone. After a 16-byte request out[16] still has
  // to hold it, and after a 40-byte request out[32] does.
  std::memset(out, 0xee, sizeof out);
  ASSERT_EQ(tsl_ddh_finalize(&a, b.public_key, out, 16), 0u);
  EXPECT_EQ(toHex(out, 16), toHex(full, 16));
  EXPECT_EQ(out[16], 0xee);
  ASSERT_EQ(tsl_ddh_finalize(&a, b.public_key, out, 40), 0u);  // at most 32 bytes copied
  EXPECT_EQ(toHex(out, 32), toHex(full, 32));
  EXPECT_EQ(out[32], 0xee);

  Bytes p = fromHex("ffffffff00000001000000000000000000000000ffffffffffffffffffffffff");
  struct Bad {
    const char* what;
    Bytes key;
  };
  Bytes flipped(b.public_key, b.public_key + 64);
  flipped[63] ^= 1;
  Bytes xIsP(b.public_key, b.public_key + 64), yIsP(b.public_key, b.public_key + 64);
  // A coordinate equal to p is zero modulo p but is not a reduced value, so it has to be refused
  // by a range check. Both variants keep the other coordinate of a genuine key.
  std::copy(p.begin(), p.end(), xIsP.begin());
  std::copy(p.begin(), p.end(), yIsP.begin() + 32);
  for (const Bad& bad : {Bad{"y changed by one bit", flipped}, Bad{"zero point", Bytes(64, 0)},
                         Bad{"x equal to p", xIsP}, Bad{"y equal to p", yIsP}}) {
    std::memset(out, 0xee, sizeof out);
    // A refused peer key is reported as result 31, and the output buffer must keep its fill.
    EXPECT_EQ(tsl_ddh_finalize(&a, bad.key.data(), out, 32), 31u) << bad.what;
    EXPECT_EQ(out[0], 0xee) << bad.what << ": nothing copied";
    EXPECT_EQ(tsl_valid_public_key(bad.key.data()), 0) << bad.what;
  }
  EXPECT_EQ(tsl_valid_public_key(b.public_key), 1);
}

TEST(EcSignatures, EdgeCasesOnBothCurves) {
  for (int c = 0; c < 2; ++c) {
    kelo_test::EcOracle ref(c);
    Bytes n = ref.order();
    // The seed differs per curve, so the two rounds work with different key pairs.
    Bytes g = seedOf(uint8_t(5 + c));
    tsl_key_pair kp;
    ASSERT_EQ(c == 0 ? tsl_ddh_first(&kp, g.data()) : tsl_make_key_pair_secp256k1(&kp, g.data()), 0u);
    uint8_t hash[64];
    for (int i = 0; i < 64; ++i) hash[i] = uint8_t(i * 13);
    uint8_t sig[64];
    // Signs with the generator that the key pair creation has already advanced, not with the
    // original seed.
    ASSERT_EQ(tsl_ecc_sign_with_generator(g.data(), kp.private_key, hash, 32, sig, curveOf(c)), 1);
    EXPECT_EQ(tsl_ecc_verify(kp.public_key, hash, 32, sig, curveOf(c)), 1);
    EXPECT_EQ(tsl_ecc_verify(kp.public_key, hash, 64, sig, curveOf(c)), 1)
        << "only 32 bytes of a longer hash count";
    EXPECT_EQ(tsl_ecc_verify(kp.public_key, hash, 32, sig, curveOf(1 - c)), 0) << "wrong curve";

    struct Mod {
      const char* what;
      Bytes r, s;
    };
    // r and s are copied out here because sig serves again as an output buffer in the refused-key
    // checks below.
    Bytes r(sig, sig + 32), s(sig + 32, sig + 64), zero(32, 0);
    for (const Mod& m :
         {Mod{"s = 0", r, zero}, Mod{"r = 0", zero, s}, Mod{"r = n", n, s}, Mod{"s = n", r, n}}) {
      // Joins the two halves into one 64-byte signature. One half is the genuine value and the
      // other is 0 or n, both outside the permitted range 1 to n-1.
      Bytes bad = m.r;
      bad.insert(bad.end(), m.s.begin(), m.s.end());
      EXPECT_EQ(tsl_ecc_verify(kp.public_key, hash, 32, bad.data(), curveOf(c)), 0)
          << m.what << " curve " << c;
    }
    Bytes offCurve(kp.public_key, kp.public_key + 64);
    // Byte 40 lies in the second half of the key, so x stays as it was and y changes, which takes
    // the point off the curve.
    offCurve[40] ^= 4;
    EXPECT_EQ(tsl_ecc_verify(offCurve.data(), hash, 32, sig, curveOf(c)), 0) << "invalid key refused";

    // private keys 0 and n are refused everywhere
    uint8_t pub[64], secret[32];
    for (const Bytes& d : {zero, n}) {
      EXPECT_EQ(tsl_ecc_compute_public_key(d.data(), pub, curveOf(c)), 0);
      EXPECT_EQ(tsl_ecc_sign(d.data(), hash, 32, sig, curveOf(c)), 0);
      EXPECT_EQ(tsl_ecc_shared_secret(kp.public_key, d.data(), secret, curveOf(c)), 0);
    }
  }
}

int failingRng(uint8_t*, unsigned) {
  return 0;
}
int tooLargeRng(uint8_t* dest, unsigned size) {
  // Read as a number, 32 such bytes are 2^256 - 1, above the order of either curve. The caller
  // therefore has to give up after a limited number of attempts, or the test would not end.
  std::memset(dest, 0xff, size);  // always at least n
  return 1;
}

TEST(EcRandomHook, FailuresAndRejectedDrawsAreReported) {
  // Kept so that the last steps can put it back; an earlier test in this file expects tsl_ecc_rng
  // to be the installed function.
  tsl_ecc_rng_function saved = tsl_ecc_get_rng();
  uint8_t pub[64], priv[32], sig[64], hash[32] = {7};
  Bytes one(32, 0);
  one[31] = 1;
  for (tsl_ecc_rng_function rng : {failingRng, tooLargeRng}) {
    tsl_ecc_set_rng(rng);
    EXPECT_EQ(tsl_ecc_make_key(pub, priv, tsl_curve_p256()), 0);
    // The private key 1 is valid, so the failure can be put down to the random function alone.
    EXPECT_EQ(tsl_ecc_sign(one.data(), hash, 32, sig, tsl_curve_secp256k1()), 0);
  }
  // Passing null selects the default function instead of leaving the hook empty, and key creation
  // must then succeed again.
  tsl_ecc_set_rng(nullptr);
  EXPECT_EQ(tsl_ecc_get_rng(), &tsl_ecc_default_rng);
  EXPECT_EQ(tsl_ecc_make_key(pub, priv, tsl_curve_p256()), 1);
  tsl_ecc_set_rng(saved);
  EXPECT_EQ(tsl_ecc_curve_by_number(2), nullptr);
  EXPECT_EQ(tsl_ecc_private_key_size(tsl_curve_secp256k1()), 32);
  EXPECT_EQ(tsl_ecc_public_key_size(tsl_curve_p256()), 64);
}

TEST(EcEncoding, CompressionRoundTripAndMalformedInputs) {
  for (int c = 0; c < 2; ++c) {
    Bytes g = seedOf(uint8_t(0x30 + c));
    // g is carried over from one round to the next, so the eight rounds test different points and
    // can meet both parities of y.
    for (int i = 0; i < 8; ++i) {
      tsl_key_pair kp;
      ASSERT_EQ(c == 0 ? tsl_ddh_first(&kp, g.data()) : tsl_make_key_pair_secp256k1(&kp, g.data()), 0u);
      uint8_t comp[33], back[64];
      tsl_ecc_compress(kp.public_key, comp, curveOf(c));
      // The prefix carries the parity of y, whose lowest bit is in byte 63: an even y gives 2 and
      // an odd y gives 3.
      EXPECT_EQ(comp[0], 2 + (kp.public_key[63] & 1));
      tsl_ecc_decompress(comp, back, curveOf(c));
      EXPECT_EQ(toHex(back, 64), toHex(kp.public_key, 64));
    }
    uint8_t comp[33], out[64];
    Bytes zero(64, 0);
    // With all bytes at 0xff, x is 2^256 - 1, larger than the field prime of both curves.
    std::memset(comp, 0xff, sizeof comp);
    comp[0] = 2;  // x above p
    tsl_ecc_decompress(comp, out, curveOf(c));
    EXPECT_EQ(toHex(out, 64), toHex(zero));
    comp[0] = 4;  // not a compressed prefix
    tsl_ecc_decompress(comp, out, curveOf(c));
    EXPECT_EQ(toHex(out, 64), toHex(zero));
    // The all-zero output doubles as the failure signal, since decompression returns no status
    // here; the validity check must reject it.
    EXPECT_EQ(tsl_ecc_valid_public_key(out, curveOf(c)), 0);
  }
}

// SHA-256 for the deterministic signer's hash context (OpenSSL's low-level calls, test only).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
struct Sha256Context {
  // Has to stay the first member: the callbacks receive a pointer to base and cast it back to the
  // whole Sha256Context.
  tsl_ecc_hash_context base;
  SHA256_CTX ctx;
  // Working space of 128 bytes, two 32-byte digests plus one 64-byte block, matching the sizes
  // given to the hash context below.
  uint8_t tmp[2 * 32 + 64];
};
void shaInit(const tsl_ecc_hash_context* c) {
  // The interface passes the context as const, so the cast also removes that in order to change
  // the hash state behind it.
  SHA256_Init(&((Sha256Context*)c)->ctx);
}
void shaUpdate(const tsl_ecc_hash_context* c, const uint8_t* m, unsigned n) {
  SHA256_Update(&((Sha256Context*)c)->ctx, m, n);
}
void shaFinish(const tsl_ecc_hash_context* c, uint8_t* out) {
  SHA256_Final(out, &((Sha256Context*)c)->ctx);
}

TEST(EcSignatures, DeterministicSigningIsRepeatableAndValid) {
  Sha256Context h{};
  // Ties the callbacks to the block size 64 and the digest size 32. The last field points into h
  // itself, so a copy of h would still use the original's buffer.
  h.base = {shaInit, shaUpdate, shaFinish, 64, 32, h.tmp};
  for (int c = 0; c < 2; ++c) {
    kelo_test::EcOracle ref(c);
    Bytes g = seedOf(0x61);
    tsl_key_pair kp;
    ASSERT_EQ(c == 0 ? tsl_ddh_first(&kp, g.data()) : tsl_make_key_pair_secp256k1(&kp, g.data()), 0u);
    Bytes hash(32, 0x11), other(32, 0x12);
    uint8_t s1[64], s2[64], s3[64];
    // No generator is passed, and the first two calls have identical inputs, so any randomness
    // that reached the result would make s1 and s2 differ.
    ASSERT_EQ(tsl_ecc_sign_deterministic(kp.private_key, hash.data(), 32, &h.base, s1, curveOf(c)), 1);
    ASSERT_EQ(tsl_ecc_sign_deterministic(kp.private_key, hash.data(), 32, &h.base, s2, curveOf(c)), 1);
    ASSERT_EQ(tsl_ecc_sign_deterministic(kp.private_key, other.data(), 32, &h.base, s3, curveOf(c)), 1);
    EXPECT_EQ(toHex(s1, 64), toHex(s2, 64));
    // The first 32 bytes are r, which depends on k and not directly on the hash, so a different r
    // shows that k itself changed.
    EXPECT_NE(toHex(s1, 32), toHex(s3, 32)) << "another hash gives another k";
    EXPECT_TRUE(ref.verify(Bytes(kp.public_key, kp.public_key + 64), hash, Bytes(s1, s1 + 64)));
  }
}
#pragma GCC diagnostic pop

}  // namespace
