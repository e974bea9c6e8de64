// Platform layer: the recursive mutex and the timers, above all cancelling a timer whose callback
// competes for a mutex that the canceller holds.
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kcl_platform.h"

namespace {

using namespace std::chrono_literals;

// Every test leaves no timer thread behind; the bound is generous, the wait normally immediate.
void expectNoTimerThreads() { EXPECT_EQ(platformTimerWaitThreads(5000), 0) << platformTimerThreadCount(); }

template <typename Pred>
bool waitFor(Pred pred, std::chrono::milliseconds limit = 5000ms) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(100us);
    }
    return true;
}

}  // namespace

TEST(KclPlatform, RecursiveMutex) {
    KclMutex *m = platformMutexCreate();
    ASSERT_NE(m, nullptr);
    platformMutexLock(m);
    platformMutexLockTagged(m, "x10");
    EXPECT_EQ(platformTimerLock(m, "x1"), 0);  // outside a timer: a plain lock
    // Another thread can neither unlock it nor have it destroyed.
    std::thread([m] { EXPECT_NE(platformMutexUnlock(m), 0); }).join();
    EXPECT_NE(platformMutexDestroy(m), 0);
    EXPECT_EQ(platformMutexUnlock(m), 0);
    EXPECT_EQ(platformMutexUnlockTagged(m, "x10"), 0);
    EXPECT_EQ(platformMutexUnlock(m), 0);
    EXPECT_NE(platformMutexUnlock(m), 0);  // not held any more

    std::atomic<bool> taken{false};
    std::thread([&] {
        platformMutexLock(m);
        taken = true;
        EXPECT_EQ(platformMutexUnlock(m), 0);
    }).join();
    EXPECT_TRUE(taken);
    EXPECT_EQ(platformMutexDestroy(m), 0);
}

TEST(KclPlatform, MutexExcludesOtherThreads) {
    KclMutex *m = platformMutexCreate();
    long counter = 0;
    auto work = [&] {
        for (int i = 0; i < 2000; ++i) {
            platformMutexLock(m);
            platformMutexLock(m);
            ++counter;
            platformMutexUnlock(m);
            platformMutexUnlock(m);
        }
    };
    std::thread a(work), b(work), c(work);
    a.join();
    b.join();
    c.join();
    EXPECT_EQ(counter, 6000);
    EXPECT_EQ(platformMutexDestroy(m), 0);
}

TEST(KclPlatform, OneShotDestroyedEarlyNeverFires) {
    static std::atomic<int> fired{0};
    fired = 0;
    // The long period also shows that cancelling wakes the sleeping timer thread at once.
    for (int i = 0; i < 20; ++i) {
        KclTimer *t = platformTimerCreate([](void *) { ++fired; }, nullptr, 10000, 1);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(platformTimerDestroy(t), 0);
    }
    expectNoTimerThreads();
    EXPECT_EQ(fired, 0);
}

TEST(KclPlatform, OneShotFiresOnceAndDestroyWaitsForItsCallback) {
    struct State {
        std::atomic<int> calls{0};
        std::atomic<bool> started{false};
        std::atomic<bool> finished{false};
    } s;
    KclTimer *t = platformTimerCreate(
        [](void *p) {
            auto *st = static_cast<State *>(p);
            ++st->calls;
            st->started = true;
            std::this_thread::sleep_for(30ms);
            st->finished = true;
        },
        &s, 1, 1);
    ASSERT_NE(t, nullptr);
    ASSERT_TRUE(waitFor([&] { return s.started.load(); }));
    EXPECT_EQ(platformTimerDestroy(t), 0);
    EXPECT_TRUE(s.finished);
    expectNoTimerThreads();
    EXPECT_EQ(s.calls, 1);

    // Destroyed after its callback returned: freed by the destroyer.
    s.finished = false;
    t = platformTimerCreate([](void *p) { static_cast<State *>(p)->finished = true; }, &s, 1, 1);
    ASSERT_TRUE(waitFor([&] { return s.finished.load(); }));
    expectNoTimerThreads();
    EXPECT_EQ(platformTimerDestroy(t), 0);
}

