// Key generation, agreement, signing and verification on P-256 and secp256k1: ours beside
// OpenSSL, and on secp256k1 beside libsecp256k1 when it is available. Prints the rate ratios.
#include <benchmark/benchmark.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/ecdh.h>
#include <openssl/ecdsa.h>
#include <openssl/obj_mac.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "tsl_ec.h"

#ifdef KELO_HAVE_LIBSECP256K1
#include <secp256k1.h>
#include <secp256k1_ecdh.h>
#endif

// The EC_KEY calls are deprecated in OpenSSL 3 but are the direct equivalent of our raw API.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace {

// Times four elliptic-curve operations per library, with the curve chosen by the benchmark's
// argument: 0 is P-256 and 1 is secp256k1. Keys, digests and signatures are prepared before the
// timed loops, by makeKeys, OsslKeys or Secp, so that a loop holds little but the operation
// itself. RatioReporter stores each run's time under its benchmark name, and printRatios rebuilds
// those names from library, operation and curve. Renaming a benchmark function or changing its
// argument therefore drops its line from the ratios.
const tsl_curve* curveOf(int c) {
  return c == 0 ? tsl_curve_p256() : tsl_curve_secp256k1();
}
int nidOf(int c) {
  return c == 0 ? NID_X9_62_prime256v1 : NID_secp256k1;
}

struct Keys {
  uint8_t privA[32], pubA[64], privB[32], pubB[64], hash[32], sig[64];
};

// Makes two key pairs on one curve: A signs and verifies, and A's private key meets B's public key
// in the agreement. The digest is a fixed pattern, 1, 8, 15 up to 218, the same one OsslKeys uses.
Keys makeKeys(int c) {
  Keys k;
  tsl_ecc_make_key(k.pubA, k.privA, curveOf(c));
  tsl_ecc_make_key(k.pubB, k.privB, curveOf(c));
  for (int i = 0; i < 32; ++i) k.hash[i] = uint8_t(i * 7 + 1);
  tsl_ecc_sign(k.privA, k.hash, 32, k.sig, curveOf(c));
  return k;
}

void ours_keygen(benchmark::State& st) {
  const tsl_curve* c = curveOf(int(st.range(0)));
  uint8_t pub[64], priv[32];
  for (auto _ : st) benchmark::DoNotOptimize(tsl_ecc_make_key(pub, priv, c));
}
void ours_ecdh(benchmark::State& st) {
  Keys k = makeKeys(int(st.range(0)));
  uint8_t secret[32];
  for (auto _ : st)
    benchmark::DoNotOptimize(tsl_ecc_shared_secret(k.pubB, k.privA, secret, curveOf(int(st.range(0)))));
}
void ours_sign(benchmark::State& st) {
  Keys k = makeKeys(int(st.range(0)));
  uint8_t sig[64];
  for (auto _ : st)
    benchmark::DoNotOptimize(tsl_ecc_sign(k.privA, k.hash, 32, sig, curveOf(int(st.range(0)))));
}
void ours_verify(benchmark::State& st) {
  Keys k = makeKeys(int(st.range(0)));
  for (auto _ : st)
    benchmark::DoNotOptimize(tsl_ecc_verify(k.pubA, k.hash, 32, k.sig, curveOf(int(st.range(0)))));
}

// Owns two OpenSSL keys and a signature by the first over the digest, all freed in the destructor,
// so an instance must not be copied.
struct OsslKeys {
  explicit OsslKeys(int c) {
    a = EC_KEY_new_by_curve_name(nidOf(c));
    b = EC_KEY_new_by_curve_name(nidOf(c));
    EC_KEY_generate_key(a);
    EC_KEY_generate_key(b);
    for (int i = 0; i < 32; ++i) hash[i] = uint8_t(i * 7 + 1);
    sig = ECDSA_do_sign(hash, 32, a);
  }
  ~OsslKeys() {
    ECDSA_SIG_free(sig);
    EC_KEY_free(a);
    EC_KEY_free(b);
  }
  EC_KEY *a, *b;
  uint8_t hash[32];
  ECDSA_SIG* sig;
};

void openssl_keygen(benchmark::State& st) {
  EC_KEY* k = EC_KEY_new_by_curve_name(nidOf(int(st.range(0))));
  // Each call replaces the pair held in the same EC_KEY, which keeps the object's allocation out
  // of the timing.
  for (auto _ : st) benchmark::DoNotOptimize(EC_KEY_generate_key(k));
  EC_KEY_free(k);
}
void openssl_ecdh(benchmark::State& st) {
  OsslKeys k(int(st.range(0)));
  uint8_t secret[32];
  for (auto _ : st)
    benchmark::DoNotOptimize(ECDH_compute_key(secret, 32, EC_KEY_get0_public_key(k.b), k.a, nullptr));
}
void openssl_sign(benchmark::State& st) {
  OsslKeys k(int(st.range(0)));
  // ECDSA_do_sign allocates its result, so it is freed on each pass; that cost is part of the
  // figure.
  for (auto _ : st) ECDSA_SIG_free(ECDSA_do_sign(k.hash, 32, k.a));
}
void openssl_verify(benchmark::State& st) {
  OsslKeys k(int(st.range(0)));
  for (auto _ : st) benchmark::DoNotOptimize(ECDSA_do_verify(k.hash, 32, k.sig, k.a));
}

