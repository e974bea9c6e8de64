// The band's protocol state machine: a fixed table of 14 states, each with its entry and exit
// handlers and an ordered list of transitions. It holds no clock and no queue of its own: events
// come from the owning band's queue, and all protocol work is done by the owner's handlers.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "sm_event.h"

// Transition slots of one state (0 to 20).
inline constexpr int32_t MAX_STATE_EVENTS = 21;

// State numbers. States 4 and 5 both log as "Prov Advertising"; 5 waits for the DH-key steps.
namespace sm_state {
enum Id : int32_t {
  Init = 0,
  Sleep = 1,
  Idle = 2,
  KeaAdvertising = 3,
  ProvAdvertising = 4,
  ProvDhKey = 5,
  ProvisionKNA = 6,
  ProvisionSuccess = 7,
  ValidatingKED = 8,
  GlobalSign = 9,
  ConnectedKNA = 10,
  AwaitConfirmation = 11,
  PreConKEA = 12,
  NonceKEA = 13,
};
inline constexpr int32_t count = 14;
}  // namespace sm_state

// What the machine needs from its band: the band's event queue, its name and debug log, and the
// state handlers. `Kelo` implements it; tests use a recording fake.
class StateMachineOwner {
 public:
  virtual ~StateMachineOwner() = default;

  virtual std::string name() const = 0;
  // Oldest queued event or null; the pointer must stay valid while other threads append.
  virtual SMEvent* front_event() = 0;
  // Removes the oldest event when it is the handled one.
  virtual void pop_event(const SMEvent* handled) = 0;
  // One complete debug log line (it already begins with the band's name).
  virtual void state_machine_log(const std::string& line) = 0;
  // An event the current state has no transition for, just before it is dropped: a band answers
  // what asked for it here.
  virtual void event_refused(const SMEvent* event) { (void)event; }

  virtual void sleep_state_entry(const SMEvent* event) = 0;
  virtual void sleep_state_exit(const SMEvent* event) = 0;
  virtual void kea_advertising_state_entry(const SMEvent* event) = 0;
  virtual void kea_advertising_state_exit(const SMEvent* event) = 0;
  virtual void prov_advertising_state_entry(const SMEvent* event) = 0;
  virtual void prov_advertising_state_exit(const SMEvent* event) = 0;
  virtual void provision_dhkey_state_entry(const SMEvent* event) = 0;
  virtual void provision_dhkey_state_exit(const SMEvent* event) = 0;
  virtual void provision_data_state_entry(const SMEvent* event) = 0;
  virtual void provision_data_state_exit(const SMEvent* event) = 0;
  virtual void provision_success_state_entry(const SMEvent* event) = 0;
  virtual void provision_success_state_exit(const SMEvent* event) = 0;
  virtual void validating_ked_state_entry(const SMEvent* event) = 0;
  virtual void global_sign_state_entry(const SMEvent* event) = 0;
  virtual void connected_kna_state_entry(const SMEvent* event) = 0;
  // PreConKEA runs this one both on entry and on exit.
  virtual void precon_kea_state_handler(const SMEvent* event) = 0;
  virtual void nonce_kea_state_entry(const SMEvent* event) = 0;
};

using StateHandler = std::function<void(const SMEvent*)>;

struct StateTransition {
  int32_t event = -1;
  int32_t next = -1;
};

struct StateRecord {
  int32_t id = -1;
  StateHandler entry;
  StateHandler exit;
  std::string name;
  int32_t count = 0;                                // highest slot used + 1
  std::map<int32_t, StateTransition> transitions;  // by slot; lower slots are tried first
};

class StateMachine {
 public:
  explicit StateMachine(StateMachineOwner* owner);
  StateMachine(const StateMachine&) = delete;
  StateMachine& operator=(const StateMachine&) = delete;

  void set_state(int32_t id, StateHandler entry, StateHandler exit, std::string name);
  // Throws std::out_of_range for a slot outside 0 to MAX_STATE_EVENTS - 1 or an unknown state.
  void add_transition(int32_t state, int32_t event, int32_t next, int32_t slot);
  void set_event_name(int32_t id, std::string name);
  void set_current_state(int32_t id);

  int32_t current_state() const { return current.load(std::memory_order_acquire); }
  // Target of the first transition of the current state that takes the event; -1 when none.
  int32_t next_state(int32_t event) const;
  // Whether the current state takes the event; safe to call from another thread than the tick.
  bool has_transition(int32_t event) const;

  // Drains the owner's queue, events queued by the handlers meanwhile included.
  void StateMachine_Tick();

  const StateRecord& state(int32_t id) const { return states.at(static_cast<std::size_t>(id)); }
  // Log names; unknown numbers get a placeholder instead of reading past the tables.
  const std::string& state_name(int32_t id) const;
  const std::string& event_name(int32_t id) const;

 private:
  void init_states();
  void init_transitions();
  void init_event_names();
  void log(const std::string& text);

  StateMachineOwner* owner;
  std::array<StateRecord, sm_state::count> states;
  std::atomic<int32_t> current{-1};
  std::array<std::string, sm_event::count> event_names;
};
