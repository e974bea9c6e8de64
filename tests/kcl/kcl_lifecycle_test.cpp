// kclInit / kclFinish cycles against a fake bridge while other threads keep calling in: no crash,
// no leak (sanitizers), and no thread left behind.
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "../support/threads.h"
#include "kcl_support.h"

using namespace kcltest;
using kelo_test::settledThreadCount;
using kelo_test::threadCount;

// Three threads cycle through eight API calls without checking their results, while the main
// thread runs init, waits for the init event and finishes, a hundred times over. The callers share
// one counter and a stop flag, and run until the last cycle is done. Only after they are joined
// are timer waits, the thread count and the bridge's attach count compared.
TEST(Lifecycle, HundredCyclesWithCallersOnOtherThreads) {
    kclTestSetTimeouts(200, 2000);
    kclSSetAdvertisementParser(discoverEverything);
    FakeBridge bridge;
    ScriptedBand band;
    bridge.setScript(band.script());
    ASSERT_EQ(kclSetIpAndPort("127.0.0.1", bridge.port()), KCL_TRUE);
    // Taken once the bridge exists but before the callers start, so the final count matches only
    // after they are joined.
    const int baseline = threadCount();

    std::atomic<bool> stop{false};
    std::atomic<long> calls{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < 3; ++t) {
        callers.emplace_back([&, t] {
            while (!stop.load()) {
                int handles[4];
                unsigned count = 4;
                uint8_t address[32];
                KclInfo info;
                // The shared counter plus t picks the call: a count of 6 on thread 1 gives 7, the
                // locked default case.
                switch ((calls.fetch_add(1) + t) % 8) {
                case 0: kclState(); break;
                case 1: kclGetErrorCode(); break;
                case 2: kclStartDiscovery(); break;
                case 3: kclPrg(0); break;
                case 4: kclGetConnected(handles, &count); break;
                case 5: kclInfo(&info); break;
                case 6: kclGetAddress(0, address); break;
                default:
                    kclLock();
                    kclStopScan();
                    kclUnlock();
                    break;
                }
            }
        });
    }

    LibraryLog log;
    for (int cycle = 0; cycle < 100; ++cycle) {
        SCOPED_TRACE(cycle);
        // New for each cycle, so an earlier cycle's init event cannot satisfy the wait; kclFinish
        // runs before it goes out of scope.
        Events events;
        ASSERT_EQ(kclInit(Events::callback, &events, "cycler", 0, log.file()), KCL_TRUE);
        ASSERT_EQ(events.waitFor(KCL_EVENT_INIT).type, KCL_EVENT_INIT);
        if (cycle % 10 == 0) {
            // Some cycles leave a band with a command in flight behind.
            bridge.send(advertisementGob(band.address, Bytes{1}, -50));
            // The result is unchecked: without a discovery the cycle goes on after five seconds.
            events.waitFor(KCL_EVENT_DISCOVERY);
            kclGetNonce(0);
        }
        ASSERT_EQ(kclFinish(), KCL_TRUE);
        EXPECT_EQ(kclState(), KCL_STATE_UNINITIALISED);
    }
    stop.store(true);
    for (std::thread &t : callers) t.join();
    EXPECT_GT(calls.load(), 100);
    EXPECT_EQ(platformTimerWaitThreads(2000), 0);
    EXPECT_EQ(settledThreadCount(baseline), baseline);
    // The bridge saw every attach.
    EXPECT_EQ(bridge.attachCount(), 100);
    kclTestSetTimeouts(0, 0);
}
