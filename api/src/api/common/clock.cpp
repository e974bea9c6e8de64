#include "api/common/clock.h"

#include <atomic>

namespace kelo::clock {
namespace {

std::atomic<bool> g_manual{false};
std::atomic<std::int64_t> g_wall{0};
std::atomic<std::int64_t> g_steady{0};

template <typename Clock>
std::int64_t realMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
}

}  // namespace

std::int64_t wallMs() {
  return g_manual.load() ? g_wall.load() : realMs<std::chrono::system_clock>();
}

std::int64_t steadyMs() {
  return g_manual.load() ? g_steady.load() : realMs<std::chrono::steady_clock>();
}

void setManual(std::int64_t wall, std::int64_t steady) {
  g_wall.store(wall);
  g_steady.store(steady);
  g_manual.store(true);
}

void advance(std::int64_t ms) {
  g_wall.fetch_add(ms);
  g_steady.fetch_add(ms);
}

void setReal() {
  g_manual.store(false);
}

bool isManual() {
  return g_manual.load();
}

}  // namespace kelo::clock
