/* HMAC-SHA256 (RFC 2104). */
#include <string.h>

#include "tsl_hash.h"

/* Computes HMAC-SHA256 incrementally: init absorbs the inner pad, update feeds the message, and
   final or verify wraps the inner digest in the outer hash. The context keeps the key block until
   clear, because final needs it again, and a new message needs a new init. */
void tsl_hmac_sha256_init(tsl_hmac_sha256_ctx* ctx, const uint8_t* key, size_t key_len) {
  uint8_t pad[64];
  memset(ctx->key_block, 0, sizeof ctx->key_block);
  /* A key over 64 bytes becomes its 32-byte digest followed by the zeros from memset; one of
     exactly 64 is used as is. */
  if (key_len > 64)
    tsl_sha256(key, key_len, ctx->key_block);
  else if (key_len)
    memcpy(ctx->key_block, key, key_len);
  for (int i = 0; i < 64; i++) pad[i] = ctx->key_block[i] ^ 0x36;
  tsl_sha256_init(&ctx->sha);
  tsl_sha256_update(&ctx->sha, pad, sizeof pad);
  tsl_memzero_indirect(pad, sizeof pad);
}

void tsl_hmac_sha256_update(tsl_hmac_sha256_ctx* ctx, const uint8_t* data, size_t len) {
  tsl_sha256_update(&ctx->sha, data, len);
}

void tsl_hmac_sha256_final(tsl_hmac_sha256_ctx* ctx, uint8_t* out, size_t n) {
  uint8_t inner[32], pad[64];
  tsl_sha256_final(inner, &ctx->sha);
  for (int i = 0; i < 64; i++) pad[i] = ctx->key_block[i] ^ 0x5c;
  tsl_sha256_init(&ctx->sha);
  tsl_sha256_update(&ctx->sha, pad, sizeof pad);
  tsl_sha256_update(&ctx->sha, inner, sizeof inner);
  tsl_sha256_final(inner, &ctx->sha);
  /* Shorter tags are the leading bytes of the MAC; requests above 32 are cut to 32. */
  if (n > 32) n = 32;
  if (n) memcpy(out, inner, n);
  tsl_memzero_indirect(inner, sizeof inner);
  tsl_memzero_indirect(pad, sizeof pad);
}

int tsl_hmac_sha256_verify(tsl_hmac_sha256_ctx* ctx, const uint8_t* tag, size_t n) {
  uint8_t mac[32];
  tsl_hmac_sha256_final(ctx, mac, sizeof mac);
  if (n > 32) n = 32;
  int equal = tsl_compare(mac, tag, n) == 0;
  tsl_memzero_indirect(mac, sizeof mac);
  return equal;
}

void tsl_hmac_sha256_clear(tsl_hmac_sha256_ctx* ctx) {
  tsl_memzero_indirect(ctx, sizeof *ctx);
}
