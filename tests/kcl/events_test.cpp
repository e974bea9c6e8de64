// Event queue, behaviours and the callbacks thread: filtering, the two families, load shedding of
// advertisements, closing, wiping of every record, and the event records' layout and names.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizer runtime's allocator statistics (g++ ships no header for them).
extern "C" size_t __sanitizer_get_current_allocated_bytes(void);
#else
#include <malloc.h>
#endif

#include "../../kcl/kcl_callbacks.h"
#include "kcl_events.h"
#include "kcl_log_support.h"

namespace {

using namespace std::chrono_literals;

// Answers the running check that SetUp installs. With it false, the public add and remove
// functions return 0 even while delivery is open.
std::atomic<bool> gRunningFlag{true};
int runningCheck() { return gRunningFlag ? 1 : 0; }

// Release hook: every record must be all zero when its memory goes.
std::atomic<int> gReleased{0};
// Counts records, not bytes: the hook stops at the first non-zero byte. TearDown expects 0, so
// every test in the fixture checks wiping as well.
std::atomic<int> gReleasedDirty{0};
// The library calls this with a record it is about to release. Deliveries and discards may happen
// on different threads, hence the atomic counters.
void releaseHook(const void *record, size_t size) {
    ++gReleased;
    const auto *p = static_cast<const unsigned char *>(record);
    for (size_t i = 0; i < size; ++i)
        if (p[i] != 0) {
            ++gReleasedDirty;
            return;
        }
}

// Events carry a recognisable secret beyond the handle, so that wiping is visible.
KclEvent makeEvent(int type, int handle) {
    KclEvent e;
    // Fills the whole record, padding included, so a wipe that misses any byte leaves 0xA5 behind
    // for allZero or the release hook to find.
    std::memset(&e, 0xA5, sizeof e);
    e.type = type;
    // eventHandleField chooses the field by e.type, so the type has to be set first. For types
    // without a handle, such as KCL_EVENT_INIT, it returns null and the handle argument is
    // ignored.
    if (int32_t *h = eventHandleField(&e)) *h = handle;
    return e;
}

// The aad counterpart of makeEvent, with another fill byte. The fill also lands in pointer
// members, so a KCL_AAD_DOWNLOADED event needs a real buffer pointer and size set before it is
// queued, because the library may free that pointer.
KclAadEvent makeAad(int type, int handle) {
    KclAadEvent e;
    std::memset(&e, 0x5A, sizeof e);
    e.type = type;
    if (int32_t *h = aadEventHandleField(&e)) *h = handle;
    return e;
}

bool allZero(const void *p, size_t n) {
    const auto *b = static_cast<const unsigned char *>(p);
    for (size_t i = 0; i < n; ++i)
        if (b[i]) return false;
    return true;
}

// One delivery as a callback saw it: the behaviour's number, the family (1 for aad), the type and
// the handle. The handle is -1 both for types without a handle field and for events that carry -1
// themselves.
struct Received {
    int behaviour;
    int aad;
    int type;
    int handle;
    // Lets EXPECT_EQ compare whole vectors, so a test checks the contents and the order of
    // deliveries in one step.
    bool operator==(const Received &o) const {
        return std::tie(behaviour, aad, type, handle) == std::tie(o.behaviour, o.aad, o.type, o.handle);
    }
};

// Guards gReceived, which the callbacks thread appends to while the test thread polls it.
std::mutex gReceivedMutex;
std::vector<Received> gReceived;

// userData is the behaviour's number.
void recordEvent(KclEvent *e, void *user) {
    // Copies out the type and handle instead of keeping the pointer, because the record is wiped
    // and released after the callback returns.
    const int32_t *h = eventHandleField(e);
    std::lock_guard<std::mutex> lk(gReceivedMutex);
    gReceived.push_back({static_cast<int>(reinterpret_cast<intptr_t>(user)), 0, e->type, h ? *h : -1});
}

void recordAad(KclAadEvent *e, void *user) {
    const int32_t *h = aadEventHandleField(e);
    std::lock_guard<std::mutex> lk(gReceivedMutex);
    gReceived.push_back({static_cast<int>(reinterpret_cast<intptr_t>(user)), 1, e->type, h ? *h : -1});
}

// Returns a copy, so the caller can compare or index it without holding the mutex while further
// deliveries arrive.
std::vector<Received> received() {
    std::lock_guard<std::mutex> lk(gReceivedMutex);
    return gReceived;
}

// Packs a behaviour number into the user pointer. It is never dereferenced; recordEvent and
// recordAad cast it back to the number.
void *tag(intptr_t n) { return reinterpret_cast<void *>(n); }

// Heap bytes in use, to see whether a buffer handed to the library was freed.
size_t liveHeapBytes() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // Sanitizer builds replace malloc, so the C library's own statistics would not see these
    // allocations.
    return __sanitizer_get_current_allocated_bytes();
#else
    const struct mallinfo2 info = mallinfo2();
    // Large blocks may be mapped separately and then count in hblkhd rather than uordblks. The
    // threshold for that can move as blocks are freed, so the sum is needed to see a 1 MiB buffer
    // in either place.
    return info.uordblks + info.hblkhd;
#endif
}

// A receiver of downloaded events that keeps the buffer it now owns.
std::atomic<void *> gKeptDownload{nullptr};
// Records the delivery like recordAad, then saves the buffer pointer, since the record holding it
// is wiped afterwards. The test frees the buffer through gKeptDownload.
void keepDownload(KclAadEvent *e, void *user) {
    recordAad(e, user);
    gKeptDownload = e->downloaded.data;
}

// Polls pred every 200 microseconds and returns false once the limit has passed. pred is tested
// before the clock, so a condition that already holds succeeds without waiting.
template <typename Pred>
bool waitFor(Pred pred, std::chrono::milliseconds limit = 5000ms) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(200us);
    }
    return true;
}

