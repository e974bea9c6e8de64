#include "api/kelo-private/init_controller.h"

#include <fcntl.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <utility>

#include "api/common/log.h"
#include "api/device-manager/device_manager.h"

namespace kelo {
namespace {

// The log streams opened for the communication library, by path. Never closed: the library may
// still write to one after a finish, and every later init of the process reuses it instead of
// opening the file once more.
struct LogStreams {
  std::mutex mutex;
  std::map<std::string, FILE*> byPath;
};

LogStreams& logStreams() {
  static LogStreams* const streams = new LogStreams;
  return *streams;
}

FILE* openLogFile(const std::string& path) {
  std::lock_guard<std::mutex> lock(logStreams().mutex);
  const auto known = logStreams().byPath.find(path);
  if (known != logStreams().byPath.end()) return known->second;
  // Owner-only: the library's log names bands and the KEA.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  FILE* stream = ::fdopen(fd, "a");
  if (!stream) {
    ::close(fd);
    return nullptr;
  }
  logStreams().byPath.emplace(path, stream);
  return stream;
}

}  // namespace

InitController::InitController(std::string keaName) : keaName_(std::move(keaName)) {}

void InitController::setLogFile(std::string file) {
  FILE* stream = nullptr;
  if (file == "stderr") {
    stream = stderr;
  } else if (file == "stdout") {
    stream = stdout;
  } else {
    stream = openLogFile(file);
    if (!stream) KELO_LOG(warning) << "cannot open the library's log file: " << file;
  }
  setLogStream(stream);
}

void InitController::setLocalKeyAlgorithm(LocalKeyAlgorithm algorithm) {
  if (auto* database = DeviceManager::instance()) database->setLocalKeyAlgorithm(algorithm);
}

}  // namespace kelo
