/*
 * Runs the core of one band: creation and start, connection, event queue, session keys, provisions
 * and key registrations. Connection changes take effect in two steps: flags and session keys
 * change at once, while an event is queued for the state machine, which run_state_machine() drives
 * later. start() must succeed before most other calls, since it builds the state machine and the
 * attribute table they dereference. The band lock guards connection and session state; the event
 * queue, the provision slots and the name each have a mutex of their own.
 */
#include "kelo.h"

#include <chrono>
#include <cstdio>
#include <cstring>

#include "eco_system.h"
#include "emu_log.h"
#include "tsl_hash.h"
#include "tsl_random.h"
#include "tsl_session.h"

// No padding, so {0, 10, 255} gives "0 10 255". The blanks keep different byte strings apart: {1,
// 23} and {12, 3} would otherwise both read "123". A byte needs at most three digits and a blank,
// hence the reserve of four per byte.
std::string key_bytes_to_text(const uint8_t* bytes, std::size_t length) {
  std::string text;
  text.reserve(length * 4);
  for (std::size_t i = 0; i < length; ++i) {
    if (i > 0) text += ' ';
    text += std::to_string(static_cast<unsigned>(bytes[i]));
  }
  return text;
}

std::string bytes_to_hex_text(const uint8_t* bytes, std::size_t length) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  text.reserve(length * 3);
  for (std::size_t i = 0; i < length; ++i) {
    // High half first: 0xA5 gives index 10, "a", then index 5, "5".
    text += digits[bytes[i] >> 4];
    text += digits[bytes[i] & 0x0F];
    text += ' ';
  }
  return text;
}

std::string partner_id_text(const uint8_t* public_key64) {
  uint8_t digest[TSL_DIGEST_SIZE];
  tsl_sha256(public_key64, TSL_PUBLIC_KEY_SIZE, digest);
  return key_bytes_to_text(digest, 8);
}

uint32_t Kelo::clock_seed() {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count();
  // Ranges from 0 to 99999, but the constructor keeps only the low 16 bits: 70000 acts as 70000 -
  // 65536 = 4464.
  return static_cast<uint32_t>(ns % 100000);
}

Kelo::Kelo(std::string name, uint32_t seed) : kea_names(kProvisionSlots), name_(std::move(name)) {
  band_public_key.reserve(160);
  agreement_input.reserve(160);
  // The address follows from this 16-bit seed and the generator's constant alone, so equal seeds
  // give equal addresses; the population retries with another seed on a collision.
  keys.state.generator_key[0] = static_cast<uint8_t>(seed);
  keys.state.generator_key[1] = static_cast<uint8_t>(seed >> 8);
  uint8_t discard[16];
  tsl_random_block(keys.state.generator_key, discard);
}

std::shared_ptr<Kelo> Kelo::create(KeloEcoSystem* population, const std::string& name, uint32_t seed) {
  auto band = std::make_shared<Kelo>(name, seed);
  band->set_population(population);
  uint8_t block[16];
  // Drawn before start(), which reseeds the generator from the operating system; drawn afterwards,
  // the address would no longer follow from the seed. Only the first six of the 16 bytes are used.
  tsl_random_block(band->keys.state.generator_key, block);
  std::memcpy(band->address_.data(), block, band->address_.size());
  if (!band->start(false)) return nullptr;
  return band;
}

bool Kelo::start(bool loaded) {
  // The flag is raised only around tsl_init, and only for a new band: a loaded one must keep the
  // keys read from its save file.
  keys.state.generate_keys = loaded ? 0 : 1;
  const tsl_result seeded = tsl_init(&keys.state);  // also reseeds the generator from the operating system
  keys.state.generate_keys = 0;
  if (seeded != TSL_OK) {
    EMU_LOG_ERROR(name() + ": the random source failed (" + std::to_string(seeded) + "), band not started");
    return false;
  }
  state_machine = std::make_unique<StateMachine>(this);
  state_machine->set_current_state(sm_state::Init);
  // Only queued here; the handler runs when the state machine is next ticked.
  queue_event(sm_event::eRotateAdvertismentPayload);
  attributes = std::make_unique<AttributeTable>();
  attributes->set_owner(this);
  attributes->build();
  return true;
}

Kelo::~Kelo() {
  if (connected.load()) {
    // The same code, 0, that disconnect() reports when the band ends the connection itself.
    if (KeloEcoSystem* eco = ecosystem.load()) eco->send_disconnected(address_, 0);
  }
  // Both objects were given a raw pointer to this band, so they go first, while the members they
  // may reach still exist.
  state_machine.reset();
  attributes.reset();
  tsl_secure_zero(&keys, sizeof keys);
  tsl_secure_zero(&dh_key_pair, sizeof dh_key_pair);
  tsl_secure_zero(output_buffer, sizeof output_buffer);
}

