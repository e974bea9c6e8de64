// The population through its three interfaces: the GUI's operations with their log texts, the
// radio operations of the mux server, and discovery and subscriptions as a client sees them.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "../../../kelo-security-library/random_internal.h"
#include "../../api/support/files.h"
#include "emu_harness.h"
#include "emu_log.h"

namespace {

using namespace emu_test;
using Texts = std::vector<std::string>;

// Writes an address the way the log lines do, so the expected texts can be built from addresses
// the test does not know beforehand.
std::string hex(const BandAddress& a) { return bytes_to_hex_text(a.data(), a.size()); }

TEST(Population, AddNamesAndRefusals) {
  Harness h;
  // An empty name asks for a generated one, kelo_band followed by a number that starts from the
  // count of bands.
  EXPECT_TRUE(h.eco->add_kelo(""));
  EXPECT_TRUE(h.eco->add_kelo(""));
  EXPECT_EQ(h.eco->band_names(), (Texts{"kelo_band0", "kelo_band1"}));
  const auto first = h.band("kelo_band0")->address();
  const auto second = h.band("kelo_band1")->address();
  EXPECT_EQ(h.take_gui(), (Texts{"Kelo kelo_band0 added, address: " + hex(first),
                                 "Kelo kelo_band1 added, address: " + hex(second)}));

  // After a removal the count (1) names a taken band: the next free suffix is 2.
  EXPECT_TRUE(h.eco->remove_kelo("kelo_band0"));
  EXPECT_TRUE(h.eco->add_kelo(""));
  EXPECT_EQ(h.eco->band_names(), (Texts{"kelo_band1", "kelo_band2"}));
  h.take_gui();

  EXPECT_FALSE(h.eco->add_kelo("kelo_band1"));
  EXPECT_FALSE(h.eco->add_kelo("two words"));
  EXPECT_EQ(h.take_gui(), (Texts{"duplicate kelo name: 'kelo_band1'", "kelo name: 'two words' can not contain spaces"}));
  // Both refused names left the population as it was.
  EXPECT_EQ(h.eco->band_count(), 2u);
}

TEST(Population, AddedCallbackAndAddressText) {
  Harness h;
  std::vector<std::pair<std::string, int>> added;
  h.eco->kelo_added_callback = [&](std::string band, int rssi) { added.emplace_back(band, rssi); };
  // Replaces the seed source, so the address drawn for this band is the same in each run.
  h.eco->set_seed_source([] { return 0x0102u; });
  ASSERT_TRUE(h.eco->add_kelo("b"));
  EXPECT_EQ(added, (std::vector<std::pair<std::string, int>>{{"b", -60}}));
  const std::string text = h.take_gui().at(0);
  // Each of the six address bytes takes three characters, two hex digits and a space. That gives
  // 18 and explains the trailing space checked next.
  EXPECT_EQ(text.size(), std::string("Kelo b added, address: ").size() + 18);
  EXPECT_EQ(text.back(), ' ');
}

TEST(Population, EqualSeedsGiveEqualAddressesAndACollisionIsRetried) {
  Harness h;
  std::vector<uint32_t> seeds = {7, 7, 7, 9};
  std::size_t next = 0;
  // Each draw moves next forward, so the test can count the tries. The list holds exactly the four
  // draws expected; a fifth would read past its end.
  h.eco->set_seed_source([&] { return seeds[next++]; });
  auto a = h.add("a");
  auto b = h.add("b");  // seed 7 twice more, then 9
  EXPECT_EQ(next, 4u);
  EXPECT_NE(a->address(), b->address());
  // Another name and no population, yet the same address: it follows from the seed alone.
  EXPECT_EQ(Kelo::create(nullptr, "x", 7)->address(), a->address());

  // Every try collides: refused with a log line, nothing added.
  h.eco->set_seed_source([] { return 7u; });
  h.take_gui();
  // The source now returns only the seed of a's address, so this also shows that the number of
  // tries is bounded; otherwise the call would not return.
  EXPECT_FALSE(h.eco->add_kelo("c"));
  EXPECT_EQ(h.take_gui(), Texts{"Error: could not add c, no free radio address"});
  EXPECT_EQ(h.eco->band_count(), 2u);
  // The address index must not keep an entry for a band that was never added.
  EXPECT_EQ(h.eco->bands_by_address.size(), 2u);
}

TEST(Population, AFailingRandomSourceAddsNoBand) {
  Harness h;
  // A band whose generator could not be seeded would have predictable keys: none is made.
  const auto previous = tsl_os_random_set_source_for_testing([](uint8_t*, size_t) { return -1; });
  EXPECT_FALSE(h.eco->add_kelo("a"));
  // The creation itself refuses, so code that calls it without the population must be ready for a
  // null pointer.
  EXPECT_EQ(Kelo::create(nullptr, "x", 7), nullptr);
  // The replaced source is shared by the whole process. It has to be put back before another band
  // is created, here or in a later test.
  tsl_os_random_set_source_for_testing(previous);
  EXPECT_EQ(h.take_gui(), Texts{"Error: could not add a, the random source failed"});
  EXPECT_EQ(h.eco->band_count(), 0u);
  EXPECT_TRUE(h.eco->bands_by_address.empty());
  // The same name works now, so the failed attempt did not leave it reserved.
  EXPECT_TRUE(h.eco->add_kelo("a"));
}

TEST(Population, RemoveErasesOnlyItsOwnAddressEntry) {
  Harness h;
  auto a = h.add("a");
  auto b = h.add("b");
  // A second band that shares a's address (as a loaded file may bring) does not own the entry.
  {
    // Changing an address touches both the band and the index, so both locks are held exclusively,
    // population_lock first and address_lock second.
    ExclusiveLock lock(h.eco->population_lock);
    ExclusiveLock addresses(h.eco->address_lock);
    // The index is keyed by address, so b's entry has to go before the address changes; afterwards
    // it could no longer be found through b.
    h.eco->bands_by_address.erase(b->address());
    b->set_address(a->address());
  }
  // Removal must check that the entry for its address really points to b. Erasing by address alone
  // would make a unreachable for radio calls.
  EXPECT_TRUE(h.eco->remove_kelo("b"));
  {
    // Reading the index needs only the shared lock. The scope gives it up before the next call
    // into the population.
    SharedLock lock(h.eco->address_lock);
    EXPECT_EQ(h.eco->find_by_address(a->address().data()), a);
  }
  h.take_gui();
  EXPECT_FALSE(h.eco->remove_kelo("b"));
  EXPECT_EQ(h.take_gui(), Texts{"Error: Remove failed. Could not find b"});

  const BandAddress address = a->address();
  h.eco->connect(address.data(), 0, 0, 0, 0);
  EXPECT_FALSE(h.eco->remove_kelo("a"));
  EXPECT_EQ(h.take_gui(), Texts{"Can not remove a Kelo in a connected secure session."});
  h.eco->disconnect(address.data());
  EXPECT_TRUE(h.eco->remove_kelo("a"));
  EXPECT_EQ(h.take_gui(), Texts{"a successfully removed"});
  // This time the entry belonged to the band being removed, so it goes with it.
  EXPECT_TRUE(h.eco->bands_by_address.empty());
}

TEST(Population, Rename) {
  Harness h;
  auto band = h.add("a");
  h.add("b");
  h.take_gui();
  struct Row {
    std::string from, to;
    bool ok;
    std::string text;
  };
  // The refused rows come first and change nothing, so each can start again from "a". The
  // successful rename must stay last, because "a" no longer exists after it.
  const Row rows[] = {
      {"zz", "c", false, "Kelo with name zz not found"},
      {"a", "c d", false, "kelo name: 'c d' can not contain spaces"},
      {"a", "", false, "kelo name can not be empty"},
      {"a", "a", false, "Name not changed. Is a unique?"},
      {"a", "b", false, "Name not changed. Is b unique?"},
      {"a", "c", true, "Kelo name successfully changed"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(h.eco->change_kelo_name(row.from, row.to), row.ok) << row.to;
    EXPECT_EQ(h.take_gui(), Texts{row.text});
  }
  EXPECT_EQ(band->name(), "c");
  // The same object answers to the new name, so pointers held by others stay valid across a
  // rename.
  EXPECT_EQ(h.band("c"), band);
  EXPECT_EQ(h.band("a"), nullptr);
  // The renamed band keeps its place in front of b; the list is not sorted by name.
  EXPECT_EQ(h.eco->band_names(), (Texts{"c", "b"}));
}

TEST(Population, UnknownNamesAreReported) {
  Harness h;
  std::vector<std::string> keas;
  EXPECT_FALSE(h.eco->prov_kelo("x"));
  EXPECT_FALSE(h.eco->change_rssi("x", -50));
  EXPECT_EQ(h.eco->get_rssi("x"), 1);
  EXPECT_FALSE(h.eco->deauthenticate("x"));
  EXPECT_FALSE(h.eco->authenticate("x"));
  EXPECT_FALSE(h.eco->get_kea_list("x", keas));
  EXPECT_FALSE(h.eco->user_confirmation("x"));
  // Seven calls but four log lines: get_rssi, get_kea_list and user_confirmation fail without
  // logging, and get_rssi tells its caller by returning 1.
  EXPECT_EQ(h.take_gui(), (Texts{"Error: Provisioning failed. Could not find x", "Error: Change rssi failed. Could not find x",
                                 "Error: De-authentication failed. Could not find x",
                                 "Error: Authentication failed. Could not find x"}));
}

TEST(Population, RssiAndRange) {
  Harness h;
  auto band = h.add("b");
  EXPECT_EQ(h.eco->get_rssi("b"), -60);
  EXPECT_TRUE(h.eco->change_rssi("b", -100));
  // The range flag follows the signal strength at once, without a tick: -100 is out of range and
  // -45 is back in.
  EXPECT_FALSE(band->in_range.load());
  EXPECT_EQ(h.eco->get_rssi("b"), -100);
  EXPECT_TRUE(h.eco->change_rssi("b", -45));
  EXPECT_TRUE(band->in_range.load());
  EXPECT_TRUE(h.eco->change_rssi("b", 200));  // stored as a signed byte
  // 200 does not fit a signed byte and wraps to 200 - 256 = -56.
  EXPECT_EQ(h.eco->get_rssi("b"), -56);

  const BandAddress a = band->address();
  h.eco->rssi(a.data());
  auto gobs = h.sink.take();
  ASSERT_EQ(gobs.size(), 1u);
  // The gob carries the raw byte, 0xC8, which is 200 unsigned and -56 signed, so a client has to
  // read it as signed.
  EXPECT_EQ(gobs[0].bytes, (std::vector<uint8_t>{GOB_RSSI_VALUE, a[0], a[1], a[2], a[3], a[4], a[5], 0xC8}));
}

TEST(Population, KeaListAppendsNamesInSlotOrder) {
  Harness h;
  auto band = h.add("b");
  const uint8_t one[16] = {1};
  const uint8_t two[16] = {2};
  band->add_provision(one, "first");
  band->add_provision(two, "second");
  // Starts with an entry of its own to show that the call appends; a caller that reuses a vector
  // must clear it first.
  std::vector<std::string> out = {"kept"};
  EXPECT_TRUE(h.eco->get_kea_list("b", out));
  EXPECT_EQ(out, (Texts{"kept", "first", "second"}));
}

TEST(Population, GuiOperationsPostTheirEvents) {
  Harness h;
  auto band = h.add("b");
  // Removes what creating the band may have queued, so the ids collected below come from the four
  // calls alone.
  Harness::drop_events(band);
  EXPECT_TRUE(h.eco->prov_kelo("b"));
  EXPECT_TRUE(h.eco->deauthenticate("b"));
  EXPECT_TRUE(h.eco->authenticate("b"));
  EXPECT_TRUE(h.eco->user_confirmation("b"));
  std::vector<int> ids;
  while (band->queued_events() > 0) {
    ids.push_back(band->front_event()->id);
    band->pop_event(band->front_event());
  }
  // One event for each call, in call order: provisioning 27, unclasp 14, clasp 2 and confirmation
  // 37. No tick runs in between, so they wait in the queue together.
  EXPECT_EQ(ids, (std::vector<int>{27, 14, 2, 37}));

  // A band already provisioning hears the start too, and decides (ProvisioningStart tests).
  band->provisioning.store(true);
  h.take_gui();
  EXPECT_TRUE(h.eco->prov_kelo("b"));
  EXPECT_EQ(band->queued_events(), 1u);
  EXPECT_EQ(h.take_gui(), Texts{});
}

// A toggle only posts an event, so the clasped flag lags behind until the next tick. Toggling and
// is_clasped therefore go by the state the band will have once its queue is handled.
TEST(Population, ClaspToggleTurnsAroundTheClaspTheBandWillHave) {
  Harness h;
  auto band = h.add("b");
  h.eco->tick();
  ASSERT_EQ(band->current_state(), sm_state::KeaAdvertising);
  EXPECT_TRUE(h.eco->is_clasped("b"));

  // Two toggles before the band's tick: unclasp, then clasp; the band ends clasped.
  EXPECT_TRUE(h.eco->toggle_clasp("b"));
  EXPECT_FALSE(h.eco->is_clasped("b"));
  EXPECT_TRUE(band->clasped.load()) << "nothing handled yet";
  // Had this toggle looked at the flag, it would have found the band still clasped and posted a
  // second unclasp.
  EXPECT_TRUE(h.eco->toggle_clasp("b"));
  EXPECT_TRUE(h.eco->is_clasped("b"));
  // One tick handles both waiting events; after the first alone the band would be unclasped.
  h.eco->tick();
  EXPECT_TRUE(band->clasped.load());
  EXPECT_EQ(band->current_state(), sm_state::KeaAdvertising);

  // One toggle and the tick: unclasped; the next toggle clasps.
  h.eco->toggle_clasp("b");
  h.eco->tick();
  EXPECT_FALSE(band->clasped.load());
  EXPECT_FALSE(h.eco->is_clasped("b"));
  h.eco->toggle_clasp("b");
  // Already true before the tick, because the clasp event is waiting in the queue.
  EXPECT_TRUE(h.eco->is_clasped("b"));
  h.eco->tick();
  EXPECT_TRUE(band->clasped.load());
  EXPECT_EQ(band->current_state(), sm_state::KeaAdvertising);

  h.take_gui();
  EXPECT_FALSE(h.eco->toggle_clasp("nobody"));
  // An unknown name is reported with the text of an unclasp, not with one of its own.
  EXPECT_EQ(h.take_gui(), Texts{"Error: De-authentication failed. Could not find nobody"});
}

TEST(Population, ProvisioningAndRemovalRefusalsSayWhy) {
  Harness h;
  auto band = h.add("b");
  h.eco->tick();
  h.take_gui();
  // Refused at the click: nothing reaches a band (its own refusals come when it handles a start).
  std::string refusal;
  // This overload also hands the refusal to the caller, so a GUI can show the reason beside its
  // button and not only in the log.
  EXPECT_FALSE(h.eco->prov_kelo("nobody", refusal));
  EXPECT_EQ(refusal, "Error: Provisioning failed. Could not find nobody");
  EXPECT_EQ(band->queued_events(), 0u);

  // Sets the flag directly; removal looks at it and needs no real session behind it.
  band->connected.store(true);
  EXPECT_FALSE(h.eco->remove_kelo("b", refusal));
  EXPECT_EQ(refusal, "Can not remove a Kelo in a connected secure session.");
  EXPECT_FALSE(h.eco->remove_kelo("nobody", refusal));
  EXPECT_EQ(refusal, "Error: Remove failed. Could not find nobody");
  // Each refusal is the line the log shows.
  EXPECT_EQ(h.take_gui(), (Texts{"Error: Provisioning failed. Could not find nobody",
                                 "Can not remove a Kelo in a connected secure session.",
                                 "Error: Remove failed. Could not find nobody"}));
  band->connected.store(false);
  EXPECT_TRUE(h.eco->remove_kelo("b", refusal));
  // The string still held the last refusal, so success has to clear it; otherwise a caller would
  // show an old reason.
  EXPECT_EQ(refusal, "");
}

TEST(Population, ResetTestBand) {
  Harness h;
  h.eco->reset_test_band();  // nothing to remove: the test band is added
  EXPECT_EQ(h.eco->band_names(), Texts{"testserver"});
  h.add("aaa");
  // The reset removes the band that sorts first, here "aaa", and leaves one test band. Going by
  // order of insertion would remove "testserver" and keep "aaa" in the list.
  h.eco->reset_test_band();  // "aaa" sorts first
  EXPECT_EQ(h.eco->band_names(), Texts{"testserver"});
}

// Discovery answers for a band that is not connected. Services and attributes share one index
// range from 0 to 16, and each index is reported in exactly one of the two answers.
TEST(Radio, DiscoveryReportsFourServicesAndThirteenAttributes) {
  Harness h;
  auto band = h.add("b");
  const BandAddress a = band->address();
  h.eco->find_services(a.data());
  auto services = h.sink.take();
  ASSERT_EQ(services.size(), 4u);
  std::vector<int> indexes;
  for (const auto& g : services) {
    EXPECT_EQ(g.type(), GOB_FOUND_SERVICE);
    EXPECT_EQ(g.address(), a);
    // Type, six address bytes, index, UUID length and the 16 bytes of the UUID: 25 in all.
    ASSERT_EQ(g.bytes.size(), 1u + 6 + 1 + 1 + 16);
    indexes.push_back(g.bytes[7]);
    EXPECT_EQ(g.bytes[8], 16);
    const uint16_t id = kelo_gatt_short_id_at(g.bytes[7]);
    // The services share one base UUID and differ in bytes 2 and 3, which hold the short id with
    // its high byte first, unlike the little-endian fields of the packets.
    const uint8_t expected[16] = {0x6E, 0x40, static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id), 0xB5, 0xA3,
                                  0xF3, 0x93, 0xE0, 0xA9, 0xE5, 0x0E, 0x24, 0xDC, 0xCA, 0x9E};
    EXPECT_EQ(std::memcmp(g.bytes.data() + 9, expected, 16), 0);
  }
  EXPECT_EQ(indexes, (std::vector<int>{0, 7, 10, 15}));

  // A single empty entry is asked for and all thirteen attributes come back: the request does not
  // filter the answer.
  std::vector<UuidEntry> asked(1);  // whatever the client asks for
  h.eco->find_attributes(a.data(), asked);
  auto attributes = h.sink.take();
  ASSERT_EQ(attributes.size(), 13u);
  std::set<int> children;
  for (const auto& g : attributes) {
    EXPECT_EQ(g.type(), GOB_FOUND_ATTRIBUTE);
    children.insert(g.bytes[7]);
  }
  // A set drops duplicates, so thirteen gobs and thirteen different indexes mean that each was
  // reported once.
  EXPECT_EQ(children, (std::set<int>{1, 2, 3, 4, 5, 6, 8, 9, 11, 12, 13, 14, 16}));

  const uint8_t nobody[6] = {};
  h.eco->find_services(nobody);
  EXPECT_TRUE(h.sink.take().empty());
}

TEST(Radio, SubscriptionsAreAcknowledgedOnlyWhenTaken) {
  Harness h;
  auto band = h.add("b");
  const BandAddress a = band->address();
  struct Row {
    const char* what;
    // A pointer to a member function lets one table drive notify, indicate and unsubscribe, which
    // share a signature.
    bool (KeloEcoSystem::*call)(const uint8_t*, const uint8_t*);
    uint8_t handle;
    bool acknowledged;
  };
  // Taking a subscription depends on the handle and on the kind of call: 8 accepts notify but not
  // indicate, while 0 is a service and 2 an attribute that offers neither. A refused request gets
  // no answer at all, so a client that waits for one has to time out by itself.
  const Row rows[] = {
      {"notify plain command", &KeloEcoSystem::notify, 1, true},
      {"indicate encrypted command", &KeloEcoSystem::indicate, 4, true},
      {"indicate ECG stream", &KeloEcoSystem::indicate, 8, false},
      {"notify ECG stream", &KeloEcoSystem::notify, 8, true},
      {"notify a service", &KeloEcoSystem::notify, 0, false},
      {"notify a child", &KeloEcoSystem::notify, 2, false},
      {"unsubscribe plain command", &KeloEcoSystem::unsubscribe, 1, true},
      {"notify handle 17", &KeloEcoSystem::notify, 17, false},
      {"notify handle 200", &KeloEcoSystem::notify, 200, false},
  };
  // Not connected: every request is dropped.
  for (const Row& row : rows) (h.eco.get()->*row.call)(a.data(), &row.handle);
  EXPECT_TRUE(h.sink.take().empty());

  h.eco->connect(a.data(), 0, 0, 0, 0);
  h.sink.take();
  // The rows share one connected band and run in order, so the unsubscribe of handle 1 meets the
  // subscription made by the first row.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    (h.eco.get()->*row.call)(a.data(), &row.handle);
    auto gobs = h.sink.take();
    if (row.acknowledged) {
      ASSERT_EQ(gobs.size(), 1u);
      EXPECT_EQ(gobs[0].bytes, (std::vector<uint8_t>{GOB_NEXT, a[0], a[1], a[2], a[3], a[4], a[5]}));
    } else {
      EXPECT_TRUE(gobs.empty());
    }
  }
}

