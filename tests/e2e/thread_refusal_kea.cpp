// A KEA process for the thread refusal test (kapi_thread_refusal_test.cpp) whose system refuses
// threads on demand (tests/support/thread_refusal.h): from the n-th thread asked for on, every one
// fails with EAGAIN until it is told to stop. It loads a kapi build with dlopen and checks what a
// KEA relies on when a thread is refused:
//
//   configure <n>  the n-th thread started from the beginning of configure on is refused (and all
//                  after it): configure answers 4, none of the library's threads is left, put
//                  answers 1.
//                  A put made inside the window of the first refusal (on the thread that asked,
//                  before configure learns of it) is refused, or answered before the end of the stream.
//   band <n>       configure with no provision, then the band's provision restored: the n-th thread
//                  started from then on is refused (and all after it); the library logs it, goes on
//                  serving, and once threads can be started again the band works.
//   forget <n>     configure with the stored document, then the band's provision forgotten
//                  ({pid: false}) while the n-th thread on is refused: the forget succeeds and the
//                  next document the library hands over no longer holds the pid.
//   restart <n>    configure against a Bandforge of its own, which then goes away while the n-th
//                  thread on is refused: the KEA is told that the library is unable to restart.
//   revoke <n>     configure with the stored document, which also holds a second band, and revoke
//                  that band ("revoke/run") while the n-th thread the library asks for to forget
//                  the revoked pid is refused (and all after it): the request fails with an error
//                  that says to forget the pid, and once the KEA forgets it the next document the
//                  library hands over no longer holds the pid.
//
// Each way the library then terminates with no thread left, configures again with the stored
// document and serves a "random/run" on the band, terminates and is unloaded.
//
//   thread_refusal_kea <library> <log directory> <port> <provisions file> <pid>
//                      configure|band|forget|restart|revoke <n>
//
// Prints its figures on standard output. Exit status 0 when everything went as expected; another
// number names the step that failed (reasons on standard error).
#include <dlfcn.h>
#include <json/reader.h>
#include <json/writer.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../api/support/files.h"
#include "../support/thread_refusal.h"
#include "../support/threads.h"
#include "support/emulator_process.h"
#include "support/kea_program.h"

namespace {

using e2e::Clock;
using e2e::fail;
using e2e::msSince;
using kapi_test::readFile;
using kapi_test::waitForText;
using kelo_test::settledThreadCount;
using kelo_test::threadCount;

const char* const kKeaName = "e2e-kea";  // the name the band was provisioned for

using thread_refusal::refuseFrom;
using thread_refusal::stopRefusing;

// Where the library forgets the pid a band revoked (its mangled name, without the parameters).
const char* const kForgetRevoked = "_ZN4kelo13DeviceManager18provisionIsRevokedE";

// What the library told the KEA when a restart failed for good.
const char* const kUnableToRestart = "KAPI is unable to restart, KEA must exit";

using Match = std::function<bool(const Json::Value&)>;

struct Library : e2e::Kapi {
  int exchanges = 0;

  int configureWith(const std::string& directory, const std::string& provisions, int port) const {
    return configure(kKeaName, directory.c_str(), provisions.c_str(), 3, port, "127.0.0.1");
  }

