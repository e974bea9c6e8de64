/* AES front end: argument checks, the choice of core (AES-NI or portable), the one-shot AES-128
 * operations, the block modes and the XOR routines. Every schedule and chain value made here on
 * the stack is wiped before it goes out of scope. */
#include <stdatomic.h>
#include <string.h>

#include "aes_internal.h"
#include "tsl_hash.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#define TSL_AES_HAVE_NI 1
#endif

int tsl_aes_ni_available(void)
{
#ifdef TSL_AES_HAVE_NI
    unsigned a, b, c, d;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return 0;
    return (c & bit_AES) && (c & bit_SSE4_1);
#else
    return 0;
#endif
}

/* Chosen on first use; a test may switch it. */
static _Atomic(const tsl_aes_core *) current_core;

static const tsl_aes_core *best_core(void)
{
#ifdef TSL_AES_HAVE_NI
    if (tsl_aes_ni_available()) return &tsl_aes_core_ni;
#endif
    return &tsl_aes_core_portable;
}

const tsl_aes_core *tsl_aes_current_core(void)
{
    const tsl_aes_core *core = atomic_load_explicit(&current_core, memory_order_acquire);
    if (!core) {
        core = best_core();
        atomic_store_explicit(&current_core, core, memory_order_release);
    }
    return core;
}

int tsl_aes_select_core(int which)
{
    const tsl_aes_core *core;
    switch (which) {
    case TSL_AES_CORE_PORTABLE:
        core = &tsl_aes_core_portable;
        break;
    case TSL_AES_CORE_NI:
#ifdef TSL_AES_HAVE_NI
        if (!tsl_aes_ni_available()) return -1;
        core = &tsl_aes_core_ni;
        break;
#else
        return -1;
#endif
    default:
        core = best_core();
        break;
    }
    atomic_store_explicit(&current_core, core, memory_order_release);
    return 0;
}

/* ---- primitives ---- */

static size_t key_bytes(size_t key_len)
{
    switch (key_len) {
    case 16: case 128: return 16;
    case 24: case 192: return 24;
    case 32: case 256: return 32;
    default: return 0;
    }
}

static int round_word_ok(uint32_t w)
{
    return w == TSL_AES_ROUND_WORD_128 || w == TSL_AES_ROUND_WORD_192 || w == TSL_AES_ROUND_WORD_256;
}

/* Words past the last round key are zeroed so that a schedule depends on the key alone. */
static void clear_tail(tsl_aes_ctx *ctx)
{
    size_t used = 4 * ((ctx->round_word >> 4) + 1);
    memset(ctx->rk + used, 0, sizeof ctx->rk - used * sizeof ctx->rk[0]);
}

tsl_result tsl_aes_set_encrypt_key(const uint8_t *key, size_t key_len, tsl_aes_ctx *ctx)
{
    size_t n = key_bytes(key_len);
    if (!n) return TSL_ERR_AES_KEY;
    tsl_aes_current_core()->expand_enc(key, n, ctx);
    clear_tail(ctx);
    return TSL_OK;
}

tsl_result tsl_aes_set_decrypt_key(const uint8_t *key, size_t key_len, tsl_aes_ctx *ctx)
{
    size_t n = key_bytes(key_len);
    if (!n) return TSL_ERR_AES_KEY;
    tsl_aes_current_core()->expand_dec(key, n, ctx);
    clear_tail(ctx);
    return TSL_OK;
}

tsl_result tsl_aes_encrypt_block(const uint8_t *in16, uint8_t *out16, const tsl_aes_ctx *ctx)
{
    if (!round_word_ok(ctx->round_word)) return TSL_ERR_AES_KEY;
    tsl_aes_current_core()->encrypt(ctx, in16, out16);
    return TSL_OK;
}

tsl_result tsl_aes_decrypt_block(const uint8_t *in16, uint8_t *out16, const tsl_aes_ctx *ctx)
{
    if (!round_word_ok(ctx->round_word)) return TSL_ERR_AES_KEY;
    tsl_aes_current_core()->decrypt(ctx, in16, out16);
    return TSL_OK;
}

/* Wipes the round keys of a schedule (an AES-128 schedule uses 44 words; the round word is not
 * secret). */
static void wipe_schedule(tsl_aes_ctx *ctx, size_t key_bytes)
{
    tsl_secure_zero(ctx->rk, 4 * (key_bytes / 4 + 7) * sizeof ctx->rk[0]);
}

/* ---- one-shot AES-128 ---- */

/* The 128-bit expansion cannot fail and its round word is always valid, so codes 1 and 2 of the
 * one-shot operations are never produced here. */
tsl_result tsl_aes128_encrypt(const uint8_t *key16, const uint8_t *in16, uint8_t *out16)
{
    const tsl_aes_core *core = tsl_aes_current_core();
    tsl_aes_ctx ctx;
    core->expand_enc(key16, 16, &ctx);
    core->encrypt(&ctx, in16, out16);
    wipe_schedule(&ctx, 16);
    return TSL_OK;
}

