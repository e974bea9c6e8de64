// KSP packets: every request builder and every response layout against expectations written out
// by hand (lengths, opcodes, field widths, channel), malformed responses and requests, the reply
// builders of the band side, the dispatch and the serializer descriptors.
#include "kcl_ksp.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using F = const uint8_t*;
using Builder = std::function<int(uint8_t*, const F*)>;

// These adapters give builders of different arity one signature, so a table can hold them side by
// side. The number is how many entries of the pointer list are read; the list must be at least
// that long, and longer lists are fine.
#define B0(fn) [](uint8_t* p, const F*) { return fn(p); }
#define B1(fn) [](uint8_t* p, const F* f) { return fn(p, f[0]); }
#define B2(fn) [](uint8_t* p, const F* f) { return fn(p, f[0], f[1]); }
#define B3(fn) [](uint8_t* p, const F* f) { return fn(p, f[0], f[1], f[2]); }
#define B4(fn) [](uint8_t* p, const F* f) { return fn(p, f[0], f[1], f[2], f[3]); }
#define B6(fn) [](uint8_t* p, const F* f) { return fn(p, f[0], f[1], f[2], f[3], f[4], f[5]); }

// Short names keep the table rows readable. N marks requests that have a builder and a layout but
// belong to neither attribute, which are 59 and 95.
enum Channel { P = KSP_ATTRIBUTE_PLAIN, E = KSP_ATTRIBUTE_ENCRYPTED, N = KSP_ATTRIBUTE_NONE };

// One expected request. The build member is called through the uniform signature, so the loop over
// the table needs no knowledge of a builder's real parameters.
struct RequestCase {
    const char* name;
    Builder build;
    unsigned opcode;
    // Counts the 4-byte header as well, so it equals 4 plus the sum of the widths: the sign
    // request is 4 + 16 + 32 = 52.
    unsigned length;
    std::vector<unsigned> widths; // payload fields in order
    Channel channel;
};

