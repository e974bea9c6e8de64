#include "kapi-service/dispatcher/revocation_requests.h"

#include <memory>

#include "api/controller/controllers.h"
#include "api/device-manager/device_manager.h"
#include "api/device/device.h"
#include "api/kelo.h"

namespace kelo {

bool RevokeRunRequest::parse(Dispatcher&, Json::Value& message) {
  return readText(arguments(message), "pid", pid);
}

bool RevokeRunResponse::execute(Dispatcher&, Json::Value& message) {
  const auto operation = Kelo::instance().revoke(request_.pid);
  if (operation) operation->setTracking(message);
  return awaitOperation(operation.get(), message);
}

bool KeyDeleteRequest::parse(Dispatcher&, Json::Value& message) {
  const Json::Value& args = arguments(message);
  if (!readText(args, "pid", pid)) return false;
  struct Flag {
    const char* key;
    bool* value;
  };
  const Flag flags[] = {
      {"cdf", &cdf}, {"sign", &sign}, {"symmetric", &symmetric}, {"totp", &totp}, {"roamingAuthSetup", &roamingAuthSetup}};
  for (const Flag& flag : flags) {
    *flag.value = false;
    readBool(args, flag.key, *flag.value);
  }
  // The reply shows the flags the operation used. A "request" that is not an object is replaced.
  Json::Value& request = message["request"];
  if (!request.isObject()) request = Json::Value(Json::objectValue);
  for (const Flag& flag : flags) request[flag.key] = *flag.value;
  return true;
}

bool KeyDeleteResponse::execute(Dispatcher&, Json::Value& message) {
  const Json::Value* json = &message;
  const kapi::KeyDelete::Req flags = request_;
  const auto operation = Kelo::instance().revokeKey(request_.pid, [json, flags](std::shared_ptr<RevokeKeyAPI> revoke) {
    revoke->setRevokeCDF(flags.cdf);
    revoke->setRevokeSign(flags.sign);
    revoke->setRevokeSymmetric(flags.symmetric);
    revoke->setRevokeTOTP(flags.totp);
    revoke->setRevokeRoamingAuth(flags.roamingAuthSetup);
    revoke->setTracking(*json);
    return true;
  });
  if (!awaitOperation(operation.get(), message)) return false;
  DeviceManager* database = DeviceManager::instance();
  const std::shared_ptr<Device> band = database ? database->byProvisionID(request_.pid) : nullptr;
  Json::Value& response = message["response"];
  response["cdf"] = band && band->hasCDFRegistration();
  response["symmetric"] = band && band->hasSymmetricKey();
  response["totp"] = band && band->hasTOTP();
  response["sign"] = band && band->hasLocalKey();
  response["ra"] = band && band->hasRoamingAuthKey();
  return true;
}

}  // namespace kelo
