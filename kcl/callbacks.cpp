// The event queue and its delivery. Producers copy events into one FIFO under the callbacks mutex
// and the callbacks lock; delivery takes one event off at a time, builds the list of matching
// behaviours under the locks and calls them without any lock held. Events carry keys and nonces, so
// every record is wiped before its memory is released.
//
// One aad event owns heap memory: the downloaded event carries the downloaded buffer. The receiver
// takes it over only when the event reaches at least one behaviour; an event this layer discards
// undelivered (refused at queueing, dropped at closing, matched by no behaviour) frees the buffer.
//
// The callbacks mutex and lock are made once and live for the whole process, like the API mutex:
// an application thread may call in at any moment, also while the library finishes, and must always
// find them. Whether delivery is open is state under the mutex, so a call either completes before
// closing frees the behaviours or is refused after it.
#include "kcl_callbacks.h"

#include <atomic>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <new>

#include "kcl_internal.h"
#include "kcl_log.h"
#include "kcl_platform.h"
#include "tsl_hash.h"

namespace {

union AnyEvent {
    KclEvent event;
    KclAadEvent aad;
};

struct KclEventQueueNode {
    int aad = 0;
    AnyEvent record{};
    KclEventQueueNode *next = nullptr;
};

struct KclDelivery {
    int aad = 0;
    KclCallback callback = nullptr;
    KclAadCallback aadCallback = nullptr;
    void *userData = nullptr;
    AnyEvent record{};
    KclDelivery *next = nullptr;
};

// Behaviour list and open flag: guarded by the callbacks mutex. Queue, count, closing, thread-done
// and synchronous flags: guarded by the callbacks lock. The timer belongs to init, stop and close,
// which the library runs one at a time.
KclBehavior *gBehaviors = nullptr;
int gOpen = 0;
KclEventQueueNode *gHead = nullptr;
KclEventQueueNode *gTail = nullptr;
int gCount = 0;
int gClosing = 1;
int gThreadDone = 1;
int gSynchronous = 0;
KclTimer *gTimer = nullptr;
std::atomic<int (*)(void)> gRunning{nullptr};
std::atomic<void (*)(const void *, size_t)> gReleaseHook{nullptr};
std::atomic<uint64_t (*)(void)> gClock{nullptr};

uint64_t loadLineNow() {
    auto clock = gClock.load();
    return clock ? clock() : kclXMonotonicMs();
}

// A log line about the queue's load, written at most once a second with the number of times its
// cause happened since the line before: the queue stays full under a crowd of bands, and a line per
// dropped advertisement would fill the disk. Guarded by the callbacks lock.
struct RateLimitedLine {
    uint64_t lastMs = 0;
    bool written = false;
    uint64_t pending = 0;  // occurrences not reported yet

