// Connection set-up, agreement, provisioning and validation against a band that computes its side
// with the security library's band functions; the response handlers and the KSP error mapping.
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>

#include "flow_support.h"

using namespace kcltest;

namespace {

// GoogleTest builds a new fixture object for each TEST_F, but the cases looped over inside one
// test share it. Loops that need a clean start therefore call band.reset(), events.clear() and
// start() themselves, and end with kclFinish().
class Flows : public FlowFixture {};

// Each comparison adds 0 or 1, so an opcode that never occurs gives 0.
size_t countOf(const std::vector<uint16_t> &v, uint16_t op) {
    size_t n = 0;
    for (uint16_t x : v) n += x == op;
    return n;
}

}  // namespace

// One row pairs the version the band claims with the version the handle record must end up with. A
// claim of 1 or 3 ends at 2, while 0 and 2 are taken as they are. The opcode list is the exact
// sequence a validation on a fresh connection must send.
struct VersionCase {
    uint64_t reported;
    uint64_t used;
    std::vector<uint16_t> validationRequests;
    size_t sealedPrgBytes;  // a 4-byte request padded to 16, then the MAC of the version
};

TEST_F(Flows, FirstContactInEveryReportedVersion) {
    const VersionCase cases[] = {
        {0, 0, {1, 93, 20}, 16 + 8},
        {2, 2, {1, 121, 123}, 16 + 16},
        {1, 2, {1, 121, 123}, 16 + 16},
        {3, 2, {1, 121, 123}, 16 + 16},
    };
    for (const VersionCase &c : cases) {
        SCOPED_TRACE(c.reported);
        band.reset();
        band.reportedVersion = c.reported;
        // Waiting for an event finds the first one of its type, so events left from the previous
        // version would satisfy the waits below before this case has done anything.
        events.clear();
        ASSERT_TRUE(start());
        const int handle = discoverBand();
        ASSERT_EQ(handle, 0);

        // Agreement: the LED pattern is the band's own; the connection stays for the provisioning.
        ASSERT_EQ(kclAgree(handle), KCL_TRUE);
        const KclEvent agreement = events.waitFor(KCL_EVENT_AGREEMENT);
        ASSERT_EQ(agreement.type, KCL_EVENT_AGREEMENT);
        // Bit i of the band's pattern belongs to LED i. A pattern of binary 00101, for example,
        // must arrive as 1, 0, 1, 0, 0.
        for (int i = 0; i < 5; ++i) EXPECT_EQ(agreement.agreement.leds[i], (band.leds() >> i) & 1) << i;
        // The whole list is compared, so an extra, missing or reordered request fails here. The
        // version query (1) comes once, ahead of the three agreement steps.
        EXPECT_EQ(band.requests(), (std::vector<uint16_t>{1, 22, 24, 26}));

        ASSERT_EQ(kclProvision(handle), KCL_TRUE);
        const KclEvent p = events.waitFor(KCL_EVENT_PROVISION);
        ASSERT_EQ(p.type, KCL_EVENT_PROVISION);
        // The band looks its key up by the id that the event delivered. Equality therefore shows
        // both that the two sides derived the same key and that it belongs to this id.
        EXPECT_EQ(Bytes(p.provision.provisionKey, p.provision.provisionKey + 16),
                  band.provisionKeyOf(p.provision.provisionId));
        uint8_t address[32];
        ASSERT_EQ(kclGetAddress(handle, address), KCL_TRUE);
        EXPECT_EQ(std::memcmp(p.provision.address, address, 32), 0);
        kclFindTarget target;
        std::memcpy(&target, p.provision.provisionId, sizeof target);
        KclHandleRecord r = recordCopy(handle);
        // A finished provisioning makes the new id and key the record's target, and the key that
        // protected the exchange must be back to zero by then.
        EXPECT_EQ(std::memcmp(&r.target, &target, sizeof target), 0);
        EXPECT_EQ(r.kspVersion, c.used);
        const uint8_t zero[16] = {};
        EXPECT_EQ(std::memcmp(r.provisioningKey, zero, 16), 0);

        // Validation on a new connection asks the version once more, then runs the version's steps.
        ASSERT_TRUE(disconnect(handle));
        // This marks where the new connection's requests begin. The list is then copied once into
        // a local, so that both iterators of the slice come from the same vector.
        const size_t before = band.requests().size();
        ASSERT_TRUE(validate(handle, target));
        const std::vector<uint16_t> all = band.requests();
        EXPECT_EQ(std::vector<uint16_t>(all.begin() + before, all.end()), c.validationRequests);
        EXPECT_TRUE(recordCopy(handle).validated);

        // Encrypted commands carry the version's MAC; no further version query on this connection.
        band.onEncrypted = [](const Bytes &, bool &) {
            Bytes r{20, 0, 39, 0};
            r.insert(r.end(), 16, 0x5A);
            return r;
        };
        ASSERT_EQ(kclPrg(handle), KCL_TRUE);
        const KclEvent prg = events.waitFor(KCL_EVENT_PRG);
        ASSERT_EQ(prg.type, KCL_EVENT_PRG);
        EXPECT_EQ(prg.prg.value[15], 0x5A);
        // The sealed packet starts 9 bytes into the write. A version 0 write is thus 9 + 24 = 33
        // bytes long and a version 2 write 9 + 32 = 41, which shows which MAC length the library
        // chose.
        EXPECT_EQ(bridge->receivedOfType(GOB_WRITE).back().size(), 9 + c.sealedPrgBytes);
        // One version query belongs to the agreement's connection and one to the validation's. A
        // third would mean the encrypted command had asked again.
        EXPECT_EQ(countOf(band.requests(), 1), 2u);
        // The odd claims, 1 and 3, are the ones that must log the fallback. The rows that expect
        // no message come first in the table, so the check also holds with a log that keeps lines
        // from earlier cases. Keep that order when adding rows.
        EXPECT_EQ(log.contains("KSP version is newer than KCL knows about, using version 2"), c.reported % 2 == 1);

        // Validating a validated connection completes without a request.
        const size_t sent = bridge->receivedOfType(GOB_WRITE).size();
        ASSERT_EQ(kclValidateConnected(handle), KCL_TRUE);
        // The second argument asks for the second validation event, because the first was already
        // produced by the validate helper above.
        EXPECT_EQ(events.waitFor(KCL_EVENT_VALIDATION, 2).type, KCL_EVENT_VALIDATION);
        EXPECT_EQ(bridge->receivedOfType(GOB_WRITE).size(), sent);
        kclFinish();
    }
}

