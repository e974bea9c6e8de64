/* Portable AES core, constant time.
 *
 * No table is indexed by key or data and no branch depends on them: the S-box is computed as in
 * its definition, the inverse in GF(2^8) (x^254) followed by the affine map, on all sixteen bytes
 * at once (one byte per lane, carries kept inside the lanes by masks). The state is four column
 * words, row r in bits 8r..8r+7, so ShiftRows and MixColumns are masks and rotations.
 *
 * Round-key words are read and written as native words: on the little-endian targets we build for,
 * a word's memory bytes are the round key's bytes, which is the format the AES-NI core uses. */
#include "aes_internal.h"
#include "tsl_hash.h"

#if !defined(__BYTE_ORDER__) || __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "the AES schedule format assumes a little-endian target"
#endif

#define LANES 0x0101010101010101ULL

/* Sixteen byte lanes in two 64-bit words; with GCC and Clang a vector, so that both halves go
 * through the S-box together (plain shifts, masks and subtractions: SSE2 or NEON, or scalar code
 * elsewhere). */
typedef uint64_t lanes __attribute__((vector_size(16)));

/* 0xff in every lane whose bit is set, from lanes of 0 or 1. No multiplication: some CPUs without
 * AES instructions also lack a constant-time multiplier. */
static inline lanes lane_mask(lanes bits) { return (bits << 8) - bits; }

/* Multiplication by x in every lane. */
static inline lanes xtime_lanes(lanes a)
{
    return ((a & 0x7f7f7f7f7f7f7f7fULL) << 1) ^ (lane_mask((a >> 7) & LANES) & (LANES * 0x1b));
}

/* Lane-wise product in GF(2^8) modulo x^8 + x^4 + x^3 + x + 1. */
static inline lanes gf_mul(lanes a, lanes b)
{
    lanes r = a & lane_mask(b & LANES);
    for (int i = 1; i < 8; i++) {
        a = xtime_lanes(a);
        r ^= a & lane_mask((b >> i) & LANES);
    }
    return r;
}

/* Lane-wise square: linear over GF(2). The low nibble's bits only spread out (bit i to bit 2i);
 * bits 4 to 7 land on x^8 to x^14, reduced to 0x1b, 0x6c, 0xab, 0x9a. */
static inline lanes gf_sq(lanes a)
{
    lanes r = (a & LANES) | ((a & (LANES * 0x02)) << 1) | ((a & (LANES * 0x04)) << 2) |
              ((a & (LANES * 0x08)) << 3);
    r ^= lane_mask((a >> 4) & LANES) & (LANES * 0x1b);
    r ^= lane_mask((a >> 5) & LANES) & (LANES * 0x6c);
    r ^= lane_mask((a >> 6) & LANES) & (LANES * 0xab);
    r ^= lane_mask((a >> 7) & LANES) & (LANES * 0x9a);
    return r;
}

/* Lane-wise inverse as x^254 (0 maps to 0, as the S-box wants). */
static inline lanes gf_inv(lanes x)
{
    lanes x2 = gf_sq(x);
    lanes x3 = gf_mul(x2, x);
    lanes x12 = gf_sq(gf_sq(x3));
    lanes x15 = gf_mul(x12, x3);
    lanes x240 = gf_sq(gf_sq(gf_sq(gf_sq(x15))));
    lanes x252 = gf_mul(x240, x12);
    return gf_mul(x252, x2);
}

/* Rotates every byte lane left by k (1 to 7). */
static inline lanes rotl_lanes(lanes b, unsigned k)
{
    uint64_t hi = LANES * ((0xffu << k) & 0xffu);
    uint64_t lo = LANES * (0xffu >> (8 - k));
    return ((b << k) & hi) | ((b >> (8 - k)) & lo);
}

static inline lanes sbox_lanes(lanes x)
{
    lanes b = gf_inv(x);
    return b ^ rotl_lanes(b, 1) ^ rotl_lanes(b, 2) ^ rotl_lanes(b, 3) ^ rotl_lanes(b, 4) ^
           (LANES * 0x63);
}

