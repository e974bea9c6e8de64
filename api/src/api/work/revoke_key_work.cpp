#include "api/work/revoke_key_work.h"

// The operations' bodies are stubs for now: start refuses, so the device thread fails the work
// after its retries; the acceptor operations keep the base behaviour.

namespace kelo {

RevokeKeyWork::RevokeKeyWork(std::shared_ptr<Controller> controller)
    : ConnectedWork(WorkItem::revokeKey, std::move(controller)) {}

bool RevokeKeyWork::start() {
  return false;
}

bool RevokeKeyWork::isRequired() {
  return Work::isRequired();
}

void RevokeKeyWork::acceptCDFRevoked(int) {}

void RevokeKeyWork::acceptDeletedGK(int) {}

void RevokeKeyWork::acceptError(KclErrorData error) {
  Work::acceptError(error);
}

bool RevokeKeyWork::hasKeysToRevoke(const std::shared_ptr<Controller>& /*controller*/) {
  return false;
}

bool RevokeKeyWork::revokeNext() {
  return false;
}

}  // namespace kelo
