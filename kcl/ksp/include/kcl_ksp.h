/* KSP packets: the command protocol between the library and a band.
 *
 * One table row per command holds the request layout, the layout of its response (opcode + 1),
 * the attribute the request travels on and the field layouts of both. Everything else here is
 * made from that table: the request builders the library uses, the reply builders the emulated
 * band uses, the response parser (host side) and the request checker (band side).
 *
 * Packet: u16 little-endian total length (header included), u16 little-endian opcode, then the
 * payload. Integers inside payloads are big-endian except the failed-request opcode of the error
 * responses. Builders copy every field as given: the caller passes big-endian bytes where the
 * layout says so (kspPutU32BE and friends help). */
#ifndef KCL_KSP_H
#define KCL_KSP_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KSP_PACKET_BUFFER_SIZE 212 /* the per-handle request / response buffer */
#define KSP_HEADER_LENGTH 4
#define KSP_FIRST_BYTE_LIMIT 180   /* a packet whose first byte is this or more is refused */
#define KSP_LARGEST_PACKET 164
#define KSP_MAX_FIELDS 6
#define KSP_OPCODE_LIMIT 133       /* every opcode of the protocol is below this */

/* Attribute indexes of the two command channels; 17 is "none". */
#define KSP_ATTRIBUTE_PLAIN 1
#define KSP_ATTRIBUTE_ENCRYPTED 4
#define KSP_ATTRIBUTE_NONE 17

/* Opcodes the code refers to by name. */
#define KSP_OP_VERSION_REQ 1
#define KSP_OP_VERSION_RESP 2
#define KSP_OP_DISCONNECT_REQ 84
#define KSP_OP_ERROR_RESP 56
#define KSP_OP_ERROR_DATA_RESP 61
#define KSP_OP_FAILURE_RESP 60 /* the band's general failure: answers whatever request is in flight */

/* Result of a builder that got no buffer (or no field). */
#define KSP_BUILD_OK 0
#define KSP_BUILD_NO_BUFFER 3

typedef enum KspFieldKind {
    KSP_FIELD_BYTES = 0,  /* copied as it is */
    KSP_FIELD_U8 = 1,
    KSP_FIELD_U16_LE = 2, /* only the failed-request opcode of responses 56 and 61 */
    KSP_FIELD_U32_BE = 3,
    KSP_FIELD_U64_BE = 4
} KspFieldKind;

typedef struct KspField {
    uint8_t offset; /* from the start of the packet: the first field is at 4 */
    uint8_t width;
    uint8_t kind;   /* KspFieldKind */
} KspField;

typedef struct KspLayout {
    uint16_t opcode;     /* 0: no such packet */
    uint8_t length;      /* exact total length, header included */
    uint8_t fieldCount;
    KspField fields[KSP_MAX_FIELDS];
    const char* name;    /* builder name of a request, response name of a response */
} KspLayout;

/* How the library writes a request. */
typedef enum KspWriting {
    KSP_WRITTEN_PLAIN = 0,     /* attribute 1, as built */
    KSP_WRITTEN_ENCRYPTED = 1, /* attribute 4, padded, encrypted and MACed */
    KSP_NEVER_WRITTEN = 2      /* known opcode that no operation sends */
} KspWriting;

typedef struct KspCommand {
    KspLayout request;
    KspLayout response; /* opcode 0 when the request has no response of its own (11, 84) */
    uint8_t writing;    /* KspWriting */
} KspCommand;

/* The table: kspCommandCount() rows in ascending request opcode. */
size_t kspCommandCount(void);
const KspCommand* kspCommandAt(size_t index);

/* Lookups by opcode; null when the opcode is no request / no response. */
const KspCommand* kspFindRequest(unsigned opcode);
const KspLayout* kspFindResponse(unsigned opcode); /* includes the error responses 56 and 61 */
const KspCommand* kspCommandOfResponse(unsigned opcode); /* null for 56 and 61 */

/* Attribute a request is written on: 1, 4, or 17 for unknown and never-written opcodes. */
int kspRequestAttribute(unsigned opcode);
/* Whether a response may only be accepted from the encrypted attribute: true for the response of
 * every request the library writes encrypted. The error responses 56 and 61 answer any request,
 * also before a session exists, so they are accepted plain. */
