// Revoking a provision through its controller on the fake library: the band drops the connection
// after the request and then refuses the provision's fresh validations, which confirms it
// ("revoked"); a weak find confirms nothing. A band that showed its device it no longer holds the
// provision settles a revocation put on a band heard but not authenticated without a request.
// A failure once the request went and before the band showed anything (an error, the time-out, an
// unclasp) leaves the outcome unknown and says to put the revocation again; one that comes while the
// band's answer is being forgotten takes the forget's outcome. When the host cannot forget the
// provision (its thread refused, or the library shut down first), the revocation fails with the
// reason and what the KEA does about it.
#include <gtest/gtest.h>

#include "api/controller/controllers.h"
#include "operation_harness.h"

namespace {

using namespace kapi_test;
using kelo::WorkOutcome;
using Revocations = std::vector<std::pair<std::string, bool>>;

const std::string kPid = hexOf(bytesFrom(0, 16));
const std::string kOutcomeUnknown = "the outcome of the revocation is unknown: put revoke/run again once the band is heard";

KclEvent findEvent(bool strong) {
  return bandEvent(KCL_EVENT_FIND, [strong](KclEvent& e) {
    e.find.strong = strong ? 1 : 0;
    const Bytes pid = bytesFrom(0, 16);
    std::copy(pid.begin(), pid.end(), e.find.provisionId);
  });
}

// The band revoked: it dropped the connection (the database records it), then refuses each fresh
// validation of the provision the library asks for, until the library takes it as gone.
void bandRefuses(kelo::Device& band) {
  // The work takes the disconnection on its own queue's thread.
  const auto active = band.getActiveWork();
  EXPECT_TRUE(waitUntil([&] { return !active || active->isDone() || active->wantsRelaunch(); }, 5s));
  band.setConnected(false);
  for (int i = 0; i < kelo::Device::kRefusalsToLack; ++i) {
    kelo::clock::advance(kelo::Device::kConfirmRefusalMs);
    band.markLive();
    band.scanned(true, false, true, true);
    band.runOnePass();
    band.signalError(KCL_ERROR_RETRY);
  }
  band.cleanupQueue();
}

// The validations bandRefuses answers.
std::vector<fake_kcl::Call> refusedValidations() {
  const kclFindTarget record = provisionRecord(0);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(&record);
  return std::vector<fake_kcl::Call>(kelo::Device::kRefusalsToLack,
                                     call("kclValidate", {kBand}, {Bytes(bytes, bytes + sizeof record)}));
}

KclEvent disconnection() { return fake_kcl::event(KCL_EVENT_DISCONNECTION, kBand); }

std::function<void(kelo::Controller&, kelo::Device&)> revoked(Revocations expected) {
  return [expected](kelo::Controller& controller, kelo::Device&) {
    EXPECT_EQ(fake_ddb::revokedProvisions(), expected);
    // A success says whether the band confirmed it.
    if (controller.getOutcome() == WorkOutcome::succeeded && expected.size() == 1) {
      EXPECT_EQ(dynamic_cast<kelo::RevokeController&>(controller).confirmedByBand(), expected[0].second);
    }
  };
}

Operation revoke() {
  Operation op;
  op.workName = "revoke";
  op.run = [](std::string pid) { return kelo::RevokeController::run(pid); };
  op.launch = {call("kclRevokeSelf", {kBand}, {bytesFrom(0, 16)})};
  op.answer = {findEvent(false), disconnection()};
  op.answered = bandRefuses;
  op.followUps = refusedValidations();
  op.check = revoked({{kPid, true}});
  return op;
}

TEST(RevokeWork, RevocationOnTheFakeLibrary) {
  RuntimeHarness harness;
  const auto validations = refusedValidations();
  auto rows = standardRows(revoke());
  // The validations that follow the request make none of their own.
  rows[0].tracking = std::vector<std::string>{"Kelo Band request made"};
  // An error for the band once the request went: whether it revoked is not known, and the pid stays.
  rows[1].errors.emplace_back(-1, kOutcomeUnknown);
  rows[1].check = revoked({});
  rows[2].check = revoked({});
  // The request went to the band: whether it revoked is not known.
  rows[3].errors.emplace_back(-1, kOutcomeUnknown);
  rows[3].check = revoked({});
  // The band drops the connection after revoking: expected, the work waits on, validates again and
  // the band refuses.
  rows[4].after = bandRefuses;
  rows[4].calls.insert(rows[4].calls.end(), validations.begin(), validations.end());
  rows[4].outcome = WorkOutcome::succeeded;
  rows[4].errors = {};
  rows[4].check = revoked({{kPid, true}});

  // A silent band: the library gives up after its 15 s with error 15, then drops the link. The
  // request may still reach the band: the outcome is unknown.
  Row silent{"silent band",
             revoke(),
             Scenario::answers,
             {bandError(KCL_ERROR_TIMEOUT), fake_kcl::event(KCL_EVENT_DISCONNECTION, kBand)},
             revoke().launch,
             WorkOutcome::failed,
             {{KCL_ERROR_TIMEOUT, "KCL Error:: " + kelo::Command::errorDescription(KCL_ERROR_TIMEOUT)},
              {-1, kOutcomeUnknown}}};
  silent.check = revoked({});
  rows.push_back(silent);

  // A strong find means the band still holds the provision; weak ones say nothing.
  Row strongFirst{"finds ignored",
                  revoke(),
                  Scenario::answers,
                  {findEvent(true), findEvent(false), disconnection()},
                  revoke().launch};
  strongFirst.calls.insert(strongFirst.calls.end(), validations.begin(), validations.end());
  strongFirst.after = bandRefuses;
  strongFirst.check = revoked({{kPid, true}});
  rows.push_back(strongFirst);

  // A band gone quiet for over a minute (undetected) is not revoked.
  Row notHeard{"band not heard", revoke(), Scenario::answers, {}, {}, WorkOutcome::refused};
  notHeard.op.prepare = [](kelo::Device&) { kelo::clock::advance(kelo::Device::kLiveMs + 1); };
  notHeard.check = [](kelo::Controller&, kelo::Device& band) {
    EXPECT_EQ(band.computeFound(), kelo::Found::undetected);
    EXPECT_TRUE(fake_ddb::revokedProvisions().empty());
  };
  rows.push_back(notHeard);

  // The provision cannot be forgotten here: the system refuses the forget's thread, or the
  // shut-down built its last document first, or the database is gone by the time the band answers.
  // The revocation fails and says why and what the KEA does, confirmed by the band or not; never a
  // success that leaves the pid in the documents.
  const std::string forgetIt = ": forget the pid with provision-management/run";
  const std::string refusedThread = " the system refused the thread that forgets the provision here";
  const std::string shutDown = " the library shut down before it forgot the provision here";
  const std::string confirmed = "the band revoked the provision, but";
  enum class Cause { threadRefused, documentClosed, databaseGone };
  struct NotForgotten {
    const char* label;
    Cause cause;
    std::string text;
  };
  const NotForgotten notForgotten[] = {
      {"forget refused", Cause::threadRefused, confirmed + refusedThread + forgetIt},
      {"last document built", Cause::documentClosed, confirmed + shutDown + forgetIt},
      {"database gone", Cause::databaseGone, confirmed + shutDown + forgetIt},
  };
  for (const NotForgotten& c : notForgotten) {
    Row row{c.label, revoke(), Scenario::answers, {disconnection()}, revoke().launch};
    row.calls.insert(row.calls.end(), validations.begin(), validations.end());
    row.after = bandRefuses;
    row.outcome = WorkOutcome::failed;
    row.errors = {{-1, c.text}};
    const Cause cause = c.cause;
    row.op.prepare = [cause](kelo::Device&) {
      if (cause == Cause::threadRefused) fake_ddb::refuseRevocationThreads(true);
      if (cause == Cause::documentClosed) fake_ddb::forgetAfterShutDown(true);
      // Terminate takes the database away once the band has the request.
      if (cause == Cause::databaseGone)
        fake_kcl::onCall("kclRevokeSelf",
                         [](const fake_kcl::Call&) { kelo::DeviceManager::terminating_.store(true); });
    };
    row.check = [c](kelo::Controller& controller, kelo::Device& device) {
      kelo::DeviceManager::terminating_.store(false);
      revoked(c.cause == Cause::databaseGone ? Revocations{} : Revocations{{kPid, true}})(controller, device);
    };
    rows.push_back(row);
  }

  for (const auto& row : rows) runRow(row);
}

// The user unclasps the band once the revocation's request went to it. Before the band answered,
// the reply cannot say whether it revoked: the outcome is unknown, and the reply says to put the
// revocation again. Once the band's answer started the forget, the band has revoked: the reply waits
// for the forget and says so (or, when the library shut down first, that the KEA forgets the pid).
TEST(RevokeWork, AnUnclaspOnceTheRequestWentWaitsForTheBandsAnswerToBeForgotten) {
  RuntimeHarness harness;
  const Errors unclasped = {{-1, "Kelo Band is no longer authorized"}};
  struct Case {
    const char* label;
    std::vector<KclEvent> answers;  // before the unclasp
    bool forgotten;                 // how the forget under way ends
    WorkOutcome outcome;
    Errors errors;
  };
  const Case cases[] = {
      {"before the band answers", {}, true, WorkOutcome::failed, {unclasped[0], {-1, kOutcomeUnknown}}},
      {"while the band's answer is being forgotten", {disconnection()}, true, WorkOutcome::succeeded, unclasped},
      {"while the band's answer is being forgotten, then shut down",
       {disconnection()},
       false,
       WorkOutcome::failed,
       {unclasped[0],
        {-1,
         "the band revoked the provision, but the library shut down before it forgot the provision here: "
         "forget the pid with provision-management/run"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fake_kcl::resetScripts();
    fake_ddb::reset();
    fake_ddb::holdForgets(true);
    fake_ddb::forgetAfterShutDown(!c.forgotten);
    ManualClock clock;
    auto band = rowBand(revoke());
    const auto controller = kelo::RevokeController::run(band->getPid());
    ASSERT_TRUE(controller);
    controller->setTimeout(kOperationTimeoutMs);
    const int requests = fake_kcl::count("kclRevokeSelf");
    scanAndPass(*band, false);
    ASSERT_EQ(fake_kcl::count("kclRevokeSelf"), requests + 1);
    for (const auto& event : c.answers) fake_kcl::deliver(event);
    ASSERT_TRUE(fake_kcl::flush());
    if (!c.answers.empty()) bandRefuses(*band);
    const Revocations forgets = c.answers.empty() ? Revocations{} : Revocations{{kPid, true}};
    ASSERT_TRUE(waitUntil([&] { return fake_ddb::revokedProvisions() == forgets; }, 5s));
    EXPECT_FALSE(controller->getHasOutcome());

    band->scanned(false, false, false, false);
    band->cleanupQueue();
    if (!forgets.empty()) {
      EXPECT_FALSE(controller->getHasOutcome());  // the forget decides
      EXPECT_EQ(fake_ddb::releaseHeldForgets(), 1);
    }
    EXPECT_TRUE(waitUntil([&] { return controller->getHasOutcome(); }, 5s)) << "no outcome";
    if (!controller->getHasOutcome()) {  // (the manual clock would hold a wait for ever)
      band->clobber();
      continue;
    }
    EXPECT_EQ(controller->waitForDone(1000), c.outcome);
    EXPECT_EQ(controller->getErrors(), c.errors);
    if (c.outcome == WorkOutcome::succeeded) {
      EXPECT_TRUE(dynamic_cast<kelo::RevokeController&>(*controller).confirmedByBand());
    }
    EXPECT_EQ(fake_ddb::revokedProvisions(), forgets);
    band->clobber();
  }
}

// A revocation put on a band heard but not authenticated is queued: the band then shows whether it
// still holds the provision. One that no longer does (it refuses the provision's fresh validations,
// before or after the put) settles the revocation without a request: the pid is forgotten as revoked
// by the band. One that still does is validated and revoked as usual; weak finds meanwhile say
// nothing.
TEST(RevokeWork, ARevocationOnABandHeardButNotAuthenticatedIsSettledByWhatTheBandShows) {
  RuntimeHarness harness;
  // A weak find `after` ms later.
  const auto weakFind = [](kelo::Device& band, std::int64_t after) {
    kelo::clock::advance(after);
    band.markLive();
    band.scanned(true, false, true, true);
  };
  // The band refuses each of the validations asked for: for the queued revocation, or (none queued)
  // the re-validations at the window's end.
  const auto validationsRefused = [&](kelo::Device& band) {
    for (int i = 0; i < kelo::Device::kRefusalsToLack; ++i) {
      weakFind(band, kelo::Device::kConfirmRefusalMs);
      band.setReportedDeviceState(band.getState());
      band.ensureStillAuthenticated(kelo::clock::steadyMs());
      band.runOnePass();
      band.signalError(KCL_ERROR_RETRY);
    }
  };
  const std::vector<std::string> refusedValidations(kelo::Device::kRefusalsToLack, "kclValidate");
  std::vector<std::string> revokedAsUsual = {"kclValidate", "kclRevokeSelf"};
  revokedAsUsual.insert(revokedAsUsual.end(), refusedValidations.begin(), refusedValidations.end());
  struct Case {
    const char* label;
    std::function<void(kelo::Device&)> before;  // before the put
    std::function<void(kelo::Device&)> after;   // after the put
    std::vector<std::string> requests;          // the band requests made
  };
  const Case cases[] = {
      {"it refuses the provision's validations", nullptr,
       [&](kelo::Device& band) { validationsRefused(band), band.runOnePass(); }, refusedValidations},
      {"it refused them before the put", validationsRefused, nullptr, {}},
      {"it still holds the provision", nullptr,
       [&](kelo::Device& band) {
         band.runOnePass();  // validates
         band.setConnected(true);
         band.scanned(true, true, false, true);
         band.runOnePass();  // launches
         fake_kcl::deliver(findEvent(false));
         fake_kcl::deliver(disconnection());
         ASSERT_TRUE(fake_kcl::flush());
         bandRefuses(band);
       },
       revokedAsUsual},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fake_kcl::resetScripts();
    fake_ddb::reset();
    ManualClock clock;
    Operation op = revoke();
    op.connected = false;
    auto band = rowBand(op);
    kelo::clock::advance(kelo::Device::kAuthenticationWindowMs);
    weakFind(*band, 0);
    ASSERT_EQ(band->computeFound(), kelo::Found::identified);
    if (c.before) c.before(*band);
    const std::size_t callsBefore = fake_kcl::calls().size();
    const auto controller = kelo::RevokeController::run(band->getPid());
    ASSERT_TRUE(controller);
    controller->setTimeout(kOperationTimeoutMs);
    if (c.after) c.after(*band);
    ASSERT_TRUE(fake_kcl::flush());
    EXPECT_TRUE(waitUntil([&] { return controller->getHasOutcome(); }, 5s)) << "no outcome";
    if (!controller->getHasOutcome()) {  // (the manual clock would hold a wait for ever)
      band->clobber();
      continue;
    }
    EXPECT_EQ(controller->waitForDone(1000), WorkOutcome::succeeded);
    EXPECT_EQ(controller->getErrors(), Errors{});
    EXPECT_TRUE(dynamic_cast<kelo::RevokeController&>(*controller).confirmedByBand());
    EXPECT_EQ(fake_ddb::revokedProvisions(), (Revocations{{kPid, true}}));
    std::vector<std::string> requests;
    const auto all = fake_kcl::calls();
    for (std::size_t i = callsBefore; i < all.size(); ++i)
      if (isBandRequest(all[i].function)) requests.push_back(all[i].function);
    EXPECT_EQ(requests, c.requests);
    band->clobber();
  }
}

TEST(RevokeWork, AnUnknownProvisionIsRefusedWithTheBandNamed) {
  RuntimeHarness harness;
  const auto controller = kelo::RevokeController::run("00ff");
  EXPECT_EQ(controller->getOutcome(), WorkOutcome::refused);
  EXPECT_EQ(controller->getErrors(),
            (Errors{{-1, "controller submitted with unknown tid: -1 and unknown pid: '00ff'"}}));
  EXPECT_EQ(controller->kindName(), "revoke");
  EXPECT_EQ(controller->getWork(), nullptr);  // a refused controller lets go of its work
}

}  // namespace
