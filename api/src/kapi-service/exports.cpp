// The exported functions: thin guards around the JSON layer that translate arguments and outcome
// numbers and turn every exception into an error outcome. Also the library's unload hook.
#include <atomic>
#include <cstdlib>
#include <exception>

#include "api/common/log.h"
#include "kapi-service/enum_text.h"
#include "kapi-service/json/queues.h"
#include "kapi-service/json/start.h"
#include "kapi-service/json/stop.h"
#include "kapi-service/kapi.h"
#include "kapi-service/paths.h"

namespace kapi {
namespace {

constexpr std::array<const char*, 5> kConfigOutcomeNames = {"okay", "failedToInit", "invalidProvisionJSON",
                                                            "missingKEAName", "error"};

kelo::LogLevel toJsonLogLevel(LogLevel level) {
  const int v = static_cast<int>(level);
  return v >= 0 && v <= static_cast<int>(LogLevel::verbose) ? static_cast<kelo::LogLevel>(v) : kelo::LogLevel::normal;
}

ConfigOutcome fromJsonConfigOutcome(kelo::ConfigOutcome outcome) {
  switch (outcome) {
    case kelo::ConfigOutcome::okay: return ConfigOutcome::okay;
    case kelo::ConfigOutcome::invalidProvisionJSON: return ConfigOutcome::invalidProvisionJSON;
    case kelo::ConfigOutcome::missingKEAName: return ConfigOutcome::missingKEAName;
    case kelo::ConfigOutcome::failedToInit: return ConfigOutcome::failedToInit;
  }
  return ConfigOutcome::error;
}

PutOutcome fromJsonPutOutcome(kelo::JsonPutOutcome outcome) { return static_cast<PutOutcome>(outcome); }

void logException() {
  try {
    KELO_LOG(debug) << "exception";
  } catch (...) {
  }
}

template <typename Print>
std::ostream& printSafely(std::ostream& os, Print print) {
  try {
    return print();
  } catch (...) {
    return os;
  }
}

// The guard of get and try-get around the JSON layer's operation, whose outcomes keep their numbers.
template <typename Outcome, typename Take>
Outcome takeText(char* buffer, size_t size, size_t* required, Take take) {
  try {
    if (size == 0) {
      KELO_LOG(debug) << "zero length buffer provided";
      if (required) *required = 1;
      return Outcome::bufferTooSmall;
    }
    if (!buffer) {
      KELO_LOG(error) << "no buffer provided";
      if (required) *required = 0;
      return Outcome::error;
    }
    buffer[0] = '\0';
    return static_cast<Outcome>(take(buffer, size, required));
  } catch (...) {
    logException();
    return Outcome::error;
  }
}

}  // namespace

ConfigOutcome configure(const char* keaName, const char* logDirectory, const char* provisions, LogLevel logLevel,
                        int port, const char* host) {
  try {
    return fromJsonConfigOutcome(
        kelo::jsonKapiConfigure(keaName, provisions, logDirectory, toJsonLogLevel(logLevel), port, host));
  } catch (...) {
    logException();
    return ConfigOutcome::error;
  }
}

PutOutcome put(const char* json) {
  try {
    return fromJsonPutOutcome(kelo::jsonKapiPut(json));
  } catch (...) {
    logException();
    return PutOutcome::error;
  }
}

PutOutcome put(Path path, const char* json) {
  try {
    const char* literal = translatePath(path);
    if (!literal) return PutOutcome::error;
    KELO_LOG(debug) << "path: " << path << ", pathcc: " << literal;
    return fromJsonPutOutcome(kelo::jsonKapiPut(literal, json));
  } catch (...) {
    logException();
    return PutOutcome::error;
  }
}

GetOutcome get(char* buffer, size_t size, size_t* required) {
  return takeText<GetOutcome>(buffer, size, required, kelo::jsonKapiGet);
}

TryGetOutcome try_get(char* buffer, size_t size, size_t* required) {
  return takeText<TryGetOutcome>(buffer, size, required, kelo::jsonKapiTryGet);
}

void terminate() {
  try {
    kelo::jsonKapiTerminate();
  } catch (...) {
    try {
      KELO_LOG(debug) << "exception in terminate";
    } catch (...) {
    }
  }
}

std::ostream& operator<<(std::ostream& os, LogLevel value) {
  return printSafely(os, [&]() -> std::ostream& {
    return kelo::printEnumOrText(os, "LogLevel", "LogLevel", kelo::logLevelNames, static_cast<int>(value));
  });
}

std::ostream& operator<<(std::ostream& os, ConfigOutcome value) {
  return printSafely(os, [&]() -> std::ostream& {
    return kelo::printEnumOrText(os, "ConfigOutcome", "ConfigOutcome", kConfigOutcomeNames, static_cast<int>(value));
  });
}

std::ostream& operator<<(std::ostream& os, GetOutcome value) {
  return printSafely(os, [&]() -> std::ostream& {
    return kelo::printEnumOrText(os, "GetOutcome", "JsonGetOutcome", kelo::getOutcomeNames, static_cast<int>(value));
  });
}

std::ostream& operator<<(std::ostream& os, TryGetOutcome value) {
  return printSafely(os, [&]() -> std::ostream& {
    return kelo::printEnumOrText(os, "TryGetOutcome", "JsonTryGetOutcome", kelo::tryGetOutcomeNames,
                                 static_cast<int>(value));
  });
}

std::ostream& operator<<(std::ostream& os, PutOutcome value) {
  return printSafely(os, [&]() -> std::ostream& {
    return kelo::printEnumOrText(os, "JsonPutOutcome", "JsonPutOutcome", kelo::putOutcomeNames,
                                 static_cast<int>(value));
  });
}

std::ostream& operator<<(std::ostream& os, Path value) {
  return printSafely(os, [&]() -> std::ostream& {
    const char* name = pathName(value);
    if (!name) {
      KELO_LOG(fatal) << "runtime error";
      return os << "Unexpected Path";
    }
    return os << "Path::" << name;
  });
}

}  // namespace kapi

