// AES-128 beside OpenSSL (EVP, which uses AES-NI where the CPU has it) in the same run: one block
// with a ready schedule, one block including the key set-up, and CBC-MAC over 48 bytes (the size
// of the protocol's proofs). Ours runs on AES-NI and on the portable core; the closing lines print
// each of ours over OpenSSL.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdio>
#include <string>

#include "../../kelo-security-library/aes_internal.h"
#include "ratio_reporter.h"
#include "tsl_aes.h"

namespace {

// Runs the same three operations through this library and through OpenSSL, with one key and equal
// buffer sizes. main registers them under names that differ only in their prefix, and
// RatioReporter gathers the results so that they can be paired by name after the run. The
// functions for this library take the core as an argument and hold it in a CoreScope for as long
// as they run.
const uint8_t kKey[16] = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6,
                          0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};
const uint8_t kZeroIv[16] = {};

// Picks the core for one benchmark. The destructor goes back to the automatic choice on every way
// out, the skip included, so the next benchmark does not inherit this one.
struct CoreScope {
  explicit CoreScope(int which) : ok(tsl_aes_select_core(which) == 0) {}
  ~CoreScope() { tsl_aes_select_core(TSL_AES_CORE_AUTO); }
  bool ok;
};

// ---- ours ----

void OursBlock(benchmark::State& state, int core) {
  CoreScope scope(core);
  if (!scope.ok) return state.SkipWithError("no AES-NI on this CPU");
  tsl_aes_ctx ctx;
  tsl_aes_set_encrypt_key(kKey, 16, &ctx);
  uint8_t b[16] = {};
  for (auto _ : state) {
    // Encrypting in place makes each output the next input, so the calls form a chain and the
    // figure is latency, not parallel throughput.
    tsl_aes_encrypt_block(b, b, &ctx);
    benchmark::DoNotOptimize(b);
  }
}

void OursBlockWithKey(benchmark::State& state, int core) {
  CoreScope scope(core);
  if (!scope.ok) return state.SkipWithError("no AES-NI on this CPU");
  uint8_t b[16] = {};
  for (auto _ : state) {
    tsl_aes128_encrypt(kKey, b, b);
    benchmark::DoNotOptimize(b);
  }
}

void OursCbcMac48(benchmark::State& state, int core) {
  CoreScope scope(core);
  if (!scope.ok) return state.SkipWithError("no AES-NI on this CPU");
  uint8_t data[48] = {1, 2, 3}, mac[16];
  for (auto _ : state) {
    tsl_cbc_mac(kKey, data, sizeof data, mac);
    data[0] = mac[0];
    benchmark::DoNotOptimize(mac);
  }
}

// ---- OpenSSL ----

EVP_CIPHER_CTX* newCtx(const EVP_CIPHER* cipher) {
  // The caller frees the context. Inputs are whole blocks (16 or 48 bytes), so EVP_EncryptUpdate
  // alone gives the full output.
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(c, cipher, nullptr, kKey, cipher == EVP_aes_128_cbc() ? kZeroIv : nullptr);
  EVP_CIPHER_CTX_set_padding(c, 0);
  return c;
}

void OpenSslBlock(benchmark::State& state) {
  EVP_CIPHER_CTX* c = newCtx(EVP_aes_128_ecb());
  uint8_t b[16] = {};
  int n = 0;
  for (auto _ : state) {
    EVP_EncryptUpdate(c, b, &n, b, 16);
    benchmark::DoNotOptimize(b);
  }
  EVP_CIPHER_CTX_free(c);
}

void OpenSslBlockWithKey(benchmark::State& state) {
  EVP_CIPHER_CTX* c = newCtx(EVP_aes_128_ecb());
  uint8_t b[16] = {};
  int n = 0;
  for (auto _ : state) {
    // A null cipher keeps the one newCtx set; only the key is expanded again.
    EVP_EncryptInit_ex(c, nullptr, nullptr, kKey, nullptr);
    EVP_EncryptUpdate(c, b, &n, b, 16);
    benchmark::DoNotOptimize(b);
  }
  EVP_CIPHER_CTX_free(c);
}

void OpenSslCbcMac48(benchmark::State& state) {
  EVP_CIPHER_CTX* c = newCtx(EVP_aes_128_cbc());
  uint8_t data[48] = {1, 2, 3}, out[48];
  int n = 0;
  for (auto _ : state) {
    // Without the IV set again, CBC would chain on from the previous message's last block.
    EVP_EncryptInit_ex(c, nullptr, nullptr, kKey, kZeroIv);
    EVP_EncryptUpdate(c, out, &n, data, sizeof data);
    // The MAC is the last of three ciphertext blocks, bytes 32 to 47, so out[32] corresponds to
    // mac[0] in OursCbcMac48.
    data[0] = out[32];
    benchmark::DoNotOptimize(out);
  }
  EVP_CIPHER_CTX_free(c);
}

}  // namespace

int main(int argc, char** argv) {
  // Index i joins a name to its functions, so the three arrays must keep the same order.
  const char* ops[] = {"aes128_block", "aes128_block_with_key", "cbc_mac_48"};
  void (*ours[])(benchmark::State&, int) = {OursBlock, OursBlockWithKey, OursCbcMac48};
  void (*theirs[])(benchmark::State&) = {OpenSslBlock, OpenSslBlockWithKey, OpenSslCbcMac48};
  for (int i = 0; i < 3; ++i) {
    std::string op = ops[i];
    benchmark::RegisterBenchmark(("openssl/" + op).c_str(), theirs[i]);
    benchmark::RegisterBenchmark(("ours-aesni/" + op).c_str(), ours[i], int(TSL_AES_CORE_NI));
    benchmark::RegisterBenchmark(("ours-portable/" + op).c_str(), ours[i], int(TSL_AES_CORE_PORTABLE));
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (const char* op : ops) {
    for (const char* who : {"ours-aesni/", "ours-portable/"}) {
      if (auto r = reporter.ratio(who + std::string(op), std::string("openssl/") + op))
        std::printf("ratio %s%s / openssl: %.2f\n", who, op, *r);
    }
  }
  benchmark::Shutdown();
  return 0;
}
