/* Montgomery arithmetic modulo the field primes and group orders of P-256 and secp256k1.
 * One generic multiply, instantiated per modulus so the compiler can fold its constant words
 * (P-256's p has a zero word and -p^-1 = 1). No branch or index depends on the operands. */
#include "ec_internal.h"

/* The four-word arithmetic is the whole cost of every curve operation; gcc's -O2 leaves a third
 * of its speed unused here. */
#if defined(__GNUC__) && !defined(__clang__) && defined(__OPTIMIZE__)
#pragma GCC optimize("O3")
#endif

#include "tsl_hash.h"

/* Gives the curve code the wipe of bytes.c, which the compiler can't drop as a dead store.
   ec_mod_pow uses it on its temporaries. */
void ec_wipe(void* p, size_t n) {
  tsl_secure_zero(p, n);
}

/* Word 3 is the most significant, so the scan starts there and stops at the first difference. The
   run time therefore depends on the values: use it only on numbers that need no hiding. */
int ec_cmp_var(const uint64_t a[4], const uint64_t b[4]) {
  for (int i = 3; i >= 0; i--) {
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  }
  return 0;
}

/* Word 0 is the least significant, so it comes from the last eight bytes: i = 0 reads in[24..31],
   i = 3 reads in[0..7]. Nothing is reduced here; the result can be at or above a modulus, which
   ec_mod_to accepts. */
void ec_from_be(uint64_t r[4], const uint8_t in[32]) {
  EC_UNROLL
  for (int i = 0; i < 4; i++) {
    const uint8_t* b = in + 32 - 8 * (i + 1);
    uint64_t w = 0;
    for (int j = 0; j < 8; j++) w = (w << 8) | b[j];
    r[i] = w;
  }
}

/* Inverse of ec_from_be. It writes the words as they stand, so a Montgomery value has to go
   through ec_mod_from first to give the ordinary number. */
void ec_to_be(uint8_t out[32], const uint64_t a[4]) {
  EC_UNROLL
  for (int i = 0; i < 4; i++) {
    uint64_t w = a[i];
    uint8_t* b = out + 32 - 8 * (i + 1);
    for (int j = 7; j >= 0; j--) {
      b[j] = (uint8_t)w;
      w >>= 8;
    }
  }
}

/* Bytes are taken from the top of each group down, so in[8 * i] ends in bits 0-7 of word i
   whatever the byte order of the machine. */
void ec_from_le(uint64_t r[4], const uint8_t in[32]) {
  EC_UNROLL
  for (int i = 0; i < 4; i++) {
    uint64_t w = 0;
    for (int j = 7; j >= 0; j--) w = (w << 8) | in[8 * i + j];
    r[i] = w;
  }
}

/* r = a * b / 2^256 mod m (CIOS). a, b below m. */
static inline __attribute__((always_inline)) void mont_mul(uint64_t r[4], const uint64_t a[4],
                                                           const uint64_t b[4], const uint64_t m[4],
                                                           uint64_t n0) {
  /* Running total, least significant word first. With a below m it stays below 2m after each
     round, so t4 is at most 1 between rounds. */
  uint64_t t0 = 0, t1 = 0, t2 = 0, t3 = 0, t4 = 0;
  EC_UNROLL
  for (int i = 0; i < 4; i++) {
    uint64_t bi = b[i];
    ec_u128 c;
    /* Product plus two 64-bit addends can't overflow 128 bits: (2^64 - 1)^2 + 2(2^64 - 1) = 2^128
       - 1. All the carry chains here rely on this bound. */
    c = (ec_u128)a[0] * bi + t0;
    t0 = (uint64_t)c;
    c = (ec_u128)a[1] * bi + t1 + (uint64_t)(c >> 64);
    t1 = (uint64_t)c;
    c = (ec_u128)a[2] * bi + t2 + (uint64_t)(c >> 64);
    t2 = (uint64_t)c;
    c = (ec_u128)a[3] * bi + t3 + (uint64_t)(c >> 64);
    t3 = (uint64_t)c;
    c = (ec_u128)t4 + (uint64_t)(c >> 64);
    t4 = (uint64_t)c;
    uint64_t t5 = (uint64_t)(c >> 64);

    /* n0 is -m^-1 mod 2^64, so adding q * m makes the lowest word zero without changing the total
       modulo m. */
    uint64_t q = t0 * n0;
    c = (ec_u128)q * m[0] + t0;
    /* The low half of the previous sum is zero and is dropped; only its carry goes on. From here
       each word is stored one place lower, which divides by 2^64; four rounds give the 2^256. */
    c = (ec_u128)q * m[1] + t1 + (uint64_t)(c >> 64);
    t0 = (uint64_t)c;
    c = (ec_u128)q * m[2] + t2 + (uint64_t)(c >> 64);
    t1 = (uint64_t)c;
    c = (ec_u128)q * m[3] + t3 + (uint64_t)(c >> 64);
    t2 = (uint64_t)c;
    c = (ec_u128)t4 + (uint64_t)(c >> 64);
    t3 = (uint64_t)c;
    t4 = t5 + (uint64_t)(c >> 64);
  }
  /* r is written only after the last read of a and b, so it may be the same array as either, as in
     the squarings and products of ec_mod_pow. */
  uint64_t t[4] = {t0, t1, t2, t3};
  ec_mont_final(r, t, t4, m);
}

