// Presence, found and proximity of a band from its scans, RSSI, connections and errors, on the
// manual clock; the windows at their edges.
#include <gtest/gtest.h>
#include <json/value.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "api/device/device.h"
#include "log_capture.h"
#include "work_harness.h"

namespace {

using kelo::Device;
using kelo::Found;
using kelo::Present;
using kelo::ProximityEstimate;

// An estimator whose answers the test sets.
class ScriptedEstimator : public kelo::IProximityEstimator {
 public:
  struct Script {
    std::atomic<bool> ready{false};
    std::atomic<int> estimate{2};
    std::atomic<bool> approached{false};
    std::atomic<int> samples{0};
  };
  explicit ScriptedEstimator(std::shared_ptr<Script> script) : script_(std::move(script)) {}
  void addSample(int) override { ++script_->samples; }
  int getEstimate() const override { return script_->estimate.load(); }
  bool hasApproached() const override { return script_->approached.load(); }
  bool isReady() const override { return script_->ready.load(); }
  void reset() override {}
  void clearApproached() override {}
  bool setClasped(bool clasped) override { return clasped_.exchange(clasped); }

 private:
  std::shared_ptr<Script> script_;
  std::atomic<bool> clasped_{true};
};

class DevicePresenceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_kcl::reset();
    fake_ddb::reset();
    fake_kcl::setState(KCL_STATE_RUNNING);
  }
  void TearDown() override {
    fake_kcl::reset();
    fake_ddb::reset();
  }
  std::shared_ptr<Device> scriptedBand(int handle) {
    return std::make_shared<Device>(handle, std::make_unique<ScriptedEstimator>(script_));
  }

  kapi_test::ManualClock clock_;
  std::shared_ptr<ScriptedEstimator::Script> script_ = std::make_shared<ScriptedEstimator::Script>();
};

TEST_F(DevicePresenceTest, PresenceFollowsTheLastSignOfLife) {
  const struct {
    std::int64_t age;
    Present present;
  } cases[] = {
      {0, Present::yes},        {5000, Present::yes},       {5001, Present::likely},
      {15000, Present::likely}, {15001, Present::unlikely}, {60000, Present::unlikely},
      {60001, Present::no},     {3600000, Present::no},
  };
  for (const auto& c : cases) {
    auto band = std::make_shared<Device>(1, -60);
    band->markLive();
    clock_.advance(c.age);
    EXPECT_EQ(band->computePresent(), c.present) << c.age;
  }
  auto never = std::make_shared<Device>(1, -60);
  EXPECT_EQ(never->computePresent(), Present::no);
  EXPECT_EQ(never->msSinceLive(), Device::kAgeCapMs);
  auto unclasped = std::make_shared<Device>(1, -60);
  unclasped->markLive();
  unclasped->scanned(false, false, false, false);
  EXPECT_EQ(unclasped->computePresent(), Present::no);
}

TEST_F(DevicePresenceTest, FoundTakesTheFirstRuleThatHolds) {
  const struct {
    const char* name;
    std::function<void(Device&)> setUp;
    Found found;
  } cases[] = {
      {"unclasped", [](Device& d) { d.scanned(true, true, false, false); }, Found::unclasped},
      {"not live", [](Device&) {}, Found::undetected},
      {"provisioning", [](Device& d) { d.markLive(), d.setDiscovered(true), d.setProvisioning(true); },
       Found::provisioning},
      {"anonymous", [](Device& d) { d.markLive(), d.scanned(false, false, true, true); }, Found::anonymous},
      {"discovered", [](Device& d) { d.markLive(), d.setAnonymous(true), d.setDiscovered(true); },
       Found::discovered},
      {"identified", [](Device& d) { d.markLive(), d.scanned(true, false, true, true); }, Found::identified},
      {"strong but not provisioned", [](Device& d) { d.markLive(), d.scanned(true, true, true, true); },
       Found::identified},
      // Heard again before it is taken as unclasped (a forget's or a revocation's end).
      {"identified, then its provision ended",
       [](Device& d) {
         d.markLive(), d.scanned(true, false, true, true), d.provisionIsRevoked(""),
             d.scanned(false, false, true, true);
       },
       Found::anonymous},
      {"live only", [](Device& d) { d.markLive(); }, Found::undetected},
      {"full", [](Device& d) { d.markLive(), d.signalError(KCL_ERROR_OUT_OF_MEMORY); },
       Found::unprovisionable},
  };
  for (const auto& c : cases) {
    auto band = std::make_shared<Device>(1, -60);
    c.setUp(*band);
    EXPECT_EQ(band->computeFound(), c.found) << c.name;
  }

  // A provisioned band found strongly is authenticated for 60000 ms, then identified.
  auto band = kapi_test::foundBand(2, false);
  EXPECT_EQ(band->computeFound(), Found::authenticated);
  clock_.advance(59999);
  band->markLive();
  EXPECT_EQ(band->computeFound(), Found::authenticated);
  clock_.advance(1);
  EXPECT_EQ(band->computeFound(), Found::identified);
}

