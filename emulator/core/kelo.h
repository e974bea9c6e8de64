// One emulated band: identity and radio address, key store, provision slots and the keys it made
// for its clients, advertising payloads, timers, the event queue feeding its state machine, its
// attribute table, and the reply path of its side of KSP.
//
// Threads: the population's tick thread runs the timers and the state machine (so every state
// handler), the mux thread connects, disconnects, subscribes and writes packets, the GUI thread
// posts events and reads the band. `band_mutex` (recursive: handlers disconnect and reply from
// inside the tick) serialises everything that touches the band's buffers, keys and tables; the
// flags that other threads read without it are atomics. Lock order: population lock, address
// lock, band_mutex, then provision_mutex or event_mutex, then the mux server's own lock.
#pragma once

#include <array>
#include <atomic>
#include <bitset>
#include <cstdint>
#include <ctime>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "attribute_table.h"
#include "kelo_advertising.h"
#include "sm_event.h"
#include "state_machine.h"
#include "tsl_types.h"

class KeloEcoSystem;
class TiXmlDocument;
class TiXmlElement;

using BandAddress = std::array<uint8_t, 6>;

// Company identifier of the advertising payloads; on the air low byte first, so the payload reads
// BA BE, one of the two identifiers the communication library accepts.
inline constexpr uint16_t kKeloCompanyId = KELO_COMPANY_ID_BABE;

inline constexpr int kProvisionSlots = 5;
inline constexpr std::size_t kAdvPayloadSize = 31;
inline constexpr std::size_t kOutputBufferSize = 180;
inline constexpr int64_t kAdvertisingRefreshSeconds = 60;
// What a band in a secure session says to a provisioning start (its log line adds "Warning: ").
inline constexpr const char* kProvisionRefusedInSession = "Can not provision a kelo while it is in a secure session.";

// Bytes as decimal numbers separated by single blanks ("1 2 3"): the key of `key_registrations`
// and the text of byte strings in the save file.
std::string key_bytes_to_text(const uint8_t* bytes, std::size_t length);
// Lower-case hex, two digits and one blank per byte, the last one included: log records.
std::string bytes_to_hex_text(const uint8_t* bytes, std::size_t length);
// A partner's id, the key of `partner_keys`: the first 8 bytes of SHA-256 of its 64-byte public
// key, as key_bytes_to_text.
std::string partner_id_text(const uint8_t* public_key64);

class Kelo : public StateMachineOwner, public std::enable_shared_from_this<Kelo> {
 public:
  struct key_registration_emu {
    uint8_t key_id[16] = {};
    uint8_t kea_id[16] = {};
    int32_t key_type = 0;  // 0 local P-256, 1 global, 2 symmetric, 3 symmetric kind 255,
                           // 4 local secp256k1, 5 one-time code, 6 CDF
    uint8_t guarded = 0;
    std::string partner_id;
    uint8_t totp_key_length = 0;
    uint8_t totp_key[23] = {};
  };
  using Registrations = std::unordered_multimap<std::string, key_registration_emu>;
  using PartnerKeys = std::unordered_map<std::string, std::array<uint8_t, 16>>;

  // A new band with a fresh identity: the generator is seeded with the 16-bit value `seed`
  // (the population passes the steady clock in nanoseconds modulo 100000), the radio address is
  // drawn from it, then the band is started. Null when the band cannot start (see start).
  static std::shared_ptr<Kelo> create(KeloEcoSystem* population, const std::string& name, uint32_t seed);
  // The steady clock in nanoseconds modulo 100000: the default seed.
  static uint32_t clock_seed();

  Kelo(std::string name, uint32_t seed);
  ~Kelo() override;
  Kelo(const Kelo&) = delete;
  Kelo& operator=(const Kelo&) = delete;

  // Key store (fresh keys unless loaded), state machine, first event, attribute table. False, with
  // nothing started, when the operating system's random source failed: the band's generator would
  // be predictable (its keys, nonces and addresses with it).
  bool start(bool loaded);

  // ---- radio connection ----
  bool connect();
  void disconnect(bool band_initiated);
  // The wearer opens the clasp (the GUI's deauthenticate): queues ClaspOpen, which ends the
  // connection. A confirmation wait takes no ClaspOpen, so it is ended first, as a disconnect ends
  // it; otherwise the unclasp would be lost and the band left connected.
  void unclasp();
  // Whether the band is clasped once the clasp events it has queued are handled: what a click on
  // the window's clasp must turn around, even before the band's next tick.
  bool clasped_after_queued_events();

