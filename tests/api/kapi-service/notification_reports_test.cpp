// The notification reports: what each event writes, the words of the band states and general
// errors, and the handlers dispatcher 0 installs (the KEA's switches, the "*notifications*"
// exchange, tracking events on their request's own exchange).
#include "kapi-service/dispatcher/notification_events.h"

#include <gtest/gtest.h>

#include <regex>
#include <stdexcept>

#include "fake_device_manager.h"
#include "kapi-service/dispatcher/dispatcher.h"
#include "kapi-service/dispatcher/notification_settings.h"
#include "kapi-service/dispatcher/request.h"
#include "kapi-service/json/queues.h"
#include "kapi_session.h"

namespace {

using kapi_test::parseJson;
using kelo::Dispatcher;

template <typename Event>
Json::Value reportOf(Event event) {
  Json::Value report;
  event.report(report);
  return report;
}

TEST(NotificationReports, EachEventWritesItsReport) {
  using kelo::Found;
  using kelo::Present;
  using kelo::ProximityEstimate;
  struct Case {
    Json::Value report;
    const char* expected;  // the "event" member
  };
  const Case cases[] = {
      {reportOf(kelo::EventOnFound(3, "", -60, -58.5, true, false)),
       R"({"kind":"found","tid":3,"RSSI_last":-60,"RSSI_smoothed":-58.5,"connectable":true,"strong":false})"},
      {reportOf(kelo::EventOnFound(3, "ab01", -60, -58.5, false, true)),
       R"({"kind":"found","tid":3,"pid":"ab01","RSSI_last":-60,"RSSI_smoothed":-58.5,"connectable":false,"strong":true})"},
      {reportOf(kelo::EventOnDetected(4, -70, -71.25, true, true)),
       R"({"kind":"detected","tid":4,"RSSI_last":-70,"RSSI_smoothed":-71.25,"connectable":true,"authenticated":true})"},
      {reportOf(kelo::EventOnApproached(5, "")), R"({"kind":"approached","tid":5})"},
      {reportOf(kelo::EventOnProvision(6, "p", true, true)),
       R"({"kind":"provision","tid":6,"pid":"p","before":"unknown","after":"provisioned"})"},
      {reportOf(kelo::EventOnProvision(6, "p", false, true)),
       R"({"kind":"provision","tid":6,"pid":"p","before":"provisioned","after":"revoked-locally"})"},
      {reportOf(kelo::EventOnProvision(6, "p", false, false)),
       R"({"kind":"provision","tid":6,"pid":"p","before":"provisioned","after":"revoked"})"},
      {reportOf(kelo::EventOnFirmwareVersion(7, "", kelo::FirmwareVersion{"", 1, 2, 3})),
       R"({"kind":"firmware-version","tid":7,"version":"","basicVersionCode":1,"imageCompatibilityCode":2,"kelobandVersion":3})"},
      {reportOf(kelo::EventOnFoundChange(2, "", 4, 6)),
       R"({"kind":"found-change","tid":2,"before":"discovered","after":"identified"})"},
      {reportOf(kelo::EventOnProximityEstimateChange(8, "q", ProximityEstimate::sphere2, ProximityEstimate::sphere3)),
       R"({"kind":"proximity-estimate-change","tid":8,"pid":"q","before":"sphere2","after":"sphere3"})"},
      {reportOf(kelo::EventOnPresenceChange(9, "r", 3, 0, false, 1.0, 2.0)),
       R"({"kind":"presence-change","tid":9,"pid":"r","before":"no","after":"yes","authenticated":false})"},
      {reportOf(kelo::EventOnPresenceChange(9, "r", 1, 2, true, 45.0, 15.0)),
       R"({"kind":"presence-change","tid":9,"pid":"r","before":"likely","after":"unlikely","authenticated":true,"remaining":45.0,"age":15.0})"},
      {reportOf(kelo::EventOnGeneralError(kelo::GeneralError::UnableToDiscoverKeloBands)),
       R"({"kind":"general-error","err":"KAPI is unalbe to start or resume discovering Kelo Bands"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    const Json::Value expected = parseJson(c.expected);
    EXPECT_EQ(c.report["event"], expected);
    EXPECT_EQ(c.report["path"], "notifications/report/" + expected["kind"].asString());
    EXPECT_EQ(c.report["completed"], false);
    EXPECT_EQ(c.report["successful"], true);
  }
}

TEST(NotificationReports, WordsOfStatesAndErrors) {
  const char* found[] = {"undetected", "unclasped", "unprovisionable", "anonymous",
                         "discovered", "provisioning", "identified",   "authenticated"};
  for (int v = 0; v < 8; ++v) {
    EXPECT_EQ(kelo::Response::briefDescription(static_cast<kelo::Found>(v)), found[v]);
    EXPECT_EQ(kelo::EventOnFoundChange::stringify(kelo::EventOnFoundChange::translate(v)), found[v]);
  }
  const char* proximity[] = {"sphere0", "sphere1", "sphere2", "sphere3", "sphere4", "detectable", "undetectable", "notReady"};
  for (int v = 0; v < 8; ++v)
    EXPECT_EQ(kelo::Response::briefDescription(static_cast<kelo::ProximityEstimate>(v)), proximity[v]);
  const char* present[] = {"yes", "likely", "unlikely", "no"};
  for (int v = 0; v < 4; ++v) EXPECT_EQ(kelo::EventOnPresenceChange::stringify(kelo::EventOnPresenceChange::translate(v)), present[v]);
  EXPECT_EQ(kelo::Response::briefDescription(kelo::GeneralError::kclFailed), "kclFailed");
  EXPECT_EQ(kelo::Response::briefDescription(kelo::GeneralError::bluegigaDongleFailure),
            "bleFailure (possibly Bluegiga dongle missing)");
  EXPECT_EQ(kelo::Response::briefDescription(kelo::GeneralError::UnableToRestart),
            "KAPI is unable to restart, KEA must exit");

  struct Bad {
    std::function<void()> call;
    const char* what;
  };
  const Bad bad[] = {
      {[] { kelo::Response::briefDescription(static_cast<kelo::Found>(8)); }, "Unexpected Found"},
      {[] { kelo::Response::briefDescription(static_cast<kelo::ProximityEstimate>(8)); }, "Unexpected ProximityEstimate"},
      {[] { kelo::Response::briefDescription(static_cast<kelo::Present>(-1)); }, "Unexpected Present"},
      {[] { kelo::Response::briefDescription(static_cast<kelo::GeneralError>(14)); }, "Unexpected GeneralError"},
      {[] { kelo::EventOnFoundChange::translate(8); }, "Unexpected Found value"},
      {[] { kelo::EventOnFoundChange::stringify(static_cast<kelo::Found>(9)); }, "Unexpected FoundState value"},
      {[] { kelo::EventOnPresenceChange::translate(4); }, "Unexpected Present value"},
      {[] { kelo::EventOnPresenceChange::stringify(static_cast<kelo::Present>(4)); }, "Unexpected PresentState value"},
      {[] { kelo::EventOnFoundChange(1, "", 0, 12); }, "Unexpected Found value"},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.what);
    try {
      b.call();
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), b.what);
    }
  }
}

