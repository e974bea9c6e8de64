/* Internal to sha256.c, sha256_ni.c and the tests: the two compression cores. */
#ifndef TSL_SHA256_INTERNAL_H
#define TSL_SHA256_INTERNAL_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The 64 round constants of FIPS 180-4, one table for both cores; 16-byte aligned. */
extern const uint32_t tsl_sha256_k[64] __attribute__((aligned(16)));

/* Compresses `blocks` consecutive 64-byte blocks into the 8 state words. */
void tsl_sha256_blocks_portable(uint32_t* state, const uint8_t* data, size_t blocks);
/* Only where tsl_sha256_ni_available() says so. */
void tsl_sha256_blocks_ni(uint32_t* state, const uint8_t* data, size_t blocks);
/* 1 when the CPU has the SHA extensions with SSSE3 and SSE4.1. */
int tsl_sha256_ni_available(void);

/* Which core the hash uses; tests force each in turn, the product never calls this. */
enum { TSL_SHA256_CORE_AUTO = 0, TSL_SHA256_CORE_PORTABLE = 1, TSL_SHA256_CORE_NI = 2 };
/* Returns 0, or -1 (nothing changed) when the core is unknown or not available. */
int tsl_sha256_select_core(int which);

#ifdef __cplusplus
}
#endif

#endif /* TSL_SHA256_INTERNAL_H */