int kspResponseNeedsEncryption(unsigned opcode);

/* Header and field access. The caller guarantees the bytes are there (a parsed view does). */
uint16_t readPacketLength(const uint8_t* packet);
uint16_t readPacketOpcode(const uint8_t* packet);
uint16_t kspGetU16LE(const uint8_t* bytes);
uint32_t kspGetU32BE(const uint8_t* bytes);
uint64_t kspGetU64BE(const uint8_t* bytes);
void kspPutU16LE(uint8_t* bytes, uint16_t value);
void kspPutU32BE(uint8_t* bytes, uint32_t value);
void kspPutU64BE(uint8_t* bytes, uint64_t value);

/* Results of the parser and of the request checker. 1, 2 and 4 are the protocol's own; 5 and 6
 * guard against what the bare length and opcode checks let through. */
typedef enum KspParseResult {
    KSP_PARSE_OK = 0,
    KSP_PARSE_UNKNOWN_OPCODE = 1,
    KSP_PARSE_FIRST_BYTE_TOO_LARGE = 2,
    KSP_PARSE_WRONG_LENGTH = 4,  /* length field is not the opcode's length */
    KSP_PARSE_TRUNCATED = 5,     /* fewer bytes arrived than the header or the length field says */
    KSP_PARSE_NOT_ENCRYPTED = 6  /* arrived plain where only the encrypted attribute may carry it */
} KspParseResult;

/* A checked packet: its layout and a pointer to each field inside the caller's bytes. */
typedef struct KspPacketView {
    const KspLayout* layout;
    uint16_t length;
    uint16_t opcode;
    const uint8_t* fields[KSP_MAX_FIELDS];
} KspPacketView;

/* Checks one complete response of `received` bytes (after decryption: the padded plaintext).
 * `encrypted` tells whether it came on the encrypted attribute. Checks in order: first byte,
 * header present, opcode known, length field exact, length field within what arrived, channel.
 * Bytes behind the length field (encryption padding) are ignored. `view` may be null. */
int kspParseResponse(const uint8_t* packet, size_t received, int encrypted, KspPacketView* view);

/* The band side's check of one request, in the same order and with the same results. A request
 * the library writes encrypted is refused (6) when it came on the plain attribute. */
int kspCheckRequest(const uint8_t* packet, size_t received, int encrypted, KspPacketView* view);

/* Whether a checked response answers the request in flight (`request`, an opcode). Every request
 * takes its own response, the error responses (56, 61) that name it, and response 60. A few take
 * more, listed in one table beside the command table:
 *   18 (get symmetric key) also 67 and errors naming 66: a band serves every stored key as a
 *      generic-key read, and its confirmation timeout names 66 whatever the read was;
 *   64 (create generic key) also 17, but only while a created symmetric key is awaited
 *      (`awaitingCreatedKey`): a symmetric key made through 64 comes back as 17.
 * Anything else answers nothing, and so does every reply to a request that is never written (59,
 * 95): response 96 never answers. */
int kspReplyAnswers(unsigned request, const KspPacketView* reply, int awaitingCreatedKey);

/* Field `index` of a view, or null past its field count. */
const uint8_t* kspViewField(const KspPacketView* view, unsigned index);

/* Parses a response and hands it to handlers[opcode] (an array of KSP_OPCODE_LIMIT entries).
 * A known opcode without a handler counts as unknown (1); the handler is not called on any
 * nonzero result. `extra` is passed through to the handler. */
typedef void (*KspResponseHandler)(const KspPacketView* response, int* handle, void* extra);
int processPacket(const uint8_t* packet, size_t received, int encrypted,
                  const KspResponseHandler* handlers, int* handle, void* extra);

/* Writes any packet of the table from its layout: header, then each field copied from
 * fields[i] (fieldCount pointers). Returns 3 for a null buffer, layout or field pointer. */
int kspWritePacket(const KspLayout* layout, uint8_t* packet, const uint8_t* const* fields);
/* The same by opcode; 1 when the opcode is no request / no response. */
int kspBuildRequest(unsigned opcode, uint8_t* packet, const uint8_t* const* fields);
int kspBuildResponse(unsigned opcode, uint8_t* packet, const uint8_t* const* fields);

