// "revoke/run" where a KEA meets it, through the real library's test build against Bandforge. A
// revocation the band confirms succeeds, says so, and the pid leaves the documents. One whose band
// falls silent fails: whether the band revoked is unknown, the pid stays, and the revocation put again
// once the band is heard settles it. Terminate waits a few seconds for a revocation the band was
// sent; one whose forget here takes longer than that (held at the seam) fails and says what the KEA
// does, and the pid stays in the last document until the KEA forgets it. The build's seams hold the
// library's threads at each window.
#include <gtest/gtest.h>
#include <json/writer.h>

#include <chrono>
#include <string>
#include <thread>

#include "../api/support/files.h"
#include "support/bandforge_kea.h"

namespace {

using e2e::BandforgeKea;
using e2e::KeaClient;
using namespace std::chrono_literals;

constexpr int kHeldMs = 45000;  // for a thread to reach a seam

const std::string kForgetIt = ": forget the pid with provision-management/run";

bool holdsPid(const Json::Value& changed, const std::string& pid) {
  return changed["response"]["provisions"]["provisions"].isMember(pid);
}

bool isDocument(const Json::Value& message) {
  return message["path"] == "provisions/changed";
}

class Revocations : public testing::Test {
 protected:
  // Bandforge with `bands` bands, each provisioned to the library; the "provision" reports on.
  void provisionBands(int bands) {
    ASSERT_TRUE(session_.start(bands) && session_.configure()) << session_.failure();
    Json::Value on;
    on["onProvision"] = true;
    ASSERT_TRUE(session_.succeed("notifications/set", on)) << session_.failure();
    for (int i = 0; i < bands; ++i) {
      const auto pid = session_.provision("kelo_band" + std::to_string(i));
      ASSERT_TRUE(pid) << session_.failure();
      pids_.push_back(*pid);
    }
  }

  // The "provision" report of the pid's revocation: its "after".
  std::string revokedAs(const std::string& pid) {
    const auto report = kea_.next([&pid](const Json::Value& m) {
      return m["path"] == "notifications/report/provision" && m["event"]["pid"] == pid &&
             m["event"]["after"] != "provisioned";
    });
    return report ? (*report)["event"]["after"].asString() : "no report";
  }

  // What the band lists as its KEAs ("keas NAME KEA ...").
  std::string keasOf(const std::string& band) {
    session_.emulator.send("keas " + band);
    return session_.emulator.expect("keas " + band).value_or("no answer");
  }

  template <typename Function>
  Function seam(const char* name) {
    const auto function = kea_.seam<Function>(name);
    EXPECT_NE(function, nullptr) << name;
    return function;
  }

