/* Validation, session keys, and the protection of packets, sensor blocks and transfer streams.
 *
 * Validation proves to each side that the other holds the provision key K_p and derives the
 * session keys: K1 (packet encryption), K2 (packet MAC), K3 (transfer-stream generator), the
 * packet counter, and K4 (the sensor-stream block key, kept by its owner right behind the
 * tsl_session_keys). Version 0 uses nonces and AES CBC-MACs; version 2 an ephemeral P-256 exchange
 * and HKDF.
 *
 * Notation below: P(f, X) is the 16-byte block [f, 0 x 15] followed by X; MAC(K; M) is
 * tsl_cbc_mac with key K over M.
 *
 * A protected packet is ciphertext (a multiple of 16 bytes) followed by its MAC (8 bytes in
 * version 0, 16 in version 2); the MAC covers the ciphertext and the counter value at the start of
 * the packet. The counter is shared by both directions and advances by one per 16-byte block
 * encrypted or successfully decrypted, so host and band stay in step only while every packet is
 * processed once, in order.
 *
 * Everything computed here is also computed by a real band: byte orders, pads, flag bytes and
 * truncations are part of the wire protocol. Proofs, MACs and tags are compared in constant time;
 * secret temporaries are wiped before return. */
#ifndef TSL_SESSION_H
#define TSL_SESSION_H

#include "tsl_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define TSL_PACKET_MAC_SIZE 8     /* version-0 MAC bytes carried by a packet */
#define TSL_PACKET_MAC_V2_SIZE 16 /* version-2 MAC bytes carried by a packet */
#define TSL_STREAM_TAG_SIZE 32

/* ---- Validation, version 0 ---- */

/** Host: draws N_h (one generator block) and proves K_p: proof = MAC(K_p; P(0x01, N_b)).
 *  Returns: 0.
 *  In/Out:  state: the handle's state; its generator_key ratchets once.
 *  In:      band_nonce16: N_b, 16 bytes.
 *           provision_key16: K_p, 16 bytes.
 *  Out:     host_proof16: 16 bytes.
 *           host_nonce16: N_h, 16 bytes.
 */
tsl_result tsl_id_proof_query(tsl_state* state, const uint8_t* band_nonce16, const uint8_t* provision_key16,
                              uint8_t* host_proof16, uint8_t* host_nonce16);

/** Host: checks the band's proof, which must be MAC(K_p; P(0x02, N_h)).
 *  Returns: 0; TSL_ERR_BAND_PROOF (21) when it is wrong.
 *  In:      host_nonce16: N_h, 16 bytes.
 *           provision_key16: K_p, 16 bytes.
 *           band_proof16: 16 bytes.
 */
tsl_result tsl_id_proof_check(const uint8_t* host_nonce16, const uint8_t* provision_key16,
                              const uint8_t* band_proof16);

/** Band: checks the host's proof under K_p = AES-128(master_key, provision id) and answers with
 *  band proof = MAC(K_p; P(0x02, N_h)).
 *  Returns: 0; TSL_ERR_CLIENT_PROOF (4), writing nothing, unless the host proof equals
 *           MAC(K_p; P(0x01, N_b)).
 *  In:      store: the band key store.
 *           band_nonce16: N_b, 16 bytes.
 *           provision_id16: 16 bytes.
 *           host_nonce16: N_h, 16 bytes.
 *           host_proof16: 16 bytes.
 *  Out:     band_proof16: 16 bytes.
 */
tsl_result tsl_id_proof_answer(const tsl_band_key_store* store, const uint8_t* band_nonce16,
                               const uint8_t* provision_id16, const uint8_t* host_nonce16,
                               const uint8_t* host_proof16, uint8_t* band_proof16);

/** Band: tsl_id_proof_answer with current_key as K_p.
 *  Returns: 0; TSL_ERR_CLIENT_PROOF (4), writing nothing.
 *  In:      store: the band key store.
 *           band_nonce16, host_nonce16, host_proof16: 16 bytes each.
 *  Out:     band_proof16: 16 bytes.
 */
