/*
 * Keeps the emulated bands and stands between them and the outside: radio requests find a band by
 * address, window and test operations find it by name, and answers leave as gobs through the sink.
 * population_lock guards the band list and the name map, address_lock guards the address map, and
 * code that needs both takes population_lock first. Radio operations return true whatever happens,
 * so a client learns the outcome only from the gobs that follow. A separate loop, entered through
 * run() and ended by shutdown(), ticks the bands under the shared population lock.
 */
#include "eco_system.h"

#include <chrono>
#include <cstring>
#include <thread>

#include "emu_log.h"

namespace {

// Bounds the search for a free address: a seed source that keeps giving the same seed ends in a
// refusal instead of an endless loop.
constexpr int kAddressTries = 5;
constexpr uint8_t kFirmwareVersionHandle = KELO_GATT_INDEX_FIRMWARE_VERSION;

// Reads as many bytes as a BandAddress holds, without a null check; callers test the pointer
// first.
BandAddress to_address(const uint8_t* address) {
  BandAddress key{};
  std::memcpy(key.data(), address, key.size());
  return key;
}

// Looks for the space character only; tabs and other white space pass.
bool has_blank(const std::string& name) { return name.find(' ') != std::string::npos; }

}  // namespace

std::shared_ptr<KeloEcoSystem> CreateEmu(GobSink* mux) {
  emu_log::init_file_log();
  auto population = std::make_shared<KeloEcoSystem>(mux);
  EMU_LOG_INFO("Bandforge BE Started ========================================\n");
  return population;
}

KeloEcoSystem::KeloEcoSystem(GobSink* sink) : mux_server(sink), seed_source(&Kelo::clock_seed) {}

KeloEcoSystem::~KeloEcoSystem() {
  // Bands may outlive the population (a caller holding one): they must not call back into it.
  for (const auto& band : bands) {
    // The band's lock spans the connected check, the message and the detaching, so whoever else
    // takes that lock sees them as one step.
    auto lock = band->lock_band();
    if (band->connected.load()) send_disconnected(band->address(), 0);
    band->set_population(nullptr);
  }
  // Reaches a band that stands in the address map but not in the list; for the others it only sets
  // null again.
  for (const auto& entry : bands_by_address) entry.second->set_population(nullptr);
}

int64_t KeloEcoSystem::now() const {
  // Read once, so a set_now from another thread cannot slip in between the test and the return.
  // Zero counts as a fixed time; only negative values mean the wall clock.
  const int64_t fixed = fixed_now.load();
  if (fixed >= 0) return fixed;
  return static_cast<int64_t>(std::time(nullptr));
}

void KeloEcoSystem::set_seed_source(SeedSource source) {
  std::lock_guard<std::mutex> lock(seed_mutex);
  // An empty function is replaced by the clock seed, because calling an empty std::function in
  // add_kelo would throw.
  seed_source = source ? std::move(source) : SeedSource(&Kelo::clock_seed);
}

void KeloEcoSystem::log_to_gui(const std::string& text) {
  // Runs on the caller's thread, often with population_lock held, so the callback must not wait
  // for another thread that needs that lock.
  if (log_callback) log_callback(text);
}

// The shared pointer keeps the band alive for the caller even if it is removed from the population
// afterwards.
std::shared_ptr<Kelo> KeloEcoSystem::find_by_name(const std::string& name) {
  auto it = bands_by_name.find(name);
  return it == bands_by_name.end() ? nullptr : it->second;
}

std::shared_ptr<Kelo> KeloEcoSystem::find_by_address(const uint8_t* address) {
  auto it = bands_by_address.find(to_address(address));
  return it == bands_by_address.end() ? nullptr : it->second;
}

std::size_t KeloEcoSystem::band_count() {
  SharedLock lock(population_lock);
  return bands.size();
}

std::vector<std::string> KeloEcoSystem::band_names() {
  SharedLock lock(population_lock);
  std::vector<std::string> names;
  for (const auto& band : bands) names.push_back(band->name());
  return names;
}

// ---- Conduit ----

bool KeloEcoSystem::start_scan() {
  // Only sets a flag, which the next tick passes to every band; nothing is sent from here.
  scanning.store(true);
  return true;
}

