// A KEA in miniature for the library tests: loads a kapi build with dlopen and uses only its exported
// C functions. It configures the library, has one request answered, then either leaves the process
// with the library running and busy ("exit") or unloads it ("dlclose") and checks that no thread of
// it is left.
//
//   kapi_load_client <library> <log directory> exit|dlclose [port]
//
// The port is the bridge's (default: the library's own default).
//
// Exit status 0 when everything went as expected; another number names the step that failed.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../../support/threads.h"

namespace {

using kelo_test::settledThreadCount;
using kelo_test::threadCount;

template <typename F>
F symbol(void* library, const char* name) {
  return reinterpret_cast<F>(dlsym(library, name));
}

// Reads with `get` until a reply (a message with "successful") whose text holds `exchange`
// arrives; false when get fails first.
bool awaitReply(int (*get)(char*, size_t, size_t*), const char* exchange) {
  std::vector<char> buffer(256);
  for (;;) {
    size_t required = 0;
    const int outcome = get(buffer.data(), buffer.size(), &required);
    if (outcome == 2 && required > buffer.size()) {  // too small: the same text comes again
      buffer.resize(required);
      continue;
    }
    if (outcome != 0) {
      std::fprintf(stderr, "kapiGet: outcome %d\n", outcome);
      return false;
    }
    if (std::strstr(buffer.data(), exchange) && std::strstr(buffer.data(), R"("successful":)")) return true;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) {
    std::fprintf(stderr, "usage: %s <library> <log directory> exit|dlclose [port]\n", argv[0]);
    return 64;
  }
  const int port = argc == 5 ? std::atoi(argv[4]) : 0;
  const std::string mode = argv[3];
  const int threads = threadCount();
  void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    std::fprintf(stderr, "dlopen: %s\n", dlerror());
    return 2;
  }
  using Configure = int (*)(const char*, const char*, const char*, int, int, const char*);
  using Put = int (*)(const char*);
  using Get = int (*)(char*, size_t, size_t*);
  const auto configure = symbol<Configure>(library, "kapiConfigure");
  const auto put = symbol<Put>(library, "kapiPut");
  const auto get = symbol<Get>(library, "kapiGet");
  const auto tryGet = symbol<Get>(library, "kapiTryGet");
  const auto terminate = symbol<void (*)()>(library, "kapiTerminate");
  if (!configure || !put || !get || !tryGet || !terminate) return 3;

  if (configure("loadclient", argv[2], "{}", 3, port, nullptr) != 0) return 4;
  if (put(R"({"path":"notifications/get","exchange":"client"})") != 0) return 5;
  // Reports may come first (a save of the provisions document, a general error): the reply is the
  // message on the client's own exchange. The runner's deadline ends a wait that never does.
  if (!awaitReply(get, R"("exchange":"client")")) return 6;

  if (mode == "exit") {
    // The process ends with the library's threads running, several of them handling requests.
    for (int i = 0; i < 50; ++i)
      if (put(R"({"path":"notifications/set","request":{"onFound":true}})") != 0) return 9;
    std::exit(0);
  }
  if (mode != "dlclose") return 64;
  if (dlclose(library) != 0) return 7;
  if (settledThreadCount(threads) != threads) {
    std::fprintf(stderr, "threads before: %d, after: %d\n", threads, threadCount());
    return 8;
  }
  return 0;
}
