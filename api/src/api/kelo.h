// kelo::Kelo: the facade of the API layer. Its static operations serve every layer (facade
// access, state queries, band snapshots, hex text, signature checks, the reset after a finish);
// its 30 virtual slots are the facade's operations, implemented once by kelo::PrivateKelo
// (api/kelo-private/private_kelo.h), the process-wide object `instance()` returns.
//
// The operation interfaces, the init settings, the provisioning handler and the notification
// handler are declared where they are built (controller/, kelo-private/, device-manager/); this
// header names them only.
#pragma once

#include <json/value.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "api/common/enumerations.h"
#include "api/device/device_records.h"

namespace kelo {

// The bridge the communication library attaches to when the KEA names none.
inline constexpr const char* defaultHost = "127.0.0.1";
inline constexpr int defaultPort = 9089;
// Kept for the init settings; nothing reads it.
inline constexpr const char* defaultDataDirectory = "./kelo-data";

class CommonAsyncAPI;
class RevokeAPI;
class PseudoRandomValueAPI;
class NotifyDeviceAPI;
class SignLocalAPI;
class CreateSymmetricKeyAPI;
class GetSymmetricKeyAPI;
class SetupRoamingAuthenticationAPI;
class RoamingAuthenticationAPI;
class CreateTOTPAPI;
class GetTOTPAPI;
class RegisterCDFAPI;
class AuthCDFAPI;
class RevokeKeyAPI;
class InitAPI;
class ProvisionAPI;
class NotificationHandler;

// The configure callback of an operation: runs before the work is queued; false refuses it.
template <typename Api>
using Configure = std::function<bool(std::shared_ptr<Api>)>;

// Asks the KEA's server to sign a roaming-authentication nonce: (operation, band handle, nonce hex).
using ServerSignCallback = std::function<bool(std::shared_ptr<RoamingAuthenticationAPI>, int, std::string)>;

// Where the provisions document is loaded from and saved to.
struct PersistenceConfig {
  Persistence strategy = Persistence::manual;
  std::string keaName;
  std::function<void(Json::Value)> save;
  std::function<void(Json::Value&)> load;
};

// The facade's status record, filled from the communication library's info and state.
struct DetailedInfo {
  std::string version;
  std::string commit;
  std::string platform;
  std::string hubdaemon;  // what the library is attached to; empty unless running and networked
  std::string clientId;   // the library's self-description
  std::string state;      // text of the library's state
  bool ready = false;     // the device database exists and is configured
  bool running = false;
  bool failed = false;
  bool net = false;  // the networked flavour of the library
  bool scanning = false;
  bool discovering = false;
  bool finding = false;
  bool detecting = false;
};

class Kelo {
 public:
  // ---- statics ----
  static Kelo& instance();
  static bool isInitialised();
  // The facade's finish has begun: what bands were already sent may still answer, but nothing new
  // starts on a band (no work launched, no band validated, agreed with or asked for a provision).
  static bool isShuttingDown();
  static bool isScanning();
  static DetailedInfo detailedInfo(bool log);
  static std::vector<RecentDeviceInfo> getRecentDeviceInfo();
  static std::map<std::string, RecentDeviceInfo> getProvisionedDeviceInfo();

  // Hex text (either case, no prefix; odd length reads with a leading "0") into `out`: writes
  // length/2 bytes, zeroes the rest of the `max` bytes and answers the count; -1 when the text is
  // longer than 2 * max (nothing written) or holds a non-hex character (bytes before it stay).
  static std::int64_t stringToBinary(std::string hex, std::uint8_t* out, std::size_t max);
  // Lower-case hex, two digits per byte.
  static std::string binaryToString(const std::uint8_t* data, std::size_t length);
  // ECDSA over SHA-256 of the 32 hash bytes, under the 64-byte public key (x, y), on the curve of
  // the algorithm (2 means P-256); false when a text is not hex of the right size. Another
  // algorithm value throws std::runtime_error "Unexpected LocalKeyAlgorithm".
  static bool verifySignature(std::string keyHex, std::string hashHex, std::string signatureHex,
                              LocalKeyAlgorithm algorithm);
  // The server side of roaming authentication: P-256 signature over SHA-256(band nonce 16 ||
  // server nonce 32) with the 32-byte private key.
  static bool signRoamingAuthChallenge(const std::uint8_t* bandNonce16, const std::uint8_t* serverNonce32,
                                       const std::uint8_t* privateKey32, std::uint8_t* signature64);
  // After a finish: waits (at most 10 s) for a device database that is shutting down to be
  // destroyed, then clears the terminating flag and makes a fresh, empty one when none exists. A
  // database not destroyed by then is logged and left: no second one is made beside it.
  static void RESET_API();