tsl_result tsl_id_proof_answer_current(const tsl_band_key_store* store, const uint8_t* band_nonce16,
                                       const uint8_t* host_nonce16, const uint8_t* host_proof16,
                                       uint8_t* band_proof16);

/** Both sides: version-0 session keys. With M(f) = P(f, N_b || N_h) (48 bytes):
 *  K1 = MAC(K_p; M(0x00)), K2 = MAC(K_p; M(0x01)), K3 = MAC(K_p; M(0x05)), counter = 0.
 *  Returns: 0, or the first failing CBC-MAC result (the keys are then not to be used).
 *  In:      band_nonce16: N_b; host_nonce16: N_h; provision_key16: K_p (16 bytes each).
 *  Out:     keys: K1, K2, K3 and the counter.
 */
tsl_result tsl_derive_session_keys(const uint8_t* band_nonce16, const uint8_t* host_nonce16,
                                   const uint8_t* provision_key16, tsl_session_keys* keys);

/** Both sides: version-0 sensor-stream key K4 = AES-128(K_p, N_b with byte 0 XOR 0x04).
 *  Returns: 0.
 *  In:      band_nonce16: N_b; provision_key16: K_p (16 bytes each).
 *  Out:     k4_16: 16 bytes.
 */
tsl_result tsl_derive_stream_key(const uint8_t* band_nonce16, const uint8_t* provision_key16, uint8_t* k4_16);

/* ---- Validation, version 2 ---- */

/** Host: makes the host ephemeral pair from the state's generator and proves K_p:
 *  proof = MAC(K_p; band ephemeral public key || host ephemeral public key) (128 bytes).
 *  Returns: 0; TSL_ERR_KEY_PAIR (15), writing nothing, when the key pair cannot be made.
 *  In/Out:  state: the handle's state; its generator_key ratchets.
 *  In:      band_ephemeral_public_key: 64 bytes.
 *           provision_key16: K_p.
 *  Out:     host_proof16: 16 bytes.
 *           host_ephemeral: the host's ephemeral key pair (96 bytes).
 */
tsl_result tsl_validate_v2_query(tsl_state* state, const uint8_t* band_ephemeral_public_key,
                                 const uint8_t* provision_key16, uint8_t* host_proof16,
                                 tsl_key_pair* host_ephemeral);

/** Host: checks the band's proof, which must be MAC(K_p; host key || band key).
 *  Returns: 0; TSL_ERR_BAND_PROOF (21) when it is wrong.
 *  In:      host_ephemeral_public_key: 64 bytes.
 *           band_ephemeral_public_key: 64 bytes.
 *           provision_key16: K_p.
 *           band_proof16: 16 bytes.
 */
tsl_result tsl_validate_v2_check(const uint8_t* host_ephemeral_public_key,
                                 const uint8_t* band_ephemeral_public_key, const uint8_t* provision_key16,
                                 const uint8_t* band_proof16);

/** Host: version-2 session keys: 64 bytes of HKDF-SHA256 over the ECDH secret with salt = band
 *  ephemeral public key || host ephemeral public key, split by tsl_split_session_keys.
 *  Returns: 0; TSL_ERR_ECDH (31), writing nothing, when the agreement fails.
 *  In:      own: the host's ephemeral key pair.
 *           band_ephemeral_public_key: 64 bytes.
 *  Out:     keys: K1, K2, K3, counter 0.
 *           k4_16: K4, 16 bytes.
 */
tsl_result tsl_validate_v2_keys(const tsl_key_pair* own, const uint8_t* band_ephemeral_public_key,
                                tsl_session_keys* keys, uint8_t* k4_16);

/** Band: checks proof = MAC(K_p; first || second) and answers MAC(K_p; second || first). The band
 *  passes its own ephemeral key first.
 *  Returns: 0; TSL_ERR_CLIENT_PROOF (4), writing nothing, when the proof is wrong.
 *  In:      first_public_key: 64 bytes.
 *           second_public_key: 64 bytes.
 *           provision_key16: K_p.
 *           proof16: 16 bytes.
 *  Out:     answer16: 16 bytes.
 */
