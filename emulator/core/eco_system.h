// The band population: every emulated band of Bandforge, the back end behind the mux server
// (`Conduit`), the GUI (`FrontEndInterface`) and tests (`BafoTestInterface`), and the tick that
// drives the bands' timers, advertising and state machines.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kcl_gob.h"
#include "kelo.h"
#include "rw_lock.h"

// A UUID handed over by a find-attributes request: 16 bytes, then the length byte.
using UuidEntry = GobUuid;

// Where the population's outgoing gobs (types 129 to 136) go: the mux server, or a test's
// recorder. queue_gob takes over the caller's reference to the gob and may be called from any
// thread; it must not call back into the population.
class GobSink {
 public:
  virtual ~GobSink() = default;
  virtual void queue_gob(Gob gob) = 0;
};

// The radio operations of the mux server. Every operation returns true.
class Conduit {
 public:
  virtual ~Conduit() = default;
  virtual int major_version() = 0;
  virtual int minor_version() = 0;
  virtual bool start_scan() = 0;
  virtual bool stop_scan() = 0;
  virtual bool connect(const uint8_t* address, uint32_t p1, uint32_t p2, uint32_t p3, uint32_t p4) = 0;
  virtual bool find_services(const uint8_t* address) = 0;
  virtual bool find_attributes(const uint8_t* address, const std::vector<UuidEntry>& uuids) = 0;
  virtual bool disconnect(const uint8_t* address) = 0;
  virtual bool read(const uint8_t* address, const uint8_t* handle) = 0;
  virtual bool write(const uint8_t* address, const uint8_t* handle, const uint8_t* packet, int length,
                     bool flag) = 0;
  virtual bool notify(const uint8_t* address, const uint8_t* handle) = 0;
  virtual bool indicate(const uint8_t* address, const uint8_t* handle) = 0;
  virtual bool unsubscribe(const uint8_t* address, const uint8_t* handle) = 0;
  virtual bool rssi(const uint8_t* address) = 0;

  // Held by the mux server around each call it makes, except the two version queries; the
  // population itself never takes it.
  std::recursive_mutex mutex;
};

// The GUI's operations and the callbacks through which the bands report to the window.
class FrontEndInterface {
 public:
  virtual ~FrontEndInterface() = default;
  virtual bool add_kelo(std::string name) = 0;
  virtual bool prov_kelo(std::string name) = 0;
  virtual bool change_rssi(std::string name, int rssi) = 0;
  virtual int get_rssi(std::string name) = 0;
  virtual bool change_kelo_name(std::string old_name, std::string new_name) = 0;
  virtual bool remove_kelo(std::string name) = 0;
  virtual void save(const char* path) = 0;
  virtual void load(const char* path) = 0;
  virtual bool revoke_kea(std::string band, std::string kea) = 0;
  virtual bool deauthenticate(std::string name) = 0;
  virtual bool authenticate(std::string name) = 0;
  virtual bool get_kea_list(std::string name, std::vector<std::string>& out) = 0;
  virtual bool user_confirmation(std::string name) = 0;

  std::function<void(std::string text)> log_callback;
  std::function<void(std::vector<int>& leds, std::string band)> display_pattern_callback;
  std::function<void(std::string band)> stop_prov_pattern_callback;
  std::function<void(std::string band)> start_prov_pattern_callback;
  std::function<void(std::string band, int rssi)> kelo_added_callback;
  std::function<void(std::string kea, std::string band)> kea_name_callback;
  std::function<void(bool success, std::string band)> notify_status_callback;
  std::function<void(std::string band)> start_confirmation_callback;
  std::function<void(std::string band)> stop_confirmation_callback;
  // A band refused a provisioning start when it came to handle it (the same line as its log).
  std::function<void(std::string text, std::string band)> provisioning_refused_callback;
};

class BafoTestInterface {
 public:
  virtual ~BafoTestInterface() = default;
  virtual void disconnect_all() = 0;
  virtual void reset_test_band() = 0;
};

class KeloEcoSystem : public Conduit, public FrontEndInterface, public BafoTestInterface {
 public:
  using SeedSource = std::function<uint32_t()>;  // address seed of a new band

  explicit KeloEcoSystem(GobSink* sink);
  ~KeloEcoSystem() override;
  KeloEcoSystem(const KeloEcoSystem&) = delete;
  KeloEcoSystem& operator=(const KeloEcoSystem&) = delete;

  // ---- Conduit ----
  int major_version() override { return 2; }
  int minor_version() override { return 0; }
  bool start_scan() override;
  bool stop_scan() override;
  bool connect(const uint8_t* address, uint32_t p1, uint32_t p2, uint32_t p3, uint32_t p4) override;
  bool find_services(const uint8_t* address) override;
  bool find_attributes(const uint8_t* address, const std::vector<UuidEntry>& uuids) override;
  bool disconnect(const uint8_t* address) override;
  bool read(const uint8_t* address, const uint8_t* handle) override;
  bool write(const uint8_t* address, const uint8_t* handle, const uint8_t* packet, int length,
             bool flag) override;
  bool notify(const uint8_t* address, const uint8_t* handle) override;
  bool indicate(const uint8_t* address, const uint8_t* handle) override;
  bool unsubscribe(const uint8_t* address, const uint8_t* handle) override;
  bool rssi(const uint8_t* address) override;

