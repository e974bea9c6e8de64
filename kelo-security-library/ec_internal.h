/* Internal contract of the elliptic-curve layers: numbers, Montgomery arithmetic modulo p and n,
 * Jacobian points, scalar multiplication. Not part of the public interface.
 *
 * Numbers are four 64-bit words, least significant first. Field elements and scalars inside a
 * computation are in Montgomery form (a * 2^256 mod m). Jacobian points have z = 0 at infinity.
 * Everything is constant time unless the name ends in _var (public data only). */
#ifndef TSL_EC_INTERNAL_H
#define TSL_EC_INTERNAL_H

#include <stddef.h>
#include <stdint.h>

#include "tsl_ec.h"

typedef unsigned __int128 ec_u128;

/* The four-word loops are short enough to unroll; -O2 would keep them as loops. */
#if defined(__clang__)
#define EC_UNROLL _Pragma("clang loop unroll(full)")
#elif defined(__GNUC__)
#define EC_UNROLL _Pragma("GCC unroll 4")
#else
#define EC_UNROLL
#endif

/* Marks bytes as public for the constant-time check under valgrind (a decision that may branch,
 * e.g. rejecting a random draw); does nothing outside valgrind. */
#if defined(__has_include)
#if __has_include(<valgrind/memcheck.h>)
#include <valgrind/memcheck.h>
#define EC_DECLASSIFY(p, n) VALGRIND_MAKE_MEM_DEFINED((p), (n))
#endif
#endif
#ifndef EC_DECLASSIFY
#define EC_DECLASSIFY(p, n) ((void)(p), (void)(n))
#endif

/* Keeps the optimiser from turning a mask back into a branch. */
static inline uint64_t ec_barrier(uint64_t x) {
#if defined(__GNUC__) || defined(__clang__)
  __asm__("" : "+r"(x));
#endif
  return x;
}

/* All ones when x is 0, else 0. */
static inline uint64_t ec_mask_zero(uint64_t x) {
  return ec_barrier(((x | (0 - x)) >> 63) - 1);
}

/* All ones when a == b, else 0. */
static inline uint64_t ec_mask_eq(uint64_t a, uint64_t b) {
  return ec_mask_zero(a ^ b);
}

static inline void ec_copy(uint64_t r[4], const uint64_t a[4]) {
  r[0] = a[0];
  r[1] = a[1];
  r[2] = a[2];
  r[3] = a[3];
}

static inline void ec_clear(uint64_t r[4]) {
  r[0] = r[1] = r[2] = r[3] = 0;
}

/* r = mask ? a : r, for mask all ones or zero. */
static inline void ec_cmov(uint64_t r[4], const uint64_t a[4], uint64_t mask) {
  EC_UNROLL
  for (int i = 0; i < 4; i++) r[i] ^= mask & (r[i] ^ a[i]);
}

/* All ones when a is zero. */
static inline uint64_t ec_is_zero(const uint64_t a[4]) {
  return ec_mask_zero(a[0] | a[1] | a[2] | a[3]);
}

/* All ones when a == b. */
static inline uint64_t ec_is_equal(const uint64_t a[4], const uint64_t b[4]) {
  return ec_mask_zero((a[0] ^ b[0]) | (a[1] ^ b[1]) | (a[2] ^ b[2]) | (a[3] ^ b[3]));
}

/* r = a - b; returns the borrow (1 when a < b). */
static inline uint64_t ec_sub_borrow(uint64_t r[4], const uint64_t a[4], const uint64_t b[4]) {
  uint64_t borrow = 0;
  EC_UNROLL
  for (int i = 0; i < 4; i++) {
    ec_u128 d = (ec_u128)a[i] - b[i] - borrow;
    r[i] = (uint64_t)d;
    borrow = (uint64_t)(d >> 64) & 1;
  }
  return borrow;
}

/* r = a + b; returns the carry. */
static inline uint64_t ec_add_carry(uint64_t r[4], const uint64_t a[4], const uint64_t b[4]) {
  uint64_t carry = 0;
  EC_UNROLL
  for (int i = 0; i < 4; i++) {
    ec_u128 s = (ec_u128)a[i] + b[i] + carry;
    r[i] = (uint64_t)s;
    carry = (uint64_t)(s >> 64);
  }
  return carry;
}

