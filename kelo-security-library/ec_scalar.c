/* Scalars modulo the group order: range checks, random draws, hashes as scalars. */
#include "ec_internal.h"

uint64_t ec_scalar_in_range(const uint64_t k[4], const tsl_curve* c) {
  return ~ec_is_zero(k) & ec_mask_lt(k, c->n);
}

int ec_random_below(uint64_t k[4], const uint64_t bound[4], tsl_ecc_rng_function rng) {
  uint8_t buf[32];
  for (int tries = 0; tries < 64; tries++) {
    if (!rng(buf, sizeof buf)) break;
    ec_from_le(k, buf);
    uint64_t ok = ~ec_is_zero(k) & ec_mask_lt(k, bound);
    /* rejecting a draw reveals nothing about the value that is kept */
    EC_DECLASSIFY(&ok, sizeof ok);
    if (ok) {
      ec_wipe(buf, sizeof buf);
      return 1;
    }
  }
  ec_wipe(buf, sizeof buf);
  ec_clear(k);
  return 0;
}

void ec_hash_to_scalar(uint64_t e[4], const uint8_t* hash, unsigned hash_size, const tsl_curve* c) {
  uint8_t buf[32] = {0};
  unsigned len = hash_size > c->num_bytes ? c->num_bytes : hash_size;
  /* a shorter hash is taken as a whole, right-aligned */
  for (unsigned i = 0; i < len; i++) buf[32 - len + i] = hash[i];
  uint64_t t[4];
  ec_from_be(t, buf);
  uint64_t s[4];
  uint64_t borrow = ec_sub_borrow(s, t, c->n);
  uint64_t keep = ec_barrier(0 - borrow);
  for (int i = 0; i < 4; i++) e[i] = (t[i] & keep) | (s[i] & ~keep);
}
