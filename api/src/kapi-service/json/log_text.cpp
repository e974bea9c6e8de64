#include "kapi-service/json/log_text.h"

#include <json/writer.h>

#include <algorithm>
#include <array>
#include <memory>
#include <ostream>
#include <streambuf>
#include <string_view>

namespace kelo {
namespace {

constexpr std::array<std::string_view, 15> kSecretKeys = {
    "key",          "deviceKey",       "authenticationKey", "deviceKeyHMAC",      "sessionKeyHMAC",
    "serviceNonce", "sessionKeyNonce", "deviceKeyNonce",    "serviceNonceHMAC",   "serverNonce",
    "kelobandNonce", "pseudoRandomNumber", "totp",          "provision",          "provisions"};

// Deeper than any text the reader accepts: such a value is not shown at all.
constexpr int kMaxDepth = 1000;

bool isSecretKey(const std::string& name) {
  for (const auto key : kSecretKeys)
    if (name == key) return true;
  return false;
}

bool holdsSecret(const Json::Value& value, int depth) {
  if (depth > kMaxDepth) return true;
  if (value.isObject()) {
    for (auto it = value.begin(); it != value.end(); ++it)
      if (isSecretKey(it.name()) || holdsSecret(*it, depth + 1)) return true;
  } else if (value.isArray()) {
    for (const auto& element : value)
      if (holdsSecret(element, depth + 1)) return true;
  }
  return false;
}

// A copy with the secrets masked; secret values are never copied.
Json::Value masked(const Json::Value& value, int depth) {
  if (depth > kMaxDepth) return "***";
  if (value.isObject()) {
    Json::Value copy(Json::objectValue);
    for (auto it = value.begin(); it != value.end(); ++it) {
      const std::string name = it.name();
      copy[name] = isSecretKey(name) ? Json::Value("***") : masked(*it, depth + 1);
    }
    return copy;
  }
  if (value.isArray()) {
    Json::Value copy(Json::arrayValue);
    copy.resize(value.size());
    for (Json::ArrayIndex i = 0; i < value.size(); ++i) copy[i] = masked(value[i], depth + 1);
    return copy;
  }
  return value;
}

// Keeps the first `keep` bytes written to it and counts them all, so that a huge message is measured
// without being held as text.
class BoundedText final : public std::streambuf {
 public:
  explicit BoundedText(std::size_t keep) : keep_(keep) {}
  const std::string& kept() const { return kept_; }
  std::size_t total() const { return total_; }

 protected:
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    const char ch = traits_type::to_char_type(c);
    xsputn(&ch, 1);
    return c;
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    const auto count = static_cast<std::size_t>(n);
    if (kept_.size() < keep_) kept_.append(s, std::min(count, keep_ - kept_.size()));
    total_ += count;
    return n;
  }

 private:
  std::size_t keep_;
  std::size_t total_ = 0;
  std::string kept_;
};

// The length of the escape sequence at `at`: "\\uXXXX" (twice for a surrogate pair, which is one
// character) or a backslash and one character.
std::size_t escapeLength(const std::string& text, std::size_t at) {
  if (at + 1 >= text.size() || text[at + 1] != 'u') return 2;
  if (at + 12 <= text.size() && (text[at + 2] == 'd' || text[at + 2] == 'D') &&
      std::string_view("89abAB").find(text[at + 3]) != std::string_view::npos && text[at + 6] == '\\')
    return 12;
  return 6;
}

// The longest prefix of the compact text `text` of at most `limit` bytes that ends neither inside a
// UTF-8 sequence nor inside an escape sequence of a string.
std::size_t cutPoint(const std::string& text, std::size_t limit) {
  std::size_t cut = std::min(limit, text.size());
  while (cut > 0 && cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  bool inString = false;
  for (std::size_t i = 0; i < cut;) {
    const char c = text[i];
    if (!inString) {
      inString = c == '"';
      ++i;
    } else if (c == '\\') {
      const std::size_t length = escapeLength(text, i);
      if (i + length > cut) return i;
      i += length;
    } else {
      inString = c != '"';
      ++i;
    }
  }
  return cut;
}

// Writes what Json::FastWriter writes, to any stream.
std::unique_ptr<Json::StreamWriter> compactWriter() {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  builder["commentStyle"] = "None";
  builder["emitUTF8"] = false;
  return std::unique_ptr<Json::StreamWriter>(builder.newStreamWriter());
}

}  // namespace

Json::Value maskSecrets(const Json::Value& value) { return masked(value, 0); }

std::string logText(const Json::Value& value, std::size_t limit) {
  // Masked before anything is written, so that no cut can show part of a secret.
  const Json::Value copy = holdsSecret(value, 0) ? masked(value, 0) : Json::Value();
  const Json::Value& shown = copy.isNull() ? value : copy;
  BoundedText text(limit + 16);  // beyond the limit: enough to see the escape the cut falls in
  {
    std::ostream out(&text);
    compactWriter()->write(shown, &out);
  }
  if (text.total() <= limit) return text.kept();
  const std::size_t cut = cutPoint(text.kept(), limit);
  return text.kept().substr(0, cut) + " ... (" + std::to_string(cut) + " of " + std::to_string(text.total()) +
         " bytes)";
}

}  // namespace kelo
