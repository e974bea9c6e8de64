// OpenSSL as an independent reference for the protocol tests: AES blocks, CBC-MAC, SHA-256, HMAC,
// HKDF, ECDH and ECDSA, written straight from the published algorithms.
#pragma once

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/param_build.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace proto_oracle {

using Bytes = std::vector<uint8_t>;

// Throws on failure, so a test ends with the name of the failing OpenSSL step instead of comparing
// a half-filled buffer.
inline void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("OpenSSL: ") + what);
}

inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline Bytes bytes(const uint8_t* p, size_t n) {
  return Bytes(p, p + n);
}

// Shared AES-128 core of aes and aesDec. Padding is switched off, so the output is as long as the
// input and the input must be whole 16-byte blocks; a 20-byte input makes the final step fail and
// throws.
inline Bytes aesEcb(const uint8_t* key16, const Bytes& in, bool encrypt = true) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  check(ctx && EVP_CipherInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key16, nullptr, encrypt ? 1 : 0) == 1,
        "cipher init");
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  // EVP may ask for up to one block more than the input, hence the spare 16 bytes. The resize
  // below trims to what was written: one block in gives len 16, fin 0 and 16 bytes out.
  Bytes out(in.size() + 16);
  int len = 0, fin = 0;
  check(EVP_CipherUpdate(ctx, out.data(), &len, in.data(), int(in.size())) == 1, "cipher update");
  check(EVP_CipherFinal_ex(ctx, out.data() + len, &fin) == 1, "cipher final");
  EVP_CIPHER_CTX_free(ctx);
  out.resize(size_t(len + fin));
  return out;
}

inline Bytes aes(const uint8_t* key16, const Bytes& block) {
  return aesEcb(key16, block, true);
}
inline Bytes aes(const Bytes& key16, const Bytes& block) {
  return aesEcb(key16.data(), block, true);
}
inline Bytes aesDec(const Bytes& key16, const Bytes& block) {
  return aesEcb(key16.data(), block, false);
}

// CBC-MAC with a zero IV over whole blocks: the last block of AES-CBC encryption.
inline Bytes cbcMac(const Bytes& key16, const Bytes& msg) {
  // x is both the zero IV and the running chain value. A 32-byte message gives AES(AES(m0) ^ m1),
  // an empty one returns 16 zero bytes, and trailing bytes short of a block are left out.
  Bytes x(16, 0);
  for (size_t off = 0; off + 16 <= msg.size(); off += 16) {
    for (int i = 0; i < 16; ++i) x[i] ^= msg[off + i];
    x = aes(key16, x);
  }
  return x;
}

inline Bytes sha256(const Bytes& msg) {
  Bytes out(32);
  unsigned len = 0;
  check(EVP_Digest(msg.data(), msg.size(), out.data(), &len, EVP_sha256(), nullptr) == 1, "digest");
  return out;
}

inline Bytes hmacSha256(const Bytes& key, const Bytes& msg) {
  Bytes out(32);
  unsigned len = 0;
  check(HMAC(EVP_sha256(), key.data(), int(key.size()), msg.data(), msg.size(), out.data(), &len) != nullptr,
        "hmac");
  return out;
}

// Extract and expand in one derive call. No info string is set, so the expand step runs with empty
// info. Note the argument order: input key first, then salt.
inline Bytes hkdfSha256(const Bytes& ikm, const Bytes& salt, size_t outLen) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
  check(ctx && EVP_PKEY_derive_init(ctx) == 1, "hkdf init");
  check(EVP_PKEY_CTX_set_hkdf_md(ctx, EVP_sha256()) == 1, "hkdf md");
  check(EVP_PKEY_CTX_set1_hkdf_salt(ctx, salt.data(), int(salt.size())) == 1, "hkdf salt");
  check(EVP_PKEY_CTX_set1_hkdf_key(ctx, ikm.data(), int(ikm.size())) == 1, "hkdf key");
  Bytes out(outLen);
  // len goes in as the capacity and comes back as the bytes written, so the check also catches a
  // short result.
  size_t len = outLen;
  check(EVP_PKEY_derive(ctx, out.data(), &len) == 1 && len == outLen, "hkdf derive");
  EVP_PKEY_CTX_free(ctx);
  return out;
}

// 0 selects P-256; every other value selects secp256k1.
inline const char* groupName(unsigned curve) {
  return curve == 0 ? "prime256v1" : "secp256k1";
}

