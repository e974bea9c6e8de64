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
#include <sstream>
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
  // The function name counts too; so does the fatal level's longest name.
  kelo::log::write(kelo::log::Severity::fatal, __FILE__, __LINE__, std::string(500, 'f'), std::string(17000, 'x'));
  kelo::log::write(kelo::log::Severity::info, __FILE__, __LINE__, "kelo::fits", std::string(16000, 'y'));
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
  // No record is longer than 16 KiB, its time, level, thread, function name and line feed included;
  // a long text is cut at a character's start, its length kept and its full length named.
  std::istringstream lines(text);
  int cut = 0;
  for (std::string line; std::getline(lines, line);) {
    EXPECT_LE(line.size() + 1, 16384u) << line.substr(0, 120);
    std::size_t kept = 0;
    char rest[32] = {};
    const auto at = line.find(" ... (");
    if (at == std::string::npos || std::sscanf(line.c_str() + at, " ... (%zu of %31s", &kept, rest) != 2) continue;
    ++cut;
    EXPECT_GT(line.size() + 1, 16384u - 64) << "cut far below the bound";
    const auto body = line.rfind("] ", at);
    ASSERT_NE(body, std::string::npos);
    EXPECT_EQ(at - (body + 2), kept) << line.substr(0, 120);
    if (line.find("] long ") != std::string::npos) {
      EXPECT_EQ(line.substr(at - 2, 2), "\xc3\xa9");
      EXPECT_EQ(std::string(rest), "20005");
    }
  }
  EXPECT_EQ(cut, 2);  // "long ..." and the long function's record; the 16000 bytes fit
  EXPECT_NE(text.find("[kelo::fits] " + std::string(16000, 'y') + "\n"), std::string::npos);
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
