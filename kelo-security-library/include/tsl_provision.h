/* Provisioning: the P-256 agreement between a host and a band, its confirmation by a short
 * authentication string shown as five LEDs, and the band's hand-over of a provision key bound to
 * a fresh provision id. Host side: tsl_kcl_process_ddh_data(_v2), tsl_sas_step1,
 * tsl_compute_led_values, tsl_kcl_process_provisioning_data. Band side: tsl_sas_step2,
 * tsl_sas_step3, tsl_provision_msg, tsl_derive_provision_key. The key pairs themselves come from
 * tsl_ddh_first and the band's version-0 DH key from tsl_ddh_finalize (tsl_ec.h).
 *
 * Every value computed here is also computed by a real band: byte orders, truncations and the
 * order of the public keys in hashes and salts are part of the wire protocol.
 *
 * Secret temporaries (ECDH secrets, provision keys) are wiped before return; every commitment and
 * tag is compared in constant time. */
#ifndef TSL_PROVISION_H
#define TSL_PROVISION_H

#include "tsl_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Host side ---- */

/** Version-0 DH key: the first 16 bytes of the P-256 ECDH x-coordinate.
 *  Returns: 0; TSL_ERR_ECDH (31), writing nothing, when the agreement fails (bad band key).
 *  In:      own: the host's key pair (96 bytes).
 *           band_public_key: 64 bytes.
 *  Out:     dh_key16: 16 bytes.
 */
tsl_result tsl_kcl_process_ddh_data(const tsl_key_pair* own, const uint8_t* band_public_key,
                                    uint8_t* dh_key16);

/** Version-2 DH key: HKDF-SHA256 over the 32-byte ECDH secret, salt = band public key || host
 *  public key (128 bytes), empty info, 16 bytes out.
 *  Returns: 0; TSL_ERR_ECDH (31), writing nothing, when the agreement fails.
 *  In:      own: the host's key pair (96 bytes).
 *           band_public_key: 64 bytes.
 *  Out:     dh_key16: 16 bytes.
 */
tsl_result tsl_kcl_process_ddh_data_v2(const tsl_key_pair* own, const uint8_t* band_public_key,
                                       uint8_t* dh_key16);

/** First SAS step: draws the host nonce N_h (one generator block) and commits to it:
 *  commitment = first 16 bytes of SHA-256(host public key || band public key || N_h);
 *  host SAS = N_h bytes 0 and 1.
 *  Returns: 0.
 *  In/Out:  generator_key16: the handle's generator; ratchets once.
 *  In:      host_public_key: 64 bytes.
 *           band_public_key: 64 bytes.
 *  Out:     commitment16: 16 bytes.
 *           nonce16: N_h, 16 bytes (revealed to the band later).
 *           host_sas2: 2 bytes.
 */
tsl_result tsl_sas_step1(uint8_t* generator_key16, const uint8_t* host_public_key,
                         const uint8_t* band_public_key, uint8_t* commitment16, uint8_t* nonce16,
                         uint8_t* host_sas2);

/** LED value of two SAS values: out = a XOR b bytewise; then out[0] = 1 when its low five bits
 *  are all 0, and again out[0] = 1 when they are all 1. Bits 0 to 4 of out[0] are the five LEDs.
 *  Returns: 0.
 *  In:      first_sas2: 2 bytes (the host passes its own SAS here).
 *           second_sas2: 2 bytes.
 *  Out:     led2: 2 bytes.
 */
tsl_result tsl_compute_led_values(const uint8_t* first_sas2, const uint8_t* second_sas2, uint8_t* led2);

/** Checks the band's provisioning message and recovers the provision key:
 *  tag must equal CBC-MAC(DH key; E || provision id); K_p = AES-128^-1(DH key, E).
 *  Returns: 0; TSL_ERR_PROVISION_TAG (16), writing nothing, when the tag does not match.
 *  In:      dh_key16: 16 bytes.
 *           encrypted_key16: E, 16 bytes.
 *           provision_id16: 16 bytes.
 *           tag16: 16 bytes.
 *  Out:     provision_key16: K_p, 16 bytes.
 */
tsl_result tsl_kcl_process_provisioning_data(const uint8_t* dh_key16, const uint8_t* encrypted_key16,
                                             const uint8_t* provision_id16, const uint8_t* tag16,
                                             uint8_t* provision_key16);

/* ---- Band side ---- */

/** Second SAS step: the band SAS is the first two bytes of one generator block.
 *  Returns: 0.
 *  In/Out:  generator_key16: the band's generator; ratchets once.
 *  Out:     band_sas2: 2 bytes.
 */
tsl_result tsl_sas_step2(uint8_t* generator_key16, uint8_t* band_sas2);

/** Third SAS step: checks the commitment against the revealed nonce.
 *  Returns: 0; TSL_ERR_SAS_COMMITMENT (28), writing nothing, when the first 16 bytes of
 *           SHA-256(host public key || band public key || N_h) differ from the commitment.
 *  In:      host_public_key: 64 bytes (host key first, as on the host).
 *           band_public_key: 64 bytes.
 *           commitment16: 16 bytes, received before the reveal.
 *           nonce16: the revealed N_h, 16 bytes.
 *  Out:     host_sas2: N_h bytes 0 and 1.
 */
tsl_result tsl_sas_step3(const uint8_t* host_public_key, const uint8_t* band_public_key,
                         const uint8_t* commitment16, const uint8_t* nonce16, uint8_t* host_sas2);

/** The band's provisioning message: provision id = one block of the state's generator;
 *  K_p = AES-128(master_key, id); E = AES-128(DH key, K_p); tag = CBC-MAC(DH key; E || id).
 *  K_p itself is not returned (tsl_derive_provision_key recomputes it from the id).
 *  Returns: 0.
 *  In/Out:  store: the band key store; its generator_key ratchets once.
 *  In:      dh_key16: 16 bytes.
 *  Out:     encrypted_key16: E, 16 bytes.
 *           provision_id16: 16 bytes.
 *           tag16: 16 bytes.
 */
tsl_result tsl_provision_msg(tsl_band_key_store* store, const uint8_t* dh_key16, uint8_t* encrypted_key16,
                             uint8_t* provision_id16, uint8_t* tag16);

/** Provision key of a provision id: K_p = AES-128(master_key, id).
 *  Returns: the AES result (0).
 *  In:      store: the band key store.
 *           provision_id16: 16 bytes.
 *  Out:     provision_key16: 16 bytes.
 */
tsl_result tsl_derive_provision_key(const tsl_band_key_store* store, const uint8_t* provision_id16,
                                    uint8_t* provision_key16);

/* ---- Shared ---- */

/** HKDF-SHA256 with the 32-byte secret as input key material, salt = first public key (64) ||
 *  second public key (64), empty info. Used by version-2 provisioning and validation.
 *  Returns: the HKDF result (0 for any length the protocol uses).
 *  In:      first_public_key: 64 bytes.
 *           second_public_key: 64 bytes.
 *           secret32: 32 bytes.
 *  Out:     out: length bytes.
 *  In:      length: bytes wanted.
 */
tsl_result tsl_hkdf_two_keys(const uint8_t* first_public_key, const uint8_t* second_public_key,
                             const uint8_t* secret32, uint8_t* out, size_t length);

/** Copies 32 bytes.
 *  In:  source32: 32 bytes.
 *  Out: destination32: 32 bytes (may not overlap the source).
 */
void tsl_copy32(const uint8_t* source32, uint8_t* destination32);

#ifdef __cplusplus
}
#endif

#endif /* TSL_PROVISION_H */
