/* scrypt's mixing layers (RFC 7914): Salsa20/8, BlockMix and ROMix. */
#include <string.h>

#include "tsl_hash.h"
#include "tsl_scrypt.h"

/* 64-bit words through memcpy: the blocks are uint32_t arrays, and this keeps the accesses
 * within the aliasing rules while compiling to plain 64-bit loads and stores. */
void tsl_block_copy(void* dst, const void* src, size_t len) {
  /* Rounds the length down to a multiple of 8, so 20 bytes would copy 16. The callers here pass 64
     or 128 * r. */
  memmove(dst, src, len & ~(size_t)7);
}

void tsl_block_xor(void* dst, const void* src, size_t len) {
  uint8_t* d = (uint8_t*)dst;
  const uint8_t* s = (const uint8_t*)src;
  for (size_t i = 0; i + 8 <= len; i += 8) {
    uint64_t a, b;
    memcpy(&a, d + i, 8);
    memcpy(&b, s + i, 8);
    a ^= b;
    memcpy(d + i, &a, 8);
  }
}

/* Rotates a 32-bit word left. The count must lie between 1 and 31, since a shift by 32 is
   undefined, and the first argument is evaluated twice. */
#define R(a, b) (((a) << (b)) | ((a) >> (32 - (b))))

void tsl_salsa20_8_core(uint32_t* b) {
  uint32_t x[16];
  memcpy(x, b, sizeof x);
  /* One pass is a column round and a row round, so stepping by 2 makes eight rounds in four
     passes. */
  for (int i = 0; i < 8; i += 2) {
    /* Columns. */
    x[4] ^= R(x[0] + x[12], 7);
    x[8] ^= R(x[4] + x[0], 9);
    x[12] ^= R(x[8] + x[4], 13);
    x[0] ^= R(x[12] + x[8], 18);
    x[9] ^= R(x[5] + x[1], 7);
    x[13] ^= R(x[9] + x[5], 9);
    x[1] ^= R(x[13] + x[9], 13);
    x[5] ^= R(x[1] + x[13], 18);
    x[14] ^= R(x[10] + x[6], 7);
    x[2] ^= R(x[14] + x[10], 9);
    x[6] ^= R(x[2] + x[14], 13);
    x[10] ^= R(x[6] + x[2], 18);
    x[3] ^= R(x[15] + x[11], 7);
    x[7] ^= R(x[3] + x[15], 9);
    x[11] ^= R(x[7] + x[3], 13);
    x[15] ^= R(x[11] + x[7], 18);
    /* Rows. */
    x[1] ^= R(x[0] + x[3], 7);
    x[2] ^= R(x[1] + x[0], 9);
    x[3] ^= R(x[2] + x[1], 13);
    x[0] ^= R(x[3] + x[2], 18);
    x[6] ^= R(x[5] + x[4], 7);
    x[7] ^= R(x[6] + x[5], 9);
    x[4] ^= R(x[7] + x[6], 13);
    x[5] ^= R(x[4] + x[7], 18);
    x[11] ^= R(x[10] + x[9], 7);
    x[8] ^= R(x[11] + x[10], 9);
    x[9] ^= R(x[8] + x[11], 13);
    x[10] ^= R(x[9] + x[8], 18);
    x[12] ^= R(x[15] + x[14], 7);
    x[13] ^= R(x[12] + x[15], 9);
    x[14] ^= R(x[13] + x[12], 13);
    x[15] ^= R(x[14] + x[13], 18);
  }
  /* Adding the input back keeps the permutation from simply being run in reverse. */
  for (int i = 0; i < 16; i++) b[i] += x[i];
}

/* Chains 2 * r blocks of 64 bytes through x, starting from the last input block. With r = 2,
   results 0, 1, 2, 3 land at positions 0, 2, 1, 3. The input and output must not overlap, because
   output is written while later input is still to be read. */
void tsl_scrypt_blockmix(const uint32_t* in, uint32_t* out, uint32_t* x, size_t r) {
  tsl_block_copy(x, &in[(2 * r - 1) * 16], 64);
  for (size_t i = 0; i < 2 * r; i++) {
    tsl_block_xor(x, &in[i * 16], 64);
    tsl_salsa20_8_core(x);
    /* Even results fill the first half of the output, odd ones the second. */
    tsl_block_copy(&out[(i / 2 + (i & 1) * r) * 16], x, 64);
  }
}

/* Takes the first eight bytes of the last 64-byte block as a little-endian number. */
uint64_t tsl_scrypt_integerify(const uint32_t* b, size_t r) {
  const uint32_t* last = &b[(2 * r - 1) * 16];
  return (uint64_t)last[1] << 32 | last[0];
}

void tsl_scrypt_romix(uint8_t* block, size_t r, uint64_t N, uint32_t* V, uint32_t* XY) {
  const size_t words = 32 * r;
  /* X and Y take turns as input and output, which saves a copy per step. N must be even so that
     the result ends in X. */
  uint32_t *X = XY, *Y = XY + words, *Z = XY + 2 * words;

  for (size_t k = 0; k < words; k++) X[k] = tsl_load_le32(block + 4 * k);

  for (uint64_t i = 0; i < N; i += 2) {
    tsl_block_copy(&V[i * words], X, 128 * r);
    tsl_scrypt_blockmix(X, Y, Z, r);
    tsl_block_copy(&V[(i + 1) * words], Y, 128 * r);
    tsl_scrypt_blockmix(Y, X, Z, r);
  }
  for (uint64_t i = 0; i < N; i += 2) {
    /* The mask equals a remainder only for a power of two: with N = 16 it keeps the low four bits,
       giving an index from 0 to 15. */
    uint64_t j = tsl_scrypt_integerify(X, r) & (N - 1);
    tsl_block_xor(X, &V[j * words], 128 * r);
    tsl_scrypt_blockmix(X, Y, Z, r);
    j = tsl_scrypt_integerify(Y, r) & (N - 1);
    tsl_block_xor(Y, &V[j * words], 128 * r);
    tsl_scrypt_blockmix(Y, X, Z, r);
  }

  for (size_t k = 0; k < words; k++) tsl_store_le32(block + 4 * k, X[k]);
}