/* t = a^2 (512 bits): the cross products once, doubled, plus the squares. */
static inline __attribute__((always_inline)) void sqr512(uint64_t t[8], const uint64_t a[4]) {
  ec_u128 c;
  uint64_t k;
  /* Cross products first, each added at the word given by the sum of its indices: a[0] * a[1] at
     word 1, up to a[2] * a[3] at word 5. For a = {1, 1, 0, 0} only t[1] = 1 is set. */
  c = (ec_u128)a[0] * a[1];
  t[1] = (uint64_t)c;
  c = (ec_u128)a[0] * a[2] + (uint64_t)(c >> 64);
  t[2] = (uint64_t)c;
  c = (ec_u128)a[0] * a[3] + (uint64_t)(c >> 64);
  t[3] = (uint64_t)c;
  t[4] = (uint64_t)(c >> 64);
  c = (ec_u128)a[1] * a[2] + t[3];
  t[3] = (uint64_t)c;
  c = (ec_u128)a[1] * a[3] + t[4] + (uint64_t)(c >> 64);
  t[4] = (uint64_t)c;
  t[5] = (uint64_t)(c >> 64);
  c = (ec_u128)a[2] * a[3] + t[5];
  t[5] = (uint64_t)c;
  t[6] = (uint64_t)(c >> 64);
  /* Doubles words 1 to 7 by a one-bit shift. It must run from the top down, since each word takes
     the high bit of the word below before that one is shifted. */
  t[7] = t[6] >> 63;
  t[6] = (t[6] << 1) | (t[5] >> 63);
  t[5] = (t[5] << 1) | (t[4] >> 63);
  t[4] = (t[4] << 1) | (t[3] >> 63);
  t[3] = (t[3] << 1) | (t[2] >> 63);
  t[2] = (t[2] << 1) | (t[1] >> 63);
  t[1] = t[1] << 1;
  /* Squares land on the even words, so odd words only take a carry, and k hands it to the next
     square. The example {1, 1, 0, 0} ends as t = {1, 2, 1, 0, ...}, which is (1 + 2^64)^2. */
  c = (ec_u128)a[0] * a[0];
  t[0] = (uint64_t)c;
  c = (ec_u128)t[1] + (uint64_t)(c >> 64);
  t[1] = (uint64_t)c;
  k = (uint64_t)(c >> 64);
  c = (ec_u128)a[1] * a[1] + t[2] + k;
  t[2] = (uint64_t)c;
  c = (ec_u128)t[3] + (uint64_t)(c >> 64);
  t[3] = (uint64_t)c;
  k = (uint64_t)(c >> 64);
  c = (ec_u128)a[2] * a[2] + t[4] + k;
  t[4] = (uint64_t)c;
  c = (ec_u128)t[5] + (uint64_t)(c >> 64);
  t[5] = (uint64_t)c;
  k = (uint64_t)(c >> 64);
  c = (ec_u128)a[3] * a[3] + t[6] + k;
  t[6] = (uint64_t)c;
  t[7] += (uint64_t)(c >> 64);
}