// Fixture for tests that open delivery. start(true) leaves events queued until the test calls
// dispatchEvents on its own thread; start(false) has a callbacks thread deliver them. The running
// check and release hook go in before any start and come out only after closing, so records
// discarded at close are checked too.
class KclEvents : public ::testing::Test {
protected:
    void SetUp() override {
        gRunningFlag = true;
        gReleased = 0;
        gReleasedDirty = 0;
        // No delivery is open at this point, so the list can be cleared without its mutex.
        gReceived.clear();
        callbacksSetRunningCheck(runningCheck);
        callbacksSetReleaseHook(releaseHook);
    }
    void TearDown() override {
        // A test that closed delivery itself has set started_ back to false, so stop and close are
        // not repeated for it.
        if (started_) {
            callbacksStop();
            EXPECT_EQ(callbacksClose(), 1);
        }
        // Has to come after callbacksClose, which releases whatever was still queued; an earlier
        // check would not cover those records.
        EXPECT_EQ(gReleasedDirty, 0) << "a record was released without being wiped";
        callbacksSetReleaseHook(nullptr);
        callbacksSetRunningCheck(nullptr);
        EXPECT_EQ(platformTimerWaitThreads(5000), 0);
    }
    void start(bool synchronous) {
        // A failed ASSERT here returns from start() only, not from the calling test. started_ then
        // stays false, so TearDown does not close a delivery that never opened.
        ASSERT_EQ(callbacksInit(synchronous ? 1 : 0), 1);
        started_ = true;
    }
    // Closes delivery in the middle of a test, stop before close. Clearing started_ lets the test
    // call start() again or leave TearDown nothing to close.
    void finish() {
        callbacksStop();
        EXPECT_EQ(callbacksClose(), 1);
        started_ = false;
    }
    // Queues one event and checks that the caller's copy was wiped. That must hold whatever
    // becomes of the event, so tests also use this for events that are dropped under load or
    // refused while closing.
    void queue(int type, int handle) {
        KclEvent e = makeEvent(type, handle);
        queueEvent(&e);
        EXPECT_TRUE(allZero(&e, sizeof e)) << "caller's record not wiped";
    }
    void queueAad(int type, int handle) {
        KclAadEvent e = makeAad(type, handle);
        queueAadEvent(&e);
        EXPECT_TRUE(allZero(&e, sizeof e)) << "caller's record not wiped";
    }

    // Gives the tests the library's log lines, which they search with matching() and lines().
    TempLog log_;
    bool started_ = false;
};

}  // namespace

// Registers the four combinations of any or one type with any or one handle, then sends events
// that match some, all or just the first of them.
TEST_F(KclEvents, BehavioursFilterByTypeAndHandle) {
    start(true);
    addInitialBehavior(recordEvent, tag(1), KCL_EVENT_ANY, -1);
    ASSERT_EQ(kclAddBehavior(recordEvent, tag(2), KCL_EVENT_VALIDATION, -1), 1);
    ASSERT_EQ(kclAddBehavior(recordEvent, tag(3), KCL_EVENT_ANY, 3), 1);
    ASSERT_EQ(kclAddBehavior(recordEvent, tag(4), KCL_EVENT_VALIDATION, 3), 1);

    // INIT, SCAN and STOPPED have no handle field, so they reach behaviour 1 alone: a filter on
    // handle 3 does not match an event without a handle.
    queue(KCL_EVENT_INIT, 0);
    queue(KCL_EVENT_SCAN, 0);
    queue(KCL_EVENT_STOPPED, 0);
    // An error can carry a handle or -1. With -1 only behaviour 1 gets it; the next one, with
    // handle 3, also reaches behaviour 3.
    queue(KCL_EVENT_ERROR, -1);
    queue(KCL_EVENT_ERROR, 3);
    queue(KCL_EVENT_VALIDATION, 3);
    queue(KCL_EVENT_VALIDATION, 5);
    queue(KCL_EVENT_DISCONNECTION, 3);
    dispatchEvents();

    // Events arrive in queue order, and for one event the behaviours run in the order they were
    // added. VALIDATION with handle 3 passes all four filters; with handle 5 it passes only 1 and
    // 2.
    const std::vector<Received> expected = {
        {1, 0, KCL_EVENT_INIT, -1},
        {1, 0, KCL_EVENT_SCAN, -1},
        {1, 0, KCL_EVENT_STOPPED, -1},
        {1, 0, KCL_EVENT_ERROR, -1},
        {1, 0, KCL_EVENT_ERROR, 3},  {3, 0, KCL_EVENT_ERROR, 3},
        {1, 0, KCL_EVENT_VALIDATION, 3}, {2, 0, KCL_EVENT_VALIDATION, 3}, {3, 0, KCL_EVENT_VALIDATION, 3},
        {4, 0, KCL_EVENT_VALIDATION, 3},
        {1, 0, KCL_EVENT_VALIDATION, 5}, {2, 0, KCL_EVENT_VALIDATION, 5},
        {1, 0, KCL_EVENT_DISCONNECTION, 3}, {3, 0, KCL_EVENT_DISCONNECTION, 3},
    };
    EXPECT_EQ(received(), expected);
    // Non-frequent deliveries are logged at information level.
    EXPECT_EQ(log_.matching("KCL Info: dispatching event aad: 0 type: 11 handle: 5 callback: ").size(), 2u);
}

TEST_F(KclEvents, FamiliesAreKeptApart) {
    start(true);
    ASSERT_EQ(kclAddBehavior(recordEvent, tag(1), KCL_EVENT_ANY, -1), 1);
    // Type 0 matches every aad type, although 0 is also the number of KCL_AAD_CLEAR_PROVISIONS.
    // Behaviour 2 therefore gets both FIND and CLEAR_PROVISIONS below.
    ASSERT_EQ(kclAddAadBehavior(recordAad, tag(2), 0, -1), 1);
    ASSERT_EQ(kclAddAadBehavior(recordAad, tag(3), 0, 7), 1);
    ASSERT_EQ(kclAddAadBehavior(recordAad, tag(4), KCL_AAD_FIND, -1), 1);
    // Same callback and data, other family: a different behaviour.
    ASSERT_EQ(kclAddBehavior(recordEvent, tag(4), KCL_EVENT_FIND, -1), 1);

    queue(KCL_EVENT_FIND, 7);
    queueAad(KCL_AAD_FIND, 7);
    // This type has no handle field, so the 0 is not stored and the delivery is recorded with -1.
    // Behaviour 3, which wants handle 7, does not get it.
    queueAad(KCL_AAD_CLEAR_PROVISIONS, 0);
    queue(KCL_EVENT_PROVISION, 7);  // number 10 in this family, like aad FIND in the other
    dispatchEvents();

    // PROVISION reaches only behaviour 1. Were types compared without the family, the aad
    // behaviour 4, which filters on 10, would have received it too.
    const std::vector<Received> expected = {
        {1, 0, KCL_EVENT_FIND, 7}, {4, 0, KCL_EVENT_FIND, 7},
        {2, 1, KCL_AAD_FIND, 7}, {3, 1, KCL_AAD_FIND, 7}, {4, 1, KCL_AAD_FIND, 7},
        {2, 1, KCL_AAD_CLEAR_PROVISIONS, -1},
        {1, 0, KCL_EVENT_PROVISION, 7},
    };
    EXPECT_EQ(received(), expected);
}

