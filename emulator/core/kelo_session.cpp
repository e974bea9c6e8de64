// Connection, nonce, validation and secure-session states: PreConKEA, NonceKEA, ValidatingKED,
// GlobalSign and ConnectedKNA, the wait for the user's confirmation, and the key operations of a
// secure session.
//
// No key of a registration is stored: each is derived again from its key id whenever needed.
//   seed(k)             = AES-128(client_key_root, k)
//   key(k)              = first generator block keyed with seed(k)
//   signing pair(k)     = key pair made from a generator keyed with seed(k), on the key's curve
//   CDF key(k)          = SHA-256(key(k))
// Signing randomness and new key ids come from the band's own generator.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "eco_system.h"
#include "emu_log.h"
#include "kcl_ksp.h"
#include "kelo.h"
#include "tsl_aes.h"
#include "tsl_band.h"
#include "tsl_ec.h"
#include "tsl_hash.h"
#include "tsl_provision.h"
#include "tsl_random.h"
#include "tsl_session.h"

namespace {

constexpr std::size_t kMaxRegistrations = 400;  // all clients of a band together
// With the length byte stored in front, the longest secret takes 23 bytes of totp_key.
constexpr std::size_t kMaxTotpSecret = 22;
constexpr std::size_t kKeaNameSize = 18;
constexpr int kMissing = 0;
constexpr int kBadLength = 1;
constexpr int kUnknownPartner = 3;
constexpr int kLimitReached = 6;
constexpr int kCryptoFailure = 8;

// First payload byte of a retrieve request. It decides which command number an error reply names.
constexpr uint8_t kMarkerGenericRetrieve = 0x02;  // command 66; 0xFF is command 18

// Stored in key_type, which decides what a key id may be used for: types 0 and 4 sign locally,
// types 2 and 5 can be retrieved, and types 2, 3 and 5 can be deleted by delete_key.
enum KeyType : int32_t {
  kLocalP256 = 0,
  kGlobal = 1,
  kSymmetric = 2,
  kSymmetric255 = 3,
  kLocalSecp256k1 = 4,
  kOneTimeCode = 5,
  kCdf = 6,
};

void key_seed(const tsl_band_key_store& keys, const uint8_t* key_id, uint8_t* seed16) {
  // One AES block over the key id, so the same id gives the same seed as long as client_key_root
  // stays the same. Changing the root changes every key derived from it.
  tsl_aes128_encrypt(keys.state.client_key_root, key_id, seed16);
}

// The signing pair of a key id, on the curve of its key type (secp256k1 for type 4, else P-256):
// the same draws are accepted or rejected by the bounds of the curve the key was made on.
tsl_result signing_key_pair(const tsl_band_key_store& keys, const uint8_t* key_id, bool secp256k1,
                            tsl_key_pair* pair) {
  uint8_t seed[16];
  key_seed(keys, key_id, seed);
  // The generator is keyed with the seed and not with the band's own state. That makes the pair
  // repeatable: signing later gets the same private key that belonged to the public key handed out
  // earlier.
  const tsl_result made = secp256k1 ? tsl_make_key_pair_secp256k1(pair, seed) : tsl_ddh_first(pair, seed);
  tsl_secure_zero(seed, sizeof seed);
  return made;
}

// Builds an error reply {command, code} into a cleared output buffer.
bool build_error(uint8_t* output_buffer, int command, int code) {
  // The reply starts at byte 1 of the cleared buffer. True means that an error reply is ready to
  // send, not that the request succeeded, so callers can return this result just like that of a
  // normal reply.
  std::memset(output_buffer, 0, kOutputBufferSize);
  uint8_t command_le[2];
  kspPutU16LE(command_le, static_cast<uint16_t>(command));
  const uint8_t error = static_cast<uint8_t>(code);
  return Gen_KSP_Error_Resp(output_buffer + 1, command_le, &error) == KSP_BUILD_OK;
}

}  // namespace

