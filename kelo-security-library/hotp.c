/* HOTP one-time codes (RFC 4226); TOTP (RFC 6238) is HOTP with the time step as counter. */
#include "tsl_band.h"
#include "tsl_hash.h"

/* The four MAC bytes at the offset, read without indexing memory by the secret offset. */
static uint32_t truncate_at(const uint8_t* mac, unsigned offset) {
  uint32_t result = 0;
  for (unsigned candidate = 0; candidate < 16; candidate++) {
    uint32_t mask = (uint32_t)0 - (uint32_t)(((candidate ^ offset) - 1u) >> 31);
    result |= tsl_load_be32(mac + candidate) & mask;
  }
  return result;
}

tsl_result tsl_hotp(const uint8_t* key, size_t key_len, uint64_t counter, int32_t* code) {
  uint8_t moving_factor[8];
  uint8_t mac[TSL_SHA1_DIGEST_SIZE];
  tsl_store_be64(moving_factor, counter);
  tsl_hmac_sha1(key, key_len, moving_factor, sizeof moving_factor, mac, sizeof mac);
  uint32_t binary = truncate_at(mac, mac[19] & 0x0Fu) & 0x7FFFFFFFu;
  *code = (int32_t)(binary % 1000000u);
  tsl_secure_zero(mac, sizeof mac);
  return TSL_OK;
}