TEST_F(DevicePresenceTest, RssiIsSmoothedAndHandedToTheEstimator) {
  auto band = scriptedBand(1);
  band->updateRSSI(-70);
  EXPECT_EQ(band->getRSSISmoothed(), -70.0);
  band->updateRSSI(-60);
  EXPECT_DOUBLE_EQ(band->getRSSISmoothed(), -68.0);
  band->updateRSSI(Device::kMissingRssi);
  EXPECT_DOUBLE_EQ(band->getRSSISmoothed(), -68.0);
  EXPECT_EQ(band->getRSSI(), -60);
  EXPECT_EQ(script_->samples.load(), 2);
  // A smoothed value that is not negative means no usable history: the next sample starts over.
  auto fresh = scriptedBand(2);
  fresh->updateRSSI(5);
  EXPECT_EQ(fresh->getRSSISmoothed(), 5.0);
  fresh->updateRSSI(-90);
  EXPECT_EQ(fresh->getRSSISmoothed(), -90.0);
}

TEST_F(DevicePresenceTest, UpdateStateReportsSphere4AndTakesTheApproachFromTheEstimator) {
  auto band = scriptedBand(1);
  band->markLive();
  band->updateState();
  EXPECT_EQ(band->getProximity(), ProximityEstimate::sphere4);  // estimator not ready
  EXPECT_EQ(band->getPresent(), Present::yes);
  EXPECT_FALSE(band->hasApproached());

  script_->ready = true;
  script_->estimate = 0;  // near
  script_->approached = true;
  band->updateState();
  EXPECT_EQ(band->getProximity(), ProximityEstimate::sphere4);
  EXPECT_TRUE(band->hasApproached());
  script_->approached = false;
  band->updateState();
  EXPECT_TRUE(band->hasApproached());  // kept until the handle changes
  kapi_test::LogCapture log;
  band->setHandle(4);
  EXPECT_FALSE(band->hasApproached());
  EXPECT_EQ(log.count("change device handle from: 1, to: 4, and reset hasApproached"), 1);

  EXPECT_EQ(Device::translateProximityEstimate(0), ProximityEstimate::sphere0);
  EXPECT_EQ(Device::translateProximityEstimate(1), ProximityEstimate::sphere4);
  EXPECT_EQ(Device::translateProximityEstimate(2), ProximityEstimate::notReady);
  EXPECT_THROW(Device::translateProximityEstimate(3), std::runtime_error);
}

TEST_F(DevicePresenceTest, AReappearingBandIsValidatedAndAGoneOneForgetsItsFlags) {
  auto band = std::make_shared<Device>(6, -60);
  band->setProvision(kapi_test::provisionRecord());
  band->setConnected(false);
  band->markLive();
  band->scanned(true, false, true, true);  // identified, weakly
  band->updateState();
  ASSERT_EQ(fake_kcl::count("kclValidate"), 1);
  EXPECT_EQ(fake_kcl::calls("kclValidate")[0].ints[0], 6);
  EXPECT_EQ(fake_kcl::calls("kclValidate")[0].bytes[0].size(), 64u);
  // The band goes away while the validation sets up its connection: that disconnection ends the
  // validation, and the band may be validated again.
  EXPECT_FALSE(band->canConnect());
  band->setConnected(false);
  EXPECT_TRUE(band->canConnect());

  band->setDiscovered(true);
  clock_.advance(60001);
  kapi_test::LogCapture log;
  band->updateState();
  EXPECT_EQ(log.count("no longer present, handle: 6/"), 1);
  EXPECT_EQ(band->computeFound(), Found::undetected);
  band->markLive();
  EXPECT_EQ(band->computeFound(), Found::undetected);  // identification went with the band
  // A strongly found band that comes back is authenticated: no validation.
  band->scanned(true, true, true, true);
  band->updateState();
  EXPECT_EQ(log.count("(re)appeared, handle: 6/"), 1);
  EXPECT_EQ(fake_kcl::count("kclValidate"), 1);
}

