// Scripting the test double of the facade (fake_private_kelo.cpp): one hook per slot of kelo::Kelo.
// An empty hook gives the double's own answer, that of a facade with a working library and no bands:
//   0 configurePersistence  makes the device database instance, keeps the config (persistence()), true
//   1 init                  runs the configure callback on a recording InitAPI (initSettings()), true
//   2 init (no callback)    slot 1 with a callback that does nothing
//   3 finish                destroys the device database instance as a finish does, true
//   4 provision             false
//   5 setUserPattern        recorded (userPatterns())
//   6..28 operations        no operation handle (null)
//   29 notificationHandler  the recording handler of notifications()
// Every slot called is recorded by name (calls()). Hooks run on the caller's thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "api/device-manager/notification_handler.h"
#include "api/kelo-private/init_api.h"
#include "api/kelo.h"

namespace fake_facade {

using kelo::Configure;
using InitConfigure = std::function<void(std::shared_ptr<kelo::InitAPI>)>;

struct Hooks {
  std::function<bool(kelo::PersistenceConfig)> configurePersistence;                                // 0
  std::function<bool(std::string, InitConfigure)> init;                                             // 1
  std::function<bool(std::string)> initPlain;                                                       // 2
  std::function<bool()> finish;                                                                     // 3
  std::function<bool(std::function<void(std::shared_ptr<kelo::ProvisionAPI>)>)> provision;          // 4
  std::function<void(std::string, bool)> setUserPattern;                                            // 5
  std::function<std::shared_ptr<kelo::RevokeAPI>(std::string, Configure<kelo::RevokeAPI>)> revoke;  // 6
  std::function<std::shared_ptr<kelo::RevokeAPI>(std::string)> revokePlain;                         // 7
  std::function<std::shared_ptr<kelo::PseudoRandomValueAPI>(std::string, Configure<kelo::PseudoRandomValueAPI>)>
      pseudoRandomValue;                                                                      // 8
  std::function<std::shared_ptr<kelo::PseudoRandomValueAPI>(std::string)> pseudoRandomValuePlain;  // 9
  std::function<std::shared_ptr<kelo::NotifyDeviceAPI>(std::string, Configure<kelo::NotifyDeviceAPI>)>
      notifyDevice;                                                                                         // 10
  std::function<std::shared_ptr<kelo::NotifyDeviceAPI>(std::string, kelo::DeviceNotification)> notifyDevicePlain;  // 11
  std::function<std::shared_ptr<kelo::SignLocalAPI>(std::string, Configure<kelo::SignLocalAPI>)> signLocal;        // 12
  std::function<std::shared_ptr<kelo::CreateSymmetricKeyAPI>(std::string, bool, Configure<kelo::CreateSymmetricKeyAPI>)>
      createSymmetricKey;                                                                                 // 13
  std::function<std::shared_ptr<kelo::CreateSymmetricKeyAPI>(std::string, bool)> createSymmetricKeyPlain;  // 14
  std::function<std::shared_ptr<kelo::GetSymmetricKeyAPI>(std::string, Configure<kelo::GetSymmetricKeyAPI>)>
      getSymmetricKey;                                                                           // 15
  std::function<std::shared_ptr<kelo::GetSymmetricKeyAPI>(std::string)> getSymmetricKeyPlain;  // 16
  std::function<std::shared_ptr<kelo::SetupRoamingAuthenticationAPI>(std::string, std::string,
                                                                      Configure<kelo::SetupRoamingAuthenticationAPI>)>
      setupRoamingAuthentication;  // 17
  std::function<std::shared_ptr<kelo::SetupRoamingAuthenticationAPI>(std::string, std::string)>
      setupRoamingAuthenticationPlain;                                                                    // 18
  std::function<std::shared_ptr<kelo::RoamingAuthenticationAPI>(int, kelo::ServerSignCallback)> roamingAuthentication;  // 19
  std::function<std::shared_ptr<kelo::CreateTOTPAPI>(std::string, bool, std::string, Configure<kelo::CreateTOTPAPI>)>
      createTOTP;                                                                                          // 20
  std::function<std::shared_ptr<kelo::CreateTOTPAPI>(std::string, bool, std::string)> createTOTPPlain;   // 21
  std::function<std::shared_ptr<kelo::GetTOTPAPI>(std::string, Configure<kelo::GetTOTPAPI>)> getTOTP;     // 22
  std::function<std::shared_ptr<kelo::GetTOTPAPI>(std::string)> getTOTPPlain;                             // 23
  std::function<std::shared_ptr<kelo::RegisterCDFAPI>(std::string, bool, Configure<kelo::RegisterCDFAPI>)>
      registerCDF;                                                                                   // 24
  std::function<std::shared_ptr<kelo::RegisterCDFAPI>(std::string, bool)> registerCDFPlain;        // 25
  std::function<std::shared_ptr<kelo::AuthCDFAPI>(std::string, std::string, std::string, std::string, std::string,
                                                  Configure<kelo::AuthCDFAPI>)>
      authCDF;  // 26
  std::function<std::shared_ptr<kelo::AuthCDFAPI>(std::string, std::string, std::string, std::string, std::string)>
      authCDFPlain;                                                                                  // 27
  std::function<std::shared_ptr<kelo::RevokeKeyAPI>(std::string, Configure<kelo::RevokeKeyAPI>)> revokeKey;  // 28
  std::function<std::shared_ptr<kelo::NotificationHandler>()> notificationHandler;                          // 29
};

// Back to the defaults: no hooks, nothing recorded, the notification handler's handlers removed.
void reset();
Hooks hooks();
void setHooks(Hooks hooks);

// Slots called, by name ("configurePersistence", "init", "finish", ...), in order.
std::vector<std::string> calls();
int count(const std::string& slot);

// The last persistence config the double received (its save callback posts "provisions/changed").
kelo::PersistenceConfig persistence();

// What the JSON layer's init callback set on the recording InitAPI.
struct InitSettings {
  std::string logFile;  // empty: not set
  std::string host = kelo::defaultHost;
  int port = kelo::defaultPort;
  bool hostSet = false;
  bool portSet = false;
  int calls = 0;  // times the init callback ran
};
InitSettings initSettings();

// The (pattern, accepted) pairs setUserPattern received.
std::vector<std::pair<std::string, bool>> userPatterns();

// The notification handler the double hands out: keeps the handlers the client installs and fires
// them on the caller's thread.
class FakeNotificationHandler final : public kelo::NotificationHandler {
 public:
  void setOnFound(OnFound handler) override;
  void setOnDetected(OnDetected handler) override;
  void setOnFirmwareVersion(OnFirmwareVersion handler) override;
  void setOnFoundChange(OnFoundChange handler) override;
  void setOnProximityEstimateChange(OnProximityEstimateChange handler) override;
  void setOnPresenceChange(OnPresenceChange handler) override;
  void setOnProvision(OnProvision handler) override;
  void setOnApproached(OnApproached handler) override;
  void setOnGeneralError(OnGeneralError handler) override;
  void setOnTrackingEvent(OnTrackingEvent handler) override;

