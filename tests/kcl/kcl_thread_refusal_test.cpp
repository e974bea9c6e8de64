// kclInit when the system refuses one of its threads (the init timer, the callbacks thread, the
// network pump): it answers KCL_FALSE, leaves no thread behind and stays uninitialised, so that the
// next kclInit attaches.
#include <string>

#include "../support/thread_refusal.h"
#include "../support/threads.h"
#include "kcl_support.h"

using namespace kcltest;
using kelo_test::settledThreadCount;
using kelo_test::threadCount;

namespace {

using ThreadRefusal = LibraryFixture;

TEST_F(ThreadRefusal, ARefusedThreadLeavesTheLibraryUninitialisedAndTheNextInitAttaches) {
    // kclInit's threads, in the order it starts them.
    const struct {
        long n;
        const char *logged;
    } refusals[] = {
        {1, "cannot start: the init timer thread could not be started"},
        {2, "cannot start: the callbacks thread could not be started"},
        {3, "cannot start: the network pump thread could not be started"},
    };
    FakeBridge bridge;
    ASSERT_EQ(kclSetIpAndPort("127.0.0.1", bridge.port()), KCL_TRUE);
    const int baseline = threadCount();
    for (const auto &refusal : refusals) {
        SCOPED_TRACE(refusal.logged);
        thread_refusal::refuseFrom(refusal.n);
        const int outcome = kclInit(Events::callback, &events, "refused", 0, log.file());
        thread_refusal::stopRefusing();
        EXPECT_EQ(thread_refusal::refused.load(), 1);
        EXPECT_EQ(outcome, KCL_FALSE);
        EXPECT_TRUE(log.contains(refusal.logged));
        EXPECT_EQ(kclState(), KCL_STATE_UNINITIALISED);
        EXPECT_EQ(platformTimerThreadCount(), 0);
        EXPECT_EQ(settledThreadCount(baseline), baseline);
        EXPECT_EQ(kclFinish(), KCL_FALSE);  // nothing to finish
        EXPECT_EQ(events.ofType(KCL_EVENT_INIT).size(), 0u);

        ASSERT_EQ(kclInit(Events::callback, &events, "again", 0, log.file()), KCL_TRUE);
        ASSERT_EQ(events.waitFor(KCL_EVENT_INIT).type, KCL_EVENT_INIT);
        EXPECT_EQ(kclState(), KCL_STATE_RUNNING);
        ASSERT_EQ(kclFinish(), KCL_TRUE);
        events.clear();
        EXPECT_EQ(settledThreadCount(baseline), baseline);
    }
}

}  // namespace
