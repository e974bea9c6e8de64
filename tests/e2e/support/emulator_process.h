// Bandforge in a process of its own for end-to-end tests: the test host (bandforge-e2e-host) started
// headless on a port, its window's user played by the lines `send` writes, and what the window would
// show read back as lines (see bandforge_e2e_host.cpp for both).
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../../support/free_port.h"

extern char** environ;

namespace e2e {

class Emulator {
 public:
  // `program`: the test host's path.
  explicit Emulator(std::string program) : program_(std::move(program)) {}
  Emulator(const Emulator&) = delete;
  Emulator& operator=(const Emulator&) = delete;

  // Starts the host on `port`; false when it could not be started.
  bool start(int port) {
    int in[2], out[2];
    if (pipe(in) != 0) return false;
    if (pipe(out) != 0) {
      ::close(in[0]);
      ::close(in[1]);
      return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    // Headless (the program then picks Qt Quick's software renderer). The child gets an environment
    // of its own: the test's may be read by other threads meanwhile.
    std::vector<std::string> environment;
    for (char** e = environ; *e; ++e) {
      const std::string entry = *e;
      if (entry.rfind("QT_QPA_PLATFORM=", 0) != 0 && entry.rfind("QT_QUICK_BACKEND=", 0) != 0)
        environment.push_back(entry);
    }
    environment.push_back("QT_QPA_PLATFORM=offscreen");
    std::vector<char*> envp;
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string port_text = std::to_string(port);
    char* argv[] = {program_.data(), port_text.data(), nullptr};
    const int rc = posix_spawn(&pid_, program_.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
    if (rc != 0) {
      pid_ = -1;
      return false;
    }
    reader_ = std::thread([this] { read_lines(); });
    return true;
  }

  // How long launch and expect wait by default: guards against a hang only. A Qt program built
  // with sanitizers starts in seconds, but takes far longer on a machine loaded with other tests
  // (close to a minute on two busy cores).
  static constexpr int kLaunchWaitMs = 180000;
  static constexpr int kLineWaitMs = 30000;

  // Starts the host on a free port and waits for its "ready" line: the port, or -1.
  int launch(int timeout_ms = kLaunchWaitMs) {
    const int port = kelo_test::free_port_run(1);
    if (port <= 0 || !start(port) || !expect("ready ", timeout_ms)) return -1;
    return port;
  }

  ~Emulator() {
    if (to_ >= 0) ::close(to_);
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (reader_.joinable()) reader_.join();
    if (from_ >= 0) ::close(from_);
  }

  void send(const std::string& line) {
    const std::string text = line + "\n";
    (void)!::write(to_, text.data(), text.size());
  }

  // The first line after the last one expect returned that begins with `prefix`, waiting for it;
  // the lines skipped on the way are not looked at again.
  std::optional<std::string> expect(const std::string& prefix, int timeout_ms = kLineWaitMs) {
    std::unique_lock<std::mutex> lock(m_);
    const auto until = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      for (size_t i = seen_; i < lines_.size(); ++i) {
        if (lines_[i].rfind(prefix, 0) == 0) {
          seen_ = i + 1;
          return lines_[i];
        }
      }
      if (done_ || cv_.wait_until(lock, until) == std::cv_status::timeout) {
        for (size_t i = seen_; i < lines_.size(); ++i)
          if (lines_[i].rfind(prefix, 0) == 0) {
            seen_ = i + 1;
            return lines_[i];
          }
        return std::nullopt;
      }
    }
  }

  // Stops the process where it is (SIGSTOP), or lets it go on (SIGCONT): its bands fall silent and
  // its connections stay open meanwhile.
  bool pause(bool paused) { return pid_ > 0 && !exited_ && kill(pid_, paused ? SIGSTOP : SIGCONT) == 0; }

  // Lines so far are not looked at again by expect.
  void skip() {
    std::lock_guard<std::mutex> lock(m_);
    seen_ = lines_.size();
  }

  // Waits for the process to end; its exit status, or -1.
  int wait_exit(int timeout_ms) {
    const auto until = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (Clock::now() < until) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }

  // Every line so far, for failure messages.
  std::string transcript() {
    std::lock_guard<std::mutex> lock(m_);
    std::string all;
    for (const auto& l : lines_) all += l + "\n";
    return all;
  }

 private:
  using Clock = std::chrono::steady_clock;

  void read_lines() {
    std::string pending;
    char buffer[1024];
    for (;;) {
      const ssize_t n = ::read(from_, buffer, sizeof buffer);
      if (n <= 0) break;
      pending.append(buffer, static_cast<size_t>(n));
      std::lock_guard<std::mutex> lock(m_);
      for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
        lines_.push_back(pending.substr(0, end));
        pending.erase(0, end + 1);
      }
      cv_.notify_all();
    }
    std::lock_guard<std::mutex> lock(m_);
    done_ = true;
    cv_.notify_all();
  }

  std::string program_;
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  bool exited_ = false;
  std::thread reader_;
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  size_t seen_ = 0;
  bool done_ = false;
};

}  // namespace e2e
