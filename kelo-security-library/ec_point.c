/* Curve records and the Jacobian point formulas shared by both curves (a = -3 and a = 0). */
#include "ec_internal.h"

/* The four-word arithmetic is the whole cost of every curve operation; gcc's -O2 leaves a third
 * of its speed unused here. */
#if defined(__GNUC__) && !defined(__clang__) && defined(__OPTIMIZE__)
#pragma GCC optimize("O3")
#endif

#include <string.h>

/* These four expect a variable named c, the curve, in the calling scope, and work modulo its p on
   Montgomery values. */
#define FMUL(r, a, b) c->fp->mul((r), (a), (b))
#define FSQR(r, a) c->fp->sqr((r), (a))
#define FADD(r, a, b) ec_mod_add((r), (a), (b), c->fp)
#define FSUB(r, a, b) ec_mod_sub((r), (a), (b), c->fp)

/* Doubling with a = -3 (dbl-2001-b). */
static void double_minus3(ec_jac* r, const ec_jac* a, const tsl_curve* c) {
  uint64_t delta[4], gamma[4], beta[4], alpha[4], t[4], u[4];
  /* With z = 0 the last lines for z3 give y^2 - gamma - 0 = 0, so infinity doubles to infinity
     without a branch. */
  FSQR(delta, a->z);
  FSQR(gamma, a->y);
  FMUL(beta, a->x, gamma);
  /* Since a = -3, 3x^2 + a z^4 factors into 3 (x - z^2)(x + z^2), which costs one multiplication. */
  FSUB(t, a->x, delta);
  FADD(u, a->x, delta);
  FMUL(alpha, t, u);
  FADD(t, alpha, alpha);
  FADD(alpha, alpha, t); /* alpha = 3 (x - delta)(x + delta) */
  FADD(t, a->y, a->z);
  FSQR(t, t);
  FSUB(t, t, gamma);
  /* r may alias a: from here on only the locals and the new r->x are read, so a's coordinates may
     be overwritten. */
  FSUB(r->z, t, delta); /* z3 = (y + z)^2 - gamma - delta */
  FADD(beta, beta, beta);
  FADD(beta, beta, beta); /* 4 beta */
  FSQR(t, alpha);
  FADD(u, beta, beta);
  FSUB(r->x, t, u); /* x3 = alpha^2 - 8 beta */
  FSUB(t, beta, r->x);
  FMUL(t, alpha, t);
  FSQR(gamma, gamma);
  FADD(gamma, gamma, gamma);
  FADD(gamma, gamma, gamma);
  FADD(gamma, gamma, gamma); /* 8 gamma^2 */
  FSUB(r->y, t, gamma);
}

/* Doubling with a = 0 (dbl-2009-l). */
static void double_zero(ec_jac* r, const ec_jac* a, const tsl_curve* c) {
  uint64_t A[4], B[4], C[4], D[4], E[4], F[4], t[4];
  FSQR(A, a->x);
  FSQR(B, a->y);
  FSQR(C, B);
  /* (x + B)^2 - A - C is 2xB, so D becomes 4xy^2 with a squaring in place of a multiplication. */
  FADD(t, a->x, B);
  FSQR(t, t);
  FSUB(t, t, A);
  FSUB(t, t, C);
  FADD(D, t, t);
  /* E = 3x^2 is the whole slope term, because a = 0 removes the z^4 part. */
  FADD(E, A, A);
  FADD(E, E, A);
  FSQR(F, E);
  FMUL(t, a->y, a->z);
  FADD(r->z, t, t); /* before x, y are overwritten (r may alias a) */
  FADD(t, D, D);
  FSUB(r->x, F, t);
  FSUB(t, D, r->x);
  FMUL(t, E, t);
  FADD(C, C, C);
  FADD(C, C, C);
  FADD(C, C, C);
  FSUB(r->y, t, C);
}

/* Declared ahead because the curve records point to these wrappers, while the wrappers name the
   records. */
static void p256_double(ec_jac* r, const ec_jac* a);
static void k1_double(ec_jac* r, const ec_jac* a);
static void p256_x_side(uint64_t r[4], const uint64_t x[4]);
static void k1_x_side(uint64_t r[4], const uint64_t x[4]);

