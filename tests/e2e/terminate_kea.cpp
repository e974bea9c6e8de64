// A KEA process for the terminate test (kapi_terminate_test.cpp): loads a kapi build with dlopen (no
// RTLD_NODELETE: dlclose really unmaps it) and, against a Bandforge whose band it knows from the
// stored document, has eight threads put "random/run" for that band as fast as they can while it
// terminates. Then it checks what a KEA relies on: every request kapiPut took is answered exactly
// once before the end of the stream, none of the library's threads is left, and the library
// configures again and unloads cleanly.
//
//   kapi_terminate_kea <library> <log directory> <port> <provisions file> <pid>
//
// Prints its figures on standard output ("terminate: <ms> ms", ...). Exit status 0 when everything
// went as expected; another number names the step that failed (reasons on standard error).
#include <dlfcn.h>
#include <json/reader.h>
#include <json/writer.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../api/support/files.h"
#include "../support/threads.h"
#include "support/kea_program.h"

namespace {

using e2e::Clock;
using e2e::fail;
using e2e::msSince;
using kelo_test::settledThreadCount;
using kelo_test::threadCount;
using Get = e2e::Kapi::Get;

constexpr int kPutters = 8;
// Terminate starts once this many requests were taken: far more than fifteen dispatchers can run.
constexpr int kBacklog = 4000;
// Each putter stops by itself after this many, should terminate never close the door.
constexpr int kPutCap = 50000;

// Every text kapiGet hands out until the terminated outcome; `ended` tells whether it came.
struct Reader {
  explicit Reader(Get get) : get_(get), thread_([this] { run(); }) {}
  ~Reader() {
    if (thread_.joinable()) thread_.join();
  }
  void join() { thread_.join(); }

  std::vector<Json::Value> messages;
  std::atomic<bool> ended{false};
  std::string error;

  // The reply on `exchange` (the message carrying "successful"), waiting for it.
  bool waitForReply(const std::string& exchange, Json::Value& reply, std::chrono::seconds timeout) {
    const auto until = Clock::now() + timeout;
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& m : messages)
          if (m["exchange"] == exchange && m.isMember("successful")) {
            reply = m;
            return true;
          }
      }
      if (Clock::now() > until || ended.load()) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

 private:
  void run() {
    std::string buffer(4096, '\0');
    for (;;) {
      size_t required = 0;
      const int outcome = get_(buffer.data(), buffer.size(), &required);
      if (outcome == 0) {
        Json::Value message;
        if (!Json::Reader().parse(std::string(buffer.data(), required), message, false)) {
          error = "not JSON: " + std::string(buffer.data(), required);
          return;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        messages.push_back(std::move(message));
      } else if (outcome == 2 && required > buffer.size()) {
        buffer.resize(required);
      } else if (outcome == 3) {
        ended.store(true);
        return;
      } else {
        error = "kapiGet: outcome " + std::to_string(outcome);
        return;
      }
    }
  }

  Get get_;
  std::mutex mutex_;
  std::thread thread_;
};

std::string requestText(const std::string& exchange, const std::string& path, const Json::Value& request) {
  Json::Value message;
  message["path"] = path;
  message["exchange"] = exchange;
  if (!request.isNull()) message["request"] = request;
  return Json::FastWriter().write(message);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s <library> <log directory> <port> <provisions file> <pid>\n", argv[0]);
    return 64;
  }
  const std::string logDirectory = argv[2];
  const int port = std::atoi(argv[3]);
  const std::string provisions = kapi_test::readFile(argv[4]);
  const std::string pid = argv[5];

  const int threads = threadCount();
  e2e::Kapi kapi;
  if (const int failed = kapi.load(argv[1])) return failed;

