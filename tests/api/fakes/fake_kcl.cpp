/*
 * Stands in for the kcl C library: its C functions record each call in one shared Fake and answer
 * with results the test has scripted, without doing any device work. Events take a separate path:
 * `deliver` or `kclInit` queues them, and a single callbacks thread hands each to the behaviours
 * that match. Command functions queue no event of their own, so a test must deliver the device's
 * reply itself, often from an `onCall` reaction. One mutex guards the shared state and is released
 * around callbacks and reactions, so these may call the library again.
 */
#include "fake_kcl.h"
#include "kcl_platform.h"

#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "recent_records.h"

namespace fake_kcl {
namespace {

// A registered callback with its filter: type KCL_EVENT_ANY and handle -1 each match everything.
// Removal compares all four fields.
struct Behaviour {
  KclCallback callback;
  void* userData;
  int type;
  int handle;
};

// The script of one function, found by its name. Queued results are used up first, one per call;
// after that `result` answers every call.
struct Script {
  int result = KCL_TRUE;
  std::deque<std::pair<int, int>> queued;  // (result, error code)
  std::function<void(const Call&)> reaction;
};

KclInfo defaultInfo() {
  KclInfo info;
  std::memset(&info, 0, sizeof info);
  // Copying at most size - 1 characters leaves the last byte at the zero from the memset, so the
  // string is always terminated.
  std::strncpy(info.version, "fake", sizeof info.version - 1);
  std::strncpy(info.platform, "Linux", sizeof info.platform - 1);
  info.flavour = 1;
  return info;
}

// The fake's state and its callbacks thread, made on first use and kept for the whole process
// (never destroyed: detached threads of the code under test may still call in at exit).
class Fake {
 public:
  Fake() : thread_([this] { run(); }) {}

  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Call> calls_;
  std::map<std::string, Script> scripts_;
  // Codes wait here in order, and each `kclGetErrorCode` call takes one off the front.
  std::deque<int> pendingCodes_;
  int state_ = KCL_STATE_UNINITIALISED;
  KclInfo info_ = defaultInfo();
  InitMode initMode_ = InitMode::succeed;
  int initErrorCode_ = KCL_ERROR_ENVIRONMENT_LOST;
  std::vector<int> connected_;
  std::vector<Behaviour> behaviours_;
  std::deque<KclEvent> pending_;
  bool delivering_ = false;
  std::uint64_t queuedCount_ = 0;
  std::uint64_t deliveredCount_ = 0;
  // Separate from `mutex_`, so code holding the library's lock can still make calls that are
  // recorded; recursive, so the same thread may lock it again.
  std::recursive_mutex apiMutex_;  // what kclLock takes

  // Picks the result and stores the call under the lock, then runs the reaction unlocked on the
  // caller's thread before returning. A reaction that changes the script affects later calls only,
  // as this call's result is already chosen.
  int record(Call call) {
    std::function<void(const Call&)> reaction;
    int result = KCL_TRUE;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // The lookup creates a default entry for an unscripted function, which answers KCL_TRUE and
      // has no reaction.
      Script& script = scripts_[call.function];
      result = script.result;
      if (!script.queued.empty()) {
        const auto [queuedResult, code] = script.queued.front();
        script.queued.pop_front();
        result = queuedResult;
        // After `queueResult("kclSign", KCL_FALSE, KCL_ERROR_ENVIRONMENT_LOST)`, the next
        // `kclSign` fails and puts that code in line for `kclGetErrorCode`. A failure set with
        // `setResult` brings no code; the test adds one with `pushErrorCode`.
        if (result == KCL_FALSE && code != KCL_ERROR_NULL) pendingCodes_.push_back(code);
      }
      reaction = script.reaction;
      kapi_fakes::record(calls_, call);
    }
    cv_.notify_all();
    if (reaction) reaction(call);
    return result;
  }