// ---- radio connection ----

bool Kelo::connect() {
  // Held from the check of `connected` to its setting, so two simultaneous connects cannot both
  // succeed.
  auto lock = lock_band();
  const std::string band = name();
  if (connected.load()) {
    EMU_LOG_DEBUG(band + ": already connected");
    return false;
  }
  // An unclasped band offers no connection: one taken now would never be answered (asleep, the
  // band drops its transport-connected event), holding the client's connect until its own timer.
  if (!clasped.load()) {
    EMU_LOG_DEBUG(band + ": unclasped, refusing the connection");
    return false;
  }
  EMU_LOG_DEBUG(band + ": connecting");
  connected.store(true);
  // A session belongs to the connection that validated it: none is carried into a new one (an
  // unclasp ends a connection without the disconnect that would clear it).
  clear_session();
  attributes->reset_subscriptions();
  if (provisioning.load()) {
    if (KeloEcoSystem* eco = ecosystem.load(); eco && eco->kea_name_callback)
      eco->kea_name_callback("No Kea's are connected", band);
  }
  queue_event(sm_event::eTransportConnected);
  kea_adv();
  return true;
}

void Kelo::disconnect(bool band_initiated) {
  auto lock = lock_band();
  if (!connected.load()) return;
  EMU_LOG_DEBUG(name() + ": disconnecting, initiated by " + (band_initiated ? "Kelo Band" : "Remote"));
  disconnect_pending.store(true);
  // Cleared before anything below runs, so a nested or repeated disconnect returns at the top and
  // the Disconnect event is posted once.
  connected.store(false);
  // A later client starts without the previous one's subscriptions.
  attributes->reset_subscriptions();
  clear_session();
  abandon_confirmation("disconnect");  // AwaitConfirmation takes no Disconnect
  SMEvent event = SMEvent::of(sm_event::Disconnect);
  // The two codes run opposite ways: a disconnect by the band carries payload 1 but is reported to
  // the population as 0, one by the remote carries 0 and is reported as 1.
  const uint8_t initiator = band_initiated ? 1 : 0;
  event.set_payload(&initiator, 1);
  post_event(event);
  if (KeloEcoSystem* eco = ecosystem.load()) eco->send_disconnected(address_, band_initiated ? 0 : 1);
}

void Kelo::unclasp() {
  auto lock = lock_band();  // the tick drains the queue under it: the wait cannot start meanwhile
  // Comes before the ClaspOpen is queued, so that whatever ending the wait queues is handled
  // first.
  abandon_confirmation("unclasp");
  queue_event(sm_event::ClaspOpen);
}

bool Kelo::clasped_after_queued_events() {
  std::lock_guard<std::mutex> lock(event_mutex);
  // Searched from the newest event back, because the last clasp event decides: with ClaspOpen
  // followed by ClaspCloseEnrl queued, the answer is true whatever the flag says now.
  for (auto it = event_queue.rbegin(); it != event_queue.rend(); ++it) {
    if (it->id == sm_event::ClaspOpen) return false;
    if (it->id == sm_event::ClaspCloseEnrl) return true;
  }
  // An event is taken off the queue only after its handler ran: read under the same lock, the
  // flag already tells the outcome of any clasp event no longer queued.
  return clasped.load();
}

void Kelo::refuse_provisioning(const std::string& reason) {
  const std::string band = name();
  const std::string text = "Warning: " + reason;
  log_gui(text);
  EMU_LOG_WARNING(band + ": provisioning refused: " + reason);
  if (KeloEcoSystem* eco = population(); eco && eco->provisioning_refused_callback)
    eco->provisioning_refused_callback(text, band);
}

void Kelo::event_refused(const SMEvent* event) {
  // Only a provisioning start has someone waiting for an answer (the window); the protocol's own
  // events are answered by the write path or asked for again by the timers.
  if (event->id != sm_event::eStartProvisioning) return;
  // The order of these checks picks the message. An unclasped band is reported as such even if
  // another reason applies too.
  if (!clasped.load()) return refuse_provisioning("Can not provision an unclasped kelo.");
  // What was asked is under way (a second click, say): nothing for the window to refuse.
  if (provisioning.load()) return log_gui("Warning: kelo is already in provision mode");
  // Tested after `provisioning`, since a band being provisioned may well have a client connected,
  // and that is no refusal.
  if (connected.load()) return refuse_provisioning("Can not provision a kelo while a KEA is connected to it.");
  refuse_provisioning("Can not provision a kelo in its present state.");
}

