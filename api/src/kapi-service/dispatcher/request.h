// The request and response framework: every request path is served by a pair of classes, a request
// that reads the arguments from the message into its data record (kapi::X::Req) and a response
// (data record kapi::X::Resp) that owns its request, runs the operation and writes the results into
// the same message. The dispatcher drives every pair the same way:
//
//   factory -> setTimeout (only for a limit above 0) -> setTakenAt -> request()->parse
//   -> awaitDocument -> execute -> isComplete
//
// and deletes the response whatever happened. A request that needs the document configure loads,
// taken up before the document is there, is set aside (see needsDocument) and driven afresh once
// the document is there or its time is spent. A pair lives for one request, on one dispatcher thread.
#pragma once

#include <json/value.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "api/common/enumerations.h"
#include "api/common/error_texts.h"

namespace kelo {

class CommonAsyncAPI;
class Dispatcher;

// An operation's failures: (library error code, or -1 for the layer's own errors; text).
using ErrorList = std::vector<std::pair<int, std::string>>;

// A failed operation's pairs for its reply: those the operation recorded (each from the error table,
// or a failure the communication library reports by its code, which the reply shows with that code's
// own text), then the layer's own, from the table. Nothing else can be put in.
class ReplyErrors {
 public:
  ReplyErrors() = default;
  explicit ReplyErrors(CommonAsyncAPI& operation);
  ReplyErrors(const ErrorMessage& text) { add(text); }  // one error of the layer's own
  ReplyErrors& add(const ErrorMessage& text) {
    pairs_.emplace_back(-1, text.text());
    return *this;
  }
  const ErrorList& pairs() const { return pairs_; }

 private:
  ErrorList pairs_;
};

class Request {
 public:
  virtual ~Request() = default;
  // Reads the arguments, as a rule from message["request"]; false when they are not acceptable
  // ("Do not understand the request").
  virtual bool parse(Dispatcher& dispatcher, Json::Value& message) = 0;

  // message["request"] when it is an object; an empty object otherwise (a missing "request" reads
  // as one without arguments).
  static const Json::Value& arguments(const Json::Value& message);
  // Copies arguments[key] into `out` when it is a text; false otherwise (`out` unchanged).
  static bool readText(const Json::Value& arguments, const char* key, std::string& out);
  // Copies arguments[key] into `out` when it is a bool; false otherwise (`out` unchanged).
  static bool readBool(const Json::Value& arguments, const char* key, bool& out);
};

class Response {
 public:
  virtual ~Response() = default;
  virtual Request* request() = 0;
  // Runs the operation and writes message["response"]; false when it failed ("Failed to execute
  // request"), after writing the failure through addOutcome or addError.
  virtual bool execute(Dispatcher& dispatcher, Json::Value& message) = 0;
  // "completed" of the success reply.
  virtual bool isComplete() const = 0;
  // The request names a band by its pid ("pid"): a pid of the KEA's document.
  virtual bool namesBand() const { return false; }
  // The request cannot run before the database holds the document configure was given: it names a
  // band by its pid, or changes the document.
  virtual bool needsDocument() const { return namesBand(); }
  // Before execute. A request that names a band waits, within its time limit, until the database
  // holds the document configure was given (DeviceManager::awaitDocument): before it, the pid is
  // not known yet. The time waited is taken off the limit the operation then has. False when the
  // document did not come: the failure is written into the reply.
  bool awaitDocument(Json::Value& message);

  // The operation's time limit in milliseconds; -1 until set (the operation's default wait).
  void setTimeout(std::int64_t milliseconds);
  std::int64_t timeout() const { return timeout_; }
  // The steady-clock reading at which a dispatcher first took the request up: its time limit counts
  // from there, a time set aside waiting for the document included. Unset, from the first call of
  // documentWaitLeft.
  void setTakenAt(std::int64_t steadyMs) { takenAtMs_ = steadyMs; }
  // Milliseconds left of the time limit for a wait for the document; 0 once spent.
  std::int64_t documentWaitLeft();

  // Writes a failed operation's outcome and errors into the reply (Dispatcher::addOutcome).
  void addOutcome(Json::Value& message, WorkOutcome outcome, const ReplyErrors& errors);
  // Appends [text, kind] to "errors" and sets "successful" false.
  void addError(Json::Value& message, std::string kind, const ErrorMessage& text);

  // The words reports and replies use for band states and general errors. A value outside its
  // table logs "runtime error" (fatal) and throws std::runtime_error "Unexpected Found" (and so on).
  static std::string briefDescription(Found value);
  static std::string briefDescription(ProximityEstimate value);
  static std::string briefDescription(Present value);
  static std::string briefDescription(GeneralError value);

 protected:
  // A band operation's end: waits for it with the time limit; true when it succeeded, otherwise
  // its outcome and errors are written into the reply and the answer is false. No operation (the
  // facade gave none) is a failure without outcome.
  bool awaitOperation(CommonAsyncAPI* operation, Json::Value& message);

  std::int64_t timeout_ = -1;
  std::int64_t takenAtMs_ = -1;
};

// The shape of a response class: its result record, the Response interface, and its own request.
//     class SignRunResponse : public ResponseOf<SignRunRequest, kapi::SignRun::Resp> { ... };
template <typename RequestClass, typename ResultRecord>
class ResponseOf : public ResultRecord, public virtual Response {
 public:
  Request* request() override { return &request_; }

 protected:
  RequestClass request_;
};

// The shape of a response whose request names a band by its pid (see Response::awaitDocument).
template <typename RequestClass, typename ResultRecord>
class BandResponseOf : public ResponseOf<RequestClass, ResultRecord> {
 public:
  bool namesBand() const override { return true; }
};

}  // namespace kelo
