// Sensor streams and transfers on a validated session: blocks decrypted into samples, firmware and
// upload batches with their sequence bytes, the download's tag check, progress reports and the
// watchdog.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>

#include "flow_support.h"
#include "tsl_hash.h"

using namespace kcltest;

namespace {

struct AadEvents {
    static void callback(KclAadEvent *event, void *user) {
        auto *self = static_cast<AadEvents *>(user);
        std::lock_guard<std::mutex> lock(self->mu);
        self->all.push_back(*event);
    }
    std::vector<KclAadEvent> ofType(int type) {
        std::lock_guard<std::mutex> lock(mu);
        std::vector<KclAadEvent> out;
        for (const KclAadEvent &e : all)
            if (e.type == type) out.push_back(e);
        return out;
    }
    KclAadEvent waitFor(int type, int timeoutMs = 5000) {
        for (int waited = 0; waited <= timeoutMs; waited += 5) {
            const auto found = ofType(type);
            if (!found.empty()) return found.front();
            platformSleep(5);
        }
        return KclAadEvent{};
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mu);
        all.clear();
    }
    std::mutex mu;
    std::vector<KclAadEvent> all;
};

Bytes reply4(uint16_t op) { return Bytes{4, 0, static_cast<uint8_t>(op), 0}; }

// A download as the band sends it: the data padded to whole blocks, encrypted as a transfer stream
// under the session, then its tag (spoiled on request).
Bytes downloadStream(SimBand &b, const Bytes &plain, bool goodTag = true) {
    Bytes data = plain;
    data.resize((plain.size() + 15) / 16 * 16, 0);
    tsl_stream stream = b.newStream();
    tsl_stream_encrypt(&stream, data.data(), data.size());
    uint8_t tag[32];
    tsl_stream_finalize_mac(&stream, tag);
    if (!goodTag) tag[31] ^= 1;
    data.insert(data.end(), tag, tag + 32);
    return data;
}

void sendTransferValues(SimBand &b, FakeBridge &bridge, const Bytes &data) {
    for (size_t at = 0; at < data.size(); at += 20)
        b.sendValue(bridge, 6, Bytes(data.begin() + at, data.begin() + std::min(at + 20, data.size())));
}

class Transfers : public FlowFixture {
protected:
    void SetUp() override {
        FlowFixture::SetUp();
        ASSERT_TRUE(start());
        ASSERT_EQ(kclAddAadBehavior(AadEvents::callback, &aad, 0, -1), KCL_TRUE);
        handle = validatedBand(&target);
        ASSERT_EQ(handle, 0);
    }

    // Values the band received on the transfer stream, acknowledging each write.
    void acknowledgeTransfers(bool acknowledge = true) {
        band.onTransfer = [this, acknowledge](SimBand &b, FakeBridge &bridge, const Bytes &value) {
            {
                std::lock_guard<std::mutex> lock(mu);
                writes.push_back(value);
            }
            if (acknowledge) b.sendValue(bridge, 6, Bytes{0x01});
        };
    }

    std::vector<Bytes> transferWrites() {
        std::lock_guard<std::mutex> lock(mu);
        return writes;
    }

    // The data carried by transfer writes from `first` on (sequence bytes removed).
    Bytes payload(size_t first, size_t last) {
        Bytes out;
        const auto all = transferWrites();
        for (size_t w = first; w < last && w < all.size(); ++w) {
            const Bytes &v = all[w];
            for (size_t at = 0; at < v.size();) {
                const size_t n = std::min<size_t>(19, v.size() - at - 1);
                out.insert(out.end(), v.begin() + at + 1, v.begin() + at + 1 + n);
                at += 1 + n;
            }
        }
        return out;
    }

    AadEvents aad;
    int handle = -1;
    kclFindTarget target{};
    std::mutex mu;
    std::vector<Bytes> writes;
};

}  // namespace

