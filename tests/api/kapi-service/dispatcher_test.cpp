// The dispatcher's handling of one request, driven synchronously: the envelope, the reserved
// exchanges, the error replies and their texts, outcomes and error names, time limits, and the
// notification settings requests.
#include "kapi-service/dispatcher/dispatcher.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "kapi-service/dispatcher/notification_settings.h"
#include "kapi-service/json/queues.h"
#include "dispatcher_harness.h"
#include "log_capture.h"
#include "work_harness.h"

namespace {

using kapi_test::parseJson;
using kelo::Dispatcher;
using kelo::Message;

using DispatcherTest = kapi_test::DispatcherHarness;

// The reply is built on the request object, so a key the dispatcher has no use for, such as
// "custom", comes back unchanged and "exchange" lets the caller match the two. The keys a reply
// writes itself must not leak through from the request: "errors" and "event" are gone, and the
// number 3 sent as "response" has been replaced by an object.
TEST_F(DispatcherTest, ReplyEchoesTheRequestWithoutItsReplyKeys) {
  const Json::Value reply = handle(
      R"({"path":"notifications/get","exchange":"x1","custom":{"a":[1,2]},"errors":[1],"event":2,"response":3})");
  EXPECT_EQ(reply["exchange"], "x1");
  EXPECT_EQ(reply["custom"], parseJson(R"({"a":[1,2]})"));
  EXPECT_FALSE(reply.isMember("errors"));
  EXPECT_FALSE(reply.isMember("event"));
  EXPECT_TRUE(reply["response"].isObject());
  EXPECT_EQ(reply["successful"], true);
  // A successful notification settings reply is marked as not completed, unlike a successful
  // provision/pattern reply in the next test.
  EXPECT_EQ(reply["completed"], false);
}

// One table covers how the path is found and which shapes are refused. Without "path" it is joined
// from "op" and "subop", so {"op":"sign"} gives "sign/" and {} gives "/". A "path" that is present
// wins even when empty: "" beside a valid "op" and "subop" still ends as "/". Matching is
// case-sensitive. A wrong type anywhere in the envelope, including a timeout of null, gives the
// "Do not understand" text instead of an unknown path.
TEST_F(DispatcherTest, EnvelopeCases) {
  struct Case {
    const char* request;
    const char* error;  // "" for a success reply
    const char* path;   // the reply's "path", as JSON
  };
  const Case cases[] = {
      {R"({"op":"notifications","subop":"get"})", "", "\"notifications/get\""},
      {R"({"path":"notifications/get","op":"sign","subop":"run"})", "", "\"notifications/get\""},
      {R"({"path":"","op":"notifications","subop":"get"})", "unknown path: '/'", "\"/\""},
      {R"({})", "unknown path: '/'", "\"/\""},
      {R"({"op":"sign"})", "unknown path: 'sign/'", "\"sign/\""},
      {R"({"path":"Notifications/get"})", "unknown path: 'Notifications/get'", "\"Notifications/get\""},
      {R"({"path":"no/such/path"})", "unknown path: 'no/such/path'", "\"no/such/path\""},
      // Wrong shapes of the envelope itself.
      {R"([1,2])", "Do not understand the request", "null"},
      {R"("text")", "Do not understand the request", "null"},
      {R"(7)", "Do not understand the request", "null"},
      {R"(null)", "Do not understand the request", "null"},
      {R"({"path":5})", "Do not understand the request", "5"},
      {R"({"path":null})", "Do not understand the request", "null"},
      {R"({"op":1,"subop":"get"})", "Do not understand the request", "null"},
      {R"({"op":"notifications","subop":["get"]})", "Do not understand the request", "null"},
      {R"({"path":"notifications/get","timeout":"5"})", "Do not understand the request", "\"notifications/get\""},
      {R"({"path":"notifications/get","timeout":true})", "Do not understand the request", "\"notifications/get\""},
      {R"({"path":"notifications/get","timeout":null})", "Do not understand the request", "\"notifications/get\""},
      // The arguments of a path.
      {R"({"path":"provision/pattern","request":{"pattern":"+-+-+"}})", "", "\"provision/pattern\""},
      {R"({"path":"provision/pattern","request":{"pattern":"+-+-+","action":"reject"}})", "", "\"provision/pattern\""},
      {R"({"path":"provision/pattern","request":{"pattern":7}})", "Do not understand the request", "\"provision/pattern\""},
      {R"({"path":"provision/pattern","request":{"pattern":"+","action":"later"}})", "Do not understand the request",
       "\"provision/pattern\""},
      {R"({"path":"provision/pattern"})", "Do not understand the request", "\"provision/pattern\""},
      {R"({"path":"*provision*/allow","request":{}})", "Do not understand the request", "\"*provision*/allow\""},
      // The finish path and exchange are the library's own.
      {R"({"path":"*finish*/run"})", "unknown path: '*finish*/run'", "\"*finish*/run\""},
      {R"({"path":"*finish*/run","exchange":"*finish*"})", "unknown path: '*finish*/run'", "\"*finish*/run\""},
      {R"({"path":"notifications/get","exchange":"*finish*"})", "unknown path: 'notifications/get'",
       "\"notifications/get\""},
  };
  // The object check must come first and be fatal, since the lookups by key below need an object.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    const Json::Value reply = handle(c.request);
    ASSERT_TRUE(reply.isObject());
    // A missing member of a const Json::Value reads as null, so an expected "null" covers both a
    // reply without "path" and one that echoes a null path. A path of the wrong type is echoed as
    // it came, as with 5.
    EXPECT_EQ(reply["path"], parseJson(c.path));
    if (*c.error == '\0') {
      // Only the notification settings replies are not complete.
      EXPECT_EQ(reply["completed"], reply["path"] != "notifications/get");
      EXPECT_EQ(reply["successful"], true);
      EXPECT_TRUE(reply["response"].isObject());
      EXPECT_FALSE(reply.isMember("errors"));
    } else {
      // An error ends the exchange, so it is marked completed even on notifications/get, whose
      // successes are not.
      EXPECT_EQ(reply["completed"], true);
      EXPECT_EQ(reply["successful"], false);
      EXPECT_FALSE(reply.isMember("response"));
      ASSERT_EQ(reply["errors"].size(), 1u);
      // The expected [text, name] pair is pasted together as JSON, so an error text added to the
      // table must not hold a double quote or a backslash unless it is escaped for JSON as well.
      EXPECT_EQ(reply["errors"][0], parseJson(std::string("[\"") + c.error + "\",\"error\"]"));
    }
  }
  // A root that is not an object is answered with a fresh object.
  EXPECT_EQ(handle("[1,2]").getMemberNames(), (std::vector<std::string>{"completed", "errors", "successful"}));
}

