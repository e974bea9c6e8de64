/* Scalar multiplication.
 *  - k * G (secret k): fixed comb over 64 four-bit digits; table[i][d] = d * 16^i * G in affine
 *    form, made once per curve on first use; each digit's entry is found by scanning all 15
 *    entries with masks, so neither branch nor address depends on k.
 *  - k * P (secret k, public P): fixed four-bit window over a table of 0..15 P with randomised
 *    projective coordinates; constant-time lookups as above.
 *  - u1 * G + u2 * P (verification, public): the comb for G and width-5 wNAF for P, variable time.
 * With k in [1, n-1] and P of order n, neither constant-time loop ever adds a point to itself, so
 * the addition formulas only need the infinity cases, which they select by masks. */
#include "ec_internal.h"

/* The four-word arithmetic is the whole cost of every curve operation; gcc's -O2 leaves a third
 * of its speed unused here. */
#if defined(__GNUC__) && !defined(__clang__) && defined(__OPTIMIZE__)
#pragma GCC optimize("O3")
#endif

#include <string.h>
#include <threads.h>

struct ec_comb {
  ec_aff t[64][16]; /* t[i][0] unused */
};

static struct ec_comb comb_p256, comb_k1;
static once_flag comb_p256_once = ONCE_FLAG_INIT, comb_k1_once = ONCE_FLAG_INIT;

static void comb_build_var(struct ec_comb* comb, const tsl_curve* c) {
  ec_jac base, row[15];
  ec_mod_to(base.x, c->gx, c->fp);
  ec_mod_to(base.y, c->gy, c->fp);
  ec_copy(base.z, c->fp->one);
  for (int i = 0; i < 64; i++) {
    row[0] = base;
    c->double_jacobian(&row[1], &base);
    for (int d = 2; d < 15; d++) ec_add_jacobian_var(&row[d], &row[d - 1], &base, c);
    ec_to_affine_batch_var(&comb->t[i][1], row, 15, c);
    memset(&comb->t[i][0], 0, sizeof comb->t[i][0]);
    for (int j = 0; j < 4; j++) c->double_jacobian(&base, &base);
  }
}

/* Made once per curve on first use (public data only). */
static void comb_p256_init(void) {
  comb_build_var(&comb_p256, tsl_curve_p256());
}
static void comb_k1_init(void) {
  comb_build_var(&comb_k1, tsl_curve_secp256k1());
}

static const struct ec_comb* comb_of(const tsl_curve* c) {
  if (c->id == 0) {
    call_once(&comb_p256_once, comb_p256_init);
    return &comb_p256;
  }
  call_once(&comb_k1_once, comb_k1_init);
  return &comb_k1;
}

static inline unsigned digit4(const uint64_t k[4], int i) {
  return (unsigned)(k[i >> 4] >> (4 * (i & 15))) & 15;
}

void ec_mult_base(ec_jac* r, const uint64_t k[4], const tsl_curve* c) {
  const struct ec_comb* comb = comb_of(c);
  ec_jac acc;
  ec_aff sel;
  memset(&acc, 0, sizeof acc);
  for (int i = 0; i < 64; i++) {
    uint64_t d = digit4(k, i);
    memset(&sel, 0, sizeof sel);
    for (uint64_t j = 1; j < 16; j++) {
      uint64_t m = ec_mask_eq(j, d);
      ec_cmov(sel.x, comb->t[i][j].x, m);
      ec_cmov(sel.y, comb->t[i][j].y, m);
    }
    ec_add_mixed(&acc, &acc, &sel, ~ec_mask_zero(d), c);
  }
  *r = acc;
  ec_wipe(&acc, sizeof acc);
  ec_wipe(&sel, sizeof sel);
}

static void lookup_jac(ec_jac* out, const ec_jac table[16], uint64_t d) {
  memset(out, 0, sizeof *out);
  for (uint64_t j = 1; j < 16; j++) {
    uint64_t m = ec_mask_eq(j, d);
    ec_cmov(out->x, table[j].x, m);
    ec_cmov(out->y, table[j].y, m);
    ec_cmov(out->z, table[j].z, m);
  }
}

