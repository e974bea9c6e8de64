// Gob codecs: every type against hand-written bytes, both directions; truncations and malformed
// fields fail; the gob object's buffer and reference rules.
#include "kcl_gob.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Copies gobLength bytes starting at gobData, so the result can still be compared after the gob is
// released.
Bytes bytesOf(const Gob& g) { return Bytes(gobData(&g), gobData(&g) + gobLength(&g)); }

// The caller must release the gob it gets. Several callers pass a temporary vector that dies at
// the end of their statement, so the tests rely on gobInitReading keeping its own copy of the
// bytes.
Gob reading(const Bytes& b) {
    Gob g;
    gobInitReading(&g, b.data(), b.size());
    return g;
}

const uint8_t kAddr[6] = {0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6};
// Spells the bytes of kAddr again, because an array can't be spread into a brace list. Change both
// together, or the expected bytes no longer match what the writers are given.
#define ADDR 0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6

// The list must fit into u.bytes, as nothing here checks its size; callers pass 1, 2 or 16 bytes.
// Bytes past the length stay zero.
GobUuid uuid(std::initializer_list<uint8_t> b) {
    GobUuid u{};
    std::copy(b.begin(), b.end(), u.bytes);
    u.length = static_cast<uint8_t>(b.size());
    return u;
}

// Comparing the lengths first means memcmp runs just for equal lengths, and bytes beyond the
// length don't count.
bool sameUuid(const GobUuid& a, const GobUuid& b) {
    return a.length == b.length && std::memcmp(a.bytes, b.bytes, a.length) == 0;
}

// One gob type: how to write it from fixed values, its bytes, and how to read it back and check.
struct Case {
    const char* name;
    std::function<int(Gob*)> write;
    // The complete encoding with the type byte first; the tests take bytes[0] as the expected
    // type.
    Bytes bytes;
    std::function<bool(Gob*)> read;  // decodes and checks the values; false on failure or mismatch
    size_t shortestDecodable;        // prefixes shorter than this fail (only a rest field may end early)
};

// Shared by the read functions below, which decode the address into it and then check it with
// addrIs. Since it keeps its value between cases, the decoding test clears it before each read;
// otherwise an address left by the previous case could hide a decoder that stores none.
uint8_t addrOut[6];
bool addrIs() { return std::memcmp(addrOut, kAddr, 6) == 0; }

