// The local signing works: generating the band's local signing key pair, and signing a hash with
// it (generating the key first when the band has none).
#pragma once

#include <atomic>
#include <memory>

#include "api/work/work.h"

namespace kelo {

class GenLocalKeysWork : public ConnectedWork {
 public:
  explicit GenLocalKeysWork(std::shared_ptr<Controller> controller);

  bool isReady() override;
  bool isRequired() override;
  bool start() override;
  void acceptVk(KclVkData vk) override;
};

class SignLocalWork : public ConnectedWork {
 public:
  explicit SignLocalWork(std::shared_ptr<Controller> controller);

  bool start() override;
  void acceptVk(KclVkData vk) override;
  void acceptSig(KclSigData sig) override;

  // One key-pair request on the controller's curve.
  bool startGenerate();
  // One sign request for the controller's hash.
  bool startSign();

 protected:
  // The key this work made is on the band's record: the set-up it is for has happened, whatever
  // becomes of the signature that proves it.
  bool achieved() const override;

 private:
  std::atomic<bool> keyMade_{false};
};

}  // namespace kelo
