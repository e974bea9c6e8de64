/*
 * Drives a band from state to state as its queued events arrive. Constant tables list the states
 * with their handlers, the transitions and the event names; the constructor copies them into the
 * machine and binds the handlers to the owner. A tick then takes events from the owner's queue one
 * by one: it looks up the target for the current state, runs the exit handler, publishes the new
 * state and runs the entry handler, or hands a refused event back to the owner. Only the current
 * state is atomic: the tables have no lock, so they must stay unchanged once several threads use
 * the machine.
 */
#include "state_machine.h"

#include <stdexcept>
#include <utility>

namespace {

using Handler = void (StateMachineOwner::*)(const SMEvent*);

// Holds plain member function pointers, so that the table can be constexpr; init_states binds them
// to an owner.
struct StateRow {
  int32_t id;
  const char* name;
  Handler entry;  // null: a handler that does nothing
  // Skipped when a state is its own target.
  Handler exit;
};

// Each row carries its own id, so the order of the rows is free. The check below counts rows only:
// with a repeated id another state would keep an empty entry, and the tick would refuse every
// event that leads to it.
constexpr StateRow kStates[] = {
    {sm_state::Init, "Init", nullptr, nullptr},
    {sm_state::Sleep, "Sleep", &StateMachineOwner::sleep_state_entry, &StateMachineOwner::sleep_state_exit},
    {sm_state::Idle, "Idle", nullptr, nullptr},
    {sm_state::KeaAdvertising, "Kea Advertising", &StateMachineOwner::kea_advertising_state_entry,
     &StateMachineOwner::kea_advertising_state_exit},
    {sm_state::ProvAdvertising, "Prov Advertising", &StateMachineOwner::prov_advertising_state_entry,
     &StateMachineOwner::prov_advertising_state_exit},
    {sm_state::ProvDhKey, "Prov Advertising", &StateMachineOwner::provision_dhkey_state_entry,
     &StateMachineOwner::provision_dhkey_state_exit},
    {sm_state::ProvisionKNA, "ProvisionKNA", &StateMachineOwner::provision_data_state_entry,
     &StateMachineOwner::provision_data_state_exit},
    {sm_state::ProvisionSuccess, "ProvisionSuccess", &StateMachineOwner::provision_success_state_entry,
     &StateMachineOwner::provision_success_state_exit},
    {sm_state::ValidatingKED, "ValidatingKED", &StateMachineOwner::validating_ked_state_entry, nullptr},
    {sm_state::GlobalSign, "GlobalSign", &StateMachineOwner::global_sign_state_entry, nullptr},
    {sm_state::ConnectedKNA, "ConnectedKNA", &StateMachineOwner::connected_kna_state_entry, nullptr},
    {sm_state::AwaitConfirmation, "AwaitConfirmation", nullptr, nullptr},
    {sm_state::PreConKEA, "PreConKEA", &StateMachineOwner::precon_kea_state_handler,
     &StateMachineOwner::precon_kea_state_handler},
    {sm_state::NonceKEA, "NonceKEA", &StateMachineOwner::nonce_kea_state_entry, nullptr},
};
static_assert(std::size(kStates) == sm_state::count);

// The slot is both the rank of a transition and its key: lower slots are tried first, and a second
// row with the same state and slot would replace the first. All four fields are integers, so the
// compiler is no help when columns are swapped.
struct TransitionRow {
  int32_t state;
  int32_t slot;
  int32_t event;
  int32_t next;
};

using namespace sm_event;
using namespace sm_state;

// Per state in slot order.
constexpr TransitionRow kTransitions[] = {
    {Init, 0, eRotateAdvertismentPayload, KeaAdvertising},
    {Init, 1, ClaspOpen, Sleep},

    {Sleep, 0, ClaspCloseEnrl, KeaAdvertising},
    {Sleep, 1, eFadeAdvTimeout, Sleep},

    {KeaAdvertising, 0, eTransportConnected, PreConKEA},
    {KeaAdvertising, 1, ClaspOpen, Sleep},
    {KeaAdvertising, 2, Disconnect, KeaAdvertising},
    {KeaAdvertising, 3, eStartProvisioning, ProvAdvertising},
    {KeaAdvertising, 4, eRotateAdvertismentPayload, KeaAdvertising},
    {KeaAdvertising, 5, KSPVersionRequest, KeaAdvertising},

    {ProvAdvertising, 0, ProvDHKey, ProvDhKey},
    {ProvAdvertising, 1, eProvAdvertisementTimeout, KeaAdvertising},
    {ProvAdvertising, 2, ClaspOpen, Sleep},
    {ProvAdvertising, 3, Disconnect, ProvAdvertising},
    {ProvAdvertising, 4, eTransportConnected, ProvAdvertising},
    {ProvAdvertising, 5, KSPVersionRequest, ProvAdvertising},
    {ProvAdvertising, 6, KNAProvError, KeaAdvertising},

    {ProvDhKey, 0, ProvDhHash1, ProvDhKey},
    {ProvDhKey, 1, ProvDhHash2, ProvDhKey},
    {ProvDhKey, 2, KNAProvError, KeaAdvertising},
    {ProvDhKey, 3, ProvDataReq, ProvisionKNA},
    {ProvDhKey, 4, ClaspOpen, Sleep},
    {ProvDhKey, 5, eProvAgreementTimeout, KeaAdvertising},
    {ProvDhKey, 6, Disconnect, ProvAdvertising},
    {ProvDhKey, 7, KSPVersionRequest, ProvDhKey},

    {ProvisionKNA, 0, SuccKNAProv, ProvisionSuccess},
    {ProvisionKNA, 1, KNAProvError, KeaAdvertising},
    {ProvisionKNA, 2, KSPVersionRequest, ProvisionKNA},

    {ProvisionSuccess, 0, ClaspOpen, Sleep},
    {ProvisionSuccess, 1, Disconnect, KeaAdvertising},
    {ProvisionSuccess, 2, eGenerateNonce, NonceKEA},
    {ProvisionSuccess, 3, KSPVersionRequest, ProvisionSuccess},

    {ValidatingKED, 0, ValKNA, ConnectedKNA},
    {ValidatingKED, 1, KEDValErr, KeaAdvertising},
    {ValidatingKED, 2, ClaspOpen, Sleep},
    {ValidatingKED, 3, Disconnect, KeaAdvertising},
    {ValidatingKED, 4, KSPVersionRequest, ValidatingKED},

    {GlobalSign, 0, FinishSign, KeaAdvertising},
    {GlobalSign, 1, Disconnect, KeaAdvertising},
    {GlobalSign, 2, ClaspOpen, Sleep},
    {GlobalSign, 3, KSPVersionRequest, GlobalSign},

    {ConnectedKNA, 0, BLEPacketRx, ConnectedKNA},
    {ConnectedKNA, 1, Disconnect, KeaAdvertising},
    {ConnectedKNA, 2, ClaspOpen, Sleep},
    {ConnectedKNA, 3, StartLocalSign, ConnectedKNA},
    {ConnectedKNA, 4, GenLocalSig, ConnectedKNA},
    {ConnectedKNA, 5, SymKeyGen, ConnectedKNA},
    {ConnectedKNA, 6, GenGlobalSigKeyPair, ConnectedKNA},
    {ConnectedKNA, 7, PRGRequest, ConnectedKNA},
    {ConnectedKNA, 8, eStartProvisioning, ConnectedKNA},
    {ConnectedKNA, 9, RevokeKea, ConnectedKNA},
    {ConnectedKNA, 10, GetNumKeas, ConnectedKNA},
    {ConnectedKNA, 11, GetKEADetails, ConnectedKNA},
    {ConnectedKNA, 12, eCreateGenericKey, ConnectedKNA},
    {ConnectedKNA, 13, eSymKeyRetrieveReq, ConnectedKNA},
    {ConnectedKNA, 14, eAwaitComfirmation, AwaitConfirmation},
    {ConnectedKNA, 15, KSPVersionRequest, ConnectedKNA},
    {ConnectedKNA, 16, eCdfRegister, ConnectedKNA},
    {ConnectedKNA, 17, eCdfUnregister, ConnectedKNA},
    {ConnectedKNA, 18, eCdfAuthenticate, ConnectedKNA},
    {ConnectedKNA, 19, eSymKeyDelete, ConnectedKNA},

    {AwaitConfirmation, 0, eConfirmationReceivedKEA, ConnectedKNA},
    {AwaitConfirmation, 1, KSPVersionRequest, AwaitConfirmation},

    {PreConKEA, 0, eGenerateNonce, NonceKEA},
    {PreConKEA, 1, Disconnect, KeaAdvertising},
    {PreConKEA, 2, ClaspOpen, Sleep},
    {PreConKEA, 3, KSPVersionRequest, PreConKEA},

    {NonceKEA, 0, StartKEDVal, ValidatingKED},
    {NonceKEA, 1, StartGlobalSign, GlobalSign},
    {NonceKEA, 2, Disconnect, KeaAdvertising},
    {NonceKEA, 3, ClaspOpen, Sleep},
    {NonceKEA, 4, KSPVersionRequest, NonceKEA},
};

// The position is the event number: index 3 must be "Disconnect" because event 3 is logged with
// it. The check after the table catches a missing name but not two swapped ones, so a new event
// needs its name at the matching index.
constexpr const char* kEventNames[] = {
    "NullEvent",
    "ClaspCloseUnen",
    "ClaspCloseEnrl",
    "Disconnect",
    "StartKEDProv",
    "KSPVersionRequest",
    "StartKEDVal",
    "StartGlobalSign",
    "KNAProvError",
    "SuccKNAProv",
    "FinishSign",
    "ValKNA",
    "KEDValErr",
    "InitDone",
    "ClaspOpen",
    "BLEPacketRx",
    "ProvDHKey",
    "ProvDataReq",
    "PRGRequest",
    "SymKeyGen",
    "Authen_Req",
    "GenLocalSig",
    "StartLocalSign",
    "GenGlobalSigKeyPair",
    "RevokeKea",
    "ProvDhHash1",
    "ProvDhHash2",
    "eStartProvisioning",
    "eProvAdvertisementTimeout",
    "eRotateAdvertismentPayload",
    "eProvAgreementTimeout",
    "GetNumKeas",
    "GetKEADetails",
    "eCreateGenericKey",
    "eSymKeyRetrieveReq",
    "eSymKeyDelete",
    "eAwaitComfirmation",
    "eConfirmationReceivedKEA",
    "eFadeAdvTimeout",
    "eGenerateNonce",
    "eTransportConnected",
    "eCdfRegister",
    "eCdfUnregister",
    "eCdfAuthenticate",
};
static_assert(std::size(kEventNames) == sm_event::count);

// A named object, because state_name and event_name return references and a temporary would be
// gone before the caller reads it.
const std::string kUnknownName = "unknown";

bool valid_state(int32_t id) { return id >= 0 && id < sm_state::count; }

// Removes the handled event even when a handler throws, so that one bad event cannot wedge the
// queue by being handled again on every later tick.
class PopOnExit {
 public:
  // Keeps the pointer only to hand it back, so the owner can tell whether its oldest event is
  // still the handled one.
  PopOnExit(StateMachineOwner* owner, const SMEvent* event) : owner_(owner), event_(event) {}
  // Runs during stack unwinding too. Destructors are noexcept by default, so an exception leaving
  // pop_event here would end the program.
  ~PopOnExit() { owner_->pop_event(event_); }
  // A copy would ask the owner to pop the same event twice.
  PopOnExit(const PopOnExit&) = delete;
  PopOnExit& operator=(const PopOnExit&) = delete;

