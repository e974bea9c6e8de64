// The library against a fake bridge: the handshake, gob traffic of band commands byte for byte,
// response reassembly, timeouts, refusals and the library's state gates.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include "../../kelo-security-library/random_internal.h"
#include "kcl_ksp_frame.h"
#include "kcl_support.h"

using namespace kcltest;

namespace {

Bytes nonceResponse(uint8_t fill) {
    Bytes r{20, 0, 94, 0};
    r.insert(r.end(), 16, fill);
    return r;
}

Bytes chunk(uint8_t more, const Bytes &part) {
    Bytes c{more};
    c.insert(c.end(), part.begin(), part.end());
    return c;
}

Bytes withAddress(std::initializer_list<uint8_t> head, const uint8_t address[6], std::initializer_list<uint8_t> tail) {
    Bytes g(head);
    g.insert(g.end(), address, address + 6);
    g.insert(g.end(), tail);
    return g;
}

class Client : public LibraryFixture {
protected:
    // A bridge whose band answers the nonce request with `reply` chunks.
    void startWithBand(std::function<std::vector<Bytes>(const Bytes &)> onWrite) {
        band.onWrite = std::move(onWrite);
        bridge.setScript(band.script());
        ASSERT_TRUE(startRunning(bridge));
        handle = discover(bridge, band);
        ASSERT_EQ(handle, 0);
    }

    FakeBridge bridge;
    ScriptedBand band;
    int handle = -1;
};

}  // namespace

struct HandshakeCase {
    const char *name;
    std::optional<Bytes> handshake;
    int state;
    int errorCode;  // -1: no error event
    const char *logLine;
    const char *attachedTo;
};

TEST(ClientHandshake, VariantsEndInTheirStateAndCode) {
    const HandshakeCase cases[] = {
        {"emulator", Bytes{128, 1, 2, 0}, KCL_STATE_RUNNING, -1, "KCL Warning: attached to a Bandforge, forcing dev mode",
         "Bandforge"},
        {"bluetooth service", Bytes{128, 1, 1, 0}, KCL_STATE_RUNNING, -1, "changing state from 1 to 2",
         "Kelo Bluetooth Service"},
        {"bad status", Bytes{128, 1, 2, 3}, KCL_STATE_FAILED_RECOVERABLE, KCL_ERROR_ENVIRONMENT_STATUS, "bad gob status",
         nullptr},
        {"wrong version", Bytes{128, 2, 1, 0}, KCL_STATE_FAILED_RECOVERABLE, KCL_ERROR_INTERNAL_FAILURE,
         "Hubdaemon and KCL are incompatible versions", nullptr},
        {"five bytes", Bytes{128, 1, 2, 0, 0}, KCL_STATE_FAILED_RECOVERABLE, KCL_ERROR_INTERNAL_FAILURE,
         "Hubdaemon and KCL are incompatible versions", nullptr},
        {"none at all", std::nullopt, KCL_STATE_FAILED_RECOVERABLE, KCL_ERROR_TIMEOUT, "in initTimeout", nullptr},
    };
    for (const HandshakeCase &c : cases) {
        SCOPED_TRACE(c.name);
        kclTestSetTimeouts(1000, 800);
        Events events;
        LibraryLog log;
        FakeBridge bridge(c.handshake);
        ASSERT_TRUE(kclSetIpAndPort("127.0.0.1", bridge.port()));
        ASSERT_EQ(kclInit(Events::callback, &events, "tester", 0, log.file()), KCL_TRUE);
        EXPECT_EQ(kclInit(Events::callback, &events, "tester", 0, log.file()), KCL_FALSE);
        if (c.errorCode < 0) {
            EXPECT_EQ(events.waitFor(KCL_EVENT_INIT).type, KCL_EVENT_INIT);
            KclInfo info;
            kclInfo(&info);
            EXPECT_STREQ(info.attachedTo, c.attachedTo);
            EXPECT_EQ((info.modeFlags & KCL_MODE_DEV) != 0, c.handshake->at(2) == 2);
        } else {
            const KclEvent e = events.waitFor(KCL_EVENT_ERROR);
            EXPECT_EQ(e.error.code, c.errorCode);
            EXPECT_EQ(e.error.handle, -1);
            EXPECT_TRUE(events.ofType(KCL_EVENT_INIT).empty());
        }
        EXPECT_EQ(kclState(), c.state);
        EXPECT_TRUE(log.contains(c.logLine)) << c.logLine;
        EXPECT_EQ(kclFinish(), KCL_TRUE);
        EXPECT_EQ(kclState(), KCL_STATE_UNINITIALISED);
        EXPECT_EQ(kclFinish(), KCL_FALSE);
    }
    kclTestSetTimeouts(0, 0);
}

TEST_F(Client, DuplicateHandshakeIsARefusedMoveNotASecondStart) {
    ASSERT_TRUE(startRunning(bridge));
    bridge.send(Bytes{128, 1, 2, 0});
    const KclEvent e = events.waitFor(KCL_EVENT_ERROR);
    EXPECT_EQ(e.error.code, KCL_ERROR_INTERNAL_FAILURE);
    EXPECT_EQ(e.error.handle, -1);
    EXPECT_TRUE(log.contains("invalid state transition from 2 to 2"));
    EXPECT_EQ(events.ofType(KCL_EVENT_INIT).size(), 1u);
}

TEST_F(Client, BridgeClosingAfterAttachLosesTheEnvironment) {
    ASSERT_TRUE(startRunning(bridge));
    bridge.closeClient();
    const KclEvent e = events.waitFor(KCL_EVENT_ERROR);
    EXPECT_EQ(e.error.code, KCL_ERROR_ENVIRONMENT_LOST);
    EXPECT_EQ(kclState(), KCL_STATE_FAILED_RECOVERABLE);
    EXPECT_TRUE(log.contains("stream closed"));
    // A finished library starts again on the same bridge.
    ASSERT_EQ(kclFinish(), KCL_TRUE);
    events.clear();
    EXPECT_TRUE(startRunning(bridge));
}

