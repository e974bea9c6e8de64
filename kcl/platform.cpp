// Platform layer over the C++ standard library's threads (POSIX threads underneath).
//
// The mutex is our own recursive mutex rather than a pthread one: it knows its owner, so that a
// timer being cancelled can tell whether its callback waits for a mutex the canceller holds, and a
// callback waiting in platformTimerLock can be woken to give up.
#include "kcl_platform.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <iterator>
#include <list>
#include <mutex>
#include <new>
#include <thread>

struct KclMutex {
    std::mutex m;                 // guards owner changes and depth
    std::condition_variable cv;   // signalled when the mutex becomes free
    std::atomic<std::thread::id> owner{};
    unsigned depth = 0;
};

struct KclCondition {
    std::mutex m;
    std::condition_variable cv;
};

struct KclTimer {
    KclTimerCallback callback = nullptr;
    void *data = nullptr;
    int periodMs = 0;
    int oneShot = 0;
    // Guarded by cond->m. `cancelled` is atomic as well because a callback waiting in
    // platformTimerLock reads it under the awaited mutex's own lock.
    int alive = 1;
    std::atomic<int> cancelled{0};
    int abandoned = 0;
    int inCallback = 0;
    KclCondition *cond = nullptr;
    // Owner and thread each hold one reference; whoever lets go last frees the timer. This is what
    // lets a cancel return without waiting for a callback that is stuck on the canceller's mutex.
    int refs = 2;
    // The mutex the callback currently waits for, and whether that wait gives up on cancellation.
    KclMutex *blockedOn = nullptr;
    int blockedCanGiveUp = 0;
};

namespace {

thread_local KclTimer *tlsTimer = nullptr;

// Every timer thread, so that a thread that has let go of its timer can be joined: counting alone
// would let finishing return while the thread is still on its way out of the library's code.
struct TimerThread {
    std::thread thread;
    bool finished = false;  // guarded by gThreadsMutex; the thread touches nothing of ours after it
};

std::mutex gThreadsMutex;  // a leaf: nothing else is taken under it
std::condition_variable gThreadsCv;
int gThreads = 0;
thread_local int tRefused = 0;  // timer threads the system refused to this thread

// Never destroyed at process exit (joinable threads must not meet a destructor then); freed at unload.
std::list<TimerThread> &threadList() {
    static auto *list = new std::list<TimerThread>;
    return *list;
}

void threadsLeave(TimerThread *self) {
    std::lock_guard<std::mutex> lk(gThreadsMutex);
    self->finished = true;
    --gThreads;
    gThreadsCv.notify_all();
}

// Joins the threads that have let go of their timers; each is gone or about to return, holding no
// lock, so the joins are short.
void joinFinishedThreads() {
    std::list<TimerThread> done;
    {
        std::lock_guard<std::mutex> lk(gThreadsMutex);
        std::list<TimerThread> &all = threadList();
        for (auto it = all.begin(); it != all.end();) {
            const auto next = std::next(it);
            if (it->finished) done.splice(done.end(), all, it);
            it = next;
        }
    }
    for (TimerThread &entry : done)
        if (entry.thread.joinable()) entry.thread.join();
}

void setBlocked(KclTimer *t, KclMutex *mutex, int canGiveUp) {
    std::lock_guard<std::mutex> lk(t->cond->m);
    t->blockedOn = mutex;
    t->blockedCanGiveUp = mutex ? canGiveUp : 0;
    // A canceller waiting for this callback re-checks whether it now waits on the canceller.
    t->cond->cv.notify_all();
}

// Takes the mutex. With giveUp on a timer thread, returns 1 without it as soon as the timer is
// cancelled while waiting.
int acquire(KclMutex *mx, bool giveUp) {
    const std::thread::id self = std::this_thread::get_id();
    const std::thread::id none{};
    KclTimer *t = tlsTimer;
    int rc = 0;
    bool blocked = false;
    {
        std::unique_lock<std::mutex> lk(mx->m);
        if (mx->owner.load() == self) {
            ++mx->depth;
        } else {
            if (mx->owner.load() != none && t) {
                // Registered outside mx->m: a canceller takes the timer lock before mx->m.
                lk.unlock();
                setBlocked(t, mx, giveUp ? 1 : 0);
                blocked = true;
                lk.lock();
            }
            while (mx->owner.load() != none) {
                if (giveUp && t && t->cancelled.load()) break;
                mx->cv.wait(lk);
            }
            if (mx->owner.load() == none) {
                mx->owner.store(self);
                mx->depth = 1;
            } else {
                rc = 1;
            }
        }
    }
    if (blocked) setBlocked(t, nullptr, 0);
    return rc;
}

int release(KclMutex *mx) {
    std::lock_guard<std::mutex> lk(mx->m);
    if (mx->owner.load() != std::this_thread::get_id()) return 1;
    if (--mx->depth == 0) {
        mx->owner.store(std::thread::id{});
        mx->cv.notify_all();
    }
    return 0;
}

void freeTimer(KclTimer *t) {
    platformConditionDestroy(t->cond);
    delete t;
}

void timerRun(KclTimer *t, TimerThread *self) {
    tlsTimer = t;
    std::unique_lock<std::mutex> lk(t->cond->m);
    for (;;) {
        // Sleep on the condition, so that a cancel wakes the thread at once.
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(t->periodMs > 0 ? t->periodMs : 0);
        while (!t->cancelled.load() && !t->abandoned && std::chrono::steady_clock::now() < deadline)
            t->cond->cv.wait_until(lk, deadline);
        if (t->cancelled.load() || t->abandoned) break;
        t->inCallback = 1;
        lk.unlock();
        t->callback(t->data);
        lk.lock();
        t->inCallback = 0;
        t->cond->cv.notify_all();
        if (t->oneShot || t->cancelled.load() || t->abandoned) break;
    }
    t->alive = 0;
    t->cond->cv.notify_all();
    const bool last = --t->refs == 0;
    lk.unlock();
    tlsTimer = nullptr;
    if (last) freeTimer(t);
    threadsLeave(self);
}

}  // namespace

