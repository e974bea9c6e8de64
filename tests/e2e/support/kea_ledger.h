// What a KEA's own actions leave on Bandforge's bands, checked against what the bands hold (the test
// host's "keas"):
// - nothing orphaned: each band holds as many provisions of this KEA as the KEA's last document holds
//   pids of that band, plus the pids of it the KEA itself forgot;
// - nothing stale: every pid of the document works (the tests keep their bands clasped and heard),
//   except one the test declares held beside a newer pid of the same band, which the library uses
//   in its place: such a pid is counted, not required to work;
// - a band with no pid of the document left is provisioned again with one press.
// The ledger learns which band took which pid from the test, and what the KEA forgot or restored
// from its own calls.
#pragma once

#include <json/value.h>
#include <json/writer.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bandforge_kea.h"

namespace e2e {

class KeaLedger {
 public:
  // `bandsAlready`: the bands the session started with (kelo_band0 ...), which the ledger does not
  // watch until they take a pid.
  explicit KeaLedger(BandforgeKea& session, int bandsAlready = 0) : session_(session), bandsAdded_(bandsAlready) {}

  // A band of the emulator the ledger watches: "add"ed, its name ("kelo_band3").
  std::optional<std::string> addBand() {
    const std::string name = "kelo_band" + std::to_string(bandsAdded_);
    session_.emulator.send("add");
    if (!session_.emulator.expect("added " + name)) return std::nullopt;
    ++bandsAdded_;
    bands_.insert(name);
    return name;
  }

  // Provisions `band` as a user does (BandforgeKea::provision, with its `accepted` and
  // `patternReported`) and notes its pid.
  std::optional<std::string> provision(const std::string& band, const std::function<void()>& accepted = nullptr,
                                       const std::function<void()>& patternReported = nullptr) {
    const auto pid = session_.provision(band, accepted, patternReported);
    if (pid) provisioned(*pid, band);
    return pid;
  }

  // `band` took `pid`.
  void provisioned(const std::string& pid, const std::string& band) {
    bands_.insert(band);
    bandOf_[pid] = band;
  }

  // Every pid of the KEA's last document the ledger does not know yet was taken by `band`: for a
  // provision whose report the test did not see (its document came after a restart).
  void adoptNewPids(const std::string& band) {
    for (const auto& pid : documentPids())
      if (!bandOf_.count(pid)) provisioned(pid, band);
  }

  // The KEA forgets `pid` ("provision-management/run" with false), or restores it from `record`:
  // true when the library answered success.
  bool forget(const std::string& pid) {
    Json::Value request;
    request["provisions"][pid] = false;
    if (!session_.succeed("provision-management/run", request)) return false;
    forgotten_.insert(pid);
    return true;
  }
  bool restore(const std::string& pid, const Json::Value& record) {
    Json::Value request;
    request["provisions"][pid] = record;
    if (!session_.succeed("provision-management/run", request)) return false;
    forgotten_.erase(pid);
    return true;
  }
  // The KEA forgot `pid` by a request of its own that the ledger did not make.
  void forgot(const std::string& pid) { forgotten_.insert(pid); }

  // The band of `pid` holds it beside a newer pid, under which the library uses the band.
  void heldBesideNewer(const std::string& pid) { besideNewer_.insert(pid); }

  // The pid's record in the KEA's last document (null when it holds none).
  Json::Value recordOf(const std::string& pid) const {
    const auto document = session_.kea.latestProvisions();
    return document ? (*document)["provisions"][pid] : Json::Value();
  }

  // The pids of the KEA's last document.
  std::vector<std::string> documentPids() const {
    const auto document = session_.kea.latestProvisions();
    if (!document || !(*document)["provisions"].isObject()) return {};
    return (*document)["provisions"].getMemberNames();
  }

  // How many provisions of this KEA `band` holds ("keas NAME KEA ..."), or -1 without an answer.
  int heldBy(const std::string& band) {
    session_.emulator.send("keas " + band);
    for (;;) {
      // "keas kelo_band1" is also the start of "keas kelo_band10 ...": the name must match whole.
      const auto line = session_.emulator.expect("keas " + band);
      if (!line) return -1;
      std::istringstream in(*line);
      std::string word, name, kea;
      in >> word >> name;
      if (name != band) continue;
      int held = 0;
      while (in >> kea) held += kea == KeaSettings().keaName ? 1 : 0;
      return held;
    }
  }

  // Checks the invariant on every band the ledger knows: "" when it holds, else what is wrong.
  // Waits (up to KeaClient::kWait) for the counts to agree, since a band answers a request a moment
  // after the KEA's reply; then uses every pid of the document, and provisions again each band left
  // with none.
  std::string check() {
    for (const auto& band : bands_) {
      if (const std::string wrong = countsAgree(band); !wrong.empty()) return wrong;
      // Read once the counts agree: right after a forget's reply the last document may still hold
      // the pid (its report comes a moment later).
      const auto pids = pidsOf(band);
      if (pids.empty()) {
        // One press: provision() sends a single "prov".
        if (!provision(band)) return band + " was not provisioned again with one press: " + session_.failure();
        continue;
      }
      for (const auto& pid : pids) {
        if (besideNewer_.count(pid)) continue;
        Json::Value request;
        request["pid"] = pid;
        if (!session_.waitUntilPresent(pid)) return "pid " + pid + " of " + band + " never present: " + session_.failure();
        if (!session_.succeed("random/run", request)) return "pid " + pid + " of " + band + " does not work: " + session_.failure();
      }
    }
    return "";
  }

  // The pids of the KEA's last document that `band` took.
  std::vector<std::string> pidsOf(const std::string& band) const {
    std::vector<std::string> pids;
    for (const auto& pid : documentPids()) {
      const auto it = bandOf_.find(pid);
      if (it != bandOf_.end() && it->second == band) pids.push_back(pid);
    }
    return pids;
  }

 private:
  std::string countsAgree(const std::string& band) {
    const auto until = std::chrono::steady_clock::now() + KeaClient::kWait;
    std::string last;
    for (;;) {
      std::size_t expected = pidsOf(band).size();
      for (const auto& pid : forgotten_) {
        const auto it = bandOf_.find(pid);
        if (it != bandOf_.end() && it->second == band) ++expected;
      }
      const int held = heldBy(band);
      if (held == static_cast<int>(expected)) return "";
      std::ostringstream why;
      why << band << " holds " << held << " provisions of this KEA, the document and the KEA's own forgets account for "
          << expected << "; document pids:";
      for (const auto& pid : pidsOf(band)) why << " " << pid;
      why << "; forgotten:";
      for (const auto& pid : forgotten_) why << " " << pid;
      last = why.str();
      if (std::chrono::steady_clock::now() >= until) return last + session_.transcripts();
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }

  BandforgeKea& session_;
  int bandsAdded_ = 0;
  std::set<std::string> bands_;
  std::map<std::string, std::string> bandOf_;  // pid -> band
  std::set<std::string> forgotten_;            // pids the KEA itself forgot
  std::set<std::string> besideNewer_;          // pids held beside a newer one of their band
};

}  // namespace e2e
