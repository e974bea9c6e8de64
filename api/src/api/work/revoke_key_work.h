// kelo::RevokeKeyWork: deletes the selected keys from a band that stays provisioned, one kind
// after the other (local signing and roaming authentication on the host only; then CDF, symmetric
// key and TOTP with a band command each, in that order). A first band command the library refuses
// makes the launch fail, to be retried as any work's; a later one stops the chain and ends the work
// unsuccessfully with the refusal recorded; the keys the band still holds tell the caller what
// remains. A band that answers it knows no such key has none: the record goes as
// for a deletion. Each selected kind's fate (held, asked, deleted) is kept on the controller as it
// changes, so that a failure, however it comes, names what the deletion leaves.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "api/work/work.h"

namespace kelo {

class RevokeKeyController;

class RevokeKeyWork : public ConnectedWork {
 public:
  explicit RevokeKeyWork(std::shared_ptr<Controller> controller);

  bool isRequired() override;
  bool start() override;
  void acceptCDFRevoked(int handle) override;
  void acceptDeletedGK(int handle) override;
  void acceptError(KclErrorData error) override;

 private:
  // Under the work's lock, with a band: whether a selected kind remains that the band holds (sign
  // and ra always count).
  bool hasKeysToRevoke(const RevokeKeyController& controller) const;
  // Under the work's lock, with a band: the fate of each kind still selected (not taken in hand
  // yet) follows the band's record, which may change while the work waits in the queue.
  void noteHeld(RevokeKeyController& controller) const;
  enum class Next { sent, none, refused, settled };
  // Sends the next band command: sent, none left, refused by the library (at the launch, its kind
  // selected again; later, its refusal recorded), or none because the reply settled the deletion.
  Next revokeNext(RevokeKeyController& controller, bool launching);
  // The next command, or the end of the work: successful when nothing is left, unsuccessful when
  // the library refused a command after the launch. False when it refused the launch's first one.
  bool continueOrEnd(RevokeKeyController& controller, bool launching);
  // The reply settled the deletion while the work still ran: it ends, asking nothing further.
  bool endSettled();
  // Selects `kind` (cdf, symmetric or totp) for deletion again.
  static void reselect(RevokeKeyController& controller, RevokeKeyType kind);
  // The band no longer holds the key of `kind` (cdf, symmetric or totp): the record of it goes.
  void forget(RevokeKeyController& controller, RevokeKeyType kind);

  // The kind whose band command is in flight (a RevokeKeyType).
  std::atomic<std::int32_t> current_{static_cast<std::int32_t>(RevokeKeyType::none)};
};

}  // namespace kelo
