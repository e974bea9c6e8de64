// Provisions whose bands are never seen, for tests that need documents of many provisions: records
// as the library writes them, the pid leading the provision record.
#pragma once

#include <json/value.h>

#include <cstddef>
#include <cstdio>
#include <string>

namespace kelo_test {

// The i-th such record: pid "ee" followed by i in hex.
inline Json::Value unseenProvision(std::size_t i) {
  char pid[33];
  std::snprintf(pid, sizeof pid, "ee%030zx", i);
  Json::Value record;
  record["pid"] = pid;
  record["provision"] = std::string(pid) + std::string(96, '9');
  record["provisioned"] = true;
  return record;
}

// Adds such records to the document's "provisions" until it holds `n`.
inline void addUnseenProvisions(Json::Value& document, std::size_t n) {
  for (std::size_t i = 0; document["provisions"].size() < n; ++i) {
    const Json::Value record = unseenProvision(i);
    document["provisions"][record["pid"].asString()] = record;
  }
}

}  // namespace kelo_test
