// Advertising as a scanning client sees it (payload layout, flags, tags checked with OpenSSL's
// AES) and the band's timers, driven by the population's settable clock.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "band_client.h"
#include "emu_harness.h"
#include "tsl_band.h"
#include "openssl_oracle.h"

namespace {

using namespace emu_test;
using Payload = std::vector<uint8_t>;


// The advertisement gobs of one tick: each {address, 31 payload bytes, rssi}.
std::vector<Payload> advertised(Harness& h, const std::shared_ptr<Kelo>& band, int8_t rssi = -60) {
  // Everything in the sink is taken here, and gobs of other types are dropped, so a test that
  // needs those has to take them before calling this.
  std::vector<Payload> payloads;
  for (const auto& g : h.sink.take()) {
    if (g.type() != GOB_ADVERTISEMENT) continue;
    EXPECT_EQ(g.address(), band->address());
    // Byte 0 is the type, 1 to 6 the address, 7 the payload length, 8 to 38 the payload and 39 the
    // rssi: 40 bytes in all.
    EXPECT_EQ(g.bytes.size(), 1u + 6 + 1 + 31 + 1);
    // EXPECT_EQ reports a wrong size but carries on, so this guards the fixed indexes below, the
    // highest of which is 39.
    if (g.bytes.size() != 40) continue;
    EXPECT_EQ(g.bytes[7], 31);
    EXPECT_EQ(static_cast<int8_t>(g.bytes[39]), rssi);
    payloads.emplace_back(g.bytes.begin() + 8, g.bytes.begin() + 39);
  }
  return payloads;
}

// The 8-byte tags a client expects, in payload order: the current key, then each provision.
std::vector<Payload> expected_tags(const Kelo& band, uint8_t flags, int64_t now) {
  // Adding 30 rounds to the nearest minute: 89 seconds give 119 / 60 = 1, 90 seconds give 120 / 60
  // = 2.
  const uint32_t minute = static_cast<uint32_t>((now + 30) / 60);
  // The minute fills bytes 3 to 6, lowest byte first, and the rest of the block stays zero. The
  // flags are part of the block, so a change of flags changes every tag, not just the flags byte
  // of the payload.
  uint8_t block[16] = {0xBA, 0xBE, flags, static_cast<uint8_t>(minute), static_cast<uint8_t>(minute >> 8),
                       static_cast<uint8_t>(minute >> 16), static_cast<uint8_t>(minute >> 24)};
  const tsl_band_key_store& keys = band.key_store();
  std::vector<Payload> tags;
  auto tag = [&](const uint8_t* key) {
    // One AES block is 16 bytes; only its first 8 go on the air.
    auto t = openssl_aes128(key, block);
    t.resize(8);
    tags.push_back(t);
  };
  tag(keys.state.current_key);
  // A provision's tag key is its stored entry encrypted under the band's master key. The temporary
  // that holds the key lives until the call to tag has returned, so passing its data pointer is
  // enough.
  for (uint32_t slot = 0; slot < keys.provisioned_kea_count; ++slot)
    tag(openssl_aes128(keys.state.master_key, keys.provisioned_keas[slot]).data());
  return tags;
}

// `tags` is the share that this one payload should carry, not the band's whole list. The ASSERT
// leaves only this function; the calling test goes on.
void expect_payload(const Payload& payload, uint8_t flags, const std::vector<Payload>& tags) {
  ASSERT_EQ(payload.size(), 31u);
  // A payload without tags has no header either: all 31 bytes are zero.
  if (tags.empty()) {
    EXPECT_EQ(payload, Payload(31, 0));
    return;
  }
  // The length byte does not count itself: 0xFF, the two fixed bytes and the flags make 4, and
  // each tag adds 8. Three tags give 28 and end at byte 28, which leaves two bytes, too few for a
  // fourth.
  EXPECT_EQ(payload[0], 8 * tags.size() + 4);
  EXPECT_EQ(payload[1], 0xFF);
  EXPECT_EQ(payload[2], 0xBA);
  EXPECT_EQ(payload[3], 0xBE);
  EXPECT_EQ(payload[4], flags);
  std::size_t at = 5;
  for (const auto& t : tags) {
    EXPECT_EQ(Payload(payload.begin() + static_cast<long>(at), payload.begin() + static_cast<long>(at + 8)), t);
    at += 8;
  }
  EXPECT_EQ(Payload(payload.begin() + static_cast<long>(at), payload.end()), Payload(31 - at, 0));
}

TEST(Advertising, PayloadsByNumberOfProvisions) {
  struct Row {
    int provisions;
    std::size_t first_tags;
    std::size_t second_tags;
  };
  // The current key always takes one tag, so n provisions give n + 1. Two fill the first payload
  // with 3 tags, the third spills over as 3 + 1, and five fill both as 3 + 3.
  for (const Row& row : {Row{0, 1, 0}, Row{2, 3, 0}, Row{3, 3, 1}, Row{5, 3, 3}}) {
    SCOPED_TRACE(row.provisions);
    Harness h;
    auto band = h.add("b");
    for (int i = 0; i < row.provisions; ++i) {
      uint8_t id[16] = {};
      id[0] = static_cast<uint8_t>(i + 1);
      ASSERT_TRUE(band->add_provision(id, "k" + std::to_string(i)));
    }
    h.eco->start_scan();
    h.eco->tick();  // first tick: Kea Advertising builds the payloads and starts advertising
    h.eco->tick();
    auto payloads = advertised(h, band);
    ASSERT_EQ(payloads.size(), 2u);  // the first tick sent nothing: not advertising yet
    const auto tags = expected_tags(*band, 0x03, h.now);
    ASSERT_EQ(tags.size(), row.first_tags + row.second_tags);
    expect_payload(payloads[0], 0x03, {tags.begin(), tags.begin() + static_cast<long>(row.first_tags)});
    expect_payload(payloads[1], 0x03, {tags.begin() + static_cast<long>(row.first_tags), tags.end()});
  }
}

// The client that just provisioned the band finds it by its tag once the connection is over:
// the host's own tag check over the advertised bytes, at the band's minute and half a minute
// either side of it.
TEST(Advertising, NewProvisionIsFoundByItsTag) {
  ProvisioningFixture f;
  ASSERT_TRUE(f.client.provision("kea"));
  const BandAddress a = f.band->address();
  f.h.eco->disconnect(a.data());
  f.h.eco->start_scan();
  f.h.eco->tick();  // Kea Advertising: payloads rebuilt with the new provision
  // Drops what the rebuilding tick may have sent, so that the two payloads counted below come from
  // a single tick.
  f.h.sink.take();
  f.h.eco->tick();
  auto payloads = advertised(f.h, f.band);
  ASSERT_EQ(payloads.size(), 2u);
  const Payload& first = payloads[0];
  ASSERT_EQ(first[0], 8 * 2 + 4);  // the current key's tag and the provision's
  // The counter-check: a key that differs in a single bit must match neither tag.
  uint8_t wrong_key[16];
  std::memcpy(wrong_key, f.client.provision_key, 16);
  wrong_key[0] ^= 1;
  // By the rounding in expected_tags, a minute number holds from 30 seconds before the full minute
  // to 29 after it. With the band's clock on a full minute, both skews therefore still give the
  // band's number.
  for (int64_t skew : {-29, 0, 29}) {
    SCOPED_TRACE(skew);
    // The arguments point into the payload: the two fixed bytes at 2, the flags at 4 and the 16
    // tag bytes from 5 on. The provision's tag is the second, at bytes 13 to 20, so the check has
    // to look past the current key's tag.
    EXPECT_EQ(tsl_check_advertisement_tag_at(f.client.provision_key, first.data() + 2, first[4], f.h.now + skew,
                                             first.data() + 5, 16),
              TSL_OK);
    EXPECT_NE(tsl_check_advertisement_tag_at(wrong_key, first.data() + 2, first[4], f.h.now + skew,
                                             first.data() + 5, 16),
              TSL_OK);
  }
}

TEST(Advertising, FlagsFollowTheBand) {
  struct Row {
    const char* what;
    std::function<void(Kelo&)> set;
    uint8_t flags;
  };
  // Against the idle 0x03, a connection clears 0x02, and provisioning clears 0x02 and sets 0x04. A
  // running agreement clears 0x04 again although provisioning is still set, and an unclasped band
  // shows no flag at all.
  const Row rows[] = {
      {"clasped, idle", [](Kelo&) {}, 0x03},
      {"connected", [](Kelo& b) { b.connected.store(true); }, 0x01},
      {"provisioning", [](Kelo& b) { b.provisioning.store(true); }, 0x05},
      {"agreement running", [](Kelo& b) { b.provisioning.store(true), b.agreement_running.store(true); }, 0x01},
      {"unclasped", [](Kelo& b) { b.clasped.store(false); }, 0x00},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Harness h;
    auto band = h.add("b");
    row.set(*band);
    // Builds the payloads directly, after the row has stored its flags; without a tick in between,
    // no timer acts on a state that was set by hand.
    band->kea_adv();
    const auto payload = band->adv_payload(0);
    EXPECT_EQ(payload[4], row.flags);
    expect_payload(Payload(payload.begin(), payload.end()), row.flags, expected_tags(*band, row.flags, h.now));
  }
}

TEST(Advertising, NothingWithoutAScanInRange) {
  Harness h;
  auto band = h.add("b");
  // Two ticks, because even with a scan the first one only starts the advertising and would send
  // nothing.
  h.eco->tick();
  h.eco->tick();
  EXPECT_TRUE(advertised(h, band).empty());  // no client scans
  h.eco->start_scan();
  h.eco->change_rssi("b", -100);
  h.eco->tick();
  EXPECT_TRUE(advertised(h, band).empty());  // out of range
  h.eco->change_rssi("b", -70);
  h.eco->tick();
  EXPECT_EQ(advertised(h, band, -70).size(), 2u);
  h.eco->stop_scan();
  h.eco->tick();
  EXPECT_TRUE(advertised(h, band).empty());
}

TEST(Advertising, PayloadsAreRebuiltAfterAMinute) {
  Harness h;
  auto band = h.add("b");
  h.eco->start_scan();
  h.eco->tick();
  h.sink.take();
  const auto before = band->adv_payload(0);
  const int64_t built = band->advertised_at.load();
  // After exactly 60 seconds the minute number is already one higher, yet the payloads stay: the
  // rebuild goes by their age, which must exceed 60 seconds.
  h.advance(60);
  h.eco->tick();
  EXPECT_EQ(band->advertised_at.load(), built);
  h.sink.take();
  h.advance(1);
  h.eco->tick();
  EXPECT_EQ(band->advertised_at.load(), h.now);
  EXPECT_NE(band->adv_payload(0), before);  // the minute number moved on, and the tag with it
  // The tick that rebuilds also sends, so the new tag goes out without waiting for another tick.
  expect_payload(advertised(h, band).at(0), 0x03, expected_tags(*band, 0x03, h.now));
}

TEST(Advertising, UnclaspedBandFadesAfterFiveSeconds) {
  Harness h;
  auto band = h.add("b");
  h.eco->start_scan();
  h.eco->tick();
  h.connect(band);
  // The session gives the band the keys whose erasure is checked further down.
  h.open_session(band);
  h.eco->tick();  // PreConKEA
  h.sink.take();
  // Emptied so that the exact comparison of GUI messages below sees only those of the unclasping.
  h.take_gui();

  ASSERT_TRUE(h.eco->deauthenticate("b"));
  h.eco->tick();
  EXPECT_EQ(band->current_state(), sm_state::Sleep);
  auto gobs = h.sink.take();
  ASSERT_FALSE(gobs.empty());
  EXPECT_EQ(gobs.back().type(), GOB_DISCONNECTED);
  EXPECT_EQ(gobs.back().bytes[7], 1);
  EXPECT_EQ(h.take_gui(), std::vector<std::string>{"b: deauthenticated - band unclasped"});
  EXPECT_EQ(band->adv_payload(0)[4], 0x00);

  // At exactly five seconds the fade has not happened: the band still advertises with flags 0x00
  // and its session keys are still in place.
  h.advance(5);
  h.eco->tick();
  auto payloads = advertised(h, band);
  ASSERT_EQ(payloads.size(), 2u);  // still advertising at the limit, unclasped
  EXPECT_EQ(payloads[0][4], 0x00);
  EXPECT_NE(band->key_store().session_keys.k1[0], 0);

  h.advance(1);
  h.eco->tick();  // the timer queues the fade and the same tick handles it
  // Whatever the fading tick itself sent does not matter; the next tick has to stay silent.
  h.sink.take();
  EXPECT_FALSE(band->advertising.load());
  EXPECT_EQ(band->key_store().session_keys.k1[0], 0);
  h.eco->tick();
  EXPECT_TRUE(advertised(h, band).empty());

  // The fade is not final: clasping the band again brings back its advertising with the idle
  // flags.
  ASSERT_TRUE(h.eco->authenticate("b"));
  h.eco->tick();
  EXPECT_EQ(band->current_state(), sm_state::KeaAdvertising);
  EXPECT_TRUE(band->advertising.load());
  EXPECT_EQ(band->adv_payload(0)[4], 0x03);
}

// Each timer: a band put in the timer's situation at the start time; it must not fire after
// exactly `limit` seconds and must fire after limit + 1.
TEST(Timers, FireAfterTheLimitNotAtIt) {
  // `start` runs once, `fired` twice: at the limit, where it must return false, and one second
  // later, where it must return true. `fired` may empty the sink and the GUI messages.
  struct Row {
    const char* what;
    int64_t limit;
    std::function<void(Harness&, const std::shared_ptr<Kelo>&)> start;
    std::function<bool(Harness&, const std::shared_ptr<Kelo>&)> fired;
  };
  const Row rows[] = {
      {"provisioning advertising", 30,
       [](Harness& h, const std::shared_ptr<Kelo>& b) {
         h.eco->prov_kelo("b");
         h.eco->tick();
         // An ASSERT inside a lambda returns from the lambda only, so the row's later checks still
         // run after a failure here.
         ASSERT_EQ(b->current_state(), sm_state::ProvAdvertising);
       },
       [](Harness&, const std::shared_ptr<Kelo>& b) {
         return b->current_state() == sm_state::KeaAdvertising && !b->provisioning.load();
       }},
      {"agreement", 60,
       [](Harness& h, const std::shared_ptr<Kelo>& b) {
         h.connect(b);
         b->set_current_state(sm_state::ProvDhKey);
         b->provisioning.store(true);
         b->agreement_running.store(true);
         // The situation is set by hand, without a real agreement, so the start time has to be
         // stamped as well: the limit counts from it.
         b->agreement_started_at.store(h.now);
       },
       [](Harness&, const std::shared_ptr<Kelo>& b) { return b->current_state() == sm_state::KeaAdvertising; }},
      {"provision success", 30,
       [](Harness& h, const std::shared_ptr<Kelo>& b) {
         h.connect(b);
         b->provision_success.store(true);
         b->provision_success_started_at.store(h.now);
       },
       [](Harness&, const std::shared_ptr<Kelo>& b) { return !b->connected.load(); }},
      {"confirmation", 10,
       [](Harness& h, const std::shared_ptr<Kelo>& b) {
         h.connect(b);
         h.open_session(b);
         b->set_current_state(sm_state::AwaitConfirmation);
         b->awaiting_confirmation.store(true);
         b->confirmation_started_at.store(h.now);
       },
       [](Harness& h, const std::shared_ptr<Kelo>& b) {
         // Returns before touching the sink, since no reply is due while the band still waits.
         if (b->awaiting_confirmation.load()) return false;
         // The waiting client gets {66, 8}, encrypted; the band is back in ConnectedKNA.
         auto gobs = h.sink.take();
         EXPECT_EQ(gobs.size(), 1u);
         if (gobs.size() != 1) return false;
         auto reply = h.open(*as_value(gobs[0]));
         EXPECT_TRUE(reply);
         EXPECT_EQ(*reply, (std::vector<uint8_t>{7, 0, 56, 0, 66, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
         EXPECT_EQ(h.take_gui(), std::vector<std::string>{"b: confirmation timeout"});
         return b->confirmation_timed_out.load() && b->current_state() == sm_state::ConnectedKNA;
       }},
      {"fade", 5,
       [](Harness& h, const std::shared_ptr<Kelo>& b) {
         h.eco->deauthenticate("b");
         h.eco->tick();
         ASSERT_EQ(b->current_state(), sm_state::Sleep);
       },
       [](Harness&, const std::shared_ptr<Kelo>& b) { return !b->advertising.load() && !b->fading.load(); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Harness h;
    auto band = h.add("b");
    // Takes the band through its first tick, so that each row starts from a band already in Kea
    // Advertising.
    h.eco->tick();
    row.start(h, band);
    // Drops what the setup produced; the confirmation row expects exactly one gob and one message
    // from its timer.
    h.sink.take();
    h.take_gui();
    h.advance(row.limit);
    h.eco->tick();
    EXPECT_FALSE(row.fired(h, band));
    h.sink.take();
    h.take_gui();
    // One second past the limit, for example 31 seconds after the start for provisioning
    // advertising, the same tick must both notice the timer and carry out its effect.
    h.advance(1);
    h.eco->tick();
    EXPECT_TRUE(row.fired(h, band));
  }
}

}  // namespace
