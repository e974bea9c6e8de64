// Independent references for tests: OpenSSL's SHA-256 and HMAC-SHA256, oathtool's TOTP, and hex
// texts of byte strings.
#pragma once

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace kelo_test {

using Bytes = std::vector<uint8_t>;

inline std::string toHex(const Bytes& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string hex;
  for (uint8_t v : bytes) hex += std::string{digits[v >> 4], digits[v & 15]};
  return hex;
}

// The bytes of a hex text of either case; nothing when it is not one.
inline std::optional<Bytes> fromHex(const std::string& hex) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (hex.size() % 2 != 0) return std::nullopt;
  Bytes out;
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int high = nibble(hex[i]), low = nibble(hex[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    out.push_back(static_cast<uint8_t>(high << 4 | low));
  }
  return out;
}

inline Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

inline Bytes sha256(const Bytes& data) {
  Bytes out(32);
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &length, EVP_sha256(), nullptr);
  return out;
}

inline Bytes hmacSha256(const Bytes& key, const Bytes& data) {
  Bytes out(32);
  unsigned int length = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(), &length);
  return out;
}

// oathtool's TOTP (SHA-1, 30 s, 6 digits) of a secret at a given time; -1 when it did not run.
inline int64_t oathtoolTotp(const Bytes& secret, int64_t at) {
  const std::string command = "oathtool --totp -N @" + std::to_string(at) + " " + toHex(secret) + " 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return -1;
  char line[32] = {};
  const bool read = std::fgets(line, sizeof line, pipe) != nullptr;
  const int status = pclose(pipe);
  return read && status == 0 ? std::atoll(line) : -1;
}

}  // namespace kelo_test
