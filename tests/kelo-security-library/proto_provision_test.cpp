// Provisioning: host operations against band operations in one process, for both protocol
// versions, with OpenSSL recomputing the DH keys, the commitment and the provisioning message.
#include <gtest/gtest.h>

#include <cstring>

#include "proto_oracle.h"
#include "proto_support.h"
#include "tsl_aes.h"
#include "tsl_ec.h"
#include "tsl_provision.h"
#include "vectors.h"

using namespace proto_oracle;
using kelo_test::toHex;
using proto_support::Band;
using proto_support::Host;

namespace {

// Steps 1 to 7 of provisioning: both key pairs, the SAS exchange and the LED values.
struct Agreement {
  // Host and band get different arguments so that their generators do not produce the same key
  // pairs and nonces.
  Host host{0x10};
  Band band{0x20};
  tsl_key_pair hostPair{}, bandPair{};
  uint8_t commitment[16]{}, hostNonce[16]{}, hostSas[2]{}, bandSas[2]{}, revealedSas[2]{};
  uint8_t hostLed[2]{}, bandLed[2]{};

  // Returns void because a failing ASSERT_EQ leaves the function without a value.
  void run() {
    // Both public keys must exist before the SAS exchange, since the commitment covers them.
    ASSERT_EQ(tsl_ddh_first(&hostPair, host.state.generator_key), TSL_OK);
    ASSERT_EQ(tsl_ddh_first(&bandPair, band.ks.state.generator_key), TSL_OK);
    ASSERT_EQ(tsl_sas_step1(host.state.generator_key, hostPair.public_key, bandPair.public_key, commitment,
                            hostNonce, hostSas),
              TSL_OK);
    // The band's value is drawn once the host is bound by its commitment, and the host's nonce is
    // opened only in step 3.
    ASSERT_EQ(tsl_sas_step2(band.ks.state.generator_key, bandSas), TSL_OK);
    // Checks the opened nonce against the commitment and returns the host's SAS, which the band
    // has not known until now.
    ASSERT_EQ(tsl_sas_step3(hostPair.public_key, bandPair.public_key, commitment, hostNonce, revealedSas),
              TSL_OK);
    // The band works from the revealed value, the host from its own, so equal LED values show that
    // both ended up with the same pair.
    ASSERT_EQ(tsl_compute_led_values(revealedSas, bandSas, bandLed), TSL_OK);
    ASSERT_EQ(tsl_compute_led_values(hostSas, bandSas, hostLed), TSL_OK);
  }
};

// Steps 8 and 9: the band's message and the host's check of it.
void provisionWith(Band& band, const uint8_t* bandDhKey, const uint8_t* hostDhKey) {
  uint8_t e[16], id[16], tag[16], hostKp[16], bandKp[16];
  // e, id and tag are what goes from band to host. The two DH keys are passed separately so that
  // each side uses the one it derived itself.
  ASSERT_EQ(tsl_provision_msg(&band.ks, bandDhKey, e, id, tag), TSL_OK);
  ASSERT_EQ(tsl_kcl_process_provisioning_data(hostDhKey, e, id, tag, hostKp), TSL_OK);
  // The band can rebuild K_p from its master key and the id, so the id is enough to find the key
  // again.
  ASSERT_EQ(tsl_derive_provision_key(&band.ks, id, bandKp), TSL_OK);
  EXPECT_EQ(toHex(hostKp, 16), toHex(bandKp, 16));
  // K_p = AES(master, id); E = AES(DH, K_p); tag = CBC-MAC(DH; E || id).
  Bytes kp = aes(band.ks.state.master_key, bytes(id, 16));
  EXPECT_EQ(toHex(kp), toHex(bandKp, 16));
  EXPECT_EQ(toHex(aes(bandDhKey, kp)), toHex(e, 16));
  EXPECT_EQ(toHex(cbcMac(bytes(bandDhKey, 16), cat({bytes(e, 16), bytes(id, 16)}))), toHex(tag, 16));
}

TEST(ProtoProvision, Version0RoundTripAgreesWithOpenSsl) {
  Agreement a;
  a.run();
  EXPECT_EQ(toHex(a.revealedSas, 2), toHex(a.hostSas, 2));
  EXPECT_EQ(toHex(a.hostLed, 2), toHex(a.bandLed, 2));
  // The SAS is simply the first two bytes of the nonce.
  EXPECT_EQ(toHex(a.hostSas, 2), toHex(a.hostNonce, 2));
  // The hash input is 64 + 64 + 16 = 144 bytes, host key first, and the commitment is the first
  // half of the digest.
  Bytes expectedCommitment = sha256(
      cat({bytes(a.hostPair.public_key, 64), bytes(a.bandPair.public_key, 64), bytes(a.hostNonce, 16)}));
  expectedCommitment.resize(16);
  EXPECT_EQ(toHex(expectedCommitment), toHex(a.commitment, 16));

  uint8_t hostDh[16], bandDh[16];
  ASSERT_EQ(tsl_kcl_process_ddh_data(&a.hostPair, a.bandPair.public_key, hostDh), TSL_OK);
  ASSERT_EQ(tsl_ddh_finalize(&a.bandPair, a.hostPair.public_key, bandDh, 16), TSL_OK);
  EXPECT_EQ(toHex(hostDh, 16), toHex(bandDh, 16));
  // The version-0 DH key is the plain x-coordinate cut to its first 16 bytes, with no further
  // derivation.
  Bytes x = ecdh(a.hostPair.public_key, a.hostPair.private_key, a.bandPair.public_key);
  x.resize(16);
  EXPECT_EQ(toHex(x), toHex(hostDh, 16));

  provisionWith(a.band, bandDh, hostDh);
}

TEST(ProtoProvision, Version2DhKeyIsHkdfWithBandKeyFirst) {
  Agreement a;
  a.run();
  EXPECT_EQ(toHex(a.hostLed, 2), toHex(a.bandLed, 2));
  uint8_t hostDh[16];
  ASSERT_EQ(tsl_kcl_process_ddh_data_v2(&a.hostPair, a.bandPair.public_key, hostDh), TSL_OK);

  // The band's side of the same derivation: its own ECDH secret, band key first in the salt.
  uint8_t secret[32], bandDh[16], swapped[16];
  // Asks for the full 32-byte secret, which is the HKDF input; version 0 takes 16 bytes from the
  // same call.
  ASSERT_EQ(tsl_ddh_finalize(&a.bandPair, a.hostPair.public_key, secret, 32), TSL_OK);
  ASSERT_EQ(tsl_hkdf_two_keys(a.bandPair.public_key, a.hostPair.public_key, secret, bandDh, 16), TSL_OK);
  // Same secret with the keys in the other order. The result has to differ, which proves that the
  // order matters and both sides must agree on it.
  ASSERT_EQ(tsl_hkdf_two_keys(a.hostPair.public_key, a.bandPair.public_key, secret, swapped, 16), TSL_OK);
  EXPECT_EQ(toHex(hostDh, 16), toHex(bandDh, 16));
  EXPECT_NE(toHex(hostDh, 16), toHex(swapped, 16));

  Bytes ikm = ecdh(a.hostPair.public_key, a.hostPair.private_key, a.bandPair.public_key);
  Bytes salt = cat({bytes(a.bandPair.public_key, 64), bytes(a.hostPair.public_key, 64)});
  EXPECT_EQ(toHex(hkdfSha256(ikm, salt, 16)), toHex(hostDh, 16));
  // Version 2 differs from version 0 on the same pair.
  uint8_t v0[16];
  ASSERT_EQ(tsl_kcl_process_ddh_data(&a.hostPair, a.bandPair.public_key, v0), TSL_OK);
  EXPECT_NE(toHex(v0, 16), toHex(hostDh, 16));

  provisionWith(a.band, bandDh, hostDh);
}

TEST(ProtoProvision, BadBandKeyGivesEcdhFailureAndNoKey) {
  Agreement a;
  a.run();
  uint8_t bad[64];
  std::memcpy(bad, a.bandPair.public_key, 64);
  // For a given x just y and p - y lie on the curve, so changing the lowest bit of y moves the
  // point off it.
  bad[63] ^= 1;  // y off the curve
  for (auto fn : {tsl_kcl_process_ddh_data, tsl_kcl_process_ddh_data_v2}) {
    uint8_t dh[16];
    // The filler shows that a failure leaves the output alone: sixteen 0xEE bytes print as 32
    // times e.
    std::memset(dh, 0xEE, sizeof dh);
    EXPECT_EQ(fn(&a.hostPair, bad, dh), TSL_ERR_ECDH);
    EXPECT_EQ(toHex(dh, 16), std::string(32, 'e'));
  }
}

TEST(ProtoProvision, LedValues) {
  // The two SAS values are XORed byte by byte. If the low five bits of the first result byte are
  // all equal, the whole byte becomes 1: 0x1F ^ 0xC0 = 0xDF has them all set, giving 0x01. The
  // second byte has no such rule: 0x12 ^ 0x34 = 0x26.
  struct Case {
    uint8_t a0, a1, b0, b1, led0, led1;
  } cases[] = {
      {0xFF, 0x00, 0x00, 0x00, 0x01, 0x00},  // low five bits all 1: whole byte becomes 1
      {0x20, 0x00, 0x00, 0x00, 0x01, 0x00},  // low five bits all 0, upper bit set: 1
      {0x5A, 0x00, 0x5A, 0x00, 0x01, 0x00},  // equal SAS values: 0 -> 1
      {0x1F, 0x00, 0xC0, 0x00, 0x01, 0x00},  // 0xDF: low bits all 1 -> 1
      {0x05, 0x12, 0x03, 0x34, 0x06, 0x26},  // plain XOR of both bytes
      {0xE1, 0xAA, 0x00, 0x55, 0xE1, 0xFF},  // upper bits kept when the low bits are mixed
      {0x1E, 0x00, 0x00, 0x00, 0x1E, 0x00},  // four LEDs on stays as it is
  };
  for (const auto& c : cases) {
    uint8_t a[2] = {c.a0, c.a1}, b[2] = {c.b0, c.b1}, ab[2], ba[2];
    ASSERT_EQ(tsl_compute_led_values(a, b, ab), TSL_OK);
    ASSERT_EQ(tsl_compute_led_values(b, a, ba), TSL_OK);
    EXPECT_EQ(ab[0], c.led0) << int(c.a0) << " ^ " << int(c.b0);
    EXPECT_EQ(ab[1], c.led1);
    EXPECT_EQ(toHex(ab, 2), toHex(ba, 2)) << "order of the SAS values must not matter";
  }
}

TEST(ProtoProvision, CommitmentRefusesAnyChangedInput) {
  Agreement a;
  a.run();
  struct Field {
    const char* name;
    uint8_t* data;
    size_t len;
  } fields[] = {{"host key", a.hostPair.public_key, 64},
                {"band key", a.bandPair.public_key, 64},
                {"commitment", a.commitment, 16},
                {"nonce", a.hostNonce, 16}};
  for (auto& f : fields) {
    // First, middle and last byte. For the 64-byte keys the middle is byte 32, where y begins.
    for (size_t i : {size_t(0), f.len / 2, f.len - 1}) {
      f.data[i] ^= 0x01;
      // Recognisable values, to show that a refused commitment reveals no SAS.
      uint8_t sas[2] = {0xAB, 0xCD};
      EXPECT_EQ(tsl_sas_step3(a.hostPair.public_key, a.bandPair.public_key, a.commitment, a.hostNonce, sas),
                TSL_ERR_SAS_COMMITMENT)
          << f.name << " byte " << i;
      EXPECT_EQ(sas[0], 0xAB);
      EXPECT_EQ(sas[1], 0xCD);
      // Undoes the flip, so each round has exactly one wrong byte.
      f.data[i] ^= 0x01;
    }
  }
}

TEST(ProtoProvision, ProvisioningMessageTamperTable) {
  Band band(0x31);
  uint8_t dh[16];
  proto_support::fill(dh, 16, 0x77);
  uint8_t e[16], id[16], tag[16];
  ASSERT_EQ(tsl_provision_msg(&band.ks, dh, e, id, tag), TSL_OK);
  struct Field {
    const char* name;
    uint8_t* data;
  } fields[] = {{"E", e}, {"id", id}, {"tag", tag}};
  for (auto& f : fields) {
    // Bit 0 is the lowest bit of byte 0, 63 the highest of byte 7 and 127 the highest of byte 15.
    for (int bit : {0, 63, 127}) {
      f.data[bit / 8] ^= uint8_t(1u << (bit % 8));
      uint8_t kp[16];
      std::memset(kp, 0x5A, sizeof kp);
      EXPECT_EQ(tsl_kcl_process_provisioning_data(dh, e, id, tag, kp), TSL_ERR_PROVISION_TAG)
          << f.name << " bit " << bit;
      EXPECT_EQ(toHex(kp, 16), std::string("5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a"));
      f.data[bit / 8] ^= uint8_t(1u << (bit % 8));
    }
  }
  // The message is intact here; the tag is keyed with the DH key, so a host holding another key
  // must refuse it too.
  uint8_t dhWrong[16];
  std::memcpy(dhWrong, dh, 16);
  dhWrong[5] ^= 0x80;
  uint8_t kp[16];
  EXPECT_EQ(tsl_kcl_process_provisioning_data(dhWrong, e, id, tag, kp), TSL_ERR_PROVISION_TAG);
  // Also confirms that the flips above were all undone, since the message is accepted again.
  EXPECT_EQ(tsl_kcl_process_provisioning_data(dh, e, id, tag, kp), TSL_OK);
}

TEST(ProtoProvision, EachProvisioningGetsAFreshIdAndKey) {
  Band band(0x41);
  uint8_t dh[16] = {1};
  uint8_t e1[16], id1[16], tag1[16], e2[16], id2[16], tag2[16];
  ASSERT_EQ(tsl_provision_msg(&band.ks, dh, e1, id1, tag1), TSL_OK);
  ASSERT_EQ(tsl_provision_msg(&band.ks, dh, e2, id2, tag2), TSL_OK);
  EXPECT_NE(toHex(id1, 16), toHex(id2, 16));
  // Both messages use the same DH key and E is K_p encrypted under it, so different E values mean
  // different provisioning keys.
  EXPECT_NE(toHex(e1, 16), toHex(e2, 16));
}

TEST(ProtoProvision, SasStepsDrawOneGeneratorBlockEach) {
  uint8_t gen1[16], gen2[16], expectGen[16];
  proto_support::fill(gen1, 16, 9);
  std::memcpy(gen2, gen1, 16);
  // Three copies of one generator state: gen1 for step 2, gen2 for step 1, expectGen for the
  // expected result.
  std::memcpy(expectGen, gen1, 16);
  uint8_t block[16];
  // Gives the block both steps should draw and moves expectGen to the state they should leave
  // behind.
  ASSERT_EQ(tsl_random_block(expectGen, block), TSL_OK);

  uint8_t bandSas[2];
  ASSERT_EQ(tsl_sas_step2(gen1, bandSas), TSL_OK);
  EXPECT_EQ(toHex(bandSas, 2), toHex(block, 2));
  // Equal states mean exactly one block was drawn, although the band uses two bytes of it.
  EXPECT_EQ(toHex(gen1, 16), toHex(expectGen, 16));

  uint8_t pubA[64], pubB[64], commitment[16], nonce[16], sas[2];
  proto_support::fill(pubA, 64, 1);
  proto_support::fill(pubB, 64, 2);
  ASSERT_EQ(tsl_sas_step1(gen2, pubA, pubB, commitment, nonce, sas), TSL_OK);
  // Step 1 uses the whole block as its nonce, where step 2 keeps two bytes of the same block.
  EXPECT_EQ(toHex(nonce, 16), toHex(block, 16));
  EXPECT_EQ(toHex(gen2, 16), toHex(expectGen, 16));
}

}  // namespace
