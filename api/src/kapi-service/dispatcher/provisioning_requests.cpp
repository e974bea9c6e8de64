#include "kapi-service/dispatcher/provisioning_requests.h"

#include <utility>

#include "api/kelo.h"

namespace kelo {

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

bool ProvisionAllowRequest::parse(Dispatcher&, Json::Value&) { return false; }

bool ProvisionAllowResponse::execute(Dispatcher&, Json::Value&) { return false; }

}  // namespace kelo
