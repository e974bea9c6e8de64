// The JSON service end to end on the test doubles: configure, put, the dispatchers, the queue
// handler, get and try-get with their buffer protocol, and terminate.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <thread>

#include "api/runtime/library_threads.h"
#include "kapi-service/json/queues.h"
#include "kapi_session.h"
#include "log_capture.h"

namespace {

using kapi_test::ask;
using kapi_test::next;
using kapi_test::nextText;
using kapi_test::parseJson;

// Drives the service through its public calls with a fake facade and a fake kcl behind it, and
// compares outcomes and JSON with what a client should see. Most tests set any hooks first,
// configure, then put a request or fire a facade notification and read the output stream with next
// or ask. That stream is shared, so a test has to read what it caused before it can expect the
// next message. One test runs without configure and moves messages from responseQueue to
// outputQueue by calling forwardWaiting itself.
class JsonService : public kapi_test::ServiceTest {};

TEST_F(JsonService, ConfigureHandsTheFacadeItsCallbacksAndSettings) {
  ASSERT_EQ(configure(), kapi::ConfigOutcome::okay);
  // The whole list is compared, so the order counts: the notification handler has to be in place
  // before init, which may already report an error while it runs.
  EXPECT_EQ(fake_facade::calls(), (std::vector<std::string>{"notificationHandler", "configurePersistence", "init"}));
  EXPECT_EQ(fake_facade::persistence().keaName, "testkea");
  EXPECT_EQ(fake_facade::persistence().strategy, kelo::Persistence::manual);
  const auto init = fake_facade::initSettings();
  EXPECT_EQ(init.logFile, dir_.path() + "/kcl.log");
  EXPECT_TRUE(init.hostSet);
  EXPECT_EQ(init.host, "127.0.0.1");
  EXPECT_EQ(init.port, 0);

  // The provisions document: loaded as given, and every save reaches the KEA.
  Json::Value loaded;
  // The test plays the library here and calls the persistence callbacks by hand; load fills the
  // value passed to it.
  fake_facade::persistence().load(loaded);
  EXPECT_EQ(loaded, Json::Value(Json::objectValue));
  const Json::Value saved = parseJson(R"({"devices":[{"pid":"00112233445566778899aabbccddeeff"}]})");
  // A save does two things: it replaces the document that load gives out, and it queues a report
  // that no request asked for.
  fake_facade::persistence().save(saved);
  const auto report = next();
  ASSERT_TRUE(report);
  // Both sides are parsed values, so member order and the line feed that FastWriter appends make
  // no difference.
  EXPECT_EQ(*report, parseJson(std::string(R"({"exchange":"*provisions*","completed":false,"successful":true,
      "path":"provisions/changed","response":{"provisions":)") + Json::FastWriter().write(saved) + "}}"));
  fake_facade::persistence().load(loaded);
  EXPECT_EQ(loaded, saved);
}

TEST_F(JsonService, HostAndPortReachInitOnlyForTheNetworkedLibrary) {
  // Has to come before configure. The port 9100 and the host given below are then accepted, yet
  // neither is passed on to init.
  fake_kcl::setNetworked(false);
  const std::string directory = dir_.path() + "/";
  // The text "null" is accepted as provisions, while a null pointer is refused as invalid JSON in
  // the next test.
  ASSERT_EQ(kapi::configure("testkea", directory.c_str(), "null", kapi::LogLevel::none, 9100, "10.0.0.1"),
            kapi::ConfigOutcome::okay);
  const auto init = fake_facade::initSettings();
  EXPECT_EQ(init.logFile, dir_.path() + "/kcl.log");  // one separator after a directory ending with "/"
  EXPECT_FALSE(init.hostSet);
  EXPECT_FALSE(init.portSet);
}

TEST_F(JsonService, ArgumentsRefusedBeforeAnythingStarts) {
  // Taken before the first call, so that a thread started by a refused configure would show in the
  // comparison at the end.
  const int threads = kapi_test::threadCount();
  // The brackets balance, so the text is well formed; 3000 levels must end in an ordinary refusal,
  // not in an exception or an exhausted stack.
  const std::string deep = std::string(3000, '[') + std::string(3000, ']');
  // C0 AF is an overlong form of "/", which UTF-8 forbids. The bytes stand in an ordinary literal
  // because a raw string would keep the \x as text.
  const std::string notUtf8 = std::string(R"({"provisions":{},"note":")") + "\xC0\xAF" + R"("})";
  struct Case {
    const char* name;
    const char* provisions;
    kapi::ConfigOutcome outcome;
    int cOutcome;
  };
  const Case cases[] = {
      {"testkea", "{", kapi::ConfigOutcome::invalidProvisionJSON, 1},
      {"testkea", "", kapi::ConfigOutcome::invalidProvisionJSON, 1},
      {"testkea", nullptr, kapi::ConfigOutcome::invalidProvisionJSON, 1},
      {"testkea", "[1]", kapi::ConfigOutcome::invalidProvisionJSON, 1},
      {"testkea", "\"devices\"", kapi::ConfigOutcome::invalidProvisionJSON, 1},
      {"testkea", deep.c_str(), kapi::ConfigOutcome::invalidProvisionJSON, 1},
      {"testkea", notUtf8.c_str(), kapi::ConfigOutcome::invalidProvisionJSON, 1},
      {"testkea", R"({"provisions":{"\udc00":{}}})", kapi::ConfigOutcome::invalidProvisionJSON, 1},
      {"testkea", R"({"provisions":{"\ud800\u0041":{}}})", kapi::ConfigOutcome::invalidProvisionJSON, 1},
      {"testkea", R"({"provisions":{},"note":"x\ud800\ud800"})", kapi::ConfigOutcome::invalidProvisionJSON, 1},
      {"testkea", R"({"provisions":{},"note":"x\\\ud800"})", kapi::ConfigOutcome::invalidProvisionJSON, 1},
      {nullptr, "{}", kapi::ConfigOutcome::missingKEAName, 2},
  };
  for (const Case& c : cases) {
    // A std::string must not be built from a null pointer, and the cut at 40 characters keeps the
    // 6000 brackets out of the trace.
    SCOPED_TRACE(c.provisions ? std::string(c.provisions).substr(0, 40) : "(null)");
    EXPECT_EQ(kapi::configure(c.name, dir_.path().c_str(), c.provisions, kapi::LogLevel::none, 0, nullptr), c.outcome);
    EXPECT_EQ(kapiConfigure(c.name, dir_.path().c_str(), c.provisions, 0, 0, nullptr), c.cOutcome);
    // Asked after each refusal, so a case that left the service half started is caught on the
    // spot, before the next case could hide it.
    EXPECT_EQ(kapi::put(R"({"path":"notifications/get"})"), kapi::PutOutcome::notRunning);
  }
  EXPECT_TRUE(fake_facade::calls().empty());
  EXPECT_EQ(kapi_test::threadCount(), threads);
}

TEST_F(JsonService, EscapedSurrogatePairsAndEscapedBackslashesAreTakenAsWritten) {
  // Comments are not strings: their backslashes escape nothing.
  const char* document = R"({"provisions":{}, /* \ud800 */ "note":"\ud83d\ude00 \uD83D\uDE00 \\ud800\u0041"}
      // \ud800\u0041)";
  ASSERT_EQ(kapi::configure("testkea", dir_.path().c_str(), document, kapi::LogLevel::none, 0, nullptr),
            kapi::ConfigOutcome::okay);
  Json::Value loaded;
  fake_facade::persistence().load(loaded);
  EXPECT_EQ(loaded["note"].asString(), "\xF0\x9F\x98\x80 \xF0\x9F\x98\x80 \\ud800A");
}

TEST_F(JsonService, NullDirectoryAndHostTakeTheirDefaults) {
  ASSERT_EQ(kapi::configure("testkea", nullptr, "{}", kapi::LogLevel::none, 0, nullptr), kapi::ConfigOutcome::okay);
  EXPECT_EQ(fake_facade::initSettings().logFile, "./kcl.log");
  EXPECT_EQ(fake_facade::initSettings().host, "127.0.0.1");
}

TEST_F(JsonService, ASecondConfigureWhileRunningChangesNothing) {
  ASSERT_EQ(configure(), kapi::ConfigOutcome::okay);
  const int threads = kapi_test::threadCount();
  // Taken after the first configure; the two refused ones below must not add a single facade call
  // to it.
  const auto calls = fake_facade::calls();
  EXPECT_EQ(configure(), kapi::ConfigOutcome::failedToInit);
  // The C function gives the same refusal as a number, 3.
  EXPECT_EQ(kapiConfigure("testkea", dir_.path().c_str(), "{}", 1, 0, nullptr), 3);
  EXPECT_EQ(fake_facade::calls(), calls);
  EXPECT_EQ(kapi_test::threadCount(), threads);
  EXPECT_EQ(ask(R"({"path":"notifications/get"})")["successful"], true);
}

TEST_F(JsonService, FailedInitKeepsServingAndReportsItsGeneralError) {
  // Starting from the current hooks and replacing one keeps the others as they were.
  auto hooks = fake_facade::hooks();
  hooks.init = [](std::string, fake_facade::InitConfigure) {
    // Raised from inside init, before configure has returned, so the report has to wait in the
    // queue until the test reads it.
    fake_facade::notifications()->generalError(kelo::GeneralError::maybeNoBandforge);
    return false;
  };
  fake_facade::setHooks(hooks);
  ASSERT_EQ(configure(kapi::LogLevel::verbose), kapi::ConfigOutcome::failedToInit);
  // Verbose was asked for, but the tags are requested only after an init that succeeded.
  EXPECT_EQ(fake_kcl::count("kclVerbose"), 0);
  const auto report = next();
  ASSERT_TRUE(report);
  EXPECT_EQ((*report)["event"]["err"],
            "failed to initialise, possibly because the Bandforge isn't present, or the dongle is missing");
  // Unlike the error outcome, failedToInit from a first configure leaves a running session, which
  // is how a client can still read the reason and which still needs a terminate.
  EXPECT_EQ(ask(R"({"path":"notifications/get"})")["successful"], true);
}

TEST_F(JsonService, OnlyAThreadRefusedToConfigureItselfFailsIt) {
  // A band seen while configure runs asks for its threads on the thread that saw it: refused, it
  // tries again at a later sighting and fails nothing. A thread refused to configure fails it.
  const auto refuse = [] { kelo::threadRefused("device 3", "Resource temporarily unavailable"); };
  struct Case {
    const char* where;
    bool configuresOwn;
    kapi::ConfigOutcome outcome;
  };
  const Case cases[] = {{"refused to another thread", false, kapi::ConfigOutcome::okay},
                        {"refused to configure's own thread", true, kapi::ConfigOutcome::error}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where);
    auto hooks = fake_facade::hooks();
    // The hook refers to the loop's case and to refuse; init runs inside the configure call below,
    // while both are still alive.
    hooks.init = [&](std::string, fake_facade::InitConfigure) {
      // The two branches differ only in the thread that is refused. The join makes the other
      // thread's refusal happen before init returns, so in both cases configure can already know
      // of it.
      if (c.configuresOwn)
        refuse();
      else
        std::thread(refuse).join();
      return true;
    };
    fake_facade::setHooks(hooks);
    ASSERT_EQ(configure(), c.outcome);
    if (c.outcome == kapi::ConfigOutcome::okay) {
      EXPECT_EQ(ask(R"({"path":"notifications/get"})")["successful"], true);
      // The next round needs a stopped service, since configure on a running one answers
      // failedToInit.
      kapi_test::terminateAndDrain();
    } else {
      // The error outcome leaves nothing running, so there is no session to terminate here.
      EXPECT_EQ(kapi::put(R"({"path":"notifications/get"})"), kapi::PutOutcome::notRunning);
    }
  }
}

TEST_F(JsonService, VerboseTagsAreAskedForOnceTheLibraryRuns) {
  auto hooks = fake_facade::hooks();
  // Starts at -1, so a hook that never ran is not mistaken for one that saw no calls.
  int verboseCallsDuringInit = -1;
  hooks.init = [&](std::string, fake_facade::InitConfigure) {
    verboseCallsDuringInit = fake_kcl::count("kclVerbose");
    return true;
  };
  fake_facade::setHooks(hooks);
  ASSERT_EQ(configure(kapi::LogLevel::verbose), kapi::ConfigOutcome::okay);
  EXPECT_EQ(verboseCallsDuringInit, 0);
  const auto calls = fake_kcl::calls("kclVerbose");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].text, "*");
}

