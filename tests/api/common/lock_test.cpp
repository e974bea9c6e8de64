/*
 * Checks the lock guard that warns while it waits for a contended mutex, and the scope records
 * whose macros name the calling function. The guard cases use real threads: a mutex held elsewhere
 * gives one warning, and the guard still gets it once it is freed. The record cases feed fixed
 * signatures to the name trimmer, call the macros from a class in a namespace, and build records
 * directly with unusual line numbers. Where silence or a message matters, a LogCapture is declared
 * before the code under test so that it sees the records.
 */
#include "api/common/lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "log_capture.h"

namespace lock_test_names {

// A member function in a namespace, as the layer's classes take their locks.
struct Widget {
  std::recursive_mutex mutex_;
  // The scope records' own fields, read on the line that made them.
  std::string lockedBy() {
    // Taking the lock and reading the record must share one line: the variable's name is built
    // from __LINE__, so a read on the next line would name a variable that does not exist.
    KELO_LOCK(mutex_, ""); return KELO_CONCAT(keloScope_, __LINE__).function();
  }
  std::string scopeLockName() {
    KELO_SCOPE("other"); return KELO_CONCAT(keloScope_, __LINE__).lockName();
  }
  template <typename T>
  std::string templated(T) {
    return KELO_FUNCTION_NAME();
  }
  std::string inLambda() {
    // The macro is expanded inside the lambda's own body, so the name ends in the lambda and not
    // in inLambda.
    return [] { return KELO_FUNCTION_NAME(); }();
  }
};

}  // namespace lock_test_names

namespace {

using kapi_test::LogCapture;
using kelo::RetryingLockGuard;

// Polls about once a millisecond. The condition is tested before the clock, so one that already
// holds succeeds even with a time-out of zero.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

TEST(RetryingLockGuard, UncontendedAndRecursiveTakesAreImmediateAndSilent) {
  LogCapture log;
  std::recursive_mutex mutex;
  {
    RetryingLockGuard<std::recursive_mutex> outer(mutex);
    RetryingLockGuard<std::recursive_mutex> inner(mutex);
  }
  // Each guard released one level: another thread takes the mutex at once.
  std::thread([&] { EXPECT_TRUE(mutex.try_lock()); mutex.unlock(); }).join();
  EXPECT_TRUE(log.records().empty());
}

TEST(RetryingLockGuard, ContentionWarnsOnceAndTheWaiterGetsTheMutexWhenFreed) {
  LogCapture log;
  std::recursive_mutex mutex;
  std::mutex m;
  std::condition_variable cv;
  bool held = false;
  bool release = false;
  // The holder sets `held` only after it has the recursive mutex, and its wait on `cv` gives up
  // `m` alone. A waiter started after `held` is seen therefore meets a mutex that is taken.
  std::thread holder([&] {
    std::lock_guard<std::recursive_mutex> hold(mutex);
    std::unique_lock<std::mutex> lock(m);
    held = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  });
  {
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return held; });
  }
  std::atomic<bool> acquired{false};
  std::thread waiter([&] {
    RetryingLockGuard<std::recursive_mutex> guard(mutex);
    acquired = true;
  });
  // The warning shows that the waiter has reached the mutex and is blocked there; without this
  // wait, the check of `acquired` could pass merely because the thread had not started.
  ASSERT_TRUE(waitUntil([&] { return log.count("excessive contentention") == 1; }));
  EXPECT_FALSE(acquired.load());
  {
    std::lock_guard<std::mutex> lock(m);
    release = true;
  }
  cv.notify_all();
  holder.join();
  waiter.join();
  EXPECT_TRUE(acquired.load());
  const auto warnings = log.matching("excessive contentention");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].severity, kelo::log::Severity::warning);
}

TEST(RetryingLockGuard, ManyThreadsCountUnderTheGuard) {
  std::recursive_mutex mutex;
  int counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        // The guard lives for one turn of the loop, so the threads compete at each increment. The
        // counter is a plain int: 4 threads of 500 turns give 2000 only if no increment is lost.
        KELO_LOCK(mutex, "");
        ++counter;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 2000);
}

TEST(ScopeRecord, FunctionNamesAreTrimmedToTheQualifiedName) {
  // Return types, specifiers, parameters and template arguments go, while brackets that belong to
  // an operator's name stay: "bool kelo::Widget::operator()(int) const" gives
  // "kelo::Widget::operator()".
  const struct {
    const char* pretty;
    const char* name;
  } cases[] = {
      {"bool kelo::Runtime::execute()", "kelo::Runtime::execute"},
      {"static std::shared_ptr<kelo::Runtime> kelo::Runtime::make(std::string, FILE*, std::string, int)",
       "kelo::Runtime::make"},
      {"kelo::RetryingLockGuard<Mutex>::RetryingLockGuard(Mutex&) [with Mutex = std::recursive_mutex]",
       "kelo::RetryingLockGuard::RetryingLockGuard"},
      {"virtual kelo::Runtime::~Runtime()", "kelo::Runtime::~Runtime"},
      {"std::ostream& kelo::operator<<(std::ostream&, Found)", "kelo::operator<<"},
      {"bool kelo::Widget::operator()(int) const", "kelo::Widget::operator()"},
      {"kelo::Runtime::make(std::string, FILE*, std::string, int)::<lambda(kelo::Event*)>",
       "kelo::Runtime::make::<lambda>"},
      {"std::map<std::basic_string<char>, int> kelo::Kelo::getProvisionedDeviceInfo()",
       "kelo::Kelo::getProvisionedDeviceInfo"},
      {"void {anonymous}::helper(int)", "{anonymous}::helper"},
      {"int main()", "main"},
  };
  for (const auto& c : cases) EXPECT_EQ(kelo::log::functionName(c.pretty), c.name) << c.pretty;
}

TEST(ScopeRecord, TheMacrosNameTheCallingFunction) {
  lock_test_names::Widget widget;
  EXPECT_EQ(widget.lockedBy(), "lock_test_names::Widget::lockedBy");
  EXPECT_EQ(widget.scopeLockName(), "other");
  EXPECT_EQ(widget.templated(3), "lock_test_names::Widget::templated");
  EXPECT_EQ(widget.inLambda(), "lock_test_names::Widget::inLambda::<lambda>");
}

TEST(ScopeRecord, ShortFormAndFunnyLineNumbers) {
  LogCapture log;
  const kelo::BecauseZorvaldSaysNoTryFinallyForYou shortForm("file.cpp", 12, "other");
  EXPECT_EQ(shortForm.function(), "unknown");
  EXPECT_EQ(shortForm.lockName(), "other");
  EXPECT_TRUE(log.records().empty());

  // -1000 is the last value accepted in silence and -1001 the first one reported.
  const kelo::BecauseZorvaldSaysNoTryFinallyForYou edge("f", "file.cpp", -1000, "");
  EXPECT_TRUE(log.records().empty());
  const kelo::BecauseZorvaldSaysNoTryFinallyForYou funny("f", "file.cpp", -1001, "");
  const auto records = log.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].text, "funny line number: -1001");
  EXPECT_EQ(records[0].severity, kelo::log::Severity::debug);
}

}  // namespace
