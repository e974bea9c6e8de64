// The device database's lifeline: every thread that uses the database without owning it holds a
// use of it (whoever `instance()` handed it to, the restart and revoke threads, the event queue's
// consumer while an event is in flight); the destructor closes it (no new use) and waits until
// every use has ended.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "api/device-manager/device_manager.h"

namespace kelo {

class DeviceManager::Lifeline {
 public:
  // One use for a scope; false when the database is going (the holder must not touch it).
  class Use {
   public:
    explicit Use(std::shared_ptr<Lifeline> line)
        : line_(std::move(line)), entered_(line_ && line_->enter()) {}
    ~Use() {
      if (entered_) line_->leave();
    }
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;
    explicit operator bool() const { return entered_; }

   private:
    std::shared_ptr<Lifeline> line_;
    bool entered_;
  };

  // No new use from now on. Answers how many uses are still under way.
  int close() {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    return users_;
  }
  // Waits at most `bound` for the present uses; answers whether they ended.
  bool waitEmpty(std::chrono::milliseconds bound) {
    std::unique_lock<std::mutex> lock(mutex_);
    return ended_.wait_for(lock, bound, [this] { return users_ == 0; });
  }
  void waitEmpty() {
    std::unique_lock<std::mutex> lock(mutex_);
    ended_.wait(lock, [this] { return users_ == 0; });
  }

 private:
  bool enter() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) return false;
    ++users_;
    return true;
  }
  void leave() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (--users_ == 0) ended_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable ended_;
  int users_ = 0;
  bool closed_ = false;
};

}  // namespace kelo
