/*
 * Turns the JSON requests for band operations into facade calls, and their results into replies.
 * The dispatcher calls parse first, which copies the arguments into the request's fields, then
 * execute on the same message, which reads them through request_. Execute starts an operation,
 * unless a sign check refuses first, blocks in awaitOperation and fetches results only once that
 * returns true. A false from either method becomes an error reply, from which the dispatcher
 * removes "response".
 */
#include "kapi-service/dispatcher/band_operation_requests.h"

#include <iomanip>
#include <memory>
#include <sstream>
#include <string>

#include "api/common/error_texts.h"
#include "api/common/log.h"
#include "api/controller/controllers.h"
#include "api/kelo.h"
#include "kapi-service/dispatcher/status_requests.h"
#include "tsl_hash.h"

namespace kelo {
namespace {

// The hash "sign/run" signs: 32 bytes, written as exactly this many hex digits.
constexpr std::size_t kHashDigits = 64;

}  // namespace

// Six is a least width, not a limit: 7081 becomes "007081", while 1234567 keeps all seven digits.
std::string totpText(std::uint64_t totp) {
  std::ostringstream text;
  text << std::setw(6) << std::setfill('0') << totp;
  return text.str();
}

// ---- random/run ----

bool RandomRunRequest::parse(Dispatcher&, Json::Value& message) {
  return readText(arguments(message), "pid", pid);
}

bool RandomRunResponse::execute(Dispatcher&, Json::Value& message) {
  // The set-up function holds a pointer to the message, not a copy, so it may run only while this
  // execute lasts.
  const Json::Value* json = &message;
  const auto operation = Kelo::instance().pseudoRandomValue(
      request_.pid, [json](std::shared_ptr<PseudoRandomValueAPI> random) {
        random->setTracking(*json);
        return true;
      });
  // The lines below dereference operation without a check of their own, so they rely on this
  // return for a null or unsuccessful one.
  if (!awaitOperation(operation.get(), message)) return false;
  pseudoRandomNumber = operation->numberAsString();
  // The dispatcher puts an empty object in "response" before parse, so members can be added
  // directly.
  message["response"]["pseudoRandomNumber"] = pseudoRandomNumber;
  return true;
}

// ---- buzz/run ----

bool BuzzRequest::parse(Dispatcher&, Json::Value& message) {
  const Json::Value& args = arguments(message);
  if (!readText(args, "pid", pid)) return false;
  // Being const, args reads a missing key as null without adding it to the message. Null and
  // numbers take the last branch and give 0; false, and any text other than exactly "positive",
  // such as "Positive", give 1.
  const Json::Value& value = args["buzz"];
  if (value.isBool())
    buzz = value.asBool() ? 0 : 1;
  else if (value.isString())
    buzz = value.asString() == "positive" ? 0 : 1;
  else
    buzz = 0;
  return true;
}

bool BuzzResponse::execute(Dispatcher&, Json::Value& message) {
  // parse stores only 0 or 1, so the cast yields a value the enum names.
  const auto operation = Kelo::instance().notifyDevice(request_.pid, static_cast<DeviceNotification>(request_.buzz));
  if (operation) operation->setTracking(message);
  return awaitOperation(operation.get(), message);
}

// ---- sign/setup ----

bool SignSetupRequest::parse(Dispatcher&, Json::Value& message) {
  const Json::Value& args = arguments(message);
  if (!readText(args, "pid", pid)) return false;
  std::string text;
  // The result is kept, not returned, because the curve is optional. The match below is exact:
  // "secp256k" selects NIST256P and still counts as a named curve.
  curveNamed = readText(args, "curve", text);
  curve = curveNamed && text == "SECP256K" ? static_cast<int>(LocalKeyAlgorithm::SECP256K)
                                           : static_cast<int>(LocalKeyAlgorithm::NIST256P);
  return true;
}

const std::string& SignSetupResponse::testHash() {
  // A function-local static is computed once, even when several dispatchers arrive together.
  static const std::string hash = [] {
    static constexpr char kMessage[] = "some arbitrary message";
    std::uint8_t digest[32];
    // sizeof counts the closing NUL: 23 - 1 leaves the 22 bytes of the text.
    tsl_sha256(reinterpret_cast<const std::uint8_t*>(kMessage), sizeof kMessage - 1, digest);
    return Kelo::binaryToString(digest, sizeof digest);
  }();
  return hash;
}

bool SignSetupResponse::execute(Dispatcher&, Json::Value& message) {
  // Signatures are verified on the library's curve, which a band's record does not keep per key:
  // the key is made on that curve, and a KEA asking for another one hears so.
  const LocalKeyAlgorithm algorithm = effectiveLocalKeyAlgorithm();
  const auto requested = static_cast<LocalKeyAlgorithm>(request_.curve);
  // parse stores NIST256P also when no curve was named; without the curveNamed test such a request
  // would be refused whenever the library is on SECP256K.
  if (request_.curveNamed && requested != algorithm) {
    const ErrorMessage text = errorText(
        ErrorText::curveDiffers, {signatureAlgorithmName(requested), signatureAlgorithmName(algorithm)});
    KELO_LOG(warning) << text;
    addError(message, "error", text);
    return false;
  }
  const Json::Value* json = &message;
  const std::string hash = testHash();
  const auto operation =
      Kelo::instance().signLocal(request_.pid, [json, hash, algorithm](std::shared_ptr<SignLocalAPI> sign) {
        sign->setHash(hash);
        sign->setTracking(*json);
        // Takes the value compared above, not a second read, so the key is requested on the curve
        // the request was checked against.
        sign->setLocalKeyAlgorithm(algorithm);
        return true;
      });
  return awaitOperation(operation.get(), message);
}

// ---- sign/run ----

bool SignRunRequest::parse(Dispatcher&, Json::Value& message) {
  const Json::Value& args = arguments(message);
  return readText(args, "pid", pid) && readText(args, "hash", hash);
}

bool SignRunResponse::execute(Dispatcher&, Json::Value& message) {
  // A shorter text would be padded with zeros and the padded hash signed: only a whole hash is.
  if (request_.hash.size() != kHashDigits) {
    KELO_LOG(info) << "hash of " << request_.hash.size() << " characters refused";
    // Gives the outcome of a refused work, though no operation was started.
    addOutcome(message, WorkOutcome::refused, invalidHashText());
    return false;
  }
  const Json::Value* json = &message;
  const std::string hash = request_.hash;
  // The function owns its copy of the hash. Unlike sign/setup, it names no key algorithm.
  const auto operation = Kelo::instance().signLocal(request_.pid, [json, hash](std::shared_ptr<SignLocalAPI> sign) {
    sign->setHash(hash);
    sign->setTracking(*json);
    return true;
  });
  if (!awaitOperation(operation.get(), message)) return false;
  signature = operation->signatureAsString();
  verificationKey = operation->verificationKeyAsString();
  message["response"]["signature"] = signature;
  message["response"]["verificationKey"] = verificationKey;
  return true;
}

// ---- symmetricKey/run and symmetricKey/get ----

bool SymmetricKeyRunRequest::parse(Dispatcher&, Json::Value& message) {
  const Json::Value& args = arguments(message);
  // Both reads must succeed: a false from readBool rejects the whole request, whereas cdf/run
  // ignores that result.
  return readText(args, "pid", pid) && readBool(args, "guarded", guarded);
}

bool SymmetricKeyRunResponse::execute(Dispatcher&, Json::Value& message) {
  const auto operation = Kelo::instance().createSymmetricKey(request_.pid, request_.guarded);
  // The test allows for a facade call that returned no operation; awaitOperation is called either
  // way and decides the result.
  if (operation) operation->setTracking(message);
  return awaitOperation(operation.get(), message);
}

bool SymmetricKeyGetRequest::parse(Dispatcher&, Json::Value& message) {
  return readText(arguments(message), "pid", pid);
}

bool SymmetricKeyGetResponse::execute(Dispatcher&, Json::Value& message) {
  const auto operation = Kelo::instance().getSymmetricKey(request_.pid);
  if (operation) operation->setTracking(message);
  if (!awaitOperation(operation.get(), message)) return false;
  key = operation->keyAsString();
  message["response"]["key"] = key;
  return true;
}

// ---- totp/run and totp/get ----

bool TOTPRunRequest::parse(Dispatcher&, Json::Value& message) {
  const Json::Value& args = arguments(message);
  // A key of a length the band cannot take is the work's to refuse, with its own text.
  return readText(args, "pid", pid) && readText(args, "key", key) && readBool(args, "guarded", guarded);
}

bool TOTPRunResponse::execute(Dispatcher&, Json::Value& message) {
  const auto operation = Kelo::instance().createTOTP(request_.pid, request_.guarded, request_.key);
  if (operation) operation->setTracking(message);
  return awaitOperation(operation.get(), message);
}

bool TOTPGetRequest::parse(Dispatcher&, Json::Value& message) {
  return readText(arguments(message), "pid", pid);
}

bool TOTPGetResponse::execute(Dispatcher&, Json::Value& message) {
  const auto operation = Kelo::instance().getTOTP(request_.pid);
  if (operation) operation->setTracking(message);
  if (!awaitOperation(operation.get(), message)) return false;
  // Sent as text, because a number would lose a code's leading zeros.
  totp = totpText(operation->getTotp());
  message["response"]["totp"] = totp;
  return true;
}

// ---- cdf/run and cdf/get ----

bool CDFRunRequest::parse(Dispatcher&, Json::Value& message) {
  const Json::Value& args = arguments(message);
  if (!readText(args, "pid", pid)) return false;
  // Set before the read, whose result is dropped, so a request without a usable flag is still
  // accepted.
  guarded = true;
  readBool(args, "guarded", guarded);
  return true;
}

bool CDFRunResponse::execute(Dispatcher&, Json::Value& message) {
  const auto operation = Kelo::instance().registerCDF(request_.pid, request_.guarded);
  if (operation) operation->setTracking(message);
  if (!awaitOperation(operation.get(), message)) return false;
  deviceKey = operation->deviceKeyAsString();
  authenticationKey = operation->authenticationKeyAsString();
  message["response"]["deviceKey"] = deviceKey;
  message["response"]["authenticationKey"] = authenticationKey;
  return true;
}

bool CDFGetRequest::parse(Dispatcher&, Json::Value& message) {
  const Json::Value& args = arguments(message);
  // Reading stops at the first argument that fails; fields already filled then go unused, as the
  // dispatcher does not call execute.
  return readText(args, "pid", pid) && readText(args, "serviceNonce", serviceNonce) &&
         readText(args, "sessionKeyNonce", sessionKeyNonce) && readText(args, "deviceKeyNonce", deviceKeyNonce) &&
         readText(args, "serviceNonceHMAC", serviceNonceHMAC);
}

bool CDFGetResponse::execute(Dispatcher&, Json::Value& message) {
  // Five texts in a row, so a swap would compile unnoticed: keep the order pid, service nonce,
  // session-key nonce, device-key nonce, HMAC.
  const auto operation = Kelo::instance().authCDF(request_.pid, request_.serviceNonce, request_.sessionKeyNonce,
                                                  request_.deviceKeyNonce, request_.serviceNonceHMAC);
  if (operation) operation->setTracking(message);
  if (!awaitOperation(operation.get(), message)) return false;
  deviceKeyHMAC = operation->deviceKeyHMACAsString();
  sessionKeyHMAC = operation->sessionKeyHMACAsString();
  message["response"]["deviceKeyHMAC"] = deviceKeyHMAC;
  message["response"]["sessionKeyHMAC"] = sessionKeyHMAC;
  return true;
}

}  // namespace kelo