/* All ones when a < b (constant time). */
static inline uint64_t ec_mask_lt(const uint64_t a[4], const uint64_t b[4]) {
  uint64_t t[4];
  return ec_barrier(0 - ec_sub_borrow(t, a, b));
}

/* Early-exit comparison for public data: -1, 0 or 1. */
int ec_cmp_var(const uint64_t a[4], const uint64_t b[4]);

void ec_from_be(uint64_t r[4], const uint8_t in[32]);
void ec_to_be(uint8_t out[32], const uint64_t a[4]);
/* The drawn bytes read little-endian: first byte least significant. */
void ec_from_le(uint64_t r[4], const uint8_t in[32]);

/* ---- Montgomery arithmetic modulo one odd 256-bit modulus -------------------------------- */

typedef struct ec_mod {
  uint64_t m[4];
  uint64_t n0;         /* -m^-1 mod 2^64 */
  uint64_t rr[4];      /* 2^512 mod m */
  uint64_t one[4];     /* 2^256 mod m: one in Montgomery form */
  uint64_t inv_exp[4]; /* m - 2 */
  void (*mul)(uint64_t r[4], const uint64_t a[4], const uint64_t b[4]);
  void (*sqr)(uint64_t r[4], const uint64_t a[4]);
} ec_mod;

/* a, b below m; r below m. */
/* Subtracts m once when the five-word value (hi, t) is not below m. Input below 2m. */
static inline void ec_mont_final(uint64_t r[4], const uint64_t t[4], uint64_t hi, const uint64_t m[4]) {
  uint64_t s[4];
  uint64_t borrow = ec_sub_borrow(s, t, m);
  /* keep t when (hi, t) < m, i.e. when the subtraction borrows out of the fifth word */
  uint64_t keep = ec_barrier(0 - (uint64_t)(borrow > hi));
  EC_UNROLL
  for (int i = 0; i < 4; i++) r[i] = (t[i] & keep) | (s[i] & ~keep);
}

static inline void ec_mod_add(uint64_t r[4], const uint64_t a[4], const uint64_t b[4], const ec_mod* md) {
  uint64_t t[4];
  uint64_t carry = ec_add_carry(t, a, b);
  ec_mont_final(r, t, carry, md->m);
}

static inline void ec_mod_sub(uint64_t r[4], const uint64_t a[4], const uint64_t b[4], const ec_mod* md) {
  uint64_t t[4], u[4];
  uint64_t mask = ec_barrier(0 - ec_sub_borrow(t, a, b));
  EC_UNROLL
  for (int i = 0; i < 4; i++) u[i] = md->m[i] & mask;
  ec_add_carry(r, t, u);
}

void ec_mod_neg(uint64_t r[4], const uint64_t a[4], const ec_mod* md);
/* r = a * 2^256 mod m; a may be any 256-bit number (reduced on the way). */
void ec_mod_to(uint64_t r[4], const uint64_t a[4], const ec_mod* md);
/* r = a / 2^256 mod m: out of Montgomery form, fully reduced. */
void ec_mod_from(uint64_t r[4], const uint64_t a[4], const ec_mod* md);
/* r = a^e in Montgomery form; the exponent is public (fixed 4-bit window), the base may be secret. */
void ec_mod_pow(uint64_t r[4], const uint64_t a[4], const uint64_t e[4], const ec_mod* md);
/* r = a^-1 (Fermat: a^(m-2)); 0 gives 0. Constant time. */
void ec_mod_inv(uint64_t r[4], const uint64_t a[4], const ec_mod* md);

extern const ec_mod ec_p256_fp, ec_p256_fn, ec_k1_fp, ec_k1_fn;

/* ---- Points ------------------------------------------------------------------------------ */

typedef struct ec_jac {
  uint64_t x[4], y[4], z[4];
} ec_jac;

typedef struct ec_aff {
  uint64_t x[4], y[4];
} ec_aff;

