// Roaming authentication through the JSON service: "roaming-auth/run" with its nonce report,
// "roaming-auth-sig/run" finding the waiting operation by exchange, and the exchange map. The
// facade double makes the real controller with the request's server-sign callback installed; the
// test plays the band (its nonce, its signature).
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/controller/controllers.h"
#include "dispatcher_harness.h"
#include "kapi-service/dispatcher/roaming_authentication_requests.h"
#include "operation_harness.h"
#include "work_harness.h"

namespace {

using kapi_test::bytesFrom;
using kapi_test::hexOf;
using kapi_test::parseJson;
using kelo::RoamingAuthnController;
using kelo::RoamingAuthRunResponse;

// Plays the server and the band around real controllers that the Operations double keeps by tid. A
// run request makes a controller, the band's nonce sent through its server-sign callback becomes a
// report, and the signature request finds that controller by exchange name and waits for it to
// complete. A scripted kclGlobalSign supplies the band's signature and completes it from inside
// the library call. The steps must come in that order, tied together by the exchange name. Most
// tests call the dispatcher directly; the last one sends the same steps through the running
// service from several threads.
const std::string kNonce = hexOf(bytesFrom(0x10, 16));
// The key, nonces and signature each begin at a different byte, so an argument passed in the wrong
// place shows up when the library call is compared.
const std::string kKey = hexOf(bytesFrom(0x20, 64));
const std::string kServerNonce = hexOf(bytesFrom(0x30, 32));
const std::string kServerSignature = hexOf(bytesFrom(0x40, 64));

std::string raKeyIdOf(int tid) { return hexOf(bytesFrom(static_cast<std::uint8_t>(tid), 16)); }
// The start byte depends on the tid, 0x83 for tid 3, so an answer delivered to the wrong exchange
// is noticed. Past tid 127 the cast wraps, and the values would run into those of raKeyIdOf.
std::string signatureOf(int tid) { return hexOf(bytesFrom(static_cast<std::uint8_t>(0x80 + tid), 64)); }

// The operations the facade double made, by tid; each is ended (ending the cycle between a
// controller and its never-queued work) when the test ends.
class Operations {
 public:
  kelo::ServerSignCallback last;

  // The controller is kept twice on purpose. A second run with the same tid, as with 3 and 3.0
  // below, replaces the entry in made_, while all_ still holds the first controller so that the
  // destructor can end it too.
  std::shared_ptr<RoamingAuthnController> make(int tid, kelo::ServerSignCallback serverSign) {
    auto controller = std::make_shared<RoamingAuthnController>(tid);
    controller->init();
    controller->setServerSignCallback(std::move(serverSign));
    std::lock_guard<std::mutex> lock(mutex_);
    made_[tid] = controller;
    all_.push_back(controller);
    return controller;
  }
  // An unknown tid yields null, and the lookup leaves an empty entry behind. Callers have to check
  // the pointer unless they know the run has been carried out.
  std::shared_ptr<RoamingAuthnController> at(int tid) {
    std::lock_guard<std::mutex> lock(mutex_);
    return made_[tid];
  }
  // The band's answer to kclGlobalSign: its signature, the operation completed.
  void answer(int tid) {
    if (const auto controller = at(tid)) {
      // The signature and key id are set before the operation completes, because completion
      // releases the waiting request, which then reads them. The lock of at() is already released
      // here, so completing does not hold up other threads.
      controller->setRoamingAuthSig(signatureOf(tid), raKeyIdOf(tid));
      controller->completed(true, false);
    }
  }
  void forget(int tid) {
    // Declared before the lock, so it is destroyed after the mutex is released: if this is the
    // last reference, the controller is not destroyed under the lock.
    std::shared_ptr<RoamingAuthnController> gone;
    std::lock_guard<std::mutex> lock(mutex_);
    gone = std::move(made_[tid]);
    made_.erase(tid);
    // Clears the second reference as well, otherwise the controller would live on and its exchange
    // could not expire. The slot stays in the vector as null, which the destructor skips.
    for (auto& c : all_)
      if (c == gone) c.reset();
    // Runs with the mutex held, so nothing that completion sets off may call back into this class:
    // the mutex is not recursive. For a tid that was never made, gone is null and nothing happens.
    if (gone) gone->completed(false, false);
  }
  ~Operations() {
    for (auto& c : all_)
      if (c) c->completed(false, false);
  }