    // Counts one occurrence: true when the line is due now (pending then holds the number to report).
    bool occur(uint64_t nowMs) {
        ++pending;
        return !written || nowMs < lastMs || nowMs - lastMs >= KCL_LOAD_LINE_INTERVAL_MS;
    }
    void wrote(uint64_t nowMs) {
        lastMs = nowMs;
        written = true;
        pending = 0;
    }
};
RateLimitedLine gDroppedLine;
RateLimitedLine gCrowdedLine;

// What was counted since the last lines, when delivery ends; the callbacks lock is held.
void reportPendingLoadLines() {
    if (gDroppedLine.pending)
        kclLogError("%" PRIu64 " more advertisements were dropped since the last such line", gDroppedLine.pending);
    if (gCrowdedLine.pending)
        kclLogError("the queue held more than %d events %" PRIu64 " more times since the last such line",
                    KCL_QUEUE_WARNING_COUNT, gCrowdedLine.pending);
    gDroppedLine = RateLimitedLine{};
    gCrowdedLine = RateLimitedLine{};
}

struct CallbacksLocks {
    KclMutex *mutex;
    KclCondition *lock;
};

// Made on first use and freed only at unload; either is null only when it could not be made.
const CallbacksLocks &callbacksLocks() {
    static const CallbacksLocks locks{platformMutexCreate(), platformConditionCreate()};
    return locks;
}

// Set while this thread delivers events: it must never wait for the queue to drain.
thread_local bool tlsDelivering = false;

size_t recordSize(int aad) { return aad ? sizeof(KclAadEvent) : sizeof(KclEvent); }

int recordType(int aad, const AnyEvent &r) { return aad ? r.aad.type : r.event.type; }

int recordHandle(int aad, AnyEvent &r) {
    const int32_t *field = aad ? aadEventHandleField(&r.aad) : eventHandleField(&r.event);
    return field ? *field : -1;
}

// Every event record dies through here.
void wipe(void *record, size_t size) {
    tsl_secure_zero(record, size);
    if (auto hook = gReleaseHook.load()) hook(record, size);
}

// Frees the heap buffer an event owns while nobody has received it (the downloaded data).
void releaseUndeliveredPayload(int aad, void *record) {
    if (!aad) return;
    auto *event = static_cast<KclAadEvent *>(record);
    if (event->type != KCL_AAD_DOWNLOADED) return;
    std::free(event->downloaded.data);
    event->downloaded.data = nullptr;
}

void discardNode(KclEventQueueNode *n) {
    wipe(&n->record, recordSize(n->aad));
    delete n;
}

// A node that no behaviour received: what its event owns goes with it.
void discardUndelivered(KclEventQueueNode *n) {
    releaseUndeliveredPayload(n->aad, &n->record);
    discardNode(n);
}

void discardDelivery(KclDelivery *d) {
    wipe(&d->record, recordSize(d->aad));
    delete d;
}

bool isAdvertisement(int aad, int type) {
    return aad ? type == KCL_AAD_FIND
               : (type == KCL_EVENT_DISCOVERY || type == KCL_EVENT_FIND || type == KCL_EVENT_DETECTION);
}

bool running() {
    auto check = gRunning.load();
    return check == nullptr || check() != 0;
}

void *fnAddress(KclCallback f) { return reinterpret_cast<void *>(f); }
void *fnAddress(KclAadCallback f) { return reinterpret_cast<void *>(f); }

void *behaviorAddress(const KclBehavior *b) {
    return b->aad ? fnAddress(b->aadCallback) : fnAddress(b->callback);
}

bool equalBehavior(const KclBehavior *b, int aad, KclCallback cb, KclAadCallback aadCb, void *userData,
                   int type, int handle) {
    if (b->aad != aad || b->userData != userData || b->type != type || b->handle != handle) return false;
    return aad ? b->aadCallback == aadCb : b->callback == cb;
}

bool matches(const KclBehavior *b, int aad, int type, const int32_t *handleField) {
    if (b->aad != aad) return false;
    if (b->type != 0 && b->type != type) return false;
    if (b->handle == -1) return true;
    return handleField && *handleField == b->handle;
}

int addBehavior(int aad, KclCallback cb, KclAadCallback aadCb, void *userData, int type, int handle,
                bool publicCall) {
    KclMutex *const mutex = callbacksLocks().mutex;
    if (!mutex) return 0;
    platformMutexLock(mutex);
    // Checked under the mutex: closing frees the list under it too.
    if (!gOpen || (publicCall && !running())) {
        platformMutexUnlock(mutex);
        return 0;
    }
    KclBehavior **tail = &gBehaviors;
    for (KclBehavior *b = gBehaviors; b; b = b->next) {
        if (equalBehavior(b, aad, cb, aadCb, userData, type, handle)) {
            platformMutexUnlock(mutex);
            return 0;
        }
        tail = &b->next;
    }
    KclBehavior *b = new (std::nothrow) KclBehavior{};
    if (!b) {
        platformMutexUnlock(mutex);
        return 0;
    }
    b->aad = aad;
    if (aad)
        b->aadCallback = aadCb;
    else
        b->callback = cb;
    b->userData = userData;
    b->type = type;
    b->handle = handle;
    *tail = b;
    if (publicCall) {
        kclLogVerbose(KCL_TAG_CALLBACK, "adding behavior aad: %d callback: %p userData: %p type: %d handle: %d", aad,
                      behaviorAddress(b), userData, type, handle);
        kclLogVerbose(KCL_TAG_CALLBACK, "first callback is %p", behaviorAddress(gBehaviors));
    }
    platformMutexUnlock(mutex);
    return 1;
}

int removeBehavior(int aad, KclCallback cb, KclAadCallback aadCb, void *userData, int type, int handle) {
    const CallbacksLocks &locks = callbacksLocks();
    KclMutex *const mutex = locks.mutex;
    if (!mutex || !locks.lock) return 0;
    platformMutexLock(mutex);
    if (!gOpen || !running()) {
        platformMutexUnlock(mutex);
        return 0;
    }
    for (KclBehavior **link = &gBehaviors; *link; link = &(*link)->next) {
        KclBehavior *b = *link;
        if (equalBehavior(b, aad, cb, aadCb, userData, type, handle)) {
            *link = b->next;
            delete b;
            platformMutexUnlock(mutex);
            return 1;
        }
    }
    void *address = aad ? fnAddress(aadCb) : fnAddress(cb);
    kclLogVerbose(KCL_TAG_CALLBACK,
                  "no behavior to remove aad: %d callback: %p userData: %p type: %d handle: %d", aad, address,
                  userData, type, handle);
    platformMutexUnlock(mutex);
    // Wait for the queue to drain, except where nobody else would drain it: on the delivering
    // thread itself, and in synchronous mode. Closing ends the wait.
    if (!tlsDelivering) {
        platformConditionEnter(locks.lock);
        while (!gSynchronous && gHead && !gClosing) platformConditionWait(locks.lock);
        platformConditionLeave(locks.lock);
    }
    return 0;
}

void enqueue(int aad, void *record) {
    const size_t size = recordSize(aad);
    KclEventQueueNode *n = new (std::nothrow) KclEventQueueNode;
    if (n) {
        n->aad = aad;
        std::memcpy(&n->record, record, size);
    } else {
        releaseUndeliveredPayload(aad, record);
    }
    tsl_secure_zero(record, size);
    if (!n) {
        kclLogError("no memory to queue an event");
        return;
    }
    const CallbacksLocks &locks = callbacksLocks();
    KclMutex *const mutex = locks.mutex;
    KclCondition *const lock = locks.lock;
    if (!mutex || !lock) {
        discardUndelivered(n);
        return;
    }
    const int type = recordType(aad, n->record);
    const int handle = recordHandle(aad, n->record);
    platformMutexLock(mutex);
    platformConditionEnter(lock);
    if (gClosing) {
        platformConditionLeave(lock);
        platformMutexUnlock(mutex);
        discardUndelivered(n);
        return;
    }
    if (gCount >= KCL_ADVERTISEMENT_DROP_QUEUED && isAdvertisement(aad, type)) {
        const uint64_t now = loadLineNow();
        if (gDroppedLine.occur(now)) {
            kclLogError("%d events were queued, dropping an advertisement (%" PRIu64
                        " dropped since the last such line)",
                        gCount, gDroppedLine.pending);
            gDroppedLine.wrote(now);
        }
        platformConditionLeave(lock);
        platformMutexUnlock(mutex);
        discardUndelivered(n);
        return;
    }
    kclLogVerbose(KCL_TAG_CALLBACK, "queuing event aad: %d type: %d handle: %d", aad, type, handle);
    if (gTail)
        gTail->next = n;
    else
        gHead = n;
    gTail = n;
    ++gCount;
    if (gCount > KCL_QUEUE_WARNING_COUNT) {
        const uint64_t now = loadLineNow();
        if (gCrowdedLine.occur(now)) {
            kclLogError("%d events were queued, which is quite a lot (%" PRIu64 " times since the last such line)",
                        gCount, gCrowdedLine.pending);
            gCrowdedLine.wrote(now);
        }
    }
    platformConditionWakeAll(lock);
    platformConditionLeave(lock);
    platformMutexUnlock(mutex);
}

// Takes the list of queued nodes off the queue; the caller holds the callbacks lock.
KclEventQueueNode *takeAllLocked() {
    KclEventQueueNode *n = gHead;
    gHead = gTail = nullptr;
    gCount = 0;
    return n;
}

// Queued events that will never be delivered (closing, or a new start).
void discardAll(KclEventQueueNode *n) {
    while (n) {
        KclEventQueueNode *next = n->next;
        discardUndelivered(n);
        n = next;
    }
}

void callbacksThread(void *) {
    KclCondition *const lock = callbacksLocks().lock;
    tlsDelivering = true;
    platformConditionEnter(lock);
    for (;;) {
        while (!gHead && !gClosing) platformConditionWait(lock);
        if (gClosing) break;
        platformConditionLeave(lock);
        dispatchEvents();
        platformConditionEnter(lock);
    }
    // Whatever is still queued at closing is never delivered.
    discardAll(takeAllLocked());
    gThreadDone = 1;
    platformConditionWakeAll(lock);
    platformConditionLeave(lock);
    tlsDelivering = false;
}

}  // namespace

