/* Internal to the security library and its tests: replace the operating-system random source so
 * that seeds are known and failures can be provoked. Production code never calls this. */
#ifndef TSL_RANDOM_INTERNAL_H
#define TSL_RANDOM_INTERNAL_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Fills buf with n bytes; returns 0, or nonzero when the source failed. */
typedef int (*tsl_os_random_source_fn)(uint8_t* buf, size_t n);

/** Installs a replacement source; NULL restores getrandom.
 *  Returns: the source installed before (NULL for getrandom). */
tsl_os_random_source_fn tsl_os_random_set_source_for_testing(tsl_os_random_source_fn source);

#ifdef __cplusplus
}
#endif

#endif /* TSL_RANDOM_INTERNAL_H */
