// Configure and the real device database's wait for the provisions document (the facade faked): an
// update put while configure starts is answered on every way out of configure that loaded no
// document, a throw included, not only at the end of its time limit; requests still waiting when
// terminate begins are answered by terminate.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "../../support/provisions.h"
#include "api/common/clock.h"
#include "api/controller/controllers.h"
#include "api/device-manager/device_manager.h"
#include "kapi-service/dispatcher/dispatcher.h"
#include "kapi_session.h"
#include "log_capture.h"
#include "work_harness.h"

namespace {

using kelo::DeviceManager;

class ConfigureDocument : public ::testing::Test {
 protected:
  void SetUp() override { reset(); }
  void TearDown() override {
    kelo::clock::setReal();
    kapi::terminate();
    reset();
  }
  static void reset() {
    fake_kcl::reset();
    fake_facade::reset();
    kapi_test::dropResponses();
    kelo::Dispatcher::resetNotifications();
  }

  kapi_test::TempDir dir_;
};

// Puts a request with ten minutes to run (arguments left out when null).
void put(const char* path, const std::string& exchange, const Json::Value& arguments) {
  Json::Value request;
  request["path"] = path;
  request["exchange"] = exchange;
  request["timeout"] = 600;
  if (!arguments.isNull()) request["request"] = arguments;
  EXPECT_EQ(kapi::put(Json::FastWriter().write(request).c_str()), kapi::PutOutcome::okay);
}

// Puts operations ("operation<i>") and updates ("update<i>") for bands never seen, and returns once
// each waits for configure's document.
void putRequestsThatWait(kapi_test::LogCapture& log, int operations, int updates) {
  for (int i = 0; i < operations; ++i) {
    Json::Value arguments;
    arguments["pid"] = kelo_test::unseenProvision(i)["pid"];
    put("random/run", "operation" + std::to_string(i), arguments);
  }
  for (int i = 0; i < updates; ++i) {
    const Json::Value record = kelo_test::unseenProvision(operations + i);
    Json::Value arguments;
    arguments["provisions"][record["pid"].asString()] = record;
    put("provision-management/run", "update" + std::to_string(i), arguments);
  }
  EXPECT_TRUE(kapi_test::waitUntil(
      [&] { return log.count("waits for the document configure loads") >= operations + updates; },
      std::chrono::seconds(30)))
      << "only " << log.count("waits for the document configure loads") << " wait";
}

// Puts an update and returns once the database holds it waiting for configure's document (the wait's
// record is written under the lock the wait releases, so nothing can settle the wait before it).
void putUpdateThatWaits(kapi_test::LogCapture& log) {
  const Json::Value record = kelo_test::unseenProvision(0);
  Json::Value update;
  update["path"] = "provision-management/run";
  update["exchange"] = "update";
  update["timeout"] = 600;  // seconds; unanswered before its time limit, it would say so
  update["request"]["provisions"][record["pid"].asString()] = record;
  ASSERT_EQ(kapi::put(Json::FastWriter().write(update).c_str()), kapi::PutOutcome::okay);
  ASSERT_TRUE(kapi_test::waitUntil([&] { return log.count("waits for the document configure loads") > 0; },
                                   std::chrono::seconds(30)));
}

TEST_F(ConfigureDocument, AnUpdateWaitingForTheDocumentIsRefusedOnEveryWayOutOfConfigure) {
  const struct {
    const char* way;
    bool inPersistence;  // else in init
    std::function<bool()> ends;
    kapi::ConfigOutcome outcome;
  } cases[] = {
      {"init fails", false, [] { return false; }, kapi::ConfigOutcome::failedToInit},
      {"init throws", false, []() -> bool { throw std::runtime_error("init broke"); },
       kapi::ConfigOutcome::error},
      {"persistence set-up throws", true, []() -> bool { throw std::bad_alloc(); }, kapi::ConfigOutcome::error},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.way);
    // The clocks stand still: the update's time limit ends only when the test moves them.
    kelo::clock::setManual(1'000'000, 1'000'000);
    kapi_test::LogCapture log;
    auto hooks = fake_facade::hooks();
    const auto end = [&] {
      putUpdateThatWaits(log);
      return c.ends();
    };
    if (c.inPersistence)
      hooks.configurePersistence = [&](kelo::PersistenceConfig) { return end(); };
    else
      hooks.init = [&](std::string, fake_facade::InitConfigure) { return end(); };
    fake_facade::setHooks(hooks);

    ASSERT_EQ(kapi::configure("testkea", dir_.path().c_str(), "{}", kapi::LogLevel::info, 0, nullptr), c.outcome);
    // Past the update's time limit: an update still waiting now would be refused as not loaded yet.
    kelo::clock::advance(700'000);
    const auto reply = kapi_test::next();
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["exchange"], "update");
    EXPECT_EQ((*reply)["successful"], false);
    EXPECT_EQ((*reply)["outcome"], "failed");
    EXPECT_EQ((*reply)["errors"][0][0], std::string(DeviceManager::kNoDocument));
    kelo::clock::setReal();
    kapi::terminate();
    reset();
  }
}

