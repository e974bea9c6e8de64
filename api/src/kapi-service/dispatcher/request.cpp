/*
 * Shared groundwork for requests and their responses: reading optional arguments, waiting within
 * one time limit, and turning failures into reply errors. The limit covers both waits, so
 * awaitDocument has to come before awaitOperation: it takes the time spent on the document off
 * timeout_, which the operation's wait then uses. Both return true when the caller may go on; on
 * false the outcome is normally already in the message. The descriptions at the end supply the
 * words the event reports use.
 */
#include "kapi-service/dispatcher/request.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <stdexcept>

#include "api/common/clock.h"
#include "api/common/log.h"
#include "api/controller/controller.h"
#include "api/device-manager/device_manager.h"
#include "kapi-service/dispatcher/dispatcher.h"
#include "kapi-service/enum_text.h"

namespace kelo {
namespace {

// "Found::undetected" gives "undetected": the band-state words are the enumerators' own names.
template <typename E>
std::string valueWord(E value) {
  // For "Found::undetected" the "::" is at position 5, so the text is cut from position 7.
  const std::string text = toString(value);  // throws "Unexpected <Enumeration>" outside the table
  return text.substr(text.find("::") + 2);
}

// Indexed by the enumerator's number, so the order must match GeneralError and a new error needs
// its text at the same place.
constexpr std::array<const char*, 14> kGeneralErrorTexts = {
    "kclFailed",
    "hubDaemonMissing",
    "bleFailure (possibly Bluegiga dongle missing)",
    "could not configure persistence",
    "invalid KEA name, must be between 6 and 18 characters",
    "this KEA is linked against the wrong KAPI library (libkapi vs libkapi-net)",
    "failed to initialise, possibly because the Bandforge isn't present, or the dongle is missing",
    "KAPI unable to proceed",
    "KAPI/DDB has been configured already, it cannot be reconfigured",
    "KAPI is unable to start or resume finding Kelo Bands",
    "KAPI is unalbe to start or resume discovering Kelo Bands",
    "KAPI has not restarted cleanly",
    "An attempted restart of KAPI has failed, will try again",
    "KAPI is unable to restart, KEA must exit"};

}  // namespace

// A message or "request" that is not an object reads as an empty object, so callers can look up
// keys without checking first. The result refers into message or to the static empty object, so it
// must not outlive message.
const Json::Value& Request::arguments(const Json::Value& message) {
  static const Json::Value empty(Json::objectValue);
  const Json::Value& request = message.isObject() ? message["request"] : empty;
  return request.isObject() ? request : empty;
}

// A missing key or another type returns false and leaves out untouched, so a default set
// beforehand stays in force.
bool Request::readText(const Json::Value& arguments, const char* key, std::string& out) {
  const Json::Value& value = arguments[key];
  if (!value.isString()) return false;
  out = value.asString();
  return true;
}

// Nothing is converted: 1 or "true" counts as not given.
bool Request::readBool(const Json::Value& arguments, const char* key, bool& out) {
  const Json::Value& value = arguments[key];
  if (!value.isBool()) return false;
  out = value.asBool();
  return true;
}

void Response::setTimeout(std::int64_t milliseconds) {
  KELO_LOG(debug) << "setting timeout to: " << milliseconds;
  timeout_ = milliseconds;
}

std::int64_t Response::documentWaitLeft() {
  const std::int64_t now = clock::steadyMs();
  // The start is fixed once and later calls count from it, so repeated waits share one limit.
  // Taken at 1000 with a limit of 5000, a call at 3000 has 3000 ms left, and one at 7000 has 0.
  if (takenAtMs_ < 0) takenAtMs_ = now;
  return std::max<std::int64_t>(takenAtMs_ + Controller::waitLimit(timeout_) - now, 0);
}

ReplyErrors::ReplyErrors(CommonAsyncAPI& operation) : pairs_(operation.getErrors()) {}

void Response::addOutcome(Json::Value& message, WorkOutcome outcome, const ReplyErrors& errors) {
  Dispatcher::addOutcome(message, outcome, errors);
}

bool Response::awaitOperation(CommonAsyncAPI* operation, Json::Value& message) {
  if (!operation) {
    // This is the one failure that adds no outcome to the message; the log alone tells of it.
    KELO_LOG(error) << "no operation to wait for";
    return false;
  }
  const WorkOutcome outcome = operation->waitForDone(timeout_);
  if (outcome == WorkOutcome::succeeded) return true;
  addOutcome(message, outcome, ReplyErrors(*operation));
  return false;
}

bool Response::awaitDocument(Json::Value& message) {
  if (!namesBand()) return true;
  // Without a database the library shuts down: the operation's submission says so.
  const auto database = DeviceManager::instance();
  if (!database) return true;
  // Read before timeout_ is shortened below, so that the waited time is taken from the full limit.
  const std::int64_t limit = Controller::waitLimit(timeout_);
  using Wait = DeviceManager::DocumentWait;
  const Wait wait = database->awaitDocument(std::chrono::milliseconds(documentWaitLeft()));
  if (wait == Wait::loaded) {
    // What is left of the limit, and never 10 ms or less, which would read as no limit given.
    const std::int64_t waited = clock::steadyMs() - takenAtMs_;
    // With a limit of 5000, a wait of 1200 leaves 3800, while a wait of 4995 would leave 5 and is
    // raised to 11. If no time passed, timeout_ stays as it was given.
    if (waited > 0) timeout_ = std::max<std::int64_t>(limit - waited, 11);
    return true;
  }
  // Nothing reached a band; the KEA hears why, never that its pid is unknown.
  WorkOutcome outcome = WorkOutcome::failed;
  // This text stands for a wait that ended with neither of the two results tested below.
  ErrorMessage why = errorText(ErrorText::operationBeforeDocument);
  if (wait == Wait::none) {
    why = errorText(ErrorText::operationWithoutDocument);
  } else if (wait == Wait::shuttingDown) {
    // A shut-down counts as refused, while the other two cases count as failed.
    outcome = WorkOutcome::refused;
    why = errorText(ErrorText::databaseShuttingDown);
  }
  KELO_LOG(warning) << "operation not started: " << why;
  addOutcome(message, outcome, why);
  return false;
}

// Also marks the reply unsuccessful, so a caller need not set that itself.
void Response::addError(Json::Value& message, std::string kind, const ErrorMessage& text) {
  Dispatcher::appendError(message, text, std::move(kind));
  message["successful"] = false;
}

std::string Response::briefDescription(Found value) { return valueWord(value); }
std::string Response::briefDescription(ProximityEstimate value) { return valueWord(value); }
std::string Response::briefDescription(Present value) { return valueWord(value); }

std::string Response::briefDescription(GeneralError value) {
  return tableTextOrThrow(kGeneralErrorTexts, static_cast<int>(value), "Unexpected GeneralError");
}

}  // namespace kelo
