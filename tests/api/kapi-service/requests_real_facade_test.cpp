// Request bodies on the real facade and device database (the communication library faked): what a
// KEA sees of init across the library's life, the user's pattern confirmations through the
// provisioning requests, provisions restored and withdrawn, and a roaming authentication for a band
// the library does not know.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "api/common/log.h"
#include "api/device-manager/device_manager.h"
#include "api/kelo-private/init_api.h"
#include "api/kelo-private/private_kelo.h"
#include "api/kelo.h"
#include "ddb_harness.h"
#include "dispatcher_harness.h"
#include "fake_kcl.h"
#include "real_facade.h"
#include "work_harness.h"

namespace {

using kapi_test::parseJson;
using kelo::DeviceManager;

class RealFacadeRequestsTest : public kapi_test::RealFacadeTest, public kapi_test::DispatcherDriver {
 protected:
  void SetUp() override {
    RealFacadeTest::SetUp();
    kelo::Dispatcher::resetNotifications();
  }
  void TearDown() override {
    RealFacadeTest::TearDown();
    drop();
  }
  static void drop() {
    while (!nextPosted().isNull()) {
    }
  }
  void configure(const std::string& keaName) {
    kelo::PersistenceConfig config;
    config.keaName = keaName;
    config.save = store_.save();
    config.load = store_.load();
    ASSERT_TRUE(facade().configurePersistence(std::move(config)));
    // As init allows saving after its load: the database holds the KEA's document, updates are taken.
    database().enableSave();
  }
  Json::Value initGet() { return handle(R"({"path":"init/get"})")["response"]; }
};

TEST_F(RealFacadeRequestsTest, InitGetAcrossTheLibrarysLife) {
  // Init failed: no runtime, so the name the database was configured with, no network.
  configure("kea-06");
  fake_kcl::setInitMode(fake_kcl::InitMode::fail, KCL_ERROR_TIMEOUT);
  ASSERT_FALSE(facade().init("kea-06"));
  EXPECT_EQ(initGet(), parseJson(R"({"KEAName":"kea-06","signatureAlgorithm":"NIST256P","inited":false})"));

  // Terminate, then a configure that starts: while its start attempt waits for the bridge, the bridge
  // it tries, not yet inited; then the runtime's name and bridge, the curve init chose.
  ASSERT_TRUE(facade().finish());
  restart();
  configure("kea-07");
  fake_kcl::setInitMode(fake_kcl::InitMode::succeed);
  // Asked again once the start attached, before init keeps its runtime as the running library's.
  Json::Value starting;
  Json::Value attaching;
  fake_kcl::onCall("kclInit", [&](const fake_kcl::Call&) { starting = initGet(); });
  kelo::PrivateKelo::setAttachedHook([&] { attaching = initGet(); });
  struct Unhook {
    ~Unhook() {
      fake_kcl::onCall("kclInit", nullptr);
      kelo::PrivateKelo::setAttachedHook(nullptr);
    }
  } unhook;
  ASSERT_TRUE(facade().init("kea-07", [](std::shared_ptr<kelo::InitAPI> init) {
    init->setLocalKeyAlgorithm(kelo::LocalKeyAlgorithm::SECP256K);
    init->setHost("127.0.0.2");
    init->setPort(9088);
  }));
  for (const Json::Value& early : {starting, attaching}) {
    EXPECT_EQ(early["KEAName"], "kea-07");
    EXPECT_EQ(early["network"], parseJson(R"({"port":9088,"host":"127.0.0.2"})"));
  }
  EXPECT_EQ(starting["inited"], false);
  EXPECT_EQ(initGet(), parseJson(R"({"KEAName":"kea-07","network":{"port":9088,"host":"127.0.0.2"},
                                     "signatureAlgorithm":"SECP256K","inited":true})"));
  // A key asked for on another curve than the library's is refused before any band work.
  const Json::Value setup = handle(R"({"path":"sign/setup","request":{"pid":"00","curve":"NIST256P"}})");
  EXPECT_EQ(setup["successful"], false);
  EXPECT_FALSE(setup.isMember("outcome"));

  // Finished: no runtime and, until the reset, no database.
  ASSERT_TRUE(facade().finish());
  EXPECT_EQ(initGet(), parseJson(R"({"KEAName":"","inited":false})"));
  restart();
  EXPECT_EQ(initGet(), parseJson(R"({"KEAName":"","signatureAlgorithm":"NIST256P","inited":false})"));
}

TEST_F(RealFacadeRequestsTest, StoppingProvisioningDropsTheUsersConfirmations) {
  configure("kea-06");
  DeviceManager& database = *DeviceManager::instance();
  EXPECT_TRUE(handle(R"({"path":"provision/pattern","request":{"pattern":"+-+-+"}})")["successful"].asBool());
  EXPECT_EQ(database.countUserPattern("+-+-+"), 1u);
  EXPECT_TRUE(handle(R"({"path":"provision/run/start","request":{"confirmDiscovery":true}})")["successful"].asBool());
  EXPECT_EQ(database.countUserPattern("+-+-+"), 1u);
  EXPECT_TRUE(handle(R"({"path":"provision/run/stop"})")["successful"].asBool());
  EXPECT_EQ(database.countUserPattern("+-+-+"), 0u);
  EXPECT_FALSE(database.getProvisionAPIHandler()->hasDiscoveredHandler());
}

TEST_F(RealFacadeRequestsTest, ProvisionsRestoredAndWithdrawnByTheKea) {
  configure("kea-06");
  const std::string pid = kapi_test::pidText(0x10);
  Json::Value request = parseJson(R"({"path":"provision-management/run"})");
  request["request"]["provisions"][pid]["pid"] = pid;
  request["request"]["provisions"][pid]["provisioned"] = true;
  // Without its provision record: refused, naming the pid.
  const Json::Value bare = handleJson(request);
  EXPECT_EQ(bare["successful"], false);
  EXPECT_EQ(bare["errors"][0], parseJson(R"(["the restore of pid \")" + pid +
                                         R"(\" is refused: the record holds no provision record","error"])"));
  EXPECT_FALSE(DeviceManager::instance()->byProvisionID(pid));
  const kclFindTarget record = kapi_test::provisionRecord(0x10);
  request["request"]["provisions"][pid]["provision"] =
      kelo::Kelo::binaryToString(reinterpret_cast<const std::uint8_t*>(&record), sizeof record);
  EXPECT_EQ(handleJson(request)["successful"], true);
  EXPECT_TRUE(DeviceManager::instance()->byProvisionID(pid));
  Json::Value provisions(Json::arrayValue);
  provisions.append(pid);
  EXPECT_EQ(handle(R"({"path":"info/get"})")["response"]["provisions"], provisions);

  // A document the database cannot read changes nothing and fails.
  const Json::Value refused = handle(R"({"path":"provision-management/run","request":{"provisions":[1]}})");
  EXPECT_EQ(refused["successful"], false);
  EXPECT_TRUE(DeviceManager::instance()->byProvisionID(pid));

  // Withdrawn: the database forgets it in the background.
  Json::Value withdraw = parseJson(R"({"path":"provision-management/run"})");
  withdraw["request"]["provisions"][pid] = false;
  EXPECT_EQ(handleJson(withdraw)["successful"], true);
  EXPECT_TRUE(kapi_test::waitUntil([&] { return !DeviceManager::instance()->byProvisionID(pid); }));
}

TEST_F(RealFacadeRequestsTest, RoamingAuthenticationOfAnUnknownBandIsRefused) {
  configure("kea-06");
  const Json::Value reply = handle(R"({"path":"roaming-auth/run","exchange":"r1","request":{"tid":12}})");
  EXPECT_EQ(reply["outcome"], "refused");
  EXPECT_EQ(reply["errors"][0], parseJson(R"(["controller submitted with unknown tid: 12 and unknown pid: ''","error"])"));
  EXPECT_TRUE(nextPosted().isNull());  // no nonce report follows
}

}  // namespace
