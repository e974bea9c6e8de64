/* Elliptic curves P-256 (secp256r1) and secp256k1: key pairs, ECDH, ECDSA, point validation and
 * compression, and the key-pair and key-agreement operations of the protocol.
 *
 * Byte formats: private key 32 bytes big-endian; public key 64 bytes, x then y, 32 bytes each,
 * big-endian, no prefix byte; compressed public key 33 bytes, 2 + (y mod 2) then x; signature
 * 64 bytes, r then s, 32 bytes each, big-endian.
 *
 * Random numbers: the tsl_ecc_* layer draws through a process-wide random hook (initially
 * tsl_ecc_default_rng, the operating-system source). The protocol operations that make key pairs
 * or signatures from a caller's AES-ratchet generator (tsl_ddh_first,
 * tsl_make_key_pair_secp256k1, tsl_state_make_key_pair, tsl_ecc_sign_with_generator) install
 * tsl_ecc_rng as the hook and make the caller's generator the current one ONLY for the duration
 * of that call: on return the current generator is what it was before (normally none). No
 * pointer to a caller's generator survives the call, so a temporary seed on the stack is safe.
 * tsl_ecc_rng with no current generator draws from the operating system.
 * ECDH (tsl_ecc_shared_secret, tsl_ddh_finalize) takes its blinding value from the operating
 * system; it never reads or writes a generator.
 *
 * The hook and the current generator are process-wide: calls that make keys or signatures must
 * not run concurrently (callers serialise them).
 *
 * Secret data (private keys, nonces, the shared secret) are handled without secret-dependent
 * branches or memory indexes. Functions named *_var handle only public data. */
#ifndef TSL_EC_H
#define TSL_EC_H

#include "tsl_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A curve record (opaque): P-256 is curve 0, secp256k1 curve 1. */
typedef struct tsl_curve tsl_curve;

/* The random hook: fills size bytes at dest; returns 1 on success, 0 on failure. */
typedef int (*tsl_ecc_rng_function)(uint8_t* dest, unsigned size);

/* Hash functions for deterministic signing (an HMAC is built over them). tmp must hold
 * 2 * result_size + block_size bytes. */
typedef struct tsl_ecc_hash_context {
  void (*init_hash)(const struct tsl_ecc_hash_context* context);
  void (*update_hash)(const struct tsl_ecc_hash_context* context, const uint8_t* message,
                      unsigned message_size);
  void (*finish_hash)(const struct tsl_ecc_hash_context* context, uint8_t* hash_result);
  unsigned block_size;  /* bytes, e.g. 64 for SHA-256 */
  unsigned result_size; /* bytes, e.g. 32 for SHA-256 */
  uint8_t* tmp;         /* scratch, 2 * result_size + block_size bytes */
} tsl_ecc_hash_context;

/* ---- Curves ---------------------------------------------------------------------------- */

/** Returns: the P-256 curve record (curve 0). */
const tsl_curve* tsl_curve_p256(void);

/** Returns: the secp256k1 curve record (curve 1). */
const tsl_curve* tsl_curve_secp256k1(void);

/** Returns: the record of curve number 0 (P-256) or 1 (secp256k1); NULL for any other number. */
const tsl_curve* tsl_ecc_curve_by_number(unsigned curve_number);

/** Returns: 32 (bytes of a private key) for both curves. */
int tsl_ecc_private_key_size(const tsl_curve* curve);

/** Returns: 64 (bytes of a public key) for both curves. */
int tsl_ecc_public_key_size(const tsl_curve* curve);

/* ---- Random hook and current generator ------------------------------------------------- */

/** Installs the random hook (NULL restores tsl_ecc_default_rng).
 *  In:      rng: the function every later tsl_ecc_* draw goes through.
 */
void tsl_ecc_set_rng(tsl_ecc_rng_function rng);

/** Returns: the installed random hook. */
tsl_ecc_rng_function tsl_ecc_get_rng(void);

/** Fills a buffer from the operating system's random source.
 *  Returns: 1 on success, 0 when the source failed.
 *  Out:     dest: size bytes.
 */
