// The device database on the fake communication library: the provisions document, saving, band
// events reaching the KEA in order, provisioning with LED patterns, the restart after a general
// error, clobber's bounded disconnection and work submission.
#include "api/device-manager/device_manager.h"

#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/writer.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "../../support/provisions.h"
#include "api/common/error_texts.h"
#include "api/controller/controller.h"
#include "api/controller/revoke_controllers.h"
#include "api/device-manager/provisions_document.h"
#include "api/device-manager/notification_handler_impl.h"
#include "api/kelo-private/private_kelo.h"
#include "api/kelo.h"
#include "ddb_harness.h"
#include "fake_facade.h"
#include "kapi-service/dispatcher/dispatcher.h"
#include "kapi-service/json/queues.h"
#include "log_capture.h"

namespace {

using kapi_test::KeaNotifications;
using kapi_test::KeaStore;
using kapi_test::pidText;
using kapi_test::waitUntil;
using kelo::DeviceManager;

std::string provisionText(std::uint8_t first) {
  const kclFindTarget record = kapi_test::provisionRecord(first);
  return kelo::Kelo::binaryToString(reinterpret_cast<const std::uint8_t*>(&record), sizeof record);
}

// Delivers events to the database, whose one thread handles them in order: each is handled once a
// detection of a new band delivered after it is.
struct HandledInOrder {
  DeviceManager& database;
  int marker = 100;
  bool operator()(const KclEvent& event) {
    fake_kcl::deliver(event);
    fake_kcl::deliver(kapi_test::detectionEvent(++marker, true));
    return waitUntil([&] { return database.hasHandle(marker); });
  }
};

Json::Value provisionsDocument(std::initializer_list<std::uint8_t> firsts) {
  Json::Value document;
  document["devices"] = Json::Value(Json::arrayValue);
  for (const std::uint8_t first : firsts) {
    Json::Value record;
    record["provision"] = provisionText(first);
    record["pid"] = pidText(first);
    record["provisioned"] = true;
    document["provisions"][pidText(first)] = record;
  }
  return document;
}

Json::Value parse(const std::string& text) {
  Json::Value value;
  EXPECT_TRUE(Json::Reader().parse(text, value)) << text;
  return value;
}

Json::Value written(DeviceManager& database) {
  Json::Value document;
  database.deviceDBToJSON(document);
  return document;
}

std::vector<std::uint8_t> bytes(std::uint8_t first, std::size_t n) {
  std::vector<std::uint8_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(first + 3 * i);
  return out;
}

class DeviceManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    DeviceManager::setPauses(kapi_test::testPauses());
    kapi_test::dropDatabase();
    fake_kcl::reset();
    fake_facade::reset();
  }
  void TearDown() override {
    kapi_test::dropDatabase();
    library_.reset();
    fake_kcl::reset();
    kelo::clock::setReal();
  }

  // The library running, then a database configured with the store's document, saving enabled
  // and the KEA's notification handlers installed.
  DeviceManager& runningDatabase(KeaStore& store, bool startDevices = false) {
    library_ = std::make_unique<kapi_test::LibraryRunning>();
    DeviceManager& database = kapi_test::freshDatabase(startDevices);
    EXPECT_TRUE(database.configureDeviceManager("kea", store.save(), store.load()));
    database.enableSave();
    database.notifyInited();
    kea_.installOn(*database.getNotificationHandler());
    return database;
  }

  std::unique_ptr<kapi_test::LibraryRunning> library_;
  KeaNotifications kea_;
};

// ---- the provisions document ----

TEST_F(DeviceManagerTest, TheProvisionsDocumentRoundTripsEveryFieldOfABand) {
  DeviceManager& database = kapi_test::freshDatabase();
  EXPECT_EQ(written(database), parse(R"({"devices": []})"));

  ASSERT_TRUE(database.loadDeviceFromJson(provisionsDocument({0x10})));
  const auto band = database.byProvisionID(pidText(0x10));
  ASSERT_TRUE(band);
  const auto roamingId = bytes(1, 16), roamingKey = bytes(2, 64), localId = bytes(3, 16),
             localKey = bytes(4, 64), symmetricId = bytes(5, 16), totpId = bytes(6, 16), cdfId = bytes(7, 32);
  band->setRoamingAuthKeyInfo(roamingId.data(), roamingKey.data());
  band->setLocalKeyInfo(localId.data(), localKey.data());
  band->setSymmetricKeyInfo(symmetricId.data());
  band->setTOTP(totpId.data());
  band->setCDFRegistrationId(cdfId.data());
  band->knownProvision(pidText(0x20));

  const Json::Value document = written(database);
  const Json::Value& record = document["provisions"][pidText(0x10)];
  EXPECT_EQ(document["devices"], Json::Value(Json::arrayValue));
  EXPECT_EQ(record["provision"].asString(), provisionText(0x10));
  EXPECT_EQ(record["pid"].asString(), pidText(0x10));
  EXPECT_TRUE(record["provisioned"].asBool());
  EXPECT_EQ(record["knownProvisions"], parse("[\"" + pidText(0x20) + "\"]"));
  EXPECT_EQ(record["roamingAuthVerificationKeyStr"].asString(),
            kelo::Kelo::binaryToString(roamingKey.data(), 64));
  EXPECT_EQ(record["CDFRegistrationIdStr"].asString(), kelo::Kelo::binaryToString(cdfId.data(), 32));
  EXPECT_EQ(record.size(), 11u);

  // Read back by another database: the same band, byte for byte.
  DeviceManager& again = kapi_test::freshDatabase();
  ASSERT_TRUE(again.loadDeviceFromJson(document));
  EXPECT_EQ(written(again), document);
  const auto restored = again.byProvisionID(pidText(0x10));
  ASSERT_TRUE(restored);
  std::vector<std::uint8_t> out(64);
  restored->getLocalKey(out.data());
  EXPECT_EQ(out, localKey);
  restored->getRoamingAuthKeyId(out.data());
  EXPECT_EQ(std::vector<std::uint8_t>(out.begin(), out.begin() + 16), roamingId);
  kclFindTarget provision;
  restored->getProvision(&provision);
  EXPECT_EQ(kelo::Kelo::binaryToString(reinterpret_cast<const std::uint8_t*>(&provision), 64),
            provisionText(0x10));
  EXPECT_EQ(restored->getKnownProvisions(), std::vector<std::string>{pidText(0x20)});
}

TEST_F(DeviceManagerTest, OlderRecordsLoadAndAFiledPidIsUpdatedInPlace) {
  DeviceManager& database = kapi_test::freshDatabase();
  std::string upper = pidText(0x30);
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  const Json::Value old = parse(R"({"devices": [
      {"id": ")" + upper + R"(", "provision": ")" +
                                provisionText(0x30) + R"(", "provisioned": true,
       "globalVerificationKeyIdStr": "0102", "globalVerificationKeyStr": "0304", "knownProvisions": [5, "x"]},
      {"pid": ")" + pidText(0x40) +
                                R"(", "provisioned": true}]})");
  ASSERT_TRUE(database.loadDeviceFromJson(old));
  EXPECT_EQ(database.numProvisionedDevices(), 2u);
  const auto band = database.byProvisionID(upper);  // looked up lower-cased
  ASSERT_TRUE(band);
  EXPECT_EQ(band->getPid(), pidText(0x30));
  EXPECT_EQ(band->getRoamingAuthKeyIdString(), "0102");
  EXPECT_EQ(band->getKnownProvisions(), std::vector<std::string>{"x"});
  // A record written without its provision record is carried as it came.
  const Json::Value record = written(database)["provisions"][pidText(0x40)];
  EXPECT_EQ(record, parse(R"({"pid": ")" + pidText(0x40) + R"(", "provisioned": true})"));

  // Restoring a pid filed already updates that band: same record, new key.
  database.enableSave();  // the database holds its document: updates are taken
  Json::Value update;
  update[pidText(0x30)] =
      parse(R"({"pid": ")" + pidText(0x30) + R"(", "provision": ")" + provisionText(0x30) +
            R"(", "provisioned": true, "symmetricKeyIdStr": "0a0b"})");
  ASSERT_TRUE(database.updateProvisions(update));
  EXPECT_EQ(database.byProvisionID(pidText(0x30)), band);
  EXPECT_EQ(band->getSymmetricKeyIdString(), "0a0b");
}

TEST_F(DeviceManagerTest, ADamagedOrWrongShapedDocumentIsRefusedWithNothingLost) {
  const std::string fresh = pidText(0x70);
  const std::string good = R"(")" + pidText(0x10) + R"(": )" +
                           Json::FastWriter().write(provisionsDocument({0x10})["provisions"][pidText(0x10)]);
  const std::string cases[] = {
      R"([1])",
      R"("text")",
      R"({"provisions": "x"})",
      R"({"provisions": 42})",
      R"({"provisions": {)" + good + R"(, "a": 5}})",
      R"({"provisions": {)" + good + R"(, "a": null}})",
      R"({"provisions": {"a": {"pid": ")" + fresh + R"(", "provision": []}}})",
      R"({"provisions": {"a": {"pid": ")" + fresh + R"(", "provisioned": "yes"}}})",
      R"({"provisions": {"a": {"pid": ")" + fresh + R"(", "provision": "0102", "provisioned": true}}})",
      R"({"provisions": {"a": {"pid": "abc", "provisioned": true}}})",
      R"({"devices": [{"pid": ")" + fresh + R"(", "provisioned": true}, 7]})",
  };
  // Configure's load, a database's one load: refused, nothing configured.
  for (const auto& text : cases) {
    KeaStore damaged(parse(text));
    DeviceManager& first = kapi_test::freshDatabase();
    EXPECT_FALSE(first.configureDeviceManager("kea", damaged.save(), damaged.load())) << text;
    EXPECT_FALSE(first.isConfigured()) << text;
    EXPECT_EQ(first.numProvisionedDevices(), 0u) << text;
  }
  // Filed into a database that holds a document: refused whole, nothing changed.
  KeaStore store(provisionsDocument({0x10, 0x11}));
  DeviceManager& database = kapi_test::freshDatabase();
  ASSERT_TRUE(database.configureDeviceManager("kea", store.save(), store.load()));
  const Json::Value before = written(database);
  const auto band = database.byProvisionID(pidText(0x10));
  ASSERT_TRUE(band);
  for (const auto& text : cases) {
    EXPECT_FALSE(database.loadDeviceFromJson(parse(text))) << text;
    EXPECT_EQ(written(database), before) << text;
    EXPECT_EQ(database.byProvisionID(pidText(0x10)), band) << text;
  }
  database.enableSave();  // the database holds its document: updates are taken
  const std::string records[] = {
      R"(5)",
      R"("text")",
      R"([1])",
      R"({"pid": ")" + fresh + R"(", "provision": []})",
      R"({"pid": ")" + fresh + R"(", "provisioned": "yes"})",
  };
  for (const auto& text : records) {
    // Together with a revocation: refused whole, the revocation included.
    Json::Value update = parse(R"({")" + fresh + R"(": )" + text + "}");
    update[pidText(0x11)] = false;
    EXPECT_FALSE(database.updateProvisions(update)) << text;
    EXPECT_EQ(written(database), before) << text;
  }
}

TEST_F(DeviceManagerTest, ADocumentRefusedAtTheFirstLoadConfiguresNothingAndIsNeverSavedOver) {
  const std::string good = R"(")" + pidText(0x10) + R"(": )" +
                           Json::FastWriter().write(provisionsDocument({0x10})["provisions"][pidText(0x10)]);
  const std::string unreadable[] = {
      R"({"provisions": {)" + good + R"(, "junk": 5}})",
      R"({"provisions": "oops"})",
      R"({"provisions": {)" + good + R"(, "b": {"pid": ")" + pidText(0x11) + R"(", "provision": "0102", "provisioned": true}}})",
  };
  library_ = std::make_unique<kapi_test::LibraryRunning>();
  for (const auto& text : unreadable) {
    KeaStore store(parse(text));
    DeviceManager& database = kapi_test::freshDatabase(true);
    EXPECT_FALSE(database.configureDeviceManager("kea", store.save(), store.load())) << text;
    EXPECT_FALSE(database.isConfigured()) << text;
    EXPECT_EQ(database.numProvisionedDevices(), 0u) << text;
    database.enableSave();
    database.dirty(__FILE__, __LINE__, "test");  // no dirty-handler: nothing is saved
    kapi_test::dropDatabase();
    EXPECT_TRUE(store.saves().empty()) << text;

    // The KEA's next configure, with the good document: it is carried into every later save.
    store.setStored(provisionsDocument({0x10}));
    DeviceManager& next = kapi_test::freshDatabase(true);
    ASSERT_TRUE(next.configureDeviceManager("kea", store.save(), store.load())) << text;
    next.enableSave();
    Json::Value update;
    update[pidText(0x20)] = provisionsDocument({0x20})["provisions"][pidText(0x20)];
    ASSERT_TRUE(next.updateProvisions(update));
    kapi_test::dropDatabase();
    ASSERT_FALSE(store.saves().empty()) << text;
    for (const auto& saved : store.saves())
      EXPECT_EQ(saved["provisions"][pidText(0x10)]["provision"].asString(), provisionText(0x10)) << text;
  }
}

TEST_F(DeviceManagerTest, ARestoreWithoutItsProvisionRecordIsRefusedNamingThePidAndChangesNothing) {
  KeaStore store(provisionsDocument({0x10}));
  DeviceManager& database = runningDatabase(store);
  const std::string pid = pidText(0x10);
  const Json::Value before = written(database);
  const std::string restores[] = {
      R"({"pid": ")" + pid + R"("})",
      R"({"pid": ")" + pid + R"(", "provisioned": true})",
      R"({"pid": ")" + pid + R"(", "provisioned": true, "provision": ")" + provisionText(0x10).substr(2) + R"("})",
      Json::FastWriter().write(provisionsDocument({0x11})["provisions"][pidText(0x11)]),
      R"(null)",
  };
  for (const auto& text : restores) {
    Json::Value update;
    update[pid] = parse(text);
    std::string refusal;
    EXPECT_FALSE(database.updateProvisions(update, refusal)) << text;
    EXPECT_NE(refusal.find("the restore of pid \"" + pid + "\""), std::string::npos) << refusal;
    EXPECT_EQ(written(database), before) << text;
  }
  // A restore that carries its record: the next document holds both, each with its provision.
  Json::Value update;
  update[pidText(0x20)] = provisionsDocument({0x20})["provisions"][pidText(0x20)];
  ASSERT_TRUE(database.updateProvisions(update));
  ASSERT_TRUE(waitUntil([&] {
    const auto saves = store.saves();
    return !saves.empty() && saves.back()["provisions"].isMember(pidText(0x20));
  }));
  for (const auto& saved : store.saves())
    EXPECT_EQ(saved["provisions"][pid]["provision"].asString(), provisionText(0x10));
}

// `n` provisions whose bands are never seen.
Json::Value unseenProvisions(std::size_t n) {
  Json::Value document = parse(R"({"devices": [], "provisions": {}})");
  kelo_test::addUnseenProvisions(document, n);
  return document;
}

TEST_F(DeviceManagerTest, AProvisionsBandGetsItsThreadsOnlyOnceItIsSeen) {
  KeaStore store(provisionsDocument({0x10, 0x11}));
  DeviceManager& database = runningDatabase(store, true);
  const auto seen = database.byProvisionID(pidText(0x10));
  const auto unseen = database.byProvisionID(pidText(0x11));
  ASSERT_TRUE(seen && unseen);
  EXPECT_FALSE(seen->isStarted());
  EXPECT_FALSE(unseen->isStarted());
  fake_kcl::deliver(kapi_test::findEvent(5, 0x10));
  ASSERT_TRUE(kea_.waitFor("found 5 " + pidText(0x10) + " strong"));
  EXPECT_TRUE(seen->isStarted());
  EXPECT_FALSE(unseen->isStarted());
  // A band detected is seen: its threads start at once.
  fake_kcl::deliver(kapi_test::detectionEvent(9, true));
  ASSERT_TRUE(waitUntil([&] { return database.hasHandle(9); }));
  EXPECT_TRUE(database.byHandle(9)->isStarted());
}

// A record carried without its provision is no find target (the library would look for an all-zero
// one) until its full record is restored.
TEST_F(DeviceManagerTest, ARecordWithoutItsProvisionIsLookedForOnlyOnceRestored) {
  Json::Value document = provisionsDocument({0x10, 0x20, 0x30});
  document["provisions"][pidText(0x20)].removeMember("provision");
  document["provisions"][pidText(0x30)].removeMember("provision");
  KeaStore store(document);
  DeviceManager& database = runningDatabase(store);
  // The records of the last kclStartFinding as text, in any order.
  const auto lookedFor = [] {
    const fake_kcl::Call call = fake_kcl::calls("kclStartFinding").back();
    std::multiset<std::string> records;
    const std::vector<std::uint8_t>& all = call.bytes.at(0);
    EXPECT_EQ(all.size(), sizeof(kclFindTarget) * static_cast<std::size_t>(call.ints.at(0)));
    for (std::size_t at = 0; at + sizeof(kclFindTarget) <= all.size(); at += sizeof(kclFindTarget))
      records.insert(kelo::Kelo::binaryToString(all.data() + at, sizeof(kclFindTarget)));
    return records;
  };
  database.startBackgroundActivity();
  EXPECT_EQ(lookedFor(), std::multiset<std::string>{provisionText(0x10)});

  const int finds = fake_kcl::count("kclStartFinding");
  Json::Value update;
  update[pidText(0x20)] = provisionsDocument({0x20})["provisions"][pidText(0x20)];
  ASSERT_TRUE(database.updateProvisions(update));
  ASSERT_GT(fake_kcl::count("kclStartFinding"), finds);
  EXPECT_EQ(lookedFor(), (std::multiset<std::string>{provisionText(0x10), provisionText(0x20)}));
}

