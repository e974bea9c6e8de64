// Bandforge's start-up without the window: port selection with ports held by the test, the port
// dialog (injected), the port change at run time, and the server in front of a real population.
#include <gtest/gtest.h>

#include <QApplication>
#include <QWidget>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <list>
#include <mutex>
#include <thread>

#include "bandforge_app.h"
#include "emulator_shell.h"
#include "raw_client.h"

using namespace shell_test;

// The offscreen platform keeps its screen past the end of main: not ours to free. Qt's libraries
// have no frame pointers, so the suppression needs the slow unwinder to see their frames.
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0:malloc_context_size=10"; }
extern "C" const char* __lsan_default_suppressions() { return "leak:libqoffscreen.so\n"; }

namespace {

struct DialogCall {
  std::string message;
  int suggested;
};

// Answers the port dialog from a script and records what it was asked.
struct ScriptedDialog {
  std::deque<std::optional<int>> answers;
  std::vector<DialogCall> calls;
  EmulatorShell::PortDialog fn() {
    return [this](const std::string& message, int suggested) -> std::optional<int> {
      calls.push_back({message, suggested});
      if (answers.empty()) return std::nullopt;
      auto a = answers.front();
      answers.pop_front();
      return a;
    };
  }
};

// Collects the lines the shell and the population write to the window's log.
struct GuiLog {
  std::mutex m;
  std::vector<std::string> lines;
  void attach(KeloEcoSystem& population) {
    population.log_callback = [this](std::string text) {
      std::lock_guard<std::mutex> lock(m);
      lines.push_back(std::move(text));
    };
  }
  bool has(const std::string& line) {
    std::lock_guard<std::mutex> lock(m);
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  // Waits for the line; the time is a guard against a hang only.
  bool eventually_has(const std::string& line, int timeout_ms = 20000) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < until) {
      if (has(line)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return has(line);
  }
};

bool can_bind(int port) {
  PortHolder h(port);
  return h.ok();
}

TEST(EmulatorShellStart, TakesTheFirstFreePortOfTheEightOrAsksTheUser) {
  const int base = free_port_run(8);
  ASSERT_GT(base, 0);
  struct Case {
    const char* what;
    int taken_below_base;  // ports base .. base - n + 1 are held
    int expected_offset;   // listening on base - offset
  } cases[] = {
      {"base free", 0, 0},
      {"base taken", 1, 1},
      {"base and the six below taken", 7, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::list<PortHolder> held;
    for (int i = 0; i < c.taken_below_base; ++i) held.emplace_back(base - i);
    for (auto& h : held) ASSERT_TRUE(h.ok());
    ScriptedDialog dialog;
    EmulatorShell shell(base);
    ASSERT_TRUE(shell.start(dialog.fn()));
    EXPECT_TRUE(dialog.calls.empty());
    EXPECT_EQ(shell.mux_server().port(), base - c.expected_offset);
    EXPECT_EQ(shell.port_number(), std::to_string(base - c.expected_offset));
    RawClient client(base - c.expected_offset);
    EXPECT_TRUE(client.connected());
  }
}

TEST(EmulatorShellStart, AllEightTakenOpensTheDialogUntilAPortWorks) {
  // Each run is looked for while the earlier ones are held, so that they cannot overlap.
  std::list<PortHolder> held;
  const int base = free_port_run(8);
  ASSERT_GT(base, 0);
  for (int i = 0; i < 8; ++i) held.emplace_back(base - i);
  const int q = free_port_run(2);  // entered first: q and q - 1 both taken
  ASSERT_GT(q, 0);
  held.emplace_back(q);
  held.emplace_back(q - 1);
  const int t = free_port_run(2);  // entered next: t taken, t - 1 free
  ASSERT_GT(t, 0);
  held.emplace_back(t);
  for (auto& h : held) ASSERT_TRUE(h.ok());

  ScriptedDialog dialog;
  dialog.answers = {q, t};
  EmulatorShell shell(base);
  ASSERT_TRUE(shell.start(dialog.fn()));
  ASSERT_EQ(dialog.calls.size(), 2u);
  EXPECT_EQ(dialog.calls[0].message, "Bandforge Error : The Bandforge has failed to initialize on ports " +
                                         std::to_string(base - 7) + " to " + std::to_string(base) +
                                         ".  Please designate a free port:");
  EXPECT_EQ(dialog.calls[0].suggested, base - 8);
  EXPECT_EQ(dialog.calls[1].message, "Bandforge Error : The Bandforge has failed to initialize on port " +
                                         std::to_string(q) + ".  Please designate a free port:");
  EXPECT_EQ(dialog.calls[1].suggested, q - 1);
  EXPECT_EQ(shell.port_number(), std::to_string(t - 1));
  EXPECT_EQ(shell.mux_server().port(), t - 1);
}

TEST(EmulatorShellStart, CancelInTheDialogEndsTheStartAndOutOfRangeAnswersFailLikeTakenPorts) {
  const int base = free_port_run(8);
  ASSERT_GT(base, 0);
  std::list<PortHolder> held;
  for (int i = 0; i < 8; ++i) held.emplace_back(base - i);
  ScriptedDialog dialog;
  dialog.answers = {0, 99999, std::nullopt};
  EmulatorShell shell(base);
  EXPECT_FALSE(shell.start(dialog.fn()));
  ASSERT_EQ(dialog.calls.size(), 3u);
  EXPECT_EQ(dialog.calls[1].suggested, -1);
  EXPECT_EQ(dialog.calls[2].message,
            "Bandforge Error : The Bandforge has failed to initialize on port 99999.  Please designate a free port:");
  EXPECT_FALSE(shell.mux_server().listening());
}

// Offscreen no dialog reaches a user: rather than wait for an answer nobody can give, the program
// says on standard error what failed and ends with 1.
TEST(BandforgeStart, OffscreenWithEveryPortTakenSaysWhatFailedAndEnds) {
  const int base = free_port_run(8);
  ASSERT_GT(base, 0);
  std::list<PortHolder> held;
  for (int i = 0; i < 8; ++i) held.emplace_back(base - i);
  for (auto& h : held) ASSERT_TRUE(h.ok());
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  BandforgeOptions options;  // no dialog of the test's own: the program's
  options.base_port = base;
  bool started = false;
  options.on_started = [&started](QQmlApplicationEngine&, EmulatorShell&) { started = true; };
  // Should a dialog open all the same, it is turned down after a while instead of waiting for ever.
  std::mutex m;
  std::condition_variable cv;
  bool returned = false;
  std::thread watchdog([&] {
    std::unique_lock<std::mutex> lock(m);
    if (cv.wait_for(lock, std::chrono::seconds(60), [&] { return returned; })) return;
    QMetaObject::invokeMethod(qApp, [] {
      if (QWidget* dialog = QApplication::activeModalWidget()) dialog->close();
    });
  });
  char name[] = "bandforge";
  char* argv[] = {name, nullptr};
  testing::internal::CaptureStderr();
  const int code = run_bandforge(1, argv, options);
  const std::string err = testing::internal::GetCapturedStderr();
  {
    std::lock_guard<std::mutex> lock(m);
    returned = true;
  }
  cv.notify_all();
  watchdog.join();
  EXPECT_EQ(code, 1);
  EXPECT_FALSE(started);
  EXPECT_NE(err.find("Bandforge: could not listen on any of the ports " + std::to_string(base - 7) + " to " +
                     std::to_string(base) + ", and no dialog can ask for another on the \"offscreen\" platform"),
            std::string::npos)
      << err;
}

class RunningShell : public ::testing::Test {
 protected:
  void SetUp() override {
    const int base = free_port_run(1);
    ASSERT_GT(base, 0);
    shell = std::make_unique<EmulatorShell>(base);
    ASSERT_TRUE(shell->start({}));
    port = shell->mux_server().port();
    log.attach(*shell->eco_system());
    shell->start_mux_thread();
  }
  void TearDown() override { shell.reset(); }

  std::unique_ptr<EmulatorShell> shell;
  int port = 0;
  GuiLog log;
};

TEST_F(RunningShell, PortChangeMovesTheServerAndATakenPortLeavesNoneListening) {
  RawClient old_client(port);
  ASSERT_TRUE(old_client.read_gob().has_value());
  EXPECT_TRUE(log.eventually_has("An KEA has attached"));

  const int next = free_port_run(1);
  ASSERT_TRUE(shell->restart_on_port(next));
  EXPECT_TRUE(log.has("\nRestarting Bandforge on port " + std::to_string(next) + "..."));
  EXPECT_TRUE(log.has("\nBandforge now running on port " + std::to_string(next) + "\n"));
  EXPECT_TRUE(log.has("An KEA has detached"));
  EXPECT_TRUE(old_client.closed_by_server());
  EXPECT_TRUE(can_bind(port)) << "the old port is released";
  RawClient new_client(next);
  EXPECT_EQ(new_client.read_raw(5), (Bytes{0x04, 0x80, 0x01, 0x02, 0x00}));

  const int taken = free_port_run(1);
  PortHolder holder(taken);
  ASSERT_TRUE(holder.ok());
  EXPECT_FALSE(shell->restart_on_port(taken));
  EXPECT_TRUE(log.has("\nERROR: Failed to bind to port " + std::to_string(taken) +
                      ". Is the port free?\n\nPlease provide another port.\n"));
  EXPECT_FALSE(shell->mux_server().listening());
  EXPECT_TRUE(new_client.closed_by_server());
  EXPECT_FALSE(shell->restart_on_port(0));

  // Serving goes on after a later change.
  const int last = free_port_run(1);
  ASSERT_TRUE(shell->restart_on_port(last));
  RawClient last_client(last);
  EXPECT_EQ(last_client.read_raw(5), (Bytes{0x04, 0x80, 0x01, 0x02, 0x00}));
  EXPECT_TRUE(shell->mux_thread_running());
}

// A stop that did not end the program leaves no port unserved: a port change serves clients
// again, and the bands tick again (their advertisements reach a scanning client).
TEST_F(RunningShell, PortChangeAfterAStopServesAgain) {
  ASSERT_TRUE(shell->eco_system()->add_kelo("band_a"));
  shell->stop();
  const int next = free_port_run(1);
  ASSERT_TRUE(shell->restart_on_port(next));
  EXPECT_TRUE(shell->mux_thread_running());
  RawClient client(next);
  EXPECT_EQ(client.read_raw(5), (Bytes{0x04, 0x80, 0x01, 0x02, 0x00}));
  client.send_gob(Bytes{GOB_START_SCAN});
  EXPECT_TRUE(client.read_gob_of_type(GOB_ADVERTISEMENT).has_value());
}

TEST_F(RunningShell, TransportFailureListensAgainOnTheSamePort) {
  RawClient before(port);
  ASSERT_TRUE(before.read_gob().has_value());
  shell->mux_server().report_error("simulated failure");
  EXPECT_TRUE(log.eventually_has("\nThe server failed (simulated failure); listening again on port " +
                                 std::to_string(port) + "..."));
  EXPECT_TRUE(log.eventually_has("\nBandforge now running on port " + std::to_string(port) + "\n"));
  EXPECT_TRUE(before.closed_by_server());
  RawClient after(port);
  EXPECT_EQ(after.read_raw(5), (Bytes{0x04, 0x80, 0x01, 0x02, 0x00}));
  EXPECT_EQ(shell->port_number(), std::to_string(port));
}

TEST_F(RunningShell, BandsOfAClientAreItsOwnAndAreLetGoWhenItVanishes) {
  auto population = shell->eco_system();
  ASSERT_TRUE(population->add_kelo("band_a"));
  const BandAddress address = population->bands.front()->address();
  const Bytes connected = address_gob(GOB_CONNECTED, address.data());

  RawClient a(port), b(port);
  ASSERT_TRUE(a.read_gob().has_value());
  ASSERT_TRUE(b.read_gob().has_value());
  a.send_gob(connect_gob(address.data()));
  ASSERT_EQ(a.read_gob_of_type(GOB_CONNECTED), connected);
  ASSERT_TRUE(population->bands.front()->connected.load());

  b.send_gob(connect_gob(address.data()));
  Bytes refusal = address_gob(GOB_DISCONNECTED, address.data());
  refusal.push_back(4);
  EXPECT_EQ(b.read_gob_of_type(GOB_DISCONNECTED), refusal);
  // The other client cannot end the holder's connection either.
  b.send_gob(address_gob(GOB_DISCONNECT, address.data()));
  EXPECT_FALSE(a.read_gob_of_type(GOB_DISCONNECTED, 300).has_value());
  EXPECT_TRUE(population->bands.front()->connected.load());

  a.abort();
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (population->bands.front()->connected.load() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(population->bands.front()->connected.load());
  EXPECT_TRUE(log.eventually_has("An KEA has detached"));

  // The band is free again, and the process and the server live on.
  b.send_gob(connect_gob(address.data()));
  EXPECT_EQ(b.read_gob_of_type(GOB_CONNECTED), connected);
}

}  // namespace