// "noResponse" works for 1 as well as for true. It suppresses a successful reply, for which the
// harness gives null, but a failure is still answered, without the "noResponse" key and with its
// "exchange", so that the caller learns of it.
TEST_F(DispatcherTest, NoResponseSilencesOnlySuccess) {
  EXPECT_TRUE(handle(R"({"path":"notifications/get","noResponse":1})").isNull());
  const Json::Value failed = handle(R"({"path":"no/such","noResponse":true,"exchange":"e"})");
  EXPECT_EQ(failed["successful"], false);
  EXPECT_FALSE(failed.isMember("noResponse"));
  EXPECT_EQ(failed["exchange"], "e");
}

// The request gives seconds and the log shows milliseconds: 2.5 becomes 2500. The upper limit is
// one day, so 1e12 is cut to 86400000, the same as 86400. Zero, negative values and 0.0004, which
// is only 0.4 ms, set no limit and log nothing. A request without "timeout" logs 30000.
TEST_F(DispatcherTest, TimeoutLimitsAreClampedSeconds) {
  struct Case {
    const char* timeout;  // the JSON value, or "" for none
    const char* logged;   // "setting timeout to: N", or "" when the response keeps its own
  };
  const Case cases[] = {{"", "30000"},   {"2.5", "2500"},  {"0", ""},      {"-3", ""},
                        {"0.0004", ""},  {"86400", "86400000"}, {"1e12", "86400000"}, {"-1e300", ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.timeout);
    // Declared inside the loop and before the request is handled, so the line count below belongs
    // to this case alone.
    kapi_test::LogCapture log;
    // The value is pasted in unquoted so that it parses as a JSON number; a quoted one would be
    // refused, as the envelope cases show. The empty string leaves the key out altogether.
    const std::string request = *c.timeout ? std::string(R"({"path":"notifications/get","timeout":)") + c.timeout + "}"
                                           : std::string(R"({"path":"notifications/get"})");
    EXPECT_EQ(handle(request)["successful"], true);
    const auto lines = log.matching("setting timeout to: ");
    if (*c.logged == '\0') {
      EXPECT_TRUE(lines.empty());
    } else {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].text, std::string("setting timeout to: ") + c.logged);
    }
  }
}

