// Revoking a provision through its controller on the fake library: the band's weak find confirms
// it ("revoked"); an error for the band (a refusal, or the library's time-out of a silent band)
// ends it too, with the host forgetting the provision unconfirmed ("revoked-locally"). When the
// host cannot start forgetting it, the revocation fails with the reason.
#include <gtest/gtest.h>

#include "api/controller/controllers.h"
#include "operation_harness.h"

namespace {

using namespace kapi_test;
using kelo::WorkOutcome;
using Revocations = std::vector<std::pair<std::string, bool>>;

const std::string kPid = hexOf(bytesFrom(0, 16));

KclEvent findEvent(bool strong) {
  return bandEvent(KCL_EVENT_FIND, [strong](KclEvent& e) {
    e.find.strong = strong ? 1 : 0;
    const Bytes pid = bytesFrom(0, 16);
    std::copy(pid.begin(), pid.end(), e.find.provisionId);
  });
}

std::function<void(kelo::Controller&, kelo::Device&)> revoked(Revocations expected) {
  return [expected](kelo::Controller&, kelo::Device&) { EXPECT_EQ(fake_ddb::revokedProvisions(), expected); };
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

  // The system refuses the thread that forgets the provision: the revocation fails and says why,
  // confirmed by the band or not; never a success that leaves the pid held.
  const std::string forgetIt =
      " the system refused the thread that forgets the provision here: forget the pid with "
      "provision-management/run";
  struct Refused {
    const char* label;
    KclEvent ending;
    bool confirmed;
    std::string text;
  };
  const Refused refusals[] = {
      {"confirmed, forget refused", findEvent(false), true, "the band revoked the provision, but" + forgetIt},
      {"unconfirmed, forget refused", bandError(KCL_ERROR_TIMEOUT), false,
       "the band did not confirm the revocation, and" + forgetIt},
  };
  for (const Refused& refused : refusals) {
    Row row{refused.label, revoke(), Scenario::answers, {refused.ending}, revoke().launch};
    row.outcome = WorkOutcome::failed;
    row.errors = {{-1, refused.text}};
    row.op.prepare = [](kelo::Device&) { fake_ddb::refuseRevocationThreads(true); };
    row.check = revoked({{kPid, refused.confirmed}});
    rows.push_back(row);
  }

  for (const auto& row : rows) runRow(row);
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
