// Connection set-up: the band's GATT table, service and attribute discovery, the subscription to a
// command channel, the one KSP version query per connection and the hand-over to the pending
// command's first request. Runs with the API mutex held (pump thread or an entry point).
#include <cstring>

#include "kcl_internal.h"
#include "kcl_log.h"

extern "C" {

// Drives a connection from the connected callback to the point where the pending command can send
// its first request. Progress is kept in the handle record's bleStatus: the found callbacks
// advance it, and kclXNextSetup looks at it to choose the next step. The found and searched arrays
// say which attributes are usable or still awaited, while pendingSubscribe and pendingRead
// remember what to resume once a search ends. After the first subscription a version request goes
// out; with the version known, postSubscriptionAction picks the request from the event the command
// expects.
const uint8_t kclBaseUuid[16] = KELO_GATT_BASE_UUID_INIT;
const kelo_gatt_attribute kclAttributeTable[KCL_ATTRIBUTE_COUNT] = KELO_GATT_ATTRIBUTES_INIT;

// Bytes 2 and 3 are skipped because they carry the short id, so a UUID that differs from the base
// only there still matches. A null pointer or a length other than 16 gives 0.
int isBaseUuid(const uint8_t *uuid, size_t length) {
    if (!uuid || length != 16) return 0;
    for (size_t i = 0; i < 16; ++i)
        if (i != 2 && i != 3 && uuid[i] != kclBaseUuid[i]) return 0;
    return 1;
}

// Reads bytes 2 and 3 without a null or length check, so the caller must already hold a full UUID,
// for instance one that isBaseUuid accepted.
int hasShortUuid(const uint8_t *uuid, uint8_t hi, uint8_t lo) { return uuid[2] == hi && uuid[3] == lo; }

// Joins the two halves into one id, so hi 0x12 and lo 0x34 give 0x1234. The UUID fills bytes 0 to
// 15 and byte 16 receives its size, which is why out needs the full record size rather than 16
// bytes.
void makeAttributeUuid(uint8_t hi, uint8_t lo, uint8_t out[KELO_GATT_UUID_RECORD_SIZE]) {
    kelo_gatt_make_uuid(static_cast<uint16_t>((hi << 8) | lo), out);
    out[16] = 16;
}

void kclXConnected(int handle) {
    KclNode *n = kclSHandleAt(handle);
    if (!n) {
        kclLogError("in kclXConnected, bad handle %d", handle);
        return;
    }
    KclHandleRecord *r = &n->record;
    // Only a handle that is waiting for a connection may start discovery; a repeated or late
    // callback would otherwise throw a set-up already under way back to the service search.
    if (r->bleStatus != KCL_X_CONNECTING) {
        kclLogInfo("in kclXConnected, unexpected connection on handle %d, ignoring", handle);
        return;
    }
    kclLogInfo("connected handle %d, finding services", handle);
    r->reconnectAttempts = 0;
    r->bleStatus = KCL_X_FINDING_SERVICES;
    kclSFindServices(handle);
}

// Returns 1 only for the command service, the one that moves bleStatus to a state kclXNextSetup
// acts on. Other services are just recorded in found.
int kclXFoundService(int handle, int index) {
    KclNode *n = kclSHandleAt(handle);
    if (!n) {
        kclLogError("in kclXFoundService, bad handle %d", handle);
        return 0;
    }
    KclHandleRecord *r = &n->record;
    kclLogInfo("found service %d on handle %d", index, handle);
    r->found[index] = 1;
    if (index != KELO_GATT_INDEX_COMMAND_SERVICE) return 0;
    r->bleStatus = KCL_X_SERVICES_FOUND;
    return 1;
}

int kclXFoundCharacteristicOrDescriptor(int handle, int index) {
    KclNode *n = kclSHandleAt(handle);
    if (!n) {
        kclLogError("in kclXFoundCharacteristicOrDescriptor, bad handle %d", handle);
        return 0;
    }
    KclHandleRecord *r = &n->record;
    kclLogInfo("found attribute %d on handle %d", index, handle);
    r->found[index] = 1;
    if (r->bleStatus != KCL_X_FINDING_ATTRIBUTE) return 0;
    // The search ends only when every attribute ever searched for has been found. With two
    // searched and one found the result is 0 and the status stays at finding.
    for (int i = 0; i < KCL_ATTRIBUTE_COUNT; ++i)
        if (r->searched[i] && !r->found[i]) return 0;
    r->bleStatus = KCL_X_ATTRIBUTES_FOUND;
    return 1;
}

// Performs one step for the current status and returns; the next step waits for a later callback
// to change the status.
void kclXNextSetup(int handle, KclHandleRecord *r) {
    switch (r->bleStatus) {
    case KCL_X_SERVICES_FOUND:
        kclLogInfo("found services on handle %d", handle);
        subscribeEntity(handle, r, KSP_ATTRIBUTE_PLAIN, 1);
        break;
    case KCL_X_ATTRIBUTES_FOUND:
        // A waiting subscription goes before a waiting read. Its index is still set from the call
        // to subscribeEntity that began the search, and this second call now takes the found
        // branch.
        if (r->pendingSubscribe != KCL_NO_ATTRIBUTE)
            subscribeEntity(handle, r, r->pendingSubscribe, r->pendingSubscribeIndicate);
        else if (r->pendingRead != KCL_NO_ATTRIBUTE)
            readEntity(handle, r, r->pendingRead);
        break;
    case KCL_X_SUBSCRIBING: {
        const int index = r->pendingSubscribe;
        kclLogInfo("subscribed to attribute %d on handle %d", index, handle);
        // The range check keeps KCL_NO_ATTRIBUTE or another stray index from writing outside
        // subscribed.
        if (index >= 0 && index < KCL_ATTRIBUTE_COUNT) r->subscribed[index] = 1;
        r->pendingSubscribe = KCL_NO_ATTRIBUTE;
        // The first subscription of a connection finds the version unknown and sends the query
        // instead of the command's request. Later ones, such as the transfer stream, go straight
        // on to the command.
        if (r->kspVersionKnown) {
            postSubscriptionAction(handle, r);
        } else {
            const int built = Gen_KSP_Version_Req(r->packet);
            if (built != 0) {
                kclLogError("Gen_KSP_Version_Req returned %d", built);
                kclXFailure(handle, 0, 1);
            } else {
                writeCommand(handle, r, 0);
            }
        }
        break;
    }
    // Nothing to do here, since the values received on the transfer stream drive a running
    // transfer.
    case KCL_X_TRANSFERRING:
        break;
    default:
        kclLogInfo("in kclXNext, BLE status %u, taking no action", r->bleStatus);
        break;
    }
}

// Works in up to two passes. If the attribute is not yet found, it stores the index and the
// indicate choice and starts a search; kclXNextSetup then calls again with the stored values, and
// that pass subscribes. An index out of range changes nothing.
void subscribeEntity(int handle, KclHandleRecord *r, int index, int indicate) {
    if (index < 0 || index >= KCL_ATTRIBUTE_COUNT) return;
    if (r->found[index]) {
        kclLogInfo("subscribing to entity %d on handle %d", index, handle);
        r->bleStatus = KCL_X_SUBSCRIBING;
        // Kept so that the subscribing step in kclXNextSetup knows which attribute was
        // acknowledged.
        r->pendingSubscribe = index;
        if (indicate)
            kclSIndicate(handle, index);
        else
            kclSNotify(handle, index);
        return;
    }
    r->searched[index] = 1;
    r->pendingSubscribe = index;
    r->pendingSubscribeIndicate = indicate;
    r->bleStatus = KCL_X_FINDING_ATTRIBUTE;
    kclLogInfo("finding entity %d on handle %d", index, handle);
    uint8_t uuid[KELO_GATT_UUID_RECORD_SIZE];
    const uint16_t id = kclAttributeTable[index].short_id;
    makeAttributeUuid(static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id & 0xFF), uuid);
    kclSFindAttributes(handle, uuid, 1);
}

