// Entering a critical section of the API layer: a scope record naming the place and the lock, then
// a RetryingLockGuard on the object's recursive mutex.
//
//     KELO_LOCK(mutex_, "");                 // the object's own mutex
//     KELO_LOCK(other->mutex_, "other");     // another object's mutex, named for the trace
//
// The guard polls try_lock every 100 microseconds instead of blocking, writes one warning
// "excessive contentention" at the 25th failed attempt and never gives up. It adds no lock order of
// its own: callers keep the layer's order (facade, device database, device thread, device, work,
// controller, runtime, then the communication library). KELO_RANKED_LOCK states a lock's place in
// that order; debug builds then abort on a thread that takes it after a lock ranked later:
//
//     KELO_RANKED_LOCK(mutex_, LockRank::device, "");
#pragma once

#include <json/value.h>

#include <chrono>
#include <string>
#include <thread>
#include <type_traits>

#include "api/common/log.h"
#include "api/common/unload.h"

namespace kelo {

template <typename Mutex>
class RetryingLockGuard {
 public:
  explicit RetryingLockGuard(Mutex& mutex) : mutex_(&mutex) {
    for (int attempt = 1; !mutex_->try_lock(); ++attempt) {
      if (attempt == kWarnAfter) KELO_LOG(warning) << "excessive contentention";
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  }
  ~RetryingLockGuard() { mutex_->unlock(); }
  RetryingLockGuard(const RetryingLockGuard&) = delete;
  RetryingLockGuard& operator=(const RetryingLockGuard&) = delete;

  static constexpr int kWarnAfter = 25;

 private:
  Mutex* mutex_;
};

// Places in the layer's lock order, outermost first. A leaf lock guards a few members and is held
// only while nothing else is taken (the device's identity and keys, a controller's error list).
enum class LockRank : int { facade = 1, database, deviceThread, device, work, controller, runtime, leaf };

// Debug builds only: records that this thread takes `mutex` of `rank` for the scope. Taking a lock
// ranked before one this thread holds (other than a mutex it already holds) logs the two places
// (fatal) and aborts.
class LockRankScope {
 public:
  LockRankScope(const void* mutex, LockRank rank, const char* file, int line);
  ~LockRankScope();
  LockRankScope(const LockRankScope&) = delete;
  LockRankScope& operator=(const LockRankScope&) = delete;

 private:
  const void* mutex_;
};

// The scope record built before each guard. It writes no entry or exit lines; only a line number
// below -1000 is logged ("funny line number: ", debug).
class BecauseZorvaldSaysNoTryFinallyForYou {
 public:
  BecauseZorvaldSaysNoTryFinallyForYou(std::string function, std::string file, int line, std::string lockName);
  BecauseZorvaldSaysNoTryFinallyForYou(std::string file, int line, std::string lockName);

  const std::string& function() const { return function_; }
  const std::string& file() const { return file_; }
  int line() const { return line_; }
  const std::string& lockName() const { return lockName_; }

 private:
  Json::Value details_;
  std::string function_;
  std::string file_;
  int line_;
  std::string lockName_;
  std::string note_;
};

}  // namespace kelo

#define KELO_CONCAT_INNER(a, b) a##b
#define KELO_CONCAT(a, b) KELO_CONCAT_INNER(a, b)

// The calling function's qualified name, worked out once per place (freed only at unload: threads of
// a library left running at process exit still take locks after the statics go).
#define KELO_FUNCTION_NAME()                                                                        \
  ([](const char* pretty) -> const std::string& {                                                   \
    static const std::string& name = *::kelo::unload::keep(new std::string(::kelo::log::functionName(pretty))); \
    return name;                                                                                    \
  }(__PRETTY_FUNCTION__))

// A scope record for the calling function.
#define KELO_SCOPE(lockName)                                                                        \
  ::kelo::BecauseZorvaldSaysNoTryFinallyForYou KELO_CONCAT(keloScope_, __LINE__)(KELO_FUNCTION_NAME(), \
                                                                                 __FILE__, __LINE__, lockName)

// A scope record and the guard on `mutex` for the rest of the enclosing block.
#define KELO_LOCK(mutex, lockName)  \
  KELO_SCOPE(lockName);             \
  ::kelo::RetryingLockGuard<std::remove_reference_t<decltype(mutex)>> KELO_CONCAT(keloGuard_, __LINE__)(mutex)

// The rank check of one lock for the rest of the enclosing block (nothing in release builds).
#ifdef NDEBUG
#define KELO_LOCK_RANK(mutex, rank) static_assert(true)
#else
#define KELO_LOCK_RANK(mutex, rank) \
  ::kelo::LockRankScope KELO_CONCAT(keloRank_, __LINE__)(&(mutex), rank, __FILE__, __LINE__)
#endif

// KELO_LOCK with the lock's place in the layer's order.
#define KELO_RANKED_LOCK(mutex, rank, lockName) \
  KELO_LOCK_RANK(mutex, rank);                  \
  KELO_LOCK(mutex, lockName)
