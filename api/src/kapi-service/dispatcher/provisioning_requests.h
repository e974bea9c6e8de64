// The provisioning requests that only hand the KEA's decision to the facade: "provision/pattern"
// (the user accepted or rejected an LED pattern) and "*provision*/allow" (never accepted).
#pragma once

#include "kapi-service/data/kapi_data.h"
#include "kapi-service/dispatcher/request.h"

namespace kelo {

// "pattern": text, required; "action": "accept" (the default) or "reject".
class ProvisionPatternRequest : public kapi::ProvisionPattern::Req, public virtual Request {
 public:
  bool parse(Dispatcher& dispatcher, Json::Value& message) override;
};

class ProvisionPatternResponse : public ResponseOf<ProvisionPatternRequest, kapi::ProvisionPattern::Resp> {
 public:
  bool execute(Dispatcher& dispatcher, Json::Value& message) override;
  bool isComplete() const override { return true; }
};

class ProvisionAllowRequest : public kapi::ProvisionAllow::Req, public virtual Request {
 public:
  bool parse(Dispatcher& dispatcher, Json::Value& message) override;
};

class ProvisionAllowResponse : public ResponseOf<ProvisionAllowRequest, kapi::ProvisionAllow::Resp> {
 public:
  bool execute(Dispatcher& dispatcher, Json::Value& message) override;
  bool isComplete() const override { return true; }
};

}  // namespace kelo