int tsl_ecc_default_rng(uint8_t* dest, unsigned size);

/** Fills a buffer from the current generator (tsl_random_fill), which ratchets; with no current
 *  generator, from the operating system.
 *  Returns: 1 on success, 0 when the operating-system source failed.
 *  Out:     dest: size bytes.
 */
int tsl_ecc_rng(uint8_t* dest, unsigned size);

/** Returns: the current generator key (NULL outside a key-pair or signing call). */
uint8_t* tsl_ecc_current_generator(void);

/* ---- Curve layer (1 = success, 0 = failure) -------------------------------------------- */

/** Makes a key pair from the random hook: up to 64 draws of 32 bytes, each read little-endian
 *  (first byte least significant), the first with 0 < d < n is the private key.
 *  Returns: 1, or 0 when the hook failed or 64 draws were rejected.
 *  Out:     public_key: 64 bytes; private_key: 32 bytes.
 *  In:      curve.
 */
int tsl_ecc_make_key(uint8_t* public_key, uint8_t* private_key, const tsl_curve* curve);

/** ECDH: the x-coordinate of private_key times the peer's point. The peer key is validated
 *  fully first (coordinates below p, on the curve, not the zero point).
 *  Returns: 1, or 0 when the peer key is invalid, the private key is 0 or not below n, the
 *           operating-system source failed, or the product is the point at infinity (nothing
 *           useful is written then).
 *  In:      public_key: the peer's 64 bytes; private_key: own 32 bytes.
 *  Out:     secret: 32 bytes (big-endian x).
 *  In:      curve.
 */
int tsl_ecc_shared_secret(const uint8_t* public_key, const uint8_t* private_key, uint8_t* secret,
                          const tsl_curve* curve);

/** SEC 1 point compression.
 *  In:      public_key: 64 bytes.
 *  Out:     compressed: 33 bytes, 2 + (y mod 2) then x.
 *  In:      curve.
 */
void tsl_ecc_compress(const uint8_t* public_key, uint8_t* compressed, const tsl_curve* curve);

/** SEC 1 point decompression (y = square root of x^3 + ax + b with the parity of the prefix).
 *  A malformed input (prefix not 2 or 3, x not below p, x not on the curve) gives 64 zero bytes,
 *  which tsl_ecc_valid_public_key refuses.
 *  In:      compressed: 33 bytes.
 *  Out:     public_key: 64 bytes.
 *  In:      curve.
 */
void tsl_ecc_decompress(const uint8_t* compressed, uint8_t* public_key, const tsl_curve* curve);

/** Returns: 1 when the public key is a valid point: not the zero point (the encoding of
 *           infinity), both coordinates below p, y^2 = x^3 + ax + b mod p; 0 otherwise.
 *  In:      public_key: 64 bytes; curve.
 */
int tsl_ecc_valid_public_key(const uint8_t* public_key, const tsl_curve* curve);

/** Computes the public key of a private key.
 *  Returns: 1, or 0 when the private key is 0 or not below n.
 *  In:      private_key: 32 bytes.
 *  Out:     public_key: 64 bytes.
 *  In:      curve.
 */
int tsl_ecc_compute_public_key(const uint8_t* private_key, uint8_t* public_key, const tsl_curve* curve);

/** ECDSA signature with random k. Each attempt draws k (0 < k < n, up to 64 draws) and then a
 *  blinding value b (same rule) through the hook; up to 64 attempts.
 *  e = the leftmost 256 bits of the hash (a hash longer than 32 bytes is cut to its first 32),
 *  reduced below n.
 *  Returns: 1, or 0 when the hook failed, the private key is 0 or not below n, or 64 attempts
 *           failed.
 *  In:      private_key: 32 bytes; message_hash: hash_size bytes.
 *  Out:     signature: 64 bytes r || s.
 *  In:      curve.
 */
int tsl_ecc_sign(const uint8_t* private_key, const uint8_t* message_hash, unsigned hash_size,
                 uint8_t* signature, const tsl_curve* curve);

