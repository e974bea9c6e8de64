// A test KEA: loads a kapi build with dlopen and talks to it only through its five exported C
// functions. A reader thread takes every reply and report with kapiGet and files it; tests wait
// for a reply by its exchange or for a report by its path.
//
// Threads: send, ask, reply, report, next and the inspectors may be called from several threads at
// once (each request on its own exchange), also while configure runs; configure, terminate and unload
// from one thread at a time, and terminate and unload with no request in flight.
#pragma once

#include <json/value.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../../api/support/files.h"

namespace e2e {

// What configure hands the library.
struct KeaSettings {
  std::string keaName = "e2e-kea";  // 6 to 18 characters
  std::string logDirectory;         // empty: a directory of the client's own, removed with it
  std::string provisions = "{}";
  int logLevel = 3;  // 2 info, 3 debug, 4 verbose, other normal
  int port = 0;      // 0 and an empty host: the library's defaults
  std::string host;
};

class KeaClient {
 public:
  using Duration = std::chrono::milliseconds;
  // How long a report or other message is waited for.
  static constexpr Duration kWait{20000};
  // How long a KEA waits for the reply to a request with the default time-out (30 s): the library
  // answers by then and the 5 s it allows beyond, however slow the band or the machine, and the
  // reply still has to come through the library's queues (10 s of room for that).
  static constexpr Duration kReplyWait{30000 + 5000 + 10000};

  // Outcome numbers of the C functions.
  enum ConfigureOutcome {
    configureOkay = 0,
    invalidProvisions = 1,
    missingKeaName = 2,
    failedToInit = 3,
    configureError = 4
  };
  enum PutOutcome { putOkay = 0, putNotRunning = 1, unparseable = 2, putError = 3 };

  using Settings = KeaSettings;

  // Loads the library at `library` (RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE); see loaded() and error().
  explicit KeaClient(std::string library);
  // Terminates the library if configured, then unloads it.
  ~KeaClient();
  KeaClient(const KeaClient&) = delete;
  KeaClient& operator=(const KeaClient&) = delete;

  bool loaded() const { return configure_ != nullptr; }
  // Why loading or reading failed ("" when nothing did).
  std::string error() const;

  // kapiConfigure's outcome. The reader runs from just before kapiConfigure until terminate, whatever
  // the outcome (a second configure while the library runs keeps the first one's reader).
  int configure(const Settings& settings = Settings());
  // The log directory of the last configure.
  const std::string& logDirectory() const { return logDirectory_; }

  // kapiPut of a text as it stands.
  int putText(const std::string& json);
  // Puts `message` (an object) with an "exchange" of its own when it has none: that exchange, or
  // nothing when kapiPut refused the request.
  std::optional<std::string> sendMessage(Json::Value message);
  // Puts {"path": path, "exchange": <new>, "request": request} (no "request" when it is null).
  std::optional<std::string> send(const std::string& path, const Json::Value& request = Json::Value());
  // Sends and waits for the reply.
  std::optional<Json::Value> ask(const std::string& path, const Json::Value& request = Json::Value(),
                                 Duration timeout = kReplyWait);

  // Each wait takes the first message not taken before that fits, waiting up to `timeout` for it.
  // The reply (not a report, not a tracking event) on `exchange`.
  std::optional<Json::Value> reply(const std::string& exchange, Duration timeout = kReplyWait);
  // A report whose "path" is `path` ("provision/report/patterns", "provisions/changed", ...).
  std::optional<Json::Value> report(const std::string& path, Duration timeout = kWait);
  // The first that `fits` accepts (called under the client's lock: it must not call the client),
  // looking only at the messages received from the `from`-th on (a size of received() read before
  // marks where). A wait offers `fits` each message once, in order of arrival, so it may count.
  std::optional<Json::Value> next(const std::function<bool(const Json::Value&)>& fits,
                                  Duration timeout = kWait, std::size_t from = 0);

  // Every message received so far, taken or not, in order of arrival.
  std::vector<Json::Value> received() const;
  // The document of the last "provisions/changed" report: what a KEA stores for its next configure.
  std::optional<Json::Value> latestProvisions() const;
  // Every text received so far, one a line, for failure messages.
  std::string transcript() const;

  // kapiTerminate, then waits for the reader to end (it ends at the library's terminated value).
  void terminate();
  // True once the reader has seen the library's terminated value since the last configure.
  bool terminated() const { return terminated_.load(); }

  // dlclose. The library is loaded with RTLD_NODELETE: the objects it keeps for the whole process
  // stay reachable (no leak reports at exit) and a client loading it again in this process finds it.
  void unload();

  // Messages that `drop` accepts are not kept (nor in received() or the transcript), so that a long run
  // under a flood of reports keeps the client's memory flat. It is called on the reader thread under the
  // client's lock (it must not call the client), once for every message, before filing. Null keeps
  // everything.
  void dropWhen(std::function<bool(const Json::Value&)> drop);

  // A symbol the library exports beside the five (a test build's seams), or null.
  void* symbol(const char* name) const;
  // Such a symbol as the function it is, e.g. seam<void (*)(int)>("kapiTest..."), or null.
  template <typename Function>
  Function seam(const char* name) const {
    return reinterpret_cast<Function>(symbol(name));
  }

  // Reports carry "/report/" in their path, or are "provisions/changed".
  static bool isReport(const Json::Value& message);
  // A request's answer carries "successful"; its tracking events, on the same exchange, do not.
  static bool isReply(const Json::Value& message);
  static bool isTracking(const Json::Value& message);

 private:
  using Configure = int (*)(const char*, const char*, const char*, int, int, const char*);
  using Put = int (*)(const char*);
  using Get = int (*)(char*, size_t, size_t*);
  using Terminate = void (*)();

  struct Entry {
    Json::Value message;
    std::string text;
    bool taken = false;
  };

  void startReading();
  void read();
  void file(const std::string& text);
  std::optional<Json::Value> take(const std::function<bool(const Json::Value&)>& fits, size_t& looked);
  void setError(const std::string& what);
  std::string newExchange();

  void* library_ = nullptr;
  Configure configure_ = nullptr;
  Put put_ = nullptr;
  Get get_ = nullptr;
  Terminate terminate_ = nullptr;

  std::unique_ptr<kapi_test::TempDir> ownDirectory_;  // made for a configure without a log directory
  std::string logDirectory_;
  bool configured_ = false;
  std::thread reader_;
  std::atomic<bool> stopReading_{false};
  std::atomic<bool> terminated_{false};
  std::atomic<unsigned> exchanges_{0};

  mutable std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<Entry> entries_;
  std::function<bool(const Json::Value&)> drop_;
  bool reading_ = false;
  std::string error_;
};

}  // namespace e2e
