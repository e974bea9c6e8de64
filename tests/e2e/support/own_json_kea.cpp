// A KEA that carries a JSON library of its own under jsoncpp's names, as a KEA built with another
// jsoncpp does: its Json::Reader::parse (exported from the program) accepts nothing. It loads kapi
// with dlopen, with or without RTLD_DEEPBIND, configures it against a bridge and asks "info/get".
//
//   own_json_kea <library> <log directory> deepbind|plain <port>
//
// Exit status: configure's outcome (0 to 4); 10 when configured but no successful reply came; 64
// for bad arguments or a library that did not load.
#include <dlfcn.h>
#include <json/reader.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

// The KEA's own parser: kapi must never run it.
bool Json::Reader::parse(const char*, const char*, Json::Value&, bool) { return false; }

namespace {

template <typename F>
F symbol(void* library, const char* name) {
  return reinterpret_cast<F>(dlsym(library, name));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) return 64;
  const std::string mode = argv[3];
  const int flags = RTLD_NOW | RTLD_LOCAL | (mode == "deepbind" ? RTLD_DEEPBIND : 0);
  void* library = dlopen(argv[1], flags);
  if (!library) {
    std::fprintf(stderr, "dlopen: %s\n", dlerror());
    return 64;
  }
  const auto configure = symbol<int (*)(const char*, const char*, const char*, int, int, const char*)>(
      library, "kapiConfigure");
  const auto put = symbol<int (*)(const char*)>(library, "kapiPut");
  const auto tryGet = symbol<int (*)(char*, size_t, size_t*)>(library, "kapiTryGet");
  const auto terminate = symbol<void (*)()>(library, "kapiTerminate");
  if (!configure || !put || !tryGet || !terminate) return 64;

  const int configured = configure("ownjsonkea", argv[2], "{}", 2, std::atoi(argv[4]), "127.0.0.1");
  std::printf("configure %d\n", configured);
  bool answered = false;
  if (configured == 0 && put(R"({"path":"info/get","exchange":"own"})") == 0) {
    static char buffer[1 << 20];
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!answered && std::chrono::steady_clock::now() < deadline) {
      size_t required = 0;
      const int outcome = tryGet(buffer, sizeof buffer, &required);
      if (outcome == 1) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));  // nothing waiting yet
        continue;
      }
      if (outcome != 0) break;
      answered = std::strstr(buffer, R"("exchange":"own")") && std::strstr(buffer, R"("successful":true)");
    }
    std::printf("answered %d\n", answered ? 1 : 0);
  }
  terminate();
  dlclose(library);
  return configured != 0 ? configured : answered ? 0 : 10;
}