  void found(int tid, std::string pid, int rssiLast, double rssiSmoothed, bool connectable, bool strong);
  void detected(int tid, std::string pid, int rssiLast, double rssiSmoothed, bool connectable, bool authenticated);
  void firmwareVersion(int tid, std::string pid, kelo::FirmwareVersion version);
  void foundChange(int tid, std::string pid, kelo::Found before, kelo::Found after);
  void proximityEstimateChange(int tid, std::string pid, kelo::ProximityEstimate before, kelo::ProximityEstimate after);
  void presenceChange(int tid, std::string pid, kelo::Present before, kelo::Present after, bool authenticated,
                      long long remaining);
  void provision(int tid, std::string pid, bool provisioned, bool local);
  void approached(int tid, std::string pid);
  void generalError(kelo::GeneralError code);
  void trackingEvent(Json::Value context, std::string text);

  // Times all ten setters were called (one installation counts once per setOnTrackingEvent).
  int installations() const;
  void clear();

 private:
  mutable std::mutex mutex_;
  OnFound onFound_;
  OnDetected onDetected_;
  OnFirmwareVersion onFirmwareVersion_;
  OnFoundChange onFoundChange_;
  OnProximityEstimateChange onProximityEstimateChange_;
  OnPresenceChange onPresenceChange_;
  OnProvision onProvision_;
  OnApproached onApproached_;
  OnGeneralError onGeneralError_;
  OnTrackingEvent onTrackingEvent_;
  int installations_ = 0;

  template <typename Handler, typename... Args>
  void fire(const Handler& member, Args&&... args) {
    Handler handler;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      handler = member;
    }
    if (handler) handler(std::forward<Args>(args)...);
  }
};

std::shared_ptr<FakeNotificationHandler> notifications();

}  // namespace fake_facade