// A behaviour is identified by callback, user data, type and handle together, within its family.
// Adding an equal one returns 0, and removal needs the same four values.
TEST_F(KclEvents, AddingAndRemovingBehaviours) {
    start(true);
    EXPECT_EQ(kclAddBehavior(recordEvent, tag(1), KCL_EVENT_ANY, -1), 1);
    EXPECT_EQ(kclAddBehavior(recordEvent, tag(1), KCL_EVENT_ANY, -1), 0);  // equal: refused
    EXPECT_EQ(kclAddBehavior(recordEvent, tag(1), KCL_EVENT_ANY, 2), 1);   // handle differs
    EXPECT_EQ(kclAddAadBehavior(recordAad, tag(1), 0, -1), 1);
    EXPECT_EQ(kclAddAadBehavior(recordAad, tag(1), 0, -1), 0);

    queue(KCL_EVENT_NOTIFIED, 9);
    dispatchEvents();
    EXPECT_EQ(received().size(), 1u);  // once, despite the refused duplicate

    EXPECT_EQ(kclRemoveBehavior(recordEvent, tag(1), KCL_EVENT_ANY, -1), 1);
    EXPECT_EQ(kclRemoveBehavior(recordEvent, tag(1), KCL_EVENT_ANY, -1), 0);
    // Handle 5 does not match the registered -1. The filter has to be given exactly as it was
    // added; -1 is not a wildcard for removal, and the next line still finds the behaviour.
    EXPECT_EQ(kclRemoveAadBehavior(recordAad, tag(1), 0, 5), 0);
    EXPECT_EQ(kclRemoveAadBehavior(recordAad, tag(1), 0, -1), 1);
    queue(KCL_EVENT_NOTIFIED, 9);
    queue(KCL_EVENT_NOTIFIED, 2);
    dispatchEvents();
    // The first entry is left from the earlier dispatch. After the removals only the filter on
    // handle 2 remains, so the second event with handle 9 reaches nobody and the one with handle 2
    // is delivered once.
    const std::vector<Received> expected = {{1, 0, KCL_EVENT_NOTIFIED, 9}, {1, 0, KCL_EVENT_NOTIFIED, 2}};
    EXPECT_EQ(received(), expected);

    // Outside the running state the public functions refuse.
    gRunningFlag = false;
    EXPECT_EQ(kclAddBehavior(recordEvent, tag(5), KCL_EVENT_ANY, -1), 0);
    // This behaviour does exist, so the 0 comes from the running check. The same call succeeds
    // once the flag is true again, which shows that the refused call left the list alone.
    EXPECT_EQ(kclRemoveBehavior(recordEvent, tag(1), KCL_EVENT_ANY, 2), 0);
    gRunningFlag = true;
    EXPECT_EQ(kclRemoveBehavior(recordEvent, tag(1), KCL_EVENT_ANY, 2), 1);
}

// Nothing is dispatched until the queue has been filled, so the length at each step is exact. Kept
// events are numbered by their position and advertisements meant to be dropped carry 999, so a
// wrong drop shows up as a wrong handle.
TEST_F(KclEvents, AdvertisementsAreDroppedUnderLoadWhileOtherEventsAreKept) {
    start(true);
    // Turns on the verbose CALLBACK lines that are searched for below.
    kclLogSetTagLevel(KCL_TAG_CALLBACK, 1);
    ASSERT_EQ(kclAddBehavior(recordEvent, tag(1), KCL_EVENT_ANY, -1), 1);
    ASSERT_EQ(kclAddAadBehavior(recordAad, tag(2), 0, -1), 1);
    for (int i = 0; i < 50; ++i) queue(KCL_EVENT_VALIDATION, i);
    queue(KCL_EVENT_DISCOVERY, 50);  // 50 queued: still accepted
    queue(KCL_EVENT_DETECTION, 999);  // 51 queued: dropped
    queue(KCL_EVENT_FIND, 999);
    queueAad(KCL_AAD_FIND, 999);
    queue(KCL_EVENT_ERROR, 51);      // kept: 52
    // One line for the three drops within the second (its count is reported with the next one).
    EXPECT_EQ(log_.matching("KCL Error: 51 events were queued, dropping an advertisement").size(), 1u);
    EXPECT_EQ(log_.matching("dropping an advertisement (1 dropped since the last such line)").size(), 1u);
    // Handles 52 to 99 bring the queue to exactly 100, which does not yet give the load line. ECG
    // events are frequent but are not advertisements, so they are never shed here.
    for (int i = 52; i < 100; ++i) queue(KCL_EVENT_ECG, i);
    EXPECT_TRUE(log_.matching("which is quite a lot").empty());
    queue(KCL_EVENT_ECG, 100);        // the 101st
    EXPECT_EQ(log_.matching("KCL Error: 101 events were queued, which is quite a lot (1 times").size(), 1u);
    EXPECT_EQ(log_.matching("KCL Verbose: CALLBACK queuing event aad: 0 type: 4 handle: 51").size(), 1u);

    dispatchEvents();
    const auto got = received();
    // ASSERT rather than EXPECT, because the lines below index up to element 100.
    ASSERT_EQ(got.size(), 101u);
    for (int i = 0; i < 101; ++i) EXPECT_EQ(got[i].handle, i);
    EXPECT_EQ(got[50].type, KCL_EVENT_DISCOVERY);
    EXPECT_EQ(got[51].type, KCL_EVENT_ERROR);
    // Frequent events are logged only as verbose lines.
    EXPECT_EQ(log_.matching("KCL Verbose: CALLBACK dispatching event aad: 0 type: 14 handle: 60 callback: ").size(), 1u);
    EXPECT_TRUE(log_.matching("KCL Info: dispatching event aad: 0 type: 14").empty());

    // With the queue drained, advertisements flow again.
    queueAad(KCL_AAD_FIND, 7);
    dispatchEvents();
    EXPECT_EQ(received().back(), (Received{2, 1, KCL_AAD_FIND, 7}));
}

