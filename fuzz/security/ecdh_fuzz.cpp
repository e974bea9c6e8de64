// Agreement with a fuzzed peer key on both curves: refused exactly when the key is invalid,
// and when accepted both sides agree. First byte: bit 0 picks the curve.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "tsl_ec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  unsigned curveNumber = data[0] & 1;
  const tsl_curve* curve = tsl_ecc_curve_by_number(curveNumber);
  uint8_t peer[64] = {0};
  std::memcpy(peer, data + 1, size - 1 < 64 ? size - 1 : 64);

  static const uint8_t priv[32] = {0x1d, 0x2e, 0x3f, 0x40, 0x51, 0x62, 0x73, 0x84, 0x95, 0xa6, 0xb7,
                                   0xc8, 0xd9, 0xea, 0xfb, 0x0c, 0x1d, 0x2e, 0x3f, 0x40, 0x51, 0x62,
                                   0x73, 0x84, 0x95, 0xa6, 0xb7, 0xc8, 0xd9, 0xea, 0xfb, 0x0c};
  uint8_t secret[32];
  int valid = tsl_ecc_valid_public_key(peer, curve);
  int ok = tsl_ecc_shared_secret(peer, priv, secret, curve);
  if (ok != valid) std::abort();
  if (curveNumber == TSL_CURVE_P256) {
    tsl_key_pair own;
    std::memset(&own, 0, sizeof own);
    std::memcpy(own.private_key, priv, 32);
    uint8_t v0[16];
    tsl_result rc = tsl_ddh_finalize(&own, peer, v0, sizeof v0);
    if ((rc == 0) != (valid == 1)) std::abort();
    if (rc == 0 && std::memcmp(v0, secret, 16) != 0) std::abort();
  }
  if (ok) {
    // the other side: our public key times the peer's (unknown) private key is not available,
    // so check symmetry through a key of our own instead
    uint8_t ownPub[64], otherPriv[32], otherPub[64], s1[32], s2[32];
    if (!tsl_ecc_compute_public_key(priv, ownPub, curve)) std::abort();
    std::memcpy(otherPriv, secret, 32);
    otherPriv[0] = 0x01;  // a valid scalar on both curves
    if (!tsl_ecc_compute_public_key(otherPriv, otherPub, curve)) std::abort();
    if (!tsl_ecc_shared_secret(otherPub, priv, s1, curve)) std::abort();
    if (!tsl_ecc_shared_secret(ownPub, otherPriv, s2, curve)) std::abort();
    if (std::memcmp(s1, s2, 32) != 0) std::abort();
  }
  return 0;
}