// A band operation put while configure starts waits for the document configure loads: it reaches
// the facade only once the document is in place, with what is left of its time limit; when the limit
// ends first, or configure returns without a document, it is told so, never that its pid is unknown.
TEST_F(ConfigureDocument, AnOperationPutWhileConfigureStartsWaitsForTheDocument) {
  constexpr std::int64_t kStart = 1'000'000;
  constexpr std::int64_t kLimit = 600'000;  // the request's "timeout", in ms
  enum class End { loads, limitEndsFirst, initFails, persistenceThrows };
  const struct {
    const char* way;
    End end;
    kapi::ConfigOutcome outcome;
    const char* error;  // null: the operation reaches the facade
  } cases[] = {
      {"init loads it", End::loads, kapi::ConfigOutcome::okay, nullptr},
      {"the time limit ends first", End::limitEndsFirst, kapi::ConfigOutcome::okay,
       "the provisions document is not loaded yet: put the operation again once configure has returned"},
      {"init fails", End::initFails, kapi::ConfigOutcome::failedToInit,
       "configure loaded no provisions document: terminate, configure again, then put the operation again"},
      {"persistence set-up throws", End::persistenceThrows, kapi::ConfigOutcome::error,
       "configure loaded no provisions document: terminate, configure again, then put the operation again"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.way);
    kelo::clock::setManual(kStart, kStart);
    kapi_test::LogCapture log;
    std::atomic<kelo::PseudoRandomValueController*> made{nullptr};
    std::atomic<bool> loaded{false};
    auto hooks = fake_facade::hooks();
    hooks.pseudoRandomValue = [&](std::string pid, kelo::Configure<kelo::PseudoRandomValueAPI> configure) {
      EXPECT_TRUE(loaded.load()) << "reached the facade before the document";
      auto controller = std::make_shared<kelo::PseudoRandomValueController>(pid);
      controller->init();
      configure(controller);
      made.store(controller.get());
      return controller;  // completed by the test
    };
    const auto end = [&]() -> bool {
      Json::Value operation;
      operation["path"] = "random/run";
      operation["exchange"] = "operation";
      operation["timeout"] = kLimit / 1000;
      operation["request"]["pid"] = kelo_test::unseenProvision(0)["pid"];
      EXPECT_EQ(kapi::put(Json::FastWriter().write(operation).c_str()), kapi::PutOutcome::okay);
      EXPECT_TRUE(kapi_test::waitUntil([&] { return log.count("waits for the document configure loads") > 0; },
                                       std::chrono::seconds(30)));
      kelo::clock::advance(c.end == End::limitEndsFirst ? kLimit : kLimit / 6);
      switch (c.end) {
        case End::limitEndsFirst:
          // The document comes after the operation gave up on it.
          EXPECT_TRUE(kapi_test::waitUntil([&] { return log.count("operation not started") > 0; },
                                           std::chrono::seconds(30)));
          [[fallthrough]];
        case End::loads:
          loaded.store(true);
          DeviceManager::instance()->enableSave();
          return true;
        case End::initFails:
          return false;
        case End::persistenceThrows:
          throw std::bad_alloc();
      }
      return false;
    };
    if (c.end == End::persistenceThrows)
      hooks.configurePersistence = [&](kelo::PersistenceConfig) { return end(); };
    else
      hooks.init = [&](std::string, fake_facade::InitConfigure) { return end(); };
    fake_facade::setHooks(hooks);

    ASSERT_EQ(kapi::configure("testkea", dir_.path().c_str(), "{}", kapi::LogLevel::info, 0, nullptr), c.outcome);
    if (!c.error) {
      // Its time limit counts from its arrival, the wait for the document included.
      ASSERT_TRUE(kapi_test::waitUntil([&] { return made.load() && made.load()->getDeadline() > 0; },
                                       std::chrono::seconds(30)));
      EXPECT_EQ(made.load()->getDeadline(), kStart + kLimit);
      made.load()->completed(true, false);
    }
    auto reply = kapi_test::next();
    while (reply && (*reply)["exchange"] != "operation") reply = kapi_test::next();  // documents first
    ASSERT_TRUE(reply);
    if (c.error) {
      EXPECT_EQ((*reply)["outcome"], "failed") << Json::FastWriter().write(*reply);
      EXPECT_EQ((*reply)["errors"][0][0], c.error) << Json::FastWriter().write(*reply);
      EXPECT_EQ(made.load(), nullptr);
    } else {
      EXPECT_EQ((*reply)["successful"], true) << Json::FastWriter().write(*reply);
    }
    kelo::clock::setReal();
    kapi::terminate();
    reset();
  }
}