// The time manualClock reports, in milliseconds. It moves only when the test adds to it, so the
// one-second limit can be checked to the millisecond.
std::atomic<uint64_t> gNowMs{1000000};
uint64_t manualClock() { return gNowMs.load(); }

// A full queue under a crowd of bands: the lines about it come at most once a second of the library's
// clock, each with the number of times since the line before; the rest is reported at the end.
TEST_F(KclEvents, LoadLinesAreWrittenAtMostOnceASecondWithTheirCounts) {
    // Set before delivery starts and taken back only after finish(), so every load line of this
    // run is timed by the manual clock.
    callbacksSetClock(manualClock);
    start(true);
    ASSERT_EQ(kclAddBehavior(recordEvent, tag(1), KCL_EVENT_ANY, -1), 1);
    // The 101st event is the first above 100 and writes a load line with count 1.
    for (int i = 0; i < 101; ++i) queue(KCL_EVENT_VALIDATION, i);
    // The first of these five writes a drop line with count 1; the other four fall within the same
    // second and are only counted.
    for (int i = 0; i < 5; ++i) queue(KCL_EVENT_DISCOVERY, 999);
    queue(KCL_EVENT_ERROR, 101);
    // At 999 ms both messages are still held back. The next drop makes five uncounted ones, and
    // the event after it is the second over 100 since the last load line.
    gNowMs += 999;
    queueAad(KCL_AAD_FIND, 999);
    queue(KCL_EVENT_ERROR, 102);
    EXPECT_EQ(log_.matching("dropping an advertisement").size(), 1u);
    EXPECT_EQ(log_.matching("which is quite a lot").size(), 1u);
    // Completes the 1000 ms. The next advertisement reports 4 + 1 + 1 = 6 drops, and the next
    // error reports 3 events over the limit: the 102nd, 103rd and 104th. Each message keeps its
    // own count.
    gNowMs += 1;
    queue(KCL_EVENT_FIND, 999);
    queue(KCL_EVENT_ERROR, 103);
    // Dropped just after a drop line, so it is only counted. No later advertisement comes to
    // report it, which leaves it for the closing lines.
    queue(KCL_EVENT_DETECTION, 999);
    gNowMs += 5000;
    queue(KCL_EVENT_ERROR, 104);
    // The 106th event comes in the same instant as the load line for the 105th, so its count of 1
    // is also reported only at close.
    queue(KCL_EVENT_ERROR, 105);
    // The first list is what the log holds while delivery is open; the second is what closing adds
    // for counts not yet reported.
    const std::vector<std::string> expected[] = {
        {"KCL Error: 101 events were queued, which is quite a lot (1 times since the last such line)",
         "KCL Error: 101 events were queued, dropping an advertisement (1 dropped since the last such line)",
         "KCL Error: 103 events were queued, dropping an advertisement (6 dropped since the last such line)",
         "KCL Error: 104 events were queued, which is quite a lot (3 times since the last such line)",
         "KCL Error: 105 events were queued, which is quite a lot (1 times since the last such line)"},
        {"KCL Error: 1 more advertisements were dropped since the last such line",
         "KCL Error: the queue held more than 100 events 1 more times since the last such line"},
    };
    // Picks the load and drop lines out of the log and cuts off whatever precedes the level, so
    // they compare exactly. The running lines contain "queued", the closing ones " more ".
    auto loadLines = [this] {
        std::vector<std::string> out;
        for (const std::string &line : log_.lines()) {
            const size_t at = line.find("KCL Error: ");
            if (at != std::string::npos &&
                (line.find("queued") != std::string::npos || line.find(" more ") != std::string::npos))
                out.push_back(line.substr(at));
        }
        return out;
    };
    EXPECT_EQ(loadLines(), expected[0]);
    // Every event that is not an advertisement was kept.
    dispatchEvents();
    // 101 validations and the errors numbered 101 to 105 make 106; the seven advertisements were
    // sent above the limit and are all absent.
    EXPECT_EQ(received().size(), 106u);
    finish();
    callbacksSetClock(nullptr);
    std::vector<std::string> all = expected[0];
    all.insert(all.end(), expected[1].begin(), expected[1].end());
    EXPECT_EQ(loadLines(), all);
}

TEST_F(KclEvents, EveryRecordIsWipedBeforeRelease) {
    start(true);
    ASSERT_EQ(kclAddBehavior(recordEvent, tag(1), KCL_EVENT_ANY, -1), 1);
    ASSERT_EQ(kclAddBehavior(recordEvent, tag(2), KCL_EVENT_CREATED_SK, -1), 1);
    ASSERT_EQ(kclAddAadBehavior(recordAad, tag(3), 0, -1), 1);
    queue(KCL_EVENT_CREATED_SK, 1);
    queueAad(KCL_AAD_BIOTEMPLATE_KEY, 1);
    dispatchEvents();
    // Two nodes, three deliveries, three callback copies.
    EXPECT_EQ(gReleased, 8);

    // Fills the queue to the length at which advertisements are dropped, and leaves it
    // undispatched so that closing has something to discard.
    for (int i = 0; i < KCL_ADVERTISEMENT_DROP_QUEUED; ++i) queue(KCL_EVENT_GOT_SK, i);
    queue(KCL_EVENT_DISCOVERY, 1);  // dropped under load
    // The dropped event is released at once, not at close: 8 + 1 = 9. The event refused after
    // callbacksStop likewise makes it 10.
    EXPECT_EQ(gReleased, 9);
    callbacksStop();
    queue(KCL_EVENT_NONCE, 1);      // refused: closing
    EXPECT_EQ(gReleased, 10);
    dispatchEvents();               // nothing is delivered once closing
    EXPECT_EQ(received().size(), 3u);
    EXPECT_EQ(callbacksClose(), 1);  // the 51 queued events
    started_ = false;
    // Each event still queued is released once. None was delivered, so there are no copies to add:
    // 10 + 51 = 61.
    EXPECT_EQ(gReleased, 10 + KCL_ADVERTISEMENT_DROP_QUEUED);
}

