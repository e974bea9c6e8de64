// The CDF controllers: registering a CDF credential on the band (its two keys come back), and
// authenticating with it (two HMACs come back). Keys and HMACs are wiped when the controller goes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "api/controller/operation_interfaces.h"
#include "api/kelo.h"

namespace kelo {

// Holds the two keys of one registration, each as bytes and as text. Controller is a virtual base,
// so a class derived from this one must itself call Controller's constructor with the pid.
class RegisterCDFController : public virtual RegisterCDFAPI, public virtual Controller {
 public:
  explicit RegisterCDFController(std::string pid);
  ~RegisterCDFController() override;

  static std::shared_ptr<RegisterCDFController> run(std::string pid, Configure<RegisterCDFAPI> configure);

  void init() override;
  // The base turns this value into the work's name for its log lines.
  WorkItem kind() const override { return WorkItem::registerCDF; }

  // `out` must have room for 32 bytes; the declared size is not checked by the compiler.
  void getDeviceKey(std::uint8_t out[32]) override;
  std::string deviceKeyAsString() override;
  void getAuthenticationKey(std::uint8_t out[32]) override;
  std::string authenticationKeyAsString() override;

  // ---- the work's side ----
  virtual void setDeviceKey(const std::uint8_t key[32]);
  virtual void setAuthenticationKey(const std::uint8_t key[32]);

 private:
  std::uint8_t deviceKey_[32] = {};
  // Derived from deviceKey_ and replaced together with it in setDeviceKey; empty until then.
  std::string deviceKeyString_;
  std::uint8_t authenticationKey_[32] = {};
  std::string authenticationKeyString_;
};

// Holds the four inputs and two results of one authentication. Inputs pass from the caller's
// setters to the work's getters, results from the work's setters to the caller's getters.
class AuthCDFController : public virtual AuthCDFAPI, public virtual Controller {
 public:
  explicit AuthCDFController(std::string pid);
  ~AuthCDFController() override;

  static std::shared_ptr<AuthCDFController> run(std::string pid, Configure<AuthCDFAPI> configure);

  void init() override;
  WorkItem kind() const override { return WorkItem::authenticateCDF; }

  // The inputs are stored as given, with no check of length or form.
  void setServiceNonce(std::string nonce) override;
  void setSessionKeyNonce(std::string nonce) override;
  void setDeviceKeyNonce(std::string nonce) override;
  void setServiceNonceHMAC(std::string hmac) override;
  void getDeviceKeyHMAC(std::uint8_t out[32]) override;
  std::string deviceKeyHMACAsString() override;
  void getSessionKeyHMAC(std::uint8_t out[32]) override;
  std::string sessionKeyHMACAsString() override;

  // ---- the work's side ----
  virtual std::string getServiceNonce();
  virtual std::string getSessionKeyNonce();
  virtual std::string getDeviceKeyNonce();
  virtual std::string getServiceNonceHMAC();
  // Reads exactly 32 bytes from `hmac`.
  virtual void setDeviceKeyHMAC(const std::uint8_t hmac[32]);
  virtual void setSessionKeyHMAC(const std::uint8_t hmac[32]);

 private:
  std::string serviceNonce_;
  std::string sessionKeyNonce_;
  std::string deviceKeyNonce_;
  std::string serviceNonceHMAC_;
  // Zero until the work stores a result, so zero bytes alone do not tell that the operation
  // succeeded.
  std::uint8_t deviceKeyHMAC_[32] = {};
  std::uint8_t sessionKeyHMAC_[32] = {};
};

}  // namespace kelo