extern "C" {

const char *platformName(void) {
#if defined(_WIN32)
    return "Windows";
#elif defined(__APPLE__)
    return "macOS";
#elif defined(__linux__)
    return "Linux";
#else
    return "unknown";
#endif
}

void platformLocalTime(int *year, int *month, int *day, int *hour, int *minute, int *second,
                       int *millisecond) {
    struct timespec ts {};
    clock_gettime(CLOCK_REALTIME, &ts);
    struct tm tm {};
    time_t secs = ts.tv_sec;
    localtime_r(&secs, &tm);
    if (year) *year = tm.tm_year + 1900;
    if (month) *month = tm.tm_mon + 1;
    if (day) *day = tm.tm_mday;
    if (hour) *hour = tm.tm_hour;
    if (minute) *minute = tm.tm_min;
    if (second) *second = tm.tm_sec;
    if (millisecond) *millisecond = static_cast<int>(ts.tv_nsec / 1000000);
}

void platformSleep(int milliseconds) {
    if (milliseconds > 0) std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

KclMutex *platformMutexCreate(void) { return new (std::nothrow) KclMutex; }

int platformMutexDestroy(KclMutex *mutex) {
    if (!mutex) return 0;
    {
        std::lock_guard<std::mutex> lk(mutex->m);
        if (mutex->owner.load() != std::thread::id{}) return 1;
    }
    delete mutex;
    return 0;
}

void platformMutexLock(KclMutex *mutex) { acquire(mutex, false); }

int platformMutexUnlock(KclMutex *mutex) { return release(mutex); }

void platformMutexLockTagged(KclMutex *mutex, const char *tag) {
    (void)tag;
    acquire(mutex, false);
}

int platformMutexUnlockTagged(KclMutex *mutex, const char *tag) {
    (void)tag;
    return release(mutex);
}

KclCondition *platformConditionCreate(void) { return new (std::nothrow) KclCondition; }

int platformConditionDestroy(KclCondition *condition) {
    delete condition;
    return 0;
}

int platformConditionEnter(KclCondition *condition) {
    condition->m.lock();
    return 0;
}

int platformConditionLeave(KclCondition *condition) {
    condition->m.unlock();
    return 0;
}

int platformConditionWait(KclCondition *condition) {
    std::unique_lock<std::mutex> lk(condition->m, std::adopt_lock);
    condition->cv.wait(lk);
    lk.release();
    return 0;
}

int platformConditionWakeAll(KclCondition *condition) {
    condition->cv.notify_all();
    return 0;
}

KclTimer *platformTimerCreate(KclTimerCallback callback, void *data, int periodMs, int oneShot) {
    if (!callback) return nullptr;
    KclTimer *t = new (std::nothrow) KclTimer;
    if (!t) return nullptr;
    t->cond = platformConditionCreate();
    if (!t->cond) {
        delete t;
        return nullptr;
    }
    t->callback = callback;
    t->data = data;
    t->periodMs = periodMs;
    t->oneShot = oneShot ? 1 : 0;
    joinFinishedThreads();  // keeps the list as short as the number of running timers
    std::lock_guard<std::mutex> lk(gThreadsMutex);
    std::list<TimerThread> &all = threadList();
    try {
        all.emplace_back();
    } catch (...) {
        freeTimer(t);
        return nullptr;
    }
    try {
        all.back().thread = std::thread(timerRun, t, &all.back());
    } catch (...) {
        all.pop_back();
        freeTimer(t);
        ++tRefused;
        return nullptr;
    }
    ++gThreads;
    return t;
}

int platformTimerDestroy(KclTimer *t) {
    if (!t) return 0;
    std::unique_lock<std::mutex> lk(t->cond->m);
    if (t->abandoned) return 1;
    // Cancelled first: a callback that has not got its mutex yet gives up instead of acting late.
    t->cancelled.store(1);
    t->cond->cv.notify_all();
    if (tlsTimer != t) {
        if (t->blockedOn && t->blockedCanGiveUp) {
            KclMutex *mx = t->blockedOn;
            std::lock_guard<std::mutex> g(mx->m);
            mx->cv.notify_all();
        }
        if (t->oneShot) {
            const std::thread::id self = std::this_thread::get_id();
            // A running callback finishes first, unless it is stuck on a mutex that we hold and
            // cannot give up: waiting for it then would never end.
            while (t->inCallback &&
                   !(t->blockedOn && !t->blockedCanGiveUp && t->blockedOn->owner.load() == self))
                t->cond->cv.wait(lk);
        }
    }
    const bool last = --t->refs == 0;
    lk.unlock();
    if (last) freeTimer(t);
    return 0;
}

int platformTimerAbandon(KclTimer *t) {
    if (!t) return 0;
    std::lock_guard<std::mutex> lk(t->cond->m);
    if (t->cancelled.load()) return 1;
    if (!t->abandoned) {
        t->abandoned = 1;
        --t->refs;
        t->cond->cv.notify_all();
    }
    return 0;
}

int platformTimerLock(KclMutex *mutex, const char *tag) {
    (void)tag;
    if (acquire(mutex, true) != 0) return 1;
    KclTimer *t = tlsTimer;
    if (t && t->cancelled.load()) {
        release(mutex);
        return 1;
    }
    return 0;
}

int platformTimerCancelled(void) {
    KclTimer *t = tlsTimer;
    return t && t->cancelled.load() ? 1 : 0;
}

int platformThreadsRefusedHere(void) { return tRefused; }

int platformTimerThreadCount(void) {
    std::lock_guard<std::mutex> lk(gThreadsMutex);
    return gThreads;
}

void platformTimerRelease(void) {
    joinFinishedThreads();
    std::lock_guard<std::mutex> lk(gThreadsMutex);
    if (gThreads != 0 || !threadList().empty()) return;
    delete &threadList();
}

int platformTimerWaitThreads(int timeoutMs) {
    const int own = tlsTimer ? 1 : 0;
    bool done = false;
    {
        std::unique_lock<std::mutex> lk(gThreadsMutex);
        done = gThreadsCv.wait_for(lk, std::chrono::milliseconds(timeoutMs > 0 ? timeoutMs : 0),
                                   [own] { return gThreads <= own; });
    }
    joinFinishedThreads();
    return done ? 0 : 1;
}

}  // extern "C"
