// Advertisements into scan events: which manufacturer data counts, the discovery selector, finding
// by rotating tags at the edges of their window and by address, and the time windows of the
// preconditions and connection retries; the tags under a wall clock the test sets, the windows
// under a monotonic clock it holds, and neither moved by a step of the other.
#include <atomic>
#include <cstring>

#include "flow_support.h"
#include "tsl_aes.h"

using namespace kcltest;

namespace {

constexpr int64_t kMinute = 29000000;  // minute counter M used by the tag tests
constexpr int64_t kStart = 60 * kMinute;
constexpr uint64_t kSteadyStart = 5000000000;  // ms of the held monotonic clock, far from any wall time
constexpr int8_t kMarkerRssi = -99;

// The 8-byte tag a band with provision key `key` advertises for minute `minute` under `flags`.
Bytes tagFor(const uint8_t key[16], uint8_t flags, uint32_t minute) {
    const uint8_t company[2] = {KELO_COMPANY_ID_BABE & 0xFF, KELO_COMPANY_ID_BABE >> 8};
    uint8_t block[16], out[16];
    tsl_advertisement_block(company, flags, minute, block);
    tsl_aes128_encrypt(key, block, out);
    return Bytes(out, out + 8);
}

kclFindTarget targetWith(uint8_t fill, const uint8_t *address = nullptr) {
    kclFindTarget t;
    std::memset(&t, 0, sizeof t);
    std::memset(t.provisionId, fill, 16);
    for (int i = 0; i < 16; ++i) t.provisionKey[i] = static_cast<uint8_t>(fill + i);
    if (address) std::memcpy(t.address, address, 6);
    return t;
}

struct AadRecorderFor {
    static void callback(KclAadEvent *event, void *user) {
        auto *self = static_cast<AadRecorderFor *>(user);
        std::lock_guard<std::mutex> lock(self->mu);
        self->events.push_back(*event);
    }
    bool waitCount(size_t n) {
        for (int i = 0; i < 1000; ++i) {
            {
                std::lock_guard<std::mutex> lock(mu);
                if (events.size() >= n) return true;
            }
            platformSleep(5);
        }
        return false;
    }
    KclAadEvent at(size_t i) {
        std::lock_guard<std::mutex> lock(mu);
        return events.at(i);
    }
    std::mutex mu;
    std::vector<KclAadEvent> events;
};

class Adverts : public FlowFixture {
protected:
    // Sends the advertisement of `address`, then a detection marker from another band, and waits
    // for the marker: everything the first one produced has been queued by then.
    void advertiseAndSettle(const uint8_t address[6], const Bytes &data) {
        bridge->send(advertisementGob(address, data, -60));
        const uint8_t marker[6] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, ++markers};
        const size_t before = markerEvents();
        bridge->send(advertisementGob(marker, SimBand::advertisement(0x00), kMarkerRssi));
        EXPECT_TRUE(eventually([&] { return markerEvents() != before; })) << "the marker never came";
    }
    size_t markerEvents() {
        size_t n = 0;
        for (const KclEvent &e : events.ofType(KCL_EVENT_DETECTION)) n += e.detection.rssi == kMarkerRssi;
        return n;
    }
    uint8_t markers = 0;
};

}  // namespace

TEST_F(Adverts, OnlyManufacturerDataOfAcceptedMakersCounts) {
    ASSERT_TRUE(start(GOB_ATTACHED_BLUETOOTH_SERVICE));
    kclStartFinding(nullptr, 0, 1);
    struct Case {
        const char *name;
        Bytes data;
        bool detected;
    };
    const Bytes oldFirmware = [] {
        Bytes m{0xBA, 0xBE, 0x00};
        m.resize(24, 0);
        Bytes ad{25, 0xFF};
        ad.insert(ad.end(), m.begin(), m.end());
        return ad;
    }();
    const Case cases[] = {
        {"two bytes", Bytes{3, 0xFF, 0xBA, 0xBE}, false},
        {"old firmware's 24 bytes", oldFirmware, false},
        {"unknown company", Bytes{4, 0xFF, 0x34, 0x12, 0x00}, false},
        {"no manufacturer data", Bytes{2, 0x01, 0x06}, false},
        {"length byte past the end", Bytes{40, 0xFF, 0xBA, 0xBE, 0x00}, true},
        {"BA BE after another structure", Bytes{2, 0x01, 0x06, 4, 0xFF, 0xBA, 0xBE, 0x00}, true},
        {"the maker's identifier", Bytes{4, 0xFF, KELO_COMPANY_ID_MAKER & 0xFF, KELO_COMPANY_ID_MAKER >> 8, 0x00}, true},
    };
    uint8_t address[6] = {0xC0, 0, 0, 0, 0, 0};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ++address[5];
        const size_t before = events.ofType(KCL_EVENT_DETECTION).size();
        advertiseAndSettle(address, c.data);
        EXPECT_EQ(events.ofType(KCL_EVENT_DETECTION).size() - before, c.detected ? 2u : 1u);
    }
    // Bands that produced nothing got no handle: the markers and the three accepted ones did.
    kclLock();
    const int last = kclSLastHandle();
    kclUnlock();
    EXPECT_EQ(last, 7 + 3 - 1);
}

