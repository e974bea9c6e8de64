// The band side of KSP: the write path from a written packet to an event on the band's queue,
// the per-opcode handlers, the band's reply senders and the revocation bookkeeping.
#include "ksp_dispatch.h"

#include <cstring>
#include <iterator>
#include <string>

#include "eco_system.h"
#include "emu_log.h"
#include "kcl_ksp.h"
#include "kelo.h"
#include "tsl_aes.h"
#include "tsl_band.h"
#include "tsl_hash.h"
#include "tsl_session.h"

namespace {

constexpr std::size_t kMacLength = TSL_PACKET_MAC_SIZE;  // KSP version 0, the only version the band speaks

// How a handler turns its request into an event.
enum class Payload {
  none,        // empty payload
  request,     // the request's bytes behind the header
  marker_ff,   // 0xFF, then the 16-byte key id (symmetric-key retrieval)
  marker_02,   // 0x02, then the 16-byte key id (generic-key retrieval)
  notify,      // no event: the band reports the status byte at once
  disconnect,  // no event: the client ends the connection at once
};

struct BandCommand {
  uint16_t opcode;
  int32_t event;  // NullEvent for the two that act at once
  Payload payload;
  // Used solely as the debug line that dispatch_ksp_command logs; no function is looked up by it.
  const char* handler;
};

using namespace sm_event;

// One row per request the band acts on. Both make_event_table and dispatch_ksp_command read this
// table, so a new row changes the state check and the handling together. Opcodes 18 and 66 share
// one event and differ only in the payload marker.
constexpr BandCommand kBandCommands[] = {
    {1, KSPVersionRequest, Payload::none, "handle_version_request"},
    {5, GetNumKeas, Payload::none, "handle_get_num_keas"},
    {7, GetKEADetails, Payload::request, "handle_get_kea_details"},
    {9, RevokeKea, Payload::request, "handle_revoke_kea"},
    {16, SymKeyGen, Payload::none, "handle_sym_key_gen"},
    {18, eSymKeyRetrieveReq, Payload::marker_ff, "handle_sym_key_retrieve"},
    {20, StartKEDVal, Payload::request, "handle_validate"},
    {22, ProvDHKey, Payload::request, "handle_provision_dhkey"},
    {24, ProvDhHash1, Payload::request, "handle_provision_sas_step1and2"},
    {26, ProvDhHash2, Payload::request, "handle_provision_sas_step3"},
    {28, ProvDataReq, Payload::request, "handle_provision_data"},
    {38, PRGRequest, Payload::none, "handle_prg_request"},
    {40, GenLocalSig, Payload::request, "handle_gen_local_sig"},
    {42, StartLocalSign, Payload::request, "handle_start_local_sign"},
    {44, GenGlobalSigKeyPair, Payload::request, "handle_gen_global_sig_key_pair"},
    {46, StartGlobalSign, Payload::request, "handle_start_global_sign"},
    {48, NullEvent, Payload::notify, "handle_notify_status"},
    {50, eSymKeyDelete, Payload::request, "handle_sym_key_delete"},
    {64, eCreateGenericKey, Payload::request, "handle_create_generic_key"},
    {66, eSymKeyRetrieveReq, Payload::marker_02, "handle_generic_key_retrieve"},
    {84, NullEvent, Payload::disconnect, "handle_disconnect_request"},
    {93, eGenerateNonce, Payload::none, "handle_generate_nonce"},
    {107, eCdfRegister, Payload::request, "handle_cdf_register"},
    {109, eCdfUnregister, Payload::request, "handle_cdf_unregister"},
    {111, eCdfAuthenticate, Payload::request, "handle_cdf_authenticate"},
};

// The returned pointer is into the static table, so it stays valid and must not be freed. Null
// means the band has no handling for the opcode.
const BandCommand* find_band_command(uint16_t opcode) {
  for (const BandCommand& command : kBandCommands)
    if (command.opcode == opcode) return &command;
  return nullptr;
}

// Encrypted requests for which no reply encryption is defined.
constexpr uint16_t kWithoutReplyRule[] = {3, 32, 34, 36, 54, 82, 105, 125, 127, 129, 131};

bool without_reply_rule(uint16_t opcode) {
  for (uint16_t op : kWithoutReplyRule)
    if (op == opcode) return true;
  return false;
}

// Walks the shared command table and maps each request opcode to true unless it is written plain.
// Opcodes in kWithoutReplyRule are left out rather than stored as false, so a lookup can tell "no
// rule" from "reply in plain".
std::map<uint16_t, bool> make_reply_table() {
  std::map<uint16_t, bool> table;
  for (std::size_t i = 0; i < kspCommandCount(); ++i) {
    const KspCommand* command = kspCommandAt(i);
    const uint16_t opcode = command->request.opcode;
    if (without_reply_rule(opcode)) continue;
    table.emplace(opcode, command->writing != KSP_WRITTEN_PLAIN);
  }
  return table;
}

std::map<int, int> make_event_table() {
  std::map<int, int> table;
  for (const BandCommand& command : kBandCommands)
    if (command.event != NullEvent) table.emplace(command.opcode, command.event);
  return table;
}

}  // namespace

