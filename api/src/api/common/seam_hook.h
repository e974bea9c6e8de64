// A test seam's hook: a test sets it, the library runs it at the point the seam names. Unset in the
// shipped library, where passing the seam costs one atomic load.
#pragma once

#include <atomic>
#include <functional>
#include <memory>

namespace kelo {

class SeamHook {
 public:
  // Any thread; an empty function unsets it. A run under way finishes with the hook it took.
  void set(std::function<void()> hook) {
    std::shared_ptr<const std::function<void()>> stored;
    if (hook) stored = std::make_shared<const std::function<void()>>(std::move(hook));
    std::atomic_store(&hook_, std::move(stored));
  }
  void run() const {
    if (const auto hook = std::atomic_load(&hook_)) (*hook)();
  }

 private:
  std::shared_ptr<const std::function<void()>> hook_;
};

}  // namespace kelo