  // ---- FrontEndInterface ----
  bool add_kelo(std::string name) override;
  bool prov_kelo(std::string name) override;
  bool change_rssi(std::string name, int rssi) override;
  int get_rssi(std::string name) override;
  bool change_kelo_name(std::string old_name, std::string new_name) override;
  bool remove_kelo(std::string name) override;
  void save(const char* path) override;
  void load(const char* path) override;
  bool revoke_kea(std::string band, std::string kea) override;
  bool deauthenticate(std::string name) override;
  bool authenticate(std::string name) override;
  bool get_kea_list(std::string name, std::vector<std::string>& out) override;
  bool user_confirmation(std::string name) override;

  // The same, with the text of a refusal the window shows by the control (empty when none). A
  // provisioning start is refused here only for an unknown band; otherwise the band decides when
  // it handles the start, from the state it is in then, and answers through
  // start_prov_pattern_callback or provisioning_refused_callback (a band already provisioning
  // goes on with it and only logs so).
  bool prov_kelo(std::string name, std::string& refusal);
  bool remove_kelo(std::string name, std::string& refusal);
  // True when the file replaced the population; else the population is unchanged and `refusal`
  // holds the line the log got.
  bool load(const char* path, std::string& refusal);
  // The band's clasp once its queued clasp events are handled (true for an unknown name).
  bool is_clasped(const std::string& name);
  // Unclasps a clasped band, clasps an unclasped one (deauthenticate, authenticate); false for an
  // unknown name.
  bool toggle_clasp(const std::string& name);

  // ---- BafoTestInterface ----
  void disconnect_all() override;
  void reset_test_band() override;

  // ---- save file (save_file.cpp) ----
  void build_xml(TiXmlDocument& document);
  // Checks every band of the document first and only then replaces the population; false with
  // `reason` set, and the population unchanged, when the document is refused.
  bool load_xml(const TiXmlDocument& document, std::string& reason);

  // ---- the tick ----
  void run();  // body of the tick thread: sets running, then tick_loop
  void tick_loop();
  void shutdown();  // stops the tick loop and disconnects every band
  void resume();    // after a shutdown: lets a later run() start the tick loop again
  // One tick of every band under the population's shared lock.
  void tick();
  // One tick of every band; the caller holds population_lock shared.
  void tick_bands();
  bool is_running() const { return running.load(); }
  bool is_scanning() const { return scanning.load(); }
  std::atomic<int> tick_interval_ms{100};

  // ---- seams ----
  // A fixed time in seconds since 1970 instead of the wall clock; a negative value goes back to
  // the wall clock.
  void set_now(int64_t seconds) { fixed_now.store(seconds); }
  int64_t now() const;
  void set_seed_source(SeedSource source);

  // ---- helpers for the bands ----
  void log_to_gui(const std::string& text);
  std::shared_ptr<Kelo> find_by_name(const std::string& name);  // population_lock held
  std::shared_ptr<Kelo> find_by_address(const uint8_t* address);  // address_lock held
  std::shared_ptr<Kelo> take_pending_band();                     // address_lock held (write path)
  // Checks a request (first byte, opcode, exact length) and runs its handler: 0 handled, 1 unknown
  // opcode, 2 first byte too large, 4 wrong length. Runs inside write, which holds address_lock.
  int dispatch_ksp_command(const uint8_t* packet);
  std::size_t band_count();
  std::vector<std::string> band_names();  // insertion order

  // ---- gob senders ----
  void send_advertisement(const BandAddress& address, const uint8_t* payload, uint8_t length, uint8_t rssi);
  void send_connected(const BandAddress& address);
  void send_found_service(const BandAddress& address, uint8_t handle, const UuidEntry& uuid);
  void send_found_characteristic(const BandAddress& address, uint8_t handle, const UuidEntry& uuid);
  void send_disconnected(const BandAddress& address, int reason);
  void send_write_ack(const BandAddress& address);
  void send_value(const BandAddress& address, uint8_t handle, const uint8_t* data, uint8_t length);
  void send_rssi(const BandAddress& address, int rssi);

  // Hooks for the save file: the three band containers and their locks (lock order: population,
  // then address).
  ReaderWriterLock population_lock;
  ReaderWriterLock address_lock;
  std::vector<std::shared_ptr<Kelo>> bands;
  std::map<std::string, std::shared_ptr<Kelo>> bands_by_name;
  std::map<BandAddress, std::shared_ptr<Kelo>> bands_by_address;

 private:
  struct PendingPacket {
    BandAddress address;
    const uint8_t* packet;
  };

  void queue(Gob& gob);
  bool report_discovery(const uint8_t* address, bool services);
  bool subscription(const uint8_t* address, const uint8_t* handle, int kind);
  bool write_locked(Kelo& band, const BandAddress& address, uint8_t attribute, const uint8_t* packet,
                    int length);
  void dispatch_command(Kelo& band, const BandAddress& address, uint8_t* packet, bool encrypted,
                        uint8_t attribute);

  GobSink* mux_server;
  std::atomic<bool> running{false};
  std::atomic<bool> stopped{false};  // shutdown came first: a later run() must not start the loop
  // The tick's pause, which a shutdown cuts short: the program's end waits for the tick thread.
  std::mutex tick_mutex;
  std::condition_variable tick_wake;
  std::atomic<bool> scanning{false};
  std::atomic<int64_t> fixed_now{-1};
  std::mutex seed_mutex;
  SeedSource seed_source;
  std::mutex pending_mutex;
  std::deque<PendingPacket> pending_packets;
};

// Creates the population (and the file log on first use).
std::shared_ptr<KeloEcoSystem> CreateEmu(GobSink* mux);
