/* Packet protection: counter mode under K1, the version-0 and version-2 packet MACs under K2, and
 * the sensor-stream blocks under K4. */
#include <string.h>

#include "tsl_aes.h"
#include "tsl_hash.h"
#include "tsl_session.h"

/* Encrypts packets in place and appends a MAC over the ciphertext, or checks that MAC and then
   decrypts. The public packet calls differ in MAC length alone, which also selects the MAC
   construction. Both directions share keys->counter: it supplies the counter block for each 16
   bytes and its value before the packet goes into the MAC, so sender and receiver must process the
   same packets in the same order. Stream blocks bypass the counter and are decrypted singly under
   their own key. */
tsl_result tsl_ctr_crypt(tsl_session_keys* keys, uint8_t* data, size_t len) {
  tsl_aes_ctx schedule;
  uint8_t counter_block[16] = {0};
  uint8_t keystream[16];
  tsl_aes_set_encrypt_key(keys->k1, 16, &schedule);
  for (size_t off = 0; off + 16 <= len; off += 16) {
    tsl_store_le32(counter_block, keys->counter);
    keys->counter++;
    tsl_aes_encrypt_block(counter_block, keystream, &schedule);
    tsl_xor(data + off, keystream, data + off, 16);
  }
  tsl_secure_zero(&schedule, sizeof schedule);
  tsl_secure_zero(keystream, sizeof keystream);
  return TSL_OK;
}

tsl_result tsl_packet_mac(const uint8_t* k2_16, const uint8_t* data, size_t len, uint32_t counter,
                          uint8_t* out32) {
  uint8_t pad[16];
  uint8_t counter_bytes[4];
  /* The result is SHA-256(SHA-256(counter || pad1 || data) || pad2) with its bytes reversed, the
     counter being four little-endian bytes. */
  uint8_t inner[32];
  uint8_t outer[32];
  tsl_sha256_ctx ctx;

  /* Not HMAC: 16-byte pads, 0x5c inside and 0x36 outside, counter before the key. The band
   * computes exactly this. */
  tsl_store_le32(counter_bytes, counter);
  for (int i = 0; i < 16; i++) pad[i] = (uint8_t)(k2_16[i] ^ 0x5c);
  tsl_sha256_init(&ctx);
  tsl_sha256_update(&ctx, counter_bytes, sizeof counter_bytes);
  tsl_sha256_update(&ctx, pad, sizeof pad);
  tsl_sha256_update(&ctx, data, len);
  tsl_sha256_final(inner, &ctx);

  for (int i = 0; i < 16; i++) pad[i] = (uint8_t)(k2_16[i] ^ 0x36);
  tsl_sha256_init(&ctx);
  tsl_sha256_update(&ctx, inner, sizeof inner);
  tsl_sha256_update(&ctx, pad, sizeof pad);
  tsl_sha256_final(outer, &ctx);

  /* Reversal comes before any truncation, so a shortened MAC starts with the last digest byte,
     outer[31]. */
  for (int i = 0; i < 32; i++) out32[i] = outer[31 - i];
  tsl_secure_zero(pad, sizeof pad);
  tsl_secure_zero(inner, sizeof inner);
  tsl_secure_zero(outer, sizeof outer);
  return TSL_OK;
}

/* Standard HMAC-SHA256 over counter || data, cut to its first 16 bytes, which are not reversed as
   they are in tsl_packet_mac. */
tsl_result tsl_packet_mac_v2(const uint8_t* k2_16, const uint8_t* data, size_t len, uint32_t counter,
                             uint8_t* out16) {
  tsl_hmac_sha256_ctx ctx;
  uint8_t counter_bytes[4];
  tsl_store_le32(counter_bytes, counter);
  tsl_hmac_sha256_init(&ctx, k2_16, 16);
  tsl_hmac_sha256_update(&ctx, counter_bytes, sizeof counter_bytes);
  tsl_hmac_sha256_update(&ctx, data, len);
  tsl_hmac_sha256_final(&ctx, out16, 16);
  tsl_hmac_sha256_clear(&ctx);
  return TSL_OK;
}

