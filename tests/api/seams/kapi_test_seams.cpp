// Test seams of the real library's test build (kapi-real-test, never the shipped kapi): C functions
// named "kapiTest...", exported beside the five, that a test KEA finds with dlsym.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "api/common/clock.h"
#include "api/common/log.h"
#include "api/device-manager/device_manager.h"
#include "api/kelo-private/private_kelo.h"
#include "api/runtime/library_threads.h"
#include "api/runtime/runtime.h"
#include "api/work/revoke_work.h"
#include "kapi-service/dispatcher/dispatcher.h"
#include "kapi-service/json/queues.h"
#include "kapi-service/json/stop.h"
#include "kcl_internal.h"

#define KAPI_TEST_SEAM extern "C" __attribute__((visibility("default")))

namespace {

// A thread held at a window of the shut-down until the test lets it go.
struct Hold {
  std::mutex mutex;
  std::condition_variable changed;
  bool armed = false;
  bool held = false;
  bool released = false;
  bool ended = false;
  std::thread::id armer;

  void arm() {
    std::lock_guard<std::mutex> lock(mutex);
    armed = true;
    held = released = ended = false;
    armer = std::this_thread::get_id();
  }
  // The held thread: waits until released.
  void holdHere() {
    std::unique_lock<std::mutex> lock(mutex);
    held = true;
    changed.notify_all();
    changed.wait(lock, [this] { return released; });
  }
  bool waitHeld(int timeoutMs) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return held; });
  }
  void release() {
    std::lock_guard<std::mutex> lock(mutex);
    released = true;
    changed.notify_all();
  }
  void end() {
    std::lock_guard<std::mutex> lock(mutex);
    ended = true;
    changed.notify_all();
  }
  bool waitEnded(int timeoutMs) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return ended; });
  }
};

// Never freed: the held threads may outlive what an unload gives back.
Hold& databaseUse() {
  static Hold* const hold = new Hold;
  return *hold;
}

Hold& lateThread() {
  static Hold* const hold = new Hold;
  return *hold;
}

Hold& revocationRequest() {
  static Hold* const hold = new Hold;
  return *hold;
}

Hold& restartAttach() {
  static Hold* const hold = new Hold;
  return *hold;
}

Hold& configureAttach() {
  static Hold* const hold = new Hold;
  return *hold;
}

Hold& forget() {
  static Hold* const hold = new Hold;
  return *hold;
}

Hold& load() {
  static Hold* const hold = new Hold;
  return *hold;
}

Hold& found() {
  static Hold* const hold = new Hold;
  return *hold;
}

Hold& takeUp() {
  static Hold* const hold = new Hold;
  return *hold;
}

// Arms `hold` at a seam: the next thread (other than the caller) that passes it is held there.
void holdNext(Hold& hold, void (*setHook)(std::function<void()>)) {
  hold.arm();
  setHook([&hold] {
    {
      std::lock_guard<std::mutex> lock(hold.mutex);
      if (!hold.armed || std::this_thread::get_id() == hold.armer) return;
      hold.armed = false;
    }
    hold.holdHere();
  });
}

void releaseHeld(Hold& hold, void (*setHook)(std::function<void()>)) {
  setHook(nullptr);
  hold.release();
}

}  // namespace

// The communication library's command and init timers in milliseconds (0: the 15000 ms of each).
// With no bridge listening, every start attempt of init lasts as long as the init timer.
KAPI_TEST_SEAM void kapiTestSetTimeouts(int commandMs, int initMs) {
  kclTestSetTimeouts(commandMs, initMs);
}

// How long configure's starts may take from the first, in milliseconds (0: the 75000 ms of the
// shipped library).
KAPI_TEST_SEAM void kapiTestSetStartBound(int ms) {
  kelo::PrivateKelo::setStartBound(std::chrono::milliseconds(ms));
}

// The next thread (other than the caller) that the device database is handed out to is held, the
// database in hand and not used yet, until kapiTestReleaseDatabaseUse: a dispatcher that passed
// its stop check and has still to use the database.
KAPI_TEST_SEAM void kapiTestHoldNextDatabaseUse(void) {
  holdNext(databaseUse(), &kelo::DeviceManager::setHandOutHook);
}

// 1 once a thread is held there (waiting at most timeoutMs), else 0.
KAPI_TEST_SEAM int kapiTestDatabaseUseHeld(int timeoutMs) {
  return databaseUse().waitHeld(timeoutMs) ? 1 : 0;
}

KAPI_TEST_SEAM void kapiTestReleaseDatabaseUse(void) {
  releaseHeld(databaseUse(), &kelo::DeviceManager::setHandOutHook);
}

// The next restart attempt whose library reported itself initialised is held there, before the
// restart looks whether it stayed attached, until kapiTestReleaseRestartAttach.
KAPI_TEST_SEAM void kapiTestHoldNextRestartAttach(void) {
  holdNext(restartAttach(), &kelo::Runtime::setAttachedHook);
}

KAPI_TEST_SEAM int kapiTestRestartAttachHeld(int timeoutMs) {
  return restartAttach().waitHeld(timeoutMs) ? 1 : 0;
}

KAPI_TEST_SEAM void kapiTestReleaseRestartAttach(void) {
  releaseHeld(restartAttach(), &kelo::Runtime::setAttachedHook);
}

// The next configure whose library reported itself initialised is held there, before configure
// reads the library's state, until kapiTestReleaseConfigureAttach.
KAPI_TEST_SEAM void kapiTestHoldNextConfigureAttach(void) {
  holdNext(configureAttach(), &kelo::PrivateKelo::setAttachedHook);
}

