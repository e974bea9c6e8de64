// BEGIN PROVISIONING against a KEA that polls its band: the band decides a start when it handles
// it, from the state that the client's traffic queued ahead of it left, and the window hears that
// decision once, as a start (the provisioning pattern) or a refusal. Run under ThreadSanitizer the
// second test is also the data-race check of the start against the client and the tick.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <iostream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "band_client.h"

namespace {

using namespace emu_test;
using namespace std::chrono_literals;
using Texts = std::vector<std::string>;

// Everything the window is told about provisioning starts: the population's refusal at the click
// (what MainGui::prov_kelo returns), the band's refusal and the band's start.
class StartAnswers {
 public:
  explicit StartAnswers(Harness& harness) : h(harness) {
    h.eco->start_prov_pattern_callback = [this](std::string band) { add("start " + band); };
    h.eco->provisioning_refused_callback = [this](std::string text, std::string band) {
      add(band + " refused: " + text);
    };
  }
  // BEGIN PROVISIONING as the window does it.
  void click(const std::string& band) {
    std::string refusal;
    h.eco->prov_kelo(band, refusal);
    if (!refusal.empty()) add(band + " refused: " + refusal);
  }
  Texts take() {
    std::lock_guard<std::mutex> lock(mutex);
    Texts out;
    out.swap(answers);
    return out;
  }
  std::size_t count() {
    std::lock_guard<std::mutex> lock(mutex);
    return answers.size();
  }
  std::string last() {
    std::lock_guard<std::mutex> lock(mutex);
    return answers.empty() ? std::string() : answers.back();
  }

 private:
  void add(std::string answer) {
    std::lock_guard<std::mutex> lock(mutex);
    answers.push_back(std::move(answer));
  }
  Harness& h;
  std::mutex mutex;
  Texts answers;
};

// A band "b1" that holds the provision of the fixture's client, back in Kea Advertising.
struct PolledBand : ProvisioningFixture {
  PolledBand() {
    EXPECT_TRUE(client.provision("kea"));
    disconnect();
    h.eco->tick();
    EXPECT_EQ(band->current_state(), sm_state::KeaAdvertising);
  }
  void disconnect() {
    const BandAddress a = band->address();
    h.eco->disconnect(a.data());
  }
};

TEST(ProvisioningStart, TheBandDecidesFromWhatItsClientQueuedAheadOfTheStart) {
  const std::string in_session =
      "b1 refused: Warning: Can not provision a kelo while it is in a secure session.";
  const std::string start = "start b1";
  struct Case {
    const char* what;
    bool session;  // a validated client holds the band at the click
    // What reached the band before the click and waits in its queue for the band's next tick.
    std::function<void(PolledBand&, StartAnswers&)> ahead;
    Texts answers;
  };
  const Case cases[] = {
      {"the session stays", true, {}, {in_session}},
      {"the session ends", true, [](PolledBand& f, StartAnswers&) { f.disconnect(); }, {start}},
      {"advertising", false, {}, {start}},
      {"the client connects",
       false,
       [](PolledBand& f, StartAnswers&) { f.h.connect(f.band); },
       {"b1 refused: Warning: Can not provision a kelo while a KEA is connected to it."}},
      {"the wearer unclasps",
       false,
       [](PolledBand& f, StartAnswers&) { f.h.eco->deauthenticate("b1"); },
       {"b1 refused: Warning: Can not provision an unclasped kelo."}},
      // The second start finds the band provisioning, as asked: nothing to refuse.
      {"a second click", false, [](PolledBand&, StartAnswers& a) { a.click("b1"); }, {start}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PolledBand f;
    if (c.session) {
      f.client.connect();
      ASSERT_TRUE(f.client.validate());
      ASSERT_EQ(f.band->current_state(), sm_state::ConnectedKNA);
    }
    StartAnswers answers(f.h);
    f.h.take_gui();
    if (c.ahead) c.ahead(f, answers);
    answers.click("b1");
    f.h.eco->tick();

    const Texts got = answers.take();
    EXPECT_EQ(got, c.answers);
    // The band does what the window heard: provisioning exactly after a start.
    const bool started = !got.empty() && got.front() == start;
    EXPECT_EQ(f.band->provisioning.load(), started);
    EXPECT_EQ(f.band->current_state() == sm_state::ProvAdvertising, started);
    // Each refusal is also the line the log shows.
    const Texts gui = f.h.take_gui();
    for (const std::string& answer : got) {
      const std::string prefix = "b1 refused: ";
      if (answer.rfind(prefix, 0) != 0) continue;
      EXPECT_NE(std::find(gui.begin(), gui.end(), answer.substr(prefix.size())), gui.end()) << answer;
    }
    // A refused start leaves the client's session serving.
    if (c.session && !started) {
      EXPECT_EQ(f.client.one(make_request(5)).opcode(), 6);
    }
  }
}

void must_finish(std::future<void>& f, const char* what) {
  if (f.wait_for(60s) != std::future_status::ready) {
    ADD_FAILURE() << what << " did not finish";
    std::_Exit(1);
  }
  f.get();
}

// The threads of the running program: the tick, a KEA that connects, validates, asks and
// disconnects again and again (the mux thread), and clicks at any moment of that (the GUI
// thread). Every click gets one answer, and the band provisions exactly when it says it starts.
TEST(ProvisioningStart, ClicksRacingAPollingKeaEachGetTheBandsOwnAnswer) {
  constexpr int kClicks = 40;
  PolledBand f;
  StartAnswers answers(f.h);
  f.h.eco->tick_interval_ms = 1;
  auto tick = std::async(std::launch::async, [&] { f.h.eco->run(); });

  std::atomic<bool> clicking{true};
  auto kea = std::async(std::launch::async, [&] {
    while (clicking.load()) {
      // A band that provisions has nothing for this KEA until the start times out.
      if (f.band->provisioning.load()) {
        std::this_thread::sleep_for(1ms);
        continue;
      }
      f.client.connect();
      if (f.client.validate()) f.client.send(make_request(5));
      f.disconnect();
      f.client.tick();
      f.client.replies();
    }
  });

  // The clicks in a function of their own: a failed assertion ends them, and the threads still stop.
  auto click_all = [&] {
    std::mt19937 random(60);
    for (int click = 1; click <= kClicks; ++click) {
      std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
      answers.click("b1");
      // The answer comes when the band handles the start.
      const auto until = std::chrono::steady_clock::now() + 20s;
      while (answers.count() < static_cast<std::size_t>(click) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(1ms);
      ASSERT_EQ(answers.count(), static_cast<std::size_t>(click))
          << "click " << click << ": " << answers.last();
      const bool started = answers.last() == "start b1";
      ASSERT_EQ(f.band->provisioning.load(), started) << "click " << click << ": " << answers.last();
      if (started) {
        // Let the provisioning advertising time out before the next click.
        f.h.advance(f.band->prov_advertising_timeout_s + 1);
        const auto ended = std::chrono::steady_clock::now() + 20s;
        while (f.band->provisioning.load() && std::chrono::steady_clock::now() < ended)
          std::this_thread::sleep_for(1ms);
        ASSERT_FALSE(f.band->provisioning.load()) << "click " << click;
      }
    }
  };
  click_all();
  clicking.store(false);
  must_finish(kea, "KEA thread");
  f.h.eco->shutdown();
  must_finish(tick, "tick thread");
  // Nor did any click get a second answer after the next one was made.
  const Texts all = answers.take();
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kClicks));
  std::cout << std::count(all.begin(), all.end(), "start b1") << " of " << all.size() << " clicks started"
            << std::endl;
}

}  // namespace
