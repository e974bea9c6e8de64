// For the KEA programs that end-to-end tests run in processes of their own: the library's exported
// functions reached with dlopen (no RTLD_NODELETE: dlclose really unmaps it), and the steps that fail.
#pragma once

#include <dlfcn.h>

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <string>

namespace e2e {

using Clock = std::chrono::steady_clock;

inline long long msSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// A program's exit status names the step that failed; the reason goes to standard error.
inline int fail(int code, const std::string& why) {
  std::fprintf(stderr, "step %d failed: %s\n", code, why.c_str());
  std::fflush(stderr);
  return code;
}

struct Kapi {
  using Configure = int (*)(const char*, const char*, const char*, int, int, const char*);
  using Put = int (*)(const char*);
  using Get = int (*)(char*, size_t, size_t*);
  using TryGet = int (*)(char*, size_t, size_t*);
  using Terminate = void (*)();

  void* handle = nullptr;
  Configure configure = nullptr;
  Put put = nullptr;
  Get get = nullptr;
  TryGet tryGet = nullptr;
  Terminate terminate = nullptr;

  // 0 once the library at `path` is loaded with every function; else the failed step: 2 (dlopen),
  // 3 (a function is missing).
  int load(const char* path) {
    handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!handle) return fail(2, std::string("dlopen: ") + dlerror());
    configure = reinterpret_cast<Configure>(dlsym(handle, "kapiConfigure"));
    put = reinterpret_cast<Put>(dlsym(handle, "kapiPut"));
    get = reinterpret_cast<Get>(dlsym(handle, "kapiGet"));
    tryGet = reinterpret_cast<TryGet>(dlsym(handle, "kapiTryGet"));
    terminate = reinterpret_cast<Terminate>(dlsym(handle, "kapiTerminate"));
    if (!configure || !put || !get || !tryGet || !terminate) return fail(3, "a function is missing");
    return 0;
  }
};

}  // namespace e2e
