// The error texts a KEA can receive and README.md's error table, kept in step: every text of the
// library's table (api/common/error_texts.h) that reaches a KEA, and every text of the communication
// library a band's failure brings, stands in the README's tables word for word; every text of the
// README's error table is one of those the table gives; and nothing but the table's texts can reach a
// reply's "errors" (the types say so; the places that record a text which never reaches a KEA are
// named here, and tests/api/common/error_texts_guard.cpp holds the code that must not compile).
#include "api/common/error_texts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "api/command/command.h"
#include "api/controller/controller.h"
#include "api/work/work.h"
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
  EXPECT_EQ(kelo::tableText(ErrorText::balked, {"3"}), "balked, handle: 3");
  EXPECT_EQ(errorText(ErrorText::unknownBand, {"-1", "ab"}),
            "controller submitted with unknown tid: -1 and unknown pid: 'ab'");
  // A value holding angle brackets is not read again; a name without a value stays.
  EXPECT_EQ(errorText(ErrorText::unknownPath, {"<x>"}), "unknown path: '<x>'");
  EXPECT_EQ(errorText(ErrorText::unknownBand, {"7"}),
            "controller submitted with unknown tid: 7 and unknown pid: '<pid>'");
  EXPECT_EQ(errorText(ErrorText::timedOut, {"ignored"}), "timed out");
}

// ---- the guard ----

// What the types refuse, for the KEA-facing errors: nothing but the table's text becomes an
// ErrorMessage, and the places that record or reply an error take nothing else.
template <typename T>
concept ControllerTakes = requires(kelo::Controller& controller, T text) { controller.addError(-1, text); };
template <typename T>
concept ResponseTakes = requires(kelo::Response& response, Json::Value& json, T text) {
  response.addError(json, "error", text);
};
template <typename T>
concept ReplyErrorTakes = requires(kelo::Message* message, Json::Value& json, T text) {
  kelo::Dispatcher::replyError(message, json, text);
};
template <typename T>
concept OutcomeTakes = requires(Json::Value& json, T errors) {
  kelo::Dispatcher::addOutcome(json, kelo::WorkOutcome::failed, errors);
};
template <typename T>
concept WorkTakes = requires(kelo::Work& work, T text) { work.fail(text, -1); };

static_assert(!std::is_constructible_v<kelo::ErrorMessage, const char*>);
static_assert(!std::is_constructible_v<kelo::ErrorMessage, std::string>);
static_assert(!std::is_constructible_v<kelo::ErrorMessage, std::string_view>);
static_assert(!std::is_assignable_v<kelo::ErrorMessage&, std::string>);
static_assert(!std::is_assignable_v<kelo::ErrorMessage&, const char*>);
static_assert(ControllerTakes<kelo::ErrorMessage> && !ControllerTakes<const char*> && !ControllerTakes<std::string>);
static_assert(ResponseTakes<kelo::ErrorMessage> && !ResponseTakes<const char*> && !ResponseTakes<std::string>);
static_assert(ReplyErrorTakes<kelo::ErrorMessage> && !ReplyErrorTakes<const char*> &&
              !ReplyErrorTakes<std::string>);
static_assert(WorkTakes<kelo::ErrorMessage> && !WorkTakes<const char*> && !WorkTakes<std::string>);
static_assert(OutcomeTakes<kelo::ErrorMessage> && OutcomeTakes<kelo::ReplyErrors> &&
              !OutcomeTakes<kelo::ErrorList> && !OutcomeTakes<std::pair<int, std::string>>);
static_assert(!std::is_constructible_v<kelo::ReplyErrors, kelo::ErrorList>);

// Whether the code names the row `name` (ErrorText::name, not a longer name it begins).
bool uses(const std::string& code, const std::string& name) {
  const std::string token = "ErrorText::" + name;
  for (std::size_t at = code.find(token); at != std::string::npos; at = code.find(token, at + 1)) {
    const char next = at + token.size() < code.size() ? code[at + token.size()] : ' ';
    if (!std::isalnum(static_cast<unsigned char>(next)) && next != '_') return true;
  }
  return false;
}

