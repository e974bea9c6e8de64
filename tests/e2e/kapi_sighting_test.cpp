// A band heard for the first time since configure or a restore, where a KEA meets it, through the
// real library's test build against Bandforge: the library's event thread held at the build's seam
// once it has handled the band's first find, before the same advertisement's detection (the band is
// already present there, and an operation put there runs); and an operation put the moment the KEA
// reads the report that says its pid is usable; a KEA that switches its change reports on around
// configure, the switch taken up once the band was heard (a request held at the build's seam).
#include <gtest/gtest.h>
#include <json/value.h>
#include <json/writer.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/bandforge_kea.h"

namespace {

using e2e::BandforgeKea;
using e2e::KeaClient;

constexpr int kHeldMs = 45000;  // for the band's first find to reach the seam

TEST(Sightings, AnOperationPutBetweenABandsFirstFindAndItsDetectionRuns) {
  BandforgeKea session{BANDFORGE_E2E_HOST, KAPI_REAL_LIBRARY};
  KeaClient& kea = session.kea;
  const auto hold = kea.seam<void (*)()>("kapiTestHoldNextFind");
  const auto held = kea.seam<int (*)(int)>("kapiTestFindHeld");
  const auto release = kea.seam<void (*)()>("kapiTestReleaseFind");
  ASSERT_TRUE(hold && held && release) << "the test build's find seams";
  std::string document;
  const auto pid = session.provisionThenTerminate(document);
  ASSERT_TRUE(pid) << session.failure();

  // Configured again with the document: the band is unheard until its first find.
  hold();
  ASSERT_TRUE(session.configure(document)) << session.failure();
  ASSERT_EQ(held(kHeldMs), 1) << kea.transcript();
  const auto info = session.succeed("info/get");
  ASSERT_TRUE(info) << session.failure();
  Json::Value present(Json::arrayValue);
  present.append(*pid);
  EXPECT_EQ((*info)["provisionsPresent"], present) << kea.transcript();
  const Json::Value band = BandforgeKea::bandOf(*info, *pid);
  EXPECT_EQ(band["found"], "authenticated") << kea.transcript();
  EXPECT_EQ(band["present"], "yes") << kea.transcript();

  Json::Value request;
  request["pid"] = *pid;
  const auto exchange = kea.send("random/run", request);
  ASSERT_TRUE(exchange);
  // Taken onto the band's queue while the detection waits.
  const auto queued = session.infoUntil(
      [&](const Json::Value& i) { return !BandforgeKea::bandOf(i, *pid)["commandQueue"].empty(); },
      "the operation queued on the band");
  release();
  ASSERT_TRUE(queued) << session.failure();
  const auto reply = kea.reply(*exchange);
  ASSERT_TRUE(reply) << kea.transcript();
  EXPECT_EQ((*reply)["successful"], true) << kea.transcript();
  EXPECT_EQ((*reply)["response"]["pseudoRandomNumber"].asString().size(), 32u) << kea.transcript();
}

// The report a KEA waits for before it uses a pid: the pid's "found-change" to "authenticated". An
// operation put the moment it is read runs, for a new pid and for one restored after a forget.
TEST(Sightings, AnOperationPutOnThePidsFoundChangeToAuthenticatedRuns) {
  BandforgeKea session{BANDFORGE_E2E_HOST, KAPI_REAL_LIBRARY};
  KeaClient& kea = session.kea;
  ASSERT_TRUE(session.start() && session.configure()) << session.failure();
  Json::Value on;
  on["onFoundChange"] = true;
  ASSERT_TRUE(session.succeed("notifications/set", on)) << session.failure();

  // The first "found-change" of `pid` to "authenticated" received after the first `mark` messages.
  const auto authenticatedAfter = [&kea](std::size_t mark, const std::string& pid) {
    return kea
        .next(
            [&pid](const Json::Value& m) {
              return m["path"] == "notifications/report/found-change" && m["event"]["pid"] == pid &&
                     m["event"]["after"] == "authenticated";
            },
            KeaClient::kWait, mark)
        .has_value();
  };
  const auto runs = [&](const std::string& pid) {
    Json::Value request;
    request["pid"] = pid;
    const auto reply = kea.ask("random/run", request);
    return reply && (*reply)["successful"] == true;
  };

  const std::size_t beforeProvisioning = kea.received().size();
  const auto pid = session.provision();
  ASSERT_TRUE(pid) << session.failure();
  ASSERT_TRUE(authenticatedAfter(beforeProvisioning, *pid)) << kea.transcript();
  EXPECT_TRUE(runs(*pid)) << kea.transcript();
  const auto stored = kea.latestProvisions();
  ASSERT_TRUE(stored) << kea.transcript();
  const Json::Value record = (*stored)["provisions"][*pid];

  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    Json::Value forget;
    forget["provisions"][*pid] = false;
    ASSERT_TRUE(session.succeed("provision-management/run", forget)) << session.failure();
    const std::size_t beforeRestore = kea.received().size();
    Json::Value restore;
    restore["provisions"][*pid] = record;
    ASSERT_TRUE(session.succeed("provision-management/run", restore)) << session.failure();
    ASSERT_TRUE(authenticatedAfter(beforeRestore, *pid)) << kea.transcript();
    EXPECT_TRUE(runs(*pid)) << kea.transcript();
  }
}

