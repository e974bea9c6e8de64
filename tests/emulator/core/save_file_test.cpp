// The save file: a population saved and loaded again is the same population (a validated client
// gets the same keys from it), a hand-written file in the save format "0.3.0" (save_file.cpp) loads,
// and a file that cannot be loaded changes nothing.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <tuple>

#include "../../../kelo-security-library/random_internal.h"
#include "../../kelo-security-library/support/ec_oracle.h"
#include "../../api/support/files.h"
#include "band_client.h"
#include "tsl_ec.h"
#include "tsl_hash.h"

namespace {

using namespace emu_test;
namespace fs = std::filesystem;

// A temporary directory (under TMPDIR) and the paths of files in it.
struct TempDir : kapi_test::TempDir {
  // EXPECT rather than ASSERT, because the ASSERT macros return from the function and a
  // constructor cannot do that.
  TempDir() { EXPECT_FALSE(path().empty()) << "no temporary directory"; }
  std::string file(const std::string& name) const { return (fs::path(path()) / name).string(); }
};

// Binary mode writes the bytes exactly as given, including the zero byte and the Latin-1 names
// used below. The stream closes on return, so the text is in the file before a load reads it.
void write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// Everything a band keeps across runs, in comparable form.
struct Snapshot {
  std::string name;
  Bytes address, master_key, client_key_root;
  int rssi = 0;
  // A vector, so the slot order is part of the comparison: the same clients in swapped slots are a
  // difference.
  std::vector<std::pair<std::string, Bytes>> provisions;
  // The fields are client id, key id, key type, guarded flag, partner id and one-time-code secret.
  // A multiset ignores the order in which the band lists them but still counts equal entries
  // separately.
  std::multiset<std::tuple<Bytes, Bytes, int, int, std::string, Bytes>> registrations;
  std::map<std::string, Bytes> partner_keys;
  bool operator==(const Snapshot&) const = default;
};

// Holds the band's lock for the whole copy, so the parts of one snapshot belong to the same
// moment.
Snapshot snapshot(Kelo& band) {
  auto lock = band.lock_band();
  Snapshot s;
  s.name = band.name();
  const BandAddress a = band.address();
  s.address = bytes(a.data(), a.size());
  s.master_key = bytes(band.key_store().state.master_key, 16);
  s.client_key_root = bytes(band.key_store().state.client_key_root, 16);
  s.rssi = band.get_rssi();
  // Names and ids are two arrays that share the slot index, so both are read with the same i.
  for (int i = 0; i < band.provision_count(); ++i)
    s.provisions.emplace_back(band.kea_names[static_cast<std::size_t>(i)],
                              bytes(band.key_store().provisioned_keas[i], 16));
  // Also checks that the map key is the text form of the client id inside the entry. The secret is
  // compared for key type 5 only, as 23 bytes: one length byte and up to 22 bytes of secret. Other
  // types contribute an empty value, so whatever their unused buffer holds cannot make two
  // snapshots differ.
  for (const auto& [kea, r] : band.key_registrations) {
    EXPECT_EQ(kea, key_bytes_to_text(r.kea_id, 16));
    s.registrations.emplace(bytes(r.kea_id, 16), bytes(r.key_id, 16), r.key_type, r.guarded, r.partner_id,
                            bytes(r.totp_key, r.key_type == 5 ? 23 : 0));
  }
  for (const auto& [partner, id] : band.partner_keys) s.partner_keys[partner] = bytes(id.data(), id.size());
  return s;
}

// Keyed by band name, so two populations compare equal whatever order their bands are listed in.
std::map<std::string, Snapshot> snapshot(Harness& h) {
  std::map<std::string, Snapshot> all;
  for (const std::string& name : h.eco->band_names()) all[name] = snapshot(*h.band(name));
  return all;
}

// rfind with position 0 can match at the very start only, so the rest of the text is not searched.
// A text shorter than the prefix gives false.
bool starts_with(const std::string& text, const std::string& prefix) {
  return text.rfind(prefix, 0) == 0;
}

TEST(SaveFile, RoundTripKeepsEveryBandAndAClientGetsTheSameKeys) {
  Harness h;
  auto band = h.add("b1");
  h.eco->tick();
  ASSERT_TRUE(h.eco->prov_kelo("b1"));
  h.eco->tick();
  BandClient client(h, band);
  client.connect();
  ASSERT_TRUE(client.provision("my kea <&>"));  // a client name that is no element name
  ASSERT_TRUE(client.validate());

  const uint8_t p256 = 0, k1 = 1, kind0 = 0, kind1 = 1, guarded = 1, unguarded = 0, no_length = 0;
  const Bytes zeros(64, 0);
  const Reply local_p256 = client.one(make_request(40, {&p256}));
  const Reply local_k1 = client.one(make_request(40, {&k1}));
  // Makes a key pair for the partner, whose public key goes into request 44 so that the band has a
  // partner key to save.
  uint8_t partner_generator[16] = {3};
  tsl_key_pair partner{};
  ASSERT_EQ(tsl_ddh_first(&partner, partner_generator), TSL_OK);
  ASSERT_EQ(client.one(make_request(44, {partner.public_key, zeros.data()})).opcode(), 45);
  const Reply guarded_key = client.one(make_request(64, {&kind0, &guarded, &no_length, zeros.data()}));
  ASSERT_EQ(guarded_key.opcode(), 17);
  Bytes secret(64, 0);
  // The secret is the ten letters a to j; the rest of the 64-byte field stays zero, and
  // secret_length tells the band where it ends.
  for (int i = 0; i < 10; ++i) secret[static_cast<std::size_t>(i)] = static_cast<uint8_t>('a' + i);
  const uint8_t secret_length = 10;
  const Reply totp = client.one(make_request(64, {&kind1, &unguarded, &secret_length, secret.data()}));
  ASSERT_EQ(totp.opcode(), 65);
  // The code depends on the time as well as the secret. It can be compared after the load because
  // the test advances neither harness's clock.
  const Reply code_before = client.one(make_request(66, {totp.field(0).data()}));
  ASSERT_EQ(client.one(make_request(107, {&guarded})).opcode(), 108);
  ASSERT_TRUE(h.eco->change_rssi("b1", -42));
  ASSERT_TRUE(h.eco->add_kelo("9<odd>&name"));  // a band name that is no element name
  ASSERT_TRUE(h.eco->add_kelo("plain"));
  const auto before = snapshot(h);
  // Seven entries: two signing keys from request 40, one partner key from 44, one guarded and one
  // one-time-code key from 64, and the two keys that a single request 107 registers.
  ASSERT_EQ(before.at("b1").registrations.size(), 7u);

  TempDir dir;
  const std::string path = dir.file("bands.xml");
  // Empties the message list, so the check after the save sees that save's message and nothing
  // older.
  h.take_gui();
  h.eco->save(path.c_str());
  EXPECT_EQ(h.take_gui(), std::vector<std::string>{"Save complete"});
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The file holds secret keys, so only its owner may read or write it. The mask 0777 drops the
  // file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // One directory entry means that the save left no temporary or backup file beside the result.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator{}), 1);
  {
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(starts_with(text, "<?xml version=\"1.0\" ?>")) << text.substr(0, 40);
    EXPECT_NE(text.find("<bandforge_version>0.3.0</bandforge_version>"), std::string::npos);
    EXPECT_NE(text.find("<guarded>1</guarded>"), std::string::npos);
  }

  // A fresh emulator loads the file.
  Harness later;
  std::vector<std::pair<std::string, int>> added;
  // Has to be set before the load, which reports the bands through it. Three calls are expected:
  // b1 and the two bands added by name.
  later.eco->kelo_added_callback = [&](std::string name, int rssi) { added.emplace_back(name, rssi); };
  later.eco->load(path.c_str());
  EXPECT_EQ(later.take_gui(), std::vector<std::string>{"Load complete"});
  EXPECT_EQ(snapshot(later), before);
  EXPECT_EQ(added.size(), 3u);

  // The client validates against the loaded band and gets the same keys and codes.
  auto loaded = later.band("b1");
  ASSERT_TRUE(loaded);
  later.eco->tick();
  BandClient again(later, loaded);
  // The new client object has not been provisioned. Copying the key and id from the first client
  // gives it what it needs to validate, so success depends on the loaded band holding the matching
  // secrets.
  std::copy(std::begin(client.provision_key), std::end(client.provision_key), again.provision_key);
  std::copy(std::begin(client.provision_id), std::end(client.provision_id), again.provision_id);
  again.connect();
  ASSERT_TRUE(again.validate());
  // An empty answer shows that the guarded flag survived the load: the key is held back until the
  // user confirms.
  EXPECT_TRUE(again.send(make_request(66, {guarded_key.field(0).data()})).empty());  // still guarded
  ASSERT_TRUE(later.eco->user_confirmation("b1"));
  again.tick();
  const auto confirmed = again.replies();
  ASSERT_EQ(confirmed.size(), 1u) << describe(confirmed);
  const Bytes value = confirmed[0].field(1);
  // The value field is longer than the key, so just its first 16 bytes are compared with the key
  // handed out before the save.
  EXPECT_EQ(Bytes(value.begin(), value.begin() + 16), guarded_key.field(1));
  EXPECT_EQ(again.one(make_request(66, {totp.field(0).data()})).field(1), code_before.field(1));
  // Signs with the loaded band but verifies with the public key received before the save, so a
  // band that derived another key pair would fail. The signature covers the SHA-256 hash of the
  // value, which is why the hash goes to the oracle. Its argument picks the curve: 0 for P-256, 1
  // for secp256k1.
  for (const Reply* made : {&local_p256, &local_k1}) {
    const Bytes value(32, 0x77);
    const Reply sig = again.one(make_request(42, {made->field(0).data(), value.data()}));
    ASSERT_EQ(sig.opcode(), 43);
    Bytes hash(32);
    tsl_sha256(value.data(), value.size(), hash.data());
    EXPECT_TRUE(kelo_test::EcOracle(made == &local_p256 ? 0 : 1).verify(made->field(1), hash, sig.field(0)));
  }
}

// Two bands share the name alpha to provoke a rename. The first has every section; the second
// leaves out provisions, signature keys and partner keys, which is allowed. A provision's element
// name carries the client name after the colon, and totp_key starts with its length, 22, followed
// by 22 bytes. The tests below edit this text by exact search, so a change to its spacing or
// numbers has to be repeated in their search strings.
const char* const kHandWritten = R"(<?xml version="1.0" ?>
<Version_Info>
    <bandforge_version>0.3.0</bandforge_version>
</Version_Info>
<alpha>
    <Ble_Address>
        <addr>1 2 3 4 5 6</addr>
    </Ble_Address>
    <Kelo_Data>
        <kn>0 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15</kn>
        <ka>16 17 18 19 20 21 22 23 24 25 26 27 28 29 30 31</ka>
        <rssi>-100</rssi>
    </Kelo_Data>
    <Provisioned_Keas>
        <p1:KeaOne>1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1</p1:KeaOne>
        <p2:>2 2 2 2 2 2 2 2 2 2 2 2 2 2 2 2</p2:>
    </Provisioned_Keas>
    <Signature_Key_Pairs>
        <s1>
            <kea_id>1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1</kea_id>
            <key_id>10 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0</key_id>
            <key_type>2</key_type>
        </s1>
        <s2>
            <kea_id>1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1</kea_id>
            <key_id>11 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0</key_id>
            <key_type>1</key_type>
            <partner_id>1 2 3 4 5 6 7 8</partner_id>
        </s2>
        <s3>
            <kea_id>2 2 2 2 2 2 2 2 2 2 2 2 2 2 2 2</kea_id>
            <key_id>12 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0</key_id>
            <key_type>5</key_type>
            <totp_key>22 9 9 9 9 9 9 9 9 9 9 9 9 9 9 9 9 9 9 9 9 9 9</totp_key>
        </s3>
    </Signature_Key_Pairs>
    <Partner_Keys>
        <p1>
            <partner_id>1 2 3 4 5 6 7 8</partner_id>
            <key_id>11 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0</key_id>
        </p1>
    </Partner_Keys>
</alpha>
<alpha>
    <Ble_Address>
        <addr>1 2 3 4 5 7</addr>
    </Ble_Address>
    <Kelo_Data>
        <kn>0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0</kn>
        <ka>0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0</ka>
        <rssi>-60</rssi>
    </Kelo_Data>
</alpha>
)";

