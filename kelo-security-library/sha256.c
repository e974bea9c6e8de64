/* SHA-256 (FIPS 180-4). */
#include <string.h>

#include "sha256_internal.h"
#include "tsl_hash.h"

/* The round constants, shared with the SHA-extensions core (which loads them 16 bytes at a time). */
const uint32_t tsl_sha256_k[64] __attribute__((aligned(16))) = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

/* The count must stay between 1 and 31, because a shift by 32 on a 32-bit value is undefined in C.
   The arguments are evaluated twice, so they must have no side effects. */
#define ROTR(x, n) (((x) >> (n)) | ((x) << (32 - (n))))
#define S0(x) (ROTR(x, 2) ^ ROTR(x, 13) ^ ROTR(x, 22))
#define S1(x) (ROTR(x, 6) ^ ROTR(x, 11) ^ ROTR(x, 25))
#define G0(x) (ROTR(x, 7) ^ ROTR(x, 18) ^ ((x) >> 3))
#define G1(x) (ROTR(x, 17) ^ ROTR(x, 19) ^ ((x) >> 10))
/* Picks bits without a branch: where x has a 1 the two z terms cancel and y is left, where it has
   a 0 the result is z. */
#define CH(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
#define MAJ(x, y, z) (((x) & (y)) | ((z) & ((x) | (y))))

/* One round with the 16-word rolling schedule; the variables rotate through the macro's
 * arguments instead of being moved. */
#define ROUND(a, b, c, d, e, f, g, h, i)                                              \
  do {                                                                                \
    uint32_t wi;                                                                      \
    if ((i) < 16) {                                                                   \
      wi = w[(i)&15] = tsl_load_be32(data + 4 * (i));                                 \
    } else {                                                                          \
      wi = w[(i)&15] += G1(w[((i)-2) & 15]) + w[((i)-7) & 15] + G0(w[((i)-15) & 15]); \
    }                                                                                 \
    uint32_t t1 = h + S1(e) + CH(e, f, g) + tsl_sha256_k[i] + wi;                     \
    d += t1;                                                                          \
    h = t1 + S0(a) + MAJ(a, b, c);                                                    \
  } while (0)

/* After eight rounds the rotated names are back where they started, so the next ROUND8 can begin
   with a again and the final additions match state[0] to state[7] directly. */
#define ROUND8(i)                         \
  ROUND(a, b, c, d, e, f, g, h, (i));     \
  ROUND(h, a, b, c, d, e, f, g, (i) + 1); \
  ROUND(g, h, a, b, c, d, e, f, (i) + 2); \
  ROUND(f, g, h, a, b, c, d, e, (i) + 3); \
  ROUND(e, f, g, h, a, b, c, d, (i) + 4); \
  ROUND(d, e, f, g, h, a, b, c, (i) + 5); \
  ROUND(c, d, e, f, g, h, a, b, (i) + 6); \
  ROUND(b, c, d, e, f, g, h, a, (i) + 7)

/* Keeps only the last 16 schedule words. At round 16, w[0] still holds word 0 and gains terms from
   w[14], w[9] and w[1], which are words 14, 9 and 1. With blocks equal to 0 the state is left as
   it was. */
void tsl_sha256_blocks_portable(uint32_t* state, const uint8_t* data, size_t blocks) {
  for (; blocks; blocks--, data += 64) {
    uint32_t w[16];
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
    ROUND8(0);
    ROUND8(8);
    ROUND8(16);
    ROUND8(24);
    ROUND8(32);
    ROUND8(40);
    ROUND8(48);
    ROUND8(56);
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
  }
}

typedef void (*blocks_fn)(uint32_t*, const uint8_t*, size_t);

/* 0 until the first use picks the core. Every core gives the same result, so a race between two
 * first uses is harmless. */
static blocks_fn core;

/* Relaxed atomics are enough here: the pointer refers to code and publishes no other data, so a
   thread needs just an untorn value. */
static blocks_fn pick_core(void) {
  blocks_fn f = __atomic_load_n(&core, __ATOMIC_RELAXED);
  if (!f) {
    f = tsl_sha256_ni_available() ? tsl_sha256_blocks_ni : tsl_sha256_blocks_portable;
    __atomic_store_n(&core, f, __ATOMIC_RELAXED);
  }
  return f;
}

/* Overwrites whatever pick_core cached, so the choice holds for later blocks in all threads. AUTO
   repeats the CPU check instead of clearing the pointer. */
int tsl_sha256_select_core(int which) {
  blocks_fn f;
  switch (which) {
    case TSL_SHA256_CORE_AUTO:
      f = tsl_sha256_ni_available() ? tsl_sha256_blocks_ni : tsl_sha256_blocks_portable;
      break;
    case TSL_SHA256_CORE_PORTABLE:
      f = tsl_sha256_blocks_portable;
      break;
    case TSL_SHA256_CORE_NI:
      if (!tsl_sha256_ni_available()) return -1;
      f = tsl_sha256_blocks_ni;
      break;
    default:
      return -1;
  }
  __atomic_store_n(&core, f, __ATOMIC_RELAXED);
  return 0;
}