// The rows vary whose key the library trusts, what the band signs and whether the check runs at
// all. A failing row must end in an error and a disconnection with no agreement event.
struct GenuineCase {
    const char *name;
    uint64_t version;
    bool trustMaker;   // the library's key is the band maker's
    bool signOwnKey;   // a version-2 band signing its own key instead of the host's
    int modeFlags;
    bool passes;
};

TEST_F(Flows, GenuinenessCheckOutsideDevelopmentMode) {
    const GenuineCase cases[] = {
        {"v0 genuine", 0, true, false, 0, true},
        {"v2 genuine", 2, true, false, 0, true},
        {"v0 other maker", 0, false, false, 0, false},
        {"v2 signs its own key", 2, true, true, 0, false},
        {"dev mode skips", 0, false, false, KCL_MODE_DEV, true},
    };
    for (const GenuineCase &c : cases) {
        SCOPED_TRACE(c.name);
        band.reset();
        band.reportedVersion = c.version;
        // A version 2 band that signs its own key still signs with the trusted maker's key. Only
        // the signed content separates that row from the genuine one, so it shows that the library
        // checks what was signed as well as by whom.
        band.signHostKeyInV2 = !c.signOwnKey;
        // This fresh pair has nothing to do with band.maker, so a signature from the band cannot
        // verify under its public key.
        const tsl_key_pair other = makeKeyPair();
        kclTestSetBandVerificationKey(c.trustMaker ? band.maker.public_key : other.public_key);
        events.clear();
        // The log may already hold this line from earlier cases, so the test compares counts
        // instead of searching for the text.
        const size_t checks = log.matching("about to verify DRM signature...").size();
        ASSERT_TRUE(start(GOB_ATTACHED_BLUETOOTH_SERVICE, c.modeFlags));
        const int handle = discoverBand();
        ASSERT_EQ(handle, 0);
        ASSERT_EQ(kclAgree(handle), KCL_TRUE);
        if (c.passes) {
            EXPECT_EQ(events.waitFor(KCL_EVENT_AGREEMENT).type, KCL_EVENT_AGREEMENT);
            // Both sides are booleans: without mode flags the count must have grown, and in
            // development mode it must not have. A development-mode run that still performed the
            // check would fail here even though the agreement succeeded.
            EXPECT_EQ(log.matching("about to verify DRM signature...").size() > checks, c.modeFlags == 0);
        } else {
            const KclEvent e = events.waitFor(KCL_EVENT_ERROR);
            EXPECT_EQ(e.error.code, 0);
            EXPECT_EQ(e.error.handle, handle);
            EXPECT_EQ(events.waitFor(KCL_EVENT_DISCONNECTION).type, KCL_EVENT_DISCONNECTION);
            EXPECT_TRUE(log.contains("DRM verification failed"));
            // This is looked at after the disconnection has arrived, so an agreement event sent
            // before the link ended would already be in the queue.
            EXPECT_TRUE(events.ofType(KCL_EVENT_AGREEMENT).empty());
        }
        kclFinish();
    }
}

TEST_F(Flows, ProvisioningReplyWithoutAgreementIsRefused) {
    // Connected through a nonce fetch, never agreed: the band's reply is tagged under an all-zero
    // key, which is exactly the key a connection without agreement would hold.
    ASSERT_TRUE(start());
    kclStartFinding(nullptr, 0, 1);
    band.advertise(*bridge, 0x03);
    const int handle = events.waitFor(KCL_EVENT_DETECTION).detection.handle;
    // The nonce fetch brings the link up and leaves it open without an agreement, which is the
    // state this test needs.
    ASSERT_EQ(kclGetNonce(handle), KCL_TRUE);
    ASSERT_EQ(events.waitFor(KCL_EVENT_NONCE).type, KCL_EVENT_NONCE);
    // The request itself is accepted. The refusal falls on the band's reply and shows as an error
    // with code 0 followed by the disconnection.
    ASSERT_EQ(kclProvision(handle), KCL_TRUE);
    const KclEvent e = events.waitFor(KCL_EVENT_ERROR);
    EXPECT_EQ(e.error.code, 0);
    EXPECT_EQ(events.waitFor(KCL_EVENT_DISCONNECTION).type, KCL_EVENT_DISCONNECTION);
    EXPECT_TRUE(events.ofType(KCL_EVENT_PROVISION).empty());
    EXPECT_TRUE(log.contains("without an agreement on this connection"));
}