tsl_result tsl_validate_v2_answer(const uint8_t* first_public_key, const uint8_t* second_public_key,
                                  const uint8_t* provision_key16, const uint8_t* proof16, uint8_t* answer16);

/** Band: version-2 session keys; the salt is own public key || host public key, the same bytes
 *  (band key first) as the host's.
 *  Returns: 0; TSL_ERR_ECDH (31), writing nothing, when the agreement fails.
 *  In:      own: the band's ephemeral key pair.
 *           host_ephemeral_public_key: 64 bytes.
 *  Out:     keys: K1, K2, K3, counter 0.
 *           k4_16: K4, 16 bytes.
 */
tsl_result tsl_validate_v2_keys_band(const tsl_key_pair* own, const uint8_t* host_ephemeral_public_key,
                                     tsl_session_keys* keys, uint8_t* k4_16);

/** Splits 64 derived bytes: K1 = 0-15, K2 = 16-31, K3 = 32-47, counter = 0, K4 = 48-63.
 *  In:  material64: 64 bytes.
 *  Out: keys: K1, K2, K3, counter 0.
 *       k4_16: 16 bytes.
 */
void tsl_split_session_keys(const uint8_t* material64, tsl_session_keys* keys, uint8_t* k4_16);

/* ---- Packets ---- */

/** Counter mode under K1, in place, over the whole 16-byte blocks: the counter block is the
 *  session counter as 4 bytes little-endian then 12 zero bytes; the counter advances by one per
 *  block. A trailing partial block is left untouched and uses no counter value. Encryption and
 *  decryption are the same operation.
 *  Returns: 0.
 *  In/Out:  keys: K1 and the counter.
 *           data: len bytes.
 *  In:      len: any length.
 */
tsl_result tsl_ctr_crypt(tsl_session_keys* keys, uint8_t* data, size_t len);

/** Version-0 packet MAC (not HMAC): inner = SHA-256(counter LE32 || (K2 XOR 0x5c x 16) || data),
 *  outer = SHA-256(inner || (K2 XOR 0x36 x 16)); the output is outer in reverse byte order. A
 *  packet carries output bytes 0 to 7.
 *  Returns: 0.
 *  In:      k2_16: K2.
 *           data: len bytes of ciphertext.
 *           len: any length.
 *           counter: the counter at the start of the packet.
 *  Out:     out32: 32 bytes.
 */
tsl_result tsl_packet_mac(const uint8_t* k2_16, const uint8_t* data, size_t len, uint32_t counter,
                          uint8_t* out32);

/** Version-2 packet MAC: the first 16 bytes of HMAC-SHA256(key K2 (16 bytes),
 *  counter LE32 || data).
 *  Returns: 0.
 *  In:      k2_16: K2.
 *           data: len bytes of ciphertext.
 *           len: any length.
 *           counter: the counter at the start of the packet.
 *  Out:     out16: 16 bytes.
 */
tsl_result tsl_packet_mac_v2(const uint8_t* k2_16, const uint8_t* data, size_t len, uint32_t counter,
                             uint8_t* out16);

/** Version 0: encrypts len bytes in place (tsl_ctr_crypt) and writes the 8-byte MAC, made with
 *  the counter value before the encryption, right after the ciphertext; the packet is then
 *  len + 8 bytes.
 *  Returns: 0; TSL_ERR_MAC (6), changing neither the buffer nor the counter, when len is not a
 *           multiple of 16 (a partial block would go out unencrypted) or len + 8 exceeds capacity.
 *  In/Out:  keys: K1, K2 and the counter (advances by len / 16).
 *           buffer: plaintext in, packet out.
 *  In:      len: plaintext length, a multiple of 16.
 *           capacity: bytes available at buffer.
 */
tsl_result tsl_encryptnmac(tsl_session_keys* keys, uint8_t* buffer, size_t len, size_t capacity);