TEST_F(Client, UnknownOrUndecodableGobsFailWithCodeTwo) {
    struct Case {
        const char *name;
        Bytes gob;
        const char *logLine;
    } cases[] = {
        {"unknown type", Bytes{200, 1, 2}, "invalid gob received: c8 01 02"},
        {"unknown big", Bytes(200, 0xC9), "invalid big gob received, size 200, first 16 bytes: c9 c9"},
        {"truncated value", Bytes{135, 1, 2}, "changing state from 2 to 4"},
        {"rssi gob without its fields", Bytes{136}, "changing state from 2 to 4"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        events.clear();
        ASSERT_TRUE(startRunning(bridge));
        bridge.send(c.gob);
        const KclEvent e = events.waitFor(KCL_EVENT_ERROR);
        EXPECT_EQ(e.error.code, KCL_ERROR_INTERNAL_FAILURE);
        EXPECT_EQ(kclState(), KCL_STATE_FAILED_RECOVERABLE);
        EXPECT_TRUE(log.contains(c.logLine)) << c.logLine;
        ASSERT_EQ(kclFinish(), KCL_TRUE);
    }
}

TEST_F(Client, NonceAndFirmwareVersionExchangeGobForGob) {
    startWithBand([](const Bytes &request) {
        EXPECT_EQ(request, (Bytes{4, 0, 93, 0}));
        return std::vector<Bytes>{chunk(0, nonceResponse(0x5A))};
    });
    ASSERT_EQ(kclGetNonce(handle), KCL_TRUE);
    const KclEvent nonce = events.waitFor(KCL_EVENT_NONCE);
    ASSERT_EQ(nonce.type, KCL_EVENT_NONCE);
    EXPECT_EQ(nonce.nonce.handle, handle);
    EXPECT_EQ(Bytes(nonce.nonce.nonce, nonce.nonce.nonce + 16), Bytes(16, 0x5A));

    const uint8_t *a = band.address;
    Bytes uuidPlain{16};
    const Bytes u = uuidFor(0x0110);
    uuidPlain.insert(uuidPlain.end(), u.begin(), u.end());
    Bytes findPlain = withAddress({GOB_FIND_ATTRIBUTES}, a, {1});
    findPlain.insert(findPlain.end(), uuidPlain.begin(), uuidPlain.end());
    const std::vector<Bytes> expected = {
        withAddress({GOB_CONNECT}, a, {6, 0, 0, 0, 6, 0, 0, 0, 100, 0, 0, 0, 0, 0, 0, 0}),
        withAddress({GOB_FIND_SERVICES}, a, {}),
        findPlain,
        withAddress({GOB_INDICATE}, a, {0x21}),
        withAddress({GOB_WRITE}, a, {0x21, 1, 4, 0, 1, 0}),
        withAddress({GOB_WRITE}, a, {0x21, 1, 4, 0, 93, 0}),
    };
    EXPECT_EQ(bridge.received(), expected);

    // Firmware version on the open connection: its attribute is discovered first, then read.
    ASSERT_EQ(kclGetFirmwareVersion(handle), KCL_TRUE);
    const KclEvent version = events.waitFor(KCL_EVENT_FIRMWARE_VERSION);
    ASSERT_EQ(version.type, KCL_EVENT_FIRMWARE_VERSION);
    EXPECT_EQ(Bytes(version.firmwareVersion.version, version.firmwareVersion.version + 20), Bytes(20, 0x31));
    const std::vector<Bytes> all = bridge.received();
    ASSERT_EQ(all.size(), expected.size() + 2);
    Bytes findVersion = withAddress({GOB_FIND_ATTRIBUTES}, a, {1, 16});
    const Bytes v = uuidFor(0x0111);
    findVersion.insert(findVersion.end(), v.begin(), v.end());
    EXPECT_EQ(all[expected.size()], findVersion);
    EXPECT_EQ(all[expected.size() + 1], withAddress({GOB_READ}, a, {0x22}));

    // A short value is zero-filled to 20 bytes.
    band.firmwareVersion = Bytes(12, 0x42);
    ASSERT_EQ(kclGetFirmwareVersion(handle), KCL_TRUE);
    const KclEvent shortVersion = events.waitFor(KCL_EVENT_FIRMWARE_VERSION, 2);
    Bytes want(12, 0x42);
    want.resize(20, 0);
    EXPECT_EQ(Bytes(shortVersion.firmwareVersion.version, shortVersion.firmwareVersion.version + 20), want);
    EXPECT_TRUE(log.contains("firmware version size smaller than expected"));
}

TEST_F(Client, ChunkedAndEarlyResponsesAreAssembledOnce) {
    const Bytes response = nonceResponse(0x77);
    std::vector<Bytes> reply = {chunk(1, Bytes(response.begin(), response.begin() + 9)),
                                chunk(0, Bytes(response.begin() + 9, response.end()))};
    startWithBand([&](const Bytes &) { return reply; });
    ASSERT_EQ(kclGetNonce(handle), KCL_TRUE);
    const KclEvent first = events.waitFor(KCL_EVENT_NONCE);
    EXPECT_EQ(Bytes(first.nonce.nonce, first.nonce.nonce + 16), Bytes(16, 0x77));

    // The reply overtakes the write acknowledgement: buffered, then parsed after it.
    band.replyBeforeAck = true;
    ASSERT_EQ(kclGetNonceConnected(handle), KCL_TRUE);
    const KclEvent second = events.waitFor(KCL_EVENT_NONCE, 2);
    EXPECT_EQ(second.type, KCL_EVENT_NONCE);
    EXPECT_TRUE(log.contains("but BLE state is KCL_X_WRITING - buffering"));
    EXPECT_TRUE(log.contains("unbuffering packet to handle 0"));
    EXPECT_EQ(events.ofType(KCL_EVENT_NONCE).size(), 2u);
    EXPECT_TRUE(events.ofType(KCL_EVENT_ERROR).empty());
}

TEST_F(Client, UnusableResponsesCompleteNothingAndTimeOut) {
    struct Case {
        const char *name;
        std::vector<Bytes> reply;
        const char *logLine;
    } cases[] = {
        {"stray response of another command",
         {chunk(0, Bytes{12, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 2})},
         "response 2 on handle 0 does not answer request 93 in flight, dropped"},
        {"length field beyond the bytes received", {chunk(0, Bytes{20, 0, 94, 0, 1, 2, 3, 4, 5, 6, 7, 8})},
         "process packet returned status 5"},
        {"more than the buffer", {chunk(1, Bytes(200, 1)), chunk(0, Bytes(40, 1))}, "received too much"},
        {"empty value", {Bytes{}}, "received nothing"},
    };
    startWithBand(nullptr);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        events.clear();
        band.onWrite = [&](const Bytes &) { return c.reply; };
        discover(bridge, band);
        ASSERT_EQ(kclGetNonce(handle), KCL_TRUE);
        const KclEvent e = events.waitFor(KCL_EVENT_ERROR);
        EXPECT_EQ(e.error.code, KCL_ERROR_TIMEOUT);
        EXPECT_EQ(e.error.handle, handle);
        EXPECT_TRUE(events.ofType(KCL_EVENT_NONCE).empty());
        EXPECT_TRUE(log.contains(c.logLine)) << c.logLine;
        EXPECT_EQ(events.waitFor(KCL_EVENT_DISCONNECTION).type, KCL_EVENT_DISCONNECTION);
    }
}