TEST_F(DeviceManagerTest, NoSavedDocumentIsNullAndTheLastChangeBeforeTerminateIsSavedLast) {
  KeaStore store(provisionsDocument({0x10}));
  DeviceManager& database = kapi_test::freshDatabase();
  ASSERT_TRUE(database.configureDeviceManager("kea", store.save(), store.load()));
  database.enableSave();
  kea_.installOn(*database.getNotificationHandler());

  // The last provision forgotten by the KEA: reported "revoked locally", {"devices": []} saved.
  Json::Value forget;
  forget[pidText(0x10)] = false;
  ASSERT_TRUE(database.updateProvisions(forget));
  ASSERT_TRUE(kea_.waitFor("revoked -1 " + pidText(0x10) + " local"));
  ASSERT_TRUE(waitUntil([&] {
    const auto saves = store.saves();
    return !saves.empty() && saves.back() == parse(R"({"devices": []})");
  }));
  EXPECT_EQ(database.numProvisionedDevices(), 0u);

  // A restore just before terminate reaches the store, after every earlier document.
  Json::Value update;
  update[pidText(0x20)] = provisionsDocument({0x20})["provisions"][pidText(0x20)];
  ASSERT_TRUE(database.updateProvisions(update));
  kapi_test::dropDatabase();
  const auto saves = store.saves();
  ASSERT_FALSE(saves.empty());
  EXPECT_TRUE(saves.back()["provisions"].isMember(pidText(0x20)));
  bool seen = false;
  for (const auto& document : saves) {
    EXPECT_TRUE(document.isObject());
    EXPECT_TRUE(document["devices"].isArray());
    const bool has = document.isMember("provisions") && document["provisions"].isMember(pidText(0x20));
    EXPECT_TRUE(has || !seen) << "an older document was saved after a newer one";
    seen = seen || has;
  }
}

// ---- band events ----

// A shaker cycle that finds the database busy is skipped: cycles run at the clock's moment until
// the change they make is seen (another cycle at the same moment changes nothing more).
bool cycleUntil(DeviceManager& database, const std::function<bool()>& seen) {
  return waitUntil([&] {
    database.shakerCycle(kelo::clock::steadyMs());
    return seen();
  });
}

TEST_F(DeviceManagerTest, BandEventsReachTheKeaInOrderOnTheNotifierThread) {
  kapi_test::ManualClock clock;
  kapi_test::FindsHandled finds;
  KeaStore store(provisionsDocument({0x10}));
  DeviceManager& database = runningDatabase(store);
  const std::string pid = pidText(0x10);

  fake_kcl::deliver(kapi_test::findEvent(5, 0x10));
  ASSERT_TRUE(finds.waitFor(1));  // the band marked live before the clock moves
  ASSERT_TRUE(waitUntil([&] { return database.byHandle(5) == database.byProvisionID(pid); }));
  ASSERT_TRUE(kea_.waitFor("proximity 5 ProximityEstimate::notReady -> ProximityEstimate::sphere4"));
  ASSERT_TRUE(cycleUntil(database, [&] { return kea_.has("present 5 Present::no -> Present::yes authenticated"); }));
  clock.advance(6000);
  ASSERT_TRUE(
      cycleUntil(database, [&] { return kea_.has("present 5 Present::yes -> Present::likely authenticated"); }));
  // Under 10 s left of the authentication window: the cycle renews it, once.
  const int validations = fake_kcl::count("kclValidate");
  clock.advance(45000);
  ASSERT_TRUE(cycleUntil(database, [&] { return fake_kcl::count("kclValidate") > validations; }));
  ASSERT_TRUE(
      cycleUntil(database, [&] { return kea_.has("present 5 Present::likely -> Present::unlikely authenticated"); }));
  EXPECT_EQ(fake_kcl::count("kclValidate"), validations + 1);

  fake_kcl::deliver(kapi_test::detectionEvent(9, false));  // unknown and not authenticated: nothing
  fake_kcl::deliver(kapi_test::detectionEvent(9, true));
  ASSERT_TRUE(kea_.waitFor("detected 9 '' authenticated"));
  const std::vector<std::string> expected = {
      "found 5 " + pid + " strong",
      "proximity 5 ProximityEstimate::notReady -> ProximityEstimate::sphere4",
      "found 5 Found::undetected -> Found::authenticated",
      "present 5 Present::no -> Present::yes authenticated",
      "present 5 Present::yes -> Present::likely authenticated",
      "present 5 Present::likely -> Present::unlikely authenticated",
      "detected 9 '' authenticated",
  };
  EXPECT_EQ(kea_.lines(), expected);
  const auto threads = kea_.threads();
  for (const auto& id : threads) {
    EXPECT_EQ(id, threads.front());
    EXPECT_NE(id, std::this_thread::get_id());
  }
  const auto recent = database.getRecentDeviceInfo();
  ASSERT_EQ(recent.size(), 2u);
  EXPECT_EQ(recent[0].handle, 5);
  EXPECT_EQ(recent[1].handle, 9);
  EXPECT_EQ(database.getProvisionedDeviceInfo().begin()->first, pid);
}

// The wall clock steps, forward or back, by a minute or an hour, while the band is heard: no found,
// presence or proximity report comes, and the band's ages still run on the steady clock (its
// presence turns "likely" 5 s after it was last heard, and no sooner).
TEST_F(DeviceManagerTest, AStepOfTheWallClockChangesNoReportOfABand) {
  kapi_test::ManualClock clock;
  kapi_test::FindsHandled finds;
  KeaStore store(provisionsDocument({0x10}));
  DeviceManager& database = runningDatabase(store);
  fake_kcl::deliver(kapi_test::findEvent(5, 0x10));
  ASSERT_TRUE(finds.waitFor(1));  // the band marked live before the clock moves
  ASSERT_TRUE(
      cycleUntil(database, [&] { return kea_.has("present 5 Present::no -> Present::yes authenticated"); }));
  const auto before = kea_.lines();
  for (const std::int64_t step : {60'000, -60'000, 3'600'000, -3'600'000, -3'600'000, 3'600'000}) {
    kelo::clock::stepWall(step);
    for (int i = 0; i < 3; ++i) database.shakerCycle(kelo::clock::steadyMs());
  }
  clock.advance(5000);
  for (int i = 0; i < 3; ++i) database.shakerCycle(kelo::clock::steadyMs());
  EXPECT_EQ(kea_.lines(), before);
  clock.advance(1);
  ASSERT_TRUE(cycleUntil(
      database, [&] { return kea_.has("present 5 Present::yes -> Present::likely authenticated"); }));
  auto expected = before;
  expected.push_back("present 5 Present::yes -> Present::likely authenticated");
  EXPECT_EQ(kea_.lines(), expected);
}

// The change reports a KEA switches on.
struct Reports {
  bool found = false;
  bool presence = false;
  bool proximity = false;
};

Reports changeReports(bool on) {
  Reports reports;
  reports.found = on;
  reports.presence = on;
  return reports;
}

// The KEA's side of the change reports: the real dispatcher's handlers, installed as dispatcher 0
// installs them at start, on a tap of the database's notification handler, and its switches set
// through the dispatcher's own "notifications/set". The tap keeps, in the order the notifier runs
// them, what the database fired ("found 3 <pid> undetected > authenticated", pid "-" when none), heard
// or not, and every change report the dispatcher posted, in the same form.
class SwitchedKea final : public kelo::NotificationHandler {
 public:
  static std::shared_ptr<SwitchedKea> on(DeviceManager& database) {
    std::shared_ptr<SwitchedKea> kea(new SwitchedKea(database.getNotificationHandler()));
    fake_facade::Hooks hooks;
    hooks.notificationHandler = [kea] { return kea; };
    fake_facade::setHooks(hooks);
    drainResponses();
    kelo::Dispatcher::resetNotifications();
    kelo::Dispatcher(0).setupNotificationHandlers();
    return kea;
  }
  ~SwitchedKea() { drainResponses(); }

  void setOnFound(OnFound h) override { inner_->setOnFound(std::move(h)); }
  void setOnDetected(OnDetected h) override { inner_->setOnDetected(std::move(h)); }
  void setOnFirmwareVersion(OnFirmwareVersion h) override { inner_->setOnFirmwareVersion(std::move(h)); }
  void setOnFoundChange(OnFoundChange h) override {
    inner_->setOnFoundChange([this, h](int tid, std::string pid, kelo::Found before, kelo::Found after) {
      tapped("found", tid, pid, kelo::safeName(before), kelo::safeName(after), [&] { h(tid, pid, before, after); });
    });
  }
  void setOnProximityEstimateChange(OnProximityEstimateChange h) override {
    inner_->setOnProximityEstimateChange(
        [this, h](int tid, std::string pid, kelo::ProximityEstimate before, kelo::ProximityEstimate after) {
          tapped("proximity", tid, pid, kelo::safeName(before), kelo::safeName(after),
                 [&] { h(tid, pid, before, after); });
        });
  }
  void setOnPresenceChange(OnPresenceChange h) override {
    inner_->setOnPresenceChange([this, h](int tid, std::string pid, kelo::Present before, kelo::Present after,
                                          bool authenticated, long long remaining) {
      tapped("present", tid, pid, kelo::safeName(before), kelo::safeName(after),
             [&] { h(tid, pid, before, after, authenticated, remaining); });
    });
  }
  void setOnProvision(OnProvision h) override { inner_->setOnProvision(std::move(h)); }
  void setOnApproached(OnApproached h) override { inner_->setOnApproached(std::move(h)); }
  void setOnGeneralError(OnGeneralError h) override { inner_->setOnGeneralError(std::move(h)); }
  void setOnTrackingEvent(OnTrackingEvent h) override { inner_->setOnTrackingEvent(std::move(h)); }

  // The three change reports switched as `on` says, through the dispatcher; returns once the set took
  // effect (what it tells posted).
  void set(Reports on) {
    kapi::NotificationSet::Req request;
    const std::pair<std::size_t, bool> kinds[] = {{3, on.found}, {4, on.proximity}, {5, on.presence}};
    for (const auto& [index, value] : kinds) {
      request.flags[index] = value;
      request.present[index] = true;
    }
    kelo::Dispatcher::insertNotifications(request);
  }
  std::vector<std::string> told() {
    std::lock_guard<std::mutex> lock(mutex_);
    takeReportsLocked();
    return told_;
  }
  std::vector<std::string> fired() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return fired_;
  }
  // What the KEA heard from the `from`th line on.
  std::vector<std::string> toldSince(std::size_t from) {
    const auto all = told();
    return std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())),
                                    all.end());
  }
  // Fired from the `from`th change on.
  bool waitFired(const std::string& line, std::size_t from = 0) const {
    return waitUntil([&] {
      std::lock_guard<std::mutex> lock(mutex_);
      return std::find(fired_.begin() + static_cast<std::ptrdiff_t>(std::min(from, fired_.size())),
                       fired_.end(), line) != fired_.end();
    });
  }
  // Reports a set told (not one of the database's changes as it came) whose word is neither the one
  // the database last fired at the tid before it nor the tid's first words under no pid.
  std::vector<std::string> mismatches() {
    std::lock_guard<std::mutex> lock(mutex_);
    takeReportsLocked();
    return mismatches_;
  }

 private:
  explicit SwitchedKea(std::shared_ptr<kelo::NotificationHandlerImpl> inner) : inner_(std::move(inner)) {}

  static void drainResponses() {
    kelo::Message* message = nullptr;
    while (kelo::responseQueue().try_dequeue(message)) delete message;
  }
  // "authenticated" of "Found::authenticated" (a report's word as it stands).
  static std::string word(const std::string& name) {
    const auto at = name.find("::");
    return at == std::string::npos ? name : name.substr(at + 2);
  }
  static std::string line(const std::string& kind, int tid, const std::string& pid, const std::string& before,
                          const std::string& after) {
    return kind + " " + std::to_string(tid) + " " + (pid.empty() ? "-" : pid) + " " + word(before) + " > " +
           word(after);
  }
  // A fired change: what the dispatcher posted before it is taken first, then the change, then what
  // its handler posted.
  template <typename Call>
  void tapped(const std::string& kind, int tid, const std::string& pid, const std::string& before,
              const std::string& after, Call call) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      takeReportsLocked();
      fired_.push_back(line(kind, tid, pid, before, after));
      lastFired_[kind + " " + std::to_string(tid)] = word(after);
    }
    call();
    std::lock_guard<std::mutex> lock(mutex_);
    takeReportsLocked(true);
  }
  // The change reports posted so far, in the order the notifier posted them; `live`, those of the
  // change just fired.
  void takeReportsLocked(bool live = false) {
    kelo::Message* message = nullptr;
    while (kelo::responseQueue().try_dequeue(message)) {
      const Json::Value report = message->json;
      delete message;
      const std::string path = report["path"].asString();
      const Json::Value& e = report["event"];
      const std::string kind = path == "notifications/report/found-change"     ? "found"
                               : path == "notifications/report/presence-change" ? "present"
                               : path == "notifications/report/proximity-estimate-change" ? "proximity"
                                                                                           : "";
      if (kind.empty()) continue;
      const int tid = e["tid"].asInt();
      const std::string pid = e["pid"].asString();
      const std::string after = e["after"].asString();
      told_.push_back(line(kind, tid, pid, e["before"].asString(), after));
      if (live) continue;
      const auto said = lastFired_.find(kind + " " + std::to_string(tid));
      const std::string first = kind == "found" ? "undetected" : kind == "present" ? "no" : "notReady";
      const bool asFired = said != lastFired_.end() && said->second == after;
      if (!asFired && !(after == first && pid.empty())) mismatches_.push_back(told_.back());
    }
  }

  const std::shared_ptr<kelo::NotificationHandlerImpl> inner_;
  mutable std::mutex mutex_;
  std::map<std::string, std::string> lastFired_;  // "kind tid": the word the database last fired there
  std::vector<std::string> told_;
  std::vector<std::string> fired_;
  std::vector<std::string> mismatches_;
};

