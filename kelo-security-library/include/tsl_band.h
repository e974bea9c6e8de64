/* Signatures over SHA-256 on P-256 (curve 0) and secp256k1 (curve 1), HOTP one-time codes, the
 * rotating advertisement tags by which a band shows which clients it serves, the older 24-byte
 * advertisement records, and the band's key store (provision-id table, key locking, current-key
 * check, debug dump).
 *
 * Advertisement tag: the first 8 bytes of AES-128(K_p, tag input block). Tag input block
 * (16 bytes): bytes 0-1 the company identifier bytes as they open the manufacturer data, byte 2
 * the flags byte, bytes 3-6 the minute number (little-endian), bytes 7-15 zero.
 *
 * Tags, proofs and keys are compared in constant time; nothing here prints key bytes. */
#ifndef TSL_BAND_H
#define TSL_BAND_H

#include "tsl_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define TSL_ADV_TAG_SIZE 8
#define TSL_ADV_MAX_TAGS 6 /* current key + five provision slots */
#define TSL_ADV_RECORD_SIZE 24
#define TSL_ADV_RECORD_FLAG_08 0x08 /* bit 3 of the record nonce's byte 0 */
#define TSL_ADV_RECORD_FLAG_10 0x10 /* bit 4 of the record nonce's byte 0 */

/* One 24-byte advertisement record, the layout the record operations below read and write as
 * bytes (they take a record as a uint8_t pointer, an array of records as 24-byte steps). */
typedef struct tsl_advertisement_record {
  uint8_t nonce[16];      /* byte 0 carries the flags 0x10 and 0x08 */
  uint8_t tag[4];         /* first 4 bytes of AES-128(K, nonce) */
  uint8_t counter_tag[4]; /* first 4 bytes of AES-128(K, tag || counter LE32 || 0 x 8) */
} tsl_advertisement_record;

/* ---- Signatures ---- */

/** Signs SHA-256(message) with tsl_sign_hash.
 *  Returns: 0; TSL_ERR_SIGN (29) when signing fails or the curve is neither 0 nor 1.
 *  In:      curve: 0 (P-256) or 1 (secp256k1).
 *           own: the key pair (only its private key is used).
 *           message: len bytes.
 *  Out:     signature64: r || s.
 *  In/Out:  generator_key16: source of the signing randomness; ratchets.
 */
tsl_result tsl_sign(unsigned curve, const tsl_key_pair* own, const uint8_t* message, size_t len,
                    uint8_t* signature64, uint8_t* generator_key16);

/** Signs a 32-byte hash with ECDSA, drawing k from the caller's generator (the generator is
 *  current only during this call).
 *  Returns: 0; TSL_ERR_SIGN (29) when signing fails or the curve is neither 0 nor 1.
 *  In:      curve: 0 or 1.
 *           own: the key pair.
 *           hash32: 32 bytes.
 *  Out:     signature64: r || s.
 *  In/Out:  generator_key16: ratchets.
 */
tsl_result tsl_sign_hash(unsigned curve, const tsl_key_pair* own, const uint8_t* hash32, uint8_t* signature64,
                         uint8_t* generator_key16);

/** P-256 signature over SHA-256(nonce || value), with randomness from the installed random hook
 *  (outside a generator-scoped call that is the operating system).
 *  Returns: 0; TSL_ERR_SCRYPT (32) when signing fails.
 *  In:      private_key32: 32 bytes.
 *           nonce16: 16 bytes.
 *           value32: 32 bytes.
 *  Out:     signature64: r || s.
 */
tsl_result tsl_sign_nonce_and_hash(const uint8_t* private_key32, const uint8_t* nonce16,
                                   const uint8_t* value32, uint8_t* signature64);

/** Verifies a signature over SHA-256(message).
 *  Returns: 0; TSL_ERR_SIGNATURE (19) when it does not verify; TSL_ERR_VERIFY_CURVE (30) for an
 *           unknown curve.
 *  In:      curve: 0 or 1.
 *           public_key64: 64 bytes.
 *           signature64: r || s.
 *           message: len bytes.
 */
tsl_result tsl_verify(unsigned curve, const uint8_t* public_key64, const uint8_t* signature64,
                      const uint8_t* message, size_t len);

/** Verifies a signature over a 32-byte hash.
 *  Returns: 0; 19 when it does not verify; 30 when the curve is neither 0 nor 1 (not verified).
 *  In:      curve, public_key64, signature64, hash32.
 */
tsl_result tsl_verify_hash(unsigned curve, const uint8_t* public_key64, const uint8_t* signature64,
                           const uint8_t* hash32);

/** P-256 verification of a 32-byte hash; a nonzero flag refuses.
 *  Returns: 0; 19 when it does not verify; 30 when flag is nonzero.
 *  In:      flag, public_key64, signature64, hash32.
 */
tsl_result tsl_verify_hash_p256(unsigned flag, const uint8_t* public_key64, const uint8_t* signature64,
                                const uint8_t* hash32);