// The change reports of `pid` on `path` received after the first `mark` messages, as far as they
// hold together: each starts from the word the one before ended in, the first from `none` (what the
// KEA was told before any). The words in order, or a text saying where they do not.
std::string wordsOf(const KeaClient& kea, std::size_t mark, const std::string& path, const std::string& pid,
                    const std::string& none) {
  std::string words = none;
  std::string last = none;
  const auto all = kea.received();
  for (std::size_t i = mark; i < all.size(); ++i) {
    const Json::Value& event = all[i]["event"];
    if (all[i]["path"] != path || event["pid"] != pid) continue;
    if (event["before"] != last || event["after"] == last)
      return "not a change from the word before: " + Json::FastWriter().write(all[i]);
    last = event["after"].asString();
    words += ">" + last;
  }
  return words;
}

// A KEA switches "onFoundChange" and "onPresenceChange" on while configure runs (Bandforge holds
// configure until the set is put), or at once when configure returns; the set is taken up only once
// the band was heard (held at the build's seam), as a dispatcher that looks late would. The KEA
// hears its band's words all the same: each report once, from none, in order.
TEST(Sightings, AKeaSwitchingChangeReportsOnAroundConfigureHearsItsBandsWords) {
  BandforgeKea session{BANDFORGE_E2E_HOST, KAPI_REAL_LIBRARY};
  KeaClient& kea = session.kea;
  const auto hold = kea.seam<void (*)()>("kapiTestHoldNextRequest");
  const auto held = kea.seam<int (*)(int)>("kapiTestRequestHeld");
  const auto release = kea.seam<void (*)()>("kapiTestReleaseRequest");
  ASSERT_TRUE(hold && held && release) << "the test build's request seams";
  std::string document;
  const auto pid = session.provisionThenTerminate(document);
  ASSERT_TRUE(pid) << session.failure();
  Json::Value on;
  on["onFoundChange"] = true;
  on["onPresenceChange"] = true;

  for (const bool duringConfigure : {true, false}) {
    SCOPED_TRACE(duringConfigure ? "put while configure runs" : "put once configure returned");
    const std::size_t mark = kea.received().size();
    hold();
    // Whatever fails, the request held goes on (terminate waits for its dispatcher).
    const std::shared_ptr<void> releasing(nullptr, [&release](void*) { release(); });
    std::optional<std::string> exchange;
    if (duringConfigure) {
      // Paused, Bandforge leaves configure waiting for the bridge's handshake.
      ASSERT_TRUE(session.emulator.pause(true));
      auto configured = std::async(std::launch::async, [&] { return session.configure(document); });
      const auto until = std::chrono::steady_clock::now() + KeaClient::kWait;
      // Refused until configure takes requests.
      while (!(exchange = kea.send("notifications/set", on)) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      const bool configuring = configured.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
      ASSERT_TRUE(session.emulator.pause(false));
      ASSERT_TRUE(configured.get()) << session.failure();
      ASSERT_TRUE(exchange) << kea.transcript();
      ASSERT_TRUE(configuring);
    } else {
      ASSERT_TRUE(session.configure(document)) << session.failure();
      exchange = kea.send("notifications/set", on);
      ASSERT_TRUE(exchange) << kea.transcript();
    }
    ASSERT_EQ(held(kHeldMs), 1) << kea.transcript();
    ASSERT_TRUE(session.waitUntilPresent(*pid)) << session.failure();
    release();
    const auto reply = kea.reply(*exchange);
    ASSERT_TRUE(reply) << kea.transcript();
    EXPECT_EQ((*reply)["successful"], true) << kea.transcript();

    for (const auto& [path, after] : {std::pair{"notifications/report/found-change", "authenticated"},
                                      std::pair{"notifications/report/presence-change", "yes"}}) {
      SCOPED_TRACE(path);
      const auto report = kea.next([&](const Json::Value& m) {
        return m["path"] == path && m["event"]["pid"] == *pid && m["event"]["after"] == after;
      });
      EXPECT_TRUE(report) << kea.transcript();
    }
    const std::string found = wordsOf(kea, mark, "notifications/report/found-change", *pid, "undetected");
    EXPECT_TRUE(found == "undetected>authenticated" || found == "undetected>identified>authenticated")
        << found;
    EXPECT_EQ(wordsOf(kea, mark, "notifications/report/presence-change", *pid, "no"), "no>yes");
    kea.terminate();
  }
}

// A change report as "kind tid pid before>after" (pid "-" when none); "" for any other message.
std::string changeText(const Json::Value& message) {
  const std::string path = message["path"].asString();
  if (path != "notifications/report/found-change" && path != "notifications/report/presence-change" &&
      path != "notifications/report/proximity-estimate-change")
    return "";
  const Json::Value& e = message["event"];
  return e["kind"].asString() + " " + std::to_string(e["tid"].asInt()) + " " +
         (e.isMember("pid") ? e["pid"].asString() : "-") + " " + e["before"].asString() + ">" +
         e["after"].asString();
}

// The change reports the KEA heard after the `mark`th message.
std::vector<std::string> changesSince(const KeaClient& kea, std::size_t mark) {
  std::vector<std::string> out;
  const auto all = kea.received();
  for (std::size_t i = mark; i < all.size(); ++i)
    if (const std::string change = changeText(all[i]); !change.empty()) out.push_back(change);
  return out;
}

// A KEA switches "onFoundChange" and "onPresenceChange" off, forgets its band's pid, restores it or
// provisions the band again, then switches them on: it hears, once, the change from what it holds at
// the band's tid to what the band is now. The band forgotten found "anonymous" from "authenticated",
// a new pid of the band "authenticated" from "anonymous"; a pid restored at the tid where the KEA was
// last told "authenticated" and "yes" (under the pid its forget ended there), "authenticated" from
// "authenticated" under the pid, and no "presence-change".
TEST(Sightings, ChangeReportsSwitchedOnAfterAForgetOrARestoreTellWhatTheKeaMissedOnce) {
  BandforgeKea session{BANDFORGE_E2E_HOST, KAPI_REAL_LIBRARY};
  KeaClient& kea = session.kea;
  ASSERT_TRUE(session.start() && session.configure()) << session.failure();
  Json::Value on;
  on["onFoundChange"] = true;
  on["onPresenceChange"] = true;
  Json::Value off;
  off["onFoundChange"] = false;
  off["onPresenceChange"] = false;
  ASSERT_TRUE(session.succeed("notifications/set", on)) << session.failure();
  auto pid = session.provision();
  ASSERT_TRUE(pid) << session.failure();
  const auto reported = [&](const std::string& path, const std::string& after) {
    return kea.next([&](const Json::Value& m) { return m["path"] == path && m["event"]["after"] == after; });
  };
  ASSERT_TRUE(reported("notifications/report/found-change", "authenticated")) << kea.transcript();
  ASSERT_TRUE(session.waitUntilPresent(*pid)) << session.failure();
  const auto present = session.succeed("info/get");
  ASSERT_TRUE(present) << session.failure();
  const std::string tid = std::to_string(BandforgeKea::bandOf(*present, *pid)["tid"].asInt());
  const auto stored = kea.latestProvisions();
  ASSERT_TRUE(stored) << kea.transcript();
  const Json::Value record = (*stored)["provisions"][*pid];
  const auto update = [&](const std::string& which, const Json::Value& value) {
    Json::Value request;
    request["provisions"][which] = value;
    return session.succeed("provision-management/run", request).has_value();
  };
  // The band heard as holding no provision of the KEA: its record at `tid` found "anonymous".
  const auto anonymous = [&] {
    return session.infoUntil(
        [&](const Json::Value& info) {
          for (const auto& band : info["keloband"])
            if (std::to_string(band["tid"].asInt()) == tid && band["found"] == "anonymous") return true;
          return false;
        },
        "the band anonymous");
  };
  // Switched on: what it tells comes before the set's reply (the switch is taken in the order of the
  // reports), and is read by the reply to a request put after it.
  const auto switchedOn = [&] {
    return session.succeed("notifications/set", on) && session.succeed("info/get");
  };

  {
    SCOPED_TRACE("forgotten and restored while off");
    ASSERT_TRUE(session.succeed("notifications/set", off)) << session.failure();
    const std::size_t mark = kea.received().size();
    ASSERT_TRUE(update(*pid, false)) << session.failure();
    ASSERT_TRUE(anonymous()) << session.failure();
    ASSERT_TRUE(update(*pid, record)) << session.failure();
    ASSERT_TRUE(session.waitUntilPresent(*pid)) << session.failure();
    ASSERT_TRUE(switchedOn()) << kea.transcript();
    const std::string restored = "found-change " + tid + " " + *pid + " authenticated>authenticated";
    EXPECT_EQ(changesSince(kea, mark), std::vector<std::string>{restored});
  }
  {
    SCOPED_TRACE("forgotten while off");
    ASSERT_TRUE(session.succeed("notifications/set", off)) << session.failure();
    const std::size_t mark = kea.received().size();
    ASSERT_TRUE(update(*pid, false)) << session.failure();
    ASSERT_TRUE(anonymous()) << session.failure();
    const std::string forgotten = "found-change " + tid + " - authenticated>anonymous";
    ASSERT_TRUE(switchedOn()) << kea.transcript();
    EXPECT_EQ(changesSince(kea, mark), std::vector<std::string>{forgotten});
  }
  {
    SCOPED_TRACE("provisioned again while off");
    ASSERT_TRUE(session.succeed("notifications/set", off)) << session.failure();
    const std::size_t mark = kea.received().size();
    pid = session.provision();
    ASSERT_TRUE(pid) << session.failure();
    ASSERT_TRUE(session.waitUntilPresent(*pid)) << session.failure();
    const std::string provisioned = "found-change " + tid + " " + *pid + " anonymous>authenticated";
    ASSERT_TRUE(switchedOn()) << kea.transcript();
    EXPECT_EQ(changesSince(kea, mark), std::vector<std::string>{provisioned});
  }
}

// The KEA forgets pids whose band is not found: one whose band is not heard since configure, and a
// record without its provision record. No change report comes of them: a record without a band
// names no "tid" the KEA could know it by (never -1).
TEST(Sightings, AForgetOfAPidWhoseBandIsNotFoundSendsNoChangeReport) {
  BandforgeKea session{BANDFORGE_E2E_HOST, KAPI_REAL_LIBRARY};
  KeaClient& kea = session.kea;
  ASSERT_TRUE(session.start(0)) << session.failure();
  const std::string unheard = "0123456789abcdef0123456789abcdef";
  const std::string bare = "00112233445566778899aabbccddeeff";
  Json::Value document;
  document["provisions"][unheard]["pid"] = unheard;
  document["provisions"][unheard]["provision"] = unheard + std::string(96, '5');
  document["provisions"][unheard]["provisioned"] = true;
  document["provisions"][bare]["pid"] = bare;
  document["provisions"][bare]["provisioned"] = true;
  ASSERT_TRUE(session.configure(Json::FastWriter().write(document))) << session.failure();
  Json::Value on;
  on["onFoundChange"] = true;
  on["onPresenceChange"] = true;
  on["onProximityEstimateChange"] = true;
  ASSERT_TRUE(session.succeed("notifications/set", on)) << session.failure();
  const std::size_t mark = kea.received().size();
  Json::Value forget;
  forget["provisions"][unheard] = false;
  forget["provisions"][bare] = false;
  ASSERT_TRUE(session.succeed("provision-management/run", forget)) << session.failure();
  // The document without either.
  const auto forgotten = kea.next(
      [&](const Json::Value& m) {
        const Json::Value& held = m["response"]["provisions"]["provisions"];
        return m["path"] == "provisions/changed" && !held.isMember(unheard) && !held.isMember(bare);
      },
      KeaClient::kWait, mark);
  ASSERT_TRUE(forgotten) << kea.transcript();
  // A forget's reports are made before its reply. A set taken after it, in the order of the reports,
  // replies after every report made before it; the reply to a request put after that one follows them.
  ASSERT_TRUE(session.succeed("notifications/set", on)) << session.failure();
  ASSERT_TRUE(session.succeed("info/get")) << session.failure();
  EXPECT_EQ(changesSince(kea, mark), std::vector<std::string>{}) << kea.transcript();
}

// The KEA's time of day steps forward and back, by a minute and by an hour, while its band is heard
// (the library's reading of it, the communication library's included): no report says the band went
// or came, and it stays usable. While the library's time of day is an hour off the band's, it cannot
// check the band's tags: every find is weak, and the band, unclasped and clasped again, is found
// "identified" first, then "authenticated" once the library has validated it over a connection.
TEST(Sightings, AStepOfTheWallClockChangesNoReportOfABandInRange) {
  BandforgeKea session{BANDFORGE_E2E_HOST, KAPI_REAL_LIBRARY};
  KeaClient& kea = session.kea;
  const auto stepWall = kea.seam<void (*)(long long)>("kapiTestStepWallClock");
  ASSERT_TRUE(stepWall) << "the test build's clock seam";
  ASSERT_TRUE(session.start() && session.configure()) << session.failure();
  Json::Value on;
  on["onFound"] = true;
  on["onFoundChange"] = true;
  on["onPresenceChange"] = true;
  ASSERT_TRUE(session.succeed("notifications/set", on)) << session.failure();
  const auto pid = session.provision();
  ASSERT_TRUE(pid) << session.failure();
  // The last report of the band's provisioning, in before the clock moves (the band was present
  // all along).
  ASSERT_TRUE(kea.next([&](const Json::Value& m) {
    return m["path"] == "notifications/report/found-change" && m["event"]["pid"] == *pid &&
           m["event"]["after"] == "authenticated";
  })) << kea.transcript();
  ASSERT_TRUE(session.waitUntilPresent(*pid)) << session.failure();
  // The steps add up in the library, which later tests of this process load as it was left.
  long long offset = 0;
  struct Undo {
    void (*stepWall)(long long);
    long long& offset;
    ~Undo() { stepWall(-offset); }
  } undo{stepWall, offset};

  const auto reportsOf = [&](std::size_t from, const char* path) {
    std::vector<Json::Value> found;
    const auto all = kea.received();
    for (std::size_t i = from; i < all.size(); ++i)
      if (all[i]["path"] == path && all[i]["event"]["pid"] == *pid) found.push_back(all[i]);
    return found;
  };
  // The band's "found" reports from `from` on, once `n` of them are of the strength `strong` (any
  // when empty): the band heard that often since, its reports before the step passed.
  const auto heard = [&](std::size_t from, std::optional<bool> strong, int n) {
    int fits = 0;
    const auto nth = kea.next(
        [&](const Json::Value& m) {
          return m["path"] == "notifications/report/found" && m["event"]["pid"] == *pid &&
                 (!strong || m["event"]["strong"] == *strong) && ++fits == n;
        },
        KeaClient::kWait, from);
    if (!nth) return std::optional<std::vector<Json::Value>>();
    return std::optional<std::vector<Json::Value>>(reportsOf(from, "notifications/report/found"));
  };
  const auto runs = [&] {
    Json::Value request;
    request["pid"] = *pid;
    const auto reply = kea.ask("random/run", request);
    return reply && (*reply)["successful"] == true;
  };

  const std::size_t mark = kea.received().size();
  for (const long long step : {60'000LL, -60'000LL, 3'600'000LL, -3'600'000LL, -3'600'000LL, 3'600'000LL}) {
    SCOPED_TRACE(step);
    const std::size_t before = kea.received().size();
    stepWall(step);
    offset += step;
    // An hour off, the band's tags are not the library's minute's: weak finds, and only those from
    // the first on. A minute off, some finds may be weak; none off, strong ones again.
    const bool hourOff = offset == 3'600'000LL || offset == -3'600'000LL;
    const std::optional<bool> strong = hourOff       ? std::optional<bool>(false)
                                       : offset == 0 ? std::optional<bool>(true)
                                                     : std::nullopt;
    // Heard ten times since the step: the library's presence checks (four a second) have looked at
    // the band meanwhile.
    const auto found = heard(before, strong, 10);
    ASSERT_TRUE(found) << kea.transcript();
    if (hourOff) {
      const auto firstWeak = std::find_if(found->begin(), found->end(),
                                          [](const Json::Value& f) { return f["event"]["strong"] == false; });
      for (auto f = firstWeak; f != found->end(); ++f)
        EXPECT_EQ((*f)["event"]["strong"], false) << Json::FastWriter().write(*f);
    }
    EXPECT_TRUE(runs()) << kea.transcript();
    const auto info = session.succeed("info/get");
    ASSERT_TRUE(info) << session.failure();
    EXPECT_EQ(BandforgeKea::bandOf(*info, *pid)["found"], "authenticated");
    EXPECT_EQ(BandforgeKea::bandOf(*info, *pid)["present"], "yes");
  }
  for (const char* path : {"notifications/report/found-change", "notifications/report/presence-change"})
    for (const auto& change : reportsOf(mark, path)) ADD_FAILURE() << Json::FastWriter().write(change);

  // An hour off, the band unclasped and clasped again: "identified", then "authenticated".
  stepWall(3'600'000LL);
  offset += 3'600'000LL;
  ASSERT_TRUE(heard(kea.received().size(), false, 1)) << kea.transcript();
  const auto foundChangeTo = [&](const char* after) {
    return kea.next([&](const Json::Value& m) {
      return m["path"] == "notifications/report/found-change" && m["event"]["pid"] == *pid &&
             m["event"]["after"] == after;
    });
  };
  session.emulator.send(std::string("unclasp ") + BandforgeKea::kBand);
  ASSERT_TRUE(foundChangeTo("unclasped")) << kea.transcript();
  const std::size_t clasped = kea.received().size();
  session.emulator.send(std::string("clasp ") + BandforgeKea::kBand);
  ASSERT_TRUE(foundChangeTo("authenticated")) << kea.transcript();
  std::vector<std::string> words;
  for (const auto& change : reportsOf(clasped, "notifications/report/found-change"))
    words.push_back(change["event"]["after"].asString());
  EXPECT_EQ(words, (std::vector<std::string>{"identified", "authenticated"})) << kea.transcript();
  EXPECT_TRUE(runs()) << kea.transcript();
}

}  // namespace
