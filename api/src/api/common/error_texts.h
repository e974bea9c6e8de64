// The texts a failed request can carry in "errors" with the kind "error", each written once. The
// developers' README lists each one that reaches a KEA in its error table, word for word: a value the
// text is built with stands there as a name in angle brackets ("balked, handle: <handle>"), which
// errorText replaces.
//
// Every place that records or replies an error takes an ErrorMessage, and only errorText makes one,
// from a row that reaches a KEA (a row marked otherwise does not compile there): a literal, a
// variable, a concatenation or a std::string never becomes one. The rows that never reach a KEA are
// read through tableText, which gives plain text (or made by unreachedText, where no reply shows
// them). The communication library's own texts (a kind such as "kcl-timeout") are
// Command::errorDescription's, chosen by the failure's code.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <initializer_list>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

namespace kelo {

enum class ErrorText {
  // the JSON service
  notUnderstood,
  unknownPath,
  executeFailed,
  requestFailed,
  notStarted,
  refused,
  // waiting for an operation, and handing it to the device database
  earlyTimeout,
  databaseShuttingDown,
  unknownBand,
  operationBeforeDocument,
  operationWithoutDocument,
  curveDiffers,
  // a value given as hex text that does not convert (<value> names it)
  invalidHex,
  messageHash,
  totpKey,
  partnerPublicKey,
  publicKey,
  serverNonce,
  serverSignature,
  serviceNonce,
  sessionKeyNonce,
  deviceKeyNonce,
  serviceNonceHMAC,
  // the band's record: admission, clean-up, launch
  noBandYet,
  notClasped,
  provisionNotHeld,
  timedOut,
  noLongerPresent,
  noLongerAuthorized,
  movedHandle,
  noEventQueue,
  withdrawn,
  lostSynchronisation,
  launchThrew,
  launchRefused,
  recordShutDown,
  unexpectedDisconnect,
  // the works
  balked,
  symmetricKeyPresent,
  symmetricKeyMissing,
  totpPresent,
  totpMissing,
  totpKeyLength,
  cdfPresent,
  cdfMissing,
  signingMissing,
  serverSignatureUnavailable,
  roamingDisconnected,
  roamingTextMissing,
  roamingBalked,
  revokeCDFBalked,
  revokeSymmetricKeyBalked,
  revokeTOTPBalked,
  revokeKeyError,
  revokeKeyUnexpected,
  keysNotDeleted,
  deletionUnconfirmed,
  revocationUnknown,
  bandRevokedBut,
  forgetThreadRefused,
  forgetShutDown,
  notForgotten,
  // roaming authentication's exchanges
  exchangeNotFound,
  exchangeExpired,
  // "provision-management/run"
  libraryShuttingDown,
  documentNotLoadedYet,
  noDocument,
  updateTooLarge,
  provisionsBeingMade,
  updateNotAnObject,
  pidGivenTwice,
  restoreRefused,
  recordNotAnObject,
  recordWithoutPid,
  recordNotProvisioned,
  recordDamaged,
  recordKeyNotText,
  recordWithoutProvision,
  recordOfAnotherPid,
  // the provisions document at configure (logged, never in "errors")
  documentNotAnObject,
  documentBothContainers,
  containerNotACollection,
  documentTooLarge,
  documentPidTwice,
  // works no request path runs
  signingPresent,
  firmwarePresent,
  firmwareDisconnectBalked,
  firmwareUnavailable,
  count
};

struct ErrorTextEntry {
  ErrorText id;
  const char* text;
  bool reachesKea;  // a request path can put it in "errors"
};

inline constexpr std::array<ErrorTextEntry, static_cast<std::size_t>(ErrorText::count)> kErrorTexts{{
    {ErrorText::notUnderstood, "Do not understand the request", true},
    {ErrorText::unknownPath, "unknown path: '<path>'", true},
    {ErrorText::executeFailed, "Failed to execute request", true},
    {ErrorText::requestFailed, "Request failed", true},
    {ErrorText::notStarted, "KAPI terminated before the request started", true},
    {ErrorText::refused,
     "refused usually because the pid or tid doesn't exist, the Kelo Band is unauthorised, or the work isn't "
     "required",
     true},
    {ErrorText::earlyTimeout, "early timeout", true},
    {ErrorText::databaseShuttingDown, "device database is shutting down", true},
    {ErrorText::unknownBand, "controller submitted with unknown tid: <tid> and unknown pid: '<pid>'", true},
    {ErrorText::operationBeforeDocument,
     "the provisions document is not loaded yet: put the operation again once configure has returned", true},
    {ErrorText::operationWithoutDocument,
     "configure loaded no provisions document: terminate, configure again, then put the operation again",
     true},
    {ErrorText::curveDiffers, "curve <curve> differs from the library's local-key algorithm <algorithm>",
     true},
    {ErrorText::invalidHex, "<value> provided as a string is invalid", true},
    {ErrorText::messageHash, "message hash", true},
    {ErrorText::totpKey, "TOTP key", true},
    {ErrorText::partnerPublicKey, "partner public key", true},
    {ErrorText::publicKey, "public key", true},
    {ErrorText::serverNonce, "server nonce", true},
    {ErrorText::serverSignature, "server signature", true},
    {ErrorText::serviceNonce, "service nonce", true},
    {ErrorText::sessionKeyNonce, "session key nonce", true},
    {ErrorText::deviceKeyNonce, "device key nonce", true},
    {ErrorText::serviceNonceHMAC, "service nonce HMAC", true},
    {ErrorText::noBandYet, "No authenticated Kelo Band for this provision is present", true},
    {ErrorText::notClasped, "The Kelo Band associated with this provision is not clasped", true},
    {ErrorText::provisionNotHeld, "The Kelo Band no longer holds this provision: put revoke/run to remove the pid",
     true},
    {ErrorText::timedOut, "timed out", true},
    {ErrorText::noLongerPresent, "Kelo Band is no longer present and so is no longer considered authorized",
     true},
    {ErrorText::noLongerAuthorized, "Kelo Band is no longer authorized", true},
    {ErrorText::movedHandle, "Kelo Band moved to another handle while the work ran", true},
    {ErrorText::noEventQueue, "no event queue for work", true},
    {ErrorText::withdrawn, "launch refused because work had been withdrawn", true},
    {ErrorText::lostSynchronisation, "launch refused because work and device have lost synchronisation",
     true},
    {ErrorText::launchThrew, "Launch Failed:: <reason>", true},
    {ErrorText::launchRefused, "Launch Failed:: device: <tid>, operation: <operation>", true},
    {ErrorText::recordShutDown, "Kelo Band record was shut down", true},
    {ErrorText::unexpectedDisconnect, "Unexpected Disconnect", true},
    {ErrorText::balked, "balked, handle: <tid>", false},
    {ErrorText::symmetricKeyPresent, "symmetric keys are already present", true},
    {ErrorText::symmetricKeyMissing, "must create the symmetric key first", true},
    {ErrorText::totpPresent, "TOTP is already established", true},
    {ErrorText::totpMissing, "no TOTP defined for this device", true},
    {ErrorText::totpKeyLength, "TOTP key must be 1 to 64 bytes", true},
    {ErrorText::cdfPresent, "CDF is already registered", true},
    {ErrorText::cdfMissing, "CDF is not registered for this device", true},
    {ErrorText::signingMissing, "no signing key defined for this device", true},
    {ErrorText::serverSignatureUnavailable, "KEA unable to obtain server signature", true},
    {ErrorText::roamingDisconnected, "Unable to roaming authenticate", true},
    {ErrorText::roamingTextMissing, "Roaming Authentication failed, possibly timed out", true},
    {ErrorText::roamingBalked, "Roaming Authentication balked", true},
    {ErrorText::revokeCDFBalked, "Revoke CDF: kclCdfUnregister balked", true},
    {ErrorText::revokeSymmetricKeyBalked, "Revoke SymmetricKey: kclDeleteGk balked", true},
    {ErrorText::revokeTOTPBalked, "Revoke TOTP: kclDeleteGk balked", true},
    {ErrorText::revokeKeyError, "RevokeKey: error when revoking: <kind>", true},
    {ErrorText::revokeKeyUnexpected, "RevokeKey: unexpected current: <kind>", true},
    {ErrorText::keysNotDeleted, "keys not deleted: <keys>", true},
    {ErrorText::deletionUnconfirmed, "deletion of <keys> not confirmed by the band: put key/delete again", true},
    {ErrorText::revocationUnknown,
     "the outcome of the revocation is unknown: put revoke/run again once the band is heard", true},
    {ErrorText::bandRevokedBut, "the band revoked the provision, but", true},
    {ErrorText::forgetThreadRefused, "the system refused the thread that forgets the provision here", true},
    {ErrorText::forgetShutDown, "the library shut down before it forgot the provision here", true},
    {ErrorText::notForgotten, "<how> <why>: forget the pid with provision-management/run", true},
    {ErrorText::exchangeNotFound, "cannot find the RA exchange: '<exchange>'", true},
    {ErrorText::exchangeExpired, "the RA exchange: '<exchange>' is expired", true},
    {ErrorText::libraryShuttingDown, "the library is shutting down", true},
    {ErrorText::documentNotLoadedYet,
     "the provisions document is not loaded yet: put the update again once configure has returned", true},
    {ErrorText::noDocument,
     "configure loaded no provisions document: terminate, configure again, then put the update again", true},
    {ErrorText::updateTooLarge, "the update would leave <n> provisions, the library carries at most <limit>",
     true},
    {ErrorText::provisionsBeingMade, " (counted until they are done: <m> being provisioned to bands)", true},
    {ErrorText::updateNotAnObject, "\"provisions\" is not an object", true},
    {ErrorText::pidGivenTwice, "pid \"<pid>\" is given twice", true},
    {ErrorText::restoreRefused, "the restore of pid \"<pid>\" is refused: <reason>", true},
    {ErrorText::recordNotAnObject, "the record <name> is not an object", true},
    {ErrorText::recordWithoutPid, "the record <name> has no pid of 32 hex digits", true},
    {ErrorText::recordNotProvisioned, "the record of pid <pid> is not marked \"provisioned\": true", true},
    {ErrorText::recordDamaged, "the record of pid <pid> holds a damaged provision record", true},
    {ErrorText::recordKeyNotText, "the record of pid <pid> holds a key member that is not text", true},
    {ErrorText::recordWithoutProvision, "the record holds no provision record", true},
    {ErrorText::recordOfAnotherPid, "the record is that of pid <pid>", true},
    {ErrorText::documentNotAnObject, "the document is not an object", false},
    {ErrorText::documentBothContainers,
     "the document holds records under both \"provisions\" and \"devices\"", false},
    {ErrorText::containerNotACollection, "\"<name>\" is neither an object nor an array", false},
    {ErrorText::documentTooLarge, "the document holds <n> provisions, the library carries at most <limit>",
     false},
    {ErrorText::documentPidTwice, "the document holds pid <pid> twice", false},
    {ErrorText::signingPresent, "signing is already enabled", false},
    {ErrorText::firmwarePresent, "Firmware version is already established", false},
    {ErrorText::firmwareDisconnectBalked, "Disconnect after obtaining firmware version balked", false},
    {ErrorText::firmwareUnavailable, "Unable to get firmware version", false},
}};

namespace detail {
constexpr bool errorTextsInOrder() {
  for (std::size_t i = 0; i < kErrorTexts.size(); ++i)
    if (static_cast<std::size_t>(kErrorTexts[i].id) != i) return false;
  return true;
}
}  // namespace detail
static_assert(detail::errorTextsInOrder(), "one row per ErrorText, in its order");

// The row's text as it stands, names in angle brackets and all: for log lines, constants and the
// values of other texts.
constexpr const char* tableText(ErrorText id) {
  return kErrorTexts[static_cast<std::size_t>(id)].text;
}

// The text with its names in angle brackets replaced, in turn, by `values`; a name left without a
// value stays as it stands.
inline std::string tableText(ErrorText id, std::initializer_list<std::string_view> values) {
  const std::string_view text = tableText(id);
  std::string out;
  out.reserve(text.size() + 32);
  std::size_t at = 0;
  auto value = values.begin();
  while (at < text.size()) {
    const std::size_t open = text.find('<', at);
    const std::size_t close = open == std::string_view::npos ? open : text.find('>', open);
    if (close == std::string_view::npos || value == values.end()) break;
    out.append(text.substr(at, open - at)).append(*value++);
    at = close + 1;
  }
  out.append(text.substr(std::min(at, text.size())));
  return out;
}

// A row that reaches a KEA, named by a constant: any other is refused as the program compiles.
struct KeaText {
  consteval KeaText(ErrorText row) : id(row) {  // implicit: errorText(ErrorText::x) reads as the row
    if (!kErrorTexts[static_cast<std::size_t>(row)].reachesKea) throw "this row never reaches a KEA";
  }
  ErrorText id;
};

// A row marked as never reaching a KEA, for the works no request path waits on (and a failure a
// work records after it achieved what it was for, which its reply never shows): any other row is
// refused as the program compiles, and tests/api/common/error_texts_test.cpp names each place.
struct UnreachedText {
  consteval UnreachedText(ErrorText row) : id(row) {
    if (kErrorTexts[static_cast<std::size_t>(row)].reachesKea) throw "this row reaches a KEA: use errorText";
  }
  ErrorText id;
};

class ErrorMessage;
ErrorMessage errorText(KeaText row, std::initializer_list<std::string_view> values = {});
ErrorMessage unreachedText(UnreachedText row, std::initializer_list<std::string_view> values = {});

// A text for "errors", made only by errorText (and unreachedText). Read as text freely; written
// only from the table.
class ErrorMessage {
 public:
  ErrorMessage() = default;  // none
  const std::string& text() const noexcept { return text_; }
  operator const std::string&() const noexcept { return text_; }
  operator std::string_view() const noexcept { return text_; }  // a value of another text
  bool empty() const noexcept { return text_.empty(); }
  // Two texts of the table, one after the other.
  ErrorMessage& operator+=(const ErrorMessage& more) {
    text_ += more.text_;
    return *this;
  }
  friend bool operator==(const ErrorMessage& a, const ErrorMessage& b) { return a.text_ == b.text_; }
  friend bool operator==(const ErrorMessage& a, std::string_view b) { return a.text_ == b; }
  friend std::ostream& operator<<(std::ostream& out, const ErrorMessage& message) {
    return out << message.text_;
  }

 private:
  explicit ErrorMessage(std::string text) : text_(std::move(text)) {}
  friend ErrorMessage errorText(KeaText row, std::initializer_list<std::string_view> values);
  friend ErrorMessage unreachedText(UnreachedText row, std::initializer_list<std::string_view> values);

  std::string text_;
};

inline ErrorMessage errorText(KeaText row, std::initializer_list<std::string_view> values) {
  return ErrorMessage(tableText(row.id, values));
}

inline ErrorMessage unreachedText(UnreachedText row, std::initializer_list<std::string_view> values) {
  return ErrorMessage(tableText(row.id, values));
}

}  // namespace kelo
