// Advertisements: the manufacturer data of a band turned into the scan events DISCOVERY, FIND (with
// its aad twin) and DETECTION, and the seen times that the recently-seen preconditions test. Runs
// on the pump thread with the API mutex held.
#include <cstring>

#include "kcl_internal.h"
#include "kcl_log.h"
#include "kelo_advertising.h"
#include "tsl_band.h"
#include "tsl_hash.h"

namespace {

bool acceptedCompany(const uint8_t *data) {
    const unsigned id = static_cast<unsigned>(data[0]) | static_cast<unsigned>(data[1]) << 8;
    if (id == KELO_COMPANY_ID_MAKER || id == KELO_COMPANY_ID_BABE) return true;
    int kind = 0;
    kclSAttachedTo(&kind);
    return kind == 2;
}

bool allZero(const uint8_t *bytes, size_t length) {
    uint8_t any = 0;
    for (size_t i = 0; i < length; ++i) any |= bytes[i];
    return any == 0;
}

void logOnce(int which, const char *line) {
    int *flag = kclXLoggedOnce(which);
    if (flag && !*flag) {
        *flag = 1;
        kclLogInfo("%s", line);
    }
}

}  // namespace

extern "C" {

void parseAdvertisement(const uint8_t *data, uint8_t length, uint8_t *manufacturerData, uint8_t *manufacturerLength) {
    kclLogVerbose(KCL_TAG_ADV_SANITY, "in kclX parseAdvertisement");
    *manufacturerLength = 0;
    if (!data) return;
    unsigned offset = 0;
    while (offset + 1 < length) {
        const unsigned structure = data[offset];
        // A zero length byte is an empty structure (no type byte of its own).
        if (structure >= 1 && data[offset + 1] == 0xFF) {
            unsigned n = structure - 1;
            const unsigned available = length - offset - 2;
            if (n > available) n = available;
            if (n) std::memcpy(manufacturerData, data + offset + 2, n);
            *manufacturerLength = static_cast<uint8_t>(n);
        }
        offset += structure + 1;
    }
}

void parseManufacturerData(int handle, KclHandleRecord *r, int rssi, const uint8_t *data, unsigned length,
                           KclEvent *event, KclAadEvent *aadEvent) {
    logOnce(0, "adv");
    int lastType = 0;
    std::memset(event, 0, sizeof *event);
    if (aadEvent) std::memset(aadEvent, 0, sizeof *aadEvent);
    char hex[KCL_MANUFACTURER_DATA_MAX * 3 + 1];
    if (length < 3) {
        kclLogVerbose(KCL_TAG_ADV, "handle? %d manu data too small: %s", handle,
                      kclHexString(data, length, hex, sizeof hex));
        return;
    }
    if (length == KELO_ADV_OLD_LENGTH) {
        kclLogVerbose(KCL_TAG_ADV, "handle? %d manu data old: %s", handle, kclHexString(data, length, hex, sizeof hex));
        return;
    }
    if (!acceptedCompany(data)) {
        kclLogVerbose(KCL_TAG_ADV, "handle? %d wrong manu ID: %s", handle, kclHexString(data, 2, hex, sizeof hex));
        return;
    }
    const uint8_t flags = data[KELO_ADV_FLAGS_OFFSET];
    if (kclLogTagLevel(KCL_TAG_ADV) != 0) {
        kclLogVerbose(KCL_TAG_ADV, "handle? %d manu: %x %x - %x", handle, data[0], data[1], flags);
        for (unsigned at = KELO_ADV_TAGS_OFFSET; at < length; at += KELO_ADV_TAG_SIZE) {
            const unsigned n = length - at < KELO_ADV_TAG_SIZE ? length - at : KELO_ADV_TAG_SIZE;
            kclLogVerbose(KCL_TAG_ADV, "slot %s", kclHexString(data + at, n, hex, sizeof hex));
        }
    }
    const int enrolled = (flags & KELO_ADV_FLAG_ENROLLED) ? 1 : 0;
    const int b1 = (flags & KELO_ADV_FLAG_B1) ? 1 : 0;
    const int b2 = (flags & KELO_ADV_FLAG_B2) ? 1 : 0;
    const int connectable = b1 && !b2;
    // The tags rotate with the minute of the time of day; a seen time is an age.
    const int64_t wallNow = kclXWallSeconds();
    const int64_t now = kclXMonotonicSeconds();

    if (kclXDiscovering() && b2 && enrolled == kclXDiscoverySelector()) {
        r->discoveredAt = now;
        KclEvent e;
        std::memset(&e, 0, sizeof e);
        e.type = KCL_EVENT_DISCOVERY;
        e.discovery = KclDiscoveryData{handle, rssi, b1, enrolled, b2};
        *event = e;
        lastType = KCL_EVENT_DISCOVERY;
        queueEvent(&e);
        kclLogVerbose(KCL_TAG_ADV, "%s", kclXDiscoverySelector() == 1 ? "enrolled discovery" : "unenrolled discovery");
        logOnce(1, "discovery");
    }

    // Only the tags the advertisement carries take part, whole ones, at most three.
    size_t tagBytes = length - KELO_ADV_TAGS_OFFSET;
    if (tagBytes > KELO_ADV_TAGS_CHECKED) tagBytes = KELO_ADV_TAGS_CHECKED;
    tagBytes -= tagBytes % KELO_ADV_TAG_SIZE;
    unsigned count = 0;
    const kclFindTarget *targets = kclXFindTargets(&count);
    for (unsigned i = 0; targets && i < count; ++i) {
        const kclFindTarget &target = targets[i];
        const int by = kclXTargetMatchedBy(&target);
        int strong = 0;
        if ((by & KCL_MATCH_BY_TAG) && tagBytes > 0 &&
            tsl_check_advertisement_tag_at(target.provisionKey, data, flags, wallNow, data + KELO_ADV_TAGS_OFFSET,
                                           tagBytes) == 0)
            strong = 1;
        if ((by & KCL_MATCH_BY_ADDRESS) && std::memcmp(r->address, target.address, sizeof r->address) == 0) {
            kclLogVerbose(KCL_TAG_ADV, "%s", strong ? "strong find" : "weak find");
        } else if (strong) {
            kclLogVerbose(KCL_TAG_ADV, "strange find");
        } else {
            continue;
        }
        r->foundAt = now;
        // A command under way keeps the provision it started with; the find still names the target
        // that matched, never the one being validated: another target's tag proves nothing of it.
        if (r->targetRefreshAllowed) std::memcpy(&r->target, &target, sizeof r->target);
        KclFindData find;
        std::memset(&find, 0, sizeof find);
        find.handle = handle;
        find.rssi = rssi;
        find.b1 = b1;
        find.enrolled = enrolled;
        find.b2 = b2;
        find.connectable = connectable;
        std::memcpy(find.provisionId, target.provisionId, sizeof find.provisionId);
        find.strong = strong;
        find.authenticated = enrolled;
        KclEvent e;
        std::memset(&e, 0, sizeof e);
        e.type = KCL_EVENT_FIND;
        e.find = find;
        *event = e;
        lastType = KCL_EVENT_FIND;
        queueEvent(&e);
        KclAadEvent a;
        std::memset(&a, 0, sizeof a);
        a.type = KCL_AAD_FIND;
        a.find.find = find;
        a.find.enrolled = enrolled;
        if (aadEvent) *aadEvent = a;
        queueAadEvent(&a);
        logOnce(2, "find");
    }

    if (kclXDetecting()) {
        kclLogVerbose(KCL_TAG_ADV, "detection");
        r->detectedAt = now;
        KclEvent e;
        std::memset(&e, 0, sizeof e);
        e.type = KCL_EVENT_DETECTION;
        e.detection = KclDetectionData{handle, rssi, b1, enrolled, b2, connectable, enrolled, enrolled};
        *event = e;
        lastType = KCL_EVENT_DETECTION;
        queueEvent(&e);
        logOnce(3, "detection");
    }
    event->type = lastType;
}

int kclXAdvertisement(int handle, KclHandleRecord *record, int rssi, const uint8_t *data, size_t length) {
    uint8_t manufacturer[KCL_MANUFACTURER_DATA_MAX];
    uint8_t manufacturerLength = 0;
    parseAdvertisement(data, static_cast<uint8_t>(length > 255 ? 255 : length), manufacturer, &manufacturerLength);
    KclEvent event;
    KclAadEvent aad;
    parseManufacturerData(handle, record, rssi, manufacturer, manufacturerLength, &event, &aad);
    const int produced = event.type != 0;
    tsl_secure_zero(&event, sizeof event);
    return produced;
}

int kclXTargetMatchedBy(const kclFindTarget *target) {
    // A find reports the target's provision id: without one it would name no provision.
    if (!target || allZero(target->provisionId, sizeof target->provisionId)) return 0;
    int by = 0;
    // The zero key is no secret: every band without a provision tags under it.
    if (!allZero(target->provisionKey, sizeof target->provisionKey)) by |= KCL_MATCH_BY_TAG;
    // Nor is the zero address any band's.
    if (!allZero(target->address, sizeof target->address)) by |= KCL_MATCH_BY_ADDRESS;
    return by;
}

void logFindTarget(const char *label, const kclFindTarget *target) {
    if (kclLogTagLevel(KCL_TAG_PROVISION) == 0 || !target) return;
    char id[16 * 3 + 1], address[32 * 3 + 1];
    kclLogVerbose(KCL_TAG_PROVISION, "%s\nid     : %s\nkey    : %s\naddress: %s", label,
                  kclHexString(target->provisionId, 16, id, sizeof id), "(KCL_DEBUG_STREAM not enabled)",
                  kclHexString(target->address, 32, address, sizeof address));
}

}  // extern "C"
