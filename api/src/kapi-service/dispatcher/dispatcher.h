// kelo::Dispatcher: the workers of the JSON service. Fifteen of them (indices 0 to 14), each on a
// thread of its own, take requests from the request queue, run each to completion through its path's
// Request and Response (blocking waits for a band included) and queue the reply, in the same
// message, on the response queue. Dispatcher 0 also installs the notification handlers.
//
// The message envelope, the reserved exchanges, the error texts and names, the outcome texts and
// the KEA's notification switches belong here too. Class-wide state (the stop flag, the switches
// and their lock) is shared by all dispatchers; everything else belongs to one dispatcher thread.
#pragma once

#include <json/value.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include "api/common/enumerations.h"
#include "api/common/error_texts.h"
#include "kapi-service/data/kapi_data.h"
#include "kapi-service/dispatcher/request.h"
#include "kapi-service/json/queues.h"

namespace kelo {

// The reply address of reports and other unsolicited answers, shared by the handlers and callbacks
// that post to it.
struct Address {
  std::uint64_t tag = 0;
  std::string exchange;

  // A new request message holding a copy of `json`, given the address's exchange when it names none.
  Message* makeMessage(Json::Value& json) const;
};

// The reserved exchanges.
inline constexpr const char* notificationsExchange = "*notifications*";
inline constexpr const char* provisioningExchange = "*provisioning*";
inline constexpr const char* provisionsExchange = "*provisions*";
inline constexpr const char* finishExchange = "*finish*";
// Reserved for the library: a KEA's request on this path is an unknown path.
inline constexpr const char* finishPath = "*finish*/run";

class Dispatcher {
 public:
  explicit Dispatcher(int index);
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  int index() const { return index_; }

  // The worker loop: until the stop flag is set, takes one request at a time (an idle dispatcher
  // sleeps 50 ms between looks at the queue); one taken as the flag is set is answered as not
  // started. Never throws.
  void run();
  // One request message, from the request queue to its reply; ownership passes on. Never throws:
  // every failure becomes an error reply on the request's own exchange. A request that needs the
  // document configure loads, taken up before it is there, is set aside instead (replied to later,
  // by whichever dispatcher takes it up again, or by answerParked).
  void handle(Message* message);
  // Terminate's answer to the requests still set aside for the document, once the dispatchers have
  // stopped and the database shuts down. Never throws.
  static void answerParked();
  // Test seam: runs on a dispatcher about to take up again a request set aside (empty: nothing runs).
  static void setParkedHook(std::function<void()> hook);

  // Test seam: runs on a dispatcher each time it takes a request off the request queue, before it
  // handles it (empty: nothing runs).
  static void setTakeUpHook(std::function<void()> hook);

  // The class-wide stop flag: false lets dispatchers run, true makes each leave its loop once its
  // current request is done.
  static void terminate(bool stop);
  static bool stopping();

  // The success reply: nothing is sent when the request has "noResponse".
  void reply(Message* message, Json::Value& json, bool complete);
  // The error reply: [text, "error"] appended to "errors".
  static void replyError(Message* message, Json::Value& json, const ErrorMessage& text);
  // The one answer of a request terminate found not started: the error reply with
  // "KAPI terminated before the request started" on its exchange, queued before the end of the
  // stream. Never throws.
  static void replyNotStarted(Message* message);
  // A failed operation's "outcome" and error pairs, written from position 0 of "errors"; a refused
  // one also gets the refused pair. A library error code above 17 throws ("Request failed").
  static void addOutcome(Json::Value& json, WorkOutcome outcome, const ReplyErrors& errors);
  // Appends [text, kind] to "errors" (made an array when it is not one).
  static void appendError(Json::Value& json, const ErrorMessage& text, std::string kind);

  // "kcl-timeout" for 15, ...; a code outside 0 to 17 throws std::runtime_error "Unexpected KCL_ERROR".
  static std::string errorName(int code);
  // "inProgress", "succeeded", "failed", "timedOut", "refused".
  static std::string outcomeText(WorkOutcome outcome);

  // ---- notifications ----
  // Installs the ten handlers on the facade's notification handler (dispatcher 0, as it starts).
  void setupNotificationHandlers();
  // Waits until a dispatcher 0 started after the call of resetNotifications has installed the
  // handlers; false after the timeout.
  static bool waitForNotificationHandlers(std::int64_t milliseconds);
  // Queues `json` as a message made by the address. Any thread.
  static void post(std::shared_ptr<Address> address, Json::Value& json);
  // The ten switches back to their defaults (all off but "onGeneralError" and "onTrackingEvent"), and
  // what the KEA was told of its bands forgotten.
  static void resetNotifications();
  // A copy of the ten switches, under their lock.
  static kapi::NotificationFlags extractNotifications();
  // Stores the switches the request named (the others keep their values) at the point of the order
  // of the notifications the call reaches (through the database's notifier), however long that takes,
  // and returns all ten once stored: a notification fired before the call is reported or not as they
  // stood before it. A change report it switches on then catches up: each tid the KEA holds words for
  // or a band is at is told what the KEA was not told there (a tid with no band its first words).
  static kapi::NotificationFlags insertNotifications(const kapi::NotificationSet::Req& request);
  // Whether the handlers report the kind now.
  static bool notificationEnabled(std::size_t index);

 private:
  // handle, the request's time limit counting from `takenAtMs` (steady clock).
  void handle(Message* message, std::int64_t takenAtMs);

  int index_;
  using Factory = Response* (*)();
  std::unordered_map<std::string, Factory> factories_;
};

// The key of each notification switch, in switch order.
extern const std::array<const char*, kapi::notificationCount> notificationKeys;

}  // namespace kelo