TEST_F(JsonService, BufferProtocolOfGetAndTryGet) {
  ASSERT_EQ(configure(), kapi::ConfigOutcome::okay);
  ASSERT_EQ(kapi::put(R"({"path":"notifications/get","exchange":"g"})"), kapi::PutOutcome::okay);
  ASSERT_EQ(kapi::put(R"({"path":"notifications/get","exchange":"t"})"), kapi::PutOutcome::okay);

  // get: a buffer one byte short, then the same text into one that fits exactly.
  char buffer[4096];
  size_t required = 99;
  // Filled with "x" so that the empty string checked below can only have been written by get.
  std::memset(buffer, 'x', sizeof buffer);
  // One byte has room for the terminating zero alone. The text stays with get, and required tells
  // the size needed: for a text of 50 bytes it would be 51.
  EXPECT_EQ(kapi::get(buffer, 1, &required), kapi::GetOutcome::bufferTooSmall);
  const size_t n = required - 1;  // the text's length, its line feed included
  EXPECT_STREQ(buffer, "");
  required = 0;
  // The text would fit without its terminating zero, so this is the largest size that must still
  // be refused.
  EXPECT_EQ(kapi::get(buffer, n, &required), kapi::GetOutcome::bufferTooSmall);
  EXPECT_EQ(required, n + 1);
  // try-get has a text of its own: the one get is holding is not handed out by it.
  const auto other = nextText();
  ASSERT_TRUE(other);
  EXPECT_EQ(kapi::get(buffer, n + 1, &required), kapi::GetOutcome::okay);
  // On okay required is the length without the terminating zero, one less than the size asked for
  // on bufferTooSmall.
  EXPECT_EQ(required, n);
  EXPECT_EQ(std::strlen(buffer), n);
  EXPECT_EQ(buffer[n - 1], '\n');
  EXPECT_NE(std::string(buffer), *other);
  // Several dispatchers work at once, so either reply may come first; what matters is that both
  // arrived, one through each call.
  EXPECT_EQ(parseJson(buffer)["exchange"].asString() + parseJson(*other)["exchange"].asString() == "gt" ||
                parseJson(buffer)["exchange"].asString() + parseJson(*other)["exchange"].asString() == "tg",
            true);

  // Zero size, no buffer, no required pointer.
  EXPECT_EQ(kapi::get(nullptr, 0, &required), kapi::GetOutcome::bufferTooSmall);
  // Both replies have been read, so no text is waiting. With size zero not even the terminating
  // zero fits, hence 1, and get answers at once where it would otherwise wait.
  EXPECT_EQ(required, 1u);
  EXPECT_EQ(kapi::try_get(nullptr, 0, &required), kapi::TryGetOutcome::bufferTooSmall);
  // A null buffer is an error once a size above zero claims there is room in it.
  EXPECT_EQ(kapi::get(nullptr, 10, &required), kapi::GetOutcome::error);
  EXPECT_EQ(kapiTryGet(nullptr, 10, &required), 5);
  EXPECT_EQ(kapi::try_get(buffer, sizeof buffer, nullptr), kapi::TryGetOutcome::nothing);
  // Queued first because get waits when the stream is empty.
  ASSERT_EQ(kapi::put(R"({"path":"notifications/get"})"), kapi::PutOutcome::okay);
  EXPECT_EQ(kapi::get(buffer, sizeof buffer, nullptr), kapi::GetOutcome::okay);
}

