/* The band's key store: provision-id table, key locking, current-key check and debug dump. */
#include <stdio.h>
#include <string.h>

#include "bytes_internal.h"
#include "tsl_aes.h"
#include "tsl_band.h"
#include "tsl_hash.h"
#include "tsl_provision.h"
#include "tsl_random.h"

/* Keeps a fixed table of 16-byte provision ids, in which an all-zero slot means free, and locks or
   unlocks two stored keys in place. Adding fills the first free slot, while removing and clearing
   zero the slots, and each of them keeps the count in step with the table. Locking encrypts the
   client key root and the master key under an outside key and sets keys_locked; unlocking reverses
   both. The current-key check derives its value from the master key, so it needs an unlocked
   store. */
tsl_result tsl_add_provisioned_kea(tsl_band_key_store* store, const uint8_t* provision_id16) {
  /* An all-zero id could not be told from a free slot, so it is turned away with the same code as
     a full table. */
  if (tsl_is_zero_id(provision_id16)) return TSL_ERR_KEA_TABLE_FULL;
  for (int slot = 0; slot < TSL_PROVISIONED_KEA_SLOTS; slot++) {
    if (tsl_is_zero_id(store->provisioned_keas[slot])) {
      memcpy(store->provisioned_keas[slot], provision_id16, 16);
      store->provisioned_kea_count++;
      return TSL_OK;
    }
  }
  return TSL_ERR_KEA_TABLE_FULL;
}

static void print_id(const uint8_t* id16) {
  for (int i = 0; i < 16; i++) printf("%x ", id16[i]);
  printf("\n");
}

tsl_result tsl_remove_provisioned_kea(tsl_band_key_store* store, const uint8_t* provision_id16) {
  /* Without this test a zero id would match the first free slot and lower the count although
     nothing was removed. */
  if (tsl_is_zero_id(provision_id16)) return TSL_ERR_KEA_NOT_FOUND;
  for (int slot = 0; slot < TSL_PROVISIONED_KEA_SLOTS; slot++) {
    if (tsl_compare(store->provisioned_keas[slot], provision_id16, 16) == 0) {
      memset(store->provisioned_keas[slot], 0, 16);
      if (store->provisioned_kea_count > 0) store->provisioned_kea_count--;
      return TSL_OK;
    }
    print_id(store->provisioned_keas[slot]);
  }
  return TSL_ERR_KEA_NOT_FOUND;
}

tsl_result tsl_clear_provisioned_keas(tsl_band_key_store* store) {
  memset(store->provisioned_keas, 0, sizeof store->provisioned_keas);
  store->provisioned_kea_count = 0;
  return TSL_OK;
}

tsl_result tsl_find_provisioned_kea(const tsl_band_key_store* store, const uint8_t* provision_id16) {
  if (tsl_is_zero_id(provision_id16)) return TSL_ERR_KEA_NOT_FOUND;
  for (int slot = 0; slot < TSL_PROVISIONED_KEA_SLOTS; slot++)
    if (tsl_compare(store->provisioned_keas[slot], provision_id16, 16) == 0) return TSL_OK;
  return TSL_ERR_KEA_NOT_FOUND;
}

tsl_result tsl_check_current_key(const tsl_band_key_store* store, const uint8_t* provision_id16) {
  /* While locked, master_key holds its encrypted form, so a key derived from it would not match
     current_key. */
  if (store->state.keys_locked != 0) return TSL_ERR_KEYS_LOCKED;
  uint8_t provision_key[TSL_KEY_SIZE];
  tsl_derive_provision_key(store, provision_id16, provision_key);
  if (tsl_compare_wipe(provision_key, store->state.current_key, sizeof provision_key) != 0)
    return TSL_ERR_CURRENT_KEY;
  return TSL_OK;
}

/* Encrypts each 16-byte key onto itself without looking at keys_locked; on a locked store it adds
   a second layer that one unlock does not remove. */
tsl_result tsl_lock_keys_unchecked(tsl_band_key_store* store, const uint8_t* outside_key16) {
  tsl_aes128_encrypt(outside_key16, store->state.client_key_root, store->state.client_key_root);
  tsl_aes128_encrypt(outside_key16, store->state.master_key, store->state.master_key);
  store->state.keys_locked = 1;
  return TSL_OK;
}

tsl_result tsl_lock_keys(tsl_band_key_store* store, const uint8_t* outside_key16) {
  if (store->state.keys_locked != 0) return TSL_ERR_KEYS_ALREADY_LOCKED;
  return tsl_lock_keys_unchecked(store, outside_key16);
}

/* Needs the outside key that was used for locking: a different one still returns TSL_OK but leaves
   other bytes in both keys. */
tsl_result tsl_unlock_keys(tsl_band_key_store* store, const uint8_t* outside_key16) {
  if (store->state.keys_locked == 0) return TSL_ERR_KEYS_NOT_LOCKED;
  tsl_aes128_decrypt(outside_key16, store->state.client_key_root, store->state.client_key_root);
  tsl_aes128_decrypt(outside_key16, store->state.master_key, store->state.master_key);
  store->state.keys_locked = 0;
  return TSL_OK;
}

#define DUMP_RULE "==================================="

/* Receives the name alone, so the value cannot reach the output. */
static void dump_withheld(const char* name) {
  printf("---\r\n| %s\r\n| (16 bytes withheld)\r\n", name);
}

void tsl_crypto_dump(const tsl_band_key_store* store, const uint8_t* provision_id16) {
  (void)provision_id16; /* its provision key is secret: not derived, not printed */
  printf("%s\r\n|           CRYPTO DUMP           |\r\n%s\r\n", DUMP_RULE, DUMP_RULE);
  dump_withheld("crypto_data_encryption_key");
  dump_withheld("tsl_advertisement_nonce");
  printf("---\r\n| current_validated_kea\r\n");
  for (int i = 0; i < 16; i++) printf("| %x\r\n", store->current_validated_kea[i]);
  dump_withheld("current_validated_kea");
  printf("---\r\n");
}
