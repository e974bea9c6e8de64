/*
 * Finds a port for the server, serves it from a background thread and moves it to another port on
 * request. start() creates the population and listens; start_mux_thread() must come after it,
 * because the mux thread picks up the population once and runs its tick loop on a second thread. A
 * port change or a stop reaches the mux thread through atomic flags, with pause_mutex_ and
 * pause_cv_ for the waiting. state_mutex_ is separate and guards the population pointer, the port
 * text and the last start result.
 */
#include "emulator_shell.h"

#include <chrono>
#include <exception>
#include <iostream>

#include "emu_log.h"

namespace {

constexpr size_t kErrorBufferSize = 256;
// Used both between two attempts to listen again and as the longest sleep of a mux thread with
// nothing to serve.
constexpr auto kRelistenPause = std::chrono::milliseconds(100);

}  // namespace

EmulatorShell::EmulatorShell(int base_port) : base_port_(base_port) {}

// Destroying a std::thread that is still joinable ends the program, so the threads are joined here
// at the latest.
EmulatorShell::~EmulatorShell() { stop(); }

// Returns a shared copy, so the caller's population stays alive even if a new start replaces it.
std::shared_ptr<KeloEcoSystem> EmulatorShell::eco_system() const {
  std::lock_guard<std::mutex> lock(state_mutex_);
  return population_;
}

std::string EmulatorShell::port_number() const {
  std::lock_guard<std::mutex> lock(state_mutex_);
  return port_number_;
}

void EmulatorShell::set_port_number(const std::string& text) {
  std::lock_guard<std::mutex> lock(state_mutex_);
  port_number_ = text;
}

// The lock is released again before the population is called; without a population the text is
// dropped.
void EmulatorShell::log_to_gui(const std::string& text) {
  if (auto population = eco_system()) population->log_to_gui(text);
}

void EmulatorShell::on_kea_attached() { log_to_gui("An KEA has attached"); }
void EmulatorShell::on_kea_detached() { log_to_gui("An KEA has detached"); }

// The lowest port tried comes first: a start at 5000 that fails down to 4993 reads "ports 4993 to
// 5000".
std::string EmulatorShell::first_dialog_message(const MuxStartResult& result) {
  return "Bandforge Error : The Bandforge has failed to initialize on ports " + std::to_string(result.port) +
         " to " + std::to_string(result.first_port) + ".  Please designate a free port:";
}

std::string EmulatorShell::retry_dialog_message(int entered) {
  return "Bandforge Error : The Bandforge has failed to initialize on port " + std::to_string(entered) +
         ".  Please designate a free port:";
}

// Blocks until a port listens or the dialog gives no number; an empty dialog counts as a cancel
// and returns false.
bool EmulatorShell::start(const PortDialog& dialog) {
  set_port_number(std::to_string(base_port_));
  MuxStartResult result = create_emulator(base_port_, true);
  // Captures the result by reference, so each call records the latest attempt.
  auto note = [this, &result] {
    std::lock_guard<std::mutex> lock(state_mutex_);
    last_start_ = result;
  };
  note();
  if (!result.ok) {
    std::string message = first_dialog_message(result);
    int suggested = result.port - 1;
    for (;;) {
      const std::optional<int> entered = dialog ? dialog(message, suggested) : std::nullopt;
      if (!entered) return false;
      result = create_emulator(*entered, true);
      note();
      if (result.ok) break;
      message = retry_dialog_message(*entered);
      suggested = *entered - 1;
    }
  }
  set_port_number(std::to_string(result.port));
  return true;
}

MuxStartResult EmulatorShell::last_start() const {
  std::lock_guard<std::mutex> lock(state_mutex_);
  return last_start_;
}

MuxStartResult EmulatorShell::create_emulator(int port, bool retry) {
  {
    // Every attempt gets a new population, set before init_mux because start_step passes it to the
    // server as a raw pointer.
    auto population = CreateEmu(&server_);
    std::lock_guard<std::mutex> lock(state_mutex_);
    population_ = std::move(population);
  }
  MuxStartResult result = init_mux(port, retry);
  mux_running_.store(true);
  mux_done_.store(false);
  mux_paused_.exchange(false);
  return result;
}