TEST_F(JsonService, BrokenAndWrongShapedRequestsAreAnsweredAndServingGoesOn) {
  ASSERT_EQ(configure(), kapi::ConfigOutcome::okay);
  // Refused by put itself: no reply is queued for these, or the count of replies further down
  // would be wrong.
  for (const char* text : {"", "{", "{\"a\":}", "nul", "{\"path\":\"x\"", "\x01\x02", "[1,"})
    EXPECT_EQ(kapi::put(text), kapi::PutOutcome::unparseableJSON) << text;
  EXPECT_EQ(kapi::put(nullptr), kapi::PutOutcome::unparseableJSON);
  EXPECT_EQ(kapi::put(std::string(5000, '[').c_str()), kapi::PutOutcome::unparseableJSON);  // nested too deep
  EXPECT_EQ(kapiPut(nullptr), 2);
  // The path form needs an object (or null) to write its path into.
  EXPECT_EQ(kapi::put(kapi::Path::NotificationGet, "[1]"), kapi::PutOutcome::error);
  EXPECT_EQ(kapi::put(kapi::Path::NotificationGet, "7"), kapi::PutOutcome::error);
  EXPECT_EQ(kapi::put(static_cast<kapi::Path>(30), "{}"), kapi::PutOutcome::error);

  // These texts all parse, so put accepts them and the failure comes back later as a reply.
  const std::map<std::string, std::string> expected = {
      {R"([{"exchange":"a"}])", "Do not understand the request"},
      {R"({"exchange":"b","path":{"x":1}})", "Do not understand the request"},
      {R"({"exchange":"c","path":"notifications/get","timeout":"soon"})", "Do not understand the request"},
      {R"({"exchange":"d","path":"no/such"})", "unknown path: 'no/such'"},
      {R"({"exchange":"e","path":"provision/pattern","request":[]})", "Do not understand the request"},
      {R"({"exchange":"f","path":"*finish*/run"})", "unknown path: '*finish*/run'"},
  };
  for (const auto& [text, error] : expected) ASSERT_EQ(kapi::put(text.c_str()), kapi::PutOutcome::okay);
  // Keyed by exchange because the replies may come in any order.
  std::map<std::string, std::string> seen;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto reply = next();
    ASSERT_TRUE(reply);
    const Json::Value& errors = (*reply)["errors"];
    ASSERT_EQ(errors.size(), 1u) << Json::FastWriter().write(*reply);
    // The array request has its exchange inside an element, so the reply carries none and is filed
    // under "a". Each error is itself an array with the text first.
    seen[reply->isMember("exchange") ? (*reply)["exchange"].asString() : "a"] = errors[0][0].asString();
  }
  std::map<std::string, std::string> byExchange;
  for (const auto& [text, error] : expected) {
    const Json::Value request = parseJson(text);
    // Asking an array for a named member makes jsoncpp throw, hence the test for an object.
    byExchange[request.isObject() ? request["exchange"].asString() : "a"] = error;
  }
  // A lost, swapped or doubled reply makes the maps differ, since a doubled one leaves another
  // exchange without its entry.
  EXPECT_EQ(seen, byExchange);
  EXPECT_EQ(ask(R"({"path":"notifications/get","exchange":"last"})")["exchange"], "last");
  // The path form: a "null" text becomes an object holding only the path.
  ASSERT_EQ(kapi::put(kapi::Path::NotificationSet, "null"), kapi::PutOutcome::okay);
  const auto set = next();
  ASSERT_TRUE(set);
  EXPECT_EQ((*set)["path"], "notifications/set");
  EXPECT_EQ((*set)["successful"], true);
}

