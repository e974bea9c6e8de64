// The provisions document as a KEA meets it, through the shipped library against a real Bandforge:
// a document the library cannot carry whole is refused at configure (outcome 1, nothing started,
// the reason in kapi.log), a restore without its provision record is refused naming the pid, and
// the KEA never receives a document that lost a provision it gave; a document of as many provisions
// as the library carries starts no thread per provision, and one more is refused; a restore made
// while a band is provisioned one short of that never leaves the KEA a document configure refuses.
#include <dirent.h>
#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/writer.h>

#include <atomic>
#include <iostream>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "../api/support/files.h"
#include "../support/provisions.h"
#include "api/device-manager/provisions_document.h"
#include "kea_client.h"
#include "support/bandforge_kea.h"

namespace {

using e2e::KeaClient;

// The ids of this process's threads.
std::set<std::string> threads() {
  std::set<std::string> ids;
  if (DIR* tasks = opendir("/proc/self/task")) {
    while (const dirent* entry = readdir(tasks))
      if (entry->d_name[0] != '.') ids.insert(entry->d_name);
    closedir(tasks);
  }
  return ids;
}

// Threads running now that did not before (those that ended meanwhile do not count).
std::size_t newThreads(const std::set<std::string>& before) {
  std::size_t count = 0;
  for (const auto& id : threads()) count += before.count(id) == 0;
  return count;
}

std::string text(const Json::Value& value) { return Json::FastWriter().write(value); }

Json::Value parse(const std::string& json) {
  Json::Value value;
  EXPECT_TRUE(Json::Reader().parse(json, value)) << json;
  return value;
}

class ProvisionsDocument : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(session.start()) << session.failure();
    ASSERT_TRUE(configure("{}"));
    const auto provisioned = session.provision();
    ASSERT_TRUE(provisioned) << session.failure();
    pid = *provisioned;
    const auto stored = kea.latestProvisions();
    ASSERT_TRUE(stored);
    document = *stored;
    record = document["provisions"][pid];
    ASSERT_EQ(record["provision"].asString().size(), 128u) << text(document);
    kea.terminate();
  }

  // Configure refused with outcome 1, before anything started: no thread of the library, put and
  // get answer "not running", the reason in kapi.log.
  void expectRefused(const std::string& provisions, const std::string& reason) {
    SCOPED_TRACE(provisions.substr(0, 300));
    const auto before = threads();
    EXPECT_EQ(kea.configure(settings(provisions)), KeaClient::invalidProvisions);
    EXPECT_EQ(newThreads(before), 1u);  // the test KEA's reader alone
    EXPECT_EQ(kea.putText(R"({"path":"info/get","exchange":"x"})"), KeaClient::putNotRunning);
    kea.terminate();
    const std::string log = kapi_test::readFile(kea.logDirectory() + "/kapi.log");
    EXPECT_NE(log.find("provisions document refused, nothing started: " + reason), std::string::npos) << reason;
  }

  // Every document the KEA was handed from the first that held the provision holds it as it was.
  void expectNoDocumentLostIt() {
    int documents = 0;
    for (const auto& message : kea.received()) {
      if (message["path"] != "provisions/changed") continue;
      const Json::Value& provisions = message["response"]["provisions"]["provisions"];
      if (documents == 0 && !provisions.isMember(pid)) continue;
      ++documents;
      EXPECT_EQ(provisions[pid]["provision"], record["provision"]) << text(message);
    }
    EXPECT_GT(documents, 1);
  }

  // Settings for this Bandforge, logging where this process logs (set up by its first configure).
  KeaClient::Settings settings(const std::string& provisions = "{}") {
    static kapi_test::TempDir logs;
    KeaClient::Settings s = session.settings(provisions);
    s.logDirectory = logs.path();
    return s;
  }

  bool configure(const std::string& provisions) {
    const int outcome = kea.configure(settings(provisions));
    EXPECT_EQ(outcome, KeaClient::configureOkay);
    return outcome == KeaClient::configureOkay;
  }

  e2e::BandforgeKea session{BANDFORGE_E2E_HOST, KAPI_LIBRARY};
  KeaClient& kea = session.kea;
  std::string pid;
  Json::Value document;  // what the KEA stored after provisioning
  Json::Value record;    // the band's record in it
};

