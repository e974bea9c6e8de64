// The process's logger: a file created owner-only with the function name in each record, standard
// error when the file cannot be opened, once per process. Each case runs in a child process (the
// logger cannot be taken down again).
#include "api/common/log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "files.h"

namespace {

using kapi_test::readFile;

void writeToAFile(const std::string& path) {
  if (!kelo::log::initFile(path, kelo::log::Severity::info)) std::_Exit(2);
  if (kelo::log::initFile(path + ".second", kelo::log::Severity::debug)) std::_Exit(3);  // one logger
  KELO_LOG(info) << "hello " << 42;
  KELO_LOG(debug) << "not at info";
  std::_Exit(0);
}

TEST(Log, RecordsGoToAnOwnerOnlyFileWithTheirFunctionNames) {
  kapi_test::TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string path = dir.path() + "/kapi.log";
  EXPECT_EXIT(writeToAFile(path), ::testing::ExitedWithCode(0), "");
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string text = readFile(path);
  EXPECT_NE(text.find("[{anonymous}::writeToAFile] hello 42"), std::string::npos) << text;
  EXPECT_EQ(text.find("not at info"), std::string::npos);
  EXPECT_NE(access((path + ".second").c_str(), F_OK), 0);
}

void writeWithoutAFile() {
  kelo::log::initFile("/nonexistent-kapi-dir/kapi.log", kelo::log::Severity::warning);
  KELO_LOG(warning) << "to standard error";
  std::fflush(stderr);
  std::_Exit(0);
}

TEST(Log, AFileThatCannotBeOpenedFallsBackToStandardError) {
  EXPECT_EXIT(writeWithoutAFile(), ::testing::ExitedWithCode(0), "writeWithoutAFile\\] to standard error");
}

}  // namespace
