// The gob stream layer over loopback: framing both ways, per-stream reassembly, bounds, the ready
// flag, errors, and the process-wide free functions.
#include "kcl_gob.h"
#include "kcl_gob_streams.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using kcl::GobStreams;

// One side of a test: a stream layer and what its callbacks saw.
struct Side {
    GobStreams gs;
    std::vector<GobStream*> connected, closed;
    std::vector<std::pair<GobStream*, Bytes>> gobs;
    std::function<void(GobStream*)> onConnect;
    std::function<void(GobStream*, Gob*)> onGob;

    // The callbacks capture nothing and find their Side through the user pointer. That pointer is
    // this object's address, so a Side has to stay where it was constructed.
    Side() {
        EXPECT_EQ(gs.init(nullptr, 0), 0);
        gs.setUserData(this);
        // A short timeout, because the tests update several layers in turn on one thread and an
        // idle one would hold up the others.
        gs.setUpdateTimeout(0.002);
        gs.setConnectCallback([](GobStream* s, void* u) {
            auto* self = static_cast<Side*>(u);
            // Recorded before the hook runs, so a hook already finds its stream in `connected`.
            self->connected.push_back(s);
            if (self->onConnect) self->onConnect(s);
        });
        gs.setCloseCallback([](GobStream* s, void* u) { static_cast<Side*>(u)->closed.push_back(s); });
        gs.setDataCallback([](GobStream* s, Gob* g, void* u) {
            auto* self = static_cast<Side*>(u);
            // The bytes are copied for comparison later, while the hook gets the original gob,
            // which it can put straight back on a stream.
            self->gobs.emplace_back(s, Bytes(gobData(g), gobData(g) + gobLength(g)));
            if (self->onGob) self->onGob(s, g);
        });
    }
    ~Side() { gs.destroy(); }  // its close callbacks still find this record whole
};

// Gives each side one update per round until the condition holds, or returns false after ten
// seconds. A condition that already holds costs no update. Any update that reports an error fails
// the test, so tests that expect one run their own loop.
bool pumpUntil(std::initializer_list<Side*> sides, const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    char err[256];
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        for (Side* s : sides) EXPECT_EQ(s->gs.update(err, sizeof err), 0) << err;
    }
    return true;
}

// The caller releases the result with gobRelease. `length` must be at least 9, since the unsigned
// subtraction below would wrap; 9 itself gives a gob without data, and 300 gives 291 data bytes.
Gob writeGob(size_t length, uint8_t seed) {
    // A write gob of exactly `length` bytes: 9 bytes of header, the rest data.
    static const uint8_t addr[6] = {1, 2, 3, 4, 5, 6};
    Bytes data(length - 9);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(seed + i);
    Gob g;
    gobInit(&g);
    EXPECT_EQ(gobWrite(&g, addr, 3, data.data(), data.size(), 1), 0);
    return g;
}

// Builds the wire form by hand, for the tests that write to a plain socket and choose where the
// stream is cut.
Bytes framed(const Gob& g) {
    uint8_t prefix[GOB_PREFIX_MAX];
    const size_t n = gobFramePrefix(gobLength(&g), prefix);
    Bytes out(prefix, prefix + n);
    out.insert(out.end(), gobData(&g), gobData(&g) + gobLength(&g));
    return out;
}

// A blocking connect that works without the server being updated: the kernel finishes the
// handshake for a listening socket, and the connection waits in its backlog until the server
// accepts it.
int rawConnect(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    return fd;
}

// Sends the half-open range [from, to) and expects the kernel to take all of it at once.
// MSG_NOSIGNAL turns a vanished peer into a failed send instead of a SIGPIPE. A failed ASSERT here
// leaves only this helper, not the calling test.
void rawSend(int fd, const Bytes& b, size_t from, size_t to) {
    ASSERT_EQ(send(fd, b.data() + from, to - from, MSG_NOSIGNAL), static_cast<ssize_t>(to - from));
}

// Listens on an ephemeral loopback port.
GobStream* listenLocal(Side& s, int& port) {
    // Port 0 lets the kernel pick a free port, which localPort then reads back, so tests running
    // side by side don't collide.
    GobStream* l = s.gs.listen("127.0.0.1", 0);
    EXPECT_NE(l, nullptr);
    port = s.gs.localPort(l);
    return l;
}