std::vector<Case> cases() {
    // Static because the lambdas below use these two without capturing them, and the lambdas
    // outlive this call inside the returned cases.
    static const GobUuid u16 = uuid({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15});
    static const GobUuid u2 = uuid({0x0D, 0x18});
    std::vector<Case> c;
    // Covers the types made of an address and one more byte. The same codec function serves both
    // directions: on a writing gob it takes the values behind the pointers, on a reading gob it
    // fills them in. The shortest decodable length is 1 type byte + 6 address bytes + 1 = 8.
    auto handleCase = [&](const char* name, uint8_t type, int (*fn)(Gob*, uint8_t*, uint8_t*)) {
        c.push_back({name,
                     [fn](Gob* g) {
                         uint8_t a[6];
                         // The codec function takes a non-const pointer because it may also decode
                         // into it, so it gets a copy of the constant address.
                         std::memcpy(a, kAddr, 6);
                         uint8_t h = 0x2A;
                         return fn(g, a, &h);
                     },
                     {type, ADDR, 0x2A},
                     [fn](Gob* g) {
                         uint8_t h = 0;
                         return fn(g, addrOut, &h) == 0 && addrIs() && h == 0x2A;
                     },
                     8});
    };
    // The same scheme for types that carry just an address: 1 + 6 = 7 bytes, so a gob one byte
    // short must fail.
    auto addressCase = [&](const char* name, uint8_t type, int (*fn)(Gob*, uint8_t*)) {
        c.push_back({name,
                     [fn](Gob* g) {
                         uint8_t a[6];
                         std::memcpy(a, kAddr, 6);
                         return fn(g, a);
                     },
                     {type, ADDR},
                     [fn](Gob* g) { return fn(g, addrOut) == 0 && addrIs(); },
                     7});
    };
    // The braces around 0 make a vector of one zero byte, not an empty one. With a shortest length
    // of 1, the empty gob is the one prefix that must fail.
    c.push_back({"start scan", [](Gob* g) { return gobStartScan(g); }, {0}, [](Gob* g) { return gobStartScan(g) == 0; }, 1});
    c.push_back({"stop scan", [](Gob* g) { return gobStopScan(g); }, {1}, [](Gob* g) { return gobStopScan(g) == 0; }, 1});
    c.push_back({"connect",
                 [](Gob* g) {
                     uint8_t a[6];
                     std::memcpy(a, kAddr, 6);
                     // The last value has four different bytes, so it shows the byte order:
                     // 0x01020304 is expected as 4, 3, 2, 1, low byte first. Four values of 4
                     // bytes after the type and address give 1 + 6 + 16 = 23.
                     uint32_t p1 = 6, p2 = 6, p3 = 100, p4 = 0x01020304;
                     return gobConnect(g, a, &p1, &p2, &p3, &p4);
                 },
                 {2, ADDR, 6, 0, 0, 0, 6, 0, 0, 0, 100, 0, 0, 0, 4, 3, 2, 1},
                 [](Gob* g) {
                     uint32_t p[4] = {};
                     return gobConnect(g, addrOut, &p[0], &p[1], &p[2], &p[3]) == 0 && addrIs() && p[0] == 6 &&
                            p[1] == 6 && p[2] == 100 && p[3] == 0x01020304;
                 },
                 23});
    addressCase("find services", 3, gobFindServices);
    c.push_back({"find attributes",
                 [](Gob* g) {
                     uint8_t a[6];
                     std::memcpy(a, kAddr, 6);
                     // Two different lengths in one list make the decoder follow each UUID's own
                     // length byte. The total is 1 type + 6 address + 1 count + (1 + 2) + (1 + 16)
                     // = 28 bytes.
                     GobUuid list[2] = {u2, u16};
                     uint8_t n = 2;
                     return gobFindAttributes(g, a, &n, list);
                 },
                 {4, ADDR, 2, 2, 0x0D, 0x18, 16, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
                 [](Gob* g) {
                     // The count is a single byte, so room for 255 entries holds whatever a gob
                     // can announce.
                     std::vector<GobUuid> list(255);
                     uint8_t n = 0;
                     return gobFindAttributes(g, addrOut, &n, list.data()) == 0 && addrIs() && n == 2 &&
                            sameUuid(list[0], u2) && sameUuid(list[1], u16);
                 },
                 28});
    addressCase("disconnect", 5, gobDisconnect);
    handleCase("read", 6, gobRead);
    c.push_back({"write",
                 [](Gob* g) {
                     const uint8_t data[3] = {9, 8, 7};
                     // The argument order differs from the encoding: the flag comes last in the
                     // call but stands before the data in the bytes. The data has no length field
                     // and runs to the end of the gob, so 9 bytes (type, address, handle, flag)
                     // already decode, with no data.
                     return gobWrite(g, kAddr, 0x11, data, 3, 1);
                 },
                 {7, ADDR, 0x11, 1, 9, 8, 7},
                 [](Gob* g) {
                     uint8_t h = 0, flag = 0;
                     const uint8_t* d = nullptr;
                     size_t n = 0;
                     return gobWriteParse(g, addrOut, &h, &d, &n, &flag) == 0 && addrIs() && h == 0x11 &&
                            flag == 1 && n == 3 && d[0] == 9 && d[2] == 7;
                 },
                 9});
    handleCase("notify", 8, gobNotify);
    handleCase("indicate", 9, gobIndicate);
    handleCase("unsubscribe", 10, gobUnsubscribe);
    addressCase("rssi request", 11, gobRssiRequest);
    c.push_back({"version",
                 [](Gob* g) {
                     // The caller supplies two values; the 1 after the type byte in the expected
                     // bytes is put there by the codec.
                     uint8_t kind = 2, status = 0;
                     return gobVersion(g, &kind, &status);
                 },
                 {128, 1, 2, 0},
                 [](Gob* g) {
                     // Status starts at 9 so that the check for 0 proves the decoder stored it.
                     uint8_t kind = 0, status = 9;
                     return gobVersion(g, &kind, &status) == 0 && kind == 2 && status == 0;
                 },
                 4});
    c.push_back({"advertisement",
                 [](Gob* g) {
                     uint8_t a[6];
                     std::memcpy(a, kAddr, 6);
                     uint8_t n = 3, data[3] = {0xFF, 0x4C, 0x00};
                     // A negative value checks the signed byte: -60 is stored as 256 - 60 = 196,
                     // or 0xC4. It follows the data, so a gob cut within the data or before this
                     // byte must fail.
                     int8_t rssi = -60;
                     return gobAdvertisement(g, a, &n, data, &rssi);
                 },
                 {129, ADDR, 3, 0xFF, 0x4C, 0x00, 0xC4},
                 [](Gob* g) {
                     // The length is one byte, so 255 bytes hold the longest data a gob can
                     // announce.
                     uint8_t n = 0, data[255];
                     int8_t rssi = 0;
                     return gobAdvertisement(g, addrOut, &n, data, &rssi) == 0 && addrIs() && n == 3 &&
                            data[1] == 0x4C && rssi == -60;
                 },
                 12});
    addressCase("connected", 130, gobConnected);
    c.push_back({"found service",
                 [](Gob* g) {
                     uint8_t a[6];
                     std::memcpy(a, kAddr, 6);
                     // The 16-byte UUID gives 1 + 6 + 1 + 1 + 16 = 25 bytes; the next case uses
                     // the 2-byte one and comes to 11.
                     uint8_t h = 5;
                     GobUuid u = u16;
                     return gobFoundService(g, a, &h, &u);
                 },
                 {131, ADDR, 5, 16, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
                 [](Gob* g) {
                     uint8_t h = 0;
                     GobUuid u{};
                     return gobFoundService(g, addrOut, &h, &u) == 0 && addrIs() && h == 5 && sameUuid(u, u16);
                 },
                 25});
    c.push_back({"found attribute",
                 [](Gob* g) {
                     uint8_t a[6];
                     std::memcpy(a, kAddr, 6);
                     uint8_t h = 6;
                     GobUuid u = u2;
                     return gobFoundAttribute(g, a, &h, &u);
                 },
                 {132, ADDR, 6, 2, 0x0D, 0x18},
                 [](Gob* g) {
                     uint8_t h = 0;
                     GobUuid u{};
                     return gobFoundAttribute(g, addrOut, &h, &u) == 0 && addrIs() && h == 6 && sameUuid(u, u2);
                 },
                 11});
    handleCase("disconnected", 133, gobDisconnected);
    addressCase("next", 134, gobNext);
    c.push_back({"value",
                 [](Gob* g) {
                     uint8_t a[6];
                     std::memcpy(a, kAddr, 6);
                     uint8_t h = 7, n = 2, data[2] = {0xAB, 0xCD};
                     return gobValue(g, a, &h, &n, data);
                 },
                 {135, ADDR, 7, 2, 0xAB, 0xCD},
                 [](Gob* g) {
                     uint8_t h = 0, n = 0, data[255];
                     return gobValue(g, addrOut, &h, &n, data) == 0 && addrIs() && h == 7 && n == 2 &&
                            data[0] == 0xAB && data[1] == 0xCD;
                 },
                 11});
    c.push_back({"rssi value",
                 [](Gob* g) {
                     uint8_t a[6];
                     std::memcpy(a, kAddr, 6);
                     // The lowest value a signed byte can hold; its encoding 0x80 would come back
                     // as 128 if the decoder lost the sign.
                     int8_t rssi = -128;
                     return gobRssi(g, a, &rssi);
                 },
                 {136, ADDR, 0x80},
                 [](Gob* g) {
                     int8_t rssi = 0;
                     return gobRssi(g, addrOut, &rssi) == 0 && addrIs() && rssi == -128;
                 },
                 8});
    return c;
}

// Both directions are held against the written bytes rather than against each other, so a mistake
// made alike in encoder and decoder still shows.
TEST(GobCodec, EveryTypeEncodesToItsBytesAndDecodesBack) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        Gob w;
        gobInit(&w);
        ASSERT_EQ(c.write(&w), 0);
        EXPECT_EQ(bytesOf(w), c.bytes);
        gobRelease(&w);

        Gob r = reading(c.bytes);
        std::memset(addrOut, 0, sizeof addrOut);
        EXPECT_TRUE(c.read(&r));
        // Asked after decoding has consumed the gob, so the type must not depend on the reading
        // position.
        EXPECT_EQ(gobType(&r), c.bytes[0]);
        gobRelease(&r);
    }
}

