#include "kapi-service/dispatcher/revocation_requests.h"

#include <memory>

#include "api/common/error_texts.h"
#include "api/common/log.h"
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
  if (!operation) return awaitOperation(nullptr, message);
  const WorkOutcome outcome = operation->waitForDone(timeout());
  if (outcome != WorkOutcome::succeeded) {
    // Whatever ended it (the time-out included, with no end from the work), a failure once the
    // request went and before the band answered carries the same advice.
    ReplyErrors errors(*operation);
    const auto unknown = errorText(ErrorText::revocationUnknown);
    bool advised = false;
    for (const auto& error : errors.pairs()) advised = advised || error.second == unknown.text();
    if (!advised && operation->outcomeUnknown()) errors.add(unknown);
    addOutcome(message, outcome, errors);
    return false;
  }
  // A success is the band's answer: the pid is forgotten here and the band no longer holds it.
  confirmedByBand = operation->confirmedByBand();
  message["response"]["confirmedByBand"] = confirmedByBand;
  return true;
}

namespace {

// The five kinds of "key/delete": the request's key and flag, the band record's test, the reply's
// key and the operation's kind.
struct KeyKind {
  const char* request;
  bool kapi::KeyDelete::Req::*flag;
  bool (Device::*holds)() const;
  const char* response;
  RevokeKeyType type;
};

constexpr KeyKind kKeyKinds[] = {
    {"cdf", &kapi::KeyDelete::Req::cdf, &Device::hasCDFRegistration, "cdf", RevokeKeyType::cdf},
    {"sign", &kapi::KeyDelete::Req::sign, &Device::hasLocalKey, "sign", RevokeKeyType::sign},
    {"symmetric", &kapi::KeyDelete::Req::symmetric, &Device::hasSymmetricKey, "symmetric", RevokeKeyType::symmetric},
    {"totp", &kapi::KeyDelete::Req::totp, &Device::hasTOTP, "totp", RevokeKeyType::totp},
    {"roamingAuthSetup", &kapi::KeyDelete::Req::roamingAuthSetup, &Device::hasRoamingAuthKey, "ra",
     RevokeKeyType::ra},
};

}  // namespace

bool KeyDeleteRequest::parse(Dispatcher&, Json::Value& message) {
  const Json::Value& args = arguments(message);
  if (!readText(args, "pid", pid)) return false;
  kapi::KeyDelete::Req& flags = *this;
  for (const KeyKind& kind : kKeyKinds) {
    flags.*kind.flag = false;
    readBool(args, kind.request, flags.*kind.flag);
  }
  // The reply shows the flags the operation used. A "request" that is not an object is replaced.
  Json::Value& request = message["request"];
  if (!request.isObject()) request = Json::Value(Json::objectValue);
  for (const KeyKind& kind : kKeyKinds) request[kind.request] = flags.*kind.flag;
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
  if (!operation) {
    KELO_LOG(error) << "no operation to wait for";
    return false;
  }
  const WorkOutcome outcome = operation->waitForDone(timeout());
  const auto database = DeviceManager::instance();
  const std::shared_ptr<Device> band = database ? database->byProvisionID(request_.pid) : nullptr;
  if (outcome != WorkOutcome::succeeded) {
    // A failure names each key asked for that the band may still hold: those it was not asked to
    // delete (or refused to), and the one whose deletion it never answered, which may be gone or
    // not (a second "key/delete" tells). The operation says which, whatever ended it (at terminate
    // the band's record is gone already), in one step and for good; only a deletion refused before
    // it was queued leaves that to the record.
    ReplyErrors errors(*operation);
    const KeysLeft left = operation->settle();
    std::string kept;
    std::string unknown;
    for (const KeyKind& kind : kKeyKinds) {
      if (!(flags.*kind.flag)) continue;
      KeyFate fate = left.of(kind.type);
      if (!left.known) fate = band && ((*band).*kind.holds)() ? KeyFate::held : KeyFate::notHeld;
      if (fate != KeyFate::held && fate != KeyFate::asked) continue;
      std::string& list = fate == KeyFate::asked ? unknown : kept;
      list += (list.empty() ? "" : ", ") + std::string(kind.request);
    }
    if (!kept.empty()) errors.add(errorText(ErrorText::keysNotDeleted, {kept}));
    if (!unknown.empty()) errors.add(errorText(ErrorText::deletionUnconfirmed, {unknown}));
    addOutcome(message, outcome, errors);
    return false;
  }
  Json::Value& response = message["response"];
  for (const KeyKind& kind : kKeyKinds) response[kind.response] = band && ((*band).*kind.holds)();
  return true;
}

}  // namespace kelo