std::string trim(const std::string& text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// The reverse: each text of the README's error table (the quoted texts of a row's first cell) is a
// row of the library's table that reaches a KEA and that the code uses; a text no code produces fails.
TEST(ErrorTexts, EveryTextOfTheReadmesErrorTableIsOneTheCodeProduces) {
  const std::string table = readmeTable("| error text");
  ASSERT_NE(table, "");
  // The rows of the library's table by name, from its header, to find where the code uses each.
  const std::string header = readFile(kRoot / "api/src/api/common/error_texts.h");
  std::vector<std::string> names;
  for (std::size_t at = header.find("{ErrorText::"); at != std::string::npos;
       at = header.find("{ErrorText::", at + 1)) {
    const std::size_t start = at + 12;
    names.push_back(header.substr(start, header.find(',', start) - start));
  }
  ASSERT_EQ(names.size(), kelo::kErrorTexts.size());
  std::string code;
  for (const auto& entry : fs::recursive_directory_iterator(kRoot / "api/src")) {
    const auto extension = entry.path().extension();
    if ((extension == ".cpp" || extension == ".h") && entry.path().filename() != "error_texts.h")
      code += readFile(entry.path());
  }
  // Longest first, so that no text is taken for a part of a longer one.
  std::vector<std::size_t> rows(kelo::kErrorTexts.size());
  for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = i;
  std::sort(rows.begin(), rows.end(), [](std::size_t a, std::size_t b) {
    return std::string_view(kelo::kErrorTexts[a].text).size() > std::string_view(kelo::kErrorTexts[b].text).size();
  });
  std::istringstream lines(table);
  std::string line;
  std::getline(lines, line);  // the separator row
  int checked = 0;
  while (std::getline(lines, line)) {
    const std::size_t cellEnd = line.find(" | ");
    ASSERT_NE(cellEnd, std::string::npos) << line;
    std::string cell = line.substr(1, cellEnd - 1);
    for (const std::size_t i : rows) {
      const std::string text = quoted(kelo::kErrorTexts[i].text);
      const std::size_t at = cell.find(text);
      if (at == std::string::npos) continue;
      EXPECT_TRUE(kelo::kErrorTexts[i].reachesKea) << text << " is marked as never reaching a KEA";
      EXPECT_TRUE(uses(code, names[i]))
          << text << ": no code makes it (ErrorText::" << names[i] << ")";
      cell.replace(at, text.size(), ",");
      ++checked;
    }
    EXPECT_EQ(cell.find_first_not_of(", "), std::string::npos)
        << "README.md's error table has a text the library's table does not give: "
        << trim(cell.substr(std::min(cell.find_first_not_of(", "), cell.size())));
  }
  EXPECT_GT(checked, 50);
}

// The guard's reverse check itself: a row of texts of the table passes, one with a text of its own
// does not.
TEST(ErrorTexts, TheReverseCheckFindsATextOfItsOwn) {
  const auto rest = [](std::string cell) {
    for (const auto& entry : kelo::kErrorTexts) {
      const std::size_t at = cell.find(quoted(entry.text));
      if (at != std::string::npos) cell.replace(at, quoted(entry.text).size(), ",");
    }
    return trim(cell.substr(std::min(cell.find_first_not_of(", "), cell.size())));
  };
  EXPECT_EQ(rest(R"( "timed out", "early timeout" )"), "");
  EXPECT_EQ(rest(R"( "timed out", "the band lost its way" )"), R"("the band lost its way")");
}

// A row marked as never reaching a KEA becomes an error only through unreachedText, and only here:
// the works of the controllers no request path runs (nothing outside their own files names them),
// and a failure recorded after the work achieved what it was for (its reply is a success, which
// shows no errors: tests/api/work/local_signing_works_test.cpp, "sign refused after the key was made").
TEST(ErrorTexts, RowsThatNeverReachAKeaAreMadeOnlyWhereNoReplyShowsThem) {
  const std::map<std::string, int> allowed = {{"api/src/api/work/service_works.cpp", 3},
                                              {"api/src/api/work/local_signing_works.cpp", 2}};
  std::map<std::string, int> found;
  for (const auto& entry : fs::recursive_directory_iterator(kRoot / "api/src")) {
    const auto extension = entry.path().extension();
    if (extension != ".cpp" && extension != ".h") continue;
    const std::string name = entry.path().lexically_relative(kRoot).string();
    if (name == "api/src/api/common/error_texts.h") continue;
    const std::string source = readFile(entry.path());
    for (std::size_t at = source.find("unreachedText("); at != std::string::npos;
         at = source.find("unreachedText(", at + 1))
      ++found[name];
    for (const char* controller : {"GetFirmwareVersionController", "GenLocalKeysController"}) {
      if (name.find("api/src/api/controller/") != 0) {
        EXPECT_EQ(source.find(controller), std::string::npos) << name << " runs " << controller;
      }
    }
    // An operation's recorded errors reach a reply (ReplyErrors) only as the controller recorded
    // them, through its typed addError: no other class of the library hands over a list of its own.
    if (name != "api/src/api/controller/controller.h" && name != "api/src/api/controller/controller.cpp") {
      EXPECT_EQ(source.find("getErrors() "), std::string::npos) << name << " defines getErrors";
    }
  }
  EXPECT_EQ(found, allowed);
}

}  // namespace
