// A small TCP event loop on poll(2): listening, accepting, non-blocking connects, buffered writes,
// and events delivered from update(). The loop owns its streams; a stream is freed right after its
// destroy event, so a pointer is valid until then.
//
// Threading: every call must be serialised by the caller, except wait(), which may run on another
// thread at the same time as any call but shutdown and destruction. That lets a pump wait for
// activity without holding the lock its other threads need to write.
#ifndef KCL_TCP_HPP
#define KCL_TCP_HPP

#include <poll.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

struct KclTcpStream;

namespace kcl {

class TcpHandler {
public:
    virtual ~TcpHandler() = default;
    // A listening stream accepted `remote`.
    virtual void onAccept(KclTcpStream* listener, KclTcpStream* remote) = 0;
    // An outgoing stream connected.
    virtual void onConnect(KclTcpStream* stream) = 0;
    // The stream can take writes: once after it connects or is accepted, again whenever its
    // pending output has drained.
    virtual void onReady(KclTcpStream* stream) = 0;
    virtual void onData(KclTcpStream* stream, const uint8_t* data, size_t size) = 0;
    // A stream failed; its destroy event follows.
    virtual void onError(KclTcpStream* stream, const char* message) = 0;
    virtual void onDestroy(KclTcpStream* stream) = 0;
    // The loop itself failed; every later update fails too.
    virtual void onPanic(const char* message) = 0;
};

class TcpLoop {
public:
    static constexpr int kBacklog = 511;

    explicit TcpLoop(TcpHandler& handler);
    ~TcpLoop();  // shutdown()
    TcpLoop(const TcpLoop&) = delete;
    TcpLoop& operator=(const TcpLoop&) = delete;

    // Empty when the loop could be set up, else the reason.
    const std::string& initError() const { return initError_; }

    // Null on failure with the reason in `error`. Host null or empty: every local address.
    KclTcpStream* listen(const char* host, int port, int backlog, std::string& error);
    // Resolves the host now and connects in the background, trying each address in turn. The
    // connect event arrives in a later update; when no address answers the stream is destroyed
    // without an error event.
    KclTcpStream* connect(const char* host, int port);
    // Sends what the socket takes now and keeps the rest for later updates. Writes to a stream
    // that is closing are dropped.
    void write(KclTcpStream* stream, const void* data, size_t size);
    // Closes at once (pending output dropped); the destroy event comes from the next update.
    void close(KclTcpStream* stream);
    // Waits up to `seconds` for activity, then delivers the events. -1 after a panic, else 0.
    int update(double seconds);
    // Waits up to `seconds` for activity (or for wake()) without handling it. 1 activity, 0 time-out.
    int wait(double seconds);
    void wake();
    // Closes every stream, delivering its destroy event.
    void shutdown();

    bool isOpen(KclTcpStream* stream) const;
    bool isAccepted(KclTcpStream* stream) const;
    // Bytes written to the stream that its socket has not taken yet (kept for later updates).
    size_t pendingOutput(KclTcpStream* stream) const;
    int localPort(KclTcpStream* stream) const;
    size_t streamCount() const;

private:
    void fail(KclTcpStream* stream, std::string message);
    void setState(KclTcpStream* stream, int state);
    void tryNextAddress(KclTcpStream* stream);
    void handleListener(KclTcpStream* stream, short revents);
    void handleConnecting(KclTcpStream* stream, short revents);
    void handleConnected(KclTcpStream* stream, short revents);
    bool flush(KclTcpStream* stream);
    void reapClosed();
    void collectPollSet(std::vector<pollfd>& fds, std::vector<KclTcpStream*>* owners);

    TcpHandler& handler_;
    std::string initError_;
    int wakeFd_ = -1;
    bool panicked_ = false;
    mutable std::mutex mu_;  // guards streams_ and each stream's fd, state and output size for wait()
    std::vector<KclTcpStream*> streams_;
    std::vector<uint8_t> readBuffer_;
};

}  // namespace kcl

#endif