 private:
  // Guards both containers, since the service test makes and looks up controllers from several
  // threads. The destructor does not take it and so must run when no other thread uses the object.
  std::mutex mutex_;
  std::map<int, std::shared_ptr<RoamingAuthnController>> made_;
  std::vector<std::shared_ptr<RoamingAuthnController>> all_;
};

// The exchange belongs to the message, not to its "request", and must equal that of the earlier
// run: it is the only link to the waiting operation, as no tid is sent.
Json::Value sigRequest(const std::string& exchange) {
  Json::Value json(Json::objectValue);
  json["path"] = "roaming-auth-sig/run";
  json["exchange"] = exchange;
  json["request"]["partnerPublicKey"] = kKey;
  json["request"]["serverNonce"] = kServerNonce;
  json["request"]["serverSignature"] = kServerSignature;
  return json;
}

class RoamingRequestsTest : public kapi_test::DispatcherHarness {
 protected:
  void SetUp() override {
    DispatcherHarness::SetUp();
    fake_facade::Hooks hooks;
    hooks.roamingAuthentication = [this](int tid, kelo::ServerSignCallback serverSign) {
      return operations_.make(tid, std::move(serverSign));
    };
    fake_facade::setHooks(hooks);
    // The first integer of the call is the tid. The answer is given before the library call
    // returns, so the operation can be complete before the request begins to wait.
    fake_kcl::onCall("kclGlobalSign", [this](const fake_kcl::Call& call) {
      operations_.answer(static_cast<int>(call.ints[0]));
    });
  }

  // The band's nonce, delivered on a thread of its own as a band's events are.
  void nonceArrives(int tid) {
    const auto controller = operations_.at(tid);
    // A failed ASSERT leaves only this helper, not the calling test, but it does prevent the null
    // pointer from being used below.
    ASSERT_TRUE(controller);
    bool answered = false;
    // Joining at once makes it sound to read answered afterwards, and the callback has returned
    // before the test looks for the report.
    std::thread([&] { answered = controller->runServerSignCallback(kNonce); }).join();
    EXPECT_TRUE(answered);
  }

  Operations operations_;
};

TEST_F(RoamingRequestsTest, AWholeExchange) {
  // Created before the run so that the deadline counts from the fixed time kSteady: a "timeout" of
  // 7 seconds becomes kSteady + 7000 milliseconds.
  kapi_test::ManualClock clock;
  const Json::Value run = handle(R"({"path":"roaming-auth/run","exchange":"x1","timeout":7,"request":{"tid":3}})");
  EXPECT_EQ(run["successful"], true);
  EXPECT_EQ(run["response"], Json::Value(Json::objectValue));
  // The operation ends with the request's time limit when no server answer comes.
  EXPECT_EQ(operations_.at(3)->getDeadline(), kapi_test::ManualClock::kSteady + 7000);
  // The run's reply only confirms that the operation started. No report may exist until the band
  // has delivered its nonce.
  EXPECT_TRUE(nextPosted().isNull());

  nonceArrives(3);
  EXPECT_EQ(nextPosted(), parseJson(R"({"path":"roaming-auth/report/nonce","completed":false,"successful":true,
      "exchange":"x1","event":{"kind":"nonce","kelobandNonce":")" + kNonce + "\"}}"));

  const Json::Value sig = handleJson(sigRequest("x1"));
  EXPECT_EQ(sig["successful"], true);
  EXPECT_EQ(sig["exchange"], "x1");
  EXPECT_EQ(sig["response"], parseJson(R"({"raKeyId":")" + raKeyIdOf(3) + R"(","kelobandSig":")" + signatureOf(3) + "\"}"));
  const auto calls = fake_kcl::calls("kclGlobalSign");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].ints, (std::vector<std::int64_t>{3}));
  // The library takes the server's signature first, then the partner's key, then the server's
  // nonce. The start bytes 0x40, 0x20 and 0x30 tell them apart.
  EXPECT_EQ(calls[0].bytes, (std::vector<kapi_test::Bytes>{bytesFrom(0x40, 64), bytesFrom(0x20, 64), bytesFrom(0x30, 32)}));

  // The entry was taken: a second signature request finds nothing.
  const Json::Value again = handleJson(sigRequest("x1"));
  EXPECT_EQ(again["errors"], parseJson(R"([["cannot find the RA exchange: 'x1'","error"],
                                            ["Failed to execute request","error"]])"));
  EXPECT_FALSE(again.isMember("outcome"));
}