// Runs through the proper prefixes of each encoding, from empty to one byte short, and then
// through the full bytes under another type.
TEST(GobCodec, TruncatedOrMistypedGobsFailToDecode) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        for (size_t n = 0; n < c.bytes.size(); ++n) {
            Bytes cut(c.bytes.begin(), c.bytes.begin() + static_cast<long>(n));
            Gob r = reading(cut);
            // Prefixes at or above the shortest length are left unjudged. For the write case these
            // are 9 to 11 bytes, which decode but with less data than the check expects.
            if (n < c.shortestDecodable) {
                EXPECT_FALSE(c.read(&r)) << "prefix of " << n << " bytes";
            }
            gobRelease(&r);
        }
        Bytes other = c.bytes;
        // Type 0 becomes 1 and the others become 0, so the new type always differs from the real
        // one while the length stays right.
        other[0] = static_cast<uint8_t>(other[0] == 0 ? 1 : 0);
        Gob r = reading(other);
        EXPECT_FALSE(c.read(&r));
        gobRelease(&r);
    }
}

// Kinds 1 and 2 and a non-zero status are accepted. One byte too many, one too few, or a 2 in the
// second byte must make decoding fail.
TEST(GobCodec, VersionMustBeFourBytesOfProtocolOne) {
    const struct {
        Bytes bytes;
        bool ok;
    } table[] = {
        {{128, 1, 2, 0}, true}, {{128, 1, 1, 0}, true}, {{128, 1, 2, 3}, true},
        {{128, 1, 2, 0, 0}, false}, {{128, 2, 1, 0}, false}, {{128, 1, 2}, false},
    };
    for (const auto& t : table) {
        Gob r = reading(t.bytes);
        uint8_t kind = 0, status = 0;
        EXPECT_EQ(gobVersion(&r, &kind, &status) == 0, t.ok) << ::testing::PrintToString(t.bytes);
        gobRelease(&r);
    }
}