/** Version 2: tsl_encryptnmac with tsl_packet_mac_v2 and 16 MAC bytes (packet len + 16 bytes).
 *  Returns: 0; TSL_ERR_MAC (6), changing nothing, for a bad length or too small a capacity.
 *  In/Out:  keys, buffer.
 *  In:      len: a multiple of 16; capacity: bytes available at buffer.
 */
tsl_result tsl_encryptnmac_v2(tsl_session_keys* keys, uint8_t* buffer, size_t len, size_t capacity);

/** Version 0: checks the 8-byte MAC at the end of a packet against the current counter and, when
 *  it matches, decrypts the body in place (the counter advances by body / 16).
 *  Returns: 0; TSL_ERR_MAC (6), changing neither the buffer nor the counter, when the MAC does not
 *           match, total is shorter than the MAC, or the body is not a multiple of 16 bytes.
 *  In/Out:  keys: K1, K2 and the counter.
 *           buffer: total bytes: ciphertext then MAC; plaintext then the MAC out.
 *  In:      total: packet length.
 */
tsl_result tsl_decrypt_check_mac(tsl_session_keys* keys, uint8_t* buffer, size_t total);

/** Version 2: tsl_decrypt_check_mac with tsl_packet_mac_v2 and 16 MAC bytes.
 *  Returns: 0; TSL_ERR_MAC (6), changing nothing, as tsl_decrypt_check_mac.
 *  In/Out:  keys, buffer.
 *  In:      total: packet length.
 */
tsl_result tsl_decrypt_check_mac_v2(tsl_session_keys* keys, uint8_t* buffer, size_t total);

/** Sensor-stream block: one AES-128 decryption under K4.
 *  Returns: 0.
 *  In:      k4_16: K4.
 *           in16: 16 bytes (may be out16).
 *  Out:     out16: 16 bytes.
 */
tsl_result tsl_decrypt_stream_block(const uint8_t* k4_16, const uint8_t* in16, uint8_t* out16);

/* ---- Transfer streams ---- */

/** Starts a transfer stream: stream key = one generator block drawn from K3 (K3 ratchets, so each
 *  stream of a session has its own key); empty hash; no keystream yet.
 *  Returns: 0.
 *  Out:     stream.
 *  In/Out:  keys: K3 ratchets once.
 */
tsl_result tsl_stream_init(tsl_stream* stream, tsl_session_keys* keys);

/** Encrypts in place: byte j of the stream is XORed with byte j mod 16 of keystream block j / 16,
 *  whatever the sizes of the pieces; the ciphertext is hashed for the tag.
 *  Returns: 0.
 *  In/Out:  stream.
 *           data: len bytes.
 *  In:      len: any length.
 */
tsl_result tsl_stream_encrypt(tsl_stream* stream, uint8_t* data, size_t len);

/** Decrypts in place: hashes the received ciphertext, then removes the keystream.
 *  Returns: 0.
 *  In/Out:  stream.
 *           data: len bytes.
 *  In:      len: any length.
 */
tsl_result tsl_stream_decrypt(tsl_stream* stream, uint8_t* data, size_t len);

/** Closes a stream with its tag: k = the next generator block of the stream key;
 *  H = SHA-256 of all ciphertext; tag = AES-128(k, H[0..15]) || AES-128(k, H[16..31]).
 *  The stream's key material and hash are wiped; the stream cannot be used again.
 *  Returns: 0.
 *  In/Out:  stream.
 *  Out:     tag32: 32 bytes.
 */
tsl_result tsl_stream_finalize_mac(tsl_stream* stream, uint8_t* tag32);

/** Closes a stream and checks the received tag (constant-time comparison).
 *  Returns: 0; TSL_ERR_MAC (6) when the tag differs.
 *  In/Out:  stream: wiped as by tsl_stream_finalize_mac.
 *  In:      tag32: the received 32 bytes.
 */
tsl_result tsl_stream_finalize_check_mac(tsl_stream* stream, const uint8_t* tag32);

#ifdef __cplusplus
}
#endif

#endif /* TSL_SESSION_H */
