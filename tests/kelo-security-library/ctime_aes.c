/* Constant-time check of AES under valgrind's memcheck: keys and data are marked undefined, so any
 * branch or memory index that depends on them is reported (and fails the run). Covers the key
 * schedules of every size, block encryption and decryption, the one-shot AES-128 operations and
 * every block mode, on the portable core and, where the CPU has it, on AES-NI. */
#include <stdio.h>
#include <string.h>
#include <valgrind/memcheck.h>

#include "../../kelo-security-library/aes_internal.h"
#include "tsl_aes.h"

#define SECRET(p, n) VALGRIND_MAKE_MEM_UNDEFINED((p), (n))
#define PUBLIC(p, n) VALGRIND_MAKE_MEM_DEFINED((p), (n))

static void run(void)
{
    uint8_t key[32], data[96], out[96], mac[16], iv[16];
    for (int i = 0; i < 32; i++) key[i] = (uint8_t)(7 * i + 1);
    for (int i = 0; i < 96; i++) data[i] = (uint8_t)(13 * i + 5);
    memset(iv, 0x24, sizeof iv);
    SECRET(key, sizeof key);
    SECRET(data, sizeof data);

    for (size_t len = 16; len <= 32; len += 8) {
        tsl_aes_ctx enc, dec;
        tsl_aes_set_encrypt_key(key, len, &enc);
        tsl_aes_set_decrypt_key(key, len, &dec);
        /* The round word is public (it follows from the key length). */
        PUBLIC(&enc.round_word, sizeof enc.round_word);
        PUBLIC(&dec.round_word, sizeof dec.round_word);
        tsl_aes_encrypt_block(data, out, &enc);
        tsl_aes_decrypt_block(out, out + 16, &dec);
    }
    tsl_aes128_encrypt(key, data, out);
    tsl_aes128_decrypt(key, out, out + 16);
    tsl_aes_encrypt(key, data, out + 32);

    tsl_cbc_mac(key, data, 48, mac);
    tsl_cbc_mac(key, data, 41, mac);
    memcpy(out, data, sizeof data);
    tsl_cbc_encrypt(key, iv, out, 48);
    tsl_cbc_decrypt(key, iv, out, 48);
    tsl_ctr_crypt_short(key, data, 90, out);
    tsl_xor16(data, key, out);
    tsl_xor_n(data, out, 64, out);

    PUBLIC(out, sizeof out);
    PUBLIC(mac, sizeof mac);
    PUBLIC(key, sizeof key);
    PUBLIC(data, sizeof data);
}

int main(void)
{
    tsl_aes_select_core(TSL_AES_CORE_PORTABLE);
    run();
    if (tsl_aes_select_core(TSL_AES_CORE_NI) == 0)
        run();
    else
        printf("ctime_aes: no AES-NI on this CPU, portable core only\n");
    return 0;
}
