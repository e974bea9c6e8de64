/* Internal byte helpers of the library's checks. Not part of the public interface. */
#ifndef TSL_BYTES_INTERNAL_H
#define TSL_BYTES_INTERNAL_H

#include <stddef.h>
#include <stdint.h>

#include "tsl_hash.h"
#include "tsl_random.h"

/* Compares a value computed here with the one received, in constant time, and wipes the computed
 * one. Returns 0 when they are equal. */
static inline uint8_t tsl_compare_wipe(void* expected, const void* received, size_t n) {
  uint8_t diff = tsl_compare(expected, received, n);
  tsl_secure_zero(expected, n);
  return diff;
}

/* An all-zero provision id is the empty-slot marker: it is never a provisioned client. */
static inline int tsl_is_zero_id(const uint8_t* id16) {
  return tsl_compare(id16, tsl_zero_block, 16) == 0;
}

#endif /* TSL_BYTES_INTERNAL_H */