  // ---- the facade's operations ----
  virtual bool configurePersistence(PersistenceConfig config) = 0;                                        // 0
  virtual bool init(std::string keaName, std::function<void(std::shared_ptr<InitAPI>)> configure) = 0;  // 1
  virtual bool init(std::string keaName) = 0;                                                             // 2
  virtual bool finish() = 0;                                                                              // 3
  virtual bool provision(std::function<void(std::shared_ptr<ProvisionAPI>)> callback) = 0;                // 4
  virtual void setUserPattern(std::string pattern, bool accepted) = 0;                                    // 5
  virtual std::shared_ptr<RevokeAPI> revoke(std::string pid, Configure<RevokeAPI> configure) = 0;        // 6
  virtual std::shared_ptr<RevokeAPI> revoke(std::string pid) = 0;                                         // 7
  virtual std::shared_ptr<PseudoRandomValueAPI> pseudoRandomValue(std::string pid,
                                                                  Configure<PseudoRandomValueAPI> configure) = 0;  // 8
  virtual std::shared_ptr<PseudoRandomValueAPI> pseudoRandomValue(std::string pid) = 0;                   // 9
  virtual std::shared_ptr<NotifyDeviceAPI> notifyDevice(std::string pid, Configure<NotifyDeviceAPI> configure) = 0;  // 10
  virtual std::shared_ptr<NotifyDeviceAPI> notifyDevice(std::string pid, DeviceNotification notification) = 0;   // 11
  virtual std::shared_ptr<SignLocalAPI> signLocal(std::string pid, Configure<SignLocalAPI> configure) = 0;        // 12
  virtual std::shared_ptr<CreateSymmetricKeyAPI> createSymmetricKey(std::string pid, bool guarded,
                                                                    Configure<CreateSymmetricKeyAPI> configure) = 0;  // 13
  virtual std::shared_ptr<CreateSymmetricKeyAPI> createSymmetricKey(std::string pid, bool guarded) = 0;           // 14
  virtual std::shared_ptr<GetSymmetricKeyAPI> getSymmetricKey(std::string pid,
                                                              Configure<GetSymmetricKeyAPI> configure) = 0;       // 15
  virtual std::shared_ptr<GetSymmetricKeyAPI> getSymmetricKey(std::string pid) = 0;                               // 16
  virtual std::shared_ptr<SetupRoamingAuthenticationAPI> setupRoamingAuthentication(
      std::string pid, std::string partnerPublicKey, Configure<SetupRoamingAuthenticationAPI> configure) = 0;     // 17
  virtual std::shared_ptr<SetupRoamingAuthenticationAPI> setupRoamingAuthentication(std::string pid,
                                                                                    std::string partnerPublicKey) = 0;  // 18
  virtual std::shared_ptr<RoamingAuthenticationAPI> roamingAuthentication(int tid, ServerSignCallback serverSign) = 0;  // 19
  virtual std::shared_ptr<CreateTOTPAPI> createTOTP(std::string pid, bool guarded, std::string key,
                                                    Configure<CreateTOTPAPI> configure) = 0;                      // 20
  virtual std::shared_ptr<CreateTOTPAPI> createTOTP(std::string pid, bool guarded, std::string key) = 0;         // 21
  virtual std::shared_ptr<GetTOTPAPI> getTOTP(std::string pid, Configure<GetTOTPAPI> configure) = 0;              // 22
  virtual std::shared_ptr<GetTOTPAPI> getTOTP(std::string pid) = 0;                                               // 23
  virtual std::shared_ptr<RegisterCDFAPI> registerCDF(std::string pid, bool guarded,
                                                      Configure<RegisterCDFAPI> configure) = 0;                   // 24
  virtual std::shared_ptr<RegisterCDFAPI> registerCDF(std::string pid, bool guarded) = 0;                         // 25
  virtual std::shared_ptr<AuthCDFAPI> authCDF(std::string pid, std::string serviceNonce, std::string sessionKeyNonce,
                                              std::string deviceKeyNonce, std::string serviceNonceHMAC,
                                              Configure<AuthCDFAPI> configure) = 0;                               // 26
  virtual std::shared_ptr<AuthCDFAPI> authCDF(std::string pid, std::string serviceNonce, std::string sessionKeyNonce,
                                              std::string deviceKeyNonce, std::string serviceNonceHMAC) = 0;      // 27
  virtual std::shared_ptr<RevokeKeyAPI> revokeKey(std::string pid, Configure<RevokeKeyAPI> configure) = 0;       // 28
  virtual std::shared_ptr<NotificationHandler> notificationHandler() = 0;                                         // 29

 protected:
  Kelo() = default;
  // Not deleted through the interface: the one implementation lives for the whole process.
  ~Kelo() = default;
};

}  // namespace kelo
