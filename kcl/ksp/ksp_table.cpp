// The KSP command table and everything made from it: lookups, builders, parser, request checker.
// The table is constexpr so that its consistency (field widths add up to the length, responses
// are request + 1, every named builder matches its row) is checked when this file compiles.
#include "kcl_ksp.h"
#include "tsl_hash.h"

#include <array>
#include <cstring>
#include <initializer_list>
#include <string_view>

namespace {

// Describes each KSP command once, as two layouts plus a rule for how it is written, and derives
// the rest from that. Compile-time passes check the rows and turn them into two 256-entry arrays
// that lead from an opcode to its row. Incoming bytes go through checkPacket, which fills a view
// of pointers into the packet, and kspReplyAnswers then decides whether that view settles a given
// request. Outgoing packets are written by kspWritePacket, whether started by a named builder or
// by opcode. The shared tables are constexpr, so no set-up call is needed.
struct Width {
    uint8_t width;
    uint8_t kind;
};
// The kind is only recorded for readers of the layout; kspWritePacket copies width bytes whatever
// the kind says.
constexpr Width B(uint8_t n) { return {n, KSP_FIELD_BYTES}; }
constexpr Width U8{1, KSP_FIELD_U8};
constexpr Width U16LE{2, KSP_FIELD_U16_LE};
constexpr Width U32BE{4, KSP_FIELD_U32_BE};
constexpr Width U64BE{8, KSP_FIELD_U64_BE};

// Fields follow one another from offset 4; the layout records each one's offset.
constexpr KspLayout layout(uint16_t opcode, const char* name, uint8_t length,
                           std::initializer_list<Width> widths) {
    // The length is taken as given and not summed from the widths, so that fieldsFill has two
    // independent figures to compare.
    KspLayout l{};
    l.opcode = opcode;
    l.length = length;
    l.name = name;
    // For Firmware_Start the widths 4, 4 and 32 get offsets 4, 8 and 12, and the running offset
    // ends at 44, the length stated in its row.
    unsigned offset = KSP_HEADER_LENGTH;
    for (Width w : widths) {
        // A row with more fields than the array holds would write past its end, which constant
        // evaluation rejects, so such a row does not compile.
        l.fields[l.fieldCount++] = KspField{static_cast<uint8_t>(offset), w.width, w.kind};
        offset += w.width;
    }
    return l;
}

// Opcode 0 is the mark for "no response". The code that walks responses tests for it, and no
// request may use 0 either.
constexpr KspLayout kNoResponse{};

// The request goes to the plain attribute, and checkPacket accepts both packets of the row whether
// or not they arrived encrypted.
constexpr KspCommand plain(KspLayout request, KspLayout response) {
    return {request, response, KSP_WRITTEN_PLAIN};
}
// The rule covers both directions: checkPacket refuses the request and the response of such a row
// when the caller says the packet was not encrypted.
constexpr KspCommand encrypted(KspLayout request, KspLayout response) {
    return {request, response, KSP_WRITTEN_ENCRYPTED};
}
// The row can still be parsed and built, but kspRequestAttribute gives it no attribute and
// kspReplyAnswers lets nothing answer it.
constexpr KspCommand never(KspLayout request, KspLayout response) {
    return {request, response, KSP_NEVER_WRITTEN};
}

// The name is turned into a string here so that requestBuilderMatches can compare it with the name
// of the builder function.
#define REQ(op, name, len, ...) layout(op, #name, len, {__VA_ARGS__})
// Response names are plain strings because the response builders use other names; for those only
// the field count is compared.
#define RESP(op, name, len, ...) layout(op, name, len, {__VA_ARGS__})

// Rows must stay in strictly rising request opcode order, and a response must be its request's
// opcode plus 1. The number after the name is the whole packet including the 4-byte header: the
// Get_Gk_Details response is 4 + 1 + 1 + 16 + 1 = 23. Adding or removing a row also means changing
// the row count asserted below.
constexpr KspCommand kCommands[] = {
    plain(REQ(1, Gen_KSP_Version_Req, 4), RESP(2, "Version", 12, U64BE)),
    encrypted(REQ(3, Gen_KSP_Authenticate_Req, 20, B(16)), RESP(4, "Authenticate", 4)),
    encrypted(REQ(5, Gen_KSP_Keas_Req, 4), RESP(6, "Keas", 5, U8)),
    encrypted(REQ(7, Gen_KSP_Kea_Req, 5, U8), RESP(8, "Kea", 38, B(18), B(16))),
    encrypted(REQ(9, Gen_KSP_Revoke_Req, 20, B(16)), RESP(10, "Revoke", 4)),
    encrypted(REQ(11, Gen_KSP_Clear_Provisions_Req, 4), kNoResponse),
    encrypted(REQ(12, Gen_KSP_Firmware_Start_Req, 44, U32BE, U32BE, B(32)), RESP(13, "Firmware_Start", 4)),
    encrypted(REQ(14, Gen_KSP_Firmware_Commit_Req, 4), RESP(15, "Firmware_Commit", 4)),
    encrypted(REQ(16, Gen_KSP_Create_Sk_Req, 4), RESP(17, "Create_Sk", 36, B(16), B(16))),
    encrypted(REQ(18, Gen_KSP_Get_Sk_Req, 20, B(16)), RESP(19, "Get_Sk", 20, B(16))),
    plain(REQ(20, Gen_KSP_Validate_Req, 52, B(16), B(16), B(16)), RESP(21, "Validate", 20, B(16))),
    plain(REQ(22, Gen_KSP_Provision_DHKey_Req, 68, B(64)), RESP(23, "Provision_DHKey", 132, B(64), B(64))),
    plain(REQ(24, Gen_KSP_Provision_SASStep1And2_Req, 20, B(16)), RESP(25, "Provision_SASStep1And2", 6, B(2))),
    plain(REQ(26, Gen_KSP_Provision_SASStep3_Req, 20, B(16)), RESP(27, "Provision_SASStep3", 4)),
    plain(REQ(28, Gen_KSP_Provision_Req, 22, B(18)), RESP(29, "Provision", 52, B(16), B(16), B(16))),
    encrypted(REQ(30, Gen_KSP_Ecg_Stream_Req, 5, U8), RESP(31, "Ecg_Stream", 4)),
    encrypted(REQ(32, Gen_KSP_Accel_Stream_Req, 5, U8), RESP(33, "Accel_Stream", 4)),
    encrypted(REQ(34, Gen_KSP_Gyro_Stream_Req, 5, U8), RESP(35, "Gyro_Stream", 4)),
    encrypted(REQ(36, Gen_KSP_Gesture_Stream_Req, 5, U8), RESP(37, "Gesture_Stream", 4)),
    encrypted(REQ(38, Gen_KSP_Prg_Req, 4), RESP(39, "Prg", 20, B(16))),
    encrypted(REQ(40, Gen_KSP_Create_Sig_Key_Pair_Req, 5, U8), RESP(41, "Create_Sig_Key_Pair", 84, B(16), B(64))),
    encrypted(REQ(42, Gen_KSP_Sign_Req, 52, B(16), B(32)), RESP(43, "Sign", 68, B(64))),
    encrypted(REQ(44, Gen_KSP_Create_Global_Sig_Key_Pair_Req, 132, B(64), B(64)),
              RESP(45, "Create_Global_Sig_Key_Pair", 84, B(16), B(64))),
    plain(REQ(46, Gen_KSP_Global_Sign_Req, 164, B(64), B(32), B(64)), RESP(47, "Global_Sign", 84, B(16), B(64))),
    encrypted(REQ(48, Gen_KSP_Notify_Req, 5, U8), RESP(49, "Notify", 4)),
    encrypted(REQ(50, Gen_KSP_Delete_Gk_Req, 20, B(16)), RESP(51, "Delete_Gk", 4)),
    encrypted(REQ(52, Gen_KSP_Get_Biotemplate_Key_Req, 4), RESP(53, "Get_Biotemplate_Key", 20, B(16))),
    encrypted(REQ(54, Gen_KSP_Get_Status_Req, 4), RESP(55, "Get_Status", 5, U8)),
    encrypted(REQ(57, Gen_KSP_Synch_Time_Req, 9, U32BE, U8), RESP(58, "Synch_Time", 4)),
    never(REQ(59, Gen_KSP_Op59_Req, 104, B(100)), RESP(60, "Op60", 104, B(100))),
    encrypted(REQ(62, Gen_KSP_Delegate_Gk_Req, 37, B(16), B(16), U8), RESP(63, "Delegate_Gk", 4)),
    encrypted(REQ(64, Gen_KSP_Create_Gk_Req, 71, U8, U8, U8, B(64)), RESP(65, "Create_Gk", 85, B(16), U8, B(64))),
    encrypted(REQ(66, Gen_KSP_Get_Totp_Req, 20, B(16)), RESP(67, "Get_Gk", 69, U8, B(64))),
    encrypted(REQ(68, Gen_KSP_Get_Gks_Req, 4), RESP(69, "Get_Gks", 5, U8)),
    encrypted(REQ(70, Gen_KSP_Get_Gk_Details_Req, 5, U8), RESP(71, "Get_Gk_Details", 23, U8, U8, B(16), U8)),
    encrypted(REQ(72, Gen_KSP_Get_Delegate_Details_Req, 21, B(16), U8),
              RESP(73, "Get_Delegate_Details", 38, B(16), B(18))),
    encrypted(REQ(74, Gen_KSP_Start_Data_Upload_Req, 29, B(16), U8, U32BE, U32BE), RESP(75, "Start_Data_Upload", 4)),
    encrypted(REQ(76, Gen_KSP_Cancel_Req, 4), RESP(77, "Cancel", 4)),
    encrypted(REQ(78, Gen_KSP_Upload_Commit_Req, 36, B(32)), RESP(79, "Upload_Commit", 4)),
    encrypted(REQ(80, Gen_KSP_Start_Data_Download_Req, 28, B(16), U32BE, U32BE), RESP(81, "Start_Data_Download", 4)),
    encrypted(REQ(82, Gen_KSP_Set_Log_Req, 5, U8), RESP(83, "Set_Log", 4)),
    plain(REQ(84, Gen_KSP_Disconnect_Req, 4), kNoResponse),
    encrypted(REQ(85, Gen_KSP_Set_Authentication_Mode_Req, 21, U8, B(16)), RESP(86, "Set_Authentication_Mode", 4)),
    encrypted(REQ(87, Gen_KSP_Bonds_Req, 4), RESP(88, "Bonds", 5, U8)),
    encrypted(REQ(89, Gen_KSP_Bond_Req, 5, U8), RESP(90, "Bond", 21, U8, B(16))),
    encrypted(REQ(91, Gen_KSP_Delete_Bond_Req, 5, U8), RESP(92, "Delete_Bond", 4)),
    plain(REQ(93, Gen_KSP_Generate_Nonce_Req, 4), RESP(94, "Generate_Nonce", 20, B(16))),
    never(REQ(95, Gen_KSP_Op95_Req, 4), RESP(96, "Op96", 9, B(5))),
    encrypted(REQ(97, Gen_KSP_Fitness_Start_Req, 4), RESP(98, "Fitness_Start", 4)),
    encrypted(REQ(99, Gen_KSP_Fitness_Stop_Req, 4), RESP(100, "Fitness_Stop", 4)),
    encrypted(REQ(101, Gen_KSP_Fitness_Erase_Req, 4), RESP(102, "Fitness_Erase", 4)),
    encrypted(REQ(103, Gen_KSP_Battery_Level_Req, 4), RESP(104, "Battery_Level", 5, U8)),
    encrypted(REQ(105, Gen_KSP_Save_Aad_Provision_Req, 4), RESP(106, "Save_Aad_Provision", 4)),
    encrypted(REQ(107, Gen_KSP_Cdf_Register_Req, 5, U8), RESP(108, "Cdf_Register", 100, B(16), B(32), B(16), B(32))),
    encrypted(REQ(109, Gen_KSP_Cdf_Unregister_Req, 36, B(16), B(16)), RESP(110, "Cdf_Unregister", 4)),
    plain(REQ(111, Gen_KSP_Cdf_Authenticate_Req, 164, B(16), B(16), B(32), B(32), B(32), B(32)),
          RESP(112, "Cdf_Authenticate", 68, B(32), B(32))),
    encrypted(REQ(113, Gen_KSP_Fitness_Summary_Req, 12, U32BE, U32BE), RESP(114, "Fitness_Summary", 12, U32BE, U32BE)),
    encrypted(REQ(115, Gen_KSP_Authenticator_Register_Req, 69, U8, B(64)), RESP(116, "Authenticator_Register", 20, B(16))),
    encrypted(REQ(117, Gen_KSP_Authenticator_Unregister_Req, 20, B(16)), RESP(118, "Authenticator_Unregister", 4)),
    encrypted(REQ(119, Gen_KSP_Authenticator_Assert_Req, 84, B(16), B(64)), RESP(120, "Authenticator_Assert", 4)),
    plain(REQ(121, Gen_KSP_Generate_Nonce_v2_Req, 4), RESP(122, "Generate_Nonce_v2", 68, B(64))),
    plain(REQ(123, Gen_KSP_Validate_v2_Req, 100, B(64), B(16), B(16)), RESP(124, "Validate_v2", 20, B(16))),
    encrypted(REQ(125, Gen_KSP_Get_Serial_Req, 4), RESP(126, "Get_Serial", 14, B(10))),
    encrypted(REQ(127, Gen_KSP_Authenticator_Update_Req, 85, B(16), U8, B(64)), RESP(128, "Authenticator_Update", 20, B(16))),
    encrypted(REQ(129, Gen_KSP_Ichannel_Req, 21, U8, B(16)), RESP(130, "Ichannel", 20, B(16))),
    encrypted(REQ(131, Gen_KSP_Shutdown_Req, 5, U8), RESP(132, "Shutdown", 4)),
};

// The error responses answer any request, so they belong to no row.
constexpr KspLayout kErrorResponses[] = {
    RESP(KSP_OP_ERROR_RESP, "Error", 7, U16LE, U8),
    RESP(KSP_OP_ERROR_DATA_RESP, "Error_Data", 40, U16LE, U8, U8, B(32)),
};

#undef REQ
#undef RESP

// The replies a request in flight accepts beyond its own response, the error responses naming it
// and response 60 (which any request takes). A band serves every stored key through the generic-key
// read, so a symmetric-key read (18) is answered by 67, refused by an error naming 18, and timed
// out after the user's unanswered confirmation by an error naming 66. A symmetric key made through
// the generic-key command (64) comes back as 17, which only a creation awaiting such a key takes;
// the same command making a one-time-code key is answered by its own 65 only.
enum ReplyCondition : uint8_t { kAlways, kAwaitingCreatedKey };
// One reply allowed on top of the rules coded in kspReplyAnswers. For a reply that is not an
// error, names stays 0, which is no request's opcode.
struct ExtraReply {
    uint16_t request;
    uint16_t reply;  // a response opcode, or an error response with `names` the request it names
    uint16_t names;
    ReplyCondition when;
};
// With request 18 in flight, an error naming 18 already matches by the general rule; the rows here
// add the error that names 66. Other requests do not gain from these rows, since the request must
// match too.
constexpr ExtraReply kExtraReplies[] = {
    {18, 67, 0, kAlways},
    {18, KSP_OP_ERROR_RESP, 66, kAlways},
    {18, KSP_OP_ERROR_DATA_RESP, 66, kAlways},
    {64, 17, 0, kAwaitingCreatedKey},
};

constexpr size_t kCommandCount = sizeof kCommands / sizeof kCommands[0];

// True when the fields touch without gaps or overlap and end exactly at the stated length. A
// layout without fields passes only with length 4. This is what lets kspWritePacket fill every
// byte and checkPacket hand out field pointers after checking the length alone.
constexpr bool fieldsFill(const KspLayout& l) {
    unsigned end = KSP_HEADER_LENGTH;
    for (unsigned i = 0; i < l.fieldCount; ++i) {
        if (l.fields[i].offset != end) return false;
        end += l.fields[i].width;
    }
    return end == l.length;
}

constexpr bool tableIsConsistent() {
    unsigned previous = 0;
    for (const KspCommand& c : kCommands) {
        const KspLayout& q = c.request;
        const KspLayout& r = c.response;
        // Starting from 0 and demanding a rise at each step rules out opcode 0, duplicates and
        // disorder in one test. Without unique opcodes, requestIndex would silently keep the later
        // of two rows.
        if (q.opcode <= previous || q.opcode >= KSP_OPCODE_LIMIT) return false;
        previous = q.opcode;
        if (!fieldsFill(q) || q.length > KSP_LARGEST_PACKET) return false;
        // The length is sent low byte first, so it is a response's first byte. checkPacket refuses
        // a first byte at or above KSP_FIRST_BYTE_LIMIT, and a response that long could not be
        // received.
        if (r.opcode != 0 && (r.opcode != q.opcode + 1 || !fieldsFill(r) || r.length >= KSP_FIRST_BYTE_LIMIT))
            return false;
    }
    for (const KspLayout& e : kErrorResponses)
        if (!fieldsFill(e)) return false;
    return true;
}
static_assert(tableIsConsistent(), "KSP table: lengths, field widths or opcodes do not agree");

constexpr bool isErrorResponse(unsigned opcode) {
    return opcode == KSP_OP_ERROR_RESP || opcode == KSP_OP_ERROR_DATA_RESP;
}
// A fixed number makes an accidentally dropped or added row stop the build; change it together
// with the table.
static_assert(kCommandCount == 66, "KSP table: one row per request opcode");

// Filled with -1 first because 0 is a real row index, that of request 1. Without the fill, unknown
// opcodes would lead to the first row.
constexpr std::array<int16_t, 256> requestIndex() {
    std::array<int16_t, 256> index{};
    index.fill(-1);
    for (size_t i = 0; i < kCommandCount; ++i) index[kCommands[i].request.opcode] = static_cast<int16_t>(i);
    return index;
}
// Three ranges share one number: 0 and up is a command row, -1 is unknown, -2 and below is an
// error response. Code that reads the array must tell -1 from the lower values, as responseLayout
// does.
constexpr std::array<int16_t, 256> responseIndex() {
    // Row index of a response, or -2 - k for error response k.
    std::array<int16_t, 256> index{};
    index.fill(-1);
    for (size_t i = 0; i < kCommandCount; ++i)
        if (kCommands[i].response.opcode != 0) {
            // A clash returns an array of zeros. The entry for KSP_OP_ERROR_RESP is then 0 and not
            // -2, which trips the static_assert after the arrays and stops the build.
            if (index[kCommands[i].response.opcode] != -1) return {}; // one owner per opcode
            index[kCommands[i].response.opcode] = static_cast<int16_t>(i);
        }
    for (size_t k = 0; k < 2; ++k) {
        if (index[kErrorResponses[k].opcode] != -1) return {};
        // Error response 0 is stored as -2 and 1 as -3; responseLayout undoes this with -2 - i, so
        // -3 gives 1 again.
        index[kErrorResponses[k].opcode] = static_cast<int16_t>(-2 - static_cast<int>(k));
    }
    return index;
}
constexpr std::array<int16_t, 256> kRequestIndex = requestIndex();
constexpr std::array<int16_t, 256> kResponseIndex = responseIndex();
static_assert(kResponseIndex[KSP_OP_ERROR_RESP] == -2, "KSP table: response opcodes must be unique");

// Null for an opcode of 256 or more and for one that is no request, such as a response opcode. The
// row returned is part of the constant table, so the pointer stays valid and nobody frees it.
constexpr const KspCommand* requestRow(unsigned opcode) {
    if (opcode >= kRequestIndex.size() || kRequestIndex[opcode] < 0) return nullptr;
    return &kCommands[kRequestIndex[opcode]];
}

// Covers the error responses as well, which kspCommandOfResponse does not: for those this returns
// a layout while that returns null.
constexpr const KspLayout* responseLayout(unsigned opcode) {
    if (opcode >= kResponseIndex.size() || kResponseIndex[opcode] == -1) return nullptr;
    const int i = kResponseIndex[opcode];
    return i >= 0 ? &kCommands[i].response : &kErrorResponses[-2 - i];
}

// Catches a row left behind in kExtraReplies when a command is removed from or renumbered in the
// main table.
constexpr bool extraRepliesAreKnown() {
    for (const ExtraReply& e : kExtraReplies) {
        const KspCommand* request = requestRow(e.request);
        if (!request || !responseLayout(e.reply)) return false;
        // The two sides must agree: an error reply has to name an existing request, and any other
        // reply must not name one. The 0 in the other rows passes because requestRow(0) is null.
        if (isErrorResponse(e.reply) != (requestRow(e.names) != nullptr)) return false;
    }
    return true;
}
static_assert(extraRepliesAreKnown(), "KSP reply table: every request, reply and named request must exist");
static_assert(kResponseIndex[KSP_OP_FAILURE_RESP] >= 0, "KSP table: response 60 must be parsable");

// Checks done at compile time for every named builder: its row exists, the name is the row's
// builder name and its parameter count is the row's field count.
constexpr bool requestBuilderMatches(unsigned opcode, std::string_view name, unsigned count) {
    // The comparison of names catches a builder given the wrong opcode even when the field counts
    // happen to agree, as with the many requests that have a single field.
    const KspCommand* c = requestRow(opcode);
    return c && name == c->request.name && c->request.fieldCount == count;
}
constexpr bool responseBuilderMatches(unsigned opcode, unsigned count) {
    const KspLayout* l = responseLayout(opcode);
    return l && l->fieldCount == count;
}

// Null counts as "no encryption needed". The error responses have no row, so they are accepted on
// either path.
bool needsEncryption(const KspCommand* c) { return c && c->writing == KSP_WRITTEN_ENCRYPTED; }

// Shared by the response parser and the request checker; the last argument picks which half of a
// row applies. The checks run from cheapest to most specific, so the first failure decides the
// code returned. On success the view points into the packet and copies nothing, so the packet must
// outlive the view and stay unchanged while it is used.
int checkPacket(const uint8_t* packet, size_t received, int encrypted, KspPacketView* view, bool request) {
    // Cleared before any check, so that after a failure the layout is null; kspViewField and
    // kspReplyAnswers both take that as an empty view.
    if (view) *view = KspPacketView{};
    if (!packet || received == 0) return KSP_PARSE_TRUNCATED;
    // Needs just one byte, so it comes before the header check: a single oversized byte is
    // reported as such and not as a truncated packet.
    if (packet[0] >= KSP_FIRST_BYTE_LIMIT) return KSP_PARSE_FIRST_BYTE_TOO_LARGE;
    if (received < KSP_HEADER_LENGTH) return KSP_PARSE_TRUNCATED;

    const uint16_t length = readPacketLength(packet);
    const uint16_t opcode = readPacketOpcode(packet);
    const KspCommand* command = request ? requestRow(opcode) : kspCommandOfResponse(opcode);
    // The layout is looked up apart from the command because an error response has a layout but no
    // command. Testing the command for null would turn every error away as unknown.
    const KspLayout* l = request ? (command ? &command->request : nullptr) : responseLayout(opcode);
    if (!l) return KSP_PARSE_UNKNOWN_OPCODE;
    // Each opcode has one fixed length, so the header must agree with the table. From here on the
    // table's field offsets can be used on this packet.
    if (length != l->length) return KSP_PARSE_WRONG_LENGTH;
    // Only a shortfall is refused. Extra bytes are normal after decryption, where a 5-byte
    // Get_Status response arrives padded to 16.
    if (length > received) return KSP_PARSE_TRUNCATED;
    if (!encrypted && needsEncryption(command)) return KSP_PARSE_NOT_ENCRYPTED;

    if (view) {
        view->layout = l;
        view->length = length;
        view->opcode = opcode;
        // Pointers beyond fieldCount keep their cleared value; kspViewField checks the index
        // against the layout, so readers should go through it.
        for (unsigned i = 0; i < l->fieldCount; ++i) view->fields[i] = packet + l->fields[i].offset;
    }
    return KSP_PARSE_OK;
}

template <unsigned Opcode, typename... Fields>
int buildRequest(uint8_t* packet, Fields... fields) {
    // The extra null entry keeps the array from having zero length when there are no fields. It is
    // not read, because kspWritePacket stops at the layout's field count.
    const uint8_t* list[] = {fields..., nullptr};
    // The row is used without a null check. The static_assert in each KSP_REQUEST macro proves
    // that it exists, so use this template only behind such an assert.
    return kspWritePacket(&requestRow(Opcode)->request, packet, list);
}

template <unsigned Opcode, typename... Fields>
int buildResponse(uint8_t* packet, Fields... fields) {
    const uint8_t* list[] = {fields..., nullptr};
    // responseLayout is used here and not a row's response, which lets the same template build
    // error response 56.
    return kspWritePacket(responseLayout(Opcode), packet, list);
}

} // namespace

