// The facade's log files: the fallback log of a persistence set-up that finds no logger, and the
// communication library's log file that init's settings open. Both are owner-only; neither takes a
// directory from the KEA's name.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "api/common/log.h"
#include "api/kelo-private/init_controller.h"
#include "api/kelo-private/private_kelo.h"
#include "files.h"

namespace {

mode_t modeOf(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? (info.st_mode & 0777) : 0;
}

TEST(FacadeLogFiles, TheFallbackLogAndTheLibrarysLogAreOwnerOnlyAndStayInTheirDirectory) {
  kapi_test::TempDir dir;
  const auto previous = std::filesystem::current_path();
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  ASSERT_FALSE(kelo::log::exists());

  // A name of unusual length (refused, but the log comes first) is part of the file name, its
  // separators replaced.
  kelo::PersistenceConfig config;
  config.keaName = "../a";
  config.save = [](Json::Value) {};
  config.load = [](Json::Value& document) { document = Json::Value(); };
  EXPECT_FALSE(kelo::PrivateKelo::pAPI().configurePersistence(config));
  const std::string fallback = dir.path() + "/.._a-kapi-log.txt";
  EXPECT_EQ(modeOf(fallback), 0600u);
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/a"));
  EXPECT_NE(kapi_test::readFile(fallback).find("logging is set to 5"), std::string::npos);

  kelo::InitController init("library-kea");
  EXPECT_EQ(init.logStream(), stderr);
  init.setLogFile(dir.path() + "/kcl.log");
  FILE* const stream = init.logStream();
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(modeOf(dir.path() + "/kcl.log"), 0600u);
  init.setLogFile(dir.path() + "/kcl.log");
  EXPECT_EQ(init.logStream(), stream) << "one stream per file for the process";
  init.setLogFile("stdout");
  EXPECT_EQ(init.logStream(), stdout);
  init.setLogFile("stderr");
  EXPECT_EQ(init.logStream(), stderr);
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/stdout"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/stderr"));
  init.setLogFile(dir.path() + "/no/such/directory/kcl.log");
  EXPECT_EQ(init.logStream(), nullptr);

  ASSERT_EQ(::chdir(previous.c_str()), 0);
}

}  // namespace
