// A gob client on a plain blocking socket, for tests that look at the bytes on the wire.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../../support/free_port.h"
#include "kcl_gob.h"

namespace shell_test {

using Bytes = std::vector<uint8_t>;

using kelo_test::free_port;
using kelo_test::free_port_run;
using kelo_test::PortHolder;

inline Bytes frame(const Bytes& gob) {
  uint8_t prefix[GOB_PREFIX_MAX];
  const size_t n = gobFramePrefix(gob.size(), prefix);
  Bytes out(prefix, prefix + n);
  out.insert(out.end(), gob.begin(), gob.end());
  return out;
}

inline Bytes bytes_of(const Gob& gob) { return Bytes(gobData(&gob), gobData(&gob) + gobLength(&gob)); }

class RawClient {
 public:
  // How long a read waits by default: a guard against a hang only (a loaded machine running
  // sanitizers needs the room); a test that expects nothing passes its own short time.
  static constexpr int kWaitMs = 20000;

  // receive_buffer > 0: the socket's receive buffer, set before connecting (a small one makes a
  // client that stops reading hold the server up sooner).
  explicit RawClient(int port, int receive_buffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (receive_buffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~RawClient() { close(); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }

  void send_raw(const Bytes& bytes) { (void)!::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
  void send_gob(const Bytes& gob) { send_raw(frame(gob)); }

  // Raw bytes as they arrive, up to `n`, within the time limit.
  Bytes read_raw(size_t n, int timeout_ms = 2000) {
    Bytes out;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (out.size() < n) {
      if (!fill(until)) break;
      const size_t take = std::min(n - out.size(), buffer_.size());
      out.insert(out.end(), buffer_.begin(), buffer_.begin() + static_cast<long>(take));
      buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<long>(take));
    }
    return out;
  }

  // The next whole gob, or nothing within the time limit (or when the server closed).
  std::optional<Bytes> read_gob(int timeout_ms = kWaitMs) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      if (!buffer_.empty()) {
        size_t length = 0, prefix = 1;
        const uint8_t b = buffer_[0];
        if (b & 0x80) {
          const size_t n = b & 0x7F;
          if (buffer_.size() >= 1 + n) {
            for (size_t i = 0; i < n; ++i) length |= size_t(buffer_[1 + i]) << (8 * i);
            prefix = 1 + n;
          } else {
            prefix = 0;
          }
        } else {
          length = b;
        }
        if (prefix != 0 && buffer_.size() >= prefix + length) {
          Bytes gob(buffer_.begin() + static_cast<long>(prefix), buffer_.begin() + static_cast<long>(prefix + length));
          buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<long>(prefix + length));
          return gob;
        }
      }
      if (!fill(until)) return std::nullopt;
    }
  }

  // Gobs of one type, skipping others (advertisements, say), within the time limit.
  std::optional<Bytes> read_gob_of_type(uint8_t type, int timeout_ms = kWaitMs) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      auto gob = read_gob(static_cast<int>(left.count()));
      if (!gob) return std::nullopt;
      if (!gob->empty() && (*gob)[0] == type) return gob;
    }
  }

  // True when the server closed the connection within the time limit (gobs before it are dropped).
  bool closed_by_server(int timeout_ms = kWaitMs) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!eof_) {
      buffer_.clear();
      if (!fill(until) && !eof_) return false;
    }
    return true;
  }

  // Closes with a reset instead of an orderly end.
  void abort() {
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close();
  }

  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  bool fill(std::chrono::steady_clock::time_point until) {
    if (fd_ < 0 || eof_) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    uint8_t chunk[4096];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    buffer_.insert(buffer_.end(), chunk, chunk + n);
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  bool eof_ = false;
  Bytes buffer_;
};

// Gob builders for requests.
inline Bytes gob_bytes(const std::function<void(Gob*)>& build) {
  Gob g;
  gobInit(&g);
  build(&g);
  Bytes out = bytes_of(g);
  gobRelease(&g);
  return out;
}

inline Bytes connect_gob(const uint8_t* address) {
  return gob_bytes([&](Gob* g) {
    uint8_t a[GOB_ADDRESS_SIZE];
    std::memcpy(a, address, GOB_ADDRESS_SIZE);
    uint32_t p1 = 6, p2 = 6, p3 = 100, p4 = 0;
    gobConnect(g, a, &p1, &p2, &p3, &p4);
  });
}

inline Bytes address_gob(uint8_t type, const uint8_t* address) {
  Bytes b(1 + GOB_ADDRESS_SIZE);
  b[0] = type;
  std::memcpy(b.data() + 1, address, GOB_ADDRESS_SIZE);
  return b;
}

inline Bytes handle_gob(uint8_t type, const uint8_t* address, uint8_t handle) {
  Bytes b = address_gob(type, address);
  b.push_back(handle);
  return b;
}

inline Bytes write_gob(const uint8_t* address, uint8_t handle, const Bytes& data, uint8_t flag = 1) {
  return gob_bytes([&](Gob* g) { gobWrite(g, address, handle, data.data(), data.size(), flag); });
}

}  // namespace shell_test
