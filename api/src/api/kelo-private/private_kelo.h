// kelo::PrivateKelo: the one implementation of kelo::Kelo, one per process (`pAPI()`).
//
// The lower layers reach the facade only through this declaration: `pAPI()`, `isInitialised()`,
// `detailedInfo(log).net`, `runtime()`, the facade mutex (`mutex()`; init and finish hold it, a
// library restart takes it with try_lock) and the shut-down flag (`isShuttingDown()`). The
// definitions are private_kelo*.cpp (the object library kapi-facade); the tests of the lower layers
// link the double of tests/api/fakes instead; facade_state.cpp (kapi-core) is shared by both.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "api/kelo.h"

namespace kelo {

class InitController;
class Runtime;

class PrivateKelo final : public Kelo {
 public:
  // KEA names: init refuses longer ones, the persistence set-up shorter and longer ones.
  static constexpr std::size_t kMinKeaNameLength = 6;
  static constexpr std::size_t kMaxKeaNameLength = 18;

  // The process-wide facade, made on first use; every call clears the finished flag.
  static PrivateKelo& pAPI();

  // State of the communication library ("kclState() -- kcl call" is logged).
  bool isInitialised();  // running (2)
  bool isFailed();       // failed, perhaps recoverable (4)
  bool isStopped();      // uninitialised or finished (0)
  bool isDead();         // failed unrecoverably (5)
  bool isDiscoveryRunning();
  bool isScanning();
  DetailedInfo detailedInfo(bool log);
  std::string clientId();

  // The runtime of the running library; empty before init and after finish. Read without the
  // facade mutex (atomically).
  std::shared_ptr<Runtime> runtime();
  void setRuntime(std::shared_ptr<Runtime> runtime);
  // The runtime of init's last start (its name and bridge), from the first start until init ends,
  // so while configure waits for the bridge; empty otherwise. Read without the facade mutex
  // (atomically).
  std::shared_ptr<Runtime> startingRuntime();
  void setStartingRuntime(std::shared_ptr<Runtime> runtime);

  // Serialises init and finish.
  std::recursive_mutex& mutex() { return mutex_; }

  // Set by finish before it waits for the facade mutex, cleared by init: a restart of the library
  // (which holds the mutex through each attempt) gives up at once and reports nothing, the device
  // database starts none, and nothing new starts on a band (Kelo::isShuttingDown) while finish waits
  // for the bands to answer what they were already sent.
  bool isShuttingDown() const;
  void setShuttingDown(bool shuttingDown);

  // Test seam: runs on init's thread once its start attempts ended with the library reporting
  // itself initialised, before init reads the library's state (empty: nothing runs).
  static void setAttachedHook(std::function<void()> hook);
  // Test seam: runs on init's thread as it pauses between two starts, with the steady-clock reading
  // the pause ends at (empty: nothing runs).
  static void setPauseHook(std::function<void(std::int64_t untilMs)> hook);
  // How long init's starts may take from the first, the one still waiting then cut short: 75 s, as
  // long as five starts that no bridge answers take. Test seam: another bound (0: back to 75 s).
  static std::chrono::milliseconds startBound();
  static void setStartBound(std::chrono::milliseconds bound);
  // The last start begins this long before the bound at the latest, the pause before it shortened
  // where its pace would have it begin later: time for a bridge that serves by then to answer it.
  static constexpr std::chrono::milliseconds kLastStartRoom{1000};

