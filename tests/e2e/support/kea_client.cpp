/*
 * Loads a shared library at run time, drives it through the C functions found in it, and turns
 * what it sends into JSON messages a test can wait for. Requests go out on the caller's thread
 * through put, while a reader thread of its own calls get in a loop and appends each message to a
 * shared list. Waiting calls search that list and mark what they return as taken, so that no later
 * wait returns it again. One mutex guards the list, the reader's running state and the first
 * error, and a condition variable wakes waiters. The reader has to be joined before the library's
 * functions are let go.
 */
#include "kea_client.h"

#include <dlfcn.h>
#include <json/reader.h>
#include <json/writer.h>

#include <utility>

namespace e2e {
namespace {

constexpr size_t kFirstBufferSize = 64;  // small, so that the first longer text takes the too-small road
constexpr auto kNotRunningPoll = std::chrono::milliseconds(5);

// The C functions' get outcomes.
enum GetOutcome { getOkay = 0, getNotRunning = 1, bufferTooSmall = 2, getTerminated = 3 };

}  // namespace

KeaClient::KeaClient(std::string library) {
  // RTLD_NOW makes an unresolved symbol fail here rather than at a later call, RTLD_LOCAL keeps
  // the library's symbols from resolving those of others, and RTLD_NODELETE leaves its code mapped
  // after dlclose.
  library_ = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (!library_) {
    const char* why = dlerror();
    // Written without the lock, as no other thread can know the object yet.
    error_ = "dlopen " + library + ": " + (why ? why : "failed");
    return;
  }
  auto configure = reinterpret_cast<Configure>(dlsym(library_, "kapiConfigure"));
  put_ = reinterpret_cast<Put>(dlsym(library_, "kapiPut"));
  get_ = reinterpret_cast<Get>(dlsym(library_, "kapiGet"));
  terminate_ = reinterpret_cast<Terminate>(dlsym(library_, "kapiTerminate"));
  // A KEA may use either read; this one reads with kapiGet on its own thread.
  const bool tryGet = dlsym(library_, "kapiTryGet") != nullptr;
  if (!configure || !put_ || !get_ || !terminate_ || !tryGet) {
    error_ = library + " lacks one of the five functions";
    return;
  }
  configure_ = configure;
}

KeaClient::~KeaClient() {
  if (configured_) terminate();
  unload();
}

std::string KeaClient::error() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return error_;
}

void KeaClient::setError(const std::string& what) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The first error is kept, since later ones are often only its consequences.
  if (error_.empty()) error_ = what;
}

int KeaClient::configure(const Settings& settings) {
  if (!loaded()) return configureError;
  logDirectory_ = settings.logDirectory;
  if (logDirectory_.empty()) {
    // Made once and used again by later calls that name no directory.
    if (!ownDirectory_) ownDirectory_ = std::make_unique<kapi_test::TempDir>();
    logDirectory_ = ownDirectory_->path();
  }
  // Reading from before configure, as a KEA may, so that what is put while configure runs is
  // answered meanwhile (get answers "not running" until configure has started the library's queue
  // handler).
  startReading();
  const int outcome =
      configure_(settings.keaName.c_str(), logDirectory_.c_str(), settings.provisions.c_str(),
                 settings.logLevel, settings.port, settings.host.empty() ? nullptr : settings.host.c_str());
  // Set whatever the outcome, because the reader runs by now even if configure failed, and
  // terminate has to stop and join it.
  configured_ = true;
  return outcome;
}

void KeaClient::startReading() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (reading_) return;  // a configure refused while the library runs: get stays with the one reader
    reading_ = true;
  }
  // The old thread has left its loop but is still joinable, and assigning to a joinable
  // std::thread would end the program.
  if (reader_.joinable()) reader_.join();  // one that stopped on an error
  // A terminate before this left the flag true, which would make the new reader quit at its first
  // "not running".
  stopReading_.store(false);
  terminated_.store(false);
  reader_ = std::thread([this] { read(); });
}

void KeaClient::terminate() {
  if (!loaded()) return;
  // Called while the reader still runs, so that it can read what is left up to "terminated". The
  // flag set next ends a reader that only ever gets "not running", without which the join would
  // wait forever.
  terminate_();
  stopReading_.store(true);
  if (reader_.joinable()) reader_.join();
  configured_ = false;
}

void KeaClient::unload() {
  if (configured_) terminate();
  if (library_) dlclose(library_);
  library_ = nullptr;
  configure_ = nullptr;
  put_ = nullptr;
  get_ = nullptr;
  terminate_ = nullptr;
}

void KeaClient::dropWhen(std::function<bool(const Json::Value&)> drop) {
  std::lock_guard<std::mutex> lock(mutex_);
  drop_ = std::move(drop);
}

void* KeaClient::symbol(const char* name) const {
  return library_ ? dlsym(library_, name) : nullptr;
}

