// Band provisioning against a client made of the security library's host side: the LED pattern
// both sides show, the provision key the client recovers (checked with OpenSSL), the strict order
// of the agreement's steps, and the ways an agreement fails, each leaving the band ready for the
// next client.
#include <gtest/gtest.h>

#include <algorithm>

#include "band_client.h"
#include "tsl_ec.h"
#include "openssl_oracle.h"

namespace {

using namespace emu_test;


bool gui_has(const std::vector<std::string>& gui, const std::string& text) {
  return std::find(gui.begin(), gui.end(), text) != gui.end();
}

TEST(Provisioning, ClientAndBandShowOnePatternAndAgreeOnTheProvisionKey) {
  ProvisioningFixture f;
  std::vector<std::pair<std::string, std::string>> kea_names;
  f.h.eco->kea_name_callback = [&](std::string kea, std::string band) { kea_names.emplace_back(kea, band); };

  Reply dh = f.client.send_dh_key();
  ASSERT_EQ(dh.opcode(), 23);
  EXPECT_FALSE(dh.encrypted);
  EXPECT_EQ(dh.field(1), Bytes(64, 0));  // no maker's signature on an emulated band
  EXPECT_EQ(f.client.band_public_key, bytes(f.band->band_public_key.data(), 64));
  EXPECT_EQ(f.client.send_commitment().opcode(), 25);
  Reply shown = f.client.send_reveal();
  EXPECT_EQ(shown.opcode(), 27);
  EXPECT_FALSE(shown.encrypted);

  const std::vector<int> pattern = f.client.client_pattern();
  EXPECT_EQ(f.band->led_pattern, pattern);
  EXPECT_EQ(f.shown, pattern);
  EXPECT_NE(pattern, std::vector<int>(5, 0));  // the LED byte is never 0 in its low five bits
  EXPECT_TRUE(f.band->agreement_running.load());

  // An 18-character name without a terminating zero is kept whole.
  const std::string name = "ABCDEFGHIJKLMNOPQR";
  Reply data = f.client.send_provision_request(name);
  ASSERT_EQ(data.opcode(), 29);
  EXPECT_FALSE(data.encrypted);
  auto lock = f.band->lock_band();
  EXPECT_EQ(bytes(f.client.provision_key, 16),
            openssl_aes128(f.band->key_store().state.master_key, f.client.provision_id));
  EXPECT_EQ(bytes(f.band->key_store().provisioned_keas[0], 16), bytes(f.client.provision_id, 16));
  EXPECT_EQ(f.band->kea_names[0], name);
  EXPECT_EQ(f.band->provision_count(), 1);
  EXPECT_EQ(f.band->current_state(), sm_state::ProvisionSuccess);
  EXPECT_FALSE(f.band->provisioning.load());
  EXPECT_TRUE(gui_has(f.h.take_gui(), "b1: successfully provisioned with device " + name));

  // The same client goes on to validate: the session is open and named.
  ASSERT_TRUE(f.client.validate());
  EXPECT_EQ(f.band->current_state(), sm_state::ConnectedKNA);
  EXPECT_TRUE(gui_has(f.h.take_gui(), "b1: secure session active"));
  ASSERT_FALSE(kea_names.empty());
  EXPECT_EQ(kea_names.back(), std::make_pair(name, std::string("b1")));
  Reply count = f.client.one(make_request(5));
  EXPECT_TRUE(count.encrypted);
  EXPECT_EQ(count.field(0), Bytes{1});
  // No elliptic-curve call leaves a generator behind.
  EXPECT_EQ(tsl_ecc_current_generator(), nullptr);
}

// Out-of-order and repeated steps are refused with the wrong-state error and change nothing: the
// client then finishes the agreement in order, with the values it already has.
TEST(Provisioning, StepsAreTakenOnlyInOrderAndOnceEach) {
  struct Case {
    const char* what;
    int steps_before;  // good steps first: 1 DH key, 2 + commitment, 3 + reveal
    uint16_t opcode;   // then this request
  };
  const Case cases[] = {
      {"reveal before the commitment", 1, 26},
      {"provisioning request right after the DH key", 1, 28},
      {"second commitment (a new SAS value)", 2, 24},
      {"provisioning request before the reveal", 2, 28},
      {"second DH key", 1, 22},
      {"commitment after the pattern", 3, 24},
      {"second reveal", 3, 26},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ProvisioningFixture f;
    if (c.steps_before >= 1) {
      ASSERT_EQ(f.client.send_dh_key().opcode(), 23);
    }
    if (c.steps_before >= 2) {
      ASSERT_EQ(f.client.send_commitment().opcode(), 25);
    }
    if (c.steps_before >= 3) {
      ASSERT_EQ(f.client.send_reveal().opcode(), 27);
    }
    const Bytes sas_before = bytes(f.band->band_sas, 2);

    uint8_t filler[64] = {};
    std::fill(std::begin(filler), std::end(filler), uint8_t{0x5A});
    Reply refused = f.client.one(make_request(c.opcode, {filler}));
    EXPECT_TRUE(refused.is_error(c.opcode, 4)) << describe({refused});
    EXPECT_FALSE(refused.encrypted);
    EXPECT_EQ(f.band->current_state(), sm_state::ProvDhKey);
    EXPECT_TRUE(f.band->connected.load());
    EXPECT_EQ(bytes(f.band->band_sas, 2), sas_before);

    if (c.steps_before < 2) {
      ASSERT_EQ(f.client.send_commitment().opcode(), 25);
    }
    if (c.steps_before < 3) {
      ASSERT_EQ(f.client.send_reveal().opcode(), 27);
    }
    EXPECT_EQ(f.band->led_pattern, f.client.client_pattern());
    EXPECT_EQ(f.client.send_provision_request("kea").opcode(), 29);
    EXPECT_EQ(f.band->provision_count(), 1);
  }
}

// Every way an agreement ends early leaves the band where the next client can connect.
TEST(Provisioning, FailuresLeaveTheBandReadyForTheNextClient) {
  enum class Failure {
    wrong_reveal,
    remote_disconnect,
    agreement_timeout,
    all_slots_taken,
    slot_taken_meanwhile,
    bad_client_key
  };
  struct Case {
    const char* what;
    Failure failure;
    std::vector<std::string> gui;  // expected among the GUI lines
    int state_after;               // once the band has handled the failure
  };
  const Case cases[] = {
      {"commitment does not match",
       Failure::wrong_reveal,
       {"b1: provision error, failed crypto in sas_step3"},
       sm_state::ProvAdvertising},
      {"client goes away",
       Failure::remote_disconnect,
       {"b1: provision cancelled, remote disconnection"},
       sm_state::ProvAdvertising},
      {"no request within 60 s of the pattern",
       Failure::agreement_timeout,
       {"b1: agreement timeout"},
       sm_state::KeaAdvertising},
      {"five provisions already",
       Failure::all_slots_taken,
       {"b1: provision error, max number of provisions reached"},
       sm_state::KeaAdvertising},
      {"last slot taken during the agreement",
       Failure::slot_taken_meanwhile,
       {"b1: provision error"},
       sm_state::KeaAdvertising},
      {"client key not on the curve",
       Failure::bad_client_key,
       {"b1: provision error, failed crypto in ddh_finalize"},
       sm_state::KeaAdvertising},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Harness h;
    auto band = h.add("b1");
    h.eco->tick();
    const uint8_t other_id[16] = {9, 9, 9};
    if (c.failure == Failure::all_slots_taken)
      for (int i = 0; i < 5; ++i) {
        uint8_t id[16] = {static_cast<uint8_t>(i + 1)};
        ASSERT_TRUE(band->add_provision(id, "k" + std::to_string(i)));
      }
    if (c.failure == Failure::slot_taken_meanwhile)
      for (int i = 0; i < 4; ++i) {
        uint8_t id[16] = {static_cast<uint8_t>(i + 1)};
        ASSERT_TRUE(band->add_provision(id, "k" + std::to_string(i)));
      }
    ASSERT_TRUE(h.eco->prov_kelo("b1"));
    h.eco->tick();
    BandClient client(h, band);
    client.connect();

    std::vector<Reply> got;
    switch (c.failure) {
      case Failure::all_slots_taken:
        got = client.send(make_request(22, {client.pair.public_key}));
        ASSERT_EQ(got.size(), 1u);
        EXPECT_TRUE(got[0].is_error(28, 6)) << describe(got);
        break;
      case Failure::wrong_reveal: {
        client.send_dh_key();
        client.send_commitment();
        client.host_nonce[5] ^= 1;
        got = client.send(make_request(26, {client.host_nonce}));
        ASSERT_EQ(got.size(), 1u);
        EXPECT_TRUE(got[0].is_error(26, 8)) << describe(got);
        break;
      }
      case Failure::remote_disconnect: {
        client.send_dh_key();
        const BandAddress a = band->address();
        h.eco->disconnect(a.data());
        h.eco->tick();
        break;
      }
      case Failure::agreement_timeout:
        ASSERT_TRUE(client.send_dh_key().opcode() == 23 && client.send_commitment().opcode() == 25 &&
                    client.send_reveal().opcode() == 27);
        h.advance(60);
        h.eco->tick();
        EXPECT_EQ(band->current_state(), sm_state::ProvDhKey);  // 60 s is not yet more than 60
        h.advance(1);
        h.eco->tick();
        break;
      case Failure::slot_taken_meanwhile:
        ASSERT_TRUE(client.send_dh_key().opcode() == 23 && client.send_commitment().opcode() == 25 &&
                    client.send_reveal().opcode() == 27);
        ASSERT_TRUE(band->add_provision(other_id, "late"));
        got = client.send(make_request(28, {reinterpret_cast<const uint8_t*>("kea_name_18_bytes!")}));
        ASSERT_EQ(got.size(), 1u);
        EXPECT_TRUE(got[0].is_error(28, 8)) << describe(got);
        break;
      case Failure::bad_client_key: {
        // A point off the curve: the agreement only fails when the band finally uses it.
        uint8_t bogus[64];
        std::fill(std::begin(bogus), std::end(bogus), uint8_t{1});
        Reply dh = client.one(make_request(22, {bogus}));
        ASSERT_EQ(dh.opcode(), 23);
        const Bytes band_key = dh.field(0);
        uint8_t commitment[16], nonce[16], host_sas[2];
        tsl_sas_step1(client.state.generator_key, bogus, band_key.data(), commitment, nonce, host_sas);
        ASSERT_EQ(client.one(make_request(24, {commitment})).opcode(), 25);
        ASSERT_EQ(client.one(make_request(26, {nonce})).opcode(), 27);
        got = client.send(make_request(28, {reinterpret_cast<const uint8_t*>("kea_name_18_bytes!")}));
        ASSERT_EQ(got.size(), 1u);
        EXPECT_TRUE(got[0].is_error(28, 0)) << describe(got);
        break;
      }
    }
    h.eco->tick();
    client.replies();  // what the band sent on its own (timers, disconnects)
    EXPECT_FALSE(band->connected.load());
    EXPECT_FALSE(band->agreement_running.load());
    EXPECT_EQ(band->current_state(), c.state_after);
    EXPECT_EQ(band->provisioning.load(), c.state_after == sm_state::ProvAdvertising);
    const auto gui = h.take_gui();
    for (const std::string& line : c.gui) EXPECT_TRUE(gui_has(gui, line)) << line;
    if (c.failure != Failure::remote_disconnect) {
      EXPECT_FALSE(gui_has(gui, "b1: provision cancelled, remote disconnection"));
    }
    // The band ended the connection itself, except when the client did.
    bool band_ended = false;
    for (const SentGob& g : client.other_gobs)
      if (g.type() == GOB_DISCONNECTED && g.bytes.size() >= 8 && g.bytes[7] == 0) band_ended = true;
    EXPECT_EQ(band_ended, c.failure != Failure::remote_disconnect) << c.what;

    // The next client connects and is answered.
    BandClient next(h, band);
    next.connect();
    EXPECT_TRUE(band->connected.load());
    EXPECT_EQ(band->current_state(),
              c.state_after == sm_state::ProvAdvertising ? sm_state::ProvAdvertising : sm_state::PreConKEA);
    if (c.state_after == sm_state::ProvAdvertising) {
      EXPECT_TRUE(next.provision("next"));  // a fresh agreement goes through
    }
  }
}

}  // namespace
