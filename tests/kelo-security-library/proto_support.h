// Host and band records for the protocol tests, with known keys so that every run is the same.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "tsl_random.h"
#include "tsl_types.h"

namespace proto_support {

using Bytes = std::vector<uint8_t>;

inline void fill(uint8_t* p, size_t n, uint8_t start, uint8_t step = 1) {
  for (size_t i = 0; i < n; ++i) p[i] = uint8_t(start + step * i);
}

inline Bytes pattern(size_t n, uint8_t start, uint8_t step = 1) {
  Bytes b(n);
  fill(b.data(), n, start, step);
  return b;
}

// A host handle's state: initialised, then given a known generator key.
struct Host {
  tsl_state state{};
  explicit Host(uint8_t seed) {
    tsl_init(&state);
    fill(state.generator_key, 16, seed, 3);
  }
};

// A band's key store as a new band has it: fresh keys, generate_keys cleared after tsl_init; then
// known generator, master, current and client keys.
struct Band {
  tsl_band_key_store ks{};
  explicit Band(uint8_t seed) {
    ks.state.generate_keys = 1;
    tsl_init(&ks.state);
    ks.state.generate_keys = 0;
    fill(ks.state.generator_key, 16, seed, 5);
    fill(ks.state.master_key, 16, uint8_t(seed + 0x40), 7);
    fill(ks.state.current_key, 16, uint8_t(seed + 0x80), 11);
    fill(ks.state.client_key_root, 16, uint8_t(seed + 0xc0), 13);
  }
};

}  // namespace proto_support
