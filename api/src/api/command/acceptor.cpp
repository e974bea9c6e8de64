/*
 * Routes a library event to the accept operation that its type selects, and implements the
 * acceptor that records what reaches it. Command::accept hands an event to deliverEvent, which
 * makes one virtual call; in NoteEventsAcceptor that call builds a short text tag and passes it to
 * note. note logs the tag when verbose and stores it up to a limit, unhandledEvents reads the
 * store back, and the destructor prints it. Storing and reading take the same mutex, so one thread
 * may deliver events while another asks for the tally.
 */
#include "api/command/acceptor.h"

#include <cstring>
#include <iostream>
#include <sstream>
#include <utility>

#include "api/command/command.h"
#include "api/common/log.h"

namespace kelo {

// The answer of an acceptor that keeps no tally, so a caller can ask through the base type without
// knowing which kind it holds.
std::vector<std::string> Acceptor::unhandledEvents() const { return {}; }

// The result says that an operation was called, not that the acceptor did anything with it: a
// SilentAcceptor also yields true. An exception thrown by the acceptor passes through to the
// caller.
bool deliverEvent(Acceptor& a, const KclEvent& event) {
  switch (event.type) {
    case KCL_EVENT_ANY: a.acceptAny(event); return true;
    // No outcome is read from the event: its arrival counts as success, so nothing in this switch
    // calls acceptInit with false.
    case KCL_EVENT_INIT: a.acceptInit(true); return true;
    case KCL_EVENT_STOPPED: {
      KclErrorData stopped;
      // Zeroed first so that the fields not set below have a defined value when the struct is
      // copied to the acceptor.
      std::memset(&stopped, 0, sizeof stopped);
      stopped.code = KCL_ERROR_INTERNAL_FAILURE;
      stopped.handle = -1;
      a.acceptError(stopped);
      return true;
    }
    case KCL_EVENT_ERROR: a.acceptError(event.error); return true;
    case KCL_EVENT_DISCOVERY: a.acceptDiscovered(event.discovery.handle, event.discovery.rssi); return true;
    case KCL_EVENT_FIND: a.acceptFind(event.find); return true;
    case KCL_EVENT_DETECTION: a.acceptDetection(event.detection); return true;
    // leds is handed over as a pointer into the caller's event. Command::accept wipes its copy
    // once delivery ends, so an acceptor that needs the five words later must copy them.
    case KCL_EVENT_AGREEMENT: a.acceptAgreement(event.agreement.handle, event.agreement.leds); return true;
    case KCL_EVENT_PROVISION: {
      kclFindTarget provision;
      // The payload is copied from the raw bytes at offset 4; memcpy needs no particular alignment
      // there. The handle passed below comes from the typed view of the same event.
      std::memcpy(&provision, event.raw + 4, sizeof provision);
      a.acceptProvision(event.provision.handle, provision);
      std::memset(&provision, 0, sizeof provision);
      return true;
    }
    case KCL_EVENT_VALIDATION: a.acceptValidation(event.validation); return true;
    case KCL_EVENT_DISCONNECTION: a.acceptDisconnection(event.disconnection.handle); return true;
    case KCL_EVENT_ECG_START: a.acceptECGStart(event.ecgStart.handle); return true;
    case KCL_EVENT_ECG: a.acceptECG(event.ecg); return true;
    case KCL_EVENT_ECG_STOP: a.acceptECGStop(event.ecgStop.handle); return true;
    case KCL_EVENT_VK: a.acceptVk(event.vk); return true;
    case KCL_EVENT_SIG: a.acceptSig(event.sig); return true;
    case KCL_EVENT_GLOBAL_VK: a.acceptRoamingAuthVk(event.globalVk); return true;
    case KCL_EVENT_NONCE: a.acceptNonce(event.nonce); return true;
    case KCL_EVENT_GLOBAL_SIG: a.acceptRoamingAuthSig(event.globalSig); return true;
    case KCL_EVENT_CREATED_SK: a.acceptCreatedSk(event.createdSk); return true;
    case KCL_EVENT_GOT_SK: a.acceptGotSk(event.gotSk); return true;
    case KCL_EVENT_CREATED_TOTP: a.acceptCreatedTOTP(event.createdTotp); return true;
    case KCL_EVENT_GOT_TOTP: a.acceptGotTOTP(event.gotTotp); return true;
    case KCL_EVENT_DELETED_GK: a.acceptDeletedGK(event.deletedGk.handle); return true;
    case KCL_EVENT_PRG: a.acceptPrg(event.prg); return true;
    case KCL_EVENT_CDF_REGISTERED: a.acceptCDFRegistered(event.cdfRegistered); return true;
    case KCL_EVENT_CDF_UNREGISTERED: a.acceptCDFRevoked(event.disconnection.handle); return true;
    case KCL_EVENT_CDF_AUTHENTICATED: a.acceptCDFAuthenticated(event.cdfAuthenticated); return true;
    case KCL_EVENT_RSSI: a.acceptRSSI(event.rssi); return true;
    case KCL_EVENT_FIRMWARE_VERSION: a.acceptFirmwareVersion(event.firmwareVersion); return true;
    case KCL_EVENT_NOTIFIED: a.acceptNotified(event.notified.handle); return true;
    default:
      return false;
  }
}

NoteEventsAcceptor::NoteEventsAcceptor(bool verbose, std::string name) : verbose_(verbose), name_(std::move(name)) {}

// Prints the tally of a verbose acceptor, and nothing when no event was noted. The catch is needed
// because destructors are noexcept by default: an exception leaving this one would terminate the
// process.
NoteEventsAcceptor::~NoteEventsAcceptor() {
  if (!verbose_) return;
  try {
    // Inside a destructor a virtual call resolves to this class, so an override in a derived class
    // is not used for the report.
    const auto lines = unhandledEvents();
    if (lines.empty()) return;
    std::ostringstream report;
    // When tags were dropped, the last line is the "... N more" text and not an event, so it is
    // taken off before the dropped ones are added. With 1024 stored and 3 dropped there are 1025
    // lines, and 1025 - 1 + 3 gives 1027.
    report << "Unhandled Events[" << name_ << "]: " << (lines.size() - (dropped_ > 0 ? 1 : 0) + dropped_) << "\n";
    for (const auto& line : lines) report << "    " << line << "\n";
    std::cout << report.str() << std::flush;
  } catch (...) {
    // a diagnostic report never ends the program
  }
}

// Logging comes before the lock, so the mutex is not held while the logger runs, and before the
// move below empties the tag.
void NoteEventsAcceptor::note(std::string tag) {
  if (verbose_) KELO_LOG(info) << "UNHANDLED EVENT[" << name_ << "]: " << tag;
  std::lock_guard<std::mutex> lock(mutex_);
  // The tally keeps the earliest tags, not the latest: once 1024 are stored, the next one only
  // raises dropped_ to 1. The limit bounds memory but not the log, where a verbose acceptor still
  // writes the dropped tags.
  if (unhandled_.size() < kTallyLimit)
    unhandled_.push_back(std::move(tag));
  else
    ++dropped_;
}

// Returns a copy made under the lock, so the caller can walk it while further events are noted. It
// holds at most kTallyLimit + 1 entries, the extra one being the summary line.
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
  // The conditional binds looser than &&, so a null pointer gives '-' for all five places instead
  // of being read. Words 1, 0, 0, 5, 0 give "+--+-".
  for (int i = 0; i < 5; ++i) pattern += leds && leds[i] ? '+' : '-';
  note("agreement:: handle: " + std::to_string(handle) + ", leds: led[0]: " + pattern);
}

void NoteEventsAcceptor::acceptDisconnection(int handle) { note("disconnection:: handle: " + std::to_string(handle)); }
// The payload parameter is left unnamed and only the handle enters the tag, so provision data
// reaches neither the tally nor the log.
void NoteEventsAcceptor::acceptProvision(int handle, kclFindTarget) { note("provision:: handle: " + std::to_string(handle)); }
void NoteEventsAcceptor::acceptAny(KclEvent) { note("any"); }
// Uses describeError, which does not throw, so a code outside the table is still noted: 42 becomes
// "ERROR:: unknown error code 42".
void NoteEventsAcceptor::acceptError(KclErrorData error) { note("ERROR:: " + Command::describeError(error.code)); }
void NoteEventsAcceptor::acceptFind(KclFindData) { note("find"); }
void NoteEventsAcceptor::acceptDetection(KclDetectionData) { note("detection"); }
void NoteEventsAcceptor::acceptValidation(KclValidationData) { note("validation"); }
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