// The request table, written out by hand apart from the library's own layout table (ksp_table.cpp):
// opcode, total length, payload field widths in order, and channel of every KSP request.
const std::vector<RequestCase>& requestCases() {
    // Built on the first call and kept for the whole run, so the returned reference stays valid
    // and the tests share one table.
    static const std::vector<RequestCase> cases = {
        {"Gen_KSP_Version_Req", B0(Gen_KSP_Version_Req), 1, 4, {}, P},
        {"Gen_KSP_Authenticate_Req", B1(Gen_KSP_Authenticate_Req), 3, 20, {16}, E},
        {"Gen_KSP_Keas_Req", B0(Gen_KSP_Keas_Req), 5, 4, {}, E},
        {"Gen_KSP_Kea_Req", B1(Gen_KSP_Kea_Req), 7, 5, {1}, E},
        {"Gen_KSP_Revoke_Req", B1(Gen_KSP_Revoke_Req), 9, 20, {16}, E},
        {"Gen_KSP_Clear_Provisions_Req", B0(Gen_KSP_Clear_Provisions_Req), 11, 4, {}, E},
        {"Gen_KSP_Firmware_Start_Req", B3(Gen_KSP_Firmware_Start_Req), 12, 44, {4, 4, 32}, E},
        {"Gen_KSP_Firmware_Commit_Req", B0(Gen_KSP_Firmware_Commit_Req), 14, 4, {}, E},
        {"Gen_KSP_Create_Sk_Req", B0(Gen_KSP_Create_Sk_Req), 16, 4, {}, E},
        {"Gen_KSP_Get_Sk_Req", B1(Gen_KSP_Get_Sk_Req), 18, 20, {16}, E},
        {"Gen_KSP_Validate_Req", B3(Gen_KSP_Validate_Req), 20, 52, {16, 16, 16}, P},
        {"Gen_KSP_Provision_DHKey_Req", B1(Gen_KSP_Provision_DHKey_Req), 22, 68, {64}, P},
        {"Gen_KSP_Provision_SASStep1And2_Req", B1(Gen_KSP_Provision_SASStep1And2_Req), 24, 20, {16}, P},
        {"Gen_KSP_Provision_SASStep3_Req", B1(Gen_KSP_Provision_SASStep3_Req), 26, 20, {16}, P},
        {"Gen_KSP_Provision_Req", B1(Gen_KSP_Provision_Req), 28, 22, {18}, P},
        {"Gen_KSP_Ecg_Stream_Req", B1(Gen_KSP_Ecg_Stream_Req), 30, 5, {1}, E},
        {"Gen_KSP_Accel_Stream_Req", B1(Gen_KSP_Accel_Stream_Req), 32, 5, {1}, E},
        {"Gen_KSP_Gyro_Stream_Req", B1(Gen_KSP_Gyro_Stream_Req), 34, 5, {1}, E},
        {"Gen_KSP_Gesture_Stream_Req", B1(Gen_KSP_Gesture_Stream_Req), 36, 5, {1}, E},
        {"Gen_KSP_Prg_Req", B0(Gen_KSP_Prg_Req), 38, 4, {}, E},
        {"Gen_KSP_Create_Sig_Key_Pair_Req", B1(Gen_KSP_Create_Sig_Key_Pair_Req), 40, 5, {1}, E},
        {"Gen_KSP_Sign_Req", B2(Gen_KSP_Sign_Req), 42, 52, {16, 32}, E},
        {"Gen_KSP_Create_Global_Sig_Key_Pair_Req", B2(Gen_KSP_Create_Global_Sig_Key_Pair_Req), 44, 132, {64, 64}, E},
        {"Gen_KSP_Global_Sign_Req", B3(Gen_KSP_Global_Sign_Req), 46, 164, {64, 32, 64}, P},
        {"Gen_KSP_Notify_Req", B1(Gen_KSP_Notify_Req), 48, 5, {1}, E},
        {"Gen_KSP_Delete_Gk_Req", B1(Gen_KSP_Delete_Gk_Req), 50, 20, {16}, E},
        {"Gen_KSP_Get_Biotemplate_Key_Req", B0(Gen_KSP_Get_Biotemplate_Key_Req), 52, 4, {}, E},
        {"Gen_KSP_Get_Status_Req", B0(Gen_KSP_Get_Status_Req), 54, 4, {}, E},
        {"Gen_KSP_Synch_Time_Req", B2(Gen_KSP_Synch_Time_Req), 57, 9, {4, 1}, E},
        {"Gen_KSP_Op59_Req", B1(Gen_KSP_Op59_Req), 59, 104, {100}, N},
        {"Gen_KSP_Delegate_Gk_Req", B3(Gen_KSP_Delegate_Gk_Req), 62, 37, {16, 16, 1}, E},
        {"Gen_KSP_Create_Gk_Req", B4(Gen_KSP_Create_Gk_Req), 64, 71, {1, 1, 1, 64}, E},
        {"Gen_KSP_Get_Totp_Req", B1(Gen_KSP_Get_Totp_Req), 66, 20, {16}, E},
        {"Gen_KSP_Get_Gks_Req", B0(Gen_KSP_Get_Gks_Req), 68, 4, {}, E},
        {"Gen_KSP_Get_Gk_Details_Req", B1(Gen_KSP_Get_Gk_Details_Req), 70, 5, {1}, E},
        {"Gen_KSP_Get_Delegate_Details_Req", B2(Gen_KSP_Get_Delegate_Details_Req), 72, 21, {16, 1}, E},
        {"Gen_KSP_Start_Data_Upload_Req", B4(Gen_KSP_Start_Data_Upload_Req), 74, 29, {16, 1, 4, 4}, E},
        {"Gen_KSP_Cancel_Req", B0(Gen_KSP_Cancel_Req), 76, 4, {}, E},
        {"Gen_KSP_Upload_Commit_Req", B1(Gen_KSP_Upload_Commit_Req), 78, 36, {32}, E},
        {"Gen_KSP_Start_Data_Download_Req", B3(Gen_KSP_Start_Data_Download_Req), 80, 28, {16, 4, 4}, E},
        {"Gen_KSP_Set_Log_Req", B1(Gen_KSP_Set_Log_Req), 82, 5, {1}, E},
        {"Gen_KSP_Disconnect_Req", B0(Gen_KSP_Disconnect_Req), 84, 4, {}, P},
        {"Gen_KSP_Set_Authentication_Mode_Req", B2(Gen_KSP_Set_Authentication_Mode_Req), 85, 21, {1, 16}, E},
        {"Gen_KSP_Bonds_Req", B0(Gen_KSP_Bonds_Req), 87, 4, {}, E},
        {"Gen_KSP_Bond_Req", B1(Gen_KSP_Bond_Req), 89, 5, {1}, E},
        {"Gen_KSP_Delete_Bond_Req", B1(Gen_KSP_Delete_Bond_Req), 91, 5, {1}, E},
        {"Gen_KSP_Generate_Nonce_Req", B0(Gen_KSP_Generate_Nonce_Req), 93, 4, {}, P},
        {"Gen_KSP_Op95_Req", B0(Gen_KSP_Op95_Req), 95, 4, {}, N},
        {"Gen_KSP_Fitness_Start_Req", B0(Gen_KSP_Fitness_Start_Req), 97, 4, {}, E},
        {"Gen_KSP_Fitness_Stop_Req", B0(Gen_KSP_Fitness_Stop_Req), 99, 4, {}, E},
        {"Gen_KSP_Fitness_Erase_Req", B0(Gen_KSP_Fitness_Erase_Req), 101, 4, {}, E},
        {"Gen_KSP_Battery_Level_Req", B0(Gen_KSP_Battery_Level_Req), 103, 4, {}, E},
        {"Gen_KSP_Save_Aad_Provision_Req", B0(Gen_KSP_Save_Aad_Provision_Req), 105, 4, {}, E},
        {"Gen_KSP_Cdf_Register_Req", B1(Gen_KSP_Cdf_Register_Req), 107, 5, {1}, E},
        {"Gen_KSP_Cdf_Unregister_Req", B2(Gen_KSP_Cdf_Unregister_Req), 109, 36, {16, 16}, E},
        {"Gen_KSP_Cdf_Authenticate_Req", B6(Gen_KSP_Cdf_Authenticate_Req), 111, 164, {16, 16, 32, 32, 32, 32}, P},
        {"Gen_KSP_Fitness_Summary_Req", B2(Gen_KSP_Fitness_Summary_Req), 113, 12, {4, 4}, E},
        {"Gen_KSP_Authenticator_Register_Req", B2(Gen_KSP_Authenticator_Register_Req), 115, 69, {1, 64}, E},
        {"Gen_KSP_Authenticator_Unregister_Req", B1(Gen_KSP_Authenticator_Unregister_Req), 117, 20, {16}, E},
        {"Gen_KSP_Authenticator_Assert_Req", B2(Gen_KSP_Authenticator_Assert_Req), 119, 84, {16, 64}, E},
        {"Gen_KSP_Generate_Nonce_v2_Req", B0(Gen_KSP_Generate_Nonce_v2_Req), 121, 4, {}, P},
        {"Gen_KSP_Validate_v2_Req", B3(Gen_KSP_Validate_v2_Req), 123, 100, {64, 16, 16}, P},
        {"Gen_KSP_Get_Serial_Req", B0(Gen_KSP_Get_Serial_Req), 125, 4, {}, E},
        {"Gen_KSP_Authenticator_Update_Req", B3(Gen_KSP_Authenticator_Update_Req), 127, 85, {16, 1, 64}, E},
        {"Gen_KSP_Ichannel_Req", B2(Gen_KSP_Ichannel_Req), 129, 21, {1, 16}, E},
        {"Gen_KSP_Shutdown_Req", B1(Gen_KSP_Shutdown_Req), 131, 5, {1}, E},
    };
    return cases;
}

// One expected response. Offsets are written out although they follow from the widths, so that a
// layout with two mistakes that cancel out in the total length still fails.
struct ResponseCase {
    unsigned opcode;
    unsigned length;
    // Counted from the start of the packet, header included, so a first field sits at 4. In
    // response 8 the second field sits at 4 + 18 = 22.
    std::vector<unsigned> offsets; // payload field offsets
    std::vector<unsigned> widths;
    // Also false for 56, 60, 61 and 96, which are accepted on either channel.
    bool encryptedOnly;            // answers a request written encrypted
};