TEST_F(Client, EncryptedChannelAnswersAreCheckedAndOpened) {
    startWithBand([](const Bytes &) { return std::vector<Bytes>{chunk(0, nonceResponse(1))}; });
    ASSERT_EQ(kclGetNonce(handle), KCL_TRUE);
    ASSERT_EQ(events.waitFor(KCL_EVENT_NONCE).type, KCL_EVENT_NONCE);
    // A validated session with the encrypted channel mapped (the validation flow itself is not part
    // of this layer; its keys are the record's zero keys).
    kclLock();
    KclNode *node = kclSHandleAt(handle);
    ASSERT_NE(node, nullptr);
    node->record.validated = 1;
    node->gobHandle[4] = ScriptedBand::gobHandleOf(4);
    node->attributeIndex[ScriptedBand::gobHandleOf(4)] = 4;
    kclUnlock();

    // How the band answers a request on the encrypted channel: sealed with the session's keys at the
    // counter the request left, sealed but cut to a weird size, or plain on the plain channel.
    enum class Answer { Sealed, WeirdSize, Plain };
    std::mutex mu;
    Answer answer = Answer::Sealed;
    Bytes reply;
    bridge.setScript([&](FakeBridge &b, const Bytes &g) {
        if (g[0] != GOB_WRITE || g[7] != ScriptedBand::gobHandleOf(4)) return band.answer(b, g);
        std::lock_guard<std::mutex> lock(mu);
        b.send(addressed(GOB_NEXT, band.address));
        if (answer == Answer::Plain) {
            b.send(valueGob(band.address, ScriptedBand::gobHandleOf(1), chunk(0, reply)));
            return;
        }
        kclLock();
        tsl_session_keys keys = kclSHandleAt(0)->record.sessionKeys;
        kclUnlock();
        uint8_t packet[KSP_PACKET_BUFFER_SIZE] = {};
        std::memcpy(packet, reply.data(), reply.size());
        size_t written = 0;
        ASSERT_EQ(kspSealPacket(&keys, 0, packet, sizeof packet, &written), KSP_FRAME_OK);
        if (answer == Answer::WeirdSize) written = 8 + 20;
        b.send(valueGob(band.address, ScriptedBand::gobHandleOf(4), chunk(0, Bytes(packet, packet + written))));
    });
    auto set = [&](Answer a, Bytes r) {
        std::lock_guard<std::mutex> lock(mu);
        answer = a;
        reply = std::move(r);
    };
    Bytes prg{20, 0, 39, 0};
    for (uint8_t i = 0; i < 16; ++i) prg.push_back(static_cast<uint8_t>(0xE0 + i));

    // Sealed: opened, checked and completed. The request went out as 16 padded bytes and an 8-byte tag.
    set(Answer::Sealed, prg);
    ASSERT_EQ(kclPrg(handle), KCL_TRUE);
    const KclEvent value = events.waitFor(KCL_EVENT_PRG);
    ASSERT_EQ(value.type, KCL_EVENT_PRG);
    EXPECT_EQ(Bytes(value.prg.value, value.prg.value + 16), Bytes(prg.begin() + 4, prg.end()));
    EXPECT_EQ(bridge.receivedOfType(GOB_WRITE).back().size(), 9u + 24u);

    // A plain error response naming the request is taken: KSP error 5 is busy; the band stays
    // connected.
    set(Answer::Plain, Bytes{7, 0, 56, 0, 38, 0, 5});
    ASSERT_EQ(kclPrg(handle), KCL_TRUE);
    EXPECT_EQ(events.waitFor(KCL_EVENT_ERROR).error.code, KCL_ERROR_BUSY);
    EXPECT_TRUE(log.contains("ksp error code 5 in response to command 38"));

    // A plain result where an encrypted one is due completes nothing.
    events.clear();
    set(Answer::Plain, prg);
    ASSERT_EQ(kclPrg(handle), KCL_TRUE);
    EXPECT_EQ(events.waitFor(KCL_EVENT_ERROR).error.code, KCL_ERROR_TIMEOUT);
    EXPECT_TRUE(events.ofType(KCL_EVENT_PRG).empty());
    EXPECT_TRUE(log.contains("process packet returned status 6"));
    events.waitFor(KCL_EVENT_DISCONNECTION);
}

