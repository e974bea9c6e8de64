/* The band's GATT layout: one base UUID, 16-bit short ids placed into its bytes 2 and 3, and the
 * 17-entry attribute list whose position is the attribute index (the one-byte attribute handle of
 * the gob protocol). The communication library and the emulated bands both read it from here.
 * Plain C, usable from C11 and C++. */
#ifndef KELO_GATT_H
#define KELO_GATT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KELO_GATT_UUID_SIZE 16
/* A UUID record on the transport: the 16 bytes, then this length byte. */
#define KELO_GATT_UUID_RECORD_SIZE 17
#define KELO_GATT_ATTRIBUTE_COUNT 17
/* Attribute index meaning "none". */
#define KELO_GATT_NO_ATTRIBUTE 17
/* Short id meaning "none"; no attribute has it. */
#define KELO_GATT_NO_SHORT_ID 0x0000u

/* Bytes 2 and 3 are replaced by the short id, high byte first. */
#define KELO_GATT_BASE_UUID_INIT \
  { 0x6E, 0x40, 0x00, 0x00, 0xB5, 0xA3, 0xF3, 0x93, 0xE0, 0xA9, 0xE5, 0x0E, 0x24, 0xDC, 0xCA, 0x9E }

/* Short ids, in attribute-index order. */
enum kelo_gatt_short_id {
  KELO_GATT_COMMAND_SERVICE = 0x0100,     /* 0: primary service */
  KELO_GATT_COMMAND_PLAIN = 0x0110,       /* 1: plain command packets */
  KELO_GATT_FIRMWARE_VERSION = 0x0111,    /* 2: firmware version, read */
  KELO_GATT_COMMAND_PLAIN_AUX = 0x0112,   /* 3 */
  KELO_GATT_COMMAND_ENCRYPTED = 0x0120,   /* 4: encrypted command packets */
  KELO_GATT_COMMAND_AUX = 0x0130,         /* 5 */
  KELO_GATT_TRANSFER_STREAM = 0x0140,     /* 6: firmware, upload and download blocks */
  KELO_GATT_ECG_SERVICE = 0x0200,         /* 7 */
  KELO_GATT_ECG_STREAM = 0x0210,          /* 8 */
  KELO_GATT_ECG_STREAM_AUX = 0x0211,      /* 9 */
  KELO_GATT_MOTION_SERVICE = 0x0300,      /* 10 */
  KELO_GATT_ACCELEROMETER = 0x0310,       /* 11 */
  KELO_GATT_ACCELEROMETER_AUX = 0x0311,   /* 12 */
  KELO_GATT_GYROSCOPE = 0x0320,           /* 13 */
  KELO_GATT_GYROSCOPE_AUX = 0x0321,       /* 14 */
  KELO_GATT_GESTURE_SERVICE = 0x0400,     /* 15 */
  KELO_GATT_GESTURE_STREAM = 0x0410       /* 16 */
};

/* Attribute indices of the entries that code refers to by name. */
enum kelo_gatt_index {
  KELO_GATT_INDEX_COMMAND_SERVICE = 0,
  KELO_GATT_INDEX_COMMAND_PLAIN = 1,
  KELO_GATT_INDEX_FIRMWARE_VERSION = 2,
  KELO_GATT_INDEX_COMMAND_ENCRYPTED = 4,
  KELO_GATT_INDEX_TRANSFER_STREAM = 6,
  KELO_GATT_INDEX_ECG_STREAM = 8,
  KELO_GATT_INDEX_ACCELEROMETER = 11,
  KELO_GATT_INDEX_GYROSCOPE = 13,
  KELO_GATT_INDEX_GESTURE_STREAM = 16
};

enum kelo_gatt_kind {
  KELO_GATT_KIND_SERVICE = 0,
  KELO_GATT_KIND_CHARACTERISTIC = 1,
  KELO_GATT_KIND_DESCRIPTOR = 2
};

