// The secure session of a validated client against a band: signatures on both curves and global
// signatures checked with OpenSSL, symmetric keys, one-time codes against oathtool, CDF answers
// against an independent HMAC, the user's confirmation of guarded keys, and revocation.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "../../kelo-security-library/support/ec_oracle.h"
#include "../../support/oracles.h"
#include "band_client.h"
#include "tsl_band.h"
#include "tsl_ec.h"

namespace {

using namespace emu_test;

using kelo_test::sha256;
Bytes hmac(const Bytes& key, const Bytes& message) { return kelo_test::hmacSha256(key, message); }

Bytes head(const Bytes& b, std::size_t n) {
  return Bytes(b.begin(), b.begin() + static_cast<long>(std::min(n, b.size())));
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A band with `count` provisioned clients; the last one is validated and connected.
struct Session {
  explicit Session(int count = 1) : band(h.add("b1")) {
    h.eco->tick();
    for (int i = 0; i < count; ++i) add_client("kea" + std::to_string(i + 1));
  }
  BandClient& add_client(const std::string& name) {
    if (!clients.empty()) disconnect();
    EXPECT_TRUE(h.eco->prov_kelo("b1"));
    h.eco->tick();
    clients.push_back(std::make_unique<BandClient>(h, band));
    BandClient& c = *clients.back();
    c.connect();
    EXPECT_TRUE(c.provision(name));
    EXPECT_TRUE(c.validate());
    EXPECT_EQ(band->current_state(), sm_state::ConnectedKNA);
    return c;
  }
  // Connects and validates an already provisioned client again.
  void reconnect(BandClient& c) {
    disconnect();
    c.connect();
    EXPECT_TRUE(c.validate());
  }
  void disconnect() {
    const BandAddress a = band->address();
    h.eco->disconnect(a.data());
    h.eco->tick();
    h.sink.take();
  }
  BandClient& client() { return *clients.back(); }
  // The current client makes a guarded key and asks for it: the band waits for the user's
  // confirmation. Returns the key's id.
  Bytes await_guarded_key() {
    BandClient& c = client();
    const uint8_t kind = 0, guarded = 1, length = 0;
    const Bytes data(64, 0);
    const Bytes key_id = c.one(make_request(64, {&kind, &guarded, &length, data.data()})).field(0);
    EXPECT_TRUE(c.send(make_request(66, {key_id.data()})).empty());
    return key_id;
  }

  Harness h;
  std::shared_ptr<Kelo> band;
  std::vector<std::unique_ptr<BandClient>> clients;
};

TEST(SessionSigning, LocalKeysOnBothCurvesSignWhatOpenSslVerifies) {
  Session s;
  for (uint8_t curve : {uint8_t{0}, uint8_t{1}}) {
    SCOPED_TRACE(curve == 0 ? "P-256" : "secp256k1");
    Reply made = s.client().one(make_request(40, {&curve}));
    ASSERT_EQ(made.opcode(), 41);
    EXPECT_TRUE(made.encrypted);
    const Bytes key_id = made.field(0);
    const Bytes public_key = made.field(1);
    kelo_test::EcOracle oracle(curve);
    for (int round = 0; round < 3; ++round) {  // the key pair is derived again for every signature
      Bytes value(32, static_cast<uint8_t>(0xA0 + round));
      Reply sig = s.client().one(make_request(42, {key_id.data(), value.data()}));
      ASSERT_EQ(sig.opcode(), 43);
      EXPECT_TRUE(oracle.verify(public_key, sha256(value), sig.field(0)));
    }
  }
  // Another curve number gets no reply at all.
  const uint8_t curve2 = 2;
  EXPECT_TRUE(s.client().send(make_request(40, {&curve2})).empty());
  EXPECT_EQ(tsl_ecc_current_generator(), nullptr);
}

TEST(SessionSigning, LocalKeysBelongToTheirClient) {
  Session s(2);
  BandClient& first = *s.clients[0];
  BandClient& second = *s.clients[1];
  const uint8_t curve = 0;
  const Bytes key_id = second.one(make_request(40, {&curve})).field(0);
  Bytes value(32, 7);
  s.reconnect(first);
  EXPECT_TRUE(first.one(make_request(42, {key_id.data(), value.data()})).is_error(42, 0));
  Bytes unknown(16, 0xEE);
  EXPECT_TRUE(first.one(make_request(42, {unknown.data(), value.data()})).is_error(42, 0));
}

TEST(SessionSigning, GlobalSignatureForAKnownPartner) {
  Session s;
  // The partner (a server) holds a P-256 key pair of its own.
  uint8_t partner_generator[16] = {1, 2, 3};
  tsl_key_pair partner{};
  ASSERT_EQ(tsl_ddh_first(&partner, partner_generator), TSL_OK);
  const Bytes unused(64, 0);
  Reply first = s.client().one(make_request(44, {partner.public_key, unused.data()}));
  ASSERT_EQ(first.opcode(), 45);
  // A second key pair for the same partner is made, but the partner keeps its first key.
  Reply second = s.client().one(make_request(44, {partner.public_key, unused.data()}));
  ASSERT_EQ(second.opcode(), 45);
  EXPECT_NE(first.field(0), second.field(0));
  EXPECT_EQ(s.band->key_registrations.size(), 2u);
  EXPECT_EQ(s.band->partner_keys.size(), 1u);

  struct Case {
    const char* what;
    bool known_partner;
    bool good_signature;
  };
  for (const Case& c : {Case{"signed by the partner", true, true},
                        Case{"wrong partner signature", true, false}, Case{"unknown partner", false, true}}) {
    SCOPED_TRACE(c.what);
    s.disconnect();
    BandClient& client = s.client();
    client.connect();
    const Bytes nonce = client.one(make_request(93)).field(0);
    ASSERT_EQ(nonce.size(), 16u);
    Bytes challenge(32, 0x3C);
    Bytes signed_part = cat({nonce, challenge});
    if (!c.good_signature) signed_part[0] ^= 1;
    uint8_t partner_signature[64];
    ASSERT_EQ(tsl_sign(TSL_CURVE_P256, &partner, signed_part.data(), signed_part.size(), partner_signature,
                       partner_generator),
              TSL_OK);
    tsl_key_pair stranger{};
    uint8_t stranger_generator[16] = {7};
    ASSERT_EQ(tsl_ddh_first(&stranger, stranger_generator), TSL_OK);
    const uint8_t* claimed = c.known_partner ? partner.public_key : stranger.public_key;
    auto got = client.send(make_request(46, {claimed, challenge.data(), partner_signature}));
    ASSERT_EQ(got.size(), 1u) << describe(got);
    EXPECT_FALSE(got[0].encrypted);
    if (!c.known_partner) {
      EXPECT_TRUE(got[0].is_error(46, 3)) << describe(got);
    } else if (!c.good_signature) {
      EXPECT_TRUE(got[0].is_error(46, 0)) << describe(got);
    } else {
      ASSERT_EQ(got[0].opcode(), 47);
      EXPECT_EQ(got[0].field(0), first.field(0));
      EXPECT_TRUE(kelo_test::EcOracle(0).verify(first.field(1), sha256(challenge), got[0].field(1)));
    }
    // Global signing never opens a session: the band hangs up either way.
    EXPECT_FALSE(s.band->connected.load());
    s.h.eco->tick();
    EXPECT_EQ(s.band->current_state(), sm_state::KeaAdvertising);
  }
}

TEST(SessionKeys, SymmetricKeysAreRetrievedAndDeleted) {
  Session s;
  BandClient& c = s.client();
  Reply made = c.one(make_request(16));
  ASSERT_EQ(made.opcode(), 17);
  const Bytes key_id = made.field(0);
  const Bytes key = made.field(1);
  Reply got = c.one(make_request(18, {key_id.data()}));
  ASSERT_EQ(got.opcode(), 67);
  EXPECT_EQ(got.field(0), Bytes{16});
  EXPECT_EQ(head(got.field(1), 16), key);

  EXPECT_EQ(c.one(make_request(50, {key_id.data()})).opcode(), 51);
  EXPECT_TRUE(c.one(make_request(18, {key_id.data()})).is_error(18, 0));
  EXPECT_TRUE(c.one(make_request(50, {key_id.data()})).is_error(50, 0));
  // A signing key is no symmetric key: neither retrieved nor deleted.
  const uint8_t curve = 0;
  const Bytes signing_id = c.one(make_request(40, {&curve})).field(0);
  EXPECT_TRUE(c.one(make_request(66, {signing_id.data()})).is_error(66, 0));
  EXPECT_TRUE(c.one(make_request(50, {signing_id.data()})).is_error(50, 0));

  Reply random = c.one(make_request(38));
  ASSERT_EQ(random.opcode(), 39);
  EXPECT_NE(random.field(0), c.one(make_request(38)).field(0));
}


TEST(SessionKeys, OneTimeCodesMatchOathtool) {
  Session s;
  BandClient& c = s.client();
  const Bytes secret = {'1', '2', '3', '4', '5', '6', '7', '8', '9', '0',
                        '1', '2', '3', '4', '5', '6', '7', '8', '9', '0'};
  Bytes data(64, 0);
  std::copy(secret.begin(), secret.end(), data.begin());
  const uint8_t kind = 1, unguarded = 0, length = static_cast<uint8_t>(secret.size());
  Reply made = c.one(make_request(64, {&kind, &unguarded, &length, data.data()}));
  ASSERT_EQ(made.opcode(), 65);
  EXPECT_EQ(made.field(1), Bytes{length});
  const Bytes key_id = made.field(0);
  // The secret is kept only in protected form.
  auto registration = s.band->find_key_registration(key_id.data(), c.provision_id);
  ASSERT_NE(registration, s.band->key_registrations.end());
  EXPECT_EQ(registration->second.key_type, 5);
  EXPECT_NE(Bytes(registration->second.totp_key + 1, registration->second.totp_key + 21), secret);

  for (int64_t step : {0, 1, 29, 30, 1000}) {
    SCOPED_TRACE(step);
    s.h.advance(step);
    Reply code = c.one(make_request(66, {key_id.data()}));
    ASSERT_EQ(code.opcode(), 67);
    EXPECT_EQ(code.field(0), Bytes{4});
    const Bytes value = code.field(1);
    const int band_code = value[0] | value[1] << 8 | value[2] << 16 | value[3] << 24;
    const int expected = kelo_test::oathtoolTotp(secret, s.h.now);
    ASSERT_GE(expected, 0) << "oathtool did not run";
    EXPECT_EQ(band_code, expected);
  }
}

TEST(SessionKeys, CreateGenericKeyTable) {
  struct Case {
    uint8_t kind;
    uint8_t length;
    int reply;  // opcode, or 56 with the code below
    uint8_t code;
  };
  const Case cases[] = {
      {0, 0, 17, 0},   {255, 0, 17, 0}, {1, 22, 65, 0},  {1, 23, 56, 8},
      {1, 255, 56, 8}, {2, 0, 56, 0},   {254, 0, 56, 0},
  };
  Session s;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.kind) + "/" + std::to_string(c.length));
    const uint8_t guarded = 0;
    Bytes data(64, 0x42);
    Reply r = s.client().one(make_request(64, {&c.kind, &guarded, &c.length, data.data()}));
    if (c.reply == 56)
      EXPECT_TRUE(r.is_error(64, c.code)) << describe({r});
    else
      EXPECT_EQ(r.opcode(), c.reply);
  }
}

