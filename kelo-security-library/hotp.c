/* HOTP one-time codes (RFC 4226); TOTP (RFC 6238) is HOTP with the time step as counter. */
#include "tsl_band.h"

#include "tsl_hash.h"

tsl_result tsl_hotp(const uint8_t *key, size_t key_len, uint64_t counter, int32_t *code)
{
    uint8_t moving_factor[8];
    uint8_t mac[TSL_SHA1_DIGEST_SIZE];
    tsl_store_be64(moving_factor, counter);
    tsl_hmac_sha1(key, key_len, moving_factor, sizeof moving_factor, mac, sizeof mac);
    unsigned offset = mac[19] & 0x0Fu;
    uint32_t binary = tsl_load_be32(mac + offset) & 0x7FFFFFFFu;
    *code = (int32_t)(binary % 1000000u);
    tsl_secure_zero(mac, sizeof mac);
    return TSL_OK;
}