/* Request builders: buffer (at least the request's length), then one pointer per payload field
 * in table order. 3 when a pointer is null, else the packet is written and 0 returned. */
int Gen_KSP_Version_Req(uint8_t* packet);
int Gen_KSP_Authenticate_Req(uint8_t* packet, const uint8_t* value16);
int Gen_KSP_Keas_Req(uint8_t* packet);
int Gen_KSP_Kea_Req(uint8_t* packet, const uint8_t* index);
int Gen_KSP_Revoke_Req(uint8_t* packet, const uint8_t* provisionId);
int Gen_KSP_Clear_Provisions_Req(uint8_t* packet);
int Gen_KSP_Firmware_Start_Req(uint8_t* packet, const uint8_t* versionBE, const uint8_t* sizeBE,
                               const uint8_t* sha256);
int Gen_KSP_Firmware_Commit_Req(uint8_t* packet);
int Gen_KSP_Create_Sk_Req(uint8_t* packet);
int Gen_KSP_Get_Sk_Req(uint8_t* packet, const uint8_t* keyId);
int Gen_KSP_Validate_Req(uint8_t* packet, const uint8_t* hostNonce, const uint8_t* proof,
                         const uint8_t* provisionId);
int Gen_KSP_Provision_DHKey_Req(uint8_t* packet, const uint8_t* hostPublicKey);
int Gen_KSP_Provision_SASStep1And2_Req(uint8_t* packet, const uint8_t* commitment);
int Gen_KSP_Provision_SASStep3_Req(uint8_t* packet, const uint8_t* hostNonce);
int Gen_KSP_Provision_Req(uint8_t* packet, const uint8_t* name18);
int Gen_KSP_Ecg_Stream_Req(uint8_t* packet, const uint8_t* on);
int Gen_KSP_Accel_Stream_Req(uint8_t* packet, const uint8_t* on);
int Gen_KSP_Gyro_Stream_Req(uint8_t* packet, const uint8_t* on);
int Gen_KSP_Gesture_Stream_Req(uint8_t* packet, const uint8_t* on);
int Gen_KSP_Prg_Req(uint8_t* packet);
int Gen_KSP_Create_Sig_Key_Pair_Req(uint8_t* packet, const uint8_t* curve);
int Gen_KSP_Sign_Req(uint8_t* packet, const uint8_t* keyId, const uint8_t* hash);
int Gen_KSP_Create_Global_Sig_Key_Pair_Req(uint8_t* packet, const uint8_t* a64, const uint8_t* b64);
int Gen_KSP_Global_Sign_Req(uint8_t* packet, const uint8_t* a64, const uint8_t* b32, const uint8_t* c64);
int Gen_KSP_Notify_Req(uint8_t* packet, const uint8_t* value);
int Gen_KSP_Delete_Gk_Req(uint8_t* packet, const uint8_t* keyId);
int Gen_KSP_Get_Biotemplate_Key_Req(uint8_t* packet);
int Gen_KSP_Get_Status_Req(uint8_t* packet);
int Gen_KSP_Synch_Time_Req(uint8_t* packet, const uint8_t* minutesBE, const uint8_t* seconds);
int Gen_KSP_Op59_Req(uint8_t* packet, const uint8_t* value100);
int Gen_KSP_Delegate_Gk_Req(uint8_t* packet, const uint8_t* a16, const uint8_t* b16, const uint8_t* flag);
int Gen_KSP_Create_Gk_Req(uint8_t* packet, const uint8_t* kind, const uint8_t* guarded,
                          const uint8_t* keyLength, const uint8_t* key64);
int Gen_KSP_Get_Totp_Req(uint8_t* packet, const uint8_t* keyId);
int Gen_KSP_Get_Gks_Req(uint8_t* packet);
int Gen_KSP_Get_Gk_Details_Req(uint8_t* packet, const uint8_t* index);
int Gen_KSP_Get_Delegate_Details_Req(uint8_t* packet, const uint8_t* keyId, const uint8_t* index);
int Gen_KSP_Start_Data_Upload_Req(uint8_t* packet, const uint8_t* dataId, const uint8_t* kind,
                                  const uint8_t* aBE, const uint8_t* bBE);
