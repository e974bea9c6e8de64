/* The AES-128 ratchet generator and the operating-system seed. */
#ifndef TSL_RANDOM_H
#define TSL_RANDOM_H

#include "tsl_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Plaintext of every output block: block = AES-128(k, tsl_generator_constant). It must never be
 * the zero block, or each output would equal the generator's next key. Host and band must hold
 * the same value, since both derive transfer-stream keystreams from it:
 *   3c 9e 71 d4 0b 58 a2 e6 17 f3 4d 8a c5 62 b9 2f */
extern const uint8_t tsl_generator_constant[16];

/* 16 zero bytes, never written: plaintext of the re-keying step, and the empty-slot marker. */
extern const uint8_t tsl_zero_block[16];

/** Draws one block and ratchets the key: out = AES-128(k, constant), then k = AES-128(k, 0^16),
 *  both with the old key.
 *  Returns: 0.
 *  In/Out:  key16: the 16-byte generator key.
 *  Out:     out16: 16 bytes.
 */
tsl_result tsl_random_block(uint8_t* key16, uint8_t* out16);

/** Fills a buffer with successive generator blocks; a partial last block consumes a whole draw.
 *  Returns: 0.
 *  In/Out:  key16: the 16-byte generator key (ratchets ceil(n / 16) times).
 *  Out:     buf: n bytes.
 */
tsl_result tsl_random_fill(uint8_t* key16, uint8_t* buf, size_t n);

/** Draws a nonce from the state's generator, with bit 0 of its first byte set.
 *  Returns: 0.
 *  In/Out:  st: its generator_key ratchets once.
 *  Out:     nonce16: 16 bytes.
 */
tsl_result tsl_new_nonce(tsl_state* st, uint8_t* nonce16);

/** Zeroes a 16-byte buffer.
 *  Returns: 0.
 *  Out:     buf16: 16 zero bytes.
 */
tsl_result tsl_zero16(uint8_t* buf16);

/** Reads bytes from the operating system's random source (getrandom).
 *  Returns: 0; TSL_ERR_OS_RANDOM (17) when the source fails (bytes already read stay).
 *  In:      n: number of bytes.
 *  Out:     buf: n bytes.
 */
tsl_result tsl_os_random(size_t n, uint8_t* buf);

/** Opens the operating-system random source (nothing to open here).
 *  Returns: 0.
 */
tsl_result tsl_os_random_open(void);

/** Makes a state usable: seeds generator_key from the operating system; when generate_keys is
 *  set, draws master_key, client_key_root, spare_key_b and spare_key_a (in that order) and clears
 *  keys_locked; sets the four pointers to the state's own fields.
 *  Returns: 0; TSL_ERR_OS_RANDOM (17) when the operating-system source failed, in which case
 *           generator_key is left zero, no band keys are drawn, and the pointers are still set.
 *  In/Out:  st: the state.
 */
tsl_result tsl_init(tsl_state* st);

#ifdef __cplusplus
}
#endif

#endif /* TSL_RANDOM_H */
