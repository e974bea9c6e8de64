// End to end: Bandforge in a process of its own (headless, on a free port, its window's user played
// through a pipe) and the communication library attached to it over loopback.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kcl.h"
#include "kcl_events.h"
#include "../emulator/shell/raw_client.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// The emulator process and the lines it writes.
class Emulator {
 public:
  bool start(int port) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    setenv("QT_QPA_PLATFORM", "offscreen", 1);  // headless; the program picks Qt Quick's software renderer
    unsetenv("QT_QUICK_BACKEND");
    const std::string port_text = std::to_string(port);
    char* argv[] = {const_cast<char*>(BANDFORGE_E2E_HOST), const_cast<char*>(port_text.c_str()), nullptr};
    const int rc = posix_spawn(&pid_, BANDFORGE_E2E_HOST, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
    if (rc != 0) return false;
    reader_ = std::thread([this] { read_lines(); });
    return true;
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

  // The first line (from the start) that begins with `prefix`, waiting for it.
  std::optional<std::string> expect(const std::string& prefix, int timeout_ms = 10000) {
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

  std::string transcript() {
    std::lock_guard<std::mutex> lock(m_);
    std::string all;
    for (const auto& l : lines_) all += l + "\n";
    return all;
  }

 private:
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

// The library's events, kept in order.
struct Events {
  std::mutex m;
  std::condition_variable cv;
  std::deque<KclEvent> queue;

  static void callback(KclEvent* event, void* user) {
    auto* self = static_cast<Events*>(user);
    std::lock_guard<std::mutex> lock(self->m);
    self->queue.push_back(*event);
    self->cv.notify_all();
  }

  // The next event of `type` (others before it are dropped); an error event ends the wait too.
  std::optional<KclEvent> next(int type, int timeout_ms = 10000) {
    std::unique_lock<std::mutex> lock(m);
    const auto until = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      while (!queue.empty()) {
        KclEvent e = queue.front();
        queue.pop_front();
        if (e.type == type || e.type == KCL_EVENT_ERROR) return e;
      }
      if (cv.wait_until(lock, until) == std::cv_status::timeout && queue.empty()) return std::nullopt;
    }
  }
};

std::string describe(const std::optional<KclEvent>& e) {
  if (!e) return "no event";
  if (e->type == KCL_EVENT_ERROR)
    return "error " + std::to_string(e->error.code) + ": " + reinterpret_cast<const char*>(e->error.detail);
  return "event " + std::to_string(e->type);
}

TEST(BandforgeEndToEnd, LibraryAttachesInDevelopmentModeAndBothSidesFinishCleanly) {
  const int port = shell_test::free_port_run(1);
  ASSERT_GT(port, 0);
  Emulator emulator;
  ASSERT_TRUE(emulator.start(port));
  ASSERT_TRUE(emulator.expect("ready ").has_value()) << emulator.transcript();

  Events events;
  ASSERT_EQ(kclSetIpAndPort("127.0.0.1", port), KCL_TRUE);
  ASSERT_EQ(kclInit(&Events::callback, &events, "e2e-kea", 0, nullptr), KCL_TRUE);
  struct Finish {
    ~Finish() { kclFinish(); }
  } finish;
  auto init = events.next(KCL_EVENT_INIT);
  ASSERT_TRUE(init && init->type == KCL_EVENT_INIT) << describe(init);
  EXPECT_EQ(kclState(), 2);
  KclInfo info{};
  ASSERT_NE(kclInfo(&info), nullptr);
  EXPECT_NE(std::string(info.text).find("attached to Bandforge"), std::string::npos) << info.text;
  EXPECT_TRUE(info.modeFlags & KCL_MODE_DEV) << "the emulator's handshake forces development mode";
  EXPECT_TRUE(emulator.expect("log An KEA has attached").has_value()) << emulator.transcript();

  EXPECT_EQ(kclFinish(), KCL_TRUE);
  EXPECT_TRUE(emulator.expect("log An KEA has detached").has_value()) << emulator.transcript();
  emulator.send("quit");
  EXPECT_EQ(emulator.wait_exit(10000), 0) << emulator.transcript();
}

// Waits for the communication library's advertisement parsing (discovery events): until then the
// advertisements reach it but produce no discovery.
TEST(BandforgeEndToEnd, DISABLED_LibraryDiscoversAgreesAndProvisions) {
  const int port = shell_test::free_port_run(1);
  ASSERT_GT(port, 0);
  Emulator emulator;
  ASSERT_TRUE(emulator.start(port));
  ASSERT_TRUE(emulator.expect("ready ").has_value()) << emulator.transcript();
  emulator.send("add");
  ASSERT_TRUE(emulator.expect("added kelo_band0").has_value()) << emulator.transcript();

  Events events;
  ASSERT_EQ(kclSetIpAndPort("127.0.0.1", port), KCL_TRUE);
  ASSERT_EQ(kclInit(&Events::callback, &events, "e2e-kea", 0, std::getenv("E2E_KCL_LOG") ? stderr : nullptr), KCL_TRUE);
  // Whatever happens below, the library stops before the event sink goes away.
  struct Finish {
    ~Finish() { kclFinish(); }
  } finish;
  auto init = events.next(KCL_EVENT_INIT);
  ASSERT_TRUE(init && init->type == KCL_EVENT_INIT) << describe(init);
  EXPECT_TRUE(emulator.expect("log An KEA has attached").has_value());

  // Discovery finds the band once it is put into provisioning.
  emulator.send("prov kelo_band0");
  ASSERT_EQ(kclStartDiscovery(), KCL_TRUE);
  auto found = events.next(KCL_EVENT_DISCOVERY);
  ASSERT_TRUE(found && found->type == KCL_EVENT_DISCOVERY) << describe(found) << "\n" << emulator.transcript();
  const int handle = found->discovery.handle;
  ASSERT_EQ(kclStopScan(), KCL_TRUE);

  // Agreement: the pattern the library reports is the one the emulator shows.
  ASSERT_EQ(kclAgree(handle), KCL_TRUE);
  auto agreement = events.next(KCL_EVENT_AGREEMENT);
  ASSERT_TRUE(agreement && agreement->type == KCL_EVENT_AGREEMENT) << describe(agreement) << "\n"
                                                                     << emulator.transcript();
  auto shown = emulator.expect("pattern kelo_band0");
  ASSERT_TRUE(shown.has_value()) << emulator.transcript();
  std::string expected = "pattern kelo_band0";
  for (int led : agreement->agreement.leds) expected += " " + std::to_string(led);
  EXPECT_EQ(*shown, expected);

  // Provisioning hands back the find target of the new provision.
  ASSERT_EQ(kclProvision(handle), KCL_TRUE);
  auto provision = events.next(KCL_EVENT_PROVISION);
  ASSERT_TRUE(provision && provision->type == KCL_EVENT_PROVISION) << describe(provision) << "\n"
                                                                     << emulator.transcript();

  ASSERT_EQ(kclDisconnect(handle), KCL_TRUE);
  auto gone = events.next(KCL_EVENT_DISCONNECTION);
  EXPECT_TRUE(gone && gone->type == KCL_EVENT_DISCONNECTION) << describe(gone);

  // A clean finish on both sides.
  EXPECT_EQ(kclFinish(), KCL_TRUE);
  EXPECT_EQ(kclState(), 0);
  emulator.send("quit");
  EXPECT_EQ(emulator.wait_exit(10000), 0) << emulator.transcript();
}

}  // namespace
