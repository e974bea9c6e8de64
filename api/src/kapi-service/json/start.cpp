#include "kapi-service/json/start.h"

#include <cstdint>
#include <cstring>
#include <exception>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "api/common/log.h"
#include "api/common/unload.h"
#include "api/device-manager/device_manager.h"
#include "api/device-manager/provisions_document.h"
#include "api/kelo-private/init_api.h"
#include "api/kelo.h"
#include "api/runtime/library_threads.h"
#include "kapi-service/dispatcher/dispatcher.h"
#include "kapi-service/enum_text.h"
#include "kapi-service/json/log_text.h"
#include "kapi-service/json/queues.h"
#include "kapi-service/json/stop.h"
#include "kapi-service/paths.h"
#include "kcl.h"

namespace kelo {
namespace {

constexpr int kDispatcherCount = 15;
// How long configure waits for dispatcher 0 to install the notification handlers before it goes on
// with persistence and init, whose failures are reported through them.
constexpr std::int64_t kHandlerSetupWaitMs = 2000;

constexpr std::array<const char*, 4> kConfigOutcomeNames = {"okay", "invalidProvisionJSON", "missingKEAName",
                                                            "failedToInit"};

struct StartState {
  std::mutex provisionsMutex;
  Json::Value cachedProvisions;
  std::mutex threadsMutex;
  std::vector<std::thread*> dispatcherThreads;
};

StartState& state() {
  // Freed only at unload: threads may use it at process exit.
  static StartState* const instance = unload::keep(new StartState);
  return *instance;
}

log::Severity severityOf(LogLevel level) {
  switch (level) {
    case LogLevel::none: return log::Severity::none;
    case LogLevel::normal: return log::Severity::warning;
    case LogLevel::info: return log::Severity::info;
    case LogLevel::debug: return log::Severity::debug;
    case LogLevel::verbose: return log::Severity::verbose;
  }
  return log::Severity::warning;
}

const char* severityName(log::Severity severity) {
  switch (severity) {
    case log::Severity::fatal: return "plog::fatal";
    case log::Severity::error: return "plog::error";
    case log::Severity::warning: return "plog::warning";
    case log::Severity::info: return "plog::info";
    case log::Severity::debug: return "plog::debug";
    case log::Severity::verbose: return "plog::verbose";
    case log::Severity::none: break;
  }
  return "plog::none";
}

void runDispatcher(int index) {
  try {
    Dispatcher dispatcher(index);
    dispatcher.run();
  } catch (const std::exception& e) {
    KELO_LOG(error) << "dispatcher " << index << ": " << e.what();
  } catch (...) {
    KELO_LOG(error) << "dispatcher " << index << ": unknown exception";
  }
}

void loadProvisions(Json::Value& document) {
  KELO_LOG(debug) << "JSON-KAPI LOAD";
  std::lock_guard<std::mutex> lock(state().provisionsMutex);
  document = state().cachedProvisions;
}

void saveProvisions(Json::Value document) {
  KELO_LOG(debug) << "JSON-KAPI SAVE";
  {
    std::lock_guard<std::mutex> lock(state().provisionsMutex);
    state().cachedProvisions = document;
  }
  Json::Value report(Json::objectValue);
  report["exchange"] = provisionsExchange;
  report["completed"] = false;
  report["successful"] = true;
  report["path"] = literal(kapi::Path::EventOnProvisionsChangedData);
  report["response"]["provisions"] = std::move(document);
  auto* message = new Message;
  message->json = std::move(report);
  responseQueue().enqueue(message);
}

// Configure is over for the device database, however startAPI ended (a throw too): an update taken
// meanwhile waits for configure's document, which may never come.
class ConfigureReturned {
 public:
  ConfigureReturned() = default;
  ConfigureReturned(const ConfigureReturned&) = delete;
  ConfigureReturned& operator=(const ConfigureReturned&) = delete;
  ~ConfigureReturned() {
    log::guarded("configure returned", [] {
      if (const auto database = DeviceManager::instance()) database->configureReturned();
    });
  }
};

// What an earlier session left behind never acts on this one: its unhandled requests, replies and
// reports queued after its queue handler stopped, and the end of its stream. What the KEA has not
// read stays, in order: a text get or try-get held for a larger buffer is still offered first to
// the same function.
void dropStaleState() {
  dropMessages(requestQueue(), "dropping a request of the last session");
  dropMessages(responseQueue(), "dropping a reply of the last session");
  carryOverUnreadOutput();
}

}  // namespace

std::ostream& operator<<(std::ostream& os, LogLevel value) {
  return printEnumOrThrow(os, "LogLevel", "LogLevel", logLevelNames, static_cast<int>(value));
}

std::ostream& operator<<(std::ostream& os, ConfigOutcome value) {
  return printEnumOrThrow(os, "ConfigOutcome", "ConfigOutcome", kConfigOutcomeNames, static_cast<int>(value));
}

std::string kclLogPath(const std::string& logDirectory) {
  std::string path = logDirectory.empty() ? "." : logDirectory;
  if (path.back() != '/') path += '/';
  return path + "kcl.log";
}

Json::Value cachedProvisions() {
  std::lock_guard<std::mutex> lock(state().provisionsMutex);
  return state().cachedProvisions;
}

void configureLogging(const std::string& fileName, Options& options) {
  const auto severity = static_cast<log::Severity>(options.logLevel);
  // "%s/%s": a separator even after a directory that ends with one; the path is never cut.
  const std::string path = options.logDirectory + "/" + fileName;
  if (!log::initFile(path, severity)) {
    KELO_LOG(info) << "logging is already enabled as: " << severityName(log::maxSeverity());
    return;
  }
  options.logFileName = path;
  KELO_LOG(info) << "logging is set to " << options.logLevel;
}

void logConfiguration(const Options& options) {
  KELO_LOG(info) << "options.keaName       : " << options.keaName;
  KELO_LOG(info) << "options.logDirectory  : " << options.logDirectory;
  KELO_LOG(info) << "options.networked     : " << (options.networked ? "true" : "false");
  KELO_LOG(info) << "options.logFileName   : " << options.logFileName;
  if (options.networked) {
    KELO_LOG(info) << "options.bandforgeHost : " << options.bandforgeHost;
    KELO_LOG(info) << "options.bandforgePort : " << options.bandforgePort;
  }
}

bool startAPI(Json::Value provisions, Options& options) {
  Dispatcher::resetNotifications();
  {
    std::lock_guard<std::mutex> lock(state().threadsMutex);
    auto& threads = state().dispatcherThreads;
    threads.reserve(threads.size() + kDispatcherCount);
    for (int i = 0; i < kDispatcherCount; ++i) {
      try {
        threads.push_back(new std::thread(runDispatcher, i));
      } catch (const std::exception& e) {
        // Those started are stopped by the caller, which learns of the refusal from its count.
        threadRefused("dispatcher " + std::to_string(i), e.what());
        return false;
      }
    }
  }
  // Reports raised by persistence and init (general errors) reach the KEA only through the handlers.
  if (!Dispatcher::waitForNotificationHandlers(kHandlerSetupWaitMs))
    KELO_LOG(warning) << "notification handlers not installed yet";
  {
    std::lock_guard<std::mutex> lock(state().provisionsMutex);
    state().cachedProvisions = std::move(provisions);
  }
  PersistenceConfig config;
  config.strategy = Persistence::manual;
  config.keaName = options.keaName;
  config.save = saveProvisions;
  config.load = loadProvisions;
  if (!Kelo::instance().configurePersistence(std::move(config))) {
    KELO_LOG(fatal) << "Failed to configure persistence";
    return false;
  }
  KELO_LOG(debug) << "keaName: " << options.keaName;
  const Options settings = options;
  const bool initialised = Kelo::instance().init(options.keaName, [settings](std::shared_ptr<InitAPI> init) {
    if (!init) return;
    init->setLogFile(kclLogPath(settings.logDirectory));
    if (settings.networked) {
      init->setHost(settings.bandforgeHost);
      init->setPort(settings.bandforgePort);
    }
  });
  if (!initialised) KELO_LOG(info) << "KAPI failed to initialise";
  return initialised;
}

void joinDispatchers() {
  std::lock_guard<std::mutex> lock(state().threadsMutex);
  for (std::thread* thread : state().dispatcherThreads) {
    if (thread->joinable()) thread->join();
    delete thread;
  }
  state().dispatcherThreads.clear();
}

ConfigOutcome jsonKapiConfigure(const char* keaName, const char* provisions, const char* logDirectory,
                                LogLevel logLevel, int port, const char* host) {
  if (queueHandlerRunning().load()) {
    KELO_LOG(warning) << "configure refused: KAPI is running already (terminate it first)";
    return ConfigOutcome::failedToInit;
  }
  Options options;
  options.logDirectory = logDirectory && *logDirectory ? logDirectory : ".";
  options.logLevel = static_cast<int>(severityOf(logLevel));
  Json::Value document;
  std::string refusal;
  // The document is the object a "provisions/changed" report carried; null too, as no document.
  if (!parseText(provisions, document, refusal) || !(document.isObject() || document.isNull())) {
    if (refusal.empty()) refusal = "not an object";
    // The reason goes to the log this configure would have set up: a first configure has none yet.
    configureLogging("kapi.log", options);
    KELO_LOG(fatal) << "failed to parse provision information: " << refusal;
    return ConfigOutcome::invalidProvisionJSON;
  }
  if (!keaName) {
    KELO_LOG(fatal) << "missing KEA name";
    return ConfigOutcome::missingKEAName;
  }
  const DetailedInfo info = Kelo::detailedInfo(false);

  options.keaName = keaName;
  options.networked = info.net;
  const std::string hostText = host ? host : defaultHost;
  if (options.networked) {
    options.bandforgeHost = hostText;
    options.bandforgePort = port;
  }

  configureLogging("kapi.log", options);
  // The provisions document holds provision keys: only its size is logged.
  KELO_LOG(info) << "Configure KAPI:: keaName     : '" << options.keaName << "'";
  KELO_LOG(info) << "                 provisions  : " << std::strlen(provisions) << " bytes";
  KELO_LOG(info) << "                 logDirectory: '" << options.logDirectory << "'";
  KELO_LOG(info) << "                 host        : '" << hostText << "'";
  KELO_LOG(info) << "                 logLevel    : " << logLevel;
  KELO_LOG(info) << "                 port        : " << port;
  logConfiguration(options);

  // A document the library cannot carry whole is refused before anything starts: the library
  // would otherwise hand the KEA a document without what it could not read.
  {
    std::vector<ProvisionRecord> records;
    std::string refusal;
    if (!readProvisionsDocument(document, records, refusal)) {
      KELO_LOG(error) << "provisions document refused, nothing started: " << refusal;
      return ConfigOutcome::invalidProvisionJSON;
    }
  }

  dropStaleState();
  Dispatcher::terminate(false);
  // A thread that the system refuses from here on, one of configure's own or one of those it
  // starts through the facade, fails the configure: what it started is stopped again and the
  // library is left as before it, not running. (A band seen meanwhile asks for its threads on
  // another thread, and tries again at a later sighting.)
  const std::uint64_t refusals = threadRefusalsHere();
  bool started = startQueueHandler();
  // Put takes requests only once a queue handler runs: one taken before would never be answered.
  if (started) {
    openRequests();
    // Before the refusal check below: its terminate makes the next session's database.
    const ConfigureReturned returned;
    started = startAPI(std::move(document), options);
  }
  if (threadRefusalsHere() != refusals) {
    KELO_LOG(error) << "configure failed: the system refused a thread the library needs; stopping everything "
                       "configure started";
    jsonKapiTerminateImpl();
    KELO_LOG(info) << "KAPI configured: no (a thread was refused)";
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                            "a thread the library needs could not be started");
  }
  // The communication library takes verbose tags only once it runs.
  if (started && logLevel == LogLevel::verbose) {
    KELO_LOG(info) << "kclVerbose() -- kcl call";
    kclVerbose("*", 1);
  }
  KELO_LOG(info) << "KAPI configured: " << (started ? "yes" : "no");
  return started ? ConfigOutcome::okay : ConfigOutcome::failedToInit;
}

}  // namespace kelo
