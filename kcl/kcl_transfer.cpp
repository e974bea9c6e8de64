// Sensor-stream blocks and the bulk transfers over the transfer-stream characteristic: a firmware
// update of two images, a data upload and a data download, with their progress reports and the
// watchdog that ends a transfer that stopped moving. Runs with the API mutex held (entry points,
// pump thread, watchdog ticks).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "kcl_internal.h"
#include "kcl_log.h"
#include "tsl_hash.h"
#include "tsl_session.h"

namespace {

// Decodes encrypted sensor blocks into events and runs the three bulk transfers. An entry point
// checks its arguments, copies or allocates the buffer, fills the record and calls perform;
// startTransferAction then subscribes to the transfer stream if needed before the matching start
// request is sent. For firmware and uploads the start response releases the first batch, each
// value received on the stream releases the next, and a commit follows the last. Downloads collect
// bytes until data and tag are complete, then check the tag before handing the buffer over. The
// three share transferData, transferSize and transferred, so one record carries one transfer at a
// time.
constexpr unsigned kBlockData = 19;
constexpr size_t kHexLimit = 64;
// Seven blocks of one header byte and 19 data bytes make a full write of 140 bytes.
constexpr unsigned kBlocksPerWrite = 7;
constexpr int kValidatedChannel = KCL_PRE_VALIDATED | KCL_PRE_CONNECTED | KCL_PRE_CHANNEL_FREE;

// Rounds up to a multiple of 16: 17 gives 32, while 16 stays 16. The 64-bit type keeps the added
// 15 from wrapping for sizes near the 32-bit limit.
uint64_t padded16(uint64_t n) { return (n + 15) / 16 * 16; }

// Bytes a download brings: the data padded to whole blocks, then the stream tag.
uint64_t downloadExpected(const KclHandleRecord *r) { return padded16(r->transferSize) + TSL_STREAM_TAG_SIZE; }

// A firmware transfer is recognised by transferData pointing at one of the two images, not by a
// flag. The null test comes first because an idle record with null images would otherwise compare
// equal.
bool isFirmware(const KclHandleRecord *r) {
    return r->transferData && (r->transferData == r->images[0].data || r->transferData == r->images[1].data);
}

// Reads three big-endian bytes and copies bit 23 into the top byte. FF FF FE becomes 0x00FFFFFE,
// then 0xFFFFFFFE, which is -2.
int32_t signed24(const uint8_t *p) {
    uint32_t v = static_cast<uint32_t>(p[0]) << 16 | static_cast<uint32_t>(p[1]) << 8 | p[2];
    if (v & 0x800000u) v |= 0xFF000000u;
    return static_cast<int32_t>(v);
}

// Big-endian as well: FF FE gives -2.
int16_t signed16(const uint8_t *p) { return static_cast<int16_t>(static_cast<uint16_t>(p[0] << 8 | p[1])); }

KclHandleRecord *recordOf(const int *handle) {
    KclNode *n = kclSGetHandle(*handle, "response handler");
    return n ? &n->record : nullptr;
}

// The handle number travels in the pointer argument, so the record is looked up afresh under the
// mutex on each tick and a handle that has gone is simply skipped. If the lock is not obtained,
// the tick ends without touching anything or unlocking.
void transferTick(void *data) {
    const int handle = static_cast<int>(reinterpret_cast<intptr_t>(data));
    if (platformTimerLock(kclApiMutex, "transferTick") != 0) return;
    KclNode *n = kclSHandleAt(handle);
    KclHandleRecord *r = n ? &n->record : nullptr;
    if (r && r->transferTimer && kclXMonotonicMs() >= r->transferDeadline) {
        kclLogInfo("transfer timed out, disconnecting");
        KclTimer *own = r->transferTimer;
        // The record lets go of the timer before the disconnect runs, so code reached from there
        // finds no timer left to deal with. This callback is running on that same timer.
        r->transferTimer = nullptr;
        platformTimerAbandon(own);
        performBleDisconnect(handle, 0, "performBleDisconnect from transferTick");
    }
    platformMutexUnlockTagged(kclApiMutex, "transferTick");
}

// The watchdog runs from the moment a transfer is accepted (a subscription the band never
// acknowledges ends like a stalled transfer) and every start gives the transfer its first deadline
// again; the ticking timer is made once per command.
void armWatchdog(int handle, KclHandleRecord *r) {
    r->transferDeadline = kclXMonotonicMs() + KCL_TRANSFER_START_DEADLINE_MS;
    // An existing timer is kept and only its deadline moves, so the second firmware image does not
    // create another one.
    if (r->transferTimer) return;
    r->transferTimer = platformTimerCreate(transferTick, reinterpret_cast<void *>(static_cast<intptr_t>(handle)),
                                           KCL_TRANSFER_TICK_MS, 0);
    if (!r->transferTimer) kclLogError("failed to create timer");
}

// Queues at most one event per call, and only when the fraction done has passed progressReported /
// progressSteps. With 4 steps the first event comes with the first bytes, the next ones after
// passing 0.25, 0.5 and 0.75; then the threshold is 1.0 and no more follow.
void reportTransferProgress(int handle, KclHandleRecord *r) {
    // The deadline moves before the early returns, so a transfer without progress reports still
    // keeps its watchdog satisfied.
    r->transferDeadline = kclXMonotonicMs() + KCL_TRANSFER_PROGRESS_DEADLINE_MS;
    if (r->progressSteps == 0) return;
    const double reached = static_cast<double>(r->progressReported) / r->progressSteps;
    KclAadEvent event;
    std::memset(&event, 0, sizeof event);
    if (isFirmware(r)) {
        const bool first = r->transferData == r->images[0].data;
        // Both images count as one whole here. With images of 100 and 300 bytes, 38 bytes into the
        // second is 138 of 400, or 0.345, though bytesSent in the event is 38, counted within the
        // current image.
        const double done = first ? r->transferred : static_cast<double>(r->images[0].size) + r->transferred;
        const double total = static_cast<double>(r->images[0].size) + r->images[1].size;
        if (total <= 0 || done / total <= reached) return;
        event.type = KCL_AAD_FIRMWARE_PROGRESS;
        event.firmwareProgress.handle = handle;
        event.firmwareProgress.firstImage = first ? 1 : 0;
        event.firmwareProgress.bytesSent = static_cast<int32_t>(r->transferred);
    } else {
        // A download counts against padded data plus tag, because transferred includes those
        // bytes; for an upload transferSize is already the padded size.
        const double total = r->downloading ? static_cast<double>(downloadExpected(r)) : r->transferSize;
        const double fraction = total > 0 ? r->transferred / total : 1.0;
        if (fraction <= reached) return;
        event.type = KCL_AAD_TRANSFER_PROGRESS;
        event.transferProgress.handle = handle;
        event.transferProgress.fraction = static_cast<float>(fraction);
    }
    r->progressReported++;
    queueAadEvent(&event);
}

// Up to seven blocks in one write; the block with the last byte carries bit 7 and ends the batch.
void sendTransferBlocks(int handle, KclHandleRecord *r) {
    r->bleStatus = KCL_X_TRANSFERRING;
    uint8_t out[kBlocksPerWrite * (1 + kBlockData)];
    size_t used = 0;
    for (unsigned k = 0; k < kBlocksPerWrite && r->transferred < r->transferSize; ++k) {
        const uint32_t left = r->transferSize - r->transferred;
        const uint32_t n = left < kBlockData ? left : kBlockData;
        const bool last = n == left;
        out[used] = static_cast<uint8_t>((r->blockSequence & 0x7F) | (last ? 0x80 : 0));
        r->blockSequence++;
        std::memcpy(out + used + 1, r->transferData + r->transferred, n);
        used += 1 + n;
        r->transferred += n;
        if (last) break;
    }
    kclSWrite(handle, KELO_GATT_INDEX_TRANSFER_STREAM, out, used, 0);
    tsl_secure_zero(out, sizeof out);
    reportTransferProgress(handle, r);
}

// Called both when the last bytes arrive and when the start response arrives, since either may
// come last. It does nothing until the response has been seen and all expected bytes are in, so
// the order does not matter.
void finishDownload(int handle, KclHandleRecord *r) {
    const uint64_t expected = downloadExpected(r);
    if (!r->downloadStarted || !r->transferData || r->transferred < expected) return;
    const size_t data = static_cast<size_t>(padded16(r->transferSize));
    tsl_stream stream;
    tsl_stream_init(&stream, &r->sessionKeys);
    // Decrypts in place, block by block, over the padded length. The tag sits directly behind that
    // data, and the event is built only if it matches.
    for (size_t at = 0; at < data; at += 16) tsl_stream_decrypt(&stream, r->transferData + at, 16);
    const tsl_result checked = tsl_stream_finalize_check_mac(&stream, r->transferData + data);
    tsl_secure_zero(&stream, sizeof stream);
    if (checked != 0) {
        kclLogError("tsl_stream_finalize_check_mac failed with error %d", static_cast<int>(checked));
        kclXFailure(handle, 0, 0);
        return;
    }
    KclAadEvent event;
    std::memset(&event, 0, sizeof event);
    event.type = KCL_AAD_DOWNLOADED;
    event.downloaded.data = r->transferData;
    // The requested size is reported, not the padded one, so the receiver does not count padding
    // as data.
    event.downloaded.size = r->transferSize;
    // The buffer now belongs to the event (the events layer frees it if no behaviour receives it).
    r->transferData = nullptr;
    completeWithAadEvent(handle, r, &event);
}

// Copies no more than the space left, so surplus bytes in the last value are dropped and the
// buffer cannot overrun. For 20 requested bytes that space is 32 bytes plus the tag.
void receiveDownload(int handle, KclHandleRecord *r, const uint8_t *data, size_t length) {
    const uint64_t expected = downloadExpected(r);
    if (!r->transferData || r->transferred >= expected) {
        kclLogInfo("ignoring value received from transfer stream, handle: %d, BLE status: %u", handle, r->bleStatus);
        return;
    }
    const uint64_t remainder = expected - r->transferred;
    const size_t take = length < remainder ? length : static_cast<size_t>(remainder);
    if (take) std::memcpy(r->transferData + r->transferred, data, take);
    r->transferred += static_cast<uint32_t>(take);
    const bool complete = length >= remainder;
    reportTransferProgress(handle, r);
    if (complete) finishDownload(handle, r);
}

void failSerialize(int handle, int built) {
    kclLogError("cerial serialize returned %d", built);
    kclXFailure(handle, 0, 1);
}

// Entry check of a transfer before it touches the record: a refused transfer leaves a running one
// alone. On refusal the API mutex is released.
bool admitTransfer(int handle, KclHandleRecord *r, const char *caller) {
    if (kclXCheckPreconditions(handle, r, kValidatedChannel, caller)) return true;
    platformMutexUnlockTagged(kclApiMutex, caller);
    return false;
}

// Logs, records a bad-value error and releases the mutex, so a caller can return its result
// directly. It must not be used after the mutex has been given up.
bool refuse(const char *caller, const char *why, int handle) {
    kclLogError("%s refused on handle %d: %s", caller, handle, why);
    kclXSetPendingError(KCL_ERROR_BAD_VALUE);
    platformMutexUnlockTagged(kclApiMutex, caller);
    return false;
}

}  // namespace

