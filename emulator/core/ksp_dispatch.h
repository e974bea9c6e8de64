// The band side of KSP: which state-machine event each request raises, and whether an error reply
// to a request goes out encrypted. The request layouts themselves are the KSP table of kcl-ksp.
#pragma once

#include <cstdint>
#include <map>
#include <optional>

// Request opcode -> state-machine event, for the 23 requests that raise one.
const std::map<int, int>& ksp_command_events();

// Request opcode -> whether a refusal of it is answered encrypted (55 entries). The requests the
// library writes plain are answered plain; eleven encrypted requests have no entry.
const std::map<uint16_t, bool>& ksp_reply_encrypted();
// The entry for an opcode, or nothing (the eleven, and any opcode that is no request).
std::optional<bool> ksp_reply_encrypted(uint16_t opcode);

// Opcode field of a packet (bytes 2 and 3, little-endian); the caller guarantees 4 bytes.
uint16_t ksp_command_id(const uint8_t* packet);
// The event of the packet's request: its entry, else ClaspOpen for 48 (notify) and 84
// (disconnect), which act at once wherever the band could be unclasped, else NullEvent.
int ksp_command_event(const uint8_t* packet);

// Results of KeloEcoSystem::dispatch_ksp_command.
enum KspDispatchResult { KSP_DISPATCHED = 0, KSP_DISPATCH_UNKNOWN = 1, KSP_DISPATCH_FIRST_BYTE = 2, KSP_DISPATCH_LENGTH = 4 };
