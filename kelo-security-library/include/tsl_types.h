/* Records, sizes and result codes shared by every part of the security library and by the
 * records of the communication library and the emulator that embed them. The layouts below are
 * fixed: embedding records of both deliverables rely on the exact widths and order. */
#ifndef TSL_TYPES_H
#define TSL_TYPES_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Results of the tsl_ operations: 0 is success. Codes 3, 5, 9 to 14, 24 and 25 are never used. */
typedef uint32_t tsl_result;

enum {
  TSL_OK = 0,
  TSL_ERR_AES_KEY = 1,      /* AES key schedule failed (bad key length or round count) */
  TSL_ERR_AES_BLOCK = 2,    /* AES block operation failed */
  TSL_ERR_CLIENT_PROOF = 4, /* band side: the client's validation proof is wrong */
  TSL_ERR_MAC = 6,          /* packet MAC or stream tag mismatch */
  TSL_ERR_KEYS_ALREADY_LOCKED = 7,
  TSL_ERR_KEYS_NOT_LOCKED = 8,
  TSL_ERR_KEY_PAIR = 15, /* key-pair generation failed */
  TSL_ERR_PROVISION_TAG = 16,
  TSL_ERR_OS_RANDOM = 17,  /* operating-system random source failed */
  TSL_ERR_ADV_TAG = 18,    /* advertisement tag not matched, or no key given */
  TSL_ERR_SIGNATURE = 19,  /* signature does not verify */
  TSL_ERR_CBC_LENGTH = 20, /* CBC input length not a multiple of 16 */
  TSL_ERR_BAND_PROOF = 21, /* host side: the band's validation proof is wrong */
  TSL_ERR_KEA_TABLE_FULL = 22,
  TSL_ERR_KEA_NOT_FOUND = 23,
  TSL_ERR_KEYS_LOCKED = 26, /* band keys are locked */
  TSL_ERR_CURRENT_KEY = 27, /* current key does not belong to the given provision id */
  TSL_ERR_SAS_COMMITMENT = 28,
  TSL_ERR_SIGN = 29,         /* signing failed or unknown curve */
  TSL_ERR_VERIFY_CURVE = 30, /* unknown curve for verification */
  TSL_ERR_ECDH = 31,         /* ECDH failed (bad peer key) */
  TSL_ERR_SCRYPT = 32,       /* scrypt failed; nonce-and-hash signing failed; no record output */
  TSL_ERR_CTR_LENGTH = 33,   /* input of the short CTR mode is 256 bytes or longer */
  TSL_ERR_HKDF_LENGTH = 34   /* HKDF output longer than 255 x 32 bytes */
};

/* Curve numbers of the signature operations. */
enum { TSL_CURVE_P256 = 0, TSL_CURVE_SECP256K1 = 1 };

/* Byte sizes of the protocol's strings. */
#define TSL_KEY_SIZE 16 /* keys, nonces, provision ids, proofs, K1 to K4 */
#define TSL_BLOCK_SIZE 16
#define TSL_SAS_SIZE 2
#define TSL_DIGEST_SIZE 32
#define TSL_SHA1_DIGEST_SIZE 20
#define TSL_PUBLIC_KEY_SIZE 64  /* x then y, 32 bytes each, big-endian, no prefix byte */
#define TSL_PRIVATE_KEY_SIZE 32 /* big-endian */
#define TSL_SIGNATURE_SIZE 64   /* r then s, 32 bytes each, big-endian */
#define TSL_PROVISIONED_KEA_SLOTS 5

/* SHA-256 context. The fill of the buffer is bit_count / 8 modulo 64. */
typedef struct tsl_sha256_ctx {
  uint32_t state[8];
  uint64_t bit_count;
  uint8_t buffer[64];
} tsl_sha256_ctx;

/* HMAC-SHA256 context: the running hash, then the key block (key or its digest, zero-padded). */
typedef struct tsl_hmac_sha256_ctx {
  tsl_sha256_ctx sha;
  uint8_t key_block[64];
} tsl_hmac_sha256_ctx;

/* SHA-1 context. */
typedef struct tsl_sha1_ctx {
  uint32_t state[5];
  uint32_t bit_count[2]; /* low word, high word */
  uint8_t buffer[64];
  uint32_t fill; /* bytes held in buffer */
} tsl_sha1_ctx;