TEST_F(Client, EncryptedAnswerOfWeirdSizeIsLeftToTheTimer) {
    startWithBand([](const Bytes &) { return std::vector<Bytes>{chunk(0, nonceResponse(1))}; });
    ASSERT_EQ(kclGetNonce(handle), KCL_TRUE);
    ASSERT_EQ(events.waitFor(KCL_EVENT_NONCE).type, KCL_EVENT_NONCE);
    kclLock();
    KclNode *node = kclSHandleAt(handle);
    node->record.validated = 1;
    node->gobHandle[4] = ScriptedBand::gobHandleOf(4);
    node->attributeIndex[ScriptedBand::gobHandleOf(4)] = 4;
    kclUnlock();
    bridge.setScript([&](FakeBridge &b, const Bytes &g) {
        if (g[0] != GOB_WRITE || g[7] != ScriptedBand::gobHandleOf(4)) return band.answer(b, g);
        b.send(addressed(GOB_NEXT, band.address));
        b.send(valueGob(band.address, ScriptedBand::gobHandleOf(4), chunk(0, Bytes(28, 0x3C))));
    });
    ASSERT_EQ(kclPrg(handle), KCL_TRUE);
    EXPECT_EQ(events.waitFor(KCL_EVENT_ERROR).error.code, KCL_ERROR_TIMEOUT);
    EXPECT_TRUE(log.contains("aborting decrypt of data with weird size 28 on handle 0"));
    EXPECT_TRUE(events.ofType(KCL_EVENT_PRG).empty());
}

TEST_F(Client, TimedOutDisconnectOnlyDropsTheLink) {
    startWithBand([](const Bytes &) { return std::vector<Bytes>{chunk(0, nonceResponse(1))}; });
    ASSERT_EQ(kclGetNonce(handle), KCL_TRUE);
    ASSERT_EQ(events.waitFor(KCL_EVENT_NONCE).type, KCL_EVENT_NONCE);
    // The band ignores the disconnect request (84) but the bridge drops the link when asked.
    band.onWrite = [](const Bytes &) { return std::vector<Bytes>{}; };
    ASSERT_EQ(kclDisconnect(handle), KCL_TRUE);
    EXPECT_EQ(events.waitFor(KCL_EVENT_DISCONNECTION).disconnection.handle, handle);
    EXPECT_TRUE(bridge.waitFor(GOB_DISCONNECT));
    EXPECT_TRUE(events.ofType(KCL_EVENT_ERROR).empty());
    EXPECT_EQ(bridge.receivedOfType(GOB_WRITE).back(), withAddress({GOB_WRITE}, band.address, {0x21, 1, 4, 0, 84, 0}));
}

TEST_F(Client, LoadContextBringsBackTheLastSessionsHandles) {
    ASSERT_TRUE(startRunning(bridge));
    // Starting a scan drops any context an earlier finish saved.
    ASSERT_EQ(kclStartDiscovery(), KCL_TRUE);
    ScriptedBand first, second;
    first.address[5] = 1;
    second.address[5] = 2;
    ASSERT_EQ(discover(bridge, first), 0);
    ASSERT_EQ(discover(bridge, second), 1);
    ASSERT_EQ(kclFinish(), KCL_TRUE);
    events.clear();
    ASSERT_TRUE(startRunning(bridge));
    // In the new session the second band is seen first.
    ASSERT_EQ(discover(bridge, second), 0);
    ASSERT_EQ(kclLoadContext(), KCL_TRUE);
    uint8_t address[32];
    ASSERT_EQ(kclGetAddress(1, address), KCL_TRUE);
    EXPECT_EQ(Bytes(address, address + 6), Bytes(second.address, second.address + 6));
    EXPECT_EQ(Bytes(address + 6, address + 32), Bytes(26, 0));
    ASSERT_EQ(kclGetAddress(0, address), KCL_TRUE);
    EXPECT_EQ(address[5], 1);
    EXPECT_EQ(kclGetAddress(2, address), KCL_FALSE);
    EXPECT_EQ(kclGetErrorCode(), KCL_ERROR_INVALID_HANDLE);
}

TEST_F(Client, SilenceTimesOutAndDisconnects) {
    band.silent = true;
    startWithBand([](const Bytes &) { return std::vector<Bytes>{}; });
    ASSERT_EQ(kclGetNonce(handle), KCL_TRUE);
    // While the command runs the channel is taken.
    ASSERT_TRUE(bridge.waitFor(GOB_WRITE, 2));
    EXPECT_EQ(kclGetFirmwareVersion(handle), KCL_FALSE);
    EXPECT_EQ(kclGetErrorCode(), KCL_ERROR_BUSY);
    EXPECT_TRUE(log.contains("in kclGetFirmwareVersion: command channel of handle 0 is already taken"));
    const KclEvent e = events.waitFor(KCL_EVENT_ERROR);
    EXPECT_EQ(e.error.code, KCL_ERROR_TIMEOUT);
    EXPECT_EQ(e.error.handle, handle);
    EXPECT_TRUE(bridge.waitFor(GOB_DISCONNECT));
    EXPECT_EQ(events.waitFor(KCL_EVENT_DISCONNECTION).disconnection.handle, handle);
    const std::vector<KclEvent> all = events.all();
    size_t errorAt = all.size(), disconnectionAt = all.size();
    for (size_t i = 0; i < all.size(); ++i) {
        if (all[i].type == KCL_EVENT_ERROR && errorAt == all.size()) errorAt = i;
        if (all[i].type == KCL_EVENT_DISCONNECTION) disconnectionAt = i;
    }
    EXPECT_LT(errorAt, disconnectionAt);
}

