#include "kapi-service/dispatcher/provisioning_requests.h"

#include <chrono>
#include <memory>
#include <utility>

#include "api/common/log.h"
#include "api/controller/controller.h"
#include "api/device-manager/device_manager.h"
#include "api/device-manager/provision_api.h"
#include "api/kelo.h"
#include "kapi-service/dispatcher/dispatcher.h"
#include "kapi-service/dispatcher/provisioning_events.h"
#include "kapi-service/json/log_text.h"

namespace kelo {
namespace {

template <typename Event>
void postReport(const std::shared_ptr<Address>& address, Event event) {
  Json::Value report;
  event.report(report);
  Dispatcher::post(address, report);
}

}  // namespace

// ---- provision/run/start ----

bool ProvisionRunStartRequest::parse(Dispatcher&, Json::Value& message) {
  const Json::Value& args = arguments(message);
  confirmDiscovery = false;
  resetDeclinedDiscoveries = true;
  readBool(args, "confirmDiscovery", confirmDiscovery);
  readBool(args, "resetDeclinedDiscoveries", resetDeclinedDiscoveries);
  return true;
}

bool ProvisionRunStartResponse::execute(Dispatcher&, Json::Value&) {
  // The handlers of this start share a fresh address; those of an earlier start go with theirs.
  auto address = std::make_shared<Address>(Address{0, provisioningExchange});
  const bool confirm = request_.confirmDiscovery;
  Kelo::instance().provision([address, confirm](std::shared_ptr<ProvisionAPI> provisioning) {
    if (!provisioning) return;
    if (confirm) {
      provisioning->onDiscovered([address](int tid, int rssiLast, double rssiSmoothed, bool approached) {
        postReport(address, EventOnDiscovery(tid, rssiLast, rssiSmoothed, approached));
        return true;
      });
    } else {
      provisioning->onDiscovered([](int, int, double, bool) { return true; });
    }
    provisioning->onLEDPatternChange([address](std::shared_ptr<std::unordered_set<std::string>> patterns) {
      Json::Value report;
      EventOnLEDPatternChange(std::move(patterns)).report(report);
      KELO_LOG(debug) << "LED change notification: " << logText(report);
      Dispatcher::post(address, report);
      KELO_LOG(debug) << "LED notification completed";
    });
    provisioning->onProvisioned([address](std::string pid) { postReport(address, EventOnProvisioned(std::move(pid))); });
  });
  return true;
}

// ---- provision/run/stop ----

bool ProvisionRunStopRequest::parse(Dispatcher&, Json::Value&) { return true; }

bool ProvisionRunStopResponse::execute(Dispatcher&, Json::Value&) {
  // With no discovered handler left, the facade's provision ends provisioning in the database: the
  // user's confirmations go, so that no band is provisioned later without being asked about, and
  // every band showing a pattern it was not sent a provision for (accepted or not, now or when its
  // pattern comes) is disconnected, so that it can be provisioned again at once. A band already
  // sent its provision is left to take it.
  Kelo::instance().provision([](std::shared_ptr<ProvisionAPI> provisioning) {
    if (!provisioning) return;
    provisioning->onDiscoveredReset();
    provisioning->onLEDPatternChangeReset();
  });
  return true;
}

// ---- provision/pattern ----

bool ProvisionPatternRequest::parse(Dispatcher&, Json::Value& message) {
  const Json::Value& request = std::as_const(message)["request"];
  if (!request.isObject()) return false;
  const Json::Value& patternValue = request["pattern"];
  if (!patternValue.isString()) return false;
  pattern = patternValue.asString();
  action = 0;
  const Json::Value& actionValue = request["action"];
  if (actionValue.isString()) {
    const std::string text = actionValue.asString();
    if (text == "reject")
      action = 1;
    else if (text != "accept")
      return false;
  }
  return true;
}

bool ProvisionPatternResponse::execute(Dispatcher&, Json::Value&) {
  Kelo::instance().setUserPattern(request_.pattern, request_.action == 0);
  return true;
}

// ---- *provision*/allow ----

bool ProvisionAllowRequest::parse(Dispatcher&, Json::Value&) { return false; }

bool ProvisionAllowResponse::execute(Dispatcher&, Json::Value&) { return false; }

// ---- provision-management/run ----

bool ProvisionManagementRequest::parse(Dispatcher&, Json::Value&) { return true; }

bool ProvisionManagementResponse::execute(Dispatcher&, Json::Value& message) {
  const Json::Value& args = Request::arguments(message);
  if (!args.isMember("provisions")) return false;
  const auto database = DeviceManager::instance();
  // An update the database cannot take is refused whole, and the KEA hears why; one that no document
  // would hold (the shut-down's last one is built, or configure's is not loaded) fails as an
  // operation cut short does. One taken while configure starts waits for its document, within the
  // request's time limit.
  ErrorMessage refusal;
  if (!database) {
    refusal = errorText(ErrorText::libraryShuttingDown);
  } else if (database->updateProvisions(args["provisions"], refusal,
                                        std::chrono::milliseconds(documentWaitLeft()))) {
    return true;
  }
  if (DeviceManager::noDocumentHoldsIt(refusal)) {
    addOutcome(message, WorkOutcome::failed, refusal);
  } else if (!refusal.empty()) {
    addError(message, "error", refusal);
  }
  return false;
}

}  // namespace kelo
