// The provisioning requests and their reports on "*provisioning*": the handlers "provision/run/start"
// installs on the provisioning handler (as the facade hands it over), what "provision/run/stop"
// removes and clears, and "provision-management/run".
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <unordered_set>

#include "api/device-manager/provision_api.h"
#include "api/device/device.h"
#include "dispatcher_harness.h"
#include "operation_harness.h"
#include "work_harness.h"

namespace {

using kapi_test::parseJson;

// Drives the provisioning requests through the dispatcher while the test itself plays the library:
// the provision hook hands each request the one handler the fixture owns, and the tests then fire
// that handler's callbacks by hand. What an installed callback returns is checked directly, and
// what it reports is read with nextPosted, where null means nothing was posted. A start must come
// before the callbacks, since it is what installs them. The management request takes another path:
// it bypasses the handler and passes its "provisions" value to the database double.
class ProvisioningRequestsTest : public kapi_test::DispatcherHarness {
 protected:
  void SetUp() override {
    DispatcherHarness::SetUp();
    // The facade's provision: every handler removed, then the request's callback.
    fake_facade::Hooks hooks;
    // The shared pointer is captured by value, so the hook and the fixture's handler_ are the same
    // object: whatever a request installs here is what the tests fire later. The reset before the
    // callback means nothing survives from an earlier request.
    hooks.provision = [handler = handler_](std::function<void(std::shared_ptr<kelo::ProvisionAPI>)> callback) {
      handler->resetAll();
      callback(handler);
      return false;
    };
    fake_facade::setHooks(hooks);
  }

  // An empty string leaves "request" out of the message altogether, which is not the same as
  // sending an empty object. Anything else must be valid JSON text, of any type: one case below
  // passes an array.
  Json::Value start(const std::string& request = "") {
    Json::Value json = parseJson(R"({"path":"provision/run/start","exchange":"mine"})");
    if (!request.empty()) json["request"] = parseJson(request);
    return handleJson(json);
  }

  static std::shared_ptr<std::unordered_set<std::string>> patterns(std::unordered_set<std::string> set) {
    return std::make_shared<std::unordered_set<std::string>>(std::move(set));
  }

