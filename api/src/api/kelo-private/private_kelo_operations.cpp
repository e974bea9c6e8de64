// The facade's entry points of provisioning and of every band operation: each operation is made,
// configured and submitted by its controller's run, and handed back as its operation interface.
#include <utility>

#include "api/common/error_texts.h"
#include "api/common/log.h"
#include "api/controller/controllers.h"
#include "api/device-manager/device_manager.h"
#include "api/device-manager/provision_api.h"
#include "api/kelo-private/private_kelo.h"

namespace kelo {
namespace {

// The facade's own settings of an operation, then the caller's configure callback (none: accepted).
template <typename Api>
Configure<Api> settingsThen(std::function<void(const std::shared_ptr<Api>&)> settings, Configure<Api> configure) {
  return [settings = std::move(settings), configure = std::move(configure)](std::shared_ptr<Api> operation) {
    settings(operation);
    return !configure || configure(std::move(operation));
  };
}

// The curve a band's new local key gets from the database's algorithm ("none chosen" is P-256).
LocalKeyAlgorithm libraryCurve() {
  const auto database = DeviceManager::instance();
  const LocalKeyAlgorithm algorithm = database ? database->getLocalKeyAlgorithm() : LocalKeyAlgorithm::NIST256P;
  return algorithm == noLocalKeyAlgorithm ? LocalKeyAlgorithm::NIST256P : algorithm;
}

}  // namespace

// ---- provisioning ----

bool PrivateKelo::provision(std::function<void(std::shared_ptr<ProvisionAPI>)> callback) {
  const auto database = DeviceManager::instance();
  if (!database) {
    KELO_LOG(warning) << "no device database: the library is shutting down";
    return false;
  }
  const auto handler = database->getProvisionAPIHandler();
  handler->resetAll();
  if (callback) callback(handler);
  // A start runs a provisioning pass: the patterns bands still show are reported again (no new
  // agreement brings them) and a band showing a pattern already confirmed is provisioned. A stop
  // drops the user's confirmations, so that no band is provisioned later without being asked about,
  // and disconnects every band showing a pattern it was not sent a provision for, accepted or not
  // (and each whose pattern comes later), so that no connection holds the band in its agreement and
  // it can be provisioned again at once.
  if (handler->hasDiscoveredHandler()) {
    database->provisioningStarted();
  } else {
    database->provisioningStopped();
  }
  return false;
}

void PrivateKelo::setUserPattern(std::string pattern, bool accepted) {
  if (const auto database = DeviceManager::instance()) database->setUserPattern(std::move(pattern), accepted);
}

// ---- operations ----

std::shared_ptr<RevokeAPI> PrivateKelo::revoke(std::string pid, Configure<RevokeAPI> configure) {
  return RevokeController::run(std::move(pid), std::move(configure));
}

std::shared_ptr<RevokeAPI> PrivateKelo::revoke(std::string pid) {
  return RevokeController::run(std::move(pid), [](std::shared_ptr<RevokeAPI> operation) {
    operation->onComplete([](WorkOutcome outcome) { KELO_LOG(debug) << "outcome: " << safeName(outcome); });
    return true;
  });
}

std::shared_ptr<PseudoRandomValueAPI> PrivateKelo::pseudoRandomValue(std::string pid,
                                                                     Configure<PseudoRandomValueAPI> configure) {
  return PseudoRandomValueController::run(std::move(pid), std::move(configure));
}

std::shared_ptr<PseudoRandomValueAPI> PrivateKelo::pseudoRandomValue(std::string pid) {
  return PseudoRandomValueController::run(std::move(pid));
}

std::shared_ptr<NotifyDeviceAPI> PrivateKelo::notifyDevice(std::string pid, Configure<NotifyDeviceAPI> configure) {
  return NotifyDeviceController::run(std::move(pid), std::move(configure));
}

std::shared_ptr<NotifyDeviceAPI> PrivateKelo::notifyDevice(std::string pid, DeviceNotification notification) {
  return NotifyDeviceController::run(
      std::move(pid), settingsThen<NotifyDeviceAPI>(
                          [notification](const auto& operation) { operation->setNotification(notification); }, {}));
}

std::shared_ptr<SignLocalAPI> PrivateKelo::signLocal(std::string pid, Configure<SignLocalAPI> configure) {
  // A key the band makes takes the curve of the library's local-key algorithm, the one
  // verification uses and init/get reports: an operation asking for another curve is refused.
  return SignLocalController::run(
      std::move(pid), [configure = std::move(configure)](std::shared_ptr<SignLocalAPI> operation) {
        if (configure && !configure(operation)) return false;
        const LocalKeyAlgorithm requested = operation->getLocalKeyAlgorithm();
        const LocalKeyAlgorithm library = libraryCurve();
        if (requested != noLocalKeyAlgorithm && requested != library) {
          if (const auto controller = std::dynamic_pointer_cast<Controller>(operation))
            controller->addError(
                -1, errorText(ErrorText::curveDiffers, {safeName(requested), safeName(library)}));
        }
        return true;
      });
}

std::shared_ptr<CreateSymmetricKeyAPI> PrivateKelo::createSymmetricKey(std::string pid, bool guarded,
                                                                       Configure<CreateSymmetricKeyAPI> configure) {
  return CreateSymmetricKeyController::run(
      std::move(pid),
      settingsThen<CreateSymmetricKeyAPI>([guarded](const auto& operation) { operation->setGuarded(guarded); },
                                          std::move(configure)));
}

std::shared_ptr<CreateSymmetricKeyAPI> PrivateKelo::createSymmetricKey(std::string pid, bool guarded) {
  return createSymmetricKey(std::move(pid), guarded, {});
}

std::shared_ptr<GetSymmetricKeyAPI> PrivateKelo::getSymmetricKey(std::string pid,
                                                                 Configure<GetSymmetricKeyAPI> configure) {
  return GetSymmetricKeyController::run(std::move(pid), std::move(configure));
}

std::shared_ptr<GetSymmetricKeyAPI> PrivateKelo::getSymmetricKey(std::string pid) {
  return GetSymmetricKeyController::run(std::move(pid));
}

std::shared_ptr<SetupRoamingAuthenticationAPI> PrivateKelo::setupRoamingAuthentication(
    std::string pid, std::string partnerPublicKey, Configure<SetupRoamingAuthenticationAPI> configure) {
  return SetupRoamingAuthenticationController::run(
      std::move(pid), settingsThen<SetupRoamingAuthenticationAPI>(
                          [key = std::move(partnerPublicKey)](const auto& operation) { operation->setPartnerPublicKey(key); },
                          std::move(configure)));
}

std::shared_ptr<SetupRoamingAuthenticationAPI> PrivateKelo::setupRoamingAuthentication(std::string pid,
                                                                                       std::string partnerPublicKey) {
  return setupRoamingAuthentication(std::move(pid), std::move(partnerPublicKey), {});
}

std::shared_ptr<RoamingAuthenticationAPI> PrivateKelo::roamingAuthentication(int tid, ServerSignCallback serverSign) {
  // The callback is in place before the operation is submitted: the band's nonce may come at once.
  return RoamingAuthnController::run(tid, std::move(serverSign));
}

std::shared_ptr<CreateTOTPAPI> PrivateKelo::createTOTP(std::string pid, bool guarded, std::string key,
                                                       Configure<CreateTOTPAPI> configure) {
  return CreateTOTPController::run(std::move(pid), settingsThen<CreateTOTPAPI>(
                                                       [guarded, key = std::move(key)](const auto& operation) {
                                                         operation->setGuarded(guarded);
                                                         operation->setKey(key);
                                                       },
                                                       std::move(configure)));
}

std::shared_ptr<CreateTOTPAPI> PrivateKelo::createTOTP(std::string pid, bool guarded, std::string key) {
  return createTOTP(std::move(pid), guarded, std::move(key), {});
}

std::shared_ptr<GetTOTPAPI> PrivateKelo::getTOTP(std::string pid, Configure<GetTOTPAPI> configure) {
  return GetTOTPController::run(std::move(pid), std::move(configure));
}

std::shared_ptr<GetTOTPAPI> PrivateKelo::getTOTP(std::string pid) {
  return GetTOTPController::run(std::move(pid), [](std::shared_ptr<GetTOTPAPI>) { return true; });
}

std::shared_ptr<RegisterCDFAPI> PrivateKelo::registerCDF(std::string pid, bool /*guarded*/,
                                                         Configure<RegisterCDFAPI> configure) {
  // The registration has no guarded setting: the band registers the same way either way.
  return RegisterCDFController::run(std::move(pid), std::move(configure));
}

std::shared_ptr<RegisterCDFAPI> PrivateKelo::registerCDF(std::string pid, bool guarded) {
  return registerCDF(std::move(pid), guarded, [](std::shared_ptr<RegisterCDFAPI>) { return true; });
}

std::shared_ptr<AuthCDFAPI> PrivateKelo::authCDF(std::string pid, std::string serviceNonce, std::string sessionKeyNonce,
                                                 std::string deviceKeyNonce, std::string serviceNonceHMAC,
                                                 Configure<AuthCDFAPI> configure) {
  return AuthCDFController::run(
      std::move(pid),
      settingsThen<AuthCDFAPI>(
          [serviceNonce = std::move(serviceNonce), sessionKeyNonce = std::move(sessionKeyNonce),
           deviceKeyNonce = std::move(deviceKeyNonce),
           serviceNonceHMAC = std::move(serviceNonceHMAC)](const auto& operation) {
            operation->setServiceNonce(serviceNonce);
            operation->setSessionKeyNonce(sessionKeyNonce);
            operation->setDeviceKeyNonce(deviceKeyNonce);
            operation->setServiceNonceHMAC(serviceNonceHMAC);
          },
          std::move(configure)));
}

std::shared_ptr<AuthCDFAPI> PrivateKelo::authCDF(std::string pid, std::string serviceNonce, std::string sessionKeyNonce,
                                                 std::string deviceKeyNonce, std::string serviceNonceHMAC) {
  return authCDF(std::move(pid), std::move(serviceNonce), std::move(sessionKeyNonce), std::move(deviceKeyNonce),
                 std::move(serviceNonceHMAC), {});
}

std::shared_ptr<RevokeKeyAPI> PrivateKelo::revokeKey(std::string pid, Configure<RevokeKeyAPI> configure) {
  return RevokeKeyController::run(std::move(pid), std::move(configure));
}

}  // namespace kelo
