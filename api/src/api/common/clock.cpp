/*
 * Supplies the wall and steady readings, either from the system clocks or from two stored values
 * that tests set and move. One flag selects the source for both, and the state is global to the
 * process.
 */
#include "api/common/clock.h"

#include <atomic>

namespace kelo::clock {
namespace {

std::atomic<bool> g_manual{false};
std::atomic<std::int64_t> g_wall{0};
std::atomic<std::int64_t> g_steady{0};
// stepWall's steps on the real wall clock.
std::atomic<std::int64_t> g_wallStep{0};

template <typename Clock>
std::int64_t msOf(typename Clock::time_point point) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(point.time_since_epoch()).count();
}

}  // namespace

std::int64_t wallMs() {
  return g_manual.load()
             ? g_wall.load()
             : msOf<std::chrono::system_clock>(std::chrono::system_clock::now()) + g_wallStep.load();
}

std::int64_t steadyMs() {
  return g_manual.load() ? g_steady.load()
                         : msOf<std::chrono::steady_clock>(std::chrono::steady_clock::now());
}

// The flag is stored last, so a reader that sees manual mode also sees the new readings.
void setManual(std::int64_t wall, std::int64_t steady) {
  g_wall.store(wall);
  g_steady.store(steady);
  g_manual.store(true);
}

void advance(std::int64_t ms) {
  g_wall.fetch_add(ms);
  g_steady.fetch_add(ms);
}

void stepWall(std::int64_t ms) {
  if (g_manual.load()) {
    g_wall.fetch_add(ms);
  } else {
    // Steps add up: 5000 and then -2000 leave the real wall clock 3000 ms ahead.
    g_wallStep.fetch_add(ms);
  }
}

void setReal() {
  g_manual.store(false);
  g_wallStep.store(0);
}

bool isManual() {
  return g_manual.load();
}

}  // namespace kelo::clock