int Gen_KSP_Cancel_Req(uint8_t* packet);
int Gen_KSP_Upload_Commit_Req(uint8_t* packet, const uint8_t* tag32);
int Gen_KSP_Start_Data_Download_Req(uint8_t* packet, const uint8_t* dataId, const uint8_t* aBE,
                                    const uint8_t* sizeBE);
int Gen_KSP_Set_Log_Req(uint8_t* packet, const uint8_t* level);
int Gen_KSP_Disconnect_Req(uint8_t* packet);
int Gen_KSP_Set_Authentication_Mode_Req(uint8_t* packet, const uint8_t* mode, const uint8_t* value16);
int Gen_KSP_Bonds_Req(uint8_t* packet);
int Gen_KSP_Bond_Req(uint8_t* packet, const uint8_t* index);
int Gen_KSP_Delete_Bond_Req(uint8_t* packet, const uint8_t* index);
int Gen_KSP_Generate_Nonce_Req(uint8_t* packet);
int Gen_KSP_Op95_Req(uint8_t* packet);
int Gen_KSP_Fitness_Start_Req(uint8_t* packet);
int Gen_KSP_Fitness_Stop_Req(uint8_t* packet);
int Gen_KSP_Fitness_Erase_Req(uint8_t* packet);
int Gen_KSP_Battery_Level_Req(uint8_t* packet);
int Gen_KSP_Save_Aad_Provision_Req(uint8_t* packet);
int Gen_KSP_Cdf_Register_Req(uint8_t* packet, const uint8_t* value);
int Gen_KSP_Cdf_Unregister_Req(uint8_t* packet, const uint8_t* a16, const uint8_t* b16);
int Gen_KSP_Cdf_Authenticate_Req(uint8_t* packet, const uint8_t* a16, const uint8_t* b16,
                                 const uint8_t* c32, const uint8_t* d32, const uint8_t* e32,
                                 const uint8_t* f32);
int Gen_KSP_Fitness_Summary_Req(uint8_t* packet, const uint8_t* aBE, const uint8_t* bBE);
int Gen_KSP_Authenticator_Register_Req(uint8_t* packet, const uint8_t* kind, const uint8_t* value64);
int Gen_KSP_Authenticator_Unregister_Req(uint8_t* packet, const uint8_t* value16);
int Gen_KSP_Authenticator_Assert_Req(uint8_t* packet, const uint8_t* a16, const uint8_t* b64);
int Gen_KSP_Generate_Nonce_v2_Req(uint8_t* packet);
int Gen_KSP_Validate_v2_Req(uint8_t* packet, const uint8_t* hostEphemeralKey, const uint8_t* proof,
                            const uint8_t* provisionId);
int Gen_KSP_Get_Serial_Req(uint8_t* packet);
int Gen_KSP_Authenticator_Update_Req(uint8_t* packet, const uint8_t* a16, const uint8_t* flag,
                                     const uint8_t* b64);
int Gen_KSP_Ichannel_Req(uint8_t* packet, const uint8_t* kind, const uint8_t* value16);
int Gen_KSP_Shutdown_Req(uint8_t* packet, const uint8_t* mode);

/* Reply builders of the band side, by the names its handlers use. Same conventions. */
int Gen_KSP_Version_Resp(uint8_t* packet, const uint8_t* versionBE8);
int Gen_KSP_Get_Num_Keas_Resp(uint8_t* packet, const uint8_t* count);
int Gen_KSP_Get_Kea_Details_Resp(uint8_t* packet, const uint8_t* name18, const uint8_t* provisionId);
int Gen_KSP_Sym_Key_Gen_Resp(uint8_t* packet, const uint8_t* keyId, const uint8_t* key);
int Gen_KSP_Sym_Key_Retrieve_Resp(uint8_t* packet, const uint8_t* key);
int Gen_KSP_Validate_Resp(uint8_t* packet, const uint8_t* bandProof);
int Gen_KSP_Provision_DHKey_Resp(uint8_t* packet, const uint8_t* bandPublicKey, const uint8_t* signature);
int Gen_KSP_Provision_SASStep1And2_Resp(uint8_t* packet, const uint8_t* bandSas);
int Gen_KSP_Provision_SASStep3_Resp(uint8_t* packet);
int Gen_KSP_Provision_Data_Resp(uint8_t* packet, const uint8_t* encryptedKey, const uint8_t* provisionId,
                                const uint8_t* tag);
