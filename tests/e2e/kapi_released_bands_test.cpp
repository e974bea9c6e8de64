// Bands the KEA itself lets go of, through the shipped library against Bandforge: a forget
// ("provision-management/run" false) while the library holds the band's connection, and a stop or a
// second start of provisioning while the band shows its pattern. Each must leave the band usable at
// once: restored, it runs operations; forgotten or stopped, it can be provisioned again.
#include <gtest/gtest.h>
#include <json/writer.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "support/bandforge_kea.h"
#include "support/kea_ledger.h"

namespace {

using e2e::BandforgeKea;
using e2e::KeaClient;
using e2e::KeaLedger;

constexpr const char* kBand = BandforgeKea::kBand;

class ReleasedBands : public testing::Test {
 protected:
  void start(int bands) { ASSERT_TRUE(session_.start(bands) && session_.configure()) << session_.failure(); }

  Json::Value forPid(const std::string& pid) {
    Json::Value request;
    request["pid"] = pid;
    return request;
  }

  // The KEA forgets the pid (or restores it from `record`): the reply must be a success.
  bool update(const std::string& pid, const Json::Value& record) {
    Json::Value request;
    request["provisions"][pid] = record;
    return session_.succeed("provision-management/run", request).has_value();
  }

  // Puts `band` into provisioning under a started library: the pattern it shows, once the library
  // reported it to the KEA ("" on failure).
  std::string patternShown(const std::string& band) {
    session_.emulator.send("prov " + band);
    const auto shown = session_.emulator.expect("pattern " + band);
    if (!shown) return "";
    const std::string pattern = BandforgeKea::patternOf(*shown);
    return session_.patternsReportWith(pattern) ? pattern : "";
  }

  BandforgeKea session_{BANDFORGE_E2E_HOST, KAPI_LIBRARY};
  KeaClient& kea_ = session_.kea;
};

// The library lets go of the band's connection when the KEA forgets its pid: at the moment an
// operation's reply arrives (the band still connected), right after the KEA put an operation (the
// library connecting the band, or running the operation), and while a guarded key waits for the
// user's confirmation on the band. Without that the band stays in its session at the bridge:
// restored, every operation times out; it cannot be provisioned again.
TEST_F(ReleasedBands, AForgetLeavesTheBandReadyToBeRestoredOrProvisionedAgain) {
  enum class Forget { atTheReply, rightAfterThePut, whileAGuardedKeyWaits };
  struct Case {
    const char* label;
    Forget forget;
    bool provisionAgain;  // else restored
  };
  const Case cases[] = {
      {"at the reply, restored", Forget::atTheReply, false},
      {"right after the put, restored", Forget::rightAfterThePut, false},
      {"while a guarded key waits, restored", Forget::whileAGuardedKeyWaits, false},
      {"at the reply, provisioned again", Forget::atTheReply, true},
  };
  start(1);
  auto pid = session_.provision();
  ASSERT_TRUE(pid) << session_.failure();
  ASSERT_TRUE(session_.waitUntilPresent(*pid)) << session_.failure();
  Json::Value guarded = forPid(*pid);
  guarded["guarded"] = true;
  ASSERT_TRUE(session_.succeed("symmetricKey/run", guarded)) << session_.failure();
  // The document the KEA stores holds the key (it is saved after the reply): restores bring it back.
  ASSERT_TRUE(kea_.next([&pid](const Json::Value& m) {
    if (m["path"] != "provisions/changed") return false;
    for (const auto& name : m["response"]["provisions"]["provisions"][*pid].getMemberNames())
      if (name.find("ymmetric") != std::string::npos) return true;
    return false;
  })) << kea_.transcript();

  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const auto stored = kea_.latestProvisions();
    ASSERT_TRUE(stored) << kea_.transcript();
    const Json::Value record = (*stored)["provisions"][*pid];
    ASSERT_TRUE(record.isObject()) << kea_.transcript();
    ASSERT_TRUE(session_.waitUntilPresent(*pid)) << session_.failure();

    std::optional<std::string> running;
    switch (c.forget) {
      case Forget::atTheReply:
        ASSERT_TRUE(session_.succeed("random/run", forPid(*pid))) << session_.failure();
        break;
      case Forget::rightAfterThePut:
        running = kea_.send("random/run", forPid(*pid));
        ASSERT_TRUE(running);
        break;
      case Forget::whileAGuardedKeyWaits:
        running = kea_.send("symmetricKey/get", forPid(*pid));
        ASSERT_TRUE(running);
        ASSERT_TRUE(session_.emulator.expect(std::string("confirm-request ") + kBand,
                                             static_cast<int>(KeaClient::kReplyWait.count())))
            << session_.transcripts();
        break;
    }
    ASSERT_TRUE(update(*pid, false)) << session_.failure();
    // An operation under way ends (it may have ended before the forget, successfully).
    if (running) {
      ASSERT_TRUE(kea_.reply(*running)) << kea_.transcript();
    }

    if (c.provisionAgain) {
      pid = session_.provision();
      ASSERT_TRUE(pid) << session_.failure();
      ASSERT_TRUE(session_.waitUntilPresent(*pid)) << session_.failure();
    } else {
      ASSERT_TRUE(update(*pid, record)) << session_.failure();
      ASSERT_TRUE(session_.waitUntilPresent(*pid)) << session_.failure();
    }
    ASSERT_TRUE(session_.succeed("random/run", forPid(*pid))) << session_.failure();
  }
  EXPECT_EQ(kea_.error(), "");
}