extern "C" {

int32_t *eventHandleField(KclEvent *event) {
    if (!event) return nullptr;
    if (event->type == KCL_EVENT_ERROR) return &event->error.handle;
    if (event->type >= KCL_EVENT_DISCOVERY && event->type <= KCL_EVENT_NOTIFIED) return &event->validation.handle;
    return nullptr;
}

int32_t *aadEventHandleField(KclAadEvent *event) {
    if (!event) return nullptr;
    if (event->type >= KCL_AAD_AUTHENTICATE && event->type <= KCL_AAD_SHUTDOWN) return &event->completion.handle;
    return nullptr;
}

int isFrequentEvent(int aad, int type) {
    if (aad) return type == KCL_AAD_FIND;
    return type == KCL_EVENT_DISCOVERY || type == KCL_EVENT_FIND || type == KCL_EVENT_DETECTION ||
           type == KCL_EVENT_ECG || type == KCL_EVENT_ACCEL || type == KCL_EVENT_GYRO;
}

int kclAddBehavior(KclCallback callback, void *userData, int type, int handle) {
    return addBehavior(0, callback, nullptr, userData, type, handle, true);
}

int kclRemoveBehavior(KclCallback callback, void *userData, int type, int handle) {
    return removeBehavior(0, callback, nullptr, userData, type, handle);
}

int kclAddAadBehavior(KclAadCallback callback, void *userData, int type, int handle) {
    return addBehavior(1, nullptr, callback, userData, type, handle, true);
}

int kclRemoveAadBehavior(KclAadCallback callback, void *userData, int type, int handle) {
    return removeBehavior(1, nullptr, callback, userData, type, handle);
}

void callbacksSetRunningCheck(int (*check)(void)) { gRunning = check; }

void callbacksSetReleaseHook(void (*hook)(const void *, size_t)) { gReleaseHook = hook; }

void callbacksSetClock(uint64_t (*nowMs)(void)) { gClock = nowMs; }

int callbacksInit(int synchronous) {
    const CallbacksLocks &locks = callbacksLocks();
    KclMutex *const mutex = locks.mutex;
    KclCondition *const lock = locks.lock;
    if (!mutex || !lock) {
        kclLogError("failed to create callbacks mutex");
        return 0;
    }
    // Leftovers of a delivery that was never closed are released, not reused.
    platformMutexLock(mutex);
    platformConditionEnter(lock);
    KclBehavior *oldBehaviors = gBehaviors;
    gBehaviors = nullptr;
    KclEventQueueNode *oldQueue = takeAllLocked();
    gDroppedLine = RateLimitedLine{};
    gCrowdedLine = RateLimitedLine{};
    gClosing = 0;
    gSynchronous = synchronous ? 1 : 0;
    gThreadDone = gSynchronous;  // no thread: nothing to wait for
    gOpen = 1;
    platformConditionLeave(lock);
    platformMutexUnlock(mutex);
    while (oldBehaviors) {
        KclBehavior *next = oldBehaviors->next;
        delete oldBehaviors;
        oldBehaviors = next;
    }
    discardAll(oldQueue);

    gTimer = nullptr;
    if (!synchronous) {
        gTimer = platformTimerCreate(callbacksThread, nullptr, 1, 1);
        if (!gTimer) {
            kclLogError("failed to create callbacks timer");
            platformMutexLock(mutex);
            platformConditionEnter(lock);
            gOpen = 0;
            gClosing = 1;
            gThreadDone = 1;
            platformConditionWakeAll(lock);
            platformConditionLeave(lock);
            platformMutexUnlock(mutex);
            return 0;
        }
    }
    kclLogVerbose(KCL_TAG_CALLBACK, "initial behavior is %p", static_cast<void *>(nullptr));
    return 1;
}

void callbacksRelease(void) {
    const CallbacksLocks &locks = callbacksLocks();
    platformConditionDestroy(locks.lock);
    platformMutexDestroy(locks.mutex);
}

void addInitialBehavior(KclCallback callback, void *userData, int type, int handle) {
    addBehavior(0, callback, nullptr, userData, type, handle, false);
}

void queueEvent(KclEvent *event) {
    if (event) enqueue(0, event);
}

void queueAadEvent(KclAadEvent *event) {
    if (event) enqueue(1, event);
}

void dispatchEvents(void) {
    const CallbacksLocks &locks = callbacksLocks();
    KclMutex *const mutex = locks.mutex;
    KclCondition *const lock = locks.lock;
    if (!mutex || !lock) return;
    const bool wasDelivering = tlsDelivering;
    tlsDelivering = true;
    const int64_t started = kclXMonotonicSeconds();
    for (;;) {
        KclDelivery *first = nullptr;
        KclDelivery **tail = &first;
        platformMutexLock(mutex);
        platformConditionEnter(lock);
        // Once finishing has begun nothing more is delivered.
        if (gHead && !gClosing) {
            KclEventQueueNode *n = gHead;
            gHead = n->next;
            if (!gHead) gTail = nullptr;
            --gCount;
            const int type = recordType(n->aad, n->record);
            const int32_t *field = n->aad ? aadEventHandleField(&n->record.aad) : eventHandleField(&n->record.event);
            for (KclBehavior *b = gBehaviors; b; b = b->next) {
                if (!matches(b, n->aad, type, field)) continue;
                KclDelivery *d = new (std::nothrow) KclDelivery;
                if (!d) {
                    kclLogError("no memory to deliver an event");
                    continue;
                }
                d->aad = n->aad;
                d->callback = b->aad ? nullptr : b->callback;
                d->aadCallback = b->aad ? b->aadCallback : nullptr;
                d->userData = b->userData;
                std::memcpy(&d->record, &n->record, recordSize(n->aad));
                *tail = d;
                tail = &d->next;
            }
            // Delivered to a behaviour: its receiver owns what the event carries.
            if (first)
                discardNode(n);
            else
                discardUndelivered(n);
        }
        platformConditionLeave(lock);
        platformMutexUnlock(mutex);

        const int64_t before = kclXMonotonicSeconds();
        while (first) {
            KclDelivery *d = first;
            first = d->next;
            const int type = recordType(d->aad, d->record);
            const int handle = recordHandle(d->aad, d->record);
            void *address = d->aad ? fnAddress(d->aadCallback) : fnAddress(d->callback);
            if (isFrequentEvent(d->aad, type))
                kclLogVerbose(KCL_TAG_CALLBACK, "dispatching event aad: %d type: %d handle: %d callback: %p", d->aad,
                              type, handle, address);
            else
                kclLogInfo("dispatching event aad: %d type: %d handle: %d callback: %p", d->aad, type, handle,
                           address);
            // The callback gets its own copy, so it cannot disturb the delivery of the others.
            AnyEvent local;
            std::memcpy(&local, &d->record, recordSize(d->aad));
            if (d->aad)
                d->aadCallback(&local.aad, d->userData);
            else
                d->callback(&local.event, d->userData);
            wipe(&local, recordSize(d->aad));
            discardDelivery(d);
        }
        if (kclXMonotonicSeconds() - before > 1)
            kclLogError("an event's worth of callbacks took 1 or more seconds -- reduce callback duration");

        platformMutexLock(mutex);
        platformConditionEnter(lock);
        const bool more = gHead != nullptr && !gClosing;
        if (!gHead) platformConditionWakeAll(lock);
        platformConditionLeave(lock);
        platformMutexUnlock(mutex);
        if (!more) break;
    }
    if (kclXMonotonicSeconds() - started > 1)
        kclLogError("event queue was not empty for 1 or more seconds -- reduce callback duration or event rate");
    tlsDelivering = wasDelivering;
}

void callbacksStop(void) {
    KclCondition *const lock = callbacksLocks().lock;
    if (!lock) return;
    platformConditionEnter(lock);
    gClosing = 1;
    platformConditionWakeAll(lock);
    // Wait for the callbacks thread to stop delivering, unless we are that thread.
    if (gTimer && !tlsDelivering)
        while (!gThreadDone) platformConditionWait(lock);
    platformConditionLeave(lock);
}

int callbacksClose(void) {
    const CallbacksLocks &locks = callbacksLocks();
    KclMutex *const mutex = locks.mutex;
    KclCondition *const lock = locks.lock;
    if (!lock || !mutex) return 1;
    platformConditionEnter(lock);
    gClosing = 1;
    platformConditionWakeAll(lock);
    platformConditionLeave(lock);
    if (gTimer) {
        // One-shot: waits until the callbacks loop has returned.
        platformTimerDestroy(gTimer);
        gTimer = nullptr;
    }
    platformConditionEnter(lock);
    KclEventQueueNode *left = takeAllLocked();
    reportPendingLoadLines();
    platformConditionLeave(lock);
    discardAll(left);

    // From here every behaviour call is refused; the mutex and lock stay for the next run.
    platformMutexLock(mutex);
    gOpen = 0;
    KclBehavior *b = gBehaviors;
    gBehaviors = nullptr;
    platformMutexUnlock(mutex);
    while (b) {
        KclBehavior *next = b->next;
        delete b;
        b = next;
    }
    return 1;
}

}  // extern "C"
