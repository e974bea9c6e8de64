// KSP response handlers: what a complete, checked response does to the handle's pending command.
// The completions, the generic-key and stream replies and the error responses are here; the steps
// of the provisioning, validation and transfer flows live with those flows.
#include <cstddef>
#include <cstring>
#include <type_traits>

#include "kcl_internal.h"
#include "kcl_log.h"
#include "tsl_hash.h"

namespace {

// Looks the handle up anew on each call, so a handler that calls it again after other work gets
// null if the handle has gone in the meantime.
KclHandleRecord *recordOf(const int *handle) {
    KclNode *n = kclSGetHandle(*handle, "response handler");
    return n ? &n->record : nullptr;
}

const uint8_t *field(const KspPacketView *v, unsigned i) { return kspViewField(v, i); }

KclEvent eventOf(int type) {
    KclEvent event;
    // The whole record is cleared, so members the handler does not fill reach the receiver as zero
    // instead of stack contents.
    std::memset(&event, 0, sizeof event);
    event.type = type;
    return event;
}

KclAadEvent aadOf(int type) {
    KclAadEvent event;
    std::memset(&event, 0, sizeof event);
    event.type = type;
    return event;
}

// Ends the pending command with this event. The caller's event is wiped even when the handle is
// gone, because it may carry key bytes; callers must not read it afterwards.
void complete(const int *handle, KclEvent &event) {
    KclHandleRecord *r = recordOf(handle);
    if (r) completeWithEvent(*handle, r, &event);
    tsl_secure_zero(&event, sizeof event);
}

void completeAad(const int *handle, KclAadEvent &event) {
    KclHandleRecord *r = recordOf(handle);
    if (r) completeWithAadEvent(*handle, r, &event);
    tsl_secure_zero(&event, sizeof event);
}

// Records the protocol version, which later decides the validation request, the signature check
// and the key derivation, then lets the connection's setup go on through postSubscriptionAction.
void handleVersion(const KspPacketView *v, int *handle, void *) {
    KclHandleRecord *r = recordOf(handle);
    if (!r) return;
    uint64_t version = kspGetU64BE(field(v, 0));
    kclLogInfo("handle %d reported KSP version %llu", *handle, static_cast<unsigned long long>(version));
    // Any value other than the two known ones is treated as version 2, so a band reporting 3 is
    // handled as 2, and so is one reporting 1. The rest of the library therefore sees just these
    // two values.
    if (version != KSP_VERSION_0 && version != KSP_VERSION_2) {
        version = KSP_VERSION_2;
        kclLogError("KSP version is newer than KCL knows about, using version %llu",
                    static_cast<unsigned long long>(version));
    }
    r->kspVersion = version;
    r->kspVersionKnown = 1;
    // Read before postSubscriptionAction, which can change what the handle is waiting for; the
    // decision below is about the state in which the answer arrived.
    const bool waiting = r->expectingEvent || r->expectingAadEvent;
    postSubscriptionAction(*handle, r);
    // A bare version query (no event to complete) gives the channel back once answered.
    if (!waiting && (r = recordOf(handle)) != nullptr) cancelCommand(r);
}

// Picks out the requests whose errors are reported with the setup flag. The ranges take in replies
// as well as requests: 20 to 29 covers the version 0 validation, the agreement and provisioning,
// and 121 to 124 the version 2 validation. Request 26 counts as setup, for example, and request 64
// does not.
bool isSetupRequest(unsigned opcode) {
    return opcode == 1 || opcode == 2 || (opcode >= 20 && opcode <= 29) || opcode == 84 || opcode == 93 ||
           opcode == 94 || (opcode >= 121 && opcode <= 124);
}

// Field 0 names the request that failed, least significant byte first, unlike the version number,
// which arrives most significant byte first. Field 1 is the band's error code.
void handleError(const KspPacketView *v, int *handle, void *) {
    const unsigned request = kspGetU16LE(field(v, 0));
    const int code = *field(v, 1);
    kclLogInfo("ksp error code %d in response to command %d", code, static_cast<int>(request));
    KclHandleRecord *r = recordOf(handle);
    if (!r) return;
    // A band that does not know the disconnect command must still be disconnected, so this error
    // does not fail the command; the link is dropped at the Bluetooth level instead. All three
    // conditions are needed: code 4 for another request, or with no disconnection pending, is an
    // ordinary failure.
    if (request == KSP_OP_DISCONNECT_REQ && code == 4 && r->expectingEvent &&
        r->expectedEvent == KCL_EVENT_DISCONNECTION) {
        kclLogInfo("expecting KCL_EVENT_DISCONNECTION on handle %d, got KSP_ERROR_WRONG_STATE (which means the "
                   "disconnect KSP command ID isn't recognized), ignoring and performing BLE disconnect",
                   *handle);
        performBleDisconnect(*handle, 0, "performBleDisconnect from Handle_KSP_Error_Resp");
        return;
    }
    failWithKspError(*handle, code, isSetupRequest(request));
}

// The first two fields match those of the plain error reply, so the same handler takes over. The
// data that follows them is not used.
void handleErrorData(const KspPacketView *v, int *handle, void *extra) {
    kclLogInfo("ksp error code %d with data in response to command %d", *field(v, 1), kspGetU16LE(field(v, 0)));
    handleError(v, handle, extra);
}

void handleSuccess(const KspPacketView *, int *handle, void *) {
    KclHandleRecord *r = recordOf(handle);
    if (r) reportSuccess(*handle, r);
}

// The band's general failure reply names no reason, so it is always reported as a mismatch.
void handleMismatch(const KspPacketView *, int *handle, void *) { kclXFailure(*handle, KCL_ERROR_MISMATCH, 1); }

// One response field copied into the event record at a byte offset.
struct Copy {
    // Place in the event record, normally given with offsetof. The width below counts for both
    // sides of the copy, so it must fit the response field as well as the event member.
    size_t offset;
    unsigned field;
    size_t width;
};

// Completion whose event carries response fields byte for byte (the rest of the record stays zero).
template <class Event, int Type, Copy... Copies>
void withFields(const KspPacketView *v, int *handle, void *) {
    // Each Copy in the template arguments becomes one memcpy. For reply 41 that makes two: 16
    // bytes of field 0 into vk.keyId and 64 bytes of field 1 into vk.key.
    Event event;
    std::memset(&event, 0, sizeof event);
    event.type = Type;
    (std::memcpy(reinterpret_cast<uint8_t *>(&event) + Copies.offset, field(v, Copies.field), Copies.width), ...);
    // Has to be decided at compile time: complete and completeAad take different record types, so
    // the branch not chosen would not compile for this Event.
    if constexpr (std::is_same_v<Event, KclAadEvent>)
        completeAad(handle, event);
    else
        complete(handle, event);
}

// These two names fix the record type, so a table entry states just the event type and its copies.
template <int Type, Copy... Copies>
constexpr KspResponseHandler eventWith = withFields<KclEvent, Type, Copies...>;
template <int Type, Copy... Copies>
constexpr KspResponseHandler aadWith = withFields<KclAadEvent, Type, Copies...>;

// The one-byte count is written through the keas member for both types that use this, KCL_AAD_KEAS
// and KCL_AAD_BONDS. A change to the layout of keas therefore moves the bond count too.
template <int Type>
void aadWithCount(const KspPacketView *v, int *handle, void *) {
    KclAadEvent event = aadOf(Type);
    event.keas.count = *field(v, 0);
    completeAad(handle, event);
}

// Shared by replies 17 and 65, so the host gets the same event whichever creation command was
// used. Both pointers must lead to at least 16 bytes.
void createdSk(const int *handle, const uint8_t *keyId, const uint8_t *key) {
    KclEvent event = eventOf(KCL_EVENT_CREATED_SK);
    std::memcpy(event.createdSk.keyId, keyId, 16);
    std::memcpy(event.createdSk.key, key, 16);
    complete(handle, event);
}

// The reading counterpart, shared by replies 19 and 67. The key must have 16 bytes, which
// handleGetGk checks before calling.
void gotSk(const int *handle, const uint8_t *key) {
    KclEvent event = eventOf(KCL_EVENT_GOT_SK);
    std::memcpy(event.gotSk.key, key, 16);
    complete(handle, event);
}

void handleCreateSk(const KspPacketView *v, int *handle, void *) { createdSk(handle, field(v, 0), field(v, 1)); }
void handleGetSk(const KspPacketView *v, int *handle, void *) { gotSk(handle, field(v, 0)); }

// Only a creation (request 64) takes this reply: it awaits a symmetric key or a one-time-code key.
void handleCreateGk(const KspPacketView *v, int *handle, void *) {
    KclHandleRecord *r = recordOf(handle);
    if (!r) return;
    // For a one-time-code key only the id is passed on; the key fields of the reply are not looked
    // at, so the length check below does not apply.
    if (r->expectingEvent && r->expectedEvent == KCL_EVENT_CREATED_TOTP) {
        KclEvent event = eventOf(KCL_EVENT_CREATED_TOTP);
        std::memcpy(event.createdTotp.keyId, field(v, 0), 16);
        complete(handle, event);
        return;
    }
    // Field 1 is the key's length. createdSk copies exactly 16 bytes, so any other length is
    // refused instead of being cut short or padded.
    if (*field(v, 1) != 16) {
        kclXFailure(*handle, KCL_ERROR_MISMATCH, 1);
        return;
    }
    createdSk(handle, field(v, 0), field(v, 2));
}

// Only a key read (request 18 or 66) takes this reply: it awaits a symmetric key or a one-time code.
void handleGetGk(const KspPacketView *v, int *handle, void *) {
    KclHandleRecord *r = recordOf(handle);
    if (!r) return;
    // The reply looks the same for both kinds of read: a length, then the value. The pending event
    // decides whether the bytes are a key or a code.
    const unsigned length = *field(v, 0);
    const uint8_t *value = field(v, 1);
    if (r->expectingEvent && r->expectedEvent == KCL_EVENT_GOT_SK) {
        if (length != 16) {
            kclXFailure(*handle, KCL_ERROR_MISMATCH, 1);
            return;
        }
        gotSk(handle, value);
        return;
    }
    // The code is read least significant byte first; only the low eight bytes can count.
    if (length > 64) {
        kclXFailure(*handle, KCL_ERROR_MISMATCH, 1);
        return;
    }
    uint64_t code = 0;
    // Bytes 0x40, 0xe2, 0x01 give 0x01e240, which is 123456. The cast comes before the shift
    // because a byte would otherwise be shifted as an int, too narrow for shifts of up to 56 bits.
    // A length of 0 gives code 0.
    for (unsigned i = 0; i < length && i < 8; ++i) code |= static_cast<uint64_t>(value[i]) << (8 * i);
    KclEvent event = eventOf(KCL_EVENT_GOT_TOTP);
    event.gotTotp.value = code;
    complete(handle, event);
}

void handleGotGks(const KspPacketView *v, int *handle, void *) {
    KclEvent event = eventOf(KCL_EVENT_GOT_GKS);
    event.gotGks.count = *field(v, 0);
    complete(handle, event);
}

// Fields 0, 2 and 3 go into the event; field 1 is not passed on.
void handleGkDetails(const KspPacketView *v, int *handle, void *) {
    KclEvent event = eventOf(KCL_EVENT_GOT_GK_DETAILS);
    event.gotGkDetails.kind = *field(v, 0);
    std::memcpy(event.gotGkDetails.keyId, field(v, 2), 16);
    event.gotGkDetails.flags = *field(v, 3);
    complete(handle, event);
}

// The stream replies answer a start or a stop of their stream: a start sets the stream's flag, a
// stop leaves it.
template <int StartEvent, int32_t KclHandleRecord::*Flag>
void handleStream(const KspPacketView *, int *handle, void *) {
    // The flag is a template argument, so one body serves the ECG, accelerometer, gyroscope and
    // gesture replies, each with its own member of the record.
    KclHandleRecord *r = recordOf(handle);
    if (!r) return;
    // Worked out before reportSuccess, because completing the command may clear the expected
    // event, and a start could then no longer be told from a stop.
    const bool starting = r->expectingEvent && r->expectedEvent == static_cast<uint32_t>(StartEvent);
    reportSuccess(*handle, r);
    if (starting) r->*Flag = 1;
}

void handleStatus(const KspPacketView *v, int *handle, void *) {
    KclAadEvent event = aadOf(KCL_AAD_STATUS);
    event.status.status = *field(v, 0);
    completeAad(handle, event);
}

void handleBond(const KspPacketView *v, int *handle, void *) {
    KclAadEvent event = aadOf(KCL_AAD_BOND);
    event.bond.index = *field(v, 0);
    std::memcpy(event.bond.value, field(v, 1), 16);
    completeAad(handle, event);
}

// Both numbers arrive most significant byte first: 00 00 01 2c is 300.
void handleFitnessSummary(const KspPacketView *v, int *handle, void *) {
    KclAadEvent event = aadOf(KCL_AAD_FITNESS_SUMMARY);
    event.fitnessSummary.first = kspGetU32BE(field(v, 0));
    event.fitnessSummary.second = kspGetU32BE(field(v, 1));
    completeAad(handle, event);
}

void handleBattery(const KspPacketView *v, int *handle, void *) {
    KclAadEvent event = aadOf(KCL_AAD_BATTERY_LEVEL);
    event.batteryLevel.level = *field(v, 0);
    completeAad(handle, event);
}

struct Table {
    // Indexed by response opcode. The h() initialiser sets all entries to null first, so an opcode
    // without an assignment below has no handler, and whoever uses the table must test for null
    // and stay below KSP_OPCODE_LIMIT.
    KspResponseHandler h[KSP_OPCODE_LIMIT];
    constexpr Table() : h() {
        h[KSP_OP_VERSION_RESP] = handleVersion;
        h[4] = handleSuccess;  // authenticate
        h[6] = aadWithCount<KCL_AAD_KEAS>;
        // The copies name their source field, so their order here need not be that of the
        // response: the name is field 0 and the provision id field 1.
        h[8] = aadWith<KCL_AAD_KEA, Copy{offsetof(KclAadEvent, kea.provisionId), 1, 16},
                       Copy{offsetof(KclAadEvent, kea.name), 0, 18}>;
        h[10] = handleSuccess;  // revoke (self or a client application)
        h[13] = Handle_KSP_Firmware_Start_Resp;
        h[15] = handleSuccess;  // firmware commit
        h[17] = handleCreateSk;
        h[19] = handleGetSk;
        h[21] = Handle_KSP_Validate_Resp;
        h[23] = Handle_KSP_Provision_DHKey_Resp;
        h[25] = Handle_KSP_Provision_SASStep1And2_Resp;
        h[27] = Handle_KSP_Provision_SASStep3_Resp;
        h[29] = Handle_KSP_Provision_Resp;
        // Replies 31 to 37 answer both the start and the stop of their stream. The template
        // argument names the start event, by which handleStream knows that the flag must be set.
        h[31] = handleStream<KCL_EVENT_ECG_START, &KclHandleRecord::ecgOn>;
        h[33] = handleStream<KCL_EVENT_ACCEL_START, &KclHandleRecord::accelOn>;
        h[35] = handleStream<KCL_EVENT_GYRO_START, &KclHandleRecord::gyroOn>;
        h[37] = handleStream<KCL_EVENT_GESTURE_START, &KclHandleRecord::gestureOn>;
        h[39] = eventWith<KCL_EVENT_PRG, Copy{offsetof(KclEvent, prg.value), 0, 16}>;
        h[41] = eventWith<KCL_EVENT_VK, Copy{offsetof(KclEvent, vk.keyId), 0, 16},
                          Copy{offsetof(KclEvent, vk.key), 1, 64}>;
        h[43] = eventWith<KCL_EVENT_SIG, Copy{offsetof(KclEvent, sig.signature), 0, 64}>;
        h[45] = eventWith<KCL_EVENT_GLOBAL_VK, Copy{offsetof(KclEvent, globalVk.keyId), 0, 16},
                          Copy{offsetof(KclEvent, globalVk.key), 1, 64}>;
        // Here the signature is field 1 and the key id field 0. Swapping the numbers would still
        // compile, but would put the wrong bytes in both members.
        h[47] = eventWith<KCL_EVENT_GLOBAL_SIG, Copy{offsetof(KclEvent, globalSig.signature), 1, 64},
                          Copy{offsetof(KclEvent, globalSig.keyId), 0, 16}>;
        h[49] = handleSuccess;  // notify
        h[51] = handleSuccess;  // delete generic key
        h[53] = aadWith<KCL_AAD_BIOTEMPLATE_KEY, Copy{offsetof(KclAadEvent, biotemplateKey.value), 0, 16}>;
        h[55] = handleStatus;
        h[KSP_OP_ERROR_RESP] = handleError;
        h[58] = handleSuccess;  // time synched
        h[KSP_OP_FAILURE_RESP] = handleMismatch;
        h[KSP_OP_ERROR_DATA_RESP] = handleErrorData;
        h[63] = handleSuccess;  // delegate generic key
        h[65] = handleCreateGk;
        h[67] = handleGetGk;
        h[69] = handleGotGks;
        h[71] = handleGkDetails;
        h[73] = eventWith<KCL_EVENT_GOT_GK_DELEGATE_DETAILS, Copy{offsetof(KclEvent, gotGkDelegateDetails.id), 0, 16},
                          Copy{offsetof(KclEvent, gotGkDelegateDetails.name), 1, 18}>;
        h[75] = Handle_KSP_Start_Data_Upload_Resp;
        h[77] = handleSuccess;  // cancel
        h[79] = handleSuccess;  // upload commit
        h[81] = Handle_KSP_Start_Data_Download_Resp;
        h[83] = handleSuccess;  // log level set
        h[86] = handleSuccess;  // authentication mode set
        h[88] = aadWithCount<KCL_AAD_BONDS>;
        h[90] = handleBond;
        h[92] = handleSuccess;  // bond deleted
        // Used by the version 0 validation and by the plain nonce read; the handler tells them
        // apart by the pending event.
        h[94] = Handle_KSP_Generate_Nonce_Resp;
        h[98] = handleSuccess;   // fitness started
        h[100] = handleSuccess;  // fitness stopped
        h[102] = handleSuccess;  // fitness erased
        h[104] = handleBattery;
        h[106] = handleSuccess;  // aad provision saved
        // In the response each id is followed by its key: id A, key A, id B, key B as fields 0 to
        // 3. The event's two ids take fields 0 and 2, its keys 1 and 3.
        h[108] = eventWith<KCL_EVENT_CDF_REGISTERED, Copy{offsetof(KclEvent, cdfRegistered.keyIdA), 0, 16},
                           Copy{offsetof(KclEvent, cdfRegistered.keyIdB), 2, 16},
                           Copy{offsetof(KclEvent, cdfRegistered.keyA), 1, 32},
                           Copy{offsetof(KclEvent, cdfRegistered.keyB), 3, 32}>;
        h[110] = handleSuccess;  // CDF unregister
        h[112] = eventWith<KCL_EVENT_CDF_AUTHENTICATED, Copy{offsetof(KclEvent, cdfAuthenticated.deviceKeyHmac), 0, 32},
                           Copy{offsetof(KclEvent, cdfAuthenticated.sessionKeyHmac), 1, 32}>;
        h[114] = handleFitnessSummary;
        h[116] = aadWith<KCL_AAD_AUTHENTICATOR_REGISTERED,
                         Copy{offsetof(KclAadEvent, authenticatorRegistered.value), 0, 16}>;
        h[118] = handleSuccess;  // authenticator unregistered
        h[120] = handleSuccess;  // authenticator asserted
        h[122] = Handle_KSP_Generate_Nonce_v2_Resp;
        h[124] = Handle_KSP_Validate_v2_Resp;
        h[126] = aadWith<KCL_AAD_SERIAL, Copy{offsetof(KclAadEvent, serial.serial), 0, 10}>;
        h[128] = aadWith<KCL_AAD_AUTHENTICATOR_UPDATED,
                         Copy{offsetof(KclAadEvent, authenticatorUpdated.value), 0, 16}>;
        h[130] = aadWith<KCL_AAD_ICHANNEL, Copy{offsetof(KclAadEvent, ichannel.value), 0, 16}>;
        h[132] = handleSuccess;  // shutdown
    }
};

// Built at compile time, so it is ready before any code runs, and an opcode beyond the array would
// stop the build.
constexpr Table kTable;

}  // namespace