TEST(GobStreams, FramedGobsOfEveryPrefixSizeCrossBothWays) {
    Side server, client;
    int port = 0;
    listenLocal(server, port);
    // Starts at 0, a value the test doesn't expect, so a connect callback that never ran would
    // fail the check for 1.
    int putAtConnect = 0;
    client.onConnect = [&](GobStream* s) {
        Gob g = writeGob(10, 0);
        // The result 1 means not ready yet, as opposed to -1 for a gob that is refused. The gob
        // isn't queued either: the server's first gob is later compared with the 9-byte one, not
        // with this one of 10 bytes.
        putAtConnect = client.gs.put(&g, s);  // before the stream's ready event
        gobRelease(&g);
    };
    server.onGob = [&](GobStream* s, Gob* g) { EXPECT_EQ(server.gs.put(g, s), 0); };  // echo
    GobStream* c = client.gs.connect("127.0.0.1", port);
    ASSERT_TRUE(pumpUntil({&server, &client}, [&] { return client.gs.isReady(c); }));
    EXPECT_EQ(putAtConnect, 1);

    std::vector<Bytes> sent;
    // All seven gobs are put without an update in between, so they queue up behind each other and
    // must arrive in the order they were put.
    for (size_t length : {9u, 126u, 127u, 255u, 256u, 300u, 65536u}) {
        Gob g = writeGob(length, static_cast<uint8_t>(length));
        ASSERT_EQ(client.gs.put(&g, c), 0);
        sent.emplace_back(gobData(&g), gobData(&g) + gobLength(&g));
        gobRelease(&g);
    }
    // Waiting for the echoes is enough for both directions, since the server has recorded a gob
    // before it sends it back.
    ASSERT_TRUE(pumpUntil({&server, &client}, [&] { return client.gobs.size() == sent.size(); }));
    for (size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(server.gobs[i].second, sent[i]) << i;
        EXPECT_EQ(client.gobs[i].second, sent[i]) << i;
        EXPECT_EQ(client.gobs[i].first, c);
    }

    // Gobs that cannot go on the wire are refused, not framed.
    Gob empty;
    gobInit(&empty);
    // The stream is ready at this point, so -1 can only come from the gob itself: first its zero
    // length, then one byte over the limit.
    EXPECT_EQ(client.gs.put(&empty, c), -1);
    Gob tooLong = writeGob(GOB_MAX_STREAM_LENGTH + 1, 0);
    EXPECT_EQ(client.gs.put(&tooLong, c), -1);
    gobRelease(&tooLong);
}

TEST(GobStreams, InterleavedClientsKeepTheirOwnPartialGobs) {
    Side server;
    int port = 0;
    listenLocal(server, port);
    int a = rawConnect(port);
    // Waiting for A before B connects fixes the order: connected[0] is A and connected[1] is B,
    // which the comparison below relies on.
    ASSERT_TRUE(pumpUntil({&server}, [&] { return server.connected.size() == 1; }));
    int b = rawConnect(port);
    ASSERT_TRUE(pumpUntil({&server}, [&] { return server.connected.size() == 2; }));

    Gob ga = writeGob(300, 1), gb = writeGob(200, 2);
    const Bytes fa = framed(ga), fb = framed(gb);
    // Client A stops inside its length prefix, B inside its gob, and so on, turn by turn.
    const size_t cutsA[] = {0, 2, 150, fa.size()};
    const size_t cutsB[] = {0, 100, 101, fb.size()};
    for (int step = 0; step < 3; ++step) {
        rawSend(a, fa, cutsA[step], cutsA[step + 1]);
        // A partial gob triggers no callback, so there is no condition to wait for. A few updates
        // give the server the chance to read this piece before the other client's next one
        // arrives.
        for (int i = 0; i < 5; ++i) server.gs.update(nullptr, 0);
        rawSend(b, fb, cutsB[step], cutsB[step + 1]);
        for (int i = 0; i < 5; ++i) server.gs.update(nullptr, 0);
    }
    ASSERT_TRUE(pumpUntil({&server}, [&] { return server.gobs.size() == 2; }));
    for (const auto& [stream, bytes] : server.gobs) {
        // The expected gob is chosen by stream and not by arrival, so bytes that ended up in the
        // other client's buffer would show as a mismatch.
        const Gob& expected = stream == server.connected[0] ? ga : gb;
        EXPECT_EQ(bytes, Bytes(gobData(&expected), gobData(&expected) + gobLength(&expected)));
    }
    EXPECT_NE(server.gobs[0].first, server.gobs[1].first);
    gobRelease(&ga);
    gobRelease(&gb);
    close(a);
    close(b);
}

