/* Constant-time check of the protocol derivations under valgrind's memcheck: provision keys,
 * nonces, session keys, generator keys and one-time-code keys are marked undefined, so any branch
 * or memory index that depends on them is reported (and fails the run). Covers provisioning
 * messages, version-0 session keys, packet sealing with both MACs, transfer streams, HOTP,
 * advertisement tags and key locking. (The final accept/refuse of a check necessarily depends on
 * secrets; the comparisons before it go through tsl_compare.) */
#include <string.h>
#include <valgrind/memcheck.h>

#include "tsl_band.h"
#include "tsl_provision.h"
#include "tsl_session.h"

#define SECRET(p, n) VALGRIND_MAKE_MEM_UNDEFINED((p), (n))
#define PUBLIC(p, n) VALGRIND_MAKE_MEM_DEFINED((p), (n))

static void fill(uint8_t* p, size_t n, uint8_t start) {
  for (size_t i = 0; i < n; i++) p[i] = (uint8_t)(start + 7 * i);
}

int main(void) {
  static tsl_band_key_store band;
  uint8_t dh[16], e[16], id[16], tag[16], kp[16], nb[16], nh[16], k4[16];
  uint8_t packet[64 + 16], block[16], tags[48], totp_key[20], out32[32], outside[16];
  tsl_session_keys keys;
  tsl_stream stream;
  size_t count;
  int32_t code;

  fill(band.state.generator_key, 16, 1);
  fill(band.state.master_key, 16, 2);
  fill(band.state.current_key, 16, 3);
  fill(band.state.client_key_root, 16, 4);
  fill(band.provisioned_keas[0], 16, 5); /* provision ids are public */
  band.provisioned_kea_count = 1;
  fill(dh, 16, 6);
  fill(nb, 16, 7);
  fill(nh, 16, 8);
  fill(packet, sizeof packet, 9);
  fill(block, 16, 10);
  fill(totp_key, sizeof totp_key, 11);
  fill(outside, 16, 12);
  SECRET(band.state.generator_key, 16);
  SECRET(band.state.master_key, 16);
  SECRET(band.state.current_key, 16);
  SECRET(band.state.client_key_root, 16);
  SECRET(dh, 16);
  SECRET(nb, 16);
  SECRET(nh, 16);
  SECRET(packet, sizeof packet);
  SECRET(totp_key, sizeof totp_key);
  SECRET(outside, 16);

  tsl_provision_msg(&band, dh, e, id, tag);
  PUBLIC(id, 16); /* sent in the clear */
  tsl_derive_provision_key(&band, id, kp);

  tsl_derive_session_keys(nb, nh, kp, &keys);
  tsl_derive_stream_key(nb, kp, k4);
  tsl_encryptnmac(&keys, packet, 48, sizeof packet);
  tsl_encryptnmac_v2(&keys, packet, 48, sizeof packet);
  tsl_packet_mac(keys.k2, packet, 40, 3, out32);
  tsl_decrypt_stream_block(k4, packet, packet + 16);

  tsl_stream_init(&stream, &keys);
  tsl_stream_encrypt(&stream, packet, 5);
  tsl_stream_encrypt(&stream, packet + 5, 27);
  tsl_stream_decrypt(&stream, packet + 32, 20);
  tsl_stream_finalize_mac(&stream, out32);

  tsl_hotp(totp_key, sizeof totp_key, 12345, &code);
  tsl_advertisement_tags(&band, block, tags, &count);
  tsl_lock_keys(&band, outside);
  tsl_unlock_keys(&band, outside);

  PUBLIC(&band, sizeof band);
  PUBLIC(e, 16);
  PUBLIC(tag, 16);
  PUBLIC(kp, 16);
  PUBLIC(&keys, sizeof keys);
  PUBLIC(k4, 16);
  PUBLIC(packet, sizeof packet);
  PUBLIC(out32, sizeof out32);
  PUBLIC(tags, sizeof tags);
  PUBLIC(&code, sizeof code);
  return 0;
}