TEST(SessionKeys, CreatingCommandsStopAt400Registrations) {
  Session s;
  {
    auto lock = s.band->lock_band();
    for (int i = 0; s.band->key_registrations.size() < 400; ++i) {
      Kelo::key_registration_emu r;
      r.key_id[0] = static_cast<uint8_t>(i);
      r.key_id[1] = static_cast<uint8_t>(i >> 8);
      r.key_type = 2;
      s.band->add_key_registration(r, false);
    }
  }
  const uint8_t curve = 0, kind = 0, guarded = 0, length = 0;
  const Bytes data(64, 0), partner(128, 1);
  EXPECT_TRUE(s.client().one(make_request(16)).is_error(16, 6));
  EXPECT_TRUE(s.client().one(make_request(40, {&curve})).is_error(40, 6));
  EXPECT_TRUE(s.client().one(make_request(44, {partner.data(), partner.data() + 64})).is_error(44, 6));
  EXPECT_TRUE(s.client().one(make_request(64, {&kind, &guarded, &length, data.data()})).is_error(64, 6));
  EXPECT_EQ(s.band->key_registrations.size(), 400u);
}

TEST(SessionKeys, CdfAnswersMatchAnIndependentHmac) {
  Session s;
  BandClient& c = s.client();
  const uint8_t flag = 0;
  Reply registered = c.one(make_request(107, {&flag}));
  ASSERT_EQ(registered.opcode(), 108);
  const Bytes id_a = registered.field(0), key_a = registered.field(1);
  const Bytes id_b = registered.field(2), key_b = registered.field(3);
  ASSERT_EQ(key_a.size(), 32u);

  const Bytes x1(32, 1), x2(32, 2), x3(32, 3);
  const Bytes x4 = hmac(key_b, cat({x1, x3, x2}));
  Reply answer =
      c.one(make_request(111, {id_a.data(), id_b.data(), x1.data(), x2.data(), x3.data(), x4.data()}));
  ASSERT_EQ(answer.opcode(), 112);
  const Bytes r1 = hmac(key_a, x3);
  EXPECT_EQ(answer.field(0), r1);
  EXPECT_EQ(answer.field(1), hmac(key_b, cat({r1, x2})));

  // A MAC that does not check out, or swapped key ids, get no answer.
  Bytes bad = x4;
  bad[31] ^= 1;
  EXPECT_TRUE(
      c.send(make_request(111, {id_a.data(), id_b.data(), x1.data(), x2.data(), x3.data(), bad.data()}))
          .empty());
  EXPECT_TRUE(
      c.send(make_request(111, {id_b.data(), id_a.data(), x1.data(), x2.data(), x3.data(), x4.data()}))
          .empty());

  // Unregistering answers even for an id it does not know, and says so on standard output.
  const Bytes unknown(16, 0xAB);
  testing::internal::CaptureStdout();
  EXPECT_EQ(c.one(make_request(109, {id_a.data(), unknown.data()})).opcode(), 110);
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_NE(printed.find("Could not find hmac key with key id: ab ab ab"), std::string::npos) << printed;
  EXPECT_TRUE(
      c.send(make_request(111, {id_a.data(), id_b.data(), x1.data(), x2.data(), x3.data(), x4.data()}))
          .empty());
}

