// Arbitrary bytes as a received KSP response (library side) and as a received request (band
// side), plain and encrypted, plus the encrypted-attribute opening and chunk assembly. The input
// is copied to a buffer of exactly its size so that any read past what arrived is caught.
// A packet that passes must lie within what arrived and rebuild to the same bytes from its view.
#include "kcl_ksp.h"
#include "kcl_ksp_frame.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

void checkView(const uint8_t* data, size_t size, const KspPacketView& view) {
    check(view.layout != nullptr && view.length == view.layout->length && view.length <= size);
    check(view.opcode == readPacketOpcode(data) && view.length == readPacketLength(data));
    for (unsigned i = 0; i < view.layout->fieldCount; ++i) {
        const KspField& f = view.layout->fields[i];
        check(view.fields[i] == data + f.offset && f.offset + f.width <= view.length);
    }
    uint8_t rebuilt[KSP_PACKET_BUFFER_SIZE];
    check(kspWritePacket(view.layout, rebuilt, view.fields) == KSP_BUILD_OK);
    check(std::memcmp(rebuilt, data, view.length) == 0);
}

int handled = 0;
void countHandler(const KspPacketView*, int*, void*) { ++handled; }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
    std::vector<uint8_t> exact(input, input + size);
    const uint8_t* data = exact.empty() ? nullptr : exact.data();

    for (int encrypted = 0; encrypted < 2; ++encrypted) {
        KspPacketView view;
        if (kspParseResponse(data, size, encrypted, &view) == KSP_PARSE_OK) {
            checkView(data, size, view);
            check(encrypted || !kspResponseNeedsEncryption(view.opcode));
        }
        if (kspCheckRequest(data, size, encrypted, &view) == KSP_PARSE_OK) checkView(data, size, view);
    }

    // The same input behind a header that the table accepts (opcode from byte 0, request or
    // response by byte 1, received size from byte 2), so the accepting paths are exercised too.
    if (size >= 3) {
        const unsigned opcode = input[0] % KSP_OPCODE_LIMIT;
        const bool request = input[1] & 1;
        const KspCommand* command = kspFindRequest(opcode);
        const KspLayout* layout = request ? (command ? &command->request : nullptr) : kspFindResponse(opcode);
        if (layout) {
            std::vector<uint8_t> shaped(layout->length + 16, 0);
            kspPutU16LE(shaped.data(), layout->length);
            kspPutU16LE(shaped.data() + 2, layout->opcode);
            const size_t payload = size - 3 < shaped.size() - 4 ? size - 3 : shaped.size() - 4;
            std::memcpy(shaped.data() + 4, input + 3, payload);
            shaped.resize(input[2] % shaped.size() + 1);
            const int encrypted = (input[1] >> 1) & 1;
            KspPacketView view;
            const int result = request ? kspCheckRequest(shaped.data(), shaped.size(), encrypted, &view)
                                       : kspParseResponse(shaped.data(), shaped.size(), encrypted, &view);
            if (result == KSP_PARSE_OK) checkView(shaped.data(), shaped.size(), view);
            check((result == KSP_PARSE_TRUNCATED) == (shaped.size() < layout->length));
        }
    }

    static KspResponseHandler handlers[KSP_OPCODE_LIMIT];
    for (auto& h : handlers) h = countHandler;
    int handle = 0;
    const int before = handled;
    const int result = processPacket(data, size, 1, handlers, &handle, nullptr);
    check((result == KSP_PARSE_OK) == (handled == before + 1));

    // Opening on the encrypted attribute: a forged packet almost never passes the MAC; when it
    // does (or when the size checks refuse it) nothing is read past what arrived.
    if (size > 0) {
        std::vector<uint8_t> copy = exact;
        tsl_session_keys keys{};
        size_t plain = 0;
        const uint64_t version = (input[0] & 1) ? KSP_VERSION_2 : KSP_VERSION_0;
        if (kspOpenPacket(&keys, version, copy.data(), copy.size(), &plain) == KSP_FRAME_OK)
            check(plain + kspMacLength(version) == size);
    }

    // The input as a series of chunks: byte n gives the next chunk's length.
    uint8_t packet[KSP_PACKET_BUFFER_SIZE] = {};
    uint8_t assembled = 0;
    for (size_t at = 0; at < size;) {
        const size_t length = input[at++] % 64;
        const size_t take = length < size - at ? length : size - at;
        std::vector<uint8_t> chunk(input + at, input + at + take);
        at += take;
        kspAppendChunk(packet, &assembled, chunk.empty() ? nullptr : chunk.data(), chunk.size());
        check(assembled <= KSP_PACKET_BUFFER_SIZE);
    }
    return 0;
}
