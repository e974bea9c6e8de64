/* Built as C: every public declaration must serve C callers, and a C compiler must lay the
 * shared records out exactly as the C++ side does (the embedding records of both depend on it). */
#include <stddef.h>

#include "record_layout.h"
#include "tsl.h"

const size_t tsl_c_layout[] = {TSL_RECORD_LAYOUT};
const size_t tsl_c_layout_count = sizeof tsl_c_layout / sizeof tsl_c_layout[0];

/* A few calls made from C, one per kind of header, so that the names link without C++ help. */
void tsl_c_calls(uint8_t digest32[32], uint8_t block16[16], int* p256_key_valid) {
  static const uint8_t abc[3] = {'a', 'b', 'c'};
  static const uint8_t key[16] = {0};
  static const uint8_t zero_point[64] = {0};
  tsl_sha256(abc, sizeof abc, digest32);
  tsl_aes128_encrypt(key, tsl_zero_block, block16);
  *p256_key_valid = tsl_ecc_valid_public_key(zero_point, tsl_curve_p256());
}
