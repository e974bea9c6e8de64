/* The AES-128 ratchet generator and its operating-system seed. */
#include <errno.h>
#include <string.h>
#include <sys/random.h>

#include "random_internal.h"
#include "tsl_aes.h"
#include "tsl_hash.h"
#include "tsl_random.h"

/* Produces random blocks from a 16-byte key that is replaced at every draw, and seeds that key
   from the operating system. A draw encrypts this constant for the output and a zero block for the
   next key, both under the current key. Longer fills, nonces and the initial keys are all built
   from such draws, so tsl_init has to succeed first. */
const uint8_t tsl_generator_constant[16] = {0x3c, 0x9e, 0x71, 0xd4, 0x0b, 0x58, 0xa2, 0xe6,
                                            0x17, 0xf3, 0x4d, 0x8a, 0xc5, 0x62, 0xb9, 0x2f};

const uint8_t tsl_zero_block[16];

tsl_result tsl_random_block(uint8_t* key16, uint8_t* out16) {
  uint8_t block[16], next[16];
  /* A valid 16-byte key cannot make AES fail. */
  (void)tsl_aes128_encrypt(key16, tsl_generator_constant, block);
  (void)tsl_aes128_encrypt(key16, tsl_zero_block, next);
  /* The key is overwritten only after both encryptions have used the old one; afterwards the old
     key, and with it the earlier output, cannot be worked out from the new one. */
  memcpy(key16, next, 16);
  memcpy(out16, block, 16);
  tsl_memzero_indirect(block, sizeof block);
  tsl_memzero_indirect(next, sizeof next);
  return TSL_OK;
}

tsl_result tsl_random_fill(uint8_t* key16, uint8_t* buf, size_t n) {
  /* For n = 40 this gives two whole blocks and a rest of 8, so three draws are made and half of
     the last is discarded. */
  size_t whole = n / 16, rest = n % 16;
  for (size_t i = 0; i < whole; i++) tsl_random_block(key16, buf + 16 * i);
  if (rest) {
    uint8_t block[16];
    tsl_random_block(key16, block);
    memcpy(buf + 16 * whole, block, rest);
    tsl_memzero_indirect(block, sizeof block);
  }
  return TSL_OK;
}

tsl_result tsl_new_nonce(tsl_state* st, uint8_t* nonce16) {
  tsl_random_block(st->generator_key, nonce16);
  /* The set bit guarantees that the nonce is never all zero. */
  nonce16[0] |= 1;
  return TSL_OK;
}

tsl_result tsl_zero16(uint8_t* buf16) {
  memset(buf16, 0, 16);
  return TSL_OK;
}

static tsl_os_random_source_fn os_source;

tsl_os_random_source_fn tsl_os_random_set_source_for_testing(tsl_os_random_source_fn source) {
  tsl_os_random_source_fn previous = os_source;
  os_source = source;
  return previous;
}

static int getrandom_fill(uint8_t* buf, size_t n) {
  /* getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop goes
     on until n reaches zero. */
  while (n) {
    ssize_t got = getrandom(buf, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    buf += got;
    n -= (size_t)got;
  }
  return 0;
}

tsl_result tsl_os_random(size_t n, uint8_t* buf) {
  int failed = os_source ? os_source(buf, n) : getrandom_fill(buf, n);
  return failed ? TSL_ERR_OS_RANDOM : TSL_OK;
}

tsl_result tsl_os_random_open(void) {
  return TSL_OK;
}

tsl_result tsl_init(tsl_state* st) {
  (void)tsl_os_random_open();
  tsl_result result = tsl_os_random(sizeof st->generator_key, st->generator_key);
  if (result != TSL_OK) {
    /* A partial seed is no seed: leave the key in a plain known state and draw nothing. */
    tsl_memzero_indirect(st->generator_key, sizeof st->generator_key);
  } else if (st->generate_keys) {
    /* The order of the draws decides which key gets which block, so changing it changes every key
       derived from a known seed. */
    tsl_random_block(st->generator_key, st->master_key);
    tsl_random_block(st->generator_key, st->client_key_root);
    tsl_random_block(st->generator_key, st->spare_key_b);
    tsl_random_block(st->generator_key, st->spare_key_a);
    st->keys_locked = 0;
  }
  /* These pointers refer to the structure itself and are set even on failure; a copy of it made
     elsewhere would still point into this one. */
  st->generator_key_ptr = st->generator_key;
  st->client_key_root_ptr = st->client_key_root;
  st->tail_area_ptr = st->tail_area;
  st->tail_flag_ptr = &st->tail_flag;
  return result;
}