struct tsl_curve {
  unsigned id;         /* 0 P-256, 1 secp256k1 */
  unsigned num_words;  /* 4 */
  unsigned num_bytes;  /* 32 */
  unsigned num_n_bits; /* 256 */
  uint64_t p[4], n[4];
  uint64_t gx[4], gy[4], b[4]; /* plain values */
  const ec_mod *fp, *fn;
  uint64_t b_m[4];      /* b in Montgomery form */
  int a_is_minus3;      /* P-256: a = -3; secp256k1: a = 0 */
  uint64_t sqrt_exp[4]; /* (p + 1) / 4 */
  void (*double_jacobian)(ec_jac* r, const ec_jac* a);
  /* x^3 + ax + b, Montgomery form in and out. */
  void (*x_side)(uint64_t r[4], const uint64_t x[4]);
};

/* r = 2a (Jacobian); infinity stays infinity. */
void ec_double_jacobian(ec_jac* r, const ec_jac* a, const tsl_curve* c);
/* r = a + b (both Jacobian), constant time; either may be infinity, and a == -b gives infinity;
 * the caller guarantees a != b (the formula cannot double). */
void ec_add_jacobian(ec_jac* r, const ec_jac* a, const ec_jac* b, const tsl_curve* c);
/* r = a + b with b affine; when use_b is zero r = a; a may be infinity; caller guarantees a != b. */
void ec_add_mixed(ec_jac* r, const ec_jac* a, const ec_aff* b, uint64_t use_b, const tsl_curve* c);
/* r = a + b for public points: every case (doubling, infinity) handled by branching. */
void ec_add_jacobian_var(ec_jac* r, const ec_jac* a, const ec_jac* b, const tsl_curve* c);
/* Affine coordinates (Montgomery form) of a Jacobian point; returns all ones when the point is
 * at infinity (the output is then zero). */
uint64_t ec_to_affine(ec_aff* r, const ec_jac* a, const tsl_curve* c);
/* Batch conversion of public points (one inversion); no point may be at infinity. */
void ec_to_affine_batch_var(ec_aff* r, const ec_jac* a, size_t count, const tsl_curve* c);

/* Reads a 64-byte public key into an affine point in Montgomery form after full validation
 * (coordinates below p, on the curve, not the zero point). Returns 1 when valid. */
int ec_load_public_key_var(ec_aff* r, const uint8_t* public_key, const tsl_curve* c);
/* Writes an affine point (Montgomery form) as 64 bytes. */
void ec_store_point(uint8_t* out, const ec_aff* a, const tsl_curve* c);

/* ---- Scalars ------------------------------------------------------------------------------ */

/* All ones when 0 < k < n. */
uint64_t ec_scalar_in_range(const uint64_t k[4], const tsl_curve* c);
/* Draws a scalar 0 < k < bound through rng: up to 64 draws of 32 bytes read little-endian.
 * Returns 1, or 0 when the source failed or every draw was rejected. */
int ec_random_below(uint64_t k[4], const uint64_t bound[4], tsl_ecc_rng_function rng);
/* e from a hash: its leftmost 256 bits (the first 32 bytes; a shorter hash as a whole),
 * reduced below n. */
void ec_hash_to_scalar(uint64_t e[4], const uint8_t* hash, unsigned hash_size, const tsl_curve* c);

/* ---- Scalar multiplication ---------------------------------------------------------------- */

/* r = k * G, k in [1, n-1] (secret; fixed comb, constant time). */
void ec_mult_base(ec_jac* r, const uint64_t k[4], const tsl_curve* c);
/* r = k * P, k in [1, n-1] (secret), P a valid point in Montgomery form; lambda (Montgomery
 * form, non-zero) randomises the projective coordinates. Fixed 4-bit window, constant time. */
void ec_mult_point(ec_jac* r, const ec_aff* p, const uint64_t k[4], const uint64_t lambda[4],
                   const tsl_curve* c);
/* r = u1 * G + u2 * P for public scalars and point (verification). */
void ec_mult_double_var(ec_jac* r, const uint64_t u1[4], const uint64_t u2[4], const ec_aff* p,
                        const tsl_curve* c);

/* Wipes a buffer through tsl_secure_zero. */
void ec_wipe(void* p, size_t n);

#endif /* TSL_EC_INTERNAL_H */
