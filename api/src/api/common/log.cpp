#include "api/common/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <spdlog/logger.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <string_view>

namespace kelo::log {
namespace {

// The record layout the emulator's file log uses too: time, level, thread, function, text.
constexpr const char* kPattern = "%Y-%m-%d %H:%M:%S.%e %-5l [%t] [%!] %v";

std::atomic<int> g_maxSeverity{static_cast<int>(Severity::debug)};
std::atomic<bool> g_exists{false};
std::mutex g_mutex;  // guards the logger and the observer
// Never destroyed: threads of a library left running at process exit still log after the statics go.
std::shared_ptr<spdlog::logger>& g_logger = *new std::shared_ptr<spdlog::logger>;
Observer& g_observer = *new Observer;
// Held while the observer runs, so that replacing it waits for the calls in flight.
std::mutex g_observerCalls;
std::atomic<bool> g_hasObserver{false};
// Set once the library is being unloaded: nothing is written any more and the logger is gone.
std::atomic<bool> g_released{false};

spdlog::level::level_enum toSpdlog(Severity severity) {
  switch (severity) {
    case Severity::fatal: return spdlog::level::critical;
    case Severity::error: return spdlog::level::err;
    case Severity::warning: return spdlog::level::warn;
    case Severity::info: return spdlog::level::info;
    case Severity::debug: return spdlog::level::debug;
    case Severity::verbose: return spdlog::level::trace;
    case Severity::none: break;
  }
  return spdlog::level::off;
}

// A record, its time, level, thread and function name and its line feed included, is at most this
// long; a longer text is cut (at a character's start) and followed by its full length: no record of
// any one message can fill the disk, whatever part of a KEA's request it quotes.
constexpr std::size_t kMaxRecordBytes = 16 * 1024;
// What kPattern adds to a record besides the function name and the text, at most: the time (23), the
// level (8, "critical"), a thread id of up to 20 digits, blanks, brackets and the line feed.
constexpr std::size_t kRecordFrameBytes = 64;

// The text itself when the record fits (no copy of every record); else its cut form, held in
// `storage`.
std::string_view bounded(const std::string& text, const std::string& function, std::string& storage) {
  const std::size_t frame = kRecordFrameBytes + function.size();
  if (frame + text.size() <= kMaxRecordBytes) return text;
  const std::string ofLength = " of " + std::to_string(text.size()) + " bytes)";
  // " ... (" and the length kept, which has no more digits than the bound.
  const std::size_t suffix = 6 + std::to_string(kMaxRecordBytes).size() + ofLength.size();
  std::size_t cut = frame + suffix < kMaxRecordBytes ? kMaxRecordBytes - frame - suffix : 0;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  storage = text.substr(0, cut) + " ... (" + std::to_string(cut) + ofLength;
  return storage;
}

void refreshExists() {
  g_exists.store(!g_released.load() && (g_logger != nullptr || static_cast<bool>(g_observer)));
}

bool install(std::shared_ptr<spdlog::sinks::sink> sink, Severity maxSeverity) {
  auto logger = std::make_shared<spdlog::logger>("kapi", std::move(sink));
  logger->set_pattern(kPattern);
  logger->set_level(spdlog::level::trace);  // the severity check is ours
  logger->flush_on(spdlog::level::info);
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_released.load() || g_logger) return false;
  g_logger = std::move(logger);
  g_maxSeverity.store(static_cast<int>(maxSeverity));
  refreshExists();
  return true;
}

bool isIdentifierChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Removes template argument lists ("<...>") outside an operator's own symbol.
std::string withoutTemplateArguments(const std::string& name) {
  std::string out;
  int depth = 0;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (depth == 0 && name.compare(i, 8, "operator") == 0 && (i == 0 || !isIdentifierChar(name[i - 1]))) {
      out.append(name, i, std::string::npos);  // the operator symbol ends the name
      break;
    }
    const char c = name[i];
    if (c == '<') {
      ++depth;
    } else if (c == '>' && depth > 0) {
      --depth;
    } else if (depth == 0) {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

bool exists() { return g_exists.load(std::memory_order_relaxed); }

bool enabled(Severity severity) {
  return severity != Severity::none && exists() &&
         static_cast<int>(severity) <= g_maxSeverity.load(std::memory_order_relaxed);
}

void setMaxSeverity(Severity severity) { g_maxSeverity.store(static_cast<int>(severity)); }

Severity maxSeverity() { return static_cast<Severity>(g_maxSeverity.load()); }

bool initFile(const std::string& path, Severity maxSeverity, std::size_t maxFileBytes, std::size_t files) {
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_released.load() || g_logger) return false;
  }
  // Created owner-only before the sink opens it, and made so when it was there before: the log names
  // bands and the KEA. A file that cannot be made owner-only is not written.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  const bool ownerOnly = fd >= 0 && ::fchmod(fd, 0600) == 0;
  if (fd >= 0) ::close(fd);
  if (ownerOnly) {
    try {
      std::shared_ptr<spdlog::sinks::sink> sink;
      if (maxFileBytes > 0)
        sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(path, maxFileBytes, files);
      else
        sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(path);
      return install(std::move(sink), maxSeverity);
    } catch (const std::exception&) {
      // falls back to standard error below
    }
  }
  return initStderr(maxSeverity);
}

bool initStderr(Severity maxSeverity) {
  try {
    return install(std::make_shared<spdlog::sinks::stderr_sink_mt>(), maxSeverity);
  } catch (const std::exception&) {
    return false;
  }
}

void setObserver(Observer observer) {
  std::lock_guard<std::mutex> calls(g_observerCalls);
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_released.load()) return;
  g_observer = std::move(observer);
  g_hasObserver.store(static_cast<bool>(g_observer));
  refreshExists();
}