// The flag handed to the facade is true unless "action" is "reject". An action that is not a
// string, here 5, counts as absent and gives true, whereas an unknown string such as "later" is
// refused in the envelope cases.
TEST_F(DispatcherTest, ProvisionPatternReachesTheFacade) {
  handle(R"({"path":"provision/pattern","request":{"pattern":"+-+-+"}})");
  handle(R"({"path":"provision/pattern","request":{"pattern":"-----","action":"reject"}})");
  handle(R"({"path":"provision/pattern","request":{"pattern":"++-++","action":5}})");
  using P = std::pair<std::string, bool>;
  // Comparing the whole list checks the order of the calls too, and that none was added or lost.
  EXPECT_EQ(fake_facade::userPatterns(), (std::vector<P>{{"+-+-+", true}, {"-----", false}, {"++-++", true}}));
}

// An exception thrown below the dispatcher must not escape from it. The caller gets the fixed text
// "Request failed" in place of the exception's "boom", and its "exchange" is kept.
TEST_F(DispatcherTest, AnExceptionInTheOperationIsRequestFailed) {
  // The current hooks are copied and one is replaced, so the other hooks keep the behaviour they
  // had.
  auto hooks = fake_facade::hooks();
  hooks.setUserPattern = [](std::string, bool) { throw std::runtime_error("boom"); };
  fake_facade::setHooks(hooks);
  const Json::Value reply = handle(R"({"path":"provision/pattern","request":{"pattern":"+"},"exchange":"z"})");
  EXPECT_EQ(lastError(reply), "Request failed");
  EXPECT_EQ(reply["exchange"], "z");
  // A failed operation must leave the dispatcher able to serve the next request.
  EXPECT_EQ(handle(R"({"path":"notifications/get"})")["successful"], true);
}

// Two sides of shutting down: a client cannot trigger the facade's finish by sending the reserved
// path and exchange, and a request that was queued but not started is still answered by
// replyNotStarted.
TEST_F(DispatcherTest, TheFinishPathRunsNothingAndARequestNotStartedGetsItsOneAnswer) {
  // Terminate runs the facade's finish itself: the reserved path runs nothing.
  Message* reply = handleMessage(parseJson(R"({"path":"*finish*/run","exchange":"*finish*"})"));
  // The reply is a raw pointer that the test has to delete, and it is read on the next line, so a
  // null must stop the test here.
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(lastError(reply->json), "unknown path: '*finish*/run'");
  delete reply;
  EXPECT_EQ(fake_facade::count("finish"), 0);

  struct Case {
    const char* request;
    const char* answer;
  };
  // The first row carries the keys a reply must not inherit: its old "errors" and "response"
  // vanish, and "noResponse" is dropped without silencing the answer, because this is a failure.
  // The second row has an array as its root, so the answer is a fresh object with nothing echoed.
  const Case cases[] = {
      {R"({"path":"random/run","exchange":"r","request":{"pid":"00"},"noResponse":1,"errors":[["x","y"]],"response":{}})",
       R"({"path":"random/run","exchange":"r","request":{"pid":"00"},"successful":false,"completed":true,
           "errors":[["KAPI terminated before the request started","error"]]})"},
      {R"([1,2])", R"({"successful":false,"completed":true,
           "errors":[["KAPI terminated before the request started","error"]]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    // The message is handed over to replyNotStarted and not deleted here; the test deletes only
    // the answer it takes from the response queue.
    auto* message = new Message;
    message->request = true;
    message->json = parseJson(c.request);
    Dispatcher::replyNotStarted(message);
    Message* answer = nullptr;
    // The answer is already queued when replyNotStarted returns, so one attempt without waiting is
    // enough. It is taken out before the next case so that the queue does not carry it over.
    ASSERT_TRUE(kelo::responseQueue().try_dequeue(answer));
    EXPECT_EQ(answer->json, parseJson(c.answer));
    delete answer;
  }
}

