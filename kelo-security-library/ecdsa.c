/* ECDSA signing (random or HMAC-derived k) and verification. */
#include <string.h>

#include "ec_internal.h"

/* One signing attempt with a given k in [1, n-1] and blinding value b in [1, n-1]:
 * r = x(kG) mod n, s = (e + r d) / k, the inversion done as b / (k b). Returns 0 when r or s is 0. */
static int sign_with_k(uint8_t* signature, const uint64_t d[4], const uint64_t e[4], const uint64_t k[4],
                       const uint64_t b[4], const tsl_curve* c) {
  const ec_mod* fn = c->fn;
  ec_jac kg;
  ec_aff a;
  uint64_t x[4], r[4], t[4], km[4], bm[4], dm[4], rm[4], em[4], kinv[4], s[4];
  int ok = 0;

  ec_mult_base(&kg, k, c);
  ec_to_affine(&a, &kg, c);
  ec_mod_from(x, a.x, c->fp);
  /* The borrow is set when x < n, and the mask then keeps x; otherwise x - n is taken. One
     subtraction is enough because p is below 2n on both curves, and the mask avoids a branch on x. */
  uint64_t keep = ec_barrier(0 - ec_sub_borrow(t, x, c->n));
  for (int i = 0; i < 4; i++) r[i] = (x[i] & keep) | (t[i] & ~keep);
  uint64_t r_zero = ec_is_zero(r);
  EC_DECLASSIFY(&r_zero, sizeof r_zero);
  if (r_zero) goto done;

  ec_mod_to(km, k, fn);
  ec_mod_to(bm, b, fn);
  ec_mod_to(dm, d, fn);
  ec_mod_to(rm, r, fn);
  ec_mod_to(em, e, fn);
  /* The inversion sees k b instead of k, and multiplying by b afterwards leaves 1/k. Modulo 7 with
     k = 3 and b = 2: k b = 6, its inverse is 6, and 6 * 2 = 12 = 5, which is 1/3 since 3 * 5 = 15
     = 1. */
  fn->mul(t, km, bm);
  ec_mod_inv(kinv, t, fn);
  fn->mul(kinv, kinv, bm); /* 1/k */
  fn->mul(t, rm, dm);
  ec_mod_add(t, t, em, fn); /* e + r d */
  fn->mul(s, kinv, t);
  ec_mod_from(s, s, fn);
  uint64_t s_zero = ec_is_zero(s);
  EC_DECLASSIFY(&s_zero, sizeof s_zero);
  if (s_zero) goto done;
  /* Nothing is written to signature until both r and s are known to be nonzero, so a failed
     attempt leaves it unchanged. */
  ec_to_be(signature, r);
  ec_to_be(signature + c->num_bytes, s);
  ok = 1;
done:
  ec_wipe(&kg, sizeof kg);
  ec_wipe(&a, sizeof a);
  ec_wipe(x, sizeof x);
  ec_wipe(t, sizeof t);
  ec_wipe(km, sizeof km);
  ec_wipe(bm, sizeof bm);
  ec_wipe(dm, sizeof dm);
  ec_wipe(kinv, sizeof kinv);
  ec_wipe(s, sizeof s);
  return ok;
}

/* Loads a private key; all ones when it is in [1, n-1] (the answer itself is public). */
static uint64_t load_private(uint64_t d[4], const uint8_t* private_key, const tsl_curve* c) {
  ec_from_be(d, private_key);
  uint64_t ok = ec_scalar_in_range(d, c);
  EC_DECLASSIFY(&ok, sizeof ok);
  return ok;
}

/* Takes k and b from the installed hook, so inside WITH_GENERATOR both come from the caller's
   generator. Each retry draws a fresh pair; a failing draw ends the loop and the call returns 0. */
