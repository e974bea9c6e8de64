/* Hashes, MACs, HKDF, byte-order helpers, wiping, constant-time comparison and the UTF-8 check. */
#ifndef TSL_HASH_H
#define TSL_HASH_H

#include "tsl_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- SHA-256 (FIPS 180-4) ---- */

/** Starts a SHA-256 computation.
 *  Out:  ctx: the context (104 bytes), loaded with the initial state, count and buffer cleared.
 */
void tsl_sha256_init(tsl_sha256_ctx* ctx);

/** Absorbs bytes into a SHA-256 computation.
 *  In/Out: ctx: a context from tsl_sha256_init.
 *  In:     data: len bytes (may be NULL when len is 0).
 *          len: any length; 0 does nothing.
 */
void tsl_sha256_update(tsl_sha256_ctx* ctx, const uint8_t* data, size_t len);

/** Finishes a SHA-256 computation and wipes the context.
 *  Out:    out32: the 32-byte big-endian digest; NULL to only wipe the context.
 *  In/Out: ctx: a context from tsl_sha256_init; zeroed on return in every case.
 */
void tsl_sha256_final(uint8_t* out32, tsl_sha256_ctx* ctx);

/** Runs the compression function on one block.
 *  In/Out: ctx: its state words are updated (count and buffer untouched).
 *  In:     block64: 64 bytes.
 */
void tsl_sha256_transform(tsl_sha256_ctx* ctx, const uint8_t* block64);

/** Finishes a SHA-256 computation as lowercase hex text and wipes the context.
 *  In/Out: ctx: a context from tsl_sha256_init; zeroed on return.
 *  Out:    text65: 64 hex characters and a terminating zero; NULL to only wipe the context.
 */
void tsl_sha256_hex_final(tsl_sha256_ctx* ctx, char* text65);

/** One-shot SHA-256 as lowercase hex text.
 *  In:  data: len bytes.
 *  Out: text65: 64 hex characters and a terminating zero (NULL: nothing written).
 */
void tsl_sha256_hex(const uint8_t* data, size_t len, char* text65);

/** One-shot SHA-256.
 *  In:  data: len bytes.
 *  Out: out32: the 32-byte digest.
 */
void tsl_sha256(const uint8_t* data, size_t len, uint8_t* out32);

/** One-shot SHA-256 written in reverse byte order (out[i] = digest[31 - i]).
 *  In:  data: len bytes.
 *  Out: out32: 32 bytes.
 */
void tsl_sha256_reversed(const uint8_t* data, size_t len, uint8_t* out32);

/** One-byte hash of a 16-byte value: the last byte of its SHA-256 digest.
 *  Returns: 0.
 *  In:  value16: 16 bytes.
 *  Out: out1: 1 byte.
 */
tsl_result tsl_short_hash(const uint8_t* value16, uint8_t* out1);

/* ---- HMAC-SHA256 (RFC 2104) ---- */

/** Starts an HMAC-SHA256 computation.
 *  Out: ctx: the context (168 bytes).
 *  In:  key: key_len bytes; a key longer than 64 bytes is replaced by its SHA-256 digest.
 */
void tsl_hmac_sha256_init(tsl_hmac_sha256_ctx* ctx, const uint8_t* key, size_t key_len);

/** Absorbs message bytes.
 *  In/Out: ctx: a context from tsl_hmac_sha256_init.
 *  In:     data: len bytes.
 */
void tsl_hmac_sha256_update(tsl_hmac_sha256_ctx* ctx, const uint8_t* data, size_t len);

/** Finishes the MAC; the context needs a new init before further use.
 *  In/Out: ctx: a context from tsl_hmac_sha256_init.
 *  Out:    out: the first n bytes of the MAC.
 *  In:     n: at most 32.
 */
void tsl_hmac_sha256_final(tsl_hmac_sha256_ctx* ctx, uint8_t* out, size_t n);

/** Finishes the MAC and compares its first n bytes with a tag in constant time.
 *  Returns: 1 when they are equal (always for n = 0), else 0.
 *  In/Out:  ctx: a context from tsl_hmac_sha256_init.
 *  In:      tag: n bytes.
 *           n: at most 32.
 */
int tsl_hmac_sha256_verify(tsl_hmac_sha256_ctx* ctx, const uint8_t* tag, size_t n);

/** Wipes an HMAC-SHA256 context.
 *  Out: ctx: zeroed.
 */
void tsl_hmac_sha256_clear(tsl_hmac_sha256_ctx* ctx);

/* ---- HKDF-SHA256 (RFC 5869) ---- */

/** Derives out_len bytes from input key material.
 *  Returns: 0; TSL_ERR_HKDF_LENGTH (34), writing nothing, when out_len exceeds 255 x 32.
 *  In:  ikm: ikm_len bytes of input key material.
 *       salt: salt_len bytes; salt_len 0 selects the all-zero default salt.
 *       info: info_len bytes of context.
 *  Out: out: out_len bytes.
 */
tsl_result tsl_hkdf_sha256(const uint8_t* ikm, size_t ikm_len, const uint8_t* salt, size_t salt_len,
                           const uint8_t* info, size_t info_len, uint8_t* out, size_t out_len);

/* ---- SHA-1 (FIPS 180-4) and HMAC-SHA1 ---- */

/** Starts a SHA-1 computation.
 *  Out: ctx: the context.
 */
void tsl_sha1_init(tsl_sha1_ctx* ctx);