bool KeloEcoSystem::stop_scan() {
  scanning.store(false);
  return true;
}

bool KeloEcoSystem::connect(const uint8_t* address, uint32_t, uint32_t, uint32_t, uint32_t) {
  if (address == nullptr) return true;
  // Held for the whole call: remove_kelo needs this lock exclusively, so it cannot take the band
  // out halfway through.
  SharedLock lock(address_lock);
  std::shared_ptr<Kelo> band = find_by_address(address);
  if (band && band->connectable.load()) {
    // A band that fails to connect is reported as disconnected with reason 4. An unknown address
    // or a band that is not connectable gets no gob at all, only the log line below.
    if (!band->connect()) send_disconnected(band->address(), 4);
  } else {
    EMU_LOG_DEBUG("no kelo to accept connection for address " + bytes_to_hex_text(address, 6));
  }
  return true;
}

bool KeloEcoSystem::report_discovery(const uint8_t* address, bool services) {
  if (address == nullptr) return true;
  SharedLock lock(address_lock);
  std::shared_ptr<Kelo> band = find_by_address(address);
  if (!band) return true;
  std::vector<uint16_t> ids;
  if (services) {
    ids = band->service_ids();
  } else {
    // Takes the child side of each link, so characteristics and what hangs below them go out as
    // one flat list without their parents.
    for (const auto& link : band->attribute_links()) ids.push_back(link.second);
  }
  // Collected first and sent afterwards, so the early return in the loop cannot leave the client
  // with half a list.
  std::vector<std::pair<uint8_t, UuidEntry>> found;
  for (uint16_t id : ids) {
    UuidEntry entry{};
    const auto uuid = AttributeTable::uuid_of(id);
    std::memcpy(entry.bytes, uuid.data(), uuid.size());
    entry.length = KELO_GATT_UUID_SIZE;
    const uint8_t index = AttributeTable::index_of(id);
    if (index > KELO_GATT_ATTRIBUTE_COUNT - 1) return true;  // one unknown id: report nothing
    found.emplace_back(index, entry);
  }
  const BandAddress key = band->address();
  for (const auto& [index, entry] : found) {
    if (services)
      send_found_service(key, index, entry);
    else
      send_found_characteristic(key, index, entry);
  }
  return true;
}

bool KeloEcoSystem::find_services(const uint8_t* address) { return report_discovery(address, true); }

// The requested UUIDs are not used as a filter: every linked attribute is reported.
bool KeloEcoSystem::find_attributes(const uint8_t* address, const std::vector<UuidEntry>&) {
  return report_discovery(address, false);
}

bool KeloEcoSystem::disconnect(const uint8_t* address) {
  if (address == nullptr) return true;
  SharedLock lock(address_lock);
  if (std::shared_ptr<Kelo> band = find_by_address(address)) band->disconnect(false);
  return true;
}

bool KeloEcoSystem::read(const uint8_t* address, const uint8_t* handle) {
  // The firmware version is the only value that can be read; for another handle the client gets no
  // answer gob.
  if (address == nullptr || handle == nullptr || *handle != kFirmwareVersionHandle) return true;
  uint8_t version[20];
  // The value is the byte pattern 0, 1, up to 19, the same for every address. No container is
  // read, so no lock is taken.
  for (uint8_t i = 0; i < sizeof version; ++i) version[i] = i;
  send_value(to_address(address), kFirmwareVersionHandle, version, sizeof version);
  return true;
}

bool KeloEcoSystem::subscription(const uint8_t* address, const uint8_t* handle, int kind) {
  if (address == nullptr || handle == nullptr) return true;
  SharedLock lock(address_lock);
  std::shared_ptr<Kelo> band = find_by_address(address);
  if (!band) return true;
  // Taken after address_lock and kept until the acknowledgement is queued, so that the connected
  // check still holds when the subscription changes.
  auto guard = band->lock_band();
  // Subscriptions belong to a connection: without one they are dropped.
  if (!band->connected.load()) return true;
  // The client names an attribute by its index, while the band's subscriptions are keyed by short
  // id.
  const uint16_t short_id = AttributeTable::short_id_of(*handle);
  bool accepted = false;
  switch (kind) {
    // Before "::" only namespaces and types are looked up, so this names the namespace and not the
    // method of the same name.
    case subscription::Notifications: accepted = band->notify(short_id); break;
    case subscription::Indications: accepted = band->indicate(short_id); break;
    default: accepted = band->unsubscribe(short_id); break;
  }
  // A refused request, such as an indication on a stream characteristic, gets no acknowledgement.
  if (accepted) send_write_ack(band->address());
  return true;
}

