/* HKDF (RFC 5869) with HMAC-SHA256. */
#include "tsl_hash.h"

/* Default salt for an empty one: under HMAC, 64 zero bytes equal the RFC's HashLen zero bytes. */
static const uint8_t default_salt[64];

tsl_result tsl_hkdf_sha256(const uint8_t* ikm, size_t ikm_len, const uint8_t* salt, size_t salt_len,
                           const uint8_t* info, size_t info_len, uint8_t* out, size_t out_len) {
  /* The one-byte counter covers 255 blocks; beyond that it would wrap and repeat output. */
  if (out_len > 255 * 32) return TSL_ERR_HKDF_LENGTH;

  tsl_hmac_sha256_ctx ctx;
  uint8_t prk[32], t[32];

  if (salt_len == 0) {
    salt = default_salt;
    salt_len = sizeof default_salt;
  }
  tsl_hmac_sha256_init(&ctx, salt, salt_len);
  tsl_hmac_sha256_update(&ctx, ikm, ikm_len);
  tsl_hmac_sha256_final(&ctx, prk, sizeof prk);

  size_t done = 0, t_len = 0;
  for (uint8_t counter = 1; done < out_len; counter++) {
    tsl_hmac_sha256_init(&ctx, prk, sizeof prk);
    tsl_hmac_sha256_update(&ctx, t, t_len);
    tsl_hmac_sha256_update(&ctx, info, info_len);
    tsl_hmac_sha256_update(&ctx, &counter, 1);
    tsl_hmac_sha256_final(&ctx, t, sizeof t);
    t_len = sizeof t;
    size_t take = out_len - done < 32 ? out_len - done : 32;
    for (size_t i = 0; i < take; i++) out[done + i] = t[i];
    done += take;
  }

  tsl_hmac_sha256_clear(&ctx);
  tsl_memzero_indirect(prk, sizeof prk);
  tsl_memzero_indirect(t, sizeof t);
  return TSL_OK;
}
