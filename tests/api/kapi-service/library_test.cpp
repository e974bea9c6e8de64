// The shared library: what it exports, and a client that loads it with dlopen and then unloads it
// (the library shuts itself down) or leaves the process without terminate (it does nothing).
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kapi_session.h"

extern char** environ;

namespace {

const std::set<std::string>& exported() {
  static const std::set<std::string> names = {
      "kapiConfigure",
      "kapiPut",
      "kapiGet",
      "kapiTryGet",
      "kapiTerminate",
      "kapi::configure(char const*, char const*, char const*, kapi::LogLevel, int, char const*)",
      "kapi::put(char const*)",
      "kapi::put(kapi::Path, char const*)",
      "kapi::get(char*, unsigned long, unsigned long*)",
      "kapi::try_get(char*, unsigned long, unsigned long*)",
      "kapi::terminate()",
      "kapi::translateLiteralPath(char const*, kapi::Path*)",
      "kapi::operator<<(std::ostream&, kapi::LogLevel)",
      "kapi::operator<<(std::ostream&, kapi::ConfigOutcome)",
      "kapi::operator<<(std::ostream&, kapi::GetOutcome)",
      "kapi::operator<<(std::ostream&, kapi::TryGetOutcome)",
      "kapi::operator<<(std::ostream&, kapi::PutOutcome)",
      "kapi::operator<<(std::ostream&, kapi::Path)",
  };
  return names;
}

// The defined dynamic symbols of a library, demangled (nm from binutils).
std::set<std::string> dynamicSymbols(const std::string& library) {
  std::set<std::string> names;
  FILE* pipe = ::popen(("nm -DC --defined-only '" + library + "'").c_str(), "r");
  if (!pipe) return names;
  char line[4096];
  while (std::fgets(line, sizeof line, pipe)) {
    std::string text(line);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    // "<address> <type> <name>"
    const auto first = text.find(' ');
    const auto second = first == std::string::npos ? first : text.find(' ', first + 1);
    if (second != std::string::npos) names.insert(text.substr(second + 1));
  }
  ::pclose(pipe);
  return names;
}

// Runs the load client; its exit status, or -1 when it did not exit normally within the limit.
int runClient(const std::string& logDirectory, const std::string& mode) {
  std::vector<std::string> environment;
  bool asan = false;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    // Once the library is unloaded, the objects it keeps for the whole process have no root left:
    // not leaks of this program.
    if (entry.rfind("ASAN_OPTIONS=", 0) == 0) {
      entry += ":detect_leaks=0";
      asan = true;
    }
    environment.push_back(entry);
  }
  if (!asan) environment.push_back("ASAN_OPTIONS=detect_leaks=0");
  std::vector<char*> envp;
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string client = KAPI_LOAD_CLIENT;
  std::string library = KAPI_TEST_LIBRARY;
  std::string directory = logDirectory;
  std::string modeArg = mode;
  char* argv[] = {client.data(), library.data(), directory.data(), modeArg.data(), nullptr};
  pid_t pid = 0;
  if (::posix_spawn(&pid, client.c_str(), nullptr, nullptr, argv, envp.data()) != 0) return -1;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  int status = 0;
  for (;;) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(KapiLibrary, TheTestBuildExportsTheFunctionsAndOnlyItsSeams) {
  const auto symbols = dynamicSymbols(KAPI_TEST_LIBRARY);
  ASSERT_FALSE(symbols.empty());
  for (const auto& name : exported()) EXPECT_EQ(symbols.count(name), 1u) << name;
  for (const auto& name : symbols)
    EXPECT_TRUE(exported().count(name) || name.rfind("kapiTest", 0) == 0) << "also exported: " << name;
}

TEST(KapiLibrary, TheShippedLibraryExportsExactlyTheEighteenFunctions) {
  const std::string shipped = KAPI_SHIPPED_LIBRARY;
  if (shipped.empty()) GTEST_SKIP() << "the shipped library is not built yet";
  EXPECT_EQ(dynamicSymbols(shipped), exported());
}

TEST(KapiLibrary, UnloadingTheLibraryShutsItDown) {
  kapi_test::TempDir dir;
  ASSERT_EQ(runClient(dir.path(), "dlclose"), 0);
  const std::string log = kapi_test::readFile(dir.path() + "/kapi.log");
  EXPECT_NE(log.find("Terminate!"), std::string::npos);
  EXPECT_NE(log.find("Terminated!"), std::string::npos);
}

TEST(KapiLibrary, LeavingTheProcessWithoutTerminateShutsNothingDown) {
  kapi_test::TempDir dir;
  ASSERT_EQ(runClient(dir.path(), "exit"), 0);
  const std::string log = kapi_test::readFile(dir.path() + "/kapi.log");
  EXPECT_NE(log.find("KAPI configured: yes"), std::string::npos);
  EXPECT_EQ(log.find("Terminate!"), std::string::npos);
}

}  // namespace