bool KeloEcoSystem::notify(const uint8_t* address, const uint8_t* handle) {
  return subscription(address, handle, subscription::Notifications);
}

bool KeloEcoSystem::indicate(const uint8_t* address, const uint8_t* handle) {
  return subscription(address, handle, subscription::Indications);
}

bool KeloEcoSystem::unsubscribe(const uint8_t* address, const uint8_t* handle) {
  return subscription(address, handle, subscription::Unsubscribed);
}

bool KeloEcoSystem::rssi(const uint8_t* address) {
  if (address == nullptr) return true;
  SharedLock lock(address_lock);
  if (std::shared_ptr<Kelo> band = find_by_address(address)) send_rssi(band->address(), band->get_rssi());
  return true;
}

// ---- FrontEndInterface ----

bool KeloEcoSystem::add_kelo(std::string name) {
  std::shared_ptr<Kelo> band;
  {
    // Exclusive from the duplicate check to the last insertion, so two calls with the same name
    // cannot both pass the check.
    ExclusiveLock lock(population_lock);
    if (!name.empty() && bands_by_name.count(name) != 0) {
      log_to_gui("duplicate kelo name: '" + name + "'");
      return false;
    }
    if (name.empty()) {
      // Counting starts at the number of bands and skips names in use: with two bands, one of them
      // called kelo_band2, the first try is kelo_band2 and the new band becomes kelo_band3.
      std::size_t n = bands.size();
      do {
        name = "kelo_band" + std::to_string(n++);
      } while (bands_by_name.count(name) != 0);
    }
    if (has_blank(name)) {
      log_to_gui("kelo name: '" + name + "' can not contain spaces");
      return false;
    }
    // Two seeds can give one address: a band whose address is taken is made again with another
    // seed, so no band ever shadows another on the radio.
    for (int attempt = 0; attempt < kAddressTries && !band; ++attempt) {
      uint32_t seed = 0;
      {
        // set_seed_source may replace the function from another thread, so it is called under the
        // mutex. A source must therefore not call set_seed_source itself: the mutex is not
        // recursive.
        std::lock_guard<std::mutex> seed_lock(seed_mutex);
        seed = seed_source();
      }
      // Made before address_lock is taken, so radio requests to other bands go on meanwhile. A
      // failed creation ends the call at once; only a taken address leads to another try.
      std::shared_ptr<Kelo> candidate = Kelo::create(this, name, seed);
      if (!candidate) {
        log_to_gui("Error: could not add " + name + ", the random source failed");
        return false;
      }
      ExclusiveLock addresses(address_lock);
      // emplace leaves an existing entry alone and reports false, which sends the loop on to the
      // next seed. Once this succeeds a radio request can find the band, even before the name map
      // and the list hold it.
      if (bands_by_address.emplace(candidate->address(), candidate).second) band = candidate;
    }
    if (!band) {
      log_to_gui("Error: could not add " + name + ", no free radio address");
      EMU_LOG_WARNING("no free radio address for " + name + " after " + std::to_string(kAddressTries) + " tries");
      return false;
    }
    bands_by_name.emplace(name, band);
    bands.push_back(band);
    const BandAddress address = band->address();
    log_to_gui("Kelo " + name + " added, address: " + bytes_to_hex_text(address.data(), address.size()));
  }
  // Called after the block has released population_lock, so the window may call back into
  // operations that take it, such as get_rssi.
  if (kelo_added_callback) kelo_added_callback(name, band->get_rssi());
  return true;
}

bool KeloEcoSystem::prov_kelo(std::string name) {
  std::string refusal;
  return prov_kelo(std::move(name), refusal);
}