// The KEA stops provisioning, or starts it again, while a band shows a pattern nobody answered
// (the user pressed Cancel): the stop lets the band go, so that it can be provisioned again at once;
// a second start reports the pattern the band still shows. A pattern accepted just before the stop is
// still provisioned.
TEST_F(ReleasedBands, AStopOrASecondStartWhileABandShowsItsPatternLeavesItProvisionable) {
  start(3);

  // Stopped while band 0 shows its pattern, then provisioned at once.
  ASSERT_TRUE(session_.succeed("provision/run/start")) << session_.failure();
  ASSERT_NE(patternShown(kBand), "") << session_.transcripts();
  ASSERT_TRUE(session_.succeed("provision/run/stop")) << session_.failure();
  ASSERT_TRUE(session_.provision(kBand)) << session_.failure();

  // Started again while band 1 shows its pattern: reported again, and accepted.
  ASSERT_TRUE(session_.succeed("provision/run/start")) << session_.failure();
  const std::string pattern = patternShown("kelo_band1");
  ASSERT_NE(pattern, "") << session_.transcripts();
  ASSERT_TRUE(session_.succeed("provision/run/start")) << session_.failure();
  ASSERT_TRUE(session_.patternsReportWith(pattern)) << kea_.transcript();
  Json::Value accept;
  accept["pattern"] = pattern;
  ASSERT_TRUE(session_.succeed("provision/pattern", accept)) << session_.failure();
  ASSERT_TRUE(kea_.report("provision/report/provisioned")) << kea_.transcript();
  ASSERT_TRUE(session_.emulator.expect("log kelo_band1: successfully provisioned")) << session_.transcripts();
  ASSERT_TRUE(session_.succeed("provision/run/stop")) << session_.failure();

  // Accepted, then stopped at once: still provisioned (the stop took the "provisioned" report's
  // handler away; the document tells the KEA).
  const auto before = kea_.latestProvisions();
  ASSERT_TRUE(before) << kea_.transcript();
  ASSERT_TRUE(session_.succeed("provision/run/start")) << session_.failure();
  accept["pattern"] = patternShown("kelo_band2");
  ASSERT_NE(accept["pattern"], "") << session_.transcripts();
  ASSERT_TRUE(session_.succeed("provision/pattern", accept)) << session_.failure();
  ASSERT_TRUE(session_.succeed("provision/run/stop")) << session_.failure();
  ASSERT_TRUE(session_.emulator.expect("log kelo_band2: successfully provisioned")) << session_.transcripts();
  const auto known = (*before)["provisions"]["provisions"];
  ASSERT_TRUE(kea_.next([&known](const Json::Value& m) {
    if (m["path"] != "provisions/changed") return false;
    for (const auto& pid : m["response"]["provisions"]["provisions"].getMemberNames())
      if (!known.isMember(pid)) return true;
    return false;
  })) << kea_.transcript();
  EXPECT_EQ(kea_.error(), "");
}

