// Put-to-reply time of band operations through the shipped library against a real Bandforge (started
// headless on a free port, one provisioned band): "sign/run", "totp/run" and "random/run", each
// started on a disconnected band (the library lets an idle band go; between requests the benchmark
// waits, untimed, until Bandforge says so), beside the floor that the timers of the two programs set
// for one request:
//   - the dispatchers poll the request queue every 50 ms;
//   - the band's thread moves only on the band's scan results, one per emulator tick of 100 ms: one
//     to start the connection;
//   - validation takes four round trips, each answered on the emulator's tick: connect, protocol
//     version, band nonce, proof;
//   - the command itself, one more tick.
// The queue handler passes the reply on as soon as it is queued: it adds no pause.
// Floor: 50 + 100 + 4 x 100 + 100 = 650 ms for each of the three, every wait counted whole (a request
// that comes just before a poll or a scan result can beat it). One more step that the same timers add
// is counted apart (counter "explained_ms"): the band's thread launches the work on a scan result
// after the validation, not on the validation itself (one tick; two when that tick's scan result
// reaches the thread before the validation does, which then holds off one more). "ratio" is the mean
// time over the floor; a ratio well above (floor + explained) / floor is a fault to find.
//
// Full runs: build/release/bench/bench_kapi_bandforge (about 15 s of requests per operation; pass
// --benchmark_min_time to change it). The smoke run under CTest times one request of each.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "../support/min_time.h"
#include "e2e/support/bandforge_kea.h"
#include "support/oracles.h"

namespace {

constexpr double kTickMs = 100.0;               // the emulator's tick
constexpr double kDispatcherPollMs = 50.0;      // an idle dispatcher's look at the request queue
constexpr double kValidationRoundTrips = 4.0;   // connect, protocol version, band nonce, proof
constexpr double kFloorMs = kDispatcherPollMs + kTickMs + kValidationRoundTrips * kTickMs + kTickMs;
constexpr double kExplainedMs = kTickMs;

e2e::BandforgeKea* session = nullptr;
std::string pid;

Json::Value withPid() {
  Json::Value request;
  request["pid"] = pid;
  return request;
}

// Waits until the band has let its last connection go (what Bandforge says), so that each timed
// request starts on a disconnected band as the floor counts it.
bool waitDisconnected() {
  return session->emulator.expect(std::string("log ") + e2e::BandforgeKea::kBand + ": Kea disconnected").has_value();
}

// Times `path` from put to reply, each time on a disconnected band; `before` runs untimed ahead of each
// request and says whether it connected the band.
void timeRequest(benchmark::State& state, const std::string& path, const Json::Value& request,
                 const std::function<bool()>& before = nullptr) {
  double totalMs = 0, minMs = 1e9, maxMs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const bool ready = (!before || !before() || waitDisconnected());
    state.ResumeTiming();
    if (!ready) {
      state.SkipWithError("the band stayed connected");
      return;
    }
    const auto start = std::chrono::steady_clock::now();
    const auto reply = session->kea.ask(path, request);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    totalMs += ms;
    minMs = std::min(minMs, ms);
    maxMs = std::max(maxMs, ms);
    state.PauseTiming();
    const bool answered = reply && (*reply)["successful"] == true;
    const bool disconnected = answered && waitDisconnected();
    state.ResumeTiming();
    if (!answered || !disconnected) {
      state.SkipWithError((path + (answered ? ": the band stayed connected" : " did not succeed")).c_str());
      return;
    }
  }
  const double meanMs = totalMs / static_cast<double>(state.iterations());
  state.counters["floor_ms"] = kFloorMs;
  state.counters["explained_ms"] = kExplainedMs;
  state.counters["ratio"] = meanMs / kFloorMs;
  state.counters["min_ms"] = minMs;
  state.counters["max_ms"] = maxMs;
}

void BM_SignRun(benchmark::State& state) {
  Json::Value request = withPid();
  request["hash"] = kelo_test::toHex(kelo_test::sha256(kelo_test::Bytes{'b', 'e', 'n', 'c', 'h'}));
  timeRequest(state, "sign/run", request);
}

void BM_TotpRun(benchmark::State& state) {
  Json::Value request = withPid();
  request["key"] = kelo_test::toHex(kelo_test::Bytes(20, 0x42));
  request["guarded"] = false;
  Json::Value drop = withPid();
  drop["totp"] = true;
  // The band keeps one TOTP scheme: the last one goes first (refused without touching the band when
  // none is held).
  timeRequest(state, "totp/run", request, [drop] {
    const auto reply = session->kea.ask("key/delete", drop);
    return reply && (*reply)["successful"] == true;
  });
}

void BM_Random(benchmark::State& state) { timeRequest(state, "random/run", withPid()); }

BENCHMARK(BM_SignRun)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TotpRun)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Random)->Unit(benchmark::kMillisecond)->UseRealTime();

// One provisioned band, present, with its signing key.
bool prepare(e2e::BandforgeKea& s) {
  if (!s.start() || !s.configure()) return false;
  const auto provisioned = s.provision();
  if (!provisioned || !s.waitUntilPresent(*provisioned)) return false;
  pid = *provisioned;
  s.emulator.skip();
  return s.succeed("sign/setup", withPid()).has_value() && waitDisconnected();
}

}  // namespace

int main(int argc, char** argv) {
  // A request takes most of a second: without a time given, each operation runs about 15 s.
  if (!kelo_bench::initializeWithMinTime(argc, argv, "15")) return 1;

  e2e::BandforgeKea s(BANDFORGE_E2E_HOST, KAPI_LIBRARY);
  s.logLevel = 1;  // normal, as a KEA runs it
  session = &s;
  if (!prepare(s)) {
    std::fprintf(stderr, "no band to measure: %s\n", s.failure().c_str());
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  session = nullptr;
  s.kea.terminate();
  benchmark::Shutdown();
  return 0;
}