// Six pairs are expected, in the order they were added: one error with code -1, four library
// errors, and one more that the refused outcome appends at the end.
TEST_F(DispatcherTest, AddOutcomeWritesPairsOutcomeAndRefusal) {
  Json::Value json(Json::objectValue);
  const auto operation = std::make_shared<kapi_test::TestController>("p");
  // Code -1 marks an error that did not come from the library. It is named plain "error" and must
  // not reach errorName, which throws for -1.
  operation->addError(-1, kelo::errorText(kelo::ErrorText::earlyTimeout));
  // Codes 3 and 4 are both included because they share one name. The text "ignored" does not show
  // up in the pair for code 15, which gets a text of its own.
  for (const int code : {15, 3, 4, 6}) operation->addLibraryError(code, "ignored");
  Dispatcher::addOutcome(json, kelo::WorkOutcome::refused, kelo::ReplyErrors(*operation));
  EXPECT_EQ(json["successful"], false);
  EXPECT_EQ(json["outcome"], "refused");
  const Json::Value& errors = json["errors"];
  ASSERT_EQ(errors.size(), 6u);
  EXPECT_EQ(errors[0], parseJson(R"(["early timeout","error"])"));
  EXPECT_EQ(errors[1][0], "An operation took longer than expected, so KCL terminated it.");
  EXPECT_EQ(errors[1][1], "kcl-timeout");
  EXPECT_EQ(errors[2][1], "kcl-recoverable-environment-problem");
  EXPECT_EQ(errors[3][1], "kcl-recoverable-environment-problem");
  EXPECT_EQ(errors[4][1], "kcl-missmatch");
  EXPECT_EQ(errors[5][0], kapi_test::kRefusedText);

  Json::Value timedOut(Json::objectValue);
  Dispatcher::addOutcome(timedOut, kelo::WorkOutcome::timedout, {});
  EXPECT_EQ(timedOut["outcome"], "timedOut");
  // The size is 0 whether "errors" is an empty list or absent, so this check accepts both.
  EXPECT_EQ(timedOut["errors"].size(), 0u);

  Json::Value bad(Json::objectValue);
  const auto unknown = std::make_shared<kapi_test::TestController>("p");
  // Code 18 is one past the last named code, 17. The exception from the name lookup passes out
  // through addOutcome instead of being turned into a reply.
  unknown->addLibraryError(18, "x");
  EXPECT_THROW(Dispatcher::addOutcome(bad, kelo::WorkOutcome::failed, kelo::ReplyErrors(*unknown)),
               std::runtime_error);
}

TEST_F(DispatcherTest, ErrorNamesAndOutcomeTexts) {
  // The position in this list is the code, so the order matters: entry 15 is "kcl-timeout", the
  // name the previous test expects for code 15. Entries 3 and 4 are equal on purpose, as two codes
  // map to one name.
  const char* names[] = {"kcl-null",
                         "kcl-not-inited",
                         "kcl-internal-failure",
                         "kcl-recoverable-environment-problem",
                         "kcl-recoverable-environment-problem",
                         "kcl-invalid-tid",
                         "kcl-missmatch",
                         "kcl-wrong-state",
                         "kcl-busy",
                         "kcl-bad-value",
                         "kcl-bad-partner-key",
                         "kcl-keloband-out-of-memory",
                         "kcl-low-battery",
                         "kcl-unrecoverable-failure",
                         "kcl-android-ble-connection",
                         "kcl-timeout",
                         "kcl-ble-connection-failed",
                         "kcl-wrong-platform"};
  for (int code = 0; code < 18; ++code) EXPECT_EQ(Dispatcher::errorName(code), names[code]) << code;
  EXPECT_THROW(Dispatcher::errorName(-1), std::runtime_error);
  EXPECT_THROW(Dispatcher::errorName(18), std::runtime_error);
  const char* outcomes[] = {"inProgress", "succeeded", "failed", "timedOut", "refused"};
  // Casting from 0 to 4 also pins the enumerators' numeric values, so reordering WorkOutcome fails
  // here even if its texts stay right.
  for (int v = 0; v < 5; ++v) EXPECT_EQ(Dispatcher::outcomeText(static_cast<kelo::WorkOutcome>(v)), outcomes[v]);
  EXPECT_THROW(Dispatcher::outcomeText(static_cast<kelo::WorkOutcome>(5)), std::runtime_error);
}

// An "errors" value that is not a list, here a string, is replaced by a new list; the second call
// then appends to that list. The arguments come as name, then text, but the pair is written as
// text, then name. Adding an error also sets "successful" to false.
TEST_F(DispatcherTest, AddErrorAppendsToWhateverErrorsHeld) {
  kelo::NotificationGetResponse response;
  Json::Value json = parseJson(R"({"errors":"not a list"})");
  response.addError(json, "error", kelo::errorText(kelo::ErrorText::timedOut));
  response.addError(json, "kcl-busy", kelo::errorText(kelo::ErrorText::earlyTimeout));
  EXPECT_EQ(json["errors"], parseJson(R"([["timed out","error"],["early timeout","kcl-busy"]])"));
  EXPECT_EQ(json["successful"], false);
}

