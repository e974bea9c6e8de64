// The reader of the provisions document: every form the library writes (or once wrote) is read,
// and a document or restore it cannot carry whole is refused with a reason that names the record
// and quotes no key.
#include "api/device-manager/provisions_document.h"

#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/writer.h>

#include <string>
#include <vector>

namespace {

using kelo::kMaxProvisions;
using kelo::ProvisionRecord;

// pid: 32 hex digits from `c`; its provision record: the pid, then a key and an address.
std::string pid(char c) {
  return std::string(32, c);
}
// The parts add up to 32 + 32 + 64 = 128 characters. The fives and sevens are the same for every
// `c`, so two records differ only in their leading pid.
std::string provision(char c) {
  return pid(c) + std::string(32, '5') + std::string(64, '7');
}

// A text that fails to parse marks the test as failed and prints itself, but the test goes on with
// whatever value the parser left.
Json::Value parse(const std::string& text) {
  Json::Value value;
  EXPECT_TRUE(Json::Reader().parse(text, value)) << text;
  return value;
}

// The pid member and the start of the provision come from the same `c`, so the two agree. An
// uppercase `c` gives uppercase digits in both, which the duplicate cases below rely on.
Json::Value record(char c) {
  Json::Value r;
  r["provision"] = provision(c);
  r["pid"] = pid(c);
  r["provisioned"] = true;
  return r;
}

// "provisions" comes into being with the first pid, since indexing a missing member creates it; an
// empty list would leave only the empty "devices" array.
Json::Value documentOf(std::initializer_list<char> pids) {
  Json::Value d;
  d["devices"] = Json::Value(Json::arrayValue);
  for (const char c : pids) d["provisions"][pid(c)] = record(c);
  return d;
}

// Keeps the order of the records, so comparing with a list checks order as well as content.
std::vector<std::string> pidsOf(const std::vector<ProvisionRecord>& records) {
  std::vector<std::string> pids;
  for (const auto& r : records) pids.push_back(r.pid);
  return pids;
}

// Each accepted form goes through the same loop, which checks the pids and the cleared reason; the
// fields of the two richest documents are then checked one by one.
TEST(ProvisionsDocument, ReadsEveryFormTheLibraryWrites) {
  Json::Value keys = record('a');
  // The 5 is not text: the reader is expected to skip it and keep "x", rather than refuse the
  // record.
  keys["knownProvisions"] = parse(R"(["x", 5])");
  keys["roamingAuthVerificationKeyIdStr"] = "01";
  keys["roamingAuthVerificationKeyStr"] = "02";
  keys["CDFRegistrationIdStr"] = "03";
  keys["futureMember"] = Json::Value(Json::objectValue);  // unknown members are ignored
  Json::Value withKeys;
  withKeys["provisions"][pid('a')] = keys;
  withKeys["devices"] = Json::Value(Json::arrayValue);
  withKeys["written"] = "by a later library";

  Json::Value noProvision;  // a record once written after a restore without its provision record
  noProvision["provisions"][pid('b')] = parse(R"({"pid": ")" + pid('b') + R"(", "provisioned": true})");

  // An older document lists its records in the "devices" array, names the pid "id" and uses other
  // names for the key members. The pid here is 32 times 'C' and is expected back as 32 times 'c',
  // so reading folds the case.
  std::string upper = pid('c');
  for (char& ch : upper) ch = 'C';
  const Json::Value older =
      parse(R"({"devices": [{"id": ")" + upper + R"(", "provision": ")" + provision('C') +
            R"(", "provisioned": true, "globalVerificationKeyIdStr": "0a",
                                  "globalVerificationKeyStr": "0b"}]})");

  const struct {
    const char* what;
    Json::Value document;
    std::vector<std::string> pids;
  } cases[] = {
      {"null", Json::Value(), {}},
      {"{}", Json::Value(Json::objectValue), {}},
      {"the empty document", parse(R"({"devices": []})"), {}},
      {"provisions null", parse(R"({"devices": [], "provisions": null})"), {}},
      {"two provisions", documentOf({'d', 'e'}), {pid('d'), pid('e')}},
      {"keys, known provisions and unknown members", withKeys, {pid('a')}},
      {"a record without its provision record", noProvision, {pid('b')}},
      {"an older document", older, {pid('c')}},
  };
  for (const auto& c : cases) {
    std::vector<ProvisionRecord> records;
    // Starts as "x" so that the comparison with "" shows that a successful read clears an earlier
    // reason.
    std::string refusal = "x";
    ASSERT_TRUE(kelo::readProvisionsDocument(c.document, records, refusal)) << c.what << ": " << refusal;
    EXPECT_EQ(refusal, "") << c.what;
    EXPECT_EQ(pidsOf(records), c.pids) << c.what;
  }

  std::vector<ProvisionRecord> records;
  std::string refusal;
  // An assertion rather than an expectation, because indexing `records[0]` after a failed read
  // could reach into an empty vector.
  ASSERT_TRUE(kelo::readProvisionsDocument(withKeys, records, refusal));
  EXPECT_EQ(records[0].provision, provision('a'));
  EXPECT_EQ(records[0].knownProvisions, std::vector<std::string>{"x"});
  EXPECT_TRUE(records[0].hasRoamingAuth);
  EXPECT_EQ(records[0].roamingAuthKey, "02");
  // Only the id of this pair was given, and that is enough to set the flag.
  EXPECT_TRUE(records[0].hasCDF);
  EXPECT_FALSE(records[0].hasTOTP);
  // Reads into the vector that still holds the record from `withKeys`. Finding "0a" at index 0,
  // where "01" was, shows that a read replaces the old records instead of appending to them.
  ASSERT_TRUE(kelo::readProvisionsDocument(older, records, refusal));
  EXPECT_EQ(records[0].roamingAuthId, "0a");
  EXPECT_EQ(records[0].roamingAuthKey, "0b");
}

