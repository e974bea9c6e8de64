/* SHA-256 compression with the x86 SHA extensions, chosen at run time by a CPU check. */
#include "sha256_internal.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>

/* Detects the CPU features and runs the compression rounds on vector registers, four schedule
   words at a time. The check must succeed before the block function is called, since its
   instructions fault on a CPU without them. On other architectures the check reports 0 and the
   block function hands over to the portable core, so callers link the same way everywhere. */
int tsl_sha256_ni_available(void) {
  unsigned a, b, c, d;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return 0;
  if (!(c & bit_SSSE3) || !(c & bit_SSE4_1)) return 0;
  if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return 0;
  return (b & bit_SHA) != 0;
}

__attribute__((target("sha,ssse3,sse4.1"))) void tsl_sha256_blocks_ni(uint32_t* state, const uint8_t* data,
                                                                      size_t blocks) {
  /* Reverses the bytes within each 32-bit lane, turning big-endian message words into native ones. */
  const __m128i bswap = _mm_set_epi64x(0x0c0d0e0f08090a0bLL, 0x0405060700010203LL);
  /* The instructions keep the state as ABEF and CDGH. */
  __m128i tmp = _mm_shuffle_epi32(_mm_loadu_si128((const __m128i*)&state[0]), 0xb1); /* CDAB */
  __m128i s1 = _mm_shuffle_epi32(_mm_loadu_si128((const __m128i*)&state[4]), 0x1b);  /* EFGH */
  __m128i s0 = _mm_alignr_epi8(tmp, s1, 8);                                          /* ABEF */
  s1 = _mm_blend_epi16(s1, tmp, 0xf0);                                               /* CDGH */

  for (; blocks; blocks--, data += 64) {
    __m128i abef = s0, cdgh = s1, w[4];
    for (int g = 0; g < 16; g++) {
      if (g < 4) {
        w[g] = _mm_shuffle_epi8(_mm_loadu_si128((const __m128i*)(data + 16 * g)), bswap);
      } else {
        /* W[t..t+3] from W[t-16..t-1]. */
        __m128i x = _mm_sha256msg1_epu32(w[g & 3], w[(g + 1) & 3]);
        /* Adds words t-7 to t-4, taken across two neighbouring vectors. */
        x = _mm_add_epi32(x, _mm_alignr_epi8(w[(g + 3) & 3], w[(g + 2) & 3], 4));
        w[g & 3] = _mm_sha256msg2_epu32(x, w[(g + 3) & 3]);
      }
      /* This aligned load depends on the 16-byte alignment of the constant table. */
      __m128i msg = _mm_add_epi32(w[g & 3], _mm_load_si128((const __m128i*)&tsl_sha256_k[4 * g]));
      /* Two rounds yield the new ABEF, while the old ABEF serves as the new CDGH. The registers
         thus swap roles, and the second call swaps them back. */
      s1 = _mm_sha256rnds2_epu32(s1, s0, msg);
      s0 = _mm_sha256rnds2_epu32(s0, s1, _mm_shuffle_epi32(msg, 0x0e));
    }
    s0 = _mm_add_epi32(s0, abef);
    s1 = _mm_add_epi32(s1, cdgh);
  }

  tmp = _mm_shuffle_epi32(s0, 0x1b);   /* FEBA */
  s1 = _mm_shuffle_epi32(s1, 0xb1);    /* DCHG */
  s0 = _mm_blend_epi16(tmp, s1, 0xf0); /* DCBA */
  s1 = _mm_alignr_epi8(s1, tmp, 8);    /* HGFE */
  _mm_storeu_si128((__m128i*)&state[0], s0);
  _mm_storeu_si128((__m128i*)&state[4], s1);
}

#else

int tsl_sha256_ni_available(void) {
  return 0;
}

void tsl_sha256_blocks_ni(uint32_t* state, const uint8_t* data, size_t blocks) {
  tsl_sha256_blocks_portable(state, data, blocks);
}

#endif
