// Our curves against OpenSSL on both curves: public keys, agreement both ways, and signatures
// checked across the two implementations. Keys and messages come from a fixed seed.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <random>

#include "ec_oracle.h"
#include "tsl_ec.h"
#include "vectors.h"

using kelo_test::Bytes;
using kelo_test::EcOracle;
using kelo_test::toHex;

namespace {

// Runs the library's curve functions and an oracle on the same inputs and requires equal results.
// The integer test parameter picks the curve, 0 for P-256 and 1 for secp256k1, and curveOf and
// EcOracle must read it alike, or answers from two different curves would be compared. The oracle
// supplies the group order, which bounds the random private keys and yields the scalars just below
// it. Numbers travel as 32-byte big-endian arrays, while public keys and signatures are 64 raw
// bytes.
const tsl_curve* curveOf(int c) {
  return c == 0 ? tsl_curve_p256() : tsl_curve_secp256k1();
}

Bytes randomBytes(std::mt19937_64& rng, size_t n) {
  Bytes b(n);
  for (auto& x : b) x = uint8_t(rng());
  return b;
}

// A private key in [1, n-1] from the seed (rejection sampling like the library's).
Bytes randomPrivate(std::mt19937_64& rng, const Bytes& order) {
  for (;;) {
    Bytes d = randomBytes(rng, 32);
    // Vector comparison is lexicographic, which equals numeric order here because both sides are
    // big-endian and 32 bytes long.
    if (d < order && d != Bytes(32, 0)) return d;
  }
}

// order - k for a small k, as 32 bytes.
Bytes orderMinus(const Bytes& order, unsigned k) {
  Bytes out = order;
  unsigned borrow = k;
  // Subtracts from the last byte upwards and stops once nothing is left to borrow. With a last
  // byte of 0x05 and k = 16, v is -11, becomes 245, and a borrow of 1 goes to the byte before it.
  for (int i = 31; i >= 0 && borrow; --i) {
    int v = int(out[i]) - int(borrow & 0xff);
    borrow >>= 8;
    if (v < 0) {
      v += 256;
      borrow += 1;
    }
    out[i] = uint8_t(v);
  }
  return out;
}

// Holds values up to 65535, since just the two lowest bytes are written: 256 gives b[30] = 1 and
// b[31] = 0.
Bytes small(unsigned v) {
  Bytes b(32, 0);
  b[31] = uint8_t(v);
  b[30] = uint8_t(v >> 8);
  return b;
}

class EcAgainstOpenssl : public ::testing::TestWithParam<int> {
 protected:
  const tsl_curve* curve() const { return curveOf(GetParam()); }
};

TEST_P(EcAgainstOpenssl, PublicKeysMatchForRandomAndEdgeScalars) {
  EcOracle ref(GetParam());
  // Adding the parameter gives the two curves different but repeatable key sequences.
  std::mt19937_64 rng(1234 + GetParam());
  std::vector<Bytes> keys = {small(1),
                             small(2),
                             small(3),
                             small(15),
                             small(16),
                             small(17),
                             small(256),
                             orderMinus(ref.order(), 1),
                             orderMinus(ref.order(), 2),
                             orderMinus(ref.order(), 16)};
  Bytes top(32, 0);
  // 2^255 is a valid key on both curves, as both orders begin with 0xffffffff.
  top[0] = 0x80;
  keys.push_back(top);  // a single high bit
  Bytes ones(32, 0xff);
  ones[0] = 0x7f;
  keys.push_back(ones);  // many set bits
  for (int i = 0; i < 40; ++i) keys.push_back(randomPrivate(rng, ref.order()));

  for (const Bytes& d : keys) {
    uint8_t pub[64];
    ASSERT_EQ(tsl_ecc_compute_public_key(d.data(), pub, curve()), 1) << toHex(d);
    EXPECT_EQ(toHex(pub, 64), toHex(ref.publicKey(d))) << "private key " << toHex(d);
    EXPECT_EQ(tsl_ecc_valid_public_key(pub, curve()), 1);
  }
}

TEST_P(EcAgainstOpenssl, AgreementMatchesBothWays) {
  EcOracle ref(GetParam());
  std::mt19937_64 rng(99 + GetParam());
  for (int i = 0; i < 30; ++i) {
    // The first three rounds pin edge scalars: a = 1, then a = n-1, then b = 2. The other key of
    // each pair is random.
    Bytes a = i == 0 ? small(1) : i == 1 ? orderMinus(ref.order(), 1) : randomPrivate(rng, ref.order());
    Bytes b = i == 2 ? small(2) : randomPrivate(rng, ref.order());
    Bytes pubA = ref.publicKey(a), pubB = ref.publicKey(b);
    uint8_t ab[32], ba[32];
    ASSERT_EQ(tsl_ecc_shared_secret(pubB.data(), a.data(), ab, curve()), 1);
    ASSERT_EQ(tsl_ecc_shared_secret(pubA.data(), b.data(), ba, curve()), 1);
    EXPECT_EQ(toHex(ab, 32), toHex(ref.sharedSecret(a, pubB))) << "case " << i;
    EXPECT_EQ(toHex(ab, 32), toHex(ba, 32)) << "case " << i;
  }
}

TEST_P(EcAgainstOpenssl, SignaturesCrossVerify) {
  EcOracle ref(GetParam());
  std::mt19937_64 rng(7 + GetParam());
  for (int i = 0; i < 25; ++i) {
    Bytes d = randomPrivate(rng, ref.order());
    Bytes pub = ref.publicKey(d);
    // The length is 0 to 99, so an empty message can occur too.
    Bytes msg = randomBytes(rng, size_t(rng() % 100));
    Bytes hash(32);
    SHA256(msg.data(), msg.size(), hash.data());
    Bytes other = hash;
    // Flipping exactly one bit guarantees that other differs from hash, so a verifier that accepts
    // it is not looking at the whole hash.
    other[rng() % 32] ^= uint8_t(1u << (rng() % 8));

    uint8_t ours[64];
    ASSERT_EQ(tsl_ecc_sign(d.data(), hash.data(), 32, ours, curve()), 1);
    Bytes oursV(ours, ours + 64);
    EXPECT_TRUE(ref.verify(pub, hash, oursV)) << "case " << i;
    EXPECT_FALSE(ref.verify(pub, other, oursV)) << "case " << i;
    EXPECT_EQ(tsl_ecc_verify(pub.data(), hash.data(), 32, ours, curve()), 1) << "case " << i;

    Bytes theirs = ref.sign(d, hash);
    EXPECT_EQ(tsl_ecc_verify(pub.data(), hash.data(), 32, theirs.data(), curve()), 1) << "case " << i;
    EXPECT_EQ(tsl_ecc_verify(pub.data(), other.data(), 32, theirs.data(), curve()), 0) << "case " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(BothCurves, EcAgainstOpenssl, ::testing::Values(0, 1),
                         [](const auto& info) { return info.param == 0 ? "P256" : "Secp256k1"; });

}  // namespace
