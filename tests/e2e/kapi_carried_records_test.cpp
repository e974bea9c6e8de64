// Records a KEA's document carries without their provision ("pid" and "provisioned" alone), through
// the shipped library against Bandforge: no band is looked for under them, so a band in range costs
// the KEA what it costs without them. Its advertisements write no line to "kapi.log" and drop none in
// "kcl.log"; its found word "discovered" comes at its first advertisements in provisioning and ends
// with its provisioning.
#include <gtest/gtest.h>
#include <json/writer.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <string>

#include "../api/support/files.h"
#include "../support/provisions.h"
#include "api/device-manager/provisions_document.h"
#include "support/bandforge_kea.h"

namespace {

using e2e::BandforgeKea;
using Clock = std::chrono::steady_clock;

constexpr const char* kBand = BandforgeKea::kBand;
constexpr int kNormalLevel = 1;
// Advertisements heard while the band is only present: about three seconds of them.
constexpr int kDetections = 30;
// A found word follows the band's advertisements (ten a second) within a fraction of a second; the
// bound leaves room for a loaded machine.
constexpr std::chrono::seconds kOnTime{3};

std::uintmax_t sizeOf(const std::string& path) {
  std::error_code ignored;
  const auto size = std::filesystem::file_size(path, ignored);
  return ignored ? 0 : size;
}

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// `n` records as a KEA may store them: "pid" and "provisioned", no "provision".
std::string recordsWithoutProvision(std::size_t n) {
  Json::Value document;
  document["devices"] = Json::Value(Json::arrayValue);
  document["provisions"] = Json::Value(Json::objectValue);
  kelo_test::addUnseenProvisions(document, n);
  for (const auto& pid : document["provisions"].getMemberNames())
    document["provisions"][pid].removeMember("provision");
  return Json::FastWriter().write(document);
}

// What a band in range cost the KEA of one document.
struct Cost {
  std::uintmax_t logGrowth = 0;  // bytes kapi.log grew while the band was only present
  double discoveredAfter = -1;   // s from the band's entering provisioning to "discovered"
  double endedAfter = -1;        // s from the end of its provisioning to "anonymous"
};

class CarriedRecords : public testing::Test {
 protected:
  // The band heard, put into provisioning, and its provisioning run out, with the library configured
  // with `document` at the normal log level and the KEA not provisioning.
  void measure(const std::string& document, Cost& cost) {
    BandforgeKea session(BANDFORGE_E2E_HOST, KAPI_LIBRARY);
    session.logLevel = kNormalLevel;
    // One directory for every case: the library writes kapi.log where its first configure put it.
    session.logDirectory = logs_.path();
    const std::string kapiLog = logs_.path() + "/kapi.log", kclLog = logs_.path() + "/kcl.log";
    const std::uintmax_t kclLogBefore = sizeOf(kclLog);
    ASSERT_TRUE(session.start(1) && session.configure(document)) << session.failure();
    ASSERT_TRUE(std::filesystem::exists(kapiLog))
        << "no kapi.log here: the library keeps that of its first configure in this process";
    e2e::KeaClient& kea = session.kea;
    const auto foundChange = [&kea](const std::string& before, const std::string& after) {
      return kea
          .next([&](const Json::Value& m) {
            return m["path"] == "notifications/report/found-change" && m["event"]["before"] == before &&
                   m["event"]["after"] == after;
          })
          .has_value();
    };
    ASSERT_TRUE(
        session.infoUntil([](const Json::Value& info) { return info["keloband"][0]["found"] == "anonymous"; },
                          "the band anonymous"))
        << session.failure();

    // Only present: the log from the first advertisement reported to the last.
    Json::Value on;
    on["onDetected"] = true;
    on["onFoundChange"] = true;
    ASSERT_TRUE(session.succeed("notifications/set", on)) << session.failure();
    ASSERT_TRUE(kea.report("notifications/report/detected")) << session.transcripts();
    const std::uintmax_t mark = sizeOf(kapiLog);
    for (int i = 0; i < kDetections; ++i)
      ASSERT_TRUE(kea.report("notifications/report/detected")) << "detection " << i << session.transcripts();
    cost.logGrowth = sizeOf(kapiLog) - mark;
    on["onDetected"] = false;
    ASSERT_TRUE(session.succeed("notifications/set", on)) << session.failure();

    // Its provisioning, which the library does not take up.
    session.emulator.send(std::string("prov ") + kBand);
    ASSERT_TRUE(session.emulator.expect("log " + std::string(kBand) + ": provisioning"))
        << session.transcripts();
    const auto entered = Clock::now();
    ASSERT_TRUE(foundChange("anonymous", "discovered")) << kea.transcript();
    cost.discoveredAfter = secondsSince(entered);
    session.emulator.send("clock-offset 31");
    ASSERT_TRUE(session.emulator.expect("log " + std::string(kBand) + ": provision timeout"))
        << session.transcripts();
    const auto ended = Clock::now();
    session.emulator.send("clock-wall");
    ASSERT_TRUE(foundChange("discovered", "anonymous")) << kea.transcript();
    cost.endedAfter = secondsSince(ended);

    // Drops the library has not written yet are written as it finishes.
    kea.terminate();
    const std::string written = kapi_test::readFile(kclLog).substr(kclLogBefore);
    EXPECT_EQ(written.find("dropping an advertisement"), std::string::npos) << written;
  }

  kapi_test::TempDir logs_;
};

TEST_F(CarriedRecords, ABandInRangeCostsWhatItCostsWithoutThem) {
  struct Case {
    const char* name;
    std::string document;
    Cost cost;
  };
  Case cases[] = {
      {"no records", "{}", {}},
      {"1,000 records without their provision", recordsWithoutProvision(kelo::kMaxProvisions), {}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    measure(c.document, c.cost);
    if (HasFatalFailure()) return;
    std::cout << c.name << ": kapi.log grew " << c.cost.logGrowth << " bytes over " << kDetections
              << " advertisements; \"discovered\" " << c.cost.discoveredAfter
              << " s after the band entered provisioning, "
              << "\"anonymous\" " << c.cost.endedAfter << " s after it ended\n";
    EXPECT_LT(c.cost.discoveredAfter, std::chrono::duration<double>(kOnTime).count());
    EXPECT_LT(c.cost.endedAfter, std::chrono::duration<double>(kOnTime).count());
  }
  // A line now and then (a warning of a busy machine) is no line per advertisement.
  EXPECT_LE(cases[1].cost.logGrowth, cases[0].cost.logGrowth + 1024);
}

}  // namespace