// Requests that wait for the document hold no dispatcher: with more of them than there are
// dispatchers, status requests put meanwhile are answered before the document comes, and each
// waiting one is answered once, after it.
TEST_F(ConfigureDocument, StatusRequestsAreAnsweredWhileMoreOperationsThanDispatchersWait) {
  constexpr int kOperations = 20;  // the library has 15 dispatchers
  constexpr int kUpdates = 2;
  kapi_test::LogCapture log;
  std::vector<std::string> statusReplies;
  auto hooks = fake_facade::hooks();
  hooks.init = [&](std::string, fake_facade::InitConfigure) {
    putRequestsThatWait(log, kOperations, kUpdates);
    put("info/get", "info", Json::Value());
    put("init/get", "init", Json::Value());
    for (int i = 0; i < 2; ++i) {
      const auto reply = kapi_test::next();
      EXPECT_TRUE(reply) << "a status request unanswered while operations wait for the document";
      if (!reply) break;
      EXPECT_EQ((*reply)["successful"], true) << Json::FastWriter().write(*reply);
      statusReplies.push_back((*reply)["exchange"].asString());
    }
    DeviceManager::instance()->enableSave();
    return true;
  };
  fake_facade::setHooks(hooks);

  ASSERT_EQ(kapi::configure("testkea", dir_.path().c_str(), "{}", kapi::LogLevel::info, 0, nullptr),
            kapi::ConfigOutcome::okay);
  std::sort(statusReplies.begin(), statusReplies.end());
  EXPECT_EQ(statusReplies, (std::vector<std::string>{"info", "init"}));
  std::map<std::string, int> answers;
  while (answers.size() < kOperations + kUpdates) {
    const auto reply = kapi_test::next();
    ASSERT_TRUE(reply) << answers.size() << " of the waiting requests answered";
    if ((*reply)["exchange"].isString() && (*reply)["exchange"] != "*provisions*")
      ++answers[(*reply)["exchange"].asString()];
  }
  for (const auto& [exchange, count] : answers) EXPECT_EQ(count, 1) << exchange;
  // The updates were applied to the document loaded, not refused for the lack of one.
  EXPECT_EQ(DeviceManager::instance()->getProvisionedDeviceInfo().size(), static_cast<std::size_t>(kUpdates));
}

// Requests still set aside for the document when terminate begins (configure has loaded it, but no
// dispatcher has taken them up again yet: held there) never start; terminate answers each once, an
// operation as refused, the database shutting down, and an update as failed.
TEST_F(ConfigureDocument, TerminateAnswersTheRequestsWaitingForTheDocument) {
  constexpr int kOperations = 18;  // more than the dispatchers
  constexpr int kUpdates = 2;
  kapi_test::LogCapture log;
  struct Unhook {
    ~Unhook() { kelo::Dispatcher::setParkedHook(nullptr); }
  } unhook;
  auto hooks = fake_facade::hooks();
  hooks.pseudoRandomValue = [](std::string pid, kelo::Configure<kelo::PseudoRandomValueAPI> configure) {
    return kelo::PseudoRandomValueController::run(std::move(pid), std::move(configure));
  };
  hooks.init = [&](std::string, fake_facade::InitConfigure) {
    putRequestsThatWait(log, kOperations, kUpdates);
    // The dispatchers take none of them up again until terminate has begun.
    kelo::Dispatcher::setParkedHook([] {
      while (!kelo::Dispatcher::stopping()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    DeviceManager::instance()->enableSave();
    return true;
  };
  fake_facade::setHooks(hooks);
  ASSERT_EQ(kapi::configure("testkea", dir_.path().c_str(), "{}", kapi::LogLevel::info, 0, nullptr),
            kapi::ConfigOutcome::okay);
  std::map<std::string, int> answers;
  for (const auto& reply : kapi_test::terminateAndDrain()) {
    const std::string exchange = reply["exchange"].asString();
    const bool operation = exchange.rfind("operation", 0) == 0;
    if (!operation && exchange.rfind("update", 0) != 0) continue;
    ++answers[exchange];
    const std::string text = Json::FastWriter().write(reply);
    EXPECT_EQ(reply["successful"], false) << text;
    EXPECT_EQ(reply["outcome"], operation ? "refused" : "failed") << text;
    EXPECT_EQ(reply["errors"][0][0],
              operation ? "device database is shutting down" : "the library is shutting down")
        << text;
  }
  EXPECT_EQ(answers.size(), static_cast<std::size_t>(kOperations + kUpdates));
  for (const auto& [exchange, count] : answers) EXPECT_EQ(count, 1) << exchange;
  EXPECT_EQ(log.count("requests set aside for the document answered at terminate: 20"), 1);
}

}  // namespace
