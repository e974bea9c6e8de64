/* AES (FIPS 197) with 128-, 192- and 256-bit keys, the one-shot AES-128 block operations, and the
 * small block modes of the protocol: CBC-MAC with a zero IV, CBC, the short counter mode and XOR.
 *
 * Every operation runs in constant time with respect to keys and data: AES-NI where the CPU has it,
 * otherwise a portable implementation that computes the S-box arithmetically (no secret-dependent
 * table index or branch). Both give identical results and share one schedule format, so a schedule
 * made on one path works on the other. */
#ifndef TSL_AES_H
#define TSL_AES_H

#include "tsl_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* An expanded key. rk holds the round keys, 4 words per round key, each word holding 4 bytes of
 * the round key in memory order (rk viewed as bytes is the FIPS 197 key schedule, round key 0
 * first). round_word is 16 x rounds: 160 (AES-128), 192 (AES-192) or 224 (AES-256).
 * A decryption schedule has the same shape and holds the round keys of the equivalent inverse
 * cipher (FIPS 197 5.3.5) in the order the decryption uses them. */
typedef struct tsl_aes_ctx {
    uint32_t rk[60];
    uint32_t round_word;
} tsl_aes_ctx;

#define TSL_AES_ROUND_WORD_128 160u
#define TSL_AES_ROUND_WORD_192 192u
#define TSL_AES_ROUND_WORD_256 224u

/* ---- AES primitives ---- */

/** Expands a key into an encryption schedule.
 *  Returns: 0; TSL_ERR_AES_KEY (1) when key_len is none of 16, 24, 32 (bytes) or 128, 192, 256
 *           (bits); the schedule is then left untouched.
 *  In:      key: 16, 24 or 32 bytes.
 *           key_len: the key's length in bytes or in bits.
 *  Out:     ctx: the encryption schedule (244 bytes).
 */
tsl_result tsl_aes_set_encrypt_key(const uint8_t *key, size_t key_len, tsl_aes_ctx *ctx);

/** Expands a key into a decryption schedule.
 *  Returns: 0; TSL_ERR_AES_KEY (1) for a bad key_len, as tsl_aes_set_encrypt_key.
 *  In:      key: 16, 24 or 32 bytes.
 *           key_len: the key's length in bytes or in bits.
 *  Out:     ctx: the decryption schedule (244 bytes).
 */
tsl_result tsl_aes_set_decrypt_key(const uint8_t *key, size_t key_len, tsl_aes_ctx *ctx);

/** Encrypts one block.
 *  Returns: 0; TSL_ERR_AES_KEY (1), writing nothing, when ctx->round_word is not 160, 192 or 224.
 *  In:      in16: 16 bytes (may be the same buffer as out16).
 *  Out:     out16: 16 bytes.
 *  In:      ctx: an encryption schedule.
 */
tsl_result tsl_aes_encrypt_block(const uint8_t *in16, uint8_t *out16, const tsl_aes_ctx *ctx);

/** Decrypts one block.
 *  Returns: 0; TSL_ERR_AES_KEY (1), writing nothing, when ctx->round_word is not 160, 192 or 224.
 *  In:      in16: 16 bytes (may be the same buffer as out16).
 *  Out:     out16: 16 bytes.
 *  In:      ctx: a decryption schedule.
 */
tsl_result tsl_aes_decrypt_block(const uint8_t *in16, uint8_t *out16, const tsl_aes_ctx *ctx);

/* ---- One-shot AES-128 ---- */

/** Encrypts one block under a 128-bit key; the schedule is wiped before return.
 *  Returns: 0; TSL_ERR_AES_KEY (1) if the expansion failed, TSL_ERR_AES_BLOCK (2) if the block
 *           operation failed (neither happens for a valid key).
 *  In:      key16: 16 bytes.
 *           in16: 16 bytes (may be the same buffer as out16).
 *  Out:     out16: 16 bytes.
 */
tsl_result tsl_aes128_encrypt(const uint8_t *key16, const uint8_t *in16, uint8_t *out16);

/** Decrypts one block under a 128-bit key; the schedule is wiped before return.
 *  Returns: 0; 1 or 2 as tsl_aes128_encrypt.
 *  In:      key16: 16 bytes.
 *           in16: 16 bytes (may be the same buffer as out16).
 *  Out:     out16: 16 bytes.
 */
