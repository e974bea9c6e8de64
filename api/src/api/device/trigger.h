// kelo::Trigger: the quit flag a band record shares with its device thread. Set once, never
// cleared: a thread started after it was set ends at once.
#pragma once

#include <atomic>

namespace kelo {

class Trigger {
 public:
  // Answers whether this call set it (false when it was set already).
  bool set() { return !triggered_.exchange(true); }
  bool isSet() const { return triggered_.load(); }

 private:
  std::atomic<bool> triggered_{false};
};

}  // namespace kelo
