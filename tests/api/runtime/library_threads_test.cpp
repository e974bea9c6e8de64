// The library's tracked threads: terminate's wait for them ends once they have all ended (and
// joins them), names each one still running after its bound, and never waits for its caller's own.
#include "api/runtime/library_threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include "../../support/threads.h"
#include "log_capture.h"

namespace {

using namespace std::chrono_literals;
using kelo_test::threadCount;

TEST(LibraryThreads, TheWaitEndsWhenEveryThreadHasEndedAndLeavesNoneBehind) {
  kapi_test::LogCapture log;
  // The first thread of the process may bring the sanitizer's own with it.
  ASSERT_TRUE(kelo::startLibraryThread("warm-up", [] {}));
  ASSERT_TRUE(kelo::waitForLibraryThreads(10s));
  const int baseline = threadCount();
  std::promise<void> go;
  std::shared_future<void> released = go.get_future().share();
  std::atomic<int> ran{0};
  for (int i = 0; i < 6; ++i)
    ASSERT_TRUE(kelo::startLibraryThread("worker " + std::to_string(i), [&ran, released] {
      released.wait();
      ++ran;
    }));
  ASSERT_TRUE(kelo::startLibraryThread("thrower", [] { throw std::runtime_error("boom"); }));
  EXPECT_GE(kelo::libraryThreadsRunning(), 6u);

  // Not done by the bound: each one still running is named; none is joined.
  EXPECT_FALSE(kelo::waitForLibraryThreads(50ms));
  EXPECT_EQ(log.count("library thread still running after 50 ms: worker "), 6);

  go.set_value();
  EXPECT_TRUE(kelo::waitForLibraryThreads(10s));
  EXPECT_EQ(log.count("exception in the library thread thrower: boom"), 1);
  EXPECT_EQ(ran.load(), 6);
  EXPECT_EQ(kelo::libraryThreadsRunning(), 0u);
  // Joined: their tasks go (the kernel may list one for a moment after its join).
  EXPECT_EQ(kelo_test::settledThreadCount(baseline), baseline);
}

TEST(LibraryThreads, ATrackedThreadWaitingDoesNotWaitForItself) {
  std::promise<bool> waited;
  auto result = waited.get_future();
  ASSERT_TRUE(
      kelo::startLibraryThread("waiter", [&waited] { waited.set_value(kelo::waitForLibraryThreads(10s)); }));
  ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(result.get());
  EXPECT_TRUE(kelo::waitForLibraryThreads(10s));
}

}  // namespace
