// A bounded wait that logs how it ended: done (what it waited for came) or run out (its bound passed
// first, and the caller went on without it). Every bounded wait of terminate goes through here (the
// communication library's finish logs its own alike in kcl.log), so that the log, and a test reading
// it, tells the two apart without timing anything:
//   info   "wait for <what>: done after <n> ms (at most <bound> ms)"
//   error  "wait for <what>: ran out after <n> ms (at most <bound> ms)"
#pragma once

#include <chrono>
#include <string_view>

#include "api/common/clock.h"
#include "api/common/log.h"

namespace kelo {

// Runs `wait`, which answers whether what it waits for came within `bound`; logs how it ended and
// answers the same.
template <typename Wait>
bool boundedWait(std::string_view what, std::chrono::milliseconds bound, Wait&& wait) {
  const std::int64_t start = clock::steadyMs();
  const bool done = wait();
  const std::int64_t took = clock::steadyMs() - start;
  if (done) {
    KELO_LOG(info) << "wait for " << what << ": done after " << took << " ms (at most " << bound.count()
                   << " ms)";
  } else {
    KELO_LOG(error) << "wait for " << what << ": ran out after " << took << " ms (at most " << bound.count()
                    << " ms)";
  }
  return done;
}

// A boundedWait that looks at `ready` every `step`, sleeping between looks, until it answers true or
// `bound` has passed on the steady clock. The bound is a deadline, not a count of steps: slow looks
// (a busy library, a loaded machine) do not stretch it.
template <typename Ready>
bool boundedPoll(std::string_view what, std::chrono::milliseconds bound, std::chrono::milliseconds step,
                 Ready&& ready) {
  return boundedWait(what, bound,
                     [&] { return clock::pollUntil(clock::steadyMs() + bound.count(), step, ready); });
}

}  // namespace kelo
