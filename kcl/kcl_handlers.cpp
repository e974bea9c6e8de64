// KSP response handlers: what a complete, checked response does to the handle's pending command.
// The version and error responses and the simple completions are here; the handlers of the
// provisioning, validation, generic-key, transfer and aad flows join this table with those flows.
#include <cstring>

#include "kcl_internal.h"
#include "kcl_log.h"

namespace {

KclHandleRecord *recordOf(const int *handle) {
    KclNode *n = kclSGetHandle(*handle, "response handler");
    return n ? &n->record : nullptr;
}

const uint8_t *field(const KspPacketView *v, unsigned i) { return kspViewField(v, i); }

void handleVersion(const KspPacketView *v, int *handle, void *) {
    KclHandleRecord *r = recordOf(handle);
    if (!r) return;
    uint64_t version = kspGetU64BE(field(v, 0));
    kclLogInfo("handle %d reported KSP version %llu", *handle, static_cast<unsigned long long>(version));
    if (version != KSP_VERSION_0 && version != KSP_VERSION_2) {
        version = KSP_VERSION_2;
        kclLogError("KSP version is newer than KCL knows about, using version %llu",
                    static_cast<unsigned long long>(version));
    }
    r->kspVersion = version;
    r->kspVersionKnown = 1;
    postSubscriptionAction(*handle, r);
}

bool isSetupRequest(unsigned opcode) {
    return opcode == 1 || opcode == 2 || (opcode >= 20 && opcode <= 29) || opcode == 84 || opcode == 93 ||
           opcode == 94 || (opcode >= 121 && opcode <= 124);
}

void handleError(const KspPacketView *v, int *handle, void *) {
    const unsigned request = kspGetU16LE(field(v, 0));
    const int code = *field(v, 1);
    kclLogError("ksp error code %d in response to command %u on handle %d", code, request, *handle);
    failWithKspError(*handle, code, isSetupRequest(request));
}

void handleErrorData(const KspPacketView *v, int *handle, void *extra) {
    kclLogInfo("ksp error code %d with data in response to command %d", *field(v, 1), kspGetU16LE(field(v, 0)));
    handleError(v, handle, extra);
}

void handleSuccess(const KspPacketView *, int *handle, void *) {
    KclHandleRecord *r = recordOf(handle);
    if (r) reportSuccess(*handle, r);
}

void handleNonce(const KspPacketView *v, int *handle, void *) {
    KclHandleRecord *r = recordOf(handle);
    if (!r) return;
    std::memcpy(r->bandNonce, field(v, 0), sizeof r->bandNonce);
    if (r->expectingEvent && r->expectedEvent == KCL_EVENT_NONCE) {
        KclEvent event;
        std::memset(&event, 0, sizeof event);
        event.type = KCL_EVENT_NONCE;
        std::memcpy(event.nonce.nonce, field(v, 0), sizeof event.nonce.nonce);
        completeWithEvent(*handle, r, &event);
        return;
    }
    // Version-0 validation continues from the band nonce once that flow is in place.
    kclLogError("unexpected expected callback when receiving a nonce from handle %d", *handle);
}

template <int Type, size_t Offset, size_t Width>
void completeWithField(const KspPacketView *v, int *handle, void *) {
    KclHandleRecord *r = recordOf(handle);
    if (!r) return;
    KclEvent event;
    std::memset(&event, 0, sizeof event);
    event.type = Type;
    std::memcpy(reinterpret_cast<uint8_t *>(&event) + Offset, field(v, 0), Width);
    completeWithEvent(*handle, r, &event);
}

void handleVk(const KspPacketView *v, int *handle, void *) {
    KclHandleRecord *r = recordOf(handle);
    if (!r) return;
    KclEvent event;
    std::memset(&event, 0, sizeof event);
    event.type = KCL_EVENT_VK;
    std::memcpy(event.vk.keyId, field(v, 0), 16);
    std::memcpy(event.vk.key, field(v, 1), 64);
    completeWithEvent(*handle, r, &event);
}

struct Table {
    KspResponseHandler h[KSP_OPCODE_LIMIT];
    constexpr Table() : h() {
        h[KSP_OP_VERSION_RESP] = handleVersion;
        h[10] = handleSuccess;  // revoke
        h[39] = completeWithField<KCL_EVENT_PRG, offsetof(KclEvent, prg.value), 16>;
        h[41] = handleVk;
        h[43] = completeWithField<KCL_EVENT_SIG, offsetof(KclEvent, sig.signature), 64>;
        h[49] = handleSuccess;  // notify
        h[51] = handleSuccess;  // delete generic key
        h[KSP_OP_ERROR_RESP] = handleError;
        h[KSP_OP_ERROR_DATA_RESP] = handleErrorData;
        h[63] = handleSuccess;  // delegate generic key
        h[94] = handleNonce;
        h[110] = handleSuccess;  // CDF unregister
    }
};

constexpr Table kTable;

}  // namespace

extern "C" {

const KspResponseHandler *kclResponseHandlers(void) { return kTable.h; }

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
    kclXFailure(handle, code, setup || code == KCL_ERROR_NULL);
}

}  // extern "C"
