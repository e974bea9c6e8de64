/* Constant-time check of the hashes and MACs under valgrind memcheck: key and secret bytes are
 * marked undefined, so any branch or memory index that depends on them is reported. Outputs are
 * marked defined again before anything looks at them. */
#include <stdio.h>
#include <string.h>
#include <valgrind/memcheck.h>

#include "tsl_hash.h"
#include "tsl_scrypt.h"

#define SECRET(p, n) VALGRIND_MAKE_MEM_UNDEFINED((p), (n))
#define PUBLIC(p, n) VALGRIND_MAKE_MEM_DEFINED((p), (n))

int main(void) {
  uint8_t key[131], msg[200], tag[32], out[64];
  int sink = 0;
  for (size_t i = 0; i < sizeof key; i++) key[i] = (uint8_t)(i * 7 + 1);
  for (size_t i = 0; i < sizeof msg; i++) msg[i] = (uint8_t)(i * 13 + 5);

  /* HMAC-SHA256 with secret keys on both sides of the block size and a secret message. */
  static const size_t key_lengths[] = {0, 20, 64, 65, 131};
  for (size_t k = 0; k < sizeof key_lengths / sizeof key_lengths[0]; k++) {
    tsl_hmac_sha256_ctx ctx;
    SECRET(key, sizeof key);
    SECRET(msg, sizeof msg);
    tsl_hmac_sha256_init(&ctx, key, key_lengths[k]);
    tsl_hmac_sha256_update(&ctx, msg, sizeof msg);
    tsl_hmac_sha256_final(&ctx, tag, sizeof tag);

    /* Verification against a secret tag: only its one-bit answer becomes public. */
    tsl_hmac_sha256_init(&ctx, key, key_lengths[k]);
    tsl_hmac_sha256_update(&ctx, msg, sizeof msg);
    int ok = tsl_hmac_sha256_verify(&ctx, tag, sizeof tag);
    PUBLIC(&ok, sizeof ok);
    sink += ok;

    tsl_hmac_sha1(key, key_lengths[k], msg, sizeof msg, out, 20);
    PUBLIC(out, 20);
    sink += out[0];
  }

  /* Comparison of two secret strings. */
  SECRET(tag, sizeof tag);
  memcpy(out, tag, sizeof tag);
  out[31] ^= 1;
  uint8_t diff = tsl_compare(tag, out, sizeof tag);
  PUBLIC(&diff, 1);
  sink += diff != 0;

  /* SHA-256 and HKDF over secret key material, PBKDF2 over a secret password. */
  SECRET(key, sizeof key);
  tsl_sha256(key, sizeof key, out);
  tsl_hkdf_sha256(key, 32, msg, 32, msg + 32, 10, out, 64);
  tsl_pbkdf2_sha256(key, 20, msg, 16, 3, out, 40);
  PUBLIC(out, sizeof out);
  sink += out[0];

  /* Wiping secrets. */
  SECRET(key, sizeof key);
  tsl_secure_zero(key, sizeof key);
  PUBLIC(key, sizeof key);
  sink += key[0];

  printf("ctime_hash done (%d)\n", sink);
  return 0;
}