/* Initialised by position, so the order must follow struct tsl_curve. p is 3 mod 4, which is what
   makes (p + 1) / 4 a square-root exponent. */
static tsl_curve curve_p256 = {
    0,
    4,
    32,
    256,
    {0xffffffffffffffffULL, 0x00000000ffffffffULL, 0x0000000000000000ULL, 0xffffffff00000001ULL},
    {0xf3b9cac2fc632551ULL, 0xbce6faada7179e84ULL, 0xffffffffffffffffULL, 0xffffffff00000000ULL},
    {0xf4a13945d898c296ULL, 0x77037d812deb33a0ULL, 0xf8bce6e563a440f2ULL, 0x6b17d1f2e12c4247ULL},
    {0xcbb6406837bf51f5ULL, 0x2bce33576b315eceULL, 0x8ee7eb4a7c0f9e16ULL, 0x4fe342e2fe1a7f9bULL},
    {0x3bce3c3e27d2604bULL, 0x651d06b0cc53b0f6ULL, 0xb3ebbd55769886bcULL, 0x5ac635d8aa3a93e7ULL},
    &ec_p256_fp,
    &ec_p256_fn,
    {0xd89cdf6229c4bddfULL, 0xacf005cd78843090ULL, 0xe5a220abf7212ed6ULL, 0xdc30061d04874834ULL},
    1,
    {0x0000000000000000ULL, 0x0000000040000000ULL, 0x4000000000000000ULL, 0x3fffffffc0000000ULL},
    p256_double,
    p256_x_side};

/* b_m must be b * 2^256 mod p. Here 2^256 mod p is 0x1000003d1, and 7 times that is 0x700001ab7. */
static tsl_curve curve_k1 = {
    1,
    4,
    32,
    256,
    {0xfffffffefffffc2fULL, 0xffffffffffffffffULL, 0xffffffffffffffffULL, 0xffffffffffffffffULL},
    {0xbfd25e8cd0364141ULL, 0xbaaedce6af48a03bULL, 0xfffffffffffffffeULL, 0xffffffffffffffffULL},
    {0x59f2815b16f81798ULL, 0x029bfcdb2dce28d9ULL, 0x55a06295ce870b07ULL, 0x79be667ef9dcbbacULL},
    {0x9c47d08ffb10d4b8ULL, 0xfd17b448a6855419ULL, 0x5da4fbfc0e1108a8ULL, 0x483ada7726a3c465ULL},
    {7, 0, 0, 0},
    &ec_k1_fp,
    &ec_k1_fn,
    {0x0000000700001ab7ULL, 0x0000000000000000ULL, 0x0000000000000000ULL, 0x0000000000000000ULL},
    0,
    {0xffffffffbfffff0cULL, 0xffffffffffffffffULL, 0xffffffffffffffffULL, 0x3fffffffffffffffULL},
    k1_double,
    k1_x_side};

static void p256_double(ec_jac* r, const ec_jac* a) {
  double_minus3(r, a, &curve_p256);
}
static void k1_double(ec_jac* r, const ec_jac* a) {
  double_zero(r, a, &curve_k1);
}

/* Evaluates (x^2 + a) x + b. The branch depends on the curve alone, not on x, and r may alias x
   because it is written last. */
static void x_side(uint64_t r[4], const uint64_t x[4], const tsl_curve* c) {
  uint64_t t[4];
  FSQR(t, x);
  if (c->a_is_minus3) {
    uint64_t three[4];
    /* 3 has to be in Montgomery form like x^2, so it is summed from the stored one. */
    FADD(three, c->fp->one, c->fp->one);
    FADD(three, three, c->fp->one);
    FSUB(t, t, three); /* x^2 - 3 */
  }
  FMUL(t, t, x);
  FADD(r, t, c->b_m);
}

static void p256_x_side(uint64_t r[4], const uint64_t x[4]) {
  x_side(r, x, &curve_p256);
}
static void k1_x_side(uint64_t r[4], const uint64_t x[4]) {
  x_side(r, x, &curve_k1);
}

const tsl_curve* tsl_curve_p256(void) {
  return &curve_p256;
}
const tsl_curve* tsl_curve_secp256k1(void) {
  return &curve_k1;
}