// An EVP_PKEY from our 64-byte public key (and a 32-byte private key, when given).
inline EVP_PKEY* ecKey(unsigned curve, const uint8_t* pub64, const uint8_t* priv32 = nullptr) {
  uint8_t point[65];
  // 0x04 marks an uncompressed point: 1 + 32 bytes of x + 32 bytes of y = 65.
  point[0] = 0x04;
  std::memcpy(point + 1, pub64, 64);
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  BIGNUM* d = priv32 ? BN_bin2bn(priv32, 32, nullptr) : nullptr;
  check(OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, groupName(curve), 0) == 1, "group");
  check(OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point) == 1, "pub");
  if (d) check(OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PRIV_KEY, d) == 1, "priv");
  // The builder keeps pointers to the point and to d until this call copies them into params, so
  // both must still be alive here.
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  EVP_PKEY* key = nullptr;
  check(ctx && EVP_PKEY_fromdata_init(ctx) == 1, "fromdata init");
  check(EVP_PKEY_fromdata(ctx, &key, priv32 ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params) == 1,
        "fromdata");
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  // Wipes the private value before freeing it, and accepts null for the public-only case.
  BN_clear_free(d);
  return key;
}

// x-coordinate of own private key times the peer's point, 32 bytes.
inline Bytes ecdh(const uint8_t* ownPub64, const uint8_t* ownPriv32, const uint8_t* peerPub64) {
  EVP_PKEY* own = ecKey(0, ownPub64, ownPriv32);
  EVP_PKEY* peer = ecKey(0, peerPub64);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(own, nullptr);
  check(ctx && EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_derive_set_peer(ctx, peer) == 1, "derive init");
  Bytes out(32);
  size_t len = out.size();
  // An EC derive returns x at full field width with leading zeros kept, so 32 is the one
  // acceptable length.
  check(EVP_PKEY_derive(ctx, out.data(), &len) == 1 && len == 32, "derive");
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(peer);
  EVP_PKEY_free(own);
  return out;
}

// ECDSA over SHA-256 of msg; the signature as r || s, 32 bytes each.
inline bool ecdsaVerify(unsigned curve, const uint8_t* pub64, const uint8_t* sig64, const Bytes& msg) {
  ECDSA_SIG* sig = ECDSA_SIG_new();
  // set0 hands both numbers over to sig, so freeing sig frees them too.
  ECDSA_SIG_set0(sig, BN_bin2bn(sig64, 32, nullptr), BN_bin2bn(sig64 + 32, 32, nullptr));
  // Starting from null makes i2d allocate the buffer, which is why it is released with
  // OPENSSL_free.
  unsigned char* der = nullptr;
  int derLen = i2d_ECDSA_SIG(sig, &der);
  ECDSA_SIG_free(sig);
  EVP_PKEY* key = ecKey(curve, pub64);
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  check(EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, key) == 1, "verify init");
  int rc = EVP_DigestVerify(md, der, size_t(derLen), msg.data(), msg.size());
  EVP_MD_CTX_free(md);
  EVP_PKEY_free(key);
  OPENSSL_free(der);
  return rc == 1;
}

// pub holds x then y, priv the scalar, each number 32 bytes big-endian. This is the layout ecKey
// takes.
struct EcPair {
  std::array<uint8_t, 64> pub{};
  std::array<uint8_t, 32> priv{};
};

inline EcPair ecGenerate(unsigned curve) {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", groupName(curve));
  check(key != nullptr, "keygen");
  BIGNUM *x = nullptr, *y = nullptr, *d = nullptr;
  check(EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_EC_PUB_X, &x) == 1, "x");
  check(EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_EC_PUB_Y, &y) == 1, "y");
  check(EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_PRIV_KEY, &d) == 1, "d");
  EcPair p;
  // binpad fills with zeros on the left, so a 31-byte x still ends at byte 31 and y still starts
  // at byte 32.
  BN_bn2binpad(x, p.pub.data(), 32);
  BN_bn2binpad(y, p.pub.data() + 32, 32);
  BN_bn2binpad(d, p.priv.data(), 32);
  BN_free(x);
  BN_free(y);
  BN_clear_free(d);
  EVP_PKEY_free(key);
  return p;
}

inline std::array<uint8_t, 64> ecdsaSign(unsigned curve, const EcPair& pair, const Bytes& msg) {
  EVP_PKEY* key = ecKey(curve, pair.pub.data(), pair.priv.data());
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  check(EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, key) == 1, "sign init");
  size_t derLen = 0;
  // The first call reports the largest possible DER size. The second sets derLen to the real one,
  // which can be smaller, and the parser below must use that value.
  check(EVP_DigestSign(md, nullptr, &derLen, msg.data(), msg.size()) == 1, "sign size");
  Bytes der(derLen);
  check(EVP_DigestSign(md, der.data(), &derLen, msg.data(), msg.size()) == 1, "sign");
  // d2i moves the pointer it is given, so it works on a separate variable.
  const unsigned char* p = der.data();
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, long(derLen));
  std::array<uint8_t, 64> out{};
  // r and s still belong to sig and have to be copied out before it is freed.
  BN_bn2binpad(ECDSA_SIG_get0_r(sig), out.data(), 32);
  BN_bn2binpad(ECDSA_SIG_get0_s(sig), out.data() + 32, 32);
  ECDSA_SIG_free(sig);
  EVP_MD_CTX_free(md);
  EVP_PKEY_free(key);
  return out;
}

}  // namespace proto_oracle