  BandforgeKea session_{BANDFORGE_E2E_HOST, KAPI_REAL_LIBRARY};
  KeaClient& kea_ = session_.kea;
  std::vector<std::string> pids_;
};

TEST_F(Revocations, AConfirmedRevocationForgetsThePidAndASilentBandsIsPutAgain) {
  provisionBands(2);

  // The band confirms: it no longer lists the KEA.
  Json::Value request;
  request["pid"] = pids_[0];
  ASSERT_TRUE(session_.waitUntilPresent(pids_[0])) << session_.failure();
  const auto confirmed = kea_.ask("revoke/run", request);
  ASSERT_TRUE(confirmed) << kea_.transcript();
  EXPECT_EQ((*confirmed)["successful"], true) << kea_.transcript();
  EXPECT_EQ((*confirmed)["response"]["confirmedByBand"], true) << kea_.transcript();
  EXPECT_EQ(revokedAs(pids_[0]), "revoked");
  EXPECT_TRUE(kea_.next([&](const Json::Value& m) {
    return isDocument(m) && !holdsPid(m, pids_[0]) && holdsPid(m, pids_[1]);
  })) << kea_.transcript();
  EXPECT_EQ(keasOf("kelo_band0"), "keas kelo_band0");

  // The band falls silent once validated for the revocation: the library's time-out ends it. The
  // request waits in the paused Bandforge's socket: whether the band carries it out later is what
  // the KEA cannot know. The reply says so and the pid stays; put again once the band is heard, the
  // revocation is settled as revoked by the band, whatever the band did.
  const auto hold = seam<void (*)()>("kapiTestHoldNextRevocationRequest");
  const auto held = seam<int (*)(int)>("kapiTestRevocationRequestHeld");
  const auto release = seam<void (*)()>("kapiTestReleaseRevocationRequest");
  const auto setTimeouts = seam<void (*)(int, int)>("kapiTestSetTimeouts");
  ASSERT_TRUE(hold && held && release && setTimeouts);
  request["pid"] = pids_[1];
  ASSERT_TRUE(session_.waitUntilPresent(pids_[1])) << session_.failure();
  hold();
  const auto exchange = kea_.send("revoke/run", request);
  ASSERT_TRUE(exchange);
  ASSERT_EQ(held(kHeldMs), 1) << kea_.transcript();
  setTimeouts(3000, 0);
  ASSERT_TRUE(session_.emulator.pause(true));
  release();
  const auto unknown = kea_.reply(*exchange);
  setTimeouts(0, 0);
  ASSERT_TRUE(session_.emulator.pause(false));
  ASSERT_TRUE(unknown) << kea_.transcript();
  EXPECT_EQ((*unknown)["successful"], false) << kea_.transcript();
  EXPECT_EQ((*unknown)["outcome"], "failed") << kea_.transcript();
  Json::Value errors(Json::arrayValue);
  for (const auto& [text, kind] : {std::pair<const char*, const char*>{"An operation took longer than expected, so KCL "
                                                                      "terminated it.",
                                                                      "kcl-timeout"},
                                  {"the outcome of the revocation is unknown: put revoke/run again once the band is "
                                   "heard",
                                   "error"},
                                  {"Failed to execute request", "error"}}) {
    Json::Value pair(Json::arrayValue);
    pair.append(text);
    pair.append(kind);
    errors.append(pair);
  }
  EXPECT_EQ((*unknown)["errors"], errors) << kea_.transcript();
  ASSERT_TRUE(session_.waitUntilHeard(pids_[1])) << session_.failure();
  const auto again = kea_.ask("revoke/run", request);
  ASSERT_TRUE(again) << kea_.transcript();
  EXPECT_EQ((*again)["successful"], true) << kea_.transcript();
  EXPECT_EQ((*again)["response"]["confirmedByBand"], true) << kea_.transcript();
  EXPECT_EQ(revokedAs(pids_[1]), "revoked");
  EXPECT_TRUE(kea_.next([&](const Json::Value& m) { return isDocument(m) && !holdsPid(m, pids_[1]); }))
      << kea_.transcript();
  EXPECT_EQ(keasOf("kelo_band1"), "keas kelo_band1");
  EXPECT_EQ(kea_.error(), "");
}

TEST_F(Revocations, ARevocationConfirmedWhileTerminateShutsTheLibraryDownFailsAndSaysWhatToDo) {
  provisionBands(1);
  const std::string pid = pids_[0];
  const auto hold = seam<void (*)()>("kapiTestHoldNextForget");
  const auto held = seam<int (*)(int)>("kapiTestForgetHeld");
  const auto release = seam<void (*)()>("kapiTestReleaseForget");
  ASSERT_TRUE(hold && held && release);

  // The band confirms; its forget is held with the database in hand past terminate's wait for the
  // work sent to bands, while terminate shuts the database down and builds its last document.
  Json::Value request;
  request["pid"] = pid;
  ASSERT_TRUE(session_.waitUntilPresent(pid)) << session_.failure();
  while (kea_.next(isDocument, 0ms)) {
  }  // only documents handed over from here on count
  hold();
  const auto exchange = kea_.send("revoke/run", request);
  ASSERT_TRUE(exchange);
  ASSERT_EQ(held(kHeldMs), 1) << kea_.transcript();
  std::thread terminating([&] { kea_.terminate(); });
  const std::string log = kea_.logDirectory() + "/kapi.log";
  const std::string seen =
      kapi_test::waitForOneOf(log,
                              {"waiting for the uses of the device database still under way: 1",
                               "device manager destructor is complete"},
                              30s);
  release();
  terminating.join();
  EXPECT_EQ(seen, "waiting for the uses of the device database still under way: 1");

  // Answered before the end of the stream: a failure that tells the KEA to forget the pid, which
  // every document still holds.
  EXPECT_TRUE(kea_.terminated());
  const auto reply = kea_.reply(*exchange, 0ms);
  ASSERT_TRUE(reply) << kea_.transcript();
  EXPECT_EQ((*reply)["successful"], false) << kea_.transcript();
  EXPECT_EQ((*reply)["outcome"], "failed");
  // (The band's record, shut down first, may have ended the work: its error comes first then.)
  bool named = false;
  for (const auto& error : (*reply)["errors"])
    named = named || error[0] ==
                         "the band revoked the provision, but the library shut down before it forgot the "
                         "provision here" +
                             kForgetIt;
  EXPECT_TRUE(named) << kea_.transcript();
  EXPECT_FALSE(kea_.next([&](const Json::Value& m) { return isDocument(m) && !holdsPid(m, pid); }, 0ms))
      << kea_.transcript();
  const auto last = kea_.latestProvisions();
  ASSERT_TRUE(last) << kea_.transcript();

  // What the error says: configured again with the last document, the KEA forgets the pid.
  ASSERT_TRUE(session_.configure(Json::FastWriter().write(*last))) << session_.failure();
  Json::Value forget;
  forget["provisions"][pid] = false;
  ASSERT_TRUE(session_.succeed("provision-management/run", forget)) << session_.failure();
  EXPECT_TRUE(kea_.next([&](const Json::Value& m) { return isDocument(m) && !holdsPid(m, pid); }))
      << kea_.transcript();
  EXPECT_EQ(kea_.error(), "");
}

}  // namespace
