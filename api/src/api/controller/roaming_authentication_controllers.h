// The roaming-authentication controllers: setting up the band's roaming-authentication key for a
// partner (SetupRoamingAuthenticationController), and one authentication (RoamingAuthnController):
// the band's nonce goes to the caller's server-sign callback, the server's answer comes back
// through setServerSignature and goes on to the band, whose signature ends the operation.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "api/controller/operation_interfaces.h"
#include "api/kelo.h"

namespace kelo {

class SetupRoamingAuthenticationController : public virtual SetupRoamingAuthenticationAPI,
                                             public virtual Controller {
 public:
  explicit SetupRoamingAuthenticationController(std::string pid);

  static std::shared_ptr<SetupRoamingAuthenticationController> run(
      std::string pid, Configure<SetupRoamingAuthenticationAPI> configure);

  void init() override;
  WorkItem kind() const override { return WorkItem::setupRoamingAuthn; }

  void setPartnerPublicKey(std::string key) override;
  std::string getPartnerPublicKey() override;
  bool getRoamingAuthKey(std::uint8_t out[64]) override;
  std::string roamingAuthKeyAsString() override;
  bool getRoamingAuthKeyId(std::uint8_t out[16]) override;
  std::string roamingAuthKeyIdAsString() override;

 private:
  std::string partnerPublicKey_;
};

class RoamingAuthnController : public virtual RoamingAuthenticationAPI, public virtual Controller {
 public:
  explicit RoamingAuthnController(int tid);

  // Made for the band handle, its callback installed, then submitted (no configure callback): the
  // callback is in place before the band can answer with its nonce.
  static std::shared_ptr<RoamingAuthnController> run(int tid, ServerSignCallback serverSign);

  void init() override;
  WorkItem kind() const override { return WorkItem::roamingAuthn; }

  int getTid() const override { return Controller::getTid(); }
  std::string getNonce() override;
  void setServerSignature(std::string publicKey, std::string serverNonce,
                          std::string serverSignature) override;
  std::string getPublicKey() override;
  std::string getServerNonce() override;
  std::string getServerSignature() override;
  std::string getRaKeyId() override;
  std::string getKelobandSig() override;

  // ---- the work's side ----
  virtual void setServerSignCallback(ServerSignCallback callback);
  virtual void setRoamingAuthSig(std::string kelobandSig, std::string raKeyId);
  // Keeps the band's nonce and runs the server-sign callback on the calling thread (no controller
  // lock held); answers its result, false without a callback.
  bool runServerSignCallback(std::string nonce);

 private:
  // Records the failure on the work and ends it (no controller lock held).
  void failWork(const ErrorMessage& message);

  std::string nonce_;
  std::string publicKey_;
  std::string serverNonce_;
  std::string serverSignature_;
  std::string raKeyId_;
  std::string kelobandSig_;
  ServerSignCallback serverSignCallback_;
};

}  // namespace kelo
