/* kapi: the library a KEA loads. Five C functions (any caller) and thirteen functions of namespace
 * kapi (a KEA built in C++ against this header) trade JSON texts with the library:
 *
 *   configure  starts the library: KEA name (6 to 18 bytes), log directory ("kapi.log" and
 *              "kcl.log" go there; NULL or "" is the working directory), the provisions document the
 *              KEA stored from its last "provisions/changed" report ("{}" when it has none), log
 *              level, and the bridge's TCP port and host (0 and NULL: 9089 on 127.0.0.1). Returns
 *              once the library runs, every start attempt failed, or it refused to start. Refused
 *              while the library runs.
 *   put        queues one request (a JSON object with "path", "exchange", "request", ...) in UTF-8;
 *              a text that is not well-formed UTF-8 is not JSON.
 *   get        waits for the next reply or report; try_get does not wait. Once terminate has stopped
 *              the library, both still hand out what was left unread; then the end of the stream,
 *              terminated, comes once, to whichever of the two takes it, and from then on both
 *              answer notRunning.
 *   terminate  shuts the library down; call it before unloading the library or leaving the process.
 *
 * Texts handed out are compact JSON followed by one line feed. get and try_get copy the text and a
 * NUL into the caller's buffer of `size` bytes and set *required to the text's length; when the
 * buffer is too small they copy nothing (the buffer holds ""), set *required to the length plus one
 * and offer the same text again at the next call of the same function. A size of 0 answers
 * bufferTooSmall with *required 1.
 *
 * put may be called from several threads at once; get by one thread at a time, and try_get by one
 * thread at a time. configure and terminate are not called concurrently. No function throws.
 *
 * Outcome numbers of the C functions: kapiConfigure 0 okay, 1 the provisions document is refused, 2
 * missing KEA name, 3 failed to initialise, 4 error; kapiPut, kapiGet and kapiTryGet as
 * kapi::PutOutcome, kapi::GetOutcome and kapi::TryGetOutcome below. The document is refused when the
 * text is NULL, not JSON, or neither an object nor "null", and also when it is well-formed JSON the
 * library cannot carry whole (a record without a valid pid, a damaged record, a pid twice, more than
 * 1,000 provisions); kapi::configure answers invalidProvisionJSON for all of these. */
#ifndef KAPI_H
#define KAPI_H

#include <stddef.h>

#if defined(__GNUC__)
#define KAPI_EXPORT __attribute__((visibility("default")))
#else
#define KAPI_EXPORT
#endif

#ifdef __cplusplus
#include <ostream>

namespace kapi {

enum class LogLevel : int { none, normal, info, debug, verbose };
enum class ConfigOutcome : int { okay, failedToInit, invalidProvisionJSON, missingKEAName, error };
enum class GetOutcome : int { okay, notRunning, bufferTooSmall, terminated, error };
enum class TryGetOutcome : int { okay, nothing, notRunning, bufferTooSmall, terminated, error };
enum class PutOutcome : int { okay, notRunning, unparseableJSON, error };

// The public message paths; each has its literal text ("notifications/get", ...).
enum class Path : int {
  NotificationGet,
  NotificationSet,
  EventOnFoundChangeData,
  EventOnPresenceChangeData,
  EventOnGeneralErrorData,
  EventOnProvisionsChangedData,
  InfoGet,
  RevokeRun,
  RandomRun,
  InitGet,
  Buzz,
  SignSetup,
  SignRun,
  SymmetricKeyRun,
  SymmetricKeyGet,
  TOTPRun,
  TOTPGet,
  CDFRun,
  CDFGet,
  ProvisionManagement,
  ProvisionRunStart,
  ProvisionRunStop,
  ProvisionPattern,
  EventOnLEDPatternChangeData,
  EventOnProvisionedData,
  RoamingAuthSetup,
  RoamingAuthRun,
  EventRANonceData,
  RoamingAuthSig,
  KeyDelete
};

// A level kapi::configure is given outside the enumeration counts as normal; none writes nothing to
// "kapi.log" (the file is still created, empty); "kcl.log" is written at every level.
KAPI_EXPORT ConfigOutcome configure(const char* keaName, const char* logDirectory, const char* provisions,
                                    LogLevel logLevel, int port, const char* host);
KAPI_EXPORT PutOutcome put(const char* json);
// The request's "path" becomes the path's literal; the text must be an object or "null".
KAPI_EXPORT PutOutcome put(Path path, const char* json);
KAPI_EXPORT GetOutcome get(char* buffer, size_t size, size_t* required);
KAPI_EXPORT TryGetOutcome try_get(char* buffer, size_t size, size_t* required);
KAPI_EXPORT void terminate();
// Looks a literal path text up (exact, case-sensitive); false leaves *path unchanged.
KAPI_EXPORT bool translateLiteralPath(const char* literal, Path* path);

// Each prints its type's name and the enumerator ("LogLevel::none", "ConfigOutcome::okay",
// "GetOutcome::terminated", "TryGetOutcome::nothing", "Path::InfoGet"), except PutOutcome, which
// prints as "JsonPutOutcome::okay", "JsonPutOutcome::notRunning", .... A value outside its enumeration
// prints a fixed text: "Unexpected LogLevel", "Unexpected ConfigOutcome", "Unexpected JsonGetOutcome",
// "Unexpected JsonTryGetOutcome", "Unexpected JsonPutOutcome" or "Unexpected Path". They never throw.
KAPI_EXPORT std::ostream& operator<<(std::ostream& os, LogLevel value);
KAPI_EXPORT std::ostream& operator<<(std::ostream& os, ConfigOutcome value);
KAPI_EXPORT std::ostream& operator<<(std::ostream& os, GetOutcome value);
KAPI_EXPORT std::ostream& operator<<(std::ostream& os, TryGetOutcome value);
KAPI_EXPORT std::ostream& operator<<(std::ostream& os, PutOutcome value);
KAPI_EXPORT std::ostream& operator<<(std::ostream& os, Path value);

}  // namespace kapi

extern "C" {
#endif

/* logLevel: 2 info, 3 debug, 4 verbose; any other value normal (the C form cannot switch the log off). */
KAPI_EXPORT int kapiConfigure(const char* keaName, const char* logDirectory, const char* provisions, int logLevel,
                              int port, const char* host);
KAPI_EXPORT int kapiPut(const char* json);
KAPI_EXPORT int kapiGet(char* buffer, size_t size, size_t* required);
KAPI_EXPORT int kapiTryGet(char* buffer, size_t size, size_t* required);
KAPI_EXPORT void kapiTerminate(void);

#ifdef __cplusplus
}
#endif

#endif
