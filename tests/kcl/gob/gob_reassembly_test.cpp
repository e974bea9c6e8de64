// Reassembly of length-prefixed gobs from arbitrary read boundaries.
#include "kcl_gob.h"
#include "kcl_gob_streams.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using kcl::GobReassembler;

// Byte i is seed + i * 31 modulo 256. Since 31 is odd, the values repeat only after 256 bytes, so
// a lost, doubled or shifted byte shows up when gobs are compared.
Bytes pattern(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 31);
    return b;
}

Bytes frame(const Bytes& gob) {
    uint8_t prefix[GOB_PREFIX_MAX];
    const size_t n = gobFramePrefix(gob.size(), prefix);
    Bytes out(prefix, prefix + n);
    out.insert(out.end(), gob.begin(), gob.end());
    return out;
}

// Copies each delivered gob, so the bytes can be compared after the callback has returned. The
// callback returns true, which lets one feed deliver several gobs.
struct Collector {
    GobReassembler r;
    std::vector<Bytes> gobs;
    // Feeds the half-open range [from, to). The default end is clamped to the buffer size. A
    // `from` beyond `to` would wrap the unsigned length, so callers keep them in order.
    GobReassembler::Status feed(const Bytes& b, size_t from = 0, size_t to = SIZE_MAX) {
        if (to > b.size()) to = b.size();
        return r.feed(b.data() + from, to - from, [this](const uint8_t* d, size_t n) {
            gobs.emplace_back(d, d + n);
            return true;
        });
    }
};

TEST(GobReassembly, LengthsDeliveredWholeAndByteByByte) {
    // The lengths sit on both sides of the seven-bit and eight-bit edges, where the form of the
    // prefix matters, and end at the largest accepted gob, 65,536.
    for (size_t length : {1u, 126u, 127u, 255u, 256u, 300u, 65536u}) {
        SCOPED_TRACE(length);
        const Bytes gob = pattern(length, static_cast<uint8_t>(length));
        const Bytes wire = frame(gob);
        Collector whole;
        ASSERT_EQ(whole.feed(wire), GobReassembler::Status::Ok);
        ASSERT_EQ(whole.gobs, std::vector<Bytes>{gob});
        EXPECT_TRUE(whole.r.idle());

        Collector bytewise;
        // Each feed must return Ok even though nearly all of them end in the middle of a prefix or
        // a gob.
        for (size_t i = 0; i < wire.size(); ++i) ASSERT_EQ(bytewise.feed(wire, i, i + 1), GobReassembler::Status::Ok);
        ASSERT_EQ(bytewise.gobs, std::vector<Bytes>{gob});
    }
}

TEST(GobReassembly, EverySplitOfTwoGobs) {
    // The first gob has a two-byte length prefix, so the splits cut through it too.
    const Bytes a = pattern(130, 1), b = pattern(3, 200);
    Bytes wire = frame(a);
    const Bytes fb = frame(b);
    wire.insert(wire.end(), fb.begin(), fb.end());
    const std::vector<Bytes> expected{a, b};
    // Both cuts run up to and including the end and may coincide, so empty feeds are covered too:
    // with i = j = wire.size() the first feed holds everything.
    for (size_t i = 0; i <= wire.size(); ++i) {
        for (size_t j = i; j <= wire.size(); ++j) {
            Collector c;
            ASSERT_EQ(c.feed(wire, 0, i), GobReassembler::Status::Ok);
            ASSERT_EQ(c.feed(wire, i, j), GobReassembler::Status::Ok);
            ASSERT_EQ(c.feed(wire, j), GobReassembler::Status::Ok);
            ASSERT_EQ(c.gobs, expected) << "split at " << i << " and " << j;
        }
    }
}

TEST(GobReassembly, PrefixBounds) {
    // With the top bit set, the low seven bits of the first byte count the length bytes, least
    // significant first. So 0x82 0x02 0x00 is 2 + 0 * 256 = 2, and 0x83 0x20 0xBC 0xBE is 32 + 188
    // * 256 + 190 * 65536 = 12,500,000.
    const struct {
        Bytes wire;
        GobReassembler::Status status;
        std::vector<size_t> lengths;  // of the gobs delivered
    } table[] = {
        {{0x00}, GobReassembler::Status::Ok, {0}},                     // zero length: an empty gob
        {{0x80}, GobReassembler::Status::Ok, {0}},                     // long form without length bytes
        {{0x00, 0x01, 0x07}, GobReassembler::Status::Ok, {0, 1}},
        {{0x82, 0x02, 0x00, 9, 9}, GobReassembler::Status::Ok, {2}},   // not minimal, still understood
        {{0x83, 0x01, 0x00, 0x01}, GobReassembler::Status::TooLong, {}},  // 65,537
        {{0x84, 0x00, 0x00, 0x00, 0x80}, GobReassembler::Status::TooLong, {}},
        {{0x89}, GobReassembler::Status::TooLong, {}},  // more than 64 bits of length
        {{0x88, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, GobReassembler::Status::TooLong, {}},
        {{0x01, 0x05, 0x83, 0x20, 0xBC, 0xBE}, GobReassembler::Status::TooLong, {1}},  // 12,500,000
    };
    for (const auto& t : table) {
        SCOPED_TRACE(::testing::PrintToString(t.wire));
        Collector c;
        // A bad prefix doesn't take back earlier gobs: the last row delivers its one-byte gob and
        // then reports TooLong.
        EXPECT_EQ(c.feed(t.wire), t.status);
        std::vector<size_t> lengths;
        for (const Bytes& g : c.gobs) lengths.push_back(g.size());
        EXPECT_EQ(lengths, t.lengths);
    }
    // The largest accepted gob is exactly the limit.
    Collector atLimit;
    const Bytes big = pattern(GOB_MAX_STREAM_LENGTH, 3);
    EXPECT_EQ(atLimit.feed(frame(big)), GobReassembler::Status::Ok);
    EXPECT_EQ(atLimit.gobs.size(), 1u);
}

TEST(GobReassembly, DeliveryCanStopFeeding) {
    const Bytes wire{0x01, 0x0A, 0x01, 0x0B};
    GobReassembler r;
    int delivered = 0;
    // Both gobs are complete in this one buffer, so only the false return can keep the second from
    // being delivered.
    r.feed(wire.data(), wire.size(), [&](const uint8_t*, size_t) {
        ++delivered;
        return false;
    });
    EXPECT_EQ(delivered, 1);
}

}  // namespace