extern "C" {

// Each value must be exactly one 16-byte cipher block; another length fails the connection's
// command, while a block that does not decrypt is only logged and dropped. A block for a stream
// that is not switched on produces no event.
void kclXReceiveStreamBlock(int handle, KclHandleRecord *r, int attributeIndex, const uint8_t *data, size_t length) {
    if (length != 16) {
        kclLogError("bad packet size in %s on handle %d -- expected %d but got %d", "stream block", handle, 16,
                    static_cast<int>(length));
        kclXFailure(handle, KCL_ERROR_MISMATCH, 1);
        return;
    }
    uint8_t block[16];
    if (tsl_decrypt_stream_block(r->streamBlockKey, data, block) != 0) {
        kclLogError("failed to decrypt stream");
        return;
    }
    KclEvent event;
    std::memset(&event, 0, sizeof event);
    switch (attributeIndex) {
    case KELO_GATT_INDEX_ECG_STREAM:
        if (!r->ecgOn) break;
        event.type = KCL_EVENT_ECG;
        event.ecg.handle = handle;
        // Five samples of three bytes use bytes 0 to 14; byte 15 is not read.
        for (int i = 0; i < 5; ++i) event.ecg.samples[i] = signed24(block + 3 * i);
        queueEvent(&event);
        break;
    case KELO_GATT_INDEX_ACCELEROMETER:
    case KELO_GATT_INDEX_GYROSCOPE: {
        const bool accel = attributeIndex == KELO_GATT_INDEX_ACCELEROMETER;
        if (!(accel ? r->accelOn : r->gyroOn)) break;
        // One block holds two samples of three 16-bit axes, at offsets 0 and 6, and each becomes
        // its own event in that order. Gyroscope samples are also written through event.accel, so
        // a change to that struct affects both event types.
        for (int sample = 0; sample < 2; ++sample) {
            std::memset(&event, 0, sizeof event);
            event.type = accel ? KCL_EVENT_ACCEL : KCL_EVENT_GYRO;
            event.accel.handle = handle;
            event.accel.x = signed16(block + 6 * sample);
            event.accel.y = signed16(block + 6 * sample + 2);
            event.accel.z = signed16(block + 6 * sample + 4);
            queueEvent(&event);
        }
        break;
    }
    case KELO_GATT_INDEX_GESTURE_STREAM:
        if (!r->gestureOn) break;
        event.type = KCL_EVENT_GESTURE;
        event.gesture.handle = handle;
        // Only the first byte of the block is used.
        event.gesture.gesture = block[0];
        queueEvent(&event);
        break;
    default:
        break;
    }
    tsl_secure_zero(block, sizeof block);
}

void kclXReceiveTransferValue(int handle, KclHandleRecord *r, const uint8_t *data, size_t length) {
    if (kclLogTagLevel(KCL_TAG_SANITY) != 0) {
        char hex[kHexLimit * 3 + 1];
        kclLogVerbose(KCL_TAG_SANITY, "handle %d received on transfer stream %s", handle,
                      kclHexString(data, length < kHexLimit ? length : kHexLimit, hex, sizeof hex));
    }
    // Downloads are routed before the status check because data may arrive ahead of the start
    // response, when the status is not yet KCL_X_DOWNLOADING.
    if (r->downloading) {
        receiveDownload(handle, r, data, length);
        return;
    }
    if (r->bleStatus != KCL_X_TRANSFERRING || !r->transferData) {
        kclLogInfo("ignoring value received from transfer stream, handle: %d, BLE status: %u", handle, r->bleStatus);
        return;
    }
    // The content of the value is not examined; its arrival is the cue for the next batch. Once
    // everything is sent, the next value leads on to the second image or to the commit.
    if (r->transferred < r->transferSize) {
        sendTransferBlocks(handle, r);
        return;
    }
    int built = 0;
    if (isFirmware(r)) {
        if (r->transferData == r->images[0].data) {
            startFirmwareImage(handle, r, 1);
            return;
        }
        kclLogInfo("firmware update is complete; sending command to commit firmware");
        built = Gen_KSP_Firmware_Commit_Req(r->packet);
    } else {
        kclLogInfo("upload is complete; committing");
        // Sends the MAC that kclUpload computed when it encrypted the data.
        built = Gen_KSP_Upload_Commit_Req(r->packet, r->uploadMac);
    }
    if (built != 0) {
        failSerialize(handle, built);
        return;
    }
    writeCommand(handle, r, 1);
}

// If the transfer stream is not subscribed yet, the action is not stored: postSubscriptionAction
// derives it again from expectedAadEvent. The action and the event given to perform must therefore
// name the same transfer.
void startTransferAction(int handle, KclHandleRecord *r, int action) {
    armWatchdog(handle, r);
    if (!r->subscribed[KELO_GATT_INDEX_TRANSFER_STREAM]) {
        subscribeEntity(handle, r, KELO_GATT_INDEX_TRANSFER_STREAM, 0);
        return;
    }
    if (action == KCL_ACTION_FIRMWARE)
        startFirmwareImage(handle, r, 0);
    else if (action == KCL_ACTION_UPLOAD)
        startUpload(handle, r);
    else
        startDownload(handle, r);
}

// Called with 0 first and with 1 once the first image has been sent. Offset and sequence restart
// for each image, and transferData is pointed at the image, which is how the response handler and
// the progress code know which one is running.
void startFirmwareImage(int handle, KclHandleRecord *r, int image) {
    const KclImage &img = r->images[image];
    if (!img.data) {
        kclLogError("no firmware image %d on handle %d", image, handle);
        kclXFailure(handle, 0, 1);
        return;
    }
    r->transferred = 0;
    r->blockSequence = 0;
    r->transferData = img.data;
    r->transferSize = img.size;
    uint8_t version[4], size[4], digest[32];
    kspPutU32BE(version, img.version);
    kspPutU32BE(size, img.size);
    // The digest covers the whole image and goes out with its size and version, both big-endian,
    // before any block is sent.
    tsl_sha256(img.data, img.size, digest);
    const int built = Gen_KSP_Firmware_Start_Req(r->packet, version, size, digest);
    if (built != 0) {
        failSerialize(handle, built);
        return;
    }
    armWatchdog(handle, r);
    writeCommand(handle, r, 1);
}

void startUpload(int handle, KclHandleRecord *r) {
    r->transferred = 0;
    r->blockSequence = 0;
    uint8_t value[4], length[4];
    kspPutU32BE(value, r->dataValue);
    // Announces the original length, while the blocks carry the padded size: an upload of 20 bytes
    // announces 20 and sends 32.
    kspPutU32BE(length, r->uploadLength);
    const int built = Gen_KSP_Start_Data_Upload_Req(r->packet, r->dataId, &r->dataKind, value, length);
    if (built != 0) {
        failSerialize(handle, built);
        return;
    }
    armWatchdog(handle, r);
    writeCommand(handle, r, 1);
}

void startDownload(int handle, KclHandleRecord *r) {
    uint8_t value[4], size[4];
    kspPutU32BE(value, r->dataValue);
    kspPutU32BE(size, r->transferSize);
    const int built = Gen_KSP_Start_Data_Download_Req(r->packet, r->dataId, value, size);
    if (built != 0) {
        failSerialize(handle, built);
        return;
    }
    r->transferred = 0;
    // Set before the request is written, so that data following it closely is already routed to
    // receiveDownload.
    r->downloading = 1;
    armWatchdog(handle, r);
    writeCommand(handle, r, 1);
}

// Serves both images, since startFirmwareImage has already chosen what transferData points at. A
// response without a firmware transfer in place sends nothing.
void Handle_KSP_Firmware_Start_Resp(const KspPacketView *, int *handle, void *) {
    KclHandleRecord *r = recordOf(handle);
    if (!r) return;
    if (!r->images[0].data || !r->images[1].data || !isFirmware(r)) {
        kclLogError("Handle_KSP_Firmware_Start_Resp at bad time");
        return;
    }
    sendTransferBlocks(*handle, r);
}

void Handle_KSP_Start_Data_Upload_Resp(const KspPacketView *, int *handle, void *) {
    KclHandleRecord *r = recordOf(handle);
    if (!r) return;
    // All of these must hold so that a stray response cannot send a firmware image or a download
    // buffer as upload data.
    if (!r->transferData || isFirmware(r) || r->downloading || !r->expectingAadEvent ||
        r->expectedAadEvent != KCL_AAD_UPLOADED) {
        kclLogError("Handle_KSP_Start_Data_Upload_Resp at bad time");
        return;
    }
    sendTransferBlocks(*handle, r);
}

void Handle_KSP_Start_Data_Download_Resp(const KspPacketView *, int *handle, void *) {
    KclHandleRecord *r = recordOf(handle);
    if (!r) return;
    // Only a download this library asked for, with its buffer in place, may start receiving.
    if (!r->downloading || !r->transferData || !r->expectingAadEvent || r->expectedAadEvent != KCL_AAD_DOWNLOADED) {
        kclLogError("Handle_KSP_Start_Data_Download_Resp at bad time");
        return;
    }
    r->downloadStarted = 1;
    r->bleStatus = KCL_X_DOWNLOADING;
    // Completes a download whose bytes all arrived before this response; otherwise the call
    // returns without effect.
    finishDownload(*handle, r);
}

int kclUpdateFirmware(int handle, const void *image0, unsigned size0, unsigned version0, const void *image1,
                      unsigned size1, unsigned version1, unsigned progressSteps) {
    const char *caller = "kclUpdateFirmware";
    KclHandleRecord *r = lockAndGetHandle(handle, caller);
    if (!r) return KCL_FALSE;
    if (!image0 || !image1 || size0 == 0 || size1 == 0) return refuse(caller, "both images are needed", handle);
    if (!admitTransfer(handle, r, caller)) return KCL_FALSE;
    // The images are copied, so the caller may reuse its buffers after the call. They come from
    // new[] and need delete[], unlike the calloc buffers of uploads and downloads; transferData
    // only borrows an image and must not be freed on its own.
    uint8_t *copy0 = new (std::nothrow) uint8_t[size0];
    uint8_t *copy1 = new (std::nothrow) uint8_t[size1];
    if (!copy0 || !copy1) {
        delete[] copy0;
        delete[] copy1;
        return refuse(caller, "no memory for the images", handle);
    }
    std::memcpy(copy0, image0, size0);
    std::memcpy(copy1, image1, size1);
    r->images[0] = KclImage{copy0, size0, version0};
    r->images[1] = KclImage{copy1, size1, version1};
    r->progressSteps = progressSteps;
    r->progressReported = 0;
    // The mutex is still held when perform is called, and nothing here releases it afterwards.
    return perform(1, handle, kValidatedChannel, 0, KCL_AAD_FIRMWARE_UPDATED, 1, 0, KCL_ACTION_FIRMWARE, -1, caller);
}

int kclUpload(int handle, const void *dataId16, unsigned dataValue, int dataKind, const void *data, unsigned length,
              unsigned progressSteps) {
    const char *caller = "kclUpload";
    KclHandleRecord *r = lockAndGetHandle(handle, caller);
    if (!r) return KCL_FALSE;
    if (!dataId16 || !data || length == 0 || length > KCL_TRANSFER_MAX_SIZE)
        return refuse(caller, "no data, or more than a transfer can carry", handle);
    if (!admitTransfer(handle, r, caller)) return KCL_FALSE;
    const size_t padded = static_cast<size_t>(padded16(length));
    // Zeroed memory supplies the padding behind the data. It comes from calloc, so it must be
    // released with free.
    uint8_t *buffer = static_cast<uint8_t *>(std::calloc(padded, 1));
    if (!buffer) return refuse(caller, "no memory for the data", handle);
    std::memcpy(buffer, data, length);
    tsl_stream stream;
    tsl_stream_init(&stream, &r->sessionKeys);
    // The private copy is encrypted in place before the transfer begins, padding included, so the
    // block sender only handles ciphertext and the MAC is ready for the commit.
    for (size_t at = 0; at < padded; at += 16) tsl_stream_encrypt(&stream, buffer + at, 16);
    tsl_stream_finalize_mac(&stream, r->uploadMac);
    tsl_secure_zero(&stream, sizeof stream);
    r->uploadLength = length;
    r->transferData = buffer;
    r->transferSize = static_cast<uint32_t>(padded);
    r->progressSteps = progressSteps;
    r->progressReported = 0;
    std::memcpy(r->dataId, dataId16, sizeof r->dataId);
    r->dataKind = static_cast<uint8_t>(dataKind & 0xFF);
    r->dataValue = dataValue;
    return perform(1, handle, kValidatedChannel, 0, KCL_AAD_UPLOADED, 1, 0, KCL_ACTION_UPLOAD, -1, caller);
}

int kclDownload(int handle, const void *dataId16, unsigned dataValue, unsigned size, unsigned progressSteps) {
    const char *caller = "kclDownload";
    KclHandleRecord *r = lockAndGetHandle(handle, caller);
    if (!r) return KCL_FALSE;
    // Size 0 is turned away without setting a pending error, unlike the refusals that go through
    // refuse.
    if (size == 0) {
        kclLogError("requested download of size 0");
        platformMutexUnlockTagged(kclApiMutex, caller);
        return KCL_FALSE;
    }
    if (!dataId16 || size > KCL_TRANSFER_MAX_SIZE) return refuse(caller, "more than a transfer can carry", handle);
    if (!admitTransfer(handle, r, caller)) return KCL_FALSE;
    // Room for the padded data and the tag, the same sum as downloadExpected, which bounds the
    // copying in receiveDownload. The two must stay equal.
    const size_t bytes = static_cast<size_t>(padded16(size) + TSL_STREAM_TAG_SIZE);
    uint8_t *buffer = static_cast<uint8_t *>(std::calloc(bytes, 1));
    if (!buffer) return refuse(caller, "no memory for the data", handle);
    r->transferData = buffer;
    // Holds the requested size without padding, whereas kclUpload stores the padded size in the
    // same field.
    r->transferSize = size;
    r->progressSteps = progressSteps;
    r->progressReported = 0;
    std::memcpy(r->dataId, dataId16, sizeof r->dataId);
    r->dataValue = dataValue;
    return perform(1, handle, kValidatedChannel, 0, KCL_AAD_DOWNLOADED, 1, 0, KCL_ACTION_DOWNLOAD, -1, caller);
}

}  // extern "C"
