// Behaviours added and removed from other threads while the library is initialised and finished
// again and again: calls that land during or after finishing are refused, none touches the event
// layer's state as finishing tears it down (the sanitizers see to that), and no behaviour outlives
// the run it was added in.
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "kcl_support.h"

using namespace kcltest;

namespace {

void ignoreEvent(KclEvent *, void *) {}
void ignoreAad(KclAadEvent *, void *) {}

void countEvent(KclEvent *, void *user) { ++*static_cast<std::atomic<int> *>(user); }

// Stops and joins the calling threads however the test ends.
struct Callers {
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    ~Callers() {
        stop.store(true);
        for (std::thread &t : threads) t.join();
    }
};

}  // namespace

TEST(BehavioursDuringFinish, RefusedCleanlyWhileTheLibraryCycles) {
    kclTestSetTimeouts(200, 2000);
    FakeBridge bridge;
    ASSERT_EQ(kclSetIpAndPort("127.0.0.1", bridge.port()), KCL_TRUE);

    std::atomic<long> calls{0};
    auto callers = std::make_unique<Callers>();
    for (intptr_t t = 0; t < 4; ++t)
        callers->threads.emplace_back([&, t, stop = &callers->stop] {
            void *user = reinterpret_cast<void *>(t);
            for (long i = 0; !stop->load(); ++i) {
                switch (i % 3) {
                case 0:
                    kclAddBehavior(ignoreEvent, user, KCL_EVENT_ANY, -1);
                    kclAddAadBehavior(ignoreAad, user, 0, -1);
                    break;
                case 1:
                    kclRemoveBehavior(ignoreEvent, user, KCL_EVENT_ANY, -1);
                    kclRemoveAadBehavior(ignoreAad, user, 0, -1);
                    break;
                default: kclRemoveBehavior(ignoreEvent, user, KCL_EVENT_SCAN, 7); break;  // none: drain wait
                }
                ++calls;
            }
        });

    LibraryLog log;
    constexpr int kCycles = 100;
    std::vector<std::atomic<int>> lateInits(kCycles);
    for (int cycle = 0; cycle < kCycles; ++cycle) {
        SCOPED_TRACE(cycle);
        Events events;
        ASSERT_EQ(kclInit(Events::callback, &events, "cycler", cycle % 4 == 3 ? KCL_MODE_SYNCHRONOUS : 0,
                          log.file()),
                  KCL_TRUE);
        if (cycle % 4 == 3) {
            // Synchronous: the handshake's INIT waits for kclUpdate.
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (events.ofType(KCL_EVENT_INIT).empty() && std::chrono::steady_clock::now() < until) {
                kclUpdate();
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        }
        ASSERT_EQ(events.waitFor(KCL_EVENT_INIT).type, KCL_EVENT_INIT);
        // Added after this run's INIT, so it must never see one: a later run's would mean it survived.
        ASSERT_EQ(kclAddBehavior(countEvent, &lateInits[cycle], KCL_EVENT_INIT, -1), KCL_TRUE);
        kclStartDiscovery();  // an event in flight while finishing
        ASSERT_EQ(kclFinish(), KCL_TRUE);
        EXPECT_EQ(kclAddBehavior(ignoreEvent, nullptr, KCL_EVENT_ANY, -1), KCL_FALSE);
        EXPECT_EQ(kclRemoveBehavior(countEvent, &lateInits[cycle], KCL_EVENT_INIT, -1), KCL_FALSE);
        EXPECT_EQ(kclAddAadBehavior(ignoreAad, nullptr, 0, -1), KCL_FALSE);
        EXPECT_EQ(kclRemoveAadBehavior(ignoreAad, nullptr, 0, -1), KCL_FALSE);
    }
    callers.reset();
    EXPECT_GT(calls.load(), kCycles);
    for (int cycle = 0; cycle < kCycles; ++cycle) EXPECT_EQ(lateInits[cycle].load(), 0) << cycle;
    EXPECT_EQ(platformTimerWaitThreads(2000), 0);
    kclTestSetTimeouts(0, 0);
}
