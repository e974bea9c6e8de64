// The library with its built-in advertisement handling against a simulated band: discovery,
// agreement, provisioning, finding and validation as a caller runs them, for the tests of the
// flows, streams and transfers.
#pragma once

#include <memory>

#include "band_sim.h"
#include "kcl_support.h"

namespace kcltest {

inline Bytes errorReply(uint16_t request, uint8_t code) {
    uint8_t op[2];
    kspPutU16LE(op, request);
    return built([&](uint8_t *o) { return Gen_KSP_Error_Resp(o, op, &code); });
}

class FlowFixture : public LibraryFixture {
protected:
    static constexpr int kInitWaitMs = 15000;
    static constexpr int kCommandWaitMs = 4000;
    void SetUp() override {
        LibraryFixture::SetUp();
        kclSSetAdvertisementParser(nullptr);
        restoreTimeouts();
    }
    // The fixture's timers, for a test that shortened them: the handshake comes within
    // milliseconds, but seconds late on a loaded machine.
    static void restoreTimeouts() { kclTestSetTimeouts(kCommandWaitMs, kInitWaitMs); }
    void TearDown() override {
        LibraryFixture::TearDown();
        kclTestSetBandVerificationKey(nullptr);
        kclTestSetClock(0);
        kclTestSetMonotonic(0);
        kclTestAdvanceMonotonic(0);
    }

    // Starts the library on a bridge of the given kind (1 Bluetooth service, 2 emulator).
    bool start(int kind = GOB_ATTACHED_EMULATOR, int modeFlags = 0) {
        bridge = std::make_unique<FakeBridge>(Bytes{GOB_VERSION, 1, static_cast<uint8_t>(kind), 0});
        bridge->setScript(band.script());
        return startOn(*bridge, modeFlags) &&
               events.waitFor(KCL_EVENT_INIT, 1, 2 * kInitWaitMs).type == KCL_EVENT_INIT;
    }

    // Discovery of the band offering itself (enrolled, provisioning bit): its handle or -1.
    int discoverBand() {
        kclStartDiscovery();
        const size_t before = events.ofType(KCL_EVENT_DISCOVERY).size();
        band.advertise(*bridge, 0x05);
        const KclEvent e = events.waitFor(KCL_EVENT_DISCOVERY, before + 1);
        return e.type == KCL_EVENT_DISCOVERY ? e.discovery.handle : -1;
    }

    // Agreement and provisioning on a discovered band; the target it yields.
    bool provision(int handle, kclFindTarget *target) {
        if (kclAgree(handle) != KCL_TRUE) return false;
        const KclEvent agreement = events.waitFor(KCL_EVENT_AGREEMENT);
        if (agreement.type != KCL_EVENT_AGREEMENT) return false;
        if (kclProvision(handle) != KCL_TRUE) return false;
        const KclEvent p = events.waitFor(KCL_EVENT_PROVISION);
        if (p.type != KCL_EVENT_PROVISION) return false;
        std::memcpy(target, p.provision.provisionId, sizeof *target);
        return true;
    }

    bool disconnect(int handle) {
        const size_t before = events.ofType(KCL_EVENT_DISCONNECTION).size();
        return kclDisconnect(handle) == KCL_TRUE &&
               events.waitFor(KCL_EVENT_DISCONNECTION, before + 1).type == KCL_EVENT_DISCONNECTION;
    }

    // Finding by the target (the band's address makes it a find), then validation.
    bool validate(int handle, const kclFindTarget &target) {
        kclStartFinding(&target, 1, 0);
        const size_t finds = events.ofType(KCL_EVENT_FIND).size();
        band.advertise(*bridge, 0x03);
        if (events.waitFor(KCL_EVENT_FIND, finds + 1).type != KCL_EVENT_FIND) return false;
        const size_t before = events.ofType(KCL_EVENT_VALIDATION).size();
        return kclValidate(handle, &target) == KCL_TRUE &&
               events.waitFor(KCL_EVENT_VALIDATION, before + 1).type == KCL_EVENT_VALIDATION;
    }

    // A validated session on a freshly provisioned band: its handle or -1.
    int validatedBand(kclFindTarget *targetOut = nullptr) {
        const int handle = discoverBand();
        kclFindTarget target;
        if (handle < 0 || !provision(handle, &target) || !disconnect(handle) || !validate(handle, target)) return -1;
        if (targetOut) *targetOut = target;
        return handle;
    }

    KclHandleRecord recordCopy(int handle) {
        kclLock();
        KclNode *n = kclSHandleAt(handle);
        KclHandleRecord copy{};
        if (n) copy = n->record;
        kclUnlock();
        return copy;
    }

    SimBand band;
    std::unique_ptr<FakeBridge> bridge;
};

}  // namespace kcltest
