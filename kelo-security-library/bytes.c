/* Byte-order loads and stores, wiping that survives optimisation, constant-time comparison, and the
 * UTF-8 check that both deliverables apply to text from outside. */
#include "tsl_hash.h"

uint16_t tsl_load_be16(const uint8_t* p) {
  return (uint16_t)((unsigned)p[0] << 8 | p[1]);
}

uint32_t tsl_load_be32(const uint8_t* p) {
  return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | (uint32_t)p[3];
}

uint64_t tsl_load_be64(const uint8_t* p) {
  return (uint64_t)tsl_load_be32(p) << 32 | tsl_load_be32(p + 4);
}

uint16_t tsl_load_le16(const uint8_t* p) {
  return (uint16_t)((unsigned)p[1] << 8 | p[0]);
}

uint32_t tsl_load_le32(const uint8_t* p) {
  return (uint32_t)p[3] << 24 | (uint32_t)p[2] << 16 | (uint32_t)p[1] << 8 | (uint32_t)p[0];
}

uint64_t tsl_load_le64(const uint8_t* p) {
  return (uint64_t)tsl_load_le32(p + 4) << 32 | tsl_load_le32(p);
}

void tsl_store_be16(uint8_t* p, uint16_t v) {
  p[0] = (uint8_t)(v >> 8);
  p[1] = (uint8_t)v;
}

void tsl_store_be32(uint8_t* p, uint32_t v) {
  p[0] = (uint8_t)(v >> 24);
  p[1] = (uint8_t)(v >> 16);
  p[2] = (uint8_t)(v >> 8);
  p[3] = (uint8_t)v;
}

void tsl_store_be64(uint8_t* p, uint64_t v) {
  tsl_store_be32(p, (uint32_t)(v >> 32));
  tsl_store_be32(p + 4, (uint32_t)v);
}

void tsl_store_le16(uint8_t* p, uint16_t v) {
  p[0] = (uint8_t)v;
  p[1] = (uint8_t)(v >> 8);
}

void tsl_store_le32(uint8_t* p, uint32_t v) {
  p[0] = (uint8_t)v;
  p[1] = (uint8_t)(v >> 8);
  p[2] = (uint8_t)(v >> 16);
  p[3] = (uint8_t)(v >> 24);
}

void tsl_store_le64(uint8_t* p, uint64_t v) {
  tsl_store_le32(p, (uint32_t)v);
  tsl_store_le32(p + 4, (uint32_t)(v >> 32));
}

size_t tsl_memzero_bytes(void* buf, size_t n) {
  volatile uint8_t* p = (volatile uint8_t*)buf;
  for (size_t i = 0; i < n; i++) p[i] = 0;
  return n;
}

/* Called through a volatile pointer: the compiler cannot prove which function runs, so it cannot
 * treat the wipe of a dead buffer as a dead store. */
static size_t (*volatile memzero_fn)(void*, size_t) = tsl_memzero_bytes;

size_t tsl_memzero_indirect(void* buf, size_t n) {
  size_t r = memzero_fn(buf, n);
#if defined(__GNUC__)
  __asm__ __volatile__("" : : "r"(buf) : "memory");
#endif
  return r;
}

void tsl_secure_zero(void* buf, size_t n) {
  (void)tsl_memzero_indirect(buf, n);
}

uint8_t tsl_compare(const void* a, const void* b, size_t n) {
  const volatile uint8_t* x = (const volatile uint8_t*)a;
  const volatile uint8_t* y = (const volatile uint8_t*)b;
  uint8_t acc = 0;
  for (size_t i = 0; i < n; i++) acc |= (uint8_t)(x[i] ^ y[i]);
  return acc;
}

size_t tsl_utf8_prefix(const uint8_t* text, size_t len) {
  size_t i = 0;
  while (i < len) {
    const uint8_t c = text[i];
    size_t extra;
    uint8_t low = 0x80, high = 0xBF; /* allowed range of the first continuation byte */
    if (c < 0x80) {
      i++;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      extra = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      extra = 2;
      if (c == 0xE0) low = 0xA0; /* overlong */
      if (c == 0xED) high = 0x9F; /* surrogates */
    } else if (c >= 0xF0 && c <= 0xF4) {
      extra = 3;
      if (c == 0xF0) low = 0x90; /* overlong */
      if (c == 0xF4) high = 0x8F; /* above U+10FFFF */
    } else {
      return i; /* a continuation byte, C0, C1 or F5 to FF */
    }
    if (len - i <= extra) return i;
    for (size_t k = 1; k <= extra; k++) {
      const uint8_t next = text[i + k];
      if (k == 1 ? (next < low || next > high) : (next < 0x80 || next > 0xBF)) return i;
    }
    i += extra + 1;
  }
  return len;
}