// The band's answer to a provisioning request that the library already ended with an error is not
// delivered. The bridge holds the request and lets the band answer it only when the library asks
// to drop the link, so the answer comes while the connection and its agreement still stand.
TEST_F(Flows, ProvisioningReplyAfterTheRequestsErrorIsNotDelivered) {
    const struct {
        const char *name;
        bool bandError;  // the band refuses at once; else the write is only acknowledged (timer)
        int code;
    } cases[] = {
        {"command timeout", false, KCL_ERROR_TIMEOUT},
        {"band error", true, KCL_ERROR_LOW_BATTERY},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        band.reset();
        events.clear();
        ASSERT_TRUE(start());
        const int handle = discoverBand();
        ASSERT_EQ(kclAgree(handle), KCL_TRUE);
        ASSERT_EQ(events.waitFor(KCL_EVENT_AGREEMENT).type, KCL_EVENT_AGREEMENT);
        // The script stays installed on the bridge after this loop pass ends, so it shares
        // ownership of the held write through a shared_ptr instead of referring to a local. The
        // mutex covers the write wherever the script stores or takes it.
        struct Held {
            std::mutex mu;
            Bytes write;
        };
        auto held = std::make_shared<Held>();
        bridge->setScript([this, held, bandError = c.bandError](FakeBridge &b, const Bytes &g) {
            // The packet starts at offset 9 and has a 4-byte header, so 13 is the shortest write
            // whose opcode can be read. The length test must stay first, because the conditions
            // after it index into the buffer.
            if (g.size() >= 13 && g[0] == GOB_WRITE && readPacketOpcode(g.data() + 9) == 28) {
                std::lock_guard<std::mutex> lock(held->mu);
                held->write = g;
                // The write is acknowledged but not passed to band.answer, so the library sees its
                // request as sent and goes on waiting for a reply. In the band-error row a refusal
                // with code 7, which maps to the low-battery error, follows at once.
                b.send(addressed(GOB_NEXT, band.address));
                if (bandError) band.sendValue(b, 1, lastChunk(errorReply(28, 7)));
                return;
            }
            if (!g.empty() && g[0] == GOB_DISCONNECT) {
                Bytes late;
                {
                    std::lock_guard<std::mutex> lock(held->mu);
                    // Swapping empties the held write, so a second disconnect request cannot make
                    // the band answer it twice. The lock is released before the band answers.
                    late.swap(held->write);
                }
                if (!late.empty()) band.answer(b, late);
            }
            // The disconnect request also gets here, after the late reply has gone out. That order
            // puts the provisioning answer ahead of the disconnection.
            band.answer(b, g);
        });
        // The timer is shortened only after the agreement has finished, so it can end the
        // provisioning request but not the set-up. restoreTimeouts() at the end of the pass undoes
        // it for the next case.
        if (!c.bandError) kclTestSetTimeouts(100, kInitWaitMs);
        ASSERT_EQ(kclProvision(handle), KCL_TRUE);
        const KclEvent e = events.waitFor(KCL_EVENT_ERROR);
        EXPECT_EQ(e.error.code, c.code);
        EXPECT_EQ(e.error.handle, handle);
        // The disconnection follows the late answer on the one stream and in the one event queue:
        // once it is here, a delivered provision would be too.
        EXPECT_EQ(events.waitFor(KCL_EVENT_DISCONNECTION).type, KCL_EVENT_DISCONNECTION);
        // The band handles the request only when it produces the late answer. A count of 1
        // therefore proves that the answer was really made; without it, the missing provision
        // event would prove nothing.
        EXPECT_EQ(countOf(band.requests(), 28), 1u);
        EXPECT_TRUE(events.ofType(KCL_EVENT_PROVISION).empty());
        kclFinish();
        restoreTimeouts();
    }
}

TEST_F(Flows, WrongBandProofEndsValidationInBothVersions) {
    for (uint64_t version : {0u, 2u}) {
        SCOPED_TRACE(version);
        band.reset();
        band.reportedVersion = version;
        events.clear();
        ASSERT_TRUE(start());
        const int handle = discoverBand();
        kclFindTarget target;
        ASSERT_TRUE(provision(handle, &target));
        ASSERT_TRUE(disconnect(handle));
        // The flag is set after provisioning, so the band and the library hold a matching key and
        // only the proof is wrong. The find and the validation are then done step by step, because
        // here the validation is expected to fail.
        band.wrongValidationProof = true;
        kclStartFinding(&target, 1, 0);
        band.advertise(*bridge, 0x03);
        ASSERT_EQ(events.waitFor(KCL_EVENT_FIND).type, KCL_EVENT_FIND);
        ASSERT_EQ(kclValidate(handle, &target), KCL_TRUE);
        EXPECT_EQ(events.waitFor(KCL_EVENT_ERROR).error.code, 0);
        // The first disconnection came from the disconnect helper after provisioning, so the one
        // caused by the failed proof is the second.
        EXPECT_EQ(events.waitFor(KCL_EVENT_DISCONNECTION, 2).type, KCL_EVENT_DISCONNECTION);
        // The two versions fail at different steps and log different words, so the text also shows
        // which version's path ran.
        EXPECT_TRUE(log.contains(version == 0 ? "failed to validate handle 0" : "failed to verify handle 0"));
        EXPECT_FALSE(recordCopy(handle).validated);
        EXPECT_TRUE(events.ofType(KCL_EVENT_VALIDATION).empty());
        kclFinish();
    }
}

struct ErrorCase {
    uint8_t ksp;
    int code;
    bool disconnects;
};

TEST_F(Flows, KspErrorsMapToCodesAndDisconnectWhenTheyMust) {
    // Several band codes share one library code: 1, 2 and 10 all become a mismatch. The rows that
    // drop the link, 9 and 255, stand last, so the loop has to validate again only once, before
    // 255.
    const ErrorCase cases[] = {
        {0, KCL_ERROR_BAD_VALUE, false},   {1, KCL_ERROR_MISMATCH, false},     {2, KCL_ERROR_MISMATCH, false},
        {3, KCL_ERROR_BAD_PARTNER_KEY, false}, {4, KCL_ERROR_WRONG_STATE, false}, {5, KCL_ERROR_BUSY, false},
        {6, KCL_ERROR_OUT_OF_MEMORY, false}, {7, KCL_ERROR_LOW_BATTERY, false}, {8, KCL_ERROR_RETRY, false},
        {10, KCL_ERROR_MISMATCH, false},   {9, KCL_ERROR_NULL, true},          {255, KCL_ERROR_NULL, true},
    };
    ASSERT_TRUE(start());
    kclFindTarget target;
    int handle = validatedBand(&target);
    ASSERT_EQ(handle, 0);
    for (const ErrorCase &c : cases) {
        SCOPED_TRACE(static_cast<int>(c.ksp));
        if (!recordCopy(handle).validated) {
            ASSERT_TRUE(validate(handle, target));
        }
        // Clearing comes after the possible new validation, whose own events would otherwise be
        // mixed with those of the command under test.
        events.clear();
        band.onEncrypted = [&](const Bytes &, bool &plain) {
            plain = true;
            // The error has to name the request in flight, and 42 is what kclSign sends; its
            // regular reply is 43. An error naming another request would be dropped and the
            // command would go on waiting.
            return errorReply(42, c.ksp);
        };
        const uint8_t keyId[16] = {}, hash[32] = {};
        ASSERT_EQ(kclSign(handle, keyId, hash), KCL_TRUE);
        const KclEvent e = events.waitFor(KCL_EVENT_ERROR);
        EXPECT_EQ(e.error.code, c.code);
        if (c.disconnects) {
            EXPECT_EQ(events.waitFor(KCL_EVENT_DISCONNECTION).type, KCL_EVENT_DISCONNECTION);
        } else {
            // A wait that runs out returns an event of type 0, so this expects no disconnection
            // within the short window of 150.
            EXPECT_EQ(events.waitFor(KCL_EVENT_DISCONNECTION, 1, 150).type, 0);
        }
    }

    // An error to a connection set-up request always ends the connection.
    if (!recordCopy(handle).validated) {
        ASSERT_TRUE(validate(handle, target));
    }
    events.clear();
    // An empty result means no override, so the band answers every opcode but 93 as usual. Code 7
    // left the connection up in the table above; the same code must end it here because the
    // request belongs to connection set-up.
    band.plainOverride = [](uint16_t op) { return op == 93 ? errorReply(93, 7) : Bytes{}; };
    ASSERT_EQ(kclGetNonceConnected(handle), KCL_TRUE);
    EXPECT_EQ(events.waitFor(KCL_EVENT_ERROR).error.code, KCL_ERROR_LOW_BATTERY);
    EXPECT_EQ(events.waitFor(KCL_EVENT_DISCONNECTION).type, KCL_EVENT_DISCONNECTION);
}

