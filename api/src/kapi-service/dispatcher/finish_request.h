// "*finish*/run": the library's own finish request, sent by terminate with the finish flag on its
// message (a KEA's request on this path is an unknown path). It runs the facade's finish.
#pragma once

#include "kapi-service/data/kapi_data.h"
#include "kapi-service/dispatcher/request.h"

namespace kelo {

class FinishRunRequest : public kapi::FinishRun::Req, public virtual Request {
 public:
  bool parse(Dispatcher& dispatcher, Json::Value& message) override;
};

class FinishRunResponse : public ResponseOf<FinishRunRequest, kapi::FinishRun::Resp> {
 public:
  bool execute(Dispatcher& dispatcher, Json::Value& message) override;
  bool isComplete() const override { return true; }
};

}  // namespace kelo