// The response table, written out by hand like the request table: exact length, each field's offset
// and width.
const std::vector<ResponseCase>& responseCases() {
    // Fields follow one another without gaps. Response 71 shows it: widths 1, 1, 16 and 1 put the
    // fields at 4, 5, 6 and 22 and end the packet at 23.
    static const std::vector<ResponseCase> cases = {
        {2, 12, {4}, {8}, false},
        {4, 4, {}, {}, true},
        {6, 5, {4}, {1}, true},
        {8, 38, {4, 22}, {18, 16}, true},
        {10, 4, {}, {}, true},
        {13, 4, {}, {}, true},
        {15, 4, {}, {}, true},
        {17, 36, {4, 20}, {16, 16}, true},
        {19, 20, {4}, {16}, true},
        {21, 20, {4}, {16}, false},
        {23, 132, {4, 68}, {64, 64}, false},
        {25, 6, {4}, {2}, false},
        {27, 4, {}, {}, false},
        {29, 52, {4, 20, 36}, {16, 16, 16}, false},
        {31, 4, {}, {}, true},
        {33, 4, {}, {}, true},
        {35, 4, {}, {}, true},
        {37, 4, {}, {}, true},
        {39, 20, {4}, {16}, true},
        {41, 84, {4, 20}, {16, 64}, true},
        {43, 68, {4}, {64}, true},
        {45, 84, {4, 20}, {16, 64}, true},
        {47, 84, {4, 20}, {16, 64}, false},
        {49, 4, {}, {}, true},
        {51, 4, {}, {}, true},
        {53, 20, {4}, {16}, true},
        {55, 5, {4}, {1}, true},
        {56, 7, {4, 6}, {2, 1}, false},
        {58, 4, {}, {}, true},
        {60, 104, {4}, {100}, false},
        {61, 40, {4, 6, 7, 8}, {2, 1, 1, 32}, false},
        {63, 4, {}, {}, true},
        {65, 85, {4, 20, 21}, {16, 1, 64}, true},
        {67, 69, {4, 5}, {1, 64}, true},
        {69, 5, {4}, {1}, true},
        {71, 23, {4, 5, 6, 22}, {1, 1, 16, 1}, true},
        {73, 38, {4, 20}, {16, 18}, true},
        {75, 4, {}, {}, true},
        {77, 4, {}, {}, true},
        {79, 4, {}, {}, true},
        {81, 4, {}, {}, true},
        {83, 4, {}, {}, true},
        {86, 4, {}, {}, true},
        {88, 5, {4}, {1}, true},
        {90, 21, {4, 5}, {1, 16}, true},
        {92, 4, {}, {}, true},
        {94, 20, {4}, {16}, false},
        {96, 9, {4}, {5}, false},
        {98, 4, {}, {}, true},
        {100, 4, {}, {}, true},
        {102, 4, {}, {}, true},
        {104, 5, {4}, {1}, true},
        {106, 4, {}, {}, true},
        {108, 100, {4, 20, 52, 68}, {16, 32, 16, 32}, true},
        {110, 4, {}, {}, true},
        {112, 68, {4, 36}, {32, 32}, false},
        {114, 12, {4, 8}, {4, 4}, true},
        {116, 20, {4}, {16}, true},
        {118, 4, {}, {}, true},
        {120, 4, {}, {}, true},
        {122, 68, {4}, {64}, false},
        {124, 20, {4}, {16}, false},
        {126, 14, {4}, {10}, true},
        {128, 20, {4}, {16}, true},
        {130, 20, {4}, {16}, true},
        {132, 4, {}, {}, true},
    };
    return cases;
}

// Field i of a test packet is filled with 0x10 * (i + 1) + its byte position, so a field copied
// from the wrong pointer, to the wrong offset or with the wrong width shows.
std::vector<Bytes> fieldValues(const std::vector<unsigned>& widths) {
    std::vector<Bytes> values;
    // A packet without payload gives an empty list. Otherwise the byte at position 2 of the second
    // field, for example, is 0x20 + 2 = 0x22.
    for (size_t i = 0; i < widths.size(); ++i) {
        Bytes v(widths[i]);
        for (unsigned j = 0; j < widths[i]; ++j) v[j] = static_cast<uint8_t>(0x10 * (i + 1) + j);
        values.push_back(v);
    }
    return values;
}

// Both header numbers are 16 bits, low byte first. Length 164 with opcode 46 gives A4 00 2E 00.
Bytes header(unsigned length, unsigned opcode) {
    return {static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(opcode),
            static_cast<uint8_t>(opcode >> 8)};
}

// The length is written as given and not compared with the values, so callers that need a
// well-formed packet check their row first.
Bytes packetOf(unsigned length, unsigned opcode, const std::vector<Bytes>& values) {
    Bytes p = header(length, opcode);
    for (const Bytes& v : values) p.insert(p.end(), v.begin(), v.end());
    return p;
}

unsigned sum(const std::vector<unsigned>& v) {
    unsigned s = 0;
    for (unsigned x : v) s += x;
    return s;
}

TEST(KspRequests, EveryBuilderWritesThePacketOfItsTableRow) {
    // A guard on the table itself: without the count, a row deleted by accident would just reduce
    // what the loop covers. Adding a request means changing this number too.
    ASSERT_EQ(requestCases().size(), 66u);
    for (const RequestCase& c : requestCases()) {
        SCOPED_TRACE(c.name);
        // packetOf trusts the stated length, so a slip in a hand-written row is reported here
        // instead of looking like a builder error.
        ASSERT_EQ(4 + sum(c.widths), c.length) << "test row inconsistent";
        const std::vector<Bytes> values = fieldValues(c.widths);
        // The pointers refer into the vectors of values, which therefore have to stay alive and
        // unchanged until the last build call.
        std::vector<F> pointers;
        for (const Bytes& v : values) pointers.push_back(v.data());
        // The widest adapter reads six entries. Filling up with nulls keeps every index valid, and
        // a builder that used a field it does not have would meet a null.
        pointers.resize(6, nullptr);

        uint8_t buffer[KSP_PACKET_BUFFER_SIZE];
        // The filler makes untouched bytes recognizable; the byte right behind the packet must
        // still hold it after the build.
        std::memset(buffer, 0xEE, sizeof buffer);
        ASSERT_EQ(c.build(buffer, pointers.data()), 0);
        const Bytes expected = packetOf(c.length, c.opcode, values);
        EXPECT_EQ(Bytes(buffer, buffer + c.length), expected);
        EXPECT_EQ(buffer[c.length], 0xEE) << "wrote past the packet";

        // A missing output buffer is refused even by builders that take no fields.
        EXPECT_EQ(c.build(nullptr, pointers.data()), KSP_BUILD_NO_BUFFER);
        // For 59 and 95 the expected answer is that there is no attribute to write to.
        EXPECT_EQ(kspRequestAttribute(c.opcode), static_cast<int>(c.channel));

        // The name in the library's table has to equal the builder's name, which ties each
        // hand-written row to the right entry and not just to one with the same opcode.
        const KspCommand* row = kspFindRequest(c.opcode);
        ASSERT_NE(row, nullptr);
        EXPECT_STREQ(row->request.name, c.name);

        // The band's checker accepts exactly what the builder wrote, on the channel it belongs to.
        KspPacketView view;
        // Requests of channel N are checked as if encrypted, since only P maps to the plain side.
        EXPECT_EQ(kspCheckRequest(buffer, c.length, c.channel != P, &view), KSP_PARSE_OK);
        EXPECT_EQ(view.opcode, c.opcode);
        for (size_t i = 0; i < c.widths.size(); ++i)
            EXPECT_EQ(0, std::memcmp(kspViewField(&view, static_cast<unsigned>(i)), values[i].data(), c.widths[i]));
        // Asking for the index just past the last field returns null, so a caller can detect the
        // end without knowing the count.
        EXPECT_EQ(kspViewField(&view, static_cast<unsigned>(c.widths.size())), nullptr);
    }
}

