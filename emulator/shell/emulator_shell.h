// Bandforge's life cycle without the window: the band population and the mux server on a TCP port
// (9088, else the first free one of the seven below it, else a port the user names), the mux and
// tick threads, the port change at run time and the orderly stop.
//
// One EmulatorShell runs in the program; tests make their own, on ports they choose.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "eco_system.h"
#include "mux_server.h"

struct MuxStartResult {
  bool ok = false;
  int port = 0;        // the last port tried; the listening port when ok
  int first_port = 0;  // the port asked for
};

class EmulatorShell {
 public:
  static constexpr int kDefaultPort = 9088;
  static constexpr const char* kHost = "0.0.0.0";
  // Lower ports tried by the first start after the one asked for.
  static constexpr int kLowerPortsTried = 7;
  static constexpr int kWorkTimeoutMs = 100;

  // Asks the user for a port: the message, the suggested value; empty when the user cancels.
  using PortDialog = std::function<std::optional<int>(const std::string& message, int suggested)>;

  explicit EmulatorShell(int base_port = kDefaultPort);
  ~EmulatorShell();  // stop()
  EmulatorShell(const EmulatorShell&) = delete;
  EmulatorShell& operator=(const EmulatorShell&) = delete;

  // The first start: base port and the seven below it, then the dialog until a port works. False
  // when the user cancelled, or no port worked and there is no dialog (the program then ends
  // with 1); last_start says what was tried last.
  bool start(const PortDialog& dialog);
  MuxStartResult last_start() const;
  // A fresh population and a server on `port` (with lower ports when retry is set).
  MuxStartResult create_emulator(int port, bool retry);
  MuxStartResult init_mux(int port, bool retry);
  // The port change (GUI thread): pauses the mux thread, closes every client, listens on `port`.
  // After a stop it also ticks the bands and serves again. True when the server listens on it
  // afterwards.
  bool restart_on_port(int port);
  // The port change as the window asks for it: nothing for the port already served; else
  // restart_and_report.
  std::string change_port(int port);
  // restart_on_port (also on the port already served: every client is let go), then the port text
  // to show, which is the port actually served (still the old one when the mux thread could not be
  // paused), or empty when no server listens.
  std::string restart_and_report(int port);
  // How long a port change waits for the mux thread to leave its work cycle (tests shorten it).
  void set_pause_wait(std::chrono::milliseconds wait) { pause_wait_ = wait; }

  void start_mux_thread();
  // Stops serving, shuts the population down, joins the threads and closes the server.
  void stop();

  std::shared_ptr<KeloEcoSystem> eco_system() const;
  MuxServer& mux_server() { return server_; }
  std::string port_number() const;
  void set_port_number(const std::string& text);
  bool mux_thread_running() const { return mux_thread_.joinable() && !mux_done_.load(); }

  // The port dialog's texts, exposed for tests.
  static std::string first_dialog_message(const MuxStartResult& result);
  static std::string retry_dialog_message(int entered);

 private:
  bool start_step(int port);
  void mux_thread_main();
  void on_kea_attached();
  void on_kea_detached();
  void log_to_gui(const std::string& text);
  // Mux thread: after a transport failure, listen again on the same port until it works or the
  // shell stops or pauses.
  void relisten(const std::string& why);

  const int base_port_;
  MuxServer server_;
  mutable std::mutex state_mutex_;  // population_ and port_number_
  std::shared_ptr<KeloEcoSystem> population_;
  std::string port_number_;
  MuxStartResult last_start_;  // under state_mutex_
  int port_retry_count_ = 0;
  std::atomic<int> serving_port_{0};  // the port the mux thread listens on again after a failure

  std::thread mux_thread_;
  bool stopped_ = false;  // stop() ended a mux thread (GUI thread only)
  std::atomic<bool> mux_running_{false};
  std::atomic<bool> mux_done_{false};
  // Port-change handshake: the GUI thread asks, the mux thread acknowledges between two cycles and
  // waits until the request is withdrawn.
  std::atomic<bool> mux_paused_{false};
  std::atomic<bool> mux_pause_acknowledged_{false};
  // One work cycle waits up to 100 ms in the transport (and is woken at once), plus whatever one
  // dispatch takes.
  std::chrono::milliseconds pause_wait_{2000};
  std::mutex pause_mutex_;
  std::condition_variable pause_cv_;
};