// A KEA's action at an awkward moment, each row on a band of its own, then the ledger's invariant:
// the band holds no provision of this KEA that neither the KEA's last document nor its own forgets
// account for, every pid of the document works, and a band left with none is provisioned again
// with one press.
class AwkwardMoments : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(session_.start(0) && session_.configure()) << session_.failure(); }

  // A band of its own for a row, provisioned and present: its name, with its pid in `pid`.
  std::string provisionedBand(std::string& pid) {
    const auto band = ledger_.addBand();
    if (!band) return "";
    const auto provisioned = ledger_.provision(*band);
    if (!provisioned || !session_.waitUntilPresent(*provisioned)) return "";
    pid = *provisioned;
    return *band;
  }

  static Json::Value forPid(const std::string& pid) {
    Json::Value request;
    request["pid"] = pid;
    return request;
  }

  BandforgeKea session_{BANDFORGE_E2E_HOST, KAPI_LIBRARY};
  KeaClient& kea_ = session_.kea;
  KeaLedger ledger_{session_};
};

// The KEA forgets a pid and the user pairs the band again at once.
TEST_F(AwkwardMoments, AForgetThenANewProvisioningAtOnce) {
  std::string pid;
  const std::string band = provisionedBand(pid);
  ASSERT_NE(band, "") << session_.failure();
  ASSERT_TRUE(session_.succeed("random/run", forPid(pid))) << session_.failure();
  ASSERT_TRUE(ledger_.forget(pid)) << session_.failure();
  ASSERT_TRUE(ledger_.provision(band)) << session_.failure();
  EXPECT_EQ(ledger_.check(), "");
  EXPECT_EQ(kea_.error(), "");
}

// The KEA forgets a pid while the library is still connecting the band for an operation it has just
// put, and the user pairs the band again at once. The forget's disconnection must not be taken for
// a failed connection and reopened: the band would be refused as busy ("unprovisionable", further
// presses "already in provision mode"), or dropped after its pattern was accepted.
TEST_F(AwkwardMoments, AForgetWhileTheLibraryConnectsThenANewProvisioningAtOnce) {
  for (const int afterMs : {80, 120, 200}) {
    SCOPED_TRACE("forgotten " + std::to_string(afterMs) + " ms after the put");
    std::string pid;
    const std::string band = provisionedBand(pid);
    ASSERT_NE(band, "") << session_.failure();
    const auto put = kea_.send("random/run", forPid(pid));
    ASSERT_TRUE(put);
    std::this_thread::sleep_for(std::chrono::milliseconds(afterMs));
    ASSERT_TRUE(ledger_.forget(pid)) << session_.failure();
    ASSERT_TRUE(ledger_.provision(band)) << session_.failure();
    // The operation ends, whatever its outcome.
    ASSERT_TRUE(kea_.reply(*put)) << kea_.transcript();
    EXPECT_EQ(ledger_.check(), "");
  }
  EXPECT_EQ(kea_.error(), "");
}

// The user unclasps the band while the library connects it for an operation, and clasps it a second
// later: the band is usable as soon as it is heard again. An operation with a "timeout" of 8 s must
// succeed: the normal run takes about 0.3 s, so 8 s leaves room for a slow, busy machine, while a
// connect left waiting for its 15 s command timer holds the band until some 14 s after the clasp.
TEST_F(AwkwardMoments, AnUnclaspWhileTheLibraryConnectsThenAClasp) {
  constexpr int kTimeoutSeconds = 8;
  std::string pid;
  const std::string band = provisionedBand(pid);
  ASSERT_NE(band, "") << session_.failure();
  const auto put = kea_.send("random/run", forPid(pid));
  ASSERT_TRUE(put);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  session_.emulator.send("unclasp " + band);
  ASSERT_TRUE(session_.infoUntil(
      [&pid](const Json::Value& info) { return BandforgeKea::bandOf(info, pid)["found"] == "unclasped"; },
      "band " + pid + " unclasped"))
      << session_.failure();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  session_.emulator.send("clasp " + band);
  ASSERT_TRUE(session_.waitUntilPresent(pid)) << session_.failure();

  Json::Value message;
  message["path"] = "random/run";
  message["request"] = forPid(pid);
  message["timeout"] = kTimeoutSeconds;
  const auto run = kea_.sendMessage(message);
  ASSERT_TRUE(run);
  const auto reply = kea_.reply(*run);
  ASSERT_TRUE(reply) << kea_.transcript();
  EXPECT_EQ((*reply)["successful"], true) << Json::FastWriter().write(*reply);
  // The first operation ends too, whatever its outcome.
  ASSERT_TRUE(kea_.reply(*put)) << kea_.transcript();
  EXPECT_EQ(ledger_.check(), "");
  EXPECT_EQ(kea_.error(), "");
}

}  // namespace
