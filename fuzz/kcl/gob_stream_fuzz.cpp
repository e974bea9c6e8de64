// Feeds arbitrary bytes through the per-stream gob reassembler, cut where the input says, and runs
// every decoder on each gob it delivers. Nothing may crash, read out of bounds or allocate without bound.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "kcl_gob.h"
#include "kcl_gob_streams.hpp"

namespace {

// Runs the decoders over the same bytes whatever type they carry, so each one also meets gobs
// meant for another. Results are discarded; only the memory accesses matter.
void decodeAll(const uint8_t* data, size_t size) {
    uint8_t address[GOB_ADDRESS_SIZE];
    uint8_t a = 0, b = 0, count = 0;
    int8_t rssi = 0;
    uint8_t bytes[256];
    GobUuid uuid{};
    // A uint8_t count can reach 255, so this array and the 256 bytes above have room for the
    // largest one.
    GobUuid uuids[255];
    uint32_t p1, p2, p3, p4;
    const uint8_t* rest = nullptr;
    size_t restLength = 0;

    // The bound must grow with the switch: a new case 21 would not run while it stays at 21.
    for (int decoder = 0; decoder < 21; ++decoder) {
        Gob gob;
        // A fresh reader each round starts the decoder at the first byte, however far the previous
        // one read.
        gobInitReading(&gob, data, size);
        switch (decoder) {
        case 0: gobStartScan(&gob); break;
        case 1: gobStopScan(&gob); break;
        case 2: gobConnect(&gob, address, &p1, &p2, &p3, &p4); break;
        case 3: gobFindServices(&gob, address); break;
        case 4: gobFindAttributes(&gob, address, &count, uuids); break;
        case 5: gobDisconnect(&gob, address); break;
        case 6: gobRead(&gob, address, &a); break;
        case 7: gobWriteParse(&gob, address, &a, &rest, &restLength, &b); break;
        case 8: gobNotify(&gob, address, &a); break;
        case 9: gobVersion(&gob, &a, &b); break;
        case 10: gobAdvertisement(&gob, address, &count, bytes, &rssi); break;
        case 11: gobFoundService(&gob, address, &a, &uuid); break;
        case 12: gobFoundAttribute(&gob, address, &a, &uuid); break;
        case 13: gobDisconnected(&gob, address, &a); break;
        case 14: gobNext(&gob, address); break;
        case 15: gobValue(&gob, address, &a, &count, bytes); break;
        case 16: gobRssi(&gob, address, &rssi); break;
        case 17:
            // The UUIDs are walked only after the header decodes, and the walk ends at the first
            // result other than 1.
            if (gobFindAttributesHeader(&gob, address) == 0)
                while (gobNextUuid(&gob, &uuid) == 1) {
                }
            break;
        case 18: gobUnsubscribe(&gob, address, &a); break;
        case 19: gobIndicate(&gob, address, &a); break;
        case 20: gobRssiRequest(&gob, address); break;
        }
        gobType(&gob);
        gobAddress(&gob, address);
        gobRelease(&gob);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    // The first byte picks the read size the stream is cut into (1 to 256 bytes).
    const size_t chunk = size_t(data[0]) + 1;
    data += 1;
    size -= 1;

    // Lives for one input: partial gobs carry over between pieces but not into the next input.
    kcl::GobReassembler reassembler;
    bool dropped = false;
    // With a first byte of 3 and 10 stream bytes, the pieces are 4, 4 and 2 long.
    for (size_t at = 0; at < size && !dropped; at += chunk) {
        const size_t n = size - at < chunk ? size - at : chunk;
        std::vector<uint8_t> piece(data + at, data + at + n);  // exact size, so ASan sees over-reads
        auto status = reassembler.feed(piece.data(), piece.size(), [](const uint8_t* gob, size_t length) {
            // A copy of the gob's exact length exposes decoder over-reads that could otherwise
            // land inside the reassembler's own storage.
            std::vector<uint8_t> copy(gob, gob + length);
            decodeAll(copy.data(), copy.size());
            return true;
        });
        // Only TooLong ends the stream early; after any other status the next piece is fed.
        dropped = status == kcl::GobReassembler::Status::TooLong;
    }
    return 0;
}
