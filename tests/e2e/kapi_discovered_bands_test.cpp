// Bands in provisioning as a KEA follows them through the shipped library against Bandforge: the
// found word "discovered" lasts while the band advertises itself in provisioning and the library
// does not take it up (a band let go by a stop, a library that carries as many provisions as it
// can), and ends with the band's provisioning; at that limit each time a band enters provisioning
// brings its "discovered" report; a pattern whose band was unclasped leaves the "patterns" report;
// a band this KEA already holds is not taken up at all.
#include <gtest/gtest.h>
#include <json/writer.h>

#include <chrono>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

#include "../support/provisions.h"
#include "api/device-manager/provisions_document.h"
#include "support/bandforge_kea.h"

namespace {

using e2e::BandforgeKea;
using e2e::KeaClient;
using Clock = std::chrono::steady_clock;

constexpr const char* kBand = BandforgeKea::kBand;

class DiscoveredBands : public testing::Test {
 protected:
  // Bandforge with one band, the library configured with `provisions`, found changes reported.
  void start(const std::string& provisions = "{}") {
    ASSERT_TRUE(session_.start(1) && session_.configure(provisions)) << session_.failure();
    Json::Value on;
    on["onFoundChange"] = true;
    ASSERT_TRUE(session_.succeed("notifications/set", on)) << session_.failure();
  }

  // The band's found word in "info/get" once it is `found` (its record, the only band heard).
  bool infoShows(const std::string& found) {
    return session_
        .infoUntil([&found](const Json::Value& info) { return info["keloband"][0]["found"] == found; },
                   "the band " + found)
        .has_value();
  }

  // The band's found-change report from `before` to `after`.
  bool foundChange(const std::string& before, const std::string& after) {
    return kea_
        .next([&](const Json::Value& m) {
          return m["path"] == "notifications/report/found-change" && m["event"]["before"] == before &&
                 m["event"]["after"] == after;
        })
        .has_value();
  }

  // Provisioning started and the band put into it: whether the library reported the pattern the
  // band shows.
  bool patternShown() {
    if (!session_.succeed("provision/run/start")) return false;
    session_.emulator.send(std::string("prov ") + kBand);
    const auto shown = session_.emulator.expect(std::string("pattern ") + kBand);
    return shown && session_.patternsReportWith(BandforgeKea::patternOf(*shown));
  }

  // The band's 30 s of provisioning run out now: its clock is put past them, then follows the wall
  // clock again.
  bool provisioningRunsOut() {
    session_.emulator.send("clock-offset 31");
    if (!session_.emulator.expect("log " + std::string(kBand) + ": provision timeout")) return false;
    session_.emulator.send("clock-wall");
    return session_.emulator.expect("clock-wall").has_value();
  }