bool KeloEcoSystem::prov_kelo(std::string name, std::string& refusal) {
  refusal.clear();
  // Shared is enough: the containers are only read, and the band's change of state goes through
  // its own event queue.
  SharedLock lock(population_lock);
  std::shared_ptr<Kelo> band = find_by_name(name);
  if (!band) {
    refusal = "Error: Provisioning failed. Could not find " + name;
    log_to_gui(refusal);
    return false;
  }
  // Whether the band takes the start is known only when it handles it: events queued ahead of it
  // (a client's disconnect or connect, a start clicked just before) change its state first.
  band->post_event(sm_event::eStartProvisioning);
  return true;
}

bool KeloEcoSystem::change_rssi(std::string name, int value) {
  SharedLock lock(population_lock);
  std::shared_ptr<Kelo> band = find_by_name(name);
  if (!band) {
    log_to_gui("Error: Change rssi failed. Could not find " + name);
    return false;
  }
  // Keeps the low byte and reads it as signed: -60 becomes 196 and then -60 again, while 200 wraps
  // to -56.
  band->set_rssi(static_cast<int8_t>(static_cast<uint8_t>(value & 0xFF)));
  return true;
}

int KeloEcoSystem::get_rssi(std::string name) {
  SharedLock lock(population_lock);
  std::shared_ptr<Kelo> band = find_by_name(name);
  // An unknown name gives 1 instead of an error.
  return band ? band->get_rssi() : 1;
}

bool KeloEcoSystem::change_kelo_name(std::string old_name, std::string new_name) {
  ExclusiveLock lock(population_lock);
  std::shared_ptr<Kelo> band = find_by_name(old_name);
  if (!band) {
    log_to_gui("Kelo with name " + old_name + " not found");
    return false;
  }
  if (has_blank(new_name)) {
    log_to_gui("kelo name: '" + new_name + "' can not contain spaces");
    return false;
  }
  // A nameless band could be neither found nor saved.
  if (new_name.empty()) {
    log_to_gui("kelo name can not be empty");
    return false;
  }
  // The new name is entered before the old one is erased, so a clash leaves the band findable as
  // it was. Renaming a band to its present name also ends here, since the band itself holds that
  // name.
  if (!bands_by_name.emplace(new_name, band).second) {
    log_to_gui("Name not changed. Is " + new_name + " unique?");
    return false;
  }
  bands_by_name.erase(old_name);
  log_to_gui("Kelo name successfully changed");
  // Still under the exclusive lock, so nobody who holds population_lock sees the map key and the
  // band's own name differ.
  band->set_name(new_name);
  return true;
}

bool KeloEcoSystem::remove_kelo(std::string name) {
  std::string refusal;
  return remove_kelo(std::move(name), refusal);
}

bool KeloEcoSystem::remove_kelo(std::string name, std::string& refusal) {
  refusal.clear();
  auto refuse = [&](std::string text) {
    refusal = std::move(text);
    log_to_gui(refusal);
    return false;
  };
  // Both locks are exclusive, which keeps out ticks and radio requests during the removal. The
  // order matches add_kelo; the reverse order could deadlock with it.
  ExclusiveLock lock(population_lock);
  ExclusiveLock addresses(address_lock);
  std::shared_ptr<Kelo> band = find_by_name(name);
  if (!band) return refuse("Error: Remove failed. Could not find " + name);
  // connect() needs address_lock, so no radio connection can start between this check and the
  // erasing.
  if (band->connected.load()) return refuse("Can not remove a Kelo in a connected secure session.");
  // Looked up before anything is erased, so a refusal leaves all three containers untouched.
  auto entry = bands_by_address.find(band->address());
  if (entry == bands_by_address.end()) return refuse("Problem in kelo removal");
  for (auto it = bands.begin(); it != bands.end(); ++it) {
    if (*it == band) {
      bands.erase(it);
      // The erase has invalidated the iterator, so the loop must not go on.
      break;
    }
  }
  bands_by_name.erase(name);
  // Only this band's own entry: another band of the same address keeps its place.
  if (entry->second == band) bands_by_address.erase(entry);
  log_to_gui(name + " successfully removed");
  return true;
}

