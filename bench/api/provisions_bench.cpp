// Configure against the size of the KEA's provisions document: the shipped library, loaded by the
// test KEA, configured against a real Bandforge (started headless, no band) with a document of N
// provisions whose bands are never seen, then terminated. Per N:
//   configure_ms  kapiConfigure, call to return (the library attached to Bandforge)
//   threads       threads of this process once configure returned, beyond those before it
//   left          threads still running once terminate returned, beyond those before configure
//   document_kb   the document's size
//   outcome       kapiConfigure's outcome (1 for a document over the library's limit)
// N above the limit the library carries is refused at configure, starting nothing.
//
// Full runs: build/release/bench/bench_kapi_provisions (each count configured and terminated for
// about 3 s; --benchmark_min_time changes it, --provisions=0,500,... chooses the counts). The smoke
// run under CTest configures each count once.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <json/writer.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "api/device-manager/provisions_document.h"
#include "e2e/support/bandforge_kea.h"

namespace {

e2e::BandforgeKea* session = nullptr;

int threadCount() {
  int count = 0;
  if (DIR* tasks = opendir("/proc/self/task")) {
    while (const dirent* entry = readdir(tasks))
      if (entry->d_name[0] != '.') ++count;
    closedir(tasks);
  }
  return count;
}

std::string hex(const std::vector<unsigned char>& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (unsigned char b : bytes) {
    text += digits[b >> 4];
    text += digits[b & 15];
  }
  return text;
}

// N provision records as the library writes them; the pid leads its provision record.
std::string document(std::size_t n) {
  std::mt19937 random(static_cast<unsigned>(n) + 1);
  Json::Value doc(Json::objectValue);
  doc["devices"] = Json::Value(Json::arrayValue);
  doc["provisions"] = Json::Value(Json::objectValue);
  for (std::size_t i = 0; i < n; ++i) {
    std::vector<unsigned char> provision(64);
    for (auto& b : provision) b = static_cast<unsigned char>(random());
    const std::string text = hex(provision);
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
    if (outcome == e2e::KeaClient::configureOkay || outcome == e2e::KeaClient::failedToInit) session->kea.terminate();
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

// "--provisions=0,100,...": the counts to configure with; by default a few up to one beyond the limit.
std::vector<std::size_t> counts(int& argc, char** argv) {
  const std::size_t limit = kelo::kMaxProvisions;
  std::vector<std::size_t> chosen{0, 100, 1000, limit, limit + 1};
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--provisions=", 13) != 0) continue;
    chosen.clear();
    for (const char* at = argv[i] + 13; *at;) {
      char* end = nullptr;
      chosen.push_back(std::strtoul(at, &end, 10));
      at = *end == ',' ? end + 1 : end;
      if (end == at && *at) break;
    }
    for (int j = i; j + 1 < argc; ++j) argv[j] = argv[j + 1];
    --argc;
    break;
  }
  return chosen;
}

}  // namespace

int main(int argc, char** argv) {
  for (const std::size_t n : counts(argc, argv))
    benchmark::RegisterBenchmark(("BM_Configure/" + std::to_string(n)).c_str(),
                                 [n](benchmark::State& state) { configureWith(state, n); })
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  // A configure takes a fraction of a second: without a time given, each count runs about 3 s.
  std::vector<char*> args(argv, argv + argc);
  std::string minTime = "--benchmark_min_time=3";
  bool timeGiven = false;
  for (int i = 1; i < argc; ++i) timeGiven |= std::strncmp(argv[i], "--benchmark_min_time", 20) == 0;
  if (!timeGiven) args.push_back(minTime.data());
  int count = static_cast<int>(args.size());
  args.push_back(nullptr);
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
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
