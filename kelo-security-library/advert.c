/* Advertisement tags (8 bytes per provision key and minute) and the older 24-byte records. */
#include <string.h>

#include "bytes_internal.h"
#include "tsl_aes.h"
#include "tsl_band.h"
#include "tsl_hash.h"
#include "tsl_provision.h"
#include "tsl_random.h"

/* Seconds of slack on either side of a minute, and the minute length. */
#define ADV_SLACK_SECONDS 30
#define ADV_MINUTE_SECONDS 60

/* The tag is the leading part of a single AES-128 encryption of the block. The full result goes
   through a local buffer so that the bytes left out of the tag never reach the caller, and it is
   wiped afterwards. */
static void tag_under(const uint8_t* key16, const uint8_t* block16, uint8_t* tag8) {
  uint8_t full[16];
  tsl_aes128_encrypt(key16, block16, full);
  memcpy(tag8, full, TSL_ADV_TAG_SIZE);
  tsl_secure_zero(full, sizeof full);
}

/* Tags are packed without gaps: the one under the current key first, then one per occupied slot in
   slot order, so a tag's position does not tell its slot number. */
tsl_result tsl_advertisement_tags(const tsl_band_key_store* store, const uint8_t* block16, uint8_t* tags48,
                                  size_t* count) {
  /* On this path tags48 is left untouched, so callers must go by the count and not by the buffer. */
  if (store->state.generate_keys != 0 || store->state.keys_locked != 0) {
    *count = 0;
    return TSL_OK;
  }
  size_t n = 0;
  tag_under(store->state.current_key, block16, tags48 + TSL_ADV_TAG_SIZE * n++);
  for (int slot = 0; slot < TSL_PROVISIONED_KEA_SLOTS; slot++) {
    const uint8_t* id = store->provisioned_keas[slot];
    if (tsl_is_zero_id(id)) continue;
    uint8_t provision_key[TSL_KEY_SIZE];
    tsl_derive_provision_key(store, id, provision_key);
    tag_under(provision_key, block16, tags48 + TSL_ADV_TAG_SIZE * n++);
    tsl_secure_zero(provision_key, sizeof provision_key);
  }
  /* Zeroes the unused tail; with two occupied slots n is 3 and clearing starts at byte 24. The
     slot count plus one must not exceed TSL_ADV_MAX_TAGS, or this subtraction would wrap. */
  memset(tags48 + TSL_ADV_TAG_SIZE * n, 0, TSL_ADV_TAG_SIZE * (TSL_ADV_MAX_TAGS - n));
  *count = n;
  return TSL_OK;
}

tsl_result tsl_check_advertisement_tag(const uint8_t* provision_key16, const uint8_t* block16,
                                       const uint8_t* tags, size_t length) {
  /* The length is in bytes and must cover whole tags. Zero passes this test, but then nothing is
     compared and the result is still TSL_ERR_ADV_TAG. */
  if (provision_key16 == NULL || block16 == NULL || tags == NULL || length % TSL_ADV_TAG_SIZE != 0)
    return TSL_ERR_ADV_TAG;
  uint8_t expected[TSL_ADV_TAG_SIZE];
  tag_under(provision_key16, block16, expected);
  /* Compare against every tag, whichever one matches. */
  int matched = 0;
  for (size_t off = 0; off < length; off += TSL_ADV_TAG_SIZE)
    matched |= tsl_compare(expected, tags + off, TSL_ADV_TAG_SIZE) == 0;
  tsl_secure_zero(expected, sizeof expected);
  return matched ? TSL_OK : TSL_ERR_ADV_TAG;
}

tsl_result tsl_advertisement_block(const uint8_t* company_id2, uint8_t flags, uint32_t minute,
                                   uint8_t* block16) {
  /* Bytes 7 to 15 stay zero; both sides must build an identical block or the tags differ. */
  memset(block16, 0, 16);
  block16[0] = company_id2[0];
  block16[1] = company_id2[1];
  block16[2] = flags;
  tsl_store_le32(block16 + 3, minute);
  return TSL_OK;
}

uint32_t tsl_advertisement_first_minute(int64_t now_seconds) {
  /* Keeps the subtraction from going negative, since a time far below zero would turn into a huge
     minute in the cast. */
  if (now_seconds < ADV_SLACK_SECONDS) return 0;
  /* Gives the earlier of the two minutes to try. At 125 seconds, 95 / 60 gives 1, so minutes 1 and
     2 are tried; at 150 it gives 2, so 2 and 3 are. Minute 2 is thus accepted from second 90 to
     209. */
  return (uint32_t)((now_seconds - ADV_SLACK_SECONDS) / ADV_MINUTE_SECONDS);
}

tsl_result tsl_check_advertisement_tag_at(const uint8_t* provision_key16, const uint8_t* company_id2,
                                          uint8_t flags, int64_t now_seconds, const uint8_t* tags,
                                          size_t length) {
  uint32_t minute = tsl_advertisement_first_minute(now_seconds);
  uint8_t block[16];
  for (uint32_t step = 0; step < 2; step++) {
    tsl_advertisement_block(company_id2, flags, minute + step, block);
    if (tsl_check_advertisement_tag(provision_key16, block, tags, length) == TSL_OK) return TSL_OK;
  }
  return TSL_ERR_ADV_TAG;
}

/* ---- 24-byte records ---- */

