// TCP event loop on poll(2). Sockets are non-blocking; sends use MSG_NOSIGNAL so that a peer that
// went away never raises SIGPIPE in the host application.
#include "kcl_tcp.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <ctime>

namespace {

// Multiplexes listening, connecting and connected sockets through one ppoll() per update() and
// turns their readiness into TcpHandler callbacks. A stream's state and queued output determine
// the poll mask; update() snapshots the masks, dispatches on the state, then reaps. Closing has
// two phases: close(), fail() or running out of addresses only marks the stream kClosing, and
// reapClosed() later closes the socket, reports and frees it. listen(), connect(), close() and
// buffered writes signal an eventfd, so a thread blocked on the old poll set returns. mu_ is
// released before a handler runs, because handlers may call back into the loop.
enum State { kConnecting, kConnected, kListening, kClosing };

// A copy of one resolver result. Later addresses are tried from update(), long after connect() has
// freed the resolver's list.
struct Address {
    sockaddr_storage storage;
    socklen_t length;
    int family;
};

// With kReadsPerUpdate this bounds one stream to 16 * 65536 = 1048576 bytes read per update.
constexpr size_t kReadChunk = 64 * 1024;
constexpr int kReadsPerUpdate = 16;    // keeps one busy peer from starving the others
constexpr int kAcceptsPerUpdate = 64;

std::string errnoText(const char* what, int err) {
    return std::string(what) + ": " + std::strerror(err);
}

// Failure is ignored: without the option small writes may be delayed, but the stream still works.
void setNoDelay(int fd) {
    int one = 1;
    (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// The negated test also catches NaN, so zero, negative and NaN all become a poll that returns at
// once. The one-day cap comes before the cast and keeps the value in range. Example: 1.25 gives 1
// s and 250000000 ns.
timespec toTimespec(double seconds) {
    if (!(seconds > 0)) return timespec{0, 0};
    if (seconds > 86400) seconds = 86400;
    double whole = std::floor(seconds);
    return timespec{static_cast<time_t>(whole), static_cast<long>((seconds - whole) * 1e9)};
}

}  // namespace

struct KclTcpStream {
    int fd = -1;           // written under the loop's mutex
    short mask = 0;        // poll events wanted; written under the loop's mutex
    int state = kClosing;
    bool accepted = false;
    // An onReady is owed. While this is set, setState() keeps POLLOUT in the mask so that a later
    // update delivers it.
    bool readyPending = false;
    bool failed = false;   // an error event precedes the destroy event
    std::string failMessage;
    // Bytes before outPos are already sent; the queue is empty when outPos equals out.size(). It
    // belongs to the stream, not the socket, so data written while connecting survives a move to
    // the next address.
    std::vector<uint8_t> out;
    size_t outPos = 0;
    std::vector<Address> addresses;  // outgoing: what is left to try
    size_t nextAddress = 0;
};

namespace kcl {

// readBuffer_ is shared by all streams, so the pointer given to onData holds that data only during
// the call. If the eventfd cannot be made, listen() refuses and connect() yields a stream that
// closes without trying an address.
TcpLoop::TcpLoop(TcpHandler& handler) : handler_(handler), readBuffer_(kReadChunk) {
    wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wakeFd_ < 0) initError_ = errnoText("could not create the wake-up descriptor", errno);
}

TcpLoop::~TcpLoop() {
    // Delivers the remaining destroy events, so the handler must outlive the loop.
    shutdown();
    if (wakeFd_ >= 0) ::close(wakeFd_);
}

// The mask is computed from outPos, out and readyPending, so callers must update those first. A
// closing stream gets mask 0, which drops it from the poll set. The lock covers the mask because
// wait() may be collecting it on another thread.
void TcpLoop::setState(KclTcpStream* s, int state) {
    s->state = state;
    short mask = 0;
    if (state == kListening) mask = POLLIN;
    else if (state == kConnecting) mask = POLLOUT;
    else if (state == kConnected) mask = POLLIN | ((s->outPos < s->out.size() || s->readyPending) ? POLLOUT : 0);
    std::lock_guard<std::mutex> lock(mu_);
    s->mask = mask;
}

void TcpLoop::fail(KclTcpStream* s, std::string message) {
    // The first outcome stands: a stream already closed or failed gains no later error. The
    // message is stored for reapClosed(), so no handler runs inside the caller, for example inside
    // write().
    if (s->state == kClosing) return;
    s->failed = true;
    s->failMessage = std::move(message);
    setState(s, kClosing);
    wake();
}

KclTcpStream* TcpLoop::listen(const char* host, int port, int backlog, std::string& error) {
    error.clear();
    if (!initError_.empty()) {
        error = initError_;
        return nullptr;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    const std::string service = std::to_string(port);
    addrinfo* found = nullptr;
    // A null host together with AI_PASSIVE resolves to the wildcard address. Port 0 lets the
    // system pick a port, which localPort() then reports.
    int rc = getaddrinfo((host != nullptr && *host != '\0') ? host : nullptr, service.c_str(), &hints, &found);
    if (rc != 0) {
        error = std::string("could not resolve host: ") + gai_strerror(rc);
        return nullptr;
    }
    int fd = -1;
    int lastErr = 0;
    for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
        fd = socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
        if (fd < 0) {
            lastErr = errno;
            continue;
        }
        // SO_REUSEADDR only: a second server on the same port must fail to bind.
        int one = 1;
        (void)setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (bind(fd, ai->ai_addr, ai->ai_addrlen) == 0 && ::listen(fd, backlog) == 0) break;
        // Saved before close(), which may overwrite errno. Resetting fd to -1 below is what lets
        // the check after the loop see that no address worked.
        lastErr = errno;
        ::close(fd);
        fd = -1;
    }
    freeaddrinfo(found);
    if (fd < 0) {
        error = errnoText("could not bind socket", lastErr);
        return nullptr;
    }
    auto* s = new KclTcpStream;
    {
        // The mask is still 0 here, so a concurrent wait() skips the stream until setState()
        // below.
        std::lock_guard<std::mutex> lock(mu_);
        s->fd = fd;
        streams_.push_back(s);
    }
    setState(s, kListening);
    wake();
    return s;
}

KclTcpStream* TcpLoop::connect(const char* host, int port) {
    auto* s = new KclTcpStream;
    {
        std::lock_guard<std::mutex> lock(mu_);
        streams_.push_back(s);
    }
    s->state = kConnecting;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    const std::string service = std::to_string(port);
    addrinfo* found = nullptr;
    // When this fails the address list stays empty and tryNextAddress() marks the stream closing
    // at once. The caller still gets a non-null pointer, and the next update destroys it.
    if (initError_.empty() && host != nullptr && port > 0 && port <= 65535 &&
        getaddrinfo(host, service.c_str(), &hints, &found) == 0) {
        for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
            Address a{};
            std::memcpy(&a.storage, ai->ai_addr, ai->ai_addrlen);
            a.length = ai->ai_addrlen;
            a.family = ai->ai_family;
            s->addresses.push_back(a);
        }
        freeaddrinfo(found);
    }
    tryNextAddress(s);
    wake();
    return s;
}

void TcpLoop::tryNextAddress(KclTcpStream* s) {
    while (s->nextAddress < s->addresses.size()) {
        // The index advances before the attempt, so each address is tried once, even when the
        // failure only shows up in handleConnecting().
        const Address& a = s->addresses[s->nextAddress++];
        int fd = socket(a.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) continue;
        setNoDelay(fd);
        // A connect that succeeds at once is still treated as pending. The next poll reports the
        // socket writable, so onConnect comes from update() and never from inside connect().
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&a.storage), a.length) == 0 || errno == EINPROGRESS) {
            {
                std::lock_guard<std::mutex> lock(mu_);
                s->fd = fd;
            }
            setState(s, kConnecting);
            return;
        }
        ::close(fd);
    }
    // Nothing answered: the stream just closes. Whoever connects reports the unreachable peer.
    setState(s, kClosing);
}