// A repeating timer destroyed during its third callback, by another thread or by the callback itself:
// the third callback completes, no fourth starts, and the timer's thread releases it.
TEST(KclPlatform, RepeatingTimerDestroyedInThirdCallbackNeverRunsAFourth) {
    struct State {
        std::atomic<KclTimer *> timer{nullptr};
        std::atomic<int> calls{0};
        std::atomic<bool> inThird{false};
        std::atomic<bool> destroyed{false};
        std::atomic<bool> thirdDone{false};
        bool fromCallback = false;
    };
    for (bool fromCallback : {false, true}) {
        SCOPED_TRACE(fromCallback ? "destroyed by its own callback" : "destroyed by another thread");
        State s;
        s.fromCallback = fromCallback;
        KclTimer *t = platformTimerCreate(
            [](void *p) {
                auto *st = static_cast<State *>(p);
                if (++st->calls != 3) return;
                if (st->fromCallback) {
                    while (!st->timer.load()) std::this_thread::yield();
                    EXPECT_EQ(platformTimerDestroy(st->timer.load()), 0);
                } else {
                    st->inThird = true;
                    while (!st->destroyed.load()) std::this_thread::yield();
                }
                std::this_thread::sleep_for(20ms);  // longer than the period
                st->thirdDone = true;
            },
            &s, 2, 0);
        ASSERT_NE(t, nullptr);
        s.timer = t;
        if (!fromCallback) {
            ASSERT_TRUE(waitFor([&] { return s.inThird.load(); }));
            EXPECT_EQ(platformTimerDestroy(t), 0);  // repeating: returns at once
            EXPECT_FALSE(s.thirdDone);
            s.destroyed = true;
        }
        expectNoTimerThreads();
        EXPECT_TRUE(s.thirdDone);
        EXPECT_EQ(s.calls, 3);
    }
}

TEST(KclPlatform, AbandonedTimerIsFreedByItsThread) {
    struct State {
        std::atomic<KclTimer *> timer{nullptr};
        std::atomic<int> abandonResult{-1};
        std::atomic<int> destroyAfterAbandon{-1};
    } s;
    KclTimer *t = platformTimerCreate(
        [](void *p) {
            auto *st = static_cast<State *>(p);
            while (!st->timer.load()) std::this_thread::yield();
            st->abandonResult = platformTimerAbandon(st->timer.load());
            st->destroyAfterAbandon = platformTimerDestroy(st->timer.load());
        },
        &s, 1, 1);
    ASSERT_NE(t, nullptr);
    s.timer = t;
    expectNoTimerThreads();
    EXPECT_EQ(s.abandonResult, 0);
    EXPECT_EQ(s.destroyAfterAbandon, 1);
}

// The owner holds a mutex and cancels the timer while the timer's callback fires and wants that
// mutex, 1000 times. Cancelling must never deadlock, and a callback that finds its timer cancelled
// must give up rather than act. The rounds alternate between the two ways a callback can take the
// mutex, and between waiting until the callback is about to take it and cancelling it while it may
// still be sleeping.
TEST(KclPlatform, CancelWhileOwnerHoldsTheCallbacksMutexNeverDeadlocks) {
    struct Shared {
        KclMutex *mutex = platformMutexCreate();
        std::atomic<int> actedAfterCancel{0};
        std::atomic<int> gaveUp[2] = {0, 0};
    } shared;
    struct Round {
        Shared *shared = nullptr;
        bool giveUpLock = true;
        std::atomic<bool> started{false};
    };
    std::vector<Round> rounds(1000);
    auto callback = [](void *p) {
        auto *r = static_cast<Round *>(p);
        Shared *sh = r->shared;
        r->started = true;
        if (r->giveUpLock) {
            if (platformTimerLock(sh->mutex, "x3") != 0) {
                ++sh->gaveUp[0];
                return;
            }
        } else {
            platformMutexLockTagged(sh->mutex, "x3");
            if (platformTimerCancelled()) {
                ++sh->gaveUp[1];
                platformMutexUnlockTagged(sh->mutex, "x3");
                return;
            }
        }
        // The owner held the mutex from before the timer existed until after it was cancelled, so
        // reaching this point is a callback acting for a cancelled timer.
        ++sh->actedAfterCancel;
        platformMutexUnlockTagged(sh->mutex, "x3");
    };
    for (size_t i = 0; i < rounds.size(); ++i) {
        Round &r = rounds[i];
        r.shared = &shared;
        r.giveUpLock = i % 4 < 2;
        const bool waitForCallback = i % 2 == 0;
        platformMutexLockTagged(shared.mutex, "x7");
        KclTimer *t = platformTimerCreate(callback, &r, waitForCallback ? 0 : 1, 1);
        ASSERT_NE(t, nullptr);
        if (waitForCallback) {
            ASSERT_TRUE(waitFor([&] { return r.started.load(); }));
        }
        EXPECT_EQ(platformTimerDestroy(t), 0);
        platformMutexUnlockTagged(shared.mutex, "x7");
    }
    expectNoTimerThreads();
    EXPECT_EQ(shared.actedAfterCancel, 0);
    EXPECT_GE(shared.gaveUp[0], 250);
    EXPECT_GE(shared.gaveUp[1], 250);
    EXPECT_EQ(platformMutexDestroy(shared.mutex), 0);
}

