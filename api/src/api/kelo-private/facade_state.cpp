// kelo::PrivateKelo's access and state: the process-wide object, the communication library's state
// and info as the facade reads them, the status record and the runtime. The real facade
// (private_kelo*.cpp, kapi-facade) and its test double share these definitions.
#include <cstring>
#include <string>

#include "api/common/log.h"
#include "api/common/unload.h"
#include "api/device-manager/device_manager.h"
#include "api/kelo-private/private_kelo.h"
#include "kcl.h"

namespace kelo {
namespace {

// Texts of the library's states 0 to 6.
constexpr const char* kStateTexts[] = {
    "Normal uninitialised or finished state",
    "Initialisation is incomplete (wait for it to complete, should be a few milliseconds)",
    "Running normally",
    "Some underlying dependency is stopped and may resume.",
    ("Failed perhaps recoverable ('finish' then re-initialised). Sometimes this is because an operation before "
     "initialisation."),
    "Failed unrecoverably",
    "This is not a valid state.",
};

// Asks the library afresh on every call and caches nothing, so two queries in a row can see two
// different states.
int libraryState() {
  KELO_LOG(info) << "kclState() -- kcl call";
  return kclState();
}

// The record is zeroed first, so a field kclInfo leaves alone reads as 0 or as empty text.
KclInfo libraryInfo() {
  KELO_LOG(info) << "kclInfo() -- kcl call";
  KclInfo info;
  std::memset(&info, 0, sizeof info);
  kclInfo(&info);
  KELO_LOG(debug) << "kcl commit: " << std::string(info.commit, strnlen(info.commit, sizeof info.commit));
  return info;
}

// N is deduced from the array itself, so a field filled to its last byte without a terminator is
// read up to N and no further. A pointer would not match this parameter.
template <std::size_t N>
std::string textOf(const char (&field)[N]) {
  return std::string(field, strnlen(field, N));
}

const char* yesNo(bool value) { return value ? "true" : "false"; }

// A state outside the named range takes entry 6, the "not a valid state" text, so an unexpected
// number from the library does not index past the table.
std::string stateText(int state) {
  const bool known = state >= KCL_STATE_UNINITIALISED && state <= KCL_STATE_FAILED_UNRECOVERABLE;
  return kStateTexts[known ? state : 6];
}

}  // namespace

PrivateKelo::PrivateKelo() = default;
PrivateKelo::~PrivateKelo() = default;

PrivateKelo& PrivateKelo::pAPI() {
  // Freed only at unload: threads of a library left running at process exit still reach it, and a
  // KEA shuts the library down with terminate (an unload runs it too).
  static PrivateKelo* const facade = [] {
    // Runs once, even when several threads make the first call together: the initialiser of a
    // function-local static is guarded by the language.
    auto* made = new PrivateKelo;
    unload::atUnload([made] { delete made; });
    return made;
  }();
  // Each access clears the mark that finish sets. The early "already finished" return of finish is
  // therefore reached only when nobody has come through here since the mark was set.
  facade->finished_.store(false);
  return *facade;
}

// Atomic because finish raises the flag before it waits for the facade mutex, so that a restart
// holding that mutex can see it and give up. Init lowers it again once it holds the mutex.
bool PrivateKelo::isShuttingDown() const { return shuttingDown_.load(); }

void PrivateKelo::setShuttingDown(bool shuttingDown) { shuttingDown_.store(shuttingDown); }

// ---- state queries ----

bool PrivateKelo::isInitialised() { return libraryState() == KCL_STATE_RUNNING; }
// Each of these four queries matches exactly one state. A library still initialising, or one whose
// dependency is stopped, answers false to all four.
bool PrivateKelo::isFailed() { return libraryState() == KCL_STATE_FAILED_RECOVERABLE; }
bool PrivateKelo::isStopped() { return libraryState() == KCL_STATE_UNINITIALISED; }
bool PrivateKelo::isDead() { return libraryState() == KCL_STATE_FAILED_UNRECOVERABLE; }
bool PrivateKelo::isDiscoveryRunning() { return libraryInfo().discovering == 1; }

// The three activities are judged from one snapshot. Any non-zero value counts here, whereas
// isDiscoveryRunning accepts only 1.
bool PrivateKelo::isScanning() {
  const KclInfo info = libraryInfo();
  return info.discovering != 0 || info.detecting != 0 || info.findCount != 0;
}

// The info and the state come from two separate library calls, so a change between them can leave
// the record describing two moments. Init calls this without the log to learn the flavour, and
// refuses to go on unless `net` is true.
DetailedInfo PrivateKelo::detailedInfo(bool log) {
  const KclInfo info = libraryInfo();
  DetailedInfo out;
  out.version = textOf(info.version);
  out.commit = textOf(info.commit);
  out.platform = textOf(info.platform);
  out.hubdaemon = textOf(info.attachedTo);
  out.clientId = textOf(info.text);
  out.net = info.flavour == 1;
  out.discovering = info.discovering == 1;
  out.detecting = info.detecting == 1;
  out.finding = info.findCount != 0;
  out.scanning = info.discovering != 0 || info.detecting != 0 || info.findCount != 0;
  // `ready` speaks of the device database, not of the library: it can be true before the library
  // has started, and is false when there is no database.
  const auto database = DeviceManager::instance();
  out.ready = database && database->isConfigured();
  const int state = libraryState();
  out.state = stateText(state);
  out.running = state == KCL_STATE_RUNNING;
  // Wider than isFailed: both failed states count, and so does a number outside the known range.
  // Uninitialised, initialising, running and dependency-stopped do not.
  out.failed = !(state >= KCL_STATE_UNINITIALISED && state <= KCL_STATE_DEPENDENCY_STOPPED);
  if (log) {
    KELO_LOG(info) << "Detailed info::";
    KELO_LOG(info) << "       running: " << yesNo(out.running);
    KELO_LOG(info) << "        failed: " << yesNo(out.failed);
    KELO_LOG(info) << "         state: " << out.state;
    KELO_LOG(info) << "       version: " << out.version;
    KELO_LOG(info) << "        commit: " << out.commit;
    KELO_LOG(info) << "      platform: " << out.platform;
    KELO_LOG(info) << "     hubdaemon: " << out.hubdaemon;
    KELO_LOG(info) << "           net: " << yesNo(out.net);
    KELO_LOG(info) << "      scanning: " << yesNo(out.scanning);
    KELO_LOG(info) << "   discovering: " << yesNo(out.discovering);
    KELO_LOG(info) << "      #finding: " << static_cast<int>(out.finding);
    KELO_LOG(info) << "     detecting: " << yesNo(out.detecting);
    KELO_LOG(info) << "   clientId:\n" << out.clientId;
  }
  return out;
}

std::string PrivateKelo::clientId() { return detailedInfo(false).clientId; }

// Loaded and stored atomically, so a reader without the facade mutex gets a whole pointer. Its
// copy keeps the runtime alive even if finish replaces the stored one with null meanwhile.
std::shared_ptr<Runtime> PrivateKelo::runtime() { return std::atomic_load(&runtime_); }
void PrivateKelo::setRuntime(std::shared_ptr<Runtime> runtime) { std::atomic_store(&runtime_, std::move(runtime)); }
// Holds the runtime of the start being tried. On success init stores the kept runtime first and
// clears this one after, so for a moment both are set, but never neither.
std::shared_ptr<Runtime> PrivateKelo::startingRuntime() {
  return std::atomic_load(&starting_);
}
void PrivateKelo::setStartingRuntime(std::shared_ptr<Runtime> runtime) {
  std::atomic_store(&starting_, std::move(runtime));
}

}  // namespace kelo
