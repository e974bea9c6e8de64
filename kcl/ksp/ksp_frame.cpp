// Framing of KSP packets on the plain and encrypted command attributes.
#include "kcl_ksp_frame.h"

#include <cstring>

#include "tsl_session.h"

extern "C" {

// Seals, opens and reassembles packets in the caller's own buffer. Sealing reads the length from
// the packet header, pads to a multiple of 16 and calls the session library; opening checks the
// received size first, so the library is called only with whole blocks plus a MAC. The protocol
// version picks both the MAC size and the library call, and a MAC size of 0 marks a version as
// unknown.
size_t kspMacLength(uint64_t version) {
    switch (version) {
    case KSP_VERSION_0: return TSL_PACKET_MAC_SIZE;
    case KSP_VERSION_2: return TSL_PACKET_MAC_V2_SIZE;
    default: return 0;
    }
}

size_t kspPaddedLength(size_t length) { return (length + 15) / 16 * 16; }

size_t kspWrittenLength(size_t length, int encrypted, uint64_t version) {
    if (!encrypted) return length;
    const size_t mac = kspMacLength(version);
    return mac ? kspPaddedLength(length) + mac : 0;
}

int kspSealPacket(tsl_session_keys* keys, uint64_t version, uint8_t* packet, size_t capacity, size_t* written) {
    const size_t mac = kspMacLength(version);
    if (!mac) return KSP_FRAME_BAD_VERSION;
    if (!keys || !packet || capacity < KSP_HEADER_LENGTH) return KSP_FRAME_BAD_PACKET;
    const size_t length = readPacketLength(packet);
    if (length < KSP_HEADER_LENGTH) return KSP_FRAME_BAD_PACKET;
    const size_t padded = kspPaddedLength(length);
    // The length comes from the packet itself, so room is checked before the memset below writes
    // the padding; 20 bytes pad to 32.
    if (padded + mac > capacity) return KSP_FRAME_NO_ROOM;

    // Padding carries no meaning; zero it so nothing left in the buffer goes out.
    std::memset(packet + length, 0, padded - length);
    const tsl_result r = version == KSP_VERSION_0 ? tsl_encryptnmac(keys, packet, padded, capacity)
                                                  : tsl_encryptnmac_v2(keys, packet, padded, capacity);
    if (r != TSL_OK) return KSP_FRAME_PROTECTION;
    if (written) *written = padded + mac;
    return KSP_FRAME_OK;
}

int kspOpenPacket(tsl_session_keys* keys, uint64_t version, uint8_t* packet, size_t received, size_t* plainLength) {
    const size_t mac = kspMacLength(version);
    if (!mac) return KSP_FRAME_BAD_VERSION;
    if (!keys || !packet) return KSP_FRAME_BAD_PACKET;
    if (received <= mac) return KSP_FRAME_SMALL;
    if ((received - mac) % 16 != 0) return KSP_FRAME_WEIRD_SIZE;
    if (received >= KSP_PACKET_BUFFER_SIZE) return KSP_FRAME_LARGE;
    const tsl_result r = version == KSP_VERSION_0 ? tsl_decrypt_check_mac(keys, packet, received)
                                                  : tsl_decrypt_check_mac_v2(keys, packet, received);
    if (r != TSL_OK) return KSP_FRAME_PROTECTION;
    // This is the padded size: a 20-byte packet comes back as 32, and its header still holds the
    // 20.
    if (plainLength) *plainLength = received - mac;
    return KSP_FRAME_OK;
}

int kspAppendChunk(uint8_t* packet, uint8_t* assembled, const uint8_t* chunk, size_t length) {
    if (!chunk || length == 0) return KSP_CHUNK_EMPTY;
    if (!packet || !assembled || *assembled + length - 1 > KSP_PACKET_BUFFER_SIZE) return KSP_CHUNK_TOO_MUCH;
    // Byte 0 of a chunk is the continuation flag read below, so only length - 1 bytes are packet
    // data.
    std::memcpy(packet + *assembled, chunk + 1, length - 1);
    *assembled = static_cast<uint8_t>(*assembled + length - 1);
    return chunk[0] != 0 ? KSP_CHUNK_MORE : KSP_CHUNK_COMPLETE;
}

} // extern "C"
