/*
 * Tests a table-driven state machine by posting events to a recording fake and ticking the
 * machine, then comparing the resulting state, the handler calls, the log lines and what is left
 * in the queue. One table of expected transitions and one of handler labels serve both the
 * slot-by-slot check and the exhaustive run over state and event pairs, while scripted walks spell
 * out their own expected calls. Further tests cover events queued by handlers, throwing handlers,
 * slot and state bounds, and the event payload buffer. Tests build their own band and machine, so
 * no state carries over between them.
 */
#include "state_machine.h"

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "recording_band.h"

namespace {

using namespace sm_event;
using namespace sm_state;
using Calls = std::vector<std::string>;

// The protocol table as the band must implement it, per state in slot order.
const std::map<int32_t, std::vector<std::pair<int32_t, int32_t>>> kExpectedTable = {
    {Init, {{eRotateAdvertismentPayload, 3}, {ClaspOpen, 1}}},
    {Sleep, {{ClaspCloseEnrl, 3}, {eFadeAdvTimeout, 1}}},
    {KeaAdvertising,
     {{eTransportConnected, 12}, {ClaspOpen, 1}, {Disconnect, 3}, {eStartProvisioning, 4},
      {eRotateAdvertismentPayload, 3}, {KSPVersionRequest, 3}}},
    {ProvAdvertising,
     {{ProvDHKey, 5}, {eProvAdvertisementTimeout, 3}, {ClaspOpen, 1}, {Disconnect, 4},
      {eTransportConnected, 4}, {KSPVersionRequest, 4}, {KNAProvError, 3}}},
    {ProvDhKey,
     {{ProvDhHash1, 5}, {ProvDhHash2, 5}, {KNAProvError, 3}, {ProvDataReq, 6}, {ClaspOpen, 1},
      {eProvAgreementTimeout, 3}, {Disconnect, 4}, {KSPVersionRequest, 5}}},
    {ProvisionKNA, {{SuccKNAProv, 7}, {KNAProvError, 3}, {KSPVersionRequest, 6}}},
    {ProvisionSuccess, {{ClaspOpen, 1}, {Disconnect, 3}, {eGenerateNonce, 13}, {KSPVersionRequest, 7}}},
    {ValidatingKED, {{ValKNA, 10}, {KEDValErr, 3}, {ClaspOpen, 1}, {Disconnect, 3}, {KSPVersionRequest, 8}}},
    {GlobalSign, {{FinishSign, 3}, {Disconnect, 3}, {ClaspOpen, 1}, {KSPVersionRequest, 9}}},
    {ConnectedKNA,
     {{BLEPacketRx, 10}, {Disconnect, 3}, {ClaspOpen, 1}, {StartLocalSign, 10}, {GenLocalSig, 10},
      {SymKeyGen, 10}, {GenGlobalSigKeyPair, 10}, {PRGRequest, 10}, {eStartProvisioning, 10},
      {RevokeKea, 10}, {GetNumKeas, 10}, {GetKEADetails, 10}, {eCreateGenericKey, 10},
      {eSymKeyRetrieveReq, 10}, {eAwaitComfirmation, 11}, {KSPVersionRequest, 10}, {eCdfRegister, 10},
      {eCdfUnregister, 10}, {eCdfAuthenticate, 10}, {eSymKeyDelete, 10}}},
    {AwaitConfirmation, {{eConfirmationReceivedKEA, 10}, {KSPVersionRequest, 11}}},
    {PreConKEA, {{eGenerateNonce, 13}, {Disconnect, 3}, {ClaspOpen, 1}, {KSPVersionRequest, 12}}},
    {NonceKEA, {{StartKEDVal, 8}, {StartGlobalSign, 9}, {Disconnect, 3}, {ClaspOpen, 1}, {KSPVersionRequest, 13}}},
};

// Expected display name and handler labels for one state. The labels are the text the recording
// band logs, without the event number that call() appends.
struct Handlers {
  const char* name;
  const char* entry;  // "" = none
  const char* exit;
};
// Indexed by state number, so rows must stay in the order of the state constants. States 4 and 5
// share the display name "Prov Advertising", so a name does not identify a state. PreConKEA has
// the same label for entry and exit, so a recorded "precon 5" alone does not tell which of the two
// ran.
const Handlers kHandlers[sm_state::count] = {
    {"Init", "", ""},
    {"Sleep", "entry Sleep", "exit Sleep"},
    {"Idle", "", ""},
    {"Kea Advertising", "entry KeaAdv", "exit KeaAdv"},
    {"Prov Advertising", "entry ProvAdv", "exit ProvAdv"},
    {"Prov Advertising", "entry DhKey", "exit DhKey"},
    {"ProvisionKNA", "entry ProvData", "exit ProvData"},
    {"ProvisionSuccess", "entry ProvSuccess", "exit ProvSuccess"},
    {"ValidatingKED", "entry Validating", ""},
    {"GlobalSign", "entry GlobalSign", ""},
    {"ConnectedKNA", "entry Connected", ""},
    {"AwaitConfirmation", "", ""},
    {"PreConKEA", "precon", "precon"},
    {"NonceKEA", "entry Nonce", ""},
};

// Builds the text of one recorded call, for example "entry Sleep" with event 14 gives "entry Sleep
// 14".
std::string call(const char* handler, int32_t event) { return std::string(handler) + " " + std::to_string(event); }

TEST(StateMachine, NamesAndNumbers) {
  RecordingBand band;
  StateMachine sm(&band);
  EXPECT_EQ(sm.current_state(), Init);
  for (int32_t s = 0; s < sm_state::count; ++s) {
    EXPECT_EQ(sm.state(s).id, s);
    EXPECT_EQ(sm.state_name(s), kHandlers[s].name) << s;
  }
  // The position in this array is the event id: "ClaspOpen" is entry 14. Inserting a name in the
  // middle shifts the expected id of those after it.
  const char* names[] = {
      "NullEvent", "ClaspCloseUnen", "ClaspCloseEnrl", "Disconnect", "StartKEDProv", "KSPVersionRequest",
      "StartKEDVal", "StartGlobalSign", "KNAProvError", "SuccKNAProv", "FinishSign", "ValKNA", "KEDValErr",
      "InitDone", "ClaspOpen", "BLEPacketRx", "ProvDHKey", "ProvDataReq", "PRGRequest", "SymKeyGen",
      "Authen_Req", "GenLocalSig", "StartLocalSign", "GenGlobalSigKeyPair", "RevokeKea", "ProvDhHash1",
      "ProvDhHash2", "eStartProvisioning", "eProvAdvertisementTimeout", "eRotateAdvertismentPayload",
      "eProvAgreementTimeout", "GetNumKeas", "GetKEADetails", "eCreateGenericKey", "eSymKeyRetrieveReq",
      "eSymKeyDelete", "eAwaitComfirmation", "eConfirmationReceivedKEA", "eFadeAdvTimeout", "eGenerateNonce",
      "eTransportConnected", "eCdfRegister", "eCdfUnregister", "eCdfAuthenticate"};
  // Stops the build when an event is added without a name here, which would otherwise let the loop
  // below read past the array.
  static_assert(std::size(names) == sm_event::count);
  for (int32_t e = 0; e < sm_event::count; ++e) EXPECT_EQ(sm.event_name(e), names[e]) << e;
  // With 44 events, 44 is the first id past the end; 14 plays the same part for the states.
  EXPECT_EQ(sm.event_name(44), "unknown");
  EXPECT_EQ(sm.event_name(-1), "unknown");
  EXPECT_EQ(sm.state_name(14), "unknown");
}

TEST(StateMachine, TransitionSlotsMatchProtocolTable) {
  RecordingBand band;
  StateMachine sm(&band);
  for (int32_t s = 0; s < sm_state::count; ++s) {
    auto it = kExpectedTable.find(s);
    // Idle has no row in the table, so it is compared with an empty list and must have no
    // transitions at all.
    const auto expected = it == kExpectedTable.end() ? std::vector<std::pair<int32_t, int32_t>>{} : it->second;
    const StateRecord& record = sm.state(s);
    // These must be ASSERT, not EXPECT: the slot loop indexes expected without a bounds check, and
    // a larger count would read past its end.
    ASSERT_EQ(record.count, static_cast<int32_t>(expected.size())) << "state " << s;
    ASSERT_EQ(record.transitions.size(), expected.size()) << "state " << s;
    for (int32_t slot = 0; slot < record.count; ++slot) {
      EXPECT_EQ(record.transitions.at(slot).event, expected[slot].first) << "state " << s << " slot " << slot;
      EXPECT_EQ(record.transitions.at(slot).next, expected[slot].second) << "state " << s << " slot " << slot;
    }
  }
  EXPECT_EQ(sm.state(ConnectedKNA).count, 20);  // the busiest state stays within MAX_STATE_EVENTS
}

// Every (state, event) pair, including numbers outside 0 to 43: a pair in the table moves to its
// target, running the exit of the state left (only when it is left) and the entry of the state
// entered; any other pair is logged, dropped, and changes nothing.
TEST(StateMachine, EveryStateEventPairThroughTick) {
  // Each pair gets a fresh band and machine, so an earlier pair cannot leave behind a state, a
  // queued event or a recorded call.
  for (int32_t s = 0; s < sm_state::count; ++s) {
    std::map<int32_t, int32_t> row;
    // Inserting into a map keeps the first entry for a repeated key, which agrees with the rule
    // that the lower slot wins.
    if (auto it = kExpectedTable.find(s); it != kExpectedTable.end()) row.insert(it->second.begin(), it->second.end());
    // Runs from -1 to 44, one id beyond each end of the valid range.
    for (int32_t e = -1; e <= sm_event::count; ++e) {
      SCOPED_TRACE("state " + std::to_string(s) + " event " + std::to_string(e));
      RecordingBand band;
      StateMachine sm(&band);
      // Placing the machine in a state runs no handler; the exact call comparisons below would
      // fail if it did.
      sm.set_current_state(s);
      band.post(e);
      auto hit = row.find(e);
      // Both queries depend on the current state, so they have to come before the tick that may
      // change it.
      EXPECT_EQ(sm.has_transition(e), hit != row.end());
      EXPECT_EQ(sm.next_state(e), hit == row.end() ? -1 : hit->second);
      sm.StateMachine_Tick();
      EXPECT_EQ(band.queued(), 0u);
      if (hit == row.end()) {
        EXPECT_EQ(sm.current_state(), s);
        EXPECT_TRUE(band.calls.empty());
        // Guards the index below: with fewer than two lines, size() - 2 would wrap round to a huge
        // unsigned number.
        ASSERT_GE(band.log.size(), 2u);
        // The rejection is the last line but one, because the tick ends by logging that the queue
        // is empty.
        EXPECT_EQ(band.log[band.log.size() - 2], "band1: there is no valid state transition\n");
        continue;
      }
      const int32_t n = hit->second;
      Calls expected;
      // A transition back to the same state skips the exit but still runs the entry. In state 3,
      // event 29 gives just "entry KeaAdv 29", while event 14 gives "exit KeaAdv 14" and then
      // "entry Sleep 14". Dereferencing the label tests its first character, so an empty label
      // adds no call.
      if (n != s && *kHandlers[s].exit) expected.push_back(call(kHandlers[s].exit, e));
      if (*kHandlers[n].entry) expected.push_back(call(kHandlers[n].entry, e));
      EXPECT_EQ(sm.current_state(), n);
      EXPECT_EQ(band.calls, expected);
    }
  }
}

TEST(StateMachine, TickLogLines) {
  RecordingBand band;
  StateMachine sm(&band);
  band.post(eRotateAdvertismentPayload);
  band.post(NullEvent);
  sm.StateMachine_Tick();
  // The current state is logged once per tick, not once per event. Event id 0 is pulled and
  // rejected like any other event without a transition; it does not stand for an empty queue. The
  // comparison is exact, including the newline that ends some lines and not others.
  EXPECT_EQ(band.log, (std::vector<std::string>{
                          "band1: the current state is Init",
                          "band1: pulled event eRotateAdvertismentPayload with event ID 29",
                          "band1: the next state is Kea Advertising",
                          "band1: pulled event NullEvent with event ID 0",
                          "band1: there is no valid state transition\n",
                          "band1: state machine queue was empty or de-queued event was NULL\n",
                      }));
  band.log.clear();
  sm.StateMachine_Tick();  // empty queue
  EXPECT_EQ(band.log, (std::vector<std::string>{
                          "band1: the current state is Kea Advertising",
                          "band1: state machine queue was empty or de-queued event was NULL\n",
                      }));
}

// One event of a walk, with the state expected after it and the exact calls it must cause, in
// order.
struct Step {
  int32_t event;
  int32_t state;
  Calls calls;
};
// A named sequence of steps. The start state is set directly, so its entry handler is not among
// the expected calls.
struct Walk {
  const char* name;
  int32_t start;
  std::vector<Step> steps;
};

// An empty call list has two meanings here. In Sleep, eStartProvisioning is dropped because it has
// no transition. In ConnectedKNA, eAwaitComfirmation does move the machine, but neither the state
// left nor the one entered has a handler for it. The state column tells the two apart.
const Walk kWalks[] = {
    {"new band starts advertising", Init, {{eRotateAdvertismentPayload, KeaAdvertising, {"entry KeaAdv 29"}}}},
    {"clasp, unclasp and fade",
     KeaAdvertising,
     {
         {eRotateAdvertismentPayload, KeaAdvertising, {"entry KeaAdv 29"}},
         {ClaspOpen, Sleep, {"exit KeaAdv 14", "entry Sleep 14"}},
         {eFadeAdvTimeout, Sleep, {"entry Sleep 38"}},
         {KSPVersionRequest, Sleep, {}},
         {eStartProvisioning, Sleep, {}},
         {ClaspCloseEnrl, KeaAdvertising, {"exit Sleep 2", "entry KeaAdv 2"}},
     }},
    {"unclasped before the first tick", Init, {{ClaspOpen, Sleep, {"entry Sleep 14"}}, {ClaspCloseEnrl, 3, {"exit Sleep 2", "entry KeaAdv 2"}}}},
    {"validation and a guarded key",
     KeaAdvertising,
     {
         {eTransportConnected, PreConKEA, {"exit KeaAdv 40", "precon 40"}},
         {KSPVersionRequest, PreConKEA, {"precon 5"}},
         {eGenerateNonce, NonceKEA, {"precon 39", "entry Nonce 39"}},
         {KSPVersionRequest, NonceKEA, {"entry Nonce 5"}},
         {StartKEDVal, ValidatingKED, {"entry Validating 6"}},
         {ValKNA, ConnectedKNA, {"entry Connected 11"}},
         {SymKeyGen, ConnectedKNA, {"entry Connected 19"}},
         {eAwaitComfirmation, AwaitConfirmation, {}},
         {GetNumKeas, AwaitConfirmation, {}},
         {KSPVersionRequest, AwaitConfirmation, {}},
         {eConfirmationReceivedKEA, ConnectedKNA, {"entry Connected 37"}},
         {Disconnect, KeaAdvertising, {"entry KeaAdv 3"}},
     }},
    {"global sign",
     PreConKEA,
     {
         {eGenerateNonce, NonceKEA, {"precon 39", "entry Nonce 39"}},
         {StartGlobalSign, GlobalSign, {"entry GlobalSign 7"}},
         {KSPVersionRequest, GlobalSign, {"entry GlobalSign 5"}},
         {FinishSign, KeaAdvertising, {"entry KeaAdv 10"}},
     }},
    {"provisioning to success and a first nonce",
     KeaAdvertising,
     {
         {eStartProvisioning, ProvAdvertising, {"exit KeaAdv 27", "entry ProvAdv 27"}},
         {eTransportConnected, ProvAdvertising, {"entry ProvAdv 40"}},
         {KSPVersionRequest, ProvAdvertising, {"entry ProvAdv 5"}},
         {ProvDHKey, ProvDhKey, {"exit ProvAdv 16", "entry DhKey 16"}},
         {ProvDhHash1, ProvDhKey, {"entry DhKey 25"}},
         {ProvDhHash2, ProvDhKey, {"entry DhKey 26"}},
         {ProvDataReq, ProvisionKNA, {"exit DhKey 17", "entry ProvData 17"}},
         {SuccKNAProv, ProvisionSuccess, {"exit ProvData 9", "entry ProvSuccess 9"}},
         {KSPVersionRequest, ProvisionSuccess, {"entry ProvSuccess 5"}},
         {eGenerateNonce, NonceKEA, {"exit ProvSuccess 39", "entry Nonce 39"}},
     }},
    {"provisioning interrupted",
     ProvAdvertising,
     {
         {Disconnect, ProvAdvertising, {"entry ProvAdv 3"}},
         {ProvDHKey, ProvDhKey, {"exit ProvAdv 16", "entry DhKey 16"}},
         {Disconnect, ProvAdvertising, {"exit DhKey 3", "entry ProvAdv 3"}},
         {ProvDHKey, ProvDhKey, {"exit ProvAdv 16", "entry DhKey 16"}},
         {eProvAgreementTimeout, KeaAdvertising, {"exit DhKey 30", "entry KeaAdv 30"}},
         {eStartProvisioning, ProvAdvertising, {"exit KeaAdv 27", "entry ProvAdv 27"}},
         {eProvAdvertisementTimeout, KeaAdvertising, {"exit ProvAdv 28", "entry KeaAdv 28"}},
     }},
    {"provisioning refused", ProvisionKNA, {{KNAProvError, KeaAdvertising, {"exit ProvData 8", "entry KeaAdv 8"}}}},
};

// Each walk twice: one tick per event, then all events queued before one tick. The second form
// must give the same calls in the same order.
TEST(StateMachine, ProtocolWalks) {
  for (const Walk& walk : kWalks) {
    SCOPED_TRACE(walk.name);
    RecordingBand band;
    StateMachine sm(&band);
    sm.set_current_state(walk.start);
    // Collects the expected calls, not the recorded ones, so the batch run is checked against the
    // script itself.
    Calls all;
    for (const Step& step : walk.steps) {
      // Cleared before each step so that the comparison sees the calls of this event alone.
      band.calls.clear();
      band.post(step.event);
      sm.StateMachine_Tick();
      EXPECT_EQ(sm.current_state(), step.state) << "after event " << step.event;
      EXPECT_EQ(band.calls, step.calls) << "after event " << step.event;
      all.insert(all.end(), step.calls.begin(), step.calls.end());
    }

    RecordingBand batch_band;
    StateMachine batch(&batch_band);
    batch.set_current_state(walk.start);
    for (const Step& step : walk.steps) batch_band.post(step.event);
    // A single tick must drain the whole queue, applying each event to the state left by the one
    // before.
    batch.StateMachine_Tick();
    EXPECT_EQ(batch.current_state(), walk.steps.back().state);
    EXPECT_EQ(batch_band.calls, all);
    EXPECT_EQ(batch_band.queued(), 0u);
  }
}

TEST(StateMachine, HandlersSeeTheEventPayload) {
  RecordingBand band;
  StateMachine sm(&band);
  sm.set_current_state(ConnectedKNA);
  std::vector<std::pair<int32_t, int>> seen;  // (id, first payload byte) for Disconnect
  // Runs on each recorded handler call. A payload length other than 1 is stored as -1, so a
  // missing payload cannot pass for a byte value.
  band.on_call = [&](const std::string&, const SMEvent* e) {
    seen.emplace_back(e->id, e->length == 1 ? e->payload[0] : -1);
  };
  band.post(Disconnect, 1, true);
  sm.StateMachine_Tick();
  // ConnectedKNA has no exit handler, so the entry of KeaAdvertising is the one call expected. The
  // assertion also protects the access to seen[0].
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], (std::pair<int32_t, int>{Disconnect, 1}));
}

