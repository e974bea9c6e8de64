// Verification with fuzzed key, hash and signature on both curves. First byte: bit 0 picks the
// curve, bit 1 uses a fixed valid key instead of a fuzzed one (so the arithmetic is reached),
// bit 2 also signs the fuzzed hash with that key and requires the signature to verify.
// Then 64 bytes of signature, 64 of key unless bit 1, and the rest as the hash.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "tsl_ec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 65) return 0;
  uint8_t mode = data[0];
  const tsl_curve* curve = tsl_ecc_curve_by_number(mode & 1);
  const uint8_t* sig = data + 1;
  data += 65;
  size -= 65;

  static const uint8_t priv[32] = {0x7f, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a,
                                   0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x10, 0x11, 0x12, 0x13, 0x14, 0x15,
                                   0x16, 0x17, 0x18, 0x19, 0x1a, 0x1b, 0x1c, 0x1d, 0x1e, 0x1f};
  uint8_t pub[64];
  if (mode & 2) {
    if (!tsl_ecc_compute_public_key(priv, pub, curve)) std::abort();
  } else {
    if (size < 64) return 0;
    std::memcpy(pub, data, 64);
    data += 64;
    size -= 64;
  }
  int got = tsl_ecc_verify(pub, data, unsigned(size), sig, curve);
  if (got && !tsl_ecc_valid_public_key(pub, curve)) std::abort();
  if ((mode & 6) == 6 && size > 0) {
    uint8_t own[64], generator[16] = {0x42};
    if (!tsl_ecc_sign_with_generator(generator, priv, data, unsigned(size), own, curve)) std::abort();
    if (tsl_ecc_verify(pub, data, unsigned(size), own, curve) != 1) std::abort();
  }
  return 0;
}