  bool configurePersistence(PersistenceConfig config) override;
  bool init(std::string keaName, std::function<void(std::shared_ptr<InitAPI>)> configure) override;
  bool init(std::string keaName) override;
  bool finish() override;
  bool provision(std::function<void(std::shared_ptr<ProvisionAPI>)> callback) override;
  void setUserPattern(std::string pattern, bool accepted) override;
  std::shared_ptr<RevokeAPI> revoke(std::string pid, Configure<RevokeAPI> configure) override;
  std::shared_ptr<RevokeAPI> revoke(std::string pid) override;
  std::shared_ptr<PseudoRandomValueAPI> pseudoRandomValue(std::string pid,
                                                          Configure<PseudoRandomValueAPI> configure) override;
  std::shared_ptr<PseudoRandomValueAPI> pseudoRandomValue(std::string pid) override;
  std::shared_ptr<NotifyDeviceAPI> notifyDevice(std::string pid, Configure<NotifyDeviceAPI> configure) override;
  std::shared_ptr<NotifyDeviceAPI> notifyDevice(std::string pid, DeviceNotification notification) override;
  std::shared_ptr<SignLocalAPI> signLocal(std::string pid, Configure<SignLocalAPI> configure) override;
  std::shared_ptr<CreateSymmetricKeyAPI> createSymmetricKey(std::string pid, bool guarded,
                                                            Configure<CreateSymmetricKeyAPI> configure) override;
  std::shared_ptr<CreateSymmetricKeyAPI> createSymmetricKey(std::string pid, bool guarded) override;
  std::shared_ptr<GetSymmetricKeyAPI> getSymmetricKey(std::string pid, Configure<GetSymmetricKeyAPI> configure) override;
  std::shared_ptr<GetSymmetricKeyAPI> getSymmetricKey(std::string pid) override;
  std::shared_ptr<SetupRoamingAuthenticationAPI> setupRoamingAuthentication(
      std::string pid, std::string partnerPublicKey, Configure<SetupRoamingAuthenticationAPI> configure) override;
  std::shared_ptr<SetupRoamingAuthenticationAPI> setupRoamingAuthentication(std::string pid,
                                                                            std::string partnerPublicKey) override;
  std::shared_ptr<RoamingAuthenticationAPI> roamingAuthentication(int tid, ServerSignCallback serverSign) override;
  std::shared_ptr<CreateTOTPAPI> createTOTP(std::string pid, bool guarded, std::string key,
                                            Configure<CreateTOTPAPI> configure) override;
  std::shared_ptr<CreateTOTPAPI> createTOTP(std::string pid, bool guarded, std::string key) override;
  std::shared_ptr<GetTOTPAPI> getTOTP(std::string pid, Configure<GetTOTPAPI> configure) override;
  std::shared_ptr<GetTOTPAPI> getTOTP(std::string pid) override;
  std::shared_ptr<RegisterCDFAPI> registerCDF(std::string pid, bool guarded, Configure<RegisterCDFAPI> configure) override;
  std::shared_ptr<RegisterCDFAPI> registerCDF(std::string pid, bool guarded) override;
  std::shared_ptr<AuthCDFAPI> authCDF(std::string pid, std::string serviceNonce, std::string sessionKeyNonce,
                                      std::string deviceKeyNonce, std::string serviceNonceHMAC,
                                      Configure<AuthCDFAPI> configure) override;
  std::shared_ptr<AuthCDFAPI> authCDF(std::string pid, std::string serviceNonce, std::string sessionKeyNonce,
                                      std::string deviceKeyNonce, std::string serviceNonceHMAC) override;
  std::shared_ptr<RevokeKeyAPI> revokeKey(std::string pid, Configure<RevokeKeyAPI> configure) override;
  std::shared_ptr<NotificationHandler> notificationHandler() override;

 private:
  PrivateKelo();
  ~PrivateKelo();
  PrivateKelo(const PrivateKelo&) = delete;
  PrivateKelo& operator=(const PrivateKelo&) = delete;

  // What one init's starts came to, and the one owner of what they leave: however init ends (a
  // return, an exception), the runtime the library may still call is either kept as the running
  // library's (keep) or set apart (setApart), and "init/get" stops showing the start under way, only
  // once a runtime kept shows as the running one.
  class Starts {
   public:
    explicit Starts(PrivateKelo& facade) : facade_(facade) {}
    ~Starts();
    Starts(const Starts&) = delete;
    Starts& operator=(const Starts&) = delete;
    // The last start's runtime becomes the running library's.
    void keep();

    std::shared_ptr<Runtime> runtime;  // the last start's
    // The runtime the library may still call: a start it accepted, not finished since.
    std::shared_ptr<Runtime> called;
    bool failed = true;           // the last start the library accepted failed, or it accepted none
    bool refused = false;         // the system refused a thread of init's: it gives up
    bool closedByBridge = false;  // the last start that ended failed as the bridge closed the connection
    int count = 0;                // starts made
    std::int64_t firstMs = 0;     // the steady clock at the first

   private:
    PrivateKelo& facade_;
    bool kept_ = false;
  };
  // Starts the library until a start attaches, five starts no bridge answers (or the library
  // refuses) are made, or no start fits before startBound() from the first any more.
  void startLibrary(const InitController& controller, Starts& starts);
  // A runtime init does not keep whose library may still call it: the library drops no behaviour
  // while it does not run, so the runtime stays, inactive (it ignores what it is told) and its
  // queue closed, until the library is finished or starts again.
  void setApart(std::shared_ptr<Runtime> runtime);
  // Passes a general error to the device database (and so to the KEA's handler), logged.
  static void signal(GeneralError error);
  // finish when the library does not run: the device database is deleted and a library left
  // initialising or failed is finished; with nothing of that to do and `idleIfNothing`, "already
  // finished".
  bool finishWhenNotRunning(bool idleIfNothing);

  std::atomic<bool> finished_{false};
  std::atomic<bool> shuttingDown_{false};
  std::shared_ptr<Runtime> runtime_;  // read and replaced with the atomic shared_ptr functions
  std::shared_ptr<Runtime> starting_;  // likewise
  // The runtime set apart (setApart), until the library is finished or starts again. Under mutex_.
  std::shared_ptr<Runtime> unkept_;
  std::recursive_mutex mutex_;
};

}  // namespace kelo
