// Our codec and stream layer against an independent peer (gob_peer.py) over loopback, in both
// connection roles: every gob type goes both ways and each side checks the other's encoding field by
// field.
#include "kcl_gob.h"
#include "kcl_gob_streams.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <vector>

namespace {

using Tokens = std::vector<std::string>;

// Empty data becomes "-" because the tokens are separated by blanks, where an empty one would
// vanish and shift those after it. The digits are lower case, two per byte: 13 and 24 give "0d18".
std::string hex(const uint8_t* d, size_t n) {
    if (n == 0) return "-";
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += digits[d[i] >> 4];
        s += digits[d[i] & 15];
    }
    return s;
}

// The inverse of hex, with "-" giving no bytes. A lone last digit is dropped, and std::stoul
// throws if a pair does not start with a hex digit.
std::vector<uint8_t> unhex(const std::string& t) {
    std::vector<uint8_t> b;
    if (t == "-") return b;
    for (size_t i = 0; i + 1 < t.size(); i += 2) b.push_back(static_cast<uint8_t>(std::stoul(t.substr(i, 2), nullptr, 16)));
    return b;
}

GobUuid toUuid(const std::string& t) {
    GobUuid u{};
    const auto b = unhex(t);
    std::copy(b.begin(), b.end(), u.bytes);
    u.length = static_cast<uint8_t>(b.size());
    return u;
}

// Our decoders: the gob's fields as tokens, or an empty list when it does not decode exactly.
Tokens describe(Gob* g) {
    const int type = gobType(g);
    // The type comes first, as in the peer's lines, so the two token lists can be compared
    // directly.
    Tokens t{std::to_string(type)};
    uint8_t a[6], h = 0, n = 0, data[255];
    int8_t rssi = 0;
    GobUuid u{};
    // Stays -1 for a type without a case below, which then ends in the empty list.
    int rc = -1;
    // Captures by reference and so must be called after the decoder has filled the address.
    auto addr = [&] { t.push_back(hex(a, 6)); };
    switch (type) {
        case GOB_START_SCAN: rc = gobStartScan(g); break;
        case GOB_STOP_SCAN: rc = gobStopScan(g); break;
        case GOB_CONNECT: {
            uint32_t p[4];
            rc = gobConnect(g, a, &p[0], &p[1], &p[2], &p[3]);
            addr();
            for (uint32_t v : p) t.push_back(std::to_string(v));
            break;
        }
        case GOB_FIND_ATTRIBUTES: {
            std::vector<GobUuid> list(255);
            rc = gobFindAttributes(g, a, &n, list.data());
            addr();
            // The count is a token of its own here, while advertisement and value data show their
            // length just through their hex digits.
            t.push_back(std::to_string(n));
            for (int i = 0; i < n; ++i) t.push_back(hex(list[i].bytes, list[i].length));
            break;
        }
        case GOB_FIND_SERVICES: rc = gobFindServices(g, a); addr(); break;
        case GOB_DISCONNECT: rc = gobDisconnect(g, a); addr(); break;
        case GOB_RSSI: rc = gobRssiRequest(g, a); addr(); break;
        case GOB_CONNECTED: rc = gobConnected(g, a); addr(); break;
        case GOB_NEXT: rc = gobNext(g, a); addr(); break;
        case GOB_READ: rc = gobRead(g, a, &h); addr(); t.push_back(std::to_string(h)); break;
        case GOB_NOTIFY: rc = gobNotify(g, a, &h); addr(); t.push_back(std::to_string(h)); break;
        case GOB_INDICATE: rc = gobIndicate(g, a, &h); addr(); t.push_back(std::to_string(h)); break;
        case GOB_UNSUBSCRIBE: rc = gobUnsubscribe(g, a, &h); addr(); t.push_back(std::to_string(h)); break;
        case GOB_DISCONNECTED: rc = gobDisconnected(g, a, &h); addr(); t.push_back(std::to_string(h)); break;
        case GOB_WRITE: {
            const uint8_t* d = nullptr;
            size_t len = 0;
            uint8_t flag = 0;
            rc = gobWriteParse(g, a, &h, &d, &len, &flag);
            addr();
            t.push_back(std::to_string(h));
            t.push_back(std::to_string(flag));
            // The data is turned into hex only after a successful decode, since the pointer and
            // length may not be set otherwise.
            t.push_back(rc == 0 ? hex(d, len) : "");
            break;
        }
        case GOB_VERSION: {
            uint8_t kind = 0, status = 0;
            rc = gobVersion(g, &kind, &status);
            // The decoder hands back no protocol version, so the token is a fixed "1"; a gob with
            // another version has already failed in gobVersion.
            t.insert(t.end(), {"1", std::to_string(kind), std::to_string(status)});
            break;
        }
        case GOB_ADVERTISEMENT:
            rc = gobAdvertisement(g, a, &n, data, &rssi);
            addr();
            t.push_back(hex(data, n));
            t.push_back(std::to_string(rssi));
            break;
        case GOB_FOUND_SERVICE:
        case GOB_FOUND_ATTRIBUTE:
            // Both types carry an address, a handle and a UUID, so one branch serves them.
            rc = type == GOB_FOUND_SERVICE ? gobFoundService(g, a, &h, &u) : gobFoundAttribute(g, a, &h, &u);
            addr();
            t.push_back(std::to_string(h));
            t.push_back(hex(u.bytes, u.length));
            break;
        case GOB_VALUE:
            rc = gobValue(g, a, &h, &n, data);
            addr();
            t.push_back(std::to_string(h));
            t.push_back(hex(data, n));
            break;
        case GOB_RSSI_VALUE:
            rc = gobRssi(g, a, &rssi);
            addr();
            t.push_back(std::to_string(rssi));
            break;
        default: break;
    }
    // Bytes left over count as a failure too. The empty list can't equal a fixture entry, which
    // starts with a type, so the comparison reports the gob by its index.
    if (rc != 0 || gobRemaining(g) != 0) return {};
    return t;
}

