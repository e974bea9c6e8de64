// kelo::RevokeKeyWork: deletes the selected keys from a band that stays provisioned, one kind
// after the other (local signing and roaming authentication on the host only; CDF, symmetric key
// and TOTP with a band command each).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "api/work/work.h"

namespace kelo {

class RevokeKeyWork : public ConnectedWork {
 public:
  explicit RevokeKeyWork(std::shared_ptr<Controller> controller);

  bool isRequired() override;
  bool start() override;
  void acceptCDFRevoked(int handle) override;
  void acceptDeletedGK(int handle) override;
  void acceptError(KclErrorData error) override;

 private:
  // Whether a selected kind remains that the band holds (sign and ra always count).
  bool hasKeysToRevoke(const std::shared_ptr<Controller>& controller);
  // Sends the next band command; false when none was sent.
  bool revokeNext();

  // The kind whose band command is in flight (a RevokeKeyType).
  std::atomic<std::int32_t> current_{static_cast<std::int32_t>(RevokeKeyType::none)};
};

}  // namespace kelo