TEST(SessionConfirmation, GuardedKeyWaitsForTheUser) {
  Session s;
  BandClient& c = s.client();
  std::vector<std::string> started, stopped;
  s.h.eco->start_confirmation_callback = [&](std::string band) { started.push_back(std::move(band)); };
  s.h.eco->stop_confirmation_callback = [&](std::string band) { stopped.push_back(std::move(band)); };
  const uint8_t kind = 0, guarded = 1, length = 0;
  const Bytes data(64, 0);
  Reply made = c.one(make_request(64, {&kind, &guarded, &length, data.data()}));
  ASSERT_EQ(made.opcode(), 17);
  const Bytes key_id = made.field(0), key = made.field(1);

  // Confirmed within the limit: the key comes after the user's confirmation, not before.
  EXPECT_TRUE(c.send(make_request(66, {key_id.data()})).empty());
  EXPECT_EQ(s.band->current_state(), sm_state::AwaitConfirmation);
  EXPECT_EQ(started, std::vector<std::string>{"b1"});
  s.h.advance(10);
  c.tick();
  EXPECT_TRUE(c.replies().empty());
  ASSERT_TRUE(s.h.eco->user_confirmation("b1"));
  c.tick();
  auto got = c.replies();
  ASSERT_EQ(got.size(), 1u) << describe(got);
  EXPECT_EQ(got[0].opcode(), 67);
  EXPECT_EQ(head(got[0].field(1), 16), key);
  EXPECT_EQ(s.band->current_state(), sm_state::ConnectedKNA);

  // Not confirmed within more than 10 s: refused, and a late confirmation has no effect.
  EXPECT_TRUE(c.send(make_request(66, {key_id.data()})).empty());
  s.h.advance(11);
  c.tick();
  got = c.replies();
  ASSERT_EQ(got.size(), 1u) << describe(got);
  EXPECT_TRUE(got[0].is_error(66, 8));
  EXPECT_EQ(s.band->current_state(), sm_state::ConnectedKNA);
  EXPECT_EQ(stopped, std::vector<std::string>{"b1"});
  ASSERT_TRUE(s.h.eco->user_confirmation("b1"));
  c.tick();
  EXPECT_TRUE(c.replies().empty());
  // The session goes on.
  EXPECT_EQ(c.one(make_request(38)).opcode(), 39);
}

