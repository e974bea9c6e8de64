#include "kapi-service/dispatcher/dispatcher.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "api/command/command.h"
#include "api/common/clock.h"
#include "api/common/error_texts.h"
#include "api/common/lock.h"
#include "api/common/log.h"
#include "api/common/seam_hook.h"
#include "api/common/unload.h"
#include "api/device-manager/device_manager.h"
#include "api/device-manager/notification_handler.h"
#include "api/kelo.h"
#include "kapi-service/dispatcher/band_operation_requests.h"
#include "kapi-service/dispatcher/notification_events.h"
#include "kapi-service/dispatcher/notification_settings.h"
#include "kapi-service/dispatcher/provisioning_requests.h"
#include "kapi-service/dispatcher/revocation_requests.h"
#include "kapi-service/dispatcher/roaming_authentication_requests.h"
#include "kapi-service/dispatcher/status_requests.h"
#include "kapi-service/enum_text.h"
#include "kapi-service/json/log_text.h"
#include "kapi-service/paths.h"

namespace kelo {

const std::array<const char*, kapi::notificationCount> notificationKeys = {
    "onFound",          "onDetected",  "onFirmwareVersion", "onFoundChange",  "onProximityEstimateChange",
    "onPresenceChange", "onProvision", "onApproached",      "onGeneralError", "onTrackingEvent"};

namespace {

constexpr auto kIdlePoll = std::chrono::milliseconds(50);
constexpr std::int64_t kDefaultTimeoutMs = 30000;
constexpr double kMaxTimeoutSeconds = 86400.0;

constexpr std::array<const char*, 18> kErrorNames = {
    "kcl-null",          "kcl-not-inited",          "kcl-internal-failure",
    "kcl-recoverable-environment-problem", "kcl-recoverable-environment-problem", "kcl-invalid-tid",
    "kcl-missmatch",     "kcl-wrong-state",         "kcl-busy",
    "kcl-bad-value",     "kcl-bad-partner-key",     "kcl-keloband-out-of-memory",
    "kcl-low-battery",   "kcl-unrecoverable-failure", "kcl-android-ble-connection",
    "kcl-timeout",       "kcl-ble-connection-failed", "kcl-wrong-platform"};

constexpr std::array<const char*, 5> kOutcomeTexts = {"inProgress", "succeeded", "failed", "timedOut", "refused"};

constexpr std::size_t kOnFoundChange = 3;
constexpr std::size_t kOnProximityEstimateChange = 4;
constexpr std::size_t kOnPresenceChange = 5;
constexpr std::size_t kOnGeneralError = 8;
constexpr std::size_t kOnTrackingEvent = 9;

std::atomic<bool> g_stop{false};

// Requests that need configure's document, taken up before it was there: set aside here rather than
// holding a dispatcher each, so that the other requests (status requests among them) go on being
// answered while they wait. Each is driven afresh once the document is there (or will not come) or
// its time is spent; terminate answers those left.
struct Parked {
  Message* message = nullptr;
  std::int64_t takenAtMs = 0;
  std::int64_t deadlineMs = 0;
};

struct ParkedRequests {
  std::mutex mutex;
  std::deque<Parked> list;
};

SeamHook& takeUpHook() {
  static SeamHook* const hook = unload::keep(new SeamHook);
  return *hook;
}

ParkedRequests& parked() {
  static ParkedRequests* const requests = unload::keep(new ParkedRequests);
  return *requests;
}

SeamHook& parkedHook() {
  static auto* const hook = unload::keep(new SeamHook);
  return *hook;
}

bool documentAwaited() {
  const auto database = DeviceManager::instance();
  return database && database->documentAwaited();
}

// The first request set aside that can go on: all once the document's wait is settled, else those
// whose time is spent.
bool takeParked(Parked& out) {
  ParkedRequests& requests = parked();
  {
    std::lock_guard<std::mutex> lock(requests.mutex);
    if (requests.list.empty()) return false;
  }
  const bool settled = !documentAwaited();
  const std::int64_t now = clock::steadyMs();
  const auto ready = [&](const Parked& request) { return settled || now >= request.deadlineMs; };
  {
    std::lock_guard<std::mutex> lock(requests.mutex);
    if (std::none_of(requests.list.begin(), requests.list.end(), ready)) return false;
  }
  parkedHook().run();
  // From terminate on none starts again here: terminate answers those left.
  if (g_stop.load()) return false;
  std::lock_guard<std::mutex> lock(requests.mutex);
  const auto it = std::find_if(requests.list.begin(), requests.list.end(), ready);
  if (it == requests.list.end()) return false;
  out = *it;
  requests.list.erase(it);
  return true;
}

// What the KEA holds of a tid: the words it was last told there (the first words, "undetected", "no"
// and "notReady", where it was told none) and the pid its found word named ("" for none).
struct Held {
  BandWords words;
  std::string pid;
};

// The KEA's switches, what it holds of each tid, their lock, and the news of dispatcher 0's handler
// set-up. The switches are kept once: a set changes them in the order of the notifications (the
// database's notifier runs the handlers and the set's change in that order), and replies once they
// changed.
struct Switches {
  std::recursive_mutex mutex;
  kapi::NotificationFlags flags{};  // all off until the first reset
  // By tid, how the KEA knows a band, whichever record of the database holds it now: a band's change
  // reports there start from what the KEA holds. Kept from configure to the next.
  std::unordered_map<int, Held> told;

