/* Transfer streams: keystream from an AES-ratchet generator keyed from K3, and a 32-byte tag over
 * the SHA-256 of the ciphertext. */
#include <string.h>

#include "bytes_internal.h"
#include "tsl_aes.h"
#include "tsl_hash.h"
#include "tsl_random.h"
#include "tsl_session.h"

tsl_result tsl_stream_init(tsl_stream* stream, tsl_session_keys* keys) {
  tsl_random_block(keys->k3, stream->stream_key);
  tsl_sha256_init(&stream->mac);
  stream->position = 0;
  tsl_secure_zero(stream->keystream, sizeof stream->keystream);
  return TSL_OK;
}

/* XORs data with the keystream, drawing a new block whenever the current one is used up
 * (position 0 before the first draw, 16 after the last byte of a block). */
static void apply_keystream(tsl_stream* stream, uint8_t* data, size_t len) {
  size_t done = 0;
  while (done < len) {
    if (stream->position == 0 || stream->position >= 16) {
      tsl_random_block(stream->stream_key, stream->keystream);
      stream->position = 0;
    }
    size_t take = 16u - stream->position;
    if (take > len - done) take = len - done;
    tsl_xor_n(data + done, stream->keystream + stream->position, take, data + done);
    stream->position = (uint8_t)(stream->position + take);
    done += take;
  }
}

tsl_result tsl_stream_encrypt(tsl_stream* stream, uint8_t* data, size_t len) {
  apply_keystream(stream, data, len);
  tsl_sha256_update(&stream->mac, data, len);
  return TSL_OK;
}

tsl_result tsl_stream_decrypt(tsl_stream* stream, uint8_t* data, size_t len) {
  tsl_sha256_update(&stream->mac, data, len);
  apply_keystream(stream, data, len);
  return TSL_OK;
}

tsl_result tsl_stream_finalize_mac(tsl_stream* stream, uint8_t* tag32) {
  uint8_t tag_key[16];
  uint8_t digest[32];
  tsl_random_block(stream->stream_key, tag_key);
  tsl_sha256_final(digest, &stream->mac);
  tsl_aes128_encrypt(tag_key, digest, tag32);
  tsl_aes128_encrypt(tag_key, digest + 16, tag32 + 16);
  tsl_secure_zero(tag_key, sizeof tag_key);
  tsl_secure_zero(digest, sizeof digest);
  /* The stream is finished: leave no key material behind in the caller's record. */
  tsl_secure_zero(stream->stream_key, sizeof stream->stream_key);
  tsl_secure_zero(stream->keystream, sizeof stream->keystream);
  stream->position = 0;
  return TSL_OK;
}

tsl_result tsl_stream_finalize_check_mac(tsl_stream* stream, const uint8_t* tag32) {
  uint8_t expected[TSL_STREAM_TAG_SIZE];
  tsl_stream_finalize_mac(stream, expected);
  return tsl_compare_wipe(expected, tag32, sizeof expected) != 0 ? TSL_ERR_MAC : TSL_OK;
}