/* t = a * b (512 bits), row by row. */
static inline __attribute__((always_inline)) void mul512(uint64_t t[8], const uint64_t a[4],
                                                         const uint64_t b[4]) {
  ec_u128 c;
  /* The first row assigns t[0..4] instead of adding, so the caller needn't clear t. t must not
     overlap a or b, which are still read after t is written. */
  c = (ec_u128)a[0] * b[0];
  t[0] = (uint64_t)c;
  c = (ec_u128)a[1] * b[0] + (uint64_t)(c >> 64);
  t[1] = (uint64_t)c;
  c = (ec_u128)a[2] * b[0] + (uint64_t)(c >> 64);
  t[2] = (uint64_t)c;
  c = (ec_u128)a[3] * b[0] + (uint64_t)(c >> 64);
  t[3] = (uint64_t)c;
  t[4] = (uint64_t)(c >> 64);
  EC_UNROLL
  for (int j = 1; j < 4; j++) {
    c = (ec_u128)a[0] * b[j] + t[j];
    t[j] = (uint64_t)c;
    c = (ec_u128)a[1] * b[j] + t[j + 1] + (uint64_t)(c >> 64);
    t[j + 1] = (uint64_t)c;
    c = (ec_u128)a[2] * b[j] + t[j + 2] + (uint64_t)(c >> 64);
    t[j + 2] = (uint64_t)c;
    c = (ec_u128)a[3] * b[j] + t[j + 3] + (uint64_t)(c >> 64);
    t[j + 3] = (uint64_t)c;
    /* Assigned, not added: no earlier row has reached word j + 4. */
    t[j + 4] = (uint64_t)(c >> 64);
  }
}

/* r = t / 2^256 mod m for t < m * 2^256: four word-by-word Montgomery rounds. */
static inline __attribute__((always_inline)) void reduce_generic(uint64_t r[4], uint64_t t[8],
                                                                 const uint64_t m[4], uint64_t n0) {
  ec_u128 c;
  uint64_t top = 0;
  EC_UNROLL
  for (int i = 0; i < 4; i++) {
    /* Same choice of q as in mont_mul, but the words stay in place: round i clears word i, which
       is never read again, and the result is left in t[4..7]. The input t is destroyed. */
    uint64_t q = t[i] * n0;
    c = (ec_u128)q * m[0] + t[i];
    c = (ec_u128)q * m[1] + t[i + 1] + (uint64_t)(c >> 64);
    t[i + 1] = (uint64_t)c;
    c = (ec_u128)q * m[2] + t[i + 2] + (uint64_t)(c >> 64);
    t[i + 2] = (uint64_t)c;
    c = (ec_u128)q * m[3] + t[i + 3] + (uint64_t)(c >> 64);
    t[i + 3] = (uint64_t)c;
    /* top carries the overflow of word i + 4 into word i + 5 on the next round; after the last
       round it is the result's fifth word. */
    c = (ec_u128)t[i + 4] + top + (uint64_t)(c >> 64);
    t[i + 4] = (uint64_t)c;
    top = (uint64_t)(c >> 64);
  }
  ec_mont_final(r, t + 4, top, m);
}

/* The same for P-256's p, whose form makes three of the four products shifts: with q = t[i]
 * (-p^-1 = 1), t[i] + q * (p mod 2^128) = q * 2^96, and the middle word of p is zero. */
static inline __attribute__((always_inline)) void reduce_p256(uint64_t r[4], uint64_t t[8],
                                                              const uint64_t p[4]) {
  ec_u128 c;
  uint64_t top = 0;
  EC_UNROLL
  for (int i = 0; i < 4; i++) {
    uint64_t q = t[i];
    /* q * 2^96 seen from word i is q * 2^32 at word i + 1: its low half goes in here and the part
       shifted out, q >> 32, goes into word i + 2. */
    c = (ec_u128)t[i + 1] + (q << 32);
    t[i + 1] = (uint64_t)c;
    c = (ec_u128)t[i + 2] + (q >> 32) + (uint64_t)(c >> 64);
    t[i + 2] = (uint64_t)c;
    c = (ec_u128)q * p[3] + t[i + 3] + (uint64_t)(c >> 64);
    t[i + 3] = (uint64_t)c;
    c = (ec_u128)t[i + 4] + top + (uint64_t)(c >> 64);
    t[i + 4] = (uint64_t)c;
    top = (uint64_t)(c >> 64);
  }
  ec_mont_final(r, t + 4, top, p);
}