void Kelo::precon_kea_state_handler(const SMEvent* event) {
  // Any event other than a version request is answered with the connected message.
  if (event->id == sm_event::KSPVersionRequest)
    send_version_response();
  else
    send_connected();
}

void Kelo::nonce_kea_state_entry(const SMEvent*) {
  auto lock = lock_band();
  // A new nonce is drawn at each entry and kept in keys, because the identity proof, the session
  // and stream keys and the partner's global signature all depend on it. Drawing another one
  // midway would make them disagree with the client.
  tsl_new_nonce(&keys.state, keys.tsl_advertisement_nonce);
  std::memset(output_buffer, 0, sizeof output_buffer);
  if (Gen_KSP_Generate_Nonce_Resp(output_buffer + 1, keys.tsl_advertisement_nonce) == KSP_BUILD_OK)
    send_output(false);
}

void Kelo::validating_ked_state_entry(const SMEvent* event) {
  if (event->id != sm_event::StartKEDVal) return;  // a version request while here: no reply
  auto lock = lock_band();
  // The request is 48 bytes: host nonce at 0, host proof at 16, provision id at 32.
  const uint8_t* host_nonce = event->payload;
  const uint8_t* host_proof = event->payload + 16;
  const uint8_t* provision_id = event->payload + 32;

  bool provisioned_id = false;
  {
    // The slot lookup alone needs this mutex. The block ends before the proof work, so the mutex
    // is not held during it.
    std::lock_guard<std::mutex> slots(provision_mutex);
    provisioned_id = provision_slot(provision_id) >= 0;
  }
  uint8_t band_proof[16] = {};
  // The checks run left to right and stop at the first failure. Whichever one fails, the client
  // gets the same reply, code 8 for command 20, followed by a disconnect.
  bool valid = event->length == 48 && provisioned_id &&
               tsl_find_provisioned_kea(&keys, provision_id) == TSL_OK &&
               tsl_id_proof_answer(&keys, keys.tsl_advertisement_nonce, provision_id, host_nonce, host_proof,
                                   band_proof) == TSL_OK;
  std::memset(output_buffer, 0, sizeof output_buffer);
  if (valid) {
    uint8_t provision_key[16];
    tsl_derive_provision_key(&keys, provision_id, provision_key);
    // Derived into locals first. The band's current session is replaced only after both
    // derivations succeed, so a failed attempt cannot leave a mix of old and new keys.
    tsl_session_keys session{};
    uint8_t stream_key[16];
    valid = tsl_derive_session_keys(keys.tsl_advertisement_nonce, host_nonce, provision_key, &session) ==
                TSL_OK &&
            tsl_derive_stream_key(keys.tsl_advertisement_nonce, provision_key, stream_key) == TSL_OK;
    if (valid) {
      std::memcpy(keys.current_validated_kea, provision_id, 16);
      keys.session_keys = session;
      std::memcpy(keys.stream_block_key, stream_key, 16);
    }
    // The local copies are wiped on both outcomes; after success the session lives on in keys.
    tsl_secure_zero(provision_key, sizeof provision_key);
    tsl_secure_zero(&session, sizeof session);
    tsl_secure_zero(stream_key, sizeof stream_key);
  }
  if (!valid) {
    EMU_LOG_WARNING(name() + ": validation refused");
    // Sent unencrypted, as is the normal reply below, because the client has no secure session
    // until it has received the band's proof.
    send_error_response(kCryptoFailure, 20, false);
    disconnect(true);
    return;
  }
  const bool built = Gen_KSP_Validate_Resp(output_buffer + 1, band_proof) == KSP_BUILD_OK;
  if (KeloEcoSystem* eco = population(); eco && eco->kea_name_callback)
    eco->kea_name_callback(validated_kea_name(), name());
  // The event that makes the session active is queued only if the reply could be built; otherwise
  // the client would lack the proof it needs to follow.
  if (built) {
    queue_event(sm_event::ValKNA);
    send_output(false);
  }
}

