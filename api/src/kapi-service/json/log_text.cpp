#include "kapi-service/json/log_text.h"

#include <json/writer.h>

#include <array>
#include <string_view>

namespace kelo {
namespace {

constexpr std::array<std::string_view, 15> kSecretKeys = {
    "key",          "deviceKey",       "authenticationKey", "deviceKeyHMAC",      "sessionKeyHMAC",
    "serviceNonce", "sessionKeyNonce", "deviceKeyNonce",    "serviceNonceHMAC",   "serverNonce",
    "kelobandNonce", "pseudoRandomNumber", "totp",          "provision",          "provisions"};

bool isSecretKey(const std::string& name) {
  for (const auto key : kSecretKeys)
    if (name == key) return true;
  return false;
}

void mask(Json::Value& value, int depth) {
  if (depth > 1000) {  // deeper than any text the reader accepts: not shown at all
    value = "***";
    return;
  }
  if (value.isObject()) {
    for (const auto& name : value.getMemberNames()) {
      if (isSecretKey(name))
        value[name] = "***";
      else
        mask(value[name], depth + 1);
    }
  } else if (value.isArray()) {
    for (Json::ArrayIndex i = 0; i < value.size(); ++i) mask(value[i], depth + 1);
  }
}

}  // namespace

Json::Value maskSecrets(const Json::Value& value) {
  Json::Value copy = value;
  mask(copy, 0);
  return copy;
}

std::string logText(const Json::Value& value) {
  Json::FastWriter writer;
  writer.omitEndingLineFeed();
  return writer.write(maskSecrets(value));
}

}  // namespace kelo
