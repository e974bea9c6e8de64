#include "api/command/acceptor.h"

#include <iostream>
#include <sstream>
#include <utility>

#include "api/command/command.h"
#include "api/common/log.h"

namespace kelo {

std::vector<std::string> Acceptor::unhandledEvents() const { return {}; }

NoteEventsAcceptor::NoteEventsAcceptor(bool verbose, std::string name) : verbose_(verbose), name_(std::move(name)) {}

NoteEventsAcceptor::~NoteEventsAcceptor() {
  if (!verbose_) return;
  try {
    const auto lines = unhandledEvents();
    if (lines.empty()) return;
    std::ostringstream report;
    report << "Unhandled Events[" << name_ << "]: " << (lines.size() - (dropped_ > 0 ? 1 : 0) + dropped_) << "\n";
    for (const auto& line : lines) report << "    " << line << "\n";
    std::cout << report.str() << std::flush;
  } catch (...) {
    // a diagnostic report never ends the program
  }
}

void NoteEventsAcceptor::note(std::string tag) {
  if (verbose_) KELO_LOG(info) << "UNHANDLED EVENT[" << name_ << "]: " << tag;
  std::lock_guard<std::mutex> lock(mutex_);
  if (unhandled_.size() < kTallyLimit)
    unhandled_.push_back(std::move(tag));
  else
    ++dropped_;
}

std::vector<std::string> NoteEventsAcceptor::unhandledEvents() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> out = unhandled_;
  if (dropped_ > 0) out.push_back("... " + std::to_string(dropped_) + " more");
  return out;
}

void NoteEventsAcceptor::acceptInit(bool success) { note("init:: success: " + std::to_string(success ? 1 : 0)); }

void NoteEventsAcceptor::acceptDiscovered(int handle, int rssi) {
  note("discovered:: handle: " + std::to_string(handle) + ", rssi: " + std::to_string(rssi));
}

void NoteEventsAcceptor::acceptAgreement(int handle, const std::int32_t* leds) {
  std::string pattern;
  for (int i = 0; i < 5; ++i) pattern += leds && leds[i] ? '+' : '-';
  note("agreement:: handle: " + std::to_string(handle) + ", leds: led[0]: " + pattern);
}

void NoteEventsAcceptor::acceptDisconnection(int handle) { note("disconnection:: handle: " + std::to_string(handle)); }
void NoteEventsAcceptor::acceptProvision(int handle, kclFindTarget) { note("provision:: handle: " + std::to_string(handle)); }
void NoteEventsAcceptor::acceptAny(KclEvent) { note("any"); }
void NoteEventsAcceptor::acceptError(KclErrorData error) { note("ERROR:: " + Command::describeError(error.code)); }
void NoteEventsAcceptor::acceptFind(KclFindData) { note("find"); }
void NoteEventsAcceptor::acceptDetection(KclDetectionData) { note("detection"); }
void NoteEventsAcceptor::acceptValidation(int) { note("validation"); }
void NoteEventsAcceptor::acceptECGStart(int) { note("ecg-start"); }
void NoteEventsAcceptor::acceptECG(KclEcgData) { note("ecg"); }
void NoteEventsAcceptor::acceptECGStop(int) { note("ecg-stop"); }
void NoteEventsAcceptor::acceptVk(KclVkData) { note("vk"); }
void NoteEventsAcceptor::acceptSig(KclSigData) { note("sig"); }
void NoteEventsAcceptor::acceptRoamingAuthVk(KclGlobalVkData) { note("roaming-auth-vk"); }
void NoteEventsAcceptor::acceptRoamingAuthSig(KclGlobalSigData) { note("roaming-auth-sig"); }
void NoteEventsAcceptor::acceptCreatedSk(KclCreatedSkData) { note("roaming-auth-sk"); }
void NoteEventsAcceptor::acceptGotSk(KclGotSkData) { note("got-sk"); }
void NoteEventsAcceptor::acceptCreatedTOTP(KclCreatedTotpData) { note("created-TOTP"); }
void NoteEventsAcceptor::acceptGotTOTP(KclGotTotpData) { note("got-TOTP"); }
void NoteEventsAcceptor::acceptPrg(KclPrgData) { note("prg"); }
void NoteEventsAcceptor::acceptRSSI(KclRssiData) { note("rssi"); }
void NoteEventsAcceptor::acceptFirmwareVersion(KclFirmwareVersionData) { note("firmware-version"); }
void NoteEventsAcceptor::acceptNotified(int) { note("notified"); }
void NoteEventsAcceptor::acceptDeletedGK(int) { note("deleted-sk"); }
void NoteEventsAcceptor::acceptNonce(KclNonceData) { note("nonce"); }
void NoteEventsAcceptor::acceptCDFRegistered(KclCdfRegisteredData) { note("cdf-registered"); }
void NoteEventsAcceptor::acceptCDFRevoked(int) { note("cdf-revoked"); }
void NoteEventsAcceptor::acceptCDFAuthenticated(KclCdfAuthenticatedData) { note("cdf-authenticated"); }

}  // namespace kelo
