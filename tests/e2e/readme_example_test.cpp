// The minimal KEA of README.md, taken from README.md itself when the test runs (a copy would go on
// passing after the README's one broke): its C block built with the compile line that follows it,
// then run as a newcomer runs it, from a directory that holds the library where its dlopen looks,
// against a headless Bandforge.
#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/value.h>
#include <json/writer.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../api/support/files.h"
#include "../support/child_process.h"
#include "support/emulator_process.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The README builds the library in build/kapi and runs the example from the tree's root.
const fs::path kReadmeBuildDirectory = "build/kapi";
// The port the example configures: Bandforge's default.
const std::string kReadmePort = "9088";
// Guards against a hang only: a build, or a run under the sanitizers, takes seconds.
constexpr auto kDeadline = 180s;

std::vector<std::string> words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> all;
  for (std::string word; in >> word;) all.push_back(word);
  return all;
}

// The first ```c block of `readme` ("" when there is none), and after it the first line that
// starts "    cc " without its indent ("" when there is none).
void readmeExample(const std::string& readme, std::string& source, std::string& compileLine) {
  std::istringstream in(readme);
  std::string line;
  while (std::getline(in, line) && line != "```c") {
  }
  bool closed = false;
  while (std::getline(in, line) && !(closed = line.rfind("```", 0) == 0)) source += line + "\n";
  if (!closed) {
    source.clear();
    return;
  }
  while (std::getline(in, line))
    if (line.rfind("    cc ", 0) == 0) {
      compileLine = line.substr(4);
      return;
    }
}

// `source` with `port` in place of the port its configure call names (tests run side by side, so the
// test's own Bandforge may not have 9088); "" when the call names no such port.
std::string onPort(std::string source, int port) {
  const auto call = source.find("configure(\"");
  const auto end = source.find(')', call);
  const auto at = source.find(kReadmePort, call);
  const auto digit = [&](std::size_t i) {
    return i < source.size() && std::isdigit(static_cast<unsigned char>(source[i]));
  };
  if (call == std::string::npos || at == std::string::npos || end == std::string::npos || at > end ||
      digit(at - 1) || digit(at + kReadmePort.size()))
    return {};
  return source.replace(at, kReadmePort.size(), std::to_string(port));
}

TEST(ReadmeExample, TheMinimalKeaBuildsAndGetsItsReply) {
  std::string source, compileLine;
  readmeExample(kapi_test::readFile(KELO_SOURCE_DIR "/README.md"), source, compileLine);
  ASSERT_NE(source, "") << "README.md has no ```c block";
  ASSERT_NE(compileLine, "") << "README.md has no line \"    cc ...\" after its ```c block";
  const auto split = compileLine.find(" && ");
  ASSERT_NE(split, std::string::npos) << "the compile line does not run the program: " << compileLine;
  std::vector<std::string> build = words(compileLine.substr(0, split));
  const std::vector<std::string> run = words(compileLine.substr(split + 4));
  ASSERT_EQ(build.front(), "cc") << compileLine;
  ASSERT_FALSE(run.empty()) << compileLine;
  std::string sourceFile;
  for (const auto& word : build)
    if (word.size() > 2 && word.compare(word.size() - 2, 2, ".c") == 0) sourceFile = word;
  ASSERT_NE(sourceFile, "") << "the compile line names no .c file: " << compileLine;

  e2e::Emulator bandforge(BANDFORGE_E2E_HOST);
  const int port = bandforge.launch();
  ASSERT_GT(port, 0) << bandforge.transcript();
  const std::string mine = onPort(source, port);
  ASSERT_NE(mine, "") << "the example's configure call no longer names port " << kReadmePort << ":\n" << source;

  // The tree's root as the README has it, with this build's library in place.
  kapi_test::TempDir root;
  ASSERT_NE(root.path(), "");
  const fs::path library =
      fs::path(root.path()) / kReadmeBuildDirectory / fs::path(KAPI_LIBRARY).lexically_relative(KELO_BINARY_DIR);
  fs::create_directories(library.parent_path());
  fs::create_symlink(KAPI_LIBRARY, library);
  std::ofstream(root.path() + "/" + sourceFile) << mine;

  // Built by the C compiler of this build, as its programs are (a sanitized library loads only
  // into a program with the sanitizers' runtimes).
  build.front() = KELO_C_COMPILER;
  const std::vector<std::string> linkOptions = words(KELO_LINK_OPTIONS);
  build.insert(build.begin() + 1, linkOptions.begin(), linkOptions.end());
  ASSERT_EQ(kelo_test::runProgram(build, kDeadline, std::string(), root.path()), 0)
      << "the README's example no longer builds with: " << compileLine;

  const std::string output = root.path() + "/output.txt";
  const int status = kelo_test::runProgram(run, kDeadline, output, root.path());
  const std::string printed = kapi_test::readFile(output);
  const std::string kapiLog = kapi_test::readFile(root.path() + "/kapi.log");
  EXPECT_EQ(status, 0) << "(-1: killed after " << kDeadline.count() << " s)\n"
                       << printed << "\n--- kapi.log (end) ---\n"
                       << kapiLog.substr(kapiLog.size() > 20000 ? kapiLog.size() - 20000 : 0);
  const auto reply = printed.find("reply: ");
  ASSERT_NE(reply, std::string::npos) << "the example printed no reply:\n" << printed;
  Json::Value answer;
  ASSERT_TRUE(Json::Reader().parse(printed.substr(reply + 7), answer)) << printed;
  EXPECT_EQ(answer["exchange"], "hello") << printed;
  EXPECT_EQ(answer["path"], "init/get") << printed;
  EXPECT_EQ(answer["successful"], true) << printed;

  // Its log directory "." is the directory it runs in.
  EXPECT_NE(kapiLog, "");
  EXPECT_NE(kapi_test::readFile(root.path() + "/kcl.log"), "");
}

}  // namespace
