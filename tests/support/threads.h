// This process's threads, as the kernel lists them, for tests and test programs that check that
// nothing was left running.
#pragma once

#include <dirent.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

namespace kelo_test {

// The kernel's ids of this process's threads.
inline std::vector<long> threadIds() {
  std::vector<long> ids;
  if (DIR* tasks = opendir("/proc/self/task")) {
    while (const dirent* entry = readdir(tasks))
      if (entry->d_name[0] != '.') ids.push_back(std::atol(entry->d_name));
    closedir(tasks);
  }
  return ids;
}

inline int threadCount() { return static_cast<int>(threadIds().size()); }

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
