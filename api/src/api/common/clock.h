// The API layer's clocks: wall-clock milliseconds (system clock since its epoch: a time of day, for
// what is stored or shown as one) and steady-clock milliseconds (every age and window: when a band
// was last heard from and authenticated, presence, proximity, re-validation, work and operation
// deadlines, bounded waits). A step of the wall clock (a user setting the time, NTP) therefore moves
// no age. Every reading of the layer goes through here, so that tests can hold both clocks still
// and move them by hand instead of sleeping through the layer's windows.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace kelo::clock {

std::int64_t wallMs();
std::int64_t steadyMs();

// Test seam: both clocks stand at the given readings until advanced or released.
void setManual(std::int64_t wallMs, std::int64_t steadyMs);
// Moves both manual clocks forward (no effect on the real clocks).
void advance(std::int64_t ms);
// Test seam: steps the wall clock alone by `ms`, forward or back, as a user setting the time does:
// the manual wall reading, or the real one from now on. The steady clock does not move.
void stepWall(std::int64_t ms);
// Back to the real clocks (a wall step made with stepWall undone).
void setReal();
bool isManual();

// Waits on `cv` (with `lock` held) until `done()` answers true or the steady clock reaches
// `deadlineMs`; answers `done()`. On the manual clock the wait re-reads the clock every
// millisecond, so a test that advances it past the deadline ends the wait.
template <typename Predicate>
bool waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, std::int64_t deadlineMs,
               Predicate done) {
  while (!done()) {
    if (steadyMs() >= deadlineMs) return done();
    if (isManual()) {
      cv.wait_for(lock, std::chrono::milliseconds(1));
    } else {
      cv.wait_until(lock, std::chrono::steady_clock::time_point(std::chrono::milliseconds(deadlineMs)));
    }
  }
  return true;
}

// Asks `ready()` every `step` (less near the deadline; every millisecond on the manual clock),
// sleeping between asks, until it answers true or the steady clock reaches `deadlineMs`; answers
// whether it did. It asks at least once, also when the deadline has passed. The deadline is a
// reading, not a count of steps: slow asks do not stretch it, and on the manual clock it passes only
// when a test advances the clock. For waits with nothing to be woken by.
template <typename Ready>
bool pollUntil(std::int64_t deadlineMs, std::chrono::milliseconds step, Ready&& ready) {
  for (;;) {
    if (ready()) return true;
    const std::int64_t left = deadlineMs - steadyMs();
    if (left <= 0) return false;
    std::this_thread::sleep_for(isManual() ? std::chrono::milliseconds(1)
                                           : std::min(step, std::chrono::milliseconds(left)));
  }
}

}  // namespace kelo::clock