/* Crypto state of one connection (host) or of one band. No gaps between fields. */
typedef struct tsl_state {
  uint8_t reserved_a[8];        /* not used by the library */
  uint8_t* generator_key_ptr;   /* -> generator_key, set by tsl_init */
  uint8_t* client_key_root_ptr; /* -> client_key_root, set by tsl_init */
  uint8_t* tail_area_ptr;       /* -> tail_area, set by tsl_init */
  uint8_t reserved_b[8];        /* not used by the library */
  uint8_t* tail_flag_ptr;       /* -> tail_flag, set by tsl_init */
  uint8_t generator_key[16];    /* AES-ratchet generator key; ratchets on every draw */
  uint8_t master_key[16];       /* band: root of the provision keys */
  uint8_t current_key[16];      /* band: provision key of the client served now */
  uint8_t client_key_root[16];  /* band: key that turns key ids into key seeds */
  uint8_t keys_locked;          /* band: 1 while master_key and client_key_root are encrypted */
  uint8_t generate_keys;        /* nonzero: tsl_init draws fresh band keys; no tags while set */
  uint8_t spare_key_a[16];
  uint8_t reserved_c[17]; /* not used by the library */
  uint8_t spare_key_b[16];
  uint8_t tail_flag;
  uint8_t tail_area[20];
} tsl_state;

/* Keys of one validated session. K4 (stream_block_key) is kept by its owners right behind it. */
typedef struct tsl_session_keys {
  uint8_t k1[16];   /* packet encryption key */
  uint8_t k2[16];   /* packet MAC key */
  uint8_t k3[16];   /* stream generator key; ratchets with every transfer stream */
  uint32_t counter; /* packet counter: +1 per 16-byte block encrypted or decrypted */
} tsl_session_keys;

/* A band's key store: its tsl_state followed directly by the band fields. */
typedef struct tsl_band_key_store {
  tsl_state state;
  uint8_t crypto_data_encryption_key[16];
  uint8_t reserved_d[144]; /* not used by the library */
  uint8_t tsl_advertisement_nonce[16];
  uint8_t reserved_e[96];        /* not used by the library */
  tsl_session_keys session_keys; /* the band's current session; not read by the library */
  uint8_t stream_block_key[16];  /* K4 of that session */
  uint8_t current_validated_kea[16];
  uint8_t provisioned_keas[TSL_PROVISIONED_KEA_SLOTS][16]; /* 16 zero bytes = empty slot */
  uint32_t provisioned_kea_count;
  uint32_t advertisement_counter;
} tsl_band_key_store;

/* An elliptic-curve key pair. */
typedef struct tsl_key_pair {
  uint8_t public_key[TSL_PUBLIC_KEY_SIZE];
  uint8_t private_key[TSL_PRIVATE_KEY_SIZE];
} tsl_key_pair;

/* One firmware or data transfer stream. */
typedef struct tsl_stream {
  uint8_t stream_key[16]; /* generator key of the keystream */
  uint8_t keystream[16];  /* current keystream block */
  uint8_t position;       /* bytes of keystream already used; 0 or 16 = none left */
  tsl_sha256_ctx mac;     /* hash over the ciphertext */
} tsl_stream;

#ifdef __cplusplus
}
#endif

/* Layout checks: embedding records depend on these, on the 64-bit targets we build for. */
#ifdef __cplusplus
#define TSL_STATIC_ASSERT(c, m) static_assert(c, m)
#else
#define TSL_STATIC_ASSERT(c, m) _Static_assert(c, m)
#endif

