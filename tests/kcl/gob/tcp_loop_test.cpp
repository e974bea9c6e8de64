// The TCP loop over loopback: a client and a server in one process.
#include "kcl_tcp.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using kcl::TcpLoop;

// Keeps the events of one loop in order. Tests wait on count() and then compare the log for order
// or the lists for detail.
struct Recorder : kcl::TcpHandler {
    std::vector<std::string> log;  // event names in order
    std::vector<KclTcpStream*> accepted;
    std::vector<KclTcpStream*> destroyed;
    std::vector<std::string> errors;
    std::string received;
    std::function<void(KclTcpStream*)> onAcceptHook;

    void onAccept(KclTcpStream*, KclTcpStream* remote) override {
        log.push_back("accept");
        accepted.push_back(remote);
        if (onAcceptHook) onAcceptHook(remote);
    }
    void onConnect(KclTcpStream*) override { log.push_back("connect"); }
    void onReady(KclTcpStream*) override { log.push_back("ready"); }
    void onData(KclTcpStream*, const uint8_t* d, size_t n) override {
        // One entry for each piece read. How the bytes are split up isn't fixed, so tests compare
        // `received` and not the number of these entries.
        log.push_back("data");
        received.append(reinterpret_cast<const char*>(d), n);
    }
    void onError(KclTcpStream*, const char* m) override {
        log.push_back("error");
        errors.emplace_back(m);
    }
    void onDestroy(KclTcpStream* s) override {
        log.push_back("destroy");
        destroyed.push_back(s);
    }
    void onPanic(const char*) override { log.push_back("panic"); }

    int count(const std::string& what) const {
        int n = 0;
        for (const auto& e : log) n += e == what;
        return n;
    }
};

// Runs update on every loop until the condition holds; bounded so a fault fails instead of hanging.
bool pumpUntil(std::initializer_list<TcpLoop*> loops, const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        for (TcpLoop* l : loops) EXPECT_EQ(l->update(0.002), 0);
    }
    return true;
}

// A port on which nothing listens (bound, then released).
int freePort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

TEST(TcpLoop, ClientAndServerExchangeBytes) {
    // The loops hold on to their handlers, so the recorders are declared first and destroyed last.
    Recorder sh, ch;
    TcpLoop server(sh), client(ch);
    std::string err;
    KclTcpStream* listener = server.listen("127.0.0.1", 0, TcpLoop::kBacklog, err);
    ASSERT_NE(listener, nullptr) << err;
    const int port = server.localPort(listener);
    ASSERT_GT(port, 0);

    // A host name here, where the other tests pass a numeric address, so name lookup is covered as
    // well.
    KclTcpStream* c = client.connect("localhost", port);
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(pumpUntil({&server, &client}, [&] { return ch.count("ready") == 1 && sh.count("ready") == 1; }));
    // Fixes the order of events: connect or accept comes first, then ready, and no data before
    // anything was written.
    EXPECT_EQ(ch.log, (std::vector<std::string>{"connect", "ready"}));
    EXPECT_EQ(sh.log, (std::vector<std::string>{"accept", "ready"}));

    // A large write goes out across several updates.
    std::string big(3 * 1024 * 1024, 'x');
    // Puts a letter at every 4093rd byte: offset 4093 gives 4093 % 26 = 11, an 'l', and offset
    // 8186 a 'w'. A missing or reordered piece would move the letters, which a plain run of 'x'
    // would hide.
    for (size_t i = 0; i < big.size(); i += 4093) big[i] = static_cast<char>('a' + i % 26);
    client.write(c, big.data(), big.size());
    // Written while the large block is still on its way, so both directions are busy at the same
    // time.
    server.write(sh.accepted[0], "pong", 4);
    ASSERT_TRUE(pumpUntil({&server, &client}, [&] { return sh.received.size() == big.size() && ch.received == "pong"; }));
    EXPECT_EQ(sh.received, big);

    client.close(c);
    // One close ends both sides: the client's own stream, and the accepted one once the server
    // sees the end of the connection.
    ASSERT_TRUE(pumpUntil({&server, &client}, [&] { return ch.count("destroy") == 1 && sh.count("destroy") == 1; }));
    EXPECT_TRUE(sh.errors.empty());
    EXPECT_TRUE(ch.errors.empty());
    server.shutdown();
    // One for the accepted stream above and one for the listener.
    EXPECT_EQ(sh.count("destroy"), 2);  // the listener reports its close too
    EXPECT_EQ(server.streamCount(), 0u);
}

TEST(TcpLoop, WriteToAVanishedPeerRaisesNoSigpipe) {
    struct sigaction old {};
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    // The default action is set explicitly, in case the signal was ignored before and would hide
    // the problem. The previous setting is put back at the end.
    sigaction(SIGPIPE, &dfl, &old);  // a SIGPIPE would end the test program

    Recorder sh, ch;
    TcpLoop server(sh), client(ch);
    std::string err;
    KclTcpStream* listener = server.listen("127.0.0.1", 0, TcpLoop::kBacklog, err);
    ASSERT_NE(listener, nullptr);
    KclTcpStream* c = client.connect("127.0.0.1", server.localPort(listener));
    ASSERT_TRUE(pumpUntil({&server, &client}, [&] { return ch.count("ready") == 1 && sh.accepted.size() == 1; }));
    KclTcpStream* remote = sh.accepted[0];
    client.close(c);
    ASSERT_TRUE(pumpUntil({&server, &client}, [&] { return ch.count("destroy") == 1; }));

    // Without an update in between, the first write draws a reset from the peer's closed socket and
    // the next ones meet a broken pipe.
    for (int i = 0; i < 3; ++i) {
        // The pause leaves time for the peer's reset to come back, so that a later write meets a
        // connection already known to be broken.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        server.write(remote, "late", 4);
    }
    ASSERT_TRUE(pumpUntil({&server}, [&] { return sh.count("destroy") == 1; }));
    EXPECT_TRUE(sh.errors.empty()) << sh.errors[0];  // an accepted peer that left is a close
    sigaction(SIGPIPE, &old, nullptr);
}