TEST_F(ProvisionsDocument, WhatTheLibraryCannotReadIsRefusedAndNoDocumentLosesAProvision) {
  const std::string key = record["provision"].asString().substr(32, 32);
  const std::string other(32, 'b');
  const auto with = [this](const std::string& name, const Json::Value& value) {
    Json::Value d = document;
    d["provisions"][name] = value;
    return text(d);
  };
  Json::Value damaged = record;
  damaged["pid"] = other;
  damaged["provision"] = other + record["provision"].asString().substr(32, 90);
  Json::Value unmarked = record;
  unmarked.removeMember("provisioned");
  const struct {
    std::string provisions;
    std::string reason;
  } unreadable[] = {
      {with("junk", 5), R"(the record "junk" is not an object)"},
      {R"({"provisions": "oops"})", R"("provisions" is neither an object nor an array)"},
      {R"({"provisions": 42})", R"("provisions" is neither an object nor an array)"},
      {with(other, damaged), "the record of pid " + other + " holds a damaged provision record"},
      {with(pid, unmarked), "the record of pid " + pid + R"( is not marked "provisioned": true)"},
  };
  for (const auto& c : unreadable) expectRefused(c.provisions, c.reason);
  EXPECT_EQ(kapi_test::readFile(kea.logDirectory() + "/kapi.log").find(key), std::string::npos);

  // The document as stored loads: the band is known and found again.
  ASSERT_TRUE(configure(text(document)));
  session.emulator.send(std::string("clasp ") + e2e::BandforgeKea::kBand);
  ASSERT_TRUE(session.waitUntilPresent(pid)) << session.failure();

  // Restores that do not carry the band's provision record change nothing.
  const std::string restores[] = {
      R"({"pid": ")" + pid + R"("})",
      R"({"pid": ")" + pid + R"(", "provisioned": true})",
  };
  for (const auto& restore : restores) {
    Json::Value request;
    request["provisions"][pid] = parse(restore);
    const auto reply = kea.ask("provision-management/run", request);
    ASSERT_TRUE(reply) << session.transcripts();
    EXPECT_EQ((*reply)["successful"], false) << restore;
    EXPECT_NE((*reply)["errors"][0][0].asString().find("the restore of pid \"" + pid + "\" is refused"),
              std::string::npos)
        << text(*reply);
  }
  Json::Value request;
  request["pid"] = pid;
  ASSERT_TRUE(session.succeed("random/run", request)) << session.failure();  // its provision key still works
  // A change the library saves: the document it hands the KEA still holds the provision.
  ASSERT_TRUE(session.succeed("sign/setup", request)) << session.failure();
  ASSERT_TRUE(kea.next([this](const Json::Value& m) {
    return m["path"] == "provisions/changed" &&
           m["response"]["provisions"]["provisions"][pid].isMember("localVerificationKeyStr");
  })) << session.transcripts();
  kea.terminate();
  expectNoDocumentLostIt();
}

TEST_F(ProvisionsDocument, AsManyProvisionsAsTheLibraryCarriesStartNoThreadEachAndOneMoreIsRefused) {
  Json::Value full = document;
  kelo_test::addUnseenProvisions(full, kelo::kMaxProvisions);
  const auto before = threads();
  ASSERT_TRUE(configure(text(full)));
  EXPECT_LT(newThreads(before), 100u);  // the library's own and the KEA's reader, none per provision
  const auto info = session.succeed("info/get");
  ASSERT_TRUE(info) << session.failure();
  EXPECT_EQ((*info)["provisions"].size(), kelo::kMaxProvisions);
  // The band that is seen gets its threads and works.
  session.emulator.send(std::string("clasp ") + e2e::BandforgeKea::kBand);
  ASSERT_TRUE(session.waitUntilPresent(pid)) << session.failure();
  Json::Value request;
  request["pid"] = pid;
  EXPECT_TRUE(session.succeed("random/run", request)) << session.failure();
  kea.terminate();

  const std::string beyond = "ff" + std::string(30, '0');
  Json::Value more = record;
  more["pid"] = beyond;
  more["provision"] = beyond + record["provision"].asString().substr(32);
  full["provisions"][beyond] = more;
  expectRefused(text(full), "the document holds " + std::to_string(kelo::kMaxProvisions + 1) +
                                " provisions, the library carries at most " + std::to_string(kelo::kMaxProvisions));
}

