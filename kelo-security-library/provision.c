/* Provisioning: DH keys of both protocol versions, the SAS commitment and reveal, LED values and
 * the band's provisioning message. */
#include <string.h>

#include "bytes_internal.h"
#include "tsl_aes.h"
#include "tsl_ec.h"
#include "tsl_hash.h"
#include "tsl_provision.h"
#include "tsl_random.h"

/* Carries out provisioning for both the host and the band. Each side turns its Diffie-Hellman
   result into a 16-byte key, by truncation in version 0 and by HKDF in version 2. The host then
   commits to a nonce, the band draws its own short value, and the revealed nonce is checked
   against the commitment before both short values are combined into the LED pattern. Finally the
   band sends a fresh provision key encrypted and tagged under the DH key, and the host checks the
   tag before decrypting. */
#define LED_LOW_BITS 0x1Fu

void tsl_copy32(const uint8_t* source32, uint8_t* destination32) {
  memcpy(destination32, source32, 32);
}

tsl_result tsl_hkdf_two_keys(const uint8_t* first_public_key, const uint8_t* second_public_key,
                             const uint8_t* secret32, uint8_t* out, size_t length) {
  /* The two keys are salted in argument order, so both sides must pass them in the same order or
     they derive different output. */
  uint8_t salt[2 * TSL_PUBLIC_KEY_SIZE];
  memcpy(salt, first_public_key, TSL_PUBLIC_KEY_SIZE);
  memcpy(salt + TSL_PUBLIC_KEY_SIZE, second_public_key, TSL_PUBLIC_KEY_SIZE);
  return tsl_hkdf_sha256(secret32, 32, salt, sizeof salt, NULL, 0, out, length);
}

tsl_result tsl_kcl_process_ddh_data(const tsl_key_pair* own, const uint8_t* band_public_key,
                                    uint8_t* dh_key16) {
  uint8_t secret[32];
  uint8_t copy[32];
  tsl_result rc = tsl_ddh_finalize(own, band_public_key, secret, sizeof secret);
  if (rc == TSL_OK) {
    tsl_copy32(secret, copy);
    /* Version 0 keeps the first TSL_KEY_SIZE bytes of the shared secret as they are; dh_key16 is
       not written when the exchange fails. */
    memcpy(dh_key16, copy, TSL_KEY_SIZE);
  }
  tsl_secure_zero(secret, sizeof secret);
  tsl_secure_zero(copy, sizeof copy);
  return rc;
}

tsl_result tsl_kcl_process_ddh_data_v2(const tsl_key_pair* own, const uint8_t* band_public_key,
                                       uint8_t* dh_key16) {
  uint8_t secret[32];
  uint8_t key[TSL_KEY_SIZE];
  tsl_result rc = tsl_ddh_finalize(own, band_public_key, secret, sizeof secret);
  if (rc == TSL_OK) {
    /* Band key first in the salt: the band derives it the same way. */
    rc = tsl_hkdf_two_keys(band_public_key, own->public_key, secret, key, sizeof key);
    if (rc == TSL_OK) memcpy(dh_key16, key, sizeof key);
  }
  tsl_secure_zero(secret, sizeof secret);
  tsl_secure_zero(key, sizeof key);
  return rc;
}

/* First 16 bytes of SHA-256(host public key || band public key || nonce). */
static void sas_commitment(const uint8_t* host_public_key, const uint8_t* band_public_key,
                           const uint8_t* nonce16, uint8_t* commitment16) {
  tsl_sha256_ctx ctx;
  uint8_t digest[TSL_DIGEST_SIZE];
  tsl_sha256_init(&ctx);
  tsl_sha256_update(&ctx, host_public_key, TSL_PUBLIC_KEY_SIZE);
  tsl_sha256_update(&ctx, band_public_key, TSL_PUBLIC_KEY_SIZE);
  tsl_sha256_update(&ctx, nonce16, TSL_KEY_SIZE);
  tsl_sha256_final(digest, &ctx);
  memcpy(commitment16, digest, 16);
  tsl_secure_zero(digest, sizeof digest);
}

/* Run by the host before it knows the band's short value: the commitment fixes the nonce, so
   host_sas2, its leading bytes, can no longer be chosen to suit. The nonce has to stay private
   until the band has answered. */
tsl_result tsl_sas_step1(uint8_t* generator_key16, const uint8_t* host_public_key,
                         const uint8_t* band_public_key, uint8_t* commitment16, uint8_t* nonce16,
                         uint8_t* host_sas2) {
  uint8_t nonce[TSL_KEY_SIZE];
  /* Also replaces generator_key16 with its successor, so the caller's key changes with each draw. */
  tsl_random_block(generator_key16, nonce);
  sas_commitment(host_public_key, band_public_key, nonce, commitment16);
  memcpy(host_sas2, nonce, TSL_SAS_SIZE);
  memcpy(nonce16, nonce, sizeof nonce);
  tsl_secure_zero(nonce, sizeof nonce);
  return TSL_OK;
}