 private:
  StateMachineOwner* owner_;
  const SMEvent* event_;
};

}  // namespace

// The owner is not owned and must outlive the machine, since every bound handler keeps its
// pointer. It is checked before init_states copies it into them.
StateMachine::StateMachine(StateMachineOwner* owner_band) : owner(owner_band) {
  if (owner == nullptr) throw std::invalid_argument("state machine needs an owner band");
  init_states();
  init_transitions();
  init_event_names();
  // Stored directly, so no entry handler runs for the first state.
  current.store(sm_state::Init, std::memory_order_release);
}

void StateMachine::init_states() {
  for (const StateRow& row : kStates) {
    auto bind = [this](Handler h) -> StateHandler {
      // An empty std::function would not do: the tick and has_transition read an empty entry as
      // "cannot be entered". AwaitConfirmation has no entry handler, so eAwaitComfirmation would
      // then be refused in ConnectedKNA.
      if (h == nullptr) return [](const SMEvent*) {};
      StateMachineOwner* band = owner;
      return [band, h](const SMEvent* event) { (band->*h)(event); };
    };
    set_state(row.id, bind(row.entry), bind(row.exit), row.name);
  }
}

void StateMachine::init_transitions() {
  // The argument order differs from the row's: add_transition takes the slot last.
  for (const TransitionRow& row : kTransitions) add_transition(row.state, row.event, row.next, row.slot);
}

