// Deleting keys of a band that stays provisioned, through the controller on the fake library: the
// host-only kinds (local signing, roaming authentication) first, then CDF, symmetric key and TOTP
// one band command at a time; a first command the library refuses is launched again, a later one
// stops the chain and fails the deletion, the band's record tells what remains. A key the band does
// not know is gone; a command the band never answered leaves its kind asked. However the deletion
// ends, and at whatever step, the controller tells each kind's fate, which the reply names.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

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

using kelo::KeyFate;
using kelo::RevokeKeyType;
constexpr KeyFate N = KeyFate::notHeld, H = KeyFate::held, A = KeyFate::asked, D = KeyFate::deleted;

// The fates the controller settles on: cdf, sign, symmetric, totp, ra.
std::vector<KeyFate> settled(kelo::Controller& controller) {
  const kelo::KeysLeft left = dynamic_cast<kelo::RevokeKeyController&>(controller).settle();
  EXPECT_TRUE(left.known);
  EXPECT_EQ(left.of(RevokeKeyType::none), KeyFate::notHeld);
  std::vector<KeyFate> fates;
  for (const auto kind :
       {RevokeKeyType::cdf, RevokeKeyType::sign, RevokeKeyType::symmetric, RevokeKeyType::totp, RevokeKeyType::ra})
    fates.push_back(left.of(kind));
  return fates;
}

