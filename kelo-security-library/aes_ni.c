/* AES-NI core. Compiled with -maes -msse4.1 and only entered after the CPU check of aes.c.
 * The instructions run in constant time; the schedule format is the one the portable core uses
 * (round key i is the 16 bytes at rk + 4i). */
#include "aes_internal.h"
#include "tsl_hash.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

static inline __m128i load_rk(const tsl_aes_ctx *ctx, unsigned i)
{
    return _mm_loadu_si128((const __m128i *)(const void *)(ctx->rk + 4 * i));
}

static inline void store_rk(tsl_aes_ctx *ctx, unsigned i, __m128i k)
{
    _mm_storeu_si128((__m128i *)(void *)(ctx->rk + 4 * i), k);
}

/* One AES-128 expansion step: each word is the XOR of all earlier words of the previous round key
 * and SubWord(RotWord(last word)) ^ rcon, which the assist instruction leaves in its top lane. */
static inline __m128i expand128_step(__m128i key, __m128i assist)
{
    assist = _mm_shuffle_epi32(assist, 0xff);
    key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
    key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
    key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
    return _mm_xor_si128(key, assist);
}

#define EXPAND128(k, rc) expand128_step((k), _mm_aeskeygenassist_si128((k), (rc)))

static inline void expand128(const uint8_t *key, __m128i k[11])
{
    k[0] = _mm_loadu_si128((const __m128i *)(const void *)key);
    k[1] = EXPAND128(k[0], 0x01);
    k[2] = EXPAND128(k[1], 0x02);
    k[3] = EXPAND128(k[2], 0x04);
    k[4] = EXPAND128(k[3], 0x08);
    k[5] = EXPAND128(k[4], 0x10);
    k[6] = EXPAND128(k[5], 0x20);
    k[7] = EXPAND128(k[6], 0x40);
    k[8] = EXPAND128(k[7], 0x80);
    k[9] = EXPAND128(k[8], 0x1b);
    k[10] = EXPAND128(k[9], 0x36);
}

/* SubWord through the assist instruction: its lane 0 is SubWord of lane 1. */
static uint32_t ni_subword(uint32_t w)
{
    __m128i x = _mm_set_epi32(0, 0, (int)w, 0);
    return (uint32_t)_mm_cvtsi128_si32(_mm_aeskeygenassist_si128(x, 0));
}

static void ni_expand_enc(const uint8_t *key, size_t key_bytes, tsl_aes_ctx *ctx)
{
    if (key_bytes == 16) {
        __m128i k[11];
        expand128(key, k);
        for (unsigned i = 0; i < 11; i++) store_rk(ctx, i, k[i]);
        ctx->round_word = TSL_AES_ROUND_WORD_128;
    } else {
        /* 192- and 256-bit keys are not on the protocol's hot path: word by word is enough. */
        tsl_aes_expand_words(key, key_bytes, ctx, ni_subword);
    }
}

static void ni_expand_dec(const uint8_t *key, size_t key_bytes, tsl_aes_ctx *ctx)
{
    if (key_bytes == 16) {
        /* Straight from the registers: no encryption schedule in memory to wipe afterwards. */
        __m128i k[11];
        expand128(key, k);
        store_rk(ctx, 0, k[10]);
        for (unsigned r = 1; r < 10; r++) store_rk(ctx, r, _mm_aesimc_si128(k[10 - r]));
        store_rk(ctx, 10, k[0]);
        ctx->round_word = TSL_AES_ROUND_WORD_128;
        return;
    }
    tsl_aes_ctx enc;
    ni_expand_enc(key, key_bytes, &enc);
    unsigned rounds = enc.round_word >> 4;
    store_rk(ctx, 0, load_rk(&enc, rounds));
    for (unsigned r = 1; r < rounds; r++) store_rk(ctx, r, _mm_aesimc_si128(load_rk(&enc, rounds - r)));
    store_rk(ctx, rounds, load_rk(&enc, 0));
    ctx->round_word = enc.round_word;
    tsl_secure_zero(enc.rk, 4 * (rounds + 1) * sizeof enc.rk[0]);
}

static void ni_encrypt(const tsl_aes_ctx *ctx, const uint8_t *in16, uint8_t *out16)
{
    unsigned rounds = ctx->round_word >> 4;
    __m128i b = _mm_xor_si128(_mm_loadu_si128((const __m128i *)(const void *)in16), load_rk(ctx, 0));
    for (unsigned r = 1; r < rounds; r++) b = _mm_aesenc_si128(b, load_rk(ctx, r));
    b = _mm_aesenclast_si128(b, load_rk(ctx, rounds));
    _mm_storeu_si128((__m128i *)(void *)out16, b);
}

static void ni_decrypt(const tsl_aes_ctx *ctx, const uint8_t *in16, uint8_t *out16)
{
    unsigned rounds = ctx->round_word >> 4;
    __m128i b = _mm_xor_si128(_mm_loadu_si128((const __m128i *)(const void *)in16), load_rk(ctx, 0));
    for (unsigned r = 1; r < rounds; r++) b = _mm_aesdec_si128(b, load_rk(ctx, r));
    b = _mm_aesdeclast_si128(b, load_rk(ctx, rounds));
    _mm_storeu_si128((__m128i *)(void *)out16, b);
}

const tsl_aes_core tsl_aes_core_ni = {
    "aes-ni",
    ni_expand_enc,
    ni_expand_dec,
    ni_encrypt,
    ni_decrypt,
};

#endif