bool KeloEcoSystem::revoke_kea(std::string band_name, std::string kea) {
  // Exclusive although no container changes: it keeps the tick away from the band while the kea is
  // revoked.
  ExclusiveLock lock(population_lock);
  std::shared_ptr<Kelo> band = find_by_name(band_name);
  if (!band) {
    log_to_gui("Error: Kea removal failed. Could not find " + band_name);
    return false;
  }
  if (band->connected.load()) {
    log_to_gui("Error: can not revoke Kea's while Kelo band is connected. Disconnect first.");
    return false;
  }
  return band->revoke_kea(kea);
}

bool KeloEcoSystem::deauthenticate(std::string name) {
  SharedLock lock(population_lock);
  std::shared_ptr<Kelo> band = find_by_name(name);
  if (!band) {
    log_to_gui("Error: De-authentication failed. Could not find " + name);
    return false;
  }
  band->unclasp();
  return true;
}

bool KeloEcoSystem::authenticate(std::string name) {
  SharedLock lock(population_lock);
  std::shared_ptr<Kelo> band = find_by_name(name);
  if (!band) {
    log_to_gui("Error: Authentication failed. Could not find " + name);
    return false;
  }
  // Only queued: the clasp closes when the band handles the event. This is why is_clasped asks for
  // the state after the queued events, so that a quick second toggle sees the first.
  band->post_event(sm_event::ClaspCloseEnrl);
  return true;
}

bool KeloEcoSystem::is_clasped(const std::string& name) {
  SharedLock lock(population_lock);
  std::shared_ptr<Kelo> band = find_by_name(name);
  return !band || band->clasped_after_queued_events();
}

bool KeloEcoSystem::toggle_clasp(const std::string& name) {
  // An unknown name counts as clasped, so it goes to deauthenticate, which logs the failure and
  // returns false.
  return is_clasped(name) ? deauthenticate(name) : authenticate(name);
}

bool KeloEcoSystem::get_kea_list(std::string name, std::vector<std::string>& out) {
  SharedLock lock(population_lock);
  std::shared_ptr<Kelo> band = find_by_name(name);
  if (!band) return false;
  // Appends to the list; entries that the caller already had in it stay.
  for (std::string& kea : band->kea_name_list()) out.push_back(std::move(kea));
  return true;
}

bool KeloEcoSystem::user_confirmation(std::string name) {
  SharedLock lock(population_lock);
  std::shared_ptr<Kelo> band = find_by_name(name);
  if (!band) return false;
  band->post_event(sm_event::eConfirmationReceivedKEA);
  return true;
}

// ---- BafoTestInterface ----

void KeloEcoSystem::disconnect_all() {
  SharedLock lock(population_lock);
  for (const auto& band : bands) band->disconnect(false);
}

void KeloEcoSystem::reset_test_band() {
  // The name is copied out under the shared lock, which must be released before remove_kelo takes
  // the same lock exclusively.
  std::string first;
  {
    SharedLock lock(population_lock);
    // The map is sorted, so this is the first band by name, not the one added first.
    if (!bands_by_name.empty()) first = bands_by_name.begin()->first;
  }
  // An empty population has nothing to remove; the test band is added all the same.
  if (!first.empty()) remove_kelo(first);
  add_kelo("testserver");
}

// ---- the tick ----

void KeloEcoSystem::run() {
  // Set before stopped is read, while shutdown sets stopped before it clears running. Whichever
  // thread comes first, a shutdown therefore leaves running false; with the two steps swapped, a
  // shutdown in between could be overwritten and the loop would go on.
  running.store(true);
  if (stopped.load()) running.store(false);
  tick_loop();
}

void KeloEcoSystem::tick_loop() {
  while (running.load()) {
    // Read anew each round, so a changed interval counts from the next pause; zero or less means
    // no pause.
    const int interval = tick_interval_ms.load();
    if (interval > 0) {
      std::unique_lock<std::mutex> lock(tick_mutex);
      // The condition ends the wait early on a shutdown and lets a spurious wake-up go back to
      // waiting.
      tick_wake.wait_for(lock, std::chrono::milliseconds(interval), [this] { return !running.load(); });
    }
    // Tested again so that a shutdown during the pause is not followed by another tick.
    if (!running.load()) break;
    tick();
  }
}