// Our encoders: a gob from the peer's tokens.
Gob build(const Tokens& t) {
    // The returned gob belongs to the caller, who must release it.
    Gob g;
    gobInit(&g);
    const int type = std::stoi(t[0]);
    size_t i = 1;
    // Each call uses up one token, so the calls must come in field order. A missing token makes
    // at() throw instead of reading past the list.
    auto next = [&] { return t.at(i++); };
    auto u8 = [&] { return static_cast<uint8_t>(std::stoi(next())); };
    uint8_t a[6] = {};
    auto addr = [&] {
        const auto b = unhex(next());
        std::copy(b.begin(), b.end(), a);
    };
    int rc = -1;
    // The address is the second token in all but these three types, so it is taken once here
    // before the cases read the rest.
    if (type != GOB_START_SCAN && type != GOB_STOP_SCAN && type != GOB_VERSION) addr();
    switch (type) {
        case GOB_START_SCAN: rc = gobStartScan(&g); break;
        case GOB_STOP_SCAN: rc = gobStopScan(&g); break;
        case GOB_CONNECT: {
            uint32_t p[4];
            for (auto& v : p) v = static_cast<uint32_t>(std::stoul(next()));
            rc = gobConnect(&g, a, &p[0], &p[1], &p[2], &p[3]);
            break;
        }
        case GOB_FIND_ATTRIBUTES: {
            std::vector<GobUuid> list;
            const int n = std::stoi(next());
            for (int k = 0; k < n; ++k) list.push_back(toUuid(next()));
            // The writer for a plain list; the count passed is the same one that told how many
            // tokens to read.
            rc = gobFindAttributesWrite(&g, a, list.data(), static_cast<uint8_t>(n));
            break;
        }
        case GOB_FIND_SERVICES: rc = gobFindServices(&g, a); break;
        case GOB_DISCONNECT: rc = gobDisconnect(&g, a); break;
        case GOB_RSSI: rc = gobRssiRequest(&g, a); break;
        case GOB_CONNECTED: rc = gobConnected(&g, a); break;
        case GOB_NEXT: rc = gobNext(&g, a); break;
        case GOB_READ: case GOB_NOTIFY: case GOB_INDICATE: case GOB_UNSUBSCRIBE: case GOB_DISCONNECTED: {
            uint8_t h = u8();
            // The five functions share one signature, so the type just selects which to call.
            auto fn = type == GOB_READ ? gobRead : type == GOB_NOTIFY ? gobNotify : type == GOB_INDICATE ? gobIndicate
                    : type == GOB_UNSUBSCRIBE ? gobUnsubscribe : gobDisconnected;
            rc = fn(&g, a, &h);
            break;
        }
        case GOB_WRITE: {
            // The declarators are evaluated from left to right, so the handle token is taken
            // before the flag. As arguments of a single call, the two could be taken in either
            // order.
            const uint8_t h = u8(), flag = u8();
            const auto d = unhex(next());
            rc = gobWrite(&g, a, h, d.data(), d.size(), flag);
            break;
        }
        case GOB_VERSION: {
            next();  // the protocol version, always written as 1
            uint8_t kind = u8(), status = u8();
            rc = gobVersion(&g, &kind, &status);
            break;
        }
        case GOB_ADVERTISEMENT: {
            auto d = unhex(next());
            // The length field is one byte, so the peer's data must stay within 255 bytes.
            uint8_t n = static_cast<uint8_t>(d.size());
            int8_t rssi = static_cast<int8_t>(std::stoi(next()));
            rc = gobAdvertisement(&g, a, &n, d.data(), &rssi);
            break;
        }
        case GOB_FOUND_SERVICE: case GOB_FOUND_ATTRIBUTE: {
            uint8_t h = u8();
            GobUuid u = toUuid(next());
            rc = type == GOB_FOUND_SERVICE ? gobFoundService(&g, a, &h, &u) : gobFoundAttribute(&g, a, &h, &u);
            break;
        }
        case GOB_VALUE: {
            uint8_t h = u8();
            auto d = unhex(next());
            uint8_t n = static_cast<uint8_t>(d.size());
            rc = gobValue(&g, a, &h, &n, d.data());
            break;
        }
        case GOB_RSSI_VALUE: {
            int8_t rssi = static_cast<int8_t>(std::stoi(next()));
            rc = gobRssi(&g, a, &rssi);
            break;
        }
        default: break;
    }
    EXPECT_EQ(rc, 0) << "type " << type;
    // All tokens must have been used; one left over means the two sides disagree about the fields
    // of this type.
    EXPECT_EQ(i, t.size()) << "type " << type;
    return g;
}