  std::shared_ptr<kelo::ProvisionAPIHandler> handler_ = std::make_shared<kelo::ProvisionAPIHandler>();
};

TEST_F(ProvisioningRequestsTest, StartInstallsHandlersThatReport) {
  const Json::Value reply = start();
  EXPECT_EQ(reply["successful"], true);
  EXPECT_EQ(reply["completed"], true);
  EXPECT_EQ(reply["response"], Json::Value(Json::objectValue));
  EXPECT_EQ(reply["exchange"], "mine");

  // Without confirmDiscovery a discovered band is agreed with, unreported.
  EXPECT_TRUE(handler_->handleDiscovered(3, -50, -49.5, true));
  EXPECT_TRUE(nextPosted().isNull());

  handler_->handleLEDPatternChange(patterns({"+-+-+", "-----"}));
  Json::Value report = nextPosted();
  ASSERT_TRUE(report.isObject());
  // getMemberNames returns the names sorted, so the expected list has to be alphabetical. The
  // comparison is exact: a report has an "event" where a reply has its "response", and it carries
  // the fixed exchange, not the "mine" of the start request.
  EXPECT_EQ(report.getMemberNames(), (std::vector<std::string>{"completed", "event", "exchange", "path", "successful"}));
  EXPECT_EQ(report["path"], "provision/report/patterns");
  EXPECT_EQ(report["exchange"], "*provisioning*");
  EXPECT_EQ(report["completed"], false);
  EXPECT_EQ(report["successful"], true);
  EXPECT_EQ(report["event"]["kind"], "patterns");
  // The patterns come from an unordered set, so their order in the array is not fixed. Collecting
  // them in a sorted set makes the comparison independent of it.
  std::set<std::string> shown;
  for (const auto& p : report["event"]["patterns"]) shown.insert(p.asString());
  EXPECT_EQ(shown, (std::set<std::string>{"+-+-+", "-----"}));

  // An empty set is still an event: it must be reported with an empty array, not skipped and not
  // sent as null.
  handler_->handleLEDPatternChange(patterns({}));
  EXPECT_EQ(nextPosted()["event"], parseJson(R"({"kind":"patterns","patterns":[]})"));
}

TEST_F(ProvisioningRequestsTest, ConfirmedDiscoveryIsReported) {
  struct Case {
    const char* request;
    bool reported;
  };
  // Only the JSON value true turns the reports on. The string "true", false, and a request that is
  // not an object at all leave them off, yet each of these starts succeeds.
  const Case cases[] = {{R"({"confirmDiscovery":true})", true},
                        {R"({"confirmDiscovery":"true"})", false},
                        {R"({"confirmDiscovery":false,"resetDeclinedDiscoveries":false})", false},
                        {R"([true])", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    // Each round starts again on the same handler. The hook's reset drops the reporting callback
    // of the first case, which would otherwise still post in the rounds that expect silence.
    EXPECT_EQ(start(c.request)["successful"], true);
    EXPECT_TRUE(handler_->handleDiscovered(4, -70, -68.25, false));
    const Json::Value report = nextPosted();
    if (!c.reported) {
      EXPECT_TRUE(report.isNull());
      continue;
    }
    EXPECT_EQ(report, parseJson(R"({"path":"provision/report/discovered","completed":false,"successful":true,
        "exchange":"*provisioning*",
        "event":{"kind":"discovered","tid":4,"RSSI_last":-70,"RSSI_smoothed":-68.25,"approached":false}})"));
  }
}

TEST_F(ProvisioningRequestsTest, ProvisionedReportCarriesTheBandsRecord) {
  start();
  auto band = kapi_test::foundBand(3);
  // Both buffers are temporaries that end with this statement, so their pointers are good only
  // during the call. The record below is expected to show signing enabled and TOTP not.
  band->setLocalKeyInfo(kapi_test::bytesFrom(1, 16).data(), kapi_test::bytesFrom(2, 64).data());
  fake_ddb::addBand(band);
  // Only the pid is passed on, so the band must already be in the database for the report to find
  // its record. The "00ff" call below shows what is left without one: "provisioned" false and the
  // pid.
  handler_->handleProvisioned(band->getPid());
  const Json::Value report = nextPosted();
  EXPECT_EQ(report["path"], "provision/report/provisioned");
  EXPECT_EQ(report["exchange"], "*provisioning*");
  const Json::Value& info = report["event"]["info"];
  EXPECT_EQ(report["event"]["kind"], "provisioned");
  // An exact list in byte order, which puts the uppercase RSSI names first. A member added to the
  // record or removed from it has to be changed here too.
  EXPECT_EQ(info.getMemberNames(),
            (std::vector<std::string>{"RSSI_last", "RSSI_smoothed", "authenticationWindowRemaining", "commandQueue",
                                      "commandsQueued", "enabledRoamingAuthSetup", "enabledSigning",
                                      "enabledSymmetricKeys", "enabledTOTP", "firmwareVersion", "found",
                                      "hasApproached", "pid", "present", "provisioned", "proximity",
                                      "sinceLastContact", "tid"}));
  EXPECT_EQ(info["provisioned"], true);
  EXPECT_EQ(info["pid"], band->getPid());
  EXPECT_EQ(info["tid"], 3);
  EXPECT_EQ(info["enabledSigning"], true);
  EXPECT_EQ(info["enabledTOTP"], false);
  EXPECT_EQ(info["firmwareVersion"], "unknown");
  EXPECT_EQ(info["commandQueue"], Json::Value(Json::arrayValue));
  // The states the KEA was last told of (none yet).
  EXPECT_EQ(info["found"], "undetected");
  EXPECT_EQ(info["present"], "no");
  EXPECT_EQ(info["proximity"], "notReady");

  // A pid the database no longer knows.
  handler_->handleProvisioned("00ff");
  EXPECT_EQ(nextPosted()["event"], parseJson(R"({"kind":"provisioned","info":{"provisioned":false,"pid":"00ff"}})"));
}

TEST_F(ProvisioningRequestsTest, StopRemovesTheHandlers) {
  start(R"({"confirmDiscovery":true})");
  const Json::Value reply = handle(R"({"path":"provision/run/stop","request":{"anything":1}})");
  EXPECT_EQ(reply["successful"], true);
  EXPECT_EQ(reply["response"], Json::Value(Json::objectValue));
  // One call for the start and one for the stop: stopping also goes through the facade's
  // provision, whose reset is what removes the handlers.
  EXPECT_EQ(fake_facade::count("provision"), 2);
  // No handler left (which makes the facade drop the user's confirmations): discovered bands are not agreed with, nothing is reported.
  EXPECT_FALSE(handler_->handleDiscovered(3, -50, -50.0, false));
  handler_->handleLEDPatternChange(patterns({"+++++"}));
  handler_->handleProvisioned("00");
  EXPECT_TRUE(nextPosted().isNull());
  // A later start installs them again, with a fresh address.
  start();
  handler_->handleLEDPatternChange(patterns({"+++++"}));
  EXPECT_EQ(nextPosted()["exchange"], "*provisioning*");
}

TEST_F(ProvisioningRequestsTest, ProvisionManagementHandsTheUpdateToTheDatabase) {
  Json::Value reply = handle(R"({"path":"provision-management/run","request":{"provisions":{}}})");
  EXPECT_EQ(reply["successful"], true);
  reply = handle(R"({"path":"provision-management/run","request":{"provisions":{"ab":false}}})");
  EXPECT_EQ(reply["successful"], true);
  // Both updates arrive in request order, each holding just the value of "provisions" without the
  // message around it. The empty object is handed over as well, not treated as missing.
  EXPECT_EQ(fake_ddb::provisionUpdates(),
            (std::vector<Json::Value>{Json::Value(Json::objectValue), parseJson(R"({"ab":false})")}));

  // No "provisions", or an update the database refuses (saying why): failed, without an outcome.
  const struct {
    const char* request;
    // The whole list of text and severity pairs is compared, so order counts: the database's own
    // reason comes before the general failure.
    const char* errors;
  } refused[] = {
      {R"({"path":"provision-management/run"})", R"([["Failed to execute request","error"]])"},
      {R"({"path":"provision-management/run","request":{"other":{}}})", R"([["Failed to execute request","error"]])"},
      {R"({"path":"provision-management/run","request":{"provisions":[1]}})",
       R"([["\"provisions\" is not an object","error"],["Failed to execute request","error"]])"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.request);
    fake_ddb::setUpdateProvisionsResult(false);
    reply = handle(c.request);
    EXPECT_EQ(reply["successful"], false);
    EXPECT_FALSE(reply.isMember("outcome"));
    EXPECT_EQ(reply["errors"], parseJson(c.errors));
  }
}

}  // namespace
