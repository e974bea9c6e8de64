/*
 * Turns event types into the library's names, asks the library whether a handle is connected, and
 * numbers the library's starts in one atomic counter.
 */
#include "api/common/kcl_types.h"

#include <algorithm>
#include <atomic>

#include "api/common/log.h"

namespace kelo {

std::string kclEventName(int type) {
  const char* name = kclEventTypeName(type);
  return name ? name : "";
}

std::string kclEventName(const KclEvent& event) { return kclEventName(event.type); }

bool libraryHoldsConnection(int handle) {
  constexpr unsigned kAsked = 256;  // connected handles asked for; far more than bands in reach
  int handles[kAsked];
  unsigned count = kAsked;
  KELO_LOG(info) << "kclGetConnected() -- kcl call";
  if (kclGetConnected(handles, &count) != KCL_TRUE) return false;
  // The call rewrites count with its own figure; the bound keeps the search inside the array
  // should that exceed 256.
  const int* const end = handles + std::min(count, kAsked);
  return std::find(static_cast<const int*>(handles), end, handle) != end;
}

namespace {
std::atomic<std::uint64_t> g_kclInstance{0};
}  // namespace

std::uint64_t kclInstance() {
  return g_kclInstance.load();
}

std::uint64_t kclInstanceStarts() {
  // fetch_add gives the old value, so the first start answers 1; 0 means none yet.
  return g_kclInstance.fetch_add(1) + 1;
}

}  // namespace kelo
