// OpenSSL as the reference for the elliptic-curve tests: P-256 and secp256k1 keys, ECDH and
// ECDSA on raw 32/64-byte big-endian strings, the formats of tsl_ec.h. Test-only.
#pragma once
// The EC_KEY calls are deprecated in OpenSSL 3 but remain the plainest oracle for raw keys.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/ecdh.h>
#include <openssl/ecdsa.h>
#include <openssl/obj_mac.h>

#include <array>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

#include "tsl_ec.h"

namespace kelo_test {

using Bytes = std::vector<uint8_t>;

struct EcOracle {
  explicit EcOracle(int curve) : nid(curve == 0 ? NID_X9_62_prime256v1 : NID_secp256k1) {
    group = EC_GROUP_new_by_curve_name(nid);
    ctx = BN_CTX_new();
    if (!group || !ctx) throw std::runtime_error("OpenSSL curve set-up failed");
  }
  ~EcOracle() {
    EC_GROUP_free(group);
    BN_CTX_free(ctx);
  }
  EcOracle(const EcOracle&) = delete;
  EcOracle& operator=(const EcOracle&) = delete;

  static Bytes bnTo32(const BIGNUM* bn) {
    Bytes out(32);
    if (BN_bn2binpad(bn, out.data(), 32) != 32) throw std::runtime_error("number too long");
    return out;
  }

  // The order n as 32 bytes.
  Bytes order() const { return bnTo32(EC_GROUP_get0_order(group)); }

  // The public key (x || y) of a private key, or empty when OpenSSL refuses it.
  Bytes publicKey(const Bytes& priv) const {
    BIGNUM* d = BN_bin2bn(priv.data(), int(priv.size()), nullptr);
    EC_POINT* q = EC_POINT_new(group);
    Bytes out;
    if (EC_POINT_mul(group, q, d, nullptr, nullptr, ctx) == 1 && !EC_POINT_is_at_infinity(group, q)) {
      out = pointBytes(q);
    }
    EC_POINT_free(q);
    BN_free(d);
    return out;
  }

  Bytes pointBytes(const EC_POINT* q) const {
    uint8_t buf[65];
    if (EC_POINT_point2oct(group, q, POINT_CONVERSION_UNCOMPRESSED, buf, sizeof buf, ctx) != 65)
      throw std::runtime_error("point encoding failed");
    return Bytes(buf + 1, buf + 65);
  }

  EC_KEY* key(const Bytes* priv, const Bytes* pub) const {
    EC_KEY* k = EC_KEY_new_by_curve_name(nid);
    if (priv) {
      BIGNUM* d = BN_bin2bn(priv->data(), int(priv->size()), nullptr);
      EC_KEY_set_private_key(k, d);
      BN_free(d);
    }
    if (pub) {
      uint8_t buf[65] = {4};
      std::copy(pub->begin(), pub->end(), buf + 1);
      EC_POINT* q = EC_POINT_new(group);
      if (EC_POINT_oct2point(group, q, buf, sizeof buf, ctx) != 1 || EC_KEY_set_public_key(k, q) != 1) {
        EC_POINT_free(q);
        EC_KEY_free(k);
        return nullptr;
      }
      EC_POINT_free(q);
    }
    return k;
  }

  // x-coordinate of priv * peer, or empty.
  Bytes sharedSecret(const Bytes& priv, const Bytes& peerPub) const {
    EC_KEY* own = key(&priv, nullptr);
    EC_KEY* peer = key(nullptr, &peerPub);
    Bytes out;
    if (own && peer) {
      uint8_t buf[32];
      if (ECDH_compute_key(buf, sizeof buf, EC_KEY_get0_public_key(peer), own, nullptr) == 32)
        out.assign(buf, buf + 32);
    }
    EC_KEY_free(own);
    EC_KEY_free(peer);
    return out;
  }

  // r || s over a 32-byte hash.
  Bytes sign(const Bytes& priv, const Bytes& hash) const {
    EC_KEY* k = key(&priv, nullptr);
    ECDSA_SIG* sig = ECDSA_do_sign(hash.data(), int(hash.size()), k);
    EC_KEY_free(k);
    if (!sig) throw std::runtime_error("OpenSSL signing failed");
    const BIGNUM *r, *s;
    ECDSA_SIG_get0(sig, &r, &s);
    Bytes out = bnTo32(r);
    Bytes sb = bnTo32(s);
    out.insert(out.end(), sb.begin(), sb.end());
    ECDSA_SIG_free(sig);
    return out;
  }

  bool verify(const Bytes& pub, const Bytes& hash, const Bytes& rs) const {
    EC_KEY* k = key(nullptr, &pub);
    if (!k) return false;
    ECDSA_SIG* sig = ECDSA_SIG_new();
    ECDSA_SIG_set0(sig, BN_bin2bn(rs.data(), 32, nullptr), BN_bin2bn(rs.data() + 32, 32, nullptr));
    int ok = ECDSA_do_verify(hash.data(), int(hash.size()), sig, k);
    ECDSA_SIG_free(sig);
    EC_KEY_free(k);
    return ok == 1;
  }

  int nid;
  EC_GROUP* group = nullptr;
  BN_CTX* ctx = nullptr;
};

}  // namespace kelo_test

#pragma GCC diagnostic pop
