// The process's logger: a file made owner-only (also one that was there before) with the function
// name in each record and no record longer than 16 KiB, standard error when the file cannot be
// opened, once per process until the library is unloaded. Each case runs in a child process (the
// logger cannot be set up again).
#include "api/common/log.h"

#include <fcntl.h>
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
  std::string accents;
  for (int i = 0; i < 10000; ++i) accents += "\xc3\xa9";
  KELO_LOG(info) << "long " << accents;
  kelo::log::release();  // the library is unloaded: the file is closed, nothing more is written
  KELO_LOG(info) << "after release";
  std::_Exit(0);
}

TEST(Log, RecordsGoToAnOwnerOnlyFileWithTheirFunctionNames) {
  kapi_test::TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string path = dir.path() + "/kapi.log";
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0644);  // there before, world-readable
  ASSERT_GE(fd, 0);
  ASSERT_EQ(fchmod(fd, 0644), 0);
  ASSERT_EQ(write(fd, "earlier\n", 8), 8);
  close(fd);
  EXPECT_EXIT(writeToAFile(path), ::testing::ExitedWithCode(0), "");
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string text = readFile(path);
  EXPECT_EQ(text.rfind("earlier\n", 0), 0u);
  EXPECT_NE(text.find("[{anonymous}::writeToAFile] hello 42"), std::string::npos) << text;
  EXPECT_EQ(text.find("not at info"), std::string::npos);
  // Cut at a character's start: "long " and 8189 whole characters of the 20005 bytes.
  EXPECT_NE(text.find("\xc3\xa9 ... (16383 of 20005 bytes)\n"), std::string::npos);
  EXPECT_EQ(text.find("after release"), std::string::npos);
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
