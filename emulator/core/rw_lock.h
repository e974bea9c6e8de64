// The emulator's reader/writer lock. It favours writers: a reader that arrives while a writer
// waits waits too, so the GUI's exclusive operations are not starved by the 100 ms tick.
//
// Not recursive in either mode: a thread must never take it shared twice (a writer arriving in
// between would block the second acquisition forever).
#pragma once

#include <condition_variable>
#include <mutex>

class ReaderWriterLock {
 public:
  ReaderWriterLock() = default;
  ReaderWriterLock(const ReaderWriterLock&) = delete;
  ReaderWriterLock& operator=(const ReaderWriterLock&) = delete;

  void lock_shared();
  void unlock_shared();
  void lock_exclusive();
  void unlock_exclusive();

  // Diagnostics for tests: writers blocked in lock_exclusive right now.
  int waiting_writers();

 private:
  std::mutex gate;
  std::condition_variable readers_gone;  // writers wait here for the readers and the writer inside
  std::condition_variable writers_gone;  // readers wait here while writers wait or hold the lock
  int readers = 0;                       // readers inside
  int writers_waiting = 0;
  bool writer_inside = false;
};

class SharedLock {
 public:
  explicit SharedLock(ReaderWriterLock& lock) : lock_(lock) { lock_.lock_shared(); }
  ~SharedLock() { lock_.unlock_shared(); }
  SharedLock(const SharedLock&) = delete;
  SharedLock& operator=(const SharedLock&) = delete;

 private:
  ReaderWriterLock& lock_;
};

class ExclusiveLock {
 public:
  explicit ExclusiveLock(ReaderWriterLock& lock) : lock_(lock) { lock_.lock_exclusive(); }
  ~ExclusiveLock() { lock_.unlock_exclusive(); }
  ExclusiveLock(const ExclusiveLock&) = delete;
  ExclusiveLock& operator=(const ExclusiveLock&) = delete;

 private:
  ReaderWriterLock& lock_;
};
