// Test double of the facade (kelo::PrivateKelo, api/kelo-private/private_kelo.h): the state
// queries, the status record and the runtime are the facade's own (facade_state.cpp, reading the
// fake communication library in the tests); each of the 30 operations answers through its hook
// (fake_facade.h). It stands in for the real facade (kapi-facade) in the tests of the lower layers
// and of the JSON service.
#include <atomic>
#include <cstring>

#include "api/common/log.h"
#include "api/device-manager/device_manager.h"
#include "api/kelo-private/private_kelo.h"
#include "api/runtime/runtime.h"
#include "fake_facade.h"
#include "recent_records.h"

namespace fake_facade {
namespace {

// Collects what the configure callback of PrivateKelo::init sets. The values that end up in
// settings_ are what initSettings() later reports; init copies that member out once the callback
// has returned, which is why it is public.
class RecordingInitAPI final : public kelo::InitAPI {
 public:
  explicit RecordingInitAPI(std::string keaName) : keaName_(std::move(keaName)) {}
  int port() const override { return settings_.port; }
  void setPort(int port) override {
    settings_.port = port;
    // Kept beside the value so that a test can tell a port set explicitly from one left alone,
    // even when both are the same number. setHost does the same with hostSet.
    settings_.portSet = true;
  }
  std::string host() const override { return settings_.host; }
  void setHost(std::string host) override {
    settings_.host = std::move(host);
    settings_.hostSet = true;
  }
  std::string keaName() const override { return keaName_; }
  FILE* logStream() const override { return stream_; }
  void setLogFile(std::string file) override { settings_.logFile = std::move(file); }
  // Only the pointer is kept, and only in this object: the stream is neither owned nor closed
  // here, and it does not appear in initSettings(), unlike the log file.
  void setLogStream(FILE* stream) override { stream_ = stream; }
  // Accepted and dropped, so a test cannot observe the algorithm through initSettings().
  void setLocalKeyAlgorithm(kelo::LocalKeyAlgorithm) override {}

  InitSettings settings_;