void Kelo::global_sign_state_entry(const SMEvent* event) {
  if (event->id != sm_event::StartGlobalSign) return;  // a version request while here: no reply
  auto lock = lock_band();
  const uint8_t* partner_key = event->payload;
  const uint8_t* challenge = event->payload + TSL_PUBLIC_KEY_SIZE;
  const uint8_t* signature = challenge + 32;
  uint8_t* reply = output_buffer + 1;
  std::memset(output_buffer, 0, sizeof output_buffer);

  // A request of the wrong length is treated like an unknown partner and gets code 3.
  auto partner = event->length == 160 ? find_partner_key(partner_key) : partner_keys.end();
  if (partner == partner_keys.end()) {
    build_error(output_buffer, 46, kUnknownPartner);
  } else {
    // The partner proves itself by signing this connection's nonce with the challenge.
    uint8_t signed_message[16 + 32];
    // The message is 16 nonce bytes and then 32 challenge bytes, 48 in all. Since the nonce is
    // fresh for each connection, a signature recorded on an earlier one does not verify here.
    std::memcpy(signed_message, keys.tsl_advertisement_nonce, 16);
    std::memcpy(signed_message + 16, challenge, 32);
    const std::array<uint8_t, 16> key_id = partner->second;
    tsl_key_pair pair{};
    uint8_t answer[TSL_SIGNATURE_SIZE] = {};
    // The order matters: the band derives its key and signs only after the partner's signature has
    // verified. Its answer covers the 32 challenge bytes alone, without the nonce.
    const bool signed_ok =
        tsl_verify(TSL_CURVE_P256, partner_key, signature, signed_message, sizeof signed_message) == TSL_OK &&
        signing_key_pair(keys, key_id.data(), false, &pair) == TSL_OK &&
        tsl_sign(TSL_CURVE_P256, &pair, challenge, 32, answer, keys.state.generator_key) == TSL_OK;
    tsl_secure_zero(&pair, sizeof pair);
    if (signed_ok)
      Gen_KSP_Global_Sign_Resp(reply, key_id.data(), answer);
    else
      build_error(output_buffer, 46, kMissing);
  }
  // The results of the builders above are not kept. The buffer was cleared at the start, so a
  // nonzero packet length shows that a reply was built.
  if (readPacketLength(reply) != 0) send_output(false);
  disconnect(true);  // global signing never opens a session
}