TEST(ProvisionsDocument, RefusesWholeWhatItCannotCarryNamingTheRecord) {
  // A valid member, name and record, as JSON text. FastWriter ends its output with a newline,
  // which is harmless between JSON tokens.
  const std::string good = R"(")" + pid('a') + R"(": )" + Json::FastWriter().write(record('a'));
  // Puts the valid record beside the faulty one, so a refusal has something it could wrongly let
  // through.
  const auto doc = [&good](const std::string& more) {
    return R"({"provisions": {)" + good + ", " + more + "}}";
  };
  const std::string b = pid('b');
  // The key part of what `provision()` builds, searched for in every reason below.
  const std::string key = std::string(32, '5');
  // A provision is damaged when it is cut short (126 of 128 characters), starts with another pid
  // or is not text. Array records are named by an index from zero: in the "devices" case the good
  // record is 0 and the 7 is "record 1".
  const struct {
    std::string text;
    std::string reason;
  } cases[] = {
      {R"([1])", "the document is not an object"},
      {R"({"provisions": "oops"})", R"("provisions" is neither an object nor an array)"},
      {R"({"provisions": 42})", R"("provisions" is neither an object nor an array)"},
      {doc(R"("junk": 5)"), R"(the record "junk" is not an object)"},
      {doc(R"("junk": null)"), R"(the record "junk" is not an object)"},
      {doc(R"("x": {"provisioned": true})"), R"(the record "x" has no pid of 32 hex digits)"},
      {doc(R"("x": {"pid": "abc", "provisioned": true})"), R"(the record "x" has no pid of 32 hex digits)"},
      {doc(R"("x": {"pid": 5, "provisioned": true})"), R"(the record "x" has no pid of 32 hex digits)"},
      {doc(R"("x": {"pid": ")" + b + R"(", "provision": ")" + provision('b').substr(0, 126) +
           R"(", "provisioned": true})"),
       "the record of pid " + b + " holds a damaged provision record"},
      {doc(R"("x": {"pid": ")" + b + R"(", "provision": ")" + provision('c') + R"(", "provisioned": true})"),
       "the record of pid " + b + " holds a damaged provision record"},
      {doc(R"("x": {"pid": ")" + b + R"(", "provision": [], "provisioned": true})"),
       "the record of pid " + b + " holds a damaged provision record"},
      {doc(R"("x": {"pid": ")" + b + R"(", "provision": ")" + provision('b') + R"("})"),
       "the record of pid " + b + R"( is not marked "provisioned": true)"},
      {doc(R"("x": {"pid": ")" + b + R"(", "provision": ")" + provision('b') + R"(", "provisioned": "yes"})"),
       "the record of pid " + b + R"( is not marked "provisioned": true)"},
      {doc(R"("x": {"pid": ")" + b + R"(", "provisioned": true, "TOTPIdStr": {}})"),
       "the record of pid " + b + " holds a key member that is not text"},
      {doc(R"(")" + pid('A') + R"(": )" + Json::FastWriter().write(record('A'))),
       "the document holds pid " + pid('a') + " twice"},
      {R"({"provisions": {}, "devices": [{"pid": ")" + b + R"(", "provisioned": true}]})",
       R"(the document holds records under both "provisions" and "devices")"},
      {R"({"devices": [)" + Json::FastWriter().write(record('b')) + R"(, 7]})",
       "the record 1 is not an object"},
      // A provision record used as a name: the refusal shows no more than a pid's length of it.
      {doc(R"(")" + provision('c') + R"(": 5)"), R"(the record ")" + pid('c') + R"(..." is not an object)"},
  };
  for (const auto& c : cases) {
    std::vector<ProvisionRecord> records;
    std::string refusal;
    EXPECT_FALSE(kelo::readProvisionsDocument(parse(c.text), records, refusal)) << c.text;
    EXPECT_EQ(refusal, c.reason) << c.text;
    // The vector is new for each case, so this shows that the valid record beside the faulty one
    // was not handed out either.
    EXPECT_TRUE(records.empty()) << c.text;
    EXPECT_EQ(refusal.find(key), std::string::npos) << c.text;
  }
}

