// Running the library against a fake bridge: an event recorder, a library log in a temporary file,
// a test advertisement parser that makes every non-empty advertisement a discovery, and shortened
// timers.
#pragma once

#include <stdio.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../../kcl/kcl_internal.h"
#include "../api/support/files.h"
#include "fake_bridge.h"
#include "kcl.h"

namespace kcltest {

// Waits until `condition` holds; the time is a guard against a hang only.
template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

class Events {
public:
    static void callback(KclEvent *event, void *user) { static_cast<Events *>(user)->push(*event); }

    void push(const KclEvent &e) {
        std::lock_guard<std::mutex> lock(mu_);
        events_.push_back(e);
        cv_.notify_all();
    }

    std::vector<KclEvent> all() const {
        std::lock_guard<std::mutex> lock(mu_);
        return events_;
    }

    std::vector<KclEvent> ofType(int type) const {
        std::vector<KclEvent> out;
        for (const KclEvent &e : all())
            if (e.type == type) out.push_back(e);
        return out;
    }

    // Waits for the count-th event of the type; returns it (type 0 when none came).
    KclEvent waitFor(int type, size_t count = 1, int timeoutMs = 5000) const {
        std::unique_lock<std::mutex> lock(mu_);
        KclEvent found{};
        cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
            size_t n = 0;
            for (const KclEvent &e : events_)
                if (e.type == type && ++n == count) {
                    found = e;
                    return true;
                }
            return false;
        });
        return found;
    }

    void clear() {
        std::lock_guard<std::mutex> lock(mu_);
        events_.clear();
    }

private:
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::vector<KclEvent> events_;
};

// Every non-empty advertisement is a recent discovery and find of its band.
inline int discoverEverything(int handle, KclHandleRecord *record, int rssi, const uint8_t *, size_t length) {
    if (length == 0) return 0;
    record->discoveredAt = record->foundAt = static_cast<int64_t>(time(nullptr));
    KclEvent event{};
    event.type = KCL_EVENT_DISCOVERY;
    event.discovery.handle = handle;
    event.discovery.rssi = rssi;
    queueEvent(&event);
    return 1;
}

class LibraryLog {
public:
    LibraryLog() : path_(dir_.path() + "/kcl.log") {
        EXPECT_FALSE(dir_.path().empty());
        file_ = fopen(path_.c_str(), "w+");
        EXPECT_NE(file_, nullptr);
        if (file_) setvbuf(file_, nullptr, _IOLBF, 0);
    }
    ~LibraryLog() {
        if (file_) fclose(file_);
        if (getenv("KCL_TEST_KEEP_LOG")) {
            fprintf(stderr, "library log: %s\n", path_.c_str());
            dir_.keep();
        }
    }
    FILE *file() const { return file_; }
    std::vector<std::string> matching(const std::string &needle) const {
        fflush(file_);
        std::vector<std::string> out;
        std::ifstream in(path_);
        for (std::string line; std::getline(in, line);)
            if (line.find(needle) != std::string::npos) out.push_back(line);
        return out;
    }
    bool contains(const std::string &needle) const { return !matching(needle).empty(); }

private:
    kapi_test::TempDir dir_;
    std::string path_;
    FILE *file_ = nullptr;
};

// Library run against one fake bridge; finishes the library at the end of the test.
class LibraryFixture : public ::testing::Test {
protected:
    void SetUp() override {
        kclTestSetTimeouts(1000, 1000);
        kclSSetAdvertisementParser(discoverEverything);
    }
    void TearDown() override {
        kclFinish();
        kclTestSetTimeouts(0, 0);
    }

    bool startOn(FakeBridge &bridge, int modeFlags = 0) {
        if (!kclSetIpAndPort("127.0.0.1", bridge.port())) return false;
        return kclInit(Events::callback, &events, "tester", modeFlags, log.file()) == KCL_TRUE;
    }

    bool startRunning(FakeBridge &bridge) {
        return startOn(bridge) && events.waitFor(KCL_EVENT_INIT).type == KCL_EVENT_INIT &&
               kclState() == KCL_STATE_RUNNING;
    }

    // Advertises the band and returns its handle (-1 when no discovery came).
    int discover(FakeBridge &bridge, const ScriptedBand &band) {
        const size_t before = events.ofType(KCL_EVENT_DISCOVERY).size();
        bridge.send(advertisementGob(band.address, Bytes{0x01}, -40));
        const KclEvent e = events.waitFor(KCL_EVENT_DISCOVERY, before + 1);
        return e.type == KCL_EVENT_DISCOVERY ? e.discovery.handle : -1;
    }

    Events events;
    LibraryLog log;
};

}  // namespace kcltest
