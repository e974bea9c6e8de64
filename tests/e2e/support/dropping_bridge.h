// A bridge in front of a real one (Bandforge) that first closes every connection it accepts before a
// byte passes, as a bridge restarting or overloaded does, and then carries each connection both ways
// to the real bridge. It drops the first `drops` connections, and every one accepted within
// `dropFor` of the first. Told so, it holds the connections it accepts from some time on silent, then
// closes them (Hold), or goes as a bridge restarting does: it closes those it carries and drops
// the connections it accepts for a while (restartFor), or until it serves again (serveAgain).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace e2e {

// Each connection accepted `after` the first or later is held, no byte passing, for `silence`, then
// closed (none is, when `silence` is 0).
struct BridgeHold {
  std::chrono::milliseconds after{0};
  std::chrono::milliseconds silence{0};
};

class DroppingBridge {
 public:
  using Hold = BridgeHold;

  DroppingBridge(int target, int drops, std::chrono::milliseconds dropFor, Hold hold = {})
      : target_(target), drops_(drops), dropFor_(dropFor), hold_(hold) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ::close(listener_);
      listener_ = -1;
      return;
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { run(); });
  }

  ~DroppingBridge() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    for (const auto& [client, bridge] : pairs_) {
      ::close(client);
      ::close(bridge);
    }
    for (const auto& [client, until] : held_) ::close(client);
    if (listener_ >= 0) ::close(listener_);
  }

  DroppingBridge(const DroppingBridge&) = delete;
  DroppingBridge& operator=(const DroppingBridge&) = delete;

  // From now: closes every connection it carries, and drops every one it accepts within `duration`.
  void restartFor(std::chrono::milliseconds duration) {
    restartUntil_.store((std::chrono::steady_clock::now() + duration).time_since_epoch().count());
    closeCarried_.store(true);
  }

  // From now: carries the connections it accepts again (ends restartFor's time).
  void serveAgain() { restartUntil_.store(std::chrono::steady_clock::rep{}); }

  // The port it listens on; 0 when it could not listen.
  int port() const { return port_; }
  // The connections it closed unserved (at once or once held), those it held silent first, and those
  // it carried to the real bridge.
  int dropped() const { return dropped_.load(); }
  int held() const { return heldCount_.load(); }
  int carried() const { return carried_.load(); }
  // When it accepted its first connection, if it did.
  std::optional<std::chrono::steady_clock::time_point> firstAccepted() const {
    const auto first = firstAt_.load();
    if (first == std::chrono::steady_clock::rep{}) return std::nullopt;
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(first));
  }

 private:
  static sockaddr_in loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    return address;
  }

  void accept() {
    const int client = ::accept(listener_, nullptr, nullptr);
    if (client < 0) return;
    const auto now = std::chrono::steady_clock::now();
    if (!first_) {
      first_ = now;
      firstAt_.store(now.time_since_epoch().count());
    }
    if (hold_.silence.count() > 0 && now - *first_ >= hold_.after) {
      held_.emplace_back(client, now + hold_.silence);
      heldCount_.fetch_add(1);
      return;
    }
    if (dropped_.load() < drops_ || now - *first_ < dropFor_ ||
        now.time_since_epoch().count() < restartUntil_.load()) {
      ::close(client);
      dropped_.fetch_add(1);
      return;
    }
    const int bridge = ::socket(AF_INET, SOCK_STREAM, 0);
    const sockaddr_in address = loopback(target_);
    if (bridge < 0 || ::connect(bridge, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      if (bridge >= 0) ::close(bridge);
      ::close(client);
      return;
    }
    pairs_.emplace_back(client, bridge);
    carried_.fetch_add(1);
  }

  // Moves what `from` holds to `to`; false once either side is gone.
  static bool carry(int from, int to) {
    char buffer[4096];
    const ssize_t n = ::recv(from, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    for (ssize_t sent = 0; sent < n;) {
      const ssize_t w = ::send(to, buffer + sent, static_cast<std::size_t>(n - sent), MSG_NOSIGNAL);
      if (w <= 0) return false;
      sent += w;
    }
    return true;
  }

  void run() {
    while (!stop_.load()) {
      if (closeCarried_.exchange(false)) {
        for (const auto& [client, bridge] : pairs_) {
          ::close(client);
          ::close(bridge);
        }
        pairs_.clear();
      }
      const auto now = std::chrono::steady_clock::now();
      for (auto it = held_.begin(); it != held_.end();) {
        if (now < it->second) {
          ++it;
          continue;
        }
        ::close(it->first);
        dropped_.fetch_add(1);
        it = held_.erase(it);
      }
      std::vector<pollfd> fds{{listener_, POLLIN, 0}};
      for (const auto& [client, bridge] : pairs_) {
        fds.push_back({client, POLLIN, 0});
        fds.push_back({bridge, POLLIN, 0});
      }
      if (::poll(fds.data(), fds.size(), 10) <= 0) continue;
      if (fds[0].revents & POLLIN) accept();
      std::vector<std::pair<int, int>> open;
      for (std::size_t i = 0; i + 1 < fds.size(); i += 2) {
        const auto [client, bridge] = pairs_[i / 2];
        const bool up = !(fds[i + 1].revents & (POLLIN | POLLHUP | POLLERR)) || carry(client, bridge);
        const bool down = up && (!(fds[i + 2].revents & (POLLIN | POLLHUP | POLLERR)) || carry(bridge, client));
        if (up && down) {
          open.emplace_back(client, bridge);
        } else {
          ::close(client);
          ::close(bridge);
        }
      }
      // Connections accepted in this round come after those polled.
      open.insert(open.end(), pairs_.begin() + static_cast<std::ptrdiff_t>((fds.size() - 1) / 2), pairs_.end());
      pairs_ = std::move(open);
    }
  }

  const int target_;
  const int drops_;
  const std::chrono::milliseconds dropFor_;
  const Hold hold_;
  int listener_ = -1;
  int port_ = 0;
  std::optional<std::chrono::steady_clock::time_point> first_;
  std::atomic<std::chrono::steady_clock::rep> restartUntil_{std::chrono::steady_clock::rep{}};
  std::atomic<bool> closeCarried_{false};
  std::vector<std::pair<int, int>> pairs_;  // (client, real bridge), used by the thread alone
  // Connections held silent, with when each is closed; used by the thread alone.
  std::vector<std::pair<int, std::chrono::steady_clock::time_point>> held_;
  std::atomic<std::chrono::steady_clock::rep> firstAt_{std::chrono::steady_clock::rep{}};
  std::atomic<int> dropped_{0};
  std::atomic<int> heldCount_{0};
  std::atomic<int> carried_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace e2e
