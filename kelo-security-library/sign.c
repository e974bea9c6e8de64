/* ECDSA over SHA-256 on P-256 (curve 0) and secp256k1 (curve 1). */
#include <string.h>

#include "tsl_band.h"
#include "tsl_ec.h"
#include "tsl_hash.h"

/* Signs and verifies 32-byte SHA-256 digests, with message variants that hash first and then call
   the digest ones. The general functions look the curve up by number and refuse an unknown one
   before any curve arithmetic. The P-256 wrappers fix that number, while the nonce signer goes to
   the P-256 curve directly. Results come back as codes, with separate ones for an unknown curve
   and a failed verification. */
tsl_result tsl_sign_hash(unsigned curve, const tsl_key_pair* own, const uint8_t* hash32, uint8_t* signature64,
                         uint8_t* generator_key16) {
  const tsl_curve* c = tsl_ecc_curve_by_number(curve);
  if (c == NULL) return TSL_ERR_SIGN;
  /* The generator is current for this call only: no pointer to it outlives the signature. */
  if (!tsl_ecc_sign_with_generator(generator_key16, own->private_key, hash32, TSL_DIGEST_SIZE, signature64,
                                   c))
    return TSL_ERR_SIGN;
  return TSL_OK;
}

tsl_result tsl_sign(unsigned curve, const tsl_key_pair* own, const uint8_t* message, size_t len,
                    uint8_t* signature64, uint8_t* generator_key16) {
  uint8_t hash[TSL_DIGEST_SIZE];
  tsl_sha256(message, len, hash);
  return tsl_sign_hash(curve, own, hash, signature64, generator_key16);
}

/* Signs the digest of 48 bytes, the 16-byte nonce followed by the 32-byte value. A verifier must
   join them in the same order. */
tsl_result tsl_sign_nonce_and_hash(const uint8_t* private_key32, const uint8_t* nonce16,
                                   const uint8_t* value32, uint8_t* signature64) {
  uint8_t message[16 + 32];
  uint8_t hash[TSL_DIGEST_SIZE];
  memcpy(message, nonce16, 16);
  memcpy(message + 16, value32, 32);
  tsl_sha256(message, sizeof message, hash);
  /* The joined copy is no longer needed once hashed, so it is wiped before signing, whatever the
     outcome of that call. */
  tsl_secure_zero(message, sizeof message);
  int ok = tsl_ecc_sign(private_key32, hash, sizeof hash, signature64, tsl_curve_p256());
  return ok ? TSL_OK : TSL_ERR_SCRYPT;
}

tsl_result tsl_verify_hash(unsigned curve, const uint8_t* public_key64, const uint8_t* signature64,
                           const uint8_t* hash32) {
  const tsl_curve* c = tsl_ecc_curve_by_number(curve);
  if (c == NULL) return TSL_ERR_VERIFY_CURVE;
  return tsl_ecc_verify(public_key64, hash32, TSL_DIGEST_SIZE, signature64, c) ? TSL_OK : TSL_ERR_SIGNATURE;
}

tsl_result tsl_verify(unsigned curve, const uint8_t* public_key64, const uint8_t* signature64,
                      const uint8_t* message, size_t len) {
  uint8_t hash[TSL_DIGEST_SIZE];
  tsl_sha256(message, len, hash);
  return tsl_verify_hash(curve, public_key64, signature64, hash);
}

/* Accepts only flag 0; another value gives the same error as an unknown curve, before the
   signature is looked at. */
tsl_result tsl_verify_hash_p256(unsigned flag, const uint8_t* public_key64, const uint8_t* signature64,
                                const uint8_t* hash32) {
  if (flag != 0) return TSL_ERR_VERIFY_CURVE;
  return tsl_verify_hash(TSL_CURVE_P256, public_key64, signature64, hash32);
}

tsl_result tsl_verify_p256(const uint8_t* public_key64, const uint8_t* signature64, const uint8_t* message,
                           size_t len) {
  return tsl_verify(TSL_CURVE_P256, public_key64, signature64, message, len);
}
