// What the API layer takes from the communication library's event record: names for the per-type
// payloads (most are unnamed structs in kcl_events.h, named here once) and the event-type names.
#pragma once

#include <kcl.h>

#include <cstdint>
#include <string>

namespace kelo {

using KclErrorData = decltype(KclEvent::error);
using KclEcgData = decltype(KclEvent::ecg);
using KclVkData = decltype(KclEvent::vk);
using KclGlobalVkData = decltype(KclEvent::globalVk);
using KclSigData = decltype(KclEvent::sig);
using KclNonceData = decltype(KclEvent::nonce);
using KclGlobalSigData = decltype(KclEvent::globalSig);
using KclCreatedSkData = decltype(KclEvent::createdSk);
using KclGotSkData = decltype(KclEvent::gotSk);
using KclCreatedTotpData = decltype(KclEvent::createdTotp);
using KclGotTotpData = decltype(KclEvent::gotTotp);
using KclPrgData = decltype(KclEvent::prg);
using KclRssiData = decltype(KclEvent::rssi);
using KclFirmwareVersionData = decltype(KclEvent::firmwareVersion);
using KclCdfRegisteredData = decltype(KclEvent::cdfRegistered);
using KclCdfAuthenticatedData = decltype(KclEvent::cdfAuthenticated);

static_assert(sizeof(KclErrorData) == 268 && sizeof(KclFindData) == 48 && sizeof(KclDetectionData) == 32 &&
                  sizeof(KclEcgData) == 24 && sizeof(KclVkData) == 84 && sizeof(KclSigData) == 68 &&
                  sizeof(KclGlobalVkData) == 84 && sizeof(KclGlobalSigData) == 84 && sizeof(KclCreatedSkData) == 36 &&
                  sizeof(KclGotSkData) == 20 && sizeof(KclCreatedTotpData) == 20 && sizeof(KclGotTotpData) == 16 &&
                  sizeof(KclPrgData) == 20 && sizeof(KclRssiData) == 8 && sizeof(KclFirmwareVersionData) == 24 &&
                  sizeof(KclNonceData) == 20 && sizeof(KclCdfRegisteredData) == 100 &&
                  sizeof(KclCdfAuthenticatedData) == 68 && sizeof(kclFindTarget) == 64,
              "event payload sizes");

// The library's name of an event type ("KCL_EVENT_FIND", or its text for an unknown type).
std::string kclEventName(int type);
std::string kclEventName(const KclEvent& event);

// Whether the library reports a transport connection on `handle`: up, being set up or still
// closing. A disconnection event for a handle that holds one belongs to an earlier connection.
bool libraryHoldsConnection(int handle);

// The communication library's instance: a new number at each start (kclInit). What the layer keeps
// of a band's connection belongs to the instance it was made under and ends with it.
std::uint64_t kclInstance();
// Called just before each start; answers the new instance.
std::uint64_t kclInstanceStarts();

}  // namespace kelo
