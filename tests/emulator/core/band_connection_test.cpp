// One band's radio connection and what it does to the session: which keys a disconnect and a new
// connect clear and which they keep, the Disconnect event and gob of each side's ending, the
// provisioning note on connect, and key lookups per validated client.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "emu_harness.h"

namespace {

using namespace emu_test;

std::vector<uint8_t> bytes(const uint8_t* data, std::size_t n) { return std::vector<uint8_t>(data, data + n); }
bool all_zero(const uint8_t* data, std::size_t n) { return bytes(data, n) == std::vector<uint8_t>(n, 0); }

TEST(BandConnection, EndingAConnectionClearsOnlyThePacketKeys) {
  for (bool band_initiated : {true, false}) {
    SCOPED_TRACE(band_initiated ? "band ended it" : "remote ended it");
    Harness h;
    auto band = h.add_in_session("b");
    {
      auto lock = band->lock_band();
      tsl_band_key_store& keys = band->key_store();
      keys.session_keys.counter = 7;
      std::memset(keys.stream_block_key, 0x5C, 16);
      std::memset(keys.current_validated_kea, 0x21, 16);
    }
    Harness::drop_events(band);
    const std::vector<uint8_t> k3 = bytes(h.client.k3, 16);

    band->disconnect(band_initiated);
    auto gobs = h.sink.take();
    ASSERT_EQ(gobs.size(), 1u);
    EXPECT_EQ(gobs[0].type(), GOB_DISCONNECTED);
    EXPECT_EQ(gobs[0].bytes.back(), band_initiated ? 0 : 1);
    ASSERT_EQ(band->queued_events(), 1u);
    const SMEvent* event = band->front_event();
    EXPECT_EQ(event->id, sm_event::Disconnect);
    ASSERT_EQ(event->length, 1);
    EXPECT_EQ(event->payload[0], band_initiated ? 1 : 0);

    // A new connection starts without a session too; K3 and the stream key stay through both.
    h.connect(band);
    const tsl_band_key_store& keys = band->key_store();
    EXPECT_TRUE(all_zero(keys.session_keys.k1, 16));
    EXPECT_TRUE(all_zero(keys.session_keys.k2, 16));
    EXPECT_EQ(keys.session_keys.counter, 0u);
    EXPECT_TRUE(all_zero(keys.current_validated_kea, 16));
    EXPECT_EQ(bytes(keys.session_keys.k3, 16), k3);
    EXPECT_EQ(bytes(keys.stream_block_key, 16), std::vector<uint8_t>(16, 0x5C));
    EXPECT_FALSE(band->session_open());
  }
}

TEST(BandConnection, ConnectDuringProvisioningSaysNoClientIsValidated) {
  Harness h;
  std::vector<std::pair<std::string, std::string>> notes;
  h.eco->kea_name_callback = [&notes](std::string kea, std::string band) { notes.emplace_back(kea, band); };
  auto band = h.add("b");
  const BandAddress a = band->address();
  h.eco->connect(a.data(), 0, 0, 0, 0);
  EXPECT_TRUE(notes.empty());  // not provisioning: nothing to say
  h.eco->disconnect(a.data());

  band->provisioning = true;
  h.eco->connect(a.data(), 0, 0, 0, 0);
  EXPECT_EQ(notes, (std::vector<std::pair<std::string, std::string>>{{"No Kea's are connected", "b"}}));
}

TEST(BandConnection, KeysAreFoundOnlyUnderTheirOwnClient) {
  Harness h;
  auto band = h.add("b");
  uint8_t mine[16], theirs[16];
  std::memset(mine, 1, sizeof mine);
  std::memset(theirs, 2, sizeof theirs);
  Kelo::key_registration_emu registration;
  std::memset(registration.key_id, 0xAB, 16);
  registration.key_type = 2;
  std::memcpy(band->key_store().current_validated_kea, mine, 16);
  band->add_key_registration(registration, false);  // owned by the validated client

  EXPECT_NE(band->find_key_registration(registration.key_id, mine), band->key_registrations.end());
  EXPECT_EQ(band->find_key_registration(registration.key_id, theirs), band->key_registrations.end());
  uint8_t other_id[16];
  std::memset(other_id, 0xAC, sizeof other_id);
  EXPECT_EQ(band->find_key_registration(other_id, mine), band->key_registrations.end());
}

}  // namespace