  std::mutex installMutex;
  std::condition_variable installCv;
  std::uint64_t resets = 0;     // resetNotifications calls
  std::uint64_t installed = 0;  // `resets` when dispatcher 0 last installed the handlers
};

Switches& switches() {
  // Freed only at unload: handlers may run while the process exits.
  static Switches* const instance = unload::keep(new Switches);
  return *instance;
}

template <typename T>
Response* make() {
  return new T;
}

struct Route {
  const char* path;
  Response* (*factory)();
};

// The request paths, in the order the table is filled.
std::vector<Route> routes() {
  using kapi::Path;
  return {
      {literal(Path::NotificationGet), make<NotificationGetResponse>},
      {literal(Path::NotificationSet), make<NotificationSetResponse>},
      {literal(Path::InfoGet), make<InfoGetResponse>},
      {literal(Path::InitGet), make<InitGetResponse>},
      {literal(Path::RevokeRun), make<RevokeRunResponse>},
      {literal(Path::RandomRun), make<RandomRunResponse>},
      {literal(Path::Buzz), make<BuzzResponse>},
      {literal(Path::SignSetup), make<SignSetupResponse>},
      {literal(Path::SignRun), make<SignRunResponse>},
      {literal(Path::SymmetricKeyRun), make<SymmetricKeyRunResponse>},
      {literal(Path::SymmetricKeyGet), make<SymmetricKeyGetResponse>},
      {literal(Path::TOTPRun), make<TOTPRunResponse>},
      {literal(Path::TOTPGet), make<TOTPGetResponse>},
      {literal(Path::CDFRun), make<CDFRunResponse>},
      {literal(Path::CDFGet), make<CDFGetResponse>},
      {literal(Path::ProvisionRunStart), make<ProvisionRunStartResponse>},
      {literal(Path::ProvisionRunStop), make<ProvisionRunStopResponse>},
      {"*provision*/allow", make<ProvisionAllowResponse>},
      {literal(Path::ProvisionPattern), make<ProvisionPatternResponse>},
      {literal(Path::RoamingAuthSetup), make<RoamingAuthSetupResponse>},
      {literal(Path::RoamingAuthRun), make<RoamingAuthRunResponse>},
      {literal(Path::RoamingAuthSig), make<RoamingAuthSigResponse>},
      {literal(Path::KeyDelete), make<KeyDeleteResponse>},
      {literal(Path::ProvisionManagement), make<ProvisionManagementResponse>},
  };
}

// "%FT%T" of the calendar clock in UTC, then ".0Z": the clock is read in whole seconds.
std::string trackingTime() {
  const auto now = static_cast<std::time_t>(clock::wallMs() / 1000);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char text[64];
  const std::size_t n = std::strftime(text, sizeof text, "%FT%T", &utc);
  return std::string(text, n) + "." + std::to_string(0) + "Z";
}

// Posts the event's report; a value outside its table is logged and not reported (the notifier goes
// on with its next job). Whether it was posted.
template <typename Build>
bool report(const std::shared_ptr<Address>& address, Build build) {
  try {
    Json::Value report;
    auto event = build();
    event.report(report);
    Dispatcher::post(address, report);
    return true;
  } catch (const std::exception& e) {
    KELO_LOG(error) << "notification not reported: " << e.what();
  } catch (...) {
    KELO_LOG(error) << "notification not reported: unknown exception";
  }
  return false;
}

// A notification handler's report: nothing when the KEA switched the kind off.
template <typename Build>
bool reportIfOn(std::size_t index, const std::shared_ptr<Address>& address, Build build) {
  return Dispatcher::notificationEnabled(index) && report(address, build);
}

EventOnPresenceChange presenceEvent(int tid, std::string pid, Present before, Present after,
                                    bool authenticated, long long remaining) {
  // w is made a real before the product; 60000 - w is taken in 64-bit integers.
  const double remainingSeconds = static_cast<double>(remaining) * 0.001;
  const double ageSeconds = static_cast<double>(static_cast<long long>(60000) - remaining) * 0.001;
  return EventOnPresenceChange(tid, std::move(pid), static_cast<int>(before), static_cast<int>(after),
                               authenticated, remainingSeconds, ageSeconds);
}

// One kind of change report at `tid`, whose word is now `now` and whose band's pid is `pid`: switched
// on, the KEA is told the change from what it holds there when the word differs, or, for the found
// word, the pid it named (a pid swap at an unchanged word is told as "authenticated" to
// "authenticated" under the new pid); what it holds moves once the report is posted (one the event
// cannot be built for leaves it). Run in the order of the notifications.
template <typename Word, typename Build>
void tell(std::size_t flag, Word BandWords::*kind, const std::shared_ptr<Address>& address, int tid,
          const std::string& pid, Word now, Build build) {
  // The found word names the band's pid; presence and proximity only carry it.
  constexpr bool namesPid = std::is_same_v<Word, Found>;
  Switches& s = switches();
  KELO_LOCK(s.mutex, "notificationsMutex_");
  if (!s.flags[flag]) return;
  Held& held = s.told[tid];
  Word& told = held.words.*kind;
  if (told == now && (!namesPid || held.pid == pid)) return;
  if (!report(address, [&] { return build(told); })) return;
  told = now;
  if constexpr (namesPid) held.pid = pid;
}

void tellProximity(const std::shared_ptr<Address>& address, int tid, const std::string& pid,
                   ProximityEstimate now) {
  tell(kOnProximityEstimateChange, &BandWords::proximity, address, tid, pid, now,
       [&](ProximityEstimate before) { return EventOnProximityEstimateChange(tid, pid, before, now); });
}

void tellFound(const std::shared_ptr<Address>& address, int tid, const std::string& pid, Found now) {
  tell(kOnFoundChange, &BandWords::found, address, tid, pid, now, [&](Found before) {
    return EventOnFoundChange(tid, pid, static_cast<int>(before), static_cast<int>(now));
  });
}

void tellPresence(const std::shared_ptr<Address>& address, int tid, const std::string& pid, Present now,
                  bool authenticated, long long remaining) {
  tell(kOnPresenceChange, &BandWords::present, address, tid, pid, now,
       [&](Present before) { return presenceEvent(tid, pid, before, now, authenticated, remaining); });
}

// A forget of `pid`, or its revocation, ends what the KEA holds under it, as the KEA does itself on the
// reply: each tid whose found word named it keeps its words and names no pid, so a band heard there
// later is told from those words, and the pid, restored there, is told usable again.
void endHeldPid(const std::string& pid) {
  Switches& s = switches();
  KELO_LOCK(s.mutex, "notificationsMutex_");
  for (auto& [tid, held] : s.told)
    if (held.pid == pid) held.pid.clear();
}

// The set, if any, takes effect (only the switches its request named change); then the kinds it
// switched on (every kind on, for dispatcher 0's set-up: what was posted before it reached no
// handler) catch up: each tid the KEA holds words for, and each tid a band is at, is told what the
// KEA was not told there, by the rule of the live reports, in tid order and in the order the database
// reports a band's changes. A tid with no band now is told its first words, with no pid; one whose
// band has not said its words there yet is left to them. Kinds on all along are left as they are. Run
// in the order of the notifications, `bands` the bands at tids at that point; with none (no notifier
// runs: no band is heard, and nothing is reported), the set is only stored. Returns the switches as
// it left them, so a set's reply shows its own store, not a later one's.
kapi::NotificationFlags applySetting(const kapi::NotificationSet::Req* set,
                                     const std::vector<BandWordsAt>* bands) {
  Switches& s = switches();
  KELO_LOCK(s.mutex, "notificationsMutex_");
  kapi::NotificationFlags catchUp = s.flags;
  if (set) {
    for (std::size_t i = 0; i < kapi::settableNotificationCount; ++i)
      if (set->present[i]) s.flags[i] = set->flags[i];
    for (std::size_t i = 0; i < catchUp.size(); ++i) catchUp[i] = s.flags[i] && !catchUp[i];
  }
  if (!bands ||
      (!catchUp[kOnFoundChange] && !catchUp[kOnPresenceChange] && !catchUp[kOnProximityEstimateChange]))
    return s.flags;
  std::map<int, const BandWordsAt*> tids;
  for (const auto& [tid, held] : s.told) tids.emplace(tid, nullptr);
  for (const BandWordsAt& band : *bands) tids[band.tid] = &band;
  const BandWordsAt empty;
  const auto address = std::make_shared<Address>(Address{0, notificationsExchange});
  for (const auto& [tid, at] : tids) {
    if (at && !at->said) continue;
    const BandWordsAt& band = at ? *at : empty;
    if (catchUp[kOnProximityEstimateChange]) tellProximity(address, tid, band.pid, band.words.proximity);
    if (catchUp[kOnFoundChange]) tellFound(address, tid, band.pid, band.words.found);
    if (catchUp[kOnPresenceChange])
      tellPresence(address, tid, band.pid, band.words.present, band.words.found == Found::authenticated,
                   band.authenticationWindowRemaining);
  }
  return s.flags;
}

// applySetting in the order of the notifications, through the database's notifier; at once, only
// storing the set, when there is no notifier to run it (before configure's database runs, or once
// it shuts down).
kapi::NotificationFlags applyInOrder(const kapi::NotificationSet::Req* set) {
  kapi::NotificationFlags left{};
  // `left` is written by a job that ran, and runInNotificationOrder returns once it has.
  const auto job = [set, &left](const std::vector<BandWordsAt>& bands) { left = applySetting(set, &bands); };
  const auto database = DeviceManager::instance();
  if (!database || !database->runInNotificationOrder(job)) left = applySetting(set, nullptr);
  return left;
}

}  // namespace

Message* Address::makeMessage(Json::Value& json) const {
  if (!json.isMember("exchange")) json["exchange"] = exchange;
  auto* message = new Message;
  message->request = true;
  message->json = json;
  message->tag = tag;
  return message;
}

Dispatcher::Dispatcher(int index) : index_(index) {
  KELO_LOG(info) << "make Dispatcher(" << index_ << ")";
  for (const Route& route : routes()) factories_.emplace(route.path, route.factory);
}

Dispatcher::~Dispatcher() {
  KELO_LOG(info) << "destroy Dispatcher(" << index_ << ")";
  if (index_ == 0) KELO_LOG(info) << "destroy Dispatcher(ZERO)";
}

void Dispatcher::setTakeUpHook(std::function<void()> hook) {
  takeUpHook().set(std::move(hook));
}

void Dispatcher::terminate(bool stop) { g_stop.store(stop); }

bool Dispatcher::stopping() { return g_stop.load(); }

void Dispatcher::run() {
  KELO_LOG(info) << "started dispatcher: " << index_;
  bool first = true;
  while (!stopping()) {
    try {
      if (first) {
        first = false;
        if (index_ == 0) setupNotificationHandlers();
      }
      // Those set aside first, once they can go on: they were taken up before the rest.
      Parked ready;
      if (takeParked(ready)) {
        handle(ready.message, ready.takenAtMs);
        continue;
      }
      Message* message = nullptr;
      if (!requestQueue().try_dequeue(message)) {
        std::this_thread::sleep_for(kIdlePoll);
        continue;
      }
      takeUpHook().run();
      // Taken as terminate began: it does not start.
      if (stopping()) {
        replyNotStarted(message);
        break;
      }
      handle(message);
    } catch (const std::exception& e) {
      KELO_LOG(error) << "dispatcher: " << index_ << " " << e.what();
    } catch (...) {
      KELO_LOG(error) << "dispatcher: " << index_ << " unknown exception";
    }
  }
  KELO_LOG(info) << "dispatcher: " << index_ << " terminating";
}

namespace {

struct Envelope {
  std::string path;
  std::int64_t limit = kDefaultTimeoutMs;
};

// Reads "path" (or "op" and "subop") and "timeout"; false when one of them has the wrong type. A
// root that is not an object becomes a fresh object for the error reply.
bool readEnvelope(Json::Value& json, Envelope& envelope) {
  if (!json.isObject()) {
    json = Json::Value(Json::objectValue);
    return false;
  }
  const Json::Value& in = json;
  if (in.isMember("path")) {
    if (!in["path"].isString()) return false;
    envelope.path = in["path"].asString();
  }
  if (envelope.path.empty()) {
    std::string op;
    std::string subop;
    if (!in.isMember("path")) {
      const Json::Value& opValue = in["op"];
      const Json::Value& subopValue = in["subop"];
      if ((!opValue.isNull() && !opValue.isString()) || (!subopValue.isNull() && !subopValue.isString()))
        return false;
      op = opValue.asString();
      subop = subopValue.asString();
    }
    envelope.path = op + "/" + subop;
    json["path"] = envelope.path;
  }
  KELO_LOG(debug) << "path: " << envelope.path;
  if (in.isMember("timeout")) {
    const Json::Value& timeout = in["timeout"];
    if (!timeout.isNumeric()) return false;
    double seconds = timeout.asDouble();
    if (!(seconds > 0.0)) seconds = 0.0;  // negative, zero and not-a-number: no limit given
    if (seconds > kMaxTimeoutSeconds) seconds = kMaxTimeoutSeconds;
    envelope.limit = static_cast<std::int64_t>(seconds * 1000.0);
  }
  return true;
}

}  // namespace

void Dispatcher::handle(Message* message) {
  handle(message, clock::steadyMs());
}

void Dispatcher::answerParked() {
  std::deque<Parked> left;
  {
    std::lock_guard<std::mutex> lock(parked().mutex);
    left.swap(parked().list);
  }
  if (left.empty()) return;
  // The database shuts down: each is answered so, as a request waiting on a dispatcher would be. A
  // dispatcher of index -1 sets nothing aside.
  Dispatcher closing(-1);
  for (const Parked& request : left) closing.handle(request.message, request.takenAtMs);
  KELO_LOG(info) << "requests set aside for the document answered at terminate: " << left.size();
}

void Dispatcher::setParkedHook(std::function<void()> hook) {
  parkedHook().set(std::move(hook));
}

void Dispatcher::handle(Message* message, std::int64_t takenAtMs) {
  if (!message) return;
  if (!message->request) {
    KELO_LOG(warning) << "dispatcher: " << index_ << " dropped a message that is not a request";
    delete message;
    return;
  }
  Json::Value json;
  ErrorMessage error;
  bool complete = true;
  bool setAside = false;
  std::int64_t left = 0;
  std::int64_t deadline = 0;
  try {
    KELO_LOG(info) << "dispatcher: " << index_ << " handling: " << logText(message->json);
    json = message->json;
    Envelope envelope;
    bool understood = false;
    try {
      understood = readEnvelope(json, envelope);
    } catch (...) {
      understood = false;
    }
    if (!understood) {
      error = errorText(ErrorText::notUnderstood);
    } else {
      const Json::Value& exchange = std::as_const(json)["exchange"];
      const bool onFinishExchange = exchange.isString() && exchange.asString() == finishExchange;
      // The finish path and exchange are the library's own: a KEA's request on them is unknown.
      const bool reserved = envelope.path == finishPath || onFinishExchange;
      json.removeMember("errors");
      json.removeMember("event");
      json.removeMember("response");
      json["response"] = Json::Value(Json::objectValue);
      const auto found = reserved ? factories_.end() : factories_.find(envelope.path);
      if (found == factories_.end()) {
        KELO_LOG(info) << "dispatcher: " << index_ << " unknown path: '" << envelope.path << "'";
        error = errorText(ErrorText::unknownPath, {envelope.path});
      } else {
        try {
          std::unique_ptr<Response> response(found->second());
          if (envelope.limit > 0) response->setTimeout(envelope.limit);
          response->setTakenAt(takenAtMs);
          if (!response->request()->parse(*this, json))
            error = errorText(ErrorText::notUnderstood);
          else if (index_ >= 0 && response->needsDocument() && documentAwaited() &&
                   (left = response->documentWaitLeft()) > 0) {
            // Read with what is left, before anything says it waits: a clock moved later cannot
            // move it.
            setAside = true;
            deadline = clock::steadyMs() + left;
          } else if (!response->awaitDocument(json) || !response->execute(*this, json))
            error = errorText(ErrorText::executeFailed);
          else
            complete = response->isComplete();
        } catch (const std::exception& e) {
          KELO_LOG(error) << "dispatcher: " << index_ << " request failed: " << e.what();
          error = errorText(ErrorText::requestFailed);
        } catch (...) {
          KELO_LOG(error) << "dispatcher: " << index_ << " request failed";
          error = errorText(ErrorText::requestFailed);
        }
      }
    }
  } catch (...) {
    error = errorText(ErrorText::requestFailed);
    if (!json.isObject()) json = Json::Value(Json::objectValue);
  }
  if (setAside && error.empty()) {
    try {
      KELO_LOG(info) << "dispatcher: " << index_
                     << " request waits for the document configure loads, at most " << left << " ms";
      std::lock_guard<std::mutex> lock(parked().mutex);
      parked().list.push_back(Parked{message, takenAtMs, deadline});
      return;
    } catch (...) {
      error = errorText(ErrorText::requestFailed);
    }
  }
  try {
    if (error.empty())
      reply(message, json, complete);
    else
      replyError(message, json, error);
  } catch (...) {
    KELO_LOG(error) << "dispatcher: " << index_ << " could not queue the reply";
    delete message;
  }
}

void Dispatcher::reply(Message* message, Json::Value& json, bool complete) {
  if (json.isMember("noResponse")) {
    delete message;
    return;
  }
  json["successful"] = true;
  json["completed"] = complete;
  message->json = json;
  responseQueue().enqueue(message);
}

void Dispatcher::replyError(Message* message, Json::Value& json, const ErrorMessage& text) {
  if (!json.isObject()) json = Json::Value(Json::objectValue);
  json.removeMember("noResponse");
  json.removeMember("response");
  json.removeMember("event");
  appendError(json, text, "error");
  json["successful"] = false;
  json["completed"] = true;
  message->json = json;
  responseQueue().enqueue(message);
}

void Dispatcher::replyNotStarted(Message* message) {
  if (!message) return;
  try {
    Json::Value json = std::move(message->json);
    if (!json.isObject()) json = Json::Value(Json::objectValue);
    json.removeMember("errors");
    replyError(message, json, errorText(ErrorText::notStarted));
  } catch (...) {
    KELO_LOG(error) << "could not answer a request not started";
    delete message;
  }
}

void Dispatcher::appendError(Json::Value& json, const ErrorMessage& text, std::string kind) {
  Json::Value& errors = json["errors"];
  if (!errors.isArray()) errors = Json::Value(Json::arrayValue);
  Json::Value pair(Json::arrayValue);
  pair.append(text.text());
  pair.append(std::move(kind));
  errors.append(std::move(pair));
}

void Dispatcher::addOutcome(Json::Value& json, WorkOutcome outcome, const ReplyErrors& errors) {
  json["successful"] = false;
  Json::Value& list = json["errors"];
  if (!list.isArray()) list = Json::Value(Json::arrayValue);
  Json::ArrayIndex i = 0;
  for (const auto& [code, text] : errors.pairs()) {
    Json::Value pair(Json::arrayValue);
    if (code < 0) {
      pair.append(text);
      pair.append("error");
    } else {
      pair.append(Command::errorDescription(code));  // throws above 17: "Request failed"
      pair.append(errorName(code));
    }
    list[i++] = std::move(pair);
  }
  if (outcome == WorkOutcome::refused) {
    Json::Value pair(Json::arrayValue);
    pair.append(tableText(ErrorText::refused));
    pair.append("error");
    list.append(std::move(pair));
  }
  json["outcome"] = outcomeText(outcome);
}

std::string Dispatcher::errorName(int code) { return tableTextOrThrow(kErrorNames, code, "Unexpected KCL_ERROR"); }

std::string Dispatcher::outcomeText(WorkOutcome outcome) {
  return tableTextOrThrow(kOutcomeTexts, static_cast<int>(outcome), "Unexpected WorkOutcome");
}

// ---- notifications ----

void Dispatcher::setupNotificationHandlers() {
  Switches& s = switches();
  std::uint64_t resets = 0;
  {
    std::lock_guard<std::mutex> lock(s.installMutex);
    resets = s.resets;
  }
  {
    KELO_LOCK(s.mutex, "notificationsMutex_");
    auto address = std::make_shared<Address>(Address{0, notificationsExchange});
    const std::shared_ptr<NotificationHandler> handler = Kelo::instance().notificationHandler();
    if (!handler) {
      KELO_LOG(warning) << "no notification handler: notifications will not be reported";
    } else {
      handler->setOnFound([address](int tid, std::string pid, int rssiLast, double rssiSmoothed, bool connectable,
                                    bool strong) {
        reportIfOn(0, address, [&] { return EventOnFound(tid, std::move(pid), rssiLast, rssiSmoothed, connectable, strong); });
      });
      handler->setOnDetected([address](int tid, std::string /*pid*/, int rssiLast, double rssiSmoothed,
                                       bool connectable, bool authenticated) {
        reportIfOn(1, address, [&] { return EventOnDetected(tid, rssiLast, rssiSmoothed, connectable, authenticated); });
      });
      handler->setOnFirmwareVersion([address](int tid, std::string pid, FirmwareVersion version) {
        reportIfOn(2, address, [&] { return EventOnFirmwareVersion(tid, std::move(pid), std::move(version)); });
      });
      // A change report starts from the word the KEA was last told at the tid, not from the one the
      // database's record last said: the KEA knows a band by its tid, whichever record holds it.
      handler->setOnFoundChange([address](int tid, std::string pid, Found /*before*/, Found after) {
        tellFound(address, tid, pid, after);
      });
      handler->setOnProximityEstimateChange(
          [address](int tid, std::string pid, ProximityEstimate /*before*/, ProximityEstimate after) {
            tellProximity(address, tid, pid, after);
          });
      handler->setOnPresenceChange([address](int tid, std::string pid, Present /*before*/, Present after,
                                             bool authenticated, long long remaining) {
        tellPresence(address, tid, pid, after, authenticated, remaining);
      });
      handler->setOnProvision([address](int tid, std::string pid, bool provisioned, bool local) {
        if (!provisioned) endHeldPid(pid);
        reportIfOn(6, address, [&] { return EventOnProvision(tid, std::move(pid), provisioned, local); });
      });
      handler->setOnApproached([address](int tid, std::string pid) {
        reportIfOn(7, address, [&] { return EventOnApproached(tid, std::move(pid)); });
      });
      handler->setOnGeneralError([address](GeneralError code) {
        reportIfOn(kOnGeneralError, address, [&] { return EventOnGeneralError(code); });
      });
      handler->setOnTrackingEvent([address](Json::Value context, std::string text) {
        try {
          if (!notificationEnabled(kOnTrackingEvent)) return;
          Json::Value entry(Json::objectValue);
          entry["event"] = std::move(text);
          entry["at"] = trackingTime();
          if (!context.isObject()) context = Json::Value(Json::objectValue);
          Json::Value& tracking = context["tracking"];
          if (!tracking.isArray()) tracking = Json::Value(Json::arrayValue);
          tracking.append(std::move(entry));
          context["completed"] = false;
          post(address, context);
        } catch (const std::exception& e) {
          KELO_LOG(error) << "tracking event not reported: " << e.what();
        }
      });
    }
  }
  // What was posted before the handlers were installed reached no handler: each band's words the KEA
  // was not told, for the kinds on, are told from here.
  applyInOrder(nullptr);
  {
    std::lock_guard<std::mutex> lock(s.installMutex);
    s.installed = resets;
  }
  s.installCv.notify_all();
}

bool Dispatcher::waitForNotificationHandlers(std::int64_t milliseconds) {
  Switches& s = switches();
  std::unique_lock<std::mutex> lock(s.installMutex);
  return s.installCv.wait_for(lock, std::chrono::milliseconds(milliseconds),
                              [&s] { return s.installed == s.resets; });
}

void Dispatcher::post(std::shared_ptr<Address> address, Json::Value& json) {
  if (!address) return;
  responseQueue().enqueue(address->makeMessage(json));
}

void Dispatcher::resetNotifications() {
  Switches& s = switches();
  {
    KELO_LOCK(s.mutex, "notificationsMutex_");
    s.flags.fill(false);
    s.flags[kOnGeneralError] = true;
    s.flags[kOnTrackingEvent] = true;
    // Before any notification of the session: a KEA configured again starts from the first words.
    s.told.clear();
  }
  std::lock_guard<std::mutex> lock(s.installMutex);
  ++s.resets;
}

kapi::NotificationFlags Dispatcher::extractNotifications() {
  Switches& s = switches();
  KELO_LOCK(s.mutex, "notificationsMutex_");
  return s.flags;
}

kapi::NotificationFlags Dispatcher::insertNotifications(const kapi::NotificationSet::Req& request) {
  // Without the switches' lock: none is held while the database is called.
  return applyInOrder(&request);
}

bool Dispatcher::notificationEnabled(std::size_t index) {
  Switches& s = switches();
  KELO_LOCK(s.mutex, "notificationsMutex_");
  return index < s.flags.size() && s.flags[index];
}

}  // namespace kelo