// A handler that queues an event (as the DH-key state does when the band ends the connection)
// has it handled within the same tick.
TEST(StateMachine, EventsQueuedByHandlersRunInTheSameTick) {
  RecordingBand band;
  StateMachine sm(&band);
  sm.set_current_state(ProvAdvertising);
  // Traced: event 16 enters ProvDhKey, whose entry posts Disconnect; that leads back to
  // ProvAdvertising, whose entry posts event 28, which ends in KeaAdvertising. Matching on the
  // label with its event number makes each post happen once; a looser match could keep refilling
  // the queue so that the tick never ended.
  band.on_call = [&](const std::string& c, const SMEvent*) {
    if (c == "entry DhKey 16") band.post(Disconnect, 1, true);
    if (c == "entry ProvAdv 3") band.post(eProvAdvertisementTimeout);
  };
  band.post(ProvDHKey);
  sm.StateMachine_Tick();
  EXPECT_EQ(sm.current_state(), KeaAdvertising);
  EXPECT_EQ(band.calls, (Calls{"exit ProvAdv 16", "entry DhKey 16", "exit DhKey 3", "entry ProvAdv 3",
                               "exit ProvAdv 28", "entry KeaAdv 28"}));
  EXPECT_EQ(band.queued(), 0u);
}

// A throwing handler must not leave its event at the head of the queue to be handled again and
// again; the exception still reaches the caller.
TEST(StateMachine, ThrowingHandlerStillConsumesItsEvent) {
  RecordingBand band;
  StateMachine sm(&band);
  sm.set_current_state(KeaAdvertising);
  band.on_call = [](const std::string& c, const SMEvent*) {
    if (c == "entry Sleep 14") throw std::runtime_error("handler failed");
  };
  band.post(ClaspOpen);
  band.post(ClaspCloseEnrl);
  EXPECT_THROW(sm.StateMachine_Tick(), std::runtime_error);
  // The move to Sleep stands even though its entry handler threw.
  EXPECT_EQ(sm.current_state(), Sleep);
  // ClaspOpen has been consumed, and ClaspCloseEnrl still waits for the next tick.
  EXPECT_EQ(band.queued(), 1u);
  // The throwing callback is still installed, but this tick records "exit Sleep 2" and "entry
  // KeaAdv 2", which it does not match.
  sm.StateMachine_Tick();
  EXPECT_EQ(sm.current_state(), KeaAdvertising);
  EXPECT_EQ(band.queued(), 0u);
}