void Kelo::clear_session() {
  // All-zero K1 and K2 are what session_open() reads as "no session", so both must be wiped
  // together. The callers shown here hold the band lock.
  tsl_session_keys& session = keys.session_keys;
  tsl_secure_zero(session.k1, sizeof session.k1);
  tsl_secure_zero(session.k2, sizeof session.k2);
  session.counter = 0;
  tsl_secure_zero(keys.current_validated_kea, sizeof keys.current_validated_kea);
}

// ---- event queue ----

void Kelo::post_event(const SMEvent& event) {
  // Takes only the queue's own mutex, so a thread can post while a tick holds the band lock, and a
  // handler can post from inside that tick.
  std::lock_guard<std::mutex> lock(event_mutex);
  event_queue.push_back(event);
}

void Kelo::queue_event(int32_t id) { post_event(SMEvent::of(id)); }

SMEvent* Kelo::front_event() {
  std::lock_guard<std::mutex> lock(event_mutex);
  // The pointer outlives the lock: push_back on a deque leaves references to its elements valid,
  // so later posts do not disturb it. It dies when the event is popped.
  return event_queue.empty() ? nullptr : &event_queue.front();
}

void Kelo::pop_event(const SMEvent* handled) {
  std::lock_guard<std::mutex> lock(event_mutex);
  // `handled` normally points at the front element itself, so it must not be used after this call.
  // The id comparison leaves a front event of another kind in place, and null pops nothing.
  if (!event_queue.empty() && handled != nullptr && event_queue.front().id == handled->id) event_queue.pop_front();
}

std::size_t Kelo::queued_events() {
  std::lock_guard<std::mutex> lock(event_mutex);
  return event_queue.size();
}

void Kelo::run_state_machine() {
  auto lock = lock_band();
  // queued_events() releases event_mutex before the tick starts. Holding it across the tick would
  // deadlock, as handlers post events and this mutex is not recursive.
  if (queued_events() > 0) state_machine->StateMachine_Tick();
}

bool Kelo::accepts_event(int32_t event_id) const { return state_machine->has_transition(event_id); }

int32_t Kelo::current_state() const { return state_machine->current_state(); }

void Kelo::set_current_state(int32_t state) { state_machine->set_current_state(state); }

// ---- attribute table ----

bool Kelo::check_attribute(uint16_t short_id) {
  auto lock = lock_band();
  return attributes->accepts_write(short_id);
}

bool Kelo::indicate(uint16_t short_id) {
  auto lock = lock_band();
  return attributes->indicate(short_id);
}

bool Kelo::notify(uint16_t short_id) {
  auto lock = lock_band();
  return attributes->notify(short_id);
}

bool Kelo::unsubscribe(uint16_t short_id) {
  auto lock = lock_band();
  return attributes->unsubscribe(short_id);
}

AttributeTable::Links Kelo::attribute_links() {
  auto lock = lock_band();
  return attributes->get_links();
}

std::vector<uint16_t> Kelo::service_ids() {
  auto lock = lock_band();
  return attributes->get_service_ids();
}

// ---- packet protection ----

bool Kelo::session_open() {
  auto lock = lock_band();
  // ORs every byte of both keys together, so a single non-zero byte in either one counts as an
  // open session. The shared index relies on K1 and K2 having the same size.
  uint8_t any = 0;
  for (std::size_t i = 0; i < sizeof keys.session_keys.k1; ++i)
    any |= static_cast<uint8_t>(keys.session_keys.k1[i] | keys.session_keys.k2[i]);
  return any != 0;
}

bool Kelo::decrypt_command(uint8_t* packet, std::size_t length) {
  auto lock = lock_band();
  // False means the packet was not accepted; the caller must not act on its contents.
  return tsl_decrypt_check_mac(&keys.session_keys, packet, length) == TSL_OK;
}

std::size_t Kelo::encrypt_output() {
  // Byte 0 of the buffer stays outside the encryption; the reply proper starts at byte 1, which
  // leaves 179 of the 180 bytes.
  uint8_t* reply = output_buffer + 1;
  const std::size_t capacity = kOutputBufferSize - 1;
  const std::size_t n = reply[0];  // low byte of the reply's length field
  // Rounds up to whole 16-byte blocks: a reply of 35 bytes becomes 50 / 16 * 16 = 48, with 13 zero
  // bytes added. A length of 0 stays 0 and is refused below, as is one that leaves no room for the
  // MAC.
  const std::size_t padded = (n + 15) / 16 * 16;
  if (padded == 0 || padded + TSL_PACKET_MAC_SIZE > capacity) return 0;
  std::memset(reply + n, 0, padded - n);
  if (tsl_encryptnmac(&keys.session_keys, reply, padded, capacity) != TSL_OK) return 0;
  return padded + TSL_PACKET_MAC_SIZE;
}