  void queue(const KclEvent& event) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      pending_.push_back(event);
      ++queuedCount_;
    }
    // All are woken because call waiters, flushes and the callbacks thread share this one
    // condition variable, each with its own predicate.
    cv_.notify_all();
  }

  // Waits until no callback is running, unless called from the callbacks thread itself.
  void waitForCallbackInFlight(std::unique_lock<std::mutex>& lock) {
    // `delivering_` is cleared only after the callbacks return, so a callback that waited for it
    // here would block its own thread forever.
    if (std::this_thread::get_id() == thread_.get_id()) return;
    cv_.wait(lock, [this] { return !delivering_; });
  }

 private:
  void run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      cv_.wait(lock, [this] { return !pending_.empty(); });
      KclEvent event = pending_.front();
      pending_.pop_front();
      // Targets are copied before any callback runs, so callbacks may add or remove behaviours;
      // such changes count from the next event on.
      std::vector<Behaviour> targets;
      for (const auto& b : behaviours_) {
        // The handle sits in a different member depending on the event type. An event that carries
        // none counts as -1 and so reaches only behaviours registered for handle -1; an error
        // event for handle 3 reaches those for 3 and for -1.
        const int handle = event.type >= KCL_EVENT_DISCOVERY ? event.validation.handle
                           : event.type == KCL_EVENT_ERROR   ? event.error.handle
                                                             : -1;
        if ((b.type == KCL_EVENT_ANY || b.type == event.type) && (b.handle == -1 || b.handle == handle))
          targets.push_back(b);
      }
      // Set before the lock is released, so a thread that removes a behaviour meanwhile sees the
      // delivery and waits for the whole round of targets.
      delivering_ = true;
      lock.unlock();
      for (const auto& b : targets) {
        // Each callback gets its own copy, so what one writes into the event does not reach the
        // next.
        KclEvent copy = event;
        b.callback(&copy, b.userData);
      }
      lock.lock();
      delivering_ = false;
      ++deliveredCount_;
      cv_.notify_all();
    }
  }

  // Declared last because members are constructed in order of declaration: the mutex, condition
  // variable and queues must exist before `run()` starts using them.
  std::thread thread_;
};

Fake& fake() {
  static Fake* const instance = new Fake;
  return *instance;
}

// Copies the bytes, since the caller's buffer may be gone when the test looks at the call. Null
// gives an empty vector; otherwise `size` bytes must be readable.
std::vector<std::uint8_t> bytesOf(const void* data, std::size_t size) {
  if (!data) return {};
  const auto* p = static_cast<const std::uint8_t*>(data);
  return std::vector<std::uint8_t>(p, p + size);
}

int command(const char* function, int handle) { return fake().record(Call{function, {handle}, {}, {}, nullptr}); }

int commandWithBytes(const char* function, std::vector<std::int64_t> ints,
                     std::vector<std::vector<std::uint8_t>> bytes) {
  return fake().record(Call{function, std::move(ints), std::move(bytes), {}, nullptr});
}

// Depends on the numeric order of the KCL_STATE constants: both ends of the range count as
// started, so a recoverable failure does too.
bool started(int state) { return state >= KCL_STATE_RUNNING && state <= KCL_STATE_FAILED_RECOVERABLE; }

}  // namespace

void reset() {
  Fake& f = fake();
  std::unique_lock<std::mutex> lock(f.mutex_);
  // Behaviours and pending events go first, so no further callback can start while the wait below
  // has the lock released.
  f.behaviours_.clear();
  f.pending_.clear();
  f.deliveredCount_ = f.queuedCount_;
  f.waitForCallbackInFlight(lock);
  // Cleared only after the wait, because the callback in flight may still record calls or use
  // scripts, which would otherwise leak into the next test.
  f.calls_.clear();
  f.scripts_.clear();
  f.pendingCodes_.clear();
  f.state_ = KCL_STATE_UNINITIALISED;
  f.info_ = defaultInfo();
  f.initMode_ = InitMode::succeed;
  f.initErrorCode_ = KCL_ERROR_ENVIRONMENT_LOST;
  f.connected_.clear();
}

// Recorded calls, behaviours, state and queued events stay as they are, so a test can change its
// script halfway.
void resetScripts() {
  std::lock_guard<std::mutex> lock(fake().mutex_);
  fake().scripts_.clear();
  fake().pendingCodes_.clear();
}

std::vector<Call> calls() {
  std::lock_guard<std::mutex> lock(fake().mutex_);
  return fake().calls_;
}

std::vector<Call> calls(const std::string& function) {
  std::vector<Call> out;
  for (auto& call : calls())
    if (call.function == function) out.push_back(std::move(call));
  return out;
}

int count(const std::string& function) { return static_cast<int>(calls(function).size()); }

// Counts calls recorded since the last `reset()`, not since this wait began: with two already
// made, `n` = 3 waits for one more.
bool waitForCalls(const std::string& function, int n, std::chrono::milliseconds timeout) {
  Fake& f = fake();
  std::unique_lock<std::mutex> lock(f.mutex_);
  return f.cv_.wait_for(lock, timeout, [&] {
    int seen = 0;
    for (const auto& call : f.calls_) seen += call.function == function;
    return seen >= n;
  });
}

void setResult(const std::string& function, int result) {
  std::lock_guard<std::mutex> lock(fake().mutex_);
  fake().scripts_[function].result = result;
}