void ec_mult_point(ec_jac* r, const ec_aff* p, const uint64_t k[4], const uint64_t lambda[4],
                   const tsl_curve* c) {
  ec_jac table[16], acc, sel;
  uint64_t l2[4];
  memset(&table[0], 0, sizeof table[0]);
  /* (x l^2, y l^3, l) is the same point */
  c->fp->sqr(l2, lambda);
  c->fp->mul(table[1].x, p->x, l2);
  c->fp->mul(l2, l2, lambda);
  c->fp->mul(table[1].y, p->y, l2);
  ec_copy(table[1].z, lambda);
  c->double_jacobian(&table[2], &table[1]);
  for (int i = 3; i < 16; i++) ec_add_jacobian(&table[i], &table[i - 1], &table[1], c);

  lookup_jac(&acc, table, digit4(k, 63));
  for (int i = 62; i >= 0; i--) {
    c->double_jacobian(&acc, &acc);
    c->double_jacobian(&acc, &acc);
    c->double_jacobian(&acc, &acc);
    c->double_jacobian(&acc, &acc);
    lookup_jac(&sel, table, digit4(k, i));
    ec_add_jacobian(&acc, &acc, &sel, c);
  }
  *r = acc;
  ec_wipe(table, sizeof table);
  ec_wipe(&acc, sizeof acc);
  ec_wipe(&sel, sizeof sel);
  ec_wipe(l2, sizeof l2);
}

/* Adds an affine point for public data, every case handled. */
static void add_mixed_var(ec_jac* acc, const ec_aff* b, const tsl_curve* c) {
  if (ec_is_zero(acc->z)) {
    ec_copy(acc->x, b->x);
    ec_copy(acc->y, b->y);
    ec_copy(acc->z, c->fp->one);
    return;
  }
  uint64_t z1z1[4], u2[4], s2[4];
  c->fp->sqr(z1z1, acc->z);
  c->fp->mul(u2, b->x, z1z1);
  if (ec_is_equal(u2, acc->x)) {
    c->fp->mul(s2, b->y, acc->z);
    c->fp->mul(s2, s2, z1z1);
    if (ec_is_equal(s2, acc->y)) {
      c->double_jacobian(acc, acc);
    } else {
      memset(acc, 0, sizeof *acc);
    }
    return;
  }
  ec_add_mixed(acc, acc, b, ~(uint64_t)0, c);
}

/* Width-5 NAF of a public scalar below 2^256; returns the number of digits. */
static int wnaf5_var(int8_t naf[258], const uint64_t k[4]) {
  uint64_t w[5] = {k[0], k[1], k[2], k[3], 0};
  int len = 0;
  while (w[0] | w[1] | w[2] | w[3] | w[4]) {
    int d = 0;
    if (w[0] & 1) {
      d = (int)(w[0] & 31);
      if (d >= 16) d -= 32;
      /* w -= d */
      if (d > 0) {
        uint64_t borrow = (uint64_t)d;
        for (int i = 0; i < 5 && borrow; i++) {
          uint64_t old = w[i];
          w[i] -= borrow;
          borrow = old < borrow;
        }
      } else {
        uint64_t carry = (uint64_t)(-d);
        for (int i = 0; i < 5 && carry; i++) {
          w[i] += carry;
          carry = w[i] < carry;
        }
      }
    }
    naf[len++] = (int8_t)d;
    for (int i = 0; i < 4; i++) w[i] = (w[i] >> 1) | (w[i + 1] << 63);
    w[4] >>= 1;
  }
  return len;
}

void ec_mult_double_var(ec_jac* r, const uint64_t u1[4], const uint64_t u2[4], const ec_aff* p,
                        const tsl_curve* c) {
  const struct ec_comb* comb = comb_of(c);
  ec_jac acc, odd[8], p2, neg;
  int8_t naf[258];

  /* u2 * P by wNAF over P, 3P, ..., 15P */
  ec_copy(odd[0].x, p->x);
  ec_copy(odd[0].y, p->y);
  ec_copy(odd[0].z, c->fp->one);
  c->double_jacobian(&p2, &odd[0]);
  for (int i = 1; i < 8; i++) ec_add_jacobian_var(&odd[i], &odd[i - 1], &p2, c);
  memset(&acc, 0, sizeof acc);
  int len = wnaf5_var(naf, u2);
  for (int i = len - 1; i >= 0; i--) {
    c->double_jacobian(&acc, &acc);
    int d = naf[i];
    if (d > 0) {
      ec_add_jacobian_var(&acc, &acc, &odd[(d - 1) / 2], c);
    } else if (d < 0) {
      neg = odd[(-d - 1) / 2];
      ec_mod_neg(neg.y, neg.y, c->fp);
      ec_add_jacobian_var(&acc, &acc, &neg, c);
    }
  }
  /* plus u1 * G by the comb */
  for (int i = 0; i < 64; i++) {
    unsigned d = digit4(u1, i);
    if (d) add_mixed_var(&acc, &comb->t[i][d], c);
  }
  *r = acc;
}