// The version query completes no command of its own: once answered, the channel is free again.
TEST_F(Client, BareVersionQueryGivesTheChannelBackOnceAnswered) {
    startWithBand([](const Bytes &) { return std::vector<Bytes>{chunk(0, nonceResponse(1))}; });
    EXPECT_EQ(kclKspVersion(handle), KCL_FALSE);  // needs the connection
    EXPECT_EQ(kclGetErrorCode(), KCL_ERROR_WRONG_STATE);
    ASSERT_EQ(kclGetNonce(handle), KCL_TRUE);
    ASSERT_EQ(events.waitFor(KCL_EVENT_NONCE).type, KCL_EVENT_NONCE);
    const uint8_t *a = band.address;
    const Bytes query = withAddress({GOB_WRITE}, a, {0x21, 1, 4, 0, 1, 0});
    const auto queries = [&] {
        size_t n = 0;
        for (const Bytes &g : bridge.received()) n += g == query;
        return n;
    };
    ASSERT_EQ(queries(), 1u);  // the connection's own query

    ASSERT_EQ(kclKspVersion(handle), KCL_TRUE);
    EXPECT_TRUE(eventually([&] { return log.contains("no expected callback in post subscription action"); }));
    EXPECT_EQ(queries(), 2u);  // written plain, as built
    ASSERT_EQ(kclGetFirmwareVersion(handle), KCL_TRUE);
    EXPECT_EQ(events.waitFor(KCL_EVENT_FIRMWARE_VERSION).type, KCL_EVENT_FIRMWARE_VERSION);
    EXPECT_TRUE(events.ofType(KCL_EVENT_ERROR).empty());
}

TEST_F(Client, RefusalsLeaveTheirCodes) {
    startWithBand([](const Bytes &) { return std::vector<Bytes>{chunk(0, nonceResponse(1))}; });
    // Not connected: wrong state. Unknown handle: invalid handle. The first code is kept until read.
    EXPECT_EQ(kclGetFirmwareVersion(handle), KCL_FALSE);
    EXPECT_EQ(kclPrg(42), KCL_FALSE);
    EXPECT_EQ(kclGetErrorCode(), KCL_ERROR_WRONG_STATE);
    EXPECT_EQ(kclGetErrorCode(), KCL_ERROR_NULL);
    EXPECT_TRUE(log.contains("in kclGetFirmwareVersion: handle 0 is not connected"));
    EXPECT_EQ(kclPrg(42), KCL_FALSE);
    EXPECT_EQ(kclGetErrorCode(), KCL_ERROR_INVALID_HANDLE);
    EXPECT_TRUE(log.contains("in kclPrg: handle 42 is invalid"));
    // Connected but not validated.
    ASSERT_EQ(kclGetNonce(handle), KCL_TRUE);
    events.waitFor(KCL_EVENT_NONCE);
    EXPECT_EQ(kclPrg(handle), KCL_FALSE);
    EXPECT_EQ(kclGetErrorCode(), KCL_ERROR_WRONG_STATE);
    // A recently-seen failure only logs.
    EXPECT_EQ(kclGetNonce(handle), KCL_FALSE);
    EXPECT_EQ(kclGetErrorCode(), KCL_ERROR_WRONG_STATE);  // connected: the disconnected bit fails
    EXPECT_EQ(kclAgree(1), KCL_FALSE);
    EXPECT_EQ(kclGetErrorCode(), KCL_ERROR_INVALID_HANDLE);
    // Setting the bridge is refused while running.
    EXPECT_EQ(kclSetIpAndPort("127.0.0.1", 1), KCL_FALSE);
}

TEST_F(Client, GetConnectedListsTransportConnectedHandlesInOrder) {
    ASSERT_TRUE(startRunning(bridge));
    for (uint8_t i = 0; i < 4; ++i) {
        ScriptedBand b;
        b.address[5] = i;
        ASSERT_EQ(discover(bridge, b), i);
    }
    kclLock();
    kclSHandleAt(1)->transportConnected = 1;
    kclSHandleAt(3)->transportConnected = 1;
    kclUnlock();
    int handles[4] = {7, 7, 7, 7};
    unsigned count = 4;
    ASSERT_EQ(kclGetConnected(handles, &count), KCL_TRUE);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(std::vector<int>(handles, handles + 4), (std::vector<int>{1, 3, -1, -1}));
    int one[1] = {7};
    count = 1;
    ASSERT_EQ(kclGetConnected(one, &count), KCL_TRUE);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(one[0], 1);
    kclLock();
    kclSHandleAt(1)->transportConnected = 0;
    kclSHandleAt(3)->transportConnected = 0;
    kclUnlock();
}

TEST_F(Client, ImmediateConnectionRefusalsAreRetriedWithBackOff) {
    kclTestSetTimeouts(KCL_COMMAND_TIMEOUT_MS, 1000);  // the command outlives the retries on a busy machine
    bridge.setScript([this](FakeBridge &b, const Bytes &g) {
        if (g[0] == GOB_CONNECT) b.send(disconnectedGob(band.address));
    });
    ASSERT_TRUE(startRunning(bridge));
    handle = discover(bridge, band);
    const size_t before = bridge.receivedOfType(GOB_CONNECT).size();
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(kclGetNonce(handle), KCL_TRUE);
    // Retried after 50, 100, then 150 ms: the fourth attempt comes 300 ms after the first at the
    // earliest (a retry without a pause would come within a few milliseconds).
    ASSERT_TRUE(bridge.waitFor(GOB_CONNECT, before + 4, 30000));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
    EXPECT_TRUE(log.contains("connection took under 5 seconds to fail, retrying"));
}