// Dispatcher 0's handlers on the double's notification handler, the reports taken straight off the
// response queue.
class InstalledHandlers : public kapi_test::DoublesTest {
 protected:
  void SetUp() override {
    DoublesTest::SetUp();
    Dispatcher(0).setupNotificationHandlers();
    ASSERT_TRUE(Dispatcher::waitForNotificationHandlers(0));
  }

  static std::vector<Json::Value> posted() {
    std::vector<Json::Value> out;
    kelo::Message* m = nullptr;
    while (kelo::responseQueue().try_dequeue(m)) {
      EXPECT_TRUE(m->request);
      EXPECT_EQ(m->tag, 0u);
      out.push_back(m->json);
      delete m;
    }
    return out;
  }

  static void enable(const char* request) {
    kelo::NotificationSetRequest set;
    Json::Value json = parseJson(std::string(R"({"request":)") + request + "}");
    Dispatcher dispatcher(3);
    ASSERT_TRUE(set.parse(dispatcher, json));
    Dispatcher::insertNotifications(set);
  }

  using Words = std::vector<std::string>;
  // "kind tid pid before>after" of each change report, in order.
  static Words words(const std::vector<Json::Value>& reports) {
    Words out;
    for (const Json::Value& r : reports) {
      const Json::Value& e = r["event"];
      out.push_back(e["kind"].asString() + " " + std::to_string(e["tid"].asInt()) + " " +
                    e["pid"].asString() + " " + e["before"].asString() + ">" + e["after"].asString());
    }
    return out;
  }