static inline lanes inv_sbox_lanes(lanes s)
{
    return gf_inv(rotl_lanes(s, 1) ^ rotl_lanes(s, 3) ^ rotl_lanes(s, 6) ^ (LANES * 0x05));
}

static uint32_t subword(uint32_t w)
{
    lanes v = {w, 0};
    return (uint32_t)sbox_lanes(v)[0];
}

static inline lanes pack(const uint32_t s[4])
{
    lanes v = {s[0] | (uint64_t)s[1] << 32, s[2] | (uint64_t)s[3] << 32};
    return v;
}

static inline void unpack(uint32_t s[4], lanes v)
{
    s[0] = (uint32_t)v[0], s[1] = (uint32_t)(v[0] >> 32), s[2] = (uint32_t)v[1], s[3] = (uint32_t)(v[1] >> 32);
}

static inline void sub_bytes(uint32_t s[4]) { unpack(s, sbox_lanes(pack(s))); }

static inline void inv_sub_bytes(uint32_t s[4]) { unpack(s, inv_sbox_lanes(pack(s))); }

#define ROW0 0x000000ffu
#define ROW1 0x0000ff00u
#define ROW2 0x00ff0000u
#define ROW3 0xff000000u

/* Row r of column c comes from column c + r. */
static inline void shift_rows(uint32_t s[4])
{
    uint32_t t0 = (s[0] & ROW0) | (s[1] & ROW1) | (s[2] & ROW2) | (s[3] & ROW3);
    uint32_t t1 = (s[1] & ROW0) | (s[2] & ROW1) | (s[3] & ROW2) | (s[0] & ROW3);
    uint32_t t2 = (s[2] & ROW0) | (s[3] & ROW1) | (s[0] & ROW2) | (s[1] & ROW3);
    uint32_t t3 = (s[3] & ROW0) | (s[0] & ROW1) | (s[1] & ROW2) | (s[2] & ROW3);
    s[0] = t0, s[1] = t1, s[2] = t2, s[3] = t3;
}

/* Row r of column c comes from column c - r. */
static inline void inv_shift_rows(uint32_t s[4])
{
    uint32_t t0 = (s[0] & ROW0) | (s[3] & ROW1) | (s[2] & ROW2) | (s[1] & ROW3);
    uint32_t t1 = (s[1] & ROW0) | (s[0] & ROW1) | (s[3] & ROW2) | (s[2] & ROW3);
    uint32_t t2 = (s[2] & ROW0) | (s[1] & ROW1) | (s[0] & ROW2) | (s[3] & ROW3);
    uint32_t t3 = (s[3] & ROW0) | (s[2] & ROW1) | (s[1] & ROW2) | (s[0] & ROW3);
    s[0] = t0, s[1] = t1, s[2] = t2, s[3] = t3;
}

static inline uint32_t xtime32(uint32_t a)
{
    uint32_t hi = (a >> 7) & 0x01010101u;
    return ((a & 0x7f7f7f7fu) << 1) ^ (((hi << 8) - hi) & 0x1b1b1b1bu);
}

static inline uint32_t rotr32(uint32_t x, unsigned n) { return (x >> n) | (x << (32 - n)); }

/* out_r = 2 a_r ^ 3 a_(r+1) ^ a_(r+2) ^ a_(r+3); rotr32(w, 8) holds a_(r+1) in row r. */
static inline uint32_t mix_column(uint32_t w)
{
    uint32_t r1 = rotr32(w, 8);
    return xtime32(w ^ r1) ^ r1 ^ rotr32(w, 16) ^ rotr32(w, 24);
}

/* InvMixColumns = MixColumns after multiplying by 04 x^2 + 05. */
static inline uint32_t inv_mix_column(uint32_t w)
{
    uint32_t u = xtime32(xtime32(w ^ rotr32(w, 16)));
    return mix_column(w ^ u);
}

static inline void add_round_key(uint32_t s[4], const uint32_t *rk)
{
    s[0] ^= rk[0], s[1] ^= rk[1], s[2] ^= rk[2], s[3] ^= rk[3];
}