const std::map<int, int>& ksp_command_events() {
  // Built on the first call, and the language makes that initialisation thread-safe. Callers may
  // keep the reference, since the table lives until the program ends.
  static const std::map<int, int> table = make_event_table();
  return table;
}

const std::map<uint16_t, bool>& ksp_reply_encrypted() {
  static const std::map<uint16_t, bool> table = make_reply_table();
  return table;
}

// Three outcomes: true for an encrypted reply, false for a plain one, nullopt when the table has
// no entry. Testing only the value would merge the last two.
std::optional<bool> ksp_reply_encrypted(uint16_t opcode) {
  const auto& table = ksp_reply_encrypted();
  auto it = table.find(opcode);
  if (it == table.end()) return std::nullopt;
  return it->second;
}

uint16_t ksp_command_id(const uint8_t* packet) { return readPacketOpcode(packet); }

int ksp_command_event(const uint8_t* packet) {
  const uint16_t opcode = ksp_command_id(packet);
  const auto& events = ksp_command_events();
  auto it = events.find(opcode);
  if (it != events.end() && it->second != NullEvent) return it->second;
  // These two act at once and post no event, yet dispatch_command still needs one to ask the
  // band's state about. ClaspOpen serves for that question alone and is not queued by the
  // dispatch.
  if (opcode == 48 || opcode == KSP_OP_DISCONNECT_REQ) return ClaspOpen;
  return NullEvent;
}

// ---- the write path ----

bool KeloEcoSystem::write(const uint8_t* address, const uint8_t* handle, const uint8_t* packet, int length,
                          bool /*flag*/) {
  // Every path returns true, here and below, so a caller learns nothing about delivery from the
  // result. A null packet passes only with a length of zero or less.
  if (address == nullptr || handle == nullptr || (packet == nullptr && length > 0)) return true;
  // Held until the write is finished, which also covers the unlocked lookup in bands_by_address
  // that take_pending_band makes further down.
  SharedLock lock(address_lock);
  std::shared_ptr<Kelo> band = find_by_address(address);
  if (!band) return true;
  BandAddress key{};
  std::memcpy(key.data(), address, key.size());
  write_locked(*band, key, *handle, packet, length);
  return true;
}

