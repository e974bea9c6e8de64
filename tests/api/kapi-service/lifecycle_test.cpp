// Sessions of the library: terminate, configure again, and what one session leaves for the next.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "kapi-service/dispatcher/dispatcher.h"
#include "kapi-service/json/queues.h"
#include "kapi_session.h"
#include "log_capture.h"

namespace {

using kapi_test::ask;
using kapi_test::next;
using kapi_test::parseJson;

class Lifecycle : public kapi_test::ServiceTest {
 protected:
  static std::string exchangeOf(const std::optional<Json::Value>& reply) {
    return reply ? (*reply)["exchange"].asString() : "(none)";
  }
};

TEST_F(Lifecycle, TerminateBeforeConfigureOrTwiceDoesNothing) {
  kapi_test::LogCapture log;
  kapi::terminate();
  EXPECT_EQ(log.count("Terminate:: nothing is running"), 1);
  ASSERT_EQ(configure(kapi::LogLevel::verbose), kapi::ConfigOutcome::okay);
  kapi::terminate();
  kapi::terminate();
  EXPECT_EQ(log.count("Terminate:: nothing is running"), 2);
  EXPECT_EQ(log.count("Terminate!"), 1);
  EXPECT_EQ(fake_facade::count("finish"), 1);
}

TEST_F(Lifecycle, AGetWaitingWhenTheLibraryStopsGetsTheRepliesThenTerminated) {
  ASSERT_EQ(configure(), kapi::ConfigOutcome::okay);
  auto reader = std::async(std::launch::async, [] {
    std::vector<std::string> exchanges;
    char buffer[4096];
    for (;;) {
      size_t required = 0;
      const kapi::GetOutcome outcome = kapi::get(buffer, sizeof buffer, &required);
      if (outcome != kapi::GetOutcome::okay) {
        EXPECT_EQ(outcome, kapi::GetOutcome::terminated);
        EXPECT_EQ(required, 0u);
        EXPECT_STREQ(buffer, "");
        return exchanges;
      }
      exchanges.push_back(parseJson(buffer)["exchange"].asString());
    }
  });
  for (const char* exchange : {"a", "b", "c"})
    ASSERT_EQ(kapi::put((std::string(R"({"path":"notifications/get","exchange":")") + exchange + "\"}").c_str()),
              kapi::PutOutcome::okay);
  kapi::terminate();
  const auto exchanges = reader.get();
  EXPECT_EQ(std::multiset<std::string>(exchanges.begin(), exchanges.end()), (std::multiset<std::string>{"a", "b", "c"}));

  // Stopped: put and get are not running; try-get has nothing left either.
  char buffer[64];
  size_t required = 5;
  EXPECT_EQ(kapi::put(R"({"path":"notifications/get"})"), kapi::PutOutcome::notRunning);
  EXPECT_EQ(kapi::get(buffer, sizeof buffer, &required), kapi::GetOutcome::notRunning);
  EXPECT_EQ(required, 0u);
  EXPECT_EQ(kapi::try_get(buffer, sizeof buffer, &required), kapi::TryGetOutcome::notRunning);
  EXPECT_EQ(kapiGet(buffer, sizeof buffer, &required), 1);
}

TEST_F(Lifecycle, AGetWaitingWhileATryGetTakesTheEndOfTheStreamAnswersNotRunning) {
  // The get has found nothing and is about to wait when terminate queues the end of the stream and
  // a try-get takes it: the get must not wait on for a later configure.
  ASSERT_EQ(configure(), kapi::ConfigOutcome::okay);
  std::promise<void> waiting;
  std::promise<void> endTaken;
  std::shared_future<void> taken = endTaken.get_future().share();
  std::atomic<bool> once{false};
  kelo::setGetWaitHook([&] {
    if (once.exchange(true)) return;
    waiting.set_value();
    taken.wait();
  });
  auto reader = std::async(std::launch::async, [] {
    char buffer[64];
    size_t required = 7;
    return kapi::get(buffer, sizeof buffer, &required);
  });
  waiting.get_future().wait();
  kapi::terminate();
  char buffer[64];
  size_t required = 0;
  EXPECT_EQ(kapi::try_get(buffer, sizeof buffer, &required), kapi::TryGetOutcome::terminated);
  endTaken.set_value();
  const bool answered = reader.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  kelo::setGetWaitHook(nullptr);
  if (!answered) kelo::outputQueue().enqueue(kelo::Output{});  // lets the stuck get go
  ASSERT_TRUE(answered) << "the get still waits";
  EXPECT_EQ(reader.get(), kapi::GetOutcome::notRunning);
}

TEST_F(Lifecycle, WhatTheStoppedLibraryLeftIsReadUpToTheEnd) {
  // A reading thread that comes back after the queue handler has stopped still reads the replies it
  // left, and the end of the stream; get and try-get alike, then not running.
  for (const bool withGet : {true, false}) {
    SCOPED_TRACE(withGet ? "get" : "try-get");
    ASSERT_EQ(configure(), kapi::ConfigOutcome::okay);
    ASSERT_EQ(kapi::put(R"({"path":"notifications/get","exchange":"left"})"), kapi::PutOutcome::okay);
    kapi::terminate();
    char buffer[4096];
    size_t required = 0;
    const auto read = [&] {
      return withGet ? static_cast<int>(kapi::get(buffer, sizeof buffer, &required))
                     : static_cast<int>(kapi::try_get(buffer, sizeof buffer, &required));
    };
    ASSERT_EQ(read(), 0);
    EXPECT_EQ(parseJson(buffer)["exchange"], "left");
    EXPECT_EQ(read(), withGet ? static_cast<int>(kapi::GetOutcome::terminated)
                              : static_cast<int>(kapi::TryGetOutcome::terminated));
    EXPECT_EQ(kapi::get(buffer, sizeof buffer, &required), kapi::GetOutcome::notRunning);
    EXPECT_EQ(kapi::try_get(buffer, sizeof buffer, &required), kapi::TryGetOutcome::notRunning);
    EXPECT_EQ(required, 0u);
  }
}

TEST_F(Lifecycle, ANewSessionStartsCleanAndLeavesNoThread) {
  const int threads = kapi_test::threadCount();
  kapi_test::LogCapture log;

  // Session 1 ends with two replies unread and a request never handled.
  ASSERT_EQ(configure(kapi::LogLevel::verbose), kapi::ConfigOutcome::okay);
  EXPECT_EQ(ask(R"({"path":"notifications/set","request":{"onFound":true}})")["successful"], true);
  ASSERT_EQ(kapi::put(R"({"path":"notifications/get","exchange":"unread-1"})"), kapi::PutOutcome::okay);
  ASSERT_EQ(kapi::put(R"({"path":"notifications/get","exchange":"unread-2"})"), kapi::PutOutcome::okay);
  kapi::terminate();
  EXPECT_EQ(kelo_test::settledThreadCount(threads), threads);

  // What a stray thread of session 1 might leave behind.
  auto* request = new kelo::Message;
  request->request = true;
  request->json = parseJson(R"({"path":"provision/pattern","request":{"pattern":"stale"}})");
  kelo::requestQueue().enqueue(request);
  auto* report = new kelo::Message;
  report->request = true;
  report->json = parseJson(R"({"exchange":"stale-report","path":"notifications/report/found"})");
  kelo::responseQueue().enqueue(report);

  // Session 2: the unread replies come first, in order; nothing stale acts or arrives.
  ASSERT_EQ(configure(kapi::LogLevel::verbose), kapi::ConfigOutcome::okay);
  EXPECT_EQ(log.count("dropping a request of the last session"), 1);
  EXPECT_EQ(log.count("dropping a reply of the last session"), 1);
  std::set<std::string> unread;
  unread.insert(exchangeOf(next()));
  unread.insert(exchangeOf(next()));
  EXPECT_EQ(unread, (std::set<std::string>{"unread-1", "unread-2"}));
  EXPECT_EQ(ask(R"({"path":"notifications/get","exchange":"new"})")["exchange"], "new");
  EXPECT_TRUE(fake_facade::userPatterns().empty());
  // The switches are back to their defaults.
  EXPECT_FALSE(ask(R"({"path":"notifications/get"})")["response"].isMember("onFound"));

  kapi::terminate();
  EXPECT_EQ(fake_facade::count("finish"), 2);
  EXPECT_EQ(kelo_test::settledThreadCount(threads), threads);
}

TEST_F(Lifecycle, TerminateFinishesAtOnceAndAnswersEveryRequestTakenExactlyOnce) {
  // All fifteen dispatchers wait (as for bands) until the facade's finish ends their waits; fifty
  // more requests wait behind them. The finish must not wait for a dispatcher.
  // The hooks outlive this test's frame should it end early (the fixture's terminate runs them).
  struct Shared {
    std::atomic<int> busy{0};
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::once_flag releasedOnce;
    kapi::PutOutcome lateput = kapi::PutOutcome::okay;
    void letGo() { std::call_once(releasedOnce, [this] { release.set_value(); }); }
  };
  const auto shared = std::make_shared<Shared>();
  auto hooks = fake_facade::hooks();
  hooks.setUserPattern = [shared](std::string, bool) {
    ++shared->busy;
    shared->released.wait();
  };
  hooks.finish = [shared] {
    shared->lateput = kapi::put(R"({"path":"provision/pattern","exchange":"late","request":{"pattern":"late"}})");
    shared->letGo();
    return true;
  };
  fake_facade::setHooks(hooks);
  ASSERT_EQ(configure(), kapi::ConfigOutcome::okay);
  std::multiset<std::string> taken;
  const auto putPattern = [&taken](const std::string& exchange) {
    const std::string text =
        R"({"path":"provision/pattern","request":{"pattern":"p"},"exchange":")" + exchange + "\"}";
    ASSERT_EQ(kapi::put(text.c_str()), kapi::PutOutcome::okay);
    taken.insert(exchange);
  };
  for (int i = 0; i < 15; ++i) putPattern("busy-" + std::to_string(i));
  // Far above what the dispatchers take (they poll every 50 ms), for a loaded TSan run.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (shared->busy.load() < 15 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_EQ(shared->busy.load(), 15);
  for (int i = 0; i < 50; ++i) putPattern("waiting-" + std::to_string(i));

  const auto messages = kapi_test::terminateAndDrain();
  EXPECT_EQ(shared->lateput, kapi::PutOutcome::notRunning);
  EXPECT_EQ(shared->busy.load(), 15);
  EXPECT_EQ(fake_facade::count("finish"), 1);
  std::multiset<std::string> answered;
  int notStarted = 0;
  for (const auto& m : messages) {
    if (!m.isMember("successful")) continue;
    answered.insert(m["exchange"].asString());
    if (m["successful"] == true) {
      EXPECT_EQ(m["exchange"].asString().rfind("busy-", 0), 0u) << m;
    } else {
      EXPECT_EQ(m["errors"], parseJson(R"([["KAPI terminated before the request started","error"]])")) << m;
      ++notStarted;
    }
  }
  EXPECT_EQ(answered, taken);
  EXPECT_EQ(notStarted, 50);
}

}  // namespace