TEST_F(JsonService, ReportsOfTheDatabaseReachTheKea) {
  ASSERT_EQ(configure(), kapi::ConfigOutcome::okay);
  // Switches the report on; ask also reads the reply, so the next message in the stream is the
  // report.
  EXPECT_EQ(ask(R"({"path":"notifications/set","request":{"onApproached":true}})")["successful"], true);
  fake_facade::notifications()->approached(3, "00ff");
  const auto report = next();
  ASSERT_TRUE(report);
  EXPECT_EQ(*report, parseJson(R"({"completed":false,"event":{"kind":"approached","pid":"00ff","tid":3},
      "exchange":"*notifications*","path":"notifications/report/approached","successful":true})"));
}

TEST_F(JsonService, SecretsNeverReachTheLog) {
  // Created before configure, so that what configure logs about the provisions is captured too.
  kapi_test::LogCapture log;
  const std::string secret = "5ec7e75ec7e75ec7e75ec7e75ec7e7ee";
  const std::string pid(32, 'a');  // a provision record: the pid, the key, the band's address
  // The record is 32 + 32 + 64 = 128 characters, with the secret in the middle, so hiding only its
  // start or its end would not be enough.
  const std::string provisions = R"({"provisions":{")" + pid + R"(":{"pid":")" + pid + R"(","provisioned":true,)" +
                                 R"("provision":")" + pid + secret + std::string(64, '0') + R"("}}})";
  ASSERT_EQ(configure(kapi::LogLevel::verbose, provisions.c_str()), kapi::ConfigOutcome::okay);
  // The path is unknown on purpose: the request fails, but its text still passes the log lines for
  // input, handling and output. The members sit at different depths, one of them inside an array.
  const char* requests[] = {
      R"({"path":"no/such","request":{"key":"KEY"}})",
      R"({"path":"no/such","request":{"nested":[{"deviceKey":"KEY","authenticationKey":"KEY"}]}})",
      R"({"path":"no/such","request":{"deviceKeyHMAC":"KEY","sessionKeyHMAC":"KEY","serviceNonceHMAC":"KEY"}})",
      R"({"path":"no/such","request":{"serviceNonce":"KEY","sessionKeyNonce":"KEY","deviceKeyNonce":"KEY"}})",
      R"({"path":"no/such","request":{"serverNonce":"KEY","event":{"kelobandNonce":"KEY"}}})",
      R"({"path":"no/such","request":{"pseudoRandomNumber":"KEY","totp":"KEY","provisions":{"a":"KEY"}}})",
  };
  for (const char* request : requests) {
    std::string text = request;
    // Each search starts again from the beginning; it ends because the secret does not contain
    // "KEY", and names such as deviceKey do not match the capitals.
    for (std::size_t at = text.find("KEY"); at != std::string::npos; at = text.find("KEY"))
      text.replace(at, 3, secret);
    EXPECT_FALSE(ask(text)["successful"].asBool());
  }
  // Tracking events and saved provisions reach the output without a request, so their way into the
  // log is tried separately.
  fake_facade::notifications()->trackingEvent(parseJson(R"({"path":"x","request":{"key":")" + secret + R"("}})"), "t");
  ASSERT_TRUE(next());
  fake_facade::persistence().save(parseJson(provisions));
  ASSERT_TRUE(next());
  // These counts give the zero below its meaning: without them a log that stayed empty would pass.
  EXPECT_GT(log.count("JSON in: "), 3);
  EXPECT_GT(log.count("JSON out: "), 3);
  EXPECT_GT(log.count("handling: "), 3);
  EXPECT_EQ(log.count(secret), 0);
}