TEST(GobStreams, OversizedPrefixClosesOnlyThatStream) {
    Side server;
    int port = 0;
    listenLocal(server, port);
    int bad = rawConnect(port);
    ASSERT_TRUE(pumpUntil({&server}, [&] { return server.connected.size() == 1; }));
    int good = rawConnect(port);
    ASSERT_TRUE(pumpUntil({&server}, [&] { return server.connected.size() == 2; }));

    // The length bytes give 1 + 0 * 256 + 1 * 65536, one more than the limit. The two bytes after
    // the prefix must never come out as a gob.
    rawSend(bad, Bytes{0x83, 0x01, 0x00, 0x01, 0xAA, 0xBB}, 0, 6);  // 65,537 bytes announced
    // Zero-length prefixes (short and long form) deliver empty gobs; the caller sees no type.
    rawSend(good, Bytes{0x00, 0x80, 0x01, 0x01}, 0, 4);
    // pumpUntil also expects each update to return 0 here, so an oversized prefix closes its
    // stream without being reported as an error of the layer.
    ASSERT_TRUE(pumpUntil({&server}, [&] { return server.closed.size() == 1 && server.gobs.size() == 3; }));
    EXPECT_EQ(server.closed[0], server.connected[0]);
    EXPECT_EQ(server.gobs[0].second.size(), 0u);
    EXPECT_EQ(server.gobs[1].second.size(), 0u);
    EXPECT_EQ(server.gobs[2].second, Bytes{0x01});
    for (const auto& g : server.gobs) EXPECT_EQ(g.first, server.connected[1]);

    char buf[16];
    // Zero is an orderly close and -1 a reset, which the kernel may send if the server closed with
    // bytes still unread. Either one shows that the connection is gone.
    EXPECT_LE(recv(bad, buf, sizeof buf, 0), 0);  // the server hung up on it
    // The listener is still open but isn't counted; the one connection is the good client.
    EXPECT_EQ(server.gs.connectionCount(), 1u);
    close(bad);
    close(good);
}

TEST(GobStreams, ReadyFlagFollowsTheStreamThroughListChanges) {
    Side server;
    int port = 0;
    listenLocal(server, port);
    int a = rawConnect(port);
    int b = rawConnect(port);
    // Both streams must be ready before one goes, so that the check on the survivor further down
    // tests a flag that was already set.
    ASSERT_TRUE(pumpUntil({&server}, [&] {
        return server.connected.size() == 2 && server.gs.isReady(server.connected[0]) &&
               server.gs.isReady(server.connected[1]);
    }));
    close(a);  // its position in the list goes to the stream after it
    ASSERT_TRUE(pumpUntil({&server}, [&] { return server.closed.size() == 1; }));

    // Both start with the opposite of what is expected, so a callback that never ran can't pass
    // the checks. The hook is set only now, which means it sees just the third client.
    int putAtAttach = 0;
    bool readyAtAttach = true;
    server.onConnect = [&](GobStream* s) {
        Gob g = writeGob(9, 0);
        putAtAttach = server.gs.put(&g, s);
        readyAtAttach = server.gs.isReady(s);
        gobRelease(&g);
    };
    int c = rawConnect(port);
    ASSERT_TRUE(pumpUntil({&server}, [&] { return server.connected.size() == 3; }));
    // The new stream must start out not ready, whatever place in the list it gets, while the
    // second client keeps the flag it had before the first one left.
    EXPECT_EQ(putAtAttach, 1);
    EXPECT_FALSE(readyAtAttach);
    EXPECT_TRUE(server.gs.isReady(server.connected[1]));
    ASSERT_TRUE(pumpUntil({&server}, [&] { return server.gs.isReady(server.connected[2]); }));
    close(b);
    close(c);
}