tsl_result tsl_aes128_decrypt(const uint8_t *key16, const uint8_t *in16, uint8_t *out16);

/** tsl_aes128_encrypt with its result dropped.
 *  Returns: 0.
 *  In:      key16: 16 bytes.
 *           in16: 16 bytes.
 *  Out:     out16: 16 bytes.
 */
tsl_result tsl_aes_encrypt(const uint8_t *key16, const uint8_t *in16, uint8_t *out16);

/* ---- Block modes (AES-128) ---- */

/** CBC-MAC with a zero IV over the whole 16-byte blocks of the data: X = 0; X = AES(key, X ^ B)
 *  per block. A trailing partial block is ignored (not padded); under 16 bytes gives 16 zero bytes.
 *  The chain value and the schedule are wiped before return.
 *  Returns: 0.
 *  In:      key16: 16 bytes.
 *           data: len bytes.
 *           len: any length.
 *  Out:     mac16: 16 bytes.
 */
tsl_result tsl_cbc_mac(const uint8_t *key16, const uint8_t *data, size_t len, uint8_t *mac16);

/** CBC encryption in place: C(i) = AES(key, C(i-1) ^ P(i)), C(0) = IV.
 *  Returns: 0; TSL_ERR_CBC_LENGTH (20), leaving the data untouched, when len is not a multiple
 *           of 16 (a tail would otherwise stay in clear).
 *  In:      key16: 16 bytes.
 *           iv16: 16 bytes.
 *  In/Out:  data: len bytes, plaintext in, ciphertext out.
 *  In:      len: a multiple of 16.
 */
tsl_result tsl_cbc_encrypt(const uint8_t *key16, const uint8_t *iv16, uint8_t *data, size_t len);

/** CBC decryption in place: P(i) = AES^-1(key, C(i)) ^ C(i-1), C(0) = IV.
 *  Returns: 0; TSL_ERR_CBC_LENGTH (20), leaving the data untouched, when len is not a multiple
 *           of 16.
 *  In:      key16: 16 bytes.
 *           iv16: 16 bytes.
 *  In/Out:  data: len bytes, ciphertext in, plaintext out.
 *  In:      len: a multiple of 16.
 */
tsl_result tsl_cbc_decrypt(const uint8_t *key16, const uint8_t *iv16, uint8_t *data, size_t len);

/** Counter mode for buffers under 256 bytes. The keystream block covering bytes 16k to 16k+15 is
 *  AES(key, counter block) with a counter block of 16 zero bytes except byte 0, which holds 16k.
 *  Encryption and decryption are the same operation.
 *  Returns: 0; TSL_ERR_CTR_LENGTH (33), writing nothing, when len is 256 or more.
 *  In:      key16: 16 bytes.
 *           in: len bytes (may be the same buffer as out).
 *           len: under 256.
 *  Out:     out: len bytes.
 */
tsl_result tsl_ctr_crypt_short(const uint8_t *key16, const uint8_t *in, size_t len, uint8_t *out);

/* ---- XOR ---- */

/** out = a ^ b over 16 bytes; out may be a or b.
 *  In:  a16, b16: 16 bytes each.
 *  Out: out16: 16 bytes.
 */
void tsl_xor16(const uint8_t *a16, const uint8_t *b16, uint8_t *out16);

/** out = a ^ b over n bytes; out may be a or b.
 *  Returns: n.
 *  In:  a, b: n bytes each.
 *  Out: out: n bytes.
 *  In:  n: any length.
 */
size_t tsl_xor(const uint8_t *a, const uint8_t *b, uint8_t *out, size_t n);

/** out = a ^ b over n bytes (the argument order of the transfer stream); out may be a or b.
 *  Returns: n.
 *  In:  a, b: n bytes each.
 *       n: any length.
 *  Out: out: n bytes.
 */
size_t tsl_xor_n(const uint8_t *a, const uint8_t *b, size_t n, uint8_t *out);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
#define TSL_AES_STATIC_ASSERT(c, m) static_assert(c, m)
#else
#define TSL_AES_STATIC_ASSERT(c, m) _Static_assert(c, m)
#endif
TSL_AES_STATIC_ASSERT(sizeof(tsl_aes_ctx) == 244, "tsl_aes_ctx: 60 round-key words and the round word");

#endif /* TSL_AES_H */