void KeloEcoSystem::tick() {
  SharedLock lock(population_lock);
  tick_bands();
}

void KeloEcoSystem::tick_bands() {
  // Read once per tick, so all bands of one round see the same scan state.
  const bool scan = scanning.load();
  for (const auto& band : bands) band->tick(scan);
}

void KeloEcoSystem::shutdown() {
  {
    // The flags change under the mutex of the pause. Otherwise the change and its notification
    // could fall between the loop's test and its sleep, and the loop would wait out the full
    // interval.
    std::lock_guard<std::mutex> lock(tick_mutex);
    stopped.store(true);
    running.store(false);
  }
  tick_wake.notify_all();
  // Shared like the tick's own lock, so a tick still under way does not hold up the disconnects.
  SharedLock lock(population_lock);
  for (const auto& band : bands) band->disconnect(false);
}

void KeloEcoSystem::resume() { stopped.store(false); }

// ---- gob senders ----

void KeloEcoSystem::queue(Gob& gob) {
  if (mux_server != nullptr)
    mux_server->queue_gob(gob);
  else
    gobRelease(&gob);
}

void KeloEcoSystem::send_advertisement(const BandAddress& address, const uint8_t* payload, uint8_t length,
                                       uint8_t rssi_value) {
  Gob gob;
  gobInit(&gob);
  // The address parameter is const, so its data() would give a const pointer; the copy gives a
  // writable one. The senders below do the same.
  BandAddress a = address;
  gobTypeField(&gob, GOB_ADVERTISEMENT);
  gobAddressField(&gob, a.data());
  gobBytesWrite(&gob, length, payload);
  gobByteValue(&gob, rssi_value);
  queue(gob);
}

void KeloEcoSystem::send_connected(const BandAddress& address) {
  Gob gob;
  gobInit(&gob);
  BandAddress a = address;
  gobConnected(&gob, a.data());
  queue(gob);
}

void KeloEcoSystem::send_found_service(const BandAddress& address, uint8_t handle, const UuidEntry& uuid) {
  Gob gob;
  gobInit(&gob);
  BandAddress a = address;
  UuidEntry u = uuid;
  gobFoundService(&gob, a.data(), &handle, &u);
  queue(gob);
}

void KeloEcoSystem::send_found_characteristic(const BandAddress& address, uint8_t handle, const UuidEntry& uuid) {
  Gob gob;
  gobInit(&gob);
  BandAddress a = address;
  UuidEntry u = uuid;
  gobFoundAttribute(&gob, a.data(), &handle, &u);
  queue(gob);
}

void KeloEcoSystem::send_disconnected(const BandAddress& address, int reason) {
  Gob gob;
  gobInit(&gob);
  BandAddress a = address;
  // Only the low byte of the reason is sent.
  uint8_t r = static_cast<uint8_t>(reason & 0xFF);
  gobDisconnected(&gob, a.data(), &r);
  queue(gob);
}

// Also confirms an accepted change of subscription, see subscription().
void KeloEcoSystem::send_write_ack(const BandAddress& address) {
  Gob gob;
  gobInit(&gob);
  BandAddress a = address;
  gobNext(&gob, a.data());
  queue(gob);
}

void KeloEcoSystem::send_value(const BandAddress& address, uint8_t handle, const uint8_t* data, uint8_t length) {
  Gob gob;
  gobInit(&gob);
  BandAddress a = address;
  gobTypeField(&gob, GOB_VALUE);
  gobAddressField(&gob, a.data());
  gobByteValue(&gob, handle);
  gobBytesWrite(&gob, length, data);
  queue(gob);
}

void KeloEcoSystem::send_rssi(const BandAddress& address, int rssi_value) {
  Gob gob;
  gobInit(&gob);
  BandAddress a = address;
  // The low byte read as signed, as in change_rssi: 196 and -60 are both sent as -60.
  int8_t r = static_cast<int8_t>(static_cast<uint8_t>(rssi_value & 0xFF));
  gobRssi(&gob, a.data(), &r);
  queue(gob);
}