/* The MAC bytes a packet of either version carries. */
static void packet_mac_bytes(const uint8_t* k2_16, const uint8_t* data, size_t len, uint32_t counter,
                             size_t mac_len, uint8_t* out) {
  /* Sized for the longer result: tsl_packet_mac writes 32 bytes, tsl_packet_mac_v2 writes 16, and
     mac_len of them are passed on. */
  uint8_t full[32];
  if (mac_len == TSL_PACKET_MAC_SIZE)
    tsl_packet_mac(k2_16, data, len, counter, full);
  else
    tsl_packet_mac_v2(k2_16, data, len, counter, full);
  memcpy(out, full, mac_len);
  tsl_secure_zero(full, sizeof full);
}

static tsl_result encrypt_and_mac(tsl_session_keys* keys, uint8_t* buffer, size_t len, size_t capacity,
                                  size_t mac_len) {
  /* A partial block would leave in plaintext; a short buffer would take the MAC past its end. */
  if (len % 16 != 0 || capacity < mac_len || len > capacity - mac_len) return TSL_ERR_MAC;
  /* Saved before encryption, which advances the counter once per block. With counter 5 and 32
     bytes, the blocks use 5 and 6, the MAC uses 5, and the next packet starts at 7. */
  uint32_t counter = keys->counter;
  tsl_ctr_crypt(keys, buffer, len);
  packet_mac_bytes(keys->k2, buffer, len, counter, mac_len, buffer + len);
  return TSL_OK;
}

/* Verifies before decrypting, so on a mismatch the buffer and the counter stay as they were and a
   later valid packet can still be accepted. */
static tsl_result check_and_decrypt(tsl_session_keys* keys, uint8_t* buffer, size_t total, size_t mac_len) {
  /* The first test keeps total - mac_len from wrapping around; the second refuses a body that
     counter mode would leave partly encrypted. */
  if (total < mac_len || (total - mac_len) % 16 != 0) return TSL_ERR_MAC;
  size_t body = total - mac_len;
  uint8_t expected[16];
  packet_mac_bytes(keys->k2, buffer, body, keys->counter, mac_len, expected);
  uint8_t diff = tsl_compare(expected, buffer + body, mac_len);
  tsl_secure_zero(expected, sizeof expected);
  if (diff != 0) return TSL_ERR_MAC;
  /* Decryption is the same XOR as encryption and moves the counter on by the same number of
     blocks, which keeps both ends aligned. */
  tsl_ctr_crypt(keys, buffer, body);
  return TSL_OK;
}

tsl_result tsl_encryptnmac(tsl_session_keys* keys, uint8_t* buffer, size_t len, size_t capacity) {
  return encrypt_and_mac(keys, buffer, len, capacity, TSL_PACKET_MAC_SIZE);
}

tsl_result tsl_encryptnmac_v2(tsl_session_keys* keys, uint8_t* buffer, size_t len, size_t capacity) {
  return encrypt_and_mac(keys, buffer, len, capacity, TSL_PACKET_MAC_V2_SIZE);
}

tsl_result tsl_decrypt_check_mac(tsl_session_keys* keys, uint8_t* buffer, size_t total) {
  return check_and_decrypt(keys, buffer, total, TSL_PACKET_MAC_SIZE);
}

tsl_result tsl_decrypt_check_mac_v2(tsl_session_keys* keys, uint8_t* buffer, size_t total) {
  return check_and_decrypt(keys, buffer, total, TSL_PACKET_MAC_V2_SIZE);
}

tsl_result tsl_decrypt_stream_block(const uint8_t* k4_16, const uint8_t* in16, uint8_t* out16) {
  tsl_aes128_decrypt(k4_16, in16, out16);
  return TSL_OK;
}