/* First 4 bytes of AES(K, nonce), then of AES(K, those 4 bytes || counter LE32 || 0 x 8). */
static void record_tags(const uint8_t* key16, const uint8_t* nonce16, uint32_t counter, uint8_t* tag4,
                        uint8_t* counter_tag4) {
  uint8_t block[16];
  uint8_t out[16];
  tsl_aes128_encrypt(key16, nonce16, out);
  memcpy(tag4, out, 4);
  memset(block, 0, sizeof block);
  /* The second block takes in the nonce through the first tag, so a counter tag belongs to one
     key, nonce and counter together. */
  memcpy(block, out, 4);
  tsl_store_le32(block + 4, counter);
  tsl_aes128_encrypt(key16, block, out);
  memcpy(counter_tag4, out, 4);
  tsl_secure_zero(block, sizeof block);
  tsl_secure_zero(out, sizeof out);
}

/* Layout: nonce in bytes 0 to 15, tag in 16 to 19, counter tag in 20 to 23. The counter itself is
   not stored, so a checker has to know it. */
static void make_record(const uint8_t* key16, const uint8_t* nonce16, uint32_t counter, uint8_t* record24) {
  memcpy(record24, nonce16, 16);
  record_tags(key16, nonce16, counter, record24 + 16, record24 + 20);
}

tsl_result tsl_advertisement_records(tsl_band_key_store* store, uint8_t flag_08, uint8_t* nonce16,
                                     uint8_t* records144, uint8_t flag_10) {
  uint8_t local_nonce[16];
  /* The caller gets the nonce back only when flag_10 is set and a buffer is given; otherwise
     nonce16 is not written. */
  uint8_t* nonce = (flag_10 != 0 && nonce16 != NULL) ? nonce16 : local_nonce;
  tsl_random_block(store->state.generator_key, nonce);
  /* Both flag bits must be settled before any record is made, because the tags are computed over
     the nonce that carries them. */
  if (flag_10 != 0)
    nonce[0] |= TSL_ADV_RECORD_FLAG_10;
  else
    nonce[0] &= (uint8_t)~TSL_ADV_RECORD_FLAG_10;
  if (flag_08 != 0)
    nonce[0] |= TSL_ADV_RECORD_FLAG_08;
  else
    nonce[0] &= (uint8_t)~TSL_ADV_RECORD_FLAG_08;

  /* Read but not advanced here; all records of one call share this counter and the nonce. */
  uint32_t counter = store->advertisement_counter;
  size_t n = 0;
  make_record(store->state.current_key, nonce, counter, records144 + TSL_ADV_RECORD_SIZE * n++);
  /* Locked or pending keys drop just the provisioned records; the one under the current key has
     already been written. */
  if (store->state.keys_locked == 0 && store->state.generate_keys == 0) {
    for (int slot = 0; slot < TSL_PROVISIONED_KEA_SLOTS; slot++) {
      const uint8_t* id = store->provisioned_keas[slot];
      if (tsl_is_zero_id(id)) continue;
      uint8_t provision_key[TSL_KEY_SIZE];
      tsl_derive_provision_key(store, id, provision_key);
      make_record(provision_key, nonce, counter, records144 + TSL_ADV_RECORD_SIZE * n++);
      tsl_secure_zero(provision_key, sizeof provision_key);
    }
  }
  memset(records144 + TSL_ADV_RECORD_SIZE * n, 0, TSL_ADV_RECORD_SIZE * (TSL_ADV_MAX_TAGS - n));
  tsl_secure_zero(local_nonce, sizeof local_nonce);
  return TSL_OK;
}

static tsl_result check_record(const uint8_t* record24, const uint8_t* key16, int with_counter,
                               uint32_t counter, uint8_t* flag_08, uint8_t* flag_10) {
  /* The flags are filled in before the key and tag checks, so after TSL_ERR_ADV_TAG they hold
     merely what the record claims. */
  if (flag_08 == NULL || flag_10 == NULL) return TSL_ERR_SCRYPT;
  *flag_08 = (record24[0] & TSL_ADV_RECORD_FLAG_08) ? 1 : 0;
  *flag_10 = (record24[0] & TSL_ADV_RECORD_FLAG_10) ? 1 : 0;
  if (key16 == NULL) return TSL_ERR_ADV_TAG;
  uint8_t tag[4];
  uint8_t counter_tag[4];
  record_tags(key16, record24, counter, tag, counter_tag);
  /* Just one of the two tags decides the result, chosen by with_counter. */
  uint8_t diff =
      with_counter ? tsl_compare(counter_tag, record24 + 20, 4) : tsl_compare(tag, record24 + 16, 4);
  tsl_secure_zero(tag, sizeof tag);
  tsl_secure_zero(counter_tag, sizeof counter_tag);
  return diff != 0 ? TSL_ERR_ADV_TAG : TSL_OK;
}

tsl_result tsl_check_advertisement_record(const uint8_t* record24, const uint8_t* key16, uint8_t* flag_08,
                                          uint8_t* flag_10) {
  /* The zero counter is a filler: it affects the counter tag alone, which is not compared here. */
  return check_record(record24, key16, 0, 0, flag_08, flag_10);
}

tsl_result tsl_check_advertisement_counter(const uint8_t* record24, const uint8_t* key16, uint32_t counter,
                                           uint8_t* flag_08, uint8_t* flag_10) {
  return check_record(record24, key16, 1, counter, flag_08, flag_10);
}