// Finishing waits for running timer threads, but only for a bounded time.
TEST(KclPlatform, WaitingForTimerThreadsIsBounded) {
    static std::atomic<bool> release{false};
    static std::atomic<bool> running{false};
    release = false;
    running = false;
    KclTimer *t = platformTimerCreate(
        [](void *) {
            running = true;
            while (!release.load()) std::this_thread::sleep_for(1ms);
        },
        nullptr, 0, 1);
    ASSERT_NE(t, nullptr);
    ASSERT_TRUE(waitFor([] { return running.load(); }));
    EXPECT_EQ(platformTimerThreadCount(), 1);
    EXPECT_EQ(platformTimerWaitThreads(20), 1);
    release = true;
    EXPECT_EQ(platformTimerWaitThreads(KCL_TIMER_THREADS_WAIT_MS), 0);
    EXPECT_EQ(platformTimerThreadCount(), 0);
    EXPECT_EQ(platformTimerDestroy(t), 0);
}

// The wait returns only once finished timer threads are gone, not merely done with their timers:
// each thread here is still busy on its way out (a thread-local destructor) when it lets go.
TEST(KclPlatform, WaitingForTimerThreadsJoinsThem) {
    static std::atomic<int> exited{0};
    exited = 0;
    struct OnExit {
        ~OnExit() {
            std::this_thread::sleep_for(2ms);
            ++exited;
        }
    };
    for (int i = 1; i <= 20; ++i) {
        KclTimer *t = platformTimerCreate(
            [](void *) {
                thread_local OnExit mark;
                (void)mark;
            },
            nullptr, 0, 1);
        ASSERT_NE(t, nullptr);
        ASSERT_EQ(platformTimerWaitThreads(5000), 0);
        EXPECT_EQ(exited.load(), i);
        EXPECT_EQ(platformTimerDestroy(t), 0);
    }
}

// Without contention the callback of a live timer gets its mutex and runs normally.
TEST(KclPlatform, TimerLockOfALiveTimerTakesTheMutex) {
    struct State {
        KclMutex *mutex = platformMutexCreate();
        std::atomic<int> result{-1};
        std::atomic<bool> heldInside{false};
    } s;
    KclTimer *t = platformTimerCreate(
        [](void *p) {
            auto *st = static_cast<State *>(p);
            const int rc = platformTimerLock(st->mutex, "x3");
            st->heldInside = rc == 0 && platformTimerLock(st->mutex, "x3") == 0;  // recursive too
            if (rc == 0) {
                platformMutexUnlock(st->mutex);
                platformMutexUnlock(st->mutex);
            }
            st->result = rc;
        },
        &s, 1, 1);
    ASSERT_NE(t, nullptr);
    ASSERT_TRUE(waitFor([&] { return s.result.load() != -1; }));
    EXPECT_EQ(platformTimerDestroy(t), 0);
    expectNoTimerThreads();
    EXPECT_EQ(s.result, 0);
    EXPECT_TRUE(s.heldInside);
    EXPECT_EQ(platformMutexDestroy(s.mutex), 0);
}

TEST(KclPlatform, ConditionWakesAWaiter) {
    KclCondition *c = platformConditionCreate();
    ASSERT_NE(c, nullptr);
    bool ready = false;
    std::thread waiter([&] {
        platformConditionEnter(c);
        while (!ready) platformConditionWait(c);
        platformConditionLeave(c);
    });
    std::this_thread::sleep_for(5ms);
    platformConditionEnter(c);
    ready = true;
    platformConditionWakeAll(c);
    platformConditionLeave(c);
    waiter.join();
    EXPECT_EQ(platformConditionDestroy(c), 0);
}
