// kelo::PrivateKelo::configurePersistence: where the device database loads and saves the provisions
// document, checked once per database.
#include <string>

#include "api/common/log.h"
#include "api/device-manager/device_manager.h"
#include "api/kelo-private/private_kelo.h"

namespace kelo {
namespace {

bool acceptableKeaName(const std::string& name) {
  return name.size() >= PrivateKelo::kMinKeaNameLength && name.size() <= PrivateKelo::kMaxKeaNameLength;
}

// The log file when persistence is configured before any logger exists. A name of unusual length
// is part of the file name, with its path separators replaced: it never chooses the directory.
std::string fallbackLogName(std::string keaName) {
  if (acceptableKeaName(keaName)) return "./kapi-log.txt";
  for (char& c : keaName)
    if (c == '/' || c == '\\') c = '_';
  return "./" + keaName + "-kapi-log.txt";
}

}  // namespace

bool PrivateKelo::configurePersistence(PersistenceConfig config) {
  const auto database = DeviceManager::instance();
  KELO_LOG(debug) << "this: " << static_cast<const void*>(this);
  if (isInitialised()) {
    KELO_LOG(error) << "already initialized; cannot re-configure persistence";
    return false;
  }
  constexpr log::Severity kFallbackSeverity = log::Severity::debug;
  if (log::initFile(fallbackLogName(config.keaName), kFallbackSeverity))
    KELO_LOG(info) << "logging is set to " << static_cast<int>(kFallbackSeverity);
  if (!database) {
    KELO_LOG(error) << "no device database: the library is shutting down";
    return false;
  }
  if (database->isConfigured()) {
    KELO_LOG(warning) << "persistence already configured; cannot reconfigure";
    return false;
  }
  if (!acceptableKeaName(config.keaName)) {
    signal(GeneralError::invalidKEAName);
    return false;
  }
  KELO_LOG(debug) << "persistence strategy: " << safeName(config.strategy);
  if (config.strategy == Persistence::none) {
    config.save = [](Json::Value) {};
    config.load = [](Json::Value& document) { document = Json::Value(); };
  } else if (!config.save || !config.load) {
    KELO_LOG(fatal) << "both save and load functions must be defined";
    return false;
  }
  return database->configureDeviceManager(config.keaName, std::move(config.save), std::move(config.load));
}

}  // namespace kelo
