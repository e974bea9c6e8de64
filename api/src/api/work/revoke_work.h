// kelo::RevokeWork: withdraws the band's provision on the band (kclRevokeSelf), then waits for the
// band to show that it no longer holds it and has the device database forget the provision. A find
// that no longer identifies the band strongly is the band's confirmation ("revoked"); an error for
// its handle (the band refused, or stayed silent until the library's 15 s timer) ends it too, but
// the KEA hears "revoked-locally". When the system refuses the thread that forgets the provision,
// the work fails instead, its error telling the KEA to forget the pid itself.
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
  void checkDone(int handle, const std::string& location, bool confirmedByBand);
};

}  // namespace kelo
