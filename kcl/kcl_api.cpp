// The public entry points and the library-wide state: the state machine with its init timer,
// kclInit and kclFinish, the pending error code, the scan controls, the info record and the band
// commands, each a thin hand-off to the command driver.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "kcl_gob.h"
#include "kcl_internal.h"
#include "kcl_log.h"
#include "tsl_hash.h"

#ifndef KCL_BUILD_COMMIT
// Used when the build sets no commit of its own; fillInfo then prints this row of zeros in the
// commit text.
#define KCL_BUILD_COMMIT "0000000000000000000000000000000000000000"
#endif

// Guards the state that is not atomic: the scan settings, the target list, the init timer and the
// handle records reached through lockAndGetHandle. It is null until ensureMutexes has run, so an
// entry point that may come before kclInit calls that first. Where several are held, the order is
// gLifecycle, then this one, then the log or error mutex.
KclMutex *kclApiMutex = nullptr;

namespace {

// The mutexes live for the whole process: a thread that calls in while the library finishes must
// always find them. Freed only when the library is unloaded (kclUnload).
KclMutex *gLogMutex = nullptr;
// Stays set for the life of the process. kclUnload does not reset it, so ensureMutexes creates
// nothing a second time.
std::once_flag gMutexesOnce;
// Taken before the API mutex and held until the function returns. kclFinish gives up the API mutex
// before delivery has stopped, and this lock is what keeps a new kclInit out until that teardown
// is over.
std::mutex gLifecycle;  // serialises kclInit and kclFinish
std::mutex gErrorMutex;
// Zero means that no error is waiting. Guarded by gErrorMutex, so an error can be recorded without
// the API mutex.
int gPendingError = 0;

// Atomic because the quick checks read it without the API mutex. Such a read is only a first look:
// a function that then acts on shared state must test again under the mutex, as enterRunning does.
std::atomic<int> gState{KCL_STATE_UNINITIALISED};
std::atomic<int> gModeFlags{0};
KclTimer *gInitTimer = nullptr;
// Set only while initTimeout is inside kclXFail, so that stopInitTimer knows it is being called
// from the timer's own callback.
int gInitTimeoutRunning = 0;
// These two overrides count only when above zero; otherwise the built-in KCL_COMMAND_TIMEOUT_MS
// and KCL_INIT_TIMEOUT_MS apply.
std::atomic<int> gCommandTimeoutMs{0};
std::atomic<int> gInitTimeoutMs{0};

// The extra byte keeps the text terminated even at full length. Unused bytes are zero, which
// kclProvision relies on when it sends the whole field.
char gDefaultName[KCL_DEFAULT_NAME_LENGTH + 1] = {0};
size_t gDefaultNameLength = 0;

int gDiscoverySelector = 1;
int gDiscovering = 0;
int gDetecting = 0;
// Owned here and replaced as a whole. gTargetCount is the number of filled entries and is zero
// whenever this pointer is null.
kclFindTarget *gTargets = nullptr;
unsigned gTargetCount = 0;
// Flags handed out by address through kclXLoggedOnce. They are cleared when a scan is started or
// resumed, so a message held back by its flag can appear once more.
int gLoggedOnce[4] = {0, 0, 0, 0};

void ensureMutexes() {
    std::call_once(gMutexesOnce, [] {
        kclApiMutex = platformMutexCreate();
        gLogMutex = platformMutexCreate();
    });
}

void lockApi(const char *tag) { platformMutexLockTagged(kclApiMutex, tag); }
void unlockApi(const char *tag) { platformMutexUnlockTagged(kclApiMutex, tag); }

// Gate of the entry points that act while running: logs the name, takes the API mutex and checks
// the state again under it.
bool enterRunning(const char *name) {
    if (!kclXCheckGood()) return false;
    kclLogVerbose(KCL_TAG_CALL, "%s", name);
    lockApi(name);
    if (gState.load() != KCL_STATE_RUNNING) {
        unlockApi(name);
        return false;
    }
    return true;
}

// Runs on the timer's thread when start-up has taken too long. It looks at the state before and
// after taking the mutex: the first look avoids a needless wait, the second covers a kclXReady
// that won the race. If platformTimerLock reports that it did not get the mutex, the callback
// leaves without touching anything.
void initTimeout(void *) {
    kclLogInfo("in initTimeout");
    if (gState.load() != KCL_STATE_INITIALISING) return;
    if (platformTimerLock(kclApiMutex, "initTimeout") != 0) return;
    if (gState.load() == KCL_STATE_INITIALISING) {
        // kclXFail goes through changeState into stopInitTimer, which would otherwise destroy the
        // timer whose callback is still running here.
        gInitTimeoutRunning = 1;
        kclXFail(KCL_ERROR_TIMEOUT);
        gInitTimeoutRunning = 0;
    }
    unlockApi("initTimeout");
}

// Harmless when there is no timer, so paths that overlap, such as a nested kclXFail followed by
// the rest of changeState, can both call it.
void stopInitTimer() {
    if (!gInitTimer) return;
    if (gInitTimeoutRunning)
        platformTimerAbandon(gInitTimer);
    else
        platformTimerDestroy(gInitTimer);
    // Cleared so that a second call does nothing, and so that kclInit can read a null pointer as a
    // timer that could not be created.
    gInitTimer = nullptr;
}

// The table of legal moves, written on the raw KCL_STATE_ values. From 1, for example, the library
// may go to 0, 2, 4 or 5 but not to 3, and 5 can be left for nothing. Changing the order of the
// constants breaks this table as well as the range tests in kclXCheckStarted, kclFinish and
// kclState.
bool moveAllowed(int from, int to) {
    switch (from) {
    case 0: return to == 1 || to == 5;
    case 1: return to == 0 || to == 2 || to == 4 || to == 5;
    case 2:
    case 3: return to == 0 || (to >= 2 && to <= 5 && to != from);
    case 4: return to == 0 || to == 5;
    default: return false;
    }
}

// Carries out one state move together with its side effects on the init timer. It returns no
// result: a refused move leaves another state than the one asked for, which is why kclXReady reads
// gState again afterwards.
void changeState(int to) {
    const int from = gState.load();
    int stored = to;
    if (!moveAllowed(from, to)) {
        if (from != 0 && to != 0) {
            kclLogError("invalid state transition from %d to %d", from, to);
            // Failed with no way out: the library stays so (and reports nothing more).
            if (from == KCL_STATE_FAILED_UNRECOVERABLE) return;
            if (from != KCL_STATE_FAILED_RECOVERABLE) kclXFail(KCL_ERROR_INTERNAL_FAILURE);
        } else {
            // An illegal move that starts or ends at 0 is not reported as an event but lands in
            // the unrecoverable state. Going from 0 straight to 2, for instance, stores
            // KCL_STATE_FAILED_UNRECOVERABLE.
            stored = KCL_STATE_FAILED_UNRECOVERABLE;
        }
    }
    // The timer watches start-up only, so it goes as soon as that state is left, whichever way it
    // is left.
    if (from == KCL_STATE_INITIALISING) stopInitTimer();
    // Read again because kclXFail above may already have moved the state in a nested call; the log
    // line then names the state that is really being left.
    const int current = gState.load();
    gState.store(stored);
    if (stored == KCL_STATE_INITIALISING) {
        stopInitTimer();
        // Its callback needs the API mutex, which kclInit holds at this point, so even a very
        // short timeout cannot act before kclInit lets go.
        gInitTimer = platformTimerCreate(initTimeout, nullptr, kclXInitTimeout(), 1);
        if (!gInitTimer) kclLogError("failed to create timer");
    } else if (stored != KCL_STATE_UNINITIALISED) {
        kclLogInfo("changing state from %d to %d", current, stored);
    }
}

int runningCheck(void) { return gState.load() == KCL_STATE_RUNNING; }

// Keeps at most KCL_DEFAULT_NAME_LENGTH bytes and turns each byte outside printable ASCII (0x20 to
// 0x7E) into an exclamation mark. The work is done on bytes, not characters: an accented letter
// stored as the two UTF-8 bytes C3 A9 becomes two marks. A null name leaves the name empty.
void setDefaultName(const char *name) {
    std::memset(gDefaultName, 0, sizeof gDefaultName);
    gDefaultNameLength = 0;
    if (!name) return;
    size_t i = 0;
    for (; i < KCL_DEFAULT_NAME_LENGTH && name[i] != '\0'; ++i) {
        const unsigned char c = static_cast<unsigned char>(name[i]);
        if (c < 0x20 || c > 0x7E) {
            kclLogError("invalid character with hex value %x in default name, setting to !", c);
            gDefaultName[i] = '!';
        } else {
            gDefaultName[i] = static_cast<char>(c);
        }
    }
    // A full buffer alone does not mean truncation, since a name of exactly the maximum length
    // fits. Only a further byte after it does, and reading that byte is in bounds because no
    // terminator was met before it.
    gDefaultNameLength = i;
    if (i == KCL_DEFAULT_NAME_LENGTH && name[i] != '\0')
        kclLogError("default name too long, truncating to %s", gDefaultName);
}

// The entries are wiped before the memory goes back to the heap, so their contents do not linger
// there. Pointer and count are reset together, which makes a repeated call do nothing.
void freeTargets() {
    if (gTargets) {
        tsl_secure_zero(gTargets, sizeof(kclFindTarget) * gTargetCount);
        delete[] gTargets;
    }
    gTargets = nullptr;
    gTargetCount = 0;
}

// Takes a snapshot of the scan settings, so it must be called with the API mutex held and after
// the settings have their new values.
void queueScanEvent() {
    KclEvent event;
    std::memset(&event, 0, sizeof event);
    event.type = KCL_EVENT_SCAN;
    event.scan.discovering = gDiscovering;
    event.scan.detecting = gDetecting;
    event.scan.findCount = static_cast<int32_t>(gTargetCount);
    queueEvent(&event);
}

// Adds one formatted piece at the end of info->text and cuts it when the buffer is full, always
// leaving a terminator. Both strings are passed every time: a format with a single %s ignores the
// second, and a fixed sentence goes in as an argument to "%s%s" with the empty default behind it.
void appendText(KclInfo *info, const char *format, const char *a, const char *b = "") {
    const size_t used = std::strlen(info->text);
    if (used + 1 >= sizeof info->text) return;
    std::snprintf(info->text + used, sizeof info->text - used, format, a, b);
}

// Fills the record in two parts. Version, commit, platform and flavour are there in every state;
// the rest is added only while running and stays zero otherwise. kclInit calls this while still
// initialising, so its log shows just the first three pieces of text.
void fillInfo(KclInfo *info) {
    std::memset(info, 0, sizeof *info);
    std::snprintf(info->version, sizeof info->version, "dev %s %s", __DATE__, __TIME__);
    std::snprintf(info->commit, sizeof info->commit,
                  "---\nkcl %s\nkelo-security-library %s\nlibs %s\nksp %s\n---", KCL_BUILD_COMMIT, KCL_BUILD_COMMIT,
                  KCL_BUILD_COMMIT, KCL_BUILD_COMMIT);
    std::snprintf(info->platform, sizeof info->platform, "%s", platformName());
    info->flavour = 1;
    appendText(info, "KCL version %s\n", info->version);
    appendText(info, "KCL built on commit %s\n", info->commit);
    appendText(info, "KCL flavor is %s%s\n", info->platform, " net, which means you need an hubdaemon");
    if (gState.load() != KCL_STATE_RUNNING) return;
    int kind = 0;
    // The live values are copied under the mutex and turned into text after it is released, so the
    // text and the numbers in the record come from the same moment.
    lockApi("kclInfo");
    kclSAttachedTo(&kind);
    info->modeFlags = gModeFlags.load();
    info->discovering = gDiscovering;
    info->detecting = gDetecting;
    info->findCount = gTargetCount;
    unlockApi("kclInfo");
    std::snprintf(info->attachedTo, sizeof info->attachedTo, "%s",
                  kind == 1 ? "Kelo Bluetooth Service" : kind == 2 ? "Bandforge" : "unknown");
    appendText(info, "KCL is attached to %s\n", info->attachedTo);
    if (info->modeFlags & KCL_MODE_SYNCHRONOUS) appendText(info, "%s%s", "KCL synchronous mode is active\n");
    if (info->modeFlags & KCL_MODE_DEV)
        appendText(info, "%s%s",
                   "KCL dev mode is active, so you can only interact with dev mode Kelos, which includes Bandforged "
                   "Kelos\n");
    if (info->modeFlags == 0)
        appendText(info, "%s%s", "KCL is in default mode, so you cannot interact with dev mode Kelos, nor Bandforged Kelos\n");
    if (info->discovering) appendText(info, "%s%s", "KCL is discovering\n");
    if (info->findCount > 0) {
        // With two targets and detection on this gives "KCL is finding 2 Kelo device(s) and
        // detecting."; with detection off the sentence ends after the count.
        char line[96];
        std::snprintf(line, sizeof line, "KCL is finding %d Kelo device(s)%s\n", static_cast<int>(info->findCount),
                      info->detecting ? " and detecting." : "");
        appendText(info, "%s%s", line);
    } else if (info->detecting) {
        appendText(info, "%s%s", "KCL is detecting\n");
    }
}

const uint8_t *B(const void *p) { return static_cast<const uint8_t *>(p); }

// The two usual precondition sets differ only in KCL_PRE_VALIDATED. Commands that need an open
// link but no validated band use the second.
constexpr int kValidatedChannel = KCL_PRE_VALIDATED | KCL_PRE_CONNECTED | KCL_PRE_CHANNEL_FREE;  // 0xD0
constexpr int kConnectedChannel = KCL_PRE_CONNECTED | KCL_PRE_CHANNEL_FREE;                      // 0x90

// The encryptedCommand helpers fix what the common band commands share: a validated band with a
// free channel, the standard timeout and an encrypted write. The digit is the number of request
// fields, which must suit the builder passed in.
int encryptedCommand0(int handle, int event, int aad, const char *name, KspBuilder0 b) {
    return performSerialized(handle, kValidatedChannel, event, aad, KCL_COMMAND_TIMEOUT_MS, KCL_ACTION_WRITE_ENCRYPTED,
                             name, makeSerializer0(b));
}

int encryptedCommand1(int handle, int event, int aad, const char *name, KspBuilder1 b, const uint8_t *a) {
    return performSerialized(handle, kValidatedChannel, event, aad, KCL_COMMAND_TIMEOUT_MS, KCL_ACTION_WRITE_ENCRYPTED,
                             name, makeSerializer1(b), a);
}

int encryptedCommand2(int handle, int event, int aad, const char *name, KspBuilder2 b, const uint8_t *x,
                      const uint8_t *y) {
    return performSerialized(handle, kValidatedChannel, event, aad, KCL_COMMAND_TIMEOUT_MS, KCL_ACTION_WRITE_ENCRYPTED,
                             name, makeSerializer2(b), x, y);
}

// A command whose one request field is a byte taken from an int argument.
int encryptedByteCommand(int handle, int event, int aad, const char *name, KspBuilder1 b, int value) {
    // Only the low eight bits survive, with no range check: 300 goes out as 44 and -1 as 255. The
    // address of this local is passed on, so the request must be built before performSerialized
    // returns.
    const uint8_t byte = static_cast<uint8_t>(value);
    return encryptedCommand1(handle, event, aad, name, b, &byte);
}

// For commands that send no packet of their own: the built length and the aad flag are 0 and the
// attribute index is -1. The leading 0 tells perform that the caller does not hold the API mutex,
// in contrast to the 1 passed by kclDisconnect and kclCancel.
int connectCommand(int handle, int pre, int event, const char *name) {
    return perform(0, handle, pre, 0, event, 0, KCL_COMMAND_TIMEOUT_MS, KCL_ACTION_CONNECT, -1, name);
}

}  // namespace

