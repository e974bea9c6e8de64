// kelo::RevokeWork: withdraws the band's provision on the band (kclRevokeSelf), then waits for the
// band to show that it no longer holds it and has the device database forget the provision ("the
// band revoked"). Only the band shows it: it refuses the provision's fresh validations
// (Device::lacksProvision). The band drops the connection once it has revoked; the work is then
// launched again over a new validation, which either the band refuses (the revocation is confirmed)
// or takes (the band still holds the provision and is asked again). A revocation put on a band that
// lacks the provision already is settled without a request. The band's answer decides the outcome:
// once the forget has begun, a failure that comes meanwhile (an unclasp, the bridge, the time-out)
// waits for the forget and takes its outcome.
//
// The work succeeds only once the provision is forgotten here; when it cannot be (the system refuses
// the thread that forgets it, or the library shuts down first), it fails, its error telling the KEA
// to forget the pid itself. A failure once the request went and before the band showed anything
// (an error, an unclasp, the bridge, the time-out) leaves the outcome unknown: the band may have
// revoked or not, and the reply says so and that the KEA puts the revocation again.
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
  bool requiresProvisionHeld() override { return false; }
  void bandLacksProvision() override;
  bool start() override;
  void acceptDisconnection(int handle) override;
  bool awaitsBandsAnswer() override;

  // Test seam: runs on the band's thread just before the revocation is sent (empty: nothing runs).
  static void setRequestHook(std::function<void()> hook);

 private:
  // The band showed that it no longer holds the provision: it is forgotten on the database's
  // thread, which then ends the work through forgetEnded.
  void answeredByBand(const std::string& how);
  void forgetEnded(bool forgotten);
  // Ends the work unsuccessfully with `message`, whether it was launched or only queued.
  void endFailed(const ErrorMessage& message);
  // A failure while the band's answer is being forgotten waits for the forget; one once the request
  // went and before any answer says that the outcome is unknown.
  void ending(bool successful) override;

  // Under mutex_: the request went to the band; the band answered (later answers change nothing);
  // the forget has ended; the controller of a work that failed while its forget ran.
  bool requestMade_ = false;
  bool answered_ = false;
  bool forgetEnded_ = false;
  std::shared_ptr<Controller> awaitingForget_;
};

}  // namespace kelo
