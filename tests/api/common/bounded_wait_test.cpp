// A bounded poll's bound is a deadline on the steady clock, whatever each look at the awaited state
// costs.
#include "api/common/bounded_wait.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "log_capture.h"

namespace {

using namespace std::chrono_literals;

// Each look takes 40 ms: a 200 ms bound leaves room for at most six, whatever the machine's load
// (summing 10 ms steps instead would make 21 looks, over 800 ms).
TEST(BoundedPoll, SlowLooksDoNotStretchTheBound) {
  kapi_test::LogCapture log;
  int looks = 0;
  EXPECT_FALSE(kelo::boundedPoll("a state that never comes", 200ms, 10ms, [&] {
    ++looks;
    std::this_thread::sleep_for(40ms);
    return false;
  }));
  EXPECT_LE(looks, 6);
  EXPECT_EQ(log.count("wait for a state that never comes: ran out after "), 1);
}

}  // namespace