  std::shared_ptr<fake_facade::FakeNotificationHandler> handler_ = fake_facade::notifications();
};

TEST_F(InstalledHandlers, OnlySwitchedOnKindsAreReported) {
  // Right after start: general errors are reported, found notifications are not.
  handler_->found(1, "p1", -50, -50.0, true, true);
  handler_->generalError(kelo::GeneralError::maybeNoBandforge);
  auto reports = posted();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0]["path"], "notifications/report/general-error");
  EXPECT_EQ(reports[0]["exchange"], "*notifications*");

  enable(R"({"onFound":true,"onDetected":true,"onFoundChange":true,"onPresenceChange":true,"onGeneralError":false})");
  handler_->found(1, "p1", -50, -50.0, true, true);
  handler_->detected(2, "secret-pid", -51, -52.5, false, true);
  // From the word the KEA was last told at the tid (none: "undetected"), whatever the database's
  // record last said.
  handler_->foundChange(2, "", kelo::Found::discovered, kelo::Found::identified);
  handler_->presenceChange(3, "p3", kelo::Present::no, kelo::Present::yes, true, 45000);
  handler_->generalError(kelo::GeneralError::kclFailed);
  handler_->approached(4, "p4");  // still off
  reports = posted();
  ASSERT_EQ(reports.size(), 4u);
  EXPECT_EQ(reports[0]["event"]["pid"], "p1");
  EXPECT_FALSE(reports[1]["event"].isMember("pid"));
  EXPECT_EQ(reports[2], parseJson(R"({"completed":false,"event":{"after":"identified","before":"undetected",
      "kind":"found-change","tid":2},"exchange":"*notifications*","path":"notifications/report/found-change",
      "successful":true})"));
  EXPECT_DOUBLE_EQ(reports[3]["event"]["remaining"].asDouble(), 45.0);
  EXPECT_DOUBLE_EQ(reports[3]["event"]["age"].asDouble(), 15.0);
}

// A word the event cannot be built for is not reported, and the KEA's word at the tid stays: the next
// report starts from the word it was told.
TEST_F(InstalledHandlers, AValueOutsideItsTableIsNotReported) {
  enable(R"({"onFoundChange":true})");
  handler_->foundChange(2, "", kelo::Found::discovered, static_cast<kelo::Found>(42));
  handler_->foundChange(2, "", static_cast<kelo::Found>(42), kelo::Found::identified);
  const auto reports = posted();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0]["event"]["before"], "undetected");
  EXPECT_EQ(reports[0]["event"]["after"], "identified");
}