// The get and set replies do not list the same switches: get has "onTrackingEvent" but not
// "onProvision", and set has it the other way round. "onFound" is missing from both until it has
// been switched on.
TEST_F(DispatcherTest, NotificationSettings) {
  // The defaults.
  EXPECT_EQ(handle(R"({"path":"notifications/get"})")["response"],
            parseJson(R"({"onFirmwareVersion":false,"onFoundChange":false,"onPresenceChange":false,
                          "onGeneralError":true,"onTrackingEvent":true})"));
  // Keys that are not booleans, "onTrackingEvent", unknown keys and a request that is not an object
  // change nothing, and are not refused: the set succeeds.
  for (const char* request : {R"({"onFound":1})", R"({"onFound":"true"})", R"({"onTrackingEvent":false})",
                              R"({"other":true})", R"({})", R"([true])"}) {
    SCOPED_TRACE(request);
    // The request value is pasted in as raw JSON, which lets the list include an array. The exact
    // comparison below shows that an ignored key leaves the stored switches alone.
    const Json::Value reply =
        handle(std::string(R"({"path":"notifications/set","request":)") + request + "}");
    EXPECT_EQ(reply["successful"], true);
    EXPECT_EQ(reply["response"], parseJson(R"({"onFirmwareVersion":false,"onFoundChange":false,
                                               "onPresenceChange":false,"onProvision":false,
                                               "onGeneralError":true})"));
  }
  // "request" may be left out here, whereas provision/pattern without it is refused.
  EXPECT_EQ(handle(R"({"path":"notifications/set"})")["completed"], false);

  // One switch goes on and another off in a single request; the switches it does not name keep
  // their values.
  const Json::Value set = handle(R"({"path":"notifications/set","request":{"onFound":true,"onGeneralError":false}})");
  EXPECT_EQ(set["completed"], false);
  EXPECT_EQ(set["response"], parseJson(R"({"onFound":true,"onFirmwareVersion":false,"onFoundChange":false,
                                           "onPresenceChange":false,"onProvision":false,"onGeneralError":false})"));
  // Read back by a separate get, so this checks what was stored and not merely what the set
  // replied.
  EXPECT_EQ(handle(R"({"path":"notifications/get"})")["response"],
            parseJson(R"({"onFound":true,"onFirmwareVersion":false,"onFoundChange":false,"onPresenceChange":false,
                          "onGeneralError":false,"onTrackingEvent":true})"));
  // Undoes the switches set above and checks the result directly, without a request.
  Dispatcher::resetNotifications();
  EXPECT_TRUE(Dispatcher::extractNotifications()[8]);
  EXPECT_FALSE(Dispatcher::extractNotifications()[0]);
}

// Parsing and storing are two steps, and another set can be stored between them. Parsing must
// therefore remember only the keys that were named. If it took a full copy of the switches,
// "onDetected" would be off in that copy and the execute below would switch it off again.
TEST_F(DispatcherTest, NotificationSetStoresOnlyTheKeysItNamed) {
  // A set request that was parsed before another one stored its switch does not undo it.
  kelo::NotificationSetResponse first;
  Json::Value firstJson = parseJson(R"({"path":"notifications/set","request":{"onFound":true}})");
  ASSERT_TRUE(first.request()->parse(dispatcher_, firstJson));
  handle(R"({"path":"notifications/set","request":{"onDetected":true}})");
  // execute writes its reply into the same JSON object that was parsed, which is why the checks
  // read firstJson.
  ASSERT_TRUE(first.execute(dispatcher_, firstJson));
  EXPECT_EQ(firstJson["response"]["onFound"], true);
  EXPECT_EQ(firstJson["response"]["onDetected"], true);
}

// The hook runs a second set just after the first one's ordered job, and has to be registered
// before the first request is handled. The reply must come from the switches as they were inside
// that job; reading them again afterwards would let "onDetected" slip in.
TEST_F(DispatcherTest, ASetsReplyHoldsTheSwitchesAsThatSetLeftThem) {
  // Another set taken right after this one's turn is not in this one's reply, only in the next get.
  fake_ddb::afterNextOrderedJob([this] { handle(R"({"path":"notifications/set","request":{"onDetected":true}})"); });
  const Json::Value reply = handle(R"({"path":"notifications/set","request":{"onFound":true}})");
  EXPECT_EQ(reply["response"], parseJson(R"({"onFound":true,"onFirmwareVersion":false,"onFoundChange":false,
                                             "onPresenceChange":false,"onProvision":false,"onGeneralError":true})"));
  // This also proves that the hooked set really ran; without it the check above would pass even if
  // the hook had done nothing.
  EXPECT_EQ(handle(R"({"path":"notifications/get"})")["response"]["onDetected"], true);
}

}  // namespace
