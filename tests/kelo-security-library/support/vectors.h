// Shared helpers of the security tests: hex text, and loaders for the public test-vector files.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace kelo_test {

std::vector<uint8_t> fromHex(const std::string& hex);
std::string toHex(const uint8_t* data, size_t len);
inline std::string toHex(const std::vector<uint8_t>& v) { return toHex(v.data(), v.size()); }

}  // namespace kelo_test