TEST(GobCodec, UuidLengthIsLimitedToSixteen) {
    Gob r = reading({2, 0x0D, 0x18});
    GobUuid u{};
    ASSERT_EQ(gobUuid(&r, &u), 0);
    EXPECT_EQ(u.length, 2);
    EXPECT_EQ(u.bytes[0], 0x0D);
    EXPECT_EQ(u.bytes[1], 0x18);
    gobRelease(&r);

    // One length byte and the 17 bytes it announces: the gob is complete, so the failure must come
    // from the limit and not from running out of bytes.
    Bytes seventeen(18, 0);
    seventeen[0] = 17;
    r = reading(seventeen);
    EXPECT_EQ(gobUuid(&r, &u), -1);
    gobRelease(&r);

    Gob w;
    gobInit(&w);
    GobUuid tooLong{};
    tooLong.length = 17;
    EXPECT_EQ(gobUuidWrite(&w, &tooLong), -1);
    // The limit must also hold when the UUID is a field of a larger gob. u.length merely serves as
    // a byte for the handle here.
    EXPECT_EQ(gobFoundService(&w, addrOut, &u.length, &tooLong), -1);
    gobRelease(&w);
}

TEST(GobCodec, FindAttributesReadOneUuidAtATime) {
    // The count byte says 1 although two UUIDs follow. Both are still read, so this way of reading
    // goes by the bytes that remain, not by the count.
    const Bytes one{4, ADDR, 1, 2, 0x0D, 0x18, 1, 0x2A};
    Gob r = reading(one);
    GobUuid u{};
    ASSERT_EQ(gobFindAttributesHeader(&r, addrOut), 0);
    EXPECT_TRUE(addrIs());
    // The result is 1 when more bytes follow the UUID just read, 0 when it was the last, and -1
    // when none could be read. A loop must therefore still use the UUID that comes with 0.
    EXPECT_EQ(gobNextUuid(&r, &u), 1);
    EXPECT_EQ(u.length, 2);
    EXPECT_EQ(gobNextUuid(&r, &u), 0);
    EXPECT_EQ(u.length, 1);
    EXPECT_EQ(gobNextUuid(&r, &u), -1);
    gobRelease(&r);

    r = reading({4, ADDR, 0});  // no UUID after the count byte
    ASSERT_EQ(gobFindAttributesHeader(&r, addrOut), 0);
    EXPECT_EQ(gobNextUuid(&r, &u), -1);
    gobRelease(&r);

    Gob w;
    gobInit(&w);
    const GobUuid list[2] = {uuid({0x0D, 0x18}), uuid({0x2A})};
    ASSERT_EQ(gobFindAttributesWrite(&w, kAddr, list, 2), 0);
    // The writer fills in the count itself, here 2, followed by each UUID behind its length byte.
    EXPECT_EQ(bytesOf(w), (Bytes{4, ADDR, 2, 2, 0x0D, 0x18, 1, 0x2A}));
    gobRelease(&w);
}

