// Independent references for the emulator tests, computed with OpenSSL.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <vector>

namespace emu_test {

// One AES-128 block encryption (ECB, no padding).
inline std::vector<uint8_t> openssl_aes128(const uint8_t* key, const uint8_t* block) {
  std::vector<uint8_t> out(32);
  int n = 0;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key, nullptr);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_EncryptUpdate(ctx, out.data(), &n, block, 16);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(16);
  return out;
}

}  // namespace emu_test