// ---- C functions ----

extern "C" {

int kapiConfigure(const char* keaName, const char* logDirectory, const char* provisions, int logLevel, int port,
                  const char* host) {
  // 0 and 1 (and anything else) are normal: the C form cannot switch the log off.
  kapi::LogLevel level = kapi::LogLevel::normal;
  if (logLevel == 2) level = kapi::LogLevel::info;
  if (logLevel == 3) level = kapi::LogLevel::debug;
  if (logLevel == 4) level = kapi::LogLevel::verbose;
  switch (kapi::configure(keaName, logDirectory, provisions, level, port, host)) {
    case kapi::ConfigOutcome::okay: return 0;
    case kapi::ConfigOutcome::invalidProvisionJSON: return 1;
    case kapi::ConfigOutcome::missingKEAName: return 2;
    case kapi::ConfigOutcome::failedToInit: return 3;
    case kapi::ConfigOutcome::error: break;
  }
  return 4;
}

int kapiPut(const char* json) { return static_cast<int>(kapi::put(json)); }

int kapiGet(char* buffer, size_t size, size_t* required) { return static_cast<int>(kapi::get(buffer, size, required)); }

int kapiTryGet(char* buffer, size_t size, size_t* required) {
  return static_cast<int>(kapi::try_get(buffer, size, required));
}

void kapiTerminate(void) { kapi::terminate(); }

}  // extern "C"

// ---- unload ----
//
// Unloaded while the process lives on (dlclose): the library shuts down as terminate does, so that
// none of its threads runs on in code about to be unmapped, then frees what it kept for the process
// and closes its log files, unless one of its threads outlived terminate's wait (json/stop.h). At
// process exit: nothing (threads may be running; a KEA is expected to call terminate before it
// leaves).
//
// One destructor runs in both cases; an exit handler registered at load tells them apart. glibc
// runs a library's exit handlers at process exit before the libraries' destructors, but at dlclose
// after that library's destructor.
namespace {

std::atomic<bool> g_processExiting{false};

void markProcessExit() { g_processExiting.store(true); }

__attribute__((constructor)) void onLibraryLoad() { std::atexit(markProcessExit); }

__attribute__((destructor)) void onLibraryUnload() {
  if (g_processExiting.load()) return;
  // A KEA that loads and unloads the library again and again gets back what each load took: the
  // state kept for the process, the log files and their descriptors.
  kelo::jsonKapiUnload();
}

}  // namespace
