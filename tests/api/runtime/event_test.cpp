// Events and event queues: handles, texts, ownership, wiping, stopping, concurrent producers.
#include "api/runtime/event.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>
#include <thread>
#include <vector>

#include "fake_kcl.h"

namespace {

using kelo::Event;
using kelo::EventQueue;
using kelo::EventType;

// Shared by the tests below and never reset on its own, so a test that compares it sets it to 0
// first.
std::atomic<int> g_destroyed{0};

// The queue holds its events as Event pointers, so the count rises only if deletion through the
// base reaches this destructor.
struct CountedEvent : Event {
  CountedEvent(std::string name, const KclEvent& event) : Event(std::move(name), event, EventType::kcl) {}
  ~CountedEvent() override { ++g_destroyed; }
};

TEST(Event, HandleKindAndText) {
  KclEvent error = fake_kcl::errorEvent(KCL_ERROR_TIMEOUT, 7);
  EXPECT_EQ(Event("q", error, EventType::kcl).getHandle(), 7);  // not the code at byte 8
  EXPECT_EQ(Event("q", fake_kcl::event(KCL_EVENT_SCAN), EventType::kcl).getHandle(), -1);
  EXPECT_EQ(Event("q", fake_kcl::event(KCL_EVENT_INIT), EventType::kcl).getHandle(), -1);
  KclEvent find = fake_kcl::event(KCL_EVENT_FIND, 4);
  const Event findEvent("q", find, EventType::kcl);
  EXPECT_EQ(findEvent.getHandle(), 4);
  EXPECT_EQ(findEvent.getKind(), EventType::kcl);
  EXPECT_EQ(findEvent.getName(), "q");
  EXPECT_EQ(findEvent.getKclEvent()->type, KCL_EVENT_FIND);
  EXPECT_EQ(findEvent.toString(), "Event(KCL, q, KCL_EVENT_FIND, handle: 4)");

  // Built without a library event: the type reads 0, there is no handle, and the text leaves both
  // out.
  const Event quit("runtime", EventType::quit);
  EXPECT_EQ(quit.getHandle(), -1);
  EXPECT_EQ(quit.getKclEvent()->type, 0);
  EXPECT_EQ(quit.toString(), "Event(QUIT, runtime)");
  EXPECT_EQ(Event("q", static_cast<EventType>(5)).toString(), "");
}

TEST(Event, DestructionWipesTheCopy) {
  // The test owns these bytes, so they can still be examined after the destructor has run;
  // placement new needs the alignment.
  alignas(Event) unsigned char storage[sizeof(Event)];
  KclEvent secret = fake_kcl::event(KCL_EVENT_CREATED_SK, 2);
  // Non-zero key bytes, so that finding zeros afterwards proves a wipe.
  std::memset(secret.createdSk.key, 0xa5, sizeof secret.createdSk.key);
  auto* event = new (storage) Event("q", secret, EventType::kcl);
  // Worked out while the event is alive, since getKclEvent() must not be called on a destroyed
  // one.
  const auto offset = reinterpret_cast<const unsigned char*>(event->getKclEvent()) - storage;
  event->~Event();
  const unsigned char* copy = storage + offset;
  EXPECT_TRUE(std::all_of(copy, copy + sizeof(KclEvent), [](unsigned char b) { return b == 0; }));
}

// Follows three events: 1 is popped and held by the test, 2 is still waiting when stop() drains
// the queue, and 3 is refused by push().
TEST(EventQueue, StoppedQueueDeletesWhatIsPushedAndReportsNothing) {
  g_destroyed = 0;
  EventQueue queue("q");
  ASSERT_TRUE(queue.push(std::make_unique<CountedEvent>("q", fake_kcl::event(KCL_EVENT_FIND, 1))));
  ASSERT_TRUE(queue.push(std::make_unique<CountedEvent>("q", fake_kcl::event(KCL_EVENT_FIND, 2))));
  EXPECT_EQ(queue.size(), 2u);
  auto held = queue.pop();  // another thread could hold this one
  ASSERT_TRUE(held);
  queue.stop();
  EXPECT_FALSE(queue.isRunning());
  EXPECT_EQ(g_destroyed.load(), 1);  // the waiting one, drained
  EXPECT_EQ(queue.size(), 0u);
  // push() takes ownership even when it refuses, so event 3 is already gone when it returns false.
  EXPECT_FALSE(queue.push(std::make_unique<CountedEvent>("q", fake_kcl::event(KCL_EVENT_FIND, 3))));
  EXPECT_EQ(g_destroyed.load(), 2);
  EXPECT_EQ(queue.pop(), nullptr);
  held.reset();
  EXPECT_EQ(g_destroyed.load(), 3);
}

TEST(EventQueue, DestroyingAQueueDeletesItsWaitingEvents) {
  g_destroyed = 0;
  {
    // The inner scope ends the queue's life before the count is read, with no stop() or pop()
    // beforehand.
    EventQueue queue("q");
    for (int i = 0; i < 3; ++i) queue.push(std::make_unique<CountedEvent>("q", fake_kcl::event(KCL_EVENT_RSSI, i)));
  }
  EXPECT_EQ(g_destroyed.load(), 3);
}

// Only the order within one producer is checked; events of different producers may interleave
// freely.
TEST(EventQueue, EachProducersEventsArePoppedInItsOrder) {
  EventQueue queue("q");
  constexpr int kProducers = 3;
  constexpr int kEach = 300;
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p)
    producers.emplace_back([&, p] {
      for (int i = 0; i < kEach; ++i) {
        // The handle carries the producer and the rssi its sequence number: producer 2's sixth
        // event has handle 2 and rssi 5.
        KclEvent e = fake_kcl::event(KCL_EVENT_RSSI, p);
        e.rssi.rssi = i;
        queue.push(std::make_unique<Event>("q", e, EventType::kcl));
      }
    });
  // Holds, per producer, the rssi its next popped event must have.
  std::vector<int> next(kProducers, 0);
  int popped = 0;
  while (popped < kProducers * kEach) {
    auto event = queue.pop();
    // Null here means only that the queue is empty for now; the loop ends after 3 * 300 = 900
    // events.
    if (!event) {
      std::this_thread::yield();
      continue;
    }
    const int producer = event->getHandle();
    EXPECT_EQ(event->getKclEvent()->rssi.rssi, next[static_cast<std::size_t>(producer)]++);
    ++popped;
  }
  // Once joined, no producer can push any more, so the last pop() shows that nothing was delivered
  // beyond the 900.
  for (auto& p : producers) p.join();
  EXPECT_EQ(queue.pop(), nullptr);
}

}  // namespace
