#include "api/kelo-private/init_controller.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <utility>

#include "api/common/log.h"
#include "api/common/unload.h"
#include "api/device-manager/device_manager.h"

namespace kelo {
namespace {

// The communication library's log: one stream for the library, whatever file it writes to. The
// library may go on writing to the stream an earlier init gave it (it keeps it across finish), so
// the stream is never closed while the library is loaded: a new path, or a file that is gone or was
// replaced meanwhile (its directory removed and made again), is opened and put under the same
// stream by swapping its descriptor. Closed when the library is unloaded.
struct KclLog {
  ~KclLog() {
    if (stream) std::fclose(stream);
  }
  std::mutex mutex;
  FILE* stream = nullptr;  // null until a file was opened
  std::string path;
};

KclLog& kclLog() {
  static KclLog* const log = unload::keep(new KclLog);
  return *log;
}

bool isOpenAt(FILE* stream, const std::string& path) {
  struct stat open {}, named {};
  return ::fstat(::fileno(stream), &open) == 0 && ::stat(path.c_str(), &named) == 0 && open.st_dev == named.st_dev &&
         open.st_ino == named.st_ino;
}

FILE* openLogFile(const std::string& path) {
  KclLog& log = kclLog();
  std::lock_guard<std::mutex> lock(log.mutex);
  if (log.stream && log.path == path && isOpenAt(log.stream, path)) return log.stream;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  // Owner-only also when the file was there before: the library's log names bands and the KEA.
  if (::fchmod(fd, 0600) != 0) {
    ::close(fd);
    KELO_LOG(warning) << "the library's log file cannot be made owner-only: " << path;
    return nullptr;
  }
  if (!log.stream) {
    log.stream = ::fdopen(fd, "a");
    if (!log.stream) {
      ::close(fd);
      return nullptr;
    }
  } else {
    ::flockfile(log.stream);
    std::fflush(log.stream);
    const bool moved = ::dup3(fd, ::fileno(log.stream), O_CLOEXEC) >= 0;
    ::funlockfile(log.stream);
    ::close(fd);
    if (!moved) return nullptr;
  }
  log.path = path;
  return log.stream;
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
  if (const auto database = DeviceManager::instance()) database->setLocalKeyAlgorithm(algorithm);
}

}  // namespace kelo