// One short of the provisions the library carries, a band's pattern accepted and another record
// restored at once: the restore is refused, the band's provision is filed, and the last document
// the KEA was handed is one configure accepts.
TEST(ProvisionsAtTheLimit, ARestoreMadeWhileABandIsProvisionedNeverLeavesADocumentConfigureRefuses) {
  e2e::BandforgeKea session{BANDFORGE_E2E_HOST, KAPI_LIBRARY};
  KeaClient& kea = session.kea;
  ASSERT_TRUE(session.start()) << session.failure();
  Json::Value held = parse(R"({"devices": [], "provisions": {}})");
  kelo_test::addUnseenProvisions(held, kelo::kMaxProvisions - 1);
  ASSERT_TRUE(session.configure(text(held))) << session.failure();

  const Json::Value other = kelo_test::unseenProvision(kelo::kMaxProvisions);
  ASSERT_FALSE(held["provisions"].isMember(other["pid"].asString()));
  std::optional<std::string> restore;
  const auto pid = session.provision(e2e::BandforgeKea::kBand, [&] {
    Json::Value request;
    request["provisions"][other["pid"].asString()] = other;
    restore = kea.send("provision-management/run", request);
  });
  ASSERT_TRUE(pid) << session.failure();
  ASSERT_TRUE(restore);
  const auto refused = kea.reply(*restore);
  ASSERT_TRUE(refused) << session.transcripts();
  EXPECT_EQ((*refused)["successful"], false) << text(*refused);
  EXPECT_NE((*refused)["errors"][0][0].asString().find(
                "the update would leave " + std::to_string(kelo::kMaxProvisions + 1) + " provisions"),
            std::string::npos)
      << text(*refused);
  kea.terminate();

  for (const auto& message : kea.received()) {
    if (message["path"] == "provisions/changed") {
      EXPECT_LE(message["response"]["provisions"]["provisions"].size(), kelo::kMaxProvisions);
    }
  }
  const auto last = kea.latestProvisions();
  ASSERT_TRUE(last);
  EXPECT_EQ((*last)["provisions"].size(), kelo::kMaxProvisions);
  EXPECT_TRUE((*last)["provisions"].isMember(*pid));
  EXPECT_FALSE((*last)["provisions"].isMember(other["pid"].asString()));
  ASSERT_TRUE(session.configure(text(*last))) << session.failure();
  const auto info = session.succeed("info/get");
  ASSERT_TRUE(info) << session.failure();
  EXPECT_EQ((*info)["provisions"].size(), kelo::kMaxProvisions);
  kea.terminate();
}

// Updates a KEA thread puts while the main thread's configure starts, as soon as put takes them:
// forgets of pids in configure's document and restores of new ones. Each answered successful holds in
// the last document the KEA receives, and in what "info/get" lists: configure's load of its document
// never drops one.
TEST(ProvisionsAtConfigure, UpdatesPutWhileConfigureStartsHoldInTheLastDocument) {
  constexpr std::size_t kEach = 160;
  e2e::BandforgeKea session{BANDFORGE_E2E_HOST, KAPI_LIBRARY};
  KeaClient& kea = session.kea;
  ASSERT_TRUE(session.start(0)) << session.failure();
  Json::Value held = parse(R"({"devices": [], "provisions": {}})");
  kelo_test::addUnseenProvisions(held, kEach);

  struct Update {
    std::string exchange;
    std::string pid;
    bool restore;
    bool beforeConfigureReturned;
  };
  std::vector<Update> updates;
  std::atomic<bool> returned{false};
  std::thread putter([&] {
    for (std::size_t i = 0; i < 2 * kEach; ++i) {
      const bool restore = i % 2 == 1;
      const Json::Value record = kelo_test::unseenProvision(restore ? kEach + i : i / 2);
      const std::string pid = record["pid"].asString();
      Json::Value request;
      request["provisions"][pid] = restore ? record : Json::Value(false);
      // Put answers "not running" until configure opens the library to requests.
      std::optional<std::string> exchange;
      while (!(exchange = kea.send("provision-management/run", request))) std::this_thread::yield();
      updates.push_back({*exchange, pid, restore, !returned.load()});
    }
  });
  const int outcome = kea.configure(session.settings(text(held)));
  returned.store(true);
  putter.join();
  ASSERT_EQ(outcome, KeaClient::configureOkay) << session.transcripts();

  std::size_t early = 0;
  for (const auto& update : updates) {
    const auto reply = kea.reply(update.exchange);
    ASSERT_TRUE(reply) << session.transcripts();
    EXPECT_EQ((*reply)["successful"], true) << text(*reply);
    early += update.beforeConfigureReturned ? 1 : 0;
  }
  std::cout << early << " of " << updates.size() << " updates were put before configure returned\n";
  const auto info = session.succeed("info/get");
  ASSERT_TRUE(info) << session.failure();
  std::set<std::string> listed;
  for (const auto& pid : (*info)["provisions"]) listed.insert(pid.asString());
  kea.terminate();
  const auto last = kea.latestProvisions();
  ASSERT_TRUE(last);
  for (const auto& update : updates) {
    SCOPED_TRACE(update.pid + (update.restore ? " restored" : " forgotten"));
    EXPECT_EQ((*last)["provisions"].isMember(update.pid), update.restore);
    EXPECT_EQ(listed.count(update.pid), update.restore ? 1u : 0u);
  }
  EXPECT_EQ((*last)["provisions"].size(), kEach);
}