TEST(GobStreams, StreamErrorsSurfaceAtTheNextUpdateOnce) {
    // A plain listening socket that accepts and then resets the connection.
    int lfd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The address has port 0, so the kernel chooses one; getsockname fills it in for the client.
    ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(lfd, 1), 0);
    socklen_t len = sizeof addr;
    getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len);

    Side client;
    GobStream* c = client.gs.connect("127.0.0.1", ntohs(addr.sin_port));
    // The client can become ready before accept is called, because the kernel completes the
    // connection in the backlog.
    ASSERT_TRUE(pumpUntil({&client}, [&] { return client.gs.isReady(c); }));
    int peer = accept(lfd, nullptr, nullptr);
    // Lingering switched on with a time of zero makes close send a reset instead of an orderly
    // end, so the client's next read fails rather than finding the end of the stream.
    linger reset{1, 0};
    setsockopt(peer, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    close(peer);

    char err[256] = "";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // This loop stands in for pumpUntil, which would count the expected -1 as a failure. It stops
    // at the first update that reports something.
    int rc = 0;
    while (rc == 0 && std::chrono::steady_clock::now() < deadline) rc = client.gs.update(err, sizeof err);
    EXPECT_EQ(rc, -1);
    EXPECT_NE(std::string(err).find("could not read from socket"), std::string::npos) << err;
    // The error doesn't replace the close: the stream still goes through the close callback,
    // exactly once.
    EXPECT_EQ(client.closed, std::vector<GobStream*>{c});
    EXPECT_EQ(client.gs.update(err, sizeof err), 0);  // reported once
    close(lfd);
}