void tsl_sha256_init(tsl_sha256_ctx* ctx) {
  static const uint32_t iv[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  memcpy(ctx->state, iv, sizeof iv);
  ctx->bit_count = 0;
  memset(ctx->buffer, 0, sizeof ctx->buffer);
}

/* Leaves bit_count alone; the callers keep the length themselves, which lets final compress
   padding without counting it as message. */
void tsl_sha256_transform(tsl_sha256_ctx* ctx, const uint8_t* block64) {
  pick_core()(ctx->state, block64, 1);
}

void tsl_sha256_update(tsl_sha256_ctx* ctx, const uint8_t* data, size_t len) {
  /* Returning early keeps a null data pointer with zero length away from memcpy. */
  if (len == 0) return;
  /* The buffer fill is not stored but derived from the length, so it must be read before bit_count
     grows. After 70 bytes, bit_count is 560, and 560 / 8 mod 64 gives 6 pending bytes. */
  size_t fill = (size_t)(ctx->bit_count >> 3) & 63;
  ctx->bit_count += (uint64_t)len << 3;
  if (fill) {
    size_t take = 64 - fill;
    if (take > len) take = len;
    memcpy(ctx->buffer + fill, data, take);
    data += take;
    len -= take;
    /* Still short of a full block: the bytes wait in the buffer for the next update or for final. */
    if (fill + take < 64) return;
    tsl_sha256_transform(ctx, ctx->buffer);
  }
  if (len >= 64) {
    /* Whole blocks go to the core straight from the caller's memory. With 10 bytes pending and 150
       new ones, 54 complete the buffer, 64 are compressed here and 32 are left to buffer. */
    pick_core()(ctx->state, data, len / 64);
    data += len & ~(size_t)63;
    len &= 63;
  }
  if (len) memcpy(ctx->buffer, data, len);
}

/* Pads, writes the digest and wipes the context, so it must be initialised again before reuse. A
   null out32 skips the digest but still wipes. */
void tsl_sha256_final(uint8_t* out32, tsl_sha256_ctx* ctx) {
  size_t fill = (size_t)(ctx->bit_count >> 3) & 63;
  uint64_t bits = ctx->bit_count;
  ctx->buffer[fill++] = 0x80;
  /* The marker byte may leave fewer than 8 bytes for the length. From 56 pending bytes on, the
     padding therefore spills into a second block. */
  if (fill > 56) {
    memset(ctx->buffer + fill, 0, 64 - fill);
    tsl_sha256_transform(ctx, ctx->buffer);
    fill = 0;
  }
  memset(ctx->buffer + fill, 0, 56 - fill);
  tsl_store_be64(ctx->buffer + 56, bits);
  tsl_sha256_transform(ctx, ctx->buffer);
  if (out32)
    for (int i = 0; i < 8; i++) tsl_store_be32(out32 + 4 * i, ctx->state[i]);
  tsl_memzero_indirect(ctx, sizeof *ctx);
}

/* Writes the high half of each byte first, so 0xa7 becomes "a7". The caller provides 65 bytes, the
   last one for the terminator. */
static void to_hex(const uint8_t* digest, char* text65) {
  static const char digits[] = "0123456789abcdef";
  for (int i = 0; i < 32; i++) {
    text65[2 * i] = digits[digest[i] >> 4];
    text65[2 * i + 1] = digits[digest[i] & 15];
  }
  text65[64] = 0;
}

/* With a null text65 the hash is still finished, so the context ends up wiped either way. */
void tsl_sha256_hex_final(tsl_sha256_ctx* ctx, char* text65) {
  uint8_t digest[32];
  tsl_sha256_final(digest, ctx);
  if (text65) to_hex(digest, text65);
  tsl_memzero_indirect(digest, sizeof digest);
}

void tsl_sha256_hex(const uint8_t* data, size_t len, char* text65) {
  tsl_sha256_ctx ctx;
  tsl_sha256_init(&ctx);
  tsl_sha256_update(&ctx, data, len);
  tsl_sha256_hex_final(&ctx, text65);
}

void tsl_sha256(const uint8_t* data, size_t len, uint8_t* out32) {
  tsl_sha256_ctx ctx;
  tsl_sha256_init(&ctx);
  tsl_sha256_update(&ctx, data, len);
  tsl_sha256_final(out32, &ctx);
}

/* Writes the digest with its last byte first. The separate local digest is needed because
   reversing in place with this loop would overwrite bytes before they were read. */
void tsl_sha256_reversed(const uint8_t* data, size_t len, uint8_t* out32) {
  uint8_t digest[32];
  tsl_sha256(data, len, digest);
  for (int i = 0; i < 32; i++) out32[i] = digest[31 - i];
  tsl_memzero_indirect(digest, sizeof digest);
}

/* Reads exactly 16 bytes and keeps the last digest byte, the same one tsl_sha256_reversed would
   put first. */
tsl_result tsl_short_hash(const uint8_t* value16, uint8_t* out1) {
  uint8_t digest[32];
  tsl_sha256(value16, 16, digest);
  out1[0] = digest[31];
  tsl_memzero_indirect(digest, sizeof digest);
  return TSL_OK;
}