extern "C" {

// The array has KSP_OPCODE_LIMIT entries and lives as long as the library; callers read it and do
// not free it.
const KspResponseHandler *kclResponseHandlers(void) { return kTable.h; }

// Several band codes share one library code: 1, 2 and 10 all become a mismatch. Codes without a
// case, such as 9, become KCL_ERROR_NULL, which failWithKspError treats specially.
int kspErrorToKclError(int kspError) {
    switch (kspError) {
    case 0: return KCL_ERROR_BAD_VALUE;
    case 1:
    case 2:
    case 10: return KCL_ERROR_MISMATCH;
    case 3: return KCL_ERROR_BAD_PARTNER_KEY;
    case 4: return KCL_ERROR_WRONG_STATE;
    case 5: return KCL_ERROR_BUSY;
    case 6: return KCL_ERROR_OUT_OF_MEMORY;
    case 7: return KCL_ERROR_LOW_BATTERY;
    case 8: return KCL_ERROR_RETRY;
    default: return KCL_ERROR_NULL;
    }
}

void failWithKspError(int handle, int kspError, int setup) {
    const int code = kspErrorToKclError(kspError);
    // The last argument is 1 for setup requests and for errors the library has no code for. Code 5
    // on request 66 passes KCL_ERROR_BUSY with 0, the same code on request 26 passes it with 1,
    // and code 9 passes 1 for any request.
    kclXFailure(handle, code, setup || code == KCL_ERROR_NULL);
}

}  // extern "C"
