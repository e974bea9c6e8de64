/* Internal byte helper of the library's checks. Not part of the public interface. */
#ifndef TSL_BYTES_INTERNAL_H
#define TSL_BYTES_INTERNAL_H

#include <stddef.h>
#include <stdint.h>

#include "tsl_hash.h"

/* Compares a value computed here with the one received, in constant time, and wipes the computed
 * one. Returns 0 when they are equal. */
static inline uint8_t tsl_compare_wipe(void* expected, const void* received, size_t n) {
  uint8_t diff = tsl_compare(expected, received, n);
  tsl_secure_zero(expected, n);
  return diff;
}

#endif /* TSL_BYTES_INTERNAL_H */