bool KeloEcoSystem::write_locked(Kelo& band, const BandAddress& address, uint8_t attribute,
                                 const uint8_t* packet, int length) {
  // Handlers and reply senders reached from here call lock_band() again on the same thread, so
  // this lock has to permit re-entry.
  auto guard = band.lock_band();
  // Nothing reaches a band that no client holds, nor an attribute that is not subscribed (a
  // handle above 16 is no attribute).
  if (!band.connected.load()) return false;
  if (!band.check_attribute(AttributeTable::short_id_of(attribute))) return false;
  // Acknowledged before the packet is looked at: a write that later fails decryption or the length
  // check has still had its ack.
  send_write_ack(address);
  const std::string band_name = band.name();
  // A negative length counts as zero bytes, so the conversion to an unsigned size cannot turn it
  // into a huge one.
  const std::size_t received = length > 0 ? static_cast<std::size_t>(length) : 0;
  EMU_LOG_DEBUG(band_name + ": received ksp packet " + bytes_to_hex_text(packet, received));

  // Working copy, because decryption happens in place and the caller's bytes are const. The zero
  // fill keeps the bytes behind a short plain packet defined.
  uint8_t buffer[KSP_PACKET_BUFFER_SIZE] = {};
  const bool encrypted = attribute == KSP_ATTRIBUTE_ENCRYPTED;
  std::size_t body = 0;
  // For example, the MAC plus 32 bytes has an acceptable size, while the MAC plus 20 does not, nor
  // does the MAC alone.
  if (encrypted) {
    // Sizes first: only a body of whole blocks behind the MAC can be a protected packet.
    const bool sized = received > kMacLength && (received - kMacLength) % 16 == 0 && received <= sizeof buffer;
    // No client encrypts before it has validated on this connection; until then the keys are
    // zero and a packet sealed under them proves nothing, so it fails like a wrong MAC.
    const bool session = band.session_open();
    if (!session) EMU_LOG_DEBUG(band_name + ": encrypted command without a validated session");
    if (sized && session) std::memcpy(buffer, packet, received);
    // The order matters: decrypt_command runs only when both earlier tests passed, and thus only
    // on a filled buffer. Any of the three failures ends the connection, unlike a malformed plain
    // packet, which is just dropped.
    if (!sized || !session || !band.decrypt_command(buffer, received)) {
      band.disconnect(true);
      log_to_gui(band_name + ": error in decrypting command\n");
      tsl_secure_zero(buffer, sizeof buffer);
      return false;
    }
    body = received - kMacLength;
  } else {
    // Without a whole header there is no opcode or length field to read.
    if (received < KSP_HEADER_LENGTH) return false;
    body = received < sizeof buffer ? received : sizeof buffer;
    std::memcpy(buffer, packet, body);
  }
  // A length field beyond the bytes that arrived would make the handlers read past them.
  if (readPacketLength(buffer) > (encrypted ? body : received)) {
    tsl_secure_zero(buffer, sizeof buffer);
    return false;
  }
  dispatch_command(band, address, buffer, encrypted, attribute);
  tsl_secure_zero(buffer, sizeof buffer);
  return true;
}

// Ends in one of three ways: a session command sent in plain is refused, a request that fits the
// band's state goes to its handler, and any other gets the wrong-state error. The state is tested
// before anything is queued.
void KeloEcoSystem::dispatch_command(Kelo& band, const BandAddress& address, uint8_t* packet, bool encrypted,
                                     uint8_t /*attribute*/) {
  const uint16_t opcode = ksp_command_id(packet);
  if (!encrypted) {
    // Session commands count only when they come protected under the session keys.
    const KspCommand* command = kspFindRequest(opcode);
    if (command != nullptr && command->writing == KSP_WRITTEN_ENCRYPTED) {
      EMU_LOG_DEBUG("session command on the plain attribute");
      // Answered in plain, since the request arrived that way, and with the same code 4 as a
      // wrong-state refusal.
      band.send_error_response(4, opcode, false);
      return;
    }
  }
  const int event = ksp_command_event(packet);
  if (band.accepts_event(event)) {
    EMU_LOG_DEBUG("processing ksp packet");
    // Shared by all bands, so dispatches run one at a time and the front entry is the one pushed
    // just below. It is taken after the band lock; keep that order.
    std::lock_guard<std::mutex> dispatch(pending_mutex);
    // Must come before the dispatch: the handler finds its band through this entry, not through an
    // argument.
    pending_packets.push_back(PendingPacket{address, packet});
    dispatch_ksp_command(packet);
    pending_packets.clear();  // an entry no handler took (rejected, or ignored) goes here
    return;
  }
  EMU_LOG_DEBUG("invalid state transition");
  // Refused: the wrong-state error, encrypted as the table says; a request without an entry is
  // answered on the attribute it came on.
  const std::optional<bool> rule = ksp_reply_encrypted(opcode);
  // Opcode 3, for instance, has no entry, so its refusal is encrypted only if the request was.
  band.send_error_response(4, opcode, rule.has_value() ? *rule : encrypted);
}

