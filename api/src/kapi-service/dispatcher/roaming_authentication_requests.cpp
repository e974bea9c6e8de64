/*
 * Serves the roaming authentication requests and the nonce report between them. Starting an
 * authentication only registers a callback and returns; when the band's nonce arrives, that
 * callback files the operation in a process-wide map under the exchange text and then posts the
 * report. The signature request takes the operation out again, hands it the server's answer and
 * waits for the result. The map holds weak references, so an entry does not keep its operation
 * alive, and its users hold one shared mutex.
 */
#include "kapi-service/dispatcher/roaming_authentication_requests.h"

#include <utility>

#include "api/common/error_texts.h"
#include "api/common/lock.h"
#include "api/common/log.h"
#include "api/common/unload.h"
#include "api/controller/controllers.h"
#include "api/kelo.h"
#include "kapi-service/dispatcher/dispatcher.h"
#include "kapi-service/dispatcher/notification_events.h"

namespace kelo {
namespace {

constexpr const char* kReportPrefix = "roaming-auth/report/";

// The exchange the KEA gave the request ("" when it gave none, or not a text).
std::string exchangeOf(const Json::Value& message) {
  // Reading through a const value does not insert a missing member: it reads as null, which is not
  // a text, so the answer is "".
  const Json::Value& exchange = message["exchange"];
  return exchange.isString() ? exchange.asString() : std::string();
}

}  // namespace

// ---- the nonce report ----

void RoamingAuthEvent::buildReport(Json::Value& message, const std::string& kind) {
  writeReportEnvelope(message, kReportPrefix, kind);
}

EventRANonce::EventRANonce(std::string text) : kapi::EventRANonceData{"nonce", std::move(text)} {}

void EventRANonce::report(Json::Value& message) {
  buildReport(message, kind);
  message["event"]["kelobandNonce"] = nonce;
}

// ---- roaming-auth-setup/run ----

bool RoamingAuthSetupRequest::parse(Dispatcher&, Json::Value& message) {
  const Json::Value& args = arguments(message);
  return readText(args, "pid", pid) && readText(args, "partnerPublicKey", partnerPublicKey);
}

bool RoamingAuthSetupResponse::execute(Dispatcher&, Json::Value& message) {
  const auto operation = Kelo::instance().setupRoamingAuthentication(request_.pid, request_.partnerPublicKey);
  if (operation) operation->setTracking(message);
  // A null operation is accepted here and ends in false, so past this line the operation is set
  // and has succeeded, and its key can be read.
  if (!awaitOperation(operation.get(), message)) return false;
  RAKeyId = operation->roamingAuthKeyIdAsString();
  RAKey = operation->roamingAuthKeyAsString();
  message["response"]["RAKeyId"] = RAKeyId;
  message["response"]["RAKey"] = RAKey;
  return true;
}

// ---- roaming-auth/run ----

RoamingAuthRunResponse::ExchangeMap& RoamingAuthRunResponse::exchangeMap() {
  // The function does not lock: callers hold exchangeMutex() for as long as they use the
  // reference.
  static ExchangeMap* const map = unload::keep(new ExchangeMap);
  return *map;
}

std::recursive_mutex& RoamingAuthRunResponse::exchangeMutex() {
  // Nothing guards the first call, but C++ initialises a local static once even when several
  // threads reach it together.
  static std::recursive_mutex* const mutex = unload::keep(new std::recursive_mutex);
  return *mutex;
}

std::size_t RoamingAuthRunResponse::remember(const std::string& exchange,
                                             std::weak_ptr<RoamingAuthenticationAPI> operation) {
  KELO_LOCK(exchangeMutex(), "raExchangeMutex_");
  ExchangeMap& map = exchangeMap();
  // Exchanges whose signature request never came would otherwise stay until the library goes.
  for (auto it = map.begin(); it != map.end();) {
    // erase answers the entry after the removed one, so only the other branch steps forward. With
    // a expired and b live, filing c drops a and the function answers 2.
    if (it->second.expired())
      it = map.erase(it);
    else
      ++it;
  }
  // An empty exchange is a key like any other: requests that gave none share one entry, and the
  // latest nonce's operation replaces the one before.
  map[exchange] = std::move(operation);
  KELO_LOG(debug) << "raExchangeMap_.count: " << exchange << " is: " << map.count(exchange);
  return map.size();
}

std::shared_ptr<RoamingAuthenticationAPI> RoamingAuthRunResponse::take(const std::string& exchange,
                                                                       ErrorMessage& error) {
  KELO_LOCK(exchangeMutex(), "raExchangeMutex_");
  ExchangeMap& map = exchangeMap();
  const auto found = map.find(exchange);
  if (found == map.end()) {
    error = errorText(ErrorText::exchangeNotFound, {exchange});
    return nullptr;
  }
  // Locking the weak reference tests and holds the operation in one step, so it cannot be
  // destroyed between the check and the caller's use.
  std::shared_ptr<RoamingAuthenticationAPI> operation = found->second.lock();
  // The expired entry is left for the next remember to sweep; until then a repeated request gets
  // this same error, not exchangeNotFound.
  if (!operation) {
    error = errorText(ErrorText::exchangeExpired, {exchange});
    return nullptr;
  }
  KELO_LOG(info) << "have the RoamingAuthenticationAPI for exchange: " << exchange;
  // Erased under the same lock as the lookup, so of two signature requests racing on one exchange
  // only one gets the operation.
  map.erase(found);
  KELO_LOG(debug) << "RoamingAuthRunResponse::raExchangeMap_.erase: " << exchange;
  return operation;
}

// Counts expired entries too, as long as no remember has swept them.
std::size_t RoamingAuthRunResponse::exchanges() {
  KELO_LOCK(exchangeMutex(), "raExchangeMutex_");
  return exchangeMap().size();
}

bool RoamingAuthRunRequest::parse(Dispatcher&, Json::Value& message) {
  const Json::Value& value = arguments(message)["tid"];
  // isInt checks the range as well as the type, so asInt cannot throw: 7 passes, while "7", 7.5,
  // 3000000000 and a missing tid are rejected.
  if (!value.isInt()) return false;
  tid = value.asInt();
  return true;
}

bool RoamingAuthRunResponse::execute(Dispatcher&, Json::Value& message) {
  const std::string exchange = exchangeOf(message);
  // The callback captures the exchange and the address by value, because the nonce can arrive
  // after execute has returned and this response is deleted.
  auto address = std::make_shared<Address>(Address{0, exchange});
  // Runs on the thread that delivers the band's nonce. The operation is filed before the report
  // goes out, so a signature request answering the report always finds it.
  ServerSignCallback serverSign = [exchange, address](std::shared_ptr<RoamingAuthenticationAPI> operation, int,
                                                      std::string nonce) {
    Json::Value report;
    EventRANonce(std::move(nonce)).report(report);
    remember(exchange, operation);
    Dispatcher::post(address, report);
    return true;
  };
  const auto operation = Kelo::instance().roamingAuthentication(request_.tid, std::move(serverSign));
  if (!operation) return false;
  // Without a deadline the operation would wait for a server answer that may never come.
  operation->setTimeout(timeout_);
  // Refused at once (no band with that tid, or the band did not admit it): no nonce will come.
  const auto controller = std::dynamic_pointer_cast<Controller>(operation);
  // An operation still running has no outcome yet and passes; only one that has already ended
  // without success is answered as a failure.
  if (controller && controller->getHasOutcome() && controller->getOutcome() != WorkOutcome::succeeded) {
    addOutcome(message, controller->getOutcome(), ReplyErrors(*operation));
    return false;
  }
  // No "response" is written: success means only that the operation was started.
  return true;
}

// ---- roaming-auth-sig/run ----

bool RoamingAuthSigRequest::parse(Dispatcher&, Json::Value& message) {
  const Json::Value& args = arguments(message);
  return readText(args, "partnerPublicKey", partnerPublicKey) && readText(args, "serverNonce", serverNonce) &&
         readText(args, "serverSignature", serverSignature);
}

bool RoamingAuthSigResponse::execute(Dispatcher&, Json::Value& message) {
  const std::string exchange = exchangeOf(message);
  ErrorMessage error;
  // Once taken, the entry is gone whatever follows. After a time-out below, another signature
  // request on this exchange finds nothing until a new nonce is filed.
  const auto operation = RoamingAuthRunResponse::take(exchange, error);
  if (!operation) {
    KELO_LOG(error) << error;
    addError(message, "error", error);
    return false;
  }
  operation->setServerSignature(request_.partnerPublicKey, request_.serverNonce, request_.serverSignature);
  KELO_LOG(debug) << "Waiting for RA to complete (will wait for no more than ~10s)";
  const WorkOutcome outcome = operation->waitForDone(kWaitMs);
  KELO_LOG(debug) << "RA complete, outcome: " << static_cast<int>(outcome);
  if (outcome != WorkOutcome::succeeded) {
    addOutcome(message, outcome, ReplyErrors(*operation));
    return false;
  }
  raKeyId = operation->getRaKeyId();
  kelobandSig = operation->getKelobandSig();
  message["response"]["raKeyId"] = raKeyId;
  message["response"]["kelobandSig"] = kelobandSig;
  return true;
}

}  // namespace kelo