// Pointers are checked before the header is written; a refused build must not leave half a packet
// behind.
TEST(KspRequests, NullFieldPointerWritesNothing) {
    uint8_t buffer[8] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
    EXPECT_EQ(Gen_KSP_Ecg_Stream_Req(buffer, nullptr), KSP_BUILD_NO_BUFFER);
    EXPECT_EQ(buffer[0], 0xEE);
    const uint8_t id[16] = {};
    uint8_t big[64];
    // The first field is present and the second is missing, so checking just the first pointer
    // would not be enough. The buffer is uninitialized, hence only the result is looked at.
    EXPECT_EQ(Gen_KSP_Sign_Req(big, id, nullptr), KSP_BUILD_NO_BUFFER);
}

TEST(KspRequests, LiteralPackets) {
    uint8_t p[KSP_PACKET_BUFFER_SIZE] = {};
    const uint8_t on = 1;
    ASSERT_EQ(Gen_KSP_Ecg_Stream_Req(p, &on), 0);
    // Spelled out byte by byte, independent of the helpers above: length 5, opcode 30 (0x1E), then
    // the one payload byte.
    EXPECT_EQ(Bytes(p, p + 5), (Bytes{0x05, 0x00, 0x1E, 0x00, 0x01}));

    // 1,000,000,000 s since 1970: 16,666,666 minutes and 40 seconds.
    uint8_t minutes[4];
    // The time goes out high byte first, unlike the header: 16,666,666 is 0x00FE502A. The builder
    // copies the field as it stands, so the caller has to encode it beforehand.
    kspPutU32BE(minutes, 1000000000u / 60);
    const uint8_t seconds = 1000000000u % 60;
    ASSERT_EQ(Gen_KSP_Synch_Time_Req(p, minutes, &seconds), 0);
    EXPECT_EQ(Bytes(p, p + 9), (Bytes{0x09, 0x00, 0x39, 0x00, 0x00, 0xFE, 0x50, 0x2A, 0x28}));

    ASSERT_EQ(Gen_KSP_Disconnect_Req(p), 0);
    EXPECT_EQ(Bytes(p, p + 4), (Bytes{0x04, 0x00, 0x54, 0x00}));
}

TEST(KspRequests, OnlyTableOpcodesAreRequests) {
    std::set<unsigned> known;
    for (const RequestCase& c : requestCases()) known.insert(c.opcode);
    // Running past 255 catches a lookup that uses just the low opcode byte: 257 would then pass
    // for request 1.
    for (unsigned op = 0; op < 300; ++op) {
        if (known.count(op)) continue;
        SCOPED_TRACE(op);
        EXPECT_EQ(kspFindRequest(op), nullptr);
        EXPECT_EQ(kspRequestAttribute(op), KSP_ATTRIBUTE_NONE);
        // A bare header whose length field is right, so the refusal can only be due to the opcode.
        const Bytes p = header(4, op);
        EXPECT_EQ(kspCheckRequest(p.data(), p.size(), 1, nullptr), KSP_PARSE_UNKNOWN_OPCODE);
    }
}