TEST(SessionConfirmation, DisconnectDuringTheWaitLetsTheNextClientIn) {
  Session s;
  BandClient& c = s.client();
  int stopped = 0;
  s.h.eco->stop_confirmation_callback = [&](std::string) { ++stopped; };
  s.await_guarded_key();
  ASSERT_EQ(s.band->current_state(), sm_state::AwaitConfirmation);

  s.disconnect();
  EXPECT_EQ(s.band->current_state(), sm_state::KeaAdvertising);
  EXPECT_FALSE(s.band->awaiting_confirmation.load());
  EXPECT_EQ(stopped, 1);
  // The user confirms too late; nothing is sent, the pending key is gone.
  ASSERT_TRUE(s.h.eco->user_confirmation("b1"));
  c.tick();
  s.h.advance(20);
  c.tick();
  EXPECT_TRUE(c.replies().empty());

  s.reconnect(c);
  EXPECT_EQ(s.band->current_state(), sm_state::ConnectedKNA);
  EXPECT_EQ(c.one(make_request(5)).field(0), Bytes{1});
}

// The wait takes no ClaspOpen of its own: an unclasp must still end the connection at once, not
// be dropped while the band stays connected until the timeout. A confirmation already queued when
// the user unclasps sends nothing either.
TEST(SessionConfirmation, UnclaspDuringTheWaitEndsTheConnection) {
  for (const bool confirmed_first : {false, true}) {
    SCOPED_TRACE(confirmed_first ? "confirmed, then unclasped before the tick" : "unclasped");
    Session s;
    BandClient& c = s.client();
    int stopped = 0;
    s.h.eco->stop_confirmation_callback = [&](std::string) { ++stopped; };
    const Bytes key_id = s.await_guarded_key();
    ASSERT_EQ(s.band->current_state(), sm_state::AwaitConfirmation);
    c.other_gobs.clear();
    s.h.take_gui();

    if (confirmed_first) {
      ASSERT_TRUE(s.h.eco->user_confirmation("b1"));
    }
    ASSERT_TRUE(s.h.eco->deauthenticate("b1"));
    c.tick();
    EXPECT_TRUE(c.replies().empty());  // neither the key nor a refusal
    ASSERT_EQ(c.other_gobs.size(), 1u);
    EXPECT_EQ(c.other_gobs[0].type(), GOB_DISCONNECTED);
    EXPECT_EQ(c.other_gobs[0].bytes[7], 1);  // remote-ended, as every unclasp reports it
    EXPECT_EQ(s.band->current_state(), sm_state::Sleep);
    EXPECT_FALSE(s.band->connected.load());
    EXPECT_FALSE(s.band->clasped.load());
    EXPECT_FALSE(s.band->awaiting_confirmation.load());
    EXPECT_EQ(stopped, 1);
    EXPECT_EQ(s.h.take_gui(), std::vector<std::string>{"b1: deauthenticated - band unclasped"});

    // Past the confirmation limit, and a confirmation after all: nothing more goes out.
    s.h.advance(11);
    c.tick();
    ASSERT_TRUE(s.h.eco->user_confirmation("b1"));
    c.tick();
    EXPECT_TRUE(s.h.sink.take().empty());
    EXPECT_EQ(stopped, 1);

    // Clasped again, the client validates anew and the guarded key waits for a fresh confirmation.
    ASSERT_TRUE(s.h.eco->authenticate("b1"));
    c.tick();
    s.reconnect(c);
    ASSERT_EQ(s.band->current_state(), sm_state::ConnectedKNA);
    EXPECT_TRUE(c.send(make_request(66, {key_id.data()})).empty());
    ASSERT_TRUE(s.h.eco->user_confirmation("b1"));
    c.tick();
    auto got = c.replies();
    ASSERT_EQ(got.size(), 1u) << describe(got);
    EXPECT_EQ(got[0].opcode(), 67);
  }
}