// Commands whose one field comes from an int argument send its low byte.
TEST_F(Flows, IntArgumentsTravelAsTheirLowByte) {
    // Each expected request is 5 bytes: the length, the opcode and one argument byte. The
    // arguments show the cut: 0x101 is sent as 0x01, 0x1FE as 0xFE and -1 as 0xFF.
    const struct {
        const char *name;
        std::function<int(int)> call;
        Bytes request;
    } cases[] = {
        {"notify", [](int h) { return kclNotify(h, 0x101); }, {5, 0, 48, 0, 0x01}},
        {"key pair on secp256k1", [](int h) { return kclCreateSigKeyPair(h, KCL_SECP256K); }, {5, 0, 40, 0, 1}},
        {"generic key details", [](int h) { return kclGetGkDetails(h, 0x1FE); }, {5, 0, 70, 0, 0xFE}},
        {"kea", [](int h) { return kclKea(h, 3); }, {5, 0, 7, 0, 3}},
        {"log level", [](int h) { return kclSetLog(h, -1); }, {5, 0, 82, 0, 0xFF}},
        {"bond", [](int h) { return kclBond(h, 9); }, {5, 0, 89, 0, 9}},
        {"delete bond", [](int h) { return kclDeleteBond(h, 10); }, {5, 0, 91, 0, 10}},
        {"shutdown", [](int h) { return kclShutdown(h, 2); }, {5, 0, 131, 0, 2}},
    };
    ASSERT_TRUE(start());
    kclFindTarget target;
    const int handle = validatedBand(&target);
    ASSERT_EQ(handle, 0);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        events.clear();
        struct Seen {
            std::mutex mu;
            Bytes request;
        };
        // The band's script writes this while the test waits, and it stays installed after the
        // pass ends. Shared ownership keeps the storage alive and the mutex covers both sides.
        auto seen = std::make_shared<Seen>();
        band.onEncrypted = [seen](const Bytes &request, bool &plain) {
            std::lock_guard<std::mutex> lock(seen->mu);
            seen->request = request;
            plain = true;  // a band error that keeps the connection ends each command at once
            // The opcode is taken from the request itself, so one script serves every row. Its low
            // byte is enough because the opcodes in this table stay below 256.
            return errorReply(static_cast<uint16_t>(request[2]), 7);
        };
        ASSERT_EQ(c.call(handle), KCL_TRUE);
        ASSERT_EQ(events.waitFor(KCL_EVENT_ERROR).error.code, KCL_ERROR_LOW_BATTERY);
        // The event has arrived, so the band has already stored the request it answered. The lock
        // then makes the comparison read the complete bytes.
        std::lock_guard<std::mutex> lock(seen->mu);
        EXPECT_EQ(seen->request, c.request);
    }
}

TEST_F(Flows, UnknownDisconnectRequestFallsBackToTheLink) {
    // Both codes refuse the disconnect request (84) and both must still end the link. Code 4 is
    // swallowed with a log line, while code 5 is also reported to the caller as busy.
    for (uint8_t ksp : {4, 5}) {
        SCOPED_TRACE(static_cast<int>(ksp));
        events.clear();
        ASSERT_TRUE(start());
        const int handle = discoverBand();
        ASSERT_EQ(kclAgree(handle), KCL_TRUE);
        ASSERT_EQ(events.waitFor(KCL_EVENT_AGREEMENT).type, KCL_EVENT_AGREEMENT);
        band.plainOverride = [ksp](uint16_t op) { return op == 84 ? errorReply(84, ksp) : Bytes{}; };
        ASSERT_EQ(kclDisconnect(handle), KCL_TRUE);
        EXPECT_EQ(events.waitFor(KCL_EVENT_DISCONNECTION).type, KCL_EVENT_DISCONNECTION);
        if (ksp == 4) {
            EXPECT_TRUE(events.ofType(KCL_EVENT_ERROR).empty());
            EXPECT_TRUE(log.contains("got KSP_ERROR_WRONG_STATE (which means the disconnect KSP command ID isn't "
                                     "recognized), ignoring and performing BLE disconnect"));
        } else {
            // at(0) throws if no error event exists, so a missing event fails the test instead of
            // reading past the end.
            EXPECT_EQ(events.ofType(KCL_EVENT_ERROR).at(0).error.code, KCL_ERROR_BUSY);
        }
        band.plainOverride = nullptr;
        kclFinish();
    }
}

TEST_F(Flows, RevokeSelfGivesTheChannelBack) {
    ASSERT_TRUE(start());
    const int handle = validatedBand();
    ASSERT_EQ(handle, 0);
    const uint8_t id[16] = {};
    // Answered: the channel is free at once for the next command.
    band.onEncrypted = [](const Bytes &request, bool &) {
        return readPacketOpcode(request.data()) == 9 ? Bytes{4, 0, 10, 0} : Bytes{};
    };
    const char *answered = "trying to callback success but no callback expected";
    const size_t before = log.matching(answered).size();
    ASSERT_EQ(kclRevokeSelf(handle, id), KCL_TRUE);
    // The answer has no event to complete; once it is handled the next command is taken.
    ASSERT_TRUE(eventually([&] { return log.matching(answered).size() != before; }));
    // Exactly one more line means the answer was handled once. The wait above would also end if
    // several had been logged.
    ASSERT_EQ(log.matching(answered).size(), before + 1);
    // Taking the library's mutex orders this thread after the pump's handling of the answer (and so
    // after the band's use of its script).
    kclLock();
    kclUnlock();
    band.onEncrypted = [](const Bytes &request, bool &) {
        Bytes prg{20, 0, 39, 0};
        // The header's 4 bytes are extended to the announced length of 20, which leaves 16 bytes
        // of 0x5A as the value.
        prg.resize(20, 0x5A);
        return readPacketOpcode(request.data()) == 38 ? prg : Bytes{};
    };
    EXPECT_EQ(kclPrg(handle), KCL_TRUE);
    EXPECT_EQ(events.waitFor(KCL_EVENT_PRG).type, KCL_EVENT_PRG);
    // Never answered: the command timer ends it instead of holding the channel for good.
    band.onEncrypted = [](const Bytes &, bool &) { return Bytes{}; };
    kclTestSetTimeouts(1000, kInitWaitMs);
    events.clear();
    ASSERT_EQ(kclRevokeSelf(handle, id), KCL_TRUE);
    // The wait is far longer than the shortened command timer, so a slow machine does not turn a
    // late timeout event into a failure.
    EXPECT_EQ(events.waitFor(KCL_EVENT_ERROR, 1, 30000).error.code, KCL_ERROR_TIMEOUT);
    // An idle status shows that the timeout gave the channel back as well as reporting the error.
    EXPECT_EQ(recordCopy(handle).bleStatus, static_cast<uint32_t>(KCL_X_IDLE));
}