extern "C" {

size_t kspCommandCount(void) { return kCommandCount; }

// Indexes run in request opcode order without gaps, and the first index past the end gives null,
// so a caller can also walk the table until null.
const KspCommand* kspCommandAt(size_t index) { return index < kCommandCount ? &kCommands[index] : nullptr; }

const KspCommand* kspFindRequest(unsigned opcode) { return requestRow(opcode); }

const KspLayout* kspFindResponse(unsigned opcode) { return responseLayout(opcode); }

// Error responses are negative in the index and give null here, since they belong to no single
// command.
const KspCommand* kspCommandOfResponse(unsigned opcode) {
    if (opcode >= kResponseIndex.size() || kResponseIndex[opcode] < 0) return nullptr;
    return &kCommands[kResponseIndex[opcode]];
}

// An unknown opcode and a request that is never written both give KSP_ATTRIBUTE_NONE, so this
// result alone does not tell them apart.
int kspRequestAttribute(unsigned opcode) {
    const KspCommand* c = requestRow(opcode);
    if (!c || c->writing == KSP_NEVER_WRITTEN) return KSP_ATTRIBUTE_NONE;
    return c->writing == KSP_WRITTEN_ENCRYPTED ? KSP_ATTRIBUTE_ENCRYPTED : KSP_ATTRIBUTE_PLAIN;
}

// Returns 0 for error responses and unknown opcodes as well, so 0 does not mean that the opcode
// exists.
int kspResponseNeedsEncryption(unsigned opcode) { return needsEncryption(kspCommandOfResponse(opcode)) ? 1 : 0; }

uint16_t readPacketLength(const uint8_t* packet) { return kspGetU16LE(packet); }
// Bytes 2 and 3 are read without a length check; the caller must have a whole 4-byte header, which
// checkPacket makes sure of first.
uint16_t readPacketOpcode(const uint8_t* packet) { return kspGetU16LE(packet + 2); }

// The packet's integers go through the security library's byte-order codec.
uint16_t kspGetU16LE(const uint8_t* b) { return tsl_load_le16(b); }
uint32_t kspGetU32BE(const uint8_t* b) { return tsl_load_be32(b); }
uint64_t kspGetU64BE(const uint8_t* b) { return tsl_load_be64(b); }
void kspPutU16LE(uint8_t* b, uint16_t v) { tsl_store_le16(b, v); }
void kspPutU32BE(uint8_t* b, uint32_t v) { tsl_store_be32(b, v); }
void kspPutU64BE(uint8_t* b, uint64_t v) { tsl_store_be64(b, v); }

int kspParseResponse(const uint8_t* packet, size_t received, int encrypted, KspPacketView* view) {
    return checkPacket(packet, received, encrypted, view, false);
}

// For the receiving side of a request: the same checks as for a response, but opcodes are looked
// up among the requests, so a response opcode is unknown here.
int kspCheckRequest(const uint8_t* packet, size_t received, int encrypted, KspPacketView* view) {
    return checkPacket(packet, received, encrypted, view, true);
}

// Decides whether a parsed reply settles the request in flight. Four routes lead to yes: response
// 60, an error that names the request, the row's own response, and a matching entry in
// kExtraReplies. Anything else gives 0, including an unknown request or an empty view.
int kspReplyAnswers(unsigned request, const KspPacketView* reply, int awaitingCreatedKey) {
    // A request that is never written (59, 95) is never in flight: its response answers nothing.
    const KspCommand* row = requestRow(request);
    if (!row || row->writing == KSP_NEVER_WRITTEN || !reply || !reply->layout) return 0;
    const unsigned opcode = reply->opcode;
    if (opcode == KSP_OP_FAILURE_RESP) return 1;
    const bool error = isErrorResponse(opcode);
    // Both error layouts start with a 16-bit field holding the opcode of the refused request. The
    // pointer is set because a view with a layout has passed checkPacket.
    const unsigned names = error ? kspGetU16LE(reply->fields[0]) : 0;
    // Requests 11 and 84 have no response and hold 0 there; the test for 0 keeps that mark from
    // being taken for a match. For them only response 60 or an error naming them counts.
    if (error ? names == request : (row->response.opcode != 0 && opcode == row->response.opcode)) return 1;
    // Request 64 with reply 17 passes only when awaitingCreatedKey is set. Request 18 with an
    // error naming 66 passes in any case, while the same error naming 70 falls through to 0.
    for (const ExtraReply& e : kExtraReplies)
        if (e.request == request && e.reply == opcode && (!error || e.names == names) &&
            (e.when == kAlways || awaitingCreatedKey))
            return 1;
    return 0;
}

// Null for an empty view or an index the layout does not have, so one check of the result covers
// both. The pointer leads into the original packet, and its width is in the layout's field entry.
const uint8_t* kspViewField(const KspPacketView* view, unsigned index) {
    if (!view || !view->layout || index >= view->layout->fieldCount) return nullptr;
    return view->fields[index];
}

// Parses a response and passes it to the handler stored at its opcode. The opcode is the array
// index, so the handler array must reach the highest response opcode in the tables; 256 entries
// cover whatever the parser accepts.
int processPacket(const uint8_t* packet, size_t received, int encrypted, const KspResponseHandler* handlers,
                  int* handle, void* extra) {
    KspPacketView view;
    const int result = kspParseResponse(packet, received, encrypted, &view);
    if (result != KSP_PARSE_OK) return result;
    // A known response without a handler gives the same code as an unknown opcode, so the caller
    // cannot tell the two apart.
    if (!handlers || !handlers[view.opcode]) return KSP_PARSE_UNKNOWN_OPCODE;
    // The view lives on this function's stack. A handler that needs data later must copy it, not
    // keep the view pointer.
    handlers[view.opcode](&view, handle, extra);
    return KSP_PARSE_OK;
}

// Writes the header and then each field at its offset. No buffer size is passed in, so the caller
// must provide at least l->length bytes. Since the fields fill the layout exactly, no byte of the
// packet is left unset.
int kspWritePacket(const KspLayout* l, uint8_t* packet, const uint8_t* const* fields) {
    // Opcode 0 is the layout of a command without a response, which must not go out as a packet.
    if (!l || !packet || l->opcode == 0) return KSP_BUILD_NO_BUFFER;
    // All fields are checked before the first byte is written, so a refused build leaves the
    // buffer as it was. A null list is fine for a layout without fields.
    for (unsigned i = 0; i < l->fieldCount; ++i)
        if (!fields || !fields[i]) return KSP_BUILD_NO_BUFFER;
    kspPutU16LE(packet, l->length);
    kspPutU16LE(packet + 2, l->opcode);
    // Bytes are copied as they stand, so an integer must already be in packet order, for example
    // through kspPutU32BE. The sources must not overlap the packet, as memcpy requires.
    for (unsigned i = 0; i < l->fieldCount; ++i) std::memcpy(packet + l->fields[i].offset, fields[i], l->fields[i].width);
    return KSP_BUILD_OK;
}

// Takes the fields as an array in table order, and the caller must supply as many as the row has.
// An unknown opcode gives a KSP_PARSE code here, not a KSP_BUILD one.
int kspBuildRequest(unsigned opcode, uint8_t* packet, const uint8_t* const* fields) {
    const KspCommand* c = requestRow(opcode);
    return c ? kspWritePacket(&c->request, packet, fields) : KSP_PARSE_UNKNOWN_OPCODE;
}

// Also builds the error responses. For a command without a response there is no opcode to ask for,
// and 0 is reported as unknown.
int kspBuildResponse(unsigned opcode, uint8_t* packet, const uint8_t* const* fields) {
    const KspLayout* l = responseLayout(opcode);
    return l ? kspWritePacket(l, packet, fields) : KSP_PARSE_UNKNOWN_OPCODE;
}

using F = const uint8_t*;

// Each macro defines one exported function and checks it against its table row at compile time.
// Changing a row's field count without moving its builder to the macro for that count stops the
// build.
#define KSP_REQUEST0(name, op)                                                                        \
    int name(uint8_t* p) {                                                                            \
        static_assert(requestBuilderMatches(op, #name, 0));                                           \
        return buildRequest<op>(p);                                                                   \
    }
#define KSP_REQUEST1(name, op)                                                                        \
    int name(uint8_t* p, F a) {                                                                       \
        static_assert(requestBuilderMatches(op, #name, 1));                                           \
        return buildRequest<op>(p, a);                                                                \
    }
#define KSP_REQUEST2(name, op)                                                                        \
    int name(uint8_t* p, F a, F b) {                                                                  \
        static_assert(requestBuilderMatches(op, #name, 2));                                           \
        return buildRequest<op>(p, a, b);                                                             \
    }
#define KSP_REQUEST3(name, op)                                                                        \
    int name(uint8_t* p, F a, F b, F c) {                                                             \
        static_assert(requestBuilderMatches(op, #name, 3));                                           \
        return buildRequest<op>(p, a, b, c);                                                          \
    }
#define KSP_REQUEST4(name, op)                                                                        \
    int name(uint8_t* p, F a, F b, F c, F d) {                                                        \
        static_assert(requestBuilderMatches(op, #name, 4));                                           \
        return buildRequest<op>(p, a, b, c, d);                                                       \
    }
// There is no macro for five fields because no request has five; a row with five would need one
// added.
#define KSP_REQUEST6(name, op)                                                                        \
    int name(uint8_t* p, F a, F b, F c, F d, F e, F f) {                                              \
        static_assert(requestBuilderMatches(op, #name, 6));                                           \
        return buildRequest<op>(p, a, b, c, d, e, f);                                                 \
    }

// The asserts run from builder to row only. A new row without a line here still compiles and can
// be built through kspBuildRequest.
KSP_REQUEST0(Gen_KSP_Version_Req, 1)
KSP_REQUEST1(Gen_KSP_Authenticate_Req, 3)
KSP_REQUEST0(Gen_KSP_Keas_Req, 5)
KSP_REQUEST1(Gen_KSP_Kea_Req, 7)
KSP_REQUEST1(Gen_KSP_Revoke_Req, 9)
KSP_REQUEST0(Gen_KSP_Clear_Provisions_Req, 11)
KSP_REQUEST3(Gen_KSP_Firmware_Start_Req, 12)
KSP_REQUEST0(Gen_KSP_Firmware_Commit_Req, 14)
KSP_REQUEST0(Gen_KSP_Create_Sk_Req, 16)
KSP_REQUEST1(Gen_KSP_Get_Sk_Req, 18)
KSP_REQUEST3(Gen_KSP_Validate_Req, 20)
KSP_REQUEST1(Gen_KSP_Provision_DHKey_Req, 22)
KSP_REQUEST1(Gen_KSP_Provision_SASStep1And2_Req, 24)
KSP_REQUEST1(Gen_KSP_Provision_SASStep3_Req, 26)
KSP_REQUEST1(Gen_KSP_Provision_Req, 28)
KSP_REQUEST1(Gen_KSP_Ecg_Stream_Req, 30)
KSP_REQUEST1(Gen_KSP_Accel_Stream_Req, 32)
KSP_REQUEST1(Gen_KSP_Gyro_Stream_Req, 34)
KSP_REQUEST1(Gen_KSP_Gesture_Stream_Req, 36)
KSP_REQUEST0(Gen_KSP_Prg_Req, 38)
KSP_REQUEST1(Gen_KSP_Create_Sig_Key_Pair_Req, 40)
KSP_REQUEST2(Gen_KSP_Sign_Req, 42)
KSP_REQUEST2(Gen_KSP_Create_Global_Sig_Key_Pair_Req, 44)
KSP_REQUEST3(Gen_KSP_Global_Sign_Req, 46)
KSP_REQUEST1(Gen_KSP_Notify_Req, 48)
KSP_REQUEST1(Gen_KSP_Delete_Gk_Req, 50)
KSP_REQUEST0(Gen_KSP_Get_Biotemplate_Key_Req, 52)
KSP_REQUEST0(Gen_KSP_Get_Status_Req, 54)
KSP_REQUEST2(Gen_KSP_Synch_Time_Req, 57)
KSP_REQUEST1(Gen_KSP_Op59_Req, 59)
KSP_REQUEST3(Gen_KSP_Delegate_Gk_Req, 62)
KSP_REQUEST4(Gen_KSP_Create_Gk_Req, 64)
KSP_REQUEST1(Gen_KSP_Get_Totp_Req, 66)
KSP_REQUEST0(Gen_KSP_Get_Gks_Req, 68)
KSP_REQUEST1(Gen_KSP_Get_Gk_Details_Req, 70)
KSP_REQUEST2(Gen_KSP_Get_Delegate_Details_Req, 72)
KSP_REQUEST4(Gen_KSP_Start_Data_Upload_Req, 74)
KSP_REQUEST0(Gen_KSP_Cancel_Req, 76)
KSP_REQUEST1(Gen_KSP_Upload_Commit_Req, 78)
KSP_REQUEST3(Gen_KSP_Start_Data_Download_Req, 80)
KSP_REQUEST1(Gen_KSP_Set_Log_Req, 82)
KSP_REQUEST0(Gen_KSP_Disconnect_Req, 84)
KSP_REQUEST2(Gen_KSP_Set_Authentication_Mode_Req, 85)
KSP_REQUEST0(Gen_KSP_Bonds_Req, 87)
KSP_REQUEST1(Gen_KSP_Bond_Req, 89)
KSP_REQUEST1(Gen_KSP_Delete_Bond_Req, 91)
KSP_REQUEST0(Gen_KSP_Generate_Nonce_Req, 93)
KSP_REQUEST0(Gen_KSP_Op95_Req, 95)
KSP_REQUEST0(Gen_KSP_Fitness_Start_Req, 97)
KSP_REQUEST0(Gen_KSP_Fitness_Stop_Req, 99)
KSP_REQUEST0(Gen_KSP_Fitness_Erase_Req, 101)
KSP_REQUEST0(Gen_KSP_Battery_Level_Req, 103)
KSP_REQUEST0(Gen_KSP_Save_Aad_Provision_Req, 105)
KSP_REQUEST1(Gen_KSP_Cdf_Register_Req, 107)
KSP_REQUEST2(Gen_KSP_Cdf_Unregister_Req, 109)
KSP_REQUEST6(Gen_KSP_Cdf_Authenticate_Req, 111)
KSP_REQUEST2(Gen_KSP_Fitness_Summary_Req, 113)
KSP_REQUEST2(Gen_KSP_Authenticator_Register_Req, 115)
KSP_REQUEST1(Gen_KSP_Authenticator_Unregister_Req, 117)
KSP_REQUEST2(Gen_KSP_Authenticator_Assert_Req, 119)
KSP_REQUEST0(Gen_KSP_Generate_Nonce_v2_Req, 121)
KSP_REQUEST3(Gen_KSP_Validate_v2_Req, 123)
KSP_REQUEST0(Gen_KSP_Get_Serial_Req, 125)
KSP_REQUEST3(Gen_KSP_Authenticator_Update_Req, 127)
KSP_REQUEST2(Gen_KSP_Ichannel_Req, 129)
KSP_REQUEST1(Gen_KSP_Shutdown_Req, 131)

#define KSP_RESPONSE0(name, op)                                                                       \
    int name(uint8_t* p) {                                                                            \
        static_assert(responseBuilderMatches(op, 0));                                                 \
        return buildResponse<op>(p);                                                                  \
    }
#define KSP_RESPONSE1(name, op)                                                                       \
    int name(uint8_t* p, F a) {                                                                       \
        static_assert(responseBuilderMatches(op, 1));                                                 \
        return buildResponse<op>(p, a);                                                               \
    }
#define KSP_RESPONSE2(name, op)                                                                       \
    int name(uint8_t* p, F a, F b) {                                                                  \
        static_assert(responseBuilderMatches(op, 2));                                                 \
        return buildResponse<op>(p, a, b);                                                            \
    }
#define KSP_RESPONSE3(name, op)                                                                       \
    int name(uint8_t* p, F a, F b, F c) {                                                             \
        static_assert(responseBuilderMatches(op, 3));                                                 \
        return buildResponse<op>(p, a, b, c);                                                         \
    }
#define KSP_RESPONSE4(name, op)                                                                       \
    int name(uint8_t* p, F a, F b, F c, F d) {                                                        \
        static_assert(responseBuilderMatches(op, 4));                                                 \
        return buildResponse<op>(p, a, b, c, d);                                                      \
    }

KSP_RESPONSE1(Gen_KSP_Version_Resp, 2)
KSP_RESPONSE1(Gen_KSP_Get_Num_Keas_Resp, 6)
KSP_RESPONSE2(Gen_KSP_Get_Kea_Details_Resp, 8)
KSP_RESPONSE2(Gen_KSP_Sym_Key_Gen_Resp, 17)
KSP_RESPONSE1(Gen_KSP_Sym_Key_Retrieve_Resp, 19)
KSP_RESPONSE1(Gen_KSP_Validate_Resp, 21)
KSP_RESPONSE2(Gen_KSP_Provision_DHKey_Resp, 23)
KSP_RESPONSE1(Gen_KSP_Provision_SASStep1And2_Resp, 25)
KSP_RESPONSE0(Gen_KSP_Provision_SASStep3_Resp, 27)
KSP_RESPONSE3(Gen_KSP_Provision_Data_Resp, 29)
KSP_RESPONSE1(Gen_KSP_PRG_Resp, 39)
KSP_RESPONSE2(Gen_KSP_Gen_Local_Sig_Resp, 41)
KSP_RESPONSE1(Gen_KSP_Local_Sign_Resp, 43)
KSP_RESPONSE2(Gen_KSP_Gen_Global_Sig_Key_Pair_Resp, 45)
KSP_RESPONSE2(Gen_KSP_Global_Sign_Resp, 47)
KSP_RESPONSE0(Gen_KSP_Notify_Resp, 49)
KSP_RESPONSE0(Gen_KSP_Sym_Key_Delete_Resp, 51)
KSP_RESPONSE2(Gen_KSP_Error_Resp, 56)
KSP_RESPONSE3(Gen_KSP_Create_Generic_Key_Resp, 65)
KSP_RESPONSE2(Gen_KSP_Generic_Key_Retrieve_Resp, 67)
KSP_RESPONSE1(Gen_KSP_Generate_Nonce_Resp, 94)
KSP_RESPONSE4(Gen_KSP_Cdf_Register_Resp, 108)
KSP_RESPONSE0(Gen_KSP_Cdf_Unregister_Resp, 110)
KSP_RESPONSE2(Gen_KSP_Cdf_Authenticate_Resp, 112)

KclSerializer makeSerializer0(KspBuilder0 b) { return {reinterpret_cast<void (*)(void)>(b), 0}; }
// The cast to a common function pointer type lets one struct hold builders of any arity. C++
// guarantees that casting back to the original type gives the original pointer, but calling it
// through any other type is undefined, so the count stored beside it must match.
KclSerializer makeSerializer1(KspBuilder1 b) { return {reinterpret_cast<void (*)(void)>(b), 1}; }
KclSerializer makeSerializer2(KspBuilder2 b) { return {reinterpret_cast<void (*)(void)>(b), 2}; }
KclSerializer makeSerializer3(KspBuilder3 b) { return {reinterpret_cast<void (*)(void)>(b), 3}; }
KclSerializer makeSerializer4(KspBuilder4 b) { return {reinterpret_cast<void (*)(void)>(b), 4}; }
KclSerializer makeSerializer5(KspBuilder5 b) { return {reinterpret_cast<void (*)(void)>(b), 5}; }
KclSerializer makeSerializer6(KspBuilder6 b) { return {reinterpret_cast<void (*)(void)>(b), 6}; }

// Calls the stored builder with the first count entries of f. The builder itself judges null
// entries and a null packet, and its result is returned unchanged.
int kspRunSerializer(const KclSerializer* s, uint8_t* p, const uint8_t* const* f) {
    if (!s || !s->builder) return KSP_BUILD_NO_BUFFER;
    // The count is checked before the switch because the default case calls a six-argument builder
    // and would take any larger count as well.
    if (s->count > KSP_MAX_FIELDS) return KSP_SERIALIZER_TOO_MANY_ARGS;
    // Only a serializer without fields may come with a null list, since case 0 does not read it.
    if (s->count > 0 && !f) return KSP_BUILD_NO_BUFFER;
    // The count recovers the type the pointer had before makeSerializer cast it; each case must
    // cast to the builder type of that same arity.
    switch (s->count) {
    case 0: return reinterpret_cast<KspBuilder0>(s->builder)(p);
    case 1: return reinterpret_cast<KspBuilder1>(s->builder)(p, f[0]);
    case 2: return reinterpret_cast<KspBuilder2>(s->builder)(p, f[0], f[1]);
    case 3: return reinterpret_cast<KspBuilder3>(s->builder)(p, f[0], f[1], f[2]);
    case 4: return reinterpret_cast<KspBuilder4>(s->builder)(p, f[0], f[1], f[2], f[3]);
    case 5: return reinterpret_cast<KspBuilder5>(s->builder)(p, f[0], f[1], f[2], f[3], f[4]);
    default: return reinterpret_cast<KspBuilder6>(s->builder)(p, f[0], f[1], f[2], f[3], f[4], f[5]);
    }
}

// Collects the variable arguments into an array and lets kspRunSerializer do the call. The caller
// must pass at least count pointers, because va_arg cannot notice a missing one, and must still
// call va_end on its list afterwards.
int kspRunSerializerV(const KclSerializer* s, uint8_t* p, va_list args) {
    if (!s || !s->builder) return KSP_BUILD_NO_BUFFER;
    // kspRunSerializer repeats this test, but here it has to come before the loop, which would
    // otherwise write past the end of the local array.
    if (s->count > KSP_MAX_FIELDS) return KSP_SERIALIZER_TOO_MANY_ARGS;
    const uint8_t* fields[KSP_MAX_FIELDS] = {};
    for (unsigned i = 0; i < s->count; ++i) fields[i] = va_arg(args, const uint8_t*);
    return kspRunSerializer(s, p, fields);
}

} // extern "C"
