// What a KEA was told of its bands, where it meets it, through the real library's test build against
// Bandforge: a KEA knows a band by its tid, and each change report at a tid runs from the word it was
// last told there, whichever pid the library holds the band under now: the other pid of a band holding
// two taking the band's tid after the bridge's loss, a band known only by its tid back after a loss,
// a pid restored at its band's tid; and random switches around forgets, restores, unclasps, clasps
// and losses. Every change report is checked against the KEA's last word at its tid as it comes
// (support/kea_words.h), and the KEA's words against "info/get" once the bands settle.
#include <gtest/gtest.h>
#include <json/value.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "support/bandforge_kea.h"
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

// A band holds two pids of the KEA, one in use at its tid and the other restored beside it. With one
// kind of change report off, the bridge goes; after the loss one pid takes the band's tid; the kind goes
// on and the KEA forgets that pid: the other takes the tid, and the KEA hears, for the kind, the band
// go and come back under it ("found-change" to "authenticated", "presence-change" to "yes"), from
// the words it was last told at the tid; "proximity-estimate-change" tells nothing (the estimate stays).
TEST(ToldWords, TheOtherPidOfABandTakingItsTidIsReportedFromTheKeasWordsThere) {
  BandforgeKea session{BANDFORGE_E2E_HOST, KAPI_REAL_LIBRARY};
  KeaClient& kea = session.kea;
  ASSERT_TRUE(session.start() && session.configure()) << session.failure();
  KeaWords words(session);
  std::map<std::string, Json::Value> records;
  const auto first = session.provision();
  ASSERT_TRUE(first) << session.failure();
  records[*first] = (*kea.latestProvisions())["provisions"][*first];
  ASSERT_TRUE(updateProvisions(session, *first, false)) << session.failure();
  const auto second = session.provision();
  ASSERT_TRUE(second && session.waitUntilPresent(*second)) << session.failure();
  records[*second] = (*kea.latestProvisions())["provisions"][*second];
  std::string forgotten = *first;

  for (const char* kind : {KeaWords::kFound, KeaWords::kPresence, KeaWords::kProximity}) {
    SCOPED_TRACE(kind);
    // Two pids again: the one forgotten last restored beside the one in use.
    ASSERT_TRUE(updateProvisions(session, forgotten, records[forgotten])) << session.failure();
    ASSERT_TRUE(switchReports(session, {kind})) << session.failure();
    ASSERT_EQ(words.settled({kind}), "");
    ASSERT_TRUE(switchReports(session, {})) << session.failure();
    ASSERT_TRUE(loseTheBridge(session)) << session.failure();
    const auto inUse = pidAtItsTid(session, {*first, *second});
    ASSERT_TRUE(inUse) << session.failure();
    const std::string other = *inUse == *first ? *second : *first;
    ASSERT_TRUE(switchReports(session, {kind})) << session.failure();
    ASSERT_EQ(words.settled({kind}), "");
    ASSERT_TRUE(updateProvisions(session, *inUse, false)) << session.failure();
    forgotten = *inUse;
    const auto present = session.waitUntilPresent(other);
    ASSERT_TRUE(present) << session.failure();
    EXPECT_EQ(words.settled({kind}), "");
    const int tid = (*present)["tid"].asInt();
    if (std::string(kind) == KeaWords::kFound) {
      EXPECT_EQ(words.word(kind, tid), "authenticated");
      EXPECT_EQ(words.pid(kind, tid), other);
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
    EXPECT_EQ(words.settled(kAllKinds), "");
    EXPECT_EQ(words.read(), "");
    EXPECT_EQ(words.reports(), before);
  }
}

// The KEA forgets its band's pid and restores it, with the reports on throughout, or off through both
// and on once the pid is usable again: the restored pid goes on at the band's tid from the words the
// KEA has there ("found-change" from "anonymous" to "authenticated", no second "presence-change" to
// "yes"), or tells nothing.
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
    ASSERT_TRUE(updateProvisions(session, *pid, false)) << session.failure();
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
    const int presence = words.reports(KeaWords::kPresence);
    ASSERT_TRUE(updateProvisions(session, *pid, record)) << session.failure();
    const auto present = session.waitUntilPresent(*pid);
    ASSERT_TRUE(present) << session.failure();
    if (!on) {
      ASSERT_TRUE(switchReports(session, kAllKinds)) << session.failure();
    }
    EXPECT_EQ(words.settled(kAllKinds), "");
    EXPECT_EQ(words.read(), "");
    EXPECT_EQ(words.word(KeaWords::kFound, (*present)["tid"].asInt()), "authenticated");
    // On: "found-change" from "anonymous" to "authenticated" (by way of "identified" when its first
    // find is weak), no "presence-change"; off: nothing, the KEA's words are the band's.
    if (on) {
      EXPECT_GE(words.reports() - before, 1);
      EXPECT_EQ(words.reports(KeaWords::kPresence), presence);
    } else {
      EXPECT_EQ(words.reports(), before);
    }
  }
}