  // Reads (on this thread) until a message that `match` accepts, first among those kept in `read`;
  // everything else read meanwhile is kept there when `read` is given, and dropped otherwise.
  std::optional<Json::Value> await(const Match& match, std::chrono::seconds timeout,
                                   std::vector<Json::Value>* read = nullptr) const {
    if (read) {
      for (auto it = read->begin(); it != read->end(); ++it) {
        if (!match(*it)) continue;
        Json::Value found = *it;
        read->erase(it);
        return found;
      }
    }
    const auto until = Clock::now() + timeout;
    std::vector<char> buffer(4096);
    while (Clock::now() < until) {
      size_t required = 0;
      const int outcome = tryGet(buffer.data(), buffer.size(), &required);
      if (outcome == 3) {
        buffer.resize(required);
      } else if (outcome == 1) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));  // nothing waiting yet
      } else if (outcome != 0) {
        return std::nullopt;
      } else {
        Json::Value message;
        if (!Json::Reader().parse(std::string(buffer.data(), required), message, false)) continue;
        if (match(message)) return message;
        if (read) read->push_back(std::move(message));
      }
    }
    return std::nullopt;
  }

  // Puts the request and reads until its reply, the message on its exchange that carries
  // "successful"; what else is read meanwhile goes to `read` (or is dropped), as in await.
  std::optional<Json::Value> ask(const std::string& path, const Json::Value& request,
                                 std::chrono::seconds timeout, std::vector<Json::Value>* read = nullptr) {
    Json::Value message;
    message["path"] = path;
    message["exchange"] = "x" + std::to_string(++exchanges);
    if (!request.isNull()) message["request"] = request;
    if (put(Json::FastWriter().write(message).c_str()) != 0) return std::nullopt;
    const Json::Value exchange = message["exchange"];
    return await([&](const Json::Value& m) { return m["exchange"] == exchange && m.isMember("successful"); },
                 timeout, read);
  }

  // Forgets the pid ("provision-management/run" {pid: false}): its reply, and whether a document
  // without the pid was handed over afterwards.
  struct Forgotten {
    std::optional<Json::Value> reply;
    bool dropped = false;
  };
  Forgotten forget(const std::string& pid, std::vector<Json::Value>& read) {
    Json::Value request;
    request["provisions"][pid] = false;
    Forgotten forgotten;
    forgotten.reply = ask("provision-management/run", request, std::chrono::seconds(30), &read);
    forgotten.dropped = await(
                            [&](const Json::Value& m) {
                              const Json::Value& document = m["response"]["provisions"];
                              return m["path"] == "provisions/changed" && document.isObject() &&
                                     !document["provisions"].isMember(pid);
                            },
                            std::chrono::seconds(30), &read)
                            .has_value();
    return forgotten;
  }

  // "random/run" on the band until one succeeds: the band may not be present yet.
  bool bandServes(const std::string& pid) {
    Json::Value request;
    request["pid"] = pid;
    const auto until = Clock::now() + std::chrono::seconds(60);
    while (Clock::now() < until) {
      const auto reply = ask("random/run", request, std::chrono::seconds(40));
      if (reply && (*reply)["successful"] == true) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));  // not present yet: asked again
    }
    return false;
  }

  // What try-get hands out after terminate, up to "not running"; the exchanges of what it handed
  // out go to `handedOut` when given.
  bool drained(std::vector<std::string>* handedOut = nullptr) const {
    std::vector<char> buffer(1 << 16);
    for (int i = 0; i < 100000; ++i) {
      size_t required = 0;
      const int outcome = tryGet(buffer.data(), buffer.size(), &required);
      if (outcome == 2) return true;
      if (outcome == 3) buffer.resize(required);
      Json::Value message;
      if (outcome == 0 && handedOut &&
          Json::Reader().parse(std::string(buffer.data(), required), message, false))
        handedOut->push_back(message["exchange"].asString());
    }
    return false;
  }
};

// The put made inside the window of the first refusal during configure, and its outcome (-1: none).
const Library* g_library = nullptr;
std::atomic<bool> g_windowTaken{false};
std::atomic<int> g_windowPut{-1};
const char* const kWindowExchange = "in-the-window";

