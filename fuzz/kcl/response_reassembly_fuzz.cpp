// Arbitrary values arriving on a band's command channels: the write acknowledgement, chunk
// reassembly, the size checks and opening of the encrypted channel, the response check against the
// request in flight and the handlers behind it. Runs on one handle record without a bridge; whatever
// the handlers would send goes to the transport's backlog, which is dropped after every input.
//
// Input: byte 0 selects the starting status, the channel of later chunks, the KSP version and the
// expected event; byte 1 is the opcode of the request in flight; then records of [length][bytes],
// where length 0xFF stands for a write acknowledgement. With the top bit of byte 0 set, the records
// are whole gobs from the bridge instead, handled as the pump hands them over.
#include <cstdint>
#include <cstring>

#include "kcl_fuzz_support.h"

namespace {

const int kExpected[] = {0, KCL_EVENT_NONCE, KCL_EVENT_FIRMWARE_VERSION, KCL_EVENT_PRG, KCL_EVENT_VK,
                         KCL_EVENT_SIG, KCL_EVENT_NOTIFIED, KCL_EVENT_VALIDATION};

// Every advertisement with data makes (or refreshes) a band, so that later gobs find it.
int everyBand(int, KclHandleRecord *record, int, const uint8_t *, size_t length) {
    if (length == 0) return 0;
    record->discoveredAt = record->foundAt = 1;
    return 1;
}

void setUpOnce() {
    static bool done = false;
    if (done) return;
    done = true;
    kcl_fuzz::initLibrary();
    kclSSetAdvertisementParser(everyBand);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    setUpOnce();
    platformMutexLock(kclApiMutex);

    KclNode *node = kcl_fuzz::newBandNode();
    const uint8_t mode = data[0];
    KclHandleRecord &r = node->record;
    r.bleStatus = (mode & 1) ? KCL_X_WRITING : KCL_X_WAITING;
    r.kspVersion = (mode & 4) ? KSP_VERSION_2 : KSP_VERSION_0;
    r.kspVersionKnown = 1;
    r.connected = 1;
    r.validated = 1;
    r.found[1] = r.found[2] = r.found[4] = 1;
    r.subscribed[1] = r.subscribed[4] = 1;
    const int expected = kExpected[(mode >> 3) & 7];
    if (expected) expectEvent(&r, expected);
    r.pendingRequest = data[1];
    std::memset(&r.sessionKeys, 0x11, sizeof r.sessionKeys);
    const int attribute = (mode & 2) ? KSP_ATTRIBUTE_ENCRYPTED : KSP_ATTRIBUTE_PLAIN;
    KclNode *added = kclSAddHandle(node);
    clearHandleSecrets(&node->record);
    delete node;
    if (!added) {
        platformMutexUnlock(kclApiMutex);
        return 0;
    }

    size_t at = 2;
    const bool gobs = (mode & 0x80) != 0;
    while (at < size) {
        if (gobs) {
            const size_t n = data[at] <= size - at - 1 ? data[at] : size - at - 1;
            ++at;
            uint8_t *gob = new uint8_t[n ? n : 1];
            std::memcpy(gob, data + at, n);
            at += n;
            kclSDeliverGob(gob, n);
            delete[] gob;
            continue;
        }
        const uint8_t length = data[at++];
        if (length == 0xFF) {
            kclXNext(0);
            continue;
        }
        const size_t n = length <= size - at ? length : size - at;
        // Exactly the bytes of this value, so that a read past it is caught.
        uint8_t *value = new uint8_t[n ? n : 1];
        std::memcpy(value, data + at, n);
        at += n;
        const int channel = (length & 0x80) ? KELO_GATT_INDEX_FIRMWARE_VERSION : attribute;
        kclXReceive(0, channel, value, n);
        delete[] value;
    }
    // Frees the handle list and whatever the handlers queued for the bridge.
    kclSFinish();
    platformMutexUnlock(kclApiMutex);
    return 0;
}
