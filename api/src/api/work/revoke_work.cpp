#include "api/work/revoke_work.h"

// The operations' bodies are stubs for now: start refuses, so the device thread fails the work
// after its retries; the acceptor operations keep the base behaviour.

namespace kelo {

RevokeWork::RevokeWork(std::shared_ptr<Controller> controller)
    : ConnectedWork(WorkItem::revoke, std::move(controller)) {}

bool RevokeWork::start() {
  return false;
}

bool RevokeWork::isRequired() {
  return Work::isRequired();
}

void RevokeWork::acceptDisconnection(int handle) {
  Work::acceptDisconnection(handle);
}

void RevokeWork::acceptError(KclErrorData error) {
  Work::acceptError(error);
}

void RevokeWork::acceptFind(KclFindData) {}

void RevokeWork::checkDone(int /*handle*/, const std::string& /*location*/) {}

}  // namespace kelo