/* An unknown number gives NULL, which the caller must check: the size functions below dereference
   the curve at once. */
const tsl_curve* tsl_ecc_curve_by_number(unsigned curve_number) {
  if (curve_number == TSL_CURVE_P256) return &curve_p256;
  if (curve_number == TSL_CURVE_SECP256K1) return &curve_k1;
  return NULL;
}

int tsl_ecc_private_key_size(const tsl_curve* curve) {
  return (int)curve->num_bytes;
}
int tsl_ecc_public_key_size(const tsl_curve* curve) {
  return 2 * (int)curve->num_bytes;
}

void ec_double_jacobian(ec_jac* r, const ec_jac* a, const tsl_curve* c) {
  c->double_jacobian(r, a);
}

/* add-2007-bl, with infinity on either side selected by masks. */
void ec_add_jacobian(ec_jac* r, const ec_jac* a, const ec_jac* b, const tsl_curve* c) {
  uint64_t z1z1[4], z2z2[4], u1[4], u2[4], s1[4], s2[4], h[4], i[4], j[4], rr[4], v[4], t[4];
  /* The result is built apart from r because r may alias a or b, and the masked copies at the end
     still read both. */
  ec_jac out;
  uint64_t a_inf = ec_is_zero(a->z), b_inf = ec_is_zero(b->z);
  FSQR(z1z1, a->z);
  FSQR(z2z2, b->z);
  /* Cross-multiplying by the other point's z powers brings both points to a common denominator, so
     u1 == u2 means equal affine x without an inversion. */
  FMUL(u1, a->x, z2z2);
  FMUL(u2, b->x, z1z1);
  FMUL(s1, a->y, b->z);
  FMUL(s1, s1, z2z2);
  FMUL(s2, b->y, a->z);
  FMUL(s2, s2, z1z1);
  /* For a == -b, h is 0 and so z3 is 0, which is infinity. For a == b, h and rr are both 0 and the
     result is again infinity instead of 2a, hence the caller's duty to exclude it. */
  FSUB(h, u2, u1);
  FADD(i, h, h);
  FSQR(i, i);
  FMUL(j, h, i);
  FSUB(rr, s2, s1);
  FADD(rr, rr, rr);
  FMUL(v, u1, i);
  FSQR(t, rr);
  FSUB(t, t, j);
  FSUB(t, t, v);
  FSUB(out.x, t, v);
  FSUB(t, v, out.x);
  FMUL(t, rr, t);
  FMUL(s1, s1, j);
  FADD(s1, s1, s1);
  FSUB(out.y, t, s1);
  /* (z1 + z2)^2 - z1^2 - z2^2 is 2 z1 z2, so z3 = 2 z1 z2 h. */
  FADD(t, a->z, b->z);
  FSQR(t, t);
  FSUB(t, t, z1z1);
  FSUB(t, t, z2z2);
  FMUL(out.z, t, h);
  /* a at infinity: b; b at infinity: a */
  ec_cmov(out.x, b->x, a_inf);
  ec_cmov(out.y, b->y, a_inf);
  ec_cmov(out.z, b->z, a_inf);
  /* When both are at infinity this copy wins over the previous one, and a's z = 0 keeps the result
     at infinity. */
  ec_cmov(out.x, a->x, b_inf);
  ec_cmov(out.y, a->y, b_inf);
  ec_cmov(out.z, a->z, b_inf);
  *r = out;
}

