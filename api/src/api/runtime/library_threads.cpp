#include "api/runtime/library_threads.h"

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <list>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "api/common/log.h"
#include "api/common/unload.h"
#include "kcl_platform.h"

namespace kelo {
namespace {

struct Entry {
  std::string name;
  std::thread thread;
  bool ended = false;  // under the registry's mutex; the thread touches nothing of ours after it
};

struct Registry {
  std::mutex mutex;  // a leaf: nothing else is taken under it
  std::condition_variable ended;
  std::list<Entry> entries;
};

void joinEnded();

// Never destroyed at process exit: a thread may still be ending then. Unloading the library frees it
// once every thread has ended; after that nothing here runs again (the exit hook sees `g_released`).
Registry* g_registry = nullptr;
std::once_flag g_made;
std::atomic<bool> g_released{false};
thread_local std::uint64_t t_refused = 0;

void releaseRegistry() {
  joinEnded();
  {
    std::lock_guard<std::mutex> lock(g_registry->mutex);
    if (!g_registry->entries.empty()) return;  // one still runs (terminate logged it): left in place
  }
  g_released.store(true);
  delete g_registry;
  g_registry = nullptr;
}

Registry& registry() {
  std::call_once(g_made, [] {
    g_registry = new Registry;
    unload::atUnload(releaseRegistry);
  });
  return *g_registry;
}

// Joins the threads that have ended; each has let go of everything, so the joins are short.
void joinEnded() {
  Registry& r = registry();
  std::list<Entry> done;
  {
    std::lock_guard<std::mutex> lock(r.mutex);
    for (auto it = r.entries.begin(); it != r.entries.end();) {
      const auto next = std::next(it);
      if (it->ended) done.splice(done.end(), r.entries, it);
      it = next;
    }
  }
  for (Entry& entry : done)
    if (entry.thread.joinable()) entry.thread.join();
}

// Waits up to `bound` for the others to end; the names of those still running.
std::vector<std::string> waitForOthers(std::chrono::milliseconds bound) {
  Registry& r = registry();
  const std::thread::id self = std::this_thread::get_id();
  std::vector<std::string> running;
  std::unique_lock<std::mutex> lock(r.mutex);
  r.ended.wait_for(lock, bound, [&] {
    for (const Entry& entry : r.entries)
      if (!entry.ended && entry.thread.get_id() != self) return false;
    return true;
  });
  for (const Entry& entry : r.entries)
    if (!entry.ended && entry.thread.get_id() != self) running.push_back(entry.name);
  return running;
}

// At process exit (or when the library is unloaded): the threads that have ended, or end within
// a moment, are joined rather than left unjoined; those still running are left alone (a KEA that
// leaves without terminate stops nothing).
void joinAtExit() {
  if (g_released.load()) return;
  try {
    waitForOthers(std::chrono::milliseconds(200));
    joinEnded();
  } catch (...) {
  }
}

void run(Entry* entry, const std::function<void()>& body) {
  try {
    body();
  } catch (const std::exception& e) {
    KELO_LOG(error) << "exception in the library thread " << entry->name << ": " << e.what();
  } catch (...) {
    KELO_LOG(error) << "exception in the library thread " << entry->name;
  }
}

}  // namespace

bool startLibraryThread(std::string name, std::function<void()> body) {
  static std::once_flag exitHook;
  std::call_once(exitHook, [] { std::atexit(joinAtExit); });
  joinEnded();  // keeps the list as short as the number of running threads
  Registry& r = registry();
  std::string failure;
  {
    std::lock_guard<std::mutex> lock(r.mutex);
    Entry* entry = nullptr;
    try {
      entry = &r.entries.emplace_back();
      entry->name = name;
      // What the body holds is released before the thread says it has ended.
      entry->thread = std::thread([entry, body = std::move(body)]() mutable {
        run(entry, body);
        body = nullptr;
        Registry& owner = registry();
        std::lock_guard<std::mutex> endLock(owner.mutex);
        entry->ended = true;
        owner.ended.notify_all();
      });
      return true;
    } catch (const std::exception& e) {
      if (entry) r.entries.pop_back();
      failure = e.what();
    }
  }
  threadRefused(name, failure);
  return false;
}

bool waitForLibraryThreads(std::chrono::milliseconds bound) {
  const std::vector<std::string> running = waitForOthers(bound);
  for (const auto& name : running)
    KELO_LOG(error) << "library thread still running after " << bound.count() << " ms: " << name;
  joinEnded();
  return running.empty();
}

void threadRefused(const std::string& name, const std::string& reason) {
  ++t_refused;
  KELO_LOG(error) << "cannot start the thread '" << name << "': " << reason;
}

std::uint64_t threadRefusalsHere() {
  return t_refused + static_cast<std::uint64_t>(platformThreadsRefusedHere());
}

std::size_t libraryThreadsRunning() {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  std::size_t running = 0;
  for (const Entry& entry : r.entries)
    if (!entry.ended) ++running;
  return running;
}

}  // namespace kelo