TEST(SessionRevoke, OwnRevocationCompactsTheSlots) {
  Session s(3);
  BandClient& first = *s.clients[0];
  BandClient& middle = *s.clients[1];
  BandClient& last = *s.clients[2];
  // Keys of the client about to go, and of another client, with a partner key each.
  uint8_t partner_generator[16] = {5};
  tsl_key_pair partner{};
  ASSERT_EQ(tsl_ddh_first(&partner, partner_generator), TSL_OK);
  const Bytes unused(64, 0);
  ASSERT_EQ(last.one(make_request(16)).opcode(), 17);
  s.reconnect(middle);
  ASSERT_EQ(middle.one(make_request(16)).opcode(), 17);
  ASSERT_EQ(middle.one(make_request(44, {partner.public_key, unused.data()})).opcode(), 45);
  EXPECT_EQ(s.band->key_registrations.size(), 3u);

  // Only its own provision: another client's id is refused.
  EXPECT_TRUE(middle.one(make_request(9, {first.provision_id})).is_error(9, 0));
  Reply details = middle.one(make_request(7, {std::array<uint8_t, 1>{1}.data()}));
  ASSERT_EQ(details.opcode(), 8);
  EXPECT_EQ(head(details.field(0), 5), (Bytes{'k', 'e', 'a', '2', 0}));
  EXPECT_EQ(details.field(1), bytes(middle.provision_id, 16));

  EXPECT_TRUE(middle.send(make_request(9, {middle.provision_id})).empty());  // no reply: the band hangs up
  EXPECT_FALSE(s.band->connected.load());
  s.h.eco->tick();
  EXPECT_EQ(s.band->provision_count(), 2);
  EXPECT_EQ(s.band->kea_name_list(), (std::vector<std::string>{"kea1", "kea3"}));
  EXPECT_EQ(bytes(s.band->key_store().provisioned_keas[1], 16), bytes(last.provision_id, 16));
  EXPECT_EQ(bytes(s.band->key_store().provisioned_keas[2], 16), Bytes(16, 0));
  EXPECT_EQ(s.band->key_registrations.size(), 1u);
  EXPECT_TRUE(s.band->partner_keys.empty());

  // The revoked client cannot validate; the others still can, and see the compacted list.
  middle.connect();
  EXPECT_FALSE(middle.validate());
  s.h.eco->tick();
  last.connect();
  ASSERT_TRUE(last.validate());
  EXPECT_EQ(last.one(make_request(5)).field(0), Bytes{2});
  EXPECT_TRUE(last.one(make_request(7, {std::array<uint8_t, 1>{2}.data()})).is_error(7, 0));
  EXPECT_TRUE(last.one(make_request(7, {std::array<uint8_t, 1>{5}.data()})).is_error(7, 0));
}