TEST_F(DevicePresenceTest, UnclaspingEndsTheConnectionAndTheWindow) {
  auto band = kapi_test::foundBand(3);
  ASSERT_TRUE(band->isConnected());
  ASSERT_GT(band->getState().authenticationWindowRemaining, 0);
  kapi_test::LogCapture log;
  band->scanned(true, true, false, false);
  EXPECT_EQ(log.count("Unannounced Disconnection, due to unclasp event"), 1);
  EXPECT_EQ(log.count("device: 3 is now unclasped"), 1);
  EXPECT_FALSE(band->isConnected());
  EXPECT_EQ(band->getPresent(), Present::no);
  EXPECT_EQ(band->getProximity(), ProximityEstimate::undetectable);
  EXPECT_FALSE(band->isAuthenticated(0));
  const auto state = band->getState();
  EXPECT_EQ(state.found, Found::unclasped);
  EXPECT_LT(state.authenticationWindowRemaining, 0);
  // Clasped again, found weakly: identified only; the next update puts sphere4 back.
  band->scanned(true, false, false, true);
  band->updateState();
  EXPECT_EQ(band->computeFound(), Found::identified);
  EXPECT_EQ(band->getProximity(), ProximityEstimate::sphere4);
}

TEST_F(DevicePresenceTest, TheAuthenticationWindowOfABandNeverAuthenticated) {
  // Whatever the steady clock reads (here close to its epoch), a band never authenticated is not.
  kelo::clock::setManual(kapi_test::ManualClock::kWall, 100);
  auto band = std::make_shared<Device>(2, -60);
  band->setProvision(kapi_test::provisionRecord());
  band->markLive();
  EXPECT_FALSE(band->isAuthenticated(0));
  EXPECT_EQ(band->getState().authenticationWindowRemaining, Device::kNeverAuthenticatedWindowMs);
  band->markAuthenticated();
  kelo::clock::advance(100);
  EXPECT_TRUE(band->isAuthenticated(0));
  EXPECT_EQ(band->getState().authenticationWindowRemaining, 59900);
}

TEST_F(DevicePresenceTest, ConnectionRecords) {
  auto band = std::make_shared<Device>(2, -60);
  band->setProvisionFields(std::string(128, '1'), std::string(32, '1'));
  band->setDiscovered(true);
  band->setConnected(false);  // never connected: discovery is over
  EXPECT_FALSE(band->isDiscovered());
  EXPECT_FALSE(band->isAuthenticated(0));

  band->setDiscovered(true);
  band->setConnected(true);  // a validated connection makes a band with a pid provisioned
  EXPECT_TRUE(band->isProvisioned());
  EXPECT_TRUE(band->isAuthenticated(0));
  clock_.advance(50000);
  band->setConnected(false);  // the window restarts when the connection ends too
  EXPECT_EQ(band->getState().authenticationWindowRemaining, 60000);

  band->markLive();
  band->scanned(true, false, true, true);
  EXPECT_TRUE(band->canConnect());
  band->setConnected(true);
  EXPECT_FALSE(band->isConnected());  // it still advertises itself connectable
  kapi_test::LogCapture log;
  band->scanned(true, false, true, true);
  EXPECT_EQ(log.count("Unannounced Disconnection"), 1);
  band->scanned(true, false, false, true);
  EXPECT_TRUE(band->isConnected());
  EXPECT_FALSE(band->canConnect());
}

