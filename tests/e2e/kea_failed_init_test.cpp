// The test KEA against the real library's test build with no bridge listening: init gives up after
// its start attempts (the library's init timer shortened through the build's seam), terminate stops
// everything, and the next configure starts on a fresh device database with the KEA's new document
// instead of refusing to configure persistence again. While configure tries the bridge, "init/get"
// names it. While configure loads its document, "info/get" is answered.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <json/writer.h>

#include "../api/support/files.h"
#include "../support/free_port.h"
#include "../support/provisions.h"
#include "api/device-manager/provisions_document.h"
#include "kea_client.h"

namespace {

using e2e::KeaClient;
using kapi_test::countOf;

// A provisions document with one provisioned band.
std::string documentWith(const std::string& pid) {
  return R"({"devices":[],"provisions":{")" + pid + R"(":{"pid":")" + pid + R"(","provisioned":true}}})";
}

TEST(KeaFailedInit, TerminateAfterAFailedInitLetsTheNextConfigureStartClean) {
  kapi_test::TempDir dir;
  KeaClient kea(KAPI_REAL_LIBRARY);
  ASSERT_TRUE(kea.loaded()) << kea.error();
  const auto setTimeouts = kea.seam<void (*)(int, int)>("kapiTestSetTimeouts");
  ASSERT_NE(setTimeouts, nullptr);
  setTimeouts(0, 200);

  const std::string firstPid(32, 'a');
  const std::string secondPid(32, 'b');
  KeaClient::Settings settings;
  settings.logDirectory = dir.path();
  settings.port = kelo_test::free_port();  // nothing listens there
  settings.host = "127.0.0.1";
  const std::string noBridge =
      "failed to initialise, possibly because the Bandforge isn't present, or the dongle is missing";

  for (const auto& [keaName, pid] : {std::pair{"first-kea", firstPid}, std::pair{"second-kea", secondPid}}) {
    SCOPED_TRACE(keaName);
    settings.keaName = keaName;
    settings.provisions = documentWith(pid);
    EXPECT_EQ(kea.configure(settings), KeaClient::failedToInit);
    const auto report = kea.report("notifications/report/general-error");
    ASSERT_TRUE(report) << kea.transcript();
    EXPECT_EQ((*report)["event"]["err"], noBridge);
    kea.terminate();
    EXPECT_TRUE(kea.terminated());
  }
  setTimeouts(0, 0);

  const std::string log = kapi_test::readFile(dir.path() + "/kapi.log");
  EXPECT_EQ(countOf(log, "Failed to start, attempt: 5"), 2u);
  EXPECT_EQ(countOf(log, "kclSetIpAndPort() -- kcl call, host: 127.0.0.1, port: " + std::to_string(settings.port)),
            10u);
  EXPECT_EQ(countOf(log, "persistence already configured"), 0u);
  // Each configure loaded its own document into a database of its own.
  const auto second = log.find("Configure KAPI:: keaName     : 'second-kea'");
  ASSERT_NE(second, std::string::npos);
  EXPECT_NE(log.find("loaded from persisted store: " + firstPid), std::string::npos);
  EXPECT_EQ(log.find("loaded from persisted store: " + firstPid, second), std::string::npos);
  EXPECT_NE(log.find("loaded from persisted store: " + secondPid, second), std::string::npos);
  EXPECT_EQ(kea.error(), "");
}

// "init/get" put while configure waits for a bridge that never answers names the bridge configure
// tries, not inited; once configure has given up (3), no bridge.
TEST(KeaFailedInit, InitGetNamesTheBridgeWhileConfigureTriesIt) {
  kapi_test::TempDir dir;
  KeaClient kea(KAPI_REAL_LIBRARY);
  ASSERT_TRUE(kea.loaded()) << kea.error();
  const auto setTimeouts = kea.seam<void (*)(int, int)>("kapiTestSetTimeouts");
  ASSERT_NE(setTimeouts, nullptr);
  setTimeouts(0, 200);  // five attempts of 0.2 s
  KeaClient::Settings settings;
  settings.logDirectory = dir.path();
  settings.port = kelo_test::free_port();  // nothing listens there
  settings.host = "127.0.0.1";

  // Put from the moment put takes requests until configure returns, a tenth of a second apart.
  std::atomic<bool> configured{false};
  std::vector<std::string> exchanges;
  std::thread asking([&] {
    for (int i = 0; !configured.load(); ++i) {
      const std::string exchange = "init" + std::to_string(i);
      if (kea.putText(R"({"path":"init/get","exchange":")" + exchange + R"("})") == KeaClient::putOkay)
        exchanges.push_back(exchange);
      std::this_thread::sleep_for(std::chrono::milliseconds(exchanges.empty() ? 1 : 100));
    }
  });
  const int outcome = kea.configure(settings);
  configured.store(true);
  asking.join();
  setTimeouts(0, 0);
  ASSERT_EQ(outcome, KeaClient::failedToInit);

  int naming = 0;
  for (const auto& exchange : exchanges) {
    const auto reply = kea.reply(exchange);
    ASSERT_TRUE(reply) << kea.transcript();
    const Json::Value& response = (*reply)["response"];
    EXPECT_EQ(response["inited"], false) << kea.transcript();
    if (!response.isMember("network")) continue;
    ++naming;
    EXPECT_EQ(response["network"]["port"], settings.port) << kea.transcript();
    EXPECT_EQ(response["network"]["host"], settings.host) << kea.transcript();
  }
  // Configure tries the bridge for about a second, most of its time.
  EXPECT_GE(naming, 3) << kea.transcript();
  const auto after = kea.ask("init/get");
  ASSERT_TRUE(after) << kea.transcript();
  EXPECT_FALSE((*after)["response"].isMember("network")) << kea.transcript();
  kea.terminate();
}

// "info/get" put while configure loads a document of as many provisions as the library carries is
// answered meanwhile: with configure held where its load has made the document's bands, not yet the
// database's, the reply lists none of them; once configure returned, it lists them all.
TEST(KeaFailedInit, InfoGetIsAnsweredWhileConfigureLoadsItsDocument) {
  kapi_test::TempDir dir;
  KeaClient kea(KAPI_REAL_LIBRARY);
  ASSERT_TRUE(kea.loaded()) << kea.error();
  const auto setTimeouts = kea.seam<void (*)(int, int)>("kapiTestSetTimeouts");
  const auto hold = kea.seam<void (*)()>("kapiTestHoldNextLoad");
  const auto held = kea.seam<int (*)(int)>("kapiTestLoadHeld");
  const auto release = kea.seam<void (*)()>("kapiTestReleaseLoad");
  ASSERT_TRUE(setTimeouts && hold && held && release) << "the test build's timer and load seams";
  setTimeouts(0, 200);  // five starts of 0.2 s with no bridge
  KeaClient::Settings settings;
  settings.logDirectory = dir.path();
  settings.port = kelo_test::free_port();  // nothing listens there
  settings.host = "127.0.0.1";
  Json::Value document(Json::objectValue);
  kelo_test::addUnseenProvisions(document, kelo::kMaxProvisions);
  settings.provisions = Json::FastWriter().write(document);

  hold();
  int outcome = -1;
  std::thread configuring([&] { outcome = kea.configure(settings); });
  // Whatever fails, configure goes on and ends before the test does.
  struct Join {
    std::thread& thread;
    void (*let)();
    ~Join() {
      let();
      if (thread.joinable()) thread.join();
    }
  } join{configuring, release};
  ASSERT_EQ(held(static_cast<int>(KeaClient::kWait.count())), 1) << kea.transcript();
  const auto during = kea.ask("info/get", Json::Value(), KeaClient::kWait);
  ASSERT_TRUE(during) << "no reply while configure loads\n" << kea.transcript();
  EXPECT_EQ((*during)["successful"], true) << kea.transcript();
  EXPECT_EQ((*during)["response"]["provisions"], Json::Value(Json::arrayValue)) << kea.transcript();
  release();
  configuring.join();
  setTimeouts(0, 0);
  EXPECT_EQ(outcome, KeaClient::failedToInit);
  const auto after = kea.ask("info/get");
  ASSERT_TRUE(after) << kea.transcript();
  EXPECT_EQ((*after)["response"]["provisions"].size(), kelo::kMaxProvisions);
  kea.terminate();
  EXPECT_EQ(kea.error(), "");
}

}  // namespace