TEST(SessionValidation, UnknownProvisionIsRefusedAndTheBandHangsUp) {
  Session s;
  BandClient& c = s.client();
  s.disconnect();
  c.connect();
  c.provision_id[0] ^= 1;
  auto sent = c.send(make_request(93));
  ASSERT_EQ(sent.size(), 1u);
  uint8_t proof[16] = {}, nonce[16] = {};
  Reply refused = c.one(make_request(20, {nonce, proof, c.provision_id}));
  EXPECT_TRUE(refused.is_error(20, 8)) << describe({refused});
  EXPECT_FALSE(refused.encrypted);
  EXPECT_FALSE(s.band->connected.load());
  s.h.eco->tick();
  EXPECT_EQ(s.band->current_state(), sm_state::KeaAdvertising);
  // An all-zero id (what an empty slot holds) is no provision either.
  c.connect();
  c.send(make_request(93));
  uint8_t zero_id[16] = {};
  EXPECT_TRUE(c.one(make_request(20, {nonce, proof, zero_id})).is_error(20, 8));
}

TEST(SessionBand, RemovedBandLeavesNoGeneratorBehind) {
  Session s;
  const uint8_t curve = 1;
  const Bytes key_id = s.client().one(make_request(40, {&curve})).field(0);
  const Bytes value(32, 1);
  ASSERT_EQ(s.client().one(make_request(42, {key_id.data(), value.data()})).opcode(), 43);
  s.disconnect();
  ASSERT_TRUE(s.h.eco->remove_kelo("b1"));
  s.band.reset();
  s.clients.clear();
  EXPECT_EQ(tsl_ecc_current_generator(), nullptr);
}

}  // namespace
