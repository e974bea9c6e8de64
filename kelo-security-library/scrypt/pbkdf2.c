/* PBKDF2 (RFC 8018) with HMAC-SHA256. */
#include <assert.h>
#include <stdint.h>
#include <string.h>

#include "tsl_hash.h"
#include "tsl_scrypt.h"

/* One HMAC of a 32-byte message from the keyed inner and outer states: the message and the
 * inner digest each fit in one padded block, so every iteration costs two compressions. */
static void hmac_block(const tsl_sha256_ctx* inner, const tsl_sha256_ctx* outer, uint8_t* block, uint8_t* u,
                       tsl_sha256_ctx* work) {
  memcpy(block, u, 32);
  *work = *inner;
  tsl_sha256_transform(work, block);
  for (int k = 0; k < 8; k++) tsl_store_be32(block + 4 * k, work->state[k]);
  *work = *outer;
  tsl_sha256_transform(work, block);
  for (int k = 0; k < 8; k++) tsl_store_be32(u + 4 * k, work->state[k]);
}

void tsl_pbkdf2_sha256(const uint8_t* password, size_t password_len, const uint8_t* salt, size_t salt_len,
                       uint64_t c, uint8_t* out, size_t out_len) {
  size_t dkLen = out_len;
  /* The block index is 32 bits. The spacing is kept: it is the text the assertion reports. */
  // clang-format off
  assert( ( dkLen + 31 ) / 32 <= (size_t)(UINT32_MAX) );
  // clang-format on

  tsl_hmac_sha256_ctx keyed, salted, work;
  tsl_sha256_ctx outer, scratch;
  uint8_t index[4], u[32], t[32], pad[64], block[64];

  /* The key is set up once; every block starts from a copy of the keyed context after the
   * salt, every iteration from copies of the keyed inner and outer states. */
  tsl_hmac_sha256_init(&keyed, password, password_len);
  for (int k = 0; k < 64; k++) pad[k] = keyed.key_block[k] ^ 0x5c;
  tsl_sha256_init(&outer);
  tsl_sha256_update(&outer, pad, sizeof pad);
  salted = keyed;
  tsl_hmac_sha256_update(&salted, salt, salt_len);

  /* Padding of a 32-byte message after one 64-byte key block: 96 bytes = 768 bits. */
  memset(block + 32, 0, 32);
  block[32] = 0x80;
  tsl_store_be64(block + 56, 768);

  for (size_t done = 0, i = 1; done < dkLen; i++) {
    tsl_store_be32(index, (uint32_t)i);
    work = salted;
    tsl_hmac_sha256_update(&work, index, sizeof index);
    tsl_hmac_sha256_final(&work, u, sizeof u);
    memcpy(t, u, sizeof t);
    for (uint64_t j = 2; j <= c; j++) {
      hmac_block(&keyed.sha, &outer, block, u, &scratch);
      for (int k = 0; k < 32; k++) t[k] ^= u[k];
    }
    size_t take = dkLen - done < 32 ? dkLen - done : 32;
    memcpy(out + done, t, take);
    done += take;
  }

  tsl_memzero_indirect(&keyed, sizeof keyed);
  tsl_memzero_indirect(&salted, sizeof salted);
  tsl_memzero_indirect(&work, sizeof work);
  tsl_memzero_indirect(&outer, sizeof outer);
  tsl_memzero_indirect(&scratch, sizeof scratch);
  tsl_memzero_indirect(u, sizeof u);
  tsl_memzero_indirect(t, sizeof t);
  tsl_memzero_indirect(pad, sizeof pad);
  tsl_memzero_indirect(block, sizeof block);
}
