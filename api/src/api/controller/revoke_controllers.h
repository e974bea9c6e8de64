// The controllers of revocation: a whole provision (RevokeController) and single keys of a band
// that stays provisioned (RevokeKeyController).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "api/controller/operation_interfaces.h"
#include "api/kelo.h"

namespace kelo {

class RevokeController : public virtual RevokeAPI, public virtual Controller {
 public:
  explicit RevokeController(std::string pid);

  static std::shared_ptr<RevokeController> run(std::string pid);
  static std::shared_ptr<RevokeController> run(std::string pid, Configure<RevokeAPI> configure);

  void init() override;
  WorkItem kind() const override { return WorkItem::revoke; }

  bool confirmedByBand() override { return confirmedByBand_.load(); }
  // Set by the work before it succeeds.
  void setConfirmedByBand(bool confirmed) { confirmedByBand_.store(confirmed); }
  bool outcomeUnknown() override { return outcomeUnknown_.load(); }
  // Set by the work when its request went, cleared when the band answered.
  void setOutcomeUnknown(bool unknown) { outcomeUnknown_.store(unknown); }

 private:
  std::atomic<bool> confirmedByBand_{false};
  std::atomic<bool> outcomeUnknown_{false};
};

class RevokeKeyController : public virtual RevokeKeyAPI, public virtual Controller {
 public:
  explicit RevokeKeyController(std::string pid);

  static std::shared_ptr<RevokeKeyController> run(std::string pid, Configure<RevokeKeyAPI> configure);

  void init() override;
  WorkItem kind() const override { return WorkItem::revokeKey; }

  void setRevokeCDF(bool revoke) override { revokeCDF_.store(revoke); }
  void setRevokeSign(bool revoke) override { revokeSign_.store(revoke); }
  void setRevokeSymmetric(bool revoke) override { revokeSymmetric_.store(revoke); }
  void setRevokeTOTP(bool revoke) override { revokeTOTP_.store(revoke); }
  void setRevokeRoamingAuth(bool revoke) override { revokeRoamingAuth_.store(revoke); }
  KeysLeft settle() override;

  // Test seam: runs on the work's thread each time it is about to change a kind's fate, before the
  // change (empty: nothing runs). A reply settled there comes in that order.
  static void setFateHook(std::function<void(RevokeKeyType, KeyFate)> hook);

 private:
  // The work reads the selection directly and clears each kind through its setter.
  friend class RevokeKeyWork;

  // The work's side: each change of a kind's fate is one step. Refused (false) once the reply has
  // settled the deletion.
  bool setFate(RevokeKeyType kind, KeyFate fate);

  std::atomic<bool> revokeCDF_{false};
  std::atomic<bool> revokeSign_{false};
  std::atomic<bool> revokeSymmetric_{false};
  std::atomic<bool> revokeTOTP_{false};
  std::atomic<bool> revokeRoamingAuth_{false};
  std::mutex fatesMutex_;  // leaf
  KeysLeft fates_;
  bool settled_ = false;
};

}  // namespace kelo
