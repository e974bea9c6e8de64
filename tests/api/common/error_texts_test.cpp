// The error texts a KEA can receive and README.md's error table, kept in step: every text of the
// library's table (api/common/error_texts.h) that reaches a KEA, and every text of the communication
// library a band's failure brings, stands in the README's tables word for word; and the code of the
// request paths builds its texts from that table, never from a literal of its own.
#include "api/common/error_texts.h"

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "api/command/command.h"
#include "kapi-service/dispatcher/dispatcher.h"
#include "kcl.h"

namespace {

namespace fs = std::filesystem;
using kelo::ErrorText;

const fs::path kRoot = KELO_SOURCE_DIR;

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The rows of the README table whose header row starts with `header` ("" when there is none).
std::string readmeTable(const std::string& header) {
  std::istringstream in(readFile(kRoot / "README.md"));
  std::string table;
  bool inside = false;
  for (std::string line; std::getline(in, line);) {
    if (!inside) {
      inside = line.rfind(header, 0) == 0;
      continue;
    }
    if (line.empty() || line[0] != '|') break;
    table += line + "\n";
  }
  return table;
}

std::string quoted(const std::string& text) {
  return "\"" + text + "\"";
}

TEST(ErrorTexts, EveryTextThatReachesAKeaStandsInTheReadmesErrorTable) {
  const std::string table = readmeTable("| error text");
  ASSERT_NE(table, "") << "README.md has no table whose header starts \"| error text\"";
  std::set<std::string> seen;
  for (const auto& entry : kelo::kErrorTexts) {
    EXPECT_TRUE(seen.insert(entry.text).second) << "written twice: " << entry.text;
    if (!entry.reachesKea) continue;
    EXPECT_TRUE(table.find(quoted(entry.text)) != std::string::npos)
        << "README.md's error table lacks " << quoted(entry.text);
  }
}

// The failures a band's error event can carry (a band's error codes and the library's own time-out
// and protocol failures): the KEA receives the communication library's text with its kind.
TEST(ErrorTexts, EveryFailureOfTheBandStandsInTheReadmeWithItsKind) {
  const std::string table = readmeTable("| kind");
  ASSERT_NE(table, "") << "README.md has no table whose header starts \"| kind\"";
  const int codes[] = {KCL_ERROR_NULL,          KCL_ERROR_MISMATCH,    KCL_ERROR_WRONG_STATE,
                       KCL_ERROR_BUSY,          KCL_ERROR_BAD_VALUE,   KCL_ERROR_BAD_PARTNER_KEY,
                       KCL_ERROR_OUT_OF_MEMORY, KCL_ERROR_LOW_BATTERY, KCL_ERROR_RETRY,
                       KCL_ERROR_TIMEOUT};
  std::istringstream rows(table);
  std::vector<std::string> lines;
  for (std::string line; std::getline(rows, line);) lines.push_back(line);
  for (const int code : codes) {
    const std::string kind = quoted(kelo::Dispatcher::errorName(code));
    const std::string text = quoted(kelo::Command::errorDescription(code));
    bool together = false;
    for (const auto& line : lines)
      together = together || (line.find(kind) != std::string::npos && line.find(text) != std::string::npos);
    EXPECT_TRUE(together) << "README.md has no row with " << kind << " and " << text;
  }
}

TEST(ErrorTexts, ValuesFillTheNamesInTurn) {
  using kelo::errorText;
  EXPECT_EQ(errorText(ErrorText::balked, {"3"}), "balked, handle: 3");
  EXPECT_EQ(errorText(ErrorText::unknownBand, {"-1", "ab"}),
            "controller submitted with unknown tid: -1 and unknown pid: 'ab'");
  // A value holding angle brackets is not read again; a name without a value stays.
  EXPECT_EQ(errorText(ErrorText::unknownPath, {"<x>"}), "unknown path: '<x>'");
  EXPECT_EQ(errorText(ErrorText::unknownBand, {"7"}),
            "controller submitted with unknown tid: 7 and unknown pid: '<pid>'");
  EXPECT_EQ(errorText(ErrorText::timedOut, {"ignored"}), "timed out");
}

// ---- the request paths' code ----

bool startsALiteral(const std::string& argument) {
  return argument.rfind("\"", 0) == 0 || argument.rfind("std::string(\"", 0) == 0;
}

std::string trim(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\n");
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t\n") - first + 1);
}

// The arguments of the call whose "(" is at `open`, split at its top-level commas; empty when the
// parenthesis is never closed.
std::vector<std::string> callArguments(const std::string& code, std::size_t open) {
  std::vector<std::string> arguments(1);
  int depth = 0;
  for (std::size_t i = open + 1; i < code.size(); ++i) {
    const char c = code[i];
    if (c == '"' || c == '\'') {
      const std::size_t start = i;
      for (++i; i < code.size() && code[i] != c; ++i)
        if (code[i] == '\\') ++i;
      arguments.back() += code.substr(start, i - start + 1);
      continue;
    }
    if (c == '(' || c == '{' || c == '[') ++depth;
    if ((c == ')' || c == '}' || c == ']') && depth-- == 0) {
      for (auto& argument : arguments) argument = trim(argument);
      return arguments;
    }
    if (c == ',' && depth == 0) {
      arguments.emplace_back();
      continue;
    }
    arguments.back() += c;
  }
  return {};
}

// Source text without its comments (string literals kept).
std::string withoutComments(const std::string& source) {
  std::string code;
  for (std::size_t i = 0; i < source.size(); ++i) {
    if (source[i] == '"') {
      const std::size_t start = i;
      for (++i; i < source.size() && source[i] != '"'; ++i)
        if (source[i] == '\\') ++i;
      code += source.substr(start, i - start + 1);
    } else if (source.compare(i, 2, "//") == 0) {
      i = source.find('\n', i) - 1;
    } else if (source.compare(i, 2, "/*") == 0) {
      i = source.find("*/", i) + 1;
    } else {
      code += source[i];
    }
  }
  return code;
}

// An error text given as a literal where a request path records an error: to (code -1), as an
// error pair of the layer's own, or as a refusal.
std::vector<std::string> literalErrors(const std::string& code) {
  std::vector<std::string> found;
  const auto isNameChar = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
  for (const std::string call : {"setErrorMessage", "fail", "failWork", "addError"}) {
    for (std::size_t at = code.find(call + "("); at != std::string::npos;
         at = code.find(call + "(", at + 1)) {
      if (at > 0 && isNameChar(code[at - 1])) continue;
      const auto arguments = callArguments(code, at + call.size());
      if (arguments.empty() || !startsALiteral(arguments[0])) continue;
      // A text recorded with the communication library's code: the KEA gets that code's own text.
      if (arguments.size() == 2 && arguments[1] != "-1") continue;
      found.push_back(call + "(" + arguments[0] + ", ...)");
    }
  }
  for (const std::string pair : {"{-1, \"", "(-1, \""})
    for (std::size_t at = code.find(pair); at != std::string::npos; at = code.find(pair, at + 1))
      found.push_back(code.substr(at, code.find('\n', at) - at));
  for (const std::string assignment : {"refusal = \"", "error = \"", "refusal += \""})
    for (std::size_t at = code.find(assignment); at != std::string::npos; at = code.find(assignment, at + 1))
      if (at == 0 || !isNameChar(code[at - 1])) found.push_back(code.substr(at, code.find('\n', at) - at));
  return found;
}

TEST(ErrorTexts, TheRequestPathsTakeTheirErrorTextsFromTheTable) {
  // The guard itself: a literal error text is found, one with the library's code is not.
  EXPECT_EQ(literalErrors("work->setErrorMessage(\"timed out\", -1);").size(), 1u);
  EXPECT_EQ(literalErrors("fail(\"a, b (\" + x, -1); addError(-1, \"t\");").size(), 2u);
  EXPECT_EQ(
      literalErrors(withoutComments("fail(\"KCL Error:: \" + d, error.code); // fail(\"x\", -1)")).size(),
      0u);

  const char* const folders[] = {"api/src/kapi-service/dispatcher",
                                 "api/src/api/controller",
                                 "api/src/api/work",
                                 "api/src/api/device",
                                 "api/src/api/kelo-private",
                                 "api/src/api/device-manager"};
  int files = 0;
  for (const char* folder : folders) {
    for (const auto& entry : fs::directory_iterator(kRoot / folder)) {
      const auto extension = entry.path().extension();
      if (extension != ".cpp" && extension != ".h") continue;
      ++files;
      for (const auto& literal : literalErrors(withoutComments(readFile(entry.path()))))
        ADD_FAILURE() << entry.path().lexically_relative(kRoot).string() << ": an error text of its own, "
                      << literal
                      << ": write it in api/src/api/common/error_texts.h and README.md's error table";
    }
  }
  EXPECT_GT(files, 50);
}

}  // namespace
