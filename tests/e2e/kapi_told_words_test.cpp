// What a KEA was told of its bands, where it meets it, through the real library's test build against
// Bandforge: a KEA knows a band by its tid and the pid its found word named; each change report at a
// tid runs from what the KEA holds there, whichever pid the library holds the band under now. A pid
// that becomes usable at a tid (restored, the other pid of a band holding two, a loss that changes the
// pid in use or the band at the tid) is told so when the found reports go on, as it is with them on;
// a band back at another tid after a loss leaves its old tid; a successful revocation ends what the
// KEA holds under the pid as a forget does, at the band's tid or at none; random switches around
// forgets, restores, unclasps, clasps and losses that renumber. Every change report is checked against
// the KEA's last word at its tid as it comes (support/kea_words.h), and what the KEA holds at every
// tid against "info/get" once the bands settle.
#include <gtest/gtest.h>
#include <json/value.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "support/bandforge_kea.h"
#include "support/dropping_bridge.h"
#include "support/kea_words.h"

namespace {

using e2e::BandforgeKea;
using e2e::KeaClient;
using e2e::KeaWords;

const std::set<std::string> kAllKinds = {KeaWords::kFound, KeaWords::kPresence, KeaWords::kProximity};

// "notifications/set" with the three change reports: those in `on` on, the others off.
bool switchReports(BandforgeKea& session, const std::set<std::string>& on) {
  Json::Value request;
  request["onFoundChange"] = on.count(KeaWords::kFound) != 0;
  request["onPresenceChange"] = on.count(KeaWords::kPresence) != 0;
  request["onProximityEstimateChange"] = on.count(KeaWords::kProximity) != 0;
  return session.succeed("notifications/set", request).has_value();
}

// The bridge drops the library; true once the library has reported the loss and is attached again.
bool loseTheBridge(BandforgeKea& session) {
  const std::size_t mark = session.kea.received().size();
  return session.dropClients() &&
         session.kea.next(
             [](const Json::Value& m) {
               return m["path"] == "notifications/report/general-error" && m["event"]["err"] == "hubDaemonMissing";
             },
             KeaClient::kWait, mark) &&
         session.attachedAgain();
}

bool updateProvisions(BandforgeKea& session, const std::string& pid, const Json::Value& value) {
  Json::Value request;
  request["provisions"][pid] = value;
  return session.succeed("provision-management/run", request).has_value();
}

// The KEA forgets `pid`: once answered, what it holds follows. Or restores it from its record.
bool forget(BandforgeKea& session, KeaWords& words, const std::string& pid) {
  if (!updateProvisions(session, pid, false)) return false;
  words.forgot(pid);
  return true;
}
bool restore(BandforgeKea& session, const std::string& pid, const Json::Value& record) {
  return updateProvisions(session, pid, record);
}

// Unclasps `band`: when it did so (its window's log says it), or nothing.
std::optional<std::chrono::steady_clock::time_point> unclasp(BandforgeKea& session, const std::string& band) {
  session.emulator.send("unclasp " + band);
  if (!session.emulator.expect("log " + band + ": deauthenticated - band unclasped")) return std::nullopt;
  return std::chrono::steady_clock::now();
}

// An unclasped band stops advertising 5 to 7 s after its unclasp (Bandforge's fade, on its clock of
// whole seconds); a loss of the bridge then numbers the bands heard without it. Waits until the bands
// unclasped at `since` are past their fade and every band "info/get" lists as unclasped has gone
// unheard for a second.
bool unclaspedBandsSilent(BandforgeKea& session,
                          const std::vector<std::chrono::steady_clock::time_point>& since) {
  const auto faded = [&since] {
    for (const auto at : since)
      if (std::chrono::steady_clock::now() < at + std::chrono::seconds(5)) return false;
    return true;
  };
  return session
      .infoUntil(
          [&](const Json::Value& info) {
            if (!faded()) return false;
            for (const auto& band : info["keloband"])
              if (band["found"] == "unclasped" && band["sinceLastContact"].asDouble() < 1.0) return false;
            return true;
          },
          "the unclasped bands silent")
      .has_value();
}

// The pid of the band "info/get" lists at a tid, found "authenticated", among `pids`.
std::optional<std::string> pidAtItsTid(BandforgeKea& session, const std::vector<std::string>& pids) {
  const auto info = session.infoUntil(
      [&](const Json::Value& i) {
        for (const auto& band : i["keloband"])
          for (const auto& pid : pids)
            if (band["provisioned"]["pid"] == pid && band["tid"].asInt() >= 0 && band["found"] == "authenticated")
              return true;
        return false;
      },
      "a pid of the band at its tid");
  if (!info) return std::nullopt;
  for (const auto& band : (*info)["keloband"])
    for (const auto& pid : pids)
      if (band["provisioned"]["pid"] == pid && band["found"] == "authenticated") return pid;
  return std::nullopt;
}

// The emulator's first band made to hold two pids of the KEA: one provisioned and forgotten, then the
// band provisioned again and present under the second. Both records in `records`, both pids the band's
// in `words`; the first stays forgotten. The two pids, the first first.
std::optional<std::pair<std::string, std::string>> twoPidsOnTheBand(
    BandforgeKea& session, KeaWords& words, std::map<std::string, Json::Value>& records) {
  const auto first = session.provision();
  if (!first) return std::nullopt;
  records[*first] = (*session.kea.latestProvisions())["provisions"][*first];
  if (!forget(session, words, *first)) return std::nullopt;
  const auto second = session.provision();
  if (!second || !session.waitUntilPresent(*second)) return std::nullopt;
  records[*second] = (*session.kea.latestProvisions())["provisions"][*second];
  words.holds(BandforgeKea::kBand, *first);
  words.holds(BandforgeKea::kBand, *second);
  return std::pair{*first, *second};
}

// A band holds two pids of the KEA, one in use at its tid and the other restored beside it. With one
// kind of change report off, the bridge goes; after the loss one pid takes the band's tid; the kind goes
// on (what the KEA holds at the tid is then the band's, the pid in use included) and the KEA forgets
// that pid: the other takes the tid, and the KEA hears, for the kind, the band go and come back under
// it ("found-change" to "authenticated", "presence-change" to "yes"), from the words it was last told
// at the tid; "proximity-estimate-change" tells nothing (the estimate stays).
TEST(ToldWords, TheOtherPidOfABandTakingItsTidIsReportedFromTheKeasWordsThere) {
  BandforgeKea session{BANDFORGE_E2E_HOST, KAPI_REAL_LIBRARY};
  ASSERT_TRUE(session.start() && session.configure()) << session.failure();
  KeaWords words(session);
  std::map<std::string, Json::Value> records;
  const auto pids = twoPidsOnTheBand(session, words, records);
  ASSERT_TRUE(pids) << session.failure();
  const std::string& first = pids->first;
  const std::string& second = pids->second;
  std::string forgotten = first;

  for (const char* kind : {KeaWords::kFound, KeaWords::kPresence, KeaWords::kProximity}) {
    SCOPED_TRACE(kind);
    // Two pids again: the one forgotten last restored beside the one in use.
    ASSERT_TRUE(restore(session, forgotten, records[forgotten])) << session.failure();
    ASSERT_TRUE(switchReports(session, {kind})) << session.failure();
    ASSERT_EQ(words.settled({kind}, {kind}), "");
    ASSERT_TRUE(switchReports(session, {})) << session.failure();
    ASSERT_TRUE(loseTheBridge(session)) << session.failure();
    const auto inUse = pidAtItsTid(session, {first, second});
    ASSERT_TRUE(inUse) << session.failure();
    const std::string other = *inUse == first ? second : first;
    ASSERT_TRUE(switchReports(session, {kind})) << session.failure();
    ASSERT_EQ(words.settled({kind}, {kind}), "");
    ASSERT_TRUE(forget(session, words, *inUse)) << session.failure();
    forgotten = *inUse;
    const auto present = session.waitUntilPresent(other);
    ASSERT_TRUE(present) << session.failure();
    EXPECT_EQ(words.settled({kind}), "");
    const int tid = (*present)["tid"].asInt();
    if (std::string(kind) == KeaWords::kFound) {
      EXPECT_EQ(words.word(kind, tid), "authenticated");
      EXPECT_EQ(words.pid(tid), other);
    }
    if (std::string(kind) == KeaWords::kPresence) {
      EXPECT_EQ(words.word(kind, tid), "yes");
    }
    EXPECT_EQ(words.read(), "");
    ASSERT_TRUE(switchReports(session, {})) << session.failure();
  }
}

// A band the KEA knows only by its tid (it holds no provision of the KEA) comes back at its tid after
// the bridge's loss: with the reports on through the loss the KEA hears it go and come back from the
// words it was told ("unclasped" to "anonymous", no second "notReady" to "sphere4"); with them off
// through the loss and on once it is back as the KEA last knew it, nothing.
TEST(ToldWords, ABandKnownOnlyByItsTidGoesOnFromTheKeasWordsAcrossALoss) {
  BandforgeKea session{BANDFORGE_E2E_HOST, KAPI_REAL_LIBRARY};
  ASSERT_TRUE(session.start() && session.configure()) << session.failure();
  KeaWords words(session);
  ASSERT_TRUE(switchReports(session, kAllKinds)) << session.failure();
  const auto anonymous = [&] {
    return session.infoUntil(
        [](const Json::Value& info) {
          return info["keloband"].size() == 1 && info["keloband"][0]["found"] == "anonymous" &&
                 info["keloband"][0]["present"] == "yes";
        },
        "the band anonymous and present");
  };
  ASSERT_TRUE(anonymous()) << session.failure();
  ASSERT_EQ(words.settled(kAllKinds), "");
  const int tid = (*session.succeed("info/get"))["keloband"][0]["tid"].asInt();

  {
    SCOPED_TRACE("on through the loss");
    const int found = words.reports(KeaWords::kFound);
    const int proximity = words.reports(KeaWords::kProximity);
    ASSERT_TRUE(loseTheBridge(session)) << session.failure();
    ASSERT_TRUE(anonymous()) << session.failure();
    EXPECT_EQ(words.settled(kAllKinds), "");
    EXPECT_EQ(words.read(), "");
    // Gone and back; nothing of the estimate, which stays.
    EXPECT_GE(words.reports(KeaWords::kFound) - found, 2);
    EXPECT_EQ(words.reports(KeaWords::kProximity), proximity);
    EXPECT_EQ(words.word(KeaWords::kFound, tid), "anonymous");
  }
  {
    SCOPED_TRACE("off through the loss, on once the band is back");
    ASSERT_TRUE(switchReports(session, {})) << session.failure();
    ASSERT_TRUE(loseTheBridge(session)) << session.failure();
    ASSERT_TRUE(anonymous()) << session.failure();
    const int before = words.reports();
    ASSERT_TRUE(switchReports(session, kAllKinds)) << session.failure();
    EXPECT_EQ(words.settled(kAllKinds, kAllKinds), "");
    EXPECT_EQ(words.read(), "");
    EXPECT_EQ(words.reports(), before);
  }
}

// The KEA forgets its band's pid and restores it, with the reports on throughout, or off through both
// and on once the pid is usable again. On, the restored pid goes on at the band's tid from the words
// the KEA has there ("found-change" from "anonymous" to "authenticated", no second "presence-change"
// to "yes"). Off, the KEA's last words there are the band's, but under the pid it forgot: switched on,
// the found report tells the pid usable again ("authenticated" to "authenticated" under the pid), and
// nothing else.
TEST(ToldWords, ARestoredPidGoesOnFromTheKeasWordsAtItsBandsTid) {
  BandforgeKea session{BANDFORGE_E2E_HOST, KAPI_REAL_LIBRARY};
  KeaClient& kea = session.kea;
  ASSERT_TRUE(session.start() && session.configure()) << session.failure();
  KeaWords words(session);
  ASSERT_TRUE(switchReports(session, kAllKinds)) << session.failure();
  const auto pid = session.provision();
  ASSERT_TRUE(pid && session.waitUntilPresent(*pid)) << session.failure();
  const Json::Value record = (*kea.latestProvisions())["provisions"][*pid];
  ASSERT_EQ(words.settled(kAllKinds), "");
  for (const bool on : {true, false}) {
    SCOPED_TRACE(on ? "on throughout" : "off through the forget and the restore");
    if (!on) {
      ASSERT_TRUE(switchReports(session, {})) << session.failure();
    }
    ASSERT_TRUE(forget(session, words, *pid)) << session.failure();
    ASSERT_TRUE(session.infoUntil(
        [](const Json::Value& info) {
          return info["keloband"].size() == 1 && info["keloband"][0]["found"] == "anonymous";
        },
        "the band anonymous"))
        << session.failure();
    if (on) {
      ASSERT_EQ(words.settled(kAllKinds), "");
    }
    const int before = words.reports();
    const int found = words.reports(KeaWords::kFound);
    const int presence = words.reports(KeaWords::kPresence);
    ASSERT_TRUE(restore(session, *pid, record)) << session.failure();
    const auto present = session.waitUntilPresent(*pid);
    ASSERT_TRUE(present) << session.failure();
    if (!on) {
      ASSERT_TRUE(switchReports(session, kAllKinds)) << session.failure();
    }
    EXPECT_EQ(words.settled(kAllKinds, on ? std::set<std::string>{} : kAllKinds), "");
    EXPECT_EQ(words.read(), "");
    const int tid = (*present)["tid"].asInt();
    EXPECT_EQ(words.word(KeaWords::kFound, tid), "authenticated");
    EXPECT_EQ(words.pid(tid), *pid);
    // On: "found-change" from "anonymous" to "authenticated" (by way of "identified" when its first
    // find is weak), no "presence-change"; off: the one "found-change" of the pid.
    if (on) {
      EXPECT_GE(words.reports() - before, 1);
    } else {
      EXPECT_EQ(words.reports(), before + 1);
      EXPECT_EQ(words.reports(KeaWords::kFound), found + 1);
    }
    EXPECT_EQ(words.reports(KeaWords::kPresence), presence);
  }
}

// A band holds two pids of the KEA. The bridge goes and the band comes back under the pid it is heard
// under first; then the KEA forgets the pid in use and the other takes the band's tid (the forgotten one
// restored beside it again). After each, with the reports on all along or off through the change and
// on after it, what the KEA holds at the tid is "info/get"'s: "authenticated" under the pid in use.
// The second round's loss changes the pid in use whichever pid the band is heard under first (the
// first round's forget left the band under the other); off, the swap is then told as one
// "found-change" from "authenticated" to "authenticated" under the new pid, as the forget's is.
TEST(ToldWords, ThePidInUseOfABandHoldingTwoIsToldWhenItChanges) {
  BandforgeKea session{BANDFORGE_E2E_HOST, KAPI_REAL_LIBRARY};
  ASSERT_TRUE(session.start() && session.configure()) << session.failure();
  KeaWords words(session);
  std::map<std::string, Json::Value> records;
  const auto two = twoPidsOnTheBand(session, words, records);
  ASSERT_TRUE(two) << session.failure();
  const std::string& first = two->first;
  const std::string& second = two->second;
  ASSERT_TRUE(restore(session, first, records[first])) << session.failure();
  const std::vector<std::string> pids = {first, second};

  for (const bool on : {true, false}) {
    SCOPED_TRACE(on ? "on all along" : "off through each change, on after it");
    ASSERT_TRUE(switchReports(session, kAllKinds)) << session.failure();
    ASSERT_EQ(words.settled(kAllKinds, kAllKinds), "");
    const auto before = pidAtItsTid(session, pids);
    ASSERT_TRUE(before) << session.failure();
    // One change: the reports off through it when `on` is false; the found reports it brings, and
    // the pid in use after it.
    const auto change = [&](const std::function<bool()>& make) -> std::optional<std::pair<int, std::string>> {
      if (!on && !switchReports(session, {})) return std::nullopt;
      if (!make()) return std::nullopt;
      const auto inUse = pidAtItsTid(session, pids);
      if (!inUse) return std::nullopt;
      const int found = words.reports(KeaWords::kFound);
      if (!on && !switchReports(session, kAllKinds)) return std::nullopt;
      EXPECT_EQ(words.settled(kAllKinds, on ? std::set<std::string>{} : kAllKinds), "");
      EXPECT_EQ(words.read(), "");
      return std::pair{words.reports(KeaWords::kFound) - found, *inUse};
    };
    const auto lost = change([&] { return loseTheBridge(session); });
    ASSERT_TRUE(lost) << session.failure();
    const std::string afterLoss = lost->second;
    if (!on) {
      EXPECT_EQ(lost->first, afterLoss != *before ? 1 : 0);
    }
    const std::string other = afterLoss == first ? second : first;
    const auto forgotten =
        change([&] { return forget(session, words, afterLoss) && session.waitUntilPresent(other); });
    ASSERT_TRUE(forgotten) << session.failure();
    EXPECT_EQ(forgotten->second, other);
    if (!on) {
      EXPECT_EQ(forgotten->first, 1);
    }
    ASSERT_TRUE(restore(session, afterLoss, records[afterLoss])) << session.failure();
    // The second round's loss is heard under `afterLoss` again, the pid not in use now.
  }
}

// Three bands: two hold a pid of the KEA each, the third none. A loss with one band unclasped and
// silent numbers the others anew, and the band clasped again takes the tid left over. Round one, with
// the reports off through the loss and on once the others are back: a pid landing on a tid the KEA
// last heard "authenticated" under another pid is told there ("authenticated" to "authenticated"
// under its pid), the tid left with no band its first words. Round two, with the reports on all along:
// a band back at another tid leaves its old tid, which no band took ("undetected", no pid), so the
// KEA lists no band at two tids. Each ends with what the KEA holds at every tid as "info/get" says.
TEST(ToldWords, BandsBackAtOtherTidsAfterALossAreToldWhereTheyAre) {
  BandforgeKea session{BANDFORGE_E2E_HOST, KAPI_REAL_LIBRARY};
  ASSERT_TRUE(session.start(3) && session.configure()) << session.failure();
  KeaWords words(session);
  std::map<std::string, std::string> pidOf;
  for (const char* band : {"kelo_band0", "kelo_band1"}) {
    const auto pid = session.provision(band);
    ASSERT_TRUE(pid && session.waitUntilPresent(*pid)) << session.failure();
    pidOf[band] = *pid;
    words.holds(band, *pid);
  }
  ASSERT_TRUE(switchReports(session, kAllKinds)) << session.failure();
  ASSERT_EQ(words.settled(kAllKinds, kAllKinds), "");
  const auto listed = [&](const std::string& band) {
    return session.infoUntil(
        [&](const Json::Value& info) {
          if (info["keloband"].size() != 2) return false;
          for (const auto& [name, pid] : pidOf)
            if (name != band && !BandforgeKea::bandOf(info, pid).isObject()) return false;
          for (const auto& record : info["keloband"])
            if (record["present"] != "yes" ||
                (record["found"] != "authenticated" && record["found"] != "anonymous"))
              return false;
          return true;
        },
        "every band but " + band + " back");
  };
  for (const bool on : {false, true}) {
    SCOPED_TRACE(on ? "on all along" : "off through the loss, on after it");
    // The band at tid 0 is kept out of the loss.
    const auto info = session.succeed("info/get");
    ASSERT_TRUE(info) << session.failure();
    std::string out;
    for (const auto& [name, pid] : pidOf)
      if (BandforgeKea::bandOf(*info, pid)["tid"] == 0) out = name;
    ASSERT_FALSE(out.empty()) << "no band of a pid at tid 0: " << Json::FastWriter().write(*info);
    if (!on) {
      ASSERT_TRUE(switchReports(session, {})) << session.failure();
    }
    const auto unclasped = unclasp(session, out);
    ASSERT_TRUE(unclasped && unclaspedBandsSilent(session, {*unclasped})) << session.failure();
    ASSERT_TRUE(loseTheBridge(session)) << session.failure();
    const auto back = listed(out);
    ASSERT_TRUE(back) << session.failure();
    if (!on) {
      ASSERT_TRUE(switchReports(session, kAllKinds)) << session.failure();
    }
    EXPECT_EQ(words.settled(kAllKinds, on ? std::set<std::string>{} : kAllKinds), "")
        << "back: " << Json::FastWriter().write(*back);
    session.emulator.send("clasp " + out);
    ASSERT_TRUE(session.waitUntilPresent(pidOf[out])) << session.failure();
    EXPECT_EQ(words.settled(kAllKinds), "");
    EXPECT_EQ(words.read(), "");
  }
}

// Two bands: kelo_band0 holds two pids of the KEA, kelo_band1 one; the reports on all along. A proxy in
// front of Bandforge cuts the bridge (it closes the library's connection and turns its attempts away)
// with the band at tid 0 unclasped and silent, so that the other band, heard first once the proxy
// serves again, comes back at tid 0. While no band is heard the KEA forgets the pid that band uses
// (kelo_band0, back under its other pid), or forgets its one pid and restores it (kelo_band1): its old
// tid, which no band took, is told its first words under no pid all the same, and what the KEA holds at
// every tid is what "info/get" says. The silent band, clasped again, takes that tid for the next round.
TEST(ToldWords, ABandBackAtAnotherTidLeavesItsOldOneWhateverItsPidsWentThroughMeanwhile) {
  BandforgeKea session{BANDFORGE_E2E_HOST, KAPI_REAL_LIBRARY};
  KeaClient& kea = session.kea;
  ASSERT_TRUE(session.start(2)) << session.failure();
  e2e::DroppingBridge bridge(session.port, 0, std::chrono::milliseconds(0));
  ASSERT_GT(bridge.port(), 0);
  KeaClient::Settings settings = session.settings();
  settings.port = bridge.port();
  ASSERT_EQ(kea.configure(settings), KeaClient::configureOkay) << session.transcripts();
  KeaWords words(session);
  std::map<std::string, Json::Value> records;
  const auto two = twoPidsOnTheBand(session, words, records);
  ASSERT_TRUE(two) << session.failure();
  const std::size_t restored = kea.received().size();
  ASSERT_TRUE(restore(session, two->first, records[two->first])) << session.failure();
  // Found beside the pid in use: the library knows the two pids one band (its document says so).
  ASSERT_TRUE(kea.next(
      [&](const Json::Value& m) {
        for (const auto& known : m["response"]["provisions"]["provisions"][two->second]["knownProvisions"])
          if (m["path"] == "provisions/changed" && known == two->first) return true;
        return false;
      },
      KeaClient::kWait, restored))
      << kea.transcript();
  const auto one = session.provision("kelo_band1");
  ASSERT_TRUE(one && session.waitUntilPresent(*one)) << session.failure();
  records[*one] = (*kea.latestProvisions())["provisions"][*one];
  words.holds("kelo_band1", *one);
  const std::map<std::string, std::vector<std::string>> pidsOf = {{"kelo_band0", {two->first, two->second}},
                                                                  {"kelo_band1", {*one}}};
  ASSERT_TRUE(switchReports(session, kAllKinds)) << session.failure();
  ASSERT_EQ(words.settled(kAllKinds, kAllKinds), "");
  const auto attemptTurnedAway = [](const Json::Value& m) {
    return m["path"] == "notifications/report/general-error" &&
           m["event"]["err"] == "An attempted restart of KAPI has failed, will try again";
  };

  for (int round = 0; round < 2; ++round) {
    // The band at tid 0 stays silent through the cut; the other moves there.
    const auto info = session.succeed("info/get");
    ASSERT_TRUE(info) << session.failure();
    std::string moving;
    std::string silent;
    for (const auto& [band, pids] : pidsOf)
      for (const auto& pid : pids)
        if (const Json::Value record = BandforgeKea::bandOf(*info, pid); record.isObject())
          (record["tid"] == 0 ? silent : moving) = band;
    ASSERT_FALSE(moving.empty() || silent.empty()) << "tids: " << Json::FastWriter().write(*info);
    SCOPED_TRACE(moving + " moves");
    const auto inUse = pidAtItsTid(session, pidsOf.at(moving));
    ASSERT_TRUE(inUse) << session.failure();
    const auto unclasped = unclasp(session, silent);
    ASSERT_TRUE(unclasped && unclaspedBandsSilent(session, {*unclasped})) << session.failure();
    const std::size_t mark = kea.received().size();
    bridge.restartFor(std::chrono::minutes(10));
    // An attempt turned away: the library holds no band at a tid until the proxy serves again.
    ASSERT_TRUE(kea.next(attemptTurnedAway, KeaClient::kWait, mark)) << kea.transcript();
    std::string back = *inUse;  // the pid the band comes back under
    if (pidsOf.at(moving).size() == 2) {
      ASSERT_TRUE(forget(session, words, *inUse)) << session.failure();
      back = *inUse == two->first ? two->second : two->first;
    } else {
      ASSERT_TRUE(forget(session, words, *inUse) && restore(session, *inUse, records[*inUse]))
          << session.failure();
    }
    bridge.serveAgain();
    const auto present = session.waitUntilPresent(back);
    ASSERT_TRUE(present) << session.failure();
    EXPECT_EQ((*present)["tid"], 0);
    EXPECT_EQ(words.settled(kAllKinds, kAllKinds), "");
    EXPECT_EQ(words.read(), "");
    session.emulator.send("clasp " + silent);
    ASSERT_TRUE(pidAtItsTid(session, pidsOf.at(silent))) << session.failure();
    EXPECT_EQ(words.settled(kAllKinds), "");
    EXPECT_EQ(words.read(), "");
  }
}

// A successful "revoke/run" ends what the KEA holds under the pid as its forget does: the KEA drops the
// pid on the reply. Rows: the band confirms the revocation at its tid; the band, known to lack the
// provision ("anonymous" under the pid), settles it without a request at its tid, or at none (a proxy
// cuts the bridge while the library forgets the pid, held at the seam, and serves again after the
// reply). With the reports on all along, or off from before the revocation and on once the band, which
// holds no pid of the KEA now, is heard again at its tid, every report runs from what the KEA holds and
// what it holds at the tid is what "info/get" says: "anonymous", no pid. (Off, a band last told
// "anonymous" under the pid would be told "anonymous" again by a library that kept the pid there.)
TEST(ToldWords, ASuccessfulRevocationEndsWhatTheKeaHoldsUnderThePidAsAForgetDoes) {
  constexpr int kHeldMs = 45000;  // for the library's forget to reach its seam
  const std::string notHeld = "The Kelo Band no longer holds this provision: put revoke/run to remove the pid";
  BandforgeKea session{BANDFORGE_E2E_HOST, KAPI_REAL_LIBRARY};
  KeaClient& kea = session.kea;
  ASSERT_TRUE(session.start()) << session.failure();
  e2e::DroppingBridge bridge(session.port, 0, std::chrono::milliseconds(0));
  ASSERT_GT(bridge.port(), 0);
  KeaClient::Settings settings = session.settings();
  settings.port = bridge.port();
  ASSERT_EQ(kea.configure(settings), KeaClient::configureOkay) << session.transcripts();
  const auto holdForget = kea.seam<void (*)()>("kapiTestHoldNextForget");
  const auto forgetHeld = kea.seam<int (*)(int)>("kapiTestForgetHeld");
  const auto releaseForget = kea.seam<void (*)()>("kapiTestReleaseForget");
  ASSERT_TRUE(holdForget && forgetHeld && releaseForget);
  KeaWords words(session);
  ASSERT_TRUE(switchReports(session, kAllKinds)) << session.failure();

  const struct {
    const char* label;
    bool lacking;  // the band dropped the provision unheard; else it confirms the revocation
    bool lost;     // the library holds no tid for the band as it forgets the pid
  } rows[] = {
      {"confirmed at the band's tid", false, false},
      {"lacking, at the band's tid", true, false},
      {"lacking, at no tid after a loss", true, true},
  };
  for (const auto& row : rows) {
    for (const bool on : {true, false}) {
      SCOPED_TRACE(std::string(row.label) + (on ? ", on all along" : ", off through the revocation"));
      const auto pid = session.provision();
      ASSERT_TRUE(pid) << session.failure();
      words.holds(BandforgeKea::kBand, *pid);
      const auto present = session.waitUntilPresent(*pid);
      ASSERT_TRUE(present) << session.failure();
      const Json::Value tid = (*present)["tid"];
      Json::Value request;
      request["pid"] = *pid;
      if (row.lacking) {
        ASSERT_TRUE(session.dropProvisionUnheard()) << session.failure();
        const auto refused = kea.ask("random/run", request);
        ASSERT_TRUE(refused) << kea.transcript();
        ASSERT_NE(Json::FastWriter().write((*refused)["errors"]).find(notHeld), std::string::npos)
            << Json::FastWriter().write(*refused);
      }
      ASSERT_TRUE(session.infoUntil(
          [&](const Json::Value& info) {
            return BandforgeKea::bandOf(info, *pid)["found"] == (row.lacking ? "anonymous" : "authenticated");
          },
          "the band under its pid"))
          << session.failure();
      ASSERT_EQ(words.settled(kAllKinds), "");
      ASSERT_EQ(words.pid(tid.asInt()), *pid);
      if (!on) {
        ASSERT_TRUE(switchReports(session, {})) << session.failure();
      }

      std::optional<Json::Value> revoked;
      if (row.lost) {
        holdForget();
        const auto exchange = kea.send("revoke/run", request);
        const bool held = exchange && forgetHeld(kHeldMs) == 1;
        if (held) bridge.restartFor(std::chrono::minutes(10));
        // The library holds no band at a tid until the proxy serves again.
        const bool noTid =
            held && session.infoUntil([](const Json::Value& info) { return info["keloband"].empty(); }, "no band")
                        .has_value();
        releaseForget();
        ASSERT_TRUE(held && noTid) << session.failure() << kea.transcript();
        revoked = kea.reply(*exchange);
      } else {
        revoked = kea.ask("revoke/run", request);
      }
      ASSERT_TRUE(revoked) << kea.transcript();
      ASSERT_EQ((*revoked)["successful"], true) << Json::FastWriter().write(*revoked);
      words.forgot(*pid);
      if (row.lost) bridge.serveAgain();

      // Under no pid: the band may be heard "anonymous" under the pid before the library lets go of it.
      const auto back = session.infoUntil(
          [](const Json::Value& info) {
            return info["keloband"].size() == 1 && info["keloband"][0]["found"] == "anonymous" &&
                   info["keloband"][0]["present"] == "yes" && info["keloband"][0]["isProvisioned"] == false;
          },
          "the band anonymous and present, under no pid");
      ASSERT_TRUE(back) << session.failure();
      ASSERT_EQ((*back)["keloband"][0]["tid"], tid);
      if (!on) {
        ASSERT_TRUE(switchReports(session, kAllKinds)) << session.failure();
      }
      // The library lets go of the band after the reply: "unclasped", and "anonymous" again once it is
      // heard, maybe after the band was listed so above. What the KEA holds follows it there.
      const auto until = std::chrono::steady_clock::now() + KeaClient::kWait;
      std::string differs;
      do {
        differs = words.settled(kAllKinds, on ? std::set<std::string>{} : kAllKinds);
      } while (differs.empty() && words.word(KeaWords::kFound, tid.asInt()) != "anonymous" &&
               std::chrono::steady_clock::now() < until);
      EXPECT_EQ(differs, "");
      EXPECT_EQ(words.read(), "");
      EXPECT_EQ(words.word(KeaWords::kFound, tid.asInt()), "anonymous");
      EXPECT_EQ(words.pid(tid.asInt()), "");
    }
  }
}

// Random steps with a fixed seed: the three change reports switched on and off, pids forgotten and
// restored (a band holding two, one, or none of the KEA's pids), bands unclasped and clasped, the
// bridge lost (once every unclasped band is silent, so that the bands heard are numbered anew). Every
// report runs from what the KEA holds at its tid; after each step what the KEA holds of the kinds on
// is what "info/get" says of every tid (the first words at a tid with no band, for the kinds the step
// switched on). KAPI_TOLD_WORDS_STEPS sets the number of steps (a short run by default),
// KAPI_TOLD_WORDS_SEED the seed.
TEST(ToldWords, RandomSwitchesAroundForgetsRestoresClaspsAndLossesMissNoWordAndRepeatNone) {
  const auto setting = [](const char* name, unsigned fallback) {
    const char* text = std::getenv(name);
    return text && *text ? static_cast<unsigned>(std::strtoul(text, nullptr, 10)) : fallback;
  };
  const unsigned steps = setting("KAPI_TOLD_WORDS_STEPS", 20);
  const unsigned seed = setting("KAPI_TOLD_WORDS_SEED", 85);
  std::mt19937 random(seed);
  const auto below = [&random](std::size_t n) { return static_cast<std::size_t>(random() % n); };

  BandforgeKea session{BANDFORGE_E2E_HOST, KAPI_REAL_LIBRARY};
  KeaClient& kea = session.kea;
  ASSERT_TRUE(session.start(3) && session.configure()) << session.failure();
  KeaWords words(session);
  // kelo_band0 holds two pids of the KEA, kelo_band1 one; kelo_band2 none (known by its tid only).
  std::map<std::string, Json::Value> records;
  std::set<std::string> held;
  std::set<std::string> forgotten;
  const auto provision = [&](const std::string& band) {
    const auto pid = session.provision(band);
    if (!pid) return false;
    records[*pid] = (*kea.latestProvisions())["provisions"][*pid];
    held.insert(*pid);
    words.holds(band, *pid);
    return true;
  };
  ASSERT_TRUE(provision("kelo_band0")) << session.failure();
  const std::string older = *held.begin();
  ASSERT_TRUE(forget(session, words, older)) << session.failure();
  held.erase(older);
  ASSERT_TRUE(provision("kelo_band0") && provision("kelo_band1")) << session.failure();
  ASSERT_TRUE(restore(session, older, records[older])) << session.failure();
  held.insert(older);
  std::map<std::string, std::chrono::steady_clock::time_point> unclasped;  // since when
  std::set<std::string> on;

  std::string trail = "seed " + std::to_string(seed) + ":";
  for (unsigned step = 0; step < steps; ++step) {
    const std::size_t roll = below(100);
    std::string what;
    std::set<std::string> switchedOn;
    if (roll < 35) {
      std::set<std::string> next;
      for (const auto& kind : kAllKinds)
        if (below(2) == 0) next.insert(kind);
      for (const auto& kind : next)
        if (!on.count(kind)) switchedOn.insert(kind);
      on = next;
      what = "switch " + std::to_string(on.size());
      ASSERT_TRUE(switchReports(session, on)) << trail << session.failure();
    } else if (roll < 50 && !held.empty()) {
      auto it = held.begin();
      std::advance(it, static_cast<std::ptrdiff_t>(below(held.size())));
      const std::string pid = *it;
      what = "forget " + pid.substr(0, 6);
      ASSERT_TRUE(forget(session, words, pid)) << trail << session.failure();
      held.erase(pid);
      forgotten.insert(pid);
    } else if (roll < 65 && !forgotten.empty()) {
      auto it = forgotten.begin();
      std::advance(it, static_cast<std::ptrdiff_t>(below(forgotten.size())));
      const std::string pid = *it;
      what = "restore " + pid.substr(0, 6);
      ASSERT_TRUE(restore(session, pid, records[pid])) << trail << session.failure();
      forgotten.erase(pid);
      held.insert(pid);
    } else if (roll < 85) {
      const std::string band = "kelo_band" + std::to_string(below(3));
      if (unclasped.count(band) != 0) {
        what = "clasp " + band;
        session.emulator.send("clasp " + band);
        unclasped.erase(band);
      } else {
        what = "unclasp " + band;
        const auto at = unclasp(session, band);
        ASSERT_TRUE(at) << trail << session.failure();
        unclasped[band] = *at;
      }
    } else {
      what = "lose the bridge";
      std::vector<std::chrono::steady_clock::time_point> since;
      for (const auto& [band, at] : unclasped) since.push_back(at);
      ASSERT_TRUE(unclaspedBandsSilent(session, since)) << trail << session.failure();
      ASSERT_TRUE(loseTheBridge(session)) << trail << session.failure();
    }
    trail += " " + what + ";";
    ASSERT_EQ(words.settled(on, switchedOn), "") << trail;
    ASSERT_EQ(words.read(), "") << trail;
    if (what == "lose the bridge") {
      // Where the bands heard are now.
      const auto info = session.succeed("info/get");
      ASSERT_TRUE(info) << trail << session.failure();
      trail.pop_back();
      for (const auto& band : (*info)["keloband"])
        trail += " " + band["tid"].asString() + ":" + band["found"].asString().substr(0, 4);
      trail += ";";
    }
  }
  // Everything on at the end: every word the KEA missed is told, once.
  std::set<std::string> switchedOn;
  for (const auto& kind : kAllKinds)
    if (!on.count(kind)) switchedOn.insert(kind);
  ASSERT_TRUE(switchReports(session, kAllKinds)) << trail << session.failure();
  EXPECT_EQ(words.settled(kAllKinds, switchedOn), "") << trail;
  EXPECT_EQ(words.read(), "") << trail;
  RecordProperty("steps", trail + " reports: " + std::to_string(words.reports()));
}

}  // namespace
