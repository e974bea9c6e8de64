/*
 * Sends log records to one shared spdlog file logger and one optional observer. A record first
 * passes the level check, which reads an atomic and takes no lock; write() then copies both
 * targets under the mutex and calls them after releasing it. The two are independent: before
 * init_file_log() has succeeded, records still reach the observer.
 */
#include "emu_log.h"

#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <memory>
#include <mutex>

namespace emu_log {
namespace {

constexpr const char* kLoggerName = "bandforge";
constexpr const char* kFileName = "bandforge_plog.log";
constexpr std::size_t kMaxFileBytes = 1000000;
constexpr std::size_t kRotatedFiles = 0;  // the one file is truncated when full

std::atomic<int> g_level{static_cast<int>(Level::warning)};
std::mutex g_mutex;  // guards the logger pointer and the observer
std::shared_ptr<spdlog::logger> g_logger;
Observer g_observer;

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::debug: return spdlog::level::debug;
    case Level::info: return spdlog::level::info;
    case Level::warning: return spdlog::level::warn;
    case Level::error: return spdlog::level::err;
    case Level::off: break;
  }
  return spdlog::level::off;
}

}  // namespace

void init_file_log() {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_logger) return;
  try {
    auto sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(kFileName, kMaxFileBytes, kRotatedFiles);
    auto logger = std::make_shared<spdlog::logger>(kLoggerName, sink);
    logger->set_pattern("%Y-%m-%d %H:%M:%S.%e %-5l [%t] [%!] %v");
    logger->set_level(spdlog::level::trace);  // the level check is ours
    // Records below warning may stay in the buffer for a while; a warning or error forces them
    // out.
    logger->flush_on(spdlog::level::warn);
    // Published only once fully configured, so write() cannot pick up a half-set logger.
    g_logger = std::move(logger);
  } catch (const spdlog::spdlog_ex&) {
    // No writable working directory: the emulator runs on without a file log.
  }
}

bool enabled(Level level) {
  // Levels compare as numbers: at threshold warning (2), info (1) fails and error (3) passes.
  // Threshold off (4) lets nothing through.
  return level != Level::off && static_cast<int>(level) >= g_level.load(std::memory_order_relaxed);
}

void set_level(Level level) { g_level.store(static_cast<int>(level), std::memory_order_relaxed); }

void write(Level level, const char* file, int line, const char* function, const std::string& text) {
  // Repeats the macros' check for code that calls write() directly.
  if (!enabled(level)) return;
  std::shared_ptr<spdlog::logger> logger;
  Observer observer;
  {
    // Copies keep both targets alive if another thread replaces the observer meanwhile, and a slow
    // observer does not hold up other writers.
    std::lock_guard<std::mutex> lock(g_mutex);
    logger = g_logger;
    observer = g_observer;
  }
  if (logger) logger->log(spdlog::source_loc{file, line > 0 ? line : 1, function}, to_spdlog(level), "{}", text);
  if (observer) observer(level, function ? function : "", text);
}

void set_observer(Observer observer) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_observer = std::move(observer);
}

}  // namespace emu_log
