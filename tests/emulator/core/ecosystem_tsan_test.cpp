// The GUI, mux and tick threads on one population at once, as Bandforge runs them: GUI edits of
// the population, a client connecting, subscribing, writing and disconnecting, and the tick loop.
// Run under ThreadSanitizer this is the data-race check of the population and its bands.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>

#include "emu_harness.h"

namespace {

using namespace emu_test;
using namespace std::chrono_literals;

// Turns a deadlock into a failure instead of a hang. It leaves through _Exit because the
// destructor of a future from std::async waits for its thread, so a normal return would block
// forever. The final get rethrows an exception that ended the thread.
void must_finish(std::future<void>& f, const char* what) {
  if (f.wait_for(60s) != std::future_status::ready) {
    ADD_FAILURE() << what << " did not finish";
    std::_Exit(1);
  }
  f.get();
}

TEST(EcoSystemThreads, GuiMuxAndTickTogether) {
  Harness h;
  h.eco->set_now(-1);  // the wall clock, read by every thread
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(h.eco->add_kelo("b" + std::to_string(i)));
  h.eco->tick_interval_ms = 0;
  auto tick = std::async(std::launch::async, [&] { h.eco->run(); });

  auto gui = std::async(std::launch::async, [&] {
    for (int i = 0; i < 400; ++i) {
      // Both i % 4 and i % 6 follow the parity of i, so the even cases act on b0 and b2 and the
      // odd ones on b1 and b3.
      const std::string name = "b" + std::to_string(i % 4);
      h.eco->change_rssi(name, i % 7 == 0 ? -100 : -50);
      h.eco->get_rssi(name);
      std::vector<std::string> keas;
      h.eco->get_kea_list(name, keas);
      h.eco->is_clasped(name);
      std::string refusal;
      switch (i % 6) {
        case 0:
          h.eco->prov_kelo(name, refusal);
          h.eco->toggle_clasp(name);
          break;
        case 1: h.eco->deauthenticate(name); break;
        case 2: h.eco->authenticate(name); break;
        case 3: h.eco->user_confirmation(name); break;
        // The extra band is added and renamed here and removed in the next round, while b0 to b3
        // stay, so the mux thread can count on finding them.
        case 4:
          h.eco->add_kelo("extra");
          h.eco->change_kelo_name("extra", "extra2");
          break;
        case 5:
          h.eco->remove_kelo("extra2");
          h.eco->revoke_kea(name, "nobody");
          break;
      }
    }
  });

  auto mux = std::async(std::launch::async, [&] {
    for (int i = 0; i < 400; ++i) {
      std::shared_ptr<Kelo> band = h.band("b" + std::to_string(i % 4));
      // A failed assertion returns from this lambda only; the other threads carry on.
      ASSERT_TRUE(band);
      const BandAddress a = band->address();
      // Held to the end of the round, so the whole client sequence runs under one lock.
      std::lock_guard<std::recursive_mutex> conduit(h.eco->mutex);
      if (i % 2 == 0) h.eco->start_scan(); else h.eco->stop_scan();
      h.eco->connect(a.data(), 6, 6, 100, 0);
      uint8_t plain = KSP_ATTRIBUTE_PLAIN;
      h.eco->notify(a.data(), &plain);
      h.write(band, KSP_ATTRIBUTE_PLAIN, table_request(KSP_OP_VERSION_REQ));
      h.write(band, KSP_ATTRIBUTE_PLAIN, table_request(93));
      h.write(band, KSP_ATTRIBUTE_ENCRYPTED, std::vector<uint8_t>(24, static_cast<uint8_t>(i)));
      h.eco->find_services(a.data());
      h.eco->rssi(a.data());
      // Other rounds leave the link up: b0 is connected at i = 4 and again at i = 8 with no
      // disconnect from this thread between them.
      if (i % 3 == 0) h.eco->disconnect(a.data());
      h.sink.take();
    }
  });

  must_finish(gui, "GUI thread");
  must_finish(mux, "mux thread");
  // The tick loop runs until shutdown, so this comes after the other two threads have finished and
  // before waiting for tick.
  h.eco->shutdown();
  must_finish(tick, "tick thread");
  EXPECT_FALSE(h.eco->is_running());
  EXPECT_GE(h.eco->band_count(), 4u);
}

}  // namespace