// Replies to validated commands and what their events carry.
struct ReplyCase {
    const char *name;
    std::function<int(int)> call;
    Bytes reply;
    bool aad;
    int type;
    std::function<void(const KclEvent &, const KclAadEvent &)> check;
    bool plain = false;  // a plain command: the band answers on the plain channel
};

namespace {

// Events are copied under the mutex because the library delivers them while the test thread polls.
// The user pointer leads back to this object, so the recorder has to exist for as long as events
// can be delivered.
struct AadRecorder {
    static void callback(KclAadEvent *event, void *user) {
        auto *self = static_cast<AadRecorder *>(user);
        std::lock_guard<std::mutex> lock(self->mu);
        self->events.push_back(*event);
    }
    // The lock is released before each sleep so that the callback can append. A timeout returns a
    // zeroed event, which the caller detects by its type. Nothing clears the list between replies,
    // and the first match wins, so a second table row with the same AAD type would be given the
    // earlier row's event.
    KclAadEvent waitFor(int type, int timeoutMs = 5000) {
        for (int i = 0; i < timeoutMs; i += 5) {
            {
                std::lock_guard<std::mutex> lock(mu);
                for (const KclAadEvent &e : events)
                    if (e.type == type) return e;
            }
            platformSleep(5);
        }
        return KclAadEvent{};
    }
    std::vector<KclAadEvent> ofType(int type) {
        std::lock_guard<std::mutex> lock(mu);
        std::vector<KclAadEvent> out;
        for (const KclAadEvent &e : events)
            if (e.type == type) out.push_back(e);
        return out;
    }
    std::mutex mu;
    std::vector<KclAadEvent> events;
};

// The length is filled in last, once all fields are appended. packet(90, {{7}, fill(16, 0x30)})
// becomes 21, 0, 90, 0, 7, 0x30 and so on, since 4 + 1 + 16 = 21. Only the low bytes of length and
// opcode are written, so both must stay below 256.
Bytes packet(uint16_t op, std::initializer_list<Bytes> fields) {
    Bytes p{0, 0, static_cast<uint8_t>(op), 0};
    for (const Bytes &f : fields) p.insert(p.end(), f.begin(), f.end());
    p[0] = static_cast<uint8_t>(p.size());
    return p;
}

// Counting bytes make each position in a field recognisable, so a copy that starts one byte off or
// is cut short shows in a single comparison. fill(16, 0x30) ends with 0x3F.
Bytes fill(size_t n, uint8_t first) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(first + i);
    return b;
}

// A generic-key value field holding the bytes 01 02 03 04.
Bytes totpValue() {
    // The field is 64 bytes wide however short the value is; the length byte sent ahead of it
    // tells how many of them count.
    Bytes v(64, 0);
    for (uint8_t i = 0; i < 4; ++i) v[i] = static_cast<uint8_t>(i + 1);
    return v;
}

}  // namespace

