// What the library keeps for the life of the process, given back when the library is unloaded.
//
// State that threads may still use while the process exits lives on the heap and is never destroyed
// at exit. A KEA may also unload the library (dlclose) and load it again, many times in one process:
// the unload hook shuts the library down first (no thread of it runs on), then runs every release
// registered here, last registered first, so that each load gives back what it took.
#pragma once

#include <functional>

namespace kelo::unload {

// Registers `release` to run at unload. Any thread, static initialisation included.
void atUnload(std::function<void()> release);

// `object` (made with new) is deleted at unload; returns it.
template <typename T>
T* keep(T* object) {
  if (object) atUnload([object] { delete object; });
  return object;
}

// Runs the releases, last registered first. Only the unload hook calls it, after the shut-down and
// as its last step: nothing of the library may run afterwards.
void releaseAll();

}  // namespace kelo::unload
