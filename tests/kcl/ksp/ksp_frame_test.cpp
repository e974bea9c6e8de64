// Framing of KSP packets on the plain and encrypted attributes, and response chunk assembly.
// The protected bytes are checked against OpenSSL (AES-128 counter blocks, SHA-256, HMAC-SHA256)
// following the packet protection's definition, independently of the security library.
#include "kcl_ksp.h"
#include "kcl_ksp_frame.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// The three keys use disjoint byte ranges (0x10 to 0x1F, 0x80 to 0xAD, 0xC0 to 0xCF), so a seal
// that picks the wrong key cannot match by chance. oracleSeal reads k1 for the cipher and k2 for
// the MAC, and leaves k3 alone.
tsl_session_keys sampleKeys(uint32_t counter) {
    tsl_session_keys k{};
    for (int i = 0; i < 16; ++i) {
        k.k1[i] = static_cast<uint8_t>(0x10 + i);
        k.k2[i] = static_cast<uint8_t>(0x80 + 3 * i);
        k.k3[i] = static_cast<uint8_t>(0xC0 ^ i);
    }
    k.counter = counter;
    return k;
}

// Least significant byte first, the form in which the counter enters both the cipher block and the
// MAC: 41 becomes 29 00 00 00.
Bytes le32(uint32_t v) {
    return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
            static_cast<uint8_t>(v >> 24)};
}

// Takes exactly one 16-byte block. ECB over a single block is the bare AES function, which counter
// mode needs to make its key stream.
Bytes aesBlock(const uint8_t* key, const Bytes& in) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // An update may write up to one block more than its input, so the buffer starts at two blocks
    // and is cut to 16 bytes afterwards.
    Bytes out(32);
    int n = 0;
    EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key, nullptr);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_EncryptUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size()));
    EVP_CIPHER_CTX_free(ctx);
    out.resize(16);
    return out;
}

Bytes sha256(const Bytes& in) {
    Bytes out(32);
    unsigned n = 0;
    EVP_Digest(in.data(), in.size(), out.data(), &n, EVP_sha256(), nullptr);
    return out;
}

// The left operand is taken by value, so calls can be nested without changing the caller's bytes.
Bytes cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Expected protected packet: counter-mode ciphertext of the padded plaintext, then the MAC.
Bytes oracleSeal(const tsl_session_keys& k, Bytes padded, uint64_t version) {
    // The input must already be padded to whole blocks; a partial tail would stay unencrypted.
    // Block i uses counter + i, so 64 bytes starting at counter 41 consume 41, 42, 43 and 44.
    for (size_t i = 0; i < padded.size() / 16; ++i) {
        Bytes counterBlock = le32(k.counter + static_cast<uint32_t>(i));
        counterBlock.resize(16, 0);
        const Bytes stream = aesBlock(k.k1, counterBlock);
        for (int j = 0; j < 16; ++j) padded[16 * i + j] ^= stream[j];
    }
    Bytes mac;
    // Version 0 resembles HMAC but is not: the counter comes before the key, the key block is 16
    // bytes rather than 64, and 0x5c is used inside and 0x36 outside. The library HMAC call
    // therefore cannot produce it.
    if (version == KSP_VERSION_0) {
        Bytes a(16), b(16);
        for (int i = 0; i < 16; ++i) {
            a[i] = k.k2[i] ^ 0x5c;
            b[i] = k.k2[i] ^ 0x36;
        }
        const Bytes inner = sha256(cat(cat(le32(k.counter), a), padded));
        const Bytes outer = sha256(cat(inner, b));
        // The 8-byte MAC is the tail of the digest in reverse order: bytes 31, 30, down to 24.
        for (int i = 0; i < 8; ++i) mac.push_back(outer[31 - i]);
    } else {
        // Both versions authenticate the ciphertext together with the starting counter, which is
        // why a receiver that is out of step fails the MAC check. Here the first 16 of the 32 HMAC
        // bytes are kept.
        const Bytes data = cat(le32(k.counter), padded);
        Bytes out(32);
        unsigned n = 0;
        HMAC(EVP_sha256(), k.k2, 16, data.data(), data.size(), out.data(), &n);
        mac.assign(out.begin(), out.begin() + 16);
    }
    return cat(padded, mac);
}

