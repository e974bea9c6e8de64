// The write path up to the band's queue: what is dropped silently, what is acknowledged and then
// dropped, failed decryption, encryption without a validated session, the plain-attribute rule, the retrieval markers, the key reply and
// revocation.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "emu_harness.h"
#include "ksp_dispatch.h"
#include "tsl_random.h"
#include "openssl_oracle.h"

namespace {

using namespace emu_test;

// Each row gets a fresh harness, brings its band into a state where a write must vanish, and then
// sends a well-formed version request. Silence means two things at once: the sink stays empty, so
// the client sees no GOB_NEXT, and the band's queue does not grow.
TEST(WritePath, DroppedWithoutAcknowledgement) {
  struct Row {
    const char* what;
    // Runs after the band is added and before the sink is emptied, so gobs caused by the
    // preparation do not count against the write.
    std::function<void(Harness&, const std::shared_ptr<Kelo>&)> prepare;
    uint8_t handle;
  };
  // Handles run from 0 to 16 (four services and thirteen attributes in the discovery test), so 17
  // is the first value past the table and 255 the largest a uint8_t holds. Both rows connect fully
  // first, which leaves the handle as the only reason for the drop.
  const Row rows[] = {
      {"band not connected", [](Harness&, const std::shared_ptr<Kelo>&) {}, KSP_ATTRIBUTE_PLAIN},
      {"attribute not subscribed",
       [](Harness& h, const std::shared_ptr<Kelo>& b) {
         const BandAddress a = b->address();
         // Connects through the population, because h.connect also subscribes to the plain
         // command, as the check after the rows shows. Here only the encrypted attribute may be
         // subscribed while the write goes to the plain one.
         h.eco->connect(a.data(), 0, 0, 0, 0);
         h.subscribe(b, KSP_ATTRIBUTE_ENCRYPTED);
       },
       KSP_ATTRIBUTE_PLAIN},
      {"unsubscribed again",
       [](Harness& h, const std::shared_ptr<Kelo>& b) {
         h.connect(b);
         const BandAddress a = b->address();
         uint8_t handle = KSP_ATTRIBUTE_PLAIN;
         // h.connect has subscribed the plain command, so this takes away exactly the subscription
         // the write needs while the connection stays up.
         h.eco->unsubscribe(a.data(), &handle);
       },
       KSP_ATTRIBUTE_PLAIN},
      {"subscribed, then disconnected and connected again",
       [](Harness& h, const std::shared_ptr<Kelo>& b) {
         h.connect(b);
         const BandAddress a = b->address();
         h.eco->disconnect(a.data());
         // No subscription follows this second connect. If those of the first connection survived,
         // the write would be acknowledged and the row would fail.
         h.eco->connect(a.data(), 0, 0, 0, 0);
       },
       KSP_ATTRIBUTE_PLAIN},
      {"handle 17 is no attribute", [](Harness& h, const std::shared_ptr<Kelo>& b) { h.connect(b); }, 17},
      {"handle 255 is no attribute", [](Harness& h, const std::shared_ptr<Kelo>& b) { h.connect(b); }, 255},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Harness h;
    auto band = h.add("b");
    row.prepare(h, band);
    h.sink.take();
    // Compared as a count and not with zero, since connecting has already queued an event in the
    // rows that connect.
    const std::size_t queued = band->queued_events();
    h.write(band, row.handle, table_request(KSP_OP_VERSION_REQ));
    EXPECT_TRUE(h.sink.take().empty());
    EXPECT_EQ(band->queued_events(), queued);
  }

  {
    // The disconnect itself ends the subscriptions, not only the next connect.
    Harness h;
    auto band = h.add("b");
    h.connect(band);
    // Without this check the two expectations below could pass on a band that had never been
    // subscribed.
    ASSERT_TRUE(band->check_attribute(KELO_GATT_COMMAND_PLAIN));
    const BandAddress a = band->address();
    h.eco->disconnect(a.data());
    EXPECT_FALSE(band->check_attribute(KELO_GATT_COMMAND_PLAIN));
    EXPECT_FALSE(band->check_attribute(KELO_GATT_COMMAND_ENCRYPTED));
  }

  Harness h;  // an address without a band
  const uint8_t nobody[6] = {1, 2, 3, 4, 5, 6};
  const uint8_t handle = KSP_ATTRIBUTE_PLAIN;
  const auto packet = table_request(KSP_OP_VERSION_REQ);
  // The call still returns true for an unknown address, so the return value tells a caller nothing
  // about the drop; only the empty sink shows it.
  EXPECT_TRUE(h.eco->write(nobody, &handle, packet.data(), static_cast<int>(packet.size()), true));
  EXPECT_TRUE(h.sink.take().empty());
}

// These packets pass the connection and subscription checks and fail on their bytes. The client
// gets its one GOB_NEXT and may go on writing, but no event is queued and, unlike after a failed
// decryption, the connection stays up.
TEST(WritePath, AcknowledgedThenDropped) {
  struct Row {
    const char* what;
    std::vector<uint8_t> bytes;
  };
  std::vector<uint8_t> long_first_byte = request(KSP_OP_VERSION_REQ, 180);
  // A packet starts with a two-byte little-endian length that counts the four header bytes, then a
  // two-byte opcode. So 0C 00 01 00 announces 12 bytes and brings 4, and 04 00 01 ends inside the
  // opcode. A length of 180 puts 180 in the first byte, the lowest value refused there.
  const Row rows[] = {
      {"shorter than the header", {0x04, 0x00, 0x01}},
      {"length field beyond the bytes received", {0x0C, 0x00, 0x01, 0x00}},
      {"version request of length 5", request(KSP_OP_VERSION_REQ, 5)},
      {"first byte 180 or more", long_first_byte},
      {"empty write", {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Harness h;
    auto band = h.add("b");
    h.connect(band);
    // A version request is answered in this state, so the drop can only come from the bytes. The
    // state is set directly and no tick runs, which leaves the connect's event in the queue for
    // the count below.
    band->set_current_state(sm_state::PreConKEA);
    const std::size_t queued = band->queued_events();
    h.write(band, KSP_ATTRIBUTE_PLAIN, row.bytes);
    EXPECT_EQ(types(h.sink.take()), std::vector<int>{GOB_NEXT});
    EXPECT_EQ(band->queued_events(), queued);
    EXPECT_TRUE(band->connected.load());
  }
}

TEST(WritePath, FailedDecryptionDisconnectsTheBand) {
  struct Row {
    const char* what;
    // A function and not a byte vector, because the last row has to seal its packet with the
    // session of the harness that the loop creates later.
    std::function<std::vector<uint8_t>(Harness&)> bytes;
  };
  // The MAC takes 8 bytes, so 8 bytes leave no body and 20 leave 12, which is not a multiple of
  // 16. The third row has 208 body bytes, 13 whole blocks, so the block rule alone would let it
  // through.
  const Row rows[] = {
      {"no longer than the MAC", [](Harness&) { return std::vector<uint8_t>(8, 0); }},
      {"body not whole blocks", [](Harness&) { return std::vector<uint8_t>(20, 0); }},
      {"too long for any packet", [](Harness&) { return std::vector<uint8_t>(16 * 13 + 8, 0); }},
      {"MAC does not match",
       [](Harness& h) {
         auto sealed = h.seal(table_request(5));
         // One flipped bit at the end of an otherwise properly sealed packet is enough to be
         // refused.
         sealed.back() ^= 1;
         return sealed;
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Harness h;
    auto band = h.add_in_session("b");
    band->set_current_state(sm_state::ConnectedKNA);
    h.take_gui();
    h.write(band, KSP_ATTRIBUTE_ENCRYPTED, row.bytes(h));
    auto gobs = h.sink.take();
    // The order matters: the write is acknowledged first, then the failed decryption ends the
    // connection.
    ASSERT_EQ(types(gobs), (std::vector<int>{GOB_NEXT, GOB_DISCONNECTED}));
    // Byte 0 is the gob type, bytes 1 to 6 are the address and byte 7 is the reason. A disconnect
    // asked for by the client carries 1 here, and a refused connect carries 4.
    EXPECT_EQ(gobs[1].bytes[7], 0);  // the band ended the connection
    EXPECT_FALSE(band->connected.load());
    EXPECT_EQ(h.take_gui(), std::vector<std::string>{"b: error in decrypting command\n"});
    // Only the Disconnect of the band's own ending is queued behind the connect; nothing of the
    // packet.
    SMEvent last{};
    // Drains the queue in order, so that last ends up holding the newest event. The event is
    // copied out before the pop removes it.
    while (band->queued_events() > 0) {
      last = *band->front_event();
      band->pop_event(&last);
    }
    EXPECT_EQ(last.id, sm_event::Disconnect);
    // The same ending reads 1 in the event and 0 in the gob, so the two bytes must not be taken
    // for one shared code.
    EXPECT_EQ(last.payload[0], 1);
    EXPECT_EQ(band->key_store().session_keys.counter, 0u);  // the session is gone
  }
}

// Before a validation on the connection the band's K1 and K2 are zero: a packet sealed under
// them (or under the keys of an earlier connection) is refused like one with a wrong MAC.
TEST(WritePath, EncryptedCommandsNeedAValidatedSession) {
  struct Row {
    const char* what;
    std::function<void(Harness&, const std::shared_ptr<Kelo>&)> prepare;
    uint16_t opcode;
  };
  auto to_state = [](int32_t state) {
    // The state is captured by value, because the inner lambda runs long after to_state has
    // returned and its parameter is gone. No session is opened here, so even ConnectedKNA comes
    // without session keys: the state alone does not let a command in.
    return [state](Harness& h, const std::shared_ptr<Kelo>& b) {
      h.connect(b);
      b->set_current_state(state);
    };
  };
  const Row rows[] = {
      {"notify before validation", to_state(sm_state::PreConKEA), 48},
      {"disconnect request after the nonce", to_state(sm_state::NonceKEA), KSP_OP_DISCONNECT_REQ},
      {"provisioning step on the encrypted attribute", to_state(sm_state::ProvAdvertising), 22},
      {"session command once the session keys are gone", to_state(sm_state::ConnectedKNA), 38},
      {"keys of a connection that an unclasp ended",
       [](Harness& h, const std::shared_ptr<Kelo>& b) {
         h.eco->tick();  // Kea Advertising
         h.connect(b);
         h.open_session(b);  // the client keeps these keys
         h.eco->tick();      // PreConKEA
         // Only posts the event; the band leaves its connection in the tick that follows. Without
         // that tick the old session would still be in place at the second connect.
         h.eco->deauthenticate("b");
         h.eco->tick();  // Sleep: the connection ends, no Disconnect is queued
         h.eco->authenticate("b");
         h.eco->tick();  // clasped again well within the fade time
         // Connects again without open_session, so the harness seals with the first connection's
         // keys while the band no longer holds them.
         h.connect(b);
         h.eco->tick();
         // A failed ASSERT leaves only this lambda, not the test, so the rest of the row still
         // runs after it.
         ASSERT_EQ(b->current_state(), sm_state::PreConKEA);
       },
       48},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Harness h;
    int notified = 0;
    // Counts notifications that get through to the application; a refused packet must not cause
    // one.
    h.eco->notify_status_callback = [&notified](bool, std::string) { ++notified; };
    auto band = h.add("b");
    row.prepare(h, band);
    h.sink.take();
    h.take_gui();
    // With the queue emptied, the single event expected below can only have come from the write.
    Harness::drop_events(band);

    h.write(band, KSP_ATTRIBUTE_ENCRYPTED, h.seal(table_request(row.opcode, 0x01)));
    auto gobs = h.sink.take();
    ASSERT_EQ(types(gobs), (std::vector<int>{GOB_NEXT, GOB_DISCONNECTED}));
    EXPECT_EQ(gobs[1].bytes[7], 0);  // the band ended the connection
    EXPECT_EQ(h.take_gui(), std::vector<std::string>{"b: error in decrypting command\n"});
    EXPECT_EQ(notified, 0);
    // An ASSERT, because the next line dereferences the front event.
    ASSERT_EQ(band->queued_events(), 1u);  // the band's own Disconnect, nothing of the packet
    EXPECT_EQ(band->front_event()->id, sm_event::Disconnect);
    EXPECT_EQ(band->key_store().session_keys.counter, 0u);
  }
}

// Even with an open session, these opcodes are turned down when they arrive on the plain
// attribute. The band answers with an error reply during the write itself, so no tick is needed
// and nothing is queued.
TEST(WritePath, SessionCommandsAreRefusedOnThePlainAttribute) {
  for (uint16_t opcode : {uint16_t{38}, uint16_t{48}, uint16_t{5}, uint16_t{3}}) {
    SCOPED_TRACE(opcode);
    Harness h;
    auto band = h.add_in_session("b");
    band->set_current_state(sm_state::ConnectedKNA);
    const std::size_t queued = band->queued_events();
    h.write(band, KSP_ATTRIBUTE_PLAIN, table_request(opcode));
    auto gobs = h.sink.take();
    ASSERT_EQ(gobs.size(), 2u);
    auto value = as_value(gobs[1]);
    ASSERT_TRUE(value);
    EXPECT_EQ(value->attribute, KSP_ATTRIBUTE_PLAIN);
    auto reply = h.open(*value);
    ASSERT_TRUE(reply);
    EXPECT_EQ(readPacketOpcode(reply->data()), KSP_OP_ERROR_RESP);
    // The payload starts after the four header bytes: the refused opcode in little-endian order at
    // 4 and 5, then one byte that is 4 for each opcode tried here.
    EXPECT_EQ(kspGetU16LE(reply->data() + 4), opcode);
    EXPECT_EQ((*reply)[6], 4);
    EXPECT_EQ(band->queued_events(), queued);
  }
}

// Opcodes 18 and 66 both become eSymKeyRetrieveReq, so whoever handles the event can tell them
// apart only by the marker put in front of the payload. The event is therefore 17 bytes long, one
// marker and the 16 bytes of the request.
TEST(WritePath, RetrievalRequestsCarryTheirMarker) {
  for (auto [opcode, marker] : {std::pair<uint16_t, uint8_t>{18, 0xFF}, std::pair<uint16_t, uint8_t>{66, 0x02}}) {
    Harness h;
    auto band = h.add_in_session("b");
    band->set_current_state(sm_state::ConnectedKNA);
    Harness::drop_events(band);
    h.write(band, KSP_ATTRIBUTE_ENCRYPTED, h.seal(table_request(opcode, 0x5A)));
    ASSERT_EQ(band->queued_events(), 1u);
    const SMEvent* event = band->front_event();
    EXPECT_EQ(event->id, sm_event::eSymKeyRetrieveReq);
    ASSERT_EQ(event->length, 17);
    EXPECT_EQ(event->payload[0], marker);
    for (int i = 1; i < 17; ++i) EXPECT_EQ(event->payload[i], 0x5A);
  }
}

TEST(WritePath, EncryptedRequestReachesTheQueueWithItsPayload) {
  Harness h;
  auto band = h.add_in_session("b");
  band->set_current_state(sm_state::ConnectedKNA);
  Harness::drop_events(band);
  h.write(band, KSP_ATTRIBUTE_ENCRYPTED, h.seal(table_request(42, 0x33)));  // sign: 48 bytes
  EXPECT_EQ(types(h.sink.take()), std::vector<int>{GOB_NEXT});
  ASSERT_EQ(band->queued_events(), 1u);
  const SMEvent* event = band->front_event();
  EXPECT_EQ(event->id, sm_event::StartLocalSign);
  EXPECT_EQ(event->length, 48);
  EXPECT_EQ(event->payload[47], 0x33);
  // The packet is 4 header bytes plus 48 of payload, 52 in all, padded to 64 for encryption. That
  // is four blocks of 16, and the counter advances by one for each block.
  EXPECT_EQ(band->key_store().session_keys.counter, 4u);  // 64 bytes decrypted
}


TEST(KeyReply, GenericKeyIsTheKeyIdsDerivedKey) {
  Harness h;
  auto band = h.add_in_session("b");
  Kelo::key_registration_emu registration;
  // Sixteen different bytes, A0 to AF, so that a shifted or partly copied key id gives a different
  // key.
  for (int i = 0; i < 16; ++i) registration.key_id[i] = static_cast<uint8_t>(0xA0 + i);
  registration.key_type = 2;
  {
    // The reply is built in output_buffer and sent from there, so one lock covers clearing,
    // building and sending. The scope releases it before the lock is taken again at the end of the
    // test.
    auto lock = band->lock_band();
    std::memset(band->output_buffer, 0, sizeof band->output_buffer);
    ASSERT_TRUE(band->build_key_reply(registration));
    band->send_output(true);
  }
  auto gobs = h.sink.take();
  ASSERT_EQ(gobs.size(), 1u);
  auto reply = h.open(*as_value(gobs[0]));
  ASSERT_TRUE(reply);
  // The key's length stands in byte 4 and the key itself in bytes 5 to 20, inside a packet of 69
  // bytes.
  EXPECT_EQ(readPacketLength(reply->data()), 69);
  EXPECT_EQ(readPacketOpcode(reply->data()), 67);
  EXPECT_EQ((*reply)[4], 16);
  // key = AES(AES(client_key_root, key id), generator constant)
  const auto seed = openssl_aes128(band->key_store().state.client_key_root, registration.key_id);
  const auto key = openssl_aes128(seed.data(), tsl_generator_constant);
  EXPECT_EQ(std::vector<uint8_t>(reply->begin() + 5, reply->begin() + 21), key);

  registration.key_type = 4;  // no key reply for a signing key
  auto lock = band->lock_band();
  EXPECT_FALSE(band->build_key_reply(registration));
}

// The same byte sixteen times makes ids easy to tell apart, and id_of(0) equals a cleared slot.
// The array is returned by value, so its data() pointer is valid only within the calling
// statement.
std::array<uint8_t, 16> id_of(uint8_t n) {
  std::array<uint8_t, 16> id{};
  id.fill(n);
  return id;
}

// Revoking the first of three provisions must move the other two down, clear the slot that falls
// free and drop the registrations tied to the revoked id, while those of the other ids stay.
TEST(Revocation, ByNameClosesTheGapAndDropsTheKeys) {
  Harness h;
  auto band = h.add("b");
  const char* names[] = {"alpha", "beta", "gamma"};
  for (uint8_t i = 0; i < 3; ++i) ASSERT_TRUE(band->add_provision(id_of(i + 1).data(), names[i]));
  // A global key of alpha's and a symmetric key of beta's.
  Kelo::key_registration_emu global;
  global.key_type = 1;
  // The same text is the key into partner_keys below; it links the registration to the partner key
  // that must disappear with it.
  global.partner_id = "1 2 3";
  std::memcpy(global.kea_id, id_of(1).data(), 16);
  band->add_key_registration(global, true);
  band->partner_keys["1 2 3"] = {};
  Kelo::key_registration_emu symmetric;
  symmetric.key_type = 2;
  // Tied to beta, so this registration has to survive alpha's revocation and is the one still
  // counted at the end.
  std::memcpy(symmetric.kea_id, id_of(2).data(), 16);
  band->add_key_registration(symmetric, true);

  h.take_gui();
  EXPECT_TRUE(h.eco->revoke_kea("b", "alpha"));
  EXPECT_TRUE(h.take_gui().empty());  // one slot of that name: no warning
  EXPECT_EQ(band->provision_count(), 2);
  std::vector<std::string> keas;
  EXPECT_TRUE(h.eco->get_kea_list("b", keas));
  EXPECT_EQ(keas, (std::vector<std::string>{"beta", "gamma"}));
  EXPECT_EQ(std::memcmp(band->key_store().provisioned_keas[0], id_of(2).data(), 16), 0);
  EXPECT_EQ(std::memcmp(band->key_store().provisioned_keas[1], id_of(3).data(), 16), 0);
  EXPECT_EQ(std::memcmp(band->key_store().provisioned_keas[2], id_of(0).data(), 16), 0);
  // One bit for each occupied slot. Clearing only alpha's bit would give 0b110; after the move the
  // occupied slots are 0 and 1 again.
  EXPECT_EQ(band->provisioned.to_ulong(), 0b011u);
  EXPECT_EQ(band->key_registrations.size(), 1u);
  EXPECT_TRUE(band->partner_keys.empty());
  EXPECT_EQ(band->adv_payload(0)[0], 8 * 3 + 4);  // tags rebuilt: current key + 2 provisions
}

TEST(Revocation, NamesMatchOnlyOccupiedSlots) {
  Harness h;
  auto band = h.add("b");
  ASSERT_TRUE(band->add_provision(id_of(1).data(), "twin"));
  ASSERT_TRUE(band->add_provision(id_of(2).data(), "twin"));
  ASSERT_TRUE(band->add_provision(id_of(3).data(), "other"));
  h.take_gui();

  EXPECT_FALSE(h.eco->revoke_kea("b", ""));  // free slots have empty names
  EXPECT_FALSE(h.eco->revoke_kea("b", "nobody"));
  EXPECT_EQ(band->provision_count(), 3);

  // Slot 0 goes and the second twin takes its place, which the id comparison below proves where
  // the name could not.
  EXPECT_TRUE(h.eco->revoke_kea("b", "twin"));
  EXPECT_EQ(h.take_gui(), std::vector<std::string>{"Warning: found multiple Kea's with name twin. First occurence revoked."});
  EXPECT_EQ(std::memcmp(band->key_store().provisioned_keas[0], id_of(2).data(), 16), 0);

  const BandAddress a = band->address();
  h.eco->connect(a.data(), 0, 0, 0, 0);
  // The name is provisioned, so the connection is the only ground for this refusal.
  EXPECT_FALSE(h.eco->revoke_kea("b", "other"));
  EXPECT_EQ(h.take_gui(), std::vector<std::string>{"Error: can not revoke Kea's while Kelo band is connected. Disconnect first."});
  EXPECT_FALSE(h.eco->revoke_kea("nope", "other"));
  EXPECT_EQ(h.take_gui(), std::vector<std::string>{"Error: Kea removal failed. Could not find nope"});
}

TEST(Revocation, ConnectedClientRevokesOnlyItsOwnProvision) {
  Harness h;
  auto band = h.add("b");
  ASSERT_TRUE(band->add_provision(id_of(1).data(), "mine"));
  ASSERT_TRUE(band->add_provision(id_of(2).data(), "theirs"));
  // Stands in for a validation by this client: the band compares the id to be revoked with this
  // field.
  std::memcpy(band->key_store().current_validated_kea, id_of(1).data(), 16);
  EXPECT_FALSE(band->revoke_connected_kea(id_of(2).data()));
  EXPECT_TRUE(band->revoke_connected_kea(id_of(1).data()));
  EXPECT_EQ(band->kea_name_list(), std::vector<std::string>{"theirs"});
}

TEST(Provisions, LowestFreeSlotAndFive) {
  Harness h;
  auto band = h.add("b");
  for (uint8_t i = 1; i <= 5; ++i) EXPECT_TRUE(band->add_provision(id_of(i).data(), "k" + std::to_string(i)));
  // Five slots is the limit; a sixth provision is refused and leaves the count as it was.
  EXPECT_FALSE(band->add_provision(id_of(6).data(), "k6"));
  EXPECT_EQ(band->provision_count(), 5);
  EXPECT_TRUE(h.eco->revoke_kea("b", "k2"));
  // Revoking k2 moved k3, k4 and k5 down, so the lowest free slot is the last one and k7 is listed
  // at the end, not in k2's old place.
  EXPECT_TRUE(band->add_provision(id_of(7).data(), "k7"));
  EXPECT_EQ(band->kea_name_list(), (std::vector<std::string>{"k1", "k3", "k4", "k5", "k7"}));
}

}  // namespace
