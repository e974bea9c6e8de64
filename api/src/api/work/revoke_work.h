// kelo::RevokeWork: withdraws the band's provision on the band (kclRevokeSelf), then waits for the
// band to show that it no longer holds it and has the device database forget the provision. A find
// that no longer identifies the band strongly is the band's confirmation ("revoked"); an error for
// its handle (the band refused, or stayed silent until the library's 15 s timer) ends it too, but
// the KEA hears "revoked-locally" and the reply says the band did not confirm it. The work succeeds
// only once the provision is forgotten here; when it cannot be (the system refuses the thread that
// forgets it, or the library shuts down first), it fails, its error telling the KEA to forget the
// pid itself. Any other failure once the request was made leaves the outcome unknown, and says so.
#pragma once

#include <functional>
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

  // Test seam: runs on the band's thread just before the revocation is sent (empty: nothing runs).
  static void setRequestHook(std::function<void()> hook);

 private:
  // The band's answer when the event's handle is the band's ("error" or "find"): the provision is
  // forgotten on the database's thread, which then ends the work through forgetEnded.
  void checkDone(int handle, const std::string& location, bool confirmedByBand);
  void forgetEnded(bool forgotten, bool confirmedByBand);
  // A work that fails once its request was made, its forget not ended (an unclasp, the time-out,
  // the band's record shut down), tells the KEA that the outcome is unknown and what to do.
  void ending(bool successful) override;

  // Under mutex_: the request went to the band, the band answered (later answers change nothing),
  // whether it confirmed, and whether the forget has ended.
  bool requestMade_ = false;
  bool answered_ = false;
  bool confirmedByBand_ = false;
  bool forgetEnded_ = false;
};

}  // namespace kelo