static inline void load_state(uint32_t s[4], const uint8_t *in)
{
    for (int c = 0; c < 4; c++) s[c] = tsl_load_le32(in + 4 * c);
}

static inline void store_state(uint8_t *out, uint32_t s[4])
{
    for (int c = 0; c < 4; c++) tsl_store_le32(out + 4 * c, s[c]);
}

static void portable_encrypt(const tsl_aes_ctx *ctx, const uint8_t *in16, uint8_t *out16)
{
    unsigned rounds = ctx->round_word >> 4;
    uint32_t s[4];
    load_state(s, in16);
    add_round_key(s, ctx->rk);
    for (unsigned r = 1; r < rounds; r++) {
        sub_bytes(s);
        shift_rows(s);
        for (int c = 0; c < 4; c++) s[c] = mix_column(s[c]);
        add_round_key(s, ctx->rk + 4 * r);
    }
    sub_bytes(s);
    shift_rows(s);
    add_round_key(s, ctx->rk + 4 * rounds);
    store_state(out16, s);
}

/* The equivalent inverse cipher: the schedule already carries InvMixColumns of the inner keys. */
static void portable_decrypt(const tsl_aes_ctx *ctx, const uint8_t *in16, uint8_t *out16)
{
    unsigned rounds = ctx->round_word >> 4;
    uint32_t s[4];
    load_state(s, in16);
    add_round_key(s, ctx->rk);
    for (unsigned r = 1; r < rounds; r++) {
        inv_sub_bytes(s);
        inv_shift_rows(s);
        for (int c = 0; c < 4; c++) s[c] = inv_mix_column(s[c]);
        add_round_key(s, ctx->rk + 4 * r);
    }
    inv_sub_bytes(s);
    inv_shift_rows(s);
    add_round_key(s, ctx->rk + 4 * rounds);
    store_state(out16, s);
}

void tsl_aes_expand_words(const uint8_t *key, size_t key_bytes, tsl_aes_ctx *ctx,
                          tsl_aes_subword_fn sub)
{
    static const uint8_t rcon[10] = {0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80, 0x1b, 0x36};
    unsigned nk = (unsigned)key_bytes / 4;
    unsigned rounds = nk + 6;
    unsigned total = 4 * (rounds + 1);
    uint32_t *w = ctx->rk;
    for (unsigned i = 0; i < nk; i++) w[i] = tsl_load_le32(key + 4 * i);
    for (unsigned i = nk; i < total; i++) {
        uint32_t t = w[i - 1];
        if (i % nk == 0)
            t = sub(rotr32(t, 8)) ^ rcon[i / nk - 1]; /* RotWord moves byte 1 to byte 0 */
        else if (nk > 6 && i % nk == 4)
            t = sub(t);
        w[i] = w[i - nk] ^ t;
    }
    ctx->round_word = 16 * rounds;
}

static void portable_expand_enc(const uint8_t *key, size_t key_bytes, tsl_aes_ctx *ctx)
{
    tsl_aes_expand_words(key, key_bytes, ctx, subword);
}

/* Decryption schedule: round keys in reverse order, InvMixColumns applied to the inner ones. */
static void portable_expand_dec(const uint8_t *key, size_t key_bytes, tsl_aes_ctx *ctx)
{
    tsl_aes_ctx enc;
    tsl_aes_expand_words(key, key_bytes, &enc, subword);
    unsigned rounds = enc.round_word >> 4;
    for (unsigned r = 0; r <= rounds; r++) {
        const uint32_t *src = enc.rk + 4 * (rounds - r);
        uint32_t *dst = ctx->rk + 4 * r;
        for (int c = 0; c < 4; c++)
            dst[c] = (r == 0 || r == rounds) ? src[c] : inv_mix_column(src[c]);
    }
    ctx->round_word = enc.round_word;
    tsl_secure_zero(enc.rk, 4 * (rounds + 1) * sizeof enc.rk[0]);
}

const tsl_aes_core tsl_aes_core_portable = {
    "portable",
    portable_expand_enc,
    portable_expand_dec,
    portable_encrypt,
    portable_decrypt,
};
