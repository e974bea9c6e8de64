/* Internal interface between the AES front end (aes.c) and its two cores: the portable constant-time
 * one (aes_portable.c) and AES-NI (aes_ni.c). Both cores read and write the one schedule format of
 * tsl_aes_ctx, so they can be swapped at any time. */
#ifndef TSL_AES_INTERNAL_H
#define TSL_AES_INTERNAL_H

#include "tsl_aes.h"

#ifdef __cplusplus
extern "C" {
#endif

/* SubWord of FIPS 197 on a word holding its 4 bytes little-endian (byte 0 in bits 0-7). */
typedef uint32_t (*tsl_aes_subword_fn)(uint32_t w);

/* One core. Key lengths are in bytes (16, 24, 32) and already checked; the block functions get a
 * schedule whose round word is already checked. */
typedef struct tsl_aes_core {
    const char *name;
    void (*expand_enc)(const uint8_t *key, size_t key_bytes, tsl_aes_ctx *ctx);
    void (*expand_dec)(const uint8_t *key, size_t key_bytes, tsl_aes_ctx *ctx);
    void (*encrypt)(const tsl_aes_ctx *ctx, const uint8_t *in16, uint8_t *out16);
    void (*decrypt)(const tsl_aes_ctx *ctx, const uint8_t *in16, uint8_t *out16);
} tsl_aes_core;

extern const tsl_aes_core tsl_aes_core_portable;
/* Only valid where tsl_aes_ni_available() says so. */
extern const tsl_aes_core tsl_aes_core_ni;

/* 1 when the CPU has AES-NI and SSE4.1. */
int tsl_aes_ni_available(void);

/* The FIPS 197 key expansion, word by word, with the caller's SubWord; writes 4 x (rounds + 1)
 * words and the round word. */
void tsl_aes_expand_words(const uint8_t *key, size_t key_bytes, tsl_aes_ctx *ctx,
                          tsl_aes_subword_fn subword);

/* Which core the front end uses. Tests force each path in turn; the product never calls this. */
enum {
    TSL_AES_CORE_AUTO = 0,     /* AES-NI where available, else portable */
    TSL_AES_CORE_PORTABLE = 1,
    TSL_AES_CORE_NI = 2
};

/** Selects the core.
 *  Returns: 0; -1 (nothing changed) when AES-NI is asked for and the CPU lacks it.
 */
int tsl_aes_select_core(int which);

/** The core in use now. */
const tsl_aes_core *tsl_aes_current_core(void);

#ifdef __cplusplus
}
#endif

#endif /* TSL_AES_INTERNAL_H */
