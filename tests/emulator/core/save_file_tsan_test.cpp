// Saving and loading while the population is live: the tick thread drives the bands, the mux
// thread keeps a client connecting, asking for nonces and versions and disconnecting, and the GUI
// thread saves the population and loads it back. Run under ThreadSanitizer as well.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "../../api/support/files.h"
#include "emu_harness.h"

namespace {

using namespace emu_test;

TEST(SaveFileConcurrency, SaveAndLoadBesideTickAndClientTraffic) {
  kapi_test::TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string path = dir.path() + "/bands.xml";

  Harness h;
  h.add("b1");
  h.add("b2");
  h.eco->tick();
  const BandAddress address = h.band("b1")->address();
  h.eco->save(path.c_str());

  std::atomic<bool> stop{false};
  std::atomic<int> ticks{0}, exchanges{0};
  std::thread tick([&] {
    while (!stop.load()) {
      h.eco->tick();
      ++ticks;
    }
  });
  std::thread mux([&] {
    const uint8_t plain = KSP_ATTRIBUTE_PLAIN;
    const auto version = table_request(1);
    const auto nonce = table_request(93);
    while (!stop.load()) {
      h.eco->connect(address.data(), 6, 6, 100, 0);
      h.eco->notify(address.data(), &plain);
      h.eco->write(address.data(), &plain, version.data(), static_cast<int>(version.size()), true);
      h.eco->write(address.data(), &plain, nonce.data(), static_cast<int>(nonce.size()), true);
      h.eco->disconnect(address.data());
      h.sink.take();
      ++exchanges;
    }
  });
  // Enough rounds that all three threads overlap for a while.
  for (int round = 0; round < 20 || ticks.load() < 200 || exchanges.load() < 200; ++round) {
    h.eco->save(path.c_str());
    h.eco->load(path.c_str());
    std::vector<std::string> keas;
    h.eco->get_kea_list("b1", keas);
  }
  stop.store(true);
  tick.join();
  mux.join();

  EXPECT_EQ(h.eco->band_names(), (std::vector<std::string>{"b1", "b2"}));
  for (const std::string& line : h.take_gui())
    EXPECT_TRUE(line == "Save complete" || line == "Load complete" || line.find(": ") != std::string::npos)
        << line;
}

}  // namespace
