/* scrypt (RFC 7914) over PBKDF2-HMAC-SHA256 (RFC 8018). */
#ifndef TSL_SCRYPT_H
#define TSL_SCRYPT_H

#include "tsl_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/** A mixing function (scryptROMix) applied to one 128 r-byte block.
 *  In/Out: block: 128 r bytes.
 *  In:     r, N: cost parameters.
 *  Scratch: V: 128 r N bytes; XY: 256 r + 64 bytes; both 64-byte aligned.
 */
typedef void (*tsl_scrypt_smix_fn)(uint8_t* block, size_t r, uint64_t N, uint32_t* V, uint32_t* XY);

/** scrypt with N = 16384, r = 8, p = 1.
 *  Returns: 0; TSL_ERR_SCRYPT (32) when the derivation fails (self-test, memory, parameters).
 *  In:  password: password_len bytes; salt: salt_len bytes.
 *  Out: out: out_len bytes.
 */
tsl_result tsl_scrypt(const uint8_t* password, size_t password_len, const uint8_t* salt, size_t salt_len,
                      uint8_t* out, size_t out_len);

/** scrypt with the given costs; runs the self-test before the first derivation of the process.
 *  Returns: 0, or -1 with errno set (see tsl_scrypt_core; EIO after a failed self-test).
 *  In:  password, salt: as above; N: a power of two, at least 2; r, p: at least 1.
 *  Out: out: out_len bytes.
 */
int tsl_scrypt_kdf(const uint8_t* password, size_t password_len, const uint8_t* salt, size_t salt_len,
                   uint64_t N, uint32_t r, uint32_t p, uint8_t* out, size_t out_len);

/** Runs the self-test on tsl_scrypt_romix and, when it passes, selects it for every later
 *  derivation.
 *  Returns: 0 when the self-test passed (now or earlier), -1 when it failed.
 */
int tsl_scrypt_select_smix(void);

/** Derives the self-test vector with the given mixing function and compares it with the
 *  expected 64 bytes.
 *  Returns: 0 when they match; nonzero when they differ; -1 when the derivation failed.
 *  In:      smix: the mixing function under test.
 */
int tsl_scrypt_selftest(tsl_scrypt_smix_fn smix);

/** scrypt with an explicit mixing function; the work areas are wiped and freed before return.
 *  Returns: 0, or -1 with errno: EFBIG for out_len > (2^32 - 1) x 32 or r x p >= 2^30;
 *           EINVAL for N not a power of two or below 2, or r or p of 0; ENOMEM when the
 *           memory needed overflows or cannot be allocated.
 *  In:  password, salt, N, r, p: as above; smix: the mixing function.
 *  Out: out: out_len bytes.
 */
int tsl_scrypt_core(const uint8_t* password, size_t password_len, const uint8_t* salt, size_t salt_len,
                    uint64_t N, uint32_t r, uint32_t p, uint8_t* out, size_t out_len,
                    tsl_scrypt_smix_fn smix);

/** scryptROMix (RFC 7914 section 5); fits tsl_scrypt_smix_fn. */
void tsl_scrypt_romix(uint8_t* block, size_t r, uint64_t N, uint32_t* V, uint32_t* XY);

/** scryptBlockMix with Salsa20/8 (RFC 7914 section 4).
 *  In:      in: 32 r words.
 *  Out:     out: 32 r words (must not overlap in).
 *  Scratch: x: 16 words.
 */
void tsl_scrypt_blockmix(const uint32_t* in, uint32_t* out, uint32_t* x, size_t r);

/** Salsa20/8 core (RFC 7914 section 3), in place.
 *  In/Out: b: 16 words.
 */
void tsl_salsa20_8_core(uint32_t* b);

/** Returns: the 64-bit little-endian word at the start of the block's last 64-byte sub-block.
 *  In:      b: 32 r words.
 */
uint64_t tsl_scrypt_integerify(const uint32_t* b, size_t r);

/** Copies a block in 64-bit words.
 *  Out: dst: len bytes.
 *  In:  src: len bytes; len: a multiple of 8.
 */
void tsl_block_copy(void* dst, const void* src, size_t len);

/** XORs a block into another in 64-bit words.
 *  In/Out: dst: len bytes.
 *  In:     src: len bytes; len: a multiple of 8.
 */
void tsl_block_xor(void* dst, const void* src, size_t len);

/** PBKDF2 (RFC 8018) with HMAC-SHA256; its contexts and blocks are wiped before return.
 *  In:  password: password_len bytes; salt: salt_len bytes; c: iteration count (at least 1).
 *  Out: out: out_len bytes, with (out_len + 31) / 32 at most 2^32 - 1.
 */
void tsl_pbkdf2_sha256(const uint8_t* password, size_t password_len, const uint8_t* salt, size_t salt_len,
                       uint64_t c, uint8_t* out, size_t out_len);

#ifdef __cplusplus
}
#endif

#endif /* TSL_SCRYPT_H */