// What the KEA hears of a tid runs from what it holds there, the word it was last told and the pid its
// found word named, whichever record of the database holds the tid: a forget (which ends what the KEA
// holds under the pid), a restore, the other pid of a band holding two taking the tid, a bridge lost
// and the band back at its tid or at another (its old tid, which no band took, told its first words,
// whatever the KEA forgot or restored of the band's pids while no band was heard).
// A change report switched on tells, once, what it missed there; a band without a handle (the other
// pid of a band holding two, a pid not heard since configure, a band whose handle went with the
// bridge) reports nothing of its own, neither at a switch nor at a forget.
TEST_F(DeviceManagerTest, WhatTheKeaHearsOfATidRunsFromWhatItHoldsThere) {
  enum class Step {
    forget,
    forgetAndRestore,
    bridgeLost,
    otherPidTakesTheTid,
    forgetWithoutAHandle,
    otherPidBackElsewhere
  };
  const struct {
    const char* label;
    Step step;
    bool on;          // the change reports through the step (on again at its end in any case)
    int backAt;       // the band's handle after a bridge lost
    bool switchLost;  // a bridge lost: switched on and back while no band is heard
    bool bothFound;   // both pids found at the band's tid before the step
    std::vector<std::string> told;  // what the KEA hears from the step on; P the pid of 0x10, Q of 0x40
    std::uint8_t forgotten = 0;     // a bridge lost: the provision the KEA forgets while no band is heard
    bool restored = false;          // and restores then
    bool forgottenFirst = false;    // the forget comes before the bridge goes, the band still at its tid
  } rows[] = {
      {"a forget while off", Step::forget, false, 0, false, false, {"found 3 - authenticated > anonymous"}},
      {"a forget and a restore while off",
       Step::forgetAndRestore,
       false,
       0,
       false,
       false,
       {"found 3 P authenticated > authenticated"}},
      {"a forget and a restore while on",
       Step::forgetAndRestore,
       true,
       0,
       false,
       false,
       {"found 3 - authenticated > unclasped", "present 3 - yes > no", "found 3 - unclasped > anonymous",
        "present 3 - no > yes", "found 3 P anonymous > authenticated"}},
      {"the bridge lost while off, the band back at its tid", Step::bridgeLost, false, 3, false, false, {}},
      {"the bridge lost while off, a switch while no band is heard, the band back at its tid",
       Step::bridgeLost,
       false,
       3,
       true,
       false,
       {"found 3 - authenticated > undetected", "present 3 - yes > no",
        "found 3 P undetected > authenticated", "present 3 P no > yes"}},
      {"the bridge lost while on, the band back at its tid",
       Step::bridgeLost,
       true,
       3,
       false,
       false,
       {"found 3 P authenticated > unclasped", "present 3 P yes > no", "found 3 P unclasped > authenticated",
        "present 3 P no > yes"}},
      {"the bridge lost while off, the band back at another tid",
       Step::bridgeLost,
       false,
       7,
       false,
       false,
       {"found 3 - authenticated > undetected", "present 3 - yes > no",
        "found 7 P undetected > authenticated", "present 7 P no > yes"}},
      {"the bridge lost while on, the band back at another tid",
       Step::bridgeLost,
       true,
       7,
       false,
       false,
       {"found 3 P authenticated > unclasped", "present 3 P yes > no", "found 3 - unclasped > undetected",
        "found 7 P undetected > authenticated", "present 7 P no > yes"}},
      {"the pid in use forgotten while on, the other pid of its band taking its tid",
       Step::otherPidTakesTheTid,
       true,
       0,
       false,
       false,
       {"found 3 - authenticated > unclasped", "present 3 - yes > no", "found 3 Q unclasped > authenticated",
        "present 3 Q no > yes"}},
      {"the pid in use forgotten while off, the other pid of its band taking its tid",
       Step::otherPidTakesTheTid,
       false,
       0,
       false,
       false,
       {"found 3 Q authenticated > authenticated"}},
      {"a forget of a pid at no handle, on", Step::forgetWithoutAHandle, true, 0, false, false, {}},
      {"the bridge lost while on, the band back at another tid under its other pid, both found before",
       Step::otherPidBackElsewhere,
       true,
       7,
       false,
       true,
       {"found 3 P authenticated > unclasped", "present 3 P yes > no", "found 3 - unclasped > undetected",
        "found 7 Q undetected > authenticated", "present 7 Q no > yes"}},
      {"the bridge lost while on, the band back at another tid under its other pid, found together after",
       Step::otherPidBackElsewhere,
       true,
       7,
       false,
       false,
       {"found 3 P authenticated > unclasped", "present 3 P yes > no", "found 7 Q undetected > authenticated",
        "present 7 Q no > yes", "found 3 - unclasped > undetected"}},
      {"the bridge lost while off, the band back at another tid under its other pid",
       Step::otherPidBackElsewhere,
       false,
       7,
       false,
       true,
       {"found 3 - authenticated > undetected", "present 3 - yes > no",
        "found 7 Q undetected > authenticated", "present 7 Q no > yes"}},
      {"the bridge lost while on, the pid in use forgotten meanwhile, the band back at another tid under "
       "its other pid",
       Step::otherPidBackElsewhere,
       true,
       7,
       false,
       true,
       {"found 3 P authenticated > unclasped", "present 3 P yes > no", "found 3 - unclasped > undetected",
        "found 7 Q undetected > authenticated", "present 7 Q no > yes"},
       0x10},
      {"the bridge lost while off, the pid in use forgotten meanwhile, the band back at another tid under "
       "its other pid",
       Step::otherPidBackElsewhere,
       false,
       7,
       false,
       true,
       {"found 3 - authenticated > undetected", "present 3 - yes > no",
        "found 7 Q undetected > authenticated", "present 7 Q no > yes"},
       0x10},
      {"the bridge lost while on, the other pid forgotten meanwhile, the band back at another tid",
       Step::bridgeLost,
       true,
       7,
       false,
       true,
       {"found 3 P authenticated > unclasped", "present 3 P yes > no", "found 3 - unclasped > undetected",
        "found 7 P undetected > authenticated", "present 7 P no > yes"},
       0x40},
      {"the bridge lost while on, its pid forgotten and restored meanwhile, the band back at another tid",
       Step::bridgeLost,
       true,
       7,
       false,
       false,
       {"found 3 P authenticated > unclasped", "present 3 P yes > no", "found 3 - unclasped > undetected",
        "found 7 P undetected > authenticated", "present 7 P no > yes"},
       0x10,
       true},
      {"its pid forgotten while on, the bridge lost, the pid restored meanwhile, the band back at another "
       "tid",
       Step::bridgeLost,
       true,
       7,
       false,
       false,
       {"found 3 - authenticated > unclasped", "present 3 - yes > no", "found 3 - unclasped > undetected",
        "found 7 P undetected > authenticated", "present 7 P no > yes"},
       0x10,
       true,
       true},
  };
  const std::string pid = pidText(0x10);
  const std::string other = pidText(0x40);
  const auto withPids = [&](std::vector<std::string> lines) {
    for (auto& l : lines) {
      if (const auto at = l.find(" P "); at != std::string::npos) l.replace(at + 1, 1, pid);
      if (const auto at = l.find(" Q "); at != std::string::npos) l.replace(at + 1, 1, other);
    }
    return lines;
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    kapi_test::dropDatabase();
    library_.reset();
    fake_kcl::reset();
    kea_.clear();
    kapi_test::FindsHandled finds;
    KeaStore store(provisionsDocument({0x10, 0x40}));
    DeviceManager& database = runningDatabase(store);
    const auto kea = SwitchedKea::on(database);
    kea->set(changeReports(true));
    fake_kcl::deliver(kapi_test::findEvent(3, 0x10));
    ASSERT_TRUE(finds.waitFor(1));
    ASSERT_TRUE(waitUntil([&] { return kea->told().size() == 2; }));
    EXPECT_EQ(kea->told(), withPids({"found 3 P undetected > authenticated", "present 3 P no > yes"}));
    if (r.step == Step::otherPidTakesTheTid || r.step == Step::forgetWithoutAHandle || r.bothFound) {
      // 0x40 held beside 0x10 on the same band, not at a handle.
      fake_kcl::deliver(kapi_test::findEvent(3, 0x40));
      ASSERT_TRUE(finds.waitFor(2));
    }
    const std::size_t mark = kea->told().size();
    kea->set(changeReports(r.on));
    Json::Value forget;
    switch (r.step) {
      case Step::forget:
      case Step::forgetAndRestore:
      case Step::otherPidTakesTheTid:
        forget[pid] = false;
        ASSERT_TRUE(database.updateProvisions(forget));
        ASSERT_TRUE(kea->waitFired("found 3 - authenticated > unclasped"));
        if (r.step == Step::otherPidTakesTheTid) {
          const std::size_t forgotten = kea->fired().size();
          fake_kcl::deliver(kapi_test::findEvent(3, 0x40));
          ASSERT_TRUE(kea->waitFired("present 3 " + other + " no > yes", forgotten));
          break;
        }
        fake_kcl::deliver(kapi_test::detectionEvent(3, true));
        ASSERT_TRUE(kea->waitFired("found 3 - unclasped > anonymous"));
        if (r.step == Step::forgetAndRestore) {
          Json::Value restore;
          restore[pid] = provisionsDocument({0x10})["provisions"][pid];
          const std::size_t restored = kea->fired().size();
          ASSERT_TRUE(database.updateProvisions(restore));
          fake_kcl::deliver(kapi_test::findEvent(3, 0x10));
          ASSERT_TRUE(kea->waitFired("present 3 " + pid + " no > yes", restored));
        }
        break;
      case Step::bridgeLost:
      case Step::otherPidBackElsewhere: {
        if (r.forgotten != 0) forget[pidText(r.forgotten)] = false;
        if (r.forgottenFirst) {
          const int before = fake_kcl::count("kclStartFinding");
          ASSERT_TRUE(database.updateProvisions(forget));
          ASSERT_TRUE(kea->waitFired("found 3 - authenticated > unclasped"));
          // Finding restarted without the pid before the bridge goes: the restart's own is told below.
          ASSERT_TRUE(waitUntil([&] { return fake_kcl::count("kclStartFinding") > before; }));
        }
        const int finding = fake_kcl::count("kclStartFinding");
        fake_kcl::deliver(fake_kcl::errorEvent(KCL_ERROR_ENVIRONMENT_LOST, -1));
        if (!r.forgottenFirst) {
          ASSERT_TRUE(kea->waitFired("found 3 " + pid + " authenticated > unclasped"));
        }
        // Restarted: the handles are gone.
        ASSERT_TRUE(waitUntil([&] { return fake_kcl::count("kclStartFinding") > finding; }));
        EXPECT_FALSE(database.hasHandle(3));
        if (!r.forgottenFirst) {
          EXPECT_EQ(database.byProvisionID(pid)->getHandle(), -1);
        }
        if (r.switchLost) {
          kea->set(changeReports(true));
          kea->set(changeReports(r.on));
        }
        if (r.forgotten != 0 && !r.forgottenFirst) {
          ASSERT_TRUE(database.updateProvisions(forget));
        }
        if (r.restored) {
          Json::Value restore;
          restore[pid] = provisionsDocument({0x10})["provisions"][pid];
          ASSERT_TRUE(database.updateProvisions(restore));
        }
        const std::size_t lost = kea->fired().size();
        const std::uint8_t back = r.step == Step::bridgeLost ? 0x10 : 0x40;
        fake_kcl::deliver(kapi_test::findEvent(r.backAt, back));
        ASSERT_TRUE(
            kea->waitFired("present " + std::to_string(r.backAt) + " " + pidText(back) + " no > yes", lost));
        if (r.step == Step::otherPidBackElsewhere && !r.bothFound) {
          // The band heard under its first pid too: the two are one band.
          fake_kcl::deliver(kapi_test::findEvent(r.backAt, 0x10));
          ASSERT_TRUE(kea->waitFired("found 3 - unclasped > undetected", lost));
        }
        break;
      }
      case Step::forgetWithoutAHandle:
        forget[other] = false;
        ASSERT_TRUE(database.updateProvisions(forget));
        ASSERT_TRUE(waitUntil([&] { return !database.byProvisionID(other); }));
        break;
    }
    kea->set(changeReports(true));
    EXPECT_EQ(kea->toldSince(mark), withPids(r.told));
    // Off and on once more: nothing left to tell.
    kea->set(changeReports(false));
    kea->set(changeReports(true));
    EXPECT_EQ(kea->toldSince(mark), withPids(r.told));
    for (const auto& l : kea->fired()) EXPECT_EQ(l.find(" -1 "), std::string::npos) << l;
    EXPECT_EQ(kea->mismatches(), std::vector<std::string>{});
  }
}

// A switch falls between two reports of the database however its call meets the band events: what
// the KEA hears of each band, the reports switched on and what each switch tells, holds together (each
// change starts from the word heard before it, none is heard twice), and nothing is heard while off.
TEST_F(DeviceManagerTest, SwitchesAmongBandEventsNeverLeaveAGapOrARepeat) {
  KeaStore store(provisionsDocument({0x10, 0x11}));
  DeviceManager& database = runningDatabase(store);
  const auto kea = SwitchedKea::on(database);
  // Each round finds, unclasps and finds both bands again, switching found and presence on and off.
  const KclEvent events[] = {kapi_test::findEvent(5, 0x10), kapi_test::findEvent(6, 0x11, -50, false),
                             kapi_test::detectionEvent(5, false), kapi_test::findEvent(6, 0x11),
                             kapi_test::detectionEvent(6, false)};
  bool on = false;
  for (int round = 0; round < 20; ++round)
    for (const KclEvent& event : events) {
      fake_kcl::deliver(event);
      on = !on;
      kea->set(changeReports(on));
    }
  fake_kcl::deliver(kapi_test::detectionEvent(100, true));
  ASSERT_TRUE(waitUntil([&] { return database.hasHandle(100); }));
  kea->set(changeReports(false));
  kea->set(changeReports(true));
  EXPECT_EQ(kea->mismatches(), std::vector<std::string>{});
  // Per band and kind, the words heard chain from the first ("undetected", "no"), each one a change
  // (of the word, or for the found word of the pid it names).
  std::map<std::string, std::string> last;
  std::map<std::string, std::string> named;
  for (const auto& l : kea->told()) {
    std::istringstream in(l);
    std::string kind, tid, pid, before, arrow, after;
    in >> kind >> tid >> pid >> before >> arrow >> after;
    const std::string key = kind + " " + tid;
    const std::string expected = last.count(key) ? last[key] : (kind == "found" ? "undetected" : "no");
    EXPECT_EQ(before, expected) << l;
    EXPECT_TRUE(before != after || (kind == "found" && named[key] != pid)) << l;
    last[key] = after;
    named[key] = pid;
  }
  // The last word heard of each band (the first when none) is what it is: unclasped, not present.
  const auto heard = [&](const std::string& key, const char* none) {
    return last.count(key) ? last[key] : std::string(none);
  };
  EXPECT_EQ(heard("found 5", "undetected"), "unclasped");
  EXPECT_EQ(heard("found 6", "undetected"), "unclasped");
  EXPECT_EQ(heard("present 5", "no"), "no");
  EXPECT_EQ(heard("present 6", "no"), "no");
}