TEST(KspRequests, CheckerRefusals) {
    struct Case {
        const char* what;
        Bytes packet;
        int encrypted;
        int expected;
    };
    // Length and channel are judged per opcode. Notify is refused when plain and accepted when
    // encrypted with the same bytes, while 95 passes plain because it has no attribute of its own.
    // The sign row announces 52 bytes (0x34) but supplies 7. A response opcode is unknown here
    // even with its proper length.
    const std::vector<Case> cases = {
        {"version request of length 5", {0x05, 0x00, 0x01, 0x00, 0x00}, 0, KSP_PARSE_WRONG_LENGTH},
        {"first byte 180 with a valid opcode", {0xB4, 0x00, 0x01, 0x00}, 0, KSP_PARSE_FIRST_BYTE_TOO_LARGE},
        {"notify written plain", {0x05, 0x00, 0x30, 0x00, 0x01}, 0, KSP_PARSE_NOT_ENCRYPTED},
        {"revoke written plain", packetOf(20, 9, {Bytes(16, 1)}), 0, KSP_PARSE_NOT_ENCRYPTED},
        {"notify on the encrypted attribute", {0x05, 0x00, 0x30, 0x00, 0x01}, 1, KSP_PARSE_OK},
        {"disconnect written plain", {0x04, 0x00, 0x54, 0x00}, 0, KSP_PARSE_OK},
        {"never-sent 95 is still a request", {0x04, 0x00, 0x5F, 0x00}, 0, KSP_PARSE_OK},
        {"sign request cut short", Bytes{0x34, 0x00, 0x2A, 0x00, 1, 2, 3}, 1, KSP_PARSE_TRUNCATED},
        {"a response opcode", {0x0C, 0x00, 0x02, 0x00, 0, 0, 0, 0, 0, 0, 0, 0}, 1, KSP_PARSE_UNKNOWN_OPCODE},
        {"three bytes", {0x04, 0x00, 0x01}, 0, KSP_PARSE_TRUNCATED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        KspPacketView view;
        EXPECT_EQ(kspCheckRequest(c.packet.data(), c.packet.size(), c.encrypted, &view), c.expected);
        // After a refusal the view carries no layout, so code that overlooks the result finds no
        // fields to walk.
        if (c.expected != KSP_PARSE_OK) {
            EXPECT_EQ(view.layout, nullptr);
        }
    }
}

TEST(KspResponses, EveryResponseParsesAtItsExactLength) {
    for (const ResponseCase& c : responseCases()) {
        SCOPED_TRACE(c.opcode);
        ASSERT_EQ(c.offsets.size(), c.widths.size()) << "test row inconsistent";
        ASSERT_EQ(4 + sum(c.widths), c.length) << "test row inconsistent";
        const std::vector<Bytes> values = fieldValues(c.widths);
        Bytes p = packetOf(c.length, c.opcode, values);

        KspPacketView view;
        // Parsed as encrypted first, because that is accepted for every row; the plain channel is
        // tried separately further down.
        ASSERT_EQ(kspParseResponse(p.data(), p.size(), 1, &view), KSP_PARSE_OK);
        EXPECT_EQ(view.opcode, c.opcode);
        EXPECT_EQ(view.length, c.length);
        ASSERT_EQ(view.layout->fieldCount, c.widths.size());
        for (size_t i = 0; i < c.widths.size(); ++i) {
            // The field pointers lead into the caller's packet and are not copies, so a view may
            // be used only as long as those bytes exist.
            EXPECT_EQ(view.fields[i], p.data() + c.offsets[i]) << "field " << i;
            EXPECT_EQ(view.layout->fields[i].width, c.widths[i]) << "field " << i;
        }

        // One byte more or less in the length field is refused, whatever arrived.
        for (int delta : {-1, +1}) {
            // The extra byte matters for the longer variant: with it, length + 1 has really
            // arrived, so the result is a wrong length and not a truncated packet. The largest row
            // is 132, so 133 also stays below the first-byte limit of 180.
            Bytes q = p;
            q.resize(p.size() + 1);
            q[0] = static_cast<uint8_t>(c.length + delta);
            EXPECT_EQ(kspParseResponse(q.data(), q.size(), 1, nullptr), KSP_PARSE_WRONG_LENGTH) << delta;
        }

        // Two views of one rule: the query function and the parser's refusal of a plain packet
        // must agree for each opcode.
        EXPECT_EQ(kspResponseNeedsEncryption(c.opcode), c.encryptedOnly ? 1 : 0);
        EXPECT_EQ(kspParseResponse(p.data(), p.size(), 0, nullptr),
                  c.encryptedOnly ? KSP_PARSE_NOT_ENCRYPTED : KSP_PARSE_OK);

        const KspCommand* owner = kspCommandOfResponse(c.opcode);
        // The two error replies can follow different requests and name theirs in the first field,
        // so no single command owns them. The other responses belong to the request one opcode
        // below.
        if (c.opcode == 56 || c.opcode == 61) {
            EXPECT_EQ(owner, nullptr);
        } else {
            ASSERT_NE(owner, nullptr);
            EXPECT_EQ(owner->request.opcode + 1u, c.opcode);
        }
    }
}

TEST(KspResponses, OnlyTableOpcodesAreResponses) {
    std::set<unsigned> known;
    for (const ResponseCase& c : responseCases()) known.insert(c.opcode);
    // The range takes in the request opcodes too, so parsing a request as a response is shown to
    // fail. Values above 255 again rule out a comparison of the low byte alone.
    for (unsigned op = 0; op < 300; ++op) {
        if (known.count(op)) continue;
        SCOPED_TRACE(op);
        EXPECT_EQ(kspFindResponse(op), nullptr);
        Bytes p = header(4, op);
        EXPECT_EQ(kspParseResponse(p.data(), p.size(), 1, nullptr), KSP_PARSE_UNKNOWN_OPCODE);
    }
    // 11 and 84 have no response of their own.
    EXPECT_EQ(kspFindRequest(11)->response.opcode, 0);
    EXPECT_EQ(kspFindRequest(84)->response.opcode, 0);
}

TEST(KspResponses, MalformedResponses) {
    struct Case {
        const char* what;
        Bytes packet;
        size_t received; // bytes that actually arrived (<= packet.size())
        int encrypted;
        int expected;
    };
    // A correct packet that several rows reuse with fewer received bytes, so those rows differ
    // only in how much arrived.
    Bytes version = packetOf(12, 2, {Bytes(8, 0)});
    Bytes padded = version;
    padded.resize(16, 0xAA); // encryption padding behind the packet
    Bytes op60 = packetOf(104, 60, {Bytes(100, 0)});
    // Names request 0x2A (42) and carries code 7, as the short error below does, then one more
    // byte and 32 bytes of data.
    Bytes op61 = packetOf(40, 61, {{0x2A, 0x00}, {7}, {0}, Bytes(32, 0)});
    Bytes op96 = packetOf(9, 96, {Bytes(5, 0)});
    Bytes createSk = packetOf(36, 17, {Bytes(16, 1), Bytes(16, 2)});
    Bytes error = packetOf(7, 56, {{0x2A, 0x00}, {7}});
    // The rows also fix the order of the checks. The first byte comes first, so 0xB4 alone is too
    // large while 0x0C alone is truncated. The opcode follows, then the exact length, and last
    // whether that many bytes arrived: length 0x010C (268) with 12 bytes present is a wrong
    // length, but a correct 12 with 8 present is truncated.
    const std::vector<Case> cases = {
        {"nothing", {}, 0, 1, KSP_PARSE_TRUNCATED},
        {"one byte", {0x0C}, 1, 1, KSP_PARSE_TRUNCATED},
        {"first byte 0xB4 before the opcode", {0xB4, 0x00, 0xFF, 0xFF}, 4, 1, KSP_PARSE_FIRST_BYTE_TOO_LARGE},
        {"first byte 0xB4 alone", {0xB4}, 1, 1, KSP_PARSE_FIRST_BYTE_TOO_LARGE},
        {"first byte 0xB3 passes to the opcode", {0xB3, 0x00, 0xFF, 0x00}, 4, 1, KSP_PARSE_UNKNOWN_OPCODE},
        {"4-byte version response", {0x04, 0x00, 0x02, 0x00}, 4, 1, KSP_PARSE_WRONG_LENGTH},
        {"12-byte version response", version, 12, 1, KSP_PARSE_OK},
        {"length field past what arrived", version, 8, 1, KSP_PARSE_TRUNCATED},
        {"only the header arrived", version, 4, 1, KSP_PARSE_TRUNCATED},
        {"length field short of what arrived (padding)", padded, 16, 1, KSP_PARSE_OK},
        {"length high byte set", {0x0C, 0x01, 0x02, 0x00, 0, 0, 0, 0, 0, 0, 0, 0}, 12, 1, KSP_PARSE_WRONG_LENGTH},
        {"request opcode", {0x04, 0x00, 0x01, 0x00}, 4, 1, KSP_PARSE_UNKNOWN_OPCODE},
        {"op 60 at 104", op60, 104, 1, KSP_PARSE_OK},
        {"op 61 at 40", op61, 40, 1, KSP_PARSE_OK},
        {"op 61 at 7", {0x07, 0x00, 0x3D, 0x00, 0x2A, 0x00, 7}, 7, 1, KSP_PARSE_WRONG_LENGTH},
        {"op 96 at 9", op96, 9, 1, KSP_PARSE_OK},
        {"op 96 at 4", {0x04, 0x00, 0x60, 0x00}, 4, 1, KSP_PARSE_WRONG_LENGTH},
        {"create-sk reply arriving plain", createSk, 36, 0, KSP_PARSE_NOT_ENCRYPTED},
        {"error reply arriving plain", error, 7, 0, KSP_PARSE_OK},
        {"error-with-data reply arriving plain", op61, 40, 0, KSP_PARSE_OK},
        {"version reply arriving plain", version, 12, 0, KSP_PARSE_OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Keeps the iterator range below inside the packet should a row state too large a count.
        ASSERT_LE(c.received, c.packet.size());
        // Only the bytes that arrived are handed over: a heap copy of exactly that size lets the
        // address sanitizer catch any read past them.
        std::vector<uint8_t> arrived(c.packet.begin(), c.packet.begin() + static_cast<long>(c.received));
        // An empty vector may return a non-null pointer, so null is passed explicitly to cover the
        // case of no data at all.
        uint8_t* data = arrived.empty() ? nullptr : arrived.data();
        KspPacketView view;
        EXPECT_EQ(kspParseResponse(data, c.received, c.encrypted, &view), c.expected);
        if (c.expected != KSP_PARSE_OK) {
            EXPECT_EQ(view.layout, nullptr);
        }
    }
}

TEST(KspResponses, FieldAccessors) {
    const uint8_t be[8] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
    // Payload numbers of 32 and 64 bits are read high byte first, 16-bit ones low byte first. The
    // same input bytes are used for the three getters, so mixing up the order is visible at once.
    EXPECT_EQ(kspGetU32BE(be), 0x01020304u);
    EXPECT_EQ(kspGetU64BE(be), 0x0102030405060708ull);
    EXPECT_EQ(kspGetU16LE(be), 0x0201u);
    uint8_t out[8];
    // Writing and comparing with the source array proves that the put function is the inverse of
    // the get function.
    kspPutU64BE(out, 0x0102030405060708ull);
    EXPECT_EQ(0, std::memcmp(out, be, 8));
    kspPutU16LE(out, 0x1234);
    EXPECT_EQ(out[0], 0x34);
    EXPECT_EQ(out[1], 0x12);

    // An error reply to request 84 (0x54) with code 4. It is parsed as plain, which error replies
    // allow.
    const Bytes error = packetOf(7, 56, {{0x54, 0x00}, {4}});
    EXPECT_EQ(readPacketLength(error.data()), 7);
    EXPECT_EQ(readPacketOpcode(error.data()), 56);
    KspPacketView view;
    ASSERT_EQ(kspParseResponse(error.data(), error.size(), 0, &view), KSP_PARSE_OK);
    EXPECT_EQ(kspGetU16LE(kspViewField(&view, 0)), 84);
    EXPECT_EQ(*kspViewField(&view, 1), 4);
    // The kind tells a reader how to decode a field. The width alone cannot, since byte order
    // differs between field types.
    EXPECT_EQ(view.layout->fields[0].kind, KSP_FIELD_U16_LE);
    EXPECT_EQ(kspFindResponse(2)->fields[0].kind, KSP_FIELD_U64_BE);
    EXPECT_EQ(kspFindResponse(114)->fields[1].kind, KSP_FIELD_U32_BE);
}

TEST(KspReplies, BandReplyBuildersWriteThePacketsOfTheResponseTable) {
    // Length and widths are not repeated here; they are looked up by opcode in the response table,
    // so a reply builder and the parser are held to the same row.
    struct Case {
        const char* name;
        Builder build;
        unsigned opcode;
    };
    const std::vector<Case> cases = {
        {"Gen_KSP_Version_Resp", B1(Gen_KSP_Version_Resp), 2},
        {"Gen_KSP_Get_Num_Keas_Resp", B1(Gen_KSP_Get_Num_Keas_Resp), 6},
        {"Gen_KSP_Get_Kea_Details_Resp", B2(Gen_KSP_Get_Kea_Details_Resp), 8},
        {"Gen_KSP_Sym_Key_Gen_Resp", B2(Gen_KSP_Sym_Key_Gen_Resp), 17},
        {"Gen_KSP_Sym_Key_Retrieve_Resp", B1(Gen_KSP_Sym_Key_Retrieve_Resp), 19},
        {"Gen_KSP_Validate_Resp", B1(Gen_KSP_Validate_Resp), 21},
        {"Gen_KSP_Provision_DHKey_Resp", B2(Gen_KSP_Provision_DHKey_Resp), 23},
        {"Gen_KSP_Provision_SASStep1And2_Resp", B1(Gen_KSP_Provision_SASStep1And2_Resp), 25},
        {"Gen_KSP_Provision_SASStep3_Resp", B0(Gen_KSP_Provision_SASStep3_Resp), 27},
        {"Gen_KSP_Provision_Data_Resp", B3(Gen_KSP_Provision_Data_Resp), 29},
        {"Gen_KSP_PRG_Resp", B1(Gen_KSP_PRG_Resp), 39},
        {"Gen_KSP_Gen_Local_Sig_Resp", B2(Gen_KSP_Gen_Local_Sig_Resp), 41},
        {"Gen_KSP_Local_Sign_Resp", B1(Gen_KSP_Local_Sign_Resp), 43},
        {"Gen_KSP_Gen_Global_Sig_Key_Pair_Resp", B2(Gen_KSP_Gen_Global_Sig_Key_Pair_Resp), 45},
        {"Gen_KSP_Global_Sign_Resp", B2(Gen_KSP_Global_Sign_Resp), 47},
        {"Gen_KSP_Notify_Resp", B0(Gen_KSP_Notify_Resp), 49},
        {"Gen_KSP_Sym_Key_Delete_Resp", B0(Gen_KSP_Sym_Key_Delete_Resp), 51},
        {"Gen_KSP_Error_Resp", B2(Gen_KSP_Error_Resp), 56},
        {"Gen_KSP_Create_Generic_Key_Resp", B3(Gen_KSP_Create_Generic_Key_Resp), 65},
        {"Gen_KSP_Generic_Key_Retrieve_Resp", B2(Gen_KSP_Generic_Key_Retrieve_Resp), 67},
        {"Gen_KSP_Generate_Nonce_Resp", B1(Gen_KSP_Generate_Nonce_Resp), 94},
        {"Gen_KSP_Cdf_Register_Resp", B4(Gen_KSP_Cdf_Register_Resp), 108},
        {"Gen_KSP_Cdf_Unregister_Resp", B0(Gen_KSP_Cdf_Unregister_Resp), 110},
        {"Gen_KSP_Cdf_Authenticate_Resp", B2(Gen_KSP_Cdf_Authenticate_Resp), 112},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ResponseCase* row = nullptr;
        for (const ResponseCase& r : responseCases())
            if (r.opcode == c.opcode) row = &r;
        // Stops the test if the opcode has no row, since the code below reads through this
        // pointer.
        ASSERT_NE(row, nullptr);
        const std::vector<Bytes> values = fieldValues(row->widths);
        std::vector<F> pointers;
        for (const Bytes& v : values) pointers.push_back(v.data());
        // Same filling as for the requests, so the adapters can index the list without regard to
        // its real length.
        pointers.resize(6, nullptr);

        // The band writes behind the more-follows byte of its 180-byte output buffer.
        uint8_t output[180] = {};
        // The packet starts one byte into the buffer, at an odd offset within it. The longest
        // reply built here is 132 bytes, so 133 of the 180 are used.
        ASSERT_EQ(c.build(output + 1, pointers.data()), 0);
        EXPECT_EQ(Bytes(output + 1, output + 1 + row->length), packetOf(row->length, c.opcode, values));
        EXPECT_EQ(c.build(nullptr, pointers.data()), KSP_BUILD_NO_BUFFER);
        // What the band builds, the library parses.
        EXPECT_EQ(kspParseResponse(output + 1, row->length, 1, nullptr), KSP_PARSE_OK);
    }

    uint8_t p[16];
    uint8_t command[2];
    // The command number is a field like the others and must be encoded by the caller: 66 becomes
    // 42 00.
    kspPutU16LE(command, 66);
    const uint8_t code = 8;
    ASSERT_EQ(Gen_KSP_Error_Resp(p, command, &code), 0);
    EXPECT_EQ(Bytes(p, p + 7), (Bytes{0x07, 0x00, 0x38, 0x00, 0x42, 0x00, 0x08}));
}

TEST(KspReplies, GenericBuildersByOpcode) {
    uint8_t p[KSP_PACKET_BUFFER_SIZE];
    const uint8_t status = 3;
    // The generic builders take the same list of field pointers that the adapters use, selected by
    // opcode instead of by function.
    const F fields[] = {&status};
    ASSERT_EQ(kspBuildResponse(55, p, fields), 0);
    EXPECT_EQ(Bytes(p, p + 5), (Bytes{0x05, 0x00, 0x37, 0x00, 0x03}));
    // Requests and responses are looked up separately: 57 exists only as a request and 56 only as
    // a response, so each is unknown in the other direction.
    EXPECT_EQ(kspBuildResponse(57, p, fields), KSP_PARSE_UNKNOWN_OPCODE);
    EXPECT_EQ(kspBuildRequest(56, p, fields), KSP_PARSE_UNKNOWN_OPCODE);
    // With no fields to copy, the list itself may be null. Request 7 below has one field, so there
    // a null list is an error.
    ASSERT_EQ(kspBuildRequest(103, p, nullptr), 0);
    EXPECT_EQ(Bytes(p, p + 4), (Bytes{0x04, 0x00, 0x67, 0x00}));
    EXPECT_EQ(kspBuildRequest(7, p, nullptr), KSP_BUILD_NO_BUFFER) << "one field expected";
}

// What the handler saw on its last call, plus a call count that exposes both a missing and a
// repeated call.
struct Seen {
    int calls = 0;
    unsigned opcode = 0;
    int handle = 0;
    void* extra = nullptr;
};
// Handlers are plain function pointers and cannot capture, so the record is a global. It keeps its
// contents between calls and must be reset before each group of checks.
Seen seen;

// Copies the value behind handle but stores the extra pointer itself, so the test can check that
// the very same address was handed through.
void recordHandler(const KspPacketView* r, int* handle, void* extra) {
    ++seen.calls;
    seen.opcode = r->opcode;
    seen.handle = *handle;
    seen.extra = extra;
}

TEST(KspDispatch, ProcessPacketCallsTheOpcodesHandlerOnlyWhenTheChecksPass) {
    // Indexed by response opcode. Value initialization leaves the other entries null, which means
    // no handler is registered.
    KspResponseHandler handlers[KSP_OPCODE_LIMIT] = {};
    handlers[2] = recordHandler;
    handlers[96] = recordHandler;
    int handle = 7;
    int extra = 0;

    seen = {};
    const Bytes version = packetOf(12, 2, {Bytes(8, 0)});
    // Opcode 2 may arrive plain, so the encrypted flag of 0 does not stand in the way.
    EXPECT_EQ(processPacket(version.data(), version.size(), 0, handlers, &handle, &extra), KSP_PARSE_OK);
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(seen.opcode, 2u);
    EXPECT_EQ(seen.handle, 7);
    EXPECT_EQ(seen.extra, &extra);

    // The three calls that follow share this reset; the single count at the end shows that none of
    // them reached the handler.
    seen = {};
    const Bytes shortVersion = header(4, 2);
    EXPECT_EQ(processPacket(shortVersion.data(), shortVersion.size(), 0, handlers, &handle, nullptr),
              KSP_PARSE_WRONG_LENGTH);
    // Well formed, so the refusal comes from the empty entry for 94. A missing handler is reported
    // with the same code as an unknown opcode.
    const Bytes nonce = packetOf(20, 94, {Bytes(16, 0)});
    EXPECT_EQ(processPacket(nonce.data(), nonce.size(), 0, handlers, &handle, nullptr), KSP_PARSE_UNKNOWN_OPCODE)
        << "no handler for 94";
    // A null handler table is accepted and treated like one without entries.
    EXPECT_EQ(processPacket(version.data(), version.size(), 0, nullptr, &handle, nullptr), KSP_PARSE_UNKNOWN_OPCODE);
    EXPECT_EQ(seen.calls, 0);
}

TEST(KspDispatch, RepliesAnswerTheRequestsTheTableNames) {
    // Belongs to request 16. It also answers 64, but only while the caller says it is waiting for
    // a created key; the flag does not make it an answer to 18.
    const Bytes createSk = packetOf(36, 17, {Bytes(16, 1), Bytes(16, 2)});
    const Bytes getSk = packetOf(20, 19, {Bytes(16, 0)});
    // Answers both 66 and 18, so a get-key request may be met by either kind of key. The reverse
    // does not hold: 19 does not answer 66.
    const Bytes getGk = packetOf(69, 67, {{16}, Bytes(64, 0)});
    const Bytes createGk = packetOf(85, 65, {Bytes(16, 0), {16}, Bytes(64, 0)});
    // Carries no request number, so it answers whichever known request is pending, even 84, which
    // has no response of its own. Opcode 200 is not a request, so nothing answers it.
    const Bytes failure = packetOf(104, 60, {Bytes(100, 0)});
    // Does not count as an answer even to 95, the request just before it.
    const Bytes op96 = packetOf(9, 96, {Bytes(5, 0)});
    const Bytes prg = packetOf(20, 39, {Bytes(16, 0)});
    // An error answers only the request it names: error(38) fits 38, error(39) does not. Request
    // 18 additionally accepts errors that name 66, matching the replies it accepts. Only the low
    // byte is filled in, so the number must stay below 256.
    auto error = [](unsigned named) { return packetOf(7, 56, {{static_cast<uint8_t>(named), 0}, {8}}); };
    auto errorData = [](unsigned named) {
        return packetOf(40, 61, {{static_cast<uint8_t>(named), 0}, {8}, {0}, Bytes(32, 0)});
    };
    const struct {
        unsigned request;
        Bytes reply;
        // Passed on as the caller's state. It matters for reply 17 to request 64, where the same
        // bytes count with 1 and are ignored with 0.
        int awaitingCreatedKey;
        bool answers;
    } cases[] = {
        {38, prg, 0, true},           {38, error(38), 0, true},      {38, errorData(38), 0, true},
        {38, error(39), 0, false},    {38, failure, 0, true},        {38, op96, 0, false},
        {95, op96, 0, false},         {18, getSk, 0, true},          {18, getGk, 0, true},
        {18, error(18), 0, true},     {18, error(66), 0, true},      {18, errorData(66), 0, true},
        {18, error(64), 0, false},    {18, createSk, 1, false},      {66, getGk, 0, true},
        {66, error(66), 0, true},     {66, error(18), 0, false},     {66, getSk, 0, false},
        {64, createGk, 0, true},      {64, createSk, 1, true},       {64, createSk, 0, false},
        {64, error(64), 1, true},     {16, createSk, 0, true},       {16, getGk, 0, false},
        {84, error(84), 0, true},     {84, failure, 0, true},        {200, failure, 0, false},
    };
    for (const auto& c : cases) {
        // The low opcode byte of the reply is enough for the message, as the replies used here are
        // below 256.
        SCOPED_TRACE(std::to_string(c.request) + " <- " + std::to_string(c.reply[2]));
        KspPacketView view;
        // The decision works on a parsed view that points into the reply, so each sample must
        // first be valid by itself. Encrypted is passed because some of them are refused when
        // plain.
        ASSERT_EQ(kspParseResponse(c.reply.data(), c.reply.size(), 1, &view), KSP_PARSE_OK);
        EXPECT_EQ(kspReplyAnswers(c.request, &view, c.awaitingCreatedKey) != 0, c.answers);
    }
}

// Turns a variable argument list into the va_list the serializer expects. The number of pointers
// read is set by the descriptor's count, so a caller must pass at least that many, each as a byte
// pointer; the compiler cannot check this.
int callVariadic(const KclSerializer* s, uint8_t* p, ...) {
    va_list args;
    va_start(args, p);
    const int r = kspRunSerializerV(s, p, args);
    va_end(args);
    return r;
}

TEST(KspSerializer, DescriptorsRunTheirBuilderWithTheirCount) {
    const uint8_t keyId[16] = {1, 2, 3};
    const uint8_t hash[32] = {9, 8, 7};
    uint8_t direct[KSP_PACKET_BUFFER_SIZE] = {};
    // The direct call gives the reference packet that both ways through the descriptor have to
    // reproduce.
    ASSERT_EQ(Gen_KSP_Sign_Req(direct, keyId, hash), 0);

    const KclSerializer sign = makeSerializer2(Gen_KSP_Sign_Req);
    EXPECT_EQ(sign.count, 2);
    uint8_t viaList[KSP_PACKET_BUFFER_SIZE] = {};
    const F fields[] = {keyId, hash};
    ASSERT_EQ(kspRunSerializer(&sign, viaList, fields), 0);
    // 52 is the full length of the sign request: 4 + 16 + 32.
    EXPECT_EQ(0, std::memcmp(direct, viaList, 52));
    uint8_t viaArgs[KSP_PACKET_BUFFER_SIZE] = {};
    ASSERT_EQ(callVariadic(&sign, viaArgs, keyId, hash), 0);
    EXPECT_EQ(0, std::memcmp(direct, viaArgs, 52));

    const KclSerializer cdf = makeSerializer6(Gen_KSP_Cdf_Authenticate_Req);
    // Recognizable first bytes in two arrays that alternate in the call. Each is 32 bytes long
    // because the last four fields are that wide.
    const uint8_t a[32] = {0xA1}, b[32] = {0xB2};
    uint8_t p[KSP_PACKET_BUFFER_SIZE] = {};
    ASSERT_EQ(callVariadic(&cdf, p, a, b, a, b, a, b), 0);
    EXPECT_EQ(p[0], 164);
    // The sixth field starts at 4 + 16 + 16 + 3 * 32 = 132, so finding b's first byte there shows
    // that the last argument arrived in its place.
    EXPECT_EQ(p[132], 0xB2);

    const KclSerializer none = makeSerializer0(Gen_KSP_Prg_Req);
    // With a count of 0 no argument is fetched, so passing none is correct. The buffer still holds
    // the previous packet, and the new opcode proves it was overwritten.
    ASSERT_EQ(callVariadic(&none, p), 0);
    EXPECT_EQ(readPacketOpcode(p), 38);
    EXPECT_EQ(kspRunSerializer(&none, nullptr, nullptr), KSP_BUILD_NO_BUFFER);

    KclSerializer tooMany = none;
    // One above the six fields that the largest builder takes.
    tooMany.count = 7;
    EXPECT_EQ(kspRunSerializer(&tooMany, p, fields), KSP_SERIALIZER_TOO_MANY_ARGS);
    // No pointers are passed here, so the count has to be refused before the argument list is
    // read; fetching arguments that were not passed is undefined.
    EXPECT_EQ(callVariadic(&tooMany, p), KSP_SERIALIZER_TOO_MANY_ARGS);
    EXPECT_EQ(kspRunSerializer(nullptr, p, fields), KSP_BUILD_NO_BUFFER);
}

} // namespace
