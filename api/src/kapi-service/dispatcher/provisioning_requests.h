// The provisioning requests. None waits for a band: each hands the KEA's instruction to the facade
// or the device database and answers at once.
//   "provision/run/start"       installs the handlers that post the provisioning reports
//   "provision/run/stop"        removes them (the facade then drops the user's confirmations)
//   "provision/pattern"         the user accepted or rejected an LED pattern
//   "*provision*/allow"         never accepted
//   "provision-management/run"  provisions withdrawn or restored by the KEA
#pragma once

#include "kapi-service/data/kapi_data.h"
#include "kapi-service/dispatcher/request.h"

namespace kelo {

// "confirmDiscovery" (default false): each discovered band is reported before key agreement starts.
// "resetDeclinedDiscoveries" is read (default true) and has nothing to reset.
class ProvisionRunStartRequest : public kapi::ProvisionRunStart::Req, public virtual Request {
 public:
  bool parse(Dispatcher& dispatcher, Json::Value& message) override;
};

class ProvisionRunStartResponse : public ResponseOf<ProvisionRunStartRequest, kapi::ProvisionRunStart::Resp> {
 public:
  bool execute(Dispatcher& dispatcher, Json::Value& message) override;
  bool isComplete() const override { return true; }
};

class ProvisionRunStopRequest : public kapi::ProvisionRunStop::Req, public virtual Request {
 public:
  bool parse(Dispatcher& dispatcher, Json::Value& message) override;
};

class ProvisionRunStopResponse : public ResponseOf<ProvisionRunStopRequest, kapi::ProvisionRunStop::Resp> {
 public:
  bool execute(Dispatcher& dispatcher, Json::Value& message) override;
  bool isComplete() const override { return true; }
};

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

// "request"."provisions": {pid: false} withdraws a provision, {pid: record} restores one (the record
// must carry its provision); without "provisions", or when the database refuses the update (an
// error says why, naming the pid), the request fails and nothing changes.
class ProvisionManagementRequest : public kapi::ProvisionManagement::Req, public virtual Request {
 public:
  bool parse(Dispatcher& dispatcher, Json::Value& message) override;
};

class ProvisionManagementResponse
    : public ResponseOf<ProvisionManagementRequest, kapi::ProvisionManagement::Resp> {
 public:
  bool execute(Dispatcher& dispatcher, Json::Value& message) override;
  bool isComplete() const override { return true; }
  bool needsDocument() const override { return true; }
};

}  // namespace kelo