/** tsl_verify on curve 0 (P-256).
 *  Returns: 0; 19 when it does not verify.
 *  In:      public_key64, signature64, message, len.
 */
tsl_result tsl_verify_p256(const uint8_t* public_key64, const uint8_t* signature64, const uint8_t* message,
                           size_t len);

/* ---- One-time codes ---- */

/** HOTP (RFC 4226): M = HMAC-SHA1(key, counter as 8 bytes big-endian); offset = M[19] & 0x0F;
 *  code = (M[offset..offset+3] big-endian & 0x7FFFFFFF) mod 1000000. With the counter set to
 *  Unix time / 30 it is the RFC 6238 TOTP value. Padding to six digits is the caller's.
 *  Returns: 0.
 *  In:      key: key_len bytes.
 *           counter: the moving factor.
 *  Out:     code: 0 to 999999.
 */
tsl_result tsl_hotp(const uint8_t* key, size_t key_len, uint64_t counter, int32_t* code);

/* ---- Advertisement tags ---- */

/** Band: the tags it advertises for a tag input block. Entry 0 is the tag under current_key, then
 *  one per occupied provision slot (slot order) under AES-128(master_key, id); the remaining
 *  entries up to six are zeroed. While generate_keys or keys_locked is set: count 0 and nothing is
 *  written.
 *  Returns: 0.
 *  In:      store: the band key store.
 *           block16: the tag input block.
 *  Out:     tags48: 6 x 8 bytes.
 *           count: number of valid entries (0, or 1 + occupied slots).
 */
tsl_result tsl_advertisement_tags(const tsl_band_key_store* store, const uint8_t* block16, uint8_t* tags48,
                                  size_t* count);

/** Host: whether one of the advertised tags is the tag of the block under K_p.
 *  Returns: 0 on a match; TSL_ERR_ADV_TAG (18) when there is none, when a pointer is NULL, or
 *           when length is not a multiple of 8 (nothing compared).
 *  In:      provision_key16: K_p.
 *           block16: the tag input block.
 *           tags: length bytes, 8 per tag.
 *           length: bytes of tags.
 */
tsl_result tsl_check_advertisement_tag(const uint8_t* provision_key16, const uint8_t* block16,
                                       const uint8_t* tags, size_t length);

/** Builds a tag input block.
 *  Returns: 0.
 *  In:      company_id2: the two company-identifier bytes as advertised.
 *           flags: the advertisement's flags byte.
 *           minute: the minute number (written little-endian).
 *  Out:     block16: 16 bytes.
 */
tsl_result tsl_advertisement_block(const uint8_t* company_id2, uint8_t flags, uint32_t minute,
                                   uint8_t* block16);

/** Host: the first minute number to try at a clock reading: (now - 30) div 60. The host tries this
 *  number and the next, so a band's tag for minute M is accepted from 60 M - 30 up to, not
 *  including, 60 M + 90.
 *  Returns: the minute number (0 for clocks before the epoch's first half minute).
 *  In:      now_seconds: seconds since the Unix epoch.
 */
uint32_t tsl_advertisement_first_minute(int64_t now_seconds);

/** Host: tsl_check_advertisement_tag for the minute numbers m and m + 1, where
 *  m = tsl_advertisement_first_minute(now_seconds).
 *  Returns: 0 when either matches; TSL_ERR_ADV_TAG (18) otherwise (as tsl_check_advertisement_tag).
 *  In:      provision_key16: K_p.
 *           company_id2, flags: as advertised.
 *           now_seconds: the host's clock.
 *           tags: length bytes, 8 per tag.
 *           length: bytes of tags.
 */
tsl_result tsl_check_advertisement_tag_at(const uint8_t* provision_key16, const uint8_t* company_id2,
                                          uint8_t flags, int64_t now_seconds, const uint8_t* tags,
                                          size_t length);

/* ---- 24-byte advertisement records (nonce 16 || tag 4 || counter tag 4) ---- */

/** Band: records sharing one fresh nonce (a block of the state's generator) with bit 4 of byte 0
 *  set by flag_10 and bit 3 by flag_08. Record 0 is under current_key; when neither keys_locked
 *  nor generate_keys is set, one more per occupied slot under AES-128(master_key, id); the rest
 *  up to six are zeroed. Tag = first 4 bytes of AES(K, nonce); counter tag = first 4 bytes of
 *  AES(K, tag || advertisement_counter LE32 || 0 x 8).
 *  Returns: 0.
 *  In/Out:  store: its generator ratchets once.
 *  In:      flag_08: nonzero sets bit 3.
 *  Out:     nonce16: receives the nonce when flag_10 is nonzero (may be NULL otherwise).
 *           records144: 6 x 24 bytes.
 *  In:      flag_10: nonzero sets bit 4.
 */
tsl_result tsl_advertisement_records(tsl_band_key_store* store, uint8_t flag_08, uint8_t* nonce16,
                                     uint8_t* records144, uint8_t flag_10);

