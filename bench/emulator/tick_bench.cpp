// One tick of the population (every band's timers, advertising and state machine), for idle
// populations of 10 to 10,000 bands, and with one client scanning so that every band sends its
// two advertisements. Target: 10,000 idle bands tick in under 10 ms.
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <string>

#include "eco_system.h"

namespace {

class CountingSink : public GobSink {
 public:
  void queue_gob(Gob gob) override {
    gobRelease(&gob);
    count.fetch_add(1, std::memory_order_relaxed);
  }
  std::atomic<long> count{0};
};

struct Population {
  CountingSink sink;
  std::shared_ptr<KeloEcoSystem> eco = std::make_shared<KeloEcoSystem>(&sink);

  explicit Population(long bands) {
    uint32_t seed = 0;
    eco->set_seed_source([&seed] { return seed++; });  // distinct seeds, distinct addresses
    for (long i = 0; i < bands; ++i) eco->add_kelo("band" + std::to_string(i));
    eco->tick();  // every band leaves Init and builds its payloads
  }
};

void BM_TickIdle(benchmark::State& state) {
  Population population(state.range(0));
  for (auto _ : state) population.eco->tick();
  state.counters["bands"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_TickIdle)->Arg(10)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

void BM_TickScanning(benchmark::State& state) {
  Population population(state.range(0));
  population.eco->start_scan();
  const long before = population.sink.count.load();
  for (auto _ : state) population.eco->tick();
  state.counters["gobs_per_tick"] = benchmark::Counter(
      static_cast<double>(population.sink.count.load() - before) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_TickScanning)->Arg(10)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