void KeaClient::read() {
  std::string buffer(kFirstBufferSize, '\0');
  for (;;) {
    size_t required = 0;
    const int outcome = get_(buffer.data(), buffer.size(), &required);
    if (outcome == getOkay) {
      file(std::string(buffer.data(), required));
    } else if (outcome == bufferTooSmall && required > buffer.size()) {
      // With 64 bytes and a text of 200, get reports 200, the buffer grows to 200 and the next get
      // fills it. The buffer never shrinks. A required size no larger than the buffer counts as an
      // error, as trying again would loop without end.
      buffer.resize(required);  // the same text is offered again
    } else if (outcome == getTerminated) {
      terminated_.store(true);
      break;
    } else if (outcome == getNotRunning && !stopReading_.load()) {
      // A configure that did not parse its document starts nothing; terminate ends the wait.
      std::this_thread::sleep_for(kNotRunningPoll);
    } else if (outcome == getNotRunning) {
      break;
    } else {
      setError("kapiGet: outcome " + std::to_string(outcome) + ", required " + std::to_string(required) +
               " for a buffer of " + std::to_string(buffer.size()));
      break;
    }
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // Changed under the lock and announced, so that a wait in progress returns at once rather than
  // at its timeout.
  reading_ = false;
  arrived_.notify_all();
}

void KeaClient::file(const std::string& text) {
  Entry entry;
  entry.text = text;
  Json::Reader reader;
  if (!reader.parse(text, entry.message, false) || !entry.message.isObject() || text.empty() ||
      text.back() != '\n')
    setError("not a JSON object and a line feed: " + text);
  std::lock_guard<std::mutex> lock(mutex_);
  // The predicate runs with the mutex held, so it must not call back into a method that locks it.
  // A dropped message appears neither in waits nor in the transcript.
  if (drop_ && entry.message.isObject() && drop_(entry.message)) return;
  entries_.push_back(std::move(entry));
  arrived_.notify_all();
}

int KeaClient::putText(const std::string& json) {
  return loaded() ? put_(json.c_str()) : putError;
}

std::string KeaClient::newExchange() {
  // fetch_add returns the value before the addition: a counter at 4 gives "kea-5". Being atomic,
  // it gives threads sending at once different names.
  return "kea-" + std::to_string(exchanges_.fetch_add(1) + 1);
}

std::optional<std::string> KeaClient::sendMessage(Json::Value message) {
  if (!message.isObject()) return std::nullopt;
  // An exchange the caller chose is kept, which lets a test repeat one on purpose.
  if (!message.isMember("exchange")) message["exchange"] = newExchange();
  const std::string exchange = message["exchange"].asString();
  if (putText(Json::FastWriter().write(message)) != putOkay) return std::nullopt;
  return exchange;
}

std::optional<std::string> KeaClient::send(const std::string& path, const Json::Value& request) {
  Json::Value message(Json::objectValue);
  message["path"] = path;
  message["exchange"] = newExchange();
  if (!request.isNull()) message["request"] = request;
  return sendMessage(std::move(message));
}

std::optional<Json::Value> KeaClient::ask(const std::string& path, const Json::Value& request,
                                          Duration timeout) {
  const auto exchange = send(path, request);
  if (!exchange) return std::nullopt;
  return reply(*exchange, timeout);
}

bool KeaClient::isReport(const Json::Value& message) {
  const std::string path = message.isObject() && message["path"].isString() ? message["path"].asString() : "";
  return path.find("/report/") != std::string::npos || path == "provisions/changed";
}

bool KeaClient::isReply(const Json::Value& message) {
  // A report may carry "successful" too, so it is ruled out by its path.
  return message.isObject() && message.isMember("successful") && !isReport(message);
}

bool KeaClient::isTracking(const Json::Value& message) {
  return message.isObject() && message["tracking"].isArray() && !message.isMember("successful");
}

std::optional<Json::Value> KeaClient::reply(const std::string& exchange, Duration timeout) {
  return next(
      [&exchange](const Json::Value& m) {
        return m["exchange"].isString() && m["exchange"].asString() == exchange && isReply(m);
      },
      timeout);
}

std::optional<Json::Value> KeaClient::report(const std::string& path, Duration timeout) {
  return next([&path](const Json::Value& m) { return isReport(m) && m["path"].asString() == path; }, timeout);
}

// Under the lock. Entries are only ever appended: each is looked at once per wait.
std::optional<Json::Value> KeaClient::take(const std::function<bool(const Json::Value&)>& fits,
                                           size_t& looked) {
  // `looked` stays with the caller, so a wait woken by new entries goes on where it stopped.
  for (; looked < entries_.size(); ++looked) {
    Entry& entry = entries_[looked];
    if (!entry.taken && entry.message.isObject() && fits(entry.message)) {
      entry.taken = true;
      return entry.message;
    }
  }
  return std::nullopt;
}

std::optional<Json::Value> KeaClient::next(const std::function<bool(const Json::Value&)>& fits,
                                           Duration timeout, std::size_t from) {
  // A fixed deadline: messages that don't fit wake the wait but don't prolong it.
  const auto until = std::chrono::steady_clock::now() + timeout;
  std::unique_lock<std::mutex> lock(mutex_);
  size_t looked = from;
  for (;;) {
    if (auto message = take(fits, looked)) return message;
    // Nothing more comes once the reader has stopped.
    if (!reading_ || arrived_.wait_until(lock, until) == std::cv_status::timeout) return take(fits, looked);
  }
}

std::vector<Json::Value> KeaClient::received() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<Json::Value> out;
  for (const auto& entry : entries_) out.push_back(entry.message);
  return out;
}

std::optional<Json::Value> KeaClient::latestProvisions() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // From the newest back, taken or not, so it doesn't matter whether a wait has already returned
  // the message.
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
    const Json::Value& m = it->message;
    if (m.isObject() && m["path"] == "provisions/changed") return m["response"]["provisions"];
  }
  return std::nullopt;
}

std::string KeaClient::transcript() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::string all;
  for (const auto& entry : entries_) all += entry.text;
  return all;
}

}  // namespace e2e