// The downloaded event carries a heap buffer. Once the event reaches a behaviour the buffer is the
// receiver's; when the event is discarded without reaching one, the library frees it.
TEST_F(KclEvents, DownloadedBufferIsFreedUnlessTheEventReachesABehaviour) {
    // The ways a queued download can end. Only Delivered passes the buffer on; in the other four
    // the library has to free it.
    enum class Fate { RefusedWhileClosing, DroppedAtClose, DroppedAtRestart, NoBehaviourMatched, Delivered };
    const struct {
        const char *name;
        Fate fate;
    } cases[] = {
        {"refused while closing", Fate::RefusedWhileClosing},
        {"dropped at close", Fate::DroppedAtClose},
        {"dropped by a new start", Fate::DroppedAtRestart},
        {"no behaviour matched", Fate::NoBehaviourMatched},
        {"delivered", Fate::Delivered},
    };
    constexpr size_t kSize = 1 << 20;  // stands out from whatever else the heap does meanwhile
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        gReceived.clear();
        gKeptDownload = nullptr;
        start(true);
        // Near misses: another aad type, another handle, the other family.
        ASSERT_EQ(kclAddAadBehavior(keepDownload, tag(1), KCL_AAD_UPLOADED, -1), 1);
        // Filters on handle 4 while the event carries 3. Together with the wrong type above and
        // the wrong family below, it leaves no match unless behaviour 4 is added.
        ASSERT_EQ(kclAddAadBehavior(keepDownload, tag(2), KCL_AAD_DOWNLOADED, 4), 1);
        ASSERT_EQ(kclAddBehavior(recordEvent, tag(3), KCL_EVENT_ANY, -1), 1);
        // At close the event is discarded although a behaviour would have matched, so it is actual
        // delivery, not a matching filter, that hands over the buffer.
        if (c.fate == Fate::Delivered || c.fate == Fate::DroppedAtClose) {
            ASSERT_EQ(kclAddAadBehavior(keepDownload, tag(4), KCL_AAD_DOWNLOADED, 3), 1);
        }
        // finish() below calls callbacksStop again, so this case also relies on a second stop
        // being harmless.
        if (c.fate == Fate::RefusedWhileClosing) callbacksStop();

        // Taken after the behaviours are added, so their own allocations are not mistaken for the
        // buffer.
        const size_t before = liveHeapBytes();
        KclAadEvent e = makeAad(KCL_AAD_DOWNLOADED, 3);
        // Replaces the fill pattern in the pointer. The buffer comes from malloc because the
        // library or the receiver gives it back with free.
        e.downloaded.data = std::malloc(kSize);
        ASSERT_NE(e.downloaded.data, nullptr);
        std::memset(e.downloaded.data, 0x33, kSize);
        e.downloaded.size = kSize;
        queueAadEvent(&e);
        EXPECT_TRUE(allZero(&e, sizeof e)) << "caller's record not wiped";

        if (c.fate == Fate::DroppedAtRestart) {
            // Starts again without closing first, while the event is still queued. The old queue
            // must be discarded along with the buffer it holds.
            ASSERT_EQ(callbacksInit(1), 1);
        }
        if (c.fate == Fate::NoBehaviourMatched || c.fate == Fate::Delivered) dispatchEvents();
        finish();

        if (c.fate == Fate::Delivered) {
            EXPECT_EQ(received(), (std::vector<Received>{{4, 1, KCL_AAD_DOWNLOADED, 3}}));
            // The receiver owns it: the library left it alone.
            EXPECT_GE(liveHeapBytes(), before + kSize);
            // exchange leaves null behind, so the pointer cannot be freed again in a later case.
            std::free(gKeptDownload.exchange(nullptr));
        } else {
            EXPECT_TRUE(received().empty());
        }
        // Holds for every case, as the delivered buffer has just been freed too. Half the buffer
        // size, 512 KiB, is the margin for unrelated heap changes.
        EXPECT_LT(liveHeapBytes(), before + kSize / 2) << "downloaded buffer not freed";
    }
}

TEST_F(KclEvents, CallbacksThreadDeliversInOrderAndCallbacksMayUseTheLibrary) {
    start(false);
    // Static because a member function of a local class cannot use the test's automatic variables.
    // Reset below, since statics keep their values if the test is repeated in one process.
    static std::atomic<int> delivered{0};
    static std::atomic<bool> allQueued{false};
    delivered = 0;
    allQueued = false;
    struct Local {
        static void cb(KclEvent *e, void *user) {
            while (!allQueued.load()) std::this_thread::yield();
            // Recording starts only once allQueued is set. This holds the first callback until the
            // five DELETED_GK events are queued, so the event it adds itself is certain to come
            // after them.
            recordEvent(e, user);
            if (e->type == KCL_EVENT_VALIDATION) {
                // On the delivering thread: adding, and removing a behaviour that does not exist while
                // events are still queued, must not wait for the queue.
                EXPECT_EQ(kclAddBehavior(recordEvent, tag(2), KCL_EVENT_NOTIFIED, -1), 1);
                EXPECT_EQ(kclRemoveBehavior(recordEvent, tag(77), 0, -1), 0);
                // Queued after behaviour 2 has been added, so both behaviours receive it, at
                // positions 6 and 7 of the record.
                KclEvent more = makeEvent(KCL_EVENT_NOTIFIED, 4);
                queueEvent(&more);
            }
            ++delivered;
        }
    };
    ASSERT_EQ(kclAddBehavior(Local::cb, tag(1), KCL_EVENT_ANY, -1), 1);
    queue(KCL_EVENT_VALIDATION, 4);
    for (int i = 0; i < 5; ++i) queue(KCL_EVENT_DELETED_GK, i);
    allQueued = true;
    ASSERT_TRUE(waitFor([] { return received().size() == 8; }));
    // Counts only Local::cb: one validation, five deletions and one notification. Behaviour 2 runs
    // after it on the last event, so once eight records are seen all seven increments have been
    // made.
    EXPECT_EQ(delivered, 7);
    const auto got = received();
    ASSERT_EQ(got.size(), 8u);
    EXPECT_EQ(got[0], (Received{1, 0, KCL_EVENT_VALIDATION, 4}));
    for (int i = 0; i < 5; ++i) EXPECT_EQ(got[1 + i], (Received{1, 0, KCL_EVENT_DELETED_GK, i}));
    EXPECT_EQ(got[6], (Received{1, 0, KCL_EVENT_NOTIFIED, 4}));
    EXPECT_EQ(got[7], (Received{2, 0, KCL_EVENT_NOTIFIED, 4}));
}

