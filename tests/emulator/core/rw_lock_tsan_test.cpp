// The population's reader/writer lock: several writers and readers at once keep a two-field
// invariant, two writers queued behind readers both get in, and a reader that arrives while a
// writer waits queues behind it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>
#include <vector>

#include "rw_lock.h"

namespace {

using namespace std::chrono_literals;

// A lock that never comes free would hang the test binary: give up loudly instead.
void must_finish(std::future<void>& f, const char* what) {
  if (f.wait_for(20s) != std::future_status::ready) {
    ADD_FAILURE() << what << " did not finish";
    std::_Exit(1);
  }
  f.get();
}

void wait_for_writers(ReaderWriterLock& lock, int n) {
  while (lock.waiting_writers() < n) std::this_thread::yield();
}

TEST(ReaderWriterLock, ManyWritersAndReadersKeepTheInvariant) {
  ReaderWriterLock lock;
  long a = 0;
  long b = 0;
  std::atomic<bool> torn{false};
  constexpr int kWriters = 4;
  constexpr int kReaders = 4;
  constexpr int kRounds = 2000;
  std::vector<std::future<void>> threads;
  for (int w = 0; w < kWriters; ++w)
    threads.push_back(std::async(std::launch::async, [&] {
      for (int i = 0; i < kRounds; ++i) {
        ExclusiveLock guard(lock);
        ++a;
        ++b;
      }
    }));
  for (int r = 0; r < kReaders; ++r)
    threads.push_back(std::async(std::launch::async, [&] {
      for (int i = 0; i < kRounds; ++i) {
        SharedLock guard(lock);
        if (a != b) torn = true;
      }
    }));
  for (auto& t : threads) must_finish(t, "a stress thread");
  EXPECT_FALSE(torn.load());
  EXPECT_EQ(a, kWriters * kRounds);
}

TEST(ReaderWriterLock, LastReaderWakesEveryWaitingWriter) {
  for (int round = 0; round < 50; ++round) {
    ReaderWriterLock lock;
    lock.lock_shared();
    lock.lock_shared();  // two readers inside (two holders, as two threads would be)
    std::atomic<int> done{0};
    auto writer = [&] {
      ExclusiveLock guard(lock);
      ++done;
    };
    auto first = std::async(std::launch::async, writer);
    auto second = std::async(std::launch::async, writer);
    wait_for_writers(lock, 2);
    lock.unlock_shared();
    lock.unlock_shared();
    must_finish(first, "first writer");
    must_finish(second, "second writer");
    EXPECT_EQ(done.load(), 2);
  }
}

TEST(ReaderWriterLock, ReaderArrivingWhileAWriterWaitsGoesAfterIt) {
  ReaderWriterLock lock;
  std::atomic<int> order{0};
  std::atomic<int> writer_at{-1};
  std::atomic<int> reader_at{-1};
  lock.lock_shared();
  auto writer = std::async(std::launch::async, [&] {
    ExclusiveLock guard(lock);
    writer_at = order++;
  });
  wait_for_writers(lock, 1);
  auto reader = std::async(std::launch::async, [&] {
    SharedLock guard(lock);
    reader_at = order++;
  });
  std::this_thread::sleep_for(20ms);  // give the late reader a chance to slip in (it must not)
  EXPECT_EQ(reader_at.load(), -1);
  lock.unlock_shared();
  must_finish(writer, "writer");
  must_finish(reader, "reader");
  EXPECT_EQ(writer_at.load(), 0);
  EXPECT_EQ(reader_at.load(), 1);
}

}  // namespace