// Consumes the front entry and resolves its address again. The result is null when the queue is
// empty or the address no longer maps to a band.
std::shared_ptr<Kelo> KeloEcoSystem::take_pending_band() {
  // pending_mutex is held by the dispatch that runs the handler.
  if (pending_packets.empty()) return nullptr;
  const BandAddress address = pending_packets.front().address;
  pending_packets.pop_front();
  auto it = bands_by_address.find(address);
  return it == bands_by_address.end() ? nullptr : it->second;
}

// Checks run from cheapest to most specific: first byte, known opcode, exact length. Only then is
// the pending entry taken; a rejected packet leaves it for dispatch_command to clear.
int KeloEcoSystem::dispatch_ksp_command(const uint8_t* packet) {
  if (packet[0] >= KSP_FIRST_BYTE_LIMIT) return KSP_DISPATCH_FIRST_BYTE;
  const uint16_t opcode = ksp_command_id(packet);
  const KspCommand* request = kspFindRequest(opcode);
  if (request == nullptr) return KSP_DISPATCH_UNKNOWN;
  const uint16_t length = readPacketLength(packet);
  // The length must equal the table's value exactly. The payload reads below have no bounds checks
  // of their own and depend on this.
  if (length != request->request.length) return KSP_DISPATCH_LENGTH;

  const BandCommand* command = find_band_command(opcode);
  if (command == nullptr) return KSP_DISPATCHED;  // accepted and ignored
  // The shared pointer keeps the band alive while its handler runs.
  std::shared_ptr<Kelo> band = take_pending_band();
  if (!band) return KSP_DISPATCHED;
  EMU_LOG_DEBUG(std::string(command->handler));

  SMEvent event = SMEvent::of(command->event);
  const uint8_t* payload = packet + KSP_HEADER_LENGTH;
  const std::size_t payload_length = length - KSP_HEADER_LENGTH;
  switch (command->payload) {
    case Payload::none:
      break;
    case Payload::request:
      event.set_payload(payload, payload_length);
      break;
    case Payload::marker_ff:
    case Payload::marker_02: {
      uint8_t marked[17];
      // Both retrievals post the same event, so this first byte is what tells them apart: opcode
      // 18 gives 0xFF and the key id, opcode 66 gives 0x02 and the key id, 17 bytes either way.
      marked[0] = command->payload == Payload::marker_ff ? 0xFF : 0x02;
      std::memcpy(marked + 1, payload, 16);
      event.set_payload(marked, sizeof marked);
      break;
    }
    case Payload::notify:
      band->notify_status(payload[0]);
      return KSP_DISPATCHED;
    case Payload::disconnect:
      band->disconnect(false);
      return KSP_DISPATCHED;
  }
  // Only hands the event over; no reply is sent from this function for these commands.
  band->post_event(event);
  return KSP_DISPATCHED;
}

// ---- replies ----

void Kelo::send_output(bool encrypted) {
  auto lock = lock_band();
  // Byte 0 is a prefix in front of the packet. The builders therefore write at output_buffer + 1,
  // and both lengths below add one.
  output_buffer[0] = 0;
  std::size_t length = 0;
  uint8_t attribute = KSP_ATTRIBUTE_PLAIN;
  if (encrypted) {
    const std::size_t protected_length = encrypt_output();
    // Zero signals that encryption failed; the reply is dropped rather than sent in plain.
    if (protected_length == 0) {
      EMU_LOG_ERROR(name() + ": reply could not be protected");
      return;
    }
    length = protected_length + 1;
    attribute = KSP_ATTRIBUTE_ENCRYPTED;
  } else {
    // Taken from the packet's own length field: a field of 20 sends 21 bytes. The cap below stops
    // a larger value from reading past the buffer.
    length = static_cast<std::size_t>(readPacketLength(output_buffer + 1)) + 1;
    if (length > kOutputBufferSize) length = kOutputBufferSize;
  }
  EMU_LOG_DEBUG(name() + ": sending ksp packet (" + (encrypted ? "encrypted" : "unencrypted") + ") " +
                bytes_to_hex_text(output_buffer, length));
  // A band that belongs to no population has nowhere to send, and the reply is dropped.
  if (KeloEcoSystem* eco = population())
    eco->send_value(address_, attribute, output_buffer, static_cast<uint8_t>(length));
}

