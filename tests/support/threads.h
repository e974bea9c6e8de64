// This process's threads, as the kernel lists them, for tests and test programs that check that
// nothing was left running.
#pragma once

#include <dirent.h>

#include <chrono>
#include <thread>

namespace kelo_test {

inline int threadCount() {
  int n = 0;
  if (DIR* tasks = opendir("/proc/self/task")) {
    while (const dirent* entry = readdir(tasks))
      if (entry->d_name[0] != '.') ++n;
    closedir(tasks);
  }
  return n;
}

// The thread count once it is `expected`, or as it stands after a generous guard. A joined thread
// can stay listed for a moment after the join returns (longer on a loaded machine), and a thread
// just asked for may not be listed yet.
inline int settledThreadCount(int expected) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  int n = threadCount();
  while (n != expected && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    n = threadCount();
  }
  return n;
}

}  // namespace kelo_test