void TcpLoop::write(KclTcpStream* s, const void* data, size_t size) {
    if (s == nullptr || size == 0 || (s->state != kConnected && s->state != kConnecting)) return;
    const auto* bytes = static_cast<const uint8_t*>(data);
    // Direct sending is allowed only with an empty queue; otherwise new bytes would overtake older
    // ones. If everything is sent here, no further onReady is scheduled.
    if (s->state == kConnected && s->outPos == s->out.size()) {
        s->out.clear();
        s->outPos = 0;
        while (size > 0) {
            ssize_t n = send(s->fd, bytes, size, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                bytes += n;
                size -= static_cast<size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
            const int err = errno;
            // An accepted peer that has gone away closes quietly, while the same error on an
            // outgoing stream is reported through onError.
            if (s->accepted && (err == EPIPE || err == ECONNRESET)) {
                close(s);
            } else {
                fail(s, errnoText("could not write to socket", err));
            }
            return;
        }
        if (size == 0) return;
    }
    // Only the unsent tail is queued. Example: of 100 bytes the socket takes 60, so bytes has
    // moved by 60, size is 40 and 40 bytes are kept. Setting the same state again adds POLLOUT to
    // the mask of a connected stream.
    s->out.insert(s->out.end(), bytes, bytes + size);
    setState(s, s->state);
    wake();
}

void TcpLoop::close(KclTcpStream* s) {
    if (s == nullptr || s->state == kClosing) return;
    setState(s, kClosing);
    wake();
}

// Returns false only when the stream was closed or failed, so the caller must stop using it as
// connected. True means either drained, with an onReady now owed, or that the socket is full and
// the rest stays queued from outPos on.
bool TcpLoop::flush(KclTcpStream* s) {
    while (s->outPos < s->out.size()) {
        ssize_t n = send(s->fd, s->out.data() + s->outPos, s->out.size() - s->outPos, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            s->outPos += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        const int err = errno;
        if (s->accepted && (err == EPIPE || err == ECONNRESET)) {
            close(s);
        } else {
            fail(s, errnoText("could not write to socket", err));
        }
        return false;
    }
    s->out.clear();
    s->outPos = 0;
    s->readyPending = true;
    return true;
}

void TcpLoop::handleListener(KclTcpStream* listener, short revents) {
    if (!(revents & POLLIN)) return;
    // The state is checked each round because onAccept may close the listener. Connections beyond
    // the limit wait in the backlog, and poll reports them again.
    for (int i = 0; i < kAcceptsPerUpdate && listener->state == kListening; ++i) {
        int fd = accept4(listener->fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            // These errors concern a single connection attempt, so accepting goes on; each still
            // uses up one round.
            if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
            return;  // drained, or out of descriptors for now: try again next update
        }
        setNoDelay(fd);
        auto* s = new KclTcpStream;
        s->accepted = true;
        // Set before setState() so that POLLOUT enters the mask. The new stream is not in the
        // current poll snapshot, so onAccept precedes its onReady and onData.
        s->readyPending = true;
        {
            std::lock_guard<std::mutex> lock(mu_);
            s->fd = fd;
            streams_.push_back(s);
        }
        setState(s, kConnected);
        handler_.onAccept(listener, s);
    }
}

void TcpLoop::handleConnecting(KclTcpStream* s, short revents) {
    int err = 0;
    socklen_t len = sizeof err;
    // Writability alone does not prove success; SO_ERROR tells whether the background connect
    // failed.
    if (getsockopt(s->fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err == 0 && (revents & POLLOUT) && !(revents & (POLLERR | POLLHUP))) {
        s->readyPending = true;
        setState(s, kConnected);
        handler_.onConnect(s);
        return;
    }
    if (err == 0 && !(revents & (POLLERR | POLLHUP))) return;  // not done yet
    int fd = s->fd;
    {
        // The descriptor is withdrawn under the lock before it is closed, so a new poll set cannot
        // pick up a number the system may reuse.
        std::lock_guard<std::mutex> lock(mu_);
        s->fd = -1;
    }
    ::close(fd);
    tryNextAddress(s);
}

void TcpLoop::handleConnected(KclTcpStream* s, short revents) {
    if (revents & (POLLIN | POLLHUP | POLLERR)) {
        // The state is checked again before each read because onData may close the stream.
        for (int i = 0; i < kReadsPerUpdate && s->state == kConnected; ++i) {
            ssize_t n = recv(s->fd, readBuffer_.data(), readBuffer_.size(), 0);
            if (n > 0) {
                handler_.onData(s, readBuffer_.data(), static_cast<size_t>(n));
                // A short read suggests the socket is drained. Anything left is reported again by
                // the next poll, which is level-triggered.
                if (static_cast<size_t>(n) < readBuffer_.size()) break;
                continue;
            }
            if (n == 0) {
                close(s);
                return;
            }
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) break;
            const int err = errno;
            // A client that resets its connection has simply left.
            if (s->accepted && (err == ECONNRESET || err == EPIPE || err == ETIMEDOUT)) {
                close(s);
            } else {
                fail(s, errnoText("could not read from socket", err));
            }
            return;
        }
    }
    if (s->state != kConnected || !(revents & POLLOUT)) return;
    if (s->outPos < s->out.size() && !flush(s)) return;
    if (s->outPos == s->out.size() && s->readyPending) {
        // Cleared before setState() so that POLLOUT leaves the mask; an idle writable socket would
        // otherwise end every poll at once. The handler runs last because it may write or close,
        // and a later setState(kConnected) would undo a close.
        s->readyPending = false;
        setState(s, kConnected);
        handler_.onReady(s);
    } else {
        setState(s, kConnected);
    }
}

void TcpLoop::collectPollSet(std::vector<pollfd>& fds, std::vector<KclTcpStream*>* owners) {
    std::lock_guard<std::mutex> lock(mu_);
    fds.clear();
    if (owners != nullptr) owners->clear();
    // The wake descriptor goes first: wait() relies on it being fds[0]. Its null owner is how
    // update() recognises it.
    if (wakeFd_ >= 0) {
        fds.push_back(pollfd{wakeFd_, POLLIN, 0});
        if (owners != nullptr) owners->push_back(nullptr);
    }
    for (KclTcpStream* s : streams_) {
        if (s->fd < 0 || s->mask == 0) continue;
        fds.push_back(pollfd{s->fd, s->mask, 0});
        if (owners != nullptr) owners->push_back(s);
    }
}

int TcpLoop::update(double seconds) {
    if (panicked_) return -1;
    std::vector<pollfd> fds;
    std::vector<KclTcpStream*> owners;
    collectPollSet(fds, &owners);
    // A stream already closing (or one that never found a peer) is reaped without waiting.
    bool pendingClose = false;
    for (KclTcpStream* s : streams_) pendingClose = pendingClose || s->state == kClosing;
    const timespec timeout = toTimespec(pendingClose ? 0 : seconds);
    int rc = ppoll(fds.data(), fds.size(), &timeout, nullptr);
    if (rc < 0) {
        if (errno != EINTR) {
            panicked_ = true;
            handler_.onPanic(errnoText("poll failed", errno).c_str());
            return -1;
        }
        // An interrupted poll counts as a time-out: nothing is dispatched, but closing streams are
        // still reaped.
        rc = 0;
    }
    for (size_t i = 0; rc > 0 && i < fds.size(); ++i) {
        const short revents = fds[i].revents;
        if (revents == 0) continue;
        // Streams opened by handlers during this pass are not in the snapshot and wait for the
        // next update. One closed by an earlier handler stays allocated until reapClosed() below,
        // and the switch skips it.
        KclTcpStream* s = owners[i];
        if (s == nullptr) {
            // One read resets the counter, so several wakes merge into one. If wait() has already
            // drained it, the non-blocking read just fails.
            uint64_t drained;
            (void)!read(wakeFd_, &drained, sizeof drained);
            continue;
        }
        switch (s->state) {
            case kListening: handleListener(s, revents); break;
            case kConnecting: handleConnecting(s, revents); break;
            case kConnected: handleConnected(s, revents); break;
            default: break;
        }
    }
    reapClosed();
    return 0;
}

// Uses only the copied descriptors after collecting, never a stream pointer, and polls without the
// lock. Socket activity is left unread, so further calls return 1 at once until update() handles
// it. A poll error also returns 0.
int TcpLoop::wait(double seconds) {
    std::vector<pollfd> fds;
    collectPollSet(fds, nullptr);
    const timespec timeout = toTimespec(seconds);
    int rc = ppoll(fds.data(), fds.size(), &timeout, nullptr);
    if (rc > 0 && wakeFd_ >= 0 && (fds[0].revents & POLLIN)) {
        uint64_t drained;
        (void)!read(wakeFd_, &drained, sizeof drained);
    }
    return rc > 0 ? 1 : 0;
}

void TcpLoop::wake() {
    if (wakeFd_ < 0) return;
    // The write can be ignored if it fails because the counter is full: the descriptor is then
    // readable already.
    uint64_t one = 1;
    (void)!::write(wakeFd_, &one, sizeof one);
}

void TcpLoop::reapClosed() {
    for (;;) {
        // Takes one stream per pass and rescans from the start, since the handlers below may add
        // or close streams. They run after mu_ is released; calling listen(), connect() or close()
        // with it held would deadlock.
        KclTcpStream* gone = nullptr;
        int fd = -1;
        {
            std::lock_guard<std::mutex> lock(mu_);
            for (size_t i = 0; i < streams_.size(); ++i) {
                if (streams_[i]->state == kClosing) {
                    gone = streams_[i];
                    streams_.erase(streams_.begin() + static_cast<long>(i));
                    fd = gone->fd;
                    gone->fd = -1;
                    break;
                }
            }
        }
        if (gone == nullptr) return;
        if (fd >= 0) ::close(fd);
        if (gone->failed) handler_.onError(gone, gone->failMessage.c_str());
        handler_.onDestroy(gone);
        delete gone;
    }
}

void TcpLoop::shutdown() {
    // A destroy handler may open new streams; a few rounds close those too.
    for (int round = 0; round < 8; ++round) {
        std::vector<KclTcpStream*> all;
        {
            std::lock_guard<std::mutex> lock(mu_);
            all = streams_;
        }
        if (all.empty()) return;
        // Streams that had already failed keep their message, so onError still precedes their
        // destroy event. No wake is needed, as reaping follows directly.
        for (KclTcpStream* s : all) setState(s, kClosing);
        reapClosed();
    }
}

// The pointer must not have been freed yet; the check reads the stream itself. It turns false as
// soon as close() is called, before the destroy event.
bool TcpLoop::isOpen(KclTcpStream* s) const { return s != nullptr && s->state != kClosing; }

bool TcpLoop::isAccepted(KclTcpStream* s) const { return s != nullptr && s->accepted; }

size_t TcpLoop::pendingOutput(KclTcpStream* s) const { return s == nullptr ? 0 : s->out.size() - s->outPos; }

int TcpLoop::localPort(KclTcpStream* s) const {
    // The descriptor is -1 before a connect attempt has a socket and during the destroy event, so
    // both give -1.
    if (s == nullptr || s->fd < 0) return -1;
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (getsockname(s->fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return -1;
    if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
    return -1;
}

// Closing streams count until reapClosed() removes them; a stream is already left out during its
// own onDestroy.
size_t TcpLoop::streamCount() const {
    std::lock_guard<std::mutex> lock(mu_);
    return streams_.size();
}

}  // namespace kcl
