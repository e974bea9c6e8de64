/*
 * Builds the scope records and checks lock order per thread. Each LockRankScope compares its rank
 * with the locks its thread already holds, then adds itself to a thread-local list that its
 * destructor takes it off again. The list needs no lock, because no other thread touches it.
 */
#include "api/common/lock.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

namespace kelo {

BecauseZorvaldSaysNoTryFinallyForYou::BecauseZorvaldSaysNoTryFinallyForYou(std::string function, std::string file,
                                                                           int line, std::string lockName)
    : function_(std::move(function)), file_(std::move(file)), line_(line), lockName_(std::move(lockName)) {
  if (line_ < -1000) KELO_LOG(debug) << "funny line number: " << line_;
}

BecauseZorvaldSaysNoTryFinallyForYou::BecauseZorvaldSaysNoTryFinallyForYou(std::string file, int line,
                                                                           std::string lockName)
    : BecauseZorvaldSaysNoTryFinallyForYou("unknown", std::move(file), line, std::move(lockName)) {}

}  // namespace kelo

namespace kelo {
namespace {

// The locks this thread holds with their ranks, in the order taken.
struct Held {
  const void* mutex;
  LockRank rank;
  const char* file;
  int line;
};
constexpr int kMaxHeld = 64;
thread_local Held t_held[kMaxHeld];
thread_local int t_count = 0;

}  // namespace

LockRankScope::LockRankScope(const void* mutex, LockRank rank, const char* file, int line) : mutex_(mutex) {
  bool reentry = false;
  const Held* later = nullptr;
  // Looks through the whole list, since a re-entered mutex may sit anywhere in it, and keeps the
  // highest later rank for the report. Equal ranks pass: holding device (4), a thread may take
  // work (5) or another device, but database (2) aborts unless that mutex is already held.
  for (int i = 0; i < t_count; ++i) {
    if (t_held[i].mutex == mutex) reentry = true;
    if (t_held[i].rank > rank && (!later || t_held[i].rank > later->rank)) later = &t_held[i];
  }
  if (!reentry && later) {
    // A programming error of the layer: said on standard error too, whether or not a log exists.
    std::fprintf(stderr, "lock order violation: rank %d at %s:%d taken while holding rank %d from %s:%d\n",
                 static_cast<int>(rank), file, line, static_cast<int>(later->rank), later->file, later->line);
    KELO_LOG(fatal) << "lock order violation: rank " << static_cast<int>(rank) << " at " << file << ":" << line
                    << " taken while holding rank " << static_cast<int>(later->rank) << " from " << later->file << ":"
                    << later->line;
    std::abort();
  }
  // With 64 entries recorded, a further lock is checked but not added.
  if (t_count < kMaxHeld) t_held[t_count++] = {mutex, rank, file, line};
}

LockRankScope::~LockRankScope() {
  // Searches from the newest entry, so a mutex taken twice loses its inner record first; the shift
  // keeps the others in order.
  for (int i = t_count - 1; i >= 0; --i) {
    if (t_held[i].mutex != mutex_) continue;
    for (int j = i; j + 1 < t_count; ++j) t_held[j] = t_held[j + 1];
    --t_count;
    return;
  }
}

}  // namespace kelo