TEST_F(Transfers, SensorBlocksBecomeSamplesWhileTheirStreamIsOn) {
    band.onEncrypted = [](const Bytes &request, bool &) { return reply4(readPacketOpcode(request.data()) + 1); };
    const uint8_t ecg[16] = {0xFF, 0xFF, 0xFE, 0x00, 0x00, 0x01, 0x7F, 0xFF, 0xFF, 0x80, 0x00, 0x00, 0x00, 0x01, 0x00, 0xEE};
    // Not started: a valid block is dropped.
    band.sendValue(*bridge, 8, band.streamBlock(ecg));
    ASSERT_EQ(kclStartEcgStream(handle), KCL_TRUE);
    ASSERT_EQ(events.waitFor(KCL_EVENT_ECG_START).type, KCL_EVENT_ECG_START);
    EXPECT_TRUE(events.ofType(KCL_EVENT_ECG).empty());
    band.sendValue(*bridge, 8, band.streamBlock(ecg));
    const KclEvent e = events.waitFor(KCL_EVENT_ECG);
    ASSERT_EQ(e.type, KCL_EVENT_ECG);
    EXPECT_EQ(e.ecg.handle, handle);
    const int32_t expected[5] = {-2, 1, 8388607, -8388608, 256};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(e.ecg.samples[i], expected[i]) << i;

    // Stopping completes, yet blocks that still come keep producing samples.
    ASSERT_EQ(kclStopEcgStream(handle), KCL_TRUE);
    ASSERT_EQ(events.waitFor(KCL_EVENT_ECG_STOP).type, KCL_EVENT_ECG_STOP);
    band.sendValue(*bridge, 8, band.streamBlock(ecg));
    EXPECT_EQ(events.waitFor(KCL_EVENT_ECG, 2).type, KCL_EVENT_ECG);

    // A motion block is two samples of x, y, z.
    ASSERT_EQ(kclStartAccelStream(handle), KCL_TRUE);
    ASSERT_EQ(events.waitFor(KCL_EVENT_ACCEL_START).type, KCL_EVENT_ACCEL_START);
    const uint8_t motion[16] = {0x00, 0x01, 0xFF, 0xFF, 0x80, 0x00, 0x7F, 0xFF, 0x00, 0x02, 0xFF, 0xFE, 9, 9, 9, 9};
    band.sendValue(*bridge, 11, band.streamBlock(motion));
    ASSERT_EQ(events.waitFor(KCL_EVENT_ACCEL, 2).type, KCL_EVENT_ACCEL);
    EXPECT_EQ(events.waitFor(KCL_EVENT_ACCEL, 3, 150).type, 0);
    const auto accel = events.ofType(KCL_EVENT_ACCEL);
    EXPECT_EQ(accel[0].accel.x, 1);
    EXPECT_EQ(accel[0].accel.y, -1);
    EXPECT_EQ(accel[0].accel.z, -32768);
    EXPECT_EQ(accel[1].accel.x, 32767);
    EXPECT_EQ(accel[1].accel.y, 2);
    EXPECT_EQ(accel[1].accel.z, -2);

    ASSERT_EQ(kclStartGestureStream(handle), KCL_TRUE);
    ASSERT_EQ(events.waitFor(KCL_EVENT_GESTURE_START).type, KCL_EVENT_GESTURE_START);
    const uint8_t gesture[16] = {0x2A};
    band.sendValue(*bridge, 16, band.streamBlock(gesture));
    EXPECT_EQ(events.waitFor(KCL_EVENT_GESTURE).gesture.gesture, 0x2A);

    // A block of the wrong size ends the connection with code 6.
    band.sendValue(*bridge, 8, Bytes(15, 0));
    EXPECT_EQ(events.waitFor(KCL_EVENT_ERROR).error.code, KCL_ERROR_MISMATCH);
    EXPECT_EQ(events.waitFor(KCL_EVENT_DISCONNECTION, 2).type, KCL_EVENT_DISCONNECTION);
    EXPECT_TRUE(log.contains("bad packet size in stream block on handle 0 -- expected 16 but got 15"));
}

