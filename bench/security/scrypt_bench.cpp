// scrypt with N = 16384, r = 8, p = 1 beside OpenSSL's EVP_PBE_scrypt: time per derivation and
// the peak resident memory one derivation adds (from VmHWM, reset through clear_refs before it).
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "ratio_reporter.h"
#include "tsl_scrypt.h"

namespace {

const char kPassword[] = "pleaseletmein";
const char kSalt[] = "SodiumChloride";

long statusKiB(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::strlen(field)));
  return -1;
}

// Resident memory that one call adds at its peak, in MiB; -1 where the kernel cannot tell.
template <class F>
double peakMiB(F derive) {
  {
    std::ofstream reset("/proc/self/clear_refs");
    reset << "5";
  }
  long before = statusKiB("VmRSS:");
  derive();
  long peak = statusKiB("VmHWM:");
  return before < 0 || peak < 0 ? -1 : double(peak - before) / 1024.0;
}

void Ours(benchmark::State& state) {
  uint8_t out[64];
  auto derive = [&] {
    return tsl_scrypt(reinterpret_cast<const uint8_t*>(kPassword), sizeof kPassword - 1,
                      reinterpret_cast<const uint8_t*>(kSalt), sizeof kSalt - 1, out, sizeof out);
  };
  if (derive() != TSL_OK) return state.SkipWithError("tsl_scrypt failed");
  double mib = peakMiB(derive);
  for (auto _ : state) {
    derive();
    benchmark::DoNotOptimize(out);
  }
  state.counters["peak_MiB"] = mib;
}

void OpenSsl(benchmark::State& state) {
  uint8_t out[64];
  auto derive = [&] {
    return EVP_PBE_scrypt(kPassword, sizeof kPassword - 1, reinterpret_cast<const uint8_t*>(kSalt),
                          sizeof kSalt - 1, 16384, 8, 1, uint64_t(1) << 26, out, sizeof out);
  };
  if (derive() != 1) return state.SkipWithError("EVP_PBE_scrypt failed");
  double mib = peakMiB(derive);
  for (auto _ : state) {
    derive();
    benchmark::DoNotOptimize(out);
  }
  state.counters["peak_MiB"] = mib;
}

}  // namespace

int main(int argc, char** argv) {
  // A fixed threshold keeps every large work area in its own mapping, returned on free; glibc's
  // sliding threshold would otherwise keep the first call's memory on the heap for the next.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  benchmark::RegisterBenchmark("openssl/scrypt_16384_8_1", OpenSsl)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("ours/scrypt_16384_8_1", Ours)->Unit(benchmark::kMillisecond);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  if (auto r = reporter.ratio("ours/scrypt_16384_8_1", "openssl/scrypt_16384_8_1"))
    std::printf("ratio ours/scrypt_16384_8_1 / openssl: time %.2f, peak memory %.1f MiB vs %.1f MiB\n", *r,
                reporter.mib["ours/scrypt_16384_8_1"], reporter.mib["openssl/scrypt_16384_8_1"]);
  benchmark::Shutdown();
  return 0;
}