// A set waits for its turn in the order of the notifications however long the notifier takes to
// reach it (minutes of the layer's clock here): it is applied there, so the band's words, fired
// before it with the reports off, are told by it, before the changes fired after it. One still
// waiting as the database shuts down returns.
TEST_F(DeviceManagerTest, ASetIsAppliedInItsTurnHoweverLongItWaits) {
  kapi_test::ManualClock clock;
  KeaStore store(provisionsDocument({0x10}));
  DeviceManager& database = runningDatabase(store);
  const auto kea = SwitchedKea::on(database);
  const std::string pid = pidText(0x10);
  fake_kcl::deliver(kapi_test::findEvent(3, 0x10));
  ASSERT_TRUE(kea->waitFired("present 3 " + pid + " no > yes"));
  // The notifier held on a job of its own until released; a set waits behind it.
  const auto holdNotifier = [&database](std::promise<void>& held, std::shared_future<void> release) {
    return std::thread([&database, &held, release] {
      database.runInNotificationOrder([&](const std::vector<kelo::BandWordsAt>&) {
        held.set_value();
        release.wait();
      });
    });
  };
  std::promise<void> held;
  std::promise<void> release;
  std::thread holder = holdNotifier(held, release.get_future().share());
  held.get_future().wait();
  auto set = std::async(std::launch::async, [&] { kea->set(changeReports(true)); });
  // The clock moved on whenever the set begins its wait: it is still waiting.
  bool waiting = true;
  for (int step = 0; step < 30 && waiting; ++step) {
    clock.advance(11'000);
    waiting = set.wait_for(std::chrono::milliseconds(10)) == std::future_status::timeout;
  }
  EXPECT_TRUE(waiting);
  // The minute unheard makes the band undetected: that change is fired after the set.
  database.shakerCycle(kelo::clock::steadyMs());
  release.set_value();
  holder.join();
  set.get();
  ASSERT_TRUE(waitUntil([&] { return kea->told().size() >= 4; }));
  EXPECT_EQ(kea->toldSince(0), (std::vector<std::string>{
                                   "found 3 " + pid + " undetected > authenticated",
                                   "present 3 " + pid + " no > yes",
                                   "found 3 " + pid + " authenticated > undetected",
                                   "present 3 " + pid + " yes > no",
                               }));

  std::promise<void> heldAgain;
  std::promise<void> releaseAgain;
  holder = holdNotifier(heldAgain, releaseAgain.get_future().share());
  heldAgain.get_future().wait();
  auto late = std::async(std::launch::async, [&] { kea->set(changeReports(false)); });
  std::thread shutDown([] { kapi_test::dropDatabase(); });
  ASSERT_TRUE(waitUntil([] { return DeviceManager::terminating_.load(); }));
  releaseAgain.set_value();
  shutDown.join();
  holder.join();
  EXPECT_EQ(late.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

// An operation put at a sighting that ends a band's silence (its first since configure, or one after a
// minute unheard), in the moment between the find and the detection of its advertisement, runs: the
// find makes the band present in the step that lets its work in, and the band's thread, woken by the
// find and by the detection, keeps it. Put before the find, it is refused as for a band not found.
TEST_F(DeviceManagerTest, AnOperationPutBetweenTheFindAndTheDetectionOfASightingRuns) {
  kapi_test::ManualClock clock;
  KeaStore store(provisionsDocument({0x10, 0x11}));
  DeviceManager& database = runningDatabase(store);
  HandledInOrder handled{database};
  const struct {
    const char* name;
    std::uint8_t provision;
    int handle;
    std::function<void()> silence;
  } cases[] = {
      {"first sighting since configure", 0x10, 5, [] {}},
      {"heard again after a minute", 0x11, 6,
       [&] {
         ASSERT_TRUE(handled(kapi_test::findEvent(6, 0x11)));
         clock.advance(60'001);
         database.byHandle(6)->updateState();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string pid = pidText(c.provision);
    const auto band = database.byProvisionID(pid);
    ASSERT_TRUE(band);
    c.silence();
    auto early = kapi_test::TestController::make(pid);
    database.submit(early);
    EXPECT_EQ(early->getOutcome(), kelo::WorkOutcome::refused);
    EXPECT_EQ(early->getErrors().front().second, "No authenticated Kelo Band for this provision is present");

    // The find of a connectable band; its detection is still to come.
    ASSERT_TRUE(handled(kapi_test::findEvent(c.handle, c.provision, -50, true, 1, true)));
    auto put = kapi_test::TestController::make(pid);
    const int validations = fake_kcl::count("kclValidate");
    database.submit(put);
    EXPECT_TRUE(band->runOnePass());  // woken by the find: it connects the band for the work
    EXPECT_EQ(fake_kcl::count("kclValidate"), validations + 1);
    EXPECT_TRUE(put->getErrors().empty());
    ASSERT_TRUE(handled(kapi_test::detectionEvent(c.handle, true)));
    band->runOnePass();  // woken by the detection while it connects
    EXPECT_TRUE(put->getErrors().empty());
    ASSERT_TRUE(handled(kapi_test::validationEvent(c.handle, c.provision)));
    ASSERT_TRUE(handled(kapi_test::findEvent(c.handle, c.provision)));  // no longer connectable
    EXPECT_TRUE(band->runOnePass());
    ASSERT_EQ(put->testWork()->starts.load(), 1);
    fake_kcl::deliver(fake_kcl::event(KCL_EVENT_NOTIFIED, c.handle));
    ASSERT_TRUE(waitUntil([&] { return put->getHasOutcome(); }));
    EXPECT_EQ(put->getOutcome(), kelo::WorkOutcome::succeeded);
    EXPECT_TRUE(put->getErrors().empty());
  }
}

// ---- provisioning ----

// The KEA's provisioning handlers. What they hear is held by shared pointer: a report still on its
// way when a test ends lands there, not in the test's finished frame (the database outlives the test
// body until TearDown).
class ProvisioningKea {
 public:
  explicit ProvisioningKea(kelo::ProvisionAPIHandler& handler) : heard_(std::make_shared<Heard>()) {
    handler.onDiscovered([heard = heard_](int handle, int, double, bool) {
      std::lock_guard<std::mutex> lock(heard->mutex);
      heard->discovered.push_back(handle);
      return true;
    });
    handler.onLEDPatternChange([heard = heard_](std::shared_ptr<std::unordered_set<std::string>> patterns) {
      std::lock_guard<std::mutex> lock(heard->mutex);
      heard->reports.emplace_back(patterns->begin(), patterns->end());
    });
    handler.onProvisioned([heard = heard_](std::string pid) {
      std::lock_guard<std::mutex> lock(heard->mutex);
      heard->provisioned.push_back(pid);
    });
    handler.onDisconnected([heard = heard_](int handle, std::string pattern) {
      std::lock_guard<std::mutex> lock(heard->mutex);
      heard->disconnected.emplace_back(handle, pattern);
    });
  }
  bool reported(const std::set<std::string>& patterns) const {
    return waitUntil([&] {
      std::lock_guard<std::mutex> lock(heard_->mutex);
      return std::find(heard_->reports.begin(), heard_->reports.end(), patterns) != heard_->reports.end();
    });
  }
  bool provisionedExactly(const std::vector<std::string>& pids) const {
    return waitUntil([&] {
      std::lock_guard<std::mutex> lock(heard_->mutex);
      return heard_->provisioned == pids;
    });
  }
  // The handles the KEA's discovered handler was asked about, in order.
  std::vector<int> discovered() const {
    std::lock_guard<std::mutex> lock(heard_->mutex);
    return heard_->discovered;
  }
  bool disconnectedAll(std::set<std::pair<int, std::string>> expected) const {
    return waitUntil([&] {
      std::lock_guard<std::mutex> lock(heard_->mutex);
      return std::set<std::pair<int, std::string>>(heard_->disconnected.begin(), heard_->disconnected.end()) ==
             expected;
    });
  }

 private:
  struct Heard {
    std::mutex mutex;
    std::vector<std::set<std::string>> reports;
    std::vector<std::string> provisioned;
    std::vector<std::pair<int, std::string>> disconnected;
    std::vector<int> discovered;
  };
  std::shared_ptr<Heard> heard_;
};

// A band advertises again and again: `scan` is delivered every few milliseconds until `done` holds.
bool advertiseUntil(const KclEvent& scan, const std::function<bool()>& done,
                    std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    fake_kcl::deliver(scan);
    if (waitUntil(done, std::chrono::milliseconds(20))) return true;
  }
  return done();
}

// Band 5 refuses `count` validations of its provision in turn, each once the library asked for it
// (the band advertising `scan`, connectable, meanwhile), or until `done` holds.
// `since`: the count of validations before the first one refused (-1: the current count).
void refuseValidations(int count, const std::function<bool()>& done,
                       const KclEvent& scan = kapi_test::findEvent(5, 0x10, -50, false, 1, true), int since = -1) {
  for (int i = 0; i < count && !done(); ++i) {
    const int validations = i == 0 && since >= 0 ? since : fake_kcl::count("kclValidate");
    if (!advertiseUntil(scan, [&] { return fake_kcl::count("kclValidate") > validations || done(); })) return;
    if (done()) return;
    fake_kcl::deliver(fake_kcl::errorEvent(KCL_ERROR_RETRY, 5));
    fake_kcl::deliver(fake_kcl::event(KCL_EVENT_DISCONNECTION, 5));
  }
}

// A band detected, discovered and agreed with: it shows the pattern.
void agree(DeviceManager& database, int handle, const std::string& pattern) {
  const int agreements = fake_kcl::count("kclAgree");
  fake_kcl::deliver(kapi_test::detectionEvent(handle, true));
  fake_kcl::deliver(kapi_test::discoveryEvent(handle));
  ASSERT_TRUE(fake_kcl::waitForCalls("kclAgree", agreements + 1));
  fake_kcl::deliver(kapi_test::agreementEvent(handle, pattern));
  ASSERT_TRUE(waitUntil([&] { return database.isHandleConnected(handle); }));
}

TEST_F(DeviceManagerTest, AConfirmedPatternProvisionsTheBandWhichIsFiledSavedAndReported) {
  KeaStore store;
  DeviceManager& database = runningDatabase(store);
  ProvisioningKea user(*database.getProvisionAPIHandler());

  agree(database, 3, "+-+--");
  ASSERT_TRUE(user.reported({"+-+--"}));
  EXPECT_EQ(fake_kcl::count("kclProvision"), 0);
  database.setUserPattern("+-+--", true);
  ASSERT_EQ(fake_kcl::count("kclProvision"), 1);
  EXPECT_EQ(fake_kcl::calls("kclProvision")[0].ints[0], 3);
  EXPECT_EQ(database.countUserPattern("+-+--"), 0u);  // the confirmation is used

  const int finds = fake_kcl::count("kclStartFinding");
  fake_kcl::deliver(kapi_test::provisionEvent(3, 0x40));
  const std::string pid = pidText(0x40);
  ASSERT_TRUE(user.provisionedExactly({pid}));
  EXPECT_EQ(database.byProvisionID(pid), database.byHandle(3));
  EXPECT_EQ(fake_kcl::calls("kclDisconnect").back().ints[0], 3);
  EXPECT_GT(fake_kcl::count("kclStartFinding"), finds);
  EXPECT_EQ(fake_kcl::calls("kclStartFinding").back().ints[0], 1);  // the new provision is looked for
  ASSERT_TRUE(kea_.waitFor("provisioned 3 " + pid + " local"));
  ASSERT_TRUE(waitUntil([&] {
    const auto saves = store.saves();
    return !saves.empty() && saves.back()["provisions"][pid]["provision"].asString() == provisionText(0x40);
  }));
}

TEST_F(DeviceManagerTest, ARejectedOrAmbiguousPatternDisconnectsItsBandsAndProvisionsNone) {
  KeaStore store;
  DeviceManager& database = runningDatabase(store);
  ProvisioningKea user(*database.getProvisionAPIHandler());

  agree(database, 4, "-----");
  ASSERT_TRUE(user.reported({"-----"}));
  database.setUserPattern("+++", true);  // not a pattern: ignored
  EXPECT_EQ(database.countUserPattern("+++"), 0u);
  database.setUserPattern("-----", false);
  EXPECT_EQ(fake_kcl::calls("kclDisconnect").back().ints[0], 4);
  ASSERT_TRUE(user.disconnectedAll({{4, "-----"}}));

  // Two bands show the pattern the user confirms: it cannot tell them apart.
  agree(database, 6, "++---");
  agree(database, 7, "++---");
  ASSERT_TRUE(user.reported({"++---"}));
  database.setUserPattern("++---", true);
  ASSERT_TRUE(user.disconnectedAll({{4, "-----"}, {6, "++---"}, {7, "++---"}}));
  EXPECT_EQ(fake_kcl::count("kclProvision"), 0);
  EXPECT_EQ(database.countUserPattern("++---"), 0u);

  // A confirmation goes with the band that showed the pattern, when it disconnects; the KEA's stop
  // of provisioning drops every confirmation.
  fake_kcl::deliver(kapi_test::detectionEvent(8, true));
  fake_kcl::deliver(kapi_test::agreementEvent(8, "+----"));  // never discovered: not provisioned
  ASSERT_TRUE(waitUntil([&] { return database.isHandleConnected(8); }));
  database.setUserPattern("+----", true);
  EXPECT_EQ(database.countUserPattern("+----"), 1u);
  fake_kcl::deliver(fake_kcl::event(KCL_EVENT_DISCONNECTION, 8));
  ASSERT_TRUE(waitUntil([&] { return database.countUserPattern("+----") == 0; }));
  database.setUserPattern("-+---", true);
  database.clearUserPatterns();
  EXPECT_EQ(database.countUserPattern("-+---"), 0u);
  EXPECT_EQ(fake_kcl::count("kclProvision"), 0);

  // A refused provision request: the band is disconnected and its confirmation dropped.
  agree(database, 10, "--+--");
  fake_kcl::queueResult("kclProvision", KCL_FALSE);
  database.setUserPattern("--+--", true);
  EXPECT_EQ(fake_kcl::count("kclProvision"), 1);
  EXPECT_EQ(fake_kcl::calls("kclDisconnect").back().ints[0], 10);
  EXPECT_EQ(database.countUserPattern("--+--"), 0u);
}

// The KEA stops provisioning while bands show patterns: each band whose pattern nobody accepted is
// let go (left connected it stays in provision mode and refuses a new start), the band whose
// provision was already asked for is left to finish, and a band whose agreement completes after the
// stop is let go too. A start while a band still shows a pattern reports it.
TEST_F(DeviceManagerTest, AStopLetsGoOfTheBandsShowingPatternsAndAStartReportsThoseStillShown) {
  KeaStore store;
  DeviceManager& database = runningDatabase(store);
  const auto handler = database.getProvisionAPIHandler();
  ProvisioningKea first(*handler);
  agree(database, 3, "+-+--");
  agree(database, 4, "--+--");
  ASSERT_TRUE(first.reported({"+-+--", "--+--"}));

  // A second start: no agreement is coming, yet the KEA hears of the pattern still shown.
  ProvisioningKea second(*handler);
  database.provisioningStarted();
  ASSERT_TRUE(second.reported({"+-+--", "--+--"}));

  // Band 4 is asked to take its provision, then the KEA stops at once; band 5 is being agreed with.
  database.setUserPattern("--+--", true);
  ASSERT_EQ(fake_kcl::count("kclProvision"), 1);
  const int agreements = fake_kcl::count("kclAgree");
  fake_kcl::deliver(kapi_test::detectionEvent(5, true));
  fake_kcl::deliver(kapi_test::discoveryEvent(5));
  ASSERT_TRUE(fake_kcl::waitForCalls("kclAgree", agreements + 1));
  const int disconnects = fake_kcl::count("kclDisconnect");
  handler->resetAll();
  database.provisioningStopped();
  std::vector<std::int64_t> let;
  for (const auto& call : fake_kcl::calls("kclDisconnect")) let.push_back(call.ints[0]);
  EXPECT_EQ(std::vector<std::int64_t>(let.begin() + disconnects, let.end()), std::vector<std::int64_t>{3});
  EXPECT_EQ(database.byHandle(3)->getPattern(), "");
  EXPECT_FALSE(database.byHandle(3)->isDiscovered());

  // Band 5's pattern comes after the stop: nobody would answer it.
  fake_kcl::deliver(kapi_test::agreementEvent(5, "---++"));
  ASSERT_TRUE(fake_kcl::waitForCalls("kclDisconnect", disconnects + 2));
  EXPECT_EQ(fake_kcl::calls("kclDisconnect").back().ints[0], 5);
  EXPECT_EQ(database.byHandle(5)->getPattern(), "");

  // Band 4 answers its request: provisioned as before the stop.
  fake_kcl::deliver(kapi_test::provisionEvent(4, 0x40));
  ASSERT_TRUE(fake_kcl::waitForCalls("kclDisconnect", disconnects + 3));
  EXPECT_EQ(fake_kcl::calls("kclDisconnect").back().ints[0], 4);
  EXPECT_TRUE(database.hasProvisionID(pidText(0x40)));
}

// A band in provisioning that the library does not take up (here the KEA is not provisioning) is
// found "discovered" while its advertisements say it is in provisioning, and "anonymous" again as
// soon as one says it is not (its provisioning ran out). A band the library is agreeing with stops
// advertising provisioning once it shows its pattern: it stays on the provisioning road.
TEST_F(DeviceManagerTest, TheFoundWordFollowsTheBandsAdvertisementsInAndOutOfProvisioning) {
  KeaStore store;
  DeviceManager& database = runningDatabase(store);
  fake_kcl::deliver(kapi_test::detectionEvent(5, true));
  ASSERT_TRUE(
      cycleUntil(database, [&] { return kea_.has("found 5 Found::undetected -> Found::anonymous"); }));
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    kea_.clear();
    fake_kcl::deliver(kapi_test::discoveryEvent(5));
    fake_kcl::deliver(kapi_test::provisioningDetectionEvent(5));
    ASSERT_TRUE(kea_.waitFor("found 5 Found::anonymous -> Found::discovered"));
    fake_kcl::deliver(kapi_test::detectionEvent(5, true));
    ASSERT_TRUE(kea_.waitFor("found 5 Found::discovered -> Found::anonymous"));
    EXPECT_FALSE(database.byHandle(5)->isDiscovered());
  }

  ProvisioningKea user(*database.getProvisionAPIHandler());
  agree(database, 6, "+-+--");
  ASSERT_TRUE(user.reported({"+-+--"}));
  fake_kcl::deliver(kapi_test::detectionEvent(6, true));  // the band shows its pattern
  fake_kcl::deliver(kapi_test::detectionEvent(9, true));  // handled after it
  ASSERT_TRUE(waitUntil([&] { return database.hasHandle(9); }));
  EXPECT_TRUE(database.byHandle(6)->isDiscovered());
  database.setUserPattern("+-+--", true);
  EXPECT_EQ(fake_kcl::count("kclProvision"), 1);
}

// A pattern that can no longer be accepted leaves the "patterns" report: the next one comes without
// it, whether its band disconnected (an unclasp at the bridge ends the band's connection first), was
// not heard for a minute, or is taken as unclasped (the bridge went). A band the library still holds
// a connection to is let go; the other band's pattern is still provisioned when accepted.
TEST_F(DeviceManagerTest, APatternWhoseBandCanNoLongerBeProvisionedLeavesThePatternsReport) {
  const struct {
    const char* how;
    std::function<void(DeviceManager&)> lose;  // band 3's pattern
    bool letGo;                                // the library is asked to disconnect band 3
  } cases[] = {
      {"its band disconnected",
       [](DeviceManager&) { fake_kcl::deliver(fake_kcl::event(KCL_EVENT_DISCONNECTION, 3)); }, false},
      {"its band not heard for a minute",
       [](DeviceManager& database) {
         kelo::clock::advance(kelo::Device::kLiveMs + 1);
         fake_kcl::deliver(kapi_test::detectionEvent(4, true));  // band 4 is still heard
         ASSERT_TRUE(waitUntil([&] { return database.byHandle(4)->isLive(); }));
         // A cycle that finds the database busy is skipped, as the shaker thread's are.
         ASSERT_TRUE(cycleUntil(database, [&] { return database.byHandle(3)->getPattern().empty(); }));
       },
       true},
      {"its band taken as unclasped",
       [](DeviceManager& database) {
         database.byHandle(3)->scanned(false, false, false, false);
         ASSERT_TRUE(cycleUntil(database, [&] { return database.byHandle(3)->getPattern().empty(); }));
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    kapi_test::dropDatabase();
    library_.reset();
    fake_kcl::reset();
    kapi_test::ManualClock clock;
    KeaStore store;
    DeviceManager& database = runningDatabase(store);
    ProvisioningKea user(*database.getProvisionAPIHandler());
    agree(database, 3, "+-+--");
    agree(database, 4, "--+--");
    ASSERT_TRUE(user.reported({"+-+--", "--+--"}));
    const int disconnects = fake_kcl::count("kclDisconnect");
    c.lose(database);
    ASSERT_TRUE(user.reported({"--+--"}));
    EXPECT_EQ(database.byHandle(3)->getPattern(), "");
    ASSERT_EQ(fake_kcl::count("kclDisconnect"), disconnects + (c.letGo ? 1 : 0));
    if (c.letGo) {
      EXPECT_EQ(fake_kcl::calls("kclDisconnect").back().ints[0], 3);
    }
    database.setUserPattern("--+--", true);
    ASSERT_EQ(fake_kcl::count("kclProvision"), 1);
    EXPECT_EQ(fake_kcl::calls("kclProvision")[0].ints[0], 4);
  }
}

// A forget while the library holds the band's connection closes it: nothing at the bridge ends the
// band's session for it, as an unclasp would. That includes a connection still being opened, which
// only the library knows of (the band's thread stops counting its validation as under way once a scan
// shows the band taken). A band without a connection is left alone, and one whose disconnection is
// already under way (just provisioned) is not asked to disconnect twice.
TEST_F(DeviceManagerTest, AForgetClosesTheConnectionTheLibraryHoldsToTheBand) {
  KeaStore store(provisionsDocument({0x10, 0x11, 0x12}));
  DeviceManager& database = runningDatabase(store);
  ProvisioningKea user(*database.getProvisionAPIHandler());
  fake_kcl::deliver(kapi_test::findEvent(5, 0x10));
  fake_kcl::deliver(kapi_test::findEvent(6, 0x11));
  fake_kcl::deliver(kapi_test::findEvent(7, 0x12));
  fake_kcl::deliver(kapi_test::validationEvent(5, 0x10));
  ASSERT_TRUE(waitUntil([&] { return database.isHandleConnected(5) && database.hasHandle(6) && database.hasHandle(7); }));
  // Band 8 is provisioned: the database asks the library to disconnect it.
  agree(database, 8, "+-+--");
  database.setUserPattern("+-+--", true);
  const int provisioned = fake_kcl::count("kclDisconnect");
  fake_kcl::deliver(kapi_test::provisionEvent(8, 0x40));
  ASSERT_TRUE(fake_kcl::waitForCalls("kclDisconnect", provisioned + 1));
  // The library opens a connection to band 7, and drops each one it is asked to close.
  fake_kcl::setConnected({7});
  fake_kcl::onCall("kclDisconnect", [](const fake_kcl::Call&) { fake_kcl::setConnected({}); });

  struct Case {
    const char* name;
    std::uint8_t provision;
    int handle;
    int disconnects;
  };
  for (const Case c : {Case{"no connection", 0x11, 6, 0}, Case{"being opened", 0x12, 7, 1},
                       Case{"validated", 0x10, 5, 1}, Case{"already disconnecting", 0x40, 8, 0}}) {
    SCOPED_TRACE(c.name);
    const int before = fake_kcl::count("kclDisconnect");
    Json::Value forget;
    forget[pidText(c.provision)] = false;
    ASSERT_TRUE(database.updateProvisions(forget));
    EXPECT_FALSE(database.hasProvisionID(pidText(c.provision)));
    ASSERT_EQ(fake_kcl::count("kclDisconnect"), before + c.disconnects);
    if (c.disconnects != 0) {
      EXPECT_EQ(fake_kcl::calls("kclDisconnect").back().ints[0], c.handle);
    }
  }
}

// The forget answers once the library has closed the connection it let go of: a band still held
// ignores the user's press that puts it into provisioning, which the KEA may ask for at once.
// Terminate ends that wait as it begins (the facade's shutting-down flag): nothing is provisioned
// after it, and it closes the connection itself; the forget is answered done, its pid gone.
TEST_F(DeviceManagerTest, AForgetAnswersOnceTheLibraryHasClosedTheBandsConnectionOrShutsDown) {
  struct Case {
    const char* name;
    std::uint8_t provision;
    int handle;
    bool terminate;  // else the library closes the connection
  };
  KeaStore store(provisionsDocument({0x10, 0x11}));
  DeviceManager& database = runningDatabase(store);
  auto pauses = kapi_test::testPauses();
  pauses.forgetDisconnectWait = std::chrono::minutes(10);  // the test ends the wait
  DeviceManager::setPauses(pauses);
  struct Unshut {
    ~Unshut() { kelo::PrivateKelo::pAPI().setShuttingDown(false); }
  } unshut;
  for (const Case c :
       {Case{"the connection closes", 0x10, 5, false}, Case{"terminate begins", 0x11, 6, true}}) {
    SCOPED_TRACE(c.name);
    fake_kcl::deliver(kapi_test::findEvent(c.handle, c.provision));
    ASSERT_TRUE(waitUntil([&] { return database.hasHandle(c.handle); }));
    fake_kcl::setConnected({c.handle});  // a validation under way
    Json::Value forget;
    forget[pidText(c.provision)] = false;
    const int disconnects = fake_kcl::count("kclDisconnect");
    auto answered = std::async(std::launch::async, [&] { return database.updateProvisions(forget); });
    // A row stopped early ends the wait too, rather than leave the forget holding the test its 10 min.
    struct Closes {
      ~Closes() { fake_kcl::setConnected({}); }
    } closes;
    ASSERT_TRUE(fake_kcl::waitForCalls("kclDisconnect", disconnects + 1));
    // The library still holds the band: the forget keeps looking, unanswered.
    const int looks = fake_kcl::count("kclGetConnected");
    ASSERT_TRUE(fake_kcl::waitForCalls("kclGetConnected", looks + 3));
    EXPECT_NE(answered.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    if (c.terminate) {
      kelo::PrivateKelo::pAPI().setShuttingDown(true);  // what the facade's finish says first
    } else {
      fake_kcl::setConnected({});
    }
    ASSERT_EQ(answered.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_TRUE(answered.get());
    EXPECT_FALSE(database.hasProvisionID(pidText(c.provision)));
  }
}

// The forget's reply waits for the notifier to handle the forget's "provision" notification, and
// every one fired before it: the KEA's side ends what it holds under the pid there, so what it told
// of the pid reaches the KEA before the reply. A notifier held on a job holds the reply back.
TEST_F(DeviceManagerTest, AForgetsReplyWaitsForTheNotifierToHandleTheForget) {
  KeaStore store(provisionsDocument({0x10}));
  DeviceManager& database = runningDatabase(store);
  const std::string pid = pidText(0x10);
  std::atomic<bool> replied{false};
  std::promise<bool> toldBeforeTheReply;
  database.getNotificationHandler()->setOnProvision([&](int, std::string forgotten, bool provisioned, bool) {
    if (forgotten == pid && !provisioned) toldBeforeTheReply.set_value(!replied.load());
  });
  fake_kcl::deliver(kapi_test::findEvent(5, 0x10));
  ASSERT_TRUE(waitUntil([&] { return database.hasHandle(5); }));
  std::promise<void> held;
  std::promise<void> release;
  std::thread holder([&database, &held, released = release.get_future().share()] {
    database.runInNotificationOrder([&](const std::vector<kelo::BandWordsAt>&) {
      held.set_value();
      released.wait();
    });
  });
  held.get_future().wait();
  Json::Value forget;
  forget[pid] = false;
  auto answered = std::async(std::launch::async, [&] {
    const bool done = database.updateProvisions(forget);
    replied.store(true);
    return done;
  });
  // The forget is done, and its reply still waits a second later (the forget alone takes a few ms).
  EXPECT_TRUE(waitUntil([&] { return !database.hasProvisionID(pid); }));
  EXPECT_EQ(answered.wait_for(std::chrono::seconds(1)), std::future_status::timeout);
  release.set_value();
  holder.join();
  EXPECT_TRUE(answered.get());
  auto told = toldBeforeTheReply.get_future();
  ASSERT_EQ(told.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_TRUE(told.get());
}

// The forget's wait for the connection it closes runs on the layer's steady clock, at most as long
// as the library's command timer and no longer than the request's time: a wait that runs out says
// after how long, and with the request's time spent before the forget was done, no wait is run at
// all (nothing "ran out after 0 ms"). None left is none, not a request without a limit.
TEST_F(DeviceManagerTest, AForgetsWaitForTheConnectionRunsOnTheLayersClockWithinTheRequestsTime) {
  kapi_test::ManualClock clock;
  kapi_test::LogCapture log;
  KeaStore store(provisionsDocument({0x10, 0x11, 0x12}));
  DeviceManager& database = runningDatabase(store);
  auto pauses = kapi_test::testPauses();
  pauses.forgetDisconnectWait = std::chrono::minutes(10);
  DeviceManager::setPauses(pauses);
  fake_kcl::deliver(kapi_test::findEvent(5, 0x10));
  fake_kcl::deliver(kapi_test::findEvent(6, 0x11));
  fake_kcl::deliver(kapi_test::findEvent(7, 0x12));
  ASSERT_TRUE(
      waitUntil([&] { return database.hasHandle(5) && database.hasHandle(6) && database.hasHandle(7); }));
  fake_kcl::setConnected({5, 6, 7});  // and the library never closes them
  const std::string waitFor = "wait for the connections of the bands forgotten to close, or the shut-down: ";
  const std::string spentText = "the request's time is spent: the reply does not wait for the connections";

  Json::Value forget;
  forget[pidText(0x10)] = false;
  auto answered = std::async(std::launch::async, [&] { return database.updateProvisions(forget); });
  ASSERT_TRUE(fake_kcl::waitForCalls("kclDisconnect", 1));
  const int looks = fake_kcl::count("kclGetConnected");
  ASSERT_TRUE(fake_kcl::waitForCalls("kclGetConnected", looks + 3));
  EXPECT_NE(answered.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  clock.advance(600'000);
  ASSERT_EQ(answered.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(answered.get());
  EXPECT_EQ(log.count(waitFor + "ran out after 600000 ms (at most 600000 ms)"), 1);

  // The request's time is spent before the forget is done: while it is done (its 60 s pass as the
  // database hands the band's record on), or before the call (none left).
  struct Spent {
    const char* name;
    std::uint8_t provision;
    std::int64_t leftMs;
    bool passDuringForget;
  };
  int spentLogs = 0;
  for (const Spent c :
       {Spent{"during the forget", 0x11, 60'000, true}, Spent{"before the call", 0x12, 0, false}}) {
    SCOPED_TRACE(c.name);
    std::atomic<std::thread::id> forgetter{};
    std::atomic<bool> passed{false};
    if (c.passDuringForget)
      DeviceManager::setHandOutHook([&] {
        if (std::this_thread::get_id() == forgetter.load() && !passed.exchange(true)) clock.advance(60'000);
      });
    Json::Value update;
    update[pidText(c.provision)] = false;
    std::string refusal;
    auto done = std::async(std::launch::async, [&] {
      forgetter.store(std::this_thread::get_id());
      return database.updateProvisions(update, refusal, std::chrono::milliseconds(c.leftMs));
    });
    const bool returned = done.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    if (!returned) clock.advance(600'000);  // a wait was run after all: it runs out, and the test ends
    const bool applied = done.get();
    DeviceManager::setHandOutHook(nullptr);
    EXPECT_TRUE(returned);
    EXPECT_TRUE(applied) << refusal;
    EXPECT_EQ(passed.load(), c.passDuringForget);
    EXPECT_EQ(log.count(spentText), ++spentLogs);
  }
  EXPECT_EQ(log.count(waitFor), 1);
}

// The user puts a band into provisioning while its earlier connection (a forget's, a rejection's) is
// still closing. The agreement, which the library would refuse meanwhile, waits for the band's next
// discovery: the band is not taken for one without room. The end of the earlier connection,
// reported once the new agreement has started, leaves that agreement alone: its pattern is reported.
TEST_F(DeviceManagerTest, AnAgreementMeetingAnEarlierConnectionStillClosingIsTriedAgainAndKept) {
  KeaStore store;
  DeviceManager& database = runningDatabase(store);
  ProvisioningKea user(*database.getProvisionAPIHandler());
  fake_kcl::deliver(kapi_test::detectionEvent(3, true));
  ASSERT_TRUE(waitUntil([&] { return database.hasHandle(3); }));
  const auto band = database.byHandle(3);

  fake_kcl::setConnected({3});
  fake_kcl::setResult("kclAgree", KCL_FALSE);  // as the library refuses a band it holds
  const int agreements = fake_kcl::count("kclAgree");
  fake_kcl::deliver(kapi_test::discoveryEvent(3));
  fake_kcl::deliver(kapi_test::detectionEvent(9, true));  // handled after the discovery
  ASSERT_TRUE(waitUntil([&] { return database.hasHandle(9); }));
  EXPECT_TRUE(band->isProvisionable());
  EXPECT_FALSE(band->isProvisioning());

  // The earlier connection closes; the next discovery starts the agreement.
  fake_kcl::setConnected({});
  fake_kcl::setResult("kclAgree", KCL_TRUE);
  fake_kcl::deliver(fake_kcl::event(KCL_EVENT_DISCONNECTION, 3));
  fake_kcl::deliver(kapi_test::discoveryEvent(3));
  ASSERT_TRUE(fake_kcl::waitForCalls("kclAgree", agreements + 1));
  ASSERT_TRUE(waitUntil([&] { return band->isProvisioning(); }));

  // The end of a connection before the agreement's, reported while the agreement's is up.
  fake_kcl::setConnected({3});
  fake_kcl::deliver(fake_kcl::event(KCL_EVENT_DISCONNECTION, 3));
  fake_kcl::deliver(kapi_test::agreementEvent(3, "+-+--"));
  EXPECT_TRUE(user.reported({"+-+--"}));
}

// A restore of these records.
Json::Value restoreOf(std::initializer_list<std::uint8_t> firsts) { return provisionsDocument(firsts)["provisions"]; }

// The refusal of an update that would leave one provision more than the library carries.
std::string oneTooManyRefusal() {
  return "the update would leave " + std::to_string(kelo::kMaxProvisions + 1) +
         " provisions, the library carries at most " + std::to_string(kelo::kMaxProvisions);
}

// Band 3 shows `pattern`, which the user confirms: the database asks the band to take a provision
// (the fake library holds the band's answer back).
void askForAProvision(DeviceManager& database, const std::string& pattern) {
  const int asked = fake_kcl::count("kclProvision");
  agree(database, 3, pattern);
  database.setUserPattern(pattern, true);
  ASSERT_EQ(fake_kcl::count("kclProvision"), asked + 1);
}

// A band discovered now (5) is not asked to agree on a pattern: the library has no room for it. The
// KEA hears of it once all the same (its "discovered" report), however often the band advertises.
void expectADiscoveryNotAgreedWith(DeviceManager& database, const ProvisioningKea& user) {
  const int agreements = fake_kcl::count("kclAgree");
  const std::vector<int> before = user.discovered();
  fake_kcl::deliver(kapi_test::detectionEvent(5, true));
  fake_kcl::deliver(kapi_test::discoveryEvent(5));
  fake_kcl::deliver(kapi_test::discoveryEvent(5));
  fake_kcl::deliver(kapi_test::detectionEvent(9, true));  // handled after the discoveries
  ASSERT_TRUE(waitUntil([&] { return database.hasHandle(9); }));
  EXPECT_TRUE(database.byHandle(5)->isDiscovered());
  EXPECT_EQ(fake_kcl::count("kclAgree"), agreements);
  std::vector<int> expected = before;
  expected.push_back(5);
  EXPECT_EQ(user.discovered(), expected);
}

TEST_F(DeviceManagerTest, TheDatabaseNeverGrowsBeyondTheProvisionsTheLibraryCarries) {
  KeaStore store(unseenProvisions(kelo::kMaxProvisions - 1));
  DeviceManager& database = runningDatabase(store);
  ASSERT_EQ(database.numProvisionedDevices(), kelo::kMaxProvisions - 1);
  std::string refusal;
  EXPECT_FALSE(database.updateProvisions(restoreOf({0x20, 0x21}), refusal));
  EXPECT_EQ(refusal, oneTooManyRefusal());

  // Room for one: of two bands confirmed, the second is not asked to take a provision.
  ProvisioningKea user(*database.getProvisionAPIHandler());
  agree(database, 3, "+----");
  agree(database, 4, "-+---");
  database.setUserPattern("+----", true);
  ASSERT_EQ(fake_kcl::count("kclProvision"), 1);
  database.setUserPattern("-+---", true);
  EXPECT_EQ(fake_kcl::count("kclProvision"), 1);
  EXPECT_EQ(fake_kcl::calls("kclDisconnect").back().ints[0], 4);
  fake_kcl::deliver(kapi_test::provisionEvent(3, 0x40));
  ASSERT_TRUE(waitUntil([&] { return database.numProvisionedDevices() == kelo::kMaxProvisions; }));

  // Full: a band discovered is not agreed with.
  expectADiscoveryNotAgreedWith(database, user);

  // One provision forgotten: the next discovery is agreed with.
  const int agreements = fake_kcl::count("kclAgree");
  Json::Value forget;
  forget[pidText(0x40)] = false;
  ASSERT_TRUE(database.updateProvisions(forget));
  EXPECT_EQ(database.numProvisionedDevices(), kelo::kMaxProvisions - 1);  // gone before the reply
  fake_kcl::deliver(kapi_test::discoveryEvent(5));
  EXPECT_TRUE(fake_kcl::waitForCalls("kclAgree", agreements + 1));
}

// A band discovered before the KEA started provisioning (so never agreed with) is put into
// provisioning again once the library is full: the KEA hears of it again, once each sighting,
// however often the band advertises. A sighting begins when the band is heard in provisioning after
// 15 s unheard, at once when its advertisements showed it out of provisioning in between, and at a
// new start of provisioning.
TEST_F(DeviceManagerTest, AtTheLimitEachSightingOfABandInProvisioningIsReported) {
  kelo::clock::setManual(1'000'000, 1'000'000);
  KeaStore store(unseenProvisions(kelo::kMaxProvisions - 1));
  DeviceManager& database = runningDatabase(store);
  fake_kcl::deliver(kapi_test::detectionEvent(5, true));
  fake_kcl::deliver(kapi_test::discoveryEvent(5));
  fake_kcl::deliver(kapi_test::detectionEvent(9, true));  // handled after the discovery
  ASSERT_TRUE(waitUntil([&] { return database.hasHandle(9); }));
  ASSERT_TRUE(database.byHandle(5)->isDiscovered());

  ProvisioningKea user(*database.getProvisionAPIHandler());
  ASSERT_TRUE(database.updateProvisions(restoreOf({0x20})));
  ASSERT_EQ(database.numProvisionedDevices(), kelo::kMaxProvisions);
  int marker = 10;
  const auto sighting = [&] {
    kelo::clock::advance(kelo::Device::kSightingPauseMs + 1);
    for (int i = 0; i < 3; ++i) fake_kcl::deliver(kapi_test::discoveryEvent(5));
    fake_kcl::deliver(kapi_test::detectionEvent(marker, true));
    ASSERT_TRUE(waitUntil([&] { return database.hasHandle(marker); }));
    ++marker;
  };
  sighting();
  EXPECT_EQ(user.discovered(), std::vector<int>{5});
  sighting();
  EXPECT_EQ(user.discovered(), (std::vector<int>{5, 5}));
  const auto heardAgain = [&] {
    for (int i = 0; i < 3; ++i) fake_kcl::deliver(kapi_test::discoveryEvent(5));
    fake_kcl::deliver(kapi_test::detectionEvent(marker, true));
    ASSERT_TRUE(waitUntil([&] { return database.hasHandle(marker); }));
    ++marker;
  };
  fake_kcl::deliver(kapi_test::detectionEvent(5, true));  // out of provisioning (its time ran out)
  heardAgain();
  EXPECT_EQ(user.discovered(), (std::vector<int>{5, 5, 5}));
  ProvisioningKea restarted(*database.getProvisionAPIHandler());
  database.provisioningStarted();
  heardAgain();
  EXPECT_EQ(restarted.discovered(), std::vector<int>{5});
  EXPECT_EQ(fake_kcl::count("kclAgree"), 0);
}

// Every document the KEA was handed is one the library reads back.
void expectEverySaveReadable(const KeaStore& store) {
  for (const auto& saved : store.saves()) {
    std::vector<kelo::ProvisionRecord> records;
    std::string refusal;
    EXPECT_TRUE(kelo::readProvisionsDocument(saved, records, refusal)) << refusal;
  }
}

// A band's provision is asked for (the fake library holds the answer back): until the band answers
// its room is kept, so neither a restore nor another band takes it, and the document saved once the
// band answers is one the library reads.
TEST_F(DeviceManagerTest, AProvisionAskedOfABandKeepsItsRoomUntilTheBandAnswers) {
  KeaStore store(unseenProvisions(kelo::kMaxProvisions - 1));
  DeviceManager& database = runningDatabase(store);
  ProvisioningKea user(*database.getProvisionAPIHandler());
  askForAProvision(database, "+-+--");

  std::string refusal;
  EXPECT_FALSE(database.updateProvisions(restoreOf({0x20}), refusal));
  EXPECT_EQ(refusal, oneTooManyRefusal() + " (counted until they are done: 1 being provisioned to bands)");
  // A provision forgotten in the same update makes the room: it is gone before the restore is filed,
  // and no document holds both.
  const std::string forgotten = kelo_test::unseenProvision(0)["pid"].asString();
  Json::Value swap = restoreOf({0x20});
  swap[forgotten] = false;
  ASSERT_TRUE(database.updateProvisions(swap, refusal)) << refusal;
  EXPECT_EQ(database.numProvisionedDevices(), kelo::kMaxProvisions - 1);
  EXPECT_FALSE(database.byProvisionID(forgotten));
  EXPECT_TRUE(database.byProvisionID(pidText(0x20)));
  // Nor is another band agreed with.
  expectADiscoveryNotAgreedWith(database, user);

  fake_kcl::deliver(kapi_test::provisionEvent(3, 0x40));
  ASSERT_TRUE(kea_.waitFor("provisioned 3 " + pidText(0x40) + " local"));
  // A thousand records take a while to write under a sanitizer on a busy machine.
  ASSERT_TRUE(waitUntil(
      [&] {
        const auto saves = store.saves();
        return !saves.empty() && saves.back()["provisions"].isMember(pidText(0x40));
      },
      std::chrono::seconds(60)));
  EXPECT_EQ(store.saves().back()["provisions"].size(), kelo::kMaxProvisions);
  EXPECT_FALSE(store.saves().back()["provisions"].isMember(forgotten));
  EXPECT_FALSE(database.updateProvisions(restoreOf({0x21}), refusal));
  EXPECT_EQ(refusal, oneTooManyRefusal());
  expectEverySaveReadable(store);
}

// A provision request that ends without the band's answer gives its room back at once; an answer
// that comes all the same is filed only where there is room.
TEST_F(DeviceManagerTest, AProvisionRequestEndedWithoutAnAnswerGivesItsRoomBack) {
  const struct {
    const char* end;
    KclEvent event;
    bool connected;  // the band after it
  } ends[] = {
      {"an error for the handle", fake_kcl::errorEvent(KCL_ERROR_TIMEOUT, 3), true},
      {"the handle's disconnection", fake_kcl::event(KCL_EVENT_DISCONNECTION, 3), false},
  };
  for (const auto& c : ends) {
    SCOPED_TRACE(c.end);
    kapi_test::dropDatabase();
    library_.reset();
    fake_kcl::reset();
    KeaStore store(unseenProvisions(kelo::kMaxProvisions - 1));
    DeviceManager& database = runningDatabase(store);
    ProvisioningKea user(*database.getProvisionAPIHandler());
    askForAProvision(database, "+-+--");
    EXPECT_FALSE(database.updateProvisions(restoreOf({0x20})));

    fake_kcl::deliver(c.event);
    fake_kcl::deliver(kapi_test::detectionEvent(9, true));  // handled after the end
    ASSERT_TRUE(waitUntil([&] { return database.hasHandle(9); }));
    ASSERT_EQ(database.isHandleConnected(3), c.connected);
    if (!c.connected) {
      ASSERT_TRUE(user.disconnectedAll({{3, ""}}));
    }
    ASSERT_TRUE(database.updateProvisions(restoreOf({0x20})));
    ASSERT_EQ(database.numProvisionedDevices(), kelo::kMaxProvisions);

    const int disconnections = fake_kcl::count("kclDisconnect");
    fake_kcl::deliver(kapi_test::provisionEvent(3, 0x40));
    fake_kcl::deliver(kapi_test::detectionEvent(10, true));
    ASSERT_TRUE(waitUntil([&] { return database.hasHandle(10); }));
    EXPECT_FALSE(database.byProvisionID(pidText(0x40)));
    EXPECT_EQ(database.numProvisionedDevices(), kelo::kMaxProvisions);
    EXPECT_FALSE(kea_.has("provisioned 3 " + pidText(0x40) + " local"));
    // A band still connected is let go.
    EXPECT_EQ(fake_kcl::count("kclDisconnect"), disconnections + (c.connected ? 1 : 0));
    ASSERT_TRUE(waitUntil([&] {
      const auto saves = store.saves();
      return !saves.empty() && saves.back()["provisions"].isMember(pidText(0x20));
    }));
    expectEverySaveReadable(store);
  }
}

// The KEA restores a pid the band still holds (an undo of its forget) while the band takes a new
// provision. Found under the restored pid, the band keeps its handle, so that its answer is filed
// and reported; found under both pids afterwards, it stays with the new one and the restored pid
// gets no handle. A band known only from a detection is taken over by the pid, as before.
TEST_F(DeviceManagerTest, ARestoreDuringANewProvisioningOfTheSameBandLeavesTheHandleToIt) {
  enum class Stage { detected, agreeing, showingItsPattern, provisionAsked };
  const struct {
    const char* label;
    Stage stage;  // of the band at handle 3 when the restored pid is found there
  } cases[] = {
      {"known only from a detection", Stage::detected},
      {"agreeing", Stage::agreeing},
      {"showing its pattern", Stage::showingItsPattern},
      {"asked for its provision", Stage::provisionAsked},
  };
  const std::string restored = pidText(0x10);
  const std::string fresh = pidText(0x40);
  const std::string pattern = "+-+--";
  // Each row to its end or its first fatal failure.
  const auto row = [&](Stage stage) {
    kapi_test::dropDatabase();
    library_.reset();
    fake_kcl::reset();
    KeaStore store;
    DeviceManager& database = runningDatabase(store);
    ProvisioningKea user(*database.getProvisionAPIHandler());
    const auto agreed = [&] {
      fake_kcl::deliver(kapi_test::agreementEvent(3, pattern));
      return waitUntil([&] { return database.isHandleConnected(3); });
    };
    const auto accepted = [&] {
      database.setUserPattern(pattern, true);
      return fake_kcl::count("kclProvision") == 1;
    };
    fake_kcl::deliver(kapi_test::detectionEvent(3, true));
    ASSERT_TRUE(waitUntil([&] { return database.hasHandle(3); }));
    if (stage != Stage::detected) {
      fake_kcl::deliver(kapi_test::discoveryEvent(3));
      ASSERT_TRUE(fake_kcl::waitForCalls("kclAgree", 1));
    }
    if (stage == Stage::showingItsPattern || stage == Stage::provisionAsked) {
      ASSERT_TRUE(agreed());
    }
    if (stage == Stage::provisionAsked) {
      ASSERT_TRUE(accepted());
    }

    ASSERT_TRUE(database.updateProvisions(restoreOf({0x10})));
    fake_kcl::deliver(kapi_test::findEvent(3, 0x10));
    fake_kcl::deliver(kapi_test::detectionEvent(9, true));  // handled after the find
    ASSERT_TRUE(waitUntil([&] { return database.hasHandle(9); }));
    if (stage == Stage::detected) {
      EXPECT_EQ(database.byHandle(3).get(), database.byProvisionID(restored).get());
      return;
    }
    EXPECT_NE(database.byHandle(3).get(), database.byProvisionID(restored).get());
    EXPECT_EQ(database.byProvisionID(restored)->getHandle(), -1);

    if (stage == Stage::agreeing) {
      ASSERT_TRUE(agreed());
    }
    if (stage != Stage::provisionAsked) {
      ASSERT_TRUE(accepted());
    }
    fake_kcl::deliver(kapi_test::provisionEvent(3, 0x40));
    ASSERT_TRUE(user.provisionedExactly({fresh}));
    ASSERT_TRUE(kea_.waitFor("provisioned 3 " + fresh + " local"));
    EXPECT_EQ(database.byHandle(3).get(), database.byProvisionID(fresh).get());

    fake_kcl::deliver(kapi_test::findEvent(3, 0x10));
    fake_kcl::deliver(kapi_test::findEvent(3, 0x40));
    fake_kcl::deliver(kapi_test::detectionEvent(10, true));
    ASSERT_TRUE(waitUntil([&] { return database.hasHandle(10); }));
    EXPECT_EQ(database.byHandle(3).get(), database.byProvisionID(fresh).get());
    EXPECT_EQ(database.byProvisionID(restored)->getHandle(), -1);
    EXPECT_EQ(database.byProvisionID(restored)->getKnownProvisions(), std::vector<std::string>{fresh});
    EXPECT_EQ(database.byProvisionID(fresh)->getKnownProvisions(), std::vector<std::string>{restored});
    ASSERT_TRUE(waitUntil([&] {
      const auto saves = store.saves();
      return !saves.empty() && saves.back()["provisions"].isMember(fresh) &&
             saves.back()["provisions"].isMember(restored);
    }));
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    row(c.stage);
  }
}

// One band holding two pids of the KEA is used under the one found first at its handle. The other
// has no handle: the KEA hears its finds ("found" at -1) and nothing else, never "authenticated",
// present or a proximity, and its operations are refused at once. However the band goes (unclasped,
// unheard for a minute, the bridge lost and the band heard again under the other pid first), or the
// KEA forgets the pid it was used under, that pid goes "no", and the other was never told otherwise
// at no handle (forgotten, the other takes the handle at its next find and is reported there).
TEST_F(DeviceManagerTest, ABandHoldingTwoPidsIsReportedOnlyUnderTheOneFiledAtItsHandle) {
  enum class Goes { unclasped, unheard, bridgeLost, forgotten };
  const struct {
    const char* label;
    Goes goes;
  } cases[] = {
      {"unclasped", Goes::unclasped},
      {"unheard for a minute", Goes::unheard},
      {"the bridge lost, then heard under the other pid first", Goes::bridgeLost},
      {"the pid it is used under forgotten", Goes::forgotten},
  };
  const std::string used = pidText(0x40);
  const std::string beside = pidText(0x10);
  // Each row to its end or its first fatal failure.
  const auto row = [&](Goes goes) {
    kapi_test::dropDatabase();
    library_.reset();
    fake_kcl::reset();
    kea_.clear();
    std::optional<kapi_test::ManualClock> clock;
    if (goes == Goes::unheard) clock.emplace();
    kapi_test::FindsHandled finds;
    KeaStore store(provisionsDocument({0x10, 0x40}));
    DeviceManager& database = runningDatabase(store);

    fake_kcl::deliver(kapi_test::findEvent(3, 0x40));
    fake_kcl::deliver(kapi_test::findEvent(3, 0x10));
    ASSERT_TRUE(finds.waitFor(2));
    ASSERT_TRUE(kea_.waitFor("found -1 " + beside + " strong"));
    ASSERT_TRUE(kea_.has("present 3 Present::no -> Present::yes authenticated"));
    EXPECT_EQ(database.byProvisionID(beside)->getHandle(), -1);
    const auto info = database.getProvisionedDeviceInfo()[beside];
    EXPECT_EQ(info.found, kelo::Found::undetected);
    EXPECT_EQ(info.present, kelo::Present::no);
    EXPECT_EQ(database.byProvisionID(beside)->getState().found, kelo::Found::undetected);
    auto put = kapi_test::TestController::make(beside);
    database.submit(put);
    EXPECT_EQ(put->getOutcome(), kelo::WorkOutcome::refused);
    ASSERT_FALSE(put->getErrors().empty());
    EXPECT_EQ(put->getErrors().front().second, "No authenticated Kelo Band for this provision is present");

    switch (goes) {
      case Goes::unclasped:
        fake_kcl::deliver(kapi_test::findEvent(3, 0x40, -50, true, 0));
        fake_kcl::deliver(kapi_test::findEvent(3, 0x10, -50, true, 0));
        ASSERT_TRUE(kea_.waitFor("present 3 Present::yes -> Present::no"));
        break;
      case Goes::unheard:
        clock->advance(60'001);
        ASSERT_TRUE(cycleUntil(database, [&] { return kea_.has("present 3 Present::yes -> Present::no"); }));
        break;
      case Goes::bridgeLost: {
        const int finding = fake_kcl::count("kclStartFinding");
        fake_kcl::deliver(fake_kcl::errorEvent(KCL_ERROR_ENVIRONMENT_LOST, -1));
        ASSERT_TRUE(kea_.waitFor("present 3 Present::yes -> Present::no"));
        ASSERT_TRUE(waitUntil([&] { return fake_kcl::count("kclStartFinding") > finding; }));
        fake_kcl::deliver(kapi_test::findEvent(7, 0x10));
        fake_kcl::deliver(kapi_test::findEvent(7, 0x40));
        ASSERT_TRUE(finds.waitFor(4));
        ASSERT_TRUE(kea_.waitFor("found -1 " + used + " strong"));
        EXPECT_TRUE(kea_.has("present 7 Present::no -> Present::yes authenticated"));
        EXPECT_EQ(database.byProvisionID(used)->getHandle(), -1);
        break;
      }
      case Goes::forgotten: {
        Json::Value forget;
        forget[used] = false;
        ASSERT_TRUE(database.updateProvisions(forget));
        ASSERT_TRUE(kea_.waitFor("present 3 Present::yes -> Present::no"));
        fake_kcl::deliver(kapi_test::findEvent(3, 0x10));
        ASSERT_TRUE(finds.waitFor(3));
        ASSERT_TRUE(waitUntil([&] {
          const auto lines = kea_.lines();
          return std::count(lines.begin(), lines.end(), "present 3 Present::no -> Present::yes authenticated") == 2;
        }));
        EXPECT_EQ(database.byProvisionID(beside)->getHandle(), 3);
        break;
      }
    }
    for (int i = 0; i < 3; ++i) database.shakerCycle(kelo::clock::steadyMs());
    for (const auto& line : kea_.lines()) {
      if (line.find(" -1 ") == std::string::npos) continue;
      EXPECT_TRUE(line == "found -1 " + beside + " strong" || line == "found -1 " + used + " strong") << line;
    }
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    row(c.goes);
  }
}

// A validation names the pid the band proved on the connection: only a band filed at the handle under
// that pid is credited with it (connected, authenticated). A band filed there under another pid is
// not: neither the one in use beside the pid proved, nor the pid that took the handle once the pid
// proved was forgotten (its validation completing meanwhile), nor a band known only from a detection.
TEST_F(DeviceManagerTest, AValidationCreditsOnlyTheBandFiledAtItsHandleUnderThePidItProved) {
  enum class Filed { otherPid, afterAForget, detectedOnly };
  const struct {
    const char* label;
    Filed filed;
    std::uint8_t proved;
    std::optional<std::uint8_t> atHandle;  // the pid of the band filed at handle 3, none without one
  } cases[] = {
      {"the band at the handle in use under another pid", Filed::otherPid, 0x11, 0x10},
      {"the pid proved forgotten, the other pid took the handle", Filed::afterAForget, 0x40, 0x10},
      {"a band known only from a detection", Filed::detectedOnly, 0x10, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    kapi_test::dropDatabase();
    library_.reset();
    fake_kcl::reset();
    kapi_test::FindsHandled finds;
    KeaStore store(provisionsDocument({0x10, 0x11, 0x40}));
    DeviceManager& database = runningDatabase(store);
    HandledInOrder handled{database};
    // Weak finds file the bands without authenticating them.
    switch (c.filed) {
      case Filed::otherPid:
        ASSERT_TRUE(handled(kapi_test::findEvent(3, 0x10, -50, false)));
        break;
      case Filed::afterAForget: {
        ASSERT_TRUE(handled(kapi_test::findEvent(3, 0x40, -50, false)));
        ASSERT_TRUE(handled(kapi_test::findEvent(3, 0x10, -50, false)));
        ASSERT_EQ(database.byProvisionID(pidText(0x10))->getHandle(), -1);  // held beside the pid in use
        Json::Value forget;
        forget[pidText(0x40)] = false;
        ASSERT_TRUE(database.updateProvisions(forget));
        ASSERT_TRUE(handled(kapi_test::findEvent(3, 0x10, -50, false)));
        break;
      }
      case Filed::detectedOnly:
        ASSERT_TRUE(handled(kapi_test::detectionEvent(3, true)));
        break;
    }
    const auto band = database.byHandle(3);
    ASSERT_TRUE(band);
    ASSERT_EQ(band->getPid(), c.atHandle ? pidText(*c.atHandle) : std::string());

    ASSERT_TRUE(handled(kapi_test::validationEvent(3, c.proved)));
    EXPECT_FALSE(database.isHandleConnected(3));
    EXPECT_FALSE(band->isAuthenticated(0));
    EXPECT_EQ(database.numConnectedDevices(), 0u);
    if (!c.atHandle) continue;
    // The band's own pid proved: it is credited.
    ASSERT_TRUE(handled(kapi_test::validationEvent(3, *c.atHandle)));
    EXPECT_TRUE(database.isHandleConnected(3));
    EXPECT_TRUE(band->isAuthenticated(0));
  }
}

// Configure's load, then a change while saving is still off (the local-key algorithm init's callback
// may set), then saving allowed: the KEA receives the document loaded even when the dirty-handler
// took the change's mark while saving was off.
TEST_F(DeviceManagerTest, ADocumentLoadedWhileSavingIsOffIsSavedOnceSavingIsAllowed) {
  KeaStore store(provisionsDocument({0x10}));
  kapi_test::LogCapture log;
  DeviceManager& database = kapi_test::freshDatabase();
  ASSERT_TRUE(database.configureDeviceManager("kea", store.save(), store.load()));
  database.setLocalKeyAlgorithm(kelo::LocalKeyAlgorithm::SECP256K);
  ASSERT_TRUE(waitUntil([&] { return log.count("Wanting to save DDB, but save is disabled") > 0; }));
  EXPECT_TRUE(store.saves().empty());
  database.enableSave();
  ASSERT_TRUE(waitUntil([&] { return !store.saves().empty(); }));
  EXPECT_TRUE(store.saves().back()["provisions"].isMember(pidText(0x10)));
}

// An update taken while configure starts (the KEA's requests are taken before configure loads its
// document) waits for the document and is applied to it: configure's loads never drop it.
TEST_F(DeviceManagerTest, AnUpdateTakenBeforeConfigureLoadsTheDocumentIsAppliedToIt) {
  KeaStore store(provisionsDocument({0x10, 0x11}));
  kapi_test::LogCapture log;
  DeviceManager& database = kapi_test::freshDatabase();
  kea_.installOn(*database.getNotificationHandler());
  Json::Value update = restoreOf({0x20});
  update[pidText(0x10)] = false;
  auto applied = std::async(std::launch::async, [&] {
    std::string refusal;
    const bool done = database.updateProvisions(update, refusal, std::chrono::seconds(60));
    EXPECT_EQ(refusal, "");
    return done;
  });
  ASSERT_TRUE(waitUntil([&] { return log.count("waits for the document configure loads") > 0; }));

  // Configure's load, then saving allowed: the update goes on only then.
  ASSERT_TRUE(database.configureDeviceManager("kea", store.save(), store.load()));
  EXPECT_EQ(applied.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  database.enableSave();
  ASSERT_TRUE(applied.get());
  EXPECT_TRUE(database.byProvisionID(pidText(0x20)));
  EXPECT_FALSE(database.byProvisionID(pidText(0x10)));
  ASSERT_TRUE(kea_.waitFor("revoked -1 " + pidText(0x10) + " local"));
  ASSERT_TRUE(waitUntil([&] {
    const auto saves = store.saves();
    return !saves.empty() && saves.back()["provisions"].isMember(pidText(0x20));
  }));
  const Json::Value last = store.saves().back()["provisions"];
  EXPECT_FALSE(last.isMember(pidText(0x10)));
  EXPECT_TRUE(last.isMember(pidText(0x11)));
}

// An update waiting for configure's document is refused, with nothing changed, when the document
// does not come: configure returned without loading it, the database shut down, or the wait ran out.
TEST_F(DeviceManagerTest, AnUpdateWaitingForADocumentThatDoesNotComeIsRefused) {
  const struct {
    const char* end;
    std::function<void(DeviceManager&)> comes;
    const char* refusal;
    bool later;  // an update made afterwards gets the same refusal at once
  } cases[] = {
      {"configure returned", [](DeviceManager& d) { d.configureReturned(); }, DeviceManager::kNoDocument, true},
      {"shut down", [](DeviceManager& d) { d.clobber(); }, DeviceManager::kShuttingDown, true},
      {"the wait ran out", [](DeviceManager&) { kelo::clock::advance(60'001); },
       DeviceManager::kDocumentNotLoadedYet, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.end);
    kelo::clock::setManual(1'000'000, 1'000'000);
    kapi_test::LogCapture log;
    DeviceManager& database = kapi_test::freshDatabase();
    auto refused = std::async(std::launch::async, [&] {
      std::string refusal;
      EXPECT_FALSE(database.updateProvisions(restoreOf({0x20}), refusal, std::chrono::seconds(60)));
      return refusal;
    });
    ASSERT_TRUE(waitUntil([&] { return log.count("waits for the document configure loads") > 0; }));
    c.comes(database);
    EXPECT_EQ(refused.get(), c.refusal);
    if (c.later) {
      std::string refusal;
      EXPECT_FALSE(database.updateProvisions(restoreOf({0x21}), refusal, std::chrono::seconds(60)));
      EXPECT_EQ(refusal, c.refusal);
    }
    EXPECT_EQ(database.numProvisionedDevices(), 0u);
    kelo::clock::setReal();
    if (c.refusal == DeviceManager::kShuttingDown)
      delete &database;  // shut down already, it is no longer the one handed out
    else
      kapi_test::dropDatabase();
  }
}

// A band's revocation is forgotten on the database's thread before its work hears of it; once the
// shut-down has built its last document, neither a forget nor a restore is made, and each caller
// learns it was not (the last document is the one the KEA keeps).
TEST_F(DeviceManagerTest, AChangeTheLastDocumentCannotHoldIsRefusedAndNeverAnsweredAsDone) {
  KeaStore store(provisionsDocument({0x10, 0x11}));
  DeviceManager& database = runningDatabase(store);
  const auto forget = [&](const std::string& pid) {
    auto ended = std::make_shared<std::promise<bool>>();
    auto answer = ended->get_future();
    EXPECT_TRUE(
        database.provisionIsRevoked(pid, true, [ended](bool forgotten) { ended->set_value(forgotten); }));
    EXPECT_EQ(answer.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    return answer.get();
  };
  EXPECT_TRUE(forget(pidText(0x11)));
  EXPECT_FALSE(database.byProvisionID(pidText(0x11)));
  ASSERT_TRUE(kea_.waitFor("revoked -1 " + pidText(0x11)));
  EXPECT_FALSE(kea_.has("revoked -1 " + pidText(0x11) + " local"));

  database.clobber();  // the shut-down: its last document is saved
  const auto saves = store.saves();
  ASSERT_FALSE(saves.empty());
  EXPECT_TRUE(saves.back()["provisions"].isMember(pidText(0x10)));
  EXPECT_FALSE(saves.back()["provisions"].isMember(pidText(0x11)));
  Json::Value update = restoreOf({0x20});
  update[pidText(0x10)] = false;
  std::string refusal;
  EXPECT_FALSE(database.updateProvisions(update, refusal));
  EXPECT_EQ(refusal, DeviceManager::kShuttingDown);
  EXPECT_FALSE(forget(pidText(0x10)));
  EXPECT_EQ(store.saves().size(), saves.size());
  EXPECT_FALSE(kea_.has("revoked -1 " + pidText(0x10)));
  delete &database;  // shut down already, it is no longer the one handed out
}

// ---- errors and recovery ----

TEST_F(DeviceManagerTest, AGeneralErrorRestartsTheLibraryAndBandsComeBackThroughNewFinds) {
  KeaStore store(provisionsDocument({0x10}));
  DeviceManager& database = runningDatabase(store);
  const std::string pid = pidText(0x10);
  fake_kcl::deliver(kapi_test::findEvent(5, 0x10));
  fake_kcl::deliver(kapi_test::detectionEvent(8, true));
  ASSERT_TRUE(waitUntil([&] { return database.hasHandle(5) && database.hasHandle(8); }));
  const int finds = fake_kcl::count("kclStartFinding");

  fake_kcl::deliver(fake_kcl::errorEvent(KCL_ERROR_ENVIRONMENT_LOST, -1));
  ASSERT_TRUE(kea_.waitFor("error GeneralError::hubDaemonMissing"));
  ASSERT_TRUE(fake_kcl::waitForCalls("kclInit", 2));
  ASSERT_TRUE(waitUntil([&] { return fake_kcl::count("kclStartFinding") > finds; }));
  // The old library's handles are gone; the provision stays, without a handle.
  EXPECT_FALSE(database.hasHandle(5));
  EXPECT_FALSE(database.hasHandle(8));
  EXPECT_EQ(database.numActiveDevices(), 0u);
  EXPECT_EQ(database.byProvisionID(pid)->getHandle(), -1);

  fake_kcl::deliver(kapi_test::findEvent(11, 0x10));
  ASSERT_TRUE(kea_.waitFor("found 11 " + pid + " strong"));
  EXPECT_EQ(database.byHandle(11), database.byProvisionID(pid));
}

// The bridge goes again just as the restart's library reports itself initialised: that attempt
// failed. The KEA hears the second loss (and no refusal of the failed library), the band heard
// meanwhile is reported lost, and the restart goes on until a library stays up; a later loss starts
// a restart of its own.
TEST_F(DeviceManagerTest, ABridgeLostAsTheRestartAttachesIsARestartAttemptThatFailed) {
  kapi_test::LogCapture log;
  KeaStore store(provisionsDocument({0x10}));
  DeviceManager& database = runningDatabase(store);
  const std::string pid = pidText(0x10);
  const auto heard = [&](const std::string& line) {
    const auto all = kea_.lines();
    return std::count(all.begin(), all.end(), line);
  };
  const std::string lost = "error GeneralError::hubDaemonMissing";
  constexpr auto kWait = std::chrono::seconds(30);
  std::atomic<std::thread::id> restarter{};
  std::atomic<bool> fired{false};
  std::atomic<bool> refused{false};
  struct Unhook {
    ~Unhook() {
      DeviceManager::setHandOutHook(nullptr);
      fake_kcl::resetScripts();
    }
  } unhook;
  fake_kcl::onCall("kclFinish", [&](const fake_kcl::Call&) { restarter.store(std::this_thread::get_id()); });
  // Once the first attempt's library is up, on the restart's thread before it goes on: the band is
  // heard, then the bridge goes, and the database has taken both in.
  DeviceManager::setHandOutHook([&] {
    if (std::this_thread::get_id() != restarter.load() || fake_kcl::count("kclInit") != 2 || fired.exchange(true))
      return;
    fake_kcl::deliver(kapi_test::findEvent(21, 0x10));
    EXPECT_TRUE(waitUntil([&] { return heard("found 21 " + pid + " strong") == 1; }, kWait));
    fake_kcl::deliver(fake_kcl::errorEvent(KCL_ERROR_ENVIRONMENT_LOST, -1));
    EXPECT_TRUE(waitUntil([&] { return log.count("handled KCL based general error: 3") == 2; }, kWait));
    // The restart's finding, next, meets the library failing under it.
    fake_kcl::queueResult("kclStartFinding", KCL_FALSE);
    fake_kcl::onCall("kclStartFinding", [&](const fake_kcl::Call&) {
      if (!refused.exchange(true)) fake_kcl::setState(KCL_STATE_FAILED_RECOVERABLE);
    });
  });

  fake_kcl::deliver(fake_kcl::errorEvent(KCL_ERROR_ENVIRONMENT_LOST, -1));
  ASSERT_TRUE(waitUntil([&] { return log.count("restart successful") == 1; }, kWait));
  EXPECT_TRUE(fired.load());
  EXPECT_TRUE(refused.load());
  EXPECT_EQ(fake_kcl::count("kclInit"), 3);
  EXPECT_EQ(log.count("kcl restart 1 failed"), 1);
  EXPECT_FALSE(database.hasHandle(21));
  // The KEA's handlers run on the notifier thread, in order: the band's loss is reported last, from
  // the state its find gave it.
  ASSERT_TRUE(waitUntil([&] { return kea_.has("found 21 Found::authenticated -> Found::unclasped"); }, kWait))
      << ::testing::PrintToString(kea_.lines());
  EXPECT_EQ(heard(lost), 2);
  EXPECT_EQ(heard("error GeneralError::AttemptedRestartFailed"), 1);
  // The refusal of that failed library is no reason for the KEA to start again.
  EXPECT_EQ(heard("error GeneralError::UnableToFindKeloBands"), 0);

  fake_kcl::deliver(fake_kcl::errorEvent(KCL_ERROR_ENVIRONMENT_LOST, -1));
  ASSERT_TRUE(waitUntil([&] { return log.count("restart successful") == 2; }, kWait));
  EXPECT_EQ(fake_kcl::count("kclInit"), 4);
  EXPECT_TRUE(waitUntil([&] { return heard(lost) == 3; }, kWait));
}

// The bridge goes again during a restart's first attempt: while its library starts (before its
// handshake: the attempt attached nothing, so no new loss), as it reports itself initialised, or once
// attached but before it stayed so. Whenever the loss comes, and even when the database takes its
// error in late (a KEA's discovered handler holds the database's event thread meanwhile, as a slow
// KEA can), the KEA hears each loss once and then the attempt's failure, in that order, and the next
// attempt attaches; the database then follows that library.
TEST_F(DeviceManagerTest, ARestartsReportsComeInOneOrderWhereverTheAttemptsLossFalls) {
  enum class Moment { starting, attaching, attached };
  const struct {
    const char* label;
    Moment moment;
    bool late;  // the database takes the loss's error in only after the library failed
  } rows[] = {
      {"while the attempt's library starts", Moment::starting, false},
      {"while the attempt's library starts, its error taken in late", Moment::starting, true},
      {"as the attempt's library reports itself initialised", Moment::attaching, false},
      {"as it reports itself initialised, its error taken in late", Moment::attaching, true},
      {"once it attached, before it stayed so", Moment::attached, false},
      {"once it attached, its error taken in late", Moment::attached, true},
  };
  const std::string lost = "error GeneralError::hubDaemonMissing";
  const std::string attemptFailed = "error GeneralError::AttemptedRestartFailed";
  constexpr auto kWait = std::chrono::seconds(30);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    kapi_test::dropDatabase();
    library_.reset();
    fake_kcl::reset();
    kea_.clear();
    kapi_test::LogCapture log;
    KeaStore store;
    DeviceManager& database = runningDatabase(store);
    const auto generalErrors = [&] {
      std::vector<std::string> out;
      for (const auto& line : kea_.lines())
        if (line.rfind("error ", 0) == 0) out.push_back(line);
      return out;
    };
    // The KEA's discovered handler, holding the database's event thread until the gate opens.
    struct Gate {
      std::mutex mutex;
      std::condition_variable opened;
      bool open = false;
      void release() {
        {
          std::lock_guard<std::mutex> lock(mutex);
          open = true;
        }
        opened.notify_all();
      }
    };
    const auto gate = std::make_shared<Gate>();
    struct Unhook {
      std::shared_ptr<Gate> gate;
      ~Unhook() {
        gate->release();
        DeviceManager::setHandOutHook(nullptr);
        DeviceManager::setPauses(kapi_test::testPauses());
        fake_kcl::resetScripts();
      }
    } unhook{gate};
    database.getProvisionAPIHandler()->onDiscovered([gate](int, int, double, bool) {
      std::unique_lock<std::mutex> lock(gate->mutex);
      gate->opened.wait_for(lock, std::chrono::seconds(60), [&] { return gate->open; });
      return false;
    });
    // The bridge goes: the library fails, its error follows. Taken in late, a band discovered just
    // before holds the database's event thread in the KEA's handler.
    const auto loseTheBridge = [&] {
      if (row.late) {
        fake_kcl::deliver(kapi_test::detectionEvent(7, true));
        fake_kcl::deliver(kapi_test::discoveryEvent(7));
      }
      fake_kcl::setState(KCL_STATE_FAILED_RECOVERABLE);
      fake_kcl::deliver(fake_kcl::errorEvent(KCL_ERROR_ENVIRONMENT_LOST, -1));
      if (!row.late) {
        EXPECT_TRUE(waitUntil([&] { return log.count("handled KCL based general error: 3") == 2; }, kWait));
      }
    };

    std::atomic<std::thread::id> restarter{};
    fake_kcl::onCall("kclFinish", [&](const fake_kcl::Call&) { restarter.store(std::this_thread::get_id()); });
    switch (row.moment) {
      case Moment::starting:
        // The first attempt's library never reports itself initialised before the bridge goes.
        fake_kcl::onCall("kclInit", [](const fake_kcl::Call&) {
          fake_kcl::setInitMode(fake_kcl::count("kclInit") == 2 ? fake_kcl::InitMode::silent
                                                                : fake_kcl::InitMode::succeed);
        });
        break;
      case Moment::attaching: {
        // On the restart's thread, once the first attempt's library is up, before it goes on.
        auto fired = std::make_shared<std::atomic<bool>>(false);
        DeviceManager::setHandOutHook([&, fired] {
          if (std::this_thread::get_id() != restarter.load() || fake_kcl::count("kclInit") != 2 ||
              fired->exchange(true))
            return;
          loseTheBridge();
        });
        break;
      }
      case Moment::attached: {
        auto pauses = kapi_test::testPauses();
        pauses.attachSettle = std::chrono::hours(1);
        DeviceManager::setPauses(pauses);
        break;
      }
    }

    fake_kcl::deliver(fake_kcl::errorEvent(KCL_ERROR_ENVIRONMENT_LOST, -1));
    ASSERT_TRUE(kea_.waitFor(lost, kWait));
    if (row.moment == Moment::starting) {
      ASSERT_TRUE(waitUntil([&] { return log.count("re-init attempted") == 1; }, kWait));
      loseTheBridge();
    } else if (row.moment == Moment::attached) {
      ASSERT_TRUE(waitUntil([&] {
        return log.count("the restart's library is attached") == 1 || log.count("restart successful") == 1;
      }, kWait));
      DeviceManager::setPauses(kapi_test::testPauses());  // for the next attempt
      loseTheBridge();
    }
    if (row.late) {
      // The restart has judged the attempt (or, wrongly, moved past it) before the error is taken in.
      EXPECT_TRUE(waitUntil([&] {
        return log.count("its error is taken in before the attempt's failure") == 1 || kea_.has(attemptFailed) ||
               log.count("restart successful") == 1;
      }, kWait));
      gate->release();
    }
    ASSERT_TRUE(waitUntil([&] { return log.count("restart successful") == 1; }, kWait));
    std::vector<std::string> expected{lost};
    if (row.moment != Moment::starting) expected.push_back(lost);
    expected.push_back(attemptFailed);
    EXPECT_TRUE(waitUntil([&] { return generalErrors().size() >= expected.size(); }, kWait));
    EXPECT_EQ(generalErrors(), expected);
    EXPECT_EQ(fake_kcl::count("kclInit"), 3);

    // Attached: the database follows the attempt's library, whose loss is a new one.
    fake_kcl::setState(KCL_STATE_FAILED_RECOVERABLE);
    fake_kcl::deliver(fake_kcl::errorEvent(KCL_ERROR_ENVIRONMENT_LOST, -1));
    ASSERT_TRUE(waitUntil([&] { return log.count("restart successful") == 2; }, kWait));
    expected.push_back(lost);
    EXPECT_TRUE(waitUntil([&] { return generalErrors().size() >= expected.size(); }, kWait));
    EXPECT_EQ(generalErrors(), expected);
    EXPECT_EQ(fake_kcl::count("kclInit"), 4);
  }
}

TEST_F(DeviceManagerTest, TerminateDuringARestartEndsIt) {
  kapi_test::LogCapture log;
  KeaStore store;
  runningDatabase(store);
  fake_kcl::setInitMode(fake_kcl::InitMode::silent);  // the restart's init never completes
  fake_kcl::deliver(fake_kcl::errorEvent(KCL_ERROR_INTERNAL_FAILURE, -1));
  ASSERT_TRUE(kea_.waitFor("error GeneralError::kclFailed"));
  ASSERT_TRUE(fake_kcl::waitForCalls("kclInit", 2));
  // In the order of the facade's finish: the library's events stop and the runtime's queues close,
  // then the database goes.
  const auto start = std::chrono::steady_clock::now();
  library_->runtime()->stopKCLCallbacks();
  kapi_test::dropDatabase();
  library_->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(log.count("restart thread ends, the library shuts down"), 1);
  EXPECT_EQ(log.count("Restart failed"), 0);
  for (const auto& line : kea_.lines()) {
    EXPECT_NE(line, "error GeneralError::UnableToRestart");
    EXPECT_NE(line, "error GeneralError::AttemptedRestartFailed");
  }
}

// ---- shut-down ----

TEST_F(DeviceManagerTest, ClobberDisconnectsEveryHandleEachPassWithinItsBound) {
  kapi_test::LogCapture log;
  kapi_test::freshDatabase();
  // Handle 2 lets go at once, handle 1 never does.
  fake_kcl::setConnected({1, 2});
  fake_kcl::onCall("kclDisconnect", [](const fake_kcl::Call& call) {
    if (call.ints[0] == 2) fake_kcl::setConnected({1});
  });
  kapi_test::dropDatabase();
  const int passes = fake_kcl::count("kclGetConnected");
  EXPECT_GE(passes, 2);
  // A 1 ms step: 200 at most within the bound.
  EXPECT_LE(passes, 200);
  EXPECT_GE(fake_kcl::calls("kclGetConnected")[0].ints[0], 2);  // room for every handle
  int first = 0, second = 0;
  for (const auto& call : fake_kcl::calls("kclDisconnect")) (call.ints[0] == 1 ? first : second)++;
  EXPECT_EQ(second, 1);
  EXPECT_EQ(first, passes);
  EXPECT_EQ(log.count("failed to disconnect all devices while attempting to finish"), 1);

  // Terminate's bound for the bands already spent (their answers took it): every band is asked
  // once, and what holds on is left to the library's finish.
  fake_kcl::reset();
  log.clear();
  kapi_test::freshDatabase().bandsAnswerBy(kelo::clock::steadyMs());
  fake_kcl::setConnected({1});
  kapi_test::dropDatabase();
  EXPECT_EQ(fake_kcl::count("kclGetConnected"), 1);
  EXPECT_EQ(fake_kcl::count("kclDisconnect"), 1);
  EXPECT_EQ(log.count("wait for the bands to disconnect: ran out after "), 1);

  fake_kcl::reset();
  log.clear();
  kapi_test::freshDatabase();
  kapi_test::dropDatabase();
  EXPECT_EQ(fake_kcl::count("kclGetConnected"), 1);
  EXPECT_EQ(log.count("all devices are disconnected"), 1);
  EXPECT_EQ(log.count("disconnected, total delay: "), 0);

  // A library that does not run (a failed init) has nothing connected: no waiting.
  fake_kcl::reset();
  log.clear();
  kapi_test::freshDatabase();
  fake_kcl::setResult("kclGetConnected", KCL_FALSE);
  kapi_test::dropDatabase();
  EXPECT_EQ(fake_kcl::count("kclGetConnected"), 1);
  EXPECT_EQ(log.count("failed to disconnect all devices"), 0);
}

// ---- work submission ----

TEST_F(DeviceManagerTest, SubmitQueuesOnTheProvisionsBandOrRefusesAnUnknownOne) {
  DeviceManager& database = kapi_test::freshDatabase();
  ASSERT_TRUE(database.loadDeviceFromJson(provisionsDocument({0x10})));
  const kclFindTarget record = kapi_test::provisionRecord(0x10);
  database.foundDevice(5, record.provisionId, -50, true, false, true);
  database.live(5);

  auto known = kapi_test::TestController::make(pidText(0x10));
  database.submit(known);
  EXPECT_TRUE(database.byHandle(5)->hasQueuedWork());
  EXPECT_FALSE(known->getHasOutcome());

  auto unknown = kapi_test::TestController::make(std::string("ffff"));
  database.submit(unknown);
  EXPECT_EQ(unknown->getOutcome(), kelo::WorkOutcome::refused);
  ASSERT_EQ(unknown->getErrors().size(), 1u);
  EXPECT_EQ(unknown->getErrors()[0].second,
            "controller submitted with unknown tid: -1 and unknown pid: 'ffff'");
}

TEST_F(DeviceManagerTest, ASubmittedRevocationRunsOnItsBandAndTheBandsConfirmationIsReportedAndSaved) {
  KeaStore store(provisionsDocument({0x10, 0x11}));
  DeviceManager& database = runningDatabase(store, true);
  const std::string pid = pidText(0x10);
  fake_kcl::deliver(kapi_test::findEvent(5, 0x10));
  ASSERT_TRUE(kea_.waitFor("found 5 " + pid + " strong"));
  // The band is present (seen lately, and a shaker cycle has said so): its works stay queued.
  ASSERT_TRUE(advertiseUntil(kapi_test::findEvent(5, 0x10), [&] {
    database.shakerCycle(kelo::clock::steadyMs());
    return database.byHandle(5)->getPresent() != kelo::Present::no;
  }));

  const auto revoke = kelo::RevokeController::run(pid);
  ASSERT_FALSE(revoke->getHasOutcome());
  // The band turns connectable, is validated, then launches the work on its thread. The thread
  // may let one scan go by (an earlier scan's wake-up, taken once the work is queued, finds the band
  // not connectable and leaves it holding off), so the band keeps advertising, as a real one does,
  // until the library acts.
  ASSERT_TRUE(advertiseUntil(kapi_test::findEvent(5, 0x10, -50, true, 1, true),
                             [] { return fake_kcl::count("kclValidate") >= 1; }));
  fake_kcl::deliver(kapi_test::validationEvent(5, 0x10));
  ASSERT_TRUE(waitUntil([&] { return database.isHandleConnected(5); }));
  ASSERT_TRUE(advertiseUntil(kapi_test::findEvent(5, 0x10), [] { return fake_kcl::count("kclRevokeSelf") >= 1; }));
  // Weak finds say nothing (a band with two payloads gives them every tick, whatever it did).
  advertiseUntil(kapi_test::findEvent(5, 0x10, -50, false), [] { return false; }, std::chrono::milliseconds(300));
  EXPECT_FALSE(revoke->getHasOutcome());
  // The band revoked and dropped the connection; it refuses the provision's fresh validations.
  fake_kcl::deliver(fake_kcl::event(KCL_EVENT_DISCONNECTION, 5));
  refuseValidations(kelo::Device::kRefusalsToLack, [&] { return revoke->getHasOutcome(); });
  ASSERT_TRUE(advertiseUntil(kapi_test::findEvent(5, 0x10, -50, false, 1, true), [&] { return revoke->getHasOutcome(); }));
  EXPECT_EQ(revoke->waitForDone(10000), kelo::WorkOutcome::succeeded);
  EXPECT_TRUE(revoke->confirmedByBand());
  EXPECT_EQ(fake_kcl::count("kclRevokeSelf"), 1);
  ASSERT_TRUE(kea_.waitFor("revoked 5 " + pid));
  ASSERT_TRUE(waitUntil([&] {
    const auto saves = store.saves();
    return !saves.empty() && !saves.back()["provisions"].isMember(pid) &&
           saves.back()["provisions"].isMember(pidText(0x11));
  }));
  EXPECT_FALSE(database.hasProvisionID(pid));
}

// The band no longer holds the provision (it revoked it while the library was not listening): its
// finds carry its address but no tag of the provision, which says nothing (a band that holds it
// gives such finds too). Its refusals of the provision's fresh validations say it: the operation
// that asked for them fails with the cause, the band is heard as one that holds none of this KEA's
// (found "anonymous"), an operation on the pid is refused at once with the cause, and a revocation
// is settled without a request: the pid is forgotten as revoked by the band, the document saved
// without it.
TEST_F(DeviceManagerTest, ABandHeardWithoutItsProvisionRefusesItsOperationsAndARevocationSettlesIt) {
  KeaStore store(provisionsDocument({0x10, 0x11}));
  DeviceManager& database = runningDatabase(store, true);
  const std::string pid = pidText(0x10);
  const KclEvent weakFind = kapi_test::findEvent(5, 0x10, -50, false, 1, true);
  // Heard, the band is validated (its appearance, then the operation): those the band refuses.
  const int validations = fake_kcl::count("kclValidate");
  fake_kcl::deliver(weakFind);
  ASSERT_TRUE(kea_.waitFor("found 5 " + pid));
  const auto weakFor = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  advertiseUntil(weakFind, [&] {
    database.shakerCycle(kelo::clock::steadyMs());
    return std::chrono::steady_clock::now() >= weakFor;
  });
  EXPECT_FALSE(database.byHandle(5)->lacksProvision());
  EXPECT_FALSE(kea_.has("found 5 Found::identified -> Found::anonymous"));

  auto first = kapi_test::TestController::make(pid);
  database.submit(first);
  refuseValidations(kelo::Device::kRefusalsToLack, [&] { return first->getHasOutcome(); }, weakFind, validations);
  ASSERT_TRUE(advertiseUntil(weakFind, [&] { return first->getHasOutcome(); }));
  EXPECT_EQ(first->getOutcome(), kelo::WorkOutcome::failed);
  EXPECT_EQ(first->getErrors(), (std::vector<std::pair<int, std::string>>{{-1, kelo::errorText(kelo::ErrorText::provisionNotHeld)}}));
  EXPECT_TRUE(database.byHandle(5)->lacksProvision());
  ASSERT_TRUE(advertiseUntil(weakFind, [&] {
    database.shakerCycle(kelo::clock::steadyMs());
    return kea_.has("found 5 Found::identified -> Found::anonymous");
  }));

  auto operation = kapi_test::TestController::make(pid);
  database.submit(operation);
  EXPECT_EQ(operation->getOutcome(), kelo::WorkOutcome::refused);
  EXPECT_EQ(operation->getErrors(), (std::vector<std::pair<int, std::string>>{{-1, kelo::errorText(kelo::ErrorText::provisionNotHeld)}}));

  const int settled = fake_kcl::count("kclValidate");
  const auto revoke = kelo::RevokeController::run(pid);
  ASSERT_TRUE(waitUntil([&] { return revoke->getHasOutcome(); }));
  EXPECT_EQ(revoke->waitForDone(10000), kelo::WorkOutcome::succeeded);
  EXPECT_TRUE(revoke->confirmedByBand());
  ASSERT_TRUE(kea_.waitFor("revoked 5 " + pid));
  EXPECT_FALSE(kea_.has("revoked 5 " + pid + " local"));
  ASSERT_TRUE(waitUntil([&] {
    const auto saves = store.saves();
    return !saves.empty() && !saves.back()["provisions"].isMember(pid) &&
           saves.back()["provisions"].isMember(pidText(0x11));
  }));
  EXPECT_FALSE(database.hasProvisionID(pid));
  EXPECT_EQ(fake_kcl::count("kclValidate"), settled);
  EXPECT_EQ(fake_kcl::count("kclRevokeSelf"), 0);
}

// ---- threads ----

TEST_F(DeviceManagerTest, EventsCyclesSavesAndSnapshotsRaceWithoutHarmUntilTerminate) {
  KeaStore store(provisionsDocument({0x10, 0x11}));
  library_ = std::make_unique<kapi_test::LibraryRunning>();
  DeviceManager& database = kapi_test::freshDatabase(true);
  ASSERT_TRUE(database.configureDeviceManager("kea", store.save(), store.load()));
  database.enableSave();
  database.notifyInited();
  kea_.installOn(*database.getNotificationHandler());
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  std::atomic<bool> events{true};
  threads.emplace_back([&] {
    for (int i = 0; events.load(); ++i) {
      fake_kcl::deliver(kapi_test::findEvent(5 + i % 3, i % 2 ? 0x10 : 0x11));
      fake_kcl::deliver(kapi_test::detectionEvent(20 + i % 4, i % 3 != 0));
      if (i % 7 == 0) fake_kcl::deliver(fake_kcl::event(KCL_EVENT_DISCONNECTION, 5 + i % 3));
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  threads.emplace_back([&] {
    while (!stop.load()) database.shakerCycle(kelo::clock::steadyMs());
  });
  threads.emplace_back([&] {
    for (int i = 0; !stop.load(); ++i) {
      database.setLocalKeyAlgorithm(i % 2 ? kelo::LocalKeyAlgorithm::SECP256K
                                          : kelo::LocalKeyAlgorithm::NIST256P);
      Json::Value state;
      database.stateToJSON(state);
      database.getRecentDeviceInfo();
      database.getProvisionedDeviceInfo();
      database.setUserPattern(i % 2 ? "+-+-+" : "", i % 3 == 0);
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // The callers of the database stop; the library's events keep coming through the shut-down.
  stop.store(true);
  for (std::size_t i = 1; i < threads.size(); ++i) threads[i].join();
  kapi_test::dropDatabase();
  events.store(false);
  threads[0].join();
  for (const auto& document : store.saves()) EXPECT_TRUE(document.isObject());
}

}  // namespace