/** Host: checks the 4-byte tag of a record under K and reports its two flags.
 *  Returns: 0; TSL_ERR_SCRYPT (32) when an output pointer is NULL; TSL_ERR_ADV_TAG (18) when K is
 *           NULL or the tag does not match.
 *  In:      record24: the record.
 *           key16: K (may be NULL).
 *  Out:     flag_08: 1 when bit 3 of the nonce's byte 0 is set, else 0.
 *           flag_10: the same for bit 4.
 */
tsl_result tsl_check_advertisement_record(const uint8_t* record24, const uint8_t* key16, uint8_t* flag_08,
                                          uint8_t* flag_10);

/** Host: as tsl_check_advertisement_record, for the counter tag made with the given counter.
 *  Returns: 0; 32 when an output pointer is NULL; 18 when K is NULL or the tag does not match.
 *  In:      record24, key16, counter.
 *  Out:     flag_08, flag_10.
 */
tsl_result tsl_check_advertisement_counter(const uint8_t* record24, const uint8_t* key16, uint32_t counter,
                                           uint8_t* flag_08, uint8_t* flag_10);

/* ---- Band key store ---- */

/** Stores a provision id in the first empty slot and counts it (an id already present is stored
 *  again).
 *  Returns: 0; TSL_ERR_KEA_TABLE_FULL (22), changing nothing, when all five slots are occupied or
 *           the id is all zero (it could not be told from an empty slot).
 *  In/Out:  store.
 *  In:      provision_id16.
 */
tsl_result tsl_add_provisioned_kea(tsl_band_key_store* store, const uint8_t* provision_id16);

/** Empties the first slot holding the id and uncounts it. Prints the provision ids of the slots
 *  it passes over on standard output ("%x " per byte, then a line feed).
 *  Returns: 0; TSL_ERR_KEA_NOT_FOUND (23) when no slot holds it or the id is all zero.
 *  In/Out:  store.
 *  In:      provision_id16.
 */
tsl_result tsl_remove_provisioned_kea(tsl_band_key_store* store, const uint8_t* provision_id16);

/** Empties all five slots; count 0.
 *  Returns: 0.
 *  In/Out:  store.
 */
tsl_result tsl_clear_provisioned_keas(tsl_band_key_store* store);

/** Returns: 0 when a slot holds the id; TSL_ERR_KEA_NOT_FOUND (23) otherwise, always for an
 *           all-zero id.
 *  In:      store, provision_id16.
 */
tsl_result tsl_find_provisioned_kea(const tsl_band_key_store* store, const uint8_t* provision_id16);

/** Whether current_key is the provision key of the id.
 *  Returns: 0; TSL_ERR_KEYS_LOCKED (26) while the keys are locked; TSL_ERR_CURRENT_KEY (27) when
 *           AES-128(master_key, id) differs from current_key.
 *  In:      store, provision_id16.
 */
tsl_result tsl_check_current_key(const tsl_band_key_store* store, const uint8_t* provision_id16);

/** Encrypts client_key_root, then master_key, under an outside key and sets keys_locked.
 *  Returns: 0; TSL_ERR_KEYS_ALREADY_LOCKED (7), changing nothing, when already locked.
 *  In/Out:  store.
 *  In:      outside_key16.
 */
tsl_result tsl_lock_keys(tsl_band_key_store* store, const uint8_t* outside_key16);

/** tsl_lock_keys without the locked check.
 *  Returns: 0.
 *  In/Out:  store.
 *  In:      outside_key16.
 */
tsl_result tsl_lock_keys_unchecked(tsl_band_key_store* store, const uint8_t* outside_key16);

/** Decrypts client_key_root, then master_key, under the outside key and clears keys_locked.
 *  Returns: 0; TSL_ERR_KEYS_NOT_LOCKED (8), changing nothing, when not locked.
 *  In/Out:  store.
 *  In:      outside_key16.
 */
tsl_result tsl_unlock_keys(tsl_band_key_store* store, const uint8_t* outside_key16);

/** Debug dump on standard output (lines end in CR LF): the frame and the field names, the
 *  current validated provision id byte by byte; key and nonce fields (the data encryption key,
 *  the advertisement nonce, the provision key of the given id) are shown as withheld, never as
 *  bytes.
 *  In:      store, provision_id16 (not read: its key is not printed).
 */
void tsl_crypto_dump(const tsl_band_key_store* store, const uint8_t* provision_id16);

#ifdef __cplusplus
}
#endif

TSL_STATIC_ASSERT(sizeof(tsl_advertisement_record) == TSL_ADV_RECORD_SIZE, "tsl_advertisement_record size");
TSL_STATIC_ASSERT(offsetof(tsl_advertisement_record, tag) == 16, "tsl_advertisement_record layout");
TSL_STATIC_ASSERT(offsetof(tsl_advertisement_record, counter_tag) == 20, "tsl_advertisement_record layout");

#endif /* TSL_BAND_H */