TEST_F(RoamingRequestsTest, RunParsesAnIntegerTid) {
  struct Case {
    const char* request;
    bool understood;
  };
  // What counts is an integral value that fits an int: 3.0 passes, and so does -1, as the parser
  // sets no lower limit at zero. 2147483648 is one past the largest int, and 4294967296 would
  // become 0 if it were merely cut to 32 bits, so both are refused.
  const Case cases[] = {{R"({"tid":3})", true},       {R"({"tid":3.0})", true},       {R"({"tid":-1})", true},
                        {R"({"tid":"3"})", false},    {R"({"tid":2.5})", false},      {R"({"tid":4294967296})", false},
                        {R"({"tid":2147483648})", false}, {R"({})", false},            {R"(7)", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    Json::Value json = parseJson(R"({"path":"roaming-auth/run"})");
    json["request"] = parseJson(c.request);
    const Json::Value reply = handleJson(json);
    EXPECT_EQ(reply["successful"], c.understood);
    if (!c.understood) {
      EXPECT_EQ(lastError(reply), "Do not understand the request");
    }
  }
  // The first two bodies lack one of the three strings, the third has a number in place of one.
  // Exchange "x" was never run, so getting this error and not the one for an unknown exchange
  // shows that the body is parsed first.
  for (const char* request : {R"({"serverNonce":"1","serverSignature":"2"})", R"({"partnerPublicKey":"1","serverNonce":"2"})",
                              R"({"partnerPublicKey":"1","serverNonce":5,"serverSignature":"2"})"}) {
    SCOPED_TRACE(request);
    Json::Value json = parseJson(R"({"path":"roaming-auth-sig/run","exchange":"x"})");
    json["request"] = parseJson(request);
    EXPECT_EQ(lastError(handleJson(json)), "Do not understand the request");
  }
}

TEST_F(RoamingRequestsTest, AnUnknownTidIsRefusedAtOnce) {
  fake_facade::Hooks hooks;
  hooks.roamingAuthentication = [](int tid, kelo::ServerSignCallback serverSign) {
    return RoamingAuthnController::run(tid, std::move(serverSign));  // the database knows no band
  };
  fake_facade::setHooks(hooks);
  const Json::Value reply = handle(R"({"path":"roaming-auth/run","exchange":"x9","request":{"tid":12}})");
  EXPECT_EQ(reply["successful"], false);
  EXPECT_EQ(reply["outcome"], "refused");
  EXPECT_EQ(reply["exchange"], "x9");
  // The errors run from the particular to the general: the controller's reason, the refusal text,
  // then the failed request. Unlike a signature request that finds no exchange, this reply has an
  // "outcome".
  EXPECT_EQ(reply["errors"], parseJson(std::string(R"([["controller submitted with unknown tid: 12 and unknown pid: ''","error"],
      [")") + kapi_test::kRefusedText + R"(","error"],["Failed to execute request","error"]])"));
  EXPECT_TRUE(nextPosted().isNull());
}

TEST_F(RoamingRequestsTest, AnEndedOperationsEntryExpiresAndIsPrunedLater) {
  handle(R"({"path":"roaming-auth/run","exchange":"x2","request":{"tid":4}})");
  nonceArrives(4);
  nextPosted();
  operations_.forget(4);  // the band's work ended before the server answered
  const Json::Value reply = handleJson(sigRequest("x2"));
  EXPECT_EQ(reply["errors"], parseJson(R"([["the RA exchange: 'x2' is expired","error"],
                                           ["Failed to execute request","error"]])"));
  EXPECT_FALSE(reply.isMember("outcome"));
  // The failed lookup left the expired entry in the map.
  EXPECT_EQ(RoamingAuthRunResponse::exchanges(), 1u);  // it stays until the next nonce
  handle(R"({"path":"roaming-auth/run","exchange":"x3","request":{"tid":5}})");
  nonceArrives(5);
  nextPosted();
  // Still one, but another one: the nonce for x3 pruned x2, otherwise the count would be two. The
  // signature request that follows proves that the live entry was kept.
  EXPECT_EQ(RoamingAuthRunResponse::exchanges(), 1u);  // only x3
  EXPECT_EQ(handleJson(sigRequest("x3"))["successful"], true);
}

TEST_F(RoamingRequestsTest, TheSignatureWaitIsTenSecondsWhateverTheTimeout) {
  kapi_test::ManualClock clock;
  // Removes the kclGlobalSign script that SetUp installed, so nothing completes the operation and
  // only the clock can end the wait.
  fake_kcl::resetScripts();  // the band never answers
  handle(R"({"path":"roaming-auth/run","exchange":"x4","request":{"tid":6}})");
  nonceArrives(6);
  nextPosted();
  const auto operation = operations_.at(6);
  Json::Value sig = sigRequest("x4");
  sig["timeout"] = 60;
  Json::Value reply;
  // The request blocks until the manual clock moves, so it needs a thread of its own while the
  // test watches the operation.
  std::thread requester([&] { reply = handleJson(sig); });
  const std::int64_t waitDeadline = kapi_test::ManualClock::kSteady + kelo::RoamingAuthSigResponse::kWaitMs;
  // The clock may move only after the request has set its deadline. Moved earlier, the deadline
  // would be counted from the later time and the request would go on waiting. The 60 seconds asked
  // for must not show in it.
  const bool waiting = kapi_test::waitUntil([&] { return operation->getDeadline() == waitDeadline; });
  // If the expected deadline never appeared, the clock jumps past the longest timeout instead, so
  // that the request still ends and the join returns.
  clock.advance(waiting ? kelo::RoamingAuthSigResponse::kWaitMs + kelo::Controller::kWaitGraceMs
                        : kelo::Controller::kMaxTimeoutMs * 2);
  requester.join();
  // Checked only after the join: leaving the test with a joinable thread would terminate the
  // process.
  ASSERT_TRUE(waiting);
  EXPECT_EQ(reply["outcome"], "timedOut");
  EXPECT_EQ(reply["errors"][0], parseJson(R"(["early timeout","error"])"));
}

// Several authentications in flight on the running service, each answered once on its own exchange.
class RoamingServiceTest : public kapi_test::ServiceTest {};

TEST_F(RoamingServiceTest, ConcurrentExchangesStayApart) {
  Operations operations;
  fake_facade::Hooks hooks;
  hooks.roamingAuthentication = [&operations](int tid, kelo::ServerSignCallback serverSign) {
    return operations.make(tid, std::move(serverSign));
  };
  fake_facade::setHooks(hooks);
  fake_kcl::onCall("kclGlobalSign", [&operations](const fake_kcl::Call& call) {
    operations.answer(static_cast<int>(call.ints[0]));
  });
  ASSERT_EQ(configure(), kapi::ConfigOutcome::okay);

  constexpr int kExchanges = 4;
  // Starts one thread per tid and joins them all, so each call is a phase of its own: the steps
  // race within a phase, never across two phases.
  auto inParallel = [](const std::function<void(int)>& step) {
    std::vector<std::thread> threads;
    for (int tid = 0; tid < kExchanges; ++tid) threads.emplace_back(step, tid);
    for (auto& t : threads) t.join();
  };
  // Messages by exchange, then path.
  std::map<std::string, std::vector<Json::Value>> seen;
  // Takes the messages in whatever order they arrive and sorts them by exchange. It runs on the
  // test's thread only, as the map has no lock.
  auto collect = [&seen](int n) {
    for (int i = 0; i < n; ++i) {
      const auto message = kapi_test::next();
      ASSERT_TRUE(message.has_value());
      seen[(*message)["exchange"].asString()].push_back(*message);
    }
  };
  inParallel([](int tid) {
    const std::string json = R"({"path":"roaming-auth/run","exchange":"e)" + std::to_string(tid) +
                             R"(","request":{"tid":)" + std::to_string(tid) + "}}";
    EXPECT_EQ(kapi::put(json.c_str()), kapi::PutOutcome::okay);
  });
  // Besides gathering replies, this is what makes the next phase possible: put only accepts a
  // message, while the reply shows that the run was carried out and its controller exists. The
  // next step uses at(tid) without a null check.
  collect(kExchanges);
  inParallel([&operations](int tid) { operations.at(tid)->runServerSignCallback(kNonce); });
  collect(kExchanges);
  inParallel([](int tid) {
    Json::Value json = sigRequest("e" + std::to_string(tid));
    const std::string text = json.toStyledString();
    EXPECT_EQ(kapi::put(text.c_str()), kapi::PutOutcome::okay);
  });
  collect(kExchanges);

  ASSERT_EQ(seen.size(), static_cast<std::size_t>(kExchanges));
  for (int tid = 0; tid < kExchanges; ++tid) {
    SCOPED_TRACE(tid);
    const auto& messages = seen["e" + std::to_string(tid)];
    // Four exchanges with three messages each make the twelve collected. Three messages here plus
    // the three different paths checked below mean that each arrived exactly once.
    ASSERT_EQ(messages.size(), 3u);
    std::map<std::string, Json::Value> byPath;
    for (const auto& m : messages) byPath[m["path"].asString()] = m;
    EXPECT_EQ(byPath["roaming-auth/run"]["successful"], true);
    EXPECT_EQ(byPath["roaming-auth/report/nonce"]["event"]["kelobandNonce"], kNonce);
    EXPECT_EQ(byPath["roaming-auth-sig/run"]["response"]["raKeyId"], raKeyIdOf(tid));
    EXPECT_EQ(byPath["roaming-auth-sig/run"]["response"]["kelobandSig"], signatureOf(tid));
  }
}

}  // namespace
