// The API layer's log: one logger per load of the library, seven severities, the calling function's
// qualified name in every record. spdlog writes the records (log.cpp); nothing else of the layer sees
// it.
//
// Use the stream macros:
//     KELO_LOG(info) << "added event queue: '" << name << "'";
// The text is only built when the severity passes. An expression in the statement that throws
// propagates to the caller and nothing is written; log lines of the layer use the non-throwing
// forms of the printers (kelo::safeName, Command::describeError) so that they never throw.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <sstream>
#include <string>

namespace kelo::log {

// The severities by number (configure's levels map onto them); a record passes when its severity is
// at most the logger's maximum (none passes nothing).
enum class Severity { none = 0, fatal = 1, error = 2, warning = 3, info = 4, debug = 5, verbose = 6 };

// True when a logger (a file, standard error or an observer) exists.
bool exists();
// True when a logger exists and admits the severity.
bool enabled(Severity severity);
void setMaxSeverity(Severity severity);
Severity maxSeverity();

// Sets up the logger once per load, writing to the file (created with mode 0600, appended to);
// maxFileBytes above 0 makes it a rotating file of that size with `files` older copies. When the
// file cannot be opened or made owner-only the records go to standard error. Returns false, changing
// nothing, when a logger exists already.
bool initFile(const std::string& path, Severity maxSeverity, std::size_t maxFileBytes = 0, std::size_t files = 0);
// Sets up the logger once per load on standard error; false when a logger exists already.
bool initStderr(Severity maxSeverity);

// Every record that passes the severity check is also handed to the observer (empty: none), after
// the file. An observer alone counts as a logger. Tests read log texts through it; it must not log.
using Observer = std::function<void(Severity severity, const std::string& function, const std::string& text)>;
void setObserver(Observer observer);

// The library is being unloaded, all of its threads stopped: closes the log file and frees the
// logger. Nothing is logged afterwards. The last step of the unload hook.
void release();

// Writes one record (no check of the severity: callers test `enabled` first). Never throws. A record
// in the file is at most 16 KiB, its time, level, thread, function name and line feed included: a
// longer text is cut at a character's start and followed by " ... (<kept> of <length> bytes)" (the
// observer gets the whole text).
void write(Severity severity, const char* file, int line, const std::string& function, const std::string& text) noexcept;

// The qualified name of a function from the compiler's pretty form: return type, parameters,
// template arguments and "[with ...]" removed ("bool kelo::Runtime::execute()" gives
// "kelo::Runtime::execute"); a lambda keeps its enclosing function's name followed by "::<lambda>".
std::string functionName(const char* prettyFunction);

// One record being built by KELO_LOG; written when it goes out of scope, unless an exception is
// leaving the statement.
class Record {
 public:
  Record(Severity severity, const char* file, int line, const char* prettyFunction);
  ~Record();
  Record(const Record&) = delete;
  Record& operator=(const Record&) = delete;
  std::ostringstream& stream() { return stream_; }

 private:
  Severity severity_;
  const char* file_;
  int line_;
  const char* prettyFunction_;
  int uncaught_;
  std::ostringstream stream_;
};

}  // namespace kelo::log

#define KELO_LOG_ENABLED(severity) ::kelo::log::enabled(::kelo::log::Severity::severity)

// A one-pass loop rather than if/else: safe inside an unbraced if of the caller.
#define KELO_LOG(severity)                                                                     \
  for (bool keloLogPass_ = KELO_LOG_ENABLED(severity); keloLogPass_; keloLogPass_ = false)     \
  ::kelo::log::Record(::kelo::log::Severity::severity, __FILE__, __LINE__, __PRETTY_FUNCTION__).stream()

namespace kelo::log {

// Runs `body`; what it throws is logged at error ("<what>: <text>") and goes no further. For the
// tops of threads and for code that calls the client. Answers whether the body completed.
template <typename Body>
bool guarded(const char* what, Body&& body) noexcept {
  try {
    body();
    return true;
  } catch (const std::exception& e) {
    try {
      KELO_LOG(error) << what << ": " << e.what();
    } catch (...) {
    }
  } catch (...) {
    try {
      KELO_LOG(error) << what << ": unknown exception";
    } catch (...) {
    }
  }
  return false;
}

}  // namespace kelo::log
