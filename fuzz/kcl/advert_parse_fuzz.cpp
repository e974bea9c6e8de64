// Arbitrary advertisements through the library's scan handling: the AD-structure walk, the
// manufacturer-data checks, discovery, finding by tag and address with two targets, detection.
// Runs on a standalone handle record without a bridge; the events produced are dropped.
//
// Input: byte 0 selects discovering, detecting and the discovery selector, byte 1 the clock's
// minute; the rest is the advertisement, also handed whole to the manufacturer-data step.
#include <cstdint>
#include <cstring>
#include <vector>

#include "kcl_fuzz_support.h"

namespace {

void setUpOnce() {
    static bool done = false;
    if (done) return;
    done = true;
    kcl_fuzz::initLibrary();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    setUpOnce();
    platformMutexLock(kclApiMutex);
    const uint8_t mode = data[0];
    kclFindTarget targets[2];
    std::memset(targets, 0, sizeof targets);
    for (int t = 0; t < 2; ++t) {
        std::memset(targets[t].provisionId, 0x10 + t, 16);
        std::memset(targets[t].provisionKey, 0x20 + t, 16);
    }
    std::memcpy(targets[1].address, kcl_fuzz::kBandAddress, 6);
    kclTestSetScan(mode & 1, (mode >> 1) & 1, (mode >> 2) & 1, (mode & 8) ? targets : nullptr, 2);
    kclTestSetClock(1700000000 + 60 * static_cast<int64_t>(data[1]));

    // Exactly the advertisement's bytes, so that a read past them is caught.
    const size_t n = size - 2 > 255 ? 255 : size - 2;
    std::vector<uint8_t> advert(data + 2, data + 2 + n);
    KclHandleRecord *record = new KclHandleRecord;
    initHandleRecord(record, kcl_fuzz::kBandAddress);
    kclXAdvertisement(0, record, -40, advert.data(), advert.size());
    KclEvent event;
    KclAadEvent aad;
    parseManufacturerData(0, record, -40, advert.data(), static_cast<unsigned>(advert.size()), &event, &aad);
    clearHandleSecrets(record);
    delete record;

    kclTestSetScan(0, 0, 1, nullptr, 0);
    kclTestSetClock(0);
    platformMutexUnlock(kclApiMutex);
    return 0;
}