void queueResult(const std::string& function, int result, int errorCode) {
  std::lock_guard<std::mutex> lock(fake().mutex_);
  fake().scripts_[function].queued.emplace_back(result, errorCode);
}

void onCall(const std::string& function, std::function<void(const Call&)> reaction) {
  std::lock_guard<std::mutex> lock(fake().mutex_);
  fake().scripts_[function].reaction = std::move(reaction);
}

void pushErrorCode(int code) {
  std::lock_guard<std::mutex> lock(fake().mutex_);
  fake().pendingCodes_.push_back(code);
}

void setState(int state) {
  std::lock_guard<std::mutex> lock(fake().mutex_);
  fake().state_ = state;
}

void setInfo(const KclInfo& info) {
  std::lock_guard<std::mutex> lock(fake().mutex_);
  fake().info_ = info;
}

KclInfo info() {
  std::lock_guard<std::mutex> lock(fake().mutex_);
  return fake().info_;
}

// Changes only this field of the info. `defaultInfo` starts it at 1, so the fake is networked
// unless a test says otherwise.
void setNetworked(bool networked) {
  std::lock_guard<std::mutex> lock(fake().mutex_);
  fake().info_.flavour = networked ? 1 : 0;
}

// Read by the next `kclInit`, so set it beforehand; the code matters only in the fail mode.
void setInitMode(InitMode mode, int errorCode) {
  std::lock_guard<std::mutex> lock(fake().mutex_);
  fake().initMode_ = mode;
  fake().initErrorCode_ = errorCode;
}

void setConnected(std::vector<int> handles) {
  std::lock_guard<std::mutex> lock(fake().mutex_);
  fake().connected_ = std::move(handles);
}

void deliver(const KclEvent& event) { fake().queue(event); }

// Not for use inside a callback: `delivering_` is true there throughout, so the wait could only
// run into its timeout and answer false.
bool flush(std::chrono::milliseconds timeout) {
  Fake& f = fake();
  std::unique_lock<std::mutex> lock(f.mutex_);
  const auto target = f.queuedCount_;
  return f.cv_.wait_for(lock, timeout, [&] { return f.deliveredCount_ >= target && !f.delivering_; });
}

int behaviourCount() {
  std::lock_guard<std::mutex> lock(fake().mutex_);
  return static_cast<int>(fake().behaviours_.size());
}

// Zeroes the whole event first, then stores the handle in the member that `run()` reads for this
// type. For the remaining types the handle is dropped.
KclEvent event(int type, int handle) {
  KclEvent e;
  std::memset(&e, 0, sizeof e);
  e.type = type;
  if (type == KCL_EVENT_ERROR)
    e.error.handle = handle;
  else if (type >= KCL_EVENT_DISCOVERY)
    e.validation.handle = handle;
  return e;
}

KclEvent errorEvent(int code, int handle) {
  KclEvent e = event(KCL_EVENT_ERROR, handle);
  e.error.code = code;
  return e;
}

}  // namespace fake_kcl

// ---- the library's functions ----

using fake_kcl::bytesOf;
using fake_kcl::Call;
using fake_kcl::command;
using fake_kcl::commandWithBytes;
using fake_kcl::fake;