// A reading gob must refuse the writers and a writing gob the readers.
TEST(GobCodec, ModesAreEnforced) {
    Gob r = reading({7, ADDR, 1, 0});
    EXPECT_EQ(gobWrite(&r, kAddr, 1, nullptr, 0, 0), -1);
    EXPECT_EQ(gobByteValue(&r, 1), -1);
    EXPECT_EQ(gobRawWrite(&r, kAddr, 6), -1);
    EXPECT_EQ(gobBytesWrite(&r, 1, kAddr), -1);
    // Still the 1 + 6 + 2 bytes it began with: the refused writes added nothing.
    EXPECT_EQ(gobLength(&r), 9u);
    gobRelease(&r);

    Gob w;
    gobInit(&w);
    uint8_t h = 0, flag = 0;
    const uint8_t* d = nullptr;
    size_t n = 0;
    EXPECT_EQ(gobWriteParse(&w, addrOut, &h, &d, &n, &flag), -1);
    EXPECT_EQ(gobRest(&w, 0), nullptr);
    EXPECT_EQ(gobFindAttributesHeader(&w, addrOut), -1);
    gobRelease(&w);
}

TEST(GobCodec, TypeAddressAndRest) {
    Gob empty = reading({});
    EXPECT_EQ(gobType(&empty), -1);
    EXPECT_EQ(gobAddress(&empty, addrOut), -1);
    // One address byte short: the type can still be read, the address can't.
    Gob shortGob = reading({130, 1, 2, 3, 4, 5});
    EXPECT_EQ(gobType(&shortGob), 130);
    EXPECT_EQ(gobAddress(&shortGob, addrOut), -1);
    Gob full = reading({130, ADDR});
    ASSERT_EQ(gobAddress(&full, addrOut), 0);
    EXPECT_TRUE(addrIs());
    uint8_t type = 0;
    // Reading still starts at the first byte, so gobType and gobAddress have not moved the
    // position. That is why the six bytes taken next are the address, ending in 0xF6.
    ASSERT_EQ(gobByteResult(&full, &type), 0);
    const uint8_t* rest = gobRest(&full, 6);
    ASSERT_NE(rest, nullptr);
    EXPECT_EQ(rest[5], 0xF6);
    // Asking for more than remains gives null, and here nothing is left.
    EXPECT_EQ(gobRest(&full, 1), nullptr);
    EXPECT_EQ(gobByte(&full, &type), -1);  // at the end
}

// Capacity 0 means the bytes still lie inside the gob object. Byte 128 moves them to a heap block
// of 254, which doubles when full: byte 255 needs 508 and byte 509 needs 1016.
TEST(GobCodec, InlineUpTo127BytesThenHeapDoubling) {
    const struct {
        size_t written;
        size_t capacity;
    } table[] = {{127, 0}, {128, 254}, {200, 254}, {254, 254}, {255, 508}, {300, 508}, {509, 1016}};
    for (const auto& t : table) {
        Gob w;
        gobInit(&w);
        for (size_t i = 0; i < t.written; ++i) ASSERT_EQ(gobByteValue(&w, static_cast<uint8_t>(i)), 0);
        EXPECT_EQ(gobLength(&w), t.written);
        EXPECT_EQ(gobCapacity(&w), t.capacity) << t.written;
        // Checks that the bytes written earlier survived the move to the heap and each doubling.
        for (size_t i = 0; i < t.written; ++i) ASSERT_EQ(gobData(&w)[i], static_cast<uint8_t>(i));
        gobRelease(&w);
    }
}

