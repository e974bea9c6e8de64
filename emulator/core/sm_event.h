// One event of a band's state machine: what the band's event queue holds and what every state
// handler receives. Events are copied whole, so the record is a fixed, trivially copyable block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

// Event numbers; the names are the ones the band logs.
namespace sm_event {
enum Id : int32_t {
  NullEvent = 0,
  ClaspCloseUnen = 1,
  ClaspCloseEnrl = 2,
  Disconnect = 3,
  StartKEDProv = 4,
  KSPVersionRequest = 5,
  StartKEDVal = 6,
  StartGlobalSign = 7,
  KNAProvError = 8,
  SuccKNAProv = 9,
  FinishSign = 10,
  ValKNA = 11,
  KEDValErr = 12,
  InitDone = 13,
  ClaspOpen = 14,
  BLEPacketRx = 15,
  ProvDHKey = 16,
  ProvDataReq = 17,
  PRGRequest = 18,
  SymKeyGen = 19,
  Authen_Req = 20,
  GenLocalSig = 21,
  StartLocalSign = 22,
  GenGlobalSigKeyPair = 23,
  RevokeKea = 24,
  ProvDhHash1 = 25,
  ProvDhHash2 = 26,
  eStartProvisioning = 27,
  eProvAdvertisementTimeout = 28,
  eRotateAdvertismentPayload = 29,
  eProvAgreementTimeout = 30,
  GetNumKeas = 31,
  GetKEADetails = 32,
  eCreateGenericKey = 33,
  eSymKeyRetrieveReq = 34,
  eSymKeyDelete = 35,
  eAwaitComfirmation = 36,
  eConfirmationReceivedKEA = 37,
  eFadeAdvTimeout = 38,
  eGenerateNonce = 39,
  eTransportConnected = 40,
  eCdfRegister = 41,
  eCdfUnregister = 42,
  eCdfAuthenticate = 43,
};
inline constexpr int32_t count = 44;
}  // namespace sm_event

struct SMEvent {
  static constexpr std::size_t payload_capacity = 200;

  int32_t id;
  uint8_t payload[payload_capacity];
  uint8_t length;  // payload bytes in use

  // An event without data.
  static SMEvent of(int32_t event_id) {
    SMEvent e{};
    e.id = event_id;
    return e;
  }

  // Replaces the payload; refuses (false, event unchanged) data that does not fit.
  bool set_payload(const void* data, std::size_t size) {
    if (size > payload_capacity || (size > 0 && data == nullptr)) return false;
    std::memset(payload, 0, sizeof payload);
    if (size > 0) std::memcpy(payload, data, size);
    length = static_cast<uint8_t>(size);
    return true;
  }
};

static_assert(std::is_standard_layout_v<SMEvent> && std::is_trivially_copyable_v<SMEvent>);
static_assert(offsetof(SMEvent, id) == 0);
static_assert(offsetof(SMEvent, payload) == 4);
static_assert(offsetof(SMEvent, length) == 204);
static_assert(sizeof(SMEvent) == 208);