/** Absorbs bytes into a SHA-1 computation.
 *  In/Out: ctx: a context from tsl_sha1_init.
 *  In:     data: len bytes.
 */
void tsl_sha1_update(tsl_sha1_ctx* ctx, const uint8_t* data, size_t len);

/** Pads and finishes a SHA-1 computation.
 *  In/Out: ctx: a context from tsl_sha1_init.
 *  Out:    out20: the 20-byte digest.
 */
void tsl_sha1_final(tsl_sha1_ctx* ctx, uint8_t* out20);

/** Compresses the padded last block and writes the digest (called by tsl_sha1_final).
 *  In/Out: ctx: a context whose buffer holds the padded last block.
 *  Out:    out20: the 20-byte big-endian digest.
 */
void tsl_sha1_output(tsl_sha1_ctx* ctx, uint8_t* out20);

/** Runs the SHA-1 compression function on one block.
 *  In/Out: ctx: its state words are updated.
 *  In:     block64: 64 bytes.
 */
void tsl_sha1_transform(tsl_sha1_ctx* ctx, const uint8_t* block64);

/** One-shot HMAC-SHA1; intermediates are wiped before return.
 *  In:  key: key_len bytes; a key longer than 64 bytes is replaced by its SHA-1 digest.
 *       msg: msg_len bytes.
 *  Out: out: out_len bytes: zero-filled, then min(out_len, 20) bytes of the MAC.
 */
void tsl_hmac_sha1(const uint8_t* key, size_t key_len, const uint8_t* msg, size_t msg_len, uint8_t* out,
                   size_t out_len);

/* ---- Byte order ---- */
/** Reads a 16-bit value stored most significant byte first.
 *  Returns: the value.
 *  In:      p: 2 bytes.
 */
uint16_t tsl_load_be16(const uint8_t* p);

/** Reads a 32-bit value stored most significant byte first.
 *  Returns: the value.
 *  In:      p: 4 bytes.
 */
uint32_t tsl_load_be32(const uint8_t* p);

/** Reads a 64-bit value stored most significant byte first.
 *  Returns: the value.
 *  In:      p: 8 bytes.
 */
uint64_t tsl_load_be64(const uint8_t* p);

/** Reads a 16-bit value stored least significant byte first.
 *  Returns: the value.
 *  In:      p: 2 bytes.
 */
uint16_t tsl_load_le16(const uint8_t* p);

/** Reads a 32-bit value stored least significant byte first.
 *  Returns: the value.
 *  In:      p: 4 bytes.
 */
uint32_t tsl_load_le32(const uint8_t* p);

/** Reads a 64-bit value stored least significant byte first.
 *  Returns: the value.
 *  In:      p: 8 bytes.
 */
uint64_t tsl_load_le64(const uint8_t* p);

/** Writes a 16-bit value most significant byte first.
 *  Out: p: 2 bytes.
 *  In:  v: the value.
 */
void tsl_store_be16(uint8_t* p, uint16_t v);

/** Writes a 32-bit value most significant byte first.
 *  Out: p: 4 bytes.
 *  In:  v: the value.
 */
void tsl_store_be32(uint8_t* p, uint32_t v);

/** Writes a 64-bit value most significant byte first.
 *  Out: p: 8 bytes.
 *  In:  v: the value.
 */
void tsl_store_be64(uint8_t* p, uint64_t v);

/** Writes a 16-bit value least significant byte first.
 *  Out: p: 2 bytes.
 *  In:  v: the value.
 */
void tsl_store_le16(uint8_t* p, uint16_t v);

/** Writes a 32-bit value least significant byte first.
 *  Out: p: 4 bytes.
 *  In:  v: the value.
 */
void tsl_store_le32(uint8_t* p, uint32_t v);

/** Writes a 64-bit value least significant byte first.
 *  Out: p: 8 bytes.
 *  In:  v: the value.
 */
void tsl_store_le64(uint8_t* p, uint64_t v);

/* ---- Wiping and comparison ---- */

/** Zeroes bytes one at a time.
 *  Returns: n.
 *  Out: buf: n bytes zeroed.
 */
size_t tsl_memzero_bytes(void* buf, size_t n);

/** Zeroes bytes through a process-wide function pointer, so that the compiler cannot drop the
 *  wipe of a buffer that is not read again.
 *  Returns: n.
 *  Out: buf: n bytes zeroed.
 */
size_t tsl_memzero_indirect(void* buf, size_t n);

/** Wipes secrets; the library's entry point for it (a wipe the compiler cannot remove).
 *  Out: buf: n bytes zeroed.
 */
void tsl_secure_zero(void* buf, size_t n);

/** Compares two byte strings in time that does not depend on their contents.
 *  Returns: the OR of the byte-wise XORs: 0 when equal, nonzero otherwise.
 *  In:      a, b: n bytes each.
 */
uint8_t tsl_compare(const void* a, const void* b, size_t n);

/* ---- Text ---- */

/** Checks text for well-formed UTF-8 (RFC 3629): every lead byte followed by exactly its
 *  continuation bytes, no overlong form, no surrogate (U+D800 to U+DFFF), nothing above U+10FFFF.
 *  Returns: the length of the longest well-formed prefix that ends between two characters: len
 *           when the whole text is well-formed, else the offset of the first ill-formed sequence.
 *  In:      text: len bytes (may be NULL when len is 0).
 */
size_t tsl_utf8_prefix(const uint8_t* text, size_t len);

#ifdef __cplusplus
}
#endif

#endif /* TSL_HASH_H */