// A disconnection while a command connects the band: tried again only when the link never came up
// (the bridge refused at once). One the caller asked for (kclDisconnect), before or after the link
// came up, and one that ends a link that came up (the band went away) end the command with the
// disconnection, at once: no second connect, no wait for the command timer, the channel free.
TEST_F(Client, ADisconnectionDuringAConnectIsRetriedOnlyWhenTheLinkNeverCameUp) {
    enum class Link { refusedAtOnce, lostOnceUp, askedBeforeItCameUp, askedOnceUp };
    struct Case {
        const char *name;
        Link link;
    };
    const Case cases[] = {
        {"refused at once by the bridge", Link::refusedAtOnce},
        {"lost once up", Link::lostOnceUp},
        {"kclDisconnect before the link came up", Link::askedBeforeItCameUp},
        {"kclDisconnect once the link came up", Link::askedOnceUp},
    };
    // The library's own command timer: on a busy machine a shortened one could end a connect first.
    kclTestSetTimeouts(KCL_COMMAND_TIMEOUT_MS, 1000);
    std::atomic<Link> link{Link::refusedAtOnce};
    std::atomic<int> connects{0};
    bridge.setScript([&](FakeBridge &b, const Bytes &g) {
        const Link l = link.load();
        if (g[0] == GOB_CONNECT) {
            const int n = ++connects;
            if (l == Link::askedBeforeItCameUp) return;  // the connection never completes
            if (l == Link::refusedAtOnce && n == 1) return (void)b.send(disconnectedGob(band.address));
        }
        if (g[0] == GOB_FIND_SERVICES) {
            if (l == Link::askedOnceUp) return;  // set-up stalls
            if (l == Link::lostOnceUp) return (void)b.send(disconnectedGob(band.address));
        }
        if (g[0] == GOB_WRITE && g.size() > 11 && g[11] == 84) {  // the disconnect request: the band lets go
            b.send(addressed(GOB_NEXT, band.address));
            return (void)b.send(disconnectedGob(band.address));
        }
        band.answer(b, g);
    });
    band.onWrite = [](const Bytes &) { return std::vector<Bytes>{chunk(0, nonceResponse(0x33))}; };
    ASSERT_TRUE(startRunning(bridge));
    handle = discover(bridge, band);
    ASSERT_EQ(handle, 0);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        link = c.link;
        connects = 0;
        events.clear();
        const size_t sent = bridge.received().size();
        ASSERT_EQ(kclGetNonce(handle), KCL_TRUE);
        if (c.link == Link::askedBeforeItCameUp || c.link == Link::askedOnceUp) {
            const int stage = c.link == Link::askedOnceUp ? GOB_FIND_SERVICES : GOB_CONNECT;
            ASSERT_TRUE(eventually([&] {
                const std::vector<Bytes> all = bridge.received();
                for (size_t i = sent; i < all.size(); ++i)
                    if (all[i][0] == stage) return true;
                return false;
            }));
            ASSERT_EQ(kclDisconnect(handle), KCL_TRUE);
        }
        if (c.link == Link::refusedAtOnce) {
            ASSERT_EQ(events.waitFor(KCL_EVENT_NONCE, 1, 30000).type, KCL_EVENT_NONCE);
            EXPECT_EQ(connects.load(), 2);
            ASSERT_EQ(kclDisconnect(handle), KCL_TRUE);
        }
        ASSERT_EQ(events.waitFor(KCL_EVENT_DISCONNECTION, 1, 30000).type, KCL_EVENT_DISCONNECTION);
        EXPECT_TRUE(events.ofType(KCL_EVENT_ERROR).empty());
        EXPECT_EQ(connects.load(), c.link == Link::refusedAtOnce ? 2 : 1);
        kclLock();
        const KclHandleRecord &r = kclSHandleAt(handle)->record;
        EXPECT_EQ(r.bleStatus, static_cast<uint32_t>(KCL_X_IDLE));
        EXPECT_EQ(r.connected, 0);
        kclUnlock();
    }
}

// kclDisconnect between a connect the bridge refused and its retry: there is no link to close, so the
// connection ends at once, and no retry follows.
TEST_F(Client, ADisconnectAskedForWhileARefusedConnectWaitsForItsRetryEndsAtOnce) {
    bridge.setScript(band.script());
    ASSERT_TRUE(startRunning(bridge));
    handle = discover(bridge, band);
    ASSERT_EQ(handle, 0);
    kclLock();
    KclNode *node = kclSHandleAt(handle);
    node->record.connected = 1;
    node->record.bleStatus = KCL_X_CONNECTING;
    node->record.connectStartedAt = static_cast<uint64_t>(kclXMonotonicSeconds());
    node->transportConnected = 0;
    EXPECT_EQ(kclDisconnect(handle), KCL_TRUE);
    EXPECT_EQ(node->record.connected, 0);
    EXPECT_EQ(node->record.bleStatus, static_cast<uint32_t>(KCL_X_IDLE));
    kclUnlock();
    EXPECT_EQ(events.waitFor(KCL_EVENT_DISCONNECTION).type, KCL_EVENT_DISCONNECTION);
    EXPECT_TRUE(bridge.receivedOfType(GOB_DISCONNECT).empty());
    EXPECT_TRUE(bridge.receivedOfType(GOB_CONNECT).empty());
}

TEST(ClientGates, EntryPointsRefuseOutsideTheirStates) {
    EXPECT_EQ(kclState(), KCL_STATE_UNINITIALISED);
    EXPECT_EQ(kclGetErrorCode(), KCL_ERROR_NOT_INITED);
    EXPECT_EQ(kclFinish(), KCL_FALSE);
    EXPECT_EQ(kclPrg(0), KCL_FALSE);
    EXPECT_EQ(kclStartDiscovery(), KCL_FALSE);
    EXPECT_EQ(kclVerbose("*", 1), KCL_FALSE);
    KclInfo info;
    kclInfo(&info);
#ifdef __linux__
    EXPECT_STREQ(info.platform, "Linux");  // the platform the library was built for
#endif
    EXPECT_STRNE(info.platform, "");
    EXPECT_EQ(info.flavour, 1);
    EXPECT_EQ(info.modeFlags, 0);
    EXPECT_NE(std::string(info.text).find(std::string("KCL flavor is ") + info.platform +
                                          " net, which means you need an hubdaemon\n"),
              std::string::npos);
}

