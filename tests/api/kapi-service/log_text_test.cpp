// Messages as log lines: the compact text with every secret masked, and a huge message cut to a few
// KiB with its full length, never inside a secret, an escape sequence or a UTF-8 sequence.
#include "kapi-service/json/log_text.h"

#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/writer.h>

#include <regex>
#include <string>

namespace {

Json::Value parse(const std::string& text) {
  Json::Value value;
  Json::Reader reader;
  EXPECT_TRUE(reader.parse(text, value, false)) << text;
  return value;
}

std::string compact(const Json::Value& value) {
  Json::FastWriter writer;
  writer.omitEndingLineFeed();
  return writer.write(value);
}

TEST(LogText, AShortMessageIsItsCompactTextWithSecretsMasked) {
  struct Case {
    const char* message;
    const char* logged;
  };
  const Case cases[] = {
      {R"({"path":"sign/run","request":{"pid":"00ff","hash":"ab"},"n":[1,2.5,null,true,"\u00e9\""]})",
       R"({"n":[1,2.5,null,true,"\u00e9\""],"path":"sign/run","request":{"hash":"ab","pid":"00ff"}})"},
      {R"({"request":{"key":"s1","nested":[{"deviceKey":"s2"},{"a":{"totp":"s3"}}]}})",
       R"({"request":{"key":"***","nested":[{"deviceKey":"***"},{"a":{"totp":"***"}}]}})"},
      {R"({"response":{"provisions":{"devices":[{"provision":"s4"}]}},"serverNonce":{"deep":"s5"}})",
       R"({"response":{"provisions":"***"},"serverNonce":"***"})"},
      {R"([{"kelobandNonce":"s6"},"key"])", R"([{"kelobandNonce":"***"},"key"])"},
      {"null", "null"},
      {R"("text")", R"("text")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(kelo::logText(parse(c.message)), c.logged);
  }
  // The writer agrees with the one that writes the KEA's texts, here on a long array of numbers.
  Json::Value numbers(Json::arrayValue);
  for (int i = 0; i < 100; ++i) numbers.append(i * 0.1);
  EXPECT_EQ(kelo::logText(numbers), compact(numbers));
}

TEST(LogText, AHugeMessageIsCutWithItsFullLength) {
  Json::Value request = parse(R"({"path":"sign/run","exchange":"big","request":{"pid":"00ff"}})");
  request["request"]["hash"] = std::string(10 * 1024 * 1024, 'a');
  const std::string full = compact(request);
  const std::string logged = kelo::logText(request);
  EXPECT_LE(logged.size(), kelo::kLogTextLimit + 40);
  const std::string tail = " ... (4096 of " + std::to_string(full.size()) + " bytes)";
  ASSERT_GT(logged.size(), tail.size());
  EXPECT_EQ(logged.substr(logged.size() - tail.size()), tail);
  EXPECT_EQ(full.compare(0, logged.size() - tail.size(), logged, 0, logged.size() - tail.size()), 0);

  // Exactly at the limit nothing is cut.
  const std::string exact = compact(Json::Value(std::string(kelo::kLogTextLimit - 2, 'b')));
  ASSERT_EQ(exact.size(), kelo::kLogTextLimit);
  EXPECT_EQ(kelo::logText(Json::Value(std::string(kelo::kLogTextLimit - 2, 'b'))), exact);
}

TEST(LogText, TheCutNeverSplitsAnEscapeAndNeverShowsASecret) {
  // Escapes of every length land on every position around the limit.
  const std::string pieces[] = {"\xc3\xa9", "\xf0\x9f\x98\x80", "\"", "\\", "\n", "\x01", "x"};
  const std::regex partialEscape(R"((^|[^\\])(\\\\)*\\(u[0-9a-f]{0,3})?$)");
  for (const std::string& piece : pieces) {
    for (std::size_t shift = 0; shift < 12; ++shift) {
      std::string text(shift, 'p');
      while (text.size() < 200) text += piece;
      const Json::Value value(text);
      const std::string logged = kelo::logText(value, 64);
      const std::size_t shown = logged.find(" ... (");
      ASSERT_NE(shown, std::string::npos) << logged;
      const std::string prefix = logged.substr(0, shown);
      SCOPED_TRACE(prefix);
      EXPECT_LE(prefix.size(), 64u);
      EXPECT_GE(prefix.size(), 64u - 11);  // a surrogate pair's two escapes are one character
      EXPECT_EQ(compact(value).rfind(prefix, 0), 0u);
      EXPECT_FALSE(std::regex_search(prefix, partialEscape));
      for (const char c : prefix) EXPECT_LT(static_cast<unsigned char>(c), 0x80);
    }
  }

  // A huge secret is masked before anything is measured or cut; one behind a long text stays masked.
  Json::Value request(Json::objectValue);
  request["request"]["key"] = std::string(1 << 20, 'S');
  EXPECT_EQ(kelo::logText(request), R"({"request":{"key":"***"}})");
  request["a"] = std::string(8000, 'a');
  request["z"]["totp"] = "SSSSSS";
  for (const std::size_t limit : {8016, 8024, 8040, 8100}) {
    const std::string logged = kelo::logText(request, limit);
    EXPECT_EQ(logged.find('S'), std::string::npos) << logged.substr(8000);
  }
}

}  // namespace