typedef struct kelo_gatt_attribute {
  uint16_t short_id;
  uint8_t kind; /* enum kelo_gatt_kind */
} kelo_gatt_attribute;

/* The attribute list; the position of an entry is its attribute index. */
#define KELO_GATT_ATTRIBUTES_INIT                                   \
  {                                                                 \
    { KELO_GATT_COMMAND_SERVICE, KELO_GATT_KIND_SERVICE },          \
    { KELO_GATT_COMMAND_PLAIN, KELO_GATT_KIND_CHARACTERISTIC },     \
    { KELO_GATT_FIRMWARE_VERSION, KELO_GATT_KIND_DESCRIPTOR },      \
    { KELO_GATT_COMMAND_PLAIN_AUX, KELO_GATT_KIND_DESCRIPTOR },     \
    { KELO_GATT_COMMAND_ENCRYPTED, KELO_GATT_KIND_CHARACTERISTIC }, \
    { KELO_GATT_COMMAND_AUX, KELO_GATT_KIND_CHARACTERISTIC },       \
    { KELO_GATT_TRANSFER_STREAM, KELO_GATT_KIND_CHARACTERISTIC },   \
    { KELO_GATT_ECG_SERVICE, KELO_GATT_KIND_SERVICE },              \
    { KELO_GATT_ECG_STREAM, KELO_GATT_KIND_CHARACTERISTIC },        \
    { KELO_GATT_ECG_STREAM_AUX, KELO_GATT_KIND_DESCRIPTOR },        \
    { KELO_GATT_MOTION_SERVICE, KELO_GATT_KIND_SERVICE },           \
    { KELO_GATT_ACCELEROMETER, KELO_GATT_KIND_CHARACTERISTIC },     \
    { KELO_GATT_ACCELEROMETER_AUX, KELO_GATT_KIND_DESCRIPTOR },     \
    { KELO_GATT_GYROSCOPE, KELO_GATT_KIND_CHARACTERISTIC },         \
    { KELO_GATT_GYROSCOPE_AUX, KELO_GATT_KIND_DESCRIPTOR },         \
    { KELO_GATT_GESTURE_SERVICE, KELO_GATT_KIND_SERVICE },          \
    { KELO_GATT_GESTURE_STREAM, KELO_GATT_KIND_CHARACTERISTIC }     \
  }

/* The attribute at an index, or NULL outside 0 to 16. */
static inline const kelo_gatt_attribute *kelo_gatt_attribute_at(unsigned index) {
  static const kelo_gatt_attribute attributes[KELO_GATT_ATTRIBUTE_COUNT] = KELO_GATT_ATTRIBUTES_INIT;
  return index < KELO_GATT_ATTRIBUTE_COUNT ? &attributes[index] : (const kelo_gatt_attribute *)0;
}

/* Short id of an index, KELO_GATT_NO_SHORT_ID outside 0 to 16. */
static inline uint16_t kelo_gatt_short_id_at(unsigned index) {
  const kelo_gatt_attribute *a = kelo_gatt_attribute_at(index);
  return a ? a->short_id : (uint16_t)KELO_GATT_NO_SHORT_ID;
}

/* The 16-byte UUID of a short id: the base UUID with bytes 2 and 3 set to its high and low byte. */
static inline void kelo_gatt_make_uuid(uint16_t short_id, uint8_t uuid[KELO_GATT_UUID_SIZE]) {
  static const uint8_t base[KELO_GATT_UUID_SIZE] = KELO_GATT_BASE_UUID_INIT;
  for (unsigned i = 0; i < KELO_GATT_UUID_SIZE; i++) uuid[i] = base[i];
  uuid[2] = (uint8_t)(short_id >> 8);
  uuid[3] = (uint8_t)(short_id & 0xFFu);
}

#ifdef __cplusplus
}
#endif

#endif /* KELO_GATT_H */
