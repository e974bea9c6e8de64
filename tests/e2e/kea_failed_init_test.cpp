// The test KEA against the real library's test build with no bridge listening: init gives up after
// its start attempts (the library's init timer shortened through the build's seam), terminate stops
// everything, and the next configure starts on a fresh device database with the KEA's new document
// instead of refusing to configure persistence again.
#include <gtest/gtest.h>

#include <string>

#include "../api/support/files.h"
#include "../support/free_port.h"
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

}  // namespace