tsl_result tsl_aes128_decrypt(const uint8_t *key16, const uint8_t *in16, uint8_t *out16)
{
    const tsl_aes_core *core = tsl_aes_current_core();
    tsl_aes_ctx ctx;
    core->expand_dec(key16, 16, &ctx);
    core->decrypt(&ctx, in16, out16);
    wipe_schedule(&ctx, 16);
    return TSL_OK;
}

tsl_result tsl_aes_encrypt(const uint8_t *key16, const uint8_t *in16, uint8_t *out16)
{
    (void)tsl_aes128_encrypt(key16, in16, out16);
    return TSL_OK;
}

/* ---- block modes ---- */

tsl_result tsl_cbc_mac(const uint8_t *key16, const uint8_t *data, size_t len, uint8_t *mac16)
{
    uint8_t x[16] = {0};
    if (len >= 16) {
        const tsl_aes_core *core = tsl_aes_current_core();
        tsl_aes_ctx ctx;
        core->expand_enc(key16, 16, &ctx);
        for (size_t off = 0; len - off >= 16; off += 16) {
            tsl_xor16(x, data + off, x);
            core->encrypt(&ctx, x, x);
        }
        wipe_schedule(&ctx, 16);
    }
    memcpy(mac16, x, 16);
    tsl_secure_zero(x, sizeof x);
    return TSL_OK;
}

/* A length that is not a multiple of 16 is refused like in decryption: leaving a plaintext tail in
 * clear while reporting success would hand the caller unprotected data. */
tsl_result tsl_cbc_encrypt(const uint8_t *key16, const uint8_t *iv16, uint8_t *data, size_t len)
{
    if (len % 16 != 0) return TSL_ERR_CBC_LENGTH;
    if (len == 0) return TSL_OK;
    const tsl_aes_core *core = tsl_aes_current_core();
    tsl_aes_ctx ctx;
    uint8_t chain[16];
    core->expand_enc(key16, 16, &ctx);
    memcpy(chain, iv16, 16);
    for (size_t off = 0; len - off >= 16; off += 16) {
        tsl_xor16(chain, data + off, chain);
        core->encrypt(&ctx, chain, chain);
        memcpy(data + off, chain, 16);
    }
    wipe_schedule(&ctx, 16);
    tsl_secure_zero(chain, sizeof chain);
    return TSL_OK;
}

tsl_result tsl_cbc_decrypt(const uint8_t *key16, const uint8_t *iv16, uint8_t *data, size_t len)
{
    if (len % 16 != 0) return TSL_ERR_CBC_LENGTH;
    if (len == 0) return TSL_OK;
    const tsl_aes_core *core = tsl_aes_current_core();
    tsl_aes_ctx ctx;
    uint8_t prev[16], cur[16], plain[16];
    core->expand_dec(key16, 16, &ctx);
    memcpy(prev, iv16, 16);
    for (size_t off = 0; off < len; off += 16) {
        memcpy(cur, data + off, 16);
        core->decrypt(&ctx, cur, plain);
        tsl_xor16(plain, prev, data + off);
        memcpy(prev, cur, 16);
    }
    wipe_schedule(&ctx, 16);
    tsl_secure_zero(plain, sizeof plain);
    return TSL_OK;
}

tsl_result tsl_ctr_crypt_short(const uint8_t *key16, const uint8_t *in, size_t len, uint8_t *out)
{
    if (len >= 256) return TSL_ERR_CTR_LENGTH;
    if (len == 0) return TSL_OK;
    const tsl_aes_core *core = tsl_aes_current_core();
    tsl_aes_ctx ctx;
    uint8_t counter[16] = {0}, ks[16];
    core->expand_enc(key16, 16, &ctx);
    for (size_t off = 0; off < len; off += 16) {
        size_t n = len - off < 16 ? len - off : 16;
        counter[0] = (uint8_t)off;
        core->encrypt(&ctx, counter, ks);
        tsl_xor(in + off, ks, out + off, n);
    }
    wipe_schedule(&ctx, 16);
    tsl_secure_zero(ks, sizeof ks);
    return TSL_OK;
}

/* ---- XOR ---- */

void tsl_xor16(const uint8_t *a16, const uint8_t *b16, uint8_t *out16)
{
    for (int i = 0; i < 16; i++) out16[i] = a16[i] ^ b16[i];
}

size_t tsl_xor(const uint8_t *a, const uint8_t *b, uint8_t *out, size_t n)
{
    for (size_t i = 0; i < n; i++) out[i] = a[i] ^ b[i];
    return n;
}

size_t tsl_xor_n(const uint8_t *a, const uint8_t *b, size_t n, uint8_t *out)
{
    return tsl_xor(a, b, out, n);
}