 private:
  std::string keaName_;
  FILE* stream_ = stderr;
};

// Everything the fake remembers between calls. The one mutex guards all members; it is not
// recursive, so no function may call another that locks it while holding it. The handler object
// has a mutex of its own for its callbacks.
struct State {
  std::mutex mutex;
  Hooks hooks;
  std::vector<std::string> calls;
  kelo::PersistenceConfig persistence;
  InitSettings init;
  std::vector<std::pair<std::string, bool>> patterns;
  // Made once and kept for the life of the process: reset() empties it but does not replace it, so
  // a pointer the code under test obtained earlier still refers to the handler the tests fire
  // events on.
  std::shared_ptr<FakeNotificationHandler> handler = std::make_shared<FakeNotificationHandler>();
};

// The function-local static is initialised once even when several threads make the first call
// together.
State& state() {
  static State* const s = new State;  // never destroyed: threads of the code under test may call in at exit
  return *s;
}

// Records the call and returns a copy of the hooks.
Hooks enter(const char* slot) {
  // Recording and copying happen under one lock, which is released on return. The caller then runs
  // its hook from the copy with no lock held, so a hook may itself use calls(), setHooks() or the
  // facade without deadlock. A setHooks() made meanwhile affects later calls only.
  std::lock_guard<std::mutex> lock(state().mutex);
  kapi_fakes::record(state().calls, std::string(slot));
  return state().hooks;
}

}  // namespace

// Puts hooks, records and settings back to their defaults. The device database is not touched
// here.
void reset() {
  std::shared_ptr<FakeNotificationHandler> handler;
  {
    std::lock_guard<std::mutex> lock(state().mutex);
    state().hooks = Hooks{};
    state().calls.clear();
    state().persistence = kelo::PersistenceConfig{};
    state().init = InitSettings{};
    state().patterns.clear();
    handler = state().handler;
  }
  // Done after the state lock is released, so the state mutex and the handler's mutex are not held
  // together.
  handler->clear();
}

// Returns a copy: changing it has no effect until it is passed to setHooks(). Reading, changing
// one slot and setting again keeps the other hooks.
Hooks hooks() {
  std::lock_guard<std::mutex> lock(state().mutex);
  return state().hooks;
}

// Replaces the whole set, so a slot left empty in the argument goes back to its default answer.
void setHooks(Hooks hooks) {
  std::lock_guard<std::mutex> lock(state().mutex);
  state().hooks = std::move(hooks);
}

std::vector<std::string> calls() {
  std::lock_guard<std::mutex> lock(state().mutex);
  return state().calls;
}

// Counts in a snapshot by exact slot name, so "revoke" does not include "revokePlain". The record
// list is trimmed: its 8192nd entry makes it drop the oldest 4096, so counts are exact only below
// that many calls of all slots together.
int count(const std::string& slot) {
  int n = 0;
  for (const auto& call : calls()) n += call == slot;
  return n;
}

kelo::PersistenceConfig persistence() {
  std::lock_guard<std::mutex> lock(state().mutex);
  return state().persistence;
}

InitSettings initSettings() {
  std::lock_guard<std::mutex> lock(state().mutex);
  return state().init;
}

std::vector<std::pair<std::string, bool>> userPatterns() {
  std::lock_guard<std::mutex> lock(state().mutex);
  return state().patterns;
}

// The handler that notificationHandler() gives out by default; a test uses it to fire events into
// the code under test.
std::shared_ptr<FakeNotificationHandler> notifications() {
  std::lock_guard<std::mutex> lock(state().mutex);
  return state().handler;
}

#define FAKE_SETTER(Setter, Type, member)                  \
  void FakeNotificationHandler::Setter(Type handler) {     \
    std::lock_guard<std::mutex> lock(mutex_);              \
    member = std::move(handler);                           \
  }
// Each of these setters replaces the previous callback under the handler's mutex; there is one
// callback per event, not a list.
FAKE_SETTER(setOnFound, OnFound, onFound_)
FAKE_SETTER(setOnDetected, OnDetected, onDetected_)
FAKE_SETTER(setOnFirmwareVersion, OnFirmwareVersion, onFirmwareVersion_)
FAKE_SETTER(setOnFoundChange, OnFoundChange, onFoundChange_)
FAKE_SETTER(setOnProximityEstimateChange, OnProximityEstimateChange, onProximityEstimateChange_)
FAKE_SETTER(setOnPresenceChange, OnPresenceChange, onPresenceChange_)
FAKE_SETTER(setOnProvision, OnProvision, onProvision_)
FAKE_SETTER(setOnApproached, OnApproached, onApproached_)
FAKE_SETTER(setOnGeneralError, OnGeneralError, onGeneralError_)
#undef FAKE_SETTER

void FakeNotificationHandler::setOnTrackingEvent(OnTrackingEvent handler) {
  // Written out instead of using the macro because it also counts: installing twice since the last
  // clear makes installations() return 2, and passing an empty callback counts too.
  std::lock_guard<std::mutex> lock(mutex_);
  onTrackingEvent_ = std::move(handler);
  ++installations_;
}

// From here to trackingEvent are the tests' side of the handler: each method passes its arguments
// to fire together with the callback stored by the matching setter.
void FakeNotificationHandler::found(int tid, std::string pid, int rssiLast, double rssiSmoothed, bool connectable,
                                    bool strong) {
  fire(onFound_, tid, std::move(pid), rssiLast, rssiSmoothed, connectable, strong);
}
void FakeNotificationHandler::detected(int tid, std::string pid, int rssiLast, double rssiSmoothed, bool connectable,
                                       bool authenticated) {
  fire(onDetected_, tid, std::move(pid), rssiLast, rssiSmoothed, connectable, authenticated);
}
void FakeNotificationHandler::firmwareVersion(int tid, std::string pid, kelo::FirmwareVersion version) {
  fire(onFirmwareVersion_, tid, std::move(pid), std::move(version));
}
void FakeNotificationHandler::foundChange(int tid, std::string pid, kelo::Found before, kelo::Found after) {
  fire(onFoundChange_, tid, std::move(pid), before, after);
}
void FakeNotificationHandler::proximityEstimateChange(int tid, std::string pid, kelo::ProximityEstimate before,
                                                      kelo::ProximityEstimate after) {
  fire(onProximityEstimateChange_, tid, std::move(pid), before, after);
}
void FakeNotificationHandler::presenceChange(int tid, std::string pid, kelo::Present before, kelo::Present after,
                                             bool authenticated, long long remaining) {
  fire(onPresenceChange_, tid, std::move(pid), before, after, authenticated, remaining);
}
void FakeNotificationHandler::provision(int tid, std::string pid, bool provisioned, bool local) {
  fire(onProvision_, tid, std::move(pid), provisioned, local);
}
void FakeNotificationHandler::approached(int tid, std::string pid) { fire(onApproached_, tid, std::move(pid)); }
void FakeNotificationHandler::generalError(kelo::GeneralError code) { fire(onGeneralError_, code); }
void FakeNotificationHandler::trackingEvent(Json::Value context, std::string text) {
  fire(onTrackingEvent_, std::move(context), std::move(text));
}

int FakeNotificationHandler::installations() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return installations_;
}