int Gen_KSP_PRG_Resp(uint8_t* packet, const uint8_t* random16);
int Gen_KSP_Gen_Local_Sig_Resp(uint8_t* packet, const uint8_t* keyId, const uint8_t* verificationKey);
int Gen_KSP_Local_Sign_Resp(uint8_t* packet, const uint8_t* signature);
int Gen_KSP_Gen_Global_Sig_Key_Pair_Resp(uint8_t* packet, const uint8_t* keyId,
                                         const uint8_t* verificationKey);
int Gen_KSP_Global_Sign_Resp(uint8_t* packet, const uint8_t* keyId, const uint8_t* signature);
int Gen_KSP_Notify_Resp(uint8_t* packet);
int Gen_KSP_Sym_Key_Delete_Resp(uint8_t* packet);
/* commandLE: the failed request's opcode as 2 little-endian bytes (kspPutU16LE). */
int Gen_KSP_Error_Resp(uint8_t* packet, const uint8_t* commandLE, const uint8_t* code);
int Gen_KSP_Create_Generic_Key_Resp(uint8_t* packet, const uint8_t* keyId, const uint8_t* keyLength,
                                    const uint8_t* key64);
int Gen_KSP_Generic_Key_Retrieve_Resp(uint8_t* packet, const uint8_t* valueLength, const uint8_t* value64);
int Gen_KSP_Generate_Nonce_Resp(uint8_t* packet, const uint8_t* bandNonce);
int Gen_KSP_Cdf_Register_Resp(uint8_t* packet, const uint8_t* a16, const uint8_t* b32, const uint8_t* c16,
                              const uint8_t* d32);
int Gen_KSP_Cdf_Unregister_Resp(uint8_t* packet);
int Gen_KSP_Cdf_Authenticate_Resp(uint8_t* packet, const uint8_t* a32, const uint8_t* b32);

/* Serializer descriptor: a request builder and how many field pointers it takes. */
typedef int (*KspBuilder0)(uint8_t*);
typedef int (*KspBuilder1)(uint8_t*, const uint8_t*);
typedef int (*KspBuilder2)(uint8_t*, const uint8_t*, const uint8_t*);
typedef int (*KspBuilder3)(uint8_t*, const uint8_t*, const uint8_t*, const uint8_t*);
typedef int (*KspBuilder4)(uint8_t*, const uint8_t*, const uint8_t*, const uint8_t*, const uint8_t*);
typedef int (*KspBuilder5)(uint8_t*, const uint8_t*, const uint8_t*, const uint8_t*, const uint8_t*,
                           const uint8_t*);
typedef int (*KspBuilder6)(uint8_t*, const uint8_t*, const uint8_t*, const uint8_t*, const uint8_t*,
                           const uint8_t*, const uint8_t*);

typedef struct KclSerializer {
    void (*builder)(void); /* one of KspBuilder0..6, by count */
    uint8_t count;         /* 0 to 6 */
} KclSerializer;

KclSerializer makeSerializer0(KspBuilder0 builder);
KclSerializer makeSerializer1(KspBuilder1 builder);
KclSerializer makeSerializer2(KspBuilder2 builder);
KclSerializer makeSerializer3(KspBuilder3 builder);
KclSerializer makeSerializer4(KspBuilder4 builder);
KclSerializer makeSerializer5(KspBuilder5 builder);
KclSerializer makeSerializer6(KspBuilder6 builder);

/* Runs a descriptor's builder on `packet` with its count of field pointers, taken from `fields`
 * or from `args` (each a const uint8_t*). Returns the builder's result, 3 for a null descriptor,
 * builder or buffer, and KSP_SERIALIZER_TOO_MANY_ARGS for a count above 6 (a programming error
 * the caller treats as fatal). */
#define KSP_SERIALIZER_TOO_MANY_ARGS (-1)
int kspRunSerializer(const KclSerializer* serializer, uint8_t* packet, const uint8_t* const* fields);
int kspRunSerializerV(const KclSerializer* serializer, uint8_t* packet, va_list args);

#ifdef __cplusplus
}
#endif

#endif /* KCL_KSP_H */
