/*
 * Turns hex text into bytes and back, and loads two kinds of public test-vector file into records
 * that tests can loop over. The NIST loader trims the whole file into lines first, then gathers
 * fields into a current record and stores it at each boundary. The Wycheproof loader flattens
 * groups of tests into one list, giving each case a copy of its group's fields. Field values stay
 * as text or JSON until a record's hex() decodes them through fromHex, so a malformed value throws
 * at its use, not at loading.
 */
#include "vectors.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace kelo_test {

std::vector<uint8_t> fromHex(const std::string& hex) {
  if (hex.size() % 2 != 0) throw std::invalid_argument("odd hex length");
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw std::invalid_argument("bad hex digit");
  };
  std::vector<uint8_t> out(hex.size() / 2);
  // The first digit of a pair is the high half: "3a" gives 3 << 4 | 10 = 0x3a.
  for (size_t i = 0; i < out.size(); ++i) out[i] = uint8_t(nibble(hex[2 * i]) << 4 | nibble(hex[2 * i + 1]));
  return out;
}

std::string toHex(const uint8_t* data, size_t len) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  s.reserve(len * 2);
  for (size_t i = 0; i < len; ++i) {
    s.push_back(digits[data[i] >> 4]);
    s.push_back(digits[data[i] & 15]);
  }
  return s;
}

std::string cryptoVectorsDir() {
#ifdef KELO_CRYPTO_VECTORS
  return KELO_CRYPTO_VECTORS;
#else
  return "/usr/lib/python3/dist-packages/cryptography_vectors";
#endif
}

std::string wycheproofDir() { return KELO_WYCHEPROOF_DIR; }

namespace {

std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  // A blank string has no first character to keep, and substr(npos) would throw.
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

}  // namespace

const std::string& NistRecord::at(const std::string& key) const {
  auto it = fields.find(key);
  if (it == fields.end())
    throw std::out_of_range("record at line " + std::to_string(line) + " has no " + key);
  return it->second;
}

std::vector<NistRecord> loadNistRecords(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot open " + path);
  std::vector<std::string> lines;
  for (std::string raw; std::getline(in, raw);) lines.push_back(trim(raw));
  // Files that number their cases with COUNT may put blank lines inside a case.
  bool byCount = false;
  // This needs its own pass, because the meaning of a blank line must be known before the first
  // record is parsed.
  for (const auto& l : lines)
    if (l.rfind("COUNT", 0) == 0) byCount = true;

  std::vector<NistRecord> records;
  NistRecord current;
  std::string section;
  // Does not store an empty record, so adjacent boundaries such as a blank line before a "[...]"
  // header are harmless. The section lives outside the record and survives the reset.
  auto flush = [&] {
    if (!current.fields.empty()) records.push_back(current);
    current = NistRecord{};
  };
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (line.empty()) {
      // Even in a COUNT file, fields that stand before any COUNT line are ended by a blank line.
      if (!byCount || !current.has("COUNT")) flush();
      continue;
    }
    if (line[0] == '#') continue;
    if (line.front() == '[' && line.back() == ']') {
      flush();
      section = line.substr(1, line.size() - 2);
      continue;
    }
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = trim(line.substr(0, eq));
    // Must run before the assignment below: in Len, Msg, MD, Len the second Len would otherwise
    // overwrite the first record's value.
    if (key == "COUNT" || current.has(key)) flush();
    if (current.fields.empty()) {
      current.section = section;
      current.line = int(i + 1);
    }
    current.fields[key] = trim(line.substr(eq + 1));
  }
  // The last record has no boundary after it when the file ends without a blank line.
  flush();
  return records;
}

bool WycheproofCase::hasFlag(const std::string& flag) const {
  for (const auto& f : flags)
    if (f == flag) return true;
  return false;
}

std::vector<WycheproofCase> loadWycheproof(const std::string& file) {
  std::string path = file.find('/') == std::string::npos ? wycheproofDir() + "/" + file : file;
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot open " + path);
  Json::Value root;
  Json::CharReaderBuilder builder;
  std::string errors;
  if (!Json::parseFromStream(builder, in, &root, &errors)) throw std::runtime_error(path + ": " + errors);
  std::vector<WycheproofCase> cases;
  for (const auto& group : root["testGroups"]) {
    Json::Value groupFields = group;
    // Without this every case would carry a copy of all the tests in its group.
    groupFields.removeMember("tests");
    for (const auto& test : group["tests"]) {
      WycheproofCase c;
      c.tcId = test["tcId"].asInt();
      c.comment = test["comment"].asString();
      c.result = test["result"].asString();
      for (const auto& f : test["flags"]) c.flags.push_back(f.asString());
      c.group = groupFields;
      c.test = test;
      cases.push_back(std::move(c));
    }
  }
  // A document without "testGroups" also ends up here, so a loop over the cases cannot pass by
  // running zero times.
  if (cases.empty()) throw std::runtime_error(path + ": no tests");
  return cases;
}

}  // namespace kelo_test