TEST_F(JsonService, ConcurrentRequestsAreEachAnsweredOnce) {
  ASSERT_EQ(configure(), kapi::ConfigOutcome::okay);
  constexpr int kThreads = 4;
  constexpr int kEach = 5;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < kEach; ++i) {
        const std::string request =
            R"({"path":"notifications/get","exchange":")" + std::to_string(t) + "-" + std::to_string(i) + "\"}";
        EXPECT_EQ(kapi::put(request.c_str()), kapi::PutOutcome::okay);
      }
    });
  for (auto& thread : threads) thread.join();
  std::map<std::string, int> answered;
  for (int i = 0; i < kThreads * kEach; ++i) {
    const auto reply = next();
    ASSERT_TRUE(reply);
    ++answered[(*reply)["exchange"].asString()];
  }
  // 4 threads times 5 requests give 20 names, "0-0" to "3-4". Twenty reads with twenty different
  // names leave no room for a double; the loop below names the culprit if there is one.
  EXPECT_EQ(answered.size(), static_cast<std::size_t>(kThreads * kEach));
  for (const auto& [exchange, count] : answered) EXPECT_EQ(count, 1) << exchange;
}

// Messages as the dispatchers and the report threads queue them, each producer on its own thread.
void queueFrom(int count, const std::string& exchange) {
  // A new thread for each call makes each call a producer of its own. It is joined before
  // returning, so the messages are all queued by then and the reference to exchange stays valid.
  std::thread producer([count, &exchange] {
    for (int i = 0; i < count; ++i) {
      // The queue carries the bare pointer, so the message has to outlive this thread and is not
      // deleted here.
      auto* message = new kelo::Message;
      message->request = true;
      message->json["exchange"] = exchange;
      message->json["n"] = i;
      kelo::responseQueue().enqueue(message);
    }
  });
  producer.join();
}