TEST_F(Transfers, FirmwareGoesOutInBatchesOfSevenBlocksPerImage) {
    Bytes image0(140), image1(30);
    for (size_t i = 0; i < image0.size(); ++i) image0[i] = static_cast<uint8_t>(i);
    for (size_t i = 0; i < image1.size(); ++i) image1[i] = static_cast<uint8_t>(0xA0 + i);
    std::vector<Bytes> starts;
    band.onEncrypted = [&](const Bytes &request, bool &) {
        const uint16_t op = readPacketOpcode(request.data());
        if (op == 12) starts.push_back(request);
        return reply4(op + 1);
    };
    acknowledgeTransfers();
    ASSERT_EQ(kclUpdateFirmware(handle, image0.data(), 140, 7, image1.data(), 30, 8, 4), KCL_TRUE);
    const KclAadEvent done = aad.waitFor(KCL_AAD_FIRMWARE_UPDATED);
    ASSERT_EQ(done.type, KCL_AAD_FIRMWARE_UPDATED);
    EXPECT_EQ(done.completion.handle, handle);

    const auto w = transferWrites();
    ASSERT_EQ(w.size(), 3u);
    EXPECT_EQ(w[0].size(), 140u);  // seven blocks of 19, none the last
    for (size_t at = 0; at < 140; at += 20) EXPECT_EQ(w[0][at], at / 20) << at;
    EXPECT_EQ(w[1], (Bytes{0x87, 133, 134, 135, 136, 137, 138, 139}));
    EXPECT_EQ(w[2].size(), 32u);
    EXPECT_EQ(w[2][0], 0x00);
    EXPECT_EQ(w[2][20], 0x81);
    EXPECT_EQ(payload(0, 2), image0);
    EXPECT_EQ(payload(2, 3), image1);

    // Each start names its image's version, size and digest.
    ASSERT_EQ(starts.size(), 2u);
    uint8_t digest[32];
    tsl_sha256(image1.data(), image1.size(), digest);
    EXPECT_EQ(kspGetU32BE(starts[1].data() + 4), 8u);
    EXPECT_EQ(kspGetU32BE(starts[1].data() + 8), 30u);
    EXPECT_EQ(Bytes(starts[1].begin() + 12, starts[1].begin() + 44), Bytes(digest, digest + 32));

    const auto progress = aad.ofType(KCL_AAD_FIRMWARE_PROGRESS);
    ASSERT_FALSE(progress.empty());
    EXPECT_LE(progress.size(), 4u);
    EXPECT_EQ(progress.front().firmwareProgress.firstImage, 1);
    EXPECT_EQ(progress.front().firmwareProgress.bytesSent, 133);
    EXPECT_EQ(progress.back().firmwareProgress.firstImage, 0);
}

TEST_F(Transfers, UploadIsPaddedEncryptedAndCommittedWithItsTag) {
    for (unsigned length : {20u, 800u}) {
        SCOPED_TRACE(length);
        Bytes data(length);
        for (unsigned i = 0; i < length; ++i) data[i] = static_cast<uint8_t>(i * 7);
        const uint8_t id[16] = {0x11, 0x22};
        Bytes start, commit;
        band.onEncrypted = [&](const Bytes &request, bool &) {
            const uint16_t op = readPacketOpcode(request.data());
            if (op == 74) start = request;
            if (op == 78) commit = request;
            return reply4(op + 1);
        };
        {
            std::lock_guard<std::mutex> lock(mu);
            writes.clear();
        }
        acknowledgeTransfers();
        ASSERT_EQ(kclUpload(handle, id, 0x01020304, 0x105, data.data(), length, 4), KCL_TRUE);
        ASSERT_EQ(aad.waitFor(KCL_AAD_UPLOADED).type, KCL_AAD_UPLOADED);
        aad.clear();

        ASSERT_EQ(start.size(), 29u);
        EXPECT_EQ(start[4], 0x11);
        EXPECT_EQ(start[20], 0x05);  // the kind's low byte
        EXPECT_EQ(kspGetU32BE(start.data() + 21), 0x01020304u);
        EXPECT_EQ(kspGetU32BE(start.data() + 25), length);

        // The band decrypts what it got and checks it against the tag of the commit.
        const size_t padded = (length + 15) / 16 * 16;
        Bytes received = payload(0, transferWrites().size());
        ASSERT_EQ(received.size(), padded);
        tsl_stream stream = band.newStream();
        tsl_stream_decrypt(&stream, received.data(), received.size());
        ASSERT_EQ(commit.size(), 36u);
        EXPECT_EQ(tsl_stream_finalize_check_mac(&stream, commit.data() + 4), 0u);
        EXPECT_EQ(Bytes(received.begin(), received.begin() + length), data);
        EXPECT_EQ(Bytes(received.begin() + length, received.end()), Bytes(padded - length, 0));
        if (length == 20) {
            ASSERT_EQ(transferWrites().size(), 1u);
            EXPECT_EQ(transferWrites()[0].size(), 34u);  // 19 + 13 data bytes
            EXPECT_EQ(transferWrites()[0][20], 0x81);
        }
    }
}