// Band operations a KEA thread puts for the pid of the document while the main thread's configure
// starts, as soon as put takes them (a document of many provisions, which takes configure a while to
// load): none is answered as if the library held no provision of the pid, nor as put before the
// document was there. When configure refuses the KEA name and loads no document, each says so.
TEST_F(ProvisionsDocument, OperationsPutWhileConfigureStartsAreNeverToldTheirPidIsUnknown) {
  constexpr std::size_t kMost = 60;  // operations put in each round
  const std::string noDocument =
      "configure loaded no provisions document: terminate, configure again, then put the operation again";
  const struct {
    const char* label;
    const char* keaName;
    int outcome;
  } rows[] = {
      {"configured", "e2e-kea", KeaClient::configureOkay},
      {"the KEA name refused", "short", KeaClient::failedToInit},
  };
  Json::Value many = document;
  kelo_test::addUnseenProvisions(many, 400);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    Json::Value request;
    request["pid"] = pid;
    std::vector<std::string> exchanges;
    std::atomic<bool> returned{false};
    std::thread putter([&] {
      // Put answers "not running" until configure opens the library to requests.
      while (!returned.load() && exchanges.size() < kMost) {
        if (const auto exchange = kea.send("random/run", request))
          exchanges.push_back(*exchange);
        else
          std::this_thread::yield();
      }
    });
    KeaClient::Settings s = settings(text(many));
    s.keaName = row.keaName;
    const int outcome = kea.configure(s);
    returned.store(true);
    putter.join();
    ASSERT_EQ(outcome, row.outcome) << session.transcripts();
    std::cout << exchanges.size() << " operations were put before configure returned\n";
    const auto after = kea.send("random/run", request);  // and one once it returned
    ASSERT_TRUE(after);
    exchanges.push_back(*after);
    for (const auto& exchange : exchanges) {
      const auto reply = kea.reply(exchange);
      ASSERT_TRUE(reply) << session.transcripts();
      const Json::Value& errors = (*reply)["errors"];
      const std::string first = errors.isArray() && !errors.empty() ? errors[0][0].asString() : "";
      if (row.outcome == KeaClient::configureOkay) {
        // Whatever the band's state then says (not heard yet, as a rule), the pid is the library's.
        EXPECT_EQ(first.find("unknown pid"), std::string::npos) << text(*reply);
        EXPECT_EQ(first.find("provisions document"), std::string::npos) << text(*reply);
      } else {
        EXPECT_EQ((*reply)["outcome"], "failed") << text(*reply);
        EXPECT_EQ(first, noDocument) << text(*reply);
      }
    }
    kea.terminate();
  }
}

// A configure that refused the KEA name leaves the library running without a provisions document:
// an update is refused, saying what to do, and "info/get" lists nothing it restored.
TEST(ProvisionsAtConfigure, AnUpdateAfterARefusedKeaNameIsRefused) {
  KeaClient kea(KAPI_LIBRARY);
  ASSERT_TRUE(kea.loaded()) << kea.error();
  KeaClient::Settings settings;
  settings.keaName = "short";
  ASSERT_EQ(kea.configure(settings), KeaClient::failedToInit);
  const Json::Value record = kelo_test::unseenProvision(0);
  Json::Value request;
  request["provisions"][record["pid"].asString()] = record;
  const auto reply = kea.ask("provision-management/run", request);
  ASSERT_TRUE(reply) << kea.transcript();
  EXPECT_EQ((*reply)["successful"], false) << text(*reply);
  EXPECT_EQ((*reply)["outcome"], "failed") << text(*reply);
  EXPECT_EQ((*reply)["errors"][0][0], "configure loaded no provisions document: terminate, configure again, "
                                      "then put the update again")
      << text(*reply);
  const auto info = kea.ask("info/get");
  ASSERT_TRUE(info) << kea.transcript();
  EXPECT_EQ((*info)["response"]["provisions"].size(), 0u) << text(*info);
  kea.terminate();
  EXPECT_FALSE(kea.latestProvisions());
}

}  // namespace