TEST(GobStreams, WaitOutsideTheCallersLockWhileAnotherThreadPuts) {
    Side server, client;
    int port = 0;
    listenLocal(server, port);
    // With no timeout, update doesn't sit waiting while it holds the lock. The waiting is left to
    // wait(), which runs without it.
    client.gs.setUpdateTimeout(0);
    std::mutex apiLock;  // stands for the library's API mutex
    GobStream* c = nullptr;
    {
        std::lock_guard<std::mutex> g(apiLock);
        c = client.gs.connect("127.0.0.1", port);
    }
    std::atomic<bool> stop{false};
    // Only this thread updates the client, and the main thread only the server. The client layer
    // is shared, so apart from wait() both threads use it under the lock.
    std::thread pump([&] {
        while (!stop) {
            client.gs.wait(0.05);  // no lock held while waiting
            std::lock_guard<std::mutex> g(apiLock);
            client.gs.update(nullptr, 0);
        }
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The server is updated before the lock is taken, so the lock covers just the look at the
    // client's ready flag.
    for (bool ready = false; !ready && std::chrono::steady_clock::now() < deadline;) {
        server.gs.update(nullptr, 0);
        std::lock_guard<std::mutex> g(apiLock);
        ready = client.gs.isReady(c);
    }
    const int count = 300;
    for (int i = 0; i < count; ++i) {
        // Sizes run from 9 to 208 bytes and start over after 200 gobs: i = 299 gives 9 + 99 = 108.
        // A lost or swapped gob therefore breaks the size check at the end.
        Gob g = writeGob(9 + static_cast<size_t>(i % 200), static_cast<uint8_t>(i));
        std::lock_guard<std::mutex> lock(apiLock);
        EXPECT_EQ(client.gs.put(&g, c), 0);
        gobRelease(&g);
    }
    ASSERT_TRUE(pumpUntil({&server}, [&] { return server.gobs.size() == static_cast<size_t>(count); }));
    // Stopped only after everything has arrived, since this thread is what keeps the client
    // sending. The join has to come before the client Side goes out of scope.
    stop = true;
    pump.join();
    for (int i = 0; i < count; ++i) ASSERT_EQ(server.gobs[i].second.size(), 9u + static_cast<size_t>(i % 200));
}

// The process-wide free functions.
struct Seen {
    std::vector<GobStream*> connected, closed;
    std::vector<Bytes> gobs;
};

TEST(GobStreamsFreeFunctions, Lifecycle) {
    char err[256] = "";
    EXPECT_EQ(gobsUpdate(err, sizeof err), -1);  // not initialised
    EXPECT_EQ(gobsConnect("127.0.0.1", 9), nullptr);
    EXPECT_EQ(gobsWait(0), -1);

    Seen seen;
    ASSERT_EQ(gobsInit(err, sizeof err), 0);
    ASSERT_EQ(gobsInit(err, sizeof err), 0);  // a second call does nothing
    gobsSetUserData(&seen);
    gobsSetConnectCallback([](GobStream* s, void* u) { static_cast<Seen*>(u)->connected.push_back(s); });
    gobsSetCloseCallback([](GobStream* s, void* u) { static_cast<Seen*>(u)->closed.push_back(s); });
    gobsSetDataCallback([](GobStream*, Gob* g, void* u) {
        static_cast<Seen*>(u)->gobs.emplace_back(gobData(g), gobData(g) + gobLength(g));
    });
    gobsSetUpdateTimeout(0.002);

    GobStream* listener = gobsListen("127.0.0.1", 0);
    ASSERT_NE(listener, nullptr);
    const int port = gobsLocalPort(listener);
    EXPECT_EQ(gobsListen("127.0.0.1", port), nullptr);  // the port is taken
    // gobsListen itself returns just a null pointer. The reason is kept and handed over by the
    // next update, which returns -1 once for it.
    EXPECT_EQ(gobsUpdate(err, sizeof err), -1);
    EXPECT_NE(std::string(err).find("could not bind socket"), std::string::npos) << err;
    EXPECT_EQ(gobsUpdate(err, sizeof err), 0);  // the failed listen is reported once

    // The same layer both connects and accepts.
    GobStream* client = gobsConnect("127.0.0.1", port);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    Gob version;
    gobInit(&version);
    uint8_t kind = GOB_ATTACHED_EMULATOR, status = 0;
    ASSERT_EQ(gobVersion(&version, &kind, &status), 0);
    // Starts as not ready. The loop repeats the put until it returns 0, because both connect
    // callbacks can have run before the accepted stream is ready.
    int put = 1;
    while (std::chrono::steady_clock::now() < deadline && (put != 0 || seen.gobs.empty())) {
        ASSERT_EQ(gobsUpdate(err, sizeof err), 0) << err;
        if (put != 0 && seen.connected.size() == 2) {
            // The two connect callbacks may come in either order, so the accepted stream is found
            // as the one that isn't the client.
            GobStream* accepted = seen.connected[0] == client ? seen.connected[1] : seen.connected[0];
            put = gobPut(&version, accepted);
        }
    }
    gobRelease(&version);
    // The callback receives the four bytes of the gob alone; the length prefix has been removed by
    // then.
    ASSERT_EQ(seen.gobs, std::vector<Bytes>{(Bytes{128, 1, 2, 0})});
    EXPECT_TRUE(seen.connected[0] == client || seen.connected[1] == client);

    // A refused connect just closes.
    int freeFd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(freeFd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(freeFd, reinterpret_cast<sockaddr*>(&a), &len);
    close(freeFd);
    GobStream* refused = gobsConnect("127.0.0.1", ntohs(a.sin_port));
    while (std::chrono::steady_clock::now() < deadline && seen.closed.empty()) {
        // Returning 0 throughout is part of the check: a refused connect shows up in the close
        // callback and not as an error. The deadline is shared with the loop above.
        ASSERT_EQ(gobsUpdate(err, sizeof err), 0) << err;
    }
    EXPECT_EQ(seen.closed, std::vector<GobStream*>{refused});

    // Destroy closes the listener, the client and the accepted stream, each through the callback.
    EXPECT_EQ(gobsDestroy(), 0);
    // The refused stream from before plus the three closed by destroy.
    EXPECT_EQ(seen.closed.size(), 4u);
    EXPECT_EQ(gobsUpdate(err, sizeof err), -1);
    ASSERT_EQ(gobsInit(err, sizeof err), 0);  // and it starts again
    EXPECT_EQ(gobsDestroy(), 0);
}

}  // namespace