TEST_F(DevicePresenceTest, ErrorsForTheBand) {
  auto band = std::make_shared<Device>(8, -60);
  kapi_test::LogCapture log;
  band->signalError(KCL_ERROR_TIMEOUT);  // neither connecting nor disconnecting: the line only
  EXPECT_EQ(log.count("KCL ERROR:: handle: 8, code: 15 "), 1);
  EXPECT_EQ(fake_kcl::count("kclValidate") + fake_kcl::count("kclDisconnect"), 0);

  band->signalError(KCL_ERROR_BUSY);
  EXPECT_EQ(fake_kcl::count("kclDisconnect"), 1);

  band->signalError(KCL_ERROR_OUT_OF_MEMORY);
  EXPECT_FALSE(band->isProvisionable());

  // A timeout while connecting retries the validation once.
  auto connecting = kapi_test::foundBand(9, false);
  clock_.advance(61000);
  connecting->markLive();
  connecting->scanned(true, false, true, true);
  connecting->setReportedDeviceState(connecting->getState());
  connecting->ensureStillAuthenticated(kelo::clock::steadyMs());
  ASSERT_EQ(fake_kcl::count("kclValidate"), 1);
  connecting->signalError(KCL_ERROR_TIMEOUT);
  EXPECT_EQ(fake_kcl::count("kclValidate"), 2);
  EXPECT_EQ(log.count("Timeout when trying to connect with Kelo Band"), 1);
  auto provisioned = kapi_test::foundBand(10, false);
  provisioned->signalError(KCL_ERROR_OUT_OF_MEMORY);
  EXPECT_TRUE(provisioned->isProvisionable());
}

