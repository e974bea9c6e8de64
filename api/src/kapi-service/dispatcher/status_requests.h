// "info/get" and "init/get": the library's status, the provisions the device database knows and the
// bands heard from recently; and what the library was started with. Neither reads its arguments,
// waits for a band or fails on its own account.
#pragma once

#include "api/common/enumerations.h"
#include "kapi-service/data/kapi_data.h"
#include "kapi-service/dispatcher/request.h"

namespace kelo {

class InfoGetRequest : public kapi::InfoGet::Req, public virtual Request {
 public:
  bool parse(Dispatcher& dispatcher, Json::Value& message) override;
};

class InfoGetResponse : public ResponseOf<InfoGetRequest, kapi::InfoGet::Resp> {
 public:
  bool execute(Dispatcher& dispatcher, Json::Value& message) override;
  bool isComplete() const override { return true; }
};

// Before the library runs (init under way or failed, or after finish) there is no runtime: the KEA
// name comes from the device database (or is empty), "network" is left out and "inited" is false.
class InitGetRequest : public kapi::InitGet::Req, public virtual Request {
 public:
  bool parse(Dispatcher& dispatcher, Json::Value& message) override;
};

class InitGetResponse : public ResponseOf<InitGetRequest, kapi::InitGet::Resp> {
 public:
  bool execute(Dispatcher& dispatcher, Json::Value& message) override;
  bool isComplete() const override { return true; }
};

// "NIST256P" for P-256 (and for no algorithm chosen, which means P-256), "SECP256K" for secp256k1;
// null for any other value.
const char* signatureAlgorithmName(LocalKeyAlgorithm algorithm);
// The curve local signing keys are made on and verified with: the device database's algorithm,
// P-256 when none is chosen or there is no database.
LocalKeyAlgorithm effectiveLocalKeyAlgorithm();

}  // namespace kelo
