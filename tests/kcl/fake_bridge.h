// A scriptable bridge for tests of the communication library: listens on a loopback port, accepts
// the library, sends a handshake (or none), records every gob it receives and answers from a script
// that runs on the bridge's own thread. Gob bytes are the unframed gob (type byte first).
//
// Header-only so that any test program of this folder can use it without build changes.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "kcl_gob.h"
#include "kcl_gob_streams.hpp"

namespace kcltest {

using Bytes = std::vector<uint8_t>;

class FakeBridge {
public:
    // Called on the bridge thread for every gob received; may call send() and close().
    using Script = std::function<void(FakeBridge &, const Bytes &gob)>;

    // handshake: the first gob sent to every client that attaches; nullopt sends none.
    explicit FakeBridge(std::optional<Bytes> handshake = Bytes{GOB_VERSION, 1, GOB_ATTACHED_EMULATOR, 0})
        : handshake_(std::move(handshake)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = 0;
        if (::bind(listener_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || ::listen(listener_, 8) != 0) {
            ::close(listener_);
            listener_ = -1;
            return;
        }
        socklen_t len = sizeof a;
        ::getsockname(listener_, reinterpret_cast<sockaddr *>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { run(); });
    }

    ~FakeBridge() {
        stop_.store(true);
        if (thread_.joinable()) thread_.join();
        if (client_ >= 0) ::close(client_);
        if (listener_ >= 0) ::close(listener_);
    }

    FakeBridge(const FakeBridge &) = delete;
    FakeBridge &operator=(const FakeBridge &) = delete;

    int port() const { return port_; }

    void setScript(Script script) {
        std::lock_guard<std::mutex> lock(mu_);
        script_ = std::move(script);
    }

    // Sends one gob to the attached client (framed); false when none is attached.
    bool send(const Bytes &gob) {
        std::lock_guard<std::mutex> lock(sendMu_);
        if (client_ < 0) return false;
        uint8_t prefix[GOB_PREFIX_MAX];
        const size_t n = gobFramePrefix(gob.size(), prefix);
        Bytes framed(prefix, prefix + n);
        framed.insert(framed.end(), gob.begin(), gob.end());
        size_t sent = 0;
        while (sent < framed.size()) {
            const ssize_t w = ::send(client_, framed.data() + sent, framed.size() - sent, MSG_NOSIGNAL);
            if (w <= 0) return false;
            sent += static_cast<size_t>(w);
        }
        return true;
    }

    // Sends raw bytes as they are (a broken frame, for instance).
    bool sendRaw(const Bytes &bytes) {
        std::lock_guard<std::mutex> lock(sendMu_);
        if (client_ < 0) return false;
        return ::send(client_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }

    // Closes the attached client's connection.
    void closeClient() { closeRequested_.store(true); }

    std::vector<Bytes> received() const {
        std::lock_guard<std::mutex> lock(mu_);
        return received_;
    }

    std::vector<Bytes> receivedOfType(int type) const {
        std::vector<Bytes> out;
        for (const Bytes &g : received())
            if (!g.empty() && g[0] == type) out.push_back(g);
        return out;
    }

    // Waits until at least `count` gobs of `type` arrived (type -1: any gob).
    bool waitFor(int type, size_t count = 1, int timeoutMs = 5000) const {
        std::unique_lock<std::mutex> lock(mu_);
        return cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
            size_t n = 0;
            for (const Bytes &g : received_)
                if (type < 0 || (!g.empty() && g[0] == type)) ++n;
            return n >= count;
        });
    }

    int attachCount() const { return attaches_.load(); }
    bool attached() const { return attachedNow_.load(); }