TEST(ProvisionsDocument, CarriesUpToItsLimitAndRefusesOneMore) {
  Json::Value document;
  for (std::size_t i = 0; i < kMaxProvisions; ++i) {
    // 32 hex digits and the terminating null.
    char text[33];
    // Zero-padded hex makes each counter a distinct, well-formed pid: 10 becomes 31 zeros and an
    // 'a'.
    std::snprintf(text, sizeof text, "%032zx", i);
    Json::Value r;
    r["pid"] = text;
    r["provisioned"] = true;
    document["provisions"][text] = r;
  }
  std::vector<ProvisionRecord> records;
  std::string refusal;
  EXPECT_TRUE(kelo::readProvisionsDocument(document, records, refusal)) << refusal;
  EXPECT_EQ(records.size(), kMaxProvisions);
  // 32 times 'f' is far above any counter used in the loop, so this adds a record instead of
  // replacing one, and the count becomes the limit plus one.
  document["provisions"][pid('f')] = record('f');
  EXPECT_FALSE(kelo::readProvisionsDocument(document, records, refusal));
  EXPECT_EQ(refusal, "the document holds " + std::to_string(kMaxProvisions + 1) +
                         " provisions, the library carries at most " + std::to_string(kMaxProvisions));
}

// In an update, the value under a pid decides: a record restores it, false forgets it, and true is
// accepted but puts it in neither list.
TEST(ProvisionsDocument, ARestoreCarriesTheRecordOfItsPidWithItsProvision) {
  Json::Value update;
  update[pid('a')] = record('a');
  update[pid('b')] = false;
  update[pid('c')] = true;
  std::vector<ProvisionRecord> restores;
  std::vector<std::string> forgotten;
  kelo::ErrorMessage refusal;
  ASSERT_TRUE(kelo::readProvisionsUpdate(update, restores, forgotten, refusal)) << refusal;
  EXPECT_EQ(pidsOf(restores), std::vector<std::string>{pid('a')});
  EXPECT_EQ(forgotten, std::vector<std::string>{pid('b')});
  // A null update counts as one with nothing to do. `restores` still held a pid from the call
  // before, so its being empty shows that the lists are reset.
  EXPECT_TRUE(kelo::readProvisionsUpdate(Json::Value(), restores, forgotten, refusal));
  EXPECT_TRUE(restores.empty());

  const std::string a = pid('a');
  // A restore is stricter than the document: a record without its provision is refused here,
  // though the document reader accepts it. In the last case both names fold to the same pid, so
  // the second is a duplicate although the JSON names differ.
  const struct {
    std::string text;
    std::string reason;
  } cases[] = {
      {R"([1])", R"("provisions" is not an object)"},
      {R"({")" + a + R"(": {"pid": ")" + a + R"("}})", R"(the restore of pid ")" + a +
                                                           R"(" is refused: the record of pid )" + a +
                                                           R"( is not marked "provisioned": true)"},
      {R"({")" + a + R"(": {"pid": ")" + a + R"(", "provisioned": true}})",
       R"(the restore of pid ")" + a + R"(" is refused: the record holds no provision record)"},
      {R"({")" + a + R"(": )" + Json::FastWriter().write(record('b')) + "}",
       R"(the restore of pid ")" + a + R"(" is refused: the record is that of pid )" + pid('b')},
      {R"({")" + a + R"(": null, ")" + pid('b') + R"(": false})",
       R"(the restore of pid ")" + a + R"(" is refused: the record ")" + a + R"(" is not an object)"},
      {R"({")" + a + R"(": false, ")" + pid('A') + R"(": false})", R"(pid ")" + a + R"(" is given twice)"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(kelo::readProvisionsUpdate(parse(c.text), restores, forgotten, refusal)) << c.text;
    EXPECT_EQ(refusal, c.reason) << c.text;
    // The last two cases also hold a valid request to forget a pid; it must not remain in
    // `forgotten` once the update is refused, so an update is taken whole or not at all.
    EXPECT_TRUE(restores.empty() && forgotten.empty()) << c.text;
  }
}

}  // namespace