TEST(Radio, ConnectIsAnsweredAfterOneTick) {
  Harness h;
  auto band = h.add("b");
  h.eco->tick();  // Init -> Kea Advertising
  EXPECT_EQ(band->current_state(), sm_state::KeaAdvertising);
  h.sink.take();
  const BandAddress a = band->address();
  h.eco->connect(a.data(), 6, 6, 100, 0);
  // The flag is set by the call itself, while the client hears GOB_CONNECTED only when the tick
  // handles the queued event. Between the two the band already counts as connected.
  EXPECT_TRUE(band->connected.load());
  EXPECT_TRUE(h.sink.take().empty());
  h.eco->tick();
  EXPECT_EQ(band->current_state(), sm_state::PreConKEA);
  auto gobs = h.sink.take();
  ASSERT_EQ(gobs.size(), 1u);
  EXPECT_EQ(gobs[0].bytes, (std::vector<uint8_t>{GOB_CONNECTED, a[0], a[1], a[2], a[3], a[4], a[5]}));

  // A second connect is refused with reason 4; a band that takes no connections too.
  h.eco->connect(a.data(), 6, 6, 100, 0);
  // The refusal comes during the call, without a tick, and has the same gob type as a real
  // disconnect; only the last byte, 4, tells them apart.
  gobs = h.sink.take();
  ASSERT_EQ(gobs.size(), 1u);
  EXPECT_EQ(gobs[0].bytes, (std::vector<uint8_t>{GOB_DISCONNECTED, a[0], a[1], a[2], a[3], a[4], a[5], 4}));
}