/* XOR makes the argument order irrelevant, so both sides reach the same pattern. Bytes 0xA5 and
   0x85 give 0x20, whose low five bits are zero, so the first value becomes 1. */
tsl_result tsl_compute_led_values(const uint8_t* first_sas2, const uint8_t* second_sas2, uint8_t* led2) {
  uint8_t a = (uint8_t)(first_sas2[0] ^ second_sas2[0]);
  uint8_t b = (uint8_t)(first_sas2[1] ^ second_sas2[1]);
  /* All LEDs off or all on cannot be told from a dead or stuck band: show pattern 1 instead. */
  if ((a & LED_LOW_BITS) == 0) a = 1;
  /* The whole byte is replaced, not just the low five bits: 0x3F also becomes 1. */
  if ((a & LED_LOW_BITS) == LED_LOW_BITS) a = 1;
  led2[0] = a;
  led2[1] = b;
  return TSL_OK;
}

/* CBC-MAC under the DH key over E || provision id. */
static void provisioning_tag(const uint8_t* dh_key16, const uint8_t* encrypted_key16,
                             const uint8_t* provision_id16, uint8_t* tag16) {
  uint8_t message[32];
  memcpy(message, encrypted_key16, 16);
  memcpy(message + 16, provision_id16, 16);
  tsl_cbc_mac(dh_key16, message, sizeof message, tag16);
}

tsl_result tsl_kcl_process_provisioning_data(const uint8_t* dh_key16, const uint8_t* encrypted_key16,
                                             const uint8_t* provision_id16, const uint8_t* tag16,
                                             uint8_t* provision_key16) {
  uint8_t expected[16];
  provisioning_tag(dh_key16, encrypted_key16, provision_id16, expected);
  /* The tag covers both the encrypted key and the id, so a change to either is refused and
     provision_key16 is left unwritten. */
  if (tsl_compare_wipe(expected, tag16, sizeof expected) != 0) return TSL_ERR_PROVISION_TAG;
  return tsl_aes128_decrypt(dh_key16, encrypted_key16, provision_key16);
}

tsl_result tsl_sas_step2(uint8_t* generator_key16, uint8_t* band_sas2) {
  uint8_t block[TSL_BLOCK_SIZE];
  tsl_random_block(generator_key16, block);
  memcpy(band_sas2, block, TSL_SAS_SIZE);
  tsl_secure_zero(block, sizeof block);
  return TSL_OK;
}

/* The band's check of the revealed nonce: host_sas2 is filled in only if the nonce reproduces the
   commitment received earlier over the same two public keys. */
tsl_result tsl_sas_step3(const uint8_t* host_public_key, const uint8_t* band_public_key,
                         const uint8_t* commitment16, const uint8_t* nonce16, uint8_t* host_sas2) {
  uint8_t expected[16];
  sas_commitment(host_public_key, band_public_key, nonce16, expected);
  if (tsl_compare_wipe(expected, commitment16, sizeof expected) != 0) return TSL_ERR_SAS_COMMITMENT;
  memcpy(host_sas2, nonce16, TSL_SAS_SIZE);
  return TSL_OK;
}

/* Encrypts the id under the master key, so the band can recompute any provision key from its id
   instead of storing it. The store must be unlocked, because locking replaces master_key with its
   encrypted form. */
tsl_result tsl_derive_provision_key(const tsl_band_key_store* store, const uint8_t* provision_id16,
                                    uint8_t* provision_key16) {
  return tsl_aes128_encrypt(store->state.master_key, provision_id16, provision_key16);
}

tsl_result tsl_provision_msg(tsl_band_key_store* store, const uint8_t* dh_key16, uint8_t* encrypted_key16,
                             uint8_t* provision_id16, uint8_t* tag16) {
  uint8_t id[TSL_KEY_SIZE];
  uint8_t provision_key[TSL_KEY_SIZE];
  uint8_t encrypted[TSL_KEY_SIZE];
  tsl_random_block(store->state.generator_key, id);
  tsl_derive_provision_key(store, id, provision_key);
  tsl_aes128_encrypt(dh_key16, provision_key, encrypted);
  /* The tag is taken over the encrypted key, matching what tsl_kcl_process_provisioning_data can
     check before it decrypts anything. */
  provisioning_tag(dh_key16, encrypted, id, tag16);
  memcpy(encrypted_key16, encrypted, sizeof encrypted);
  memcpy(provision_id16, id, sizeof id);
  tsl_secure_zero(provision_key, sizeof provision_key);
  return TSL_OK;
}