TEST(GobCodec, GrowthStopsAtTheBufferLimitWithAnError) {
    // 254 doubles to 8,323,072 and once more past 12,500,000; the block after that is refused.
    const size_t largest = 254u << 16;
    std::vector<uint8_t> big(largest, 0x5A);
    Gob w;
    gobInit(&w);
    // Fills the block to its last byte, 254 × 65,536 = 16,646,144, so the next single byte has to
    // ask for another doubling.
    ASSERT_EQ(gobRawWrite(&w, big.data(), big.size()), 0);
    EXPECT_EQ(gobCapacity(&w), largest);
    EXPECT_EQ(gobByteValue(&w, 1), -1);
    // The refused byte must leave the gob as it was, with its length unchanged.
    EXPECT_EQ(gobLength(&w), largest);
    gobRelease(&w);
}

TEST(GobCodec, CopiesShareHeapBytesThroughTheirOwnReferences) {
    // 300 bytes exceed the 127 that fit inside the object, so this gob has a counted heap block to
    // share.
    Bytes data(300);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
    Gob original = reading(data);
    // gobRetain adds the reference and the struct copy takes it over. Copying the struct without
    // it would leave two holders on one count, and the second release would hit a block already
    // given up.
    Gob copy = *gobRetain(&original);
    EXPECT_EQ(gobReferences(&original), 2);
    gobRelease(&original);  // the copy's reference keeps the bytes alive
    EXPECT_EQ(gobReferences(&copy), 1);
    EXPECT_EQ(bytesOf(copy), data);
    gobRelease(&copy);

    // Appending to a shared gob leaves the other holder's bytes as they were.
    Gob w;
    gobInit(&w);
    ASSERT_EQ(gobRawWrite(&w, data.data(), 200), 0);
    Gob shared = *gobRetain(&w);
    // The first 200 bytes sit in a block of 254, so 100 more need a larger one. The writer moves
    // to its own block and gives up its reference to the old one, which leaves the other holder
    // with a count of 1.
    ASSERT_EQ(gobRawWrite(&w, data.data(), 100), 0);
    EXPECT_EQ(gobLength(&w), 300u);
    EXPECT_EQ(gobLength(&shared), 200u);
    EXPECT_EQ(gobReferences(&shared), 1);
    EXPECT_EQ(bytesOf(shared), Bytes(data.begin(), data.begin() + 200));
    gobRelease(&shared);
    gobRelease(&w);

    // Inline gobs copy by value; releasing either leaves the other intact.
    Gob small = reading({130, ADDR});
    Gob smallCopy = *gobRetain(&small);
    gobRelease(&small);
    EXPECT_EQ(gobLength(&smallCopy), 7u);
    gobRelease(&smallCopy);
}

// Lengths up to 126 are a single byte. From 127 on, the first byte is 0x80 plus the number of
// length bytes, which follow low byte first: 300 is 0x012C, so the prefix is 82 2C 01.
TEST(GobFraming, PrefixVectors) {
    const struct {
        size_t length;
        Bytes prefix;
    } table[] = {
        {0, {0x00}},
        {1, {0x01}},
        {126, {0x7E}},
        {127, {0x81, 0x7F}},
        {255, {0x81, 0xFF}},
        {256, {0x82, 0x00, 0x01}},
        {300, {0x82, 0x2C, 0x01}},
        {65535, {0x82, 0xFF, 0xFF}},
        {65536, {0x83, 0x00, 0x00, 0x01}},
        {12500000, {0x83, 0x20, 0xBC, 0xBE}},
    };
    for (const auto& t : table) {
        uint8_t out[GOB_PREFIX_MAX];
        // The returned count tells how much of the buffer was filled, and just that part is
        // compared.
        const size_t n = gobFramePrefix(t.length, out);
        EXPECT_EQ(Bytes(out, out + n), t.prefix) << t.length;
    }
}

}  // namespace
