// Deleting keys of a band that stays provisioned, through the controller on the fake library: the
// host-only kinds (local signing, roaming authentication) first, then CDF, symmetric key and TOTP
// one band command at a time; a first command the library refuses is launched again, a later one
// stops the chain and fails the deletion, the band's record tells what remains. A key the band does not know is gone; a command
// the band never answered leaves its kind unconfirmed.
#include <gtest/gtest.h>

#include "api/controller/controllers.h"
#include "operation_harness.h"

namespace {

using namespace kapi_test;
using kelo::WorkOutcome;

const Bytes kRegistration = bytesFrom(0x60, 32);
const Bytes kSymmetricId = bytesFrom(0x40, 16);
const Bytes kTotpId = bytesFrom(0x50, 16);

struct Selection {
  bool cdf = false, sign = false, symmetric = false, totp = false, ra = false;
};

struct Held {
  bool cdf = true, symmetric = true, totp = true;
};

std::function<void(kelo::Device&)> holding(Held held) {
  return [held](kelo::Device& band) {
    if (held.cdf) band.setCDFRegistrationId(kRegistration.data());
    if (held.symmetric) band.setSymmetricKeyInfo(kSymmetricId.data());
    if (held.totp) band.setTOTP(kTotpId.data());
    band.setLocalKeyInfo(bytesFrom(1, 16).data(), bytesFrom(2, 64).data());
    band.setRoamingAuthKeyInfo(bytesFrom(3, 16).data(), bytesFrom(4, 64).data());
  };
}

// What the band's record still holds afterwards: cdf, symmetric, totp, sign, ra.
std::function<void(kelo::Controller&, kelo::Device&)> remaining(std::vector<bool> expected) {
  return [expected](kelo::Controller&, kelo::Device& band) {
    EXPECT_EQ((std::vector<bool>{band.hasCDFRegistration(), band.hasSymmetricKey(), band.hasTOTP(),
                                 band.hasLocalKey(), band.hasRoamingAuthKey()}),
              expected);
  };
}

// The same, and the kind whose deletion the band never answered.
std::function<void(kelo::Controller&, kelo::Device&)> remaining(std::vector<bool> expected,
                                                                kelo::RevokeKeyType unconfirmed) {
  return [expected, unconfirmed](kelo::Controller& controller, kelo::Device& band) {
    remaining(expected)(controller, band);
    EXPECT_EQ(dynamic_cast<kelo::RevokeKeyController&>(controller).unconfirmedDeletion(), unconfirmed);
  };
}

Operation revokeKeys(Selection selection, Held held = {}) {
  Operation op;
  op.workName = "revokeKey";
  op.prepare = holding(held);
  op.run = [selection](std::string pid) {
    return kelo::RevokeKeyController::run(pid, [selection](std::shared_ptr<kelo::RevokeKeyAPI> api) {
      api->setRevokeCDF(selection.cdf);
      api->setRevokeSign(selection.sign);
      api->setRevokeSymmetric(selection.symmetric);
      api->setRevokeTOTP(selection.totp);
      api->setRevokeRoamingAuth(selection.ra);
      return true;
    });
  };
  return op;
}

const auto kCdfUnregister = call("kclCdfUnregister", {kBand}, {kRegistration});
const auto kDeleteSymmetric = call("kclDeleteGk", {kBand}, {kSymmetricId});
const auto kDeleteTotp = call("kclDeleteGk", {kBand}, {kTotpId});
const KclEvent kUnregistered = bandEvent(KCL_EVENT_CDF_UNREGISTERED);
const KclEvent kDeleted = bandEvent(KCL_EVENT_DELETED_GK);

TEST(RevokeKeyWork, ChainsOnTheFakeLibrary) {
  RuntimeHarness harness;
  const std::string busy = "KCL Error:: " + kelo::Command::errorDescription(KCL_ERROR_BUSY);
  std::vector<Row> rows;

  Operation all = revokeKeys({true, false, true, true, false});
  all.launch = {kCdfUnregister};
  all.answer = {kUnregistered, kDeleted, kDeleted};
  all.followUps = {kDeleteSymmetric, kDeleteTotp};
  all.check = remaining({false, false, false, true, true});
  auto standard = standardRows(all);
  standard[1].errors = {{KCL_ERROR_BUSY, busy}, {-1, "RevokeKey: error when revoking: RevokeKeyType::cdf"}};
  // The band answered (busy): the registration is known to stay.
  standard[1].check = remaining({true, true, true, true, true}, kelo::RevokeKeyType::none);
  // Every launch refused: nothing reached the band, the keys stay.
  standard[2].check = remaining({true, true, true, true, true});
  // Ended with the unregistration out and unanswered: the band may or may not have done it.
  standard[3].check = remaining({true, true, true, true, true}, kelo::RevokeKeyType::cdf);
  standard[4].check = remaining({true, true, true, true, true}, kelo::RevokeKeyType::cdf);
  rows.insert(rows.end(), standard.begin(), standard.end());

  // The band answers that it knows no such key: gone either way, so the record goes and the chain
  // goes on.
  Row unknownId{"the band knows no such symmetric key",
                revokeKeys({false, false, true, true, false}),
                Scenario::answers,
                {bandError(KCL_ERROR_BAD_VALUE), kDeleted},
                {kDeleteSymmetric, kDeleteTotp}};
  unknownId.check = remaining({true, false, false, true, true}, kelo::RevokeKeyType::none);
  rows.push_back(unknownId);

  // The band stays silent until the library's time-out: the deletion may have happened.
  Row silent{"silence while the symmetric key is deleted",
             revokeKeys({false, false, true, true, false}),
             Scenario::answers,
             {bandError(KCL_ERROR_TIMEOUT)},
             {kDeleteSymmetric},
             WorkOutcome::failed,
             {{KCL_ERROR_TIMEOUT, "KCL Error:: " + kelo::Command::errorDescription(KCL_ERROR_TIMEOUT)},
              {-1, "RevokeKey: error when revoking: RevokeKeyType::symmetric"}}};
  silent.check = remaining({true, true, true, true, true}, kelo::RevokeKeyType::symmetric);
  rows.push_back(silent);

  Row hostOnly{
      "sign and ra: host only", revokeKeys({false, true, false, false, true}), Scenario::answers, {}, {}};
  hostOnly.check = remaining({true, true, true, false, false});
  rows.push_back(hostOnly);

  Row skipped{"symmetric not held: on to the TOTP",
              revokeKeys({false, false, true, true, false}, {true, false, true}),
              Scenario::answers,
              {kDeleted},
              {kDeleteTotp}};
  skipped.check = remaining({true, false, false, true, true});
  rows.push_back(skipped);

  rows.push_back(Row{"only cdf, none held",
                     revokeKeys({true, false, false, false, false}, {false, true, true}),
                     Scenario::answers,
                     {},
                     {},
                     WorkOutcome::refused});

  Row unexpected{"deleted key while the CDF is in flight",
                 revokeKeys({true, false, false, false, false}),
                 Scenario::answers,
                 {kDeleted},
                 {kCdfUnregister},
                 WorkOutcome::failed,
                 {{-1, "RevokeKey: unexpected current: RevokeKeyType::cdf"}}};
  unexpected.check = remaining({true, true, true, true, true});
  rows.push_back(unexpected);

  Row errorMidway{"error while deleting the symmetric key",
                  revokeKeys({true, false, true, true, false}),
                  Scenario::answers,
                  {kUnregistered, bandError(KCL_ERROR_BUSY)},
                  {kCdfUnregister, kDeleteSymmetric},
                  WorkOutcome::failed,
                  {{KCL_ERROR_BUSY, busy}, {-1, "RevokeKey: error when revoking: RevokeKeyType::symmetric"}}};
  errorMidway.check = remaining({false, true, true, true, true}, kelo::RevokeKeyType::none);
  rows.push_back(errorMidway);

  // The first deletion refused once (a connection the library is closing, the thread not yet told):
  // the launch is retried and sends it, then the chain goes on. The refusal row's passes give the
  // retry its turn.
  Row refusedOnce{"symmetric deletion refused at the first launch",
                  revokeKeys({false, false, true, true, false}),
                  Scenario::refusal,
                  {kDeleted, kDeleted},
                  {kDeleteSymmetric, kDeleteSymmetric, kDeleteTotp}};
  refusedOnce.op.prepare = [](kelo::Device& band) {
    holding({})(band);
    fake_kcl::queueResult("kclDeleteGk", KCL_FALSE);
  };
  refusedOnce.tracking =
      std::vector<std::string>{"Kelo Band request failed", "Kelo Band request made", "Kelo Band request made"};
  refusedOnce.check = remaining({true, false, false, true, true});
  rows.push_back(refusedOnce);

  // Refused after a confirmed deletion: what was deleted stays deleted, the rest stays.
  Row refusedLater{"TOTP deletion refused after the CDF's",
                   revokeKeys({true, true, false, true, false}),
                   Scenario::answers,
                   {kUnregistered},
                   {kCdfUnregister, kDeleteTotp},
                   WorkOutcome::failed,
                   {{-1, "Revoke TOTP: kclDeleteGk balked"}}};
  refusedLater.op.prepare = [](kelo::Device& band) {
    holding({})(band);
    fake_kcl::queueResult("kclDeleteGk", KCL_FALSE);
  };
  refusedLater.check = remaining({false, true, true, false, true});
  rows.push_back(refusedLater);

  for (const auto& row : rows) runRow(row);
}

}  // namespace
