// The static operations of kelo::Kelo.
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "api/common/bounded_wait.h"
#include "api/common/log.h"
#include "api/device-manager/device_manager.h"
#include "api/kelo-private/private_kelo.h"
#include "api/kelo.h"
#include "kcl.h"
#include "tsl.h"

namespace kelo {
namespace {

// Accepts both cases, so 'b' and 'B' both give 11. `out` is left untouched when the character is
// no hex digit.
bool hexDigitValue(char c, std::uint8_t& out) {
  if (c >= '0' && c <= '9') out = static_cast<std::uint8_t>(c - '0');
  else if (c >= 'a' && c <= 'f') out = static_cast<std::uint8_t>(c - 'a' + 10);
  else if (c >= 'A' && c <= 'F') out = static_cast<std::uint8_t>(c - 'A' + 10);
  else return false;
  return true;
}

// Signing here draws through the security library's process-wide generator hook. The
// communication library uses it under its API mutex (kclLock), other signers of this layer under
// this mutex; the signing holds both.
std::mutex g_signingMutex;

// Ties the library's API mutex to a scope, so it is released on every way out. Copying is deleted
// because a copy would unlock a second time.
struct KclApiLock {
  KclApiLock() { kclLock(); }
  ~KclApiLock() { kclUnlock(); }
  KclApiLock(const KclApiLock&) = delete;
  KclApiLock& operator=(const KclApiLock&) = delete;
};

}  // namespace

// Goes through pAPI, as the queries below do, so even a plain query creates the facade on first
// use and clears its finished mark.
Kelo& Kelo::instance() { return PrivateKelo::pAPI(); }

bool Kelo::isInitialised() { return PrivateKelo::pAPI().isInitialised(); }

bool Kelo::isShuttingDown() { return PrivateKelo::pAPI().isShuttingDown(); }

bool Kelo::isScanning() { return PrivateKelo::pAPI().isScanning(); }

DetailedInfo Kelo::detailedInfo(bool log) { return PrivateKelo::pAPI().detailedInfo(log); }

// Without a database the answer is an empty list, which a caller cannot tell from a database that
// has no recent devices.
std::vector<RecentDeviceInfo> Kelo::getRecentDeviceInfo() {
  const auto database = DeviceManager::instance();
  return database ? database->getRecentDeviceInfo() : std::vector<RecentDeviceInfo>{};
}

std::map<std::string, RecentDeviceInfo> Kelo::getProvisionedDeviceInfo() {
  const auto database = DeviceManager::instance();
  return database ? database->getProvisionedDeviceInfo() : std::map<std::string, RecentDeviceInfo>{};
}

// Answers the number of bytes converted, or -1. An odd text gets a leading zero: "abc" becomes
// "0abc", gives the bytes 0a bc and answers 2.
std::int64_t Kelo::stringToBinary(std::string hex, std::uint8_t* out, std::size_t max) {
  if (hex.size() % 2 != 0) hex.insert(hex.begin(), '0');
  const std::size_t n = hex.size() / 2;
  // A null buffer passes only with `max` 0, and then only an empty text fits.
  if (n > max || (!out && max > 0)) return -1;
  for (std::size_t i = 0; i < n; ++i) {
    std::uint8_t high = 0;
    std::uint8_t low = 0;
    // Bytes before the bad digit are already written at this point and the tail is not zeroed, so
    // after -1 the buffer must not be used.
    if (!hexDigitValue(hex[2 * i], high) || !hexDigitValue(hex[2 * i + 1], low)) return -1;
    out[i] = static_cast<std::uint8_t>(high * 16 + low);
  }
  // The value stays at the front and zeros follow: "abc" into 4 bytes gives 0a bc 00 00.
  if (max > n) std::memset(out + n, 0, max - n);
  KELO_LOG(debug) << "index:: j: " << n << ", i: " << max << ", max: " << max;
  return static_cast<std::int64_t>(n);
}

// The high half of each byte comes first, so 0x0a gives "0a". The text is lower case and twice
// `length` long, and null data gives an empty text.
std::string Kelo::binaryToString(const std::uint8_t* data, std::size_t length) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  if (!data) return text;
  text.reserve(2 * length);
  for (std::size_t i = 0; i < length; ++i) {
    text.push_back(kDigits[data[i] >> 4]);
    text.push_back(kDigits[data[i] & 0x0f]);
  }
  return text;
}