#ifdef KELO_HAVE_LIBSECP256K1
// Takes private keys and digest from makeKeys, then derives the public keys again, because
// libsecp256k1 works on its own parsed key type. Owns the context, so it must not be copied.
struct Secp {
  Secp() {
    ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
    Keys k = makeKeys(1);
    std::memcpy(privA, k.privA, 32);
    std::memcpy(privB, k.privB, 32);
    std::memcpy(hash, k.hash, 32);
    if (!secp256k1_ec_pubkey_create(ctx, &pubA, privA) || !secp256k1_ec_pubkey_create(ctx, &pubB, privB))
      std::abort();
    // The library signs for itself: its verification accepts only signatures with the lower of the
    // two possible s values, and its signer produces that form.
    secp256k1_ecdsa_sign(ctx, &sig, hash, privA, nullptr, nullptr);
  }
  ~Secp() { secp256k1_context_destroy(ctx); }
  secp256k1_context* ctx;
  uint8_t privA[32], privB[32], hash[32];
  secp256k1_pubkey pubA, pubB;
  secp256k1_ecdsa_signature sig;
};

// Key generation there is public-key creation from a fresh secret, as ours.
void libsecp256k1_keygen(benchmark::State& st) {
  Secp s;
  secp256k1_pubkey pub;
  for (auto _ : st) {
    // Overwriting privB leaves pubB without its private key, which does no harm here since s is
    // local and pubB is not used.
    RAND_bytes(s.privB, 32);
    benchmark::DoNotOptimize(secp256k1_ec_pubkey_create(s.ctx, &pub, s.privB));
  }
}
// Replaces libsecp256k1's default step, which hashes the shared point, with a plain copy of the x
// coordinate. That is what ECDH_compute_key returns when it is given no derivation function.
// Returning 1 reports success.
int xOnly(unsigned char* out, const unsigned char* x, const unsigned char*, void*) {
  std::memcpy(out, x, 32);
  return 1;
}
void libsecp256k1_ecdh(benchmark::State& st) {
  Secp s;
  uint8_t secret[32];
  for (auto _ : st) benchmark::DoNotOptimize(secp256k1_ecdh(s.ctx, secret, &s.pubB, s.privA, xOnly, nullptr));
}
void libsecp256k1_sign(benchmark::State& st) {
  Secp s;
  secp256k1_ecdsa_signature sig;
  for (auto _ : st)
    benchmark::DoNotOptimize(secp256k1_ecdsa_sign(s.ctx, &sig, s.hash, s.privA, nullptr, nullptr));
}
void libsecp256k1_verify(benchmark::State& st) {
  Secp s;
  for (auto _ : st) benchmark::DoNotOptimize(secp256k1_ecdsa_verify(s.ctx, &s.sig, s.hash, &s.pubA));
}
#endif

// Collects the time per operation of every run and prints our rate against the others'.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    // Leaves out aggregate rows such as mean and median, and runs without iterations, which have
    // no time per operation. If a name comes twice, the later time stays.
    for (const Run& r : runs)
      if (r.run_type == Run::RT_Iteration && r.iterations > 0)
        times_[r.benchmark_name()] = r.GetAdjustedCPUTime();
    // The base class still prints the usual table.
    ConsoleReporter::ReportRuns(runs);
  }
  void printRatios() const {
    static const char* ops[] = {"keygen", "ecdh", "sign", "verify"};
    std::printf("\nrate ratios by CPU time (ours / other; target >= 0.25 against OpenSSL on P-256):\n");
    for (int c = 0; c < 2; ++c) {
      for (const char* op : ops) {
        for (const char* other : {"openssl", "libsecp256k1"}) {
          std::string arg = "/" + std::to_string(c);
          auto o = times_.find(std::string("ours_") + op + arg);
          auto t = times_.find(std::string(other) + "_" + op + arg);
          // Skips a pair when either side did not run: filtered out, built without libsecp256k1,
          // or libsecp256k1 on P-256, which is not registered.
          if (o == times_.end() || t == times_.end()) continue;
          // Rate is the inverse of time, so theirs is divided by ours: 200 us for ours against 50
          // us for OpenSSL prints 0.25. The units cancel only because every benchmark here reports
          // microseconds.
          std::printf("  %-10s %-7s vs %-13s %.2f\n", c == 0 ? "P-256" : "secp256k1", op, other,
                      t->second / o->second);
        }
      }
    }
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

// The argument becomes the name's suffix, as in "ours_sign/0", which printRatios looks up.
#define EC_BENCH(fn) BENCHMARK(fn)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)
EC_BENCH(ours_keygen);
EC_BENCH(openssl_keygen);
EC_BENCH(ours_ecdh);
EC_BENCH(openssl_ecdh);
EC_BENCH(ours_sign);
EC_BENCH(openssl_sign);
EC_BENCH(ours_verify);
EC_BENCH(openssl_verify);
#ifdef KELO_HAVE_LIBSECP256K1
// Given as Arg(1), although these functions do not read it, so that the name ends in "/1" like the
// secp256k1 runs of the others.
BENCHMARK(libsecp256k1_keygen)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(libsecp256k1_ecdh)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(libsecp256k1_sign)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(libsecp256k1_verify)->Arg(1)->Unit(benchmark::kMicrosecond);
#endif

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.printRatios();
  benchmark::Shutdown();
  return 0;
}