  if (kapi.configure("terminate-kea", logDirectory.c_str(), provisions.c_str(), 3, port, "127.0.0.1") != 0)
    return fail(4, "configure");
  {
    Reader reader(kapi.get);
    // The band present and authenticated, so that every "random/run" waits for it.
    Json::Value info;
    for (int i = 0;; ++i) {
      const std::string exchange = "info-" + std::to_string(i);
      if (kapi.put(requestText(exchange, "info/get", Json::Value()).c_str()) != 0)
        return fail(5, "put info/get");
      if (!reader.waitForReply(exchange, info, std::chrono::seconds(20)))
        return fail(5, "no reply to info/get");
      bool present = false;
      for (const auto& p : info["response"]["provisionsPresent"]) present = present || p == pid;
      if (present) break;
      if (i > 2000) return fail(5, "the band never became present");
    }

    Json::Value request;
    request["pid"] = pid;
    std::atomic<int> taken{0};
    std::atomic<bool> refused{false};
    std::vector<std::vector<std::string>> okay(kPutters);
    std::vector<std::thread> putters;
    for (int t = 0; t < kPutters; ++t) {
      putters.emplace_back([&, t] {
        for (int i = 0; i < kPutCap; ++i) {
          const std::string exchange = "p" + std::to_string(t) + "-" + std::to_string(i);
          const int outcome = kapi.put(requestText(exchange, "random/run", request).c_str());
          if (outcome == 1) {
            refused.store(true);
            return;
          }
          if (outcome == 0) {
            okay[static_cast<size_t>(t)].push_back(exchange);
            taken.fetch_add(1);
          }
        }
      });
    }
    while (taken.load() < kBacklog) std::this_thread::sleep_for(std::chrono::microseconds(100));
    const auto start = Clock::now();
    kapi.terminate();
    const long long terminateMs = msSince(start);
    for (auto& putter : putters) putter.join();
    reader.join();
    std::printf("terminate: %lld ms\n", terminateMs);
    std::printf("requests taken: %d\n", taken.load());
    std::fflush(stdout);
    if (!reader.error.empty()) return fail(6, reader.error);
    if (!reader.ended.load()) return fail(6, "no end of stream");
    if (!refused.load()) return fail(7, "put kept taking requests through terminate");

    // Every request put took: exactly one reply, before the end of the stream.
    std::map<std::string, int> replies;
    std::map<std::string, int> outcomes;
    for (const auto& m : reader.messages) {
      if (!m.isMember("successful") || m["path"] != "random/run") continue;
      ++replies[m["exchange"].asString()];
      std::string what = m["successful"].asBool() ? "succeeded" : "";
      if (what.empty()) {
        const Json::Value& errors = m["errors"];
        what = errors.size() > 0 ? errors[0][0].asString() : "no error text";
      }
      ++outcomes[what];
    }
    int expected = 0;
    for (const auto& exchanges : okay) {
      for (const auto& exchange : exchanges) {
        ++expected;
        const auto found = replies.find(exchange);
        if (found == replies.end()) return fail(8, "no reply on " + exchange);
        if (found->second != 1) return fail(8, std::to_string(found->second) + " replies on " + exchange);
      }
    }
    if (static_cast<int>(replies.size()) != expected)
      return fail(
          8, std::to_string(replies.size()) + " exchanges answered, " + std::to_string(expected) + " put");
    for (const auto& [what, count] : outcomes) std::printf("answered: %d x %s\n", count, what.c_str());
    std::fflush(stdout);
  }
  if (settledThreadCount(threads) != threads)
    return fail(9, "threads before configure: " + std::to_string(threads) +
                       ", after terminate: " + std::to_string(threadCount()));

  // A fresh session on the same document, then the library unloaded while it runs.
  if (kapi.configure("terminate-kea", logDirectory.c_str(), provisions.c_str(), 3, port, "127.0.0.1") != 0)
    return fail(10, "configure after terminate");
  {
    // Read on this thread: no thread of the KEA may be inside the library while it is unloaded.
    if (kapi.put(requestText("again", "init/get", Json::Value()).c_str()) != 0)
      return fail(11, "put init/get");
    std::string buffer(4096, '\0');
    Json::Value reply;
    while (!reply.isMember("successful")) {
      size_t required = 0;
      const int outcome = kapi.get(buffer.data(), buffer.size(), &required);
      if (outcome == 2 && required > buffer.size()) {
        buffer.resize(required);
        continue;
      }
      if (outcome != 0) return fail(11, "kapiGet: outcome " + std::to_string(outcome));
      Json::Value message;
      Json::Reader().parse(std::string(buffer.data(), required), message, false);
      if (message["exchange"] == "again" && message.isMember("successful")) reply = message;
    }
    if (reply["successful"] != true)
      return fail(11, "init/get after configuring again: " + Json::FastWriter().write(reply));
    const auto start = Clock::now();
    if (dlclose(kapi.handle) != 0) return fail(12, std::string("dlclose: ") + dlerror());
    std::printf("dlclose: %lld ms\n", msSince(start));
    std::fflush(stdout);
  }
  if (settledThreadCount(threads) != threads)
    return fail(13, "threads before configure: " + std::to_string(threads) +
                        ", after dlclose: " + std::to_string(threadCount()));
  return 0;
}