void putInTheWindow() {
  if (g_windowTaken.exchange(true)) return;
  g_windowPut.store(g_library->put(
      (std::string(R"({"path":"info/get","exchange":")") + kWindowExchange + R"("})").c_str()));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 8) {
    std::fprintf(stderr,
                 "usage: %s <library> <log directory> <port> <provisions file> <pid> "
                 "configure|band|forget|restart|revoke <n>\n",
                 argv[0]);
    return 64;
  }
  const std::string logDirectory = argv[2];
  const int port = std::atoi(argv[3]);
  const std::string provisions = readFile(argv[4]);
  const std::string pid = argv[5];
  const std::string where = argv[6];
  const long n = std::atol(argv[7]);
  const std::string kapiLog = logDirectory + "/kapi.log";
  if ((where != "configure" && where != "band" && where != "forget" && where != "restart" &&
       where != "revoke") ||
      n < 1)
    return fail(64, "bad arguments");

  const int threads = threadCount();
  Library kapi;
  if (const int failed = kapi.load(argv[1])) return failed;
  if (threadCount() != threads) return fail(3, "loading the library started a thread");
  // Terminate: try-get hands out the rest up to "not running", and no thread of the library is left.
  const auto terminatesClean = [&](int code) {
    kapi.terminate();
    if (!kapi.drained()) return fail(code, "try-get never answered not running");
    if (settledThreadCount(threads) != threads)
      return fail(code, "threads before configure: " + std::to_string(threads) +
                            ", after terminate: " + std::to_string(threadCount()));
    return 0;
  };

  if (where == "configure") {
    g_library = &kapi;
    thread_refusal::whenRefused.store(putInTheWindow);
    refuseFrom(n);
    const auto start = Clock::now();
    const int outcome = kapi.configureWith(logDirectory, provisions, port);
    stopRefusing();
    thread_refusal::whenRefused.store(nullptr);
    std::printf(
        "configure: outcome %d after %lld ms, threads asked for: %ld, refused: %ld; "
        "put in the window: outcome %d\n",
        outcome, msSince(start), thread_refusal::asked.load(), thread_refusal::refused.load(),
        g_windowPut.load());
    std::fflush(stdout);
    if (thread_refusal::refused.load() == 0)
      return fail(4, "no thread was refused: configure asks for fewer");
    if (outcome != 4) return fail(4, "configure answered " + std::to_string(outcome) + ", not 4");
    if (settledThreadCount(threads) != threads)
      return fail(5, "threads before configure: " + std::to_string(threads) +
                         ", after: " + std::to_string(threadCount()));
    if (kapi.put(R"({"path":"info/get","exchange":"late"})") != 1) return fail(6, "put did not answer 1");
    std::vector<std::string> exchanges;
    if (!kapi.drained(&exchanges)) return fail(6, "try-get never answered not running");
    // A request taken is answered: none is lost with the configure that failed.
    bool answered = false;
    for (const auto& exchange : exchanges) answered = answered || exchange == kWindowExchange;
    if (g_windowPut.load() == 0 && !answered)
      return fail(6, "a put taken inside the refusal's window was never answered");
  } else if (where == "forget") {
    if (kapi.configureWith(logDirectory, provisions, port) != 0) return fail(4, "configure");
    std::vector<Json::Value> read;
    refuseFrom(n);
    const auto start = Clock::now();
    // The forget is done: the next document handed over no longer holds the pid.
    const auto forgotten = kapi.forget(pid, read);
    const long long ms = msSince(start);
    stopRefusing();
    std::printf("forget: threads asked for: %ld, refused: %ld; %lld ms to the document without the pid\n",
                thread_refusal::asked.load(), thread_refusal::refused.load(), ms);
    std::fflush(stdout);
    if (!forgotten.reply || (*forgotten.reply)["successful"] != true) return fail(5, "the forget failed");
    if (!forgotten.dropped) return fail(6, "the forget succeeded but the pid stayed in the library's document");
    if (const int failed = terminatesClean(8)) return failed;
  } else if (where == "revoke") {
    Json::Value stored;
    std::string revoked;  // the document's other band
    if (Json::Reader().parse(provisions, stored, false))
      for (const auto& other : stored["provisions"].getMemberNames())
        if (other != pid) revoked = other;
    if (revoked.empty()) return fail(4, "the stored document holds no second band");
    if (kapi.configureWith(logDirectory, provisions, port) != 0) return fail(4, "configure");
    if (!kapi.bandServes(revoked)) return fail(4, "the band to revoke never served");
    Json::Value request;
    request["pid"] = revoked;
    std::vector<Json::Value> read;
    // Only the threads asked for where the library forgets what a band revoked count, whichever
    // thread learns it and whatever threads the band's reconnection took before.
    if (!thread_refusal::refuseFromWithin(n, kapi.handle, kForgetRevoked))
      return fail(4, "the library's symbol table does not name where it forgets a revoked pid");
    const auto start = Clock::now();
    const auto reply = kapi.ask("revoke/run", request, std::chrono::seconds(60), &read);
    // What the error tells the KEA to do.
    const auto forgotten = kapi.forget(revoked, read);
    const long long ms = msSince(start);
    stopRefusing();
    std::printf(
        "revoke: threads asked for to forget the revoked pid: %ld, refused: %ld; reply %s; %lld ms to "
        "the document without the pid\n",
        thread_refusal::asked.load(), thread_refusal::refused.load(),
        reply ? Json::FastWriter().write(*reply).c_str() : "none\n", ms);
    std::fflush(stdout);
    if (!reply) return fail(5, "revoke/run was not answered");
    if ((*reply)["successful"] == true)
      return fail(5, "the revocation answered success though the library could not forget the pid");
    if ((*reply)["outcome"] != "failed") return fail(5, "the revocation's outcome is not \"failed\"");
    bool named = false;
    for (const auto& error : (*reply)["errors"])
      named = named ||
              error[0].asString().find("forget the pid with provision-management/run") != std::string::npos;
    if (!named) return fail(5, "the revocation's errors do not say to forget the pid");
    if (!forgotten.reply || (*forgotten.reply)["successful"] != true) return fail(6, "the forget failed");
    if (!forgotten.dropped) return fail(6, "the forget succeeded but the pid stayed in the library's document");
    if (const int failed = terminatesClean(8)) return failed;
  } else if (where == "restart") {
    auto bridge = std::make_unique<e2e::Emulator>(BANDFORGE_E2E_HOST);
    const int bridgePort = bridge->launch();
    if (bridgePort <= 0) return fail(4, "a Bandforge of its own did not start");
    if (kapi.configureWith(logDirectory, "{}", bridgePort) != 0) return fail(4, "configure");
    const auto info = kapi.ask("info/get", Json::Value(), std::chrono::seconds(30));
    if (!info || (*info)["successful"] != true) return fail(4, "info/get was not served");
    refuseFrom(n);
    const auto start = Clock::now();
    bridge.reset();  // the bridge goes away: the library reports it and would restart
    const auto unable = kapi.await(
        [](const Json::Value& m) {
          return m["path"] == "notifications/report/general-error" && m["event"]["err"] == kUnableToRestart;
        },
        std::chrono::seconds(60));
    const long long ms = msSince(start);
    stopRefusing();
    std::printf("restart: threads asked for: %ld, refused: %ld; %lld ms to the report\n",
                thread_refusal::asked.load(), thread_refusal::refused.load(), ms);
    std::fflush(stdout);
    if (!unable) return fail(6, "the library stayed down and never told the KEA it could not restart");
    if (const int failed = terminatesClean(8)) return failed;
  } else {
    if (kapi.configureWith(logDirectory, "{}", port) != 0) return fail(4, "configure");
    Json::Value stored;
    if (!Json::Reader().parse(provisions, stored, false) || !stored["provisions"].isMember(pid))
      return fail(4, "the stored document does not hold the band");
    Json::Value restore;
    restore["provisions"][pid] = stored["provisions"][pid];
    refuseFrom(n);
    const auto restored = kapi.ask("provision-management/run", restore, std::chrono::seconds(30));
    if (!restored || (*restored)["successful"] != true) return fail(5, "the restore failed");
    // The band's threads start when it is first seen.
    const bool logged = waitForText(kapiLog, "cannot start the thread '", std::chrono::seconds(30));
    // Still refusing: requests that need no new thread are served.
    const auto info = kapi.ask("info/get", Json::Value(), std::chrono::seconds(30));
    stopRefusing();
    std::printf("band: threads asked for: %ld, refused: %ld\n", thread_refusal::asked.load(),
                thread_refusal::refused.load());
    std::fflush(stdout);
    if (!logged) return fail(6, "no refused band thread in the log");
    if (!info || (*info)["successful"] != true) return fail(6, "info/get was not served");
    if (!kapi.bandServes(pid)) return fail(7, "the band never served once threads could start again");
    if (const int failed = terminatesClean(8)) return failed;
    if (kapi.put(R"({"path":"info/get","exchange":"late"})") != 1) return fail(8, "put did not answer 1");
  }

  // A later configure, with threads to be had, starts afresh and serves the band.
  const auto again = Clock::now();
  const int outcome = kapi.configureWith(logDirectory, provisions, port);
  if (outcome != 0) return fail(10, "configure again answered " + std::to_string(outcome));
  if (!kapi.bandServes(pid)) return fail(11, "the band does not serve after configuring again");
  std::printf("configured again and served the band in %lld ms\n", msSince(again));
  std::fflush(stdout);
  if (const int failed = terminatesClean(12)) return failed;
  if (dlclose(kapi.handle) != 0) return fail(13, std::string("dlclose: ") + dlerror());
  return 0;
}
