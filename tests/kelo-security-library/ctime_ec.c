/* Constant-time check of the curve code under valgrind memcheck: the seed (and so every private
 * key, nonce and secret derived from it) is marked undefined; any branch or memory index that
 * depends on it is reported. Outputs are marked defined before they are compared. */
#include <stdio.h>
#include <string.h>
#include <valgrind/memcheck.h>

#include "tsl_ec.h"

int main(void) {
  uint8_t seed[16], peer_seed[16], hash[32], secret[32], sig[64];
  tsl_key_pair own, peer;
  memset(seed, 0x3c, sizeof seed);
  memset(peer_seed, 0x5a, sizeof peer_seed);
  memset(hash, 0xa5, sizeof hash);

  /* the peer is public */
  if (tsl_ddh_first(&peer, peer_seed) != 0) return 1;

  VALGRIND_MAKE_MEM_UNDEFINED(seed, sizeof seed);
  for (int curve = 0; curve < 2; curve++) {
    tsl_result rc = curve == 0 ? tsl_ddh_first(&own, seed) : tsl_make_key_pair_secp256k1(&own, seed);
    VALGRIND_MAKE_MEM_DEFINED(&rc, sizeof rc);
    if (rc != 0) return 2;
    int ok = tsl_ecc_sign_with_generator(seed, own.private_key, hash, sizeof hash, sig,
                                         tsl_ecc_curve_by_number((unsigned)curve));
    VALGRIND_MAKE_MEM_DEFINED(&ok, sizeof ok);
    VALGRIND_MAKE_MEM_DEFINED(sig, sizeof sig);
    if (!ok) return 3;
  }
  /* agreement with the P-256 private key derived from the undefined seed */
  if (tsl_ddh_first(&own, seed) != 0) return 4;
  tsl_result rc = tsl_ddh_finalize(&own, peer.public_key, secret, sizeof secret);
  VALGRIND_MAKE_MEM_DEFINED(&rc, sizeof rc);
  VALGRIND_MAKE_MEM_DEFINED(secret, sizeof secret);
  if (rc != 0) return 5;
  puts("ok");
  return 0;
}