TEST(SaveFile, HandWrittenFileLoads) {
  TempDir dir;
  const std::string path = dir.file("hand.xml");
  write_file(path, kHandWritten);
  Harness h;
  // This band must be gone afterwards: a load replaces the population instead of adding to it.
  h.add("replaced");
  h.take_gui();
  h.eco->load(path.c_str());
  // The first alpha keeps its name and the second becomes kelo0. The notice about the rename comes
  // before the completion message.
  EXPECT_EQ(h.take_gui(), (std::vector<std::string>{"alpha was renamed to kelo0, as its name was a duplicate",
                                                    "Load complete"}));
  EXPECT_EQ(h.eco->band_names(), (std::vector<std::string>{"alpha", "kelo0"}));

  const Snapshot alpha = snapshot(*h.band("alpha"));
  EXPECT_EQ(alpha.address, (Bytes{1, 2, 3, 4, 5, 6}));
  // The element kn fills the master key and ka the client key root. Their numbers run from 0 to 15
  // and from 16 to 31, so index 15 of the first is 15 and index 0 of the second is 16, and swapped
  // fields would show.
  EXPECT_EQ(alpha.master_key[15], 15);
  EXPECT_EQ(alpha.client_key_root[0], 16);
  EXPECT_EQ(alpha.rssi, -100);
  ASSERT_EQ(alpha.provisions.size(), 2u);
  EXPECT_EQ(alpha.provisions[0].first, "KeaOne");
  EXPECT_EQ(alpha.provisions[1].first, "");  // "p2:" names a client without a name
  EXPECT_EQ(alpha.provisions[1].second, Bytes(16, 2));
  EXPECT_EQ(alpha.registrations.size(), 3u);
  for (const auto& r : alpha.registrations) EXPECT_EQ(std::get<3>(r), 0) << "no guarded element: not guarded";
  EXPECT_EQ(alpha.partner_keys.at("1 2 3 4 5 6 7 8")[0], 11);

  // Loaded bands run like new ones; one at -100 is out of range and does not advertise.
  auto band = h.band("alpha");
  EXPECT_FALSE(band->in_range.load());
  h.eco->start_scan();
  // Drops what was sent so far, so the loop below looks at the output of one tick.
  h.sink.take();
  h.eco->tick();
  // The state machine still enters its advertising state; being out of range only keeps its
  // advertisements from going out. The loop compares addresses because the other band, at -60, may
  // advertise.
  EXPECT_EQ(band->current_state(), sm_state::KeaAdvertising);
  for (const SentGob& g : h.sink.take()) {
    if (g.type() == GOB_ADVERTISEMENT) {
      EXPECT_NE(g.address(), band->address());
    }
  }
}

