// Validation: host operations against band operations for both protocol versions, the keys they
// derive recomputed with OpenSSL exactly as the protocol defines them, and the refusals.
#include <gtest/gtest.h>

#include <cstring>

#include "proto_oracle.h"
#include "proto_support.h"
#include "tsl_ec.h"
#include "tsl_provision.h"
#include "tsl_random.h"
#include "tsl_session.h"
#include "vectors.h"

using namespace proto_oracle;
using kelo_test::toHex;
using proto_support::Band;
using proto_support::Host;

namespace {

// Plays both ends of the handshake in one process, for protocol versions 0 and 2, and compares the
// proofs and session keys with values rebuilt through the OpenSSL oracle. A provisioned pair is
// the starting point: the band's key store yields K_p, and nonces or ephemeral public keys then
// pass from call to call in protocol order. Version 0 mixes two 16-byte nonces under K_p, while
// version 2 uses K_p only to authenticate an ephemeral key exchange. The refusal tests begin with
// a good exchange, alter an input and expect an error code, with prefilled buffers showing that
// nothing was written.
Bytes flagBlock(uint8_t flag) {
  Bytes b(16, 0);
  b[0] = flag;
  return b;
}

// Joins the fields into one string, so a single comparison covers all three keys, the counter and
// k4, and a mismatch prints as readable hex. Going field by field also keeps any struct padding
// out of the comparison.
std::string keysHex(const tsl_session_keys& k, const uint8_t* k4) {
  return toHex(k.k1, 16) + "/" + toHex(k.k2, 16) + "/" + toHex(k.k3, 16) + "/" + std::to_string(k.counter) +
         "/" + toHex(k4, 16);
}

// A provisioned pair: the band's table holds the id, the host holds the id and K_p.
struct Provisioned {
  // The host's generator key runs 0x51, 0x54, 0x57 and the band's 0x61, 0x66, 0x6b, so the two
  // sides draw from different streams that repeat in each run.
  Host host{0x51};
  Band band{0x61};
  uint8_t id[16]{}, kp[16]{};
  Provisioned() {
    proto_support::fill(id, 16, 0xA0);
    // Members are built before this body runs, so the band's known keys are already in place. The
    // band can derive K_p again from the id, whereas the host has to keep the result.
    tsl_derive_provision_key(&band.ks, id, kp);
  }
};

TEST(ProtoValidation, Version0RoundTripGivesEqualKeysMatchingOpenSsl) {
  Provisioned p;
  uint8_t nb[16], nh[16], hostProof[16], bandProof[16];
  // Each call consumes an output of an earlier one, which fixes the order: the host's proof
  // answers nb, the query also writes nh, and the band's proof answers nh.
  ASSERT_EQ(tsl_new_nonce(&p.band.ks.state, nb), TSL_OK);
  ASSERT_EQ(tsl_id_proof_query(&p.host.state, nb, p.kp, hostProof, nh), TSL_OK);
  ASSERT_EQ(tsl_id_proof_answer(&p.band.ks, nb, p.id, nh, hostProof, bandProof), TSL_OK);
  ASSERT_EQ(tsl_id_proof_check(nh, p.kp, bandProof), TSL_OK);

  tsl_session_keys hostKeys, bandKeys;
  // The two fills differ, so a field that the derivation left unwritten would not match between
  // the sides. The 0xFF fill also means the counter has to be actively set to 0.
  std::memset(&hostKeys, 0xFF, sizeof hostKeys);
  std::memset(&bandKeys, 0xEE, sizeof bandKeys);
  uint8_t hostK4[16], bandK4[16];
  ASSERT_EQ(tsl_derive_session_keys(nb, nh, p.kp, &hostKeys), TSL_OK);
  ASSERT_EQ(tsl_derive_stream_key(nb, p.kp, hostK4), TSL_OK);
  // Version 0 has one derivation for both sides, so this repeats the host's call with the same
  // inputs. The oracle checks below are what tie the result to the protocol.
  ASSERT_EQ(tsl_derive_session_keys(nb, nh, p.kp, &bandKeys), TSL_OK);
  ASSERT_EQ(tsl_derive_stream_key(nb, p.kp, bandK4), TSL_OK);
  EXPECT_EQ(keysHex(hostKeys, hostK4), keysHex(bandKeys, bandK4));
  EXPECT_EQ(hostKeys.counter, 0u);

  // Independent: proofs are CBC-MACs over P(f, nonce), keys over P(f, N_b || N_h).
  Bytes kp = bytes(p.kp, 16), vb = bytes(nb, 16), vh = bytes(nh, 16);
  EXPECT_EQ(toHex(cbcMac(kp, cat({flagBlock(1), vb}))), toHex(hostProof, 16));
  EXPECT_EQ(toHex(cbcMac(kp, cat({flagBlock(2), vh}))), toHex(bandProof, 16));
  // The three keys cover the same 48 bytes except for the flag: 0x00 gives k1, 0x01 gives k2 and
  // 0x05 gives k3.
  EXPECT_EQ(toHex(cbcMac(kp, cat({flagBlock(0x00), vb, vh}))), toHex(hostKeys.k1, 16));
  EXPECT_EQ(toHex(cbcMac(kp, cat({flagBlock(0x01), vb, vh}))), toHex(hostKeys.k2, 16));
  EXPECT_EQ(toHex(cbcMac(kp, cat({flagBlock(0x05), vb, vh}))), toHex(hostKeys.k3, 16));
  Bytes k4in = vb;
  // k4 is a single AES block over the band nonce with one bit of its first byte flipped: a nonce
  // starting 0x31 goes in as 0x35.
  k4in[0] ^= 0x04;
  EXPECT_EQ(toHex(aes(kp, k4in)), toHex(hostK4, 16));
  EXPECT_EQ(nb[0] & 1, 1) << "band nonces are odd";
}

TEST(ProtoValidation, Version0Refusals) {
  Provisioned p;
  uint8_t nb[16], nh[16], hostProof[16], bandProof[16];
  tsl_new_nonce(&p.band.ks.state, nb);
  tsl_id_proof_query(&p.host.state, nb, p.kp, hostProof, nh);

  // A host proof made for another band nonce, or for another provision id: 4, answer untouched.
  uint8_t otherNb[16];
  std::memcpy(otherNb, nb, 16);
  otherNb[15] ^= 0x01;
  uint8_t otherId[16];
  std::memcpy(otherId, p.id, 16);
  // The band works out K_p from the id it is given, so a changed id leads to another key, under
  // which this otherwise good proof does not match.
  otherId[0] ^= 0x80;
  std::memset(bandProof, 0x3C, 16);
  EXPECT_EQ(tsl_id_proof_answer(&p.band.ks, otherNb, p.id, nh, hostProof, bandProof), TSL_ERR_CLIENT_PROOF);
  EXPECT_EQ(tsl_id_proof_answer(&p.band.ks, nb, otherId, nh, hostProof, bandProof), TSL_ERR_CLIENT_PROOF);
  EXPECT_EQ(toHex(bandProof, 16), "3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c");

  // A band proof for another host nonce, or a flipped bit: 21.
  ASSERT_EQ(tsl_id_proof_answer(&p.band.ks, nb, p.id, nh, hostProof, bandProof), TSL_OK);
  uint8_t otherNh[16];
  std::memcpy(otherNh, nh, 16);
  otherNh[3] ^= 0x10;
  EXPECT_EQ(tsl_id_proof_check(otherNh, p.kp, bandProof), TSL_ERR_BAND_PROOF);
  // The proof is altered only after the wrong-nonce check, so each refusal has a single cause.
  bandProof[15] ^= 0x01;
  EXPECT_EQ(tsl_id_proof_check(nh, p.kp, bandProof), TSL_ERR_BAND_PROOF);
  // The host's own proof is not a band proof (different flag byte).
  EXPECT_EQ(tsl_id_proof_check(nb, p.kp, hostProof), TSL_ERR_BAND_PROOF);
}

TEST(ProtoValidation, CurrentKeyAnswerAndStreamKeyIndependentOfHostNonce) {
  Provisioned p;
  // Band fills current_key with a pattern of its own. With K_p there instead, the answer from the
  // stored key and the answer through the id use the same key and must agree.
  std::memcpy(p.band.ks.state.current_key, p.kp, 16);
  uint8_t nb[16], nh[16], hostProof[16], viaId[16], viaCurrent[16];
  tsl_new_nonce(&p.band.ks.state, nb);
  tsl_id_proof_query(&p.host.state, nb, p.kp, hostProof, nh);
  ASSERT_EQ(tsl_id_proof_answer(&p.band.ks, nb, p.id, nh, hostProof, viaId), TSL_OK);
  ASSERT_EQ(tsl_id_proof_answer_current(&p.band.ks, nb, nh, hostProof, viaCurrent), TSL_OK);
  EXPECT_EQ(toHex(viaId, 16), toHex(viaCurrent, 16));

  uint8_t k4a[16], k4b[16];
  tsl_session_keys a, b;
  uint8_t otherNh[16];
  std::memcpy(otherNh, nh, 16);
  // This makes a second host nonce for the same band nonce. k1 has to change with it;
  // tsl_derive_stream_key takes no host nonce, so k4 cannot.
  otherNh[0] ^= 0xFF;
  tsl_derive_session_keys(nb, nh, p.kp, &a);
  tsl_derive_session_keys(nb, otherNh, p.kp, &b);
  tsl_derive_stream_key(nb, p.kp, k4a);
  tsl_derive_stream_key(nb, p.kp, k4b);
  EXPECT_EQ(toHex(k4a, 16), toHex(k4b, 16));
  EXPECT_NE(toHex(a.k1, 16), toHex(b.k1, 16));
}

// Holds one finished version 2 exchange. The key pairs and proofs stay here because the session
// keys are derived in a later step and the refusal tests feed the proofs back in.
struct V2 {
  Provisioned p;
  tsl_key_pair bandEph{}, hostEph{};
  uint8_t hostProof[16]{}, bandProof[16]{};
  // Returns void because ASSERT_EQ expands to a plain return. A failed step therefore leaves only
  // this helper, and the calling test carries on with the zero-initialised fields.
  void exchange() {
    ASSERT_EQ(tsl_ddh_first(&bandEph, p.band.ks.state.generator_key), TSL_OK);
    ASSERT_EQ(tsl_validate_v2_query(&p.host.state, bandEph.public_key, p.kp, hostProof, &hostEph), TSL_OK);
    ASSERT_EQ(tsl_validate_v2_answer(bandEph.public_key, hostEph.public_key, p.kp, hostProof, bandProof),
              TSL_OK);
    ASSERT_EQ(tsl_validate_v2_check(hostEph.public_key, bandEph.public_key, p.kp, bandProof), TSL_OK);
  }
};

TEST(ProtoValidation, Version2RoundTripGivesEqualKeysMatchingOpenSsl) {
  V2 v;
  v.exchange();
  tsl_session_keys hostKeys, bandKeys;
  std::memset(&hostKeys, 0xFF, sizeof hostKeys);
  std::memset(&bandKeys, 0xEE, sizeof bandKeys);
  uint8_t hostK4[16], bandK4[16];
  // The host and band calls are separate because the ECDH secret is symmetric but the key
  // derivation input is not: it is the band's public key followed by the host's, whichever side
  // computes it.
  ASSERT_EQ(tsl_validate_v2_keys(&v.hostEph, v.bandEph.public_key, &hostKeys, hostK4), TSL_OK);
  ASSERT_EQ(tsl_validate_v2_keys_band(&v.bandEph, v.hostEph.public_key, &bandKeys, bandK4), TSL_OK);
  EXPECT_EQ(keysHex(hostKeys, hostK4), keysHex(bandKeys, bandK4));
  EXPECT_EQ(hostKeys.counter, 0u);

  Bytes kp = bytes(v.p.kp, 16), hostPub = bytes(v.hostEph.public_key, 64),
        bandPub = bytes(v.bandEph.public_key, 64);
  // Both proofs cover the same 128 bytes in opposite order, the peer's public key first and the
  // prover's own second. That order tells them apart without a flag byte.
  EXPECT_EQ(toHex(cbcMac(kp, cat({bandPub, hostPub}))), toHex(v.hostProof, 16));
  EXPECT_EQ(toHex(cbcMac(kp, cat({hostPub, bandPub}))), toHex(v.bandProof, 16));
  Bytes okm = hkdfSha256(ecdh(v.hostEph.public_key, v.hostEph.private_key, v.bandEph.public_key),
                         cat({bandPub, hostPub}), 64);
  EXPECT_EQ(toHex(okm.data(), 16), toHex(hostKeys.k1, 16));
  EXPECT_EQ(toHex(okm.data() + 16, 16), toHex(hostKeys.k2, 16));
  EXPECT_EQ(toHex(okm.data() + 32, 16), toHex(hostKeys.k3, 16));
  EXPECT_EQ(toHex(okm.data() + 48, 16), toHex(hostK4, 16));
}

TEST(ProtoValidation, Version2ProofsAreDirectional) {
  V2 v;
  v.exchange();
  uint8_t answer[16];
  std::memset(answer, 0x42, 16);
  // The host's own proof is refused as a band proof; the band's answer is refused as a host proof.
  EXPECT_EQ(tsl_validate_v2_check(v.hostEph.public_key, v.bandEph.public_key, v.p.kp, v.hostProof),
            TSL_ERR_BAND_PROOF);
  EXPECT_EQ(tsl_validate_v2_answer(v.bandEph.public_key, v.hostEph.public_key, v.p.kp, v.bandProof, answer),
            TSL_ERR_CLIENT_PROOF);
  // Swapping the keys turns one into the other.
  EXPECT_EQ(tsl_validate_v2_answer(v.hostEph.public_key, v.bandEph.public_key, v.p.kp, v.bandProof, answer),
            TSL_OK);
  EXPECT_EQ(toHex(answer, 16), toHex(v.hostProof, 16));
  // Another provision key: refused on both sides, nothing written.
  uint8_t otherKp[16];
  std::memcpy(otherKp, v.p.kp, 16);
  otherKp[7] ^= 0x02;
  // The accepted call above wrote into answer, so it is filled again before the refusal.
  std::memset(answer, 0x42, 16);
  EXPECT_EQ(tsl_validate_v2_answer(v.bandEph.public_key, v.hostEph.public_key, otherKp, v.hostProof, answer),
            TSL_ERR_CLIENT_PROOF);
  EXPECT_EQ(toHex(answer, 16), "42424242424242424242424242424242");
  EXPECT_EQ(tsl_validate_v2_check(v.hostEph.public_key, v.bandEph.public_key, otherKp, v.bandProof),
            TSL_ERR_BAND_PROOF);
}

TEST(ProtoValidation, Version2BadEphemeralKeyWritesNoKeys) {
  V2 v;
  v.exchange();
  uint8_t bad[64];
  std::memcpy(bad, v.bandEph.public_key, 64);
  // Byte 40 lies in y. For a given x only y and p - y are on the curve, and they differ in parity;
  // this flip leaves the parity alone, so the point is off the curve.
  bad[40] ^= 0x01;
  tsl_session_keys keys;
  std::memset(&keys, 0x77, sizeof keys);
  uint8_t k4[16];
  std::memset(k4, 0x77, sizeof k4);
  const tsl_session_keys before = keys;
  // Both calls get the same output buffers, so a write by either side would show in the checks
  // that follow.
  EXPECT_EQ(tsl_validate_v2_keys(&v.hostEph, bad, &keys, k4), TSL_ERR_ECDH);
  EXPECT_EQ(tsl_validate_v2_keys_band(&v.bandEph, bad, &keys, k4), TSL_ERR_ECDH);
  EXPECT_EQ(std::memcmp(&keys, &before, sizeof keys), 0);
  EXPECT_EQ(toHex(k4, 16), "77777777777777777777777777777777");
}

}  // namespace