TEST_F(JsonService, AQueueHandlerPassTakesEverythingWaitingUpToItsLimit) {
  // Output left by an earlier test would be counted as this test's. No session is configured, so
  // no handler thread competes for the messages.
  kelo::Output stale;
  while (kelo::outputQueue().try_dequeue(stale)) {
  }
  // Reports beyond what one pass takes, and a reply from another producer queued after them.
  const int reports = static_cast<int>(kelo::kPassLimit) + 900;
  queueFrom(reports, "*notifications*");
  queueFrom(1, "reply");
  bool stopping = false;
  EXPECT_EQ(kelo::forwardWaiting(stopping), kelo::kPassLimit);
  // The first pass stops at the limit; of the limit + 900 reports and one reply, 901 messages are
  // left for the second.
  EXPECT_EQ(kelo::forwardWaiting(stopping), static_cast<std::size_t>(reports + 1) - kelo::kPassLimit);
  EXPECT_EQ(kelo::forwardWaiting(stopping), 0u);
  EXPECT_FALSE(stopping);

  // All handed on; each producer's in the order it queued them.
  int nextReport = 0;
  int replies = 0;
  kelo::Output output;
  while (kelo::outputQueue().try_dequeue(output)) {
    EXPECT_FALSE(output.end);
    const Json::Value json = parseJson(output.text);
    // Order holds only within one producer, so the reply may turn up anywhere and is just counted,
    // while the reports must run 0, 1, 2 without a gap.
    if (json["exchange"] == "reply")
      ++replies;
    else
      EXPECT_EQ(json["n"], nextReport++);
  }
  EXPECT_EQ(nextReport, reports);
  EXPECT_EQ(replies, 1);
}

