// What a test KEA was told of its bands, as a KEA keeps it: at each tid, the last word of each change
// report ("found-change", "presence-change", "proximity-estimate-change"; the first words,
// "undetected", "no" and "notReady", where it was told none) and the pid its last "found-change"
// named. Each report is checked as it is read: a tid the KEA can know a band by, from the KEA's last
// word there, to another word, or, for the found word, under another pid (a word missed or told twice
// breaks the chain). A forget or a successful revocation of a pid ends what the KEA holds under it
// (forgot). A checkpoint (settled) waits until what the KEA holds, for the kinds switched on, is what
// "info/get" gives of each tid: at a tid a band is at, its words and pid; at a tid the KEA holds words
// for and no band is at, the first words and no pid once a switch caught the kind up, and never a pid
// of a band listed at another tid.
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
      const std::string named = e["pid"].asString();
      const std::string was = word(kind, tid);
      // Only the found word names the pid: the same word again under another pid says the swap.
      const bool swap = kind == kFound && named != pid(tid);
      if (tid < 0 || before != was || (before == after && !swap))
        fault("the KEA's word at tid " + std::to_string(tid) + " was " + was + " under pid '" + pid(tid) +
              "', then: " + Json::FastWriter().write(m));
      words_[{kind, tid}] = after;
      if (kind == kFound) pids_[tid] = named;
      ++reports_[kind];
    }
    return fault_;
  }

  // The KEA's forget of `pid`, or its revocation, was answered successfully: it holds the pid at no tid
  // from here on. Every report made before the forget came before its reply, and was read here.
  void forgot(const std::string& pid) {
    read();
    for (auto& [tid, held] : pids_)
      if (held == pid) held.clear();
  }
  // `pid` is a provision of `band`: a band is listed once, under whichever of its pids.
  void holds(const std::string& band, const std::string& pid) { bandOf_[pid] = band; }

  // The word of `kind` a KEA holds at a tid it was told nothing of.
  static std::string firstWord(const std::string& kind) {
    return kind == kFound ? "undetected" : kind == kPresence ? "no" : "notReady";
  }
  // The KEA's last word of `kind` at `tid`.
  std::string word(const std::string& kind, int tid) const {
    const auto it = words_.find({kind, tid});
    return it != words_.end() ? it->second : firstWord(kind);
  }
  // The pid the KEA's last "found-change" at `tid` named ("" when none, or forgotten since).
  std::string pid(int tid) const {
    const auto it = pids_.find(tid);
    return it != pids_.end() ? it->second : "";
  }

  // Waits until what the KEA holds of the kinds in `on` is, at each tid, what "info/get" gives of it
  // (a band's proximity is "sphere4", the library's one estimate); `caughtUp`, the kinds a set just
  // switched on, hold the first words and no pid at each tid no band is at. "" then, else what
  // still differs.
  std::string settled(const std::set<std::string>& on, const std::set<std::string>& caughtUp = {}) {
    const auto until = std::chrono::steady_clock::now() + KeaClient::kWait;
    std::string differs;
    do {
      read();
      const auto info = session_.succeed("info/get");
      if (!info) return "info/get failed: " + session_.failure();
      read();
      differs = differences(*info, on, caughtUp);
      if (differs.empty()) return "";
    } while (std::chrono::steady_clock::now() < until);
    return differs + session_.transcripts();
  }

  // The reports read so far: of one kind, or of all three.
  int reports(const std::string& kind) const {
    const auto it = reports_.find(kind);
    return it != reports_.end() ? it->second : 0;
  }
  int reports() const { return reports(kFound) + reports(kPresence) + reports(kProximity); }

 private:
  std::string differences(const Json::Value& info, const std::set<std::string>& on,
                          const std::set<std::string>& caughtUp) const {
    std::map<int, Json::Value> bands;
    std::set<std::string> listed;  // the bands at tids, and so every pid they hold
    for (const auto& band : info["keloband"]) {
      bands[band["tid"].asInt()] = band;
      const std::string pid = band["provisioned"]["pid"].asString();
      if (!pid.empty()) listed.insert(bandOf(pid));
    }
    std::set<int> tids;
    for (const auto& [key, w] : words_) tids.insert(key.second);
    for (const auto& [tid, band] : bands) tids.insert(tid);
    std::string differs;
    const auto differ = [&](const std::string& kind, int tid, const std::string& what) {
      differs += kind + " at tid " + std::to_string(tid) + ": " + what + "; ";
    };
    for (const int tid : tids) {
      const auto at = bands.find(tid);
      for (const char* kind : {kFound, kPresence, kProximity}) {
        if (!on.count(kind)) continue;
        const bool found = std::string(kind) == kFound;
        if (at != bands.end()) {
          const Json::Value& band = at->second;
          const std::string is = found                            ? band["found"].asString()
                                 : std::string(kind) == kPresence ? band["present"].asString()
                                                                  : "sphere4";
          if (word(kind, tid) != is) differ(kind, tid, "the KEA's " + word(kind, tid) + ", the band's " + is);
          const std::string itsPid = band["provisioned"]["pid"].asString();
          if (found && pid(tid) != itsPid)
            differ(kind, tid, "the KEA's pid '" + pid(tid) + "', the band's '" + itsPid + "'");
        } else if (caughtUp.count(kind)) {
          const std::string first = firstWord(kind);
          if (word(kind, tid) != first || (found && !pid(tid).empty()))
            differ(kind, tid, "no band, the KEA's " + word(kind, tid) + " under pid '" + pid(tid) + "'");
        } else if (found && !pid(tid).empty() && listed.count(bandOf(pid(tid)))) {
          differ(kind, tid,
                 "no band, the KEA holds pid " + pid(tid) + " there, whose band is listed at another tid");
        }
      }
    }
    return differs;
  }

  std::string bandOf(const std::string& pid) const {
    const auto it = bandOf_.find(pid);
    return it != bandOf_.end() ? it->second : pid;
  }

  void fault(const std::string& what) {
    if (fault_.empty()) fault_ = what;
  }

  BandforgeKea& session_;
  std::size_t mark_ = 0;
  std::map<std::pair<std::string, int>, std::string> words_;
  std::map<int, std::string> pids_;
  std::map<std::string, std::string> bandOf_;
  std::string fault_;
  std::map<std::string, int> reports_;
};

}  // namespace e2e