TEST(StateMachine, AddTransitionSlotLimit) {
  RecordingBand band;
  StateMachine sm(&band);
  // Slot 20 is the last one allowed. Filling it alone makes the count 21, and the lookup must
  // still find it past the unused slots before it.
  sm.add_transition(Idle, InitDone, Idle, 20);
  EXPECT_EQ(sm.state(Idle).count, MAX_STATE_EVENTS);
  EXPECT_EQ(sm.next_state(InitDone), -1);  // current is still Init
  sm.set_current_state(Idle);
  EXPECT_EQ(sm.next_state(InitDone), Idle);

  // Covers the first slot past the limit, one further, and a negative slot, all with the same
  // exception and message.
  for (int32_t slot : {21, 22, -1}) {
    try {
      sm.add_transition(Idle, Authen_Req, Idle, slot);
      // Reached only when the call above did not throw.
      ADD_FAILURE() << "slot " << slot << " accepted";
    } catch (const std::out_of_range& e) {
      EXPECT_STREQ(e.what(), "too many transitions, increase MAX_STATE_EVENTS");
    }
  }
  // A refused call must leave the record as it was: same count, and no trace of Authen_Req.
  EXPECT_EQ(sm.state(Idle).count, MAX_STATE_EVENTS);
  EXPECT_EQ(sm.next_state(Authen_Req), -1);
  // The state and the target are range-checked as well as the slot: 14 is one past the last state,
  // and -1 is no valid target.
  EXPECT_THROW(sm.add_transition(14, InitDone, Idle, 0), std::out_of_range);
  EXPECT_THROW(sm.add_transition(Idle, InitDone, -1, 0), std::out_of_range);
}

