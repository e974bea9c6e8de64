// Public-key validation, compression and decompression on both curves with fuzzed points.
// First byte: bit 0 picks the curve, bit 1 reads the rest as a 33-byte compressed key.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "tsl_ec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const tsl_curve* curve = tsl_ecc_curve_by_number(data[0] & 1);
  bool compressedInput = data[0] & 2;
  data++;
  size--;
  uint8_t pub[64] = {0}, comp[33] = {0}, back[64];
  if (compressedInput) {
    std::memcpy(comp, data, size < 33 ? size : 33);
    tsl_ecc_decompress(comp, pub, curve);
    static const uint8_t zero[64] = {0};
    if (std::memcmp(pub, zero, 64) == 0) return 0;  // refused
    // what decompression yields is a valid point that compresses back to the input
    if (!tsl_ecc_valid_public_key(pub, curve)) std::abort();
    uint8_t again[33];
    tsl_ecc_compress(pub, again, curve);
    if (std::memcmp(again, comp, 33) != 0) std::abort();
    return 0;
  }
  std::memcpy(pub, data, size < 64 ? size : 64);
  if (!tsl_ecc_valid_public_key(pub, curve)) return 0;
  tsl_ecc_compress(pub, comp, curve);
  tsl_ecc_decompress(comp, back, curve);
  if (std::memcmp(pub, back, 64) != 0) std::abort();
  return 0;
}
