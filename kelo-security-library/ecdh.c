/* ECDH on either curve: full validation of the peer key, constant-time multiplication with
 * projective coordinates randomised from the operating system. */
#include "ec_internal.h"

int tsl_ecc_shared_secret(const uint8_t* public_key, const uint8_t* private_key, uint8_t* secret,
                          const tsl_curve* curve) {
  const tsl_curve* c = curve;
  ec_aff peer, out;
  ec_jac prod;
  uint64_t d[4], lambda[4], x[4];
  int ok = 0;

  if (!ec_load_public_key_var(&peer, public_key, c)) return 0;
  ec_from_be(d, private_key);
  uint64_t in_range = ec_scalar_in_range(d, c);
  EC_DECLASSIFY(&in_range, sizeof in_range);
  if (!in_range) goto done;
  /* the blinding value never changes the result: take it from the system, not from a
   * caller's generator */
  if (!ec_random_below(lambda, c->p, tsl_ecc_default_rng)) goto done;
  ec_mod_to(lambda, lambda, c->fp);
  ec_mult_point(&prod, &peer, d, lambda, c);
  uint64_t inf = ec_to_affine(&out, &prod, c);
  EC_DECLASSIFY(&inf, sizeof inf);
  if (inf) goto done;
  ec_mod_from(x, out.x, c->fp);
  ec_to_be(secret, x);
  ok = 1;
done:
  ec_wipe(d, sizeof d);
  ec_wipe(lambda, sizeof lambda);
  ec_wipe(x, sizeof x);
  ec_wipe(&prod, sizeof prod);
  ec_wipe(&out, sizeof out);
  return ok;
}