TEST(KspFrame, WrittenLengths) {
    struct Case {
        size_t length;
        int encrypted;
        uint64_t version;
        size_t written;
    };
    // Encrypted lengths round up to 16 and then gain the MAC: 17 bytes in version 2 give 32 + 16 =
    // 48, while 16 bytes need no extra block. Plain packets keep their length, and versions 1 and
    // 3 yield 0.
    const Case cases[] = {
        {5, 0, 0, 5},   {5, 1, 0, 16 + 8}, {5, 1, 2, 16 + 16}, {16, 1, 0, 16 + 8}, {17, 1, 2, 32 + 16},
        {164, 1, 0, 176 + 8}, {164, 1, 2, 176 + 16}, {164, 0, 2, 164}, {5, 1, 1, 0}, {5, 1, 3, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(kspWrittenLength(c.length, c.encrypted, c.version), c.written)
            << c.length << " " << c.encrypted << " " << c.version;
    EXPECT_EQ(kspMacLength(0), 8u);
    EXPECT_EQ(kspMacLength(2), 16u);
    EXPECT_EQ(kspMacLength(1), 0u);
}

TEST(KspFrame, SealMatchesTheOracleAndOpensOnTheOtherSide) {
    for (uint64_t version : {uint64_t{KSP_VERSION_0}, uint64_t{KSP_VERSION_2}}) {
        for (unsigned which : {0u, 1u}) {
            SCOPED_TRACE(testing::Message() << "version " << version << " packet " << which);
            uint8_t packet[KSP_PACKET_BUFFER_SIZE];
            std::memset(packet, 0xFF, sizeof packet); // leftovers must not leak into the padding
            // The first packet is 5 bytes and fills one block; the second is 52 bytes and needs
            // four, so the counter step between blocks is covered too.
            if (which == 0) {
                const uint8_t on = 1;
                ASSERT_EQ(Gen_KSP_Ecg_Stream_Req(packet, &on), 0);
            } else {
                uint8_t keyId[16], hash[32];
                for (int i = 0; i < 32; ++i) hash[i] = static_cast<uint8_t>(i * 7);
                std::memcpy(keyId, hash + 3, 16);
                ASSERT_EQ(Gen_KSP_Sign_Req(packet, keyId, hash), 0);
            }
            const size_t length = readPacketLength(packet);
            Bytes padded(packet, packet + length);
            padded.resize(kspPaddedLength(length), 0);

            tsl_session_keys host = sampleKeys(41);
            // Copied before sealing, because the seal advances the host's counter and the band has
            // to start from the same value.
            tsl_session_keys band = host;
            // Computed first as well: sealing overwrites the packet in place.
            const Bytes expected = oracleSeal(host, padded, version);

            size_t written = 0;
            ASSERT_EQ(kspSealPacket(&host, version, packet, sizeof packet, &written), KSP_FRAME_OK);
            ASSERT_EQ(written, kspWrittenLength(length, 1, version));
            EXPECT_EQ(Bytes(packet, packet + written), expected);
            // One counter value is spent per block, giving 42 for the short packet and 45 for the
            // long one.
            EXPECT_EQ(host.counter, 41 + padded.size() / 16);

            // The band opens it with the same starting counter and ends in step with the host.
            size_t plain = 0;
            ASSERT_EQ(kspOpenPacket(&band, version, packet, written, &plain), KSP_FRAME_OK);
            // Opening reports the padded size, 16 or 64, not the packet's own length. The request
            // checker below copes with the zero tail because it goes by the length field.
            EXPECT_EQ(plain, padded.size());
            EXPECT_EQ(Bytes(packet, packet + plain), padded);
            EXPECT_EQ(band.counter, host.counter);
            KspPacketView view;
            EXPECT_EQ(kspCheckRequest(packet, plain, 1, &view), KSP_PARSE_OK);
        }
    }
}

TEST(KspFrame, TamperedOrOutOfStepPacketsAreRefusedUnchanged) {
    for (uint64_t version : {uint64_t{KSP_VERSION_0}, uint64_t{KSP_VERSION_2}}) {
        uint8_t sealed[KSP_PACKET_BUFFER_SIZE] = {};
        const uint8_t status = 1;
        const uint8_t* const fields[] = {&status};
        ASSERT_EQ(kspBuildResponse(55, sealed, fields), 0);
        tsl_session_keys band = sampleKeys(7);
        size_t written = 0;
        ASSERT_EQ(kspSealPacket(&band, version, sealed, sizeof sealed, &written), KSP_FRAME_OK);

        struct Change {
            const char* what;
            size_t byte; // flipped byte, or SIZE_MAX for none
            uint32_t counter;
        };
        // The counter row leaves the bytes intact and starts the receiver at 8 instead of 7; the
        // MAC covers the counter, so it fails like a damaged packet.
        const Change changes[] = {
            {"ciphertext byte", 3, 7}, {"last MAC byte", written - 1, 7}, {"receiver one block ahead", SIZE_MAX, 8}};
        for (const Change& c : changes) {
            SCOPED_TRACE(testing::Message() << "version " << version << ": " << c.what);
            uint8_t copy[KSP_PACKET_BUFFER_SIZE];
            std::memcpy(copy, sealed, sizeof copy);
            if (c.byte != SIZE_MAX) copy[c.byte] ^= 0x01;
            uint8_t before[KSP_PACKET_BUFFER_SIZE];
            // Taken after the flip, so the comparison shows whether the refused open itself
            // touched the buffer.
            std::memcpy(before, copy, sizeof copy);
            tsl_session_keys host = sampleKeys(c.counter);
            EXPECT_EQ(kspOpenPacket(&host, version, copy, written, nullptr), KSP_FRAME_PROTECTION);
            EXPECT_EQ(0, std::memcmp(before, copy, sizeof copy));
            EXPECT_EQ(host.counter, c.counter);
        }
    }
}

TEST(KspFrame, OpenSizeChecks) {
    struct Case {
        uint64_t version;
        size_t received;
        int expected;
    };
    // Received sizes include the MAC. A MAC with no block behind it is too small, 8 + 20 leaves a
    // partial block, and 208 bytes of ciphertext are too many. The 192 + 8 row passes the size
    // checks and fails only at the MAC, which marks the upper limit.
    const Case cases[] = {
        {0, 0, KSP_FRAME_SMALL},       {0, 8, KSP_FRAME_SMALL},         {2, 16, KSP_FRAME_SMALL},
        {0, 8 + 20, KSP_FRAME_WEIRD_SIZE}, {2, 16 + 8, KSP_FRAME_WEIRD_SIZE}, {0, 208 + 8, KSP_FRAME_LARGE},
        {2, 208 + 16, KSP_FRAME_LARGE}, {0, 192 + 8, KSP_FRAME_PROTECTION}, {1, 24, KSP_FRAME_BAD_VERSION},
    };
    uint8_t buffer[256] = {};
    for (const Case& c : cases) {
        tsl_session_keys k = sampleKeys(0);
        EXPECT_EQ(kspOpenPacket(&k, c.version, buffer, c.received, nullptr), c.expected)
            << c.version << " " << c.received;
        EXPECT_EQ(k.counter, 0u);
    }
}

TEST(KspFrame, SealRefusesWhatDoesNotFit) {
    uint8_t packet[KSP_PACKET_BUFFER_SIZE] = {};
    const uint8_t on = 1;
    ASSERT_EQ(Gen_KSP_Ecg_Stream_Req(packet, &on), 0);
    uint8_t before[KSP_PACKET_BUFFER_SIZE];
    std::memcpy(before, packet, sizeof packet);
    tsl_session_keys k = sampleKeys(3);
    // An arbitrary value that shows the refused calls leave the output length alone.
    size_t written = 99;

    // The 5-byte packet needs 16 + 8 = 24 bytes in version 0 and 32 in version 2, so each capacity
    // is one byte short.
    EXPECT_EQ(kspSealPacket(&k, 0, packet, 23, &written), KSP_FRAME_NO_ROOM);
    EXPECT_EQ(kspSealPacket(&k, 2, packet, 31, &written), KSP_FRAME_NO_ROOM);
    EXPECT_EQ(kspSealPacket(&k, 1, packet, sizeof packet, &written), KSP_FRAME_BAD_VERSION);
    EXPECT_EQ(kspSealPacket(nullptr, 0, packet, sizeof packet, &written), KSP_FRAME_BAD_PACKET);
    // The length field says 2, less than the 4-byte header that holds it.
    uint8_t bogus[KSP_PACKET_BUFFER_SIZE] = {0x02, 0x00, 0x1E, 0x00};
    EXPECT_EQ(kspSealPacket(&k, 0, bogus, sizeof bogus, &written), KSP_FRAME_BAD_PACKET);
    EXPECT_EQ(0, std::memcmp(before, packet, sizeof packet));
    EXPECT_EQ(k.counter, 3u);
    EXPECT_EQ(written, 99u);

    // The largest request fits the packet buffer with either MAC.
    uint8_t big[KSP_PACKET_BUFFER_SIZE] = {};
    // The same 64 zero bytes serve fields of 64, 32 and 64 bytes, so the array must be as long as
    // the widest.
    const uint8_t v[64] = {};
    ASSERT_EQ(Gen_KSP_Global_Sign_Req(big, v, v, v), 0);
    EXPECT_EQ(kspSealPacket(&k, 2, big, sizeof big, &written), KSP_FRAME_OK);
    EXPECT_EQ(written, 176u + 16);
}

TEST(KspFrame, ChunkAssembly) {
    uint8_t packet[KSP_PACKET_BUFFER_SIZE] = {};
    uint8_t assembled = 0;

    // A 30-byte response in two chunks assembles to 28 bytes.
    Bytes first = {1};
    Bytes second = {0};
    for (int i = 0; i < 14; ++i) first.push_back(static_cast<uint8_t>(i));
    for (int i = 14; i < 28; ++i) second.push_back(static_cast<uint8_t>(i));
    EXPECT_EQ(kspAppendChunk(packet, &assembled, first.data(), first.size()), KSP_CHUNK_MORE);
    EXPECT_EQ(kspAppendChunk(packet, &assembled, second.data(), second.size()), KSP_CHUNK_COMPLETE);
    ASSERT_EQ(assembled, 28);
    for (int i = 0; i < 28; ++i) EXPECT_EQ(packet[i], i);

    EXPECT_EQ(kspAppendChunk(packet, &assembled, nullptr, 0), KSP_CHUNK_EMPTY);
    EXPECT_EQ(kspAppendChunk(packet, &assembled, first.data(), 0), KSP_CHUNK_EMPTY);

    // Up to exactly the buffer's size is taken; one byte more is dropped whole.
    assembled = 200;
    // One flag byte and 12 data bytes: 200 + 12 reaches 212 exactly. The 14-byte chunk below would
    // reach 213.
    Bytes fill(13, 0x55);
    fill[0] = 1;
    EXPECT_EQ(kspAppendChunk(packet, &assembled, fill.data(), fill.size()), KSP_CHUNK_MORE);
    EXPECT_EQ(assembled, 212);
    assembled = 200;
    Bytes over(14, 0x66);
    EXPECT_EQ(kspAppendChunk(packet, &assembled, over.data(), over.size()), KSP_CHUNK_TOO_MUCH);
    EXPECT_EQ(assembled, 200);
    // Still the byte from the accepted chunk, so the refused one was not copied even in part.
    EXPECT_EQ(packet[200], 0x55);
}

} // namespace
