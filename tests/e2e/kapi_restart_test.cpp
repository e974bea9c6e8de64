// The library's restart after the bridge went, where a KEA meets it, through the real library's test
// build against Bandforge: the bridge goes again as a restart attempt attaches (the attempt held at
// the build's seam once its library reported itself initialised, and at moments swept over the first
// 200 ms after Bandforge sees the library attach). The KEA hears each loss once, then that attempt's
// failure, in that order; the restart goes on until the library stays attached, and the band works
// again. The bridge goes as configure attaches: configure answers success, then the loss is heard and
// the library restarts. A bridge that closes connections before its handshake for a while, then
// serves: configure starts again until it attaches; one that holds a start silent past configure's
// bound: configure answers within it. A bridge that closes the restart's attempts before their
// handshake: the KEA hears the loss once, then each attempt's failure.
#include <gtest/gtest.h>
#include <json/value.h>
#include <json/writer.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../api/support/files.h"
#include "support/bandforge_kea.h"
#include "support/dropping_bridge.h"
#include "support/kea_ledger.h"

namespace {

using e2e::BandforgeKea;
using e2e::KeaClient;
using e2e::KeaLedger;

constexpr int kHeldMs = 45000;  // for the restart to reach the seam
// What the library's log says of a restart's attempt that failed before its handshake.
constexpr const char* kFailedBeforeHandshake = "the restart's attempt failed before its handshake";

// True once the library's log (`log`) tells `n` restarts that ended: a restart ends once its library
// stayed attached 2 s, and only then is the next loss a new one.
bool restartsEnded(const std::string& log, std::size_t n) {
  const auto until = std::chrono::steady_clock::now() + KeaClient::kWait;
  while (kapi_test::countOf(kapi_test::readFile(log), "restart successful") < n) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// The "err" of every general-error report in `messages`, from the `from`-th on, in order.
std::vector<std::string> generalErrorsOf(const std::vector<Json::Value>& messages, std::size_t from = 0) {
  std::vector<std::string> heard;
  for (std::size_t i = from; i < messages.size(); ++i)
    if (messages[i]["path"] == "notifications/report/general-error")
      heard.push_back(messages[i]["event"]["err"].asString());
  return heard;
}

class Restarts : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(session_.start(0) && session_.configure()) << session_.failure(); }

  // The "err" of every general-error report the KEA got, in order.
  std::vector<std::string> generalErrors() const { return generalErrorsOf(kea_.received()); }

  BandforgeKea session_{BANDFORGE_E2E_HOST, KAPI_REAL_LIBRARY};
  KeaClient& kea_ = session_.kea;
  KeaLedger ledger_{session_};
};

