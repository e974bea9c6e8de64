// The symmetric-key and TOTP works: creating a symmetric key (plain or guarded) and getting it
// back, creating a TOTP key and getting a TOTP value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "api/work/work.h"

namespace kelo {

class CreateSymmetricKeyWork : public ConnectedWork {
 public:
  explicit CreateSymmetricKeyWork(std::shared_ptr<Controller> controller);

  bool isRequired() override;
  bool start() override;
  void acceptCreatedSk(KclCreatedSkData sk) override;
};

class GetSymmetricKeyWork : public ConnectedWork {
 public:
  explicit GetSymmetricKeyWork(std::shared_ptr<Controller> controller);

  bool isRequired() override;
  bool start() override;
  void acceptGotSk(KclGotSkData sk) override;
  void acceptError(KclErrorData error) override;
};

class CreateTOTPWork : public ConnectedWork {
 public:
  // The caller's key text is read into this many bytes; the band takes 1 to kMaxKeyBytes of them.
  static constexpr std::size_t kKeyBufferBytes = 512;
  static constexpr std::int64_t kMaxKeyBytes = 64;

  explicit CreateTOTPWork(std::shared_ptr<Controller> controller);

  bool isRequired() override;
  bool start() override;
  void acceptCreatedTOTP(KclCreatedTotpData totp) override;
};

class GetTOTPWork : public ConnectedWork {
 public:
  explicit GetTOTPWork(std::shared_ptr<Controller> controller);

  bool isRequired() override;
  bool start() override;
  void acceptGotTOTP(KclGotTotpData totp) override;
};

}  // namespace kelo
