/* Random hook, the current generator, key pairs, and the protocol's key-pair and key-agreement
 * operations. A caller's generator is current only for the duration of the call that names it. */
#include "ec_internal.h"
#include "tsl_hash.h"
#include "tsl_random.h"

/* Chooses where curve code gets its random bytes and runs key creation, signing and key agreement
   on top of that choice. Draws go through the hook in g_rng; WITH_GENERATOR points
   g_current_generator at the caller's generator key, installs tsl_ecc_rng as the hook, runs one
   operation and puts the earlier pointer back. The key-pair functions differ in curve and in where
   the generator key comes from, and meet in make_key_pair, while tsl_ddh_finalize turns a peer's
   public key into secret bytes. */
static tsl_ecc_rng_function g_rng = tsl_ecc_default_rng;
static uint8_t* g_current_generator;

/* A null rng reinstates the operating system source, so g_rng is never null and can be called
   unchecked. */
void tsl_ecc_set_rng(tsl_ecc_rng_function rng) {
  g_rng = rng ? rng : tsl_ecc_default_rng;
}

tsl_ecc_rng_function tsl_ecc_get_rng(void) {
  return g_rng;
}

uint8_t* tsl_ecc_current_generator(void) {
  return g_current_generator;
}

int tsl_ecc_default_rng(uint8_t* dest, unsigned size) {
  return tsl_os_random(size, dest) == TSL_OK ? 1 : 0;
}

/* With no current generator the draw goes to the operating system, so this function still works as
   the hook once WITH_GENERATOR has put a null pointer back. */
int tsl_ecc_rng(uint8_t* dest, unsigned size) {
  if (!g_current_generator) return tsl_ecc_default_rng(dest, size);
  tsl_random_fill(g_current_generator, dest, size);
  return 1;
}

int tsl_ecc_compute_public_key(const uint8_t* private_key, uint8_t* public_key, const tsl_curve* curve) {
  uint64_t d[4];
  ec_jac q;
  ec_aff a;
  int ok = 0;
  ec_from_be(d, private_key);
  uint64_t in_range = ec_scalar_in_range(d, curve);
  EC_DECLASSIFY(&in_range, sizeof in_range);
  /* Zero and values from n upward are refused before public_key is written. */
  if (in_range) {
    ec_mult_base(&q, d, curve);
    ec_to_affine(&a, &q, curve);
    ec_store_point(public_key, &a, curve);
    EC_DECLASSIFY(public_key, 2 * curve->num_bytes);
    ok = 1;
  }
  ec_wipe(d, sizeof d);
  ec_wipe(&q, sizeof q);
  return ok;
}

int tsl_ecc_make_key(uint8_t* public_key, uint8_t* private_key, const tsl_curve* curve) {
  uint64_t d[4];
  int ok = 0;
  /* every accepted private key has a finite public point (the group has prime order), so one
   * accepted draw settles it */
  if (ec_random_below(d, curve->n, g_rng)) {
    ec_to_be(private_key, d);
    ok = tsl_ecc_compute_public_key(private_key, public_key, curve);
  }
  ec_wipe(d, sizeof d);
  return ok;
}

/* Runs one operation with generator_key as the current generator and restores the previous one. */
#define WITH_GENERATOR(generator_key, expr)            \
  do {                                                 \
    uint8_t* previous_generator = g_current_generator; \
    g_current_generator = (generator_key);             \
    g_rng = tsl_ecc_rng;                               \
    expr;                                              \
    g_current_generator = previous_generator;          \
  } while (0)

int tsl_ecc_sign_with_generator(uint8_t* generator_key, const uint8_t* private_key,
                                const uint8_t* message_hash, unsigned hash_size, uint8_t* signature,
                                const tsl_curve* curve) {
  int ok = 0;
  WITH_GENERATOR(generator_key, ok = tsl_ecc_sign(private_key, message_hash, hash_size, signature, curve));
  return ok;
}

static tsl_result make_key_pair(tsl_key_pair* key_pair, uint8_t* generator_key, const tsl_curve* c) {
  int ok = 0;
  WITH_GENERATOR(generator_key, ok = tsl_ecc_make_key(key_pair->public_key, key_pair->private_key, c));
  if (!ok) {
    /* Clearing the whole pair means a failed call leaves neither half of a key for the caller to
       use by mistake. */
    tsl_secure_zero(key_pair, sizeof *key_pair);
    return TSL_ERR_KEY_PAIR;
  }
  return TSL_OK;
}

tsl_result tsl_ddh_first(tsl_key_pair* key_pair, uint8_t* generator_key) {
  return make_key_pair(key_pair, generator_key, tsl_curve_p256());
}

tsl_result tsl_make_key_pair_secp256k1(tsl_key_pair* key_pair, uint8_t* generator_key) {
  return make_key_pair(key_pair, generator_key, tsl_curve_secp256k1());
}

tsl_result tsl_state_make_key_pair(tsl_state* state, tsl_key_pair* key_pair) {
  return tsl_ddh_first(key_pair, state->generator_key);
}

tsl_result tsl_ddh_finalize(const tsl_key_pair* own, const uint8_t* peer_public_key, uint8_t* secret,
                            unsigned length) {
  uint8_t full[32];
  if (!tsl_ecc_shared_secret(peer_public_key, own->private_key, full, tsl_curve_p256())) {
    tsl_secure_zero(full, sizeof full);
    return TSL_ERR_ECDH;
  }
  /* The copy is capped at the 32-byte x coordinate: length 16 yields its first 16 bytes, length 40
     yields 32 and leaves the rest of secret untouched. */
  unsigned n = length < sizeof full ? length : (unsigned)sizeof full;
  for (unsigned i = 0; i < n; i++) secret[i] = full[i];
  tsl_secure_zero(full, sizeof full);
  return TSL_OK;
}
