// The symmetric-key and TOTP controllers: creating the band's symmetric key (plain or guarded) and
// getting it back, creating a TOTP scheme from the caller's key and getting a TOTP value. The
// symmetric key and the TOTP key are wiped when the controller goes.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "api/controller/operation_interfaces.h"
#include "api/kelo.h"

namespace kelo {

// Carries one option to the work and keeps no key: the key is read back through a separate
// GetSymmetricKeyController operation.
class CreateSymmetricKeyController : public virtual CreateSymmetricKeyAPI, public virtual Controller {
 public:
  // Controller is a virtual base, so the most derived class initialises it: the call made by this
  // constructor is ignored when another class derives from this one.
  explicit CreateSymmetricKeyController(std::string pid);

  static std::shared_ptr<CreateSymmetricKeyController> run(std::string pid);
  static std::shared_ptr<CreateSymmetricKeyController> run(std::string pid,
                                                           Configure<CreateSymmetricKeyAPI> configure);

  void init() override;
  WorkItem kind() const override { return WorkItem::createSymmetricKey; }

  void setGuarded(bool guarded) override { guarded_.store(guarded); }
  // The work's read of the option.
  bool isGuarded() const { return guarded_.load(); }

 private:
  // Atomic because it is set and read without the controller lock; it stays false unless
  // setGuarded is called.
  std::atomic<bool> guarded_{false};
};

// The key itself is kept here, delivered by setKey, while its id is asked of the band on each
// call.
class GetSymmetricKeyController : public virtual GetSymmetricKeyAPI, public virtual Controller {
 public:
  explicit GetSymmetricKeyController(std::string pid);
  ~GetSymmetricKeyController() override;

  static std::shared_ptr<GetSymmetricKeyController> run(std::string pid);
  static std::shared_ptr<GetSymmetricKeyController> run(std::string pid,
                                                        Configure<GetSymmetricKeyAPI> configure);

  void init() override;
  WorkItem kind() const override { return WorkItem::getSymmetricKey; }

  bool getKey(std::uint8_t out[16]) override;
  std::string keyAsString() override;
  bool getKeyId(std::uint8_t out[16]) override;
  std::string keyIdAsString() override;

  // ---- the work's side ----
  virtual void setKey(const std::uint8_t key[16]);

 private:
  // Copies of the key take their length from this array, while the parameters spell out 16; a
  // change of size must touch both.
  std::uint8_t key_[16] = {};
};

// The key travels in and the id out: setKey feeds the work's getKey, and setTotpId feeds the
// caller's getTotpId.
class CreateTOTPController : public virtual CreateTOTPAPI, public virtual Controller {
 public:
  explicit CreateTOTPController(std::string pid);
  ~CreateTOTPController() override;

  static std::shared_ptr<CreateTOTPController> run(std::string pid, Configure<CreateTOTPAPI> configure);

  void init() override;
  WorkItem kind() const override { return WorkItem::createTOTP; }

  std::string getTotpId() override;
  void setTotpId(const std::uint8_t id[16]) override;
  void setKey(std::string key) override;
  std::string getKey() override;
  void setGuarded(bool guarded) override { guarded_.store(guarded); }
  bool isGuarded() override { return guarded_.load(); }

 private:
  std::atomic<bool> guarded_{false};
  std::string key_;
  std::string totpId_;
};

class GetTOTPController : public virtual GetTOTPAPI, public virtual Controller {
 public:
  explicit GetTOTPController(std::string pid);

  static std::shared_ptr<GetTOTPController> run(std::string pid, Configure<GetTOTPAPI> configure);

  void init() override;
  WorkItem kind() const override { return WorkItem::getTOTP; }

  std::uint64_t getTotp() override { return totp_.load(); }
  void setTotp(std::uint64_t totp) override { totp_.store(totp); }

 private:
  // Zero until setTotp runs, so reading zero does not show that a value has arrived. One atomic
  // needs no lock: a reader sees the old value or the new one, never half of each.
  std::atomic<std::uint64_t> totp_{0};
};

}  // namespace kelo