  // ---- event queue ----
  void post_event(const SMEvent& event);
  void post_event(int32_t id) { post_event(SMEvent::of(id)); }
  SMEvent* front_event() override;
  void pop_event(const SMEvent* handled) override;
  std::size_t queued_events();
  void run_state_machine();
  bool accepts_event(int32_t event_id) const;
  int32_t current_state() const;
  // Moves the machine without running handlers (loading and tests).
  void set_current_state(int32_t state);

  // ---- attribute table (short ids) ----
  bool check_attribute(uint16_t short_id);
  bool indicate(uint16_t short_id);
  bool notify(uint16_t short_id);
  bool unsubscribe(uint16_t short_id);
  AttributeTable::Links attribute_links();
  std::vector<uint16_t> service_ids();

  // ---- packet protection ----
  // Whether this connection holds session keys from a validation. Before one (and after a
  // disconnect or a revocation) K1 and K2 are zero, keys anyone could seal a command under.
  bool session_open();
  // Checks the MAC of an encrypted command and decrypts it in place. The caller has checked that
  // `length` is more than the MAC and the body a multiple of 16.
  bool decrypt_command(uint8_t* packet, std::size_t length);
  // Protects the reply in output_buffer; returns the bytes to send behind byte 0, 0 on failure.
  std::size_t encrypt_output();

  // ---- replies (the packet goes out as a value gob) ----
  void send_output(bool encrypted);
  void send_error_response(int code, int command, bool encrypted);
  void send_version_response();
  bool build_key_reply(const key_registration_emu& registration);

  // ---- advertising and timers ----
  void kea_adv();
  bool advertising_expired();
  void refresh_advertising();
  void check_provision_timeouts();
  void check_provision_success_timeout();
  void confirmation_timeout();
  void check_fade_timeout();
  // One tick of this band: timers, advertising gobs while a client scans, then the queued events.
  void tick(bool scanning);
  BandAddress address() const { return address_; }
  void set_address(const BandAddress& value) { address_ = value; }  // loader, before start
  std::array<uint8_t, kAdvPayloadSize> adv_payload(int which);
  void update_advertisement_counter();

  // ---- provisions and keys ----
  bool add_provision(const uint8_t* provision_id, const std::string& kea_name);
  Registrations::iterator add_key_registration(key_registration_emu registration, bool keep_kea_id);
  Registrations::iterator find_key_registration(const uint8_t* key_id, const uint8_t* kea_id);
  PartnerKeys::iterator find_partner_key(const uint8_t* public_key64);
  std::string validated_kea_name();
  std::vector<std::string> kea_name_list();  // the non-empty names, slot order
  int provision_count();
  bool revoke_kea(const std::string& kea_name);
  bool revoke_connected_kea(const uint8_t* provision_id);
  // Empties a slot and closes the gap; provision_mutex held by the caller, who rebuilds the
  // advertising payloads once it has released it.
  bool revoke_provision(int slot);
  // The first occupied slot holding this provision id, or -1 (an empty slot's zeros are no
  // provision); provision_mutex held by the caller.
  int provision_slot(const uint8_t* provision_id) const;
  void notify_status(uint8_t status);

  // ---- secure-session operations (kelo_session.cpp) ----
  void await_confirmation();
  // Ends a confirmation wait whose connection is ending (`cause`: "disconnect" or "unclasp", for the
  // log): the pending retrieval is dropped and the band returns to ConnectedKNA ahead of the
  // Disconnect or ClaspOpen queued next, which that state takes.
  void abandon_confirmation(const char* cause);
  bool create_generic_key(const SMEvent* event);
  bool retrieve_key(const SMEvent* event);
  bool delete_key(const SMEvent* event);
  bool cdf_register(const SMEvent* event);
  bool cdf_unregister(const SMEvent* event);
  bool cdf_authenticate(const SMEvent* event);
  std::pair<key_registration_emu, bool> register_cdf_key(bool guarded);
  std::pair<bool, std::array<uint8_t, 32>> cdf_hmac_key(const uint8_t* key_id);
  // The 16-byte key of the registration with this key id, derived again from the id and
  // client_key_root (never stored).
  void derive_key(const uint8_t* key_id, uint8_t* key16) const;
  std::array<uint8_t, 32> derive_hmac_key(const uint8_t* key_id);

  // ---- save file (save_file.cpp) ----
  void save_to_xml(TiXmlDocument& document);
  // A band from its save-file element, started; null with `reason` set when the element is
  // malformed.
  static std::shared_ptr<Kelo> load_from_xml(const TiXmlElement& element, KeloEcoSystem* population,
                                             std::string& reason);