Tokens split(const std::string& line) {
    std::istringstream in(line);
    Tokens t;
    for (std::string w; in >> w;) t.push_back(w);
    return t;
}

// Our end of the connection. The callbacks run from gs.update and collect what happened here,
// where the exchange loop looks for it.
struct Peer {
    kcl::GobStreams gs;
    std::vector<Tokens> received;
    std::vector<GobStream*> connected;
    Peer() {
        // An expectation rather than an assertion, because the fatal ASSERT macros return from the
        // function and can't be used in a constructor.
        EXPECT_EQ(gs.init(nullptr, 0), 0);
        // The callbacks get this address back as their user data, so the object must stay in place
        // while the streams are in use.
        gs.setUserData(this);
        gs.setUpdateTimeout(0.005);
        gs.setConnectCallback([](GobStream* s, void* u) { static_cast<Peer*>(u)->connected.push_back(s); });
        // The gob is turned into tokens within the callback, so nothing here depends on it
        // afterwards. The order of arrival is kept for the comparison by index.
        gs.setDataCallback([](GobStream*, Gob* g, void* u) { static_cast<Peer*>(u)->received.push_back(describe(g)); });
    }
    ~Peer() { gs.destroy(); }
};

// The peer process first prints the gobs both sides will send, ending with END. Each side then
// sends that whole list and checks what it receives; the peer finally prints its verdict and
// exits.
void exchangeWithPeer(bool weConnect) {
    if (std::string(KELO_GOB_PYTHON).empty()) GTEST_SKIP() << "python3 not found";
    Peer us;
    GobStream* listener = nullptr;
    std::string cmd = std::string(KELO_GOB_PYTHON) + " " + KELO_GOB_PEER;
    if (weConnect) {
        cmd += " serve";
    } else {
        // Port 0 lets the system pick a free port. We must listen before starting the peer, since
        // the chosen port goes onto its command line.
        listener = us.gs.listen("127.0.0.1", 0);
        ASSERT_NE(listener, nullptr);
        cmd += " connect " + std::to_string(us.gs.localPort(listener));
    }
    FILE* out = popen(cmd.c_str(), "r");
    ASSERT_NE(out, nullptr);
    // getline allocates and enlarges this buffer, and each call reuses it until it is freed after
    // the last read.
    char* raw = nullptr;
    size_t cap = 0;
    auto readLine = [&]() -> std::string {
        ssize_t n = getline(&raw, &cap, out);
        // The end of output gives an empty string, as does a blank line; the reading loops stop on
        // either.
        if (n <= 0) return "";
        std::string s(raw, static_cast<size_t>(n));
        while (!s.empty() && s.back() == '\n') s.pop_back();
        return s;
    };

    int port = 0;
    std::vector<Tokens> fixture;
    for (std::string line = readLine(); line != "END" && !line.empty(); line = readLine()) {
        // Printed by the peer when it serves; the port has to be known before we connect below.
        if (line.rfind("PORT ", 0) == 0) port = std::stoi(line.substr(5));
        if (line.rfind("GOB ", 0) == 0) fixture.push_back(split(line.substr(4)));
    }
    // Guards against a peer that failed early, since an empty list would let the comparisons pass
    // without checking a gob. The codec has 21 types, 0 to 11 and 128 to 136.
    ASSERT_GT(fixture.size(), 20u);

    GobStream* stream = weConnect ? us.gs.connect("127.0.0.1", port) : nullptr;
    bool sent = false;
    char err[256];
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Both halves must be done: all gobs received and our own sent. The deadline keeps a silent
    // peer from holding the test forever.
    while ((us.received.size() < fixture.size() || !sent) && std::chrono::steady_clock::now() < deadline) {
        ASSERT_EQ(us.gs.update(err, sizeof err), 0) << err;
        // When we listen, our stream comes from the connect callback instead of from connect().
        if (stream == nullptr && !us.connected.empty()) stream = us.connected[0];
        // Sends once, and not before the stream is ready, which may take several updates.
        if (!sent && stream != nullptr && us.gs.isReady(stream)) {
            for (const Tokens& t : fixture) {
                Gob g = build(t);
                EXPECT_EQ(us.gs.put(&g, stream), 0);
                // Our reference is given up right after queuing, so the stream has to hold its own
                // until the bytes are out.
                gobRelease(&g);
            }
            sent = true;
        }
    }
    // Must stop here on a mismatch, since the loop below indexes both lists by the same number.
    ASSERT_EQ(us.received.size(), fixture.size());
    for (size_t i = 0; i < fixture.size(); ++i) EXPECT_EQ(us.received[i], fixture[i]) << "gob " << i;

    // Keep the stream served (its output may still be queued) until the peer has judged everything.
    std::string verdict;
    // Atomic because the reader thread sets it while this thread polls it. The verdict itself is a
    // plain string, which is read after the join.
    std::atomic<bool> judged{false};
    // readLine blocks until the peer prints something, so it needs its own thread while this one
    // keeps calling update.
    std::thread reader([&] {
        // Keeps the last line before the output ends, which is the verdict.
        for (std::string line = readLine(); !line.empty(); line = readLine()) verdict = line;
        judged = true;
    });
    while (!judged) us.gs.update(nullptr, 0);
    // The thread uses raw and out through readLine, so it must have finished before they are freed
    // and closed.
    reader.join();
    free(raw);
    // Waits for the peer to exit and returns its status. A peer killed by a signal fails the check
    // below even if it had printed its verdict.
    const int status = pclose(out);
    EXPECT_EQ(verdict, "RESULT OK");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// The peer listens and we connect to the port it prints.
TEST(GobPeer, WeConnectToAnIndependentPeer) { exchangeWithPeer(true); }

TEST(GobPeer, AnIndependentPeerConnectsToUs) { exchangeWithPeer(false); }

}  // namespace
