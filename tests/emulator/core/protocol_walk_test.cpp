// Protocol walks: a band driven from its start through client and GUI actions, one tick after
// each, with the state it reaches and the gobs a client receives.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "emu_harness.h"

namespace {

using namespace emu_test;
using Act = std::function<void(Harness&, const std::shared_ptr<Kelo>&)>;

struct Step {
  const char* what;
  Act act;
  int state;               // after the act and one tick
  std::vector<int> gobs;   // gob types of the act and the tick, in order
  std::vector<std::string> gui = {};
};

Act nothing() {
  return [](Harness&, const std::shared_ptr<Kelo>&) {};
}
Act connect() {
  return [](Harness& h, const std::shared_ptr<Kelo>& b) {
    const BandAddress a = b->address();
    h.eco->connect(a.data(), 6, 6, 100, 0);
    uint8_t plain = KSP_ATTRIBUTE_PLAIN;
    h.eco->notify(a.data(), &plain);
  };
}
Act send(uint16_t opcode) {
  return [opcode](Harness& h, const std::shared_ptr<Kelo>& b) { h.write(b, KSP_ATTRIBUTE_PLAIN, table_request(opcode)); };
}
Act remote_disconnect() {
  return [](Harness& h, const std::shared_ptr<Kelo>& b) {
    const BandAddress a = b->address();
    h.eco->disconnect(a.data());
  };
}
Act gui(bool (KeloEcoSystem::*operation)(std::string)) {
  return [operation](Harness& h, const std::shared_ptr<Kelo>&) { (h.eco.get()->*operation)("b"); };
}
Act wait(int64_t seconds) {
  return [seconds](Harness& h, const std::shared_ptr<Kelo>&) { h.advance(seconds); };
}

void walk(const std::vector<Step>& steps) {
  Harness h;
  auto band = h.add("b");
  h.take_gui();
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.act(h, band);
    h.eco->tick();
    EXPECT_EQ(band->current_state(), step.state);
    EXPECT_EQ(types(h.sink.take()), step.gobs);
    EXPECT_EQ(h.take_gui(), step.gui);
  }
}

TEST(Walk, ConnectNonceVersionAndRemoteDisconnect) {
  walk({
      {"first tick", nothing(), sm_state::KeaAdvertising, {}, {"b: connectable advertising"}},
      {"connect", connect(), sm_state::PreConKEA, {GOB_NEXT, GOB_CONNECTED}, {"b: non-connectable advertising"}},
      {"version in PreConKEA", send(1), sm_state::PreConKEA, {GOB_NEXT, GOB_VALUE}},
      // Leaving PreConKEA sends the connected gob again, then the nonce reply.
      {"nonce", send(93), sm_state::NonceKEA, {GOB_NEXT, GOB_CONNECTED, GOB_VALUE}},
      {"version in NonceKEA: a fresh nonce", send(1), sm_state::NonceKEA, {GOB_NEXT, GOB_VALUE}},
      {"remote disconnect", remote_disconnect(), sm_state::KeaAdvertising, {GOB_DISCONNECTED},
       {"b: Kea disconnected", "b: connectable advertising"}},
      {"nonce without a connection is dropped", send(93), sm_state::KeaAdvertising, {}},
      {"connect again", connect(), sm_state::PreConKEA, {GOB_NEXT, GOB_CONNECTED}, {"b: non-connectable advertising"}},
      {"nonce", send(93), sm_state::NonceKEA, {GOB_NEXT, GOB_CONNECTED, GOB_VALUE}},
      // A proof for a provision the band does not hold: error reply, then the band ends it.
      {"validation with an unknown provision", send(20), sm_state::KeaAdvertising,
       {GOB_NEXT, GOB_VALUE, GOB_DISCONNECTED}, {"b: kelo band disconnected", "b: connectable advertising"}},
  });
}

TEST(Walk, ProvisioningAdvertisingAndItsTimeout) {
  walk({
      {"first tick", nothing(), sm_state::KeaAdvertising, {}, {"b: connectable advertising"}},
      {"provision", gui(&KeloEcoSystem::prov_kelo), sm_state::ProvAdvertising, {},
       {"b: non-connectable advertising", "b: provisioning"}},
      {"connect", connect(), sm_state::ProvAdvertising, {GOB_NEXT, GOB_CONNECTED}},
      {"version", send(1), sm_state::ProvAdvertising, {GOB_NEXT, GOB_VALUE}},
      {"nonce refused here", send(93), sm_state::ProvAdvertising, {GOB_NEXT, GOB_VALUE}},
      // Re-entry on Disconnect neither restarts the clock nor logs again.
      {"remote disconnect", remote_disconnect(), sm_state::ProvAdvertising, {GOB_DISCONNECTED}},
      {"30 s", wait(30), sm_state::ProvAdvertising, {}},
      // The disconnect in provisioning advertising is reported by the next Kea Advertising entry.
      {"31 s", wait(1), sm_state::KeaAdvertising, {},
       {"b: provision timeout", "b: Kea disconnected", "b: connectable advertising"}},
  });
}

TEST(Walk, UnclaspWhileConnectedAndClaspAgain) {
  walk({
      {"first tick", nothing(), sm_state::KeaAdvertising, {}, {"b: connectable advertising"}},
      {"connect", connect(), sm_state::PreConKEA, {GOB_NEXT, GOB_CONNECTED}, {"b: non-connectable advertising"}},
      {"unclasp", gui(&KeloEcoSystem::deauthenticate), sm_state::Sleep, {GOB_CONNECTED, GOB_DISCONNECTED},
       {"b: deauthenticated - band unclasped"}},
      {"a write after the unclasp is dropped", send(1), sm_state::Sleep, {}},
      {"6 s: the fade ends advertising", wait(6), sm_state::Sleep, {}},
      {"clasp", gui(&KeloEcoSystem::authenticate), sm_state::KeaAdvertising, {}, {"b: connectable advertising"}},
      {"connect again", connect(), sm_state::PreConKEA, {GOB_NEXT, GOB_CONNECTED}, {"b: non-connectable advertising"}},
      // The client's disconnect request acts at once; the tick then leaves PreConKEA.
      {"disconnect request", send(84), sm_state::KeaAdvertising, {GOB_NEXT, GOB_DISCONNECTED, GOB_CONNECTED},
       {"b: Kea disconnected", "b: connectable advertising"}},
  });
}

TEST(Walk, RefusalsCarryTheRequestAndCode4) {
  Harness h;
  auto band = h.add("b");
  h.eco->tick();
  h.connect(band);
  h.eco->tick();
  h.sink.take();
  h.write(band, KSP_ATTRIBUTE_PLAIN, table_request(22));  // DH key before provisioning
  auto gobs = h.sink.take();
  ASSERT_EQ(gobs.size(), 2u);
  auto value = as_value(gobs[1]);
  ASSERT_TRUE(value);
  EXPECT_EQ(value->attribute, KSP_ATTRIBUTE_PLAIN);
  EXPECT_EQ(value->data, (std::vector<uint8_t>{0, 7, 0, 56, 0, 22, 0, 4}));
}

}  // namespace
