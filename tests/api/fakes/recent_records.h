// The test doubles' call records: each list keeps the most recent calls only, so that a long run
// (a fuzzer's, millions of calls) measures the code under test, not the doubles' memory. A test
// sees every call it makes as long as it makes fewer than kRecentRecords of one kind between resets.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

namespace kapi_fakes {

inline constexpr std::size_t kRecentRecords = 4096;

// Appends `record`; once the list holds twice the bound, the older half goes (amortised constant).
template <typename List, typename Record>
void record(List& list, Record&& record) {
  list.push_back(std::forward<Record>(record));
  if (list.size() >= 2 * kRecentRecords) list.erase(list.begin(), list.end() - kRecentRecords);
}

}  // namespace kapi_fakes
