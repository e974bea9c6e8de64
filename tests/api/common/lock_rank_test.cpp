// Lock ranks in debug builds: a lock taken after one ranked later aborts; re-entering a held lock
// and taking locks in the layer's order do not. Release builds (NDEBUG) check no ranks: there the
// tests say they are skipped rather than pass having checked nothing.
#include <gtest/gtest.h>

#include <mutex>

#include "api/common/lock.h"

namespace {

using kelo::LockRank;

#ifdef NDEBUG
constexpr bool kRanksChecked = false;
#else
constexpr bool kRanksChecked = true;
#endif

constexpr const char* kNoRankChecks = "lock ranks are checked in debug builds only (NDEBUG is defined)";

TEST(LockRankDeathTest, ALockTakenAfterOneRankedLaterAborts) {
  if (!kRanksChecked) GTEST_SKIP() << kNoRankChecks;
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::recursive_mutex device;
  std::recursive_mutex work;
  EXPECT_DEATH(
      {
        KELO_RANKED_LOCK(work, LockRank::work, "");
        KELO_RANKED_LOCK(device, LockRank::device, "");
      },
      "lock order violation");
}

TEST(LockRankTest, TheLayersOrderAndReentryPass) {
  if (!kRanksChecked) GTEST_SKIP() << kNoRankChecks;
  std::recursive_mutex device;
  std::recursive_mutex other;
  std::recursive_mutex work;
  std::recursive_mutex info;
  {
    KELO_RANKED_LOCK(device, LockRank::device, "");
    KELO_RANKED_LOCK(other, LockRank::device, "other");  // two records, under the database's lock
    KELO_RANKED_LOCK(work, LockRank::work, "");
    KELO_RANKED_LOCK(device, LockRank::device, "");  // held already: re-entry
    KELO_RANKED_LOCK(info, LockRank::leaf, "");
  }
  { KELO_RANKED_LOCK(info, LockRank::leaf, ""); }
  // The leaf was let go: a device lock may follow.
  KELO_RANKED_LOCK(device, LockRank::device, "");
}

}  // namespace
