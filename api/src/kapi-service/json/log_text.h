// The text of a JSON message for a log line, with its secrets masked: the values of "key",
// "deviceKey", "authenticationKey", "deviceKeyHMAC", "sessionKeyHMAC", the nonces ("serviceNonce",
// "sessionKeyNonce", "deviceKeyNonce", "serverNonce", "kelobandNonce"), "serviceNonceHMAC",
// "pseudoRandomNumber", "totp", "provision" and the whole "provisions" document, at any depth,
// become "***". Requests, replies, reports and tracking contexts (copies of requests) all carry them.
//
// A log line shows at most kLogTextLimit bytes of a message: a longer one is cut (after masking, and
// never inside an escape sequence or a UTF-8 sequence) and followed by its full length, so that one
// huge request cannot fill the disk.
#pragma once

#include <json/value.h>

#include <cstddef>
#include <string>

namespace kelo {

inline constexpr std::size_t kLogTextLimit = 4096;

Json::Value maskSecrets(const Json::Value& value);
// Compact, masked, without the line feed; cut to `limit` bytes as above.
std::string logText(const Json::Value& value, std::size_t limit = kLogTextLimit);

}  // namespace kelo