void Kelo::connected_kna_state_entry(const SMEvent* event) {
  // Each request of the session arrives as an event that enters this state again. The lock covers
  // the whole handling, because all cases share output_buffer, the registrations and the band's
  // generator.
  auto lock = lock_band();
  const std::string band = name();
  uint8_t* reply = output_buffer + 1;
  auto clear = [this] { std::memset(output_buffer, 0, sizeof output_buffer); };
  // Errors here go out encrypted, unlike those of the validation and global signing states.
  auto send_error = [this](int command, int code) {
    if (build_error(output_buffer, command, code)) send_output(true);
  };

  switch (event->id) {
    case sm_event::KSPVersionRequest:
      send_version_response();
      return;

    // Nothing is sent: the validation reply already went out from the state that queued this
    // event.
    case sm_event::ValKNA:
      log_gui(band + ": secure session active");
      EMU_LOG_DEBUG(band + ": secure session active");
      return;

    case sm_event::PRGRequest: {
      uint8_t block[16];
      tsl_random_block(keys.state.generator_key, block);
      clear();
      if (Gen_KSP_PRG_Resp(reply, block) == KSP_BUILD_OK) send_output(true);
      return;
    }

    case sm_event::SymKeyGen: {
      clear();
      // Checked before an id is drawn. With 399 registrations one more is accepted, with 400 the
      // request is refused with code 6.
      if (key_registrations.size() >= kMaxRegistrations) return send_error(16, kLimitReached);
      key_registration_emu registration;
      tsl_random_block(keys.state.generator_key, registration.key_id);
      registration.key_type = kSymmetric;
      add_key_registration(registration, false);
      uint8_t key[16];
      // The registration holds just the id and the type. The key is derived for this reply and
      // wiped, and a later retrieve derives the same value again.
      derive_key(registration.key_id, key);
      const bool built = Gen_KSP_Sym_Key_Gen_Resp(reply, registration.key_id, key) == KSP_BUILD_OK;
      tsl_secure_zero(key, sizeof key);
      if (built) send_output(true);
      return;
    }

    case sm_event::GenLocalSig: {
      clear();
      if (key_registrations.size() >= kMaxRegistrations) return send_error(40, kLimitReached);
      // A request without payload reads as 0xFF, so no byte is taken from an empty event.
      const uint8_t curve = event->length > 0 ? event->payload[0] : 0xFF;
      if (curve != TSL_CURVE_P256 && curve != TSL_CURVE_SECP256K1) return;  // no reply at all
      key_registration_emu registration;
      tsl_random_block(keys.state.generator_key, registration.key_id);
      registration.key_type = curve == TSL_CURVE_P256 ? kLocalP256 : kLocalSecp256k1;
      tsl_key_pair pair{};
      const bool made =
          signing_key_pair(keys, registration.key_id, curve == TSL_CURVE_SECP256K1, &pair) == TSL_OK;
      // The registration is added only once the pair exists, so a failed derivation leaves no id
      // that could never sign. That failure gets no reply.
      if (made) {
        add_key_registration(registration, false);
        if (Gen_KSP_Gen_Local_Sig_Resp(reply, registration.key_id, pair.public_key) == KSP_BUILD_OK)
          send_output(true);
      }
      tsl_secure_zero(&pair, sizeof pair);
      return;
    }

    case sm_event::StartLocalSign: {
      clear();
      const uint8_t* key_id = event->payload;
      const uint8_t* value = event->payload + 16;
      // The request is a 16-byte key id and the 32-byte value to sign. The lookup also takes the
      // validated client, and a wrong length ends like a missing key.
      auto found = event->length == 48 ? find_key_registration(key_id, keys.current_validated_kea)
                                       : key_registrations.end();
      if (found == key_registrations.end() ||
          (found->second.key_type != kLocalP256 && found->second.key_type != kLocalSecp256k1))
        return send_error(42, kMissing);
      // The curve comes from the stored type and not from the request. It must be the one used
      // when the key was made, or the seed would yield a pair that does not match the public key
      // the client holds.
      const bool secp256k1 = found->second.key_type == kLocalSecp256k1;
      tsl_key_pair pair{};
      uint8_t signature[TSL_SIGNATURE_SIZE] = {};
      const bool signed_ok = signing_key_pair(keys, key_id, secp256k1, &pair) == TSL_OK &&
                             tsl_sign(secp256k1 ? TSL_CURVE_SECP256K1 : TSL_CURVE_P256, &pair, value, 32,
                                      signature, keys.state.generator_key) == TSL_OK;
      tsl_secure_zero(&pair, sizeof pair);
      if (!signed_ok) return send_error(42, kMissing);
      if (Gen_KSP_Local_Sign_Resp(reply, signature) == KSP_BUILD_OK) send_output(true);
      return;
    }

    case sm_event::GenGlobalSigKeyPair: {
      clear();
      if (key_registrations.size() >= kMaxRegistrations) return send_error(44, kLimitReached);
      const uint8_t* partner_key = event->payload;
      key_registration_emu registration;
      tsl_random_block(keys.state.generator_key, registration.key_id);
      tsl_key_pair pair{};
      // Always P-256, matching the false that global signing passes when it derives this pair
      // again. The two calls must stay in step.
      if (signing_key_pair(keys, registration.key_id, false, &pair) != TSL_OK) {
        tsl_secure_zero(&pair, sizeof pair);
        return send_error(44, kCryptoFailure);
      }
      const std::string text = partner_id_text(partner_key);
      std::array<uint8_t, 16> key_id{};
      std::memcpy(key_id.data(), registration.key_id, key_id.size());
      partner_keys.emplace(text, key_id);  // an existing entry for the same partner stays
      registration.key_type = kGlobal;
      registration.partner_id = text;
      add_key_registration(registration, false);
      const bool built =
          Gen_KSP_Gen_Global_Sig_Key_Pair_Resp(reply, registration.key_id, pair.public_key) == KSP_BUILD_OK;
      tsl_secure_zero(&pair, sizeof pair);
      if (built) send_output(true);
      return;
    }

    case sm_event::RevokeKea: {
      clear();
      // A successful revocation sends no reply of its own; the disconnect is all the client sees.
      // A wrong length or a failed revocation gets code 0 for command 9.
      if (event->length == 16 && revoke_connected_kea(event->payload)) {
        disconnect(true);
        return;
      }
      return send_error(9, kMissing);
    }

    case sm_event::eStartProvisioning:
      refuse_provisioning(kProvisionRefusedInSession);
      return;

    case sm_event::GetNumKeas: {
      clear();
      const uint8_t count = static_cast<uint8_t>(provision_count() & 0xFF);
      if (Gen_KSP_Get_Num_Keas_Resp(reply, &count) == KSP_BUILD_OK) send_output(true);
      return;
    }

    case sm_event::GetKEADetails: {
      // Held from the slot test to the end of the reply, so the name and the id belong to the same
      // provision.
      std::lock_guard<std::mutex> slots(provision_mutex);
      clear();
      const uint8_t index = event->length > 0 ? event->payload[0] : 0xFF;
      // The range check must come first, because the index is an unchecked byte from the client
      // and test() accepts only positions within the set.
      if (index < kProvisionSlots && provisioned.test(index)) {
        uint8_t kea_name[kKeaNameSize] = {};
        const std::string& stored = kea_names[index];
        // The name field is 18 bytes, padded with zeros: a 5-character name leaves 13 zeros, while
        // a name of 18 or more fills the field and has no terminator.
        std::memcpy(kea_name, stored.data(), std::min(stored.size(), sizeof kea_name));
        if (Gen_KSP_Get_Kea_Details_Resp(reply, kea_name, keys.provisioned_keas[index]) == KSP_BUILD_OK)
          send_output(true);
      } else {
        send_error(7, kMissing);
      }
      return;
    }

    case sm_event::eCreateGenericKey:
      clear();
      // True from this and the helpers below means that a reply, possibly an error, waits in the
      // output buffer. On false nothing is sent.
      if (create_generic_key(event)) send_output(true);
      return;

    case sm_event::eSymKeyRetrieveReq:
      clear();
      if (retrieve_key(event)) send_output(true);
      return;

    case sm_event::eSymKeyDelete:
      clear();
      if (delete_key(event)) send_output(true);
      return;

    case sm_event::eCdfRegister:
      clear();
      if (cdf_register(event)) send_output(true);
      return;

    case sm_event::eCdfUnregister:
      clear();
      if (cdf_unregister(event)) send_output(true);
      return;

    case sm_event::eCdfAuthenticate:
      clear();
      if (cdf_authenticate(event)) send_output(true);
      return;

    case sm_event::eConfirmationReceivedKEA: {
      awaiting_confirmation.store(false);
      clear();
      std::function<bool()> pending;
      // The swap comes before the timeout check, so a request that timed out is discarded too and
      // cannot be run by a later confirmation.
      pending.swap(pending_confirmation);         // runs at most once
      if (confirmation_timed_out.load()) return;  // already answered (or the client left)
      // The stored request builds its reply only now, into the buffer cleared above.
      if (pending && pending()) send_output(true);
      return;
    }

    default:
      return;
  }
}

