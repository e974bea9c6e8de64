/* scrypt (RFC 7914) with a known-answer self-test before the first derivation. */
#include <errno.h>
#include <stdint.h>
#include <stdlib.h>

#include "tsl_hash.h"
#include "tsl_scrypt.h"

/* Self-test vector: scrypt("quartzharbour", "LithiumBromide", N = 16, r = 8, p = 1), 64 bytes. */
static const uint8_t selftest_password[] = "quartzharbour";
static const uint8_t selftest_salt[] = "LithiumBromide";
static const uint8_t selftest_expected[64] = {
    0x16, 0x3e, 0x65, 0xfc, 0xc0, 0xeb, 0x89, 0x3c, 0x07, 0xb8, 0xc7, 0x43, 0xb9, 0x24, 0xb9, 0x63,
    0x7d, 0x18, 0x8b, 0x62, 0x1f, 0xf7, 0x6b, 0xed, 0x0f, 0x83, 0x1e, 0x16, 0x66, 0x7e, 0x04, 0x29,
    0x4b, 0x64, 0xdb, 0x54, 0xaa, 0x82, 0xa2, 0x0f, 0xeb, 0x29, 0xe6, 0xb7, 0x82, 0xbb, 0x9c, 0xb8,
    0x35, 0x5b, 0x9e, 0xe0, 0x0a, 0x4f, 0x02, 0xc7, 0xc6, 0xb6, 0x39, 0x7a, 0x82, 0x30, 0x33, 0x01};

/* The mixing function in use: empty until the self-test has passed. */
static tsl_scrypt_smix_fn selected_smix;

/* Remembers the pointer and full size that malloc dealt with, since the aligned pointer handed out
   can be neither freed nor used to wipe the padding. */
typedef struct {
  void* base;
  size_t size;
} area;

/* Rounds up to a 64-byte boundary: a base of 0x1010 gives 0x1040. The 63 extra bytes leave room
   for that shift. */
static void* area_alloc(area* a, size_t size) {
  a->size = size + 63;
  a->base = malloc(a->size);
  if (!a->base) return NULL;
  return (void*)(((uintptr_t)a->base + 63) & ~(uintptr_t)63);
}

static void area_free(area* a) {
  if (!a->base) return;
  tsl_secure_zero(a->base, a->size);
  free(a->base);
  a->base = NULL;
}

/* PBKDF2 stretches the password into p blocks of 128 * r bytes, smix mixes each in place, and a
   second PBKDF2 uses the mixed blocks as salt for the output. Returns 0, or -1 with errno set. */
int tsl_scrypt_core(const uint8_t* password, size_t password_len, const uint8_t* salt, size_t salt_len,
                    uint64_t N, uint32_t r, uint32_t p, uint8_t* out, size_t out_len,
                    tsl_scrypt_smix_fn smix) {
  if ((uint64_t)out_len > (uint64_t)UINT32_MAX * 32 || (uint64_t)r * p >= (UINT64_C(1) << 30)) {
    errno = EFBIG;
    return -1;
  }
  /* r or p of 0 would divide by zero below and leave nothing to mix. */
  if (N < 2 || (N & (N - 1)) != 0 || r == 0 || p == 0) {
    errno = EINVAL;
    return -1;
  }
  /* Dividing instead of multiplying tests that 128 * r * p and 128 * r * N fit in size_t without
     overflowing in the test itself. */
  if (r > SIZE_MAX / 128 / p || N > SIZE_MAX / 128 / r) {
    errno = ENOMEM;
    return -1;
  }

  /* Zeroed so that area_free skips an area whose allocation failed and the error path can release
     all three alike. */
  area b_area = {0}, xy_area = {0}, v_area = {0};
  uint8_t* B = area_alloc(&b_area, (size_t)128 * r * p);
  uint32_t* XY = area_alloc(&xy_area, (size_t)256 * r + 64);
  uint32_t* V = area_alloc(&v_area, (size_t)128 * r * (size_t)N);
  if (!B || !XY || !V) {
    area_free(&b_area);
    area_free(&xy_area);
    area_free(&v_area);
    errno = ENOMEM;
    return -1;
  }

  tsl_pbkdf2_sha256(password, password_len, salt, salt_len, 1, B, (size_t)128 * r * p);
  /* The p blocks are mixed one after another, so one V and one XY serve them all. */
  for (uint32_t i = 0; i < p; i++) smix(B + (size_t)128 * r * i, r, N, V, XY);
  tsl_pbkdf2_sha256(password, password_len, B, (size_t)128 * r * p, 1, out, out_len);

  area_free(&b_area);
  area_free(&xy_area);
  area_free(&v_area);
  return 0;
}

/* Returns 0 on a match, 1 on a wrong result and -1 if the derivation could not run; callers treat
   anything but 0 as failure. */
int tsl_scrypt_selftest(tsl_scrypt_smix_fn smix) {
  uint8_t result[64];
  if (tsl_scrypt_core(selftest_password, sizeof selftest_password - 1, selftest_salt,
                      sizeof selftest_salt - 1, 16, 8, 1, result, sizeof result, smix) != 0)
    return -1;
  int differs = tsl_compare(result, selftest_expected, sizeof result) != 0;
  tsl_secure_zero(result, sizeof result);
  return differs;
}

/* Threads arriving together may each run the test, which is harmless because they store the same
   pointer. After a failure nothing is stored, so the next call tries again. */
int tsl_scrypt_select_smix(void) {
  if (__atomic_load_n(&selected_smix, __ATOMIC_ACQUIRE)) return 0;
  if (tsl_scrypt_selftest(tsl_scrypt_romix) != 0) return -1;
  __atomic_store_n(&selected_smix, tsl_scrypt_romix, __ATOMIC_RELEASE);
  return 0;
}

int tsl_scrypt_kdf(const uint8_t* password, size_t password_len, const uint8_t* salt, size_t salt_len,
                   uint64_t N, uint32_t r, uint32_t p, uint8_t* out, size_t out_len) {
  tsl_scrypt_smix_fn smix = __atomic_load_n(&selected_smix, __ATOMIC_ACQUIRE);
  if (!smix) {
    if (tsl_scrypt_select_smix() != 0) {
      errno = EIO;
      return -1;
    }
    smix = __atomic_load_n(&selected_smix, __ATOMIC_ACQUIRE);
  }
  return tsl_scrypt_core(password, password_len, salt, salt_len, N, r, p, out, out_len, smix);
}

tsl_result tsl_scrypt(const uint8_t* password, size_t password_len, const uint8_t* salt, size_t salt_len,
                      uint8_t* out, size_t out_len) {
  /* With N = 16384 and r = 8, V alone takes 128 * 8 * 16384 bytes, or 16 MiB, for the length of
     the call. */
  return tsl_scrypt_kdf(password, password_len, salt, salt_len, 16384, 8, 1, out, out_len) == 0
             ? TSL_OK
             : TSL_ERR_SCRYPT;
}
