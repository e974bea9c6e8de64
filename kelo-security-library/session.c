/* Validation of both protocol versions and the session keys they derive. */
#include <string.h>

#include "bytes_internal.h"
#include "tsl_aes.h"
#include "tsl_ec.h"
#include "tsl_hash.h"
#include "tsl_provision.h"
#include "tsl_random.h"
#include "tsl_session.h"

/* Flag bytes of the version-0 derivations: proofs in P(f, ...), keys in M(f). */
#define FLAG_HOST_PROOF 0x01
#define FLAG_BAND_PROOF 0x02
#define FLAG_K1 0x00
#define FLAG_K2 0x01
#define FLAG_K3 (0x01 | 0x04)
/* Not placed in a flag block of its own: tsl_derive_stream_key XORs it into the first byte of the
   band nonce. */
#define FLAG_K4 0x04

/* MAC(K; P(flag, x16)): CBC-MAC over a flag block and one 16-byte value. */
static tsl_result flagged_mac(const uint8_t* key16, uint8_t flag, const uint8_t* x16, uint8_t* out16) {
  /* The flag is followed by 15 zero bytes, so the value starts exactly on the second cipher block. */
  uint8_t message[32] = {0};
  message[0] = flag;
  memcpy(message + 16, x16, 16);
  tsl_result rc = tsl_cbc_mac(key16, message, sizeof message, out16);
  tsl_secure_zero(message, sizeof message);
  return rc;
}

/* MAC(K; first public key || second public key). */
static tsl_result keys_mac(const uint8_t* key16, const uint8_t* first64, const uint8_t* second64,
                           uint8_t* out16) {
  /* The order of the keys is part of the result; version 2 relies on this to tell the two
     directions apart. */
  uint8_t message[2 * TSL_PUBLIC_KEY_SIZE];
  memcpy(message, first64, TSL_PUBLIC_KEY_SIZE);
  memcpy(message + TSL_PUBLIC_KEY_SIZE, second64, TSL_PUBLIC_KEY_SIZE);
  return tsl_cbc_mac(key16, message, sizeof message, out16);
}

/* ---- Version 0 ---- */

tsl_result tsl_id_proof_query(tsl_state* state, const uint8_t* band_nonce16, const uint8_t* provision_key16,
                              uint8_t* host_proof16, uint8_t* host_nonce16) {
  /* The fresh host nonce is not covered by the host's proof. It is the challenge that the band
     must answer in its own proof. */
  tsl_random_block(state->generator_key, host_nonce16);
  return flagged_mac(provision_key16, FLAG_HOST_PROOF, band_nonce16, host_proof16);
}

/* Host side of the band's answer: recomputes the MAC over the nonce drawn by tsl_id_proof_query,
   so that same nonce must be passed here. */
tsl_result tsl_id_proof_check(const uint8_t* host_nonce16, const uint8_t* provision_key16,
                              const uint8_t* band_proof16) {
  uint8_t expected[16];
  flagged_mac(provision_key16, FLAG_BAND_PROOF, host_nonce16, expected);
  return tsl_compare_wipe(expected, band_proof16, sizeof expected) ? TSL_ERR_BAND_PROOF : TSL_OK;
}

/* The band's answer under a given provision key. */
static tsl_result answer_with_key(const uint8_t* provision_key16, const uint8_t* band_nonce16,
                                  const uint8_t* host_nonce16, const uint8_t* host_proof16,
                                  uint8_t* band_proof16) {
  uint8_t expected[16];
  flagged_mac(provision_key16, FLAG_HOST_PROOF, band_nonce16, expected);
  /* The band answers only after the host has proved knowledge of the key; otherwise band_proof16
     stays unwritten. */
  if (tsl_compare_wipe(expected, host_proof16, sizeof expected)) return TSL_ERR_CLIENT_PROOF;
  return flagged_mac(provision_key16, FLAG_BAND_PROOF, host_nonce16, band_proof16);
}