TEST_F(Client, DefaultNameAndScanControls) {
    ASSERT_TRUE(kclSetIpAndPort("127.0.0.1", bridge.port()));
    ASSERT_EQ(kclInit(Events::callback, &events, "abcdefghijklmnop\x7f\xe9zz", 0, log.file()), KCL_TRUE);
    ASSERT_EQ(events.waitFor(KCL_EVENT_INIT).type, KCL_EVENT_INIT);
    size_t length = 0;
    EXPECT_EQ(std::string(kclXDefaultName(&length)), "abcdefghijklmnop!!");
    EXPECT_EQ(length, 18u);
    EXPECT_EQ(log.matching("invalid character with hex value").size(), 2u);
    EXPECT_TRUE(log.contains("default name too long, truncating to abcdefghijklmnop!!"));

    ASSERT_EQ(kclStartDiscovery(), KCL_TRUE);
    ASSERT_EQ(kclStartFinding(nullptr, 0, 0), KCL_TRUE);
    const KclEvent scan = events.waitFor(KCL_EVENT_SCAN, 2);
    EXPECT_EQ(scan.scan.discovering, 1);
    EXPECT_EQ(scan.scan.findCount, 0);
    EXPECT_TRUE(bridge.waitFor(GOB_STOP_SCAN));
    EXPECT_EQ(bridge.receivedOfType(GOB_START_SCAN).size(), 2u);
    EXPECT_EQ(kclVerbose("*", 1), KCL_TRUE);
    EXPECT_EQ(kclVerbose("nonsense", 1), KCL_FALSE);
    // kclLock and kclUnlock nest and log their names like every entry point.
    kclLock();
    kclLock();
    kclUnlock();
    kclUnlock();
    auto callLines = [this](const std::string &name) {
        size_t n = 0;
        for (const std::string &line : log.matching("KCL Verbose: CALL " + name))
            if (line.size() >= name.size() && line.compare(line.size() - name.size(), name.size(), name) == 0) ++n;
        return n;
    };
    EXPECT_EQ(callLines("kclLock"), 2u);
    EXPECT_EQ(callLines("kclUnlock"), 2u);
    EXPECT_EQ(kclVerbose("*", 0), KCL_TRUE);
}

TEST_F(Client, SynchronousModeDeliversOnlyThroughUpdate) {
    ASSERT_TRUE(startOn(bridge, KCL_MODE_SYNCHRONOUS));
    eventually([] { return kclState() == KCL_STATE_RUNNING; });
    ASSERT_EQ(kclState(), KCL_STATE_RUNNING);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(events.all().empty());
    EXPECT_EQ(kclLockErrorStream(), KCL_FALSE);
    ASSERT_EQ(kclUpdate(), KCL_TRUE);
    ASSERT_EQ(events.all().size(), 1u);
    EXPECT_EQ(events.all()[0].type, KCL_EVENT_INIT);

    // A simulated failure is a real one: state 4 and an error without a handle.
    ASSERT_EQ(kclSimulateFail(KCL_ERROR_ENVIRONMENT_LOST), KCL_TRUE);
    EXPECT_EQ(kclState(), KCL_STATE_FAILED_RECOVERABLE);
    EXPECT_EQ(kclUpdate(), KCL_FALSE);  // delivery by kclUpdate needs the running state
    EXPECT_EQ(kclSimulateFail(KCL_ERROR_ENVIRONMENT_LOST), KCL_FALSE);
}

TEST(ClientFinish, FinishWhileStillInitialising) {
    // An init time-out far beyond the moment of the finish, however slow the machine: the library
    // is still initialising when it finishes.
    kclTestSetTimeouts(1000, 10000);
    Events events;
    LibraryLog log;
    FakeBridge bridge(std::nullopt);
    ASSERT_TRUE(kclSetIpAndPort("127.0.0.1", bridge.port()));
    ASSERT_EQ(kclInit(Events::callback, &events, "tester", 0, log.file()), KCL_TRUE);
    EXPECT_EQ(kclState(), KCL_STATE_INITIALISING);
    EXPECT_EQ(kclPrg(0), KCL_FALSE);
    EXPECT_EQ(kclFinish(), KCL_TRUE);
    EXPECT_EQ(kclState(), KCL_STATE_UNINITIALISED);
    // The init timer was stopped with the library: its thread has ended (a timer left running would
    // hold the finish's wait to its bound), so no late failure can come.
    EXPECT_TRUE(log.contains("wait for the timer threads: done after"));
    EXPECT_TRUE(events.ofType(KCL_EVENT_ERROR).empty());
    EXPECT_FALSE(log.contains("in initTimeout"));
    kclTestSetTimeouts(0, 0);
}

TEST_F(Client, ArbitraryGobsNeverCrashTheLibrary) {
    // Deterministic noise: every bridge gob type and a few others, with fields of any length, some
    // aimed at a known band. Each run ends running or failed with code 2, never worse.
    uint32_t seed = 12345;
    auto next = [&seed] {
        seed = seed * 1103515245u + 12345u;
        return static_cast<uint8_t>(seed >> 16);
    };
    for (int run = 0; run < 40; ++run) {
        SCOPED_TRACE(run);
        events.clear();
        ASSERT_TRUE(startRunning(bridge));
        ASSERT_EQ(discover(bridge, band), 0);
        for (int n = 0; n < 8; ++n) {
            const uint8_t pick = next();
            Bytes gob{static_cast<uint8_t>(pick < 230 ? 128 + pick % 9 : pick)};
            if (next() & 1) gob.insert(gob.end(), band.address, band.address + 6);
            const int extra = next() % 40;
            for (int i = 0; i < extra; ++i) gob.push_back(next());
            if (gob[0] == GOB_VERSION) continue;  // handshakes have their own tests
            bridge.send(gob);
        }
        // A marker after the noise: its discovery says the pump got this far, unless the noise
        // failed the library first.
        bridge.send(advertisementGob(band.address, Bytes{2}, -30));
        const auto marked = [this] {
            for (const KclEvent &e : events.ofType(KCL_EVENT_DISCOVERY))
                if (e.discovery.rssi == -30) return true;
            return false;
        };
        EXPECT_TRUE(eventually([&] { return marked() || kclState() != KCL_STATE_RUNNING; }))
            << "the pump never reached the marker";
        const int state = kclState();
        EXPECT_TRUE(state == KCL_STATE_RUNNING || state == KCL_STATE_FAILED_RECOVERABLE) << state;
        for (const KclEvent &e : events.ofType(KCL_EVENT_ERROR)) {
            if (e.error.handle == -1) {
                EXPECT_EQ(e.error.code, KCL_ERROR_INTERNAL_FAILURE);
            }
        }
        ASSERT_EQ(kclFinish(), KCL_TRUE);
    }
}