void Kelo::send_error_response(int code, int command, bool encrypted) {
  auto lock = lock_band();
  // Clears what an earlier reply left behind, so none of it can go out with this one.
  std::memset(output_buffer, 0, sizeof output_buffer);
  uint8_t command_le[2];
  // Low byte first: opcode 18 becomes 12 00 in hex.
  kspPutU16LE(command_le, static_cast<uint16_t>(command));
  const uint8_t error = static_cast<uint8_t>(code);
  if (Gen_KSP_Error_Resp(output_buffer + 1, command_le, &error) == KSP_BUILD_OK) send_output(encrypted);
}

void Kelo::send_version_response() {
  auto lock = lock_band();
  std::memset(output_buffer, 0, sizeof output_buffer);
  const uint8_t version[8] = {};  // the emulated band speaks KSP version 0
  if (Gen_KSP_Version_Resp(output_buffer + 1, version) == KSP_BUILD_OK) send_output(false);
}

// Builds the reply in output_buffer but does not send it; that is left to the caller. Returns
// false for a key type other than 2, 3 or 5, or when a step fails, and then there is no reply to
// send.
bool Kelo::build_key_reply(const key_registration_emu& registration) {
  auto lock = lock_band();
  uint8_t key[16];
  derive_key(registration.key_id, key);
  bool built = false;
  switch (registration.key_type) {
    case 5: {
      const int64_t t = now();
      uint8_t secret[22];
      // The first byte of totp_key is the secret's length and the encrypted secret follows.
      // Lengths above 22 are refused before decryption, as they would overrun the local buffer.
      const std::size_t secret_length = registration.totp_key[0];
      if (secret_length <= sizeof secret &&
          tsl_ctr_crypt_short(key, registration.totp_key + 1, secret_length, secret) == TSL_OK) {
        int32_t code = 0;
        // The counter is the time divided by 30, rounded down: 59 gives 1 and 60 gives 2, so the
        // code holds for a 30-second step.
        tsl_hotp(secret, secret_length, static_cast<uint64_t>(t / 30), &code);
        uint8_t value[64] = {};
        const uint32_t le = static_cast<uint32_t>(code);
        // The code goes out as a little-endian integer, not as digits: 123456 is 0x0001E240 and is
        // stored as 40 E2 01 00.
        for (int i = 0; i < 4; ++i) value[i] = static_cast<uint8_t>(le >> (8 * i));
        const uint8_t value_length = 4;
        built = Gen_KSP_Generic_Key_Retrieve_Resp(output_buffer + 1, &value_length, value) == KSP_BUILD_OK;
      }
      tsl_secure_zero(secret, sizeof secret);
      break;
    }
    case 2: {
      // The reply field is 64 bytes wide; the 16-byte key fills its start and the rest stays zero.
      uint8_t value[64] = {};
      std::memcpy(value, key, sizeof key);
      const uint8_t value_length = 16;
      built = Gen_KSP_Generic_Key_Retrieve_Resp(output_buffer + 1, &value_length, value) == KSP_BUILD_OK;
      tsl_secure_zero(value, sizeof value);
      break;
    }
    case 3:
      built = Gen_KSP_Sym_Key_Retrieve_Resp(output_buffer + 1, key) == KSP_BUILD_OK;
      break;
    default:
      break;
  }
  // Every case breaks to this point instead of returning, so the derived key is wiped whatever the
  // outcome. Keep new cases to that pattern.
  tsl_secure_zero(key, sizeof key);
  return built;
}

void Kelo::notify_status(uint8_t status) {
  auto lock = lock_band();
  KeloEcoSystem* eco = population();
  // Only 0 and 1 reach the callback, though any status gets a reply. The callback runs under the
  // band lock and, when called from a dispatch, under pending_mutex too, so it must not write a
  // packet on the same thread.
  if (eco && eco->notify_status_callback && status <= 1) eco->notify_status_callback(status == 1, name());
  std::memset(output_buffer, 0, sizeof output_buffer);
  if (Gen_KSP_Notify_Resp(output_buffer + 1) == KSP_BUILD_OK) send_output(true);
}