void write(Severity severity, const char* file, int line, const std::string& function, const std::string& text) noexcept {
  if (g_released.load()) return;
  try {
    std::shared_ptr<spdlog::logger> logger;
    {
      std::lock_guard<std::mutex> lock(g_mutex);
      if (g_released.load()) return;
      logger = g_logger;
    }
    if (logger) {
      std::string cut;
      logger->log(spdlog::source_loc{file, line > 0 ? line : 1, function.c_str()}, toSpdlog(severity), "{}",
                  bounded(text, function, cut));
    }
    if (!g_hasObserver.load()) return;
    std::lock_guard<std::mutex> calls(g_observerCalls);
    Observer observer;
    {
      std::lock_guard<std::mutex> lock(g_mutex);
      if (g_released.load()) return;
      observer = g_observer;
    }
    if (observer) observer(severity, function, text);
  } catch (...) {
    // A log record is never worth an exception in its caller.
  }
}

void release() {
  std::lock_guard<std::mutex> calls(g_observerCalls);
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_released.exchange(true)) return;
  g_exists.store(false);
  g_hasObserver.store(false);
  delete &g_logger;  // closes the file
  delete &g_observer;
}

std::string functionName(const char* prettyFunction) {
  if (!prettyFunction) return "unknown";
  std::string s(prettyFunction);
  const auto with = s.find(" [with ");
  if (with != std::string::npos) s.erase(with);

  // Find the parameter list of the function itself: the first "(" outside template arguments that
  // does not belong to an operator's symbol.
  std::size_t nameLimit = s.size();  // spaces before this bound the return type
  std::size_t open = std::string::npos;
  int angle = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (angle == 0 && s.compare(i, 8, "operator") == 0 && (i == 0 || !isIdentifierChar(s[i - 1])) &&
        (i + 8 >= s.size() || !isIdentifierChar(s[i + 8]))) {
      nameLimit = i;
      std::size_t j = i + 8;
      if (s.compare(j, 2, "()") == 0) j += 2;
      while (j < s.size() && s[j] != '(') ++j;
      open = j;
      break;
    }
    const char c = s[i];
    if (c == '<') ++angle;
    else if (c == '>' && angle > 0) --angle;
    else if (c == '(' && angle == 0) {
      open = i;
      nameLimit = i;
      break;
    }
  }
  if (open == std::string::npos) open = s.size();

  // The name starts after the last blank outside template arguments before it.
  std::size_t start = 0;
  angle = 0;
  for (std::size_t i = 0; i < nameLimit; ++i) {
    const char c = s[i];
    if (c == '<') ++angle;
    else if (c == '>' && angle > 0) --angle;
    else if (c == ' ' && angle == 0) start = i + 1;
  }
  std::string name = withoutTemplateArguments(s.substr(start, open - start));
  if (s.find("::<lambda", open) != std::string::npos) name += "::<lambda>";
  return name.empty() ? "unknown" : name;
}

Record::Record(Severity severity, const char* file, int line, const char* prettyFunction)
    : severity_(severity), file_(file), line_(line), prettyFunction_(prettyFunction),
      uncaught_(std::uncaught_exceptions()) {}

Record::~Record() {
  if (std::uncaught_exceptions() > uncaught_) return;  // the statement threw: write nothing
  try {
    write(severity_, file_, line_, functionName(prettyFunction_), stream_.str());
  } catch (...) {
  }
}

}  // namespace kelo::log
