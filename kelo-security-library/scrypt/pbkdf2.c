/* PBKDF2 (RFC 8018) with HMAC-SHA256. */
#include <assert.h>
#include <stdint.h>
#include <string.h>

#include "tsl_hash.h"
#include "tsl_scrypt.h"

void tsl_pbkdf2_sha256(const uint8_t *password, size_t password_len, const uint8_t *salt,
                       size_t salt_len, uint64_t c, uint8_t *out, size_t out_len)
{
    size_t dkLen = out_len;
    assert((dkLen + 31) / 32 <= (size_t)(UINT32_MAX));

    tsl_hmac_sha256_ctx keyed, salted, work;
    uint8_t index[4], u[32], t[32];

    /* Key the HMAC once; every block starts from a copy of it, or of it after the salt. */
    tsl_hmac_sha256_init(&keyed, password, password_len);
    salted = keyed;
    tsl_hmac_sha256_update(&salted, salt, salt_len);

    for (size_t done = 0, i = 1; done < dkLen; i++) {
        tsl_store_be32(index, (uint32_t)i);
        work = salted;
        tsl_hmac_sha256_update(&work, index, sizeof index);
        tsl_hmac_sha256_final(&work, u, sizeof u);
        memcpy(t, u, sizeof t);
        for (uint64_t j = 2; j <= c; j++) {
            work = keyed;
            tsl_hmac_sha256_update(&work, u, sizeof u);
            tsl_hmac_sha256_final(&work, u, sizeof u);
            for (int k = 0; k < 32; k++) t[k] ^= u[k];
        }
        size_t take = dkLen - done < 32 ? dkLen - done : 32;
        memcpy(out + done, t, take);
        done += take;
    }

    tsl_memzero_indirect(&keyed, sizeof keyed);
    tsl_memzero_indirect(&salted, sizeof salted);
    tsl_memzero_indirect(&work, sizeof work);
    tsl_memzero_indirect(u, sizeof u);
    tsl_memzero_indirect(t, sizeof t);
}