/* Moduli, least significant word first. They are macros because C can't initialise an array member
   from another array, and each is needed both in the static arrays and in the ec_mod tables. */
#define P256_P \
  { 0xffffffffffffffffULL, 0x00000000ffffffffULL, 0x0000000000000000ULL, 0xffffffff00000001ULL }
#define P256_N \
  { 0xf3b9cac2fc632551ULL, 0xbce6faada7179e84ULL, 0xffffffffffffffffULL, 0xffffffff00000000ULL }
#define K1_P \
  { 0xfffffffefffffc2fULL, 0xffffffffffffffffULL, 0xffffffffffffffffULL, 0xffffffffffffffffULL }
#define K1_N \
  { 0xbfd25e8cd0364141ULL, 0xbaaedce6af48a03bULL, 0xfffffffffffffffeULL, 0xffffffffffffffffULL }

static const uint64_t p256_p[4] = P256_P, p256_n[4] = P256_N, k1_p[4] = K1_P, k1_n[4] = K1_N;

/* Makes a multiply and a square with the modulus and n0 fixed as constants. Products interleave
   the reduction; squares build all 512 bits first, to gain from the shared cross products, then
   reduce. */
#define MONT_INSTANCE(name, mod, n0)                                                \
  static void name##_mul(uint64_t r[4], const uint64_t a[4], const uint64_t b[4]) { \
    mont_mul(r, a, b, mod, n0);                                                     \
  }                                                                                 \
  static void name##_sqr(uint64_t r[4], const uint64_t a[4]) {                      \
    uint64_t t[8];                                                                  \
    sqr512(t, a);                                                                   \
    reduce_generic(r, t, mod, n0);                                                  \
  }

/* Takes full product and then reduction, unlike mont_mul, because reduce_p256 needs just one real
   multiplication per round. */
static void p256_fp_mul(uint64_t r[4], const uint64_t a[4], const uint64_t b[4]) {
  uint64_t t[8];
  mul512(t, a, b);
  reduce_p256(r, t, p256_p);
}

static void p256_fp_sqr(uint64_t r[4], const uint64_t a[4]) {
  uint64_t t[8];
  sqr512(t, a);
  reduce_p256(r, t, p256_p);
}

/* The n0 given here is the one the generated code uses; it has to match the one in the ec_mod
   table of the same modulus. */
MONT_INSTANCE(p256_fn, p256_n, 0xccd1c8aaee00bc4fULL)
MONT_INSTANCE(k1_fp, k1_p, 0xd838091dd2253531ULL)
MONT_INSTANCE(k1_fn, k1_n, 0x4b0dff665588b13fULL)

const ec_mod ec_p256_fp = {
    P256_P,
    0x0000000000000001ULL,
    {0x0000000000000003ULL, 0xfffffffbffffffffULL, 0xfffffffffffffffeULL, 0x00000004fffffffdULL},
    {0x0000000000000001ULL, 0xffffffff00000000ULL, 0xffffffffffffffffULL, 0x00000000fffffffeULL},
    {0xfffffffffffffffdULL, 0x00000000ffffffffULL, 0x0000000000000000ULL, 0xffffffff00000001ULL},
    p256_fp_mul,
    p256_fp_sqr};

/* After the modulus and n0 come 2^512 mod m (rr, for entering Montgomery form), 2^256 mod m (one
   in that form) and m - 2 (the inversion exponent). All depend on the modulus and must change with
   it. */
const ec_mod ec_p256_fn = {
    P256_N,
    0xccd1c8aaee00bc4fULL,
    {0x83244c95be79eea2ULL, 0x4699799c49bd6fa6ULL, 0x2845b2392b6bec59ULL, 0x66e12d94f3d95620ULL},
    {0x0c46353d039cdaafULL, 0x4319055258e8617bULL, 0x0000000000000000ULL, 0x00000000ffffffffULL},
    {0xf3b9cac2fc63254fULL, 0xbce6faada7179e84ULL, 0xffffffffffffffffULL, 0xffffffff00000000ULL},
    p256_fn_mul,
    p256_fn_sqr};

