// The transfer state machine under arbitrary traffic: firmware, upload and download in any phase,
// fed values on the transfer stream, the start, commit, cancel and error replies, write
// acknowledgements, sensor blocks and cancellations. Runs on one handle record without a bridge;
// whatever the library would send goes to the transport's backlog, dropped after every input.
//
// Input: byte 0 selects the transfer and its phase, byte 1 the progress steps; then records of
// [kind][length][bytes]: kind 0 a transfer-stream value, 1 a reply packet (opcode = its first
// byte, handled as if opened), 2 a write acknowledgement, 3 a sensor block, 4 a cancelled command.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kcl_fuzz_support.h"

namespace {

const uint8_t kReplies[] = {13, 15, 75, 77, 79, 81, KSP_OP_ERROR_RESP, 31, 33};
const int kSensors[] = {KELO_GATT_INDEX_ECG_STREAM, KELO_GATT_INDEX_ACCELEROMETER, KELO_GATT_INDEX_GYROSCOPE,
                        KELO_GATT_INDEX_GESTURE_STREAM};

// Downloaded buffers belong to the receiver of their event.
void freeDownloads(KclAadEvent *event, void *) {
    if (event->type == KCL_AAD_DOWNLOADED) std::free(event->downloaded.data);
}

void setUpOnce() {
    static bool done = false;
    if (done) return;
    done = true;
    kcl_fuzz::initLibrary();
    callbacksInit(1);
    kclAddAadBehavior(freeDownloads, nullptr, KCL_AAD_DOWNLOADED, -1);
}

uint8_t *copyOf(const std::vector<uint8_t> &bytes) {
    uint8_t *p = new uint8_t[bytes.size()];
    std::memcpy(p, bytes.data(), bytes.size());
    return p;
}

void prepare(KclHandleRecord &r, uint8_t mode, uint8_t steps) {
    r.bleStatus = KCL_X_WAITING;
    r.kspVersion = (mode & 0x40) ? KSP_VERSION_2 : KSP_VERSION_0;
    r.kspVersionKnown = 1;
    r.connected = 1;
    r.validated = 1;
    r.ecgOn = r.accelOn = r.gyroOn = r.gestureOn = (mode >> 7) & 1;
    for (int i = 0; i < KCL_ATTRIBUTE_COUNT; ++i) r.found[i] = 1;
    r.subscribed[1] = r.subscribed[4] = 1;
    r.subscribed[6] = (mode >> 5) & 1;
    std::memset(&r.sessionKeys, 0x11, sizeof r.sessionKeys);
    r.progressSteps = steps & 7;
    const uint32_t size = 1 + ((mode >> 2) & 7) * 37;
    switch (mode & 3) {
    case 0: {  // firmware, image 0 or 1 in flight
        r.images[0] = KclImage{copyOf(std::vector<uint8_t>(size, 0xA0)), size, 1};
        r.images[1] = KclImage{copyOf(std::vector<uint8_t>(size / 2 + 1, 0xB0)), size / 2 + 1, 2};
        const int image = (mode >> 4) & 1;
        r.transferData = r.images[image].data;
        r.transferSize = r.images[image].size;
        expectAadEvent(&r, KCL_AAD_FIRMWARE_UPDATED);
        r.pendingRequest = 12;
        break;
    }
    case 1: {  // upload
        const uint32_t padded = (size + 15) / 16 * 16;
        r.transferData = static_cast<uint8_t *>(std::calloc(padded, 1));
        r.transferSize = padded;
        r.uploadLength = size;
        expectAadEvent(&r, KCL_AAD_UPLOADED);
        r.pendingRequest = 74;
        break;
    }
    case 2:  // download, started or not
        r.transferData = static_cast<uint8_t *>(std::calloc((size + 15) / 16 * 16 + 32, 1));
        r.transferSize = size;
        r.downloading = 1;
        r.downloadStarted = (mode >> 4) & 1;
        expectAadEvent(&r, KCL_AAD_DOWNLOADED);
        r.pendingRequest = 80;
        break;
    default:  // nothing running
        break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    setUpOnce();
    platformMutexLock(kclApiMutex);
    KclNode *node = kcl_fuzz::newBandNode();
    prepare(node->record, data[0], data[1]);
    KclNode *added = kclSAddHandle(node);
    // The list holds its own copy of the record; the original's buffers now belong to it.
    std::memset(node, 0, sizeof *node);
    delete node;
    if (!added) {
        platformMutexUnlock(kclApiMutex);
        return 0;
    }

    size_t at = 2;
    while (at + 2 <= size) {
        const uint8_t kind = data[at] % 5;
        const size_t n = data[at + 1] <= size - at - 2 ? data[at + 1] : size - at - 2;
        std::vector<uint8_t> bytes(data + at + 2, data + at + 2 + n);
        at += 2 + n;
        KclNode *live = kclSHandleAt(0);
        if (!live) break;
        KclHandleRecord &r = live->record;
        switch (kind) {
        case 0:
            kclXReceive(0, KELO_GATT_INDEX_TRANSFER_STREAM, bytes.data(), bytes.size());
            break;
        case 1: {
            uint8_t packet[KSP_PACKET_BUFFER_SIZE] = {};
            const uint8_t op = bytes.empty() ? 13 : kReplies[bytes[0] % sizeof kReplies];
            const size_t copied = bytes.size() > 1 ? std::min(bytes.size() - 1, sizeof packet - 4) : 0;
            if (copied) std::memcpy(packet + 4, bytes.data() + 1, copied);
            const KspLayout *layout = kspFindResponse(op);
            packet[0] = layout ? layout->length : 4;
            packet[2] = op;
            int h = 0;
            processPacket(packet, sizeof packet, 1, kclResponseHandlers(), &h, nullptr);
            break;
        }
        case 2:
            kclXNext(0);
            break;
        case 3:
            kclXReceive(0, kSensors[n % 4], bytes.data(), bytes.size());
            break;
        default:
            cancelCommand(&r);
            break;
        }
    }
    dispatchEvents();
    // Frees the handle list, its buffers and timers, and whatever was queued for the bridge.
    kclSFinish();
    dispatchEvents();
    kclTestAdvanceMonotonic(0);
    platformMutexUnlock(kclApiMutex);
    return 0;
}
