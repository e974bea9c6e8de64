// kelo::NotifierQueue: the device database's queue of notification jobs, taken by its one notifier
// thread. Jobs are posted from many threads (the event thread, the shaker, the restart and revoke
// threads), and the notifier takes them in the order they were posted, whichever thread posted
// them: the KEA hears its reports in the order they were fired. (The concurrent queue kept the order
// of each posting thread's jobs only.) A ring under one lock, with room for `capacity` jobs from the
// start, so that posting does not allocate in the common case; it grows as needed.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

namespace kelo {

class NotifierQueue {
 public:
  using Job = std::function<void()>;

  explicit NotifierQueue(std::size_t capacity) : ring_(capacity > 0 ? capacity : 1) {}
  NotifierQueue(const NotifierQueue&) = delete;
  NotifierQueue& operator=(const NotifierQueue&) = delete;

  // False only when the queue cannot grow (the job is dropped).
  bool enqueue(Job job) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (count_ == ring_.size() && !grow()) return false;
      ring_[(head_ + count_) % ring_.size()] = std::move(job);
      ++count_;
    }
    ready_.notify_one();
    return true;
  }
  // Waits for the next job.
  void wait_dequeue(Job& job) {
    std::unique_lock<std::mutex> lock(mutex_);
    ready_.wait(lock, [this] { return count_ != 0; });
    take(job);
  }
  bool try_dequeue(Job& job) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (count_ == 0) return false;
    take(job);
    return true;
  }
  std::size_t size_approx() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return count_;
  }

 private:
  void take(Job& job) {
    job = std::move(ring_[head_]);
    ring_[head_] = nullptr;
    head_ = (head_ + 1) % ring_.size();
    --count_;
  }
  bool grow() {
    try {
      std::vector<Job> larger(ring_.size() * 2);
      for (std::size_t i = 0; i < count_; ++i) larger[i] = std::move(ring_[(head_ + i) % ring_.size()]);
      ring_.swap(larger);
      head_ = 0;
      return true;
    } catch (const std::bad_alloc&) {
      return false;
    }
  }

  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::vector<Job> ring_;
  std::size_t head_ = 0;   // the oldest job
  std::size_t count_ = 0;  // jobs queued
};

}  // namespace kelo