// ---- the confirmation wait ----

void Kelo::await_confirmation() {
  queue_event(sm_event::eAwaitComfirmation);
  if (KeloEcoSystem* eco = population(); eco && eco->start_confirmation_callback)
    eco->start_confirmation_callback(name());
  // The start time is stored before the waiting flag, because confirmation_timeout reads the time
  // once it sees the flag. The other way round, an old start time could end a new wait at once.
  confirmation_started_at.store(now());
  awaiting_confirmation.store(true);
  // Clears what an earlier timed-out wait left behind; otherwise the confirmation of this request
  // would be dropped.
  confirmation_timed_out.store(false);
}

void Kelo::abandon_confirmation(const char* cause) {
  auto lock = lock_band();
  // Does nothing without a wait in progress, so it can be called on any way out of a session.
  if (!awaiting_confirmation.load()) return;
  awaiting_confirmation.store(false);
  // Marks the wait as already settled, so the event queued below sends nothing. Unlike
  // confirmation_timeout, no error reply goes to the client.
  confirmation_timed_out.store(true);
  pending_confirmation = nullptr;
  queue_event(sm_event::eConfirmationReceivedKEA);
  if (KeloEcoSystem* eco = population(); eco && eco->stop_confirmation_callback)
    eco->stop_confirmation_callback(name());
  EMU_LOG_DEBUG(name() + ": confirmation wait ended by the " + cause);
}

