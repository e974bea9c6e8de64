// The library's log file, set up once per process by the first configure: each case runs in a
// child process of its own (which runs the test body again up to its statement, so each makes its
// own directories).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "kapi_session.h"

namespace {

// Runs `body` in a child process; the child's exit status is 0 when `body` returned true.
template <typename Body>
void inOwnProcess(Body body, const char* stderrPattern = "") {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        fake_kcl::reset();
        fake_ddb::reset();
        fake_facade::reset();
        const bool ok = body();
        kapi::terminate();
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), stderrPattern);
}

TEST(KapiLogFile, IsCreatedOwnerOnlyInTheLogDirectory) {
  inOwnProcess([] {
    kapi_test::TempDir dir;
    if (kapi::configure("testkea", dir.path().c_str(), "{}", kapi::LogLevel::info, 0, nullptr) !=
        kapi::ConfigOutcome::okay)
      return false;
    struct stat info {};
    return ::stat((dir.path() + "/kapi.log").c_str(), &info) == 0 && (info.st_mode & 0777) == 0600 &&
           kapi_test::readFile(dir.path() + "/kapi.log").find("Configure KAPI::") != std::string::npos;
  });
}

TEST(KapiLogFile, AnEmptyDirectoryIsTheWorkingDirectory) {
  inOwnProcess([] {
    kapi_test::TempDir dir;
    if (::chdir(dir.path().c_str()) != 0) return false;
    return kapi::configure("testkea", "", "{}", kapi::LogLevel::info, 0, nullptr) == kapi::ConfigOutcome::okay &&
           std::filesystem::exists(dir.path() + "/kapi.log") && fake_facade::initSettings().logFile == "./kcl.log";
  });
}

TEST(KapiLogFile, ALongPathIsNotCut) {
  inOwnProcess([] {
    kapi_test::TempDir dir;
    std::string deep = dir.path();
    while (deep.size() < 400) deep += "/a-directory-name-of-some-length";
    std::filesystem::create_directories(deep);
    return kapi::configure("testkea", deep.c_str(), "{}", kapi::LogLevel::info, 0, nullptr) ==
               kapi::ConfigOutcome::okay &&
           std::filesystem::exists(deep + "/kapi.log") && fake_facade::initSettings().logFile == deep + "/kcl.log";
  });
}

TEST(KapiLogFile, AFileThatCannotBeOpenedFallsBackToStandardError) {
  inOwnProcess(
      [] {
        return kapi::configure("testkea", "/nonexistent/kapi-log-directory", "{}", kapi::LogLevel::info, 0, nullptr) ==
               kapi::ConfigOutcome::okay;
      },
      "Configure KAPI::");
}

TEST(KapiLogFile, TheCFormCannotSwitchTheLogOff) {
  // Level none writes nothing; the C form's level 0 is normal, which writes the failure. (Each
  // child process makes its own directory.)
  inOwnProcess([] {
    kapi_test::TempDir dir;
    return kapi::configure("testkea", dir.path().c_str(), "{}", kapi::LogLevel::none, 0, nullptr) ==
               kapi::ConfigOutcome::okay &&
           kapi::put("{") == kapi::PutOutcome::unparseableJSON && kapi_test::readFile(dir.path() + "/kapi.log").empty();
  });
  inOwnProcess([] {
    kapi_test::TempDir dir;
    return kapiConfigure("testkea", dir.path().c_str(), "{}", 0, 0, nullptr) == 0 && kapiPut("{") == 2 &&
           kapi_test::readFile(dir.path() + "/kapi.log").find("failed to parse message") != std::string::npos;
  });
}

}  // namespace
