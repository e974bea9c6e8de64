// The text of a JSON message for a log line, with its secrets masked: the values of "key",
// "deviceKey", "authenticationKey", "deviceKeyHMAC", "sessionKeyHMAC", the nonces ("serviceNonce",
// "sessionKeyNonce", "deviceKeyNonce", "serverNonce", "kelobandNonce"), "serviceNonceHMAC",
// "pseudoRandomNumber", "totp", "provision" and the whole "provisions" document, at any depth,
// become "***". Requests, replies, reports and tracking contexts (copies of requests) all carry them.
#pragma once

#include <json/value.h>

#include <string>

namespace kelo {

Json::Value maskSecrets(const Json::Value& value);
// Compact, masked, without the line feed.
std::string logText(const Json::Value& value);

}  // namespace kelo