tsl_result tsl_id_proof_answer(const tsl_band_key_store* store, const uint8_t* band_nonce16,
                               const uint8_t* provision_id16, const uint8_t* host_nonce16,
                               const uint8_t* host_proof16, uint8_t* band_proof16) {
  uint8_t provision_key[TSL_KEY_SIZE];
  /* The key is recomputed from the id the host sent, so a host using an id with another key fails
     the proof check. */
  tsl_derive_provision_key(store, provision_id16, provision_key);
  tsl_result rc = answer_with_key(provision_key, band_nonce16, host_nonce16, host_proof16, band_proof16);
  tsl_secure_zero(provision_key, sizeof provision_key);
  return rc;
}

/* Uses the key held in the store instead of deriving one, so no provision id is needed and the
   master key is not touched. */
tsl_result tsl_id_proof_answer_current(const tsl_band_key_store* store, const uint8_t* band_nonce16,
                                       const uint8_t* host_nonce16, const uint8_t* host_proof16,
                                       uint8_t* band_proof16) {
  return answer_with_key(store->state.current_key, band_nonce16, host_nonce16, host_proof16, band_proof16);
}

tsl_result tsl_derive_session_keys(const uint8_t* band_nonce16, const uint8_t* host_nonce16,
                                   const uint8_t* provision_key16, tsl_session_keys* keys) {
  /* Layout: flag block, band nonce, host nonce. Only byte 0 changes between the three MACs, so the
     buffer is filled once and reused. */
  uint8_t message[48] = {0};
  memcpy(message + 16, band_nonce16, 16);
  memcpy(message + 32, host_nonce16, 16);

  message[0] = FLAG_K1;
  tsl_result rc = tsl_cbc_mac(provision_key16, message, sizeof message, keys->k1);
  if (rc == TSL_OK) {
    message[0] = FLAG_K2;
    rc = tsl_cbc_mac(provision_key16, message, sizeof message, keys->k2);
  }
  if (rc == TSL_OK) {
    /* Fresh keys restart packet numbering at zero, and both ends must do so together for their
       MACs and keystreams to agree. If a later step fails, some keys are already written, so the
       caller must discard the structure on any error. */
    keys->counter = 0;
    message[0] = FLAG_K3;
    rc = tsl_cbc_mac(provision_key16, message, sizeof message, keys->k3);
  }
  tsl_secure_zero(message, sizeof message);
  return rc;
}

/* Encrypts the band nonce under the provision key after flipping one bit of it: a first byte of
   0xA1 becomes 0xA5. The host nonce takes no part, so the key depends on the band's nonce and the
   provision key alone. */
tsl_result tsl_derive_stream_key(const uint8_t* band_nonce16, const uint8_t* provision_key16,
                                 uint8_t* k4_16) {
  uint8_t block[16];
  memcpy(block, band_nonce16, 16);
  block[0] ^= FLAG_K4;
  tsl_aes128_encrypt(provision_key16, block, k4_16);
  tsl_secure_zero(block, sizeof block);
  return TSL_OK;
}

/* ---- Version 2 ---- */

void tsl_split_session_keys(const uint8_t* material64, tsl_session_keys* keys, uint8_t* k4_16) {
  /* Bytes 0 to 15 become K1, 16 to 31 K2, 32 to 47 K3 and 48 to 63 K4. Both ends have to cut the
     material at the same places. */
  memcpy(keys->k1, material64, 16);
  memcpy(keys->k2, material64 + 16, 16);
  memcpy(keys->k3, material64 + 32, 16);
  keys->counter = 0;
  memcpy(k4_16, material64 + 48, 16);
}

/* Creates the host's ephemeral pair and proves knowledge of the provision key with a MAC over band
   key || host key. The caller must keep the pair, since its public half is needed for the check
   and its private half for the session keys. */