TEST_F(Transfers, ProgressIsReportedAtMostOncePerStep) {
    Bytes data(800, 0x42);
    const uint8_t id[16] = {};
    band.onEncrypted = [](const Bytes &request, bool &) { return reply4(readPacketOpcode(request.data()) + 1); };
    acknowledgeTransfers();
    ASSERT_EQ(kclUpload(handle, id, 0, 0, data.data(), 800, 4), KCL_TRUE);
    ASSERT_EQ(aad.waitFor(KCL_AAD_UPLOADED).type, KCL_AAD_UPLOADED);
    EXPECT_EQ(transferWrites().size(), 7u);  // 800 bytes, 133 per batch
    const auto progress = aad.ofType(KCL_AAD_TRANSFER_PROGRESS);
    ASSERT_EQ(progress.size(), 4u);
    float last = 0;
    for (const KclAadEvent &p : progress) {
        EXPECT_GT(p.transferProgress.fraction, last);
        last = p.transferProgress.fraction;
    }
}

TEST_F(Transfers, DownloadIsCheckedByItsTagAndHandedOver) {
    for (bool goodTag : {true, false}) {
        SCOPED_TRACE(goodTag);
        Bytes plain(40);
        for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>(0x30 + i);
        // With the good tag the data follows the reply; with the bad one it comes before the reply.
        band.onEncrypted = [&, goodTag](const Bytes &request, bool &) {
            if (readPacketOpcode(request.data()) != 80) return Bytes{};
            EXPECT_EQ(kspGetU32BE(request.data() + 24), 40u);
            if (!goodTag) sendTransferValues(band, *bridge, downloadStream(band, plain, false));
            return reply4(81);
        };
        band.afterEncrypted = [&, goodTag](SimBand &b, FakeBridge &bridge) {
            if (goodTag) sendTransferValues(b, bridge, downloadStream(b, plain));
        };
        events.clear();
        const uint8_t id[16] = {};
        ASSERT_EQ(kclDownload(handle, id, 9, 40, 2), KCL_TRUE);
        if (goodTag) {
            const KclAadEvent done = aad.waitFor(KCL_AAD_DOWNLOADED);
            ASSERT_EQ(done.type, KCL_AAD_DOWNLOADED);
            ASSERT_EQ(done.downloaded.size, 40u);
            ASSERT_NE(done.downloaded.data, nullptr);
            EXPECT_EQ(Bytes(static_cast<uint8_t *>(done.downloaded.data), static_cast<uint8_t *>(done.downloaded.data) + 40),
                      plain);
            std::free(done.downloaded.data);
            EXPECT_EQ(aad.ofType(KCL_AAD_TRANSFER_PROGRESS).size(), 2u);
        } else {
            EXPECT_EQ(events.waitFor(KCL_EVENT_ERROR).error.code, 0);
            EXPECT_TRUE(log.contains("tsl_stream_finalize_check_mac failed with error 6"));
            EXPECT_EQ(events.waitFor(KCL_EVENT_DISCONNECTION, 1, 200).type, 0);
            EXPECT_EQ(aad.ofType(KCL_AAD_DOWNLOADED).size(), 1u);
            EXPECT_EQ(recordCopy(handle).bleStatus, static_cast<uint32_t>(KCL_X_IDLE));
        }
    }
}

// The downloaded buffer belongs to the event's receiver only once the event is delivered. Here the
// callbacks thread is held in a progress callback until delivery closes, so finishing drops the
// downloaded event queued behind it; finishing must free its buffer (LeakSanitizer reports it
// otherwise).
TEST_F(Transfers, DownloadWhoseEventIsDroppedAtFinishIsFreed) {
    struct Hold {
        static void callback(KclAadEvent *, void *user) {
            const auto *closed = static_cast<std::atomic<bool> *>(user);
            for (int waited = 0; waited < 10000 && !closed->load(); waited += 5) platformSleep(5);
        }
        static void never(KclAadEvent *, void *) {}
    };
    std::atomic<bool> closed{false};
    ASSERT_EQ(kclAddAadBehavior(Hold::callback, &closed, KCL_AAD_TRANSFER_PROGRESS, -1), KCL_TRUE);
    const Bytes plain(40, 0x5A);
    band.onEncrypted = [](const Bytes &request, bool &) {
        return readPacketOpcode(request.data()) == 80 ? reply4(81) : Bytes{};
    };
    band.afterEncrypted = [&plain](SimBand &b, FakeBridge &bridge) {
        sendTransferValues(b, bridge, downloadStream(b, plain));
    };
    const uint8_t id[16] = {};
    ASSERT_EQ(kclDownload(handle, id, 9, 40, 1), KCL_TRUE);
    // The library hands the buffer to the event when the download completes.
    ASSERT_TRUE(eventually([&] { return recordCopy(handle).transferData == nullptr; }));
    ASSERT_FALSE(log.contains("tsl_stream_finalize_check_mac failed"));
    // Removing a behaviour that does not exist waits until the queue drains or delivery closes. It
    // must be refused for want of it, not for a finished library, so finishing waits for its log line.
    ASSERT_EQ(kclVerbose("callback", 1), KCL_TRUE);
    std::thread closing([&closed] {
        kclRemoveAadBehavior(Hold::never, nullptr, KCL_AAD_DOWNLOADED, -1);
        closed.store(true);
    });
    EXPECT_TRUE(eventually([&] { return log.contains("no behavior to remove aad: 1"); }));
    EXPECT_EQ(kclVerbose("callback", 0), KCL_TRUE);
    EXPECT_EQ(kclFinish(), KCL_TRUE);
    closing.join();
    EXPECT_TRUE(aad.ofType(KCL_AAD_DOWNLOADED).empty());
}

