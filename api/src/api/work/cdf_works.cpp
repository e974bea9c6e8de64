#include "api/work/cdf_works.h"

// The operations' bodies are stubs for now: start refuses, so the device thread fails the work
// after its retries; the acceptor operations keep the base behaviour.

namespace kelo {

RegisterCDFWork::RegisterCDFWork(std::shared_ptr<Controller> controller)
    : ConnectedWork(WorkItem::registerCDF, std::move(controller)) {}

bool RegisterCDFWork::start() {
  return false;
}

bool RegisterCDFWork::isRequired() {
  return Work::isRequired();
}

void RegisterCDFWork::acceptCDFRegistered(KclCdfRegisteredData) {}

AuthCDFWork::AuthCDFWork(std::shared_ptr<Controller> controller)
    : ConnectedWork(WorkItem::authenticateCDF, std::move(controller)) {}

bool AuthCDFWork::start() {
  return false;
}

bool AuthCDFWork::isRequired() {
  return Work::isRequired();
}

void AuthCDFWork::acceptCDFAuthenticated(KclCdfAuthenticatedData) {}

}  // namespace kelo
