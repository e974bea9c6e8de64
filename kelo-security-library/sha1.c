/* SHA-1 (FIPS 180-4) and HMAC-SHA1 (RFC 2104), used only by the one-time codes. */
#include <string.h>

#include "tsl_hash.h"

/* Hashes a byte stream in 64-byte blocks and builds a keyed MAC on top of it. Init sets the state,
   update feeds bytes and compresses each block as it fills, and final pads, compresses the rest
   and writes 20 bytes. The context carries the chaining state, the partial block and a 64-bit
   length split over two words, so it must be initialised before each message. The HMAC runs two
   such hashes, the outer one over the digest of the inner. */
#define ROTL(x, n) (((x) << (n)) | ((x) >> (32 - (n))))

void tsl_sha1_init(tsl_sha1_ctx* ctx) {
  ctx->state[0] = 0x67452301;
  ctx->state[1] = 0xefcdab89;
  ctx->state[2] = 0x98badcfe;
  ctx->state[3] = 0x10325476;
  ctx->state[4] = 0xc3d2e1f0;
  ctx->bit_count[0] = ctx->bit_count[1] = 0;
  memset(ctx->buffer, 0, sizeof ctx->buffer);
  ctx->fill = 0;
}

void tsl_sha1_transform(tsl_sha1_ctx* ctx, const uint8_t* block64) {
  uint32_t w[80];
  for (int i = 0; i < 16; i++) w[i] = tsl_load_be32(block64 + 4 * i);
  for (int i = 16; i < 80; i++) w[i] = ROTL(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
  uint32_t a = ctx->state[0], b = ctx->state[1], c = ctx->state[2], d = ctx->state[3], e = ctx->state[4];
  for (int i = 0; i < 80; i++) {
    uint32_t f, k;
    if (i < 20) {
      f = (b & c) | (~b & d);
      k = 0x5a827999;
    } else if (i < 40) {
      f = b ^ c ^ d;
      k = 0x6ed9eba1;
    } else if (i < 60) {
      f = (b & c) | (b & d) | (c & d);
      k = 0x8f1bbcdc;
    } else {
      f = b ^ c ^ d;
      k = 0xca62c1d6;
    }
    uint32_t t = ROTL(a, 5) + f + e + k + w[i];
    e = d;
    d = c;
    c = ROTL(b, 30);
    b = a;
    a = t;
  }
  ctx->state[0] += a;
  ctx->state[1] += b;
  ctx->state[2] += c;
  ctx->state[3] += d;
  ctx->state[4] += e;
  tsl_memzero_indirect(w, sizeof w);
}

void tsl_sha1_update(tsl_sha1_ctx* ctx, const uint8_t* data, size_t len) {
  for (size_t i = 0; i < len; i++) {
    ctx->buffer[ctx->fill++] = data[i];
    uint32_t low = ctx->bit_count[0] + 8;
    /* A 32-bit sum that comes out smaller than before has wrapped: 0xfffffff8 + 8 gives 0, so the
       high word takes the carry. */
    if (low < ctx->bit_count[0]) ctx->bit_count[1]++;
    ctx->bit_count[0] = low;
    if (ctx->fill == 64) {
      tsl_sha1_transform(ctx, ctx->buffer);
      ctx->fill = 0;
    }
  }
}

/* Compresses the buffer before writing the state, so all 64 bytes must already hold the padded
   last block. */
void tsl_sha1_output(tsl_sha1_ctx* ctx, uint8_t* out20) {
  tsl_sha1_transform(ctx, ctx->buffer);
  for (int i = 0; i < 5; i++) tsl_store_be32(out20 + 4 * i, ctx->state[i]);
}

void tsl_sha1_final(tsl_sha1_ctx* ctx, uint8_t* out20) {
  uint32_t low = ctx->bit_count[0], high = ctx->bit_count[1];
  ctx->buffer[ctx->fill++] = 0x80;
  /* The length needs the last 8 bytes. With 55 bytes pending the marker makes fill 56 and one
     block is enough; with 56 it makes 57, so this block is zero-filled and the length goes into
     another. */
  if (ctx->fill > 56) {
    memset(ctx->buffer + ctx->fill, 0, 64 - ctx->fill);
    tsl_sha1_transform(ctx, ctx->buffer);
    ctx->fill = 0;
  }
  memset(ctx->buffer + ctx->fill, 0, 56 - ctx->fill);
  tsl_store_be32(ctx->buffer + 56, high);
  tsl_store_be32(ctx->buffer + 60, low);
  tsl_sha1_output(ctx, out20);
}

void tsl_hmac_sha1(const uint8_t* key, size_t key_len, const uint8_t* msg, size_t msg_len, uint8_t* out,
                   size_t out_len) {
  uint8_t key_block[64] = {0}, pad[64], inner[20], mac[20];
  tsl_sha1_ctx ctx;

  if (key_len > 64) {
    /* A key longer than a block is replaced by its 20-byte digest; the rest of key_block stays
       zero from its initialiser. */
    tsl_sha1_init(&ctx);
    tsl_sha1_update(&ctx, key, key_len);
    tsl_sha1_final(&ctx, key_block);
  } else if (key_len) {
    memcpy(key_block, key, key_len);
  }

  for (int i = 0; i < 64; i++) pad[i] = key_block[i] ^ 0x36;
  tsl_sha1_init(&ctx);
  tsl_sha1_update(&ctx, pad, 64);
  tsl_sha1_update(&ctx, msg, msg_len);
  tsl_sha1_final(&ctx, inner);

  for (int i = 0; i < 64; i++) pad[i] = key_block[i] ^ 0x5c;
  tsl_sha1_init(&ctx);
  tsl_sha1_update(&ctx, pad, 64);
  tsl_sha1_update(&ctx, inner, sizeof inner);
  tsl_sha1_final(&ctx, mac);

  if (out_len) {
    /* A request beyond 20 bytes ends in zeros after the MAC; a shorter one gets the leading bytes. */
    memset(out, 0, out_len);
    memcpy(out, mac, out_len < 20 ? out_len : 20);
  }

  tsl_memzero_indirect(key_block, sizeof key_block);
  tsl_memzero_indirect(pad, sizeof pad);
  tsl_memzero_indirect(inner, sizeof inner);
  tsl_memzero_indirect(mac, sizeof mac);
  tsl_memzero_indirect(&ctx, sizeof ctx);
}
