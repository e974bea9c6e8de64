// Configure: the JSON layer's start-up. It reads the provisions document the KEA kept, sets up the
// library's log, starts the queue handler and the fifteen dispatchers, hands the device database a
// load and a save callback for the provisions document (every save reaches the KEA as a
// "provisions/changed" report) and runs the facade's init. It runs on the KEA's thread and returns
// once init has succeeded or given up; the threads keep running either way, until terminate.
#pragma once

#include <json/value.h>

#include <ostream>
#include <string>

namespace kelo {

enum class LogLevel : int { none, normal, info, debug, verbose };
enum class ConfigOutcome : int { okay, invalidProvisionJSON, missingKEAName, failedToInit };

// "LogLevel::none", "ConfigOutcome::okay", ...; a value outside the enumeration logs "runtime
// error" (fatal) and throws std::runtime_error "Unexpected LogLevel" ("Unexpected ConfigOutcome").
std::ostream& operator<<(std::ostream& os, LogLevel value);
std::ostream& operator<<(std::ostream& os, ConfigOutcome value);

struct Options {
  bool networked = false;  // the communication library is its networked flavour
  int logLevel = 3;        // log severity: 0 none, 3 warning, 4 info, 5 debug, 6 verbose
  std::string logDirectory;
  std::string keaName;
  std::string logFileName;  // the kapi log this configure set up; empty when one existed already
  int bandforgePort = 0;    // networked only
  std::string bandforgeHost;
};

// keaName: required (null: missingKEAName). provisions: the document the KEA stored, an object or
// "null" (null text, unparseable or another root: invalidProvisionJSON; a document the library
// cannot carry whole, api/device-manager/provisions_document.h, likewise, its reason logged once
// the log is set up). logDirectory: null or "" is ".". host: null is 127.0.0.1. Refused with
// failedToInit, changing nothing, while the library runs. Nothing starts before the arguments are
// accepted. When the system refuses any thread while configure runs, everything configure started
// is stopped and joined and std::system_error is thrown (the exports answer error): the library is
// not running, and a later configure starts afresh.
ConfigOutcome jsonKapiConfigure(const char* keaName, const char* provisions, const char* logDirectory,
                                LogLevel logLevel, int port, const char* host);

// The log, set up once per load of the library: later calls only log what it is.
void configureLogging(const std::string& fileName, Options& options);
void logConfiguration(const Options& options);
// Dispatchers, persistence and init; true when init succeeded. False at once when a dispatcher's
// thread is refused (those started keep running: the caller stops them).
bool startAPI(Json::Value provisions, Options& options);

// The path of the communication library's log: the directory, "/" unless it ends with one, "kcl.log".
std::string kclLogPath(const std::string& logDirectory);

// The provisions document as the KEA gave it or as the device database last saved it.
Json::Value cachedProvisions();

// Waits for the dispatcher threads after their stop flag was set, and forgets them.
void joinDispatchers();

}  // namespace kelo