// An unclasped band refuses a connection as a connected one does (reason 4), rather than take one it
// would never answer; clasped again, it takes connections.
TEST(Radio, AnUnclaspedBandRefusesAConnection) {
  Harness h;
  auto band = h.add("b");
  h.eco->tick();
  ASSERT_TRUE(h.eco->deauthenticate("b"));
  // Unclasping takes effect in this tick; before it the band would still be advertising.
  h.eco->tick();
  ASSERT_EQ(band->current_state(), sm_state::Sleep);
  h.sink.take();
  const BandAddress a = band->address();
  h.eco->connect(a.data(), 6, 6, 100, 0);
  // A flag left set here would block later connections and removal, although the client was told
  // no.
  EXPECT_FALSE(band->connected.load());
  auto gobs = h.sink.take();
  ASSERT_EQ(gobs.size(), 1u);
  EXPECT_EQ(gobs[0].bytes, (std::vector<uint8_t>{GOB_DISCONNECTED, a[0], a[1], a[2], a[3], a[4], a[5], 4}));

  ASSERT_TRUE(h.eco->authenticate("b"));
  h.eco->tick();
  ASSERT_EQ(band->current_state(), sm_state::KeaAdvertising);
  // Discards the gobs of the refusal and of the clasping, so the last check sees only the accepted
  // connection.
  h.sink.take();
  h.eco->connect(a.data(), 6, 6, 100, 0);
  EXPECT_TRUE(band->connected.load());
  h.eco->tick();
  EXPECT_EQ(types(h.sink.take()), std::vector<int>{GOB_CONNECTED});
}