KAPI_TEST_SEAM int kapiTestConfigureAttachHeld(int timeoutMs) {
  return configureAttach().waitHeld(timeoutMs) ? 1 : 0;
}

KAPI_TEST_SEAM void kapiTestReleaseConfigureAttach(void) {
  releaseHeld(configureAttach(), &kelo::PrivateKelo::setAttachedHook);
}

// The communication library's state (kclState): a test held at a seam reads it there.
KAPI_TEST_SEAM int kapiTestLibraryState(void) { return kclState(); }

// The next revocation a band's thread is about to send is held until
// kapiTestReleaseRevocationRequest: the band has been validated for it and hears nothing yet.
KAPI_TEST_SEAM void kapiTestHoldNextRevocationRequest(void) {
  holdNext(revocationRequest(), &kelo::RevokeWork::setRequestHook);
}

KAPI_TEST_SEAM int kapiTestRevocationRequestHeld(int timeoutMs) {
  return revocationRequest().waitHeld(timeoutMs) ? 1 : 0;
}

KAPI_TEST_SEAM void kapiTestReleaseRevocationRequest(void) {
  releaseHeld(revocationRequest(), &kelo::RevokeWork::setRequestHook);
}

// The next forget of a provision a band answered the revocation of is held, the device database in
// hand and not yet locked, until kapiTestReleaseForget.
KAPI_TEST_SEAM void kapiTestHoldNextForget(void) {
  holdNext(forget(), &kelo::DeviceManager::setForgetHook);
}

KAPI_TEST_SEAM int kapiTestForgetHeld(int timeoutMs) {
  return forget().waitHeld(timeoutMs) ? 1 : 0;
}

KAPI_TEST_SEAM void kapiTestReleaseForget(void) {
  releaseHeld(forget(), &kelo::DeviceManager::setForgetHook);
}

// The next find of a band that the device database handles is held there, on its event thread,
// until kapiTestReleaseFind: the band heard through the find, the same advertisement's detection
// not yet taken up.
KAPI_TEST_SEAM void kapiTestHoldNextFind(void) {
  holdNext(found(), &kelo::DeviceManager::setFoundHook);
}

KAPI_TEST_SEAM int kapiTestFindHeld(int timeoutMs) {
  return found().waitHeld(timeoutMs) ? 1 : 0;
}

KAPI_TEST_SEAM void kapiTestReleaseFind(void) {
  releaseHeld(found(), &kelo::DeviceManager::setFoundHook);
}

// The next load of the provisions document (configure's) is held once it has read the document and
// made its bands, before they replace the database's, until kapiTestReleaseLoad.
KAPI_TEST_SEAM void kapiTestHoldNextLoad(void) {
  holdNext(load(), &kelo::DeviceManager::setLoadHook);
}

KAPI_TEST_SEAM int kapiTestLoadHeld(int timeoutMs) {
  return load().waitHeld(timeoutMs) ? 1 : 0;
}

KAPI_TEST_SEAM void kapiTestReleaseLoad(void) {
  releaseHeld(load(), &kelo::DeviceManager::setLoadHook);
}

// The next request a dispatcher takes off the request queue is held there, before it is handled,
// until kapiTestReleaseRequest: a request taken up late, the other dispatchers going on meanwhile.
KAPI_TEST_SEAM void kapiTestHoldNextRequest(void) {
  holdNext(takeUp(), &kelo::Dispatcher::setTakeUpHook);
}

KAPI_TEST_SEAM int kapiTestRequestHeld(int timeoutMs) {
  return takeUp().waitHeld(timeoutMs) ? 1 : 0;
}

KAPI_TEST_SEAM void kapiTestReleaseRequest(void) {
  releaseHeld(takeUp(), &kelo::Dispatcher::setTakeUpHook);
}

// Steps the library's wall clock (the time of day it reads, the communication library's included) by
// `ms`, forward or back, as NTP or a user setting the time would; the steady clocks run on untouched.
// Steps add up; the test undoes them.
KAPI_TEST_SEAM void kapiTestStepWallClock(long long ms) {
  kelo::clock::stepWall(ms);
  kclTestStepClock(ms);
}

// Starts a thread of the library that waits until kapiTestReleaseLateThread, then does what a
// library thread still running after terminate does: posts a report that no queue handler passes
// on any more, asks for the device database and logs. 1 when it started.
KAPI_TEST_SEAM int kapiTestStartLateThread(void) {
  lateThread().arm();
  return kelo::startLibraryThread("test: late thread", [] {
    Hold& hold = lateThread();
    hold.holdHere();
    auto* report = new kelo::Message;
    report->request = true;
    report->json["path"] = "test/report/late";
    kelo::responseQueue().enqueue(report);
    const bool database = static_cast<bool>(kelo::DeviceManager::instance());
    KELO_LOG(info) << "late thread: released, device database " << (database ? "present" : "absent");
    hold.end();
  }) ? 1 : 0;
}

// Lets the late thread go; 1 once it has done its work (waiting at most timeoutMs) and the library
// counts no thread of its own running (its end recorded), else 0.
KAPI_TEST_SEAM int kapiTestReleaseLateThread(int timeoutMs) {
  Hold& hold = lateThread();
  hold.release();
  if (!hold.waitEnded(timeoutMs)) return 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (kelo::libraryThreadsRunning() != 0) {
    if (std::chrono::steady_clock::now() > until) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return 1;
}

// What the unload hook runs when a KEA unloads the library (dlclose), for a KEA that loaded it with
// RTLD_NODELETE: the library's code stays mapped, so that a thread left running can be watched.
// Nothing of the library may be called after an unload that gave everything back.
KAPI_TEST_SEAM void kapiTestUnload(void) {
  kelo::jsonKapiUnload();
}