// Only the band shows that it no longer holds its provision: it refuses the provision's fresh
// validations, enough of them in a row (a refusal of a validation retried after a time-out may be
// the band's answer to a stale nonce). Weak finds show nothing (a band's two payloads give a weak
// find of a provision whose tag rides in the other). It then counts as one that holds none of this
// KEA's ("anonymous", not "identified"), and is not validated again, until a strong find, a
// validated connection or a new provision.
TEST_F(DevicePresenceTest, ABandShowsThatItNoLongerHoldsItsProvision) {
  const auto weak = [this](Device& d, std::int64_t after) {
    clock_.advance(after);
    d.markLive();
    d.scanned(true, false, true, true);
  };
  const auto strong = [this](Device& d, std::int64_t after) {
    clock_.advance(after);
    d.markLive();
    d.scanned(true, true, true, true);
  };
  // A re-validation under way, then the band's answer to it; `timedOut`: the first attempt timed
  // out and its retry (a new nonce) is what the band answers.
  const auto validation = [this](Device& d, int code, bool timedOut = false) {
    d.setReportedDeviceState(d.getState());
    clock_.advance(Device::kAuthenticationWindowMs);
    d.markLive();
    d.ensureStillAuthenticated(kelo::clock::steadyMs());
    if (timedOut) d.signalError(KCL_ERROR_TIMEOUT);
    d.signalError(code);
  };
  const auto refused = [&](Device& d, int times) {
    for (int i = 0; i < times; ++i) validation(d, KCL_ERROR_RETRY);
  };
  const int enough = Device::kRefusalsToLack;
  const struct {
    const char* name;
    std::function<void(Device&)> steps;
    bool lacks;
  } cases[] = {
      {"weak finds for 5 s", [&](Device& d) { for (int i = 0; i <= 50; ++i) weak(d, 100); }, false},
      {"its fresh validations refused, all in a row", [&](Device& d) { refused(d, enough); }, true},
      {"one refusal fewer", [&](Device& d) { refused(d, enough - 1); }, false},
      {"the last refusal of a validation retried after a time-out",
       [&](Device& d) { refused(d, enough - 1), validation(d, KCL_ERROR_RETRY, true); }, false},
      {"a strong find between", [&](Device& d) { refused(d, enough - 1), strong(d, 0), refused(d, 1); }, false},
      {"validated between", [&](Device& d) { refused(d, enough - 1), d.setConnected(true), refused(d, 1); },
       false},
      {"another error of its validations", [&](Device& d) { for (int i = 0; i < enough; ++i) validation(d, KCL_ERROR_BUSY); },
       false},
      {"the same error with no validation", [&](Device& d) { for (int i = 0; i < enough; ++i) d.signalError(KCL_ERROR_RETRY); },
       false},
      {"refused, then a strong find", [&](Device& d) { refused(d, enough), strong(d, 0); }, false},
      {"refused, then validated", [&](Device& d) { refused(d, enough), d.setConnected(true); }, false},
      {"refused, then a new provision",
       [&](Device& d) { refused(d, enough), d.setProvision(kapi_test::provisionRecord(7)); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto band = kapi_test::foundBand(2, false);
    c.steps(*band);
    EXPECT_EQ(band->lacksProvision(), c.lacks);
    EXPECT_EQ(band->computeFound(), c.lacks ? Found::anonymous : band->isAuthenticated(0) ? Found::authenticated
                                                                                          : Found::identified);
  }

  // Not validated again while it lacks the provision, neither at its window's end nor on reappearing.
  auto band = kapi_test::foundBand(3, false);
  refused(*band, enough);
  ASSERT_TRUE(band->lacksProvision());
  const int validations = fake_kcl::count("kclValidate");
  clock_.advance(Device::kValidateRetryMs);
  band->ensureStillAuthenticated(kelo::clock::steadyMs());
  clock_.advance(Device::kLiveMs + 1);
  band->updateState();  // gone
  weak(*band, 0);
  band->updateState();  // back
  EXPECT_EQ(fake_kcl::count("kclValidate"), validations);
}

// A step of the wall clock, forward or back, by a minute or an hour, moves no age: the band heard
// just now stays present, authenticated, probably live and reportable, with its window as it was.
// Only what shows a time of day moves with it.
TEST_F(DevicePresenceTest, AStepOfTheWallClockMovesNoAgeOrWindow) {
  auto band = kapi_test::foundBand(2, false);
  band->markLive();
  clock_.advance(1000);
  const std::int64_t window = band->getState().authenticationWindowRemaining;
  for (const std::int64_t step : {60'000, -60'000, 3'600'000, -3'600'000, -3'600'000, 3'600'000}) {
    SCOPED_TRACE(step);
    kelo::clock::stepWall(step);
    band->updateState();
    EXPECT_EQ(band->msSinceLive(), 1000);
    EXPECT_EQ(band->getPresent(), Present::yes);
    EXPECT_EQ(band->computeFound(), Found::authenticated);
    EXPECT_TRUE(band->probablyLive());
    EXPECT_TRUE(band->isReportable());
    EXPECT_EQ(band->getState().authenticationWindowRemaining, window);
    EXPECT_EQ(band->stuffInfo().sinceLastContact, 1000);
    Json::Value record;
    band->serialise(record, true);
    EXPECT_EQ(record["live"]["millisecondsAgo"].asInt64(), 1000);
    EXPECT_EQ(record["live"]["at"].asInt64(), kelo::clock::wallMs() - 1000);
  }
}

// A band is heard, clasped and present in one step: an operation put just before a sighting that
// ends a silence (the band's first, or one after a minute unheard) is refused as for a band not
// found, and one put just after it is admitted and kept, never dropped as "no longer present" by a
// presence that had yet to catch up with the sighting.
TEST_F(DevicePresenceTest, ASightingMakesTheBandPresentInTheStepThatAdmitsItsWork) {
  const struct {
    const char* name;
    std::function<std::shared_ptr<Device>()> silent;
  } cases[] = {
      {"first sighting of a provision",
       [] {
         auto band = std::make_shared<Device>();
         band->setProvision(kapi_test::provisionRecord());
         band->setHandle(4);  // the find files it under its handle just before its scan
         return band;
       }},
      {"heard again after a minute",
       [this] {
         auto band = kapi_test::foundBand(4, false);
         clock_.advance(60'001);
         band->updateState();
         return band;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto band = c.silent();
    auto early = kapi_test::TestController::make(band->getPid());
    EXPECT_FALSE(band->queueControllerWork(early));
    EXPECT_EQ(early->getErrors(), (std::vector<std::pair<int, std::string>>{
                                      {-1, "No authenticated Kelo Band for this provision is present"}}));
    early->workRefused(early->getHasOutcome());  // as the database does

    band->scanned(true, true, false, true);  // the find; its detection is still to come
    auto put = kapi_test::queued(band);
    band->cleanupQueue();
    EXPECT_TRUE(band->hasQueuedWork());
    EXPECT_FALSE(put->getHasOutcome());
    EXPECT_TRUE(put->getErrors().empty());
    band->clobber();
  }
}

TEST_F(DevicePresenceTest, ReportableUntilSilentFor180Seconds) {
  auto band = std::make_shared<Device>(1, -60);
  EXPECT_TRUE(band->isReportable());
  band->markLive();
  clock_.advance(179999);
  EXPECT_TRUE(band->isReportable());
  clock_.advance(1);
  EXPECT_FALSE(band->isReportable());
}

}  // namespace