int tsl_ecc_sign(const uint8_t* private_key, const uint8_t* message_hash, unsigned hash_size,
                 uint8_t* signature, const tsl_curve* curve) {
  const tsl_curve* c = curve;
  uint64_t d[4], e[4], k[4], b[4];
  int ok = 0;
  tsl_ecc_rng_function rng = tsl_ecc_get_rng();

  if (load_private(d, private_key, c)) {
    ec_hash_to_scalar(e, message_hash, hash_size, c);
    for (int attempt = 0; attempt < 64 && !ok; attempt++) {
      if (!ec_random_below(k, c->n, rng)) break;
      if (!ec_random_below(b, c->n, rng)) break;
      ok = sign_with_k(signature, d, e, k, b, c);
    }
  }
  ec_wipe(d, sizeof d);
  ec_wipe(k, sizeof k);
  ec_wipe(b, sizeof b);
  return ok;
}

/* HMAC over the caller's hash; K and V live in tmp, the pad block after them. */
static void hmac_init(const tsl_ecc_hash_context* h, const uint8_t* key) {
  /* The pad starts after K and V. With a 32-byte result and a 64-byte block, K is at 0, V at 32
     and the pad at 64, so tmp needs 128 bytes. */
  uint8_t* pad = h->tmp + 2 * h->result_size;
  for (unsigned i = 0; i < h->block_size; i++) pad[i] = (uint8_t)((i < h->result_size ? key[i] : 0) ^ 0x36);
  h->init_hash(h);
  h->update_hash(h, pad, h->block_size);
}

static void hmac_finish(const tsl_ecc_hash_context* h, const uint8_t* key, uint8_t* out) {
  uint8_t* pad = h->tmp + 2 * h->result_size;
  /* The outer pad has to be built before finish_hash writes to out, because hmac_rekey passes K as
     both key and out and the old key is lost with that write. */
  for (unsigned i = 0; i < h->block_size; i++) pad[i] = (uint8_t)((i < h->result_size ? key[i] : 0) ^ 0x5c);
  /* The inner digest is parked in out, hashed again behind the outer pad, and then replaced by the
     final MAC. */
  h->finish_hash(h, out);
  h->init_hash(h);
  h->update_hash(h, pad, h->block_size);
  h->update_hash(h, out, h->result_size);
  h->finish_hash(h, out);
}

/* V = HMAC_K(V) */
static void hmac_step_v(const tsl_ecc_hash_context* h, uint8_t* K, uint8_t* V) {
  hmac_init(h, K);
  /* V is absorbed here before hmac_finish overwrites it with the new value. */
  h->update_hash(h, V, h->result_size);
  hmac_finish(h, K, V);
}

/* K = HMAC_K(V || sep [|| private key || hash]); V = HMAC_K(V) */
static void hmac_rekey(const tsl_ecc_hash_context* h, uint8_t* K, uint8_t* V, uint8_t sep,
                       const uint8_t* private_key, unsigned key_size, const uint8_t* hash,
                       unsigned hash_size) {
  hmac_init(h, K);
  h->update_hash(h, V, h->result_size);
  h->update_hash(h, &sep, 1);
  /* A null private_key leaves out the key and hash, the short form used to move on after a
     rejected k. */
  if (private_key) {
    h->update_hash(h, private_key, key_size);
    h->update_hash(h, hash, hash_size);
  }
  hmac_finish(h, K, K);
  hmac_step_v(h, K, V);
}

