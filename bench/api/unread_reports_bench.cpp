// What a report costs the library while the KEA does not read it, on the facade's test double: with
// "onFound" and "onDetected" switched on, a band's "found" and "detected" reports (a provisioned band
// in range brings about ten of each a second) are fired and passed on by the queue handler to what
// get and try-get read, and nobody reads them. "bytes_per_report" is the heap the library holds for
// each one waiting there (malloc's count of bytes in use, before and after), "text_bytes" the length
// of the text the KEA would read: the first should stay close to the second (a JSON value's tree in
// place of the text costs some 1.75 kB). Then every report is read, and "left_bytes_per_report" is
// what the heap still holds for each: only the room the output queue grew to (it keeps it for later
// texts, tens of bytes a report at most), or reads leak.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "fake_facade.h"
#include "kapi-service/json/queues.h"
#include "kapi-service/kapi.h"

namespace {

constexpr int kReportsEach = 5000;  // of each kind, in one iteration
const std::string kPid = "1558b9a707b6b3ea8475963366893142";

double heapInUse() { return static_cast<double>(mallinfo2().uordblks); }

// Reads one text; false when none comes within a few seconds.
bool readOne(char* buffer, std::size_t size, std::size_t& length) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < until) {
    if (kapi::try_get(buffer, size, &length) == kapi::TryGetOutcome::okay) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// Waits until the queue handler has passed every report on (the response queue is empty).
bool passedOn() {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (kelo::responseQueue().size_approx() != 0)
    if (std::chrono::steady_clock::now() > until) return false;
    else std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the last batch being forwarded
  return true;
}

void BM_UnreadFoundAndDetectedReports(benchmark::State& state) {
  char buffer[4096];
  double held = 0;
  double left = 0;
  double textBytes = 0;
  for (auto _ : state) {
    malloc_trim(0);
    const double before = heapInUse();
    const auto handler = fake_facade::notifications();
    for (int i = 0; i < kReportsEach; ++i) {
      handler->found(0, kPid, -60, -60.25, true, true);
      handler->detected(0, kPid, -60, -60.25, true, true);
    }
    if (!passedOn()) {
      state.SkipWithError("the queue handler did not pass the reports on");
      return;
    }
    held += heapInUse() - before;
    std::size_t total = 0;
    for (int i = 0; i < 2 * kReportsEach; ++i) {
      std::size_t length = 0;
      if (!readOne(buffer, sizeof buffer, length)) {
        state.SkipWithError("a report did not come");
        return;
      }
      total += length;
    }
    textBytes += static_cast<double>(total);
    malloc_trim(0);
    left += heapInUse() - before;
  }
  const double reports = 2.0 * kReportsEach * static_cast<double>(state.iterations());
  state.counters["bytes_per_report"] = held / reports;
  state.counters["text_bytes"] = textBytes / reports;
  state.counters["left_bytes_per_report"] = left / reports;
}

BENCHMARK(BM_UnreadFoundAndDetectedReports)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

bool switchOn() {
  const char* set = R"({"path":"notifications/set","exchange":"s","request":{"onFound":true,"onDetected":true}})";
  char buffer[4096];
  std::size_t length = 0;
  return kapi::put(set) == kapi::PutOutcome::okay && kapi::get(buffer, sizeof buffer, &length) == kapi::GetOutcome::okay &&
         std::strstr(buffer, "\"successful\":true");
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  std::string directory = (std::filesystem::temp_directory_path() / "kapi-bench-XXXXXX").string();
  if (!::mkdtemp(directory.data())) return 1;
  fake_facade::reset();
  if (kapi::configure("benchkea", directory.c_str(), "{}", kapi::LogLevel::none, 0, nullptr) != kapi::ConfigOutcome::okay ||
      !switchOn()) {
    std::fprintf(stderr, "configure failed\n");
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  kapi::terminate();
  benchmark::Shutdown();
  std::error_code ignored;
  std::filesystem::remove_all(directory, ignored);
  return 0;
}
