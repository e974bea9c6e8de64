// The provisions document as the library reads it: one reader for configure (which refuses a
// document it cannot carry before anything starts), the device database's loads and the KEA's
// restores ("provision-management/run"). The library writes the document (device_manager_document.cpp)
// as {"devices": [], "provisions": {pid: record, ...}}; older documents hold their records in
// "devices" (an array) and may name the pid "id".
//
// A document is carried whole or refused whole: a record the reader cannot take is never skipped,
// since the next document the library hands the KEA would then lack it. Members the reader does
// not know are ignored. Refusal texts name a record by its pid (or the name it is filed under, cut
// to 32 characters) and never quote a key.
#pragma once

#include <json/value.h>

#include <cstddef>
#include <string>
#include <vector>

#include "api/common/error_texts.h"

namespace kelo {

// The most provisions the library carries: a document with more is refused at configure, a restore
// that would go beyond it is refused, and no band is provisioned beyond it. Every provision is
// checked against every advertisement the communication library hears (bench/api/provisions_bench).
inline constexpr std::size_t kMaxProvisions = 1000;

// A pid as the library keeps and compares it: lower-cased.
std::string normalisedPid(std::string pid);

// One record of the document, read and checked.
struct ProvisionRecord {
  std::string pid;        // 32 hex digits, lower case
  std::string provision;  // 128 hex digits led by the pid, as read; empty in a record written without one
  std::vector<std::string> knownProvisions;
  bool hasRoamingAuth = false;
  std::string roamingAuthId, roamingAuthKey;
  bool hasLocalKey = false;
  std::string localKeyId, localKey;
  bool hasSymmetricKey = false;
  std::string symmetricKeyId;
  bool hasTOTP = false;
  std::string totpId;
  bool hasCDF = false;
  std::string cdfId;

  // The key texts are wiped when the record goes.
  ~ProvisionRecord();
  ProvisionRecord() = default;
  ProvisionRecord(const ProvisionRecord&) = default;
  ProvisionRecord(ProvisionRecord&&) = default;
  ProvisionRecord& operator=(const ProvisionRecord&) = default;
  ProvisionRecord& operator=(ProvisionRecord&&) = default;
};

// Every record of a document: null, {} or an object whose "provisions" (an object or an array) or,
// without it, "devices" holds the records; the other of the two, if present, holds none. Each record
// is an object with "pid" (else "id") of 32 hex digits, "provisioned": true, and "provision" absent
// (a record the library once wrote without it, carried as it is) or 128 hex digits whose first 32
// are the pid; at most one record per pid; at most kMaxProvisions records. False, with the reason in
// `refusal` and no record, for anything else.
bool readProvisionsDocument(const Json::Value& document, std::vector<ProvisionRecord>& records,
                            std::string& refusal);

// The "provisions" of "provision-management/run": null, or an object {pid: false (forget it here),
// true (nothing), or a record to restore}. A record to restore is read as in a document, must carry
// its provision and be the record of the pid it is given for. False, with the reason naming the pid
// in `refusal`, for anything else (nothing in `restores` or `forgotten` then).
bool readProvisionsUpdate(const Json::Value& update, std::vector<ProvisionRecord>& restores,
                          std::vector<std::string>& forgotten, ErrorMessage& refusal);

}  // namespace kelo