TEST_F(Client, PlainRequestsCarryTheirFieldsInTableOrder) {
    // The band answers every request after the nonce with KSP error 5 (busy) naming it.
    startWithBand([](const Bytes &request) {
        if (request[2] == 93) return std::vector<Bytes>{chunk(0, nonceResponse(1))};
        return std::vector<Bytes>{chunk(0, Bytes{7, 0, 56, 0, request[2], request[3], 5})};
    });
    ASSERT_EQ(kclGetNonce(handle), KCL_TRUE);
    ASSERT_EQ(events.waitFor(KCL_EVENT_NONCE).type, KCL_EVENT_NONCE);

    uint8_t a64[64], b64[64], c32[32], ids[32], v[4][32];
    for (int i = 0; i < 64; ++i) {
        a64[i] = static_cast<uint8_t>(0x10 + i);
        b64[i] = static_cast<uint8_t>(0x80 + i);
    }
    for (int i = 0; i < 32; ++i) {
        c32[i] = static_cast<uint8_t>(0xC0 + i);
        ids[i] = static_cast<uint8_t>(i);
        for (int k = 0; k < 4; ++k) v[k][i] = static_cast<uint8_t>(0x40 * k + i);
    }
    auto cat = [](std::initializer_list<Bytes> parts) {
        Bytes out;
        for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
        return out;
    };
    auto bytes = [](const uint8_t *p, size_t n) { return Bytes(p, p + n); };
    Bytes name(18, 0);
    std::memcpy(name.data(), "tester", 6);

    struct Case {
        const char *name;
        std::function<int()> call;
        Bytes request;
        bool validated;
    } cases[] = {
        {"global sign: public key, server nonce, server signature",
         [&] { return kclGlobalSign(handle, a64, b64, c32); },
         cat({Bytes{164, 0, 46, 0}, bytes(b64, 64), bytes(c32, 32), bytes(a64, 64)}), false},
        {"cdf authenticate: id halves, then the four values",
         [&] { return kclCdfAuthenticate(handle, ids, v[0], v[1], v[2], v[3]); },
         cat({Bytes{164, 0, 111, 0}, bytes(ids, 32), bytes(v[0], 32), bytes(v[1], 32), bytes(v[2], 32),
              bytes(v[3], 32)}),
         true},
        {"provision: the default name", [&] { return kclProvision(handle); }, cat({Bytes{22, 0, 28, 0}, name}), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        events.clear();
        kclLock();
        kclSHandleAt(handle)->record.validated = c.validated ? 1 : 0;
        kclUnlock();
        const size_t writes = bridge.receivedOfType(GOB_WRITE).size();
        ASSERT_EQ(c.call(), KCL_TRUE);
        EXPECT_EQ(events.waitFor(KCL_EVENT_ERROR).error.code, KCL_ERROR_BUSY);
        const std::vector<Bytes> all = bridge.receivedOfType(GOB_WRITE);
        ASSERT_EQ(all.size(), writes + 1);
        EXPECT_EQ(all.back(), cat({withAddress({GOB_WRITE}, band.address, {0x21, 1}), c.request}));
    }
    // Provisioning is a connection set-up command: its error also ends the connection.
    EXPECT_EQ(events.waitFor(KCL_EVENT_DISCONNECTION).disconnection.handle, handle);
}

namespace {

int failingSource(uint8_t *, size_t) { return 1; }

// Output of a shell command, trailing line end removed; empty when it failed.
std::string commandOutput(const std::string &command) {
    FILE *pipe = popen(command.c_str(), "r");
    if (!pipe) return {};
    std::string out;
    char buffer[256];
    while (fgets(buffer, sizeof buffer, pipe)) out += buffer;
    if (pclose(pipe) != 0) return {};
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

}  // namespace

// With a failing random source no handle record is made: its generator would be predictable.
TEST_F(Client, NoHandleWithoutARandomSource) {
    bridge.setScript(band.script());
    ASSERT_TRUE(startRunning(bridge));
    // Swapped under the library's mutex, which the pump holds while it handles an advertisement.
    kclLock();
    const tsl_os_random_source_fn previous = tsl_os_random_set_source_for_testing(failingSource);
    kclUnlock();
    bridge.send(advertisementGob(band.address, Bytes{0x01}, -40));
    const char *refused = "random source failed with 17, no handle record made";
    EXPECT_TRUE(eventually([&] { return log.contains(refused); }));
    kclLock();
    EXPECT_EQ(kclSLastHandle(), -1);
    // A node offered to the list directly is refused as well.
    KclNode node;
    std::memset(&node, 0, sizeof node);
    EXPECT_EQ(kclSAddHandle(&node), nullptr);
    EXPECT_EQ(kclSLastHandle(), -1);
    tsl_os_random_set_source_for_testing(previous);
    kclUnlock();
    EXPECT_TRUE(log.contains("random source failed with 17, no handle added"));
    EXPECT_TRUE(events.ofType(KCL_EVENT_DISCOVERY).empty());
    EXPECT_EQ(discover(bridge, band), 0);
}

// The info record names the commit the library was configured from: four equal ids, the tree's
// own commit when the source is a git work tree, zeros otherwise.
TEST(ClientGates, InfoNamesTheCommitOfTheBuild) {
    KclInfo info;
    kclInfo(&info);
    const std::string block = info.commit;
    const size_t at = block.find("\nkcl ");
    ASSERT_NE(at, std::string::npos) << block;
    const std::string id = block.substr(at + 5, 40);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    EXPECT_EQ(block, "---\nkcl " + id + "\nkelo-security-library " + id + "\nlibs " + id + "\nksp " + id + "\n---");
    const std::string source = KELO_SOURCE_DIR;
    const std::string top = commandOutput("git -C '" + source + "' rev-parse --show-toplevel 2>/dev/null");
    const std::string real = commandOutput("realpath '" + source + "'");
    if (!top.empty() && top == real) {
        EXPECT_NE(id, std::string(40, '0'));
        EXPECT_EQ(commandOutput("git -C '" + source + "' cat-file -t " + id + " 2>/dev/null"), "commit");
    } else {
        EXPECT_EQ(id, std::string(40, '0'));
    }
}