TEST_F(KclEvents, RemovingAnUnknownBehaviourWaitsForTheQueueToDrain) {
    start(false);
    static std::atomic<int> entered{0};
    entered = 0;
    ASSERT_EQ(kclAddBehavior(
                  [](KclEvent *, void *) {
                      // Incremented before the sleep, so it counts callbacks that have begun, not
                      // those that have finished.
                      ++entered;
                      std::this_thread::sleep_for(2ms);
                  },
                  nullptr, KCL_EVENT_ANY, -1),
              1);
    for (int i = 0; i < 20; ++i) queue(KCL_EVENT_PRG, i);
    // Behaviour 9 was never added, so the result is 0, but the call returns only after the queue
    // has emptied. Without that wait, few of the 20 callbacks of 2 ms each would have begun by
    // now.
    EXPECT_EQ(kclRemoveBehavior(recordEvent, tag(9), 0, -1), 0);
    // The queue is empty once the last event has been taken off; its callback may just be starting.
    EXPECT_GE(entered, 19);
}

TEST_F(KclEvents, NothingIsDeliveredAfterFinish) {
    // Closing from inside a callback: later events, queued before or after, are never delivered.
    start(false);
    static std::atomic<int> delivered{0};
    delivered = 0;
    ASSERT_EQ(kclAddBehavior(
                  [](KclEvent *e, void *) {
                      // Counts each delivery. INIT is first in the queue, so its callback stops
                      // delivery before any SIG can be delivered, and the count stays at 1.
                      ++delivered;
                      if (e->type == KCL_EVENT_INIT) {
                          callbacksStop();
                          KclEvent late = makeEvent(KCL_EVENT_SIG, 1);
                          queueEvent(&late);
                      }
                  },
                  nullptr, KCL_EVENT_ANY, -1),
              1);
    queue(KCL_EVENT_INIT, 0);
    for (int i = 0; i < 10; ++i) queue(KCL_EVENT_SIG, i);
    // Makes sure the INIT callback has been entered before finish() stops delivery from this
    // thread; otherwise INIT itself could be discarded.
    ASSERT_TRUE(waitFor([] { return delivered.load() >= 1; }));
    finish();
    EXPECT_EQ(delivered, 1);

    // Finishing from another thread while a callback runs: the third callback holds delivery until
    // the stop has begun (its own probe event is refused), so nothing after it is ever delivered,
    // however the threads are scheduled.
    static std::atomic<bool> stopping{false};
    stopping = false;
    start(false);
    ASSERT_EQ(kclAddBehavior(
                  [](KclEvent *, void *) {
                      if (++delivered != 3) return;
                      while (!stopping.load()) std::this_thread::yield();
                      for (;;) {
                          // A refused event is released at once, while an accepted one stays
                          // queued because this callback is holding up delivery. A rise in
                          // gReleased therefore shows that the probe was refused. Accepted probes
                          // are discarded at close.
                          const int before = gReleased;
                          KclEvent probe = makeEvent(KCL_EVENT_SIG, 98);
                          queueEvent(&probe);
                          if (gReleased > before) break;  // refused: closing has begun
                          std::this_thread::sleep_for(100us);
                      }
                  },
                  nullptr, KCL_EVENT_ANY, -1),
              1);
    // Set back to 0 after the first part and before anything is queued, so the callback's test for
    // the third delivery counts this run only.
    delivered = 0;
    for (int i = 0; i < 40; ++i) queue(KCL_EVENT_SIG, i);
    ASSERT_TRUE(waitFor([] { return delivered.load() >= 3; }));
    // Set only after all 40 events are queued, so no release caused by this thread's queue calls
    // can be mistaken for a refused probe.
    stopping = true;
    callbacksStop();
    EXPECT_EQ(delivered, 3);
    queue(KCL_EVENT_SIG, 99);
    EXPECT_EQ(callbacksClose(), 1);
    started_ = false;
    EXPECT_EQ(delivered, 3);
}

// Other threads add and remove behaviours, wait for the queue to drain and queue events while
// delivery is opened and closed again and again, with no running check to hold them off: every call
// that lands while delivery is closed is refused, and none may touch the callbacks locks or the
// behaviour list as they are torn down (the sanitizers see to that).
TEST_F(KclEvents, CallsFromOtherThreadsWhileDeliveryOpensAndCloses) {
    // Removes the check SetUp installed, so the refusals must come from the delivery's own open or
    // closed state.
    callbacksSetRunningCheck(nullptr);
    static std::atomic<int> calls{0};
    calls = 0;
    struct Local {
        static void cb(KclEvent *, void *) {}
        static void aadCb(KclAadEvent *, void *) {}
    };
    std::atomic<bool> stop{false};
    std::vector<std::thread> callers;
    // Each thread uses its own number as user data, so its behaviours differ from those of the
    // other three. stop is captured by reference, so the threads have to be joined before it goes
    // out of scope.
    for (intptr_t t = 0; t < 4; ++t)
        callers.emplace_back([&stop, t] {
            for (int i = 0; !stop.load(); ++i) {
                switch (i % 4) {
                case 0:
                    kclAddBehavior(Local::cb, tag(t), KCL_EVENT_ANY, -1);
                    kclAddAadBehavior(Local::aadCb, tag(t), 0, -1);
                    break;
                case 1:
                    kclRemoveBehavior(Local::cb, tag(t), KCL_EVENT_ANY, -1);
                    kclRemoveAadBehavior(Local::aadCb, tag(t), 0, -1);
                    break;
                // The numbers 100 to 103 are never registered, so this removal takes the path that
                // waits for the queue, which must also end when delivery closes during the wait.
                case 2: kclRemoveBehavior(Local::cb, tag(100 + t), 0, -1); break;  // none: drain wait
                default: {
                    KclEvent e = makeEvent(KCL_EVENT_NOTIFIED, static_cast<int>(t));
                    queueEvent(&e);
                }
                }
                ++calls;
            }
        });

    // Makes sure the threads are really calling before the first cycle. These calls come before
    // start(), so they also cover delivery that is not open.
    EXPECT_TRUE(waitFor([] { return calls.load() > 100; }));
    // Even cycles are synchronous, odd ones use the callbacks thread, so both kinds of closing
    // meet the concurrent calls.
    for (int cycle = 0; cycle < 200; ++cycle) {
        SCOPED_TRACE(cycle);
        // Synchronous runs leave their queue for closing to discard; the callers keep refilling it,
        // so it is not drained here.
        start(cycle % 2 == 0);
        queue(KCL_EVENT_NOTIFIED, 1);
        finish();
        // Closed: refused, whatever the running check says.
        EXPECT_EQ(kclAddBehavior(Local::cb, tag(50), KCL_EVENT_ANY, -1), 0);
        EXPECT_EQ(kclRemoveBehavior(Local::cb, tag(50), KCL_EVENT_ANY, -1), 0);
        EXPECT_EQ(kclAddAadBehavior(Local::aadCb, tag(50), 0, -1), 0);
    }
    stop = true;
    // All callers must be gone before the final start, or one of them could add its behaviour
    // again and upset the checks below.
    for (std::thread &t : callers) t.join();
    // A fresh delivery starts with no behaviour left over.
    start(true);
    // Thread 0 registered this behaviour repeatedly in earlier runs. The 0 shows that none of
    // those registrations carried over.
    EXPECT_EQ(kclRemoveBehavior(Local::cb, tag(0), KCL_EVENT_ANY, -1), 0);
    EXPECT_EQ(kclRemoveAadBehavior(Local::aadCb, tag(0), 0, -1), 0);
}