// A lower slot wins when two slots take the same event; count follows the highest slot used.
TEST(StateMachine, LowerSlotWinsAndCountFollowsHighestSlot) {
  RecordingBand band;
  StateMachine sm(&band);
  // The higher slot is filled first, so the result shows that slot order decides and not the order
  // of the calls. The count is 7 + 1 = 8, and adding slot 3 afterwards does not lower it.
  sm.add_transition(Idle, InitDone, Sleep, 7);
  sm.add_transition(Idle, InitDone, KeaAdvertising, 3);
  EXPECT_EQ(sm.state(Idle).count, 8);
  sm.set_current_state(Idle);
  EXPECT_EQ(sm.next_state(InitDone), KeaAdvertising);
}

TEST(StateMachine, CurrentStateBounds) {
  RecordingBand band;
  StateMachine sm(&band);
  EXPECT_THROW(sm.set_current_state(-1), std::out_of_range);
  EXPECT_THROW(sm.set_current_state(sm_state::count), std::out_of_range);
  // The refused calls leave the machine in its initial state.
  EXPECT_EQ(sm.current_state(), Init);
  EXPECT_THROW(StateMachine(nullptr), std::invalid_argument);
}

TEST(SMEvent, PayloadLimits) {
  // One byte larger than the capacity, so the oversized call below still points at enough real
  // data.
  uint8_t data[SMEvent::payload_capacity + 1];
  // Each byte is its index plus one, so byte 159 holds 160 and no source byte is zero; the largest
  // value, 201, still fits in a byte.
  for (std::size_t i = 0; i < sizeof data; ++i) data[i] = static_cast<uint8_t>(i + 1);
  SMEvent e = SMEvent::of(StartGlobalSign);
  EXPECT_EQ(e.length, 0);
  EXPECT_TRUE(e.set_payload(data, 160));
  EXPECT_EQ(e.length, 160);
  EXPECT_EQ(e.payload[159], 160);
  // The source holds 161 at this index, so a zero shows that the copy stopped at the given length.
  EXPECT_EQ(e.payload[160], 0);
  EXPECT_TRUE(e.set_payload(data, SMEvent::payload_capacity));
  EXPECT_EQ(e.length, 200);
  EXPECT_FALSE(e.set_payload(data, SMEvent::payload_capacity + 1));
  EXPECT_EQ(e.length, 200);  // unchanged
  // A null pointer is refused when the length is not zero, but accepted with length 0, which
  // clears the payload length.
  EXPECT_FALSE(e.set_payload(nullptr, 3));
  EXPECT_TRUE(e.set_payload(nullptr, 0));
  EXPECT_EQ(e.length, 0);
  // Setting the payload, whether accepted or refused, leaves the event id alone.
  EXPECT_EQ(e.id, StartGlobalSign);
}

}  // namespace
