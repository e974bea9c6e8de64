#include "api/work/local_signing_works.h"

// The operations' bodies are stubs for now: start refuses, so the device thread fails the work
// after its retries; the acceptor operations keep the base behaviour.

namespace kelo {

GenLocalKeysWork::GenLocalKeysWork(std::shared_ptr<Controller> controller)
    : ConnectedWork(WorkItem::genLocalKeys, std::move(controller)) {}

bool GenLocalKeysWork::start() {
  return false;
}

bool GenLocalKeysWork::isReady() {
  return Work::isReady();
}

bool GenLocalKeysWork::isRequired() {
  return Work::isRequired();
}

void GenLocalKeysWork::acceptVk(KclVkData) {}

SignLocalWork::SignLocalWork(std::shared_ptr<Controller> controller)
    : ConnectedWork(WorkItem::signLocal, std::move(controller)) {}

bool SignLocalWork::start() {
  return false;
}

void SignLocalWork::acceptVk(KclVkData) {}

void SignLocalWork::acceptSig(KclSigData) {}

bool SignLocalWork::startGenerate() {
  return false;
}

bool SignLocalWork::startSign() {
  return false;
}

}  // namespace kelo