TEST_F(JsonService, AFloodOfReportsBuriesNoReplyAndTerminateComesAfterAll) {
  using std::chrono::steady_clock;
  ASSERT_EQ(configure(), kapi::ConfigOutcome::okay);
  EXPECT_EQ(ask(R"({"path":"notifications/set","request":{"onApproached":true}})")["successful"], true);
  // Requests put amid bursts of reports, every report posted on this thread (one producer, so their
  // order holds). A handler that passes one message and then pauses 100 ms, ten a second, would hand
  // on the reports queued ahead of a reply in 20 s or more; one that hands on everything waiting
  // answers in well under a second, on two loaded cores under the sanitizers too.
  constexpr int kRounds = 10;
  constexpr int kBurst = 200;
  // One slow round on a loaded machine may take up to 5 s; the tighter bound applies to the median
  // only.
  constexpr std::chrono::milliseconds kReplyBound{5000};
  constexpr std::chrono::milliseconds kMedianBound{1000};
  // The tid of the next report to post, while nextTid is the one expected next; their difference
  // is the number of reports still unread.
  int posted = 0;
  int nextTid = 0;
  std::vector<steady_clock::duration> waited;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    for (int i = 0; i < kBurst; ++i) fake_facade::notifications()->approached(posted++, "00ff");
    const std::string exchange = "among-" + std::to_string(round);
    const auto put = steady_clock::now();
    ASSERT_EQ(kapi::put((R"({"path":"notifications/get","exchange":")" + exchange + "\"}").c_str()),
              kapi::PutOutcome::okay);
    for (int i = 0; i < kBurst; ++i) fake_facade::notifications()->approached(posted++, "00ff");
    for (;;) {
      // The limit runs from the put and covers all reads of the round: after 1200 ms, 3800 are
      // left. The wait is held at zero or above once the time is used up.
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(put + kReplyBound - steady_clock::now());
      const auto message = next(std::max(left, std::chrono::milliseconds(0)));
      ASSERT_TRUE(message) << "no reply within " << kReplyBound.count() << " ms; reports read: " << nextTid;
      if ((*message)["exchange"] == exchange) break;
      // Counting up on each read catches a report that is lost, doubled or out of order.
      ASSERT_EQ((*message)["event"]["tid"], nextTid++);
    }
    waited.push_back(steady_clock::now() - put);
  }
  // Reads what is still under way from the last round; otherwise it would be mixed into what
  // terminate drains below.
  while (nextTid < posted) {
    const auto report = next();
    ASSERT_TRUE(report) << "reports read: " << nextTid << " of " << posted;
    ASSERT_EQ((*report)["event"]["tid"], nextTid++);
  }
  std::sort(waited.begin(), waited.end());
  // With ten sorted waits this is index 5, the sixth shortest.
  const auto median = std::chrono::duration_cast<std::chrono::milliseconds>(waited[waited.size() / 2]);
  EXPECT_LT(median.count(), kMedianBound.count()) << "the median wait for a reply, in ms";

  // Reports posted right before terminate still come before the end of the stream.
  constexpr int kReports = 3000;
  std::thread late([] {
    for (int i = 0; i < kReports; ++i) fake_facade::notifications()->approached(i, "00ff");
  });
  // The join puts all 3000 reports in the queue before terminate starts, so each of them is owed
  // to the reader.
  late.join();
  const auto drained = kapi_test::terminateAndDrain();
  ASSERT_EQ(drained.size(), static_cast<std::size_t>(kReports));
  for (int i = 0; i < kReports; ++i) ASSERT_EQ(drained[static_cast<std::size_t>(i)]["event"]["tid"], i);
}

TEST_F(JsonService, ARequestCarryingTheEndOfStreamMemberIsAnsweredLikeAnyOther) {
  ASSERT_EQ(configure(), kapi::ConfigOutcome::okay);
  ASSERT_EQ(kapi::put(R"({"path":"notifications/get","exchange":"g","*terminated*":true})"), kapi::PutOutcome::okay);
  char buffer[4096];
  size_t required = 0;
  // The outcome has to be okay although the text carries the member, which comes back as ordinary
  // data; the second request checks the same through next.
  ASSERT_EQ(kapi::get(buffer, sizeof buffer, &required), kapi::GetOutcome::okay);
  EXPECT_EQ(parseJson(buffer)["*terminated*"], true);
  ASSERT_EQ(kapi::put(R"({"path":"no/such","exchange":"t","*terminated*":true})"), kapi::PutOutcome::okay);
  const auto reply = next();
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["exchange"], "t");
  // Only terminate ends the stream.
  kapi::terminate();
  EXPECT_EQ(kapi::try_get(buffer, sizeof buffer, &required), kapi::TryGetOutcome::terminated);
}

}  // namespace