/* madd-2007-bl. */
void ec_add_mixed(ec_jac* r, const ec_jac* a, const ec_aff* b, uint64_t use_b, const tsl_curve* c) {
  uint64_t z1z1[4], u2[4], s2[4], h[4], hh[4], i[4], j[4], rr[4], v[4], t[4];
  ec_jac out;
  uint64_t a_inf = ec_is_zero(a->z);
  FSQR(z1z1, a->z);
  /* b has an implied z of 1, so a->x and a->y already serve as u1 and s1 and need no scaling. */
  FMUL(u2, b->x, z1z1);
  FMUL(s2, b->y, a->z);
  FMUL(s2, s2, z1z1);
  FSUB(h, u2, a->x);
  FSQR(hh, h);
  FADD(i, hh, hh);
  FADD(i, i, i);
  FMUL(j, h, i);
  FSUB(rr, s2, a->y);
  FADD(rr, rr, rr);
  FMUL(v, a->x, i);
  FSQR(t, rr);
  FSUB(t, t, j);
  FSUB(t, t, v);
  FSUB(out.x, t, v);
  FSUB(t, v, out.x);
  FMUL(t, rr, t);
  FMUL(s2, a->y, j);
  FADD(s2, s2, s2);
  FSUB(out.y, t, s2);
  /* (z1 + h)^2 - z1^2 - h^2 gives z3 = 2 z1 h. */
  FADD(t, a->z, h);
  FSQR(t, t);
  FSUB(t, t, z1z1);
  FSUB(out.z, t, hh);
  /* a at infinity: b (z = 1) */
  ec_cmov(out.x, b->x, a_inf);
  ec_cmov(out.y, b->y, a_inf);
  ec_cmov(out.z, c->fp->one, a_inf);
  /* not adding: a */
  use_b = ec_barrier(use_b);
  /* This must come after the infinity copies. In ec_mult_base a zero digit passes an all-zero b;
     while the sum is still at infinity, the copies above produce (0, 0, 1), and only this step
     restores a. */
  ec_cmov(out.x, a->x, ~use_b);
  ec_cmov(out.y, a->y, ~use_b);
  ec_cmov(out.z, a->z, ~use_b);
  *r = out;
}

void ec_add_jacobian_var(ec_jac* r, const ec_jac* a, const ec_jac* b, const tsl_curve* c) {
  if (ec_is_zero(a->z)) {
    *r = *b;
    return;
  }
  if (ec_is_zero(b->z)) {
    *r = *a;
    return;
  }
  uint64_t z1z1[4], z2z2[4], u1[4], u2[4], s1[4], s2[4];
  FSQR(z1z1, a->z);
  FSQR(z2z2, b->z);
  FMUL(u1, a->x, z2z2);
  FMUL(u2, b->x, z1z1);
  FMUL(s1, a->y, b->z);
  FMUL(s1, s1, z2z2);
  FMUL(s2, b->y, a->z);
  FMUL(s2, s2, z1z1);
  /* Equal x leaves two cases: the same point, which must be doubled, or opposite points, whose sum
     is infinity (all zero). Past this test ec_add_jacobian's precondition a != b holds. */
  if (ec_is_equal(u1, u2)) {
    if (ec_is_equal(s1, s2)) {
      c->double_jacobian(r, a);
    } else {
      memset(r, 0, sizeof *r);
    }
    return;
  }
  ec_add_jacobian(r, a, b, c);
}

/* Computes x / z^2 and y / z^3. The inverse of 0 is 0, so infinity yields zero coordinates without
   a branch and is reported only through the mask. */
uint64_t ec_to_affine(ec_aff* r, const ec_jac* a, const tsl_curve* c) {
  uint64_t zi[4], zi2[4];
  uint64_t inf = ec_is_zero(a->z);
  ec_mod_inv(zi, a->z, c->fp);
  FSQR(zi2, zi);
  FMUL(r->x, a->x, zi2);
  FMUL(zi2, zi2, zi);
  FMUL(r->y, a->y, zi2);
  ec_wipe(zi, sizeof zi);
  ec_wipe(zi2, sizeof zi2);
  return inf;
}

void ec_to_affine_batch_var(ec_aff* r, const ec_jac* a, size_t count, const tsl_curve* c) {
  if (count == 0) return;
  /* prefix products in r[i].x, then one inversion walked back */
  uint64_t acc[4], inv[4], zi[4], zi2[4];
  /* For three points r[].x holds z0, z0 z1, z0 z1 z2. Inverting the last and multiplying by z0 z1
     gives 1/z2; multiplying the inverse by z2 leaves 1/(z0 z1) for the next step down. A single z
     = 0 would make the whole product, and so every output, zero. */
  ec_copy(r[0].x, a[0].z);
  for (size_t i = 1; i < count; i++) FMUL(r[i].x, r[i - 1].x, a[i].z);
  ec_mod_inv(inv, r[count - 1].x, c->fp);
  for (size_t i = count; i-- > 0;) {
    if (i > 0) {
      FMUL(zi, inv, r[i - 1].x);
      FMUL(inv, inv, a[i].z);
    } else {
      ec_copy(zi, inv);
    }
    FSQR(zi2, zi);
    /* Overwrites prefix i, which is no longer needed: the steps still to come read only lower
       prefixes. */
    FMUL(r[i].x, a[i].x, zi2);
    FMUL(acc, zi2, zi);
    FMUL(r[i].y, a[i].y, acc);
  }
}

