// What a test KEA was told of its bands, as a KEA keeps it: the last word of each change report
// ("found-change", "presence-change", "proximity-estimate-change") at each tid, the first words
// ("undetected", "no", "notReady") where it was told none. Each report is checked as it is read: a
// tid the KEA can know a band by, from the KEA's last word there, to another word (a word missed or
// told twice breaks the chain). A checkpoint waits until the KEA's words, for the kinds switched on,
// are those "info/get" gives each band at a tid.
#pragma once

#include <json/value.h>
#include <json/writer.h>

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <utility>

#include "bandforge_kea.h"

namespace e2e {

class KeaWords {
 public:
  static constexpr const char* kFound = "found-change";
  static constexpr const char* kPresence = "presence-change";
  static constexpr const char* kProximity = "proximity-estimate-change";

  explicit KeaWords(BandforgeKea& session) : session_(session) {}

  // Reads the change reports received since the last read; the first fault met so far ("" when none).
  const std::string& read() {
    const auto all = session_.kea.received();
    for (; mark_ < all.size(); ++mark_) {
      const Json::Value& m = all[mark_];
      const std::string path = m["path"].asString();
      const std::string prefix = "notifications/report/";
      if (path.rfind(prefix, 0) != 0) continue;
      const std::string kind = path.substr(prefix.size());
      if (kind != kFound && kind != kPresence && kind != kProximity) continue;
      const Json::Value& e = m["event"];
      const int tid = e["tid"].asInt();
      const std::string before = e["before"].asString();
      const std::string after = e["after"].asString();
      const std::string was = word(kind, tid);
      if (tid < 0 || before != was || before == after)
        fault("the KEA's word at tid " + std::to_string(tid) + " was " + was + ", then: " +
              Json::FastWriter().write(m));
      words_[{kind, tid}] = after;
      pids_[{kind, tid}] = e["pid"].asString();
      ++reports_[kind];
    }
    return fault_;
  }

  // The KEA's last word of `kind` at `tid`.
  std::string word(const std::string& kind, int tid) const {
    const auto it = words_.find({kind, tid});
    if (it != words_.end()) return it->second;
    return kind == kFound ? "undetected" : kind == kPresence ? "no" : "notReady";
  }

  // Waits until the KEA's words of the kinds in `on` are, at each tid "info/get" lists a band at, the
  // band's ("sphere4" for proximity, the library's one estimate): "" then, else what still differs.
  std::string settled(const std::set<std::string>& on) {
    const auto until = std::chrono::steady_clock::now() + KeaClient::kWait;
    std::string differs;
    do {
      read();
      const auto info = session_.succeed("info/get");
      if (!info) return "info/get failed: " + session_.failure();
      read();
      differs.clear();
      for (const auto& band : (*info)["keloband"]) {
        const int tid = band["tid"].asInt();
        const std::pair<const char*, std::string> expected[] = {
            {kFound, band["found"].asString()}, {kPresence, band["present"].asString()}, {kProximity, "sphere4"}};
        for (const auto& [kind, is] : expected)
          if (on.count(kind) && word(kind, tid) != is)
            differs += std::string(kind) + " at tid " + std::to_string(tid) + ": the KEA's " + word(kind, tid) +
                       ", the band's " + is + "; ";
      }
      if (differs.empty()) return "";
    } while (std::chrono::steady_clock::now() < until);
    return differs + session_.transcripts();
  }

  // The pid of the KEA's last report of `kind` at `tid` ("" when it had none).
  std::string pid(const std::string& kind, int tid) const {
    const auto it = pids_.find({kind, tid});
    return it != pids_.end() ? it->second : "";
  }

  // The reports read so far: of one kind, or of all three.
  int reports(const std::string& kind) const {
    const auto it = reports_.find(kind);
    return it != reports_.end() ? it->second : 0;
  }
  int reports() const { return reports(kFound) + reports(kPresence) + reports(kProximity); }

 private:
  void fault(const std::string& what) {
    if (fault_.empty()) fault_ = what;
  }

  BandforgeKea& session_;
  std::size_t mark_ = 0;
  std::map<std::pair<std::string, int>, std::string> words_;
  std::map<std::pair<std::string, int>, std::string> pids_;
  std::string fault_;
  std::map<std::string, int> reports_;
};

}  // namespace e2e
