// The shared library: what it exports, and a client that loads it with dlopen and then unloads it
// (the library shuts itself down) or leaves the process without terminate (it does nothing).
#include <gtest/gtest.h>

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
#include "load_client_run.h"

namespace {

// Examines the built shared library from outside. The export tests run nm on it through a pipe and
// compare the names with one fixed list, where the test build may add names starting with kapiTest
// and the shipped one may add nothing. The other tests run a client program that loads the library
// and then judge by the log it leaves in a temporary directory.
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
  // -D reads the dynamic table, --defined-only leaves out what the library imports, and -C prints
  // C++ names with their parameters, as the list above spells them.
  FILE* pipe = ::popen(("nm -DC --defined-only '" + library + "'").c_str(), "r");
  // A failed start gives an empty set, which neither export test accepts.
  if (!pipe) return names;
  char line[4096];
  while (std::fgets(line, sizeof line, pipe)) {
    std::string text(line);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    // "<address> <type> <name>"
    const auto first = text.find(' ');
    const auto second = first == std::string::npos ? first : text.find(' ', first + 1);
    // Only the first two spaces separate fields, as a demangled name has spaces of its own: in
    // "0000000000001139 T kapi::put(kapi::Path, char const*)" they are at 16 and 18, and the name
    // is all from 19 on.
    if (second != std::string::npos) names.insert(text.substr(second + 1));
  }
  ::pclose(pipe);
  return names;
}

int runClient(const std::string& logDirectory, const std::string& mode) {
  return kapi_test::runLoadClient(KAPI_LOAD_CLIENT, KAPI_TEST_LIBRARY, logDirectory, mode);
}

TEST(KapiLibrary, TheTestBuildExportsTheFunctionsAndOnlyItsSeams) {
  const auto symbols = dynamicSymbols(KAPI_TEST_LIBRARY);
  ASSERT_FALSE(symbols.empty());
  for (const auto& name : exported()) EXPECT_EQ(symbols.count(name), 1u) << name;
  // rfind from position 0 can match only at the start, so this tests for a prefix.
  for (const auto& name : symbols)
    EXPECT_TRUE(exported().count(name) || name.rfind("kapiTest", 0) == 0) << "also exported: " << name;
}

TEST(KapiLibrary, TheShippedLibraryExportsExactlyTheEighteenFunctions) {
  const std::string shipped = KAPI_SHIPPED_LIBRARY;
  if (shipped.empty()) GTEST_SKIP() << "the shipped library is not built yet";
  // Equality works both ways: a missing function fails it, and so does a test seam that slipped
  // in.
  EXPECT_EQ(dynamicSymbols(shipped), exported());
}

TEST(KapiLibrary, UnloadingTheLibraryShutsItDown) {
  kapi_test::TempDir dir;
  ASSERT_EQ(runClient(dir.path(), "dlclose"), 0);
  const std::string log = kapi_test::readFile(dir.path() + "/kapi.log");
  // Neither text contains the other, so the two searches show separately that the shutdown began
  // and that it finished.
  EXPECT_NE(log.find("Terminate!"), std::string::npos);
  EXPECT_NE(log.find("Terminated!"), std::string::npos);
}

TEST(KapiLibrary, LeavingTheProcessWithoutTerminateShutsNothingDown) {
  kapi_test::TempDir dir;
  ASSERT_EQ(runClient(dir.path(), "exit"), 0);
  const std::string log = kapi_test::readFile(dir.path() + "/kapi.log");
  // Shows that the library was configured and its log written; without this the missing
  // "Terminate!" would prove nothing.
  EXPECT_NE(log.find("KAPI configured: yes"), std::string::npos);
  EXPECT_EQ(log.find("Terminate!"), std::string::npos);
}

}  // namespace
