// Round trip of one request through the JSON service, put to get, on the facade's test double:
// "notifications/get" (answered by the dispatcher alone) and "provision/pattern" (answered through
// the facade). Each is reported beside the one pause the service sets: an idle dispatcher looks at
// the request queue every 50 ms (with fifteen of them, one looks about every 3 ms); the queue handler
// waits on the response queue and passes a reply on as soon as it is there. So a round trip takes a
// few milliseconds, and 50 ms is the most the dispatchers' pause can add. A figure near or above 50 ms
// is a fault to find.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "fake_facade.h"
#include "kapi-service/kapi.h"

namespace {

constexpr double kDispatcherPollMs = 50.0;

void roundTrip(benchmark::State& state, const char* request) {
  char buffer[4096];
  for (auto _ : state) {
    if (kapi::put(request) != kapi::PutOutcome::okay) {
      state.SkipWithError("put refused");
      return;
    }
    std::size_t required = 0;
    if (kapi::get(buffer, sizeof buffer, &required) != kapi::GetOutcome::okay || !std::strstr(buffer, "\"successful\":true")) {
      state.SkipWithError("no successful reply");
      return;
    }
  }
  state.counters["most_pauses_ms"] = kDispatcherPollMs;
}

void BM_NotificationsGet(benchmark::State& state) { roundTrip(state, R"({"path":"notifications/get","exchange":"b"})"); }

void BM_RequestAnsweredByTheFacade(benchmark::State& state) {
  roundTrip(state, R"({"path":"provision/pattern","exchange":"b","request":{"pattern":"+-+-+"}})");
}

BENCHMARK(BM_NotificationsGet)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(12);
BENCHMARK(BM_RequestAnsweredByTheFacade)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(12);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  std::string directory = (std::filesystem::temp_directory_path() / "kapi-bench-XXXXXX").string();
  if (!::mkdtemp(directory.data())) return 1;
  fake_facade::reset();
  if (kapi::configure("benchkea", directory.c_str(), "{}", kapi::LogLevel::none, 0, nullptr) != kapi::ConfigOutcome::okay) {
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