  // ---- identity ----
  std::string name() const override;
  void set_name(const std::string& new_name);
  void state_machine_log(const std::string& line) override;
  void event_refused(const SMEvent* event) override;
  int8_t get_rssi() const { return rssi.load(); }
  void set_rssi(int8_t value);
  void set_population(KeloEcoSystem* population) { ecosystem.store(population); }
  KeloEcoSystem* population() const { return ecosystem.load(); }
  // Seconds since 1970 by the population's clock (the wall clock without a population).
  int64_t now() const;
  std::unique_lock<std::recursive_mutex> lock_band() { return std::unique_lock<std::recursive_mutex>(band_mutex); }
  const tsl_band_key_store& key_store() const { return keys; }
  tsl_band_key_store& key_store() { return keys; }

  // ---- state handlers ----
  void sleep_state_entry(const SMEvent* event) override;
  void sleep_state_exit(const SMEvent* event) override;
  void kea_advertising_state_entry(const SMEvent* event) override;
  void kea_advertising_state_exit(const SMEvent* event) override;
  void prov_advertising_state_entry(const SMEvent* event) override;
  void prov_advertising_state_exit(const SMEvent* event) override;
  void provision_dhkey_state_entry(const SMEvent* event) override;
  void provision_dhkey_state_exit(const SMEvent* event) override;
  void provision_data_state_entry(const SMEvent* event) override;
  void provision_data_state_exit(const SMEvent* event) override;
  void provision_success_state_entry(const SMEvent* event) override;
  void provision_success_state_exit(const SMEvent* event) override;
  void validating_ked_state_entry(const SMEvent* event) override;
  void global_sign_state_entry(const SMEvent* event) override;
  void connected_kna_state_entry(const SMEvent* event) override;
  void precon_kea_state_handler(const SMEvent* event) override;
  void nonce_kea_state_entry(const SMEvent* event) override;

  // ---- record (Data model order) ----
  tsl_key_pair dh_key_pair{};
  uint8_t band_sas[2] = {};
  std::vector<int> led_pattern;
  std::vector<uint8_t> band_public_key;
  std::vector<uint8_t> agreement_input;
  uint8_t output_buffer[kOutputBufferSize] = {};

  std::atomic<int64_t> advertised_at{0};
  std::atomic<int64_t> prov_advertising_started_at{0};
  std::atomic<int64_t> agreement_started_at{0};
  std::atomic<int64_t> confirmation_started_at{0};
  std::atomic<int64_t> fade_started_at{0};
  std::atomic<int64_t> provision_success_started_at{0};
  int32_t confirmation_timeout_s = 10;
  int32_t agreement_timeout_s = 60;
  int32_t prov_advertising_timeout_s = 30;
  int32_t provision_success_timeout_s = 30;
  int32_t fade_timeout_s = 5;

  uint16_t company_id = kKeloCompanyId;
  std::vector<std::string> kea_names;
  Registrations key_registrations;
  PartnerKeys partner_keys;
  std::bitset<kProvisionSlots> provisioned;

  std::atomic<bool> provisioning{false};
  std::atomic<bool> provision_success{false};
  std::atomic<bool> connected{false};
  std::atomic<bool> advertising{false};
  std::atomic<bool> agreement_running{false};
  std::atomic<bool> disconnect_pending{false};
  std::atomic<bool> awaiting_confirmation{false};
  std::atomic<bool> confirmation_timed_out{false};
  std::atomic<bool> clasped{true};
  std::atomic<bool> fading{false};
  std::atomic<bool> in_range{true};
  std::atomic<bool> connectable{true};
  // Test seam: the band goes on advertising while what it was sent waits in its queue.
  std::atomic<bool> events_held{false};
  std::function<bool()> pending_confirmation;
  // Provisioning steps answered in the current agreement: 1 DH key, 2 SAS step 1 and 2, 3 SAS
  // step 3; each step is taken only right after the one before it (kelo_provisioning.cpp).
  int agreement_step = 0;

  std::mutex provision_mutex;  // provision slots: ids, count, kea_names, provisioned

 private:
  void queue_event(int32_t id);
  void clear_session();  // K1, K2, the counter and the validated client
  // The band's answer to a provisioning start it does not take: the window's log and the note
  // under the button get the same line.
  void refuse_provisioning(const std::string& reason);
  void log_gui(const std::string& text);
  void send_connected();

  tsl_band_key_store keys{};
  std::recursive_mutex band_mutex;
  std::mutex event_mutex;
  std::deque<SMEvent> event_queue;
  std::array<std::array<uint8_t, kAdvPayloadSize>, 2> adv_payloads{};
  std::unique_ptr<AttributeTable> attributes;
  std::atomic<int8_t> rssi{-60};
  std::unique_ptr<StateMachine> state_machine;
  std::atomic<KeloEcoSystem*> ecosystem{nullptr};
  BandAddress address_{};
  mutable std::mutex name_mutex;  // the name is renamed on the GUI thread and read everywhere
  std::string name_;

  friend class KeloEcoSystem;
};
