/* What a band's advertisement carries besides its tags: the company identifiers the library
 * accepts in its manufacturer data and the meaning of the flags byte. The emulated bands and the
 * communication library both read them from here. Plain C, usable from C11 and C++. */
#ifndef KELO_ADVERTISING_H
#define KELO_ADVERTISING_H

#ifdef __cplusplus
extern "C" {
#endif

/* Company identifiers, sent least significant byte first. */
#define KELO_COMPANY_ID_MAKER 0x0B1Eu /* the maker's registered identifier: 1E 0B on the air */
#define KELO_COMPANY_ID_BABE 0xBEBAu  /* BA BE on the air; the emulated bands advertise this one */

/* Manufacturer data: company identifier (2 bytes), flags, then 8-byte advertisement tags. */
#define KELO_ADV_FLAGS_OFFSET 2
#define KELO_ADV_TAGS_OFFSET 3
#define KELO_ADV_TAG_SIZE 8
#define KELO_ADV_TAGS_CHECKED 24 /* at most three tags take part in the check */
/* Manufacturer data of exactly this length comes from an old firmware and is not read. */
#define KELO_ADV_OLD_LENGTH 24

#define KELO_ADV_FLAG_ENROLLED 0x01u
#define KELO_ADV_FLAG_B1 0x02u /* connectable while B2 is clear */
#define KELO_ADV_FLAG_B2 0x04u /* offers itself for provisioning */

#ifdef __cplusplus
}
#endif

#endif /* KELO_ADVERTISING_H */
