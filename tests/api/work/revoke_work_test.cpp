// Revoking a provision through its controller on the fake library: the band's weak find confirms
// it ("revoked"); an error for the band (a refusal, or the library's time-out of a silent band)
// ends it too, with the host forgetting the provision unconfirmed ("revoked-locally"); the
// controller says which. When the host cannot forget it (its thread refused, or the library shut
// down first), the revocation fails with the reason and what the KEA does about it.
#include <gtest/gtest.h>

#include "api/controller/controllers.h"
#include "operation_harness.h"

namespace {

using namespace kapi_test;
using kelo::WorkOutcome;
using Revocations = std::vector<std::pair<std::string, bool>>;

const std::string kPid = hexOf(bytesFrom(0, 16));
const std::string kOutcomeUnknown =
    "the outcome of the revocation is unknown: forget the pid with provision-management/run, then provision the "
    "band again if it is still wanted";

KclEvent findEvent(bool strong) {
  return bandEvent(KCL_EVENT_FIND, [strong](KclEvent& e) {
    e.find.strong = strong ? 1 : 0;
    const Bytes pid = bytesFrom(0, 16);
    std::copy(pid.begin(), pid.end(), e.find.provisionId);
  });
}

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
  op.answer = {findEvent(false)};
  op.check = revoked({{kPid, true}});
  return op;
}

TEST(RevokeWork, RevocationOnTheFakeLibrary) {
  RuntimeHarness harness;
  auto rows = standardRows(revoke());
  // An error for the band ends the revocation successfully, unconfirmed by the band.
  rows[1].outcome = WorkOutcome::succeeded;
  rows[1].errors = {};
  rows[1].check = revoked({{kPid, false}});
  rows[2].check = revoked({});
  // The request went to the band: whether it revoked is not known.
  rows[3].errors.emplace_back(-1, kOutcomeUnknown);
  rows[3].check = revoked({});
  // The band drops the connection after revoking: expected, the work waits on.
  rows[4].events.push_back(findEvent(false));
  rows[4].outcome = WorkOutcome::succeeded;
  rows[4].errors = {};
  rows[4].check = revoked({{kPid, true}});

  // A silent band: the library gives up after its 15 s with error 15, then drops the link.
  Row silent{"silent band",
             revoke(),
             Scenario::answers,
             {bandError(KCL_ERROR_TIMEOUT), fake_kcl::event(KCL_EVENT_DISCONNECTION, kBand)},
             revoke().launch};
  silent.check = revoked({{kPid, false}});
  rows.push_back(silent);

  // A strong find means the band still holds the provision.
  Row strongFirst{"strong find ignored",
                  revoke(),
                  Scenario::answers,
                  {findEvent(true), findEvent(false)},
                  revoke().launch};
  strongFirst.check = revoked({{kPid, true}});
  rows.push_back(strongFirst);

  // A band that is identified but no longer authenticated does not need the revocation.
  Row notAuthenticated{"band not authenticated", revoke(), Scenario::answers, {}, {}, WorkOutcome::refused};
  notAuthenticated.op.prepare = [](kelo::Device& band) {
    kelo::clock::advance(kelo::Device::kAuthenticationWindowMs + 1);
    band.markLive();
  };
  notAuthenticated.check = [](kelo::Controller&, kelo::Device& band) {
    EXPECT_EQ(band.computeFound(), kelo::Found::identified);
    EXPECT_TRUE(fake_ddb::revokedProvisions().empty());
  };
  rows.push_back(notAuthenticated);

  // The provision cannot be forgotten here: the system refuses the forget's thread, or the
  // shut-down built its last document first, or the database is gone by the time the band answers.
  // The revocation fails and says why and what the KEA does, confirmed by the band or not; never a
  // success that leaves the pid in the documents.
  const std::string forgetIt = ": forget the pid with provision-management/run";
  const std::string refusedThread = " the system refused the thread that forgets the provision here";
  const std::string shutDown = " the library shut down before it forgot the provision here";
  const std::string confirmed = "the band revoked the provision, but";
  const std::string unconfirmed = "the band did not confirm the revocation, and";
  enum class Cause { threadRefused, documentClosed, databaseGone };
  struct NotForgotten {
    const char* label;
    KclEvent ending;
    bool confirmed;
    Cause cause;
    std::string text;
  };
  const NotForgotten notForgotten[] = {
      {"confirmed, forget refused", findEvent(false), true, Cause::threadRefused,
       confirmed + refusedThread + forgetIt},
      {"unconfirmed, forget refused", bandError(KCL_ERROR_TIMEOUT), false, Cause::threadRefused,
       unconfirmed + refusedThread + forgetIt},
      {"confirmed, last document built", findEvent(false), true, Cause::documentClosed,
       confirmed + shutDown + forgetIt},
      {"unconfirmed, last document built", bandError(KCL_ERROR_TIMEOUT), false, Cause::documentClosed,
       unconfirmed + shutDown + forgetIt},
      {"confirmed, database gone", findEvent(false), true, Cause::databaseGone,
       confirmed + shutDown + forgetIt},
  };
  for (const NotForgotten& c : notForgotten) {
    Row row{c.label, revoke(), Scenario::answers, {c.ending}, revoke().launch};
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
      revoked(c.cause == Cause::databaseGone ? Revocations{} : Revocations{{kPid, c.confirmed}})(controller,
                                                                                                 device);
    };
    rows.push_back(row);
  }

  for (const auto& row : rows) runRow(row);
}

// The user unclasps the band once the revocation's request went to it, before the band answered or
// while the library forgets the pid on the band's answer: the reply cannot say whether the band
// revoked, nor whether the pid is forgotten here. It says that the outcome is unknown and what to do,
// and a forget that ends afterwards changes nothing.
TEST(RevokeWork, AnUnclaspOnceTheRequestWentLeavesTheOutcomeUnknown) {
  RuntimeHarness harness;
  struct Case {
    const char* label;
    std::vector<KclEvent> answers;  // before the unclasp
    Revocations forgets;            // begun when the unclasp comes
  };
  const Case cases[] = {
      {"before the band answers", {}, {}},
      {"while the band's answer is being forgotten", {findEvent(false)}, {{kPid, true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fake_kcl::resetScripts();
    fake_ddb::reset();
    fake_ddb::holdForgets(true);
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
    ASSERT_TRUE(waitUntil([&] { return fake_ddb::revokedProvisions() == c.forgets; }, 5s));
    EXPECT_FALSE(controller->getHasOutcome());

    band->scanned(false, false, false, false);
    band->cleanupQueue();
    ASSERT_TRUE(waitUntil([&] { return controller->getHasOutcome(); }, 5s));
    EXPECT_EQ(controller->waitForDone(1000), WorkOutcome::failed);
    const Errors expected = {{-1, "Kelo Band is no longer authorized"}, {-1, kOutcomeUnknown}};
    EXPECT_EQ(controller->getErrors(), expected);
    EXPECT_EQ(fake_ddb::revokedProvisions(), c.forgets);

    EXPECT_EQ(fake_ddb::releaseHeldForgets(), static_cast<int>(c.forgets.size()));
    EXPECT_EQ(controller->getOutcome(), WorkOutcome::failed);
    EXPECT_EQ(controller->getErrors(), expected);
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