// ---- key operations of the session ----

bool Kelo::create_generic_key(const SMEvent* event) {
  // The request is always 67 bytes: kind, guard flag, secret length and a 64-byte data field,
  // however short the secret is.
  if (event->length != 67) return build_error(output_buffer, 64, kBadLength);
  if (key_registrations.size() >= kMaxRegistrations) return build_error(output_buffer, 64, kLimitReached);
  const uint8_t kind = event->payload[0];
  // Only the value 1 asks for the user's confirmation; any other value gives an unguarded key.
  const uint8_t guarded = event->payload[1] == 1 ? 1 : 0;
  const uint8_t length = event->payload[2];
  const uint8_t* data = event->payload + 3;
  uint8_t* reply = output_buffer + 1;

  key_registration_emu registration;
  registration.guarded = guarded;
  // Both kinds derive and return the key in the same way. The stored type makes the difference:
  // retrieve_key refuses a key of kind 255, so this reply is where its client gets the key.
  if (kind == 0 || kind == 255) {
    tsl_random_block(keys.state.generator_key, registration.key_id);
    registration.key_type = kind == 0 ? kSymmetric : kSymmetric255;
    add_key_registration(registration, false);
    uint8_t key[16];
    derive_key(registration.key_id, key);
    const bool built = Gen_KSP_Sym_Key_Gen_Resp(reply, registration.key_id, key) == KSP_BUILD_OK;
    tsl_secure_zero(key, sizeof key);
    return built;
  }
  if (kind == 1) {
    // This bounds both the read from the data field and the write into totp_key. Nothing has been
    // drawn or stored yet when it refuses.
    if (length > kMaxTotpSecret) return build_error(output_buffer, 64, kCryptoFailure);
    tsl_random_block(keys.state.generator_key, registration.key_id);
    registration.key_type = kOneTimeCode;
    // Kept only under the key's own derived key: its length byte, then the encrypted secret.
    uint8_t key[16];
    derive_key(registration.key_id, key);
    registration.totp_key_length = length;
    // For a 20-byte secret, totp_key[0] is 20 and bytes 1 to 20 hold the ciphertext.
    registration.totp_key[0] = length;
    const bool stored = tsl_ctr_crypt_short(key, data, length, registration.totp_key + 1) == TSL_OK;
    tsl_secure_zero(key, sizeof key);
    // Leaving before the registration is added means that a failed encryption leaves no entry
    // behind.
    if (!stored) return build_error(output_buffer, 64, kCryptoFailure);
    add_key_registration(registration, false);
    // The reply has a 64-byte value field, sent as zeros here: the client gets the id and the
    // length, and its secret is not echoed.
    const uint8_t no_value[64] = {};
    return Gen_KSP_Create_Generic_Key_Resp(reply, registration.key_id, &length, no_value) == KSP_BUILD_OK;
  }
  return build_error(output_buffer, 64, kMissing);
}