TEST_F(Flows, RepliesFillTheirEventsFromTheRightFields) {
    // Static storage lets the lambdas in the table use these arrays without capturing them.
    static const uint8_t id[16] = {}, data64[64] = {};
    const ReplyCase cases[] = {
        {"keas", [](int h) { return kclKeas(h); }, packet(6, {{3}}), true, KCL_AAD_KEAS,
         [](const KclEvent &, const KclAadEvent &a) { EXPECT_EQ(a.keas.count, 3); }},
        {"kea", [](int h) { return kclKea(h, 1); }, packet(8, {fill(18, 'a'), fill(16, 0x10)}), true, KCL_AAD_KEA,
         [](const KclEvent &, const KclAadEvent &a) {
             // The reply has the 18 name bytes first and the id after them, so an id starting with
             // 0x10 shows that it was read from behind the name.
             EXPECT_EQ(a.kea.provisionId[0], 0x10);
             EXPECT_EQ(std::string(a.kea.name, 18), std::string("abcdefghijklmnopqr"));
             EXPECT_EQ(a.kea.zero, 0);
         }},
        {"fitness summary", [](int h) { return kclFitnessSummary(h, 1, 2); },
         packet(114, {{0, 0, 1, 2}, {0xFF, 0, 0, 1}}), true, KCL_AAD_FITNESS_SUMMARY,
         [](const KclEvent &, const KclAadEvent &a) {
             // These numbers are read most significant byte first: 0, 0, 1, 2 gives 0x102. The
             // one-time code further down uses the opposite order.
             EXPECT_EQ(a.fitnessSummary.first, 0x102u);
             EXPECT_EQ(a.fitnessSummary.second, 0xFF000001u);
         }},
        {"bond", [](int h) { return kclBond(h, 2); }, packet(90, {{7}, fill(16, 0x30)}), true, KCL_AAD_BOND,
         [](const KclEvent &, const KclAadEvent &a) {
             // The call passes 2 and the reply says 7, so the event must report the band's index
             // and not the caller's argument.
             EXPECT_EQ(a.bond.index, 7);
             EXPECT_EQ(a.bond.value[15], 0x3F);
         }},
        {"serial", [](int h) { return kclGetSerial(h); }, packet(126, {fill(10, '0')}), true, KCL_AAD_SERIAL,
         [](const KclEvent &, const KclAadEvent &a) { EXPECT_EQ(std::string(a.serial.serial, 10), "0123456789"); }},
        {"fitness start", [](int h) { return kclFitnessStart(h); }, packet(98, {}), true, KCL_AAD_FITNESS_STARTED,
         [](const KclEvent &, const KclAadEvent &a) { EXPECT_EQ(a.completion.handle, 0); }},
        {"authenticator update", [](int h) { return kclAuthenticatorUpdate(h, id, 1, data64); },
         packet(128, {fill(16, 0x70)}), true, KCL_AAD_AUTHENTICATOR_UPDATED,
         [](const KclEvent &, const KclAadEvent &a) { EXPECT_EQ(a.authenticatorUpdated.value[1], 0x71); }},
        {"cdf registered", [](int h) { return kclCdfRegister(h); },
         packet(108, {fill(16, 0x00), fill(32, 0x40), fill(16, 0x80), fill(32, 0xC0)}), false,
         KCL_EVENT_CDF_REGISTERED,
         [](const KclEvent &e, const KclAadEvent &) {
             // The reply alternates id and key: id A, key A, id B, key B. Each field starts with a
             // different byte, so swapped fields or a wrong offset cannot pass.
             EXPECT_EQ(e.cdfRegistered.keyIdA[0], 0x00);
             EXPECT_EQ(e.cdfRegistered.keyIdB[0], 0x80);
             EXPECT_EQ(e.cdfRegistered.keyA[0], 0x40);
             EXPECT_EQ(e.cdfRegistered.keyB[0], 0xC0);
         }},
        {"verification key", [](int h) { return kclCreateSigKeyPair(h, KCL_NIST256P); },
         packet(41, {fill(16, 0x01), fill(64, 0x40)}), false, KCL_EVENT_VK,
         [](const KclEvent &e, const KclAadEvent &) {
             EXPECT_EQ(e.vk.keyId[15], 0x10);
             EXPECT_EQ(e.vk.key[0], 0x40);
             EXPECT_EQ(e.vk.key[63], 0x7F);
         }},
        {"signature", [](int h) { return kclSign(h, id, data64); }, packet(43, {fill(64, 0x80)}), false,
         KCL_EVENT_SIG, [](const KclEvent &e, const KclAadEvent &) { EXPECT_EQ(e.sig.signature[63], 0xBF); }},
        {"pseudo-random value", [](int h) { return kclPrg(h); }, packet(39, {fill(16, 0x50)}), false, KCL_EVENT_PRG,
         [](const KclEvent &e, const KclAadEvent &) { EXPECT_EQ(e.prg.value[15], 0x5F); }},
        {"roaming verification key", [](int h) { return kclCreateGlobalSigKeyPair(h, data64, data64); },
         packet(45, {fill(16, 0x02), fill(64, 0x60)}), false, KCL_EVENT_GLOBAL_VK,
         [](const KclEvent &e, const KclAadEvent &) {
             EXPECT_EQ(e.globalVk.keyId[0], 0x02);
             EXPECT_EQ(e.globalVk.key[63], 0x9F);
         }},
        {"roaming signature, sent and answered plain", [](int h) { return kclGlobalSign(h, data64, data64, data64); },
         packet(47, {fill(16, 0x03), fill(64, 0xA0)}), false, KCL_EVENT_GLOBAL_SIG,
         [](const KclEvent &e, const KclAadEvent &) {
             // The key id precedes the signature in the reply. Its last byte is 0x03 + 15 = 0x12,
             // and the signature starts at 0xA0 directly after it.
             EXPECT_EQ(e.globalSig.signature[0], 0xA0);
             EXPECT_EQ(e.globalSig.keyId[15], 0x12);
         }, true},
        {"cdf authenticated, sent and answered plain",
         [](int h) { return kclCdfAuthenticate(h, data64, data64, data64, data64, data64); },
         packet(112, {fill(32, 0x00), fill(32, 0x20)}), false, KCL_EVENT_CDF_AUTHENTICATED,
         [](const KclEvent &e, const KclAadEvent &) {
             EXPECT_EQ(e.cdfAuthenticated.deviceKeyHmac[31], 0x1F);
             EXPECT_EQ(e.cdfAuthenticated.sessionKeyHmac[0], 0x20);
         }, true},
        {"delegate details", [](int h) { return kclGetDelegateDetails(h, id, 0); },
         packet(73, {fill(16, 0x04), fill(18, 'A')}), false, KCL_EVENT_GOT_GK_DELEGATE_DETAILS,
         [](const KclEvent &e, const KclAadEvent &) {
             EXPECT_EQ(e.gotGkDelegateDetails.id[0], 0x04);
             // The reply holds 18 characters and no terminator, so this comparison also requires
             // the library to end the string itself.
             EXPECT_STREQ(e.gotGkDelegateDetails.name, "ABCDEFGHIJKLMNOPQR");
         }},
        {"biotemplate key", [](int h) { return kclGetBiotemplateKey(h); }, packet(53, {fill(16, 0x05)}), true,
         KCL_AAD_BIOTEMPLATE_KEY,
         [](const KclEvent &, const KclAadEvent &a) { EXPECT_EQ(a.biotemplateKey.value[15], 0x14); }},
        {"ichannel", [](int h) { return kclIchannel(h, 1, id); }, packet(130, {fill(16, 0x06)}), true,
         KCL_AAD_ICHANNEL, [](const KclEvent &, const KclAadEvent &a) { EXPECT_EQ(a.ichannel.value[0], 0x06); }},
        {"gk details", [](int h) { return kclGetGkDetails(h, 0); }, packet(71, {{2}, {9}, fill(16, 0x20), {5}}), false,
         KCL_EVENT_GOT_GK_DETAILS,
         [](const KclEvent &e, const KclAadEvent &) {
             EXPECT_EQ(e.gotGkDetails.kind, 2);
             // A byte of 9 lies between the kind and the id. Reading the id one byte too early
             // would give 9 here instead of 0x20.
             EXPECT_EQ(e.gotGkDetails.keyId[0], 0x20);
             EXPECT_EQ(e.gotGkDetails.flags, 5);
         }},
        {"created sk through a generic key of 16", [](int h) { return kclCreateSk(h, 1); },
         packet(65, {fill(16, 0x01), {16}, fill(64, 0x90)}), false, KCL_EVENT_CREATED_SK,
         [](const KclEvent &e, const KclAadEvent &) {
             EXPECT_EQ(e.createdSk.keyId[0], 0x01);
             // The length byte says 16, so just the first 16 bytes of the 64-byte field are the
             // key and its last byte is 0x90 + 15 = 0x9F. The later row with length 32 must end as
             // a mismatch instead.
             EXPECT_EQ(e.createdSk.key[15], 0x9F);
         }},
        {"totp code read least significant byte first", [](int h) { return kclGetTotp(h, id); },
         packet(67, {{4}, totpValue()}),
         false, KCL_EVENT_GOT_TOTP,
         [](const KclEvent &e, const KclAadEvent &) { EXPECT_EQ(e.gotTotp.value, 0x04030201u); }},
        {"created sk with a generic key of 32", [](int h) { return kclCreateSk(h, 1); },
         packet(65, {fill(16, 0x01), {32}, fill(64, 0x90)}), false, KCL_EVENT_ERROR,
         [](const KclEvent &e, const KclAadEvent &) { EXPECT_EQ(e.error.code, KCL_ERROR_MISMATCH); }},
        {"guarded sk created, answered as a symmetric key", [](int h) { return kclCreateSk(h, 1); },
         packet(17, {fill(16, 0x11), fill(16, 0x21)}), false, KCL_EVENT_CREATED_SK,
         [](const KclEvent &e, const KclAadEvent &) {
             EXPECT_EQ(e.createdSk.keyId[0], 0x11);
             // This form of the reply carries no length byte: the key follows the id directly and
             // ends at 0x21 + 15 = 0x30. The caller gets the same event type as from the
             // generic-key form.
             EXPECT_EQ(e.createdSk.key[15], 0x30);
         }},
        {"sk read, answered as a generic key of 16", [](int h) { return kclGetSk(h, id); },
         packet(67, {{16}, fill(64, 0x40)}), false, KCL_EVENT_GOT_SK,
         [](const KclEvent &e, const KclAadEvent &) {
             EXPECT_EQ(e.gotSk.key[0], 0x40);
             EXPECT_EQ(e.gotSk.key[15], 0x4F);
         }},
        {"sk read, answered as a generic key of 4", [](int h) { return kclGetSk(h, id); },
         packet(67, {{4}, totpValue()}), false, KCL_EVENT_ERROR,
         [](const KclEvent &e, const KclAadEvent &) { EXPECT_EQ(e.error.code, KCL_ERROR_MISMATCH); }},
        // The band's general failure ends whatever command runs, at once (not by its timer: code 6).
        {"band failure", [](int h) { return kclPrg(h); }, packet(60, {fill(100, 0)}), false, KCL_EVENT_ERROR,
         [](const KclEvent &e, const KclAadEvent &) { EXPECT_EQ(e.error.code, KCL_ERROR_MISMATCH); }},
    };
    ASSERT_TRUE(start());
    AadRecorder aad;
    ASSERT_EQ(kclAddAadBehavior(AadRecorder::callback, &aad, 0, -1), KCL_TRUE);
    kclFindTarget target;
    const int handle = validatedBand(&target);
    ASSERT_EQ(handle, 0);
    for (const ReplyCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Rows that end in an error drop the connection, so the next row has to validate again
        // before its command can run.
        if (!recordCopy(handle).validated) {
            ASSERT_TRUE(validate(handle, target));
        }
        events.clear();
        const Bytes reply = c.reply;
        band.onEncrypted = [reply](const Bytes &, bool &) { return reply; };
        // Each regular reply in the table has the opcode after its request's, so the request is
        // found by subtracting one: 47 answers 46. The override uses it only for plain rows, and
        // all other requests get the band's usual answer.
        const uint16_t request = static_cast<uint16_t>(reply[2] - 1);
        band.plainOverride = [reply, request, plain = c.plain](uint16_t op) {
            return plain && op == request ? reply : Bytes{};
        };
        ASSERT_EQ(c.call(handle), KCL_TRUE);
        KclEvent e{};
        KclAadEvent a{};
        if (c.aad) {
            a = aad.waitFor(c.type);
        } else {
            e = events.waitFor(c.type);
        }
        // A timed-out wait gives type 0, so this stops the test before the check reads fields of
        // an event that never came.
        ASSERT_EQ(c.aad ? a.type : e.type, c.type);
        c.check(e, a);
        if (!c.aad && c.type == KCL_EVENT_ERROR) {
            // Waiting for the link to end makes the validated flag current before the next row
            // tests it. The mismatches here come from replies the library cannot use, and they do
            // disconnect, unlike a mismatch code sent by the band.
            EXPECT_EQ(events.waitFor(KCL_EVENT_DISCONNECTION).type, KCL_EVENT_DISCONNECTION);
        }
    }
}

