// Shared helpers of the security tests: hex text, and loaders for the public test-vector files.
#pragma once
#include <json/json.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace kelo_test {

std::vector<uint8_t> fromHex(const std::string& hex);
std::string toHex(const uint8_t* data, size_t len);
inline std::string toHex(const std::vector<uint8_t>& v) {
  return toHex(v.data(), v.size());
}

// Directory of Debian's python3-cryptography-vectors, and of the Wycheproof files kept in the tree
// (tests/vectors/wycheproof).
std::string cryptoVectorsDir();
std::string wycheproofDir();

// One record of a NIST CAVP .rsp file or of the "KEY = value" .txt files (RFC vectors in the
// same style): consecutive "key = value" lines, ended by a blank line, a repeated key or a
// "COUNT" line; in files that number their cases with COUNT a case runs to the next COUNT, blank
// lines included. "[...]" headers set the section of the records that follow; "#" lines are
// comments.
struct NistRecord {
  std::string section;                        // text inside the last "[...]", e.g. "L = 32"
  std::map<std::string, std::string> fields;  // keys as written ("Len", "Msg", "MD", ...)
  int line = 0;                               // line of the record's first field

  bool has(const std::string& key) const { return fields.count(key) != 0; }
  const std::string& at(const std::string& key) const;  // throws when missing
  std::vector<uint8_t> hex(const std::string& key) const { return fromHex(at(key)); }
  long long number(const std::string& key) const { return std::stoll(at(key)); }
};

// Reads every record of the file; throws std::runtime_error when it cannot be opened.
std::vector<NistRecord> loadNistRecords(const std::string& path);

// One Wycheproof test with the attributes of its group.
struct WycheproofCase {
  int tcId = 0;
  std::string comment;
  std::string result;  // "valid", "invalid" or "acceptable"
  std::vector<std::string> flags;
  Json::Value group;  // the group's fields (without "tests")
  Json::Value test;   // the test itself

  bool valid() const { return result == "valid"; }
  bool hasFlag(const std::string& flag) const;
  std::vector<uint8_t> hex(const std::string& field) const { return fromHex(test[field].asString()); }
  std::string label() const { return "tcId " + std::to_string(tcId) + " (" + comment + ")"; }
};

// Reads every test of a Wycheproof JSON file; a relative name is looked up in wycheproofDir().
// Throws std::runtime_error when the file cannot be read or parsed.
std::vector<WycheproofCase> loadWycheproof(const std::string& file);

}  // namespace kelo_test