// What the KEA hears of a tid runs from the word it was last told there: a kind on tells each change
// once, whichever record of the database says it (a record new at the tid says its words anew); a
// set, taken in the order of the notifications, tells each band the database says is at a tid, for
// every kind on, the word the KEA was not told there (a kind switched on what it missed; one on all
// along nothing), in the database's order; a kind off tells nothing and leaves the KEA's word.
TEST_F(InstalledHandlers, EachTidsReportsRunFromTheWordTheKeaWasLastToldThere) {
  using kelo::Found;
  using kelo::Present;
  using kelo::ProximityEstimate;
  const auto band = [](int tid, std::string pid, Found found, Present present) {
    kelo::BandWordsAt b;
    b.tid = tid;
    b.pid = std::move(pid);
    b.words.found = found;
    b.words.present = present;
    b.words.proximity = ProximityEstimate::sphere4;
    b.authenticationWindowRemaining = 45000;
    return b;
  };
  fake_ddb::setBandWords({band(1, "p1", Found::authenticated, Present::yes),
                          band(2, "", Found::anonymous, Present::yes)});
  enable(R"({"onFoundChange":true,"onPresenceChange":true})");
  const auto first = posted();
  ASSERT_EQ(first.size(), 4u);
  EXPECT_EQ(first[1], parseJson(R"({"completed":false,"event":{"after":"yes","age":15.0,"authenticated":true,
      "before":"no","kind":"presence-change","pid":"p1","remaining":45.0,"tid":1},"exchange":"*notifications*",
      "path":"notifications/report/presence-change","successful":true})"));
  EXPECT_EQ(words(first), (Words{"found-change 1 p1 undetected>authenticated", "presence-change 1 p1 no>yes",
                                 "found-change 2  undetected>anonymous", "presence-change 2  no>yes"}));

  // A record new at tid 2 says its words there anew (from its own first ones): only what differs from
  // what the KEA holds is told (its found word now names a pid); tid 1's record goes on from its own.
  handler_->foundChange(2, "p9", Found::undetected, Found::anonymous);
  handler_->presenceChange(2, "p9", Present::no, Present::yes, false, -1);
  handler_->foundChange(2, "p9", Found::anonymous, Found::authenticated);
  handler_->foundChange(1, "p1", Found::authenticated, Found::identified);
  // Proximity is off: nothing.
  handler_->proximityEstimateChange(1, "p1", ProximityEstimate::notReady, ProximityEstimate::sphere4);
  EXPECT_EQ(words(posted()),
            (Words{"found-change 2 p9 anonymous>anonymous", "found-change 2 p9 anonymous>authenticated",
                   "found-change 1 p1 authenticated>identified"}));

  // A set that switches no change report on, taken among the reports: kinds on all along tell nothing.
  fake_ddb::setBandWords({band(1, "p1", Found::identified, Present::yes),
                          band(2, "p9", Found::authenticated, Present::yes)});
  enable(R"({"onFound":true})");
  EXPECT_EQ(words(posted()), Words{});

  // Switched off: nothing is told, and the KEA's word stays; switched on again, the missed change, once.
  enable(R"({"onFoundChange":false,"onProximityEstimateChange":true})");
  handler_->foundChange(1, "p1", Found::identified, Found::authenticated);
  EXPECT_EQ(words(posted()), (Words{"proximity-estimate-change 1 p1 notReady>sphere4",
                                    "proximity-estimate-change 2 p9 notReady>sphere4"}));
  fake_ddb::setBandWords({band(1, "p1", Found::authenticated, Present::yes),
                          band(2, "p9", Found::authenticated, Present::yes)});
  enable(R"({"onFoundChange":true})");
  EXPECT_EQ(words(posted()), Words{"found-change 1 p1 identified>authenticated"});
  enable(R"({"onFoundChange":true})");
  EXPECT_EQ(words(posted()), Words{});

  // Configured again: the KEA starts from the first words.
  Dispatcher::resetNotifications();
  enable(R"({"onFoundChange":true})");
  EXPECT_EQ(words(posted()),
            (Words{"found-change 1 p1 undetected>authenticated", "found-change 2 p9 undetected>authenticated"}));
}

// What the KEA holds of a tid names the pid its found word was told under. Another pid at an unchanged
// word is a found report ("authenticated" to "authenticated" under the new pid), live and at a
// switch; presence and proximity compare words only. A forget of a pid, or its revocation, ends what
// the KEA holds under it, so the pid found again at the tid is told. A
// switch that turns a kind on tells a tid the KEA holds words for and no band is at its first words,
// under no pid, and leaves a tid whose band has not said its words there yet; a set that turns none on
// tells nothing.
TEST_F(InstalledHandlers, WhatTheKeaHoldsOfATidNamesThePidItsFoundWordWasToldUnder) {
  using kelo::Found;
  using kelo::Present;
  const auto band = [](int tid, std::string pid, Found found, bool said = true) {
    kelo::BandWordsAt b;
    b.tid = tid;
    b.pid = std::move(pid);
    b.words.found = found;
    b.words.present = Present::yes;
    b.said = said;
    return b;
  };
  enable(R"({"onFoundChange":true,"onPresenceChange":true})");
  handler_->foundChange(3, "p", Found::undetected, Found::authenticated);
  handler_->presenceChange(3, "p", Present::no, Present::yes, true, 45000);
  EXPECT_EQ(words(posted()),
            (Words{"found-change 3 p undetected>authenticated", "presence-change 3 p no>yes"}));

  // Live: the other pid at the tid, its word unchanged.
  handler_->foundChange(3, "q", Found::undetected, Found::authenticated);
  handler_->presenceChange(3, "q", Present::no, Present::yes, true, 45000);
  EXPECT_EQ(words(posted()), Words{"found-change 3 q authenticated>authenticated"});

  // Off through the swap back, told at the switch.
  enable(R"({"onFoundChange":false})");
  handler_->foundChange(3, "p", Found::undetected, Found::authenticated);
  fake_ddb::setBandWords({band(3, "p", Found::authenticated)});
  enable(R"({"onFoundChange":true})");
  EXPECT_EQ(words(posted()), Words{"found-change 3 p authenticated>authenticated"});

  // A revocation the band confirmed, and the KEA's own forget, each end it: the pid found at the tid
  // again (the switch off meanwhile) is told.
  for (const bool local : {false, true}) {
    SCOPED_TRACE(local ? "forgotten" : "revoked");
    enable(R"({"onFoundChange":false})");
    handler_->provision(3, "p", false, local);
    enable(R"({"onFoundChange":true})");
    EXPECT_EQ(words(posted()), Words{"found-change 3 p authenticated>authenticated"});
  }

  // No band at tid 3 now, one at tid 5 that has not said its words there (the KEA heard another band
  // at 5): a set turning nothing on tells nothing; one turning both kinds on tells tid 3 its first
  // words and leaves tid 5.
  handler_->foundChange(5, "r", Found::undetected, Found::identified);
  posted();
  fake_ddb::setBandWords({band(5, "s", Found::undetected, false)});
  enable(R"({"onFound":true})");
  EXPECT_EQ(words(posted()), Words{});
  enable(R"({"onFoundChange":false,"onPresenceChange":false})");
  enable(R"({"onFoundChange":true,"onPresenceChange":true})");
  EXPECT_EQ(words(posted()),
            (Words{"found-change 3  authenticated>undetected", "presence-change 3  yes>no"}));
}