void StateMachine::init_event_names() {
  for (int32_t id = 0; id < sm_event::count; ++id) set_event_name(id, kEventNames[id]);
}

// Replaces the handlers and the name but leaves the state's transitions and their count as they
// are. An empty entry passed here makes the tick refuse events that lead to the state.
void StateMachine::set_state(int32_t id, StateHandler entry, StateHandler exit, std::string name) {
  if (!valid_state(id)) throw std::out_of_range("no such state");
  StateRecord& record = states[static_cast<std::size_t>(id)];
  record.id = id;
  record.entry = std::move(entry);
  record.exit = std::move(exit);
  record.name = std::move(name);
}

void StateMachine::add_transition(int32_t state, int32_t event, int32_t next, int32_t slot) {
  // Checked before anything is written, so a rejected transition leaves the table as it was.
  if (slot < 0 || slot >= MAX_STATE_EVENTS)
    throw std::out_of_range("too many transitions, increase MAX_STATE_EVENTS");
  if (!valid_state(state) || !valid_state(next)) throw std::out_of_range("no such state");
  StateRecord& record = states[static_cast<std::size_t>(state)];
  record.transitions[slot] = StateTransition{event, next};
  // An upper bound for the search, not a number of transitions: filling only slot 4 gives 5, and
  // next_state steps over the empty slots 0 to 3.
  if (record.count < slot + 1) record.count = slot + 1;
}