/* Here 2^256 mod p is 0x1000003d1, and its square, 0x1000007a2000e90a1, is already below p and
   gives the third entry directly. */
const ec_mod ec_k1_fp = {
    K1_P,
    0xd838091dd2253531ULL,
    {0x000007a2000e90a1ULL, 0x0000000000000001ULL, 0x0000000000000000ULL, 0x0000000000000000ULL},
    {0x00000001000003d1ULL, 0x0000000000000000ULL, 0x0000000000000000ULL, 0x0000000000000000ULL},
    {0xfffffffefffffc2dULL, 0xffffffffffffffffULL, 0xffffffffffffffffULL, 0xffffffffffffffffULL},
    k1_fp_mul,
    k1_fp_sqr};

const ec_mod ec_k1_fn = {
    K1_N,
    0x4b0dff665588b13fULL,
    {0x896cf21467d7d140ULL, 0x741496c20e7cf878ULL, 0xe697f5e45bcd07c6ULL, 0x9d671cd581c69bc5ULL},
    {0x402da1732fc9bebfULL, 0x4551231950b75fc4ULL, 0x0000000000000001ULL, 0x0000000000000000ULL},
    {0xbfd25e8cd036413fULL, 0xbaaedce6af48a03bULL, 0xfffffffffffffffeULL, 0xffffffffffffffffULL},
    k1_fn_mul,
    k1_fn_sqr};

/* Negation keeps the form: minus aR is (minus a)R, so a Montgomery input gives a Montgomery
   result. */
void ec_mod_neg(uint64_t r[4], const uint64_t a[4], const ec_mod* md) {
  uint64_t z[4] = {0, 0, 0, 0};
  ec_mod_sub(r, z, a, md);
}

void ec_mod_to(uint64_t r[4], const uint64_t a[4], const ec_mod* md) {
  uint64_t t[4];
  /* one conditional subtraction brings any 256-bit number below m (m > 2^255) */
  ec_mont_final(t, a, 0, md->m);
  /* t * R^2 / R = t * R with R = 2^256. The reduction above comes first because mul expects
     operands below m. */
  md->mul(r, t, md->rr);
}

/* Multiplying by plain 1 leaves only the division by 2^256, which turns aR back into a. */
void ec_mod_from(uint64_t r[4], const uint64_t a[4], const ec_mod* md) {
  static const uint64_t one[4] = {1, 0, 0, 0};
  md->mul(r, a, one);
}

/* Fixed 4-bit windows, top digit first. a and the result are in Montgomery form, e is a plain
   integer; e = 0 gives one. r may be a, as it is written last. */
void ec_mod_pow(uint64_t r[4], const uint64_t a[4], const uint64_t e[4], const ec_mod* md) {
  uint64_t table[16][4];
  uint64_t acc[4];
  ec_copy(table[0], md->one);
  ec_copy(table[1], a);
  for (int i = 2; i < 16; i++) md->mul(table[i], table[i - 1], a);
  ec_copy(acc, md->one);
  for (int i = 63; i >= 0; i--) {
    /* the exponent is public: indexing by its digits leaks nothing */
    unsigned d = (unsigned)(e[i / 16] >> (4 * (i % 16))) & 15;
    /* Four squarings raise acc to the 16th power, making room for the next digit. For e = 0x25,
       digit 2 gives a^2, squaring gives a^32, and table[5] makes a^37. At the first digit acc is
       still one, so they are skipped. */
    if (i != 63) {
      md->sqr(acc, acc);
      md->sqr(acc, acc);
      md->sqr(acc, acc);
      md->sqr(acc, acc);
    }
    if (d) md->mul(acc, acc, table[d]);
  }
  ec_copy(r, acc);
  /* The exponent is public but the base may not be, and both temporaries hold powers of it. */
  ec_wipe(table, sizeof table);
  ec_wipe(acc, sizeof acc);
}

/* Fermat's little theorem: for prime m, a^(m-2) is the inverse of a. Input and output are in
   Montgomery form. Zero has no inverse and yields zero, so callers that can meet it must check. */
void ec_mod_inv(uint64_t r[4], const uint64_t a[4], const ec_mod* md) {
  ec_mod_pow(r, a, md->inv_exp, md);
}
