// Test double of the facade (kelo::PrivateKelo, api/kelo-private/private_kelo.h): the state
// queries read the communication library (the fake one in the tests) as the facade does; the
// runtime is whatever the test sets; the operations answer nothing. The facade's own definitions
// replace this file whole.
#include <atomic>
#include <cstring>

#include "api/common/log.h"
#include "api/kelo-private/private_kelo.h"
#include "api/runtime/runtime.h"

namespace kelo {
namespace {

int libraryState() {
  KELO_LOG(info) << "kclState() -- kcl call";
  return kclState();
}

KclInfo libraryInfo() {
  KELO_LOG(info) << "kclInfo() -- kcl call";
  KclInfo info;
  kclInfo(&info);
  return info;
}

}  // namespace

PrivateKelo::PrivateKelo() = default;
PrivateKelo::~PrivateKelo() = default;

PrivateKelo& PrivateKelo::pAPI() {
  static PrivateKelo* const facade = new PrivateKelo;  // never destroyed: threads may use it at exit
  facade->finished_.store(false);
  return *facade;
}

bool PrivateKelo::isInitialised() { return libraryState() == KCL_STATE_RUNNING; }
bool PrivateKelo::isFailed() { return libraryState() == KCL_STATE_FAILED_RECOVERABLE; }
bool PrivateKelo::isStopped() { return libraryState() == KCL_STATE_UNINITIALISED; }
bool PrivateKelo::isDead() { return libraryState() == KCL_STATE_FAILED_UNRECOVERABLE; }
bool PrivateKelo::isDiscoveryRunning() { return libraryInfo().discovering == 1; }

bool PrivateKelo::isScanning() {
  const KclInfo info = libraryInfo();
  return info.discovering != 0 || info.detecting != 0 || info.findCount != 0;
}

DetailedInfo PrivateKelo::detailedInfo(bool /*log*/) {
  const KclInfo info = libraryInfo();
  DetailedInfo out;
  out.version = std::string(info.version, strnlen(info.version, sizeof info.version));
  out.platform = std::string(info.platform, strnlen(info.platform, sizeof info.platform));
  out.net = info.flavour == 1;
  out.discovering = info.discovering == 1;
  out.detecting = info.detecting == 1;
  out.finding = info.findCount != 0;
  out.scanning = info.discovering != 0 || info.detecting != 0 || info.findCount != 0;
  const int state = libraryState();
  out.running = state == KCL_STATE_RUNNING;
  out.failed = state >= KCL_STATE_FAILED_RECOVERABLE;
  return out;
}

std::string PrivateKelo::clientId() { return detailedInfo(false).clientId; }

std::shared_ptr<Runtime> PrivateKelo::runtime() { return std::atomic_load(&runtime_); }
void PrivateKelo::setRuntime(std::shared_ptr<Runtime> runtime) { std::atomic_store(&runtime_, std::move(runtime)); }

bool PrivateKelo::configurePersistence(PersistenceConfig) { return false; }
bool PrivateKelo::init(std::string, std::function<void(std::shared_ptr<InitAPI>)>) { return false; }
bool PrivateKelo::init(std::string) { return false; }
bool PrivateKelo::finish() { return false; }
bool PrivateKelo::provision(std::function<void(std::shared_ptr<ProvisionAPI>)>) { return false; }
void PrivateKelo::setUserPattern(std::string, bool) {}
std::shared_ptr<RevokeAPI> PrivateKelo::revoke(std::string, Configure<RevokeAPI>) { return nullptr; }
std::shared_ptr<RevokeAPI> PrivateKelo::revoke(std::string) { return nullptr; }
std::shared_ptr<PseudoRandomValueAPI> PrivateKelo::pseudoRandomValue(std::string, Configure<PseudoRandomValueAPI>) {
  return nullptr;
}
std::shared_ptr<PseudoRandomValueAPI> PrivateKelo::pseudoRandomValue(std::string) { return nullptr; }
std::shared_ptr<NotifyDeviceAPI> PrivateKelo::notifyDevice(std::string, Configure<NotifyDeviceAPI>) { return nullptr; }
std::shared_ptr<NotifyDeviceAPI> PrivateKelo::notifyDevice(std::string, DeviceNotification) { return nullptr; }
std::shared_ptr<SignLocalAPI> PrivateKelo::signLocal(std::string, Configure<SignLocalAPI>) { return nullptr; }
std::shared_ptr<CreateSymmetricKeyAPI> PrivateKelo::createSymmetricKey(std::string, bool,
                                                                      Configure<CreateSymmetricKeyAPI>) {
  return nullptr;
}
std::shared_ptr<CreateSymmetricKeyAPI> PrivateKelo::createSymmetricKey(std::string, bool) { return nullptr; }
std::shared_ptr<GetSymmetricKeyAPI> PrivateKelo::getSymmetricKey(std::string, Configure<GetSymmetricKeyAPI>) {
  return nullptr;
}
std::shared_ptr<GetSymmetricKeyAPI> PrivateKelo::getSymmetricKey(std::string) { return nullptr; }
std::shared_ptr<SetupRoamingAuthenticationAPI> PrivateKelo::setupRoamingAuthentication(
    std::string, std::string, Configure<SetupRoamingAuthenticationAPI>) {
  return nullptr;
}
std::shared_ptr<SetupRoamingAuthenticationAPI> PrivateKelo::setupRoamingAuthentication(std::string, std::string) {
  return nullptr;
}
std::shared_ptr<RoamingAuthenticationAPI> PrivateKelo::roamingAuthentication(int, ServerSignCallback) { return nullptr; }
std::shared_ptr<CreateTOTPAPI> PrivateKelo::createTOTP(std::string, bool, std::string, Configure<CreateTOTPAPI>) {
  return nullptr;
}
std::shared_ptr<CreateTOTPAPI> PrivateKelo::createTOTP(std::string, bool, std::string) { return nullptr; }
std::shared_ptr<GetTOTPAPI> PrivateKelo::getTOTP(std::string, Configure<GetTOTPAPI>) { return nullptr; }
std::shared_ptr<GetTOTPAPI> PrivateKelo::getTOTP(std::string) { return nullptr; }
std::shared_ptr<RegisterCDFAPI> PrivateKelo::registerCDF(std::string, bool, Configure<RegisterCDFAPI>) { return nullptr; }
std::shared_ptr<RegisterCDFAPI> PrivateKelo::registerCDF(std::string, bool) { return nullptr; }
std::shared_ptr<AuthCDFAPI> PrivateKelo::authCDF(std::string, std::string, std::string, std::string, std::string,
                                                 Configure<AuthCDFAPI>) {
  return nullptr;
}
std::shared_ptr<AuthCDFAPI> PrivateKelo::authCDF(std::string, std::string, std::string, std::string, std::string) {
  return nullptr;
}
std::shared_ptr<RevokeKeyAPI> PrivateKelo::revokeKey(std::string, Configure<RevokeKeyAPI>) { return nullptr; }
std::shared_ptr<NotificationHandler> PrivateKelo::notificationHandler() { return nullptr; }

}  // namespace kelo