tsl_result tsl_validate_v2_query(tsl_state* state, const uint8_t* band_ephemeral_public_key,
                                 const uint8_t* provision_key16, uint8_t* host_proof16,
                                 tsl_key_pair* host_ephemeral) {
  tsl_key_pair pair;
  tsl_result rc = tsl_ddh_first(&pair, state->generator_key);
  if (rc == TSL_OK) {
    keys_mac(provision_key16, band_ephemeral_public_key, pair.public_key, host_proof16);
    *host_ephemeral = pair;
  } else {
    /* Every failure to make a pair is reported under this one code, and neither output is written. */
    rc = TSL_ERR_KEY_PAIR;
  }
  tsl_secure_zero(&pair, sizeof pair);
  return rc;
}

/* Expects the MAC over host key || band key, the reverse of the host's own proof, so sending that
   proof back does not satisfy the check. */
tsl_result tsl_validate_v2_check(const uint8_t* host_ephemeral_public_key,
                                 const uint8_t* band_ephemeral_public_key, const uint8_t* provision_key16,
                                 const uint8_t* band_proof16) {
  uint8_t expected[16];
  keys_mac(provision_key16, host_ephemeral_public_key, band_ephemeral_public_key, expected);
  return tsl_compare_wipe(expected, band_proof16, sizeof expected) ? TSL_ERR_BAND_PROOF : TSL_OK;
}

/* Checks a proof over first || second and answers over second || first. To fit
   tsl_validate_v2_query, the band passes its own ephemeral key first and the host's second. */
tsl_result tsl_validate_v2_answer(const uint8_t* first_public_key, const uint8_t* second_public_key,
                                  const uint8_t* provision_key16, const uint8_t* proof16, uint8_t* answer16) {
  uint8_t expected[16];
  keys_mac(provision_key16, first_public_key, second_public_key, expected);
  if (tsl_compare_wipe(expected, proof16, sizeof expected)) return TSL_ERR_CLIENT_PROOF;
  return keys_mac(provision_key16, second_public_key, first_public_key, answer16);
}

/* ECDH with the own ephemeral pair, then 64 bytes of HKDF with salt band key || host key. */
static tsl_result v2_keys(const tsl_key_pair* own, const uint8_t* peer_public_key,
                          const uint8_t* band_public_key, const uint8_t* host_public_key,
                          tsl_session_keys* keys, uint8_t* k4_16) {
  /* The peer key feeds the exchange, while the band and host keys fix the salt order. They are
     separate parameters because which one is the peer depends on the side that calls. On failure
     keys and k4_16 are left alone. */
  uint8_t secret[32];
  uint8_t material[64];
  tsl_result rc = tsl_ddh_finalize(own, peer_public_key, secret, sizeof secret);
  if (rc == TSL_OK)
    rc = tsl_hkdf_two_keys(band_public_key, host_public_key, secret, material, sizeof material);
  if (rc == TSL_OK) tsl_split_session_keys(material, keys, k4_16);
  tsl_secure_zero(secret, sizeof secret);
  tsl_secure_zero(material, sizeof material);
  return rc;
}

/* Host side: the band's key is both the peer and the first half of the salt. No proof is checked
   here, so this belongs after tsl_validate_v2_check has succeeded. */
tsl_result tsl_validate_v2_keys(const tsl_key_pair* own, const uint8_t* band_ephemeral_public_key,
                                tsl_session_keys* keys, uint8_t* k4_16) {
  return v2_keys(own, band_ephemeral_public_key, band_ephemeral_public_key, own->public_key, keys, k4_16);
}

/* Band side: its own public key goes first in the salt, which gives the same band || host order as
   on the host and therefore the same keys. */
tsl_result tsl_validate_v2_keys_band(const tsl_key_pair* own, const uint8_t* host_ephemeral_public_key,
                                     tsl_session_keys* keys, uint8_t* k4_16) {
  return v2_keys(own, host_ephemeral_public_key, own->public_key, host_ephemeral_public_key, keys, k4_16);
}