TEST_F(Transfers, RefusedTransfersLeaveTheLibraryUsable) {
    const uint8_t id[16] = {};
    EXPECT_EQ(kclDownload(handle, id, 0, 0, 0), KCL_FALSE);
    EXPECT_TRUE(log.contains("requested download of size 0"));
    // Sizes whose padding and tag would not fit 32 bits are refused before anything is allocated.
    EXPECT_EQ(kclDownload(handle, id, 0, 0xFFFFFFF8u, 0), KCL_FALSE);
    EXPECT_EQ(kclCancel(handle), KCL_FALSE);
    EXPECT_TRUE(log.contains("handle 0 is not uploading or downloading, BLE status 0"));
    // A transfer refused because the channel is busy leaves the running one alone.
    band.onEncrypted = [](const Bytes &, bool &) { return Bytes{}; };
    const Bytes data(40, 1);
    ASSERT_EQ(kclUpload(handle, id, 0, 0, data.data(), 40, 0), KCL_TRUE);
    const KclHandleRecord before = recordCopy(handle);
    EXPECT_EQ(kclDownload(handle, id, 0, 64, 0), KCL_FALSE);
    const KclHandleRecord after = recordCopy(handle);
    EXPECT_EQ(after.transferData, before.transferData);
    EXPECT_EQ(after.transferSize, before.transferSize);
    EXPECT_EQ(after.expectedAadEvent, static_cast<uint32_t>(KCL_AAD_UPLOADED));
}

TEST_F(Transfers, DownloadReplyWithoutADownloadArmsNothing) {
    uint8_t reply[4] = {4, 0, 81, 0};
    KspPacketView view;
    ASSERT_EQ(kspParseResponse(reply, sizeof reply, 1, &view), KSP_PARSE_OK);
    kclLock();
    int h = handle;
    Handle_KSP_Start_Data_Download_Resp(&view, &h, nullptr);
    const KclHandleRecord r = kclSHandleAt(handle)->record;
    kclUnlock();
    EXPECT_EQ(r.downloading, 0u);
    EXPECT_EQ(r.downloadStarted, 0u);
    EXPECT_EQ(r.bleStatus, static_cast<uint32_t>(KCL_X_IDLE));
    EXPECT_TRUE(log.contains("Handle_KSP_Start_Data_Download_Resp at bad time"));
    // Data on the transfer stream then has nowhere to go and is dropped.
    band.sendValue(*bridge, 6, Bytes(20, 0xAB));
    EXPECT_TRUE(eventually([&] { return log.contains("ignoring value received from transfer stream"); }));
    EXPECT_TRUE(log.contains("ignoring value received from transfer stream, handle: 0, BLE status: 0"));
}

TEST_F(Transfers, WatchdogEndsATransferThatStopsMoving) {
    // No answer to the start: the first deadline is 15 seconds after it.
    band.onEncrypted = [](const Bytes &, bool &) { return Bytes{}; };
    events.clear();
    const uint8_t id[16] = {};
    const Bytes data(40, 1);
    ASSERT_EQ(kclUpload(handle, id, 0, 0, data.data(), 40, 0), KCL_TRUE);
    auto started = [&] {
        const auto r = band.requests();
        return std::find(r.begin(), r.end(), 74) != r.end();
    };
    ASSERT_TRUE(eventually(started));
    kclTestAdvanceMonotonic(13000);
    EXPECT_EQ(events.waitFor(KCL_EVENT_DISCONNECTION, 1, 1300).type, 0);
    kclTestAdvanceMonotonic(2000);
    EXPECT_EQ(events.waitFor(KCL_EVENT_DISCONNECTION, 1, 30000).type, KCL_EVENT_DISCONNECTION);
    EXPECT_TRUE(log.contains("transfer timed out, disconnecting"));
    EXPECT_TRUE(events.ofType(KCL_EVENT_ERROR).empty());
    EXPECT_TRUE(aad.ofType(KCL_AAD_UPLOADED).empty());
}