TEST_F(Adverts, DiscoveryFollowsTheSelector) {
    ASSERT_TRUE(start());
    const uint8_t a[6] = {0xD0, 0, 0, 0, 0, 1}, b[6] = {0xD0, 0, 0, 0, 0, 2};
    kclStartFinding(nullptr, 0, 1);  // markers need detection
    kclStartDiscovery();
    advertiseAndSettle(a, SimBand::advertisement(0x05));
    advertiseAndSettle(b, SimBand::advertisement(0x04));
    auto discoveries = events.ofType(KCL_EVENT_DISCOVERY);
    ASSERT_EQ(discoveries.size(), 1u);
    EXPECT_EQ(discoveries[0].discovery.enrolled, 1);
    EXPECT_EQ(discoveries[0].discovery.b2, 1);
    EXPECT_EQ(discoveries[0].discovery.b1, 0);
    ASSERT_EQ(kclSetDiscovery(0), KCL_TRUE);
    advertiseAndSettle(b, SimBand::advertisement(0x06));
    discoveries = events.ofType(KCL_EVENT_DISCOVERY);
    ASSERT_EQ(discoveries.size(), 2u);
    EXPECT_EQ(discoveries[1].discovery.enrolled, 0);
    EXPECT_EQ(discoveries[1].discovery.b1, 1);
}

TEST_F(Adverts, TagMatchesAcrossItsWindowAndNotOneSecondBeyond) {
    ASSERT_TRUE(start());
    const kclFindTarget target = targetWith(0x40);  // its address is no band's
    kclStartFinding(&target, 1, 1);
    const uint8_t flags = 0x03;
    Bytes tags(16, 0x77);  // two foreign tags, then ours in the third slot
    const Bytes tag = tagFor(target.provisionKey, flags, static_cast<uint32_t>(kMinute));
    tags.insert(tags.end(), tag.begin(), tag.end());
    struct Case {
        int64_t at;
        bool found;
    };
    const Case cases[] = {{kStart - 30, true}, {kStart + 89, true}, {kStart - 31, false}, {kStart + 90, false}};
    const uint8_t address[6] = {0xE1, 1, 2, 3, 4, 5};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.at - kStart);
        kclTestSetClock(c.at);
        const size_t before = events.ofType(KCL_EVENT_FIND).size();
        advertiseAndSettle(address, SimBand::advertisement(flags, tags));
        const auto finds = events.ofType(KCL_EVENT_FIND);
        ASSERT_EQ(finds.size() - before, c.found ? 1u : 0u);
        if (!c.found) continue;
        EXPECT_EQ(finds.back().find.strong, 1);
        EXPECT_EQ(finds.back().find.connectable, 1);
        EXPECT_EQ(finds.back().find.authenticated, 1);
        EXPECT_EQ(std::memcmp(finds.back().find.provisionId, target.provisionId, 16), 0);
    }
}