// The same, and the fate of each kind (cdf, sign, symmetric, totp, ra).
std::function<void(kelo::Controller&, kelo::Device&)> remaining(std::vector<bool> expected,
                                                                std::vector<KeyFate> fates) {
  return [expected, fates](kelo::Controller& controller, kelo::Device& band) {
    remaining(expected)(controller, band);
    EXPECT_EQ(settled(controller), fates);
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
  standard[1].check = remaining({true, true, true, true, true}, {H, N, H, H, N});
  // Every launch refused: nothing reached the band, the keys stay.
  standard[2].check = remaining({true, true, true, true, true}, {H, N, H, H, N});
  // Ended with the unregistration out and unanswered: the band may or may not have done it.
  standard[3].check = remaining({true, true, true, true, true}, {A, N, H, H, N});
  standard[4].check = remaining({true, true, true, true, true}, {A, N, H, H, N});
  rows.insert(rows.end(), standard.begin(), standard.end());

  // The band answers that it knows no such key: gone either way, so the record goes and the chain
  // goes on.
  Row unknownId{"the band knows no such symmetric key",
                revokeKeys({false, false, true, true, false}),
                Scenario::answers,
                {bandError(KCL_ERROR_BAD_VALUE), kDeleted},
                {kDeleteSymmetric, kDeleteTotp}};
  unknownId.check = remaining({true, false, false, true, true}, {N, N, D, D, N});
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
  silent.check = remaining({true, true, true, true, true}, {N, N, A, H, N});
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
  errorMidway.check = remaining({false, true, true, true, true}, {D, N, H, H, N});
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
  refusedLater.check = remaining({false, true, true, false, true}, {D, D, N, H, N});
  rows.push_back(refusedLater);

  for (const auto& row : rows) runRow(row);
}

// A deletion of `selection` queued on a fresh band holding every key, and the kclDeleteGk calls
// made before it. The band is clobbered when the deletion goes, however its row ended: no work of
// it runs on.
struct Deletion {
  std::shared_ptr<kelo::Device> band;
  std::shared_ptr<kelo::Controller> controller;
  int before = 0;

  ~Deletion() {
    if (band) band->clobber();
  }
  Deletion(const Deletion&) = delete;
  Deletion& operator=(const Deletion&) = delete;
  explicit Deletion(Selection selection) {
    fake_kcl::resetScripts();
    fake_ddb::reset();
    const Operation op = revokeKeys(selection);
    band = rowBand(op);
    before = fake_kcl::count("kclDeleteGk");
    controller = op.run(band->getPid());
    if (controller) controller->setTimeout(kOperationTimeoutMs);
  }
  // Launched: its first band request, a kclDeleteGk, made.
  bool launch() {
    scanAndPass(*band, false);
    return fake_kcl::waitForCalls("kclDeleteGk", before + 1);
  }
  bool ended() {
    // Far above the few milliseconds it takes: a loaded machine's stalls run to tens of seconds.
    return waitUntil([&] { return controller->getHasOutcome(); }, 60s);
  }
};

// The signing key, the symmetric key and the TOTP, the band holding all three, cut by each way a
// deletion ends at each step: queued (nothing asked yet), with the symmetric key's deletion out
// (the signing key gone), with the TOTP's out (the symmetric key's confirmed). The band's record is
// not read: at terminate it is gone. A band that refuses a deletion keeps that key.
TEST(RevokeKeyWork, EveryEndAtEveryStepTellsEachKindsFate) {
  RuntimeHarness harness;
  enum class Step { queued, symmetricOut, totpOut };
  enum class End { timeout, unclasp, terminate, disconnection, silence, refusal };
  const struct {
    End end;
    const char* label;
    WorkOutcome outcome;
    bool needsRun;  // only a running deletion hears the band
  } ends[] = {{End::timeout, "timeout", WorkOutcome::timedout, false},
              {End::unclasp, "unclasp (the bridge's loss too)", WorkOutcome::failed, false},
              {End::terminate, "terminate", WorkOutcome::failed, false},
              {End::disconnection, "disconnection", WorkOutcome::failed, true},
              {End::silence, "the library's time-out", WorkOutcome::failed, true},
              {End::refusal, "the band refuses", WorkOutcome::failed, true}};
  for (const Step step : {Step::queued, Step::symmetricOut, Step::totpOut}) {
    for (const auto& end : ends) {
      if (step == Step::queued && end.needsRun) continue;
      SCOPED_TRACE(std::string(end.label) + ", step " + std::to_string(static_cast<int>(step)));
      ManualClock clock;
      Deletion deletion({false, true, true, true, false});
      const auto& band = deletion.band;
      const auto& controller = deletion.controller;
      ASSERT_TRUE(controller);
      if (step != Step::queued) {
        ASSERT_TRUE(deletion.launch());
      }
      if (step == Step::totpOut) {
        fake_kcl::deliver(kDeleted);
        ASSERT_TRUE(fake_kcl::waitForCalls("kclDeleteGk", deletion.before + 2));
      }
      switch (end.end) {
        case End::timeout:
          clock.advance(kOperationTimeoutMs + 1);
          band->cleanupQueue();
          break;
        case End::unclasp:
          band->scanned(true, true, false, false);
          band->cleanupQueue();
          break;
        case End::terminate:
          band->clobber();
          break;
        case End::disconnection:
          fake_kcl::deliver(fake_kcl::event(KCL_EVENT_DISCONNECTION, kBand));
          break;
        case End::silence:
          fake_kcl::deliver(bandError(KCL_ERROR_TIMEOUT));
          break;
        case End::refusal:
          fake_kcl::deliver(bandError(KCL_ERROR_BUSY));
          break;
      }
      ASSERT_TRUE(deletion.ended()) << "no outcome";
      EXPECT_EQ(controller->waitForDone(1000), end.outcome);
      const KeyFate out = end.end == End::refusal ? H : A;
      switch (step) {
        case Step::queued:
          EXPECT_EQ(settled(*controller), (std::vector<KeyFate>{N, H, H, H, N}));
          break;
        case Step::symmetricOut:
          EXPECT_EQ(settled(*controller), (std::vector<KeyFate>{N, D, out, H, N}));
          break;
        case Step::totpOut:
          EXPECT_EQ(settled(*controller), (std::vector<KeyFate>{N, D, D, out, N}));
          break;
      }
    }
  }
}

// A reply settles the deletion while the band still holds the symmetric key's deletion (its waiter
// gave up): the band's late confirmation still clears the record, but the TOTP it was told stays is
// never asked for, and the work ends. Before the work looks at the band at all, the record's
// changes are followed: keys another operation took while it waited are not named.
TEST(RevokeKeyWork, TheReplysSettlementHolds) {
  RuntimeHarness harness;
  ManualClock clock;
  const Selection symmetricAndTotp{false, false, true, true, false};
  {
    Deletion deletion(symmetricAndTotp);
    ASSERT_TRUE(deletion.controller);
    ASSERT_TRUE(deletion.launch());
    EXPECT_EQ(settled(*deletion.controller), (std::vector<KeyFate>{N, N, A, H, N}));
    fake_kcl::deliver(kDeleted);
    ASSERT_TRUE(deletion.ended()) << "no outcome";
    EXPECT_EQ(deletion.controller->waitForDone(1000), WorkOutcome::failed);
    EXPECT_FALSE(deletion.band->hasSymmetricKey());
    EXPECT_TRUE(deletion.band->hasTOTP());
    EXPECT_EQ(fake_kcl::count("kclDeleteGk"), deletion.before + 1);
  }

  // The reply and the band's confirmation at once, in each order the two can take: the reply settles
  // as the work takes in the symmetric key's deletion, between that and the TOTP's request, or once
  // the TOTP was asked for. Whatever the reply read, in one step, holds: the TOTP's deletion is asked
  // for exactly when the reply names it unconfirmed.
  struct Step {
    RevokeKeyType kind;
    KeyFate fate;
  };
  const struct {
    const char* order;
    std::optional<Step> before;  // the work's change the reply settles just before; none: after the request
    std::vector<KeyFate> read;
  } orders[] = {{"before the answer is taken in", Step{RevokeKeyType::symmetric, D}, {N, N, A, H, N}},
                {"between the answer and the next request", Step{RevokeKeyType::totp, A}, {N, N, D, H, N}},
                {"after the next request", std::nullopt, {N, N, D, A, N}}};
  for (const auto& o : orders) {
    SCOPED_TRACE(o.order);
    Deletion deletion(symmetricAndTotp);
    ASSERT_TRUE(deletion.controller);
    ASSERT_TRUE(deletion.launch());
    // What the reply read: shared with the hook, which may still run as a failed row ends.
    struct Read {
      std::mutex mutex;
      std::vector<KeyFate> fates;
    };
    const auto read = std::make_shared<Read>();
    struct Unhook {
      ~Unhook() { kelo::RevokeKeyController::setFateHook(nullptr); }
    } unhook;
    if (o.before) {
      // On the work's thread, at that step: the reply's settlement comes there.
      kelo::RevokeKeyController::setFateHook(
          [read, controller = deletion.controller, step = *o.before](RevokeKeyType kind, KeyFate fate) {
            if (kind != step.kind || fate != step.fate) return;
            std::lock_guard<std::mutex> lock(read->mutex);
            if (read->fates.empty()) read->fates = settled(*controller);
          });
    }
    fake_kcl::deliver(kDeleted);
    const bool totpAsked = !o.before;
    if (totpAsked) {
      ASSERT_TRUE(fake_kcl::waitForCalls("kclDeleteGk", deletion.before + 2));
      std::lock_guard<std::mutex> lock(read->mutex);
      read->fates = settled(*deletion.controller);
    }
    if (totpAsked) fake_kcl::deliver(kDeleted);
    ASSERT_TRUE(deletion.ended()) << "no outcome";
    {
      std::lock_guard<std::mutex> lock(read->mutex);
      EXPECT_EQ(read->fates, o.read);
    }
    EXPECT_FALSE(deletion.band->hasSymmetricKey());
    EXPECT_EQ(deletion.band->hasTOTP(), !totpAsked);
    EXPECT_EQ(fake_kcl::count("kclDeleteGk"), deletion.before + (totpAsked ? 2 : 1));
  }

  // Queued while the band held both; another operation took them before it started.
  Deletion taken(symmetricAndTotp);
  ASSERT_TRUE(taken.controller);
  taken.band->clrSymmetricKeyInfo();
  taken.band->clrTOTP();
  taken.band->cleanupQueue();
  ASSERT_TRUE(taken.controller->getHasOutcome());
  EXPECT_EQ(taken.controller->waitForDone(1000), WorkOutcome::refused);
  EXPECT_EQ(settled(*taken.controller), (std::vector<KeyFate>{N, N, N, N, N}));
}

}  // namespace
