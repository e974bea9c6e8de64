// The cost of the provisions a KEA's document holds.
//
// BM_Configure/N: the shipped library, loaded by the test KEA, configured against a real Bandforge
// (started headless, no band) with a document of N provisions whose bands are never seen, then
// terminated. Time: kapiConfigure, call to return (the library attached to Bandforge). Counters:
//   threads      threads of this process once configure returned, beyond those before it (the
//                test KEA's reader among them)
//   left         threads still running after terminate, beyond those before configure
//   document_kb  the document's size
//   outcome      kapiConfigure's outcome (1 for a document beyond what the library carries)
// BM_AdvertisementCheck/N: the communication library's work for each advertisement it hears while
// it looks for N provisions (every band in range advertises about ten times a second).
//
// Full runs: build/release/bench/bench_kapi_provisions (each count for about 3 s; --benchmark_min_time
// changes it, --provisions=0,500,... chooses the counts, by default a few up to one beyond the
// limit). The smoke run under CTest configures each count once.
#include <benchmark/benchmark.h>
#include <json/writer.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "api/device-manager/provisions_document.h"
#include "../support/min_time.h"
#include "e2e/support/bandforge_kea.h"
#include "support/oracles.h"
#include "support/threads.h"
#include "tsl_band.h"

namespace {

using kelo_test::threadCount;

e2e::BandforgeKea* session = nullptr;

// N provision records as the library writes them; the pid leads its provision record.
std::string document(std::size_t n) {
  std::mt19937 random(static_cast<unsigned>(n) + 1);
  Json::Value doc(Json::objectValue);
  doc["devices"] = Json::Value(Json::arrayValue);
  doc["provisions"] = Json::Value(Json::objectValue);
  for (std::size_t i = 0; i < n; ++i) {
    kelo_test::Bytes provision(64);
    for (auto& b : provision) b = static_cast<uint8_t>(random());
    const std::string text = kelo_test::toHex(provision);
    Json::Value record;
    record["provision"] = text;
    record["pid"] = text.substr(0, 32);
    record["provisioned"] = true;
    doc["provisions"][text.substr(0, 32)] = record;
  }
  return Json::FastWriter().write(doc);
}

void configureWith(benchmark::State& state, std::size_t n) {
  const std::string text = document(n);
  const int before = threadCount();
  int threads = 0, left = 0, outcome = -1;
  for (auto _ : state) {
    outcome = session->kea.configure(session->settings(text));
    state.PauseTiming();
    threads = threadCount() - before;
    session->kea.terminate();  // also ends the test KEA's reader, started whatever the outcome
    // A record's last reference is let go on a short-lived thread: given a moment to end.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while ((left = threadCount() - before) > 0 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    state.ResumeTiming();
  }
  state.counters["threads"] = threads;
  state.counters["left"] = left;
  state.counters["document_kb"] = static_cast<double>(text.size()) / 1024.0;
  state.counters["outcome"] = outcome;
}

// What the communication library does for every advertisement it hears, per provision it looks for:
// the advertisement's tags (three, none of them this provision's) checked against the provision's
// key for the current minute and the next.
void checkAdvertisement(benchmark::State& state, std::size_t n) {
  std::vector<std::uint8_t> keys(16 * n);
  std::mt19937 random(7);
  for (auto& b : keys) b = static_cast<std::uint8_t>(random());
  const std::uint8_t company[2] = {0x4b, 0x45};
  const std::uint8_t tags[24] = {1, 2, 3};
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  int matched = 0;
  for (auto _ : state)
    for (std::size_t i = 0; i < n; ++i)
      matched +=
          tsl_check_advertisement_tag_at(&keys[16 * i], company, 0x03, now, tags, sizeof tags) == TSL_OK;
  benchmark::DoNotOptimize(matched);
}

// "--provisions=0,100,...": the counts to configure with; by default a few up to one beyond the limit.
std::vector<std::size_t> counts(int& argc, char** argv) {
  const std::size_t limit = kelo::kMaxProvisions;
  std::vector<std::size_t> chosen{0, 100, limit, limit + 1};
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--provisions=", 13) != 0) continue;
    chosen.clear();
    std::istringstream list(argv[i] + 13);
    for (std::string item; std::getline(list, item, ',');) chosen.push_back(std::stoul(item));
    for (int j = i; j + 1 < argc; ++j) argv[j] = argv[j + 1];
    --argc;
    break;
  }
  return chosen;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::size_t> chosen = counts(argc, argv);
  for (const std::size_t n : chosen)
    benchmark::RegisterBenchmark(("BM_Configure/" + std::to_string(n)).c_str(),
                                 [n](benchmark::State& state) { configureWith(state, n); })
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  for (const std::size_t n : chosen)
    if (n > 0)
      benchmark::RegisterBenchmark(("BM_AdvertisementCheck/" + std::to_string(n)).c_str(),
                                   [n](benchmark::State& state) { checkAdvertisement(state, n); })
          ->Unit(benchmark::kMicrosecond);
  // A configure takes a fraction of a second: without a time given, each count runs about 3 s.
  if (!kelo_bench::initializeWithMinTime(argc, argv, "3")) return 1;
  e2e::BandforgeKea s(BANDFORGE_E2E_HOST, KAPI_LIBRARY);
  s.logLevel = 1;  // normal, as a KEA runs it
  session = &s;
  if (!s.start(0)) {
    std::fprintf(stderr, "no Bandforge: %s\n", s.failure().c_str());
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  session = nullptr;
  benchmark::Shutdown();
  return 0;
}