TEST_F(Adverts, FindsByAddressAndByEveryMatchingTarget) {
    ASSERT_TRUE(start());
    kclTestSetClock(kStart);
    const uint8_t address[6] = {0xE2, 1, 2, 3, 4, 5};
    // One target by its tag, one by the band's address (whose tag does not match).
    const kclFindTarget byTag = targetWith(0x10);
    const kclFindTarget byAddress = targetWith(0x20, address);
    const kclFindTarget targets[2] = {byTag, byAddress};
    ASSERT_EQ(kclVerbose("provision", 1), KCL_TRUE);
    ASSERT_EQ(kclStartFinding(targets, 2, 0), KCL_TRUE);
    // The targets are logged without their keys.
    EXPECT_EQ(log.matching("key    : (KCL_DEBUG_STREAM not enabled)").size(), 2u);
    EXPECT_FALSE(log.contains("10 11 12 13 14 15 16 17"));
    AadRecorderFor aad;
    ASSERT_EQ(kclAddAadBehavior(AadRecorderFor::callback, &aad, KCL_AAD_FIND, -1), KCL_TRUE);
    bridge->send(advertisementGob(address, SimBand::advertisement(0x01, tagFor(byTag.provisionKey, 0x01, kMinute)), -61));
    ASSERT_EQ(events.waitFor(KCL_EVENT_FIND, 2).type, KCL_EVENT_FIND);
    const auto finds = events.ofType(KCL_EVENT_FIND);
    ASSERT_EQ(finds.size(), 2u);
    EXPECT_EQ(finds[0].find.strong, 1);
    EXPECT_EQ(std::memcmp(finds[0].find.provisionId, byTag.provisionId, 16), 0);
    EXPECT_EQ(finds[1].find.strong, 0);  // a weak find: the address alone
    EXPECT_EQ(std::memcmp(finds[1].find.provisionId, byAddress.provisionId, 16), 0);
    EXPECT_EQ(finds[1].find.rssi, -61);
    EXPECT_TRUE(aad.waitCount(2));
    EXPECT_EQ(aad.at(1).find.find.strong, 0);
    EXPECT_EQ(aad.at(1).find.enrolled, 1);
}