extern "C" {

int kclInit(KclCallback callback, void* userData, const char* defaultName, int modeFlags, FILE* /*log*/) {
  auto& f = fake();
  const int result = f.record(Call{"kclInit", {modeFlags}, {}, defaultName ? defaultName : "", userData});
  // A scripted failure stops here: no callback is registered, the state is unchanged and no event
  // follows.
  if (result == KCL_FALSE) return result;
  fake_kcl::InitMode mode;
  int code;
  {
    std::lock_guard<std::mutex> lock(f.mutex_);
    // Registered before the event is queued below, so the client's own callback receives the
    // outcome of its init.
    f.behaviours_.push_back({callback, userData, KCL_EVENT_ANY, -1});
    mode = f.initMode_;
    code = f.initErrorCode_;
    f.state_ = mode == fake_kcl::InitMode::succeed ? KCL_STATE_RUNNING
               : mode == fake_kcl::InitMode::fail  ? KCL_STATE_FAILED_RECOVERABLE
                                                   : KCL_STATE_INITIALISING;
  }
  if (mode == fake_kcl::InitMode::succeed) f.queue(fake_kcl::event(KCL_EVENT_INIT));
  // In the fail mode the call itself still returns success and the error arrives later as an
  // event. In the remaining mode nothing is queued and the state stays initialising until the test
  // moves it on.
  if (mode == fake_kcl::InitMode::fail) f.queue(fake_kcl::errorEvent(code, -1));
  return result;
}

int kclFinish(void) {
  auto& f = fake();
  const int result = f.record(Call{"kclFinish", {}, {}, {}, nullptr});
  // A scripted failure leaves behaviours, pending events and state untouched, as if the finish had
  // not been called.
  if (result == KCL_FALSE) return result;
  std::unique_lock<std::mutex> lock(f.mutex_);
  f.behaviours_.clear();
  f.pending_.clear();
  f.deliveredCount_ = f.queuedCount_;
  f.waitForCallbackInFlight(lock);  // like the library: the callback in flight completes first
  f.state_ = KCL_STATE_UNINITIALISED;
  return result;
}

// The platform layer's wait for the library's threads: the fake has none.
int platformTimerWaitThreads(int timeoutMs) {
  fake().record(Call{"platformTimerWaitThreads", {timeoutMs}, {}, {}, nullptr});
  return 0;
}

int platformTimerThreadCount(void) { return 0; }

int platformThreadsRefusedHere(void) { return 0; }

void kclUnload(void) {}

// Not recorded and not scriptable: it answers the state that `kclInit`, `kclFinish` or `setState`
// left.
int kclState(void) {
  std::lock_guard<std::mutex> lock(fake().mutex_);
  return fake().state_;
}

KclInfo* kclInfo(KclInfo* dst) {
  if (!dst) return dst;
  std::lock_guard<std::mutex> lock(fake().mutex_);
  *dst = fake().info_;
  return dst;
}

int kclGetErrorCode(void) {
  auto& f = fake();
  std::lock_guard<std::mutex> lock(f.mutex_);
  // Stored directly because `record()` would lock the mutex held here. As a result, scripts and
  // reactions set for this function have no effect, and waiters are not woken.
  kapi_fakes::record(f.calls_, Call{"kclGetErrorCode", {}, {}, {}, nullptr});
  if (!f.pendingCodes_.empty()) {
    const int code = f.pendingCodes_.front();
    f.pendingCodes_.pop_front();
    return code;
  }
  // With no code in line the answer follows the state: KCL_ERROR_NOT_INITED before `kclInit`,
  // KCL_ERROR_NULL once running or after a recoverable failure.
  return fake_kcl::started(f.state_) ? KCL_ERROR_NULL : KCL_ERROR_NOT_INITED;
}

int kclVerbose(const char* tag, int level) {
  return fake().record(Call{"kclVerbose", {level}, {}, tag ? tag : "", nullptr});
}

int kclSetIpAndPort(const char* host, int port) {
  return fake().record(Call{"kclSetIpAndPort", {port}, {}, host ? host : "", nullptr});
}

int kclAddBehavior(KclCallback callback, void* userData, int type, int handle) {
  auto& f = fake();
  const int result = f.record(Call{"kclAddBehavior", {type, handle}, {}, {}, userData});
  // Duplicates are not merged: a behaviour added twice is called twice per event and needs two
  // removals.
  if (result == KCL_TRUE) {
    std::lock_guard<std::mutex> lock(f.mutex_);
    f.behaviours_.push_back({callback, userData, type, handle});
  }
  return result;
}

int kclRemoveBehavior(KclCallback callback, void* userData, int type, int handle) {
  auto& f = fake();
  const int result = f.record(Call{"kclRemoveBehavior", {type, handle}, {}, {}, userData});
  std::unique_lock<std::mutex> lock(f.mutex_);
  bool removed = false;
  for (auto it = f.behaviours_.begin(); it != f.behaviours_.end(); ++it) {
    if (it->callback == callback && it->userData == userData && it->type == type && it->handle == handle) {
      f.behaviours_.erase(it);
      removed = true;
      break;
    }
  }
  // On return no callback is running, so the caller may free its `userData`, provided no other
  // registration uses it. A call from within a callback does not wait.
  f.waitForCallbackInFlight(lock);
  // Without an exact match the answer is KCL_FALSE whatever the script says; with one, the entry
  // is gone even if the scripted result is a failure.
  return removed ? result : KCL_FALSE;
}

void kclLock(void) {
  fake().apiMutex_.lock();
}

void kclUnlock(void) {
  fake().apiMutex_.unlock();
}

int kclStartDiscovery(void) { return fake().record(Call{"kclStartDiscovery", {}, {}, {}, nullptr}); }

int kclStartFinding(const kclFindTarget* targets, unsigned count, int detect) {
  // The targets are kept as one block of raw bytes, `count` structures long, which a test has to
  // copy back into kclFindTarget to read.
  return commandWithBytes("kclStartFinding", {count, detect}, {bytesOf(targets, sizeof(kclFindTarget) * count)});
}

int kclStopScan(void) { return fake().record(Call{"kclStopScan", {}, {}, {}, nullptr}); }

int kclGetConnected(int* handles, unsigned* count) {
  if (!handles || !count) return KCL_FALSE;
  // `count` is the capacity on entry and the number stored on return. With 4, 7 and 9 connected, a
  // capacity of 2 gives 4, 7 and count 2; a capacity of 4 gives 4, 7, 9, -1 and count 3. Null
  // arguments fail unrecorded, and a scripted failure leaves both outputs untouched.
  const unsigned capacity = *count;
  const int result = commandWithBytes("kclGetConnected", {capacity}, {});
  if (result != KCL_TRUE) return result;
  std::lock_guard<std::mutex> lock(fake().mutex_);
  for (unsigned i = 0; i < capacity; ++i) handles[i] = -1;
  unsigned stored = 0;
  for (const int h : fake().connected_)
    if (stored < capacity) handles[stored++] = h;
  *count = stored;
  return result;
}

int kclValidate(int handle, const kclFindTarget* target) {
  return commandWithBytes("kclValidate", {handle}, {bytesOf(target, sizeof(kclFindTarget))});
}

// This and the commands below only record their arguments and return the scripted result. Integers
// are kept in parameter order with the handle first, and each buffer becomes one byte vector, also
// in order.
int kclDisconnect(int handle) { return command("kclDisconnect", handle); }
int kclAgree(int handle) { return command("kclAgree", handle); }
int kclProvision(int handle) { return command("kclProvision", handle); }
int kclRevokeSelf(int handle, const void* id16) { return commandWithBytes("kclRevokeSelf", {handle}, {bytesOf(id16, 16)}); }
int kclGetFirmwareVersion(int handle) { return command("kclGetFirmwareVersion", handle); }
int kclNotify(int handle, int value) { return commandWithBytes("kclNotify", {handle, value}, {}); }
int kclPrg(int handle) { return command("kclPrg", handle); }
int kclCreateSigKeyPair(int handle, int curve) { return commandWithBytes("kclCreateSigKeyPair", {handle, curve}, {}); }

int kclSign(int handle, const void* keyId16, const void* hash32) {
  return commandWithBytes("kclSign", {handle}, {bytesOf(keyId16, 16), bytesOf(hash32, 32)});
}

int kclCreateGlobalSigKeyPair(int handle, const void* a64, const void* b64) {
  return commandWithBytes("kclCreateGlobalSigKeyPair", {handle}, {bytesOf(a64, 64), bytesOf(b64, 64)});
}

int kclGetNonce(int handle) { return command("kclGetNonce", handle); }

int kclGlobalSign(int handle, const void* a64, const void* b64, const void* c32) {
  return commandWithBytes("kclGlobalSign", {handle}, {bytesOf(a64, 64), bytesOf(b64, 64), bytesOf(c32, 32)});
}

int kclCreateSk(int handle, int guarded) { return commandWithBytes("kclCreateSk", {handle, guarded}, {}); }
int kclGetSk(int handle, const void* id16) { return commandWithBytes("kclGetSk", {handle}, {bytesOf(id16, 16)}); }

int kclCreateTotp(int handle, int guarded, const void* key64, int keyLength) {
  // All 64 bytes are read and recorded whatever `keyLength` says, so the buffer must be that long
  // even for a shorter key.
  return commandWithBytes("kclCreateTotp", {handle, guarded, keyLength}, {bytesOf(key64, 64)});
}

int kclGetTotp(int handle, const void* id16) { return commandWithBytes("kclGetTotp", {handle}, {bytesOf(id16, 16)}); }
int kclDeleteGk(int handle, const void* id16) { return commandWithBytes("kclDeleteGk", {handle}, {bytesOf(id16, 16)}); }
int kclCdfRegister(int handle) { return command("kclCdfRegister", handle); }

int kclCdfUnregister(int handle, const void* ids32) {
  // The 32 bytes are recorded as one vector and not split.
  return commandWithBytes("kclCdfUnregister", {handle}, {bytesOf(ids32, 32)});
}

int kclCdfAuthenticate(int handle, const void* ids32, const void* a32, const void* b32, const void* c32,
                       const void* d32) {
  return commandWithBytes("kclCdfAuthenticate", {handle},
                          {bytesOf(ids32, 32), bytesOf(a32, 32), bytesOf(b32, 32), bytesOf(c32, 32), bytesOf(d32, 32)});
}

}  // extern "C"