MuxStartResult EmulatorShell::init_mux(int port, bool retry) {
  // Installed on every call: a shutdown drops them.
  server_.set_attach_hook([this](GobStream*) { on_kea_attached(); });
  server_.set_detach_hook([this](GobStream*) { on_kea_detached(); });
  server_.set_log_hook([this](const std::string& text) { log_to_gui(text); });
  bool ok = start_step(port);
  int tried = port;
  while (!ok && retry) {
    --tried;
    ok = start_step(tried);
    // Process-wide count: the first retrying start walks seven ports down, later ones only one.
    if (port_retry_count_++ >= kLowerPortsTried - 1) break;
  }
  // Left alone on failure, so relisten does not lose its port while it keeps trying.
  if (ok) serving_port_ = tried;
  // Carries the port reached and the port asked for: 5000 and 4999 busy, 4998 free gives true,
  // 4998, 5000.
  return MuxStartResult{ok, tried, port};
}

bool EmulatorShell::start_step(int port) {
  char error[kErrorBufferSize] = {};
  // Zero means the server listens; anything else leaves a reason in the buffer.
  if (server_.create_server(eco_system().get(), error, sizeof error, kHost, port) == 0) return true;
  EMU_LOG_DEBUG(std::string("mux init error: ") + error);
  std::cerr << "mux init error" << error << std::endl;
  log_to_gui("\nERROR: Failed to bind to port " + std::to_string(port) +
             ". Is the port free?\n\nPlease provide another port.\n");
  return false;
}

bool EmulatorShell::restart_on_port(int port) {
  log_to_gui("\nRestarting Bandforge on port " + std::to_string(port) + "...");
  // Handshake: the mux thread acknowledges between two work cycles and then stays off the server
  // until the request is withdrawn.
  mux_paused_.exchange(true);
  if (mux_thread_running()) {
    server_.wake();
    std::unique_lock<std::mutex> lock(pause_mutex_);
    const bool paused = pause_cv_.wait_for(lock, pause_wait_, [this] {
      // A thread that has left its loop no longer touches the server, so that counts as paused
      // too.
      return mux_pause_acknowledged_.load() || mux_done_.load();
    });
    if (!paused) {
      lock.unlock();
      mux_paused_.exchange(false);
      pause_cv_.notify_all();
      log_to_gui("\nERROR: The server could not be paused; it stays on its port.\n");
      return false;
    }
  }
  server_.shutdown();
  if (auto population = eco_system()) population->disconnect_all();
  const MuxStartResult result = init_mux(port, false);
  // Makes relisten give up at once instead of going back to a port that was abandoned.
  if (!result.ok) serving_port_ = 0;
  {
    // Changed under the mutex, so the mux thread cannot miss the notification between testing the
    // flag and going to sleep.
    std::lock_guard<std::mutex> lock(pause_mutex_);
    mux_paused_.exchange(false);
  }
  pause_cv_.notify_all();
  if (!result.ok) return false;
  log_to_gui("\nBandforge now running on port " + std::to_string(port) + "\n");
  // A port that listens with nobody serving it would take clients and never answer them.
  if (stopped_) {
    stopped_ = false;
    if (auto population = eco_system()) population->resume();
    start_mux_thread();
  }
  return true;
}

std::string EmulatorShell::change_port(int port) {
  // The port already served stays as it is, and so do its clients.
  if (server_.listening() && server_.port() == port) {
    set_port_number(std::to_string(port));
    return port_number();
  }
  return restart_and_report(port);
}

std::string EmulatorShell::restart_and_report(int port) {
  const bool ok = restart_on_port(port);
  const int served = server_.listening() ? server_.port() : 0;
  // After a failure this shows the port still served, as when the pause timed out, or an empty
  // text when nothing listens.
  set_port_number(ok ? std::to_string(port) : served > 0 ? std::to_string(served) : std::string());
  return port_number();
}