// A target whose id, key or address is all zero (a record carried without its provision) matches
// only by what it truly holds: every band without a provision tags under the zero key, and no band
// has the zero address. Targets that can match nothing are not kept at all.
TEST_F(Adverts, AnAllZeroIdKeyOrAddressMatchesNoBand) {
    ASSERT_TRUE(start());
    kclTestSetClock(kStart);
    const uint8_t zeroKey[16] = {};
    const uint8_t bare[6] = {0xE4, 1, 2, 3, 4, 5};  // holds no provision: its tag is under the zero key
    const uint8_t nowhere[6] = {0, 0, 0, 0, 0, 0};  // a foreign tag from the zero address
    const Bytes bareAdvert = SimBand::advertisement(0x03, tagFor(zeroKey, 0x03, kMinute));
    const Bytes nowhereAdvert = SimBand::advertisement(0x03, Bytes(8, 0x77));
    const auto with = [](uint8_t id, bool key, const uint8_t *address) {
        kclFindTarget t = targetWith(id, address);
        if (!key) std::memset(t.provisionKey, 0, sizeof t.provisionKey);
        return t;
    };
    struct Case {
        const char *name;
        kclFindTarget target;
        unsigned kept;
        int bareFinds;  // finds of `bare`: 0, or 1 weak one by its address
    };
    const Case cases[] = {
        {"all zero", kclFindTarget{}, 0, 0},
        {"an id alone", with(0x61, false, nullptr), 0, 0},
        {"an id and the band's address", with(0x62, false, bare), 1, 1},
        {"an id and a key", with(0x63, true, nullptr), 1, 0},
        {"a key and the band's address without an id", with(0x00, true, bare), 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(kclStartFinding(&c.target, 1, 1), KCL_TRUE);
        unsigned kept = 0;
        kclLock();
        kclXFindTargets(&kept);
        kclUnlock();
        EXPECT_EQ(kept, c.kept);
        const size_t before = events.ofType(KCL_EVENT_FIND).size();
        advertiseAndSettle(bare, bareAdvert);
        advertiseAndSettle(nowhere, nowhereAdvert);
        const auto finds = events.ofType(KCL_EVENT_FIND);
        EXPECT_EQ(finds.size() - before, static_cast<size_t>(c.bareFinds));
        if (c.bareFinds == 0 || finds.size() - before != static_cast<size_t>(c.bareFinds)) continue;
        EXPECT_EQ(finds.back().find.strong, 0);
        EXPECT_EQ(std::memcmp(finds.back().find.provisionId, c.target.provisionId, 16), 0);
    }
}

// A band holding two provisions, validated under one (its target locked while the command runs)
// that it no longer holds: it advertises only the other's tag. Each find names the target that
// matched, the other strongly and the locked one weakly (by the band's address alone); none names
// the locked one strongly, and the handle keeps the target the validation started with.
TEST_F(Adverts, FindWhileValidatingNamesTheTargetThatMatchedAndKeepsTheHandlesTarget) {
    ASSERT_TRUE(start());
    kclTestSetClock(kStart);
    const kclFindTarget locked = targetWith(0x31, band.address);
    const kclFindTarget other = targetWith(0x32, band.address);
    const uint8_t flags = 0x03;
    ASSERT_EQ(kclStartFinding(&locked, 1, 0), KCL_TRUE);
    band.advertise(*bridge, flags, tagFor(locked.provisionKey, flags, kMinute));
    const int handle = events.waitFor(KCL_EVENT_FIND).find.handle;
    // The band never completes the connection, so the validation stays in its connect step.
    bridge->setScript([this](FakeBridge &b, const Bytes &g) {
        if (g[0] != GOB_CONNECT) band.answer(b, g);
    });
    ASSERT_EQ(kclValidate(handle, &locked), KCL_TRUE);
    const kclFindTarget both[2] = {other, locked};
    ASSERT_EQ(kclStartFinding(both, 2, 1), KCL_TRUE);  // detecting too: the settling marker is a detection
    const size_t before = events.ofType(KCL_EVENT_FIND).size();
    advertiseAndSettle(band.address, SimBand::advertisement(flags, tagFor(other.provisionKey, flags, kMinute)));
    const auto finds = events.ofType(KCL_EVENT_FIND);
    ASSERT_EQ(finds.size() - before, 2u);
    EXPECT_EQ(std::memcmp(finds[before].find.provisionId, other.provisionId, 16), 0);
    EXPECT_EQ(finds[before].find.strong, 1);
    EXPECT_EQ(std::memcmp(finds[before + 1].find.provisionId, locked.provisionId, 16), 0);
    EXPECT_EQ(finds[before + 1].find.strong, 0);
    const KclHandleRecord r = recordCopy(handle);
    EXPECT_EQ(std::memcmp(&r.target, &locked, sizeof locked), 0);
}

TEST_F(Adverts, TagCheckReadsOnlyTheTagsThatCame) {
    ASSERT_TRUE(start());
    kclTestSetClock(kStart);
    const kclFindTarget target = targetWith(0x50);
    kclStartFinding(&target, 1, 0);
    // Eleven bytes of manufacturer data (one foreign tag) inside a buffer whose next bytes hold the
    // target's tag, as a reused buffer would after an earlier advertisement.
    Bytes buffer{0xBA, 0xBE, 0x03};
    buffer.insert(buffer.end(), 8, 0x77);
    const Bytes stale = tagFor(target.provisionKey, 0x03, kMinute);
    buffer.insert(buffer.end(), stale.begin(), stale.end());
    buffer.insert(buffer.end(), stale.begin(), stale.end());
    KclHandleRecord record;
    const uint8_t address[32] = {0xE3};
    KclEvent event;
    KclAadEvent aadEvent;
    kclLock();
    initHandleRecord(&record, address);
    parseManufacturerData(9, &record, -50, buffer.data(), 11, &event, &aadEvent);
    // The whole buffer, given as what came, finds the band.
    KclEvent whole;
    parseManufacturerData(9, &record, -50, buffer.data(), static_cast<unsigned>(buffer.size()), &whole, &aadEvent);
    clearHandleSecrets(&record);
    kclUnlock();
    EXPECT_EQ(event.type, 0);
    EXPECT_EQ(whole.type, KCL_EVENT_FIND);
}

TEST_F(Adverts, RecentlySeenMeansFifteenSeconds) {
    ASSERT_TRUE(start());
    for (uint64_t after : {15, 16}) {
        SCOPED_TRACE(after);
        kclTestSetMonotonic(kSteadyStart);
        const int handle = discoverBand();
        ASSERT_EQ(handle, 0);
        kclTestSetMonotonic(kSteadyStart + after * 1000);
        const int accepted = kclAgree(handle);
        EXPECT_EQ(accepted, after == 15 ? KCL_TRUE : KCL_FALSE);
        if (accepted) {
            ASSERT_EQ(events.waitFor(KCL_EVENT_AGREEMENT).type, KCL_EVENT_AGREEMENT);
            ASSERT_TRUE(disconnect(handle));
        } else {
            EXPECT_TRUE(log.contains("in kclAgree: handle 0 was not recently scanned but should have been discovered"));
            EXPECT_EQ(kclGetErrorCode(), 0);
        }
    }
}

TEST_F(Adverts, ConnectionsFailingWithinFiveSecondsAreRetried) {
    ASSERT_TRUE(start());
    kclTestSetMonotonic(kSteadyStart);
    const int handle = discoverBand();
    ASSERT_EQ(handle, 0);
    // The link drops 4 seconds after the first request (retried), then 5 seconds after (given up).
    std::atomic<int> connects{0};
    bridge->setScript([&](FakeBridge &b, const Bytes &g) {
        if (g[0] != GOB_CONNECT) return band.answer(b, g);
        const int n = ++connects;
        kclTestSetMonotonic(kSteadyStart + (n == 1 ? 4000 : 5000));
        b.send(disconnectedGob(band.address));
    });
    ASSERT_EQ(kclAgree(handle), KCL_TRUE);
    EXPECT_EQ(events.waitFor(KCL_EVENT_DISCONNECTION).type, KCL_EVENT_DISCONNECTION);
    EXPECT_EQ(connects.load(), 2);
    EXPECT_TRUE(log.contains("connection took under 5 seconds to fail, retrying"));
    EXPECT_TRUE(log.contains("connection took more than 5 seconds to fail, not retrying"));
    EXPECT_EQ(recordCopy(handle).bleStatus, static_cast<uint32_t>(KCL_X_IDLE));
}

// The time of day steps, forward or back, by an hour or by just over the window, between a band's
// sighting and the call: a band seen within 15 s is still accepted, one seen longer ago still
// refused, and the tags still follow the minute of the stepped wall clock.
TEST_F(Adverts, AStepOfTheWallClockMovesNoWindow) {
    ASSERT_TRUE(start());
    kclTestSetClock(kStart);
    kclTestSetMonotonic(kSteadyStart);
    const int handle = discoverBand();
    ASSERT_EQ(handle, 0);
    kclFindTarget target;
    ASSERT_TRUE(provision(handle, &target));
    ASSERT_TRUE(disconnect(handle));
    ASSERT_EQ(kclStartFinding(&target, 1, 0), KCL_TRUE);
    ASSERT_EQ(kclStartDiscovery(), KCL_TRUE);
    // Sends the band's advertisement with its tag for `minute`: whether the find it gives is strong.
    auto findStrength = [&](uint8_t flags, int64_t minute) {
        const size_t finds = events.ofType(KCL_EVENT_FIND).size();
        band.advertise(*bridge, flags, tagFor(target.provisionKey, flags, static_cast<uint32_t>(minute)));
        const KclEvent find = events.waitFor(KCL_EVENT_FIND, finds + 1);
        EXPECT_EQ(find.type, KCL_EVENT_FIND);
        return find.find.strong;
    };
    auto validates = [&] {
        const size_t before = events.ofType(KCL_EVENT_VALIDATION).size();
        if (kclValidate(handle, nullptr) != KCL_TRUE) return false;
        EXPECT_EQ(events.waitFor(KCL_EVENT_VALIDATION, before + 1).type, KCL_EVENT_VALIDATION);
        EXPECT_TRUE(disconnect(handle));
        return true;
    };
    auto agrees = [&] {
        const size_t before = events.ofType(KCL_EVENT_AGREEMENT).size();
        if (kclAgree(handle) != KCL_TRUE) return false;
        EXPECT_EQ(events.waitFor(KCL_EVENT_AGREEMENT, before + 1).type, KCL_EVENT_AGREEMENT);
        EXPECT_TRUE(disconnect(handle));
        return true;
    };
    uint64_t steady = kSteadyStart;
    for (int64_t step : {3600, -3600, 16, -16}) {
        SCOPED_TRACE(step);
        steady += 100000;  // the last round's sightings are long gone
        kclTestSetMonotonic(steady);
        kclTestSetClock(kStart);
        // Provisioning flags: a discovery, and a strong find by the tag of the wall clock's minute.
        const size_t discoveries = events.ofType(KCL_EVENT_DISCOVERY).size();
        EXPECT_EQ(findStrength(0x05, kMinute), 1);
        ASSERT_EQ(events.waitFor(KCL_EVENT_DISCOVERY, discoveries + 1).type, KCL_EVENT_DISCOVERY);

        kclTestSetClock(kStart + step);
        kclTestSetMonotonic(steady + 15000);
        EXPECT_TRUE(validates()) << "seen 15 s ago";
        EXPECT_TRUE(agrees()) << "seen 15 s ago";
        kclTestSetMonotonic(steady + 16000);
        const size_t refusals = log.matching("was not recently scanned but should have been").size();
        EXPECT_FALSE(validates()) << "seen 16 s ago";
        EXPECT_FALSE(agrees()) << "seen 16 s ago";
        EXPECT_EQ(log.matching("was not recently scanned but should have been").size(), refusals + 2);

        // The tag of the stepped wall clock's minute finds the band; an hour away, the old one no longer.
        const int64_t wall = kStart + step;
        EXPECT_EQ(findStrength(0x03, wall / 60), 1);
        if (step == 3600 || step == -3600) {
            EXPECT_EQ(findStrength(0x03, kMinute), 0);
        }
    }
}