    bool waitAttached(int timeoutMs = 5000) const {
        for (int i = 0; i < timeoutMs && !attachedNow_.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return attachedNow_.load();
    }

private:
    void run() {
        while (!stop_.load()) {
            if (client_ < 0) {
                pollfd p{listener_, POLLIN, 0};
                if (::poll(&p, 1, 5) <= 0) continue;
                const int c = ::accept(listener_, nullptr, nullptr);
                if (c < 0) continue;
                {
                    std::lock_guard<std::mutex> lock(sendMu_);
                    client_ = c;
                }
                reassembler_ = kcl::GobReassembler();
                attaches_.fetch_add(1);
                attachedNow_.store(true);
                if (handshake_) send(*handshake_);
                continue;
            }
            if (closeRequested_.exchange(false)) {
                dropClient();
                continue;
            }
            pollfd p{client_, POLLIN, 0};
            if (::poll(&p, 1, 5) <= 0) continue;
            uint8_t buffer[4096];
            const ssize_t n = ::recv(client_, buffer, sizeof buffer, 0);
            if (n <= 0) {
                dropClient();
                continue;
            }
            std::vector<Bytes> gobs;
            reassembler_.feed(buffer, static_cast<size_t>(n), [&](const uint8_t *d, size_t s) {
                gobs.emplace_back(d, d + s);
                return true;
            });
            for (const Bytes &g : gobs) {
                Script script;
                {
                    std::lock_guard<std::mutex> lock(mu_);
                    received_.push_back(g);
                    script = script_;
                }
                cv_.notify_all();
                if (script) script(*this, g);
            }
        }
    }

    void dropClient() {
        std::lock_guard<std::mutex> lock(sendMu_);
        ::close(client_);
        client_ = -1;
        attachedNow_.store(false);
    }

    std::optional<Bytes> handshake_;
    int listener_ = -1;
    int client_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> closeRequested_{false};
    std::atomic<int> attaches_{0};
    std::atomic<bool> attachedNow_{false};
    kcl::GobReassembler reassembler_;
    mutable std::mutex mu_;
    std::mutex sendMu_;
    mutable std::condition_variable cv_;
    std::vector<Bytes> received_;
    Script script_;
};

// Gob builders for the bridge's side (types 129 to 136), byte by byte as on the wire.
inline Bytes addressed(uint8_t type, const uint8_t address[6]) {
    Bytes g{type};
    g.insert(g.end(), address, address + 6);
    return g;
}

inline Bytes advertisementGob(const uint8_t address[6], const Bytes &data, int8_t rssi) {
    Bytes g = addressed(GOB_ADVERTISEMENT, address);
    g.push_back(static_cast<uint8_t>(data.size()));
    g.insert(g.end(), data.begin(), data.end());
    g.push_back(static_cast<uint8_t>(rssi));
    return g;
}

inline Bytes uuidFor(uint16_t shortId) {
    Bytes u{0x6E, 0x40, 0x00, 0x00, 0xB5, 0xA3, 0xF3, 0x93, 0xE0, 0xA9, 0xE5, 0x0E, 0x24, 0xDC, 0xCA, 0x9E};
    u[2] = static_cast<uint8_t>(shortId >> 8);
    u[3] = static_cast<uint8_t>(shortId & 0xFF);
    return u;
}

inline Bytes foundGob(uint8_t type, const uint8_t address[6], uint8_t gobHandle, uint16_t shortId) {
    Bytes g = addressed(type, address);
    g.push_back(gobHandle);
    const Bytes u = uuidFor(shortId);
    g.push_back(16);
    g.insert(g.end(), u.begin(), u.end());
    return g;
}

inline Bytes valueGob(const uint8_t address[6], uint8_t gobHandle, const Bytes &value) {
    Bytes g = addressed(GOB_VALUE, address);
    g.push_back(gobHandle);
    g.push_back(static_cast<uint8_t>(value.size()));
    g.insert(g.end(), value.begin(), value.end());
    return g;
}

inline Bytes disconnectedGob(const uint8_t address[6]) {
    Bytes g = addressed(GOB_DISCONNECTED, address);
    g.push_back(0);
    return g;
}

// A band on the bridge: answers connect, service and attribute discovery, subscriptions, reads and
// writes of one band the way a bridge does. Attribute i is given gob handle 0x20 + i. Replies to
// writes come from `onWrite` (the KSP request bytes as written), each reply a list of value chunks
// (more-follows byte included) sent on the written attribute after the write acknowledgement, or
// before it when `replyBeforeAck` is set.
struct ScriptedBand {
    uint8_t address[6] = {0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6};
    uint64_t kspVersion = 0;
    Bytes firmwareVersion = Bytes(20, 0x31);
    bool replyBeforeAck = false;
    bool silent = false;  // acknowledges writes but never answers
    std::function<std::vector<Bytes>(const Bytes &request)> onWrite;

    static uint8_t gobHandleOf(int index) { return static_cast<uint8_t>(0x20 + index); }

    FakeBridge::Script script() {
        return [this](FakeBridge &b, const Bytes &g) { answer(b, g); };
    }

    void answer(FakeBridge &b, const Bytes &g) {
        if (g.size() < 7 || std::memcmp(g.data() + 1, address, 6) != 0) return;
        static const uint16_t kIds[17] = {0x0100, 0x0110, 0x0111, 0x0112, 0x0120, 0x0130, 0x0140, 0x0200, 0x0210,
                                          0x0211, 0x0300, 0x0310, 0x0311, 0x0320, 0x0321, 0x0400, 0x0410};
        switch (g[0]) {
        case GOB_CONNECT:
            b.send(addressed(GOB_CONNECTED, address));
            break;
        case GOB_FIND_SERVICES:
            for (int i : {7, 10, 15, 0}) b.send(foundGob(GOB_FOUND_SERVICE, address, gobHandleOf(i), kIds[i]));
            break;
        case GOB_FIND_ATTRIBUTES: {
            // type, address, count, then (length, bytes) per UUID
            size_t at = 8;
            for (int n = 0; n < g[7] && at + 17 <= g.size(); ++n, at += 17) {
                const uint16_t id = static_cast<uint16_t>(g[at + 3] << 8 | g[at + 4]);
                for (int i = 0; i < 17; ++i)
                    if (kIds[i] == id) b.send(foundGob(GOB_FOUND_ATTRIBUTE, address, gobHandleOf(i), id));
            }
            break;
        }
        case GOB_NOTIFY:
        case GOB_INDICATE:
            b.send(addressed(GOB_NEXT, address));
            break;
        case GOB_READ:
            if (g.size() >= 8 && g[7] == gobHandleOf(2)) b.send(valueGob(address, g[7], firmwareVersion));
            break;
        case GOB_WRITE: {
            if (g.size() < 9) break;
            const uint8_t handle = g[7];
            const Bytes request(g.begin() + 9, g.end());
            std::vector<Bytes> chunks;
            if (request.size() >= 4 && request[2] == 1 && request[3] == 0) {
                Bytes version{12, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, static_cast<uint8_t>(kspVersion)};
                Bytes chunk{0};
                chunk.insert(chunk.end(), version.begin(), version.end());
                chunks.push_back(chunk);
            } else if (onWrite && !silent) {
                chunks = onWrite(request);
            }
            if (replyBeforeAck)
                for (const Bytes &c : chunks) b.send(valueGob(address, handle, c));
            b.send(addressed(GOB_NEXT, address));
            if (!replyBeforeAck)
                for (const Bytes &c : chunks) b.send(valueGob(address, handle, c));
            break;
        }
        case GOB_DISCONNECT:
            b.send(disconnectedGob(address));
            break;
        default:
            break;
        }
    }
};

}  // namespace kcltest