// Assigns the members directly instead of going through the setters, so clearing does not count as
// an installation.
void FakeNotificationHandler::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  onFound_ = nullptr;
  onDetected_ = nullptr;
  onFirmwareVersion_ = nullptr;
  onFoundChange_ = nullptr;
  onProximityEstimateChange_ = nullptr;
  onPresenceChange_ = nullptr;
  onProvision_ = nullptr;
  onApproached_ = nullptr;
  onGeneralError_ = nullptr;
  onTrackingEvent_ = nullptr;
  installations_ = 0;
}

}  // namespace fake_facade

namespace kelo {
namespace {

using fake_facade::enter;
using fake_facade::state;

}  // namespace

bool PrivateKelo::configurePersistence(PersistenceConfig config) {
  const auto hooks = enter("configurePersistence");
  if (hooks.configurePersistence) return hooks.configurePersistence(std::move(config));
  // Called for its effect alone, the result being unused, and before the lock is taken so that the
  // fake's mutex is not held while the device database does its work.
  DeviceManager::instance();
  std::lock_guard<std::mutex> lock(state().mutex);
  state().persistence = std::move(config);
  return true;
}

// The arguments are moved only in the branch that returns, so the default path below still has
// them intact.
bool PrivateKelo::init(std::string keaName, std::function<void(std::shared_ptr<InitAPI>)> configure) {
  const auto hooks = enter("init");
  if (hooks.init) return hooks.init(std::move(keaName), std::move(configure));
  auto settings = std::make_shared<fake_facade::RecordingInitAPI>(keaName);
  // Runs without the lock, so the callback may call back into the fake. If it throws, the settings
  // recorded earlier stay as they were.
  if (configure) configure(settings);
  std::lock_guard<std::mutex> lock(state().mutex);
  // A copy: a callback that keeps its InitAPI and changes it after init has returned does not
  // alter what initSettings() reports.
  state().init = settings->settings_;
  state().init.calls = 1;
  return true;
}

bool PrivateKelo::init(std::string keaName) {
  const auto hooks = enter("initPlain");
  if (hooks.initPlain) return hooks.initPlain(std::move(keaName));
  // Goes through the full overload, so without an initPlain hook one call records both "initPlain"
  // and "init", and an init hook sees plain calls as well.
  return init(std::move(keaName), [](std::shared_ptr<InitAPI>) {});
}

bool PrivateKelo::finish() {
  const auto hooks = enter("finish");
  // A hook replaces the default entirely: the device database is then destroyed only if the hook
  // does it.
  if (hooks.finish) return hooks.finish();
  // As a finish does: the device database is destroyed (the facade's reset makes a fresh one).
  DeviceManager::deleteInstance();
  return true;
}

bool PrivateKelo::provision(std::function<void(std::shared_ptr<ProvisionAPI>)> callback) {
  const auto hooks = enter("provision");
  // Without a hook the callback is dropped uncalled and the answer is false, unlike init and
  // finish, which succeed by default.
  return hooks.provision ? hooks.provision(std::move(callback)) : false;
}

void PrivateKelo::setUserPattern(std::string pattern, bool accepted) {
  const auto hooks = enter("setUserPattern");
  if (hooks.setUserPattern) return hooks.setUserPattern(std::move(pattern), accepted);
  std::lock_guard<std::mutex> lock(state().mutex);
  // Patterns are kept in call order, repeats included, and trimmed like the call records.
  kapi_fakes::record(state().patterns, std::make_pair(std::move(pattern), accepted));
}

// An operation slot: its hook, or no operation handle.
#define FAKE_OPERATION(Api, method, hook, params, args) \
  std::shared_ptr<Api> PrivateKelo::method params {     \
    const auto hooks = enter(#hook);                    \
    return hooks.hook ? hooks.hook args : nullptr;      \
  }
// The slot recorded is the hook's name, so the two overloads of an operation are told apart as
// "revoke" and "revokePlain". Unlike initPlain, a plain slot without a hook does not fall back to
// the full one: it returns null. The parentheses around the parameter and argument lists keep
// their commas inside one macro argument and become those of the declaration and the call.
FAKE_OPERATION(RevokeAPI, revoke, revoke, (std::string pid, Configure<RevokeAPI> configure), (pid, configure))
FAKE_OPERATION(RevokeAPI, revoke, revokePlain, (std::string pid), (pid))
FAKE_OPERATION(PseudoRandomValueAPI, pseudoRandomValue, pseudoRandomValue,
               (std::string pid, Configure<PseudoRandomValueAPI> configure), (pid, configure))
FAKE_OPERATION(PseudoRandomValueAPI, pseudoRandomValue, pseudoRandomValuePlain, (std::string pid), (pid))
FAKE_OPERATION(NotifyDeviceAPI, notifyDevice, notifyDevice, (std::string pid, Configure<NotifyDeviceAPI> configure),
               (pid, configure))
FAKE_OPERATION(NotifyDeviceAPI, notifyDevice, notifyDevicePlain, (std::string pid, DeviceNotification notification),
               (pid, notification))
FAKE_OPERATION(SignLocalAPI, signLocal, signLocal, (std::string pid, Configure<SignLocalAPI> configure),
               (pid, configure))
FAKE_OPERATION(CreateSymmetricKeyAPI, createSymmetricKey, createSymmetricKey,
               (std::string pid, bool guarded, Configure<CreateSymmetricKeyAPI> configure), (pid, guarded, configure))
FAKE_OPERATION(CreateSymmetricKeyAPI, createSymmetricKey, createSymmetricKeyPlain, (std::string pid, bool guarded),
               (pid, guarded))
FAKE_OPERATION(GetSymmetricKeyAPI, getSymmetricKey, getSymmetricKey,
               (std::string pid, Configure<GetSymmetricKeyAPI> configure), (pid, configure))
FAKE_OPERATION(GetSymmetricKeyAPI, getSymmetricKey, getSymmetricKeyPlain, (std::string pid), (pid))
FAKE_OPERATION(SetupRoamingAuthenticationAPI, setupRoamingAuthentication, setupRoamingAuthentication,
               (std::string pid, std::string key, Configure<SetupRoamingAuthenticationAPI> configure),
               (pid, key, configure))
FAKE_OPERATION(SetupRoamingAuthenticationAPI, setupRoamingAuthentication, setupRoamingAuthenticationPlain,
               (std::string pid, std::string key), (pid, key))
FAKE_OPERATION(RoamingAuthenticationAPI, roamingAuthentication, roamingAuthentication,
               (int tid, ServerSignCallback serverSign), (tid, serverSign))
FAKE_OPERATION(CreateTOTPAPI, createTOTP, createTOTP,
               (std::string pid, bool guarded, std::string key, Configure<CreateTOTPAPI> configure),
               (pid, guarded, key, configure))
FAKE_OPERATION(CreateTOTPAPI, createTOTP, createTOTPPlain, (std::string pid, bool guarded, std::string key),
               (pid, guarded, key))
FAKE_OPERATION(GetTOTPAPI, getTOTP, getTOTP, (std::string pid, Configure<GetTOTPAPI> configure), (pid, configure))
FAKE_OPERATION(GetTOTPAPI, getTOTP, getTOTPPlain, (std::string pid), (pid))
FAKE_OPERATION(RegisterCDFAPI, registerCDF, registerCDF,
               (std::string pid, bool guarded, Configure<RegisterCDFAPI> configure), (pid, guarded, configure))
FAKE_OPERATION(RegisterCDFAPI, registerCDF, registerCDFPlain, (std::string pid, bool guarded), (pid, guarded))
FAKE_OPERATION(AuthCDFAPI, authCDF, authCDF,
               (std::string pid, std::string a, std::string b, std::string c, std::string d,
                Configure<AuthCDFAPI> configure),
               (pid, a, b, c, d, configure))
FAKE_OPERATION(AuthCDFAPI, authCDF, authCDFPlain,
               (std::string pid, std::string a, std::string b, std::string c, std::string d), (pid, a, b, c, d))
FAKE_OPERATION(RevokeKeyAPI, revokeKey, revokeKey, (std::string pid, Configure<RevokeKeyAPI> configure),
               (pid, configure))
#undef FAKE_OPERATION

std::shared_ptr<NotificationHandler> PrivateKelo::notificationHandler() {
  const auto hooks = enter("notificationHandler");
  if (hooks.notificationHandler) return hooks.notificationHandler();
  // enter has already released the state lock, which notifications() takes again. Without a hook,
  // every call returns the same shared handler.
  return fake_facade::notifications();
}

}  // namespace kelo
