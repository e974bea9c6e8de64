// The console report of a benchmark program that also keeps every run's time (and its "peak_MiB"
// counter, where the run sets one), so that main can print ours over the reference afterwards.
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> ns;
  std::map<std::string, double> mib;

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.error_occurred) continue;
      ns[r.benchmark_name()] = r.GetAdjustedRealTime();
      auto it = r.counters.find("peak_MiB");
      if (it != r.counters.end()) mib[r.benchmark_name()] = it->second;
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // The time of `run` over that of `base`; nothing when either did not run or the base took no time.
  std::optional<double> ratio(const std::string& run, const std::string& base) const {
    auto r = ns.find(run), b = ns.find(base);
    if (r == ns.end() || b == ns.end() || b->second <= 0) return std::nullopt;
    return r->second / b->second;
  }
};