// ---- revocation ----

bool Kelo::revoke_kea(const std::string& kea_name) {
  if (kea_name.empty()) return false;  // an empty name is a free slot, never a provision
  auto lock = lock_band();
  bool revoked = false;
  {
    std::lock_guard<std::mutex> slots(provision_mutex);
    // With the same name in slots 1 and 3, first ends as 1 and again as true: slot 1 is revoked,
    // slot 3 stays, and the warning is logged.
    int first = -1;
    bool again = false;
    for (int slot = 0; slot < kProvisionSlots; ++slot) {
      if (!provisioned.test(static_cast<std::size_t>(slot)) || kea_names[static_cast<std::size_t>(slot)] != kea_name)
        continue;
      if (first < 0)
        first = slot;
      else
        again = true;
    }
    if (first < 0) return false;
    if (again) {
      KeloEcoSystem* eco = population();
      if (eco && eco->log_callback)
        eco->log_callback("Warning: found multiple Kea's with name " + kea_name + ". First occurence revoked.");
    }
    revoked = revoke_provision(first);
  }
  // Called once the inner scope has released provision_mutex, and only if a slot was really freed.
  if (revoked) kea_adv();
  return revoked;
}

// Revokes only the provision validated at present; any other id returns false and changes nothing.
// Reads 16 bytes from provision_id.
bool Kelo::revoke_connected_kea(const uint8_t* provision_id) {
  auto lock = lock_band();
  bool revoked = false;
  {
    std::lock_guard<std::mutex> slots(provision_mutex);
    if (std::memcmp(provision_id, keys.current_validated_kea, 16) != 0) return false;
    const int slot = provision_slot(provision_id);
    if (slot >= 0) revoked = revoke_provision(slot);
  }
  if (revoked) kea_adv();
  return revoked;
}

// Both callers hold the band lock and provision_mutex, and this function takes neither. An empty
// or out-of-range slot returns false before anything changes.
bool Kelo::revoke_provision(int slot) {
  if (slot < 0 || slot >= kProvisionSlots || !provisioned.test(static_cast<std::size_t>(slot))) return false;
  // Taken before the id is zeroed, because the registrations are filed under this text.
  const std::string key_text = key_bytes_to_text(keys.provisioned_keas[slot], 16);
  std::memset(keys.provisioned_keas[slot], 0, 16);
  provisioned.reset(static_cast<std::size_t>(slot));
  kea_names[static_cast<std::size_t>(slot)].clear();

  // Partner ids are collected first, since erasing the registrations destroys the entries that
  // hold them. Only type 1 registrations have a partner key to remove.
  std::vector<std::string> partners;
  auto range = key_registrations.equal_range(key_text);
  for (auto it = range.first; it != range.second; ++it)
    if (it->second.key_type == 1) partners.push_back(it->second.partner_id);
  key_registrations.erase(key_text);
  for (const std::string& partner : partners) partner_keys.erase(partner);

  tsl_session_keys& session = keys.session_keys;
  // The session keys and counter are cleared whichever slot is revoked, not just for the validated
  // provision.
  tsl_secure_zero(session.k1, sizeof session.k1);
  tsl_secure_zero(session.k2, sizeof session.k2);
  session.counter = 0;

  // Close the gap: later provisions move down, keeping their order.
  int free_slot = slot;
  for (int later = slot + 1; later < kProvisionSlots; ++later) {
    if (!provisioned.test(static_cast<std::size_t>(later))) continue;
    std::memcpy(keys.provisioned_keas[free_slot], keys.provisioned_keas[later], 16);
    kea_names[static_cast<std::size_t>(free_slot)] = kea_names[static_cast<std::size_t>(later)];
    provisioned.set(static_cast<std::size_t>(free_slot));
    provisioned.reset(static_cast<std::size_t>(later));
    std::memset(keys.provisioned_keas[later], 0, 16);
    kea_names[static_cast<std::size_t>(later)].clear();
    ++free_slot;
  }
  // One provision has gone; the moves above do not change the count.
  --keys.provisioned_kea_count;
  return true;
}