TEST(KclEventRecords, HandleFieldsByType) {
    // Runs past both ends of the numbering, from -2 to 49, so unknown types are shown to give null
    // rather than a field of some other payload.
    for (int type = -2; type < 50; ++type) {
        KclEvent e{};
        e.type = type;
        const int32_t *field = eventHandleField(&e);
        const auto *base = reinterpret_cast<const unsigned char *>(&e);
        // An error keeps its handle 4 bytes further in than the other payloads, at 12 instead of
        // 8. Types below DISCOVERY other than ERROR have no handle.
        if (type == KCL_EVENT_ERROR)
            EXPECT_EQ(reinterpret_cast<const unsigned char *>(field) - base, 12);
        else if (type >= KCL_EVENT_DISCOVERY && type <= KCL_EVENT_NOTIFIED)
            EXPECT_EQ(reinterpret_cast<const unsigned char *>(field) - base, 8) << type;
        else
            EXPECT_EQ(field, nullptr) << type;
    }
    for (int type = -1; type < 35; ++type) {
        KclAadEvent e{};
        e.type = type;
        const int32_t *field = aadEventHandleField(&e);
        // Type 0, KCL_AAD_CLEAR_PROVISIONS, is the one known aad type without a handle; 33 and 34
        // lie past the last type.
        if (type >= 1 && type <= 32)
            EXPECT_EQ(reinterpret_cast<const unsigned char *>(field) - reinterpret_cast<const unsigned char *>(&e), 8);
        else
            EXPECT_EQ(field, nullptr) << type;
    }
}

// Byte positions of the key-carrying payloads as a band command fills them, and the payload sizes
// the object layer copies per event kind.
TEST(KclEventRecords, PayloadOffsetsAndSizes) {
    // The fields follow each other without gaps: 12 + 16 = 28, 28 + 16 = 44, and 44 + 32 = 76.
    // Inserting or reordering a member would shift the keys and fail here.
    EXPECT_EQ(offsetof(KclEvent, cdfRegistered.keyIdA), 12u);
    EXPECT_EQ(offsetof(KclEvent, cdfRegistered.keyIdB), 28u);
    EXPECT_EQ(offsetof(KclEvent, cdfRegistered.keyA), 44u);
    EXPECT_EQ(offsetof(KclEvent, cdfRegistered.keyB), 76u);
    EXPECT_EQ(sizeof(KclEvent{}.cdfRegistered.keyIdA), 16u);
    EXPECT_EQ(sizeof(KclEvent{}.cdfRegistered.keyIdB), 16u);
    // Puts the detail text at offset 16, directly after the error's handle at 12, and 256 bytes
    // further at 272.
    EXPECT_EQ(offsetof(KclEvent, error.detail) + 256, 272u);

    // Used only inside sizeof, which does not evaluate it, so its contents do not matter.
    const KclEvent e{};
    const struct {
        const char *member;
        size_t size;
        size_t expected;
    } sizes[] = {
        {"error", sizeof e.error, 268},         {"find", sizeof e.find, 48},
        {"detection", sizeof e.detection, 32}, {"ecg", sizeof e.ecg, 24},
        {"vk", sizeof e.vk, 84},               {"sig", sizeof e.sig, 68},
        {"globalVk", sizeof e.globalVk, 84},   {"globalSig", sizeof e.globalSig, 84},
        {"createdSk", sizeof e.createdSk, 36}, {"gotSk", sizeof e.gotSk, 20},
        {"createdTotp", sizeof e.createdTotp, 20}, {"gotTotp", sizeof e.gotTotp, 16},
        {"prg", sizeof e.prg, 20},             {"rssi", sizeof e.rssi, 8},
        {"firmwareVersion", sizeof e.firmwareVersion, 24}, {"nonce", sizeof e.nonce, 20},
        {"cdfRegistered", sizeof e.cdfRegistered, 100}, {"cdfAuthenticated", sizeof e.cdfAuthenticated, 68},
    };
    for (const auto &s : sizes) EXPECT_EQ(s.size, s.expected) << s.member;
}

TEST(KclEventRecords, FrequentEvents) {
    for (int type = 0; type < KCL_EVENT_TYPE_COUNT; ++type) {
        // DISCOVERY, FIND and DETECTION, then the ECG, ACCEL and GYRO samples. Their start and
        // stop events are not frequent, and neither is GESTURE.
        const bool frequent = type == 6 || type == 7 || type == 8 || type == 14 || type == 17 || type == 20;
        EXPECT_EQ(isFrequentEvent(0, type) != 0, frequent) << type;
    }
    // In the aad family only number 10, KCL_AAD_FIND, is frequent. Number 10 of the other family,
    // PROVISION, is not, so the family argument matters.
    for (int type = 0; type < KCL_AAD_TYPE_COUNT; ++type) EXPECT_EQ(isFrequentEvent(1, type) != 0, type == 10) << type;
}

