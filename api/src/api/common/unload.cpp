#include "api/common/unload.h"

#include <mutex>
#include <utility>
#include <vector>

namespace kelo::unload {
namespace {

struct Releases {
  std::mutex mutex;
  std::vector<std::function<void()>> list;
};

// On the heap, so that a registration while the process exits never meets a destroyed list; freed
// by releaseAll.
Releases* g_releases = nullptr;
std::once_flag g_made;

Releases& releases() {
  std::call_once(g_made, [] { g_releases = new Releases; });
  return *g_releases;
}

}  // namespace

void atUnload(std::function<void()> release) {
  Releases& r = releases();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.list.push_back(std::move(release));
}

void releaseAll() {
  Releases& r = releases();
  for (;;) {
    std::function<void()> release;
    {
      std::lock_guard<std::mutex> lock(r.mutex);
      if (r.list.empty()) break;
      release = std::move(r.list.back());
      r.list.pop_back();
    }
    release();  // may register more (a release that touches a singleton first made now)
  }
  delete g_releases;
  g_releases = nullptr;
}

}  // namespace kelo::unload