// ---- provisions and keys ----

int Kelo::provision_slot(const uint8_t* provision_id) const {
  for (int slot = 0; slot < kProvisionSlots; ++slot)
    if (provisioned.test(static_cast<std::size_t>(slot)) &&
        tsl_compare(keys.provisioned_keas[slot], provision_id, 16) == 0)
      return slot;
  return -1;
}

bool Kelo::add_provision(const uint8_t* provision_id, const std::string& kea_name) {
  // Id, occupied bit, name and count change under one lock, so kea_name_list() and
  // provision_count() never see a half-filled slot.
  std::lock_guard<std::mutex> lock(provision_mutex);
  if (keys.provisioned_kea_count >= static_cast<uint32_t>(kProvisionSlots)) return false;
  for (int slot = 0; slot < kProvisionSlots; ++slot) {
    // Takes the lowest free slot: with slots 0 and 2 occupied, the new provision goes into 1.
    if (provisioned.test(static_cast<std::size_t>(slot))) continue;
    std::memcpy(keys.provisioned_keas[slot], provision_id, 16);
    provisioned.set(static_cast<std::size_t>(slot));
    kea_names[static_cast<std::size_t>(slot)] = kea_name;
    ++keys.provisioned_kea_count;
    return true;
  }
  return false;
}

Kelo::Registrations::iterator Kelo::add_key_registration(key_registration_emu registration, bool keep_kea_id) {
  // By default the key belongs to the client validated in this session, so one must be validated
  // by now. With keep_kea_id the registration already names its owner.
  if (!keep_kea_id) std::memcpy(registration.kea_id, keys.current_validated_kea, 16);
  // Built before the registration is moved from. The map allows equal keys, so one client can own
  // several registrations.
  const std::string key = key_bytes_to_text(registration.kea_id, 16);
  return key_registrations.emplace(key, std::move(registration));
}

Kelo::Registrations::iterator Kelo::find_key_registration(const uint8_t* key_id, const uint8_t* kea_id) {
  // Only this client's registrations are searched, so a key id registered by another client is not
  // found.
  auto range = key_registrations.equal_range(key_bytes_to_text(kea_id, 16));
  for (auto it = range.first; it != range.second; ++it)
    if (std::memcmp(it->second.key_id, key_id, 16) == 0) return it;
  return key_registrations.end();
}

Kelo::PartnerKeys::iterator Kelo::find_partner_key(const uint8_t* public_key64) {
  return partner_keys.find(partner_id_text(public_key64));
}

std::string Kelo::validated_kea_name() {
  std::lock_guard<std::mutex> lock(provision_mutex);
  std::string found;
  for (int slot = 0; slot < kProvisionSlots; ++slot)
    if (std::memcmp(keys.provisioned_keas[slot], keys.current_validated_kea, 16) == 0)
      found = kea_names[static_cast<std::size_t>(slot)];
  return found;
}

std::vector<std::string> Kelo::kea_name_list() {
  std::lock_guard<std::mutex> lock(provision_mutex);
  std::vector<std::string> names;
  for (const std::string& kea : kea_names)
    if (!kea.empty()) names.push_back(kea);
  return names;
}

int Kelo::provision_count() {
  std::lock_guard<std::mutex> lock(provision_mutex);
  return static_cast<int>(keys.provisioned_kea_count);
}

// ---- identity ----

std::string Kelo::name() const {
  std::lock_guard<std::mutex> lock(name_mutex);
  // Returns a copy made under the lock, so a rename on another thread cannot change text the
  // caller is using.
  return name_;
}

void Kelo::set_name(const std::string& new_name) {
  std::lock_guard<std::mutex> lock(name_mutex);
  name_ = new_name;
}

void Kelo::state_machine_log(const std::string& line) { EMU_LOG_DEBUG(line); }

void Kelo::set_rssi(int8_t value) {
  rssi.store(value);
  // Exactly -100 stands for out of range; it is no threshold, so -99 still counts as in range.
  in_range.store(value != -100);
}

int64_t Kelo::now() const {
  // The pointer is loaded once into a local, so the null check and the call use the same value
  // even if the population is changed in between.
  if (KeloEcoSystem* eco = ecosystem.load()) return eco->now();
  return static_cast<int64_t>(std::time(nullptr));
}

void Kelo::log_gui(const std::string& text) {
  if (KeloEcoSystem* eco = ecosystem.load()) eco->log_to_gui(text);
}

void Kelo::send_connected() {
  if (KeloEcoSystem* eco = ecosystem.load()) eco->send_connected(address_);
}
