// SHA-256 (64 bytes and 16 KiB) and HMAC-SHA256 (64 bytes) beside OpenSSL in the same run; the
// closing lines print ours over OpenSSL.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdio>
#include <string>
#include <vector>

#include "ratio_reporter.h"
#include "tsl_hash.h"

namespace {

// Measures hashing and keyed hashing on buffers filled once before the timed loop, with the same
// input given to this library and to OpenSSL. A table in main joins each operation's name, its two
// functions and its input size; from it come both the registrations and, after the run, the name
// pairs whose ratio is printed.
std::vector<uint8_t> data(size_t n) {
  std::vector<uint8_t> d(n);
  // The cast wraps modulo 256: the bytes run 7, 38, 69 and so on, with 255 at index 8 followed by
  // 30.
  for (size_t i = 0; i < n; ++i) d[i] = uint8_t(i * 31 + 7);
  return d;
}

const uint8_t kKey[32] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                          17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

void OursSha256(benchmark::State& state, size_t n) {
  auto d = data(n);
  uint8_t out[32];
  for (auto _ : state) {
    tsl_sha256(d.data(), d.size(), out);
    benchmark::DoNotOptimize(out);
  }
  // Lets the library report throughput: 1000 iterations of 64 bytes count as 64,000 bytes.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(n));
}

void OpenSslSha256(benchmark::State& state, size_t n) {
  auto d = data(n);
  uint8_t out[32];
  unsigned len = 0;
  for (auto _ : state) {
    // The one-shot call sets up and drops its digest context each time, which weighs more on 64
    // bytes than on 16 KiB.
    EVP_Digest(d.data(), d.size(), out, &len, EVP_sha256(), nullptr);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(n));
}

void OursHmac(benchmark::State& state, size_t n) {
  auto d = data(n);
  uint8_t out[32];
  for (auto _ : state) {
    // A new context per pass keeps the key set-up inside the timing, as it is in OpenSSL's
    // one-shot HMAC call.
    tsl_hmac_sha256_ctx ctx;
    tsl_hmac_sha256_init(&ctx, kKey, sizeof kKey);
    tsl_hmac_sha256_update(&ctx, d.data(), d.size());
    tsl_hmac_sha256_final(&ctx, out, sizeof out);
    benchmark::DoNotOptimize(out);
  }
}

void OpenSslHmac(benchmark::State& state, size_t n) {
  auto d = data(n);
  uint8_t out[32];
  unsigned len = 0;
  for (auto _ : state) {
    HMAC(EVP_sha256(), kKey, sizeof kKey, d.data(), d.size(), out, &len);
    benchmark::DoNotOptimize(out);
  }
}

}  // namespace

int main(int argc, char** argv) {
  struct Op {
    const char* name;
    void (*ours)(benchmark::State&, size_t);
    void (*theirs)(benchmark::State&, size_t);
    size_t n;
  };
  // With padding, SHA-256 compresses 2 blocks for 64 bytes and 257 for 16,384, so the small case
  // shows the cost per call and the large one the compression speed.
  const Op ops[] = {{"sha256_64", OursSha256, OpenSslSha256, 64},
                    {"sha256_16k", OursSha256, OpenSslSha256, 16384},
                    {"hmac_sha256_64", OursHmac, OpenSslHmac, 64}};
  for (const auto& op : ops) {
    benchmark::RegisterBenchmark((std::string("openssl/") + op.name).c_str(), op.theirs, op.n);
    benchmark::RegisterBenchmark((std::string("ours/") + op.name).c_str(), op.ours, op.n);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (const auto& op : ops) {
    // These strings must match the registered names exactly; nothing is printed when no ratio
    // comes back.
    if (auto r = reporter.ratio(std::string("ours/") + op.name, std::string("openssl/") + op.name))
      std::printf("ratio ours/%s / openssl: %.2f\n", op.name, *r);
  }
  benchmark::Shutdown();
  return 0;
}