TEST(Radio, VersionRequestIsAnsweredWithVersionZero) {
  Harness h;
  auto band = h.add("b");
  h.eco->tick();
  h.connect(band);
  h.eco->tick();  // PreConKEA, connected gob
  h.sink.take();
  // Acknowledgement and answer are separate: GOB_NEXT comes during the write, the version reply
  // only in the tick that handles the event.
  h.write(band, KSP_ATTRIBUTE_PLAIN, table_request(KSP_OP_VERSION_REQ));
  EXPECT_EQ(types(h.sink.take()), std::vector<int>{GOB_NEXT});
  h.eco->tick();
  EXPECT_EQ(band->current_state(), sm_state::PreConKEA);
  auto gobs = h.sink.take();
  ASSERT_EQ(gobs.size(), 1u);
  auto value = as_value(gobs[0]);
  ASSERT_TRUE(value);
  EXPECT_EQ(value->attribute, KSP_ATTRIBUTE_PLAIN);
  // A leading 0 comes before the packet, which has length 12, opcode 2 and eight zero bytes: 13
  // bytes in total.
  EXPECT_EQ(value->data, (std::vector<uint8_t>{0, 12, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(Radio, ReadAnswersTheFirmwareVersionForAnyAddress) {
  Harness h;
  const uint8_t nobody[6] = {9, 9, 9, 9, 9, 9};
  uint8_t handle = 2;
  // No band exists in this harness, yet the read is answered: the reply is fixed and does not
  // depend on a band.
  h.eco->read(nobody, &handle);
  auto gobs = h.sink.take();
  ASSERT_EQ(gobs.size(), 1u);
  auto value = as_value(gobs[0]);
  ASSERT_TRUE(value);
  EXPECT_EQ(value->attribute, 2);
  ASSERT_EQ(value->data.size(), 20u);
  for (uint8_t i = 0; i < 20; ++i) EXPECT_EQ(value->data[i], i);
  handle = 1;
  // Handle 1, the plain command, cannot be read; like other refused requests it gets no answer.
  h.eco->read(nobody, &handle);
  EXPECT_TRUE(h.sink.take().empty());
}

TEST(Radio, DisconnectAndDisconnectAll) {
  Harness h;
  auto a = h.add("a");
  auto b = h.add("b");
  h.connect(a);
  h.connect(b);
  const BandAddress address = a->address();
  h.eco->disconnect(address.data());
  auto gobs = h.sink.take();
  ASSERT_EQ(gobs.size(), 1u);
  EXPECT_EQ(gobs[0].bytes.back(), 1);  // the remote side ended it
  h.eco->disconnect(address.data());  // not connected: nothing
  EXPECT_TRUE(h.sink.take().empty());
  h.eco->disconnect_all();
  gobs = h.sink.take();
  ASSERT_EQ(gobs.size(), 1u);
  // a was disconnected before, so disconnect_all reports only b; a client does not hear twice
  // about the same ending.
  EXPECT_EQ(gobs[0].address(), b->address());
}

TEST(FileLog, FunctionNamesAndLevels) {
  std::vector<std::string> seen;
  // The observer is shared by the whole process and refers to the local vector seen, so it has to
  // be reset before the test ends.
  emu_log::set_observer([&](emu_log::Level, const std::string& function, const std::string& text) {
    seen.push_back(function + "|" + text);
  });
  Harness h;
  auto band = h.add("b");
  EMU_LOG_DEBUG("not at warning level");
  band->awaiting_confirmation.store(true);
  // The start time comes from the harness clock, so advancing it by 11 lets the confirmation run
  // out without real waiting. The tick then notices the timeout.
  band->confirmation_started_at.store(h.now);
  h.advance(11);
  h.eco->tick();
  emu_log::set_observer(nullptr);
  // Exactly one record: the debug line was filtered out by its level, and the warning carries the
  // name of the function that logged it.
  EXPECT_EQ(seen, std::vector<std::string>{"confirmation_timeout|b: confirmation timeout"});
}

}  // namespace

namespace {

TEST(FileLog, CreateEmuWritesWarningsWithFunctionNamesToTheRotatingFile) {
  kapi_test::TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  // The log file is opened by a relative name, so the working directory has to change before
  // CreateEmu runs. This affects the whole process, hence the change back at the end.
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  emu_test::RecordingSink sink;
  auto population = CreateEmu(&sink);
  ASSERT_TRUE(population);
  EMU_LOG_WARNING("a warning from the test");
  EMU_LOG_INFO("an info record stays out");
  // Read while the population is still alive, so a warning must reach the file when it is logged
  // and not only at shutdown.
  std::ifstream file(dir.path() + "/bandforge_plog.log");
  ASSERT_TRUE(file.good());
  const std::string content((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // TestBody is the method that the TEST macro defines around this code, and so the function name
  // the log records.
  EXPECT_NE(content.find("[TestBody] a warning from the test"), std::string::npos) << content;
  EXPECT_EQ(content.find("an info record"), std::string::npos);
  EXPECT_EQ(content.find("Bandforge BE Started"), std::string::npos);  // info level
  EXPECT_EQ(chdir("/"), 0);  // the directory goes with the open file in it
}

}  // namespace

namespace {

// The request to stop must be remembered when it comes before the loop. If run() set its running
// flag again on entry, the early shutdown would be lost and this test would hang instead of
// failing.
TEST(TickLoop, ShutdownBeforeTheThreadStartsStillStopsIt) {
  emu_test::Harness h;
  h.eco->shutdown();
  // Called on the test's own thread, so coming back from it is itself the proof.
  h.eco->run();  // returns at once instead of ticking forever
  EXPECT_FALSE(h.eco->is_running());
}

}  // namespace