// Names and numbers of both families, as the constants spell them.
TEST(KclEventRecords, TypeNamesAndNumbers) {
// Pairs a constant's value with its own spelling, so the expected name cannot drift from the
// constant it belongs to.
#define KCL_NAMED(x) {x, #x}
    const std::pair<int, const char *> events[] = {
        KCL_NAMED(KCL_EVENT_ANY), KCL_NAMED(KCL_EVENT_INIT), KCL_NAMED(KCL_EVENT_STOPPED),
        KCL_NAMED(KCL_EVENT_RESUMED), KCL_NAMED(KCL_EVENT_ERROR), KCL_NAMED(KCL_EVENT_SCAN),
        KCL_NAMED(KCL_EVENT_DISCOVERY), KCL_NAMED(KCL_EVENT_FIND), KCL_NAMED(KCL_EVENT_DETECTION),
        KCL_NAMED(KCL_EVENT_AGREEMENT), KCL_NAMED(KCL_EVENT_PROVISION), KCL_NAMED(KCL_EVENT_VALIDATION),
        KCL_NAMED(KCL_EVENT_DISCONNECTION), KCL_NAMED(KCL_EVENT_ECG_START), KCL_NAMED(KCL_EVENT_ECG),
        KCL_NAMED(KCL_EVENT_ECG_STOP), KCL_NAMED(KCL_EVENT_ACCEL_START), KCL_NAMED(KCL_EVENT_ACCEL),
        KCL_NAMED(KCL_EVENT_ACCEL_STOP), KCL_NAMED(KCL_EVENT_GYRO_START), KCL_NAMED(KCL_EVENT_GYRO),
        KCL_NAMED(KCL_EVENT_GYRO_STOP), KCL_NAMED(KCL_EVENT_GESTURE_START), KCL_NAMED(KCL_EVENT_GESTURE),
        KCL_NAMED(KCL_EVENT_GESTURE_STOP), KCL_NAMED(KCL_EVENT_VK), KCL_NAMED(KCL_EVENT_SIG),
        KCL_NAMED(KCL_EVENT_GLOBAL_VK), KCL_NAMED(KCL_EVENT_NONCE), KCL_NAMED(KCL_EVENT_GLOBAL_SIG),
        KCL_NAMED(KCL_EVENT_CREATED_SK), KCL_NAMED(KCL_EVENT_GOT_SK), KCL_NAMED(KCL_EVENT_CREATED_TOTP),
        KCL_NAMED(KCL_EVENT_GOT_TOTP), KCL_NAMED(KCL_EVENT_DELEGATED_GK), KCL_NAMED(KCL_EVENT_GOT_GKS),
        KCL_NAMED(KCL_EVENT_GOT_GK_DETAILS), KCL_NAMED(KCL_EVENT_GOT_GK_DELEGATE_DETAILS),
        KCL_NAMED(KCL_EVENT_DELETED_GK), KCL_NAMED(KCL_EVENT_PRG), KCL_NAMED(KCL_EVENT_CDF_REGISTERED),
        KCL_NAMED(KCL_EVENT_CDF_UNREGISTERED), KCL_NAMED(KCL_EVENT_CDF_AUTHENTICATED), KCL_NAMED(KCL_EVENT_RSSI),
        KCL_NAMED(KCL_EVENT_FIRMWARE_VERSION), KCL_NAMED(KCL_EVENT_NOTIFIED),
    };
    const std::pair<int, const char *> aads[] = {
        KCL_NAMED(KCL_AAD_CLEAR_PROVISIONS), KCL_NAMED(KCL_AAD_AUTHENTICATE), KCL_NAMED(KCL_AAD_FIRMWARE_PROGRESS),
        KCL_NAMED(KCL_AAD_FIRMWARE_UPDATED), KCL_NAMED(KCL_AAD_KEAS), KCL_NAMED(KCL_AAD_KEA),
        KCL_NAMED(KCL_AAD_KEA_REVOKED), KCL_NAMED(KCL_AAD_BIOTEMPLATE_KEY), KCL_NAMED(KCL_AAD_STATUS),
        KCL_NAMED(KCL_AAD_TIME_SYNCHED), KCL_NAMED(KCL_AAD_FIND), KCL_NAMED(KCL_AAD_LOG_SET),
        KCL_NAMED(KCL_AAD_TRANSFER_PROGRESS), KCL_NAMED(KCL_AAD_UPLOADED), KCL_NAMED(KCL_AAD_DOWNLOADED),
        KCL_NAMED(KCL_AAD_CANCELLED), KCL_NAMED(KCL_AAD_AUTHENTICATION_MODE_SET), KCL_NAMED(KCL_AAD_BONDS),
        KCL_NAMED(KCL_AAD_BOND), KCL_NAMED(KCL_AAD_BOND_DELETED), KCL_NAMED(KCL_AAD_FITNESS_STARTED),
        KCL_NAMED(KCL_AAD_FITNESS_STOPPED), KCL_NAMED(KCL_AAD_FITNESS_ERASED), KCL_NAMED(KCL_AAD_FITNESS_SUMMARY),
        KCL_NAMED(KCL_AAD_BATTERY_LEVEL), KCL_NAMED(KCL_AAD_PROVISION_SAVED),
        KCL_NAMED(KCL_AAD_AUTHENTICATOR_REGISTERED), KCL_NAMED(KCL_AAD_AUTHENTICATOR_UNREGISTERED),
        KCL_NAMED(KCL_AAD_AUTHENTICATOR_ASSERTED), KCL_NAMED(KCL_AAD_AUTHENTICATOR_UPDATED),
        KCL_NAMED(KCL_AAD_SERIAL), KCL_NAMED(KCL_AAD_ICHANNEL), KCL_NAMED(KCL_AAD_SHUTDOWN),
    };
#undef KCL_NAMED
    // Listed in numeric order, so position = number.
    for (size_t i = 0; i < std::size(events); ++i) {
        // Checks the number and the name separately: a renumbered constant fails here, a wrong or
        // shifted entry in the library's name table fails on the next line.
        EXPECT_EQ(events[i].first, static_cast<int>(i)) << events[i].second;
        EXPECT_STREQ(kclEventTypeName(events[i].first), events[i].second);
    }
    // Fixes the length of the table, so the last type, KCL_EVENT_NOTIFIED, is number 45 and 46 is
    // the first unknown one tried below.
    EXPECT_EQ(std::size(events), 46u);
    for (size_t i = 0; i < std::size(aads); ++i) {
        EXPECT_EQ(aads[i].first, static_cast<int>(i)) << aads[i].second;
        EXPECT_STREQ(kclAadEventTypeName(aads[i].first), aads[i].second);
    }
    EXPECT_EQ(std::size(aads), 33u);
    // One value below the range, the first one past it and one far beyond must all give the
    // fallback text instead of reading outside the name table.
    for (int bad : {-1, 46, 1000}) EXPECT_STREQ(kclEventTypeName(bad), "Unknown, probably one of the new key things");
    EXPECT_STREQ(kclAadEventTypeName(33), "Unknown, probably one of the new key things");
}