// A change fired before dispatcher 0 installs the handlers reaches none and is not told; the KEA's
// word stays, and the set-up tells each band at a tid, for the kinds on (a set taken before the
// set-up), the word the KEA was not told there.
TEST_F(InstalledHandlers, TheSetUpTellsWhatReachedNoHandlerBeforeIt) {
  using kelo::Found;
  kelo::BandWordsAt band;
  band.tid = 4;
  band.pid = "p4";
  band.words.found = Found::authenticated;
  band.words.present = kelo::Present::yes;
  fake_ddb::setBandWords({band});
  enable(R"({"onFoundChange":true})");
  handler_->clear();
  handler_->foundChange(4, "p4", Found::authenticated, Found::identified);
  band.words.found = Found::identified;
  fake_ddb::setBandWords({band});
  Dispatcher(0).setupNotificationHandlers();
  const auto reports = posted();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0]["event"]["after"], "authenticated");
  EXPECT_EQ(reports[1]["event"]["before"], "authenticated");
  EXPECT_EQ(reports[1]["event"]["after"], "identified");
}

TEST_F(InstalledHandlers, TrackingEventsTravelOnTheirRequestsExchange) {
  const std::regex at(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.0Z)");
  handler_->trackingEvent(parseJson(R"({"path":"sign/run","exchange":"x1","request":{"pid":"p"},
                                        "tracking":[{"event":"queued","at":"then"}]})"),
                          "launched");
  handler_->trackingEvent(parseJson(R"({"path":"sign/run"})"), "no exchange");
  handler_->trackingEvent(parseJson(R"({"path":"sign/run","exchange":"x2","tracking":"not a list"})"), "odd");
  const auto reports = posted();
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_EQ(reports[0]["path"], "sign/run");
  EXPECT_EQ(reports[0]["exchange"], "x1");
  EXPECT_EQ(reports[0]["completed"], false);
  ASSERT_EQ(reports[0]["tracking"].size(), 2u);
  EXPECT_EQ(reports[0]["tracking"][1]["event"], "launched");
  EXPECT_TRUE(std::regex_match(reports[0]["tracking"][1]["at"].asString(), at)) << reports[0]["tracking"][1]["at"].asString();
  EXPECT_EQ(reports[1]["exchange"], "*notifications*");
  EXPECT_EQ(reports[2]["tracking"].size(), 1u);
}

TEST(NotificationPosting, AReportKeepsAnExchangeItNames) {
  kapi_test::dropResponses();
  kelo::Message* m = nullptr;
  auto address = std::make_shared<kelo::Address>(kelo::Address{7, "*provisioning*"});
  Json::Value named = parseJson(R"({"exchange":5,"path":"p"})");
  Json::Value unnamed = parseJson(R"({"path":"p"})");
  Dispatcher::post(address, named);
  Dispatcher::post(address, unnamed);
  ASSERT_TRUE(kelo::responseQueue().try_dequeue(m));
  EXPECT_EQ(m->json["exchange"], 5);
  EXPECT_EQ(m->tag, 7u);
  delete m;
  ASSERT_TRUE(kelo::responseQueue().try_dequeue(m));
  EXPECT_EQ(m->json["exchange"], "*provisioning*");
  delete m;
}

}  // namespace
