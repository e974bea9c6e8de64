// Delivery of replies through the shipped library against a real Bandforge (started headless on a free
// port) with three provisioned bands clasped and present:
//   - BM_BurstOf960InitGet: 16 threads put 60 "init/get" each at once (no report switched on); the time
//     until the KEA has read all 960 replies, and "replies_per_s";
//   - BM_InfoGetUnderReportFlood: "info/get", whose operation ends on the dispatcher as soon as it is
//     taken, put one after the other with every notification switched on (each band reports "found" and
//     "detected" about ten times a second); put-to-reply time with its largest ("max_ms") and the rate
//     of reports the KEA read meanwhile ("reports_per_s");
//   - BM_RandomRunUnderReportFlood: "random/run" on the three bands in turn under the same flood: a
//     band operation with its tracking event and reply among the reports.
// A request not answered within kGuard stops its benchmark with an error.
//
// Full runs: build/release/bench/bench_kapi_report_flood (about 10 s of requests under the flood for
// each; pass --benchmark_min_time to change it). The KEA here keeps nothing it reads during the runs
// (it only counts and times it), so a long run measures the library's memory: for example
//   bench_kapi_report_flood --benchmark_filter=InfoGet --benchmark_min_time=300
// while sampling the process's VmRSS. The smoke run under CTest times one burst and one request of each.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../support/min_time.h"
#include "e2e/support/bandforge_kea.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kBands = 3;
constexpr int kBurstThreads = 16;
constexpr int kBurstEach = 60;
constexpr auto kGuard = std::chrono::seconds(60);
constexpr const char* kOwnPrefix = "bench-";  // exchanges of the timed requests
constexpr const char* kSwitches[] = {"onFound",       "onDetected",       "onFirmwareVersion",
                                     "onFoundChange", "onProximityEstimateChange", "onPresenceChange",
                                     "onProvision",   "onApproached",     "onGeneralError"};

e2e::BandforgeKea* session = nullptr;
std::vector<std::string> pids;

// What the KEA's reader saw while the runs go on: arrival times of the timed replies, and reports by
// kind and band. Filled from the client's drop hook, which keeps none of them.
struct Tally {
  std::mutex mutex;
  std::condition_variable arrived;
  std::map<std::string, Clock::time_point> replies;
  std::map<std::string, long> reports;  // by path
  std::set<std::string> foundPids;
  long reportCount = 0;
  std::atomic<bool> active{false};

  bool take(const Json::Value& m) {
    if (!active.load()) return false;
    const std::string exchange = m["exchange"].isString() ? m["exchange"].asString() : "";
    std::lock_guard<std::mutex> lock(mutex);
    if (e2e::KeaClient::isReport(m)) {
      ++reportCount;
      ++reports[m["path"].asString()];
      if (m["path"] == "notifications/report/found") foundPids.insert(m["event"]["pid"].asString());
      arrived.notify_all();
      return true;
    }
    if (exchange.rfind(kOwnPrefix, 0) != 0) return false;
    if (e2e::KeaClient::isReply(m)) {
      replies[exchange] = Clock::now();
      arrived.notify_all();
    }
    return true;  // tracking events of the timed requests are not kept either
  }

  // Waits for the reply on `exchange`: its arrival time, or nothing after kGuard.
  std::optional<Clock::time_point> replyTo(const std::string& exchange) {
    std::unique_lock<std::mutex> lock(mutex);
    const auto until = Clock::now() + kGuard;
    for (;;) {
      const auto at = replies.find(exchange);
      if (at != replies.end()) {
        const auto when = at->second;
        replies.erase(at);
        return when;
      }
      if (arrived.wait_until(lock, until) == std::cv_status::timeout && !replies.count(exchange)) return std::nullopt;
    }
  }

  long reportsSoFar() {
    std::lock_guard<std::mutex> lock(mutex);
    return reportCount;
  }
};

Tally tally;
std::atomic<long> exchanges{0};

std::string ownExchange() { return kOwnPrefix + std::to_string(exchanges.fetch_add(1)); }

bool put(const std::string& path, const std::string& exchange, const Json::Value& request = Json::Value()) {
  Json::Value message(Json::objectValue);
  message["path"] = path;
  message["exchange"] = exchange;
  if (!request.isNull()) message["request"] = request;
  return session->kea.sendMessage(message).has_value();
}

// Every switch on, or every one back to its default (only general errors).
bool switchNotifications(bool on) {
  Json::Value request(Json::objectValue);
  for (const char* key : kSwitches) request[key] = on || std::string(key) == "onGeneralError";
  const std::string exchange = ownExchange();
  return put("notifications/set", exchange, request) && tally.replyTo(exchange).has_value();
}