void StateMachine::set_event_name(int32_t id, std::string name) {
  if (id < 0 || id >= sm_event::count) throw std::out_of_range("no such event");
  event_names[static_cast<std::size_t>(id)] = std::move(name);
}

// Changes the state without running any handler. Called from an entry handler the new value stays,
// but from an exit handler it is overwritten, because the tick stores its own target right after
// the exit.
void StateMachine::set_current_state(int32_t id) {
  if (!valid_state(id)) throw std::out_of_range("no such state");
  current.store(id, std::memory_order_release);
}

// Reads the current state once, so that a change on another thread cannot mix two states in one
// search. In ProvAdvertising, Disconnect passes slots 0 to 2, matches slot 3 and gives
// ProvAdvertising again, which counts as a real target, unlike -1.
int32_t StateMachine::next_state(int32_t event) const {
  const int32_t now = current_state();
  if (!valid_state(now)) return -1;
  const StateRecord& record = states[static_cast<std::size_t>(now)];
  for (int32_t slot = 0; slot < record.count; ++slot) {
    // Uses find because slots may have gaps, and operator[] would insert entries and cannot be
    // used in a const method.
    auto it = record.transitions.find(slot);
    if (it != record.transitions.end() && it->second.event == event) return it->second.next;
  }
  return -1;
}

// Applies the same test as the tick, but the answer is a snapshot: the state may have changed by
// the time a queued event is handled.
bool StateMachine::has_transition(int32_t event) const {
  const int32_t next = next_state(event);
  return next != -1 && static_cast<bool>(states[static_cast<std::size_t>(next)].entry);
}

const std::string& StateMachine::state_name(int32_t id) const {
  return valid_state(id) ? states[static_cast<std::size_t>(id)].name : kUnknownName;
}

const std::string& StateMachine::event_name(int32_t id) const {
  return id >= 0 && id < sm_event::count ? event_names[static_cast<std::size_t>(id)] : kUnknownName;
}

// Adds no separator after the band's name, which is why the texts passed in begin with a colon.
void StateMachine::log(const std::string& text) { owner->state_machine_log(owner->name() + text); }

// Returns only once the queue is empty, so a handler that queues a new event every time keeps it
// running. It must not be called from a handler or on two threads at once: the event in hand is
// still at the front of the queue and would be handled again.
void StateMachine::StateMachine_Tick() {
  log(": the current state is " + state_name(current_state()));
  for (;;) {
    SMEvent* event = owner->front_event();
    if (event == nullptr) {
      log(": state machine queue was empty or de-queued event was NULL\n");
      return;
    }
    // Lives until the end of this round, so the event stays queued while the handlers or
    // event_refused read it.
    PopOnExit pop(owner, event);
    log(": pulled event " + event_name(event->id) + " with event ID " + std::to_string(event->id));

    const int32_t next = next_state(event->id);
    if (next != -1 && states[static_cast<std::size_t>(next)].entry) {
      log(": the next state is " + states[static_cast<std::size_t>(next)].name);
      const int32_t now = current_state();
      const StateRecord& leaving = states[static_cast<std::size_t>(now)];
      // A transition to the same state skips the exit but still runs the entry: each BLEPacketRx
      // in ConnectedKNA calls the entry handler again without leaving the state.
      if (next != now && leaving.exit) leaving.exit(event);
      // Stored between the two handlers: the exit sees the old state in current_state(), the entry
      // the new one. If the exit throws, the state is unchanged; if the entry throws, the band is
      // already in the new state.
      current.store(next, std::memory_order_release);
      states[static_cast<std::size_t>(next)].entry(event);
    } else {
      log(": there is no valid state transition\n");
      owner->event_refused(event);
    }
  }
}
