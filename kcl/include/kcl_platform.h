/* The communication library's small platform layer: local time, sleeping, a recursive mutex, a lock
 * with a condition, and timers that run a function on a thread of their own, once or repeatedly.
 * Results follow the library's C convention: 0 success, nonzero failure, or a null pointer. */
#ifndef KCL_PLATFORM_H
#define KCL_PLATFORM_H

#ifdef __cplusplus
extern "C" {
#endif

typedef struct KclMutex KclMutex;
typedef struct KclCondition KclCondition;
typedef struct KclTimer KclTimer;

typedef void (*KclTimerCallback)(void *data);

/** The operating system the library was built for ("Linux", "Windows", "macOS"; "unknown" for any
 *  other), as kclInfo reports it. */
const char *platformName(void);

/* ---- time ---- */

/** Current local calendar time; each out-pointer may be null and is then skipped. */
void platformLocalTime(int *year, int *month, int *day, int *hour, int *minute, int *second,
                       int *millisecond);

/** Sleeps at least the given milliseconds (nothing for 0 or less). */
void platformSleep(int milliseconds);

/* ---- recursive mutex ---- */

/** A new unlocked mutex, or null (nothing allocated) when none can be made. */
KclMutex *platformMutexCreate(void);

/** Frees an unlocked mutex: 0. A mutex that some thread still holds is kept: nonzero. Null: 0. */
int platformMutexDestroy(KclMutex *mutex);

/** Takes the mutex, waiting without limit. The holder may take it again and must release it as
 *  often as it took it. */
void platformMutexLock(KclMutex *mutex);

/** Releases one hold: 0; nonzero when the calling thread does not hold the mutex. */
int platformMutexUnlock(KclMutex *mutex);

/** As lock and unlock; the tag is a short call-site label kept for reading the code only. */
void platformMutexLockTagged(KclMutex *mutex, const char *tag);
int platformMutexUnlockTagged(KclMutex *mutex, const char *tag);

/* ---- lock with a condition ---- */

/** A new lock with its condition, or null. */
KclCondition *platformConditionCreate(void);
/** Frees it (the lock must be free): 0. Null: 0. */
int platformConditionDestroy(KclCondition *condition);
/** Takes / releases the lock (not recursive): 0. */
int platformConditionEnter(KclCondition *condition);
int platformConditionLeave(KclCondition *condition);
/** With the lock held: releases it, waits for a wake-up, takes it again: 0. Wake-ups may be
 *  spurious, so callers wait in a loop on their own predicate. */
int platformConditionWait(KclCondition *condition);
/** Wakes every waiter: 0. */
int platformConditionWakeAll(KclCondition *condition);

/* ---- timers ----
 * A timer calls `callback(data)` on its own thread `periodMs` milliseconds after creation and, unless
 * one-shot, again `periodMs` after each callback returned. Callbacks run with no lock of this layer
 * held. A timer callback that needs a mutex which the timer's owner may hold while it cancels the
 * timer takes it with platformTimerLock (or checks platformTimerCancelled once it has it), so that a
 * cancelled callback gives up instead of acting late or deadlocking its canceller. */

/** Creates the timer and starts its thread at once; null (nothing allocated) when the thread or its
 *  condition cannot be made. */
KclTimer *platformTimerCreate(KclTimerCallback callback, void *data, int periodMs, int oneShot);

/** Cancels the timer: no further callback starts, and a sleeping timer thread wakes at once.
 *  For a one-shot timer whose callback is running, waits for that callback to return, except while
 *  it waits for a mutex that the calling thread holds: a callback waiting in platformTimerLock is
 *  told to give up (and is waited for), one waiting in a plain lock is left to see the cancellation
 *  when it gets the mutex. A repeating timer's running callback is not waited for. The timer's
 *  memory is released by whichever of owner and thread lets go of it last; the owner must not use
 *  the pointer again. Called from the timer's own callback it only cancels.
 *  Returns 1 when the timer had been abandoned (nothing done), else 0. Null: 0. */
int platformTimerDestroy(KclTimer *timer);

/** From inside the timer's own callback: 1 when it is already cancelled (its canceller owns the
 *  rest); otherwise marks it abandoned, so its thread frees it after the callback returns, and
 *  returns 0. After abandoning, the owner must not touch the timer again. */
int platformTimerAbandon(KclTimer *timer);

/** From a timer callback: takes the mutex unless the timer is or becomes cancelled first. 0 when
 *  the mutex is held (and the timer was still live when it was taken); 1 when the timer has been
 *  cancelled, in which case the mutex is not held and the callback should return at once.
 *  On any other thread: the same as platformMutexLockTagged, returning 0. */
int platformTimerLock(KclMutex *mutex, const char *tag);

/** 1 when the calling thread is a timer's thread and that timer has been cancelled, else 0. */
int platformTimerCancelled(void);

/** Number of timer threads the system refused to the calling thread since the library was loaded
 *  (each such platformTimerCreate returned null). */
int platformThreadsRefusedHere(void);

/** Number of timer threads still running (a thread counts from its creation until it has let go of
 *  its timer). */
int platformTimerThreadCount(void);

/** Waits, at most timeoutMs, until no timer thread runs besides the caller's own, then joins every
 *  thread that has finished: 0 when none is left (their threads have exited), 1 on timeout. The
 *  library's finish calls this last, with KCL_TIMER_THREADS_WAIT_MS, so that no timer thread
 *  outlives it. */
int platformTimerWaitThreads(int timeoutMs);

/** Unload of the library: joins the finished timer threads and frees their list, unless a timer
 *  thread still runs (then it is left). */
void platformTimerRelease(void);

/* How long finishing waits for the last timer threads. Cancelled timers wake at once, so only a
 * callback that is still running can take this long. */
#define KCL_TIMER_THREADS_WAIT_MS 2000

#ifdef __cplusplus
}
#endif

#endif
