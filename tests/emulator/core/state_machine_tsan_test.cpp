// The write path asks the machine for a transition on the mux thread while the tick thread
// drains the queue and the GUI thread queues events. Nothing here may race; whatever the
// interleaving, the events are handled in queue order.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "recording_band.h"
#include "state_machine.h"

namespace {

TEST(StateMachineThreads, QueryWhileTickingAndPosting) {
  constexpr int kRounds = 2000;
  RecordingBand band;
  StateMachine sm(&band);
  sm.set_current_state(sm_state::KeaAdvertising);

  std::atomic<bool> posted_all{false};
  std::atomic<bool> stop_queries{false};
  std::atomic<long> accepted{0};

  std::thread gui([&] {
    for (int i = 0; i < kRounds; ++i) {
      band.post(sm_event::ClaspOpen);       // -> Sleep
      band.post(sm_event::ClaspCloseEnrl);  // -> Kea Advertising
    }
    posted_all = true;
  });
  std::thread mux([&] {
    while (!stop_queries) {
      if (sm.has_transition(sm_event::KSPVersionRequest)) ++accepted;  // Kea Advertising only
      const int32_t s = sm.current_state();
      EXPECT_TRUE(s == sm_state::KeaAdvertising || s == sm_state::Sleep) << s;
    }
  });
  std::thread tick([&] {
    while (!posted_all || band.queued() > 0) {
      if (band.queued() > 0) sm.StateMachine_Tick();
      std::this_thread::yield();
    }
  });
  gui.join();
  tick.join();
  stop_queries = true;
  mux.join();

  EXPECT_EQ(sm.current_state(), sm_state::KeaAdvertising);
  ASSERT_EQ(band.calls.size(), 4u * kRounds);
  for (int i = 0; i < kRounds; ++i) {
    ASSERT_EQ(band.calls[4 * i], "exit KeaAdv 14");
    ASSERT_EQ(band.calls[4 * i + 1], "entry Sleep 14");
    ASSERT_EQ(band.calls[4 * i + 2], "exit Sleep 2");
    ASSERT_EQ(band.calls[4 * i + 3], "entry KeaAdv 2");
  }
}

}  // namespace
