// What the fuzzers of the library's handle-record code share: the process-wide setup and the one
// band every input runs on.
#pragma once

#include <cstdint>
#include <cstring>

#include "../../kcl/kcl_internal.h"

namespace kcl_fuzz {

// The band's address in the 32-byte form the records keep.
inline constexpr uint8_t kBandAddress[32] = {1, 2, 3, 4, 5, 6};

// The API mutex and a log without a sink; called once per process by each fuzzer's own setup.
inline void initLibrary() {
    kclApiMutex = platformMutexCreate();
    kclLogInit(nullptr, nullptr);
}

// A zeroed node for the band, its record initialised as discovery would.
inline KclNode *newBandNode() {
    KclNode *node = new KclNode;
    std::memset(node, 0, sizeof *node);
    initHandleRecord(&node->record, kBandAddress);
    std::memcpy(node->bleAddress, kBandAddress, sizeof node->bleAddress);
    return node;
}

}  // namespace kcl_fuzz