TEST_F(Restarts, TheBridgeGoesAgainAsTheRestartAttaches) {
  const auto hold = kea_.seam<void (*)()>("kapiTestHoldNextRestartAttach");
  const auto held = kea_.seam<int (*)(int)>("kapiTestRestartAttachHeld");
  const auto release = kea_.seam<void (*)()>("kapiTestReleaseRestartAttach");
  ASSERT_TRUE(hold && held && release) << "the test build's restart-attach seams";
  const auto band = ledger_.addBand();
  ASSERT_TRUE(band) << session_.failure();
  const auto pid = ledger_.provision(*band);
  ASSERT_TRUE(pid && session_.waitUntilPresent(*pid)) << session_.failure();
  const auto generalError = [](const Json::Value& m) { return m["path"] == "notifications/report/general-error"; };
  const std::string lost = "hubDaemonMissing";
  const std::string attemptFailed = "An attempted restart of KAPI has failed, will try again";
  const auto reports = [generalError](const std::string& err) {
    return [generalError, err](const Json::Value& m) { return generalError(m) && m["event"]["err"] == err; };
  };
  const std::vector<int> moments{-1, 0, 50, 100, 150, 200};
  // The library's log: it tells each restart that ended.
  const std::string log = kea_.logDirectory() + "/kapi.log";
  Json::Value request;
  request["pid"] = *pid;

  // Rounds whose attempt Bandforge dropped before its handshake reached the library.
  std::vector<bool> beforeHandshake(moments.size(), false);
  // -1: at the seam, where the restart has not yet looked whether it stayed attached; else the ms
  // after Bandforge sees the library attach again.
  for (std::size_t round = 0; round < moments.size(); ++round) {
    const int afterMs = moments[round];
    SCOPED_TRACE(afterMs < 0 ? std::string("held as the restart attaches")
                             : std::to_string(afterMs) + " ms after the library attaches again");
    const std::size_t mark = kea_.received().size();
    const std::size_t failedBefore = kapi_test::countOf(kapi_test::readFile(log), kFailedBeforeHandshake);
    if (afterMs < 0) hold();
    // Whatever fails, the restart goes on.
    const std::shared_ptr<void> releasing(nullptr, [&release, afterMs](void*) {
      if (afterMs < 0) release();
    });
    ASSERT_TRUE(session_.dropClients()) << session_.failure();
    if (afterMs < 0) {
      ASSERT_EQ(held(kHeldMs), 1) << kea_.transcript();
      ASSERT_TRUE(session_.dropClients()) << session_.failure();
    } else {
      // The restart attaches 2 s after the loss: armed well before.
      session_.emulator.send("drop-after-attach " + std::to_string(afterMs));
      ASSERT_TRUE(session_.emulator.expect("armed-attach-drop")) << session_.transcripts();
      ASSERT_TRUE(session_.clientsDropped()) << session_.failure();
    }
    // Both losses, then the failure of the attempt the second one ended (their order: below). Bandforge
    // drops a client it has just accepted (0 ms after) at times before its handshake is out: that
    // attempt attached nothing and fails, with no second loss, as the library's log tells.
    ASSERT_TRUE(kea_.next(reports(lost), KeaClient::kWait, mark)) << "loss 1\n" << kea_.transcript();
    if (afterMs < 0) {
      ASSERT_TRUE(kea_.next(reports(lost), KeaClient::kWait, mark)) << "loss 2\n" << kea_.transcript();
      release();
      ASSERT_TRUE(kea_.next(reports(attemptFailed), KeaClient::kWait, mark)) << kea_.transcript();
    } else {
      // The general error that follows the round's first loss.
      std::string next;
      const auto until = std::chrono::steady_clock::now() + KeaClient::kWait;
      while (next.empty() && std::chrono::steady_clock::now() < until) {
        const auto heard = generalErrorsOf(kea_.received(), mark);
        const auto first = std::find(heard.begin(), heard.end(), lost);
        if (first != heard.end() && first + 1 != heard.end()) next = *(first + 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      if (next == lost) {
        ASSERT_TRUE(kea_.next(reports(attemptFailed), KeaClient::kWait, mark)) << kea_.transcript();
      } else {
        EXPECT_EQ(next, attemptFailed) << kea_.transcript();
        EXPECT_GT(kapi_test::countOf(kapi_test::readFile(log), kFailedBeforeHandshake), failedBefore)
            << kapi_test::readFile(log);
        beforeHandshake[round] = true;
      }
    }
    ASSERT_TRUE(session_.attachedAgain()) << session_.failure();
    ASSERT_TRUE(session_.waitUntilPresent(*pid)) << session_.failure();
    EXPECT_TRUE(session_.succeed("random/run", request)) << session_.failure();
    EXPECT_EQ(ledger_.check(), "");
    ASSERT_TRUE(restartsEnded(log, round + 1)) << kapi_test::readFile(log);
  }
  // In the order the KEA got them: each round's two losses (one, for an attempt dropped before its
  // handshake), then the failure of the attempt the second one ended (an attempt that met Bandforge
  // not yet listening again fails after it too).
  const std::vector<std::string> heard = generalErrors();
  std::size_t at = 0;
  for (std::size_t round = 0; round < moments.size(); ++round) {
    ASSERT_LT(at + 2, heard.size() + (beforeHandshake[round] ? 1 : 0)) << kea_.transcript();
    EXPECT_EQ(heard[at++], lost) << "round " << round;
    if (!beforeHandshake[round]) {
      EXPECT_EQ(heard[at++], lost) << "round " << round;
    }
    EXPECT_EQ(heard[at++], attemptFailed) << "round " << round;
    while (at < heard.size() && heard[at] == attemptFailed) ++at;
  }
  EXPECT_EQ(at, heard.size()) << kea_.transcript();
  EXPECT_EQ(kea_.error(), "");
}

// The KEA switches its change reports on after the bridge went, once the library forgot the bands'
// handles and before they are heard again (the restart held as it attaches): it had them off through
// the loss, or on (switched off and on again there). No report names "tid": -1, and the KEA hears
// no word of its band's tid twice: its "found-change" reports there go on from the word it was told
// last (the switch tells the tid, where no band is then, "undetected"; the band back there goes on
// from it).
TEST_F(Restarts, ChangeReportsSwitchedOnBeforeTheBandsAreHeardAgainTellNoWordTwice) {
  const auto hold = kea_.seam<void (*)()>("kapiTestHoldNextRestartAttach");
  const auto held = kea_.seam<int (*)(int)>("kapiTestRestartAttachHeld");
  const auto release = kea_.seam<void (*)()>("kapiTestReleaseRestartAttach");
  ASSERT_TRUE(hold && held && release) << "the test build's restart-attach seams";
  const auto band = ledger_.addBand();
  ASSERT_TRUE(band) << session_.failure();
  Json::Value on;
  on["onFoundChange"] = true;
  on["onPresenceChange"] = true;
  on["onProximityEstimateChange"] = true;
  Json::Value off;
  off["onFoundChange"] = false;
  off["onPresenceChange"] = false;
  off["onProximityEstimateChange"] = false;
  ASSERT_TRUE(session_.succeed("notifications/set", on)) << session_.failure();
  const auto pid = ledger_.provision(*band);
  const auto present = pid ? session_.waitUntilPresent(*pid) : std::nullopt;
  ASSERT_TRUE(present) << session_.failure();
  // The band, the only one, is heard back at its tid.
  const Json::Value tid = (*present)["tid"];
  const auto foundChanges = [&](std::size_t from) {
    std::vector<Json::Value> changes;
    const auto all = kea_.received();
    for (std::size_t i = from; i < all.size(); ++i)
      if (all[i]["path"] == "notifications/report/found-change" && all[i]["event"]["tid"] == tid)
        changes.push_back(all[i]["event"]);
    return changes;
  };
  ASSERT_TRUE(kea_.next([&](const Json::Value& m) {
    return m["path"] == "notifications/report/found-change" && m["event"]["pid"] == *pid &&
           m["event"]["after"] == "authenticated";
  })) << kea_.transcript();

  // The library's log: it tells each restart that ended.
  const std::string log = kea_.logDirectory() + "/kapi.log";

  std::size_t rounds = 0;
  for (const bool onThroughTheLoss : {false, true}) {
    SCOPED_TRACE(onThroughTheLoss ? "on through the loss" : "off through the loss");
    const std::size_t mark = kea_.received().size();
    if (!onThroughTheLoss) {
      ASSERT_TRUE(session_.succeed("notifications/set", off)) << session_.failure();
    }
    hold();
    // Whatever fails, the restart goes on.
    const std::shared_ptr<void> releasing(nullptr, [&release](void*) { release(); });
    ASSERT_TRUE(session_.dropClients()) << session_.failure();
    // An attempt that fails (one at times does on a loaded machine, the KEA hears it) lasts up to
    // 20 s, and the next one has to attach as well.
    ASSERT_EQ(held(2 * kHeldMs), 1) << kea_.transcript();
    // The handles are gone: "info/get" lists no band.
    ASSERT_TRUE(
        session_.infoUntil([](const Json::Value& info) { return info["keloband"].empty(); }, "no band"))
        << session_.failure();
    if (onThroughTheLoss) {
      ASSERT_TRUE(session_.succeed("notifications/set", off)) << session_.failure();
    }
    ASSERT_TRUE(session_.succeed("notifications/set", on)) << session_.failure();
    release();
    ASSERT_TRUE(session_.attachedAgain()) << session_.failure();
    ASSERT_TRUE(session_.waitUntilPresent(*pid)) << session_.failure();
    // Reported back (with the switch on through the loss) by the time the band is present.
    if (onThroughTheLoss) {
      ASSERT_TRUE(kea_.next([&](const Json::Value& m) {
        return m["path"] == "notifications/report/found-change" && m["event"]["pid"] == *pid &&
               m["event"]["after"] == "authenticated";
      })) << kea_.transcript();
    }
    ASSERT_TRUE(session_.succeed("info/get")) << session_.failure();

    const auto all = kea_.received();
    for (std::size_t i = mark; i < all.size(); ++i)
      if (all[i]["path"].asString().rfind("notifications/report/", 0) == 0 && all[i]["event"]["tid"] == -1)
        ADD_FAILURE() << Json::FastWriter().write(all[i]);
    // From "authenticated", as the KEA was last told: each change from the word before, "unclasped"
    // at most once, "undetected" once (the switch's, while no band was at the tid).
    std::string last = "authenticated";
    int unclasped = 0;
    int undetected = 0;
    const auto changes = foundChanges(mark);
    ASSERT_FALSE(changes.empty()) << kea_.transcript();
    for (const auto& change : changes) {
      EXPECT_EQ(change["before"], last) << Json::FastWriter().write(change);
      last = change["after"].asString();
      unclasped += last == "unclasped" ? 1 : 0;
      undetected += last == "undetected" ? 1 : 0;
    }
    EXPECT_EQ(last, "authenticated");
    EXPECT_EQ(unclasped, onThroughTheLoss ? 1 : 0);
    EXPECT_EQ(undetected, 1);
    EXPECT_EQ(changes.back()["pid"], *pid);
    EXPECT_EQ(ledger_.check(), "");
    ASSERT_TRUE(restartsEnded(log, ++rounds)) << kapi_test::readFile(log);
  }
  EXPECT_EQ(kea_.error(), "");
}

// The bridge goes as configure attaches: at the build's seam, where configure's library reported
// itself initialised and has since taken in the loss, and 0 to 5 ms after Bandforge sees the attach.
// Each time configure answers success; the KEA hears "hubDaemonMissing" alone for a loss after the
// library attached, the library restarts and the band works again.
TEST_F(Restarts, TheBridgeGoesAsConfigureAttaches) {
  const auto hold = kea_.seam<void (*)()>("kapiTestHoldNextConfigureAttach");
  const auto held = kea_.seam<int (*)(int)>("kapiTestConfigureAttachHeld");
  const auto release = kea_.seam<void (*)()>("kapiTestReleaseConfigureAttach");
  const auto libraryState = kea_.seam<int (*)()>("kapiTestLibraryState");
  ASSERT_TRUE(hold && held && release && libraryState) << "the test build's configure-attach seams";
  const auto band = ledger_.addBand();
  ASSERT_TRUE(band) << session_.failure();
  const auto pid = ledger_.provision(*band);
  ASSERT_TRUE(pid) << session_.failure();
  const auto document = kea_.latestProvisions();
  ASSERT_TRUE(document) << kea_.transcript();
  const std::string provisions = Json::FastWriter().write(*document);
  kea_.terminate();
  Json::Value request;
  request["pid"] = *pid;
  constexpr int kRunning = 2;  // KCL_STATE_RUNNING
  const std::vector<std::string> lossAlone{"hubDaemonMissing"};
  std::size_t heardBefore = generalErrors().size();

  // -1: held at the seam until the library took in the loss; else the ms after Bandforge sees the
  // attach.
  const std::vector<int> moments{-1, 0, 1, 2, 5};
  for (std::size_t round = 0; round < moments.size(); ++round) {
    const int afterMs = moments[round];
    SCOPED_TRACE(afterMs < 0 ? std::string("held as configure attaches")
                             : std::to_string(afterMs) + " ms after configure's library attaches");
    if (afterMs < 0) {
      hold();
    } else {
      session_.emulator.send("drop-after-attach " + std::to_string(afterMs));
      ASSERT_TRUE(session_.emulator.expect("armed-attach-drop")) << session_.transcripts();
    }
    int outcome = -1;
    std::thread configuring([&] { outcome = kea_.configure(session_.settings(provisions)); });
    // A failed step lets configure go before the test ends.
    struct Join {
      std::thread& thread;
      decltype(release) let;
      ~Join() {
        let();
        if (thread.joinable()) thread.join();
      }
    } join{configuring, release};
    if (afterMs < 0) {
      ASSERT_EQ(held(kHeldMs), 1) << session_.transcripts();
      ASSERT_TRUE(session_.dropClients()) << session_.failure();
      const auto until = std::chrono::steady_clock::now() + KeaClient::kWait;
      while (libraryState() == kRunning && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      ASSERT_NE(libraryState(), kRunning) << "the library never took in the loss";
      release();
    } else {
      ASSERT_TRUE(session_.clientsDropped()) << session_.failure();
    }
    configuring.join();
    ASSERT_EQ(outcome, KeaClient::configureOkay) << kea_.transcript();
    // The band is heard again only after the restart that follows a loss, and the loss is reported
    // before the restart begins: once the band works, the round's reports have come.
    ASSERT_TRUE(session_.attachedAgain()) << session_.failure();
    ASSERT_TRUE(session_.waitUntilPresent(*pid)) << session_.failure();
    EXPECT_TRUE(session_.succeed("random/run", request)) << session_.failure();
    EXPECT_EQ(ledger_.check(), "");
    const std::vector<std::string> heard = generalErrors();
    const std::vector<std::string> thisRound(heard.begin() + static_cast<std::ptrdiff_t>(heardBefore), heard.end());
    heardBefore = heard.size();
    // A loss after the library attached: reported once, the restart follows. Bandforge may also drop
    // the client before its handshake is out (0 ms after its attach): that start fails and configure
    // starts again, which no report tells.
    if (afterMs < 0) {
      EXPECT_EQ(thisRound, lossAlone) << kea_.transcript();
    } else {
      EXPECT_TRUE(thisRound == lossAlone || thisRound.empty()) << kea_.transcript();
    }
    kea_.terminate();
  }
  EXPECT_EQ(kea_.error(), "");
}

// Configure against a bridge that closes the connections it accepts before its handshake (restarting
// or overloaded), then serves: its first six connections, and every connection for its first 3 s.
// Each start it drops fails at once and configure starts again, paced as a restart is, so it answers
// success once the bridge serves, with no report of the starts that failed, the library attached.
TEST(ConfigureStarts, ABridgeThatClosesConnectionsBeforeItServesGetsConfigureOnceItServes) {
  BandforgeKea session{BANDFORGE_E2E_HOST, KAPI_REAL_LIBRARY};
  KeaClient& kea = session.kea;
  ASSERT_TRUE(session.start(0)) << session.failure();
  const struct {
    const char* label;
    int drops;
    std::chrono::milliseconds dropFor;
  } rows[] = {
      {"its first six connections", 6, std::chrono::milliseconds(0)},
      {"every connection for 3 s", 0, std::chrono::milliseconds(3000)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    e2e::DroppingBridge bridge(session.port, row.drops, row.dropFor);
    ASSERT_GT(bridge.port(), 0);
    KeaClient::Settings settings = session.settings();
    settings.port = bridge.port();
    const std::size_t mark = kea.received().size();
    ASSERT_EQ(kea.configure(settings), KeaClient::configureOkay) << session.transcripts();
    EXPECT_GE(bridge.dropped(), row.drops > 0 ? row.drops : 2);
    EXPECT_EQ(bridge.carried(), 1);
    ASSERT_TRUE(session.attachedAgain()) << session.failure();
    const auto received = kea.received();
    for (std::size_t i = mark; i < received.size(); ++i)
      EXPECT_NE(received[i]["path"], "notifications/report/general-error") << kea.transcript();
    kea.terminate();
  }
  EXPECT_EQ(kea.error(), "");
}

// Configure against a bridge that accepts each connection and closes it before its handshake: at
// once for its first 7.5 s, then after 14 s of silence (restarting, overloaded). Configure's starts
// may take 10 s here (the build's seam; 75 s in the shipped library): the start held silent when
// they have passed is cut short, so configure answers 3 within them, not when the bridge closes it.
TEST(ConfigureStarts, ABridgeSilentThenClosingGetsConfiguresAnswerWithinItsBound) {
  KeaClient kea(KAPI_REAL_LIBRARY);
  ASSERT_TRUE(kea.loaded()) << kea.error();
  const auto setBound = kea.seam<void (*)(int)>("kapiTestSetStartBound");
  ASSERT_TRUE(setBound) << "the test build's start-bound seam";
  constexpr std::chrono::milliseconds kBound{10000};
  setBound(static_cast<int>(kBound.count()));
  const std::shared_ptr<void> unbound(nullptr, [setBound](void*) { setBound(0); });
  // From the sixth on, configure starts once a second: one of them comes within the last 2.5 s
  // before the bound, and is held.
  const auto heldFrom = kBound - std::chrono::milliseconds(2500);
  e2e::DroppingBridge bridge(0, 0, heldFrom, {heldFrom, std::chrono::milliseconds(14000)});
  ASSERT_GT(bridge.port(), 0);
  kapi_test::TempDir dir;
  KeaClient::Settings settings;
  settings.logDirectory = dir.path();
  settings.port = bridge.port();
  settings.host = "127.0.0.1";
  const int outcome = kea.configure(settings);
  const auto answered = std::chrono::steady_clock::now();
  ASSERT_EQ(outcome, KeaClient::failedToInit) << kea.transcript();
  EXPECT_GE(bridge.held(), 1);
  const auto first = bridge.firstAccepted();
  ASSERT_TRUE(first);
  // Within the bound and the time configure takes to give up; a start held to its close would end
  // 14 s after it began.
  EXPECT_LT(answered - *first, kBound + std::chrono::milliseconds(2000));
  const std::string log = kapi_test::readFile(kea.logDirectory() + "/kapi.log");
  EXPECT_EQ(kapi_test::countOf(log, "init failed: the bridge at 127.0.0.1:" + std::to_string(bridge.port()) +
                                        " closed the connection before its handshake"),
            1u)
      << log;
  kea.terminate();
  EXPECT_EQ(kea.error(), "");
}

// The bridge goes, then closes each connection before its handshake for 3 s (restarting), then
// serves. The restart's attempts it closes attached nothing: the KEA hears the loss once, then one
// "An attempted restart ..." for each of them, and the library attaches again.
TEST(RestartAttempts, ABridgeThatClosesEachAttemptBeforeItsHandshakeIsOneLoss) {
  BandforgeKea session{BANDFORGE_E2E_HOST, KAPI_REAL_LIBRARY};
  KeaClient& kea = session.kea;
  ASSERT_TRUE(session.start(0)) << session.failure();
  e2e::DroppingBridge bridge(session.port, 0, std::chrono::milliseconds(0));
  ASSERT_GT(bridge.port(), 0);
  KeaClient::Settings settings = session.settings();
  settings.port = bridge.port();
  ASSERT_EQ(kea.configure(settings), KeaClient::configureOkay) << session.transcripts();
  const std::size_t mark = kea.received().size();
  bridge.restartFor(std::chrono::milliseconds(3000));
  ASSERT_TRUE(restartsEnded(kea.logDirectory() + "/kapi.log", 1)) << kea.transcript();
  ASSERT_TRUE(session.attachedAgain()) << session.failure();
  const std::string lost = "hubDaemonMissing";
  const std::string attemptFailed = "An attempted restart of KAPI has failed, will try again";
  const int turnedAway = bridge.dropped();
  EXPECT_GE(turnedAway, 1);
  // Every attempt's report, reported before the restart ended, reaches the KEA.
  const auto until = std::chrono::steady_clock::now() + KeaClient::kWait;
  std::vector<std::string> heard;
  for (;;) {
    heard = generalErrorsOf(kea.received(), mark);
    if (std::count(heard.begin(), heard.end(), attemptFailed) >= turnedAway ||
        std::chrono::steady_clock::now() > until)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::vector<std::string> expected{lost};
  expected.insert(expected.end(), static_cast<std::size_t>(turnedAway), attemptFailed);
  EXPECT_EQ(heard, expected) << kea.transcript();
  kea.terminate();
  EXPECT_EQ(kea.error(), "");
}

}  // namespace
