/* The sizes and offsets of the shared records, in one list that the C translation unit and the C++
 * test each evaluate with their own compiler, so that the two layouts can be compared. */
#ifndef KELO_TEST_RECORD_LAYOUT_H
#define KELO_TEST_RECORD_LAYOUT_H

#include <stddef.h>

#include "tsl.h"

#define TSL_RECORD_LAYOUT                               \
  sizeof(tsl_state),                                    \
  offsetof(tsl_state, generator_key),                   \
  offsetof(tsl_state, tail_area),                       \
  sizeof(tsl_band_key_store),                           \
  offsetof(tsl_band_key_store, session_keys),           \
  offsetof(tsl_band_key_store, advertisement_counter),  \
  sizeof(tsl_session_keys),                             \
  sizeof(tsl_key_pair),                                 \
  sizeof(tsl_stream),                                   \
  offsetof(tsl_stream, mac),                            \
  sizeof(tsl_sha256_ctx),                               \
  sizeof(tsl_hmac_sha256_ctx),                          \
  sizeof(tsl_sha1_ctx),                                 \
  sizeof(tsl_aes_ctx),                                  \
  sizeof(tsl_advertisement_record),                     \
  sizeof(tsl_ecc_hash_context)

#endif /* KELO_TEST_RECORD_LAYOUT_H */
