// kelo::RevokeWork: withdraws the band's provision on the band (kclRevokeSelf), then waits for the
// band to show that it no longer holds it (a find that is not strong, or an error for its handle)
// and has the device database forget the provision.
#pragma once

#include <memory>
#include <string>

#include "api/work/work.h"

namespace kelo {

class RevokeWork : public ConnectedWork {
 public:
  explicit RevokeWork(std::shared_ptr<Controller> controller);

  bool isRequired() override;
  bool start() override;
  void acceptDisconnection(int handle) override;
  void acceptError(KclErrorData error) override;
  void acceptFind(KclFindData find) override;

 private:
  // Ends the work when the event's handle is the band's ("error" or "find").
  void checkDone(int handle, const std::string& location);
};

}  // namespace kelo
