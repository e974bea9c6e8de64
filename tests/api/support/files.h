// Files for tests: a temporary directory removed with its content, a file's whole text, how often a
// text holds a part, and a wait for a text to appear in a file.
#pragma once

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>

namespace kapi_test {

inline std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// How many times `part` stands in `text`, overlapping ones included.
inline std::size_t countOf(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The first of `texts` (none of them empty) that the file holds, waiting up to `timeout`; "" when
// none came.
inline std::string waitForOneOf(const std::string& path, std::initializer_list<std::string> texts,
                                std::chrono::seconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const std::string content = readFile(path);
    for (const std::string& text : texts)
      if (content.find(text) != std::string::npos) return text;
    if (std::chrono::steady_clock::now() > until) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Waits until the file holds `text`: false when it does not within `timeout`.
inline bool waitForText(const std::string& path, const std::string& text, std::chrono::seconds timeout) {
  return !waitForOneOf(path, {text}, timeout).empty();
}

// A fresh directory under the temporary directory (TMPDIR, else /tmp): empty path() when none
// could be made. Every test that makes files uses one.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kapi-test-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data()) ? pattern : std::string();
  }
  ~TempDir() {
    if (kept_ || path_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // Left in place at the end, for a person to look at.
  void keep() { kept_ = true; }

 private:
  std::string path_;
  bool kept_ = false;
};

}  // namespace kapi_test