int tsl_ecc_sign_deterministic(const uint8_t* private_key, const uint8_t* message_hash, unsigned hash_size,
                               const tsl_ecc_hash_context* hash_context, uint8_t* signature,
                               const tsl_curve* curve) {
  const tsl_curve* c = curve;
  const tsl_ecc_hash_context* h = hash_context;
  uint64_t d[4], e[4], k[4];
  uint8_t T[32];
  int ok = 0;
  /* A zero result size would keep the fill loop below from ever advancing, and a result longer
     than the block would have its key cut short in the pad. */
  if (h->result_size == 0 || h->result_size > h->block_size) return 0;
  uint8_t *K = h->tmp, *V = h->tmp + h->result_size;

  if (load_private(d, private_key, c)) {
    ec_hash_to_scalar(e, message_hash, hash_size, c);
    memset(K, 0, h->result_size);
    memset(V, 1, h->result_size);
    /* Two seeding rounds, told apart by the separator byte, tie K and V to the private key and the
       hash, so equal inputs give the same k and the same signature. */
    hmac_rekey(h, K, V, 0x00, private_key, c->num_bytes, message_hash, hash_size);
    hmac_rekey(h, K, V, 0x01, private_key, c->num_bytes, message_hash, hash_size);
    for (int tries = 0; tries < 64 && !ok; tries++) {
      /* Fills T from successive V values: a 20-byte hash gives 20 bytes and then 12, a 64-byte
         hash gives its first 32 at once. */
      for (unsigned filled = 0; filled < sizeof T;) {
        hmac_step_v(h, K, V);
        unsigned take = h->result_size < sizeof T - filled ? h->result_size : (unsigned)sizeof T - filled;
        memcpy(T + filled, V, take);
        filled += take;
      }
      ec_from_le(k, T);
      uint64_t in_range = ec_scalar_in_range(k, c);
      EC_DECLASSIFY(&in_range, sizeof in_range);
      /* no blinding value here: the inversion is constant time anyway */
      static const uint64_t one[4] = {1, 0, 0, 0};
      if (in_range) ok = sign_with_k(signature, d, e, k, one, c);
      /* Runs after an out-of-range k as well as after a zero r or s, changing K and V before the
         next candidate. */
      if (!ok) hmac_rekey(h, K, V, 0x00, NULL, 0, NULL, 0);
    }
  }
  ec_wipe(d, sizeof d);
  ec_wipe(k, sizeof k);
  ec_wipe(T, sizeof T);
  /* K, V and the pad all derive from the private key, so the caller's tmp is wiped whether or not
     signing succeeded. */
  ec_wipe(h->tmp, 2 * h->result_size + h->block_size);
  return ok;
}

int tsl_ecc_verify(const uint8_t* public_key, const uint8_t* message_hash, unsigned hash_size,
                   const uint8_t* signature, const tsl_curve* curve) {
  const tsl_curve* c = curve;
  const ec_mod* fn = c->fn;
  ec_aff q;
  ec_jac sum;
  uint64_t r[4], s[4], e[4], w[4], u1[4], u2[4], t[4], z2[4];

  if (!ec_load_public_key_var(&q, public_key, c)) return 0;
  ec_from_be(r, signature);
  ec_from_be(s, signature + c->num_bytes);
  /* Zero has no inverse, so s must be refused before ec_mod_inv; the next line completes the range
     [1, n-1] for both halves. */
  if (ec_is_zero(r) || ec_is_zero(s)) return 0;
  if (ec_cmp_var(r, c->n) >= 0 || ec_cmp_var(s, c->n) >= 0) return 0;
  ec_hash_to_scalar(e, message_hash, hash_size, c);

  ec_mod_to(t, s, fn);
  ec_mod_inv(w, t, fn);
  ec_mod_to(t, e, fn);
  /* With w = 1/s, u1 = e w and u2 = r w, so u1 G + u2 Q is the point kG for a genuine signature. */
  fn->mul(u1, t, w);
  ec_mod_from(u1, u1, fn);
  ec_mod_to(t, r, fn);
  fn->mul(u2, t, w);
  ec_mod_from(u2, u2, fn);

  ec_mult_double_var(&sum, u1, u2, &q, c);
  /* The point at infinity has z = 0 and no x to compare. */
  if (ec_is_zero(sum.z)) return 0;
  /* x / z^2 mod n == r  <=>  X == r z^2 or X == (r + n) z^2 (when r + n < p) */
  c->fp->sqr(z2, sum.z);
  ec_mod_to(t, r, c->fp);
  c->fp->mul(t, t, z2);
  if (ec_is_equal(t, sum.x)) return 1;
  uint64_t rn[4];
  /* Signing reduced x modulo n, so an x in [n, p) arrives as r = x - n. With p = 23 and n = 19, x
     = 21 gives r = 2 and 2 + 19 = 21 is tried too; r = 5 would give 24, past p, and is skipped. */
  if (ec_add_carry(rn, r, c->n) == 0 && ec_cmp_var(rn, c->p) < 0) {
    ec_mod_to(t, rn, c->fp);
    c->fp->mul(t, t, z2);
    if (ec_is_equal(t, sum.x)) return 1;
  }
  return 0;
}
