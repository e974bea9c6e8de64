// The roaming-authentication works: setting up the band's roaming-authentication key with a
// partner's public key, and one roaming authentication (band nonce, server signature from the
// KEA, band signature).
#pragma once

#include <memory>

#include "api/work/work.h"

namespace kelo {

class SetupRoamingAuthenticationWork : public ConnectedWork {
 public:
  explicit SetupRoamingAuthenticationWork(std::shared_ptr<Controller> controller);

  bool isReady() override;
  bool isRequired() override;
  bool start() override;
  void acceptRoamingAuthVk(KclGlobalVkData vk) override;
};

class RoamingAuthnWork : public ConnectedWork {
 public:
  explicit RoamingAuthnWork(std::shared_ptr<Controller> controller);

  WorkType workType() const override { return WorkType::detectedAndDisconnected; }
  bool start() override;
  void acceptNonce(KclNonceData nonce) override;
  void acceptRoamingAuthSig(KclGlobalSigData sig) override;
  void acceptDisconnection(int handle) override;
  void acceptError(KclErrorData error) override;

 protected:
  // Any end but the band's signature leaves the band's connection in its nonce state, where it
  // answers nothing else: it is let go.
  void ending(bool successful) override;

 private:
  // Disconnects the band when the nonce request connected it (under the work's lock); on a
  // connection already gone the library has nothing to do.
  void letGo();

  // The handle the nonce request connected; -1 before it and once let go.
  int openHandle_ = -1;
};

}  // namespace kelo