  BandforgeKea session_{BANDFORGE_E2E_HOST, KAPI_LIBRARY};
  KeaClient& kea_ = session_.kea;
};

// A band let go by "provision/run/stop" stays in provisioning: the library, no longer provisioning,
// does not take it up, so it is "discovered" until its provisioning runs out, then "anonymous".
TEST_F(DiscoveredBands, ABandLetGoByAStopIsDiscoveredUntilItsProvisioningEnds) {
  start();
  ASSERT_TRUE(patternShown()) << session_.transcripts();
  ASSERT_TRUE(session_.succeed("provision/run/stop")) << session_.failure();
  ASSERT_TRUE(infoShows("discovered")) << session_.failure();
  ASSERT_TRUE(provisioningRunsOut()) << session_.transcripts();
  EXPECT_TRUE(infoShows("anonymous")) << session_.failure();
  EXPECT_TRUE(foundChange("discovered", "anonymous")) << kea_.transcript();
}

// A band unclasped while it shows its pattern: the KEA's next "patterns" report lacks the pattern,
// so that the KEA no longer asks its user about it.
TEST_F(DiscoveredBands, AnUnclaspedBandsPatternLeavesThePatternsReport) {
  start();
  ASSERT_TRUE(patternShown()) << session_.transcripts();
  session_.emulator.send(std::string("unclasp ") + kBand);
  const auto after = kea_.report("provision/report/patterns");
  ASSERT_TRUE(after) << session_.transcripts();
  EXPECT_EQ((*after)["event"]["patterns"], Json::Value(Json::arrayValue)) << Json::FastWriter().write(*after);
  ASSERT_TRUE(session_.succeed("provision/run/stop")) << session_.failure();
}

// A band this KEA holds, put into provisioning by its user, is not taken up: no "discovered" report and
// no pattern while it advertises itself in provisioning, and it stays "authenticated" throughout.
TEST_F(DiscoveredBands, ABandThisKeaHoldsIsNotTakenUpInProvisioning) {
  start();
  const auto pid = session_.provision();
  ASSERT_TRUE(pid) << session_.failure();
  ASSERT_TRUE(foundChange("provisioning", "authenticated")) << kea_.transcript();
  ASSERT_TRUE(session_.waitUntilPresent(*pid)) << session_.failure();
  Json::Value on;
  on["onFound"] = true;
  ASSERT_TRUE(session_.succeed("notifications/set", on)) << session_.failure();
  const std::size_t mark = kea_.received().size();
  Json::Value confirm;
  confirm["confirmDiscovery"] = true;
  ASSERT_TRUE(session_.succeed("provision/run/start", confirm)) << session_.failure();
  session_.emulator.send(std::string("prov ") + kBand);
  ASSERT_TRUE(session_.emulator.expect("log " + std::string(kBand) + ": provisioning"))
      << session_.transcripts();
  // Thirty of its advertisements in provisioning taken in by the library (each one's "found"
  // report says it is not connectable), some three seconds of them.
  const std::size_t inProvisioning = kea_.received().size();
  int heard = 0;
  const auto thirtieth = kea_.next(
      [&](const Json::Value& m) {
        return m["path"] == "notifications/report/found" && m["event"]["pid"] == *pid &&
               m["event"]["connectable"] == false && ++heard == 30;
      },
      KeaClient::kWait, inProvisioning);
  ASSERT_TRUE(thirtieth) << heard << " heard\n" << kea_.transcript();
  ASSERT_TRUE(provisioningRunsOut()) << session_.transcripts();
  ASSERT_TRUE(session_.succeed("provision/run/stop")) << session_.failure();
  const auto all = kea_.received();
  for (std::size_t i = mark; i < all.size(); ++i) {
    EXPECT_NE(all[i]["path"], "provision/report/discovered") << kea_.transcript();
    EXPECT_NE(all[i]["path"], "provision/report/patterns") << kea_.transcript();
    if (all[i]["path"] == "notifications/report/found-change")
      ADD_FAILURE() << Json::FastWriter().write(all[i]);
  }
  const auto info = session_.succeed("info/get");
  ASSERT_TRUE(info) << session_.failure();
  EXPECT_EQ(BandforgeKea::bandOf(*info, *pid)["found"], "authenticated");
}

// With as many provisions as the library carries, no band is agreed with: each time the band enters
// provisioning the KEA hears of it at once ("discovered" report and found word), also when it enters
// again soon after its provisioning ran out, and the found word ends with its provisioning.
TEST_F(DiscoveredBands, AtTheLimitEachProvisioningOfABandIsReportedAtOnceAndEndsWithIt) {
  Json::Value held;
  held["devices"] = Json::Value(Json::arrayValue);
  held["provisions"] = Json::Value(Json::objectValue);
  kelo_test::addUnseenProvisions(held, kelo::kMaxProvisions);
  start(Json::FastWriter().write(held));
  Json::Value confirm;
  confirm["confirmDiscovery"] = true;
  ASSERT_TRUE(session_.succeed("provision/run/start", confirm)) << session_.failure();
  ASSERT_TRUE(infoShows("anonymous")) << session_.failure();
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const auto entered = Clock::now();
    session_.emulator.send(std::string("prov ") + kBand);
    // Well within the band's 30 s of provisioning (it comes within a fraction of a second).
    const auto discovered = kea_.report("provision/report/discovered", std::chrono::seconds(25));
    ASSERT_TRUE(discovered) << session_.transcripts();
    std::cout << "round " << round << ": \"discovered\" report "
              << std::chrono::duration<double>(Clock::now() - entered).count()
              << " s after the band entered\n";
    ASSERT_TRUE(foundChange("anonymous", "discovered")) << kea_.transcript();
    ASSERT_TRUE(provisioningRunsOut()) << session_.transcripts();
    ASSERT_TRUE(foundChange("discovered", "anonymous")) << kea_.transcript();
    EXPECT_TRUE(infoShows("anonymous")) << session_.failure();
  }
  EXPECT_FALSE(kea_.report("provision/report/patterns", std::chrono::milliseconds(0)));
  ASSERT_TRUE(session_.succeed("provision/run/stop")) << session_.failure();
}

}  // namespace