void EmulatorShell::start_mux_thread() {
  // Assigning to a std::thread that is still joinable would end the program.
  if (mux_thread_.joinable()) return;
  // Reset before the thread exists: after a stop they still say "not running" and "done", and the
  // new loop would end at once.
  mux_running_.store(true);
  mux_done_.store(false);
  mux_thread_ = std::thread([this] { mux_thread_main(); });
}

void EmulatorShell::relisten(const std::string& why) {
  const int port = serving_port_;
  server_.shutdown();
  if (port <= 0) return;
  log_to_gui("\nThe server failed (" + why + "); listening again on port " + std::to_string(port) + "...");
  // Also gives way to a pause request, since restart_on_port waits for this same thread to
  // acknowledge it.
  while (mux_running_.load() && !mux_paused_.load()) {
    // Tries the same port only, so clients find the server where it was.
    const MuxStartResult result = init_mux(port, false);
    if (result.ok) {
      log_to_gui("\nBandforge now running on port " + std::to_string(port) + "\n");
      return;
    }
    std::unique_lock<std::mutex> lock(pause_mutex_);
    pause_cv_.wait_for(lock, kRelistenPause, [this] { return !mux_running_.load() || mux_paused_.load(); });
  }
}

void EmulatorShell::mux_thread_main() {
  const auto population = eco_system();
  std::thread tick;
  if (population) {
    tick = std::thread([population] { population->run(); });
    // A stop before the tick loop has started would otherwise be undone by run().
    while (!population->is_running()) std::this_thread::yield();
  }
  char error[kErrorBufferSize] = {};
  while (mux_running_.load()) {
    if (mux_paused_.load()) {
      std::unique_lock<std::mutex> lock(pause_mutex_);
      mux_pause_acknowledged_.store(true);
      pause_cv_.notify_all();
      pause_cv_.wait(lock, [this] { return !mux_paused_.load() || !mux_running_.load(); });
      mux_pause_acknowledged_.store(false);
      continue;
    }
    if (!server_.running()) {
      // Nothing to serve (a failed start or a failed relisten): wait for a port change or the stop.
      std::unique_lock<std::mutex> lock(pause_mutex_);
      pause_cv_.wait_for(lock, kRelistenPause, [this] { return !mux_running_.load() || mux_paused_.load(); });
      continue;
    }
    try {
      if (server_.work(kWorkTimeoutMs, error, sizeof error) < 0) {
        std::cerr << "mux work error: " << error << std::endl;
        EMU_LOG_ERROR(std::string("mux work error: ") + error);
        relisten(error);
      }
    } catch (const std::exception& e) {
      // The server catches what the population throws; anything else must not end serving.
      EMU_LOG_ERROR(std::string("mux work cycle failed: ") + e.what());
    }
  }
  {
    std::lock_guard<std::mutex> lock(pause_mutex_);
    // Set before the tick thread is joined: stop() waits for this flag before it shuts the
    // population down, and that is what lets the tick thread end.
    mux_done_.store(true);
  }
  pause_cv_.notify_all();
  if (tick.joinable()) tick.join();
}

// May be called again, as the destructor does after an explicit stop: with no thread left to join
// it only repeats the shutdowns.
void EmulatorShell::stop() {
  {
    std::lock_guard<std::mutex> lock(pause_mutex_);
    mux_running_.store(false);
  }
  pause_cv_.notify_all();
  server_.wake();
  auto population = eco_system();
  if (mux_thread_.joinable()) {
    {
      std::unique_lock<std::mutex> lock(pause_mutex_);
      // Waits until the mux thread is out of its work cycle, so the population is not shut down in
      // the middle of one.
      pause_cv_.wait(lock, [this] { return mux_done_.load(); });
    }
    // Must come before the join, because the mux thread itself waits for the tick thread at its
    // end.
    if (population) population->shutdown();
    mux_thread_.join();
    // Lets a later successful restart_on_port resume the population and start the threads again.
    stopped_ = true;
  } else if (population) {
    population->shutdown();
  }
  server_.shutdown();
}