// Follows the same two passes as subscribeEntity, with pendingRead holding the index during the
// search. The waiting status set before the read is what kclXReceiveFirmwareVersion later demands.
void readEntity(int handle, KclHandleRecord *r, int index) {
    if (index < 0 || index >= KCL_ATTRIBUTE_COUNT) return;
    if (r->found[index]) {
        kclLogInfo("reading entity %d", index);
        r->bleStatus = KCL_X_WAITING;
        kclSRead(handle, index);
        return;
    }
    r->searched[index] = 1;
    r->pendingRead = index;
    r->bleStatus = KCL_X_FINDING_ATTRIBUTE;
    kclLogInfo("finding entity %d", index);
    uint8_t uuid[KELO_GATT_UUID_RECORD_SIZE];
    const uint16_t id = kclAttributeTable[index].short_id;
    makeAttributeUuid(static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id & 0xFF), uuid);
    kclSFindAttributes(handle, uuid, 1);
}

// Rebuilds the command's intent from the expected event, as no action code is passed along. An
// ordinary expected event takes precedence over an expected aad event.
void postSubscriptionAction(int handle, KclHandleRecord *r) {
    if (r->expectingAadEvent && !r->expectingEvent) {
        switch (r->expectedAadEvent) {
        case KCL_AAD_FIRMWARE_UPDATED:
            kclLogInfo("starting BLE image after subscribing");
            startFirmwareImage(handle, r, 0);
            return;
        case KCL_AAD_UPLOADED:
            kclLogInfo("starting upload after subscribing");
            startUpload(handle, r);
            return;
        case KCL_AAD_DOWNLOADED:
            kclLogInfo("starting download after subscribing");
            startDownload(handle, r);
            return;
        default:
            kclLogError("bad expected aad callback %u in post subscription action", r->expectedAadEvent);
            return;
        }
    }
    if (!r->expectingEvent) {
        kclLogError("no expected callback in post subscription action");
        return;
    }
    int built = 0;
    switch (r->expectedEvent) {
    case KCL_EVENT_AGREEMENT:
        startAgreement(handle, r);
        return;
    case KCL_EVENT_VALIDATION:
        // An already validated connection answers at once with the stored id, without running the
        // validation exchange again.
        if (r->validated) {
            KclEvent event;
            std::memset(&event, 0, sizeof event);
            event.type = KCL_EVENT_VALIDATION;
            std::memcpy(event.validation.provisionId, r->validatedId, sizeof event.validation.provisionId);
            completeWithEvent(handle, r, &event);
            return;
        }
        startValidation(handle, r);
        return;
    case KCL_EVENT_ECG_START:
    case KCL_EVENT_ACCEL_START:
    case KCL_EVENT_GYRO_START:
    case KCL_EVENT_GESTURE_START: {
        const uint8_t on = 1;
        // A non-zero result leaves the switch and reaches the shared failure at the end of the
        // function.
        built = r->expectedEvent == KCL_EVENT_ECG_START     ? Gen_KSP_Ecg_Stream_Req(r->packet, &on)
                : r->expectedEvent == KCL_EVENT_ACCEL_START ? Gen_KSP_Accel_Stream_Req(r->packet, &on)
                : r->expectedEvent == KCL_EVENT_GYRO_START  ? Gen_KSP_Gyro_Stream_Req(r->packet, &on)
                                                            : Gen_KSP_Gesture_Stream_Req(r->packet, &on);
        if (built == 0) {
            writeCommand(handle, r, 1);
            return;
        }
        break;
    }
    case KCL_EVENT_NONCE:
        built = Gen_KSP_Generate_Nonce_Req(r->packet);
        if (built == 0) {
            writeCommand(handle, r, 0);
            return;
        }
        kclLogError("Gen_KSP_Generate_Nonce_Req returned %d", built);
        kclXFailure(handle, 0, 1);
        return;
    case KCL_EVENT_FIRMWARE_VERSION:
        readEntity(handle, r, KELO_GATT_INDEX_FIRMWARE_VERSION);
        return;
    default:
        kclLogError("bad expected callback %u in post subscription action", r->expectedEvent);
        return;
    }
    kclLogError("cerial serialize returned %d", built);
    kclXFailure(handle, 0, 1);
}

void kclXReceiveFirmwareVersion(int handle, KclHandleRecord *r, const uint8_t *data, size_t length) {
    // Only a read that the pending command asked for completes it.
    if (r->bleStatus != KCL_X_WAITING || !r->expectingEvent || r->expectedEvent != KCL_EVENT_FIRMWARE_VERSION) {
        kclLogInfo("ignoring received firmware version");
        return;
    }
    KclEvent event;
    // Zeroing first means a version shorter than the field is followed by zeros; a longer one is
    // cut to the field size below.
    std::memset(&event, 0, sizeof event);
    event.type = KCL_EVENT_FIRMWARE_VERSION;
    size_t n = length;
    if (length < sizeof event.firmwareVersion.version) {
        kclLogInfo("firmware version size smaller than expected");
    } else if (length > sizeof event.firmwareVersion.version) {
        kclLogInfo("firmware version size larger than expected");
        n = sizeof event.firmwareVersion.version;
    }
    // Skips the copy for an empty value, whose data pointer may not be usable.
    if (n) std::memcpy(event.firmwareVersion.version, data, n);
    completeWithEvent(handle, r, &event);
}

}  // extern "C"
