// A system that refuses threads on demand, for a test program. Included in one source file of the
// program, this defines pthread_create, which the program must export (CMake ENABLE_EXPORTS): the
// dynamic linker then finds it before the C library's, for the program and for every library it
// loads, the C++ runtime's std::thread included. Each call is passed on to the next definition (the
// C library's, or a sanitizer's, which still sees every thread) unless refusing is on: from the n-th
// call counted since refuseFrom(n), each one fails with EAGAIN, as when the system runs out of
// threads, until stopRefusing(). A hook set in `whenRefused` runs at each refusal on the thread that
// asked, before its pthread_create answers: what the program does there happens inside the window
// between the library's asking for a thread and its learning of the refusal.
//
// refuseFromNewThreads(n) counts only the threads asked for by threads that did not exist at the
// call: the n-th thread a thread started since then asks for, whatever else was started before it
// (a work's event consumer forgetting what its band revoked, however many timers the band's
// connection took first).
#pragma once

#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <vector>

#include "threads.h"

namespace thread_refusal {

inline std::atomic<bool> counting{false};
inline std::atomic<long> asked{0};  // threads asked for (by the threads that count) since refusing began
inline std::atomic<long> firstRefused{0};
inline std::atomic<long> refused{0};
inline std::atomic<void (*)()> whenRefused{nullptr};

// The threads whose asking does not count (those that existed at refuseFromNewThreads).
constexpr int kMostExisting = 1024;
inline long existing[kMostExisting];
inline std::atomic<int> existingCount{0};

inline bool existed(long thread) {
  const int n = existingCount.load();
  for (int i = 0; i < n; ++i)
    if (existing[i] == thread) return true;
  return false;
}

// Called while not refusing.
inline void startRefusing(long n, const std::vector<long>& uncounted) {
  counting.store(false);
  int listed = 0;
  for (const long thread : uncounted)
    if (listed < kMostExisting) existing[listed++] = thread;
  existingCount.store(listed);
  asked.store(0);
  refused.store(0);
  firstRefused.store(n);
  counting.store(true);
}

inline void refuseFrom(long n) { startRefusing(n, {}); }
inline void refuseFromNewThreads(long n) { startRefusing(n, kelo_test::threadIds()); }

inline void stopRefusing() { counting.store(false); }

}  // namespace thread_refusal

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*body)(void*),
                              void* argument) noexcept {
  using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static const auto next = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
  if (thread_refusal::counting.load() && !thread_refusal::existed(syscall(SYS_gettid))) {
    const long n = thread_refusal::asked.fetch_add(1) + 1;
    const long from = thread_refusal::firstRefused.load();
    if (from > 0 && n >= from) {
      thread_refusal::refused.fetch_add(1);
      if (const auto hook = thread_refusal::whenRefused.load()) hook();
      return EAGAIN;
    }
  }
  return next(thread, attributes, body, argument);
}