int ec_load_public_key_var(ec_aff* r, const uint8_t* public_key, const tsl_curve* c) {
  uint64_t x[4], y[4], lhs[4], rhs[4];
  ec_from_be(x, public_key);
  ec_from_be(y, public_key + c->num_bytes);
  if (ec_is_zero(x) && ec_is_zero(y)) return 0; /* the encoding of infinity */
  /* Must precede ec_mod_to, which reduces its input: otherwise x + p, where it fits in 32 bytes,
     would pass as a second encoding of x. */
  if (ec_cmp_var(x, c->p) >= 0 || ec_cmp_var(y, c->p) >= 0) return 0;
  ec_mod_to(r->x, x, c->fp);
  ec_mod_to(r->y, y, c->fp);
  FSQR(lhs, r->y);
  c->x_side(rhs, r->x);
  /* r is already filled when this test fails, so callers must not use it unless 1 is returned.
     Both curves have prime order, so being on the curve also implies order n. */
  return ec_is_equal(lhs, rhs) ? 1 : 0;
}

void ec_store_point(uint8_t* out, const ec_aff* a, const tsl_curve* c) {
  uint64_t t[4];
  ec_mod_from(t, a->x, c->fp);
  ec_to_be(out, t);
  ec_mod_from(t, a->y, c->fp);
  ec_to_be(out + c->num_bytes, t);
}

int tsl_ecc_valid_public_key(const uint8_t* public_key, const tsl_curve* curve) {
  ec_aff p;
  return ec_load_public_key_var(&p, public_key, curve);
}

void tsl_ecc_compress(const uint8_t* public_key, uint8_t* compressed, const tsl_curve* curve) {
  /* The last byte of the big-endian y holds its parity: even gives prefix 2, odd gives 3. The key
     is not validated here. */
  compressed[0] = (uint8_t)(2 + (public_key[2 * curve->num_bytes - 1] & 1));
  memmove(compressed + 1, public_key, curve->num_bytes);
}

void tsl_ecc_decompress(const uint8_t* compressed, uint8_t* public_key, const tsl_curve* curve) {
  /* The field macros need the name c. */
  const tsl_curve* c = curve;
  uint64_t x[4], xm[4], rhs[4], y[4], check[4], yp[4];
  uint8_t prefix = compressed[0];
  ec_from_be(x, compressed + 1);
  if ((prefix != 2 && prefix != 3) || ec_cmp_var(x, c->p) >= 0) goto bad;
  ec_mod_to(xm, x, c->fp);
  c->x_side(rhs, xm);
  ec_mod_pow(y, rhs, c->sqrt_exp, c->fp);
  FSQR(check, y);
  /* The power is a root only if rhs is a square; otherwise its square is -rhs, and no point has
     this x. */
  if (!ec_is_equal(check, rhs)) goto bad;
  /* Parity has to be read from the plain value, as the Montgomery form's low bit says nothing
     about y's. */
  ec_mod_from(yp, y, c->fp);
  if ((yp[0] & 1) != (uint64_t)(prefix & 1)) {
    uint64_t z[4] = {0, 0, 0, 0};
    /* p is odd, so p - y is the other root with the opposite parity. For y = 0 it subtracts from
       0, since p itself would not be a reduced coordinate. */
    ec_sub_borrow(yp, ec_is_zero(yp) ? z : c->p, yp);
  }
  ec_to_be(public_key, x);
  ec_to_be(public_key + c->num_bytes, yp);
  return;
bad:
  /* There is no return code: failure shows only as an all-zero key, which ec_load_public_key_var
     rejects. */
  memset(public_key, 0, 2 * c->num_bytes);
}

int tsl_valid_public_key(const uint8_t* public_key) {
  return tsl_ecc_valid_public_key(public_key, &curve_p256);
}
