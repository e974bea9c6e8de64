/* Framing of KSP packets on the two command attributes.
 *
 * Plain attribute (1): the packet is written exactly as built.
 * Encrypted attribute (4): the packet is zero-padded to a multiple of 16, encrypted in place under
 * the session keys and followed by its MAC: 8 bytes for KSP version 0, 16 for version 2.
 *
 * Responses come in chunks: the first byte of each is a more-follows flag, the rest is appended
 * to the packet buffer. Requests are written whole, without that byte. */
#ifndef KCL_KSP_FRAME_H
#define KCL_KSP_FRAME_H

#include <stddef.h>
#include <stdint.h>

#include "kcl_ksp.h"
#include "tsl_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define KSP_VERSION_0 0
#define KSP_VERSION_2 2

typedef enum KspFrameResult {
    KSP_FRAME_OK = 0,
    KSP_FRAME_BAD_VERSION = 1, /* neither 0 nor 2 */
    KSP_FRAME_BAD_PACKET = 2,  /* null buffer or keys, or a length field below the header */
    KSP_FRAME_NO_ROOM = 3,     /* padded packet and MAC do not fit the buffer */
    KSP_FRAME_SMALL = 4,       /* received no more than the MAC */
    KSP_FRAME_WEIRD_SIZE = 5,  /* received less the MAC is not a multiple of 16 */
    KSP_FRAME_PROTECTION = 6,  /* MAC mismatch (buffer and counter unchanged), or sealing refused */
    KSP_FRAME_LARGE = 7        /* received fills the packet buffer or more */
} KspFrameResult;

/* MAC bytes of a version: 8 (version 0), 16 (version 2), 0 for any other. */
size_t kspMacLength(uint64_t version);
/* Length rounded up to a multiple of 16. */
size_t kspPaddedLength(size_t length);
/* Bytes written on the attribute for a packet of `length` bytes; 0 for an unknown version of the
 * encrypted form. */
size_t kspWrittenLength(size_t length, int encrypted, uint64_t version);

/* Seals the packet at `packet` (its own length field gives its size) for the encrypted attribute:
 * zero padding, encryption and MAC under `keys` (the counter advances). `capacity` is the buffer's
 * size; `written` receives the number of bytes to write. On any failure nothing is changed. */
int kspSealPacket(tsl_session_keys* keys, uint64_t version, uint8_t* packet, size_t capacity,
                  size_t* written);

/* Opens `received` bytes that arrived on the encrypted attribute: size checks (small, weird,
 * large, in that order), then MAC check and decryption in place. `plainLength` receives the
 * padded plaintext length (received less the MAC) to hand to the parser. */
int kspOpenPacket(tsl_session_keys* keys, uint64_t version, uint8_t* packet, size_t received,
                  size_t* plainLength);

typedef enum KspChunkResult {
    KSP_CHUNK_MORE = 0,     /* appended; more chunks follow */
    KSP_CHUNK_COMPLETE = 1, /* appended; the packet is complete (assembled bytes in *assembled) */
    KSP_CHUNK_EMPTY = 2,    /* nothing received */
    KSP_CHUNK_TOO_MUCH = 3  /* would take the assembly past the buffer; dropped */
} KspChunkResult;

/* Appends one received chunk to the KSP_PACKET_BUFFER_SIZE-byte `packet`, `assembled` bytes of
 * which are filled so far. */
int kspAppendChunk(uint8_t* packet, uint8_t* assembled, const uint8_t* chunk, size_t length);

#ifdef __cplusplus
}
#endif

#endif /* KCL_KSP_FRAME_H */