extern "C" {

/* ---- library-wide state for the rest of the library ---- */

int kclXState(void) { return gState.load(); }

int kclXCheckGood(void) {
    const int state = gState.load();
    if (state == KCL_STATE_RUNNING) return 1;
    if (state != KCL_STATE_UNINITIALISED) kclLogVerbose(KCL_TAG_SANITY, "kclXCheckGood returning KCL_FALSE");
    return 0;
}

// A range test, so it depends on the numeric order of the states. It accepts a library that is
// running, stopped by its dependency or recoverably failed, and rejects one that is still
// initialising or beyond recovery.
int kclXCheckStarted(void) {
    const int state = gState.load();
    return state >= KCL_STATE_RUNNING && state <= KCL_STATE_FAILED_RECOVERABLE;
}

int kclXCheckInitialising(void) { return gState.load() == KCL_STATE_INITIALISING; }

int kclXModeFlags(void) { return gModeFlags.load(); }

// Called when the connection to the service is up. The state is read again because changeState may
// have refused the move, and dev mode must not be forced on a library that is not running.
void kclXReady(int attachedTo) {
    changeState(KCL_STATE_RUNNING);
    if (gState.load() != KCL_STATE_RUNNING) return;
    if (attachedTo == GOB_ATTACHED_EMULATOR) {
        // Adds the bit to the flags given to kclInit instead of replacing them, so synchronous
        // mode is kept.
        gModeFlags.fetch_or(KCL_MODE_DEV);
        // The genuineness check is off from here on: make that visible.
        kclLogWarning("attached to a Bandforge, forcing dev mode");
    }
}

// Moves to the recoverable failure and queues an error event. In a state that has already failed
// only the event is queued. That check also limits the recursion with changeState: a move to this
// state from 1, 2 or 3 is legal and from 0 is stored as unrecoverable, so changeState never calls
// back in here a second time.
void kclXFail(int code) {
    const int state = gState.load();
    if (state != KCL_STATE_FAILED_RECOVERABLE && state != KCL_STATE_FAILED_UNRECOVERABLE)
        changeState(KCL_STATE_FAILED_RECOVERABLE);
    KclEvent event;
    std::memset(&event, 0, sizeof event);
    event.type = KCL_EVENT_ERROR;
    event.error.code = code;
    // The error concerns the library as a whole, so no band handle is given.
    event.error.handle = -1;
    queueEvent(&event);
}

// Stores the state directly, without the move table and without an event. Since changeState is
// bypassed, the init timer has to be stopped here.
void kclXFailUnrecoverable(void) {
    if (gState.load() == KCL_STATE_INITIALISING) stopInitTimer();
    kclLogInfo("changing state from %d to %d", gState.load(), KCL_STATE_FAILED_UNRECOVERABLE);
    gState.store(KCL_STATE_FAILED_UNRECOVERABLE);
}

// Ends the scan but leaves the discovery, detection and target settings alone, so kclXResumed can
// start scanning again with the same wishes.
void kclXStopped(void) {
    kclSStopScan();
    changeState(KCL_STATE_DEPENDENCY_STOPPED);
    KclEvent event;
    std::memset(&event, 0, sizeof event);
    event.type = KCL_EVENT_STOPPED;
    queueEvent(&event);
}

void kclXResumed(void) {
    changeState(KCL_STATE_RUNNING);
    KclEvent event;
    std::memset(&event, 0, sizeof event);
    event.type = KCL_EVENT_RESUMED;
    queueEvent(&event);
    std::memset(gLoggedOnce, 0, sizeof gLoggedOnce);
    kclSStartScan();
}

// The first error wins until it is collected. If 5 and then 7 are set, kclGetErrorCode returns 5
// and after that 0; the 7 is lost.
void kclXSetPendingError(int code) {
    std::lock_guard<std::mutex> lock(gErrorMutex);
    if (gPendingError == 0) gPendingError = code;
}

// Returns the library's own buffer, not a copy; the next kclInit rewrites it.
const char *kclXDefaultName(size_t *length) {
    if (length) *length = gDefaultNameLength;
    return gDefaultName;
}

// The override replaces only the standard timeout. With 250 configured, KCL_COMMAND_TIMEOUT_MS
// becomes 250, while a command that asks for some other time keeps it.
int kclXCommandTimeout(int nominalMs) {
    const int configured = gCommandTimeoutMs.load();
    return configured > 0 && nominalMs == KCL_COMMAND_TIMEOUT_MS ? configured : nominalMs;
}

int kclXInitTimeout(void) {
    const int configured = gInitTimeoutMs.load();
    return configured > 0 ? configured : KCL_INIT_TIMEOUT_MS;
}

int kclXDiscoverySelector(void) { return gDiscoverySelector; }
int kclXDiscovering(void) { return gDiscovering; }
int kclXDetecting(void) { return gDetecting; }
// The array still belongs to the library and is freed by the next change of targets, so the caller
// should hold the API mutex for as long as it uses the pointer.
const kclFindTarget *kclXFindTargets(unsigned *count) {
    if (count) *count = gTargetCount;
    return gTargets;
}
// Gives null for an index outside 0 to 3, which the caller has to expect.
int *kclXLoggedOnce(int which) { return which >= 0 && which < 4 ? &gLoggedOnce[which] : nullptr; }

// Puts the scan settings in place directly: no scan is started, no event is queued, and targets
// that match no band are kept, unlike in kclStartFinding.
void kclTestSetScan(int discovering, int detecting, int selector, const kclFindTarget *targets, unsigned count) {
    freeTargets();
    gDiscovering = discovering;
    gDetecting = detecting;
    gDiscoverySelector = selector;
    if (targets && count) {
        gTargets = new (std::nothrow) kclFindTarget[count];
        if (gTargets) {
            std::memcpy(gTargets, targets, sizeof(kclFindTarget) * count);
            gTargetCount = count;
        }
    }
}

// Zero or a negative value brings the built-in time back. The init value is read when the timer is
// created, so it affects the next kclInit and not one under way.
void kclTestSetTimeouts(int commandMs, int initMs) {
    gCommandTimeoutMs.store(commandMs);
    gInitTimeoutMs.store(initMs);
}

/* ---- the library ---- */

namespace {

// Waits for the last timer threads and logs how the wait ended, so that a run-out shows without
// timing anything.
void waitForTimerThreads() {
    using namespace std::chrono;
    // The steady clock is used so that a change of the system time cannot distort the measured
    // wait.
    const auto start = steady_clock::now();
    const bool done = platformTimerWaitThreads(KCL_TIMER_THREADS_WAIT_MS) == 0;
    const long long took = duration_cast<milliseconds>(steady_clock::now() - start).count();
    if (done)
        kclLogInfo("wait for the timer threads: done after %lld ms (at most %d ms)", took,
                   KCL_TIMER_THREADS_WAIT_MS);
    else
        kclLogError("wait for the timer threads: ran out after %lld ms (at most %d ms)", took,
                    KCL_TIMER_THREADS_WAIT_MS);
}

// kclInit could not start one of its threads (the system refused it) or its event delivery: what it
// started stops again and the library is uninitialised, so that a later kclInit may succeed. Called
// with the API mutex held, which it releases.
int refuseInit(const char *what, bool deliveryStarted) {
    kclLogError("cannot start: the %s thread could not be started", what);
    stopInitTimer();
    gState.store(KCL_STATE_UNINITIALISED);
    // Released before delivery is stopped, for the same reason as in kclFinish: a callback may be
    // waiting for it. The caller still holds gLifecycle, so no other kclInit gets in during the
    // clean-up.
    unlockApi("kclInit");
    if (deliveryStarted) {
        callbacksStop();
        callbacksClose();
    }
    waitForTimerThreads();
    return KCL_FALSE;
}

}  // namespace

// Starts the library in a fixed order: log, init timer, cleared settings, event delivery, user
// callback, then the network part. KCL_TRUE means that start-up is under way, not that it is
// complete; the running state is entered through kclXReady. Any state but uninitialised is
// refused, so a second call without kclFinish returns KCL_FALSE.
int kclInit(KclCallback callback, void *userData, const char *defaultName, int modeFlags, FILE *log) {
    std::lock_guard<std::mutex> lifecycle(gLifecycle);
    ensureMutexes();
    lockApi("kclInit");
    if (gState.load() != KCL_STATE_UNINITIALISED) {
        unlockApi("kclInit");
        return KCL_FALSE;
    }
    // The log is set up before the init timer's thread exists, so that thread sees it complete.
    // The log is started again only for a new file: threads that call in meanwhile may be logging,
    // and the log's own set-up is not safe against that. The same file keeps its set-up, with every
    // tag off as a fresh start has them.
    static FILE *lastLog = nullptr;
    static bool logStarted = false;
    if (!logStarted || log != lastLog) {
        // The mutex is held while the log changes over, so a thread that writes under it cannot be
        // caught halfway.
        platformMutexLock(gLogMutex);
        kclLogInit(log, gLogMutex);
        platformMutexUnlock(gLogMutex);
        lastLog = log;
        logStarted = true;
    } else {
        for (int t = 0; t < KCL_TAG_COUNT; ++t)
            if (kclLogTagLevel(t) != 0) kclLogSetTagLevel(t, 0);
    }
    changeState(KCL_STATE_INITIALISING);
    // changeState reports no result, so the missing timer is how a failed creation shows. Without
    // a timer a start-up that never gets an answer would hang in the initialising state.
    if (!gInitTimer) return refuseInit("init timer", false);
    {
        std::lock_guard<std::mutex> lock(gErrorMutex);
        // An error nobody collected in an earlier run must not be reported as one of this run.
        gPendingError = 0;
    }
    kclLogVerbose(KCL_TAG_CALL, "kclInit");
    // A failed allocation only costs the log entry; start-up goes on without it.
    KclInfo *info = new (std::nothrow) KclInfo;
    if (info) {
        fillInfo(info);
        kclLogInfo("%s", info->text);
        delete info;
    }
    // These globals outlive a finish, so each start puts the scan settings back to their defaults.
    gDiscoverySelector = 1;
    freeTargets();
    gDiscovering = 0;
    gDetecting = 0;
    // Must come before kclSInit. kclXReady may add KCL_MODE_DEV once the connection is up, and a
    // later store would wipe that bit out.
    gModeFlags.store(modeFlags);
    callbacksSetRunningCheck(runningCheck);
    if (!callbacksInit(modeFlags & KCL_MODE_SYNCHRONOUS)) return refuseInit("callbacks", false);
    // Registered for every event before the network part starts, so the callback also receives the
    // events of start-up itself.
    if (callback) addInitialBehavior(callback, userData, KCL_EVENT_ANY, -1);
    setDefaultName(defaultName);
    if (!kclSInit()) return refuseInit("network pump", true);
    unlockApi("kclInit");
    return KCL_TRUE;
}

// Can be called from the initialising state up to the recoverable failure. An uninitialised
// library and one beyond recovery are refused with KCL_FALSE. The shutdown runs in two halves: the
// first under the API mutex, the second, which waits for other threads, without it.
int kclFinish(void) {
    std::lock_guard<std::mutex> lifecycle(gLifecycle);
    ensureMutexes();
    lockApi("kclFinish");
    const int state = gState.load();
    if (state < KCL_STATE_INITIALISING || state > KCL_STATE_FAILED_RECOVERABLE) {
        unlockApi("kclFinish");
        return KCL_FALSE;
    }
    if (state >= KCL_STATE_RUNNING) kclLogVerbose(KCL_TAG_CALL, "kclFinish");
    kclLogInfo("finishing");
    // Saved first, while the state and the network part are still intact.
    kclSSaveContext();
    // No timer may act on the library once teardown starts, and every entry point refuses from here.
    stopInitTimer();
    gState.store(KCL_STATE_UNINITIALISED);
    if (!kclSFinish()) {
        // The network part did not shut down, so the library is not marked as reusable: from this
        // state kclInit and a further kclFinish are refused and kclUnload frees nothing.
        gState.store(KCL_STATE_FAILED_UNRECOVERABLE);
        unlockApi("kclFinish");
        return KCL_FALSE;
    }
    freeTargets();
    unlockApi("kclFinish");
    // Delivery stops without the API mutex held: a callback in flight may be waiting for it.
    callbacksStop();
    callbacksClose();
    waitForTimerThreads();
    return KCL_TRUE;
}

// The last call of all. It works only after a completed kclFinish or before any start, and nothing
// may enter the library afterwards, because the mutexes are gone and ensureMutexes will not make
// new ones.
void kclUnload(void) {
    std::lock_guard<std::mutex> lifecycle(gLifecycle);
    if (gState.load() != KCL_STATE_UNINITIALISED) return;  // not finished: everything stays
    // Done first, so that nothing below writes to the file any more and the log has let go of
    // gLogMutex before it is destroyed.
    kclLogInit(nullptr, nullptr);  // the log file is its owner's to close
    callbacksRelease();
    gobsRelease();
    platformTimerRelease();
    platformMutexDestroy(kclApiMutex);
    platformMutexDestroy(gLogMutex);
    kclApiMutex = nullptr;
    gLogMutex = nullptr;
}

int kclState(void) {
    const int state = gState.load();
    if (state >= KCL_STATE_RUNNING && state <= KCL_STATE_FAILED_RECOVERABLE) kclLogVerbose(KCL_TAG_CALL, "kclState");
    return state;
}

// Usable in any state, even before the first kclInit, which is why the mutexes are made sure of
// here. A null record is returned as it is.
KclInfo *kclInfo(KclInfo *dst) {
    if (!dst) return dst;
    if (kclXCheckStarted()) kclLogVerbose(KCL_TAG_CALL, "kclInfo");
    ensureMutexes();
    fillInfo(dst);
    return dst;
}

int kclGetErrorCode(void) {
    if (!kclXCheckStarted()) return KCL_ERROR_NOT_INITED;
    kclLogVerbose(KCL_TAG_CALL, "kclGetErrorCode");
    std::lock_guard<std::mutex> lock(gErrorMutex);
    // Reading also clears the code, under the lock, so two threads cannot both collect the same
    // error.
    const int code = gPendingError;
    gPendingError = 0;
    return code;
}

// In synchronous mode the queued events are delivered here, on the caller's thread. In the other
// mode there is nothing to do and the answer is KCL_FALSE.
int kclUpdate(void) {
    if (!kclXCheckGood()) return KCL_FALSE;
    kclLogVerbose(KCL_TAG_CALL, "kclUpdate");
    if (!(gModeFlags.load() & KCL_MODE_SYNCHRONOUS)) return KCL_FALSE;
    dispatchEvents();
    return KCL_TRUE;
}

int kclTestErrorStream(void) {
    if (!kclXCheckStarted()) return KCL_FALSE;
    kclLogVerbose(KCL_TAG_CALL, "kclTestErrorStream");
    kclLogError("kclTestErrorStream called (this is not an error)");
    return KCL_TRUE;
}

int kclLockErrorStream(void) {
    if (!kclXCheckStarted() || (gModeFlags.load() & KCL_MODE_SYNCHRONOUS)) return KCL_FALSE;
    // Logged before the mutex is taken. On KCL_TRUE the calling thread holds the log mutex and
    // must give it back with kclUnlockErrorStream.
    kclLogVerbose(KCL_TAG_CALL, "kclLockErrorStream");
    platformMutexLock(gLogMutex);
    return KCL_TRUE;
}

int kclUnlockErrorStream(void) {
    if (!kclXCheckStarted() || (gModeFlags.load() & KCL_MODE_SYNCHRONOUS)) return KCL_FALSE;
    kclLogVerbose(KCL_TAG_CALL, "kclUnlockErrorStream");
    return platformMutexUnlock(gLogMutex) == 0 ? KCL_TRUE : KCL_FALSE;
}

// Sets the level of one tag, or of all tags for "*". A null or unknown name changes nothing and
// returns KCL_FALSE. The level is stored unsigned, so -1 becomes the largest level there is.
int kclVerbose(const char *tag, int level) {
    if (!kclXCheckStarted()) return KCL_FALSE;
    kclLogVerbose(KCL_TAG_CALL, "kclVerbose");
    if (tag && std::strcmp(tag, "*") == 0) {
        for (int t = 0; t < KCL_TAG_COUNT; ++t) kclLogSetTagLevel(t, static_cast<uint32_t>(level));
        return KCL_TRUE;
    }
    const int t = tag ? kclLogTagByName(tag) : -1;
    if (t < 0) {
        kclLogInfo("unknown tag %s", tag ? tag : "(null)");
        return KCL_FALSE;
    }
    kclLogSetTagLevel(t, static_cast<uint32_t>(level));
    return KCL_TRUE;
}

// Only stores the selector; it neither starts a scan nor queues an event. kclInit sets it back to
// 1.
int kclSetDiscovery(int enrolled) {
    if (!enterRunning("kclSetDiscovery")) return KCL_FALSE;
    gDiscoverySelector = enrolled;
    unlockApi("kclSetDiscovery");
    return KCL_TRUE;
}

int kclStartDiscovery(void) {
    if (!enterRunning("kclStartDiscovery")) return KCL_FALSE;
    kclLogInfo("discovering - about to start scan");
    std::memset(gLoggedOnce, 0, sizeof gLoggedOnce);
    // A new scan request replaces whatever context was saved before; kclStartFinding does the
    // same.
    kclSClearSavedContext();
    kclSStartScan();
    gDiscovering = 1;
    queueScanEvent();
    unlockApi("kclStartDiscovery");
    return KCL_TRUE;
}

// Replaces the target list, even when the new one is empty, and sets detection. Discovery is left
// as it was. The result says only that the request was taken; how many targets are in use is told
// by findCount in the scan event.
int kclStartFinding(const kclFindTarget *targets, unsigned count, int detect) {
    if (!enterRunning("kclStartFinding")) return KCL_FALSE;
    freeTargets();
    kclLogInfo("finding - about to start scan");
    std::memset(gLoggedOnce, 0, sizeof gLoggedOnce);
    kclSClearSavedContext();
    kclSStartScan();
    gDetecting = detect;
    // Only targets that can match a band are kept: the others would cost every advertisement.
    unsigned matchable = 0;
    // Counted first so that the array gets its exact size. With five targets of which two can
    // match, two are stored and the log reports 3 of 5 left out. A null list counts as empty,
    // whatever count says.
    for (unsigned i = 0; targets && i < count; ++i) matchable += kclXTargetMatchedBy(&targets[i]) != 0;
    if (targets && matchable < count)
        kclLogInfo("finding - %u of %u targets can match no band, left out", count - matchable, count);
    if (matchable > 0) {
        gTargets = new (std::nothrow) kclFindTarget[matchable];
        if (gTargets) {
            for (unsigned i = 0; i < count; ++i) {
                if (kclXTargetMatchedBy(&targets[i]) == 0) continue;
                // gTargetCount is zero after freeTargets and serves as the write index. The same
                // test decided the array size, so it cannot run past the end.
                std::memcpy(&gTargets[gTargetCount], &targets[i], sizeof(kclFindTarget));
                logFindTarget("finding", &gTargets[gTargetCount++]);
            }
        } else {
            kclLogError("no memory for %u find targets", matchable);
        }
    } else if (detect == 0) {
        kclLogInfo("finding - about to stop scan");
        kclSStopScan();
    }
    queueScanEvent();
    unlockApi("kclStartFinding");
    return KCL_TRUE;
}

int kclStopScan(void) {
    if (!enterRunning("kclStopScan")) return KCL_FALSE;
    freeTargets();
    gDiscovering = 0;
    gDetecting = 0;
    kclLogInfo("stopping - about to stop scan");
    kclSStopScan();
    queueScanEvent();
    unlockApi("kclStopScan");
    return KCL_TRUE;
}

// On entry count holds the room in handles, on return the number filled in. With room for four and
// bands 0 and 2 connected, the array becomes 0, 2, -1, -1 and count 2. Connected bands beyond the
// room are left out without notice.
int kclGetConnected(int *handles, unsigned *count) {
    if (!handles || !count) return KCL_FALSE;
    if (!enterRunning("kclGetConnected")) return KCL_FALSE;
    const unsigned capacity = *count;
    for (unsigned i = 0; i < capacity; ++i) handles[i] = -1;
    unsigned stored = 0;
    const int last = kclSLastHandle();
    for (int h = 0; h <= last && stored < capacity; ++h)
        if (kclSIsConnected(h, 1)) handles[stored++] = h;
    *count = stored;
    unlockApi("kclGetConnected");
    return KCL_TRUE;
}

int kclGetAddress(int handle, void *dst) {
    if (!dst) return KCL_FALSE;
    // Returns with the API mutex held when it finds the record. On null it is not held, so only
    // the successful path unlocks.
    KclHandleRecord *r = lockAndGetHandle(handle, "kclGetAddress");
    if (!r) return KCL_FALSE;
    std::memcpy(dst, r->address, sizeof r->address);
    unlockApi("kclGetAddress");
    return KCL_TRUE;
}

// A real failure, not just an event: the library leaves the running state exactly as it would on
// an internal error.
int kclSimulateFail(int code) {
    if (!enterRunning("kclSimulateFail")) return KCL_FALSE;
    kclXFail(code);
    unlockApi("kclSimulateFail");
    return KCL_TRUE;
}

int kclLoadContext(void) {
    if (!enterRunning("kclLoadContext")) return KCL_FALSE;
    kclSLoadContext();
    unlockApi("kclLoadContext");
    return KCL_TRUE;
}

// Holds taken through kclLock by this thread: kclUnlock releases them even when the state changed
// in between, so a caller never leaves the mutex taken behind a finish.
thread_local int tlsLockDepth = 0;

// Takes the API mutex for the caller. In a state that is not started it silently does nothing, and
// because the depth then stays the same, the matching kclUnlock does nothing either.
void kclLock(void) {
    if (!kclXCheckStarted()) return;
    kclLogVerbose(KCL_TAG_CALL, "kclLock");
    lockApi("kclLock");
    ++tlsLockDepth;
}

void kclUnlock(void) {
    if (tlsLockDepth == 0) return;
    if (kclXCheckStarted()) kclLogVerbose(KCL_TAG_CALL, "kclUnlock");
    // Counted per thread, so a thread can release only what it took itself; an extra kclUnlock
    // ends at the check above.
    --tlsLockDepth;
    unlockApi("kclUnlock");
}

int kclMirror(int) {
    if (gState.load() == KCL_STATE_RUNNING) kclLogVerbose(KCL_TAG_CALL, "kclMirror");
    return KCL_FALSE;
}

int kclSynchTimeSet(const void *) {
    if (kclXCheckStarted()) kclLogVerbose(KCL_TAG_CALL, "kclSynchTimeSet");
    return KCL_FALSE;
}

int kclSetIpAndPort(const char *host, int port) {
    // Under the API mutex, which kclInit holds while it attaches with the address.
    ensureMutexes();
    lockApi("kclSetIpAndPort");
    // Checked under the mutex so that the state cannot move on between the check and the new
    // address. From the running state up to the recoverable failure the address is refused.
    const int started = kclXCheckStarted();
    if (!started) kclSSetBridge(host, port);
    unlockApi("kclSetIpAndPort");
    return started ? KCL_FALSE : KCL_TRUE;
}

/* ---- band commands ---- */

int kclAgree(int handle) {
    // The band must have been discovered recently and not be connected yet, as this command sets
    // up the connection itself.
    return connectCommand(handle, KCL_PRE_RECENTLY_DISCOVERED | KCL_PRE_DISCONNECTED | KCL_PRE_CHANNEL_FREE,
                          KCL_EVENT_AGREEMENT, "kclAgree");
}

int kclProvision(int handle) {
    uint8_t name[KCL_DEFAULT_NAME_LENGTH];
    // Copies the field without its terminator. A short name goes out padded with zeros, as
    // setDefaultName cleared the whole buffer.
    std::memcpy(name, gDefaultName, sizeof name);
    return performSerialized(handle, KCL_PRE_CONNECTED | KCL_PRE_NOT_VALIDATED | KCL_PRE_CHANNEL_FREE,
                             KCL_EVENT_PROVISION, 0, KCL_COMMAND_TIMEOUT_MS, KCL_ACTION_WRITE_PLAIN, "kclProvision",
                             makeSerializer1(Gen_KSP_Provision_Req), static_cast<const uint8_t *>(name));
}

int kclValidate(int handle, const kclFindTarget *target) {
    // The target is taken only by an accepted call: a refused one must not change the provision
    // under a validation that is running.
    return performWithTarget(handle, KCL_PRE_RECENTLY_FOUND | KCL_PRE_DISCONNECTED | KCL_PRE_CHANNEL_FREE,
                             KCL_EVENT_VALIDATION, target, "kclValidate");
}

// The counterpart of kclValidate for a link that is already open, so it asks for a connection
// where that one asks for a recently found, disconnected band. kclGetNonce and
// kclGetNonceConnected differ in the same way.
int kclValidateConnected(int handle) {
    return connectCommand(handle, kConnectedChannel, KCL_EVENT_VALIDATION, "kclValidateConnected");
}

int kclGetNonce(int handle) {
    return connectCommand(handle, KCL_PRE_RECENTLY_FOUND_OR_DETECTED | KCL_PRE_DISCONNECTED | KCL_PRE_CHANNEL_FREE,
                          KCL_EVENT_NONCE, "kclGetNonce");
}

int kclGetNonceConnected(int handle) {
    return connectCommand(handle, kConnectedChannel, KCL_EVENT_NONCE, "kclGetNonceConnected");
}

// Ends a connection in one of three ways. With the plain attribute found, the band is sent a
// disconnect request. Without it no request can be written, so the link is closed from this side,
// or, if it is already gone, only the record is reset. Precondition 0 is passed so that a busy or
// half-open connection is no obstacle.
int kclDisconnect(int handle) {
    KclHandleRecord *r = lockAndGetHandle(handle, "kclDisconnect");
    if (!r) return KCL_FALSE;
    // The command in flight ends here, a connect still being set up included: what the caller asked
    // for is the end of the connection, which must not be taken for a connect that failed.
    cancelCommand(r);
    if (!r->found[KSP_ATTRIBUTE_PLAIN]) {
        if (r->connected && !kclSIsConnected(handle, 1)) {
            // Between a failed connect and its retry: there is no link left to close.
            kclLogInfo("in kclDisconnect, immediate disconnect, handle: %d", handle);
            // The record is reset before the event is queued, so whoever reacts to the event finds
            // the handle disconnected.
            resetConnection(r);
            kclXQueueDisconnection(handle);
            unlockApi("kclDisconnect");
            return KCL_TRUE;
        }
        return perform(1, handle, 0, 0, 0, 0, KCL_COMMAND_TIMEOUT_MS, KCL_ACTION_DISCONNECT, -1, "kclDisconnect");
    }
    const int built = Gen_KSP_Disconnect_Req(r->packet);
    // There is no unlock on the paths that end in perform: the leading 1 says that the mutex from
    // lockAndGetHandle is already held, and perform takes over releasing it.
    return perform(1, handle, 0, built, KCL_EVENT_DISCONNECTION, 0, KCL_COMMAND_TIMEOUT_MS, KCL_ACTION_WRITE_PLAIN, -1,
                   "kclDisconnect");
}

// Uses the same request builder as kclRevokeKea, but with event 0 and no aad, so the two differ
// only in how the answer is handled.
int kclRevokeSelf(int handle, const void *id16) {
    return encryptedCommand1(handle, 0, 0, "kclRevokeSelf", Gen_KSP_Revoke_Req, B(id16));
}

int kclNotify(int handle, int value) {
    return encryptedByteCommand(handle, KCL_EVENT_NOTIFIED, 0, "kclNotify", Gen_KSP_Notify_Req, value);
}

int kclCreateSigKeyPair(int handle, int curve) {
    return encryptedByteCommand(handle, KCL_EVENT_VK, 0, "kclCreateSigKeyPair", Gen_KSP_Create_Sig_Key_Pair_Req,
                                curve);
}

int kclSign(int handle, const void *keyId16, const void *hash32) {
    return encryptedCommand2(handle, KCL_EVENT_SIG, 0, "kclSign", Gen_KSP_Sign_Req, B(keyId16), B(hash32));
}

int kclCreateGlobalSigKeyPair(int handle, const void *a64, const void *b64) {
    return encryptedCommand2(handle, KCL_EVENT_GLOBAL_VK, 0, "kclCreateGlobalSigKeyPair",
                             Gen_KSP_Create_Global_Sig_Key_Pair_Req, B(a64), B(b64));
}

// Unlike kclSign this needs only a connected band and is written plain.
int kclGlobalSign(int handle, const void *a64, const void *b64, const void *c32) {
    // The request carries the public key, the server nonce, then the server signature.
    return performSerialized(handle, kConnectedChannel, KCL_EVENT_GLOBAL_SIG, 0, KCL_COMMAND_TIMEOUT_MS,
                             KCL_ACTION_WRITE_PLAIN, "kclGlobalSign", makeSerializer3(Gen_KSP_Global_Sign_Req), B(b64),
                             B(c32), B(a64));
}

int kclCreateSk(int handle, int guarded) {
    // The two variants use different requests but the same event. The guarded one shares its
    // builder with kclCreateTotp, with kind 0 here and 1 there, and sends an empty key: length 0
    // and a zeroed key field.
    if (!guarded) return encryptedCommand0(handle, KCL_EVENT_CREATED_SK, 0, "kclCreateSk", Gen_KSP_Create_Sk_Req);
    static const uint8_t zeros[64] = {0};
    const uint8_t kind = 0, on = 1, length = 0;
    return performSerialized(handle, kValidatedChannel, KCL_EVENT_CREATED_SK, 0, KCL_COMMAND_TIMEOUT_MS,
                             KCL_ACTION_WRITE_ENCRYPTED, "kclCreateSk (guarded)", makeSerializer4(Gen_KSP_Create_Gk_Req),
                             &kind, &on, &length, zeros);
}

int kclGetSk(int handle, const void *id16) {
    return encryptedCommand1(handle, KCL_EVENT_GOT_SK, 0, "kclGetSk", Gen_KSP_Get_Sk_Req, B(id16));
}

int kclCreateTotp(int handle, int guarded, const void *key64, int keyLength) {
    // Only the low byte of the length is sent, so 256 would arrive as 0. The key goes into the
    // field that kclCreateSk fills from a 64-byte array, so key64 should point at 64 readable
    // bytes even when the key is shorter.
    const uint8_t kind = 1, g = guarded ? 1 : 0, length = static_cast<uint8_t>(keyLength & 0xFF);
    return performSerialized(handle, kValidatedChannel, KCL_EVENT_CREATED_TOTP, 0, KCL_COMMAND_TIMEOUT_MS,
                             KCL_ACTION_WRITE_ENCRYPTED, "kclCreateTotp", makeSerializer4(Gen_KSP_Create_Gk_Req), &kind,
                             &g, &length, B(key64));
}

int kclGetTotp(int handle, const void *id16) {
    return encryptedCommand1(handle, KCL_EVENT_GOT_TOTP, 0, "kclGetTotp", Gen_KSP_Get_Totp_Req, B(id16));
}

int kclDelegateGk(int handle, const void *id16a, const void *id16b, int flag) {
    // Any nonzero flag counts as 1. The authenticator commands cast instead, where 256 would turn
    // into 0.
    const uint8_t f = flag ? 1 : 0;
    return performSerialized(handle, kValidatedChannel, KCL_EVENT_DELEGATED_GK, 0, KCL_COMMAND_TIMEOUT_MS,
                             KCL_ACTION_WRITE_ENCRYPTED, "kclDelegateGk", makeSerializer3(Gen_KSP_Delegate_Gk_Req),
                             B(id16a), B(id16b), &f);
}

int kclGetGks(int handle) {
    return encryptedCommand0(handle, KCL_EVENT_GOT_GKS, 0, "kclGetGks", Gen_KSP_Get_Gks_Req);
}

int kclGetGkDetails(int handle, int index) {
    return encryptedByteCommand(handle, KCL_EVENT_GOT_GK_DETAILS, 0, "kclGetGkDetails", Gen_KSP_Get_Gk_Details_Req,
                                index);
}

int kclGetDelegateDetails(int handle, const void *id16, int index) {
    const uint8_t i = static_cast<uint8_t>(index);
    return encryptedCommand2(handle, KCL_EVENT_GOT_GK_DELEGATE_DETAILS, 0, "kclGetDelegateDetails",
                             Gen_KSP_Get_Delegate_Details_Req, B(id16), &i);
}

int kclDeleteGk(int handle, const void *id16) {
    return encryptedCommand1(handle, KCL_EVENT_DELETED_GK, 0, "kclDeleteGk", Gen_KSP_Delete_Gk_Req, B(id16));
}

int kclPrg(int handle) { return encryptedCommand0(handle, KCL_EVENT_PRG, 0, "kclPrg", Gen_KSP_Prg_Req); }

int kclCdfRegister(int handle) {
    const uint8_t one = 1;
    return encryptedCommand1(handle, KCL_EVENT_CDF_REGISTERED, 0, "kclCdfRegister", Gen_KSP_Cdf_Register_Req, &one);
}

int kclCdfUnregister(int handle, const void *ids32) {
    const uint8_t *ids = B(ids32);
    // The 32 bytes are two 16-byte values in a row, sent as separate fields. Null is passed on as
    // null for both, since adding 16 to it would give a bad pointer that no longer looks null.
    return encryptedCommand2(handle, KCL_EVENT_CDF_UNREGISTERED, 0, "kclCdfUnregister", Gen_KSP_Cdf_Unregister_Req, ids,
                             ids ? ids + 16 : nullptr);
}

int kclCdfAuthenticate(int handle, const void *ids32, const void *a32, const void *b32, const void *c32,
                       const void *d32) {
    const uint8_t *ids = B(ids32);
    // The band must be validated although the request itself is written plain.
    return performSerialized(handle, kValidatedChannel, KCL_EVENT_CDF_AUTHENTICATED, 0, KCL_COMMAND_TIMEOUT_MS,
                             KCL_ACTION_WRITE_PLAIN, "kclCdfAuthenticate",
                             makeSerializer6(Gen_KSP_Cdf_Authenticate_Req), ids, ids ? ids + 16 : nullptr, B(a32),
                             B(b32), B(c32), B(d32));
}

int kclGetRssi(int handle) {
    // Leaves out KCL_PRE_CHANNEL_FREE, so the signal strength can be asked for while another
    // command occupies the channel.
    return perform(0, handle, KCL_PRE_CONNECTED, 0, 0, 0, KCL_COMMAND_TIMEOUT_MS, KCL_ACTION_READ_RSSI, -1,
                   "kclGetRssi");
}

int kclGetFirmwareVersion(int handle) {
    // A plain attribute read: no packet is built, and the attribute index takes the place of the
    // usual -1.
    return perform(0, handle, kConnectedChannel, 0, KCL_EVENT_FIRMWARE_VERSION, 0, KCL_COMMAND_TIMEOUT_MS,
                   KCL_ACTION_READ, KELO_GATT_INDEX_FIRMWARE_VERSION, "kclGetFirmwareVersion");
}

int kclKspVersion(int handle) {
    return performSerialized(handle, kConnectedChannel, 0, 0, KCL_COMMAND_TIMEOUT_MS, KCL_ACTION_WRITE_PLAIN,
                             "kclKspVersion", makeSerializer0(Gen_KSP_Version_Req));
}

/* Sensor streams: start subscribes to the stream, then asks the band (after the subscription). */
int kclStartEcgStream(int handle) {
    return startStream(handle, KCL_EVENT_ECG_START, KELO_GATT_INDEX_ECG_STREAM, "kclStartEcgStream");
}
int kclStartAccelStream(int handle) {
    return startStream(handle, KCL_EVENT_ACCEL_START, KELO_GATT_INDEX_ACCELEROMETER, "kclStartAccelStream");
}
int kclStartGyroStream(int handle) {
    return startStream(handle, KCL_EVENT_GYRO_START, KELO_GATT_INDEX_GYROSCOPE, "kclStartGyroStream");
}
int kclStartGestureStream(int handle) {
    return startStream(handle, KCL_EVENT_GESTURE_START, KELO_GATT_INDEX_GESTURE_STREAM, "kclStartGestureStream");
}

// The single request field of the four stop commands. They need just this one encrypted write,
// while starting goes through startStream because a subscription has to come first.
static const uint8_t kOff = 0;
int kclStopEcgStream(int handle) {
    return encryptedCommand1(handle, KCL_EVENT_ECG_STOP, 0, "kclStopEcgStream", Gen_KSP_Ecg_Stream_Req, &kOff);
}
int kclStopAccelStream(int handle) {
    return encryptedCommand1(handle, KCL_EVENT_ACCEL_STOP, 0, "kclStopAccelStream", Gen_KSP_Accel_Stream_Req, &kOff);
}
int kclStopGyroStream(int handle) {
    return encryptedCommand1(handle, KCL_EVENT_GYRO_STOP, 0, "kclStopGyroStream", Gen_KSP_Gyro_Stream_Req, &kOff);
}
int kclStopGestureStream(int handle) {
    return encryptedCommand1(handle, KCL_EVENT_GESTURE_STOP, 0, "kclStopGestureStream", Gen_KSP_Gesture_Stream_Req,
                             &kOff);
}

/* ---- aad commands ---- */

int kclAuthenticate(int handle, const void *id16) {
    // The commands of this group pass aad as 1 and, where they name an event, use a KCL_AAD_ code.
    return encryptedCommand1(handle, KCL_AAD_AUTHENTICATE, 1, "kclAuthenticate", Gen_KSP_Authenticate_Req, B(id16));
}
int kclKeas(int handle) { return encryptedCommand0(handle, KCL_AAD_KEAS, 1, "kclKeas", Gen_KSP_Keas_Req); }
int kclKea(int handle, int index) {
    return encryptedByteCommand(handle, KCL_AAD_KEA, 1, "kclKea", Gen_KSP_Kea_Req, index);
}
int kclRevokeKea(int handle, const void *id16) {
    return encryptedCommand1(handle, KCL_AAD_KEA_REVOKED, 1, "kclRevokeKea", Gen_KSP_Revoke_Req, B(id16));
}
int kclClearProvisions(int handle) {
    return encryptedCommand0(handle, 0, 1, "kclClearProvisions", Gen_KSP_Clear_Provisions_Req);
}
int kclGetBiotemplateKey(int handle) {
    return encryptedCommand0(handle, KCL_AAD_BIOTEMPLATE_KEY, 1, "kclGetBiotemplateKey", Gen_KSP_Get_Biotemplate_Key_Req);
}
int kclGetStatus(int handle) {
    return encryptedCommand0(handle, KCL_AAD_STATUS, 1, "kclGetStatus", Gen_KSP_Get_Status_Req);
}
int kclSynchTime(int handle) {
    const uint64_t seconds = static_cast<uint64_t>(kclXWallSeconds());
    uint8_t minutes[4];
    // The time travels as whole minutes in four big-endian bytes plus the remaining seconds in
    // one. 1700000000 seconds gives 28333333 minutes, sent as 01 B0 55 15, and 20 seconds. Counted
    // in minutes, 32 bits last for thousands of years.
    kspPutU32BE(minutes, static_cast<uint32_t>(seconds / 60));
    const uint8_t rest = static_cast<uint8_t>(seconds % 60);
    return encryptedCommand2(handle, KCL_AAD_TIME_SYNCHED, 1, "kclSynchTime", Gen_KSP_Synch_Time_Req, minutes, &rest);
}
int kclSetLog(int handle, int level) {
    return encryptedByteCommand(handle, KCL_AAD_LOG_SET, 1, "kclSetLog", Gen_KSP_Set_Log_Req, level);
}
int kclSetAuthenticationMode(int handle, int mode, const void *data16) {
    const uint8_t m = static_cast<uint8_t>(mode);
    return encryptedCommand2(handle, KCL_AAD_AUTHENTICATION_MODE_SET, 1, "kclSetAuthenticationMode",
                             Gen_KSP_Set_Authentication_Mode_Req, &m, B(data16));
}
int kclBonds(int handle) { return encryptedCommand0(handle, KCL_AAD_BONDS, 1, "kclBonds", Gen_KSP_Bonds_Req); }
int kclBond(int handle, int index) {
    return encryptedByteCommand(handle, KCL_AAD_BOND, 1, "kclBond", Gen_KSP_Bond_Req, index);
}
int kclDeleteBond(int handle, int index) {
    return encryptedByteCommand(handle, KCL_AAD_BOND_DELETED, 1, "kclDeleteBond", Gen_KSP_Delete_Bond_Req, index);
}
int kclFitnessStart(int handle) {
    return encryptedCommand0(handle, KCL_AAD_FITNESS_STARTED, 1, "kclFitnessStart", Gen_KSP_Fitness_Start_Req);
}
int kclFitnessStop(int handle) {
    return encryptedCommand0(handle, KCL_AAD_FITNESS_STOPPED, 1, "kclFitnessStop", Gen_KSP_Fitness_Stop_Req);
}
int kclFitnessErase(int handle) {
    return encryptedCommand0(handle, KCL_AAD_FITNESS_ERASED, 1, "kclFitnessErase", Gen_KSP_Fitness_Erase_Req);
}
int kclFitnessSummary(int handle, unsigned a, unsigned b) {
    uint8_t x[4], y[4];
    // Both numbers are sent as four big-endian bytes, a before b, so 1 becomes 00 00 00 01
    // whatever the byte order of the host.
    kspPutU32BE(x, a);
    kspPutU32BE(y, b);
    return encryptedCommand2(handle, KCL_AAD_FITNESS_SUMMARY, 1, "kclFitnessSummary", Gen_KSP_Fitness_Summary_Req, x, y);
}
int kclBatteryLevel(int handle) {
    return encryptedCommand0(handle, KCL_AAD_BATTERY_LEVEL, 1, "kclBatteryLevel", Gen_KSP_Battery_Level_Req);
}
int kclSaveAadProvision(int handle) {
    return encryptedCommand0(handle, KCL_AAD_PROVISION_SAVED, 1, "kclSaveAadProvision", Gen_KSP_Save_Aad_Provision_Req);
}
int kclAuthenticatorRegister(int handle, int flag, const void *data64) {
    const uint8_t f = static_cast<uint8_t>(flag);
    return encryptedCommand2(handle, KCL_AAD_AUTHENTICATOR_REGISTERED, 1, "kclAuthenticatorRegister",
                             Gen_KSP_Authenticator_Register_Req, &f, B(data64));
}
int kclAuthenticatorUnregister(int handle, const void *id16) {
    return encryptedCommand1(handle, KCL_AAD_AUTHENTICATOR_UNREGISTERED, 1, "kclAuthenticatorUnregister",
                             Gen_KSP_Authenticator_Unregister_Req, B(id16));
}
int kclAuthenticatorAssert(int handle, const void *id16, const void *data64) {
    return encryptedCommand2(handle, KCL_AAD_AUTHENTICATOR_ASSERTED, 1, "kclAuthenticatorAssert",
                             Gen_KSP_Authenticator_Assert_Req, B(id16), B(data64));
}
int kclAuthenticatorUpdate(int handle, const void *id16, int flag, const void *data64) {
    const uint8_t f = static_cast<uint8_t>(flag);
    return performSerialized(handle, kValidatedChannel, KCL_AAD_AUTHENTICATOR_UPDATED, 1, KCL_COMMAND_TIMEOUT_MS,
                             KCL_ACTION_WRITE_ENCRYPTED, "kclAuthenticatorUpdate",
                             makeSerializer3(Gen_KSP_Authenticator_Update_Req), B(id16), &f, B(data64));
}
int kclGetSerial(int handle) {
    return encryptedCommand0(handle, KCL_AAD_SERIAL, 1, "kclGetSerial", Gen_KSP_Get_Serial_Req);
}
int kclIchannel(int handle, int flag, const void *data16) {
    const uint8_t f = static_cast<uint8_t>(flag);
    return encryptedCommand2(handle, KCL_AAD_ICHANNEL, 1, "kclIchannel", Gen_KSP_Ichannel_Req, &f, B(data16));
}
int kclShutdown(int handle, int mode) {
    return encryptedByteCommand(handle, KCL_AAD_SHUTDOWN, 1, "kclShutdown", Gen_KSP_Shutdown_Req, mode);
}

/* Transfers: kcl_transfer.cpp. */

int kclCancel(int handle) {
    KclHandleRecord *r = lockAndGetHandle(handle, "kclCancel");
    if (!r) return KCL_FALSE;
    // Either sign of a transfer is enough to go on. Without one there is nothing to cancel, and
    // the band is not bothered.
    if (r->bleStatus != KCL_X_TRANSFERRING && !r->downloading) {
        kclLogError("handle %d is not uploading or downloading, BLE status %u", handle, r->bleStatus);
        unlockApi("kclCancel");
        return KCL_FALSE;
    }
    const int built = Gen_KSP_Cancel_Req(r->packet);
    // KCL_PRE_CHANNEL_FREE is left out on purpose: the transfer to be cancelled is what occupies
    // the channel, so kValidatedChannel would refuse the very case this is for. As in
    // kclDisconnect, perform is told that the mutex is already held.
    return perform(1, handle, KCL_PRE_VALIDATED | KCL_PRE_CONNECTED, built, KCL_AAD_CANCELLED, 1,
                   KCL_COMMAND_TIMEOUT_MS, KCL_ACTION_WRITE_ENCRYPTED, -1, "kclCancel");
}

}  // extern "C"