/** ECDSA signature with k from an HMAC generator over the private key and the hash (K, V as in
 *  RFC 6979; each 32-byte output T is read little-endian as k). No random hook is used.
 *  Returns: 1, or 0 when the private key is 0 or not below n or 64 tries failed.
 *  In:      private_key: 32 bytes; message_hash: hash_size bytes; hash_context: the hash.
 *  Out:     signature: 64 bytes r || s.
 *  In:      curve.
 */
int tsl_ecc_sign_deterministic(const uint8_t* private_key, const uint8_t* message_hash, unsigned hash_size,
                               const tsl_ecc_hash_context* hash_context, uint8_t* signature,
                               const tsl_curve* curve);

/** ECDSA verification. The public key is validated fully first; r and s must be in [1, n-1].
 *  Variable time (public data only).
 *  Returns: 1 when the signature is valid; 0 for an invalid key or a malformed or wrong
 *           signature.
 *  In:      public_key: 64 bytes; message_hash: hash_size bytes (only the first 32 are used);
 *           signature: 64 bytes r || s; curve.
 */
int tsl_ecc_verify(const uint8_t* public_key, const uint8_t* message_hash, unsigned hash_size,
                   const uint8_t* signature, const tsl_curve* curve);

/** Signs with the caller's generator as the source of k and b: installs tsl_ecc_rng as the
 *  hook, makes generator_key current for this call only, runs tsl_ecc_sign, and restores the
 *  previous current generator. The generator ratchets.
 *  Returns: 1, or 0 as tsl_ecc_sign.
 *  In/Out:  generator_key: 16 bytes.
 *  In:      private_key: 32 bytes; message_hash: hash_size bytes.
 *  Out:     signature: 64 bytes.
 *  In:      curve.
 */
int tsl_ecc_sign_with_generator(uint8_t* generator_key, const uint8_t* private_key,
                                const uint8_t* message_hash, unsigned hash_size, uint8_t* signature,
                                const tsl_curve* curve);

/* ---- Protocol operations (tsl_result codes) -------------------------------------------- */

/** Makes a P-256 key pair from the caller's generator (installs tsl_ecc_rng; the generator is
 *  current only during this call). The same generator key always gives the same key pair.
 *  Returns: 0; TSL_ERR_KEY_PAIR (15) when key generation failed.
 *  Out:     key_pair: public key 64 bytes then private key 32 bytes.
 *  In/Out:  generator_key: 16 bytes; ratchets.
 */
tsl_result tsl_ddh_first(tsl_key_pair* key_pair, uint8_t* generator_key);

/** The same as tsl_ddh_first on secp256k1.
 *  Returns: 0; TSL_ERR_KEY_PAIR (15).
 *  Out:     key_pair.
 *  In/Out:  generator_key: 16 bytes.
 */
tsl_result tsl_make_key_pair_secp256k1(tsl_key_pair* key_pair, uint8_t* generator_key);

/** tsl_ddh_first with the state's generator_key.
 *  Returns: 0; TSL_ERR_KEY_PAIR (15).
 *  In/Out:  state: its generator_key ratchets.
 *  Out:     key_pair.
 */
tsl_result tsl_state_make_key_pair(tsl_state* state, tsl_key_pair* key_pair);

/** P-256 ECDH with the private half of the own pair; copies min(length, 32) bytes of the 32-byte
 *  x-coordinate. The peer key is validated fully. Uses no generator (blinding comes from the
 *  operating system); the full secret is wiped before returning.
 *  Returns: 0; TSL_ERR_ECDH (31) with nothing copied when the peer key is invalid or the
 *           agreement failed.
 *  In:      own: key pair; peer_public_key: 64 bytes.
 *  Out:     secret: min(length, 32) bytes.
 *  In:      length.
 */
tsl_result tsl_ddh_finalize(const tsl_key_pair* own, const uint8_t* peer_public_key, uint8_t* secret,
                            unsigned length);

/** Returns: 1 when the 64-byte public key is a valid P-256 point, else 0. */
int tsl_valid_public_key(const uint8_t* public_key);

#ifdef __cplusplus
}
#endif

#endif /* TSL_EC_H */