bool Kelo::verifySignature(std::string keyHex, std::string hashHex, std::string signatureHex,
                           LocalKeyAlgorithm algorithm) {
  // Curve 0 serves NIST256P and also noLocalKeyAlgorithm, curve 1 SECP256K. Any other value throws
  // before a text is converted, so callers meet an exception there and not false.
  unsigned curve = 0;
  if (algorithm == LocalKeyAlgorithm::SECP256K) {
    curve = 1;
  } else if (algorithm != LocalKeyAlgorithm::NIST256P && algorithm != noLocalKeyAlgorithm) {
    KELO_LOG(fatal) << "runtime error";
    throw std::runtime_error("Unexpected LocalKeyAlgorithm");
  }
  std::uint8_t key[64] = {};
  std::uint8_t hash[32] = {};
  std::uint8_t signature[64] = {};
  // A text that does not convert is not verified (the buffers would hold a partial value).
  if (stringToBinary(std::move(keyHex), key, sizeof key) < 0 || stringToBinary(std::move(hashHex), hash, sizeof hash) < 0 ||
      stringToBinary(std::move(signatureHex), signature, sizeof signature) < 0) {
    KELO_LOG(warning) << "signature not verified: key, hash or signature is not hex of its size";
    return false;
  }
  return tsl_verify(curve, key, signature, hash, sizeof hash) == 0;
}

bool Kelo::signRoamingAuthChallenge(const std::uint8_t* bandNonce16, const std::uint8_t* serverNonce32,
                                    const std::uint8_t* privateKey32, std::uint8_t* signature64) {
  // Only null is checked. The lengths are the caller's duty: 16, 32 and 32 bytes to read and 64 to
  // write.
  if (!bandNonce16 || !serverNonce32 || !privateKey32 || !signature64) return false;
  // What is signed is the SHA-256 of 48 bytes, the band's nonce at 0 to 15 and the server's at 16
  // to 47. The verifying side must join them in the same order.
  std::uint8_t message[48];
  std::memcpy(message, bandNonce16, 16);
  std::memcpy(message + 16, serverNonce32, 32);
  std::uint8_t digest[32];
  tsl_sha256(message, sizeof message, digest);

  tsl_state state;
  std::memset(&state, 0, sizeof state);
  std::uint8_t generator[16] = {};
  tsl_key_pair pair;
  std::memset(&pair, 0, sizeof pair);
  std::memcpy(pair.private_key, privateKey32, 32);

  bool signedIt = false;
  // The random block is drawn only after tsl_init succeeded, because it uses the state's generator
  // key. If either fails, nothing is signed and `signature64` is not written.
  if (tsl_init(&state) != 0 || tsl_random_block(state.generator_key, generator) != 0) {
    KELO_LOG(error) << "no random source for the roaming-authentication signature";
  } else {
    // This mutex is taken before the library's, and both are released at the end of the block,
    // before the wiping. Code that needs both must keep this order or risk a deadlock.
    std::lock_guard<std::mutex> signing(g_signingMutex);
    KclApiLock library;
    signedIt = tsl_sign_hash(0, &pair, digest, signature64, generator) == 0;
  }
  // No path returns between the key's copy and these lines, so the key, digest and message are
  // wiped after a failure as well.
  tsl_secure_zero(&state, sizeof state);
  tsl_secure_zero(generator, sizeof generator);
  tsl_secure_zero(&pair, sizeof pair);
  tsl_secure_zero(digest, sizeof digest);
  tsl_secure_zero(message, sizeof message);
  return signedIt;
}

void Kelo::RESET_API() {
  using namespace std::chrono_literals;
  KELO_LOG(warning) << "stopping...";
  // A database that is shutting down is waited for: the next one never runs beside it.
  if (DeviceManager::terminating_.load()) {
    // Looks every 100 ms for up to 10 s. On a timeout the function returns with terminating_ still
    // set, so a later call waits again.
    if (!boundedPoll("the device database still shutting down", 10s, 100ms,
                     [] { return DeviceManager::destroyed_.load(); })) {
      KELO_LOG(error) << "the device database is still shutting down: no new one is made";
      return;
    }
  }
  DeviceManager::terminating_.store(false);
  // The result is dropped: the call is made for its effect, that a database exists again.
  DeviceManager::instance();
  KELO_LOG(warning) << "stopped";
}

}  // namespace kelo
