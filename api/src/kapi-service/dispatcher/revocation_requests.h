// "revoke/run" (the KEA's provision on a band is revoked) and "key/delete" (chosen keys are deleted
// from a band and the reply tells which ones its record still holds).
#pragma once

#include "kapi-service/data/kapi_data.h"
#include "kapi-service/dispatcher/request.h"

namespace kelo {

// {"pid"}
class RevokeRunRequest : public kapi::RevokeRun::Req, public virtual Request {
 public:
  bool parse(Dispatcher& dispatcher, Json::Value& message) override;
};

class RevokeRunResponse : public BandResponseOf<RevokeRunRequest, kapi::RevokeRun::Resp> {
 public:
  bool execute(Dispatcher& dispatcher, Json::Value& message) override;
  bool isComplete() const override { return true; }
};

// {"pid", "cdf", "sign", "symmetric", "totp", "roamingAuthSetup"}: a flag that is not a bool is
// false, and the five flags used are written back into the request. The reply's "cdf", "symmetric",
// "totp", "sign" and "ra" say what the band's record still holds after the deletion (all false
// when the band is no longer known).
class KeyDeleteRequest : public kapi::KeyDelete::Req, public virtual Request {
 public:
  bool parse(Dispatcher& dispatcher, Json::Value& message) override;
};

class KeyDeleteResponse : public BandResponseOf<KeyDeleteRequest, kapi::KeyDelete::Resp> {
 public:
  bool execute(Dispatcher& dispatcher, Json::Value& message) override;
  bool isComplete() const override { return true; }
};

}  // namespace kelo