// A reply that answers nothing is dropped and leaves the request in flight to its own reply.
TEST_F(Flows, StrayRepliesLeaveTheCommandToItsOwnReply) {
    static const uint8_t id[16] = {}, secret[64] = {};
    const struct {
        const char *name;
        std::function<int(int)> call;
        Bytes stray;
        bool strayPlain;
        Bytes reply;
        int type;
    } cases[] = {
        {"response 96", [](int h) { return kclPrg(h); }, packet(96, {fill(5, 1)}), true, packet(39, {fill(16, 2)}),
         KCL_EVENT_PRG},
        {"a symmetric key to a one-time-code key's creation", [](int h) { return kclCreateTotp(h, 0, secret, 20); },
         packet(17, {fill(16, 3), fill(16, 4)}), false, packet(65, {fill(16, 5), {20}, Bytes(64, 0)}),
         KCL_EVENT_CREATED_TOTP},
        {"an error naming another request", [](int h) { return kclGetSk(h, id); }, errorReply(64, 8), true,
         packet(67, {{16}, fill(64, 6)}), KCL_EVENT_GOT_SK},
        {"a symmetric key to a one-time-code read", [](int h) { return kclGetTotp(h, id); },
         packet(19, {fill(16, 7)}), false, packet(67, {{4}, totpValue()}), KCL_EVENT_GOT_TOTP},
    };
    ASSERT_TRUE(start());
    const int handle = validatedBand();
    ASSERT_EQ(handle, 0);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        events.clear();
        // The stray goes out ahead of the real reply, on the channel its row selects, so the
        // library meets it while the request is still open.
        band.strayFirst = [stray = c.stray, plain = c.strayPlain](const Bytes &, bool &p) {
            p = plain;
            return stray;
        };
        band.onEncrypted = [reply = c.reply](const Bytes &, bool &) { return reply; };
        const size_t dropped = log.matching("does not answer request").size();
        ASSERT_EQ(c.call(handle), KCL_TRUE);
        EXPECT_EQ(events.waitFor(c.type).type, c.type);
        EXPECT_TRUE(events.ofType(KCL_EVENT_ERROR).empty());
        // Exactly one more line means that the stray was dropped and the real reply was not.
        EXPECT_EQ(log.matching("does not answer request").size(), dropped + 1);
    }
    // Without this the last row's stray would also precede the replies below.
    band.strayFirst = nullptr;

    // The band's confirmation timeout names 66 whichever read waited for it: it ends a symmetric-key
    // read with its retry code and keeps the connection.
    events.clear();
    // An error naming 64 was dropped during the same read above, but one naming 66 must end it.
    // Code 8 maps to the retry error.
    band.onEncrypted = [](const Bytes &, bool &) { return errorReply(66, 8); };
    ASSERT_EQ(kclGetSk(handle, id), KCL_TRUE);
    EXPECT_EQ(events.waitFor(KCL_EVENT_ERROR).error.code, KCL_ERROR_RETRY);
    EXPECT_EQ(events.waitFor(KCL_EVENT_DISCONNECTION, 1, 150).type, 0);
    band.onEncrypted = [](const Bytes &, bool &) { return packet(39, {fill(16, 8)}); };
    // A further command that succeeds shows that both the channel and the validated connection
    // survived the error.
    ASSERT_EQ(kclPrg(handle), KCL_TRUE);
    EXPECT_EQ(events.waitFor(KCL_EVENT_PRG).type, KCL_EVENT_PRG);
}

