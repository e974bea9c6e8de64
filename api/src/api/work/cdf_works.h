// The CDF works: registering a CDF credential on the band, and authenticating with it.
#pragma once

#include <memory>

#include "api/work/work.h"

namespace kelo {

class RegisterCDFWork : public ConnectedWork {
 public:
  explicit RegisterCDFWork(std::shared_ptr<Controller> controller);

  bool isRequired() override;
  bool start() override;
  void acceptCDFRegistered(KclCdfRegisteredData registered) override;
};

class AuthCDFWork : public ConnectedWork {
 public:
  explicit AuthCDFWork(std::shared_ptr<Controller> controller);

  bool isRequired() override;
  bool start() override;
  void acceptCDFAuthenticated(KclCdfAuthenticatedData authenticated) override;
};

}  // namespace kelo