bool Kelo::retrieve_key(const SMEvent* event) {
  const int command = event->length > 0 && event->payload[0] == kMarkerGenericRetrieve ? 66 : 18;
  // The request is the marker byte and a 16-byte key id, 17 bytes in all.
  auto found = event->length == 17 ? find_key_registration(event->payload + 1, keys.current_validated_kea)
                                   : key_registrations.end();
  if (found == key_registrations.end() ||
      (found->second.key_type != kSymmetric && found->second.key_type != kOneTimeCode))
    return build_error(output_buffer, command, kMissing);
  // An unguarded key is answered at once. A guarded one is answered from the
  // eConfirmationReceivedKEA case once the user has confirmed.
  if (!found->second.guarded) return build_key_reply(found->second);
  // The stored request needs its own copy: it runs after this method has returned, when the
  // iterator may no longer point to a live entry.
  const key_registration_emu registration = found->second;
  pending_confirmation = [this, registration] { return build_key_reply(registration); };
  await_confirmation();
  // Nothing to send yet. The caller leaves the buffer alone until the confirmation arrives.
  return false;
}

bool Kelo::delete_key(const SMEvent* event) {
  auto found = event->length == 16 ? find_key_registration(event->payload, keys.current_validated_kea)
                                   : key_registrations.end();
  // Signing and CDF keys are refused as if they were missing, so a client cannot remove them with
  // this command.
  if (found == key_registrations.end() ||
      (found->second.key_type != kSymmetric && found->second.key_type != kSymmetric255 &&
       found->second.key_type != kOneTimeCode))
    return build_error(output_buffer, 50, kMissing);
  // Erasing the entry is enough, since no derived key is kept that would need wiping. Without the
  // entry the id is no longer found, and requests for it fail.
  key_registrations.erase(found);
  return Gen_KSP_Sym_Key_Delete_Resp(output_buffer + 1) == KSP_BUILD_OK;
}

std::pair<Kelo::key_registration_emu, bool> Kelo::register_cdf_key(bool guarded) {
  key_registration_emu registration;
  tsl_random_block(keys.state.generator_key, registration.key_id);
  registration.key_type = kCdf;
  registration.guarded = guarded ? 1 : 0;
  auto added = add_key_registration(registration, false);
  // Returns the entry as it was stored and not the local one, so the caller works with the id
  // under which the key is registered.
  return {added->second, true};
}

void Kelo::derive_key(const uint8_t* key_id, uint8_t* key16) const {
  uint8_t seed[16];
  key_seed(keys, key_id, seed);
  // Takes the first block of a generator keyed with the seed. The band's own generator is not
  // advanced, so deriving a key any number of times gives the same 16 bytes.
  tsl_random_block(seed, key16);
  tsl_secure_zero(seed, sizeof seed);
}

// The result is itself a secret. The caller has to wipe its copy, as the CDF methods below do.
std::array<uint8_t, 32> Kelo::derive_hmac_key(const uint8_t* key_id) {
  uint8_t key[16];
  derive_key(key_id, key);
  std::array<uint8_t, 32> hmac_key{};
  tsl_sha256(key, sizeof key, hmac_key.data());
  tsl_secure_zero(key, sizeof key);
  return hmac_key;
}

std::pair<bool, std::array<uint8_t, 32>> Kelo::cdf_hmac_key(const uint8_t* key_id) {
  auto found = find_key_registration(key_id, keys.current_validated_kea);
  // An unknown id and a key of another type both give false with an all-zero array, so the flag
  // must be checked before the key is used.
  if (found == key_registrations.end() || found->second.key_type != kCdf) return {false, {}};
  return {true, derive_hmac_key(key_id)};
}

bool Kelo::cdf_register(const SMEvent* event) {
  const bool guarded = event->length > 0 && event->payload[0] == 1;
  // Two independent keys are made, and one guard flag applies to both. Their order matters:
  // cdf_authenticate expects the first id and then the second, and uses the two keys for different
  // steps.
  auto [a, added_a] = register_cdf_key(guarded);
  auto [b, added_b] = register_cdf_key(guarded);
  if (!added_a || !added_b) return false;
  std::array<uint8_t, 32> key_a = derive_hmac_key(a.key_id);
  std::array<uint8_t, 32> key_b = derive_hmac_key(b.key_id);
  const bool built = Gen_KSP_Cdf_Register_Resp(output_buffer + 1, a.key_id, key_a.data(), b.key_id,
                                               key_b.data()) == KSP_BUILD_OK;
  // Both keys now exist in the reply, so the local copies are wiped whether or not it was built.
  tsl_secure_zero(key_a.data(), key_a.size());
  tsl_secure_zero(key_b.data(), key_b.size());
  return built;
}