// Random steps with a fixed seed: the three change reports switched on and off, pids forgotten and
// restored (a band holding two, one, or none of the KEA's pids), bands unclasped and clasped, the
// bridge lost. Every report runs from the KEA's last word at its tid; after each step the KEA's
// words of the kinds on are those of "info/get". KAPI_TOLD_WORDS_STEPS sets the number of steps
// (a short run by default), KAPI_TOLD_WORDS_SEED the seed.
TEST(ToldWords, RandomSwitchesAroundForgetsRestoresClaspsAndLossesMissNoWordAndRepeatNone) {
  const auto setting = [](const char* name, unsigned fallback) {
    const char* text = std::getenv(name);
    return text && *text ? static_cast<unsigned>(std::strtoul(text, nullptr, 10)) : fallback;
  };
  const unsigned steps = setting("KAPI_TOLD_WORDS_STEPS", 20);
  const unsigned seed = setting("KAPI_TOLD_WORDS_SEED", 79);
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
    return true;
  };
  ASSERT_TRUE(provision("kelo_band0")) << session.failure();
  const std::string older = *held.begin();
  ASSERT_TRUE(updateProvisions(session, older, false)) << session.failure();
  held.erase(older);
  ASSERT_TRUE(provision("kelo_band0") && provision("kelo_band1")) << session.failure();
  ASSERT_TRUE(updateProvisions(session, older, records[older])) << session.failure();
  held.insert(older);
  std::set<std::string> unclasped;
  std::set<std::string> on;

  std::string trail = "seed " + std::to_string(seed) + ":";
  for (unsigned step = 0; step < steps; ++step) {
    const std::size_t roll = below(100);
    std::string what;
    if (roll < 35) {
      on.clear();
      for (const auto& kind : kAllKinds)
        if (below(2) == 0) on.insert(kind);
      what = "switch " + std::to_string(on.size());
      ASSERT_TRUE(switchReports(session, on)) << trail << session.failure();
    } else if (roll < 50 && !held.empty()) {
      auto it = held.begin();
      std::advance(it, static_cast<std::ptrdiff_t>(below(held.size())));
      const std::string pid = *it;
      what = "forget " + pid.substr(0, 6);
      ASSERT_TRUE(updateProvisions(session, pid, false)) << trail << session.failure();
      held.erase(pid);
      forgotten.insert(pid);
    } else if (roll < 65 && !forgotten.empty()) {
      auto it = forgotten.begin();
      std::advance(it, static_cast<std::ptrdiff_t>(below(forgotten.size())));
      const std::string pid = *it;
      what = "restore " + pid.substr(0, 6);
      ASSERT_TRUE(updateProvisions(session, pid, records[pid])) << trail << session.failure();
      forgotten.erase(pid);
      held.insert(pid);
    } else if (roll < 85) {
      const std::string band = "kelo_band" + std::to_string(below(3));
      const bool clasp = unclasped.count(band) != 0;
      what = (clasp ? "clasp " : "unclasp ") + band;
      session.emulator.send((clasp ? "clasp " : "unclasp ") + band);
      if (clasp)
        unclasped.erase(band);
      else
        unclasped.insert(band);
    } else {
      what = "lose the bridge";
      ASSERT_TRUE(loseTheBridge(session)) << trail << session.failure();
    }
    trail += " " + what + ";";
    ASSERT_EQ(words.settled(on), "") << trail;
    ASSERT_EQ(words.read(), "") << trail;
  }
  // Everything on at the end: every word the KEA missed is told, once.
  ASSERT_TRUE(switchReports(session, kAllKinds)) << trail << session.failure();
  EXPECT_EQ(words.settled(kAllKinds), "") << trail;
  EXPECT_EQ(words.read(), "") << trail;
  RecordProperty("steps", trail + " reports: " + std::to_string(words.reports()));
}

}  // namespace
