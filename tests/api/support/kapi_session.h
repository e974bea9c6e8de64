// Helpers of the JSON service's tests: a library configured on the test doubles, and reading its
// replies with a deadline instead of a blocking get.
#pragma once

#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/writer.h>
#include <json/value.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../../support/threads.h"
#include "fake_device_manager.h"
#include "fake_facade.h"
#include "fake_kcl.h"
#include "files.h"
#include "kapi-service/dispatcher/dispatcher.h"
#include "kapi-service/json/queues.h"
#include "kapi-service/kapi.h"

namespace Json {
// Failure messages show JSON values as JSON.
inline void PrintTo(const Value& value, std::ostream* os) { *os << value.toStyledString(); }
}  // namespace Json

namespace kapi_test {

inline Json::Value parseJson(const std::string& text) {
  Json::Value value;
  Json::Reader reader;
  EXPECT_TRUE(reader.parse(text, value, false)) << text;
  return value;
}

// The next text try_get hands out, waiting at most `timeout` for it (a guard against a hang only).
inline std::optional<std::string> nextText(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char buffer[65536];
  for (;;) {
    size_t required = 0;
    const kapi::TryGetOutcome outcome = kapi::try_get(buffer, sizeof buffer, &required);
    if (outcome == kapi::TryGetOutcome::okay) return std::string(buffer, required);
    if (outcome != kapi::TryGetOutcome::nothing) {
      ADD_FAILURE() << "try_get: " << outcome;
      return std::nullopt;
    }
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

inline std::optional<Json::Value> next(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  const auto text = nextText(timeout);
  if (!text) return std::nullopt;
  return parseJson(*text);
}

// Puts one request and returns the next message (the reply, when nothing else is in flight).
inline Json::Value ask(const std::string& json) {
  EXPECT_EQ(kapi::put(json.c_str()), kapi::PutOutcome::okay) << json;
  const auto reply = next();
  EXPECT_TRUE(reply.has_value()) << "no reply to " << json;
  return reply.value_or(Json::Value());
}

// Terminates the library and returns every message handed out before the terminated value.
inline std::vector<Json::Value> terminateAndDrain() {
  kapi::terminate();
  std::vector<Json::Value> out;
  char buffer[65536];
  for (;;) {
    size_t required = 0;
    const kapi::TryGetOutcome outcome = kapi::try_get(buffer, sizeof buffer, &required);
    if (outcome == kapi::TryGetOutcome::okay) {
      out.push_back(parseJson(std::string(buffer, required)));
      continue;
    }
    EXPECT_EQ(outcome, kapi::TryGetOutcome::terminated);
    return out;
  }
}

// Deletes whatever waits on the response queue (tests that drive a dispatcher without the threads).
inline void dropResponses() {
  kelo::Message* message = nullptr;
  while (kelo::responseQueue().try_dequeue(message)) delete message;
}

using kelo_test::threadCount;

// A directory of its own for one test, removed at the end.
// The doubles at their defaults, the notification switches reset, nothing on the response queue.
class DoublesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_kcl::reset();
    fake_ddb::reset();
    fake_facade::reset();
    dropResponses();
    kelo::Dispatcher::resetNotifications();
  }
  void TearDown() override { dropResponses(); }
};

// A library configured on the doubles; terminated at the end.
class ServiceTest : public DoublesTest {
 protected:
  void TearDown() override {
    kapi::terminate();
    DoublesTest::TearDown();
  }

  kapi::ConfigOutcome configure(kapi::LogLevel level = kapi::LogLevel::none, const char* provisions = "{}") {
    return kapi::configure("testkea", dir_.path().c_str(), provisions, level, 0, nullptr);
  }

  TempDir dir_;
};

}  // namespace kapi_test