TSL_STATIC_ASSERT(sizeof(void*) == 8, "the security records assume 64-bit pointers");
TSL_STATIC_ASSERT(offsetof(tsl_state, generator_key_ptr) == 8, "tsl_state layout");
TSL_STATIC_ASSERT(offsetof(tsl_state, client_key_root_ptr) == 16, "tsl_state layout");
TSL_STATIC_ASSERT(offsetof(tsl_state, tail_area_ptr) == 24, "tsl_state layout");
TSL_STATIC_ASSERT(offsetof(tsl_state, reserved_b) == 32, "tsl_state layout");
TSL_STATIC_ASSERT(offsetof(tsl_state, tail_flag_ptr) == 40, "tsl_state layout");
TSL_STATIC_ASSERT(offsetof(tsl_state, generator_key) == 48, "tsl_state layout");
TSL_STATIC_ASSERT(offsetof(tsl_state, master_key) == 64, "tsl_state layout");
TSL_STATIC_ASSERT(offsetof(tsl_state, current_key) == 80, "tsl_state layout");
TSL_STATIC_ASSERT(offsetof(tsl_state, client_key_root) == 96, "tsl_state layout");
TSL_STATIC_ASSERT(offsetof(tsl_state, keys_locked) == 112, "tsl_state layout");
TSL_STATIC_ASSERT(offsetof(tsl_state, generate_keys) == 113, "tsl_state layout");
TSL_STATIC_ASSERT(offsetof(tsl_state, spare_key_a) == 114, "tsl_state layout");
TSL_STATIC_ASSERT(offsetof(tsl_state, reserved_c) == 130, "tsl_state layout");
TSL_STATIC_ASSERT(offsetof(tsl_state, spare_key_b) == 147, "tsl_state layout");
TSL_STATIC_ASSERT(offsetof(tsl_state, tail_flag) == 163, "tsl_state layout");
TSL_STATIC_ASSERT(offsetof(tsl_state, tail_area) == 164, "tsl_state layout");
TSL_STATIC_ASSERT(sizeof(tsl_state) == 184, "tsl_state size");

TSL_STATIC_ASSERT(offsetof(tsl_session_keys, k2) == 16, "tsl_session_keys layout");
TSL_STATIC_ASSERT(offsetof(tsl_session_keys, k3) == 32, "tsl_session_keys layout");
TSL_STATIC_ASSERT(offsetof(tsl_session_keys, counter) == 48, "tsl_session_keys layout");
TSL_STATIC_ASSERT(sizeof(tsl_session_keys) == 52, "tsl_session_keys size");

TSL_STATIC_ASSERT(offsetof(tsl_band_key_store, crypto_data_encryption_key) == 184, "key store layout");
TSL_STATIC_ASSERT(offsetof(tsl_band_key_store, reserved_d) == 200, "key store layout");
TSL_STATIC_ASSERT(offsetof(tsl_band_key_store, tsl_advertisement_nonce) == 344, "key store layout");
TSL_STATIC_ASSERT(offsetof(tsl_band_key_store, reserved_e) == 360, "key store layout");
TSL_STATIC_ASSERT(offsetof(tsl_band_key_store, session_keys) == 456, "key store layout");
TSL_STATIC_ASSERT(offsetof(tsl_band_key_store, stream_block_key) == 508, "key store layout");
TSL_STATIC_ASSERT(offsetof(tsl_band_key_store, current_validated_kea) == 524, "key store layout");
TSL_STATIC_ASSERT(offsetof(tsl_band_key_store, provisioned_keas) == 540, "key store layout");
TSL_STATIC_ASSERT(offsetof(tsl_band_key_store, provisioned_kea_count) == 620, "key store layout");
TSL_STATIC_ASSERT(offsetof(tsl_band_key_store, advertisement_counter) == 624, "key store layout");

TSL_STATIC_ASSERT(sizeof(tsl_key_pair) == 96, "tsl_key_pair size");
TSL_STATIC_ASSERT(offsetof(tsl_key_pair, private_key) == 64, "tsl_key_pair layout");

TSL_STATIC_ASSERT(offsetof(tsl_sha256_ctx, bit_count) == 32, "tsl_sha256_ctx layout");
TSL_STATIC_ASSERT(offsetof(tsl_sha256_ctx, buffer) == 40, "tsl_sha256_ctx layout");
TSL_STATIC_ASSERT(sizeof(tsl_sha256_ctx) == 104, "tsl_sha256_ctx size");
TSL_STATIC_ASSERT(offsetof(tsl_hmac_sha256_ctx, key_block) == 104, "tsl_hmac_sha256_ctx layout");
TSL_STATIC_ASSERT(offsetof(tsl_sha1_ctx, bit_count) == 20, "tsl_sha1_ctx layout");
TSL_STATIC_ASSERT(offsetof(tsl_sha1_ctx, buffer) == 28, "tsl_sha1_ctx layout");
TSL_STATIC_ASSERT(offsetof(tsl_sha1_ctx, fill) == 92, "tsl_sha1_ctx layout");

TSL_STATIC_ASSERT(offsetof(tsl_stream, keystream) == 16, "tsl_stream layout");
TSL_STATIC_ASSERT(offsetof(tsl_stream, position) == 32, "tsl_stream layout");

#endif /* TSL_TYPES_H */