TEST(TcpLoop, RefusedConnectClosesWithoutError) {
    Recorder ch;
    TcpLoop client(ch);
    KclTcpStream* c = client.connect("127.0.0.1", freePort());
    // connect hands out a stream even when nobody listens; the outcome arrives later through the
    // handler. The log then holds only the destroy, with neither connect nor ready before it.
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(pumpUntil({&client}, [&] { return ch.count("destroy") == 1; }));
    EXPECT_EQ(ch.log, std::vector<std::string>{"destroy"});

    // A port out of range ends the same way.
    client.connect("127.0.0.1", 70000);
    // 70000 is above 65535, the highest port, yet it must lead to a second destroy and no error
    // event.
    ASSERT_TRUE(pumpUntil({&client}, [&] { return ch.count("destroy") == 2; }));
    EXPECT_EQ(ch.count("error"), 0);
}

TEST(TcpLoop, SecondListenOnTheSamePortFailsAndRebindingAfterCloseWorks) {
    Recorder h, ch;
    TcpLoop loop(h), client(ch);
    std::string err;
    KclTcpStream* first = loop.listen("127.0.0.1", 0, TcpLoop::kBacklog, err);
    ASSERT_NE(first, nullptr);
    const int port = loop.localPort(first);

    Recorder other;
    TcpLoop second(other);
    EXPECT_EQ(second.listen("127.0.0.1", port, TcpLoop::kBacklog, err), nullptr);
    EXPECT_NE(err.find("could not bind socket"), std::string::npos) << err;
    EXPECT_EQ(second.listen("0.0.0.0", port, TcpLoop::kBacklog, err), nullptr);

    // The server closes an accepted connection first, leaving TIME_WAIT on its port; a new server on
    // that port must still start.
    client.connect("127.0.0.1", port);
    ASSERT_TRUE(pumpUntil({&loop, &client}, [&] { return h.accepted.size() == 1 && ch.count("ready") == 1; }));
    // The side that closes first is the one that keeps TIME_WAIT, so the server must close before
    // the client does.
    loop.close(h.accepted[0]);
    ASSERT_TRUE(pumpUntil({&loop, &client}, [&] { return ch.count("destroy") == 1; }));
    loop.shutdown();
    // A plain bind can be refused while TIME_WAIT lasts, so listening has to allow reuse of the
    // address, yet without letting in a second live listener, as checked above.
    EXPECT_NE(second.listen("127.0.0.1", port, TcpLoop::kBacklog, err), nullptr) << err;
}

TEST(TcpLoop, PeerResetOfAnAcceptedStreamIsAClose) {
    Recorder sh;
    TcpLoop server(sh);
    std::string err;
    KclTcpStream* listener = server.listen("127.0.0.1", 0, TcpLoop::kBacklog, err);
    ASSERT_NE(listener, nullptr);

    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(server.localPort(listener)));
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // Waits for ready so that the reset hits an accepted stream in use and not a connection still
    // in the backlog.
    ASSERT_TRUE(pumpUntil({&server}, [&] { return sh.count("ready") == 1; }));
    // Zero linger time turns the close below into a reset. On an accepted stream that must end in
    // a destroy without an error event.
    linger reset{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    close(fd);  // sends RST
    ASSERT_TRUE(pumpUntil({&server}, [&] { return sh.count("destroy") == 1; }));
    EXPECT_EQ(sh.count("error"), 0);
}

TEST(TcpLoop, WaitRunsBesideWritersAndWakes) {
    Recorder sh, ch;
    TcpLoop server(sh), client(ch);
    std::string err;
    KclTcpStream* listener = server.listen("127.0.0.1", 0, TcpLoop::kBacklog, err);
    KclTcpStream* c = client.connect("127.0.0.1", server.localPort(listener));
    ASSERT_TRUE(pumpUntil({&server, &client}, [&] { return ch.count("ready") == 1 && sh.count("ready") == 1; }));

    // Returns 0 when the time runs out and 1 when there is something to do.
    EXPECT_EQ(server.wait(0.01), 0);  // nothing happens
    client.write(c, "x", 1);
    // No client update runs in between, so write itself must have put the byte on the wire for
    // this to return before the timeout.
    EXPECT_EQ(server.wait(5), 1);

    // One thread waits, unlocked; another takes the lock and writes and wakes it.
    std::mutex lock;
    std::atomic<bool> stop{false};
    // Waits without the lock and updates with a timeout of 0 under it, so the writer below is
    // never kept out for the length of a wait.
    std::thread pump([&] {
        while (!stop) {
            client.wait(0.05);
            std::lock_guard<std::mutex> g(lock);
            client.update(0);
        }
    });
    for (int i = 0; i < 200; ++i) {
        std::lock_guard<std::mutex> g(lock);
        client.write(c, "y", 1);
        // Ends a wait in progress early, so anything left to send doesn't have to sit out the rest
        // of the 0.05 timeout.
        client.wake();
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (sh.received.size() < 201 && std::chrono::steady_clock::now() < deadline) server.update(0.01);
    stop = true;
    // The thread uses the client loop, so it must be finished before the loop is destroyed.
    pump.join();
    // The 'x' from the wait check comes first, then one 'y' for each of the 200 writes, 201 bytes
    // in total.
    EXPECT_EQ(sh.received, "x" + std::string(200, 'y'));
}

}  // namespace