// A validation names the provision the band proved, on a band holding two: a connection validated
// already names it too, after a find of the other provision gave the handle that one's target.
TEST_F(Flows, AValidationNamesTheProvisionTheBandProved) {
    ASSERT_TRUE(start());
    const int handle = discoverBand();
    ASSERT_GE(handle, 0);
    kclFindTarget targets[2];
    for (kclFindTarget &target : targets) {
        events.clear();  // the helpers wait for the first event of a type
        // Finding the same band again must reuse its handle, so both provisions belong to one
        // record and the later steps can switch that record's target.
        ASSERT_EQ(discoverBand(), handle);
        ASSERT_TRUE(provision(handle, &target));
        ASSERT_TRUE(disconnect(handle));
    }
    ASSERT_NE(std::memcmp(targets[0].provisionId, targets[1].provisionId, 16), 0);
    // Both provisions take a turn as the proved one, so an implementation that reported just the
    // first or just the latest provision would fail in one of the passes.
    for (int proved : {0, 1}) {
        SCOPED_TRACE(proved);
        const kclFindTarget &mine = targets[proved];
        const kclFindTarget &other = targets[1 - proved];
        ASSERT_TRUE(validate(handle, mine));
        // Validation events from the earlier pass may still be in the list, so the latest one is
        // taken.
        const KclEvent first = events.ofType(KCL_EVENT_VALIDATION).back();
        EXPECT_EQ(std::memcmp(first.validation.provisionId, mine.provisionId, 16), 0);

        ASSERT_EQ(kclStartFinding(&other, 1, 0), KCL_TRUE);
        // Earlier finds stay in the list, so the count is taken before the band advertises and the
        // wait asks for the next one.
        const size_t finds = events.ofType(KCL_EVENT_FIND).size();
        band.advertise(*bridge, 0x03);
        ASSERT_EQ(events.waitFor(KCL_EVENT_FIND, finds + 1).type, KCL_EVENT_FIND);
        // This confirms the trap is set: the record now points to the other provision while the
        // connection is still validated with the first.
        ASSERT_EQ(std::memcmp(recordCopy(handle).target.provisionId, other.provisionId, 16), 0);
        const size_t before = events.ofType(KCL_EVENT_VALIDATION).size();
        ASSERT_EQ(kclValidateConnected(handle), KCL_TRUE);
        const KclEvent again = events.waitFor(KCL_EVENT_VALIDATION, before + 1);
        ASSERT_EQ(again.type, KCL_EVENT_VALIDATION);
        EXPECT_EQ(again.validation.handle, handle);
        // No new proof is exchanged for a validated connection, so the event must name what was
        // proved on it and not the record's current target.
        EXPECT_EQ(std::memcmp(again.validation.provisionId, mine.provisionId, 16), 0);
        ASSERT_TRUE(disconnect(handle));
    }
}

// A validation refused while another runs (channel taken) leaves the running one its provision.
TEST_F(Flows, RefusedValidationKeepsTheTargetOfTheRunningOne) {
    ASSERT_TRUE(start());
    const int handle = discoverBand();
    kclFindTarget target;
    ASSERT_TRUE(provision(handle, &target));
    ASSERT_TRUE(disconnect(handle));
    // The find is done by hand because the test needs the moment before the validation starts,
    // with the handle found and nothing running.
    kclStartFinding(&target, 1, 0);
    band.advertise(*bridge, 0x03);
    ASSERT_EQ(events.waitFor(KCL_EVENT_FIND).type, KCL_EVENT_FIND);
    kclFindTarget other = target;
    // One flipped bit in the id and one in the key make a target that differs in both halves, so
    // overwriting either one would show in the final comparison.
    other.provisionId[0] ^= 1;
    other.provisionKey[0] ^= 1;
    // One hold of the library for both calls: the second comes while the first has not moved on.
    kclLock();
    const int first = kclValidate(handle, &target);
    const int second = kclValidate(handle, &other);
    kclUnlock();
    ASSERT_EQ(first, KCL_TRUE);
    EXPECT_EQ(second, KCL_FALSE);
    EXPECT_EQ(kclGetErrorCode(), KCL_ERROR_WRONG_STATE);
    // The running validation has to finish with the key it started with. Had the refused call
    // replaced it, the band's proof would not match and an error would come instead.
    EXPECT_EQ(events.waitFor(KCL_EVENT_VALIDATION).type, KCL_EVENT_VALIDATION);
    EXPECT_TRUE(events.ofType(KCL_EVENT_ERROR).empty());
    const KclHandleRecord r = recordCopy(handle);
    EXPECT_EQ(std::memcmp(&r.target, &target, sizeof target), 0);
}