// Saves the population to `path` and loads it into a fresh one: what the emulator writes must load.
std::vector<std::string> reload(Harness& h, const std::string& path, Harness& later) {
  // Clears the messages of `later` just before the load, so the returned list is that load's
  // alone. The save's own message stays with `h`.
  h.eco->save(path.c_str());
  later.take_gui();
  later.eco->load(path.c_str());
  return later.take_gui();
}

TEST(SaveFile, TwoBandsOfOneAddressBothLoadAndTheFirstKeepsTheAddress) {
  // A file saved after an address collision: the second band carries the first one's address.
  std::string text = kHandWritten;
  // 24 is the length of both address elements, so the layout is unchanged. The two rfind calls
  // below pick the last alpha tags, which renames the second band and avoids the duplicate-name
  // rule.
  text.replace(text.find("<addr>1 2 3 4 5 7</addr>"), 24, "<addr>1 2 3 4 5 6</addr>");
  text.replace(text.rfind("<alpha>"), 7, "<beta>");
  text.replace(text.rfind("</alpha>"), 8, "</beta>");
  TempDir dir;
  write_file(dir.file("twins.xml"), text);
  const std::string warning =
      "Warning: beta has the address 01 02 03 04 05 06 of alpha and cannot be reached by its address";
  Harness h;
  h.eco->load(dir.file("twins.xml").c_str());
  EXPECT_EQ(h.take_gui(), (std::vector<std::string>{warning, "Load complete"}));
  ASSERT_EQ(h.eco->band_names(), (std::vector<std::string>{"alpha", "beta"}));
  auto alpha = h.band("alpha");
  const BandAddress address = alpha->address();
  EXPECT_EQ(h.band("beta")->address(), address);
  {
    // The address index is read under its lock. The inner scope gives the lock back before connect
    // is called.
    SharedLock lock(h.eco->address_lock);
    EXPECT_EQ(h.eco->bands_by_address.size(), 1u);
    // Both bands exist, but the index has a single entry for the shared address, and it stays with
    // the band loaded first.
    EXPECT_EQ(h.eco->find_by_address(address.data()), alpha);
  }
  // The radio reaches the first band only.
  h.eco->connect(address.data(), 0, 0, 0, 0);
  EXPECT_TRUE(alpha->connected.load());
  EXPECT_FALSE(h.band("beta")->connected.load());
  h.eco->disconnect(address.data());

  // Saved again, the file loads again the same way.
  Harness later;
  EXPECT_EQ(reload(h, dir.file("again.xml"), later), (std::vector<std::string>{warning, "Load complete"}));
  EXPECT_EQ(snapshot(later), snapshot(h));

  // Removing the unreachable band leaves the first one reachable.
  EXPECT_TRUE(h.eco->remove_kelo("beta"));
  // Taken after remove_kelo has returned. Removing beta must not erase the index entry for the
  // address, as that entry is alpha's. The lock is declared after the harness and so is released
  // before the harness is destroyed.
  SharedLock lock(h.eco->address_lock);
  EXPECT_EQ(h.eco->find_by_address(address.data()), alpha);
}

