// The API layer's clocks: wall-clock milliseconds (system clock since its epoch; when a band was
// last heard from) and steady-clock milliseconds (authentication windows, work and operation
// deadlines). Every reading of the layer goes through here, so that tests can hold both clocks
// still and move them by hand instead of sleeping through the layer's windows.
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
// Back to the real clocks.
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

// Looks at `done()` every `step` (every millisecond on the manual clock) until it answers true or
// the steady clock reaches `deadlineMs`; answers `done()`. For waits with nothing to be woken by.
template <typename Predicate>
bool pollUntil(std::int64_t deadlineMs, std::chrono::milliseconds step, Predicate done) {
  while (!done()) {
    const std::int64_t left = deadlineMs - steadyMs();
    if (left <= 0) return done();
    std::this_thread::sleep_for(isManual() ? std::chrono::milliseconds(1)
                                           : std::min(step, std::chrono::milliseconds(left)));
  }
  return true;
}

}  // namespace kelo::clock