// Switches every notification on and waits until every band has been reported found.
bool flood(benchmark::State& state) {
  if (!switchNotifications(true)) {
    state.SkipWithError("notifications/set not answered");
    return false;
  }
  std::unique_lock<std::mutex> lock(tally.mutex);
  if (!tally.arrived.wait_for(lock, kGuard, [] { return tally.foundPids.size() >= pids.size(); })) {
    state.SkipWithError("not every band reported found");
    return false;
  }
  return true;
}

// Times requests made by `make` (path and request of the i-th) from put to reply.
template <typename Make>
void timeUnderFlood(benchmark::State& state, Make make) {
  if (!flood(state)) return;
  double maxMs = 0;
  long i = 0;
  const long reportsBefore = tally.reportsSoFar();
  const auto start = Clock::now();
  for (auto _ : state) {
    const auto [path, request] = make(i++);
    const std::string exchange = ownExchange();
    const auto sent = Clock::now();
    const auto at = put(path, exchange, request) ? tally.replyTo(exchange) : std::nullopt;
    if (!at) {
      state.SkipWithError((path + " not answered within the guard").c_str());
      return;
    }
    maxMs = std::max(maxMs, std::chrono::duration<double, std::milli>(*at - sent).count());
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  state.counters["max_ms"] = maxMs;
  state.counters["reports_per_s"] = static_cast<double>(tally.reportsSoFar() - reportsBefore) / seconds;
}

void BM_BurstOf960InitGet(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    const bool quiet = switchNotifications(false);
    state.ResumeTiming();
    if (!quiet) {
      state.SkipWithError("notifications/set not answered");
      return;
    }
    std::vector<std::vector<std::string>> sent(kBurstThreads);
    std::vector<std::thread> threads;
    std::atomic<bool> refused{false};
    for (int t = 0; t < kBurstThreads; ++t)
      threads.emplace_back([t, &sent, &refused] {
        for (int k = 0; k < kBurstEach; ++k) {
          const std::string exchange = ownExchange();
          if (!put("init/get", exchange)) refused = true;
          sent[t].push_back(exchange);
        }
      });
    for (auto& thread : threads) thread.join();
    if (refused) {
      state.SkipWithError("a put was refused");
      return;
    }
    for (const auto& exchanges : sent)
      for (const auto& exchange : exchanges)
        if (!tally.replyTo(exchange)) {
          state.SkipWithError("a reply of the burst did not come within the guard");
          return;
        }
  }
  state.counters["replies_per_s"] =
      benchmark::Counter(static_cast<double>(kBurstThreads * kBurstEach), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_InfoGetUnderReportFlood(benchmark::State& state) {
  timeUnderFlood(state, [](long) { return std::make_pair(std::string("info/get"), Json::Value()); });
}

void BM_RandomRunUnderReportFlood(benchmark::State& state) {
  timeUnderFlood(state, [](long i) {
    Json::Value request;
    request["pid"] = pids[static_cast<std::size_t>(i) % pids.size()];
    return std::make_pair(std::string("random/run"), request);
  });
}

BENCHMARK(BM_BurstOf960InitGet)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_InfoGetUnderReportFlood)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RandomRunUnderReportFlood)->Unit(benchmark::kMillisecond)->UseRealTime();

// Three provisioned bands, clasped and present.
bool prepare(e2e::BandforgeKea& s) {
  if (!s.start(kBands) || !s.configure()) return false;
  for (int i = 0; i < kBands; ++i) {
    const std::string band = "kelo_band" + std::to_string(i);
    const auto pid = s.provision(band);
    if (!pid) return false;
    s.emulator.send("clasp " + band);
    pids.push_back(*pid);
  }
  for (const auto& pid : pids)
    if (!s.waitUntilPresent(pid)) return false;
  s.kea.dropWhen([](const Json::Value& m) { return tally.take(m); });
  tally.active = true;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // Without a time given, each flood benchmark runs about 10 s (some thousand "info/get", a dozen
  // "random/run").
  if (!kelo_bench::initializeWithMinTime(argc, argv, "10")) return 1;
  e2e::BandforgeKea s(BANDFORGE_E2E_HOST, KAPI_LIBRARY);
  s.logLevel = 1;  // normal, as a KEA runs it
  session = &s;
  if (!prepare(s)) {
    std::fprintf(stderr, "no bands to measure: %s\n", s.failure().c_str());
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  // Terminate passes on whatever is still waiting before it returns.
  const auto start = Clock::now();
  s.kea.terminate();
  std::printf("terminate: %.0f ms, reports read: %ld\n",
              std::chrono::duration<double, std::milli>(Clock::now() - start).count(), tally.reportsSoFar());
  session = nullptr;
  benchmark::Shutdown();
  return 0;
}