TEST_F(Transfers, WatchdogGivesAMovingTransferFiveSecondsPerStep) {
    // The start is answered and one batch goes out, then the band stops acknowledging.
    band.onEncrypted = [](const Bytes &request, bool &) { return reply4(readPacketOpcode(request.data()) + 1); };
    acknowledgeTransfers(false);
    events.clear();
    const uint8_t id[16] = {};
    const Bytes data(400, 1);
    ASSERT_EQ(kclUpload(handle, id, 0, 0, data.data(), 400, 0), KCL_TRUE);
    ASSERT_TRUE(eventually([&] { return !transferWrites().empty(); }));
    ASSERT_EQ(transferWrites().size(), 1u);
    // The band has the batch before the pump, still holding the API lock, gives the step its 5 s:
    // a copy taken under that lock comes once the step's deadline is set.
    const uint64_t stepDeadline = recordCopy(handle).transferDeadline;
    EXPECT_LE(stepDeadline, kclXMonotonicMs() + KCL_TRANSFER_PROGRESS_DEADLINE_MS);
    kclTestAdvanceMonotonic(3000);
    EXPECT_EQ(events.waitFor(KCL_EVENT_DISCONNECTION, 1, 1300).type, 0);
    kclTestAdvanceMonotonic(2000);
    EXPECT_EQ(events.waitFor(KCL_EVENT_DISCONNECTION, 1, 30000).type, KCL_EVENT_DISCONNECTION);
}

// A band that never acknowledges the subscription to the transfer stream: the watchdog, armed when
// the transfer was accepted, ends it as it ends a stalled one, and the handle is free again.
TEST_F(Transfers, UnacknowledgedSubscriptionEndsByTheWatchdog) {
    static const uint8_t id[16] = {}, image[40] = {1};
    const struct {
        const char *name;
        std::function<int(int)> call;
    } cases[] = {
        {"upload", [](int h) { return kclUpload(h, id, 0, 0, image, sizeof image, 0); }},
        {"download", [](int h) { return kclDownload(h, id, 0, 40, 0); }},
        {"firmware", [](int h) { return kclUpdateFirmware(h, image, 20, 1, image, 40, 2, 0); }},
    };
    band.acknowledgeTransferSubscription = false;
    const uint8_t transferHandle = SimBand::gobHandleOf(KELO_GATT_INDEX_TRANSFER_STREAM);
    auto subscriptions = [&] {
        size_t n = 0;
        for (const Bytes &g : bridge->receivedOfType(GOB_NOTIFY)) n += g.size() >= 8 && g[7] == transferHandle;
        return n;
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        if (!recordCopy(handle).validated) {
            ASSERT_TRUE(validate(handle, target));
        }
        events.clear();
        const size_t before = subscriptions();
        ASSERT_EQ(c.call(handle), KCL_TRUE);
        ASSERT_TRUE(eventually([&] { return subscriptions() != before; }));
        ASSERT_EQ(subscriptions(), before + 1);
        // Still waiting, the channel taken.
        EXPECT_EQ(c.call(handle), KCL_FALSE);
        EXPECT_EQ(kclGetErrorCode(), KCL_ERROR_BUSY);
        kclTestAdvanceMonotonic(KCL_TRANSFER_START_DEADLINE_MS);
        EXPECT_EQ(events.waitFor(KCL_EVENT_DISCONNECTION, 1, 30000).type, KCL_EVENT_DISCONNECTION);
        EXPECT_TRUE(events.ofType(KCL_EVENT_ERROR).empty());
        const KclHandleRecord r = recordCopy(handle);
        EXPECT_EQ(r.bleStatus, static_cast<uint32_t>(KCL_X_IDLE));
        EXPECT_EQ(r.expectingAadEvent, 0u);
        EXPECT_EQ(r.transferTimer, nullptr);
    }
    EXPECT_EQ(log.matching("transfer timed out, disconnecting").size(), 3u);
    for (int done : {KCL_AAD_UPLOADED, KCL_AAD_DOWNLOADED, KCL_AAD_FIRMWARE_UPDATED}) EXPECT_TRUE(aad.ofType(done).empty());
}
