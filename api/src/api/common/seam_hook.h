// A test seam's hook: a test sets it, the library runs it at the point the seam names, with what the
// point is about (SeamHookOf<Args...>). Unset in the shipped library, where passing the seam costs one
// atomic load.
#pragma once

#include <atomic>
#include <functional>
#include <memory>

namespace kelo {

template <typename... Args>
class SeamHookOf {
 public:
  using Hook = std::function<void(Args...)>;

  // Any thread; an empty function unsets it. A run under way finishes with the hook it took.
  void set(Hook hook) {
    std::shared_ptr<const Hook> stored;
    if (hook) stored = std::make_shared<const Hook>(std::move(hook));
    std::atomic_store(&hook_, std::move(stored));
  }
  void run(Args... args) const {
    if (const auto hook = std::atomic_load(&hook_)) (*hook)(args...);
  }

 private:
  std::shared_ptr<const Hook> hook_;
};

using SeamHook = SeamHookOf<>;

}  // namespace kelo