bool Kelo::cdf_unregister(const SMEvent* event) {
  // A wrong length gives false, so the client gets no reply at all rather than an error.
  if (event->length != 32) return false;
  // The two ids are handled separately. If one is missing, that is printed, the other is still
  // removed, and the client gets the normal reply.
  for (const uint8_t* key_id : {event->payload, event->payload + 16}) {
    auto found = find_key_registration(key_id, keys.current_validated_kea);
    if (found != key_registrations.end()) {
      key_registrations.erase(found);
    } else {
      std::printf("Could not find hmac key with key id: %s\n", bytes_to_hex_text(key_id, 16).c_str());
      std::fflush(stdout);
    }
  }
  return Gen_KSP_Cdf_Unregister_Resp(output_buffer + 1) == KSP_BUILD_OK;
}

bool Kelo::cdf_authenticate(const SMEvent* event) {
  // Two 16-byte ids and four 32-byte values: 32 + 128 = 160. As in cdf_unregister, a wrong length
  // gets no reply.
  if (event->length != 160) return false;
  const uint8_t* id_a = event->payload;
  const uint8_t* id_b = event->payload + 16;
  const uint8_t* x1 = event->payload + 32;
  const uint8_t* x2 = x1 + 32;
  const uint8_t* x3 = x2 + 32;
  const uint8_t* x4 = x3 + 32;

  auto [has_b, key_b] = cdf_hmac_key(id_b);
  auto [has_a, key_a] = cdf_hmac_key(id_a);
  bool answered = false;
  if (has_a && has_b) {
    tsl_hmac_sha256_ctx mac;
    tsl_hmac_sha256_init(&mac, key_b.data(), key_b.size());
    // The order is x1, x3, x2 and not the order in the request. The client must compute x4 over
    // the same 96 bytes with the second key, or the check below fails.
    tsl_hmac_sha256_update(&mac, x1, 32);
    tsl_hmac_sha256_update(&mac, x3, 32);
    tsl_hmac_sha256_update(&mac, x2, 32);
    // The answer is computed only for a caller that has shown it holds the second key. Otherwise
    // answered stays false and nothing is sent.
    if (tsl_hmac_sha256_verify(&mac, x4, 32) == 1) {
      uint8_t r1[32];
      uint8_t r2[32];
      // r1 is the HMAC of x3 under the first key, and r2 the HMAC of r1 followed by x2 under the
      // second. r1 must therefore be final before r2 is started; the one context is set up anew
      // for each.
      tsl_hmac_sha256_init(&mac, key_a.data(), key_a.size());
      tsl_hmac_sha256_update(&mac, x3, 32);
      tsl_hmac_sha256_final(&mac, r1, sizeof r1);
      tsl_hmac_sha256_init(&mac, key_b.data(), key_b.size());
      tsl_hmac_sha256_update(&mac, r1, sizeof r1);
      tsl_hmac_sha256_update(&mac, x2, 32);
      tsl_hmac_sha256_final(&mac, r2, sizeof r2);
      answered = Gen_KSP_Cdf_Authenticate_Resp(output_buffer + 1, r1, r2) == KSP_BUILD_OK;
    }
    // Placed after the inner block so that the key material in the context is cleared after a
    // failed check too.
    tsl_hmac_sha256_clear(&mac);
  }
  // Runs for every request of the right length, including those where just one of the two keys was
  // found.
  tsl_secure_zero(key_a.data(), key_a.size());
  tsl_secure_zero(key_b.data(), key_b.size());
  return answered;
}