TEST(SaveFile, NamesInAnEightBitEncodingLoadAsLatin1) {
  const std::string utf8_declaration = R"(<?xml version="1.0" encoding="UTF-8" ?>)";
  const std::string latin1_declaration = R"(<?xml version="1.0" encoding='ISO-8859-1' ?>)";
  // A lone FC byte before an r is not valid UTF-8, so it is read as Latin-1 and becomes C3 BC,
  // even when the file declares UTF-8. The bytes C3 A9 are valid UTF-8 and stay as they are,
  // unless the file declares Latin-1: then they are two characters and become C3 83 C2 A9.
  const struct {
    const char* what;
    std::string declaration, band, kea;            // as the file holds them
    std::string loaded_band, loaded_kea;           // as the population holds them (UTF-8)
  } cases[] = {
      {"Latin-1 without an encoding", "", "J\xFCrgen", "Zo\xEB", "J\xC3\xBCrgen", "Zo\xC3\xAB"},
      {"Latin-1 under a UTF-8 declaration", utf8_declaration, "\xC5ngstr\xF6m", "k\xE9", "\xC3\x85ngstr\xC3\xB6m",
       "k\xC3\xA9"},
      {"declared Latin-1 whose bytes look like UTF-8", latin1_declaration, "\xC3\xA9t\xC3\xA9", "a",
       "\xC3\x83\xC2\xA9t\xC3\x83\xC2\xA9", "a"},
      {"UTF-8", "", "\xC3\xA9t\xC3\xA9", "\xE2\x82\xAC", "\xC3\xA9t\xC3\xA9", "\xE2\x82\xAC"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string text = kHandWritten;
    // Replaces the first line without its line feed. An empty declaration keeps the one in the
    // hand-written text, which names no encoding.
    if (!c.declaration.empty()) text.replace(0, text.find('\n'), c.declaration);
    // find hits the first band's tags, so the second band is the only alpha left and needs no
    // rename. 7 and 8 are the lengths of the opening and closing tag, as 11 and 12 are for the
    // provision below.
    text.replace(text.find("<alpha>"), 7, "<" + c.band + ">");
    text.replace(text.find("</alpha>"), 8, "</" + c.band + ">");
    text.replace(text.find("<p1:KeaOne>"), 11, "<p1:" + c.kea + ">");
    text.replace(text.find("</p1:KeaOne>"), 12, "</p1:" + c.kea + ">");
    write_file(dir.file("names.xml"), text);
    Harness h;
    h.eco->load(dir.file("names.xml").c_str());
    EXPECT_EQ(h.take_gui().back(), "Load complete");
    EXPECT_EQ(h.eco->band_names(), (std::vector<std::string>{c.loaded_band, "alpha"}));
    ASSERT_TRUE(h.band(c.loaded_band));
    // The band has two provisions, but the list holds one name: the client without a name is not
    // in it.
    EXPECT_EQ(h.band(c.loaded_band)->kea_name_list(), (std::vector<std::string>{c.loaded_kea}));
    // A second trip through the file shows that the converted names are written in a form that
    // loads to the same text.
    Harness later;
    EXPECT_EQ(reload(h, dir.file("saved.xml"), later).back(), "Load complete");
    EXPECT_EQ(snapshot(later), snapshot(h));
  }
}

TEST(SaveFile, AFailingRandomSourceRefusesTheLoad) {
  TempDir dir;
  write_file(dir.file("hand.xml"), kHandWritten);
  Harness h;
  // Added while the normal random source is still in place; it has to survive the refused load.
  auto keep = h.add("keep");
  h.take_gui();
  // The replacement reports failure on every call. The setter returns the source it replaced,
  // which is put back right after the load, before the checks, so that later tests do not run with
  // the failing one.
  const auto previous = tsl_os_random_set_source_for_testing([](uint8_t*, size_t) { return -1; });
  h.eco->load(dir.file("hand.xml").c_str());
  tsl_os_random_set_source_for_testing(previous);
  EXPECT_EQ(h.take_gui(), std::vector<std::string>{
                              "Load failed, could not load xml file: band alpha cannot start: the random source failed"});
  EXPECT_EQ(h.eco->band_names(), std::vector<std::string>{"keep"});
}

// Each case changes the hand-written file; none of them may touch the population.
TEST(SaveFile, MalformedFilesAreRefusedAndChangeNothing) {
  struct Case {
    const char* what;
    std::string from, to;                      // first occurrence of `from` replaced; "*" = the whole text
    std::string last_from = {}, last_to = {};  // then the last occurrence of this, if given
  };
  const std::string valid = kHandWritten;
  // Cutting the text here drops the XML declaration and the version block, which leaves a band as
  // the first element.
  const auto first_band_at = valid.find("<alpha>");
  // The zero-byte text gets an explicit length of 11, as a plain literal would end at the zero,
  // and is split so that the following 00 is not read as part of the escape. Taking one 9 from
  // totp_key leaves 22 numbers where 23 are needed. Six provisions are p1, the four inserted ones
  // and p2, one more than a band takes. In the attribute 97 32 98 the 32 is a blank. The two
  // attribute cases also change the last closing tag, so the XML stays well formed.
  const Case cases[] = {
      {"empty file", "*", ""},
      {"truncated XML", "*", valid.substr(0, valid.size() / 2)},
      {"not XML", "*", "hello"},
      {"a zero byte inside", "<rssi>-100",
       std::string("<rssi>-1\0"
                   "00",
                   11)},
      {"element cut by the end after a multi-byte lead", "*", valid + "<a>\xE2\x82"},
      {"no version element first", "*", valid.substr(first_band_at)},
      {"Ble_Address without addr", "<addr>1 2 3 4 5 6</addr>", ""},
      {"band without Ble_Address", "<Ble_Address>\n        <addr>1 2 3 4 5 7</addr>\n    </Ble_Address>", ""},
      {"band without Kelo_Data",
       "<Kelo_Data>\n        <kn>0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0</kn>\n        <ka>0 0 0 0 0 0 0 0 0 0 0 0 0 "
       "0 0 0</ka>\n"
       "        <rssi>-60</rssi>\n    </Kelo_Data>",
       ""},
      {"address of five bytes", "<addr>1 2 3 4 5 6</addr>", "<addr>1 2 3 4 5</addr>"},
      {"address of seven bytes", "<addr>1 2 3 4 5 6</addr>", "<addr>1 2 3 4 5 6 7</addr>"},
      {"byte above 255", "<kn>0 1 2", "<kn>256 1 2"},
      {"byte that is no number", "<kn>0 1 2", "<kn>x 1 2"},
      {"negative byte", "<ka>16", "<ka>-16"},
      {"rssi that is no number", "<rssi>-100</rssi>", "<rssi>near</rssi>"},
      {"rssi with trailing text", "<rssi>-100</rssi>", "<rssi>-100 dBm</rssi>"},
      {"rssi out of range", "<rssi>-100</rssi>", "<rssi>300</rssi>"},
      {"rssi missing", "<rssi>-100</rssi>", ""},
      {"one-time-code secret above 22 bytes", "<totp_key>22", "<totp_key>23"},
      {"one-time-code key of 22 numbers", "<totp_key>22 9", "<totp_key>22"},
      {"unknown key type", "<key_type>2</key_type>", "<key_type>9</key_type>"},
      {"key type that is no number", "<key_type>2</key_type>", "<key_type>two</key_type>"},
      {"key type missing", "<key_type>2</key_type>", ""},
      {"key id missing", "<key_id>10 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0</key_id>", ""},
      {"partner id of a global key missing", "<partner_id>1 2 3 4 5 6 7 8</partner_id>\n        </s2>",
       "</s2>"},
      {"guarded flag of 2", "<key_type>2</key_type>", "<key_type>2</key_type><guarded>2</guarded>"},
      {"partner id that is not 8 bytes", "<partner_id>1 2 3 4 5 6 7 8</partner_id>\n        </s2>",
       "<partner_id>partner</partner_id>\n        </s2>"},
      {"partner key without key id", "<key_id>11 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0</key_id>\n        </p1>",
       "</p1>"},
      {"six provisions", "<p2:>",
       "<p3:a>3 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0</p3:a><p4:b>4 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0</p4:b>"
       "<p5:c>5 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0</p5:c><p6:d>6 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0</p6:d><p2:>"},
      {"provision name of two characters", "<p2:>2 2 2 2 2 2 2 2 2 2 2 2 2 2 2 2</p2:>",
       "<p2>2 2 2 2 2 2 2 2 2 2 2 2 2 2 2 2</p2>"},
      {"zero provision id", "<p2:>2 2 2 2 2 2 2 2 2 2 2 2 2 2 2 2</p2:>",
       "<p2:>0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0</p2:>"},
      {"client name with a blank in an element name", "<p2:>2 2 2 2 2 2 2 2 2 2 2 2 2 2 2 2</p2:>",
       "<p2:a b>2 2 2 2 2 2 2 2 2 2 2 2 2 2 2 2</p2:a b>"},
      {"band name attribute that is no bytes", "<alpha>\n    <Ble_Address>\n        <addr>1 2 3 4 5 7",
       "<kelo name=\"alpha\">\n    <Ble_Address>\n        <addr>1 2 3 4 5 7", "</alpha>", "</kelo>"},
      {"band name attribute with a blank", "<alpha>\n    <Ble_Address>\n        <addr>1 2 3 4 5 7",
       "<kelo name=\"97 32 98\">\n    <Ble_Address>\n        <addr>1 2 3 4 5 7", "</alpha>", "</kelo>"},
  };
  TempDir dir;
  Harness h;
  // The pointer is kept so that the loop can check for the same band object, not just a band of
  // the same name.
  auto keep = h.add("keep");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string text = valid;
    if (std::string(c.from) == "*") {
      text = c.to;
    } else {
      const auto at = text.find(c.from);
      // Without this check, a search text that no longer occurs in the hand-written file would
      // leave the file valid or stop the test with an exception.
      ASSERT_NE(at, std::string::npos);
      text.replace(at, c.from.size(), c.to);
    }
    if (!c.last_from.empty()) {
      const auto at = text.rfind(c.last_from);
      ASSERT_NE(at, std::string::npos);
      text.replace(at, c.last_from.size(), c.last_to);
    }
    const std::string path = dir.file("bad.xml");
    write_file(path, text);
    h.take_gui();
    h.eco->load(path.c_str());
    const auto gui = h.take_gui();
    // Exactly one message: a refused load must not also report a rename or a completion. ASSERT,
    // since gui[0] is read next.
    ASSERT_EQ(gui.size(), 1u);
    EXPECT_TRUE(starts_with(gui[0], "Load failed, could not load xml file: ")) << gui[0];
    EXPECT_EQ(h.eco->band_names(), std::vector<std::string>{"keep"});
    EXPECT_EQ(h.band("keep"), keep);
  }
  // The unchanged file loads, so every refusal above came from its one change.
  write_file(dir.file("good.xml"), valid);
  // Uses the harness that went through the refusals, so it also shows that they did not keep it
  // from loading a good file.
  h.eco->load(dir.file("good.xml").c_str());
  EXPECT_EQ(h.take_gui().back(), "Load complete");

  // A file that does not exist is reported with the same prefix as a malformed one.
  h.eco->load(dir.file("missing.xml").c_str());
  EXPECT_TRUE(starts_with(h.take_gui().back(), "Load failed, could not load xml file: "));
}

TEST(SaveFile, UnwritablePathIsASaveError) {
  Harness h;
  h.add("b1");
  h.take_gui();
  // The directory does not exist, so the file cannot be created. The failure arrives as a message
  // to the GUI, and it is the only one.
  h.eco->save("/nonexistent-dir/bands.xml");
  EXPECT_EQ(h.take_gui(), std::vector<std::string>{"Save error"});
}

}  // namespace
