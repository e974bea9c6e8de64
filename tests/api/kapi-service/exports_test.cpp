// The exported functions' tables: outcome numbers of the three layers, the printers, the literal
// paths, and the answers before the library is configured.
#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>
#include <string>

#include "kapi-service/json/queues.h"
#include "kapi-service/json/start.h"
#include "kapi-service/paths.h"
#include "kapi_session.h"

namespace {

// Goes through the type's own stream operator, and an exception thrown there passes straight out
// to the caller, which the EXPECT_THROW checks further down depend on.
template <typename T>
std::string printed(T value) {
  std::ostringstream os;
  os << value;
  return os.str();
}

// The C functions return these outcomes as plain integers, for example 1 from kapiPut when nothing
// is running, so renumbering an enumerator changes what C callers see. The same name can have
// different numbers: error is 4 for get but 5 for try-get, which has the extra outcome "nothing"
// at 1.
TEST(KapiExports, OutcomeNumbersOfTheExportedEnumerations) {
  EXPECT_EQ(static_cast<int>(kapi::ConfigOutcome::failedToInit), 1);
  EXPECT_EQ(static_cast<int>(kapi::ConfigOutcome::invalidProvisionJSON), 2);
  EXPECT_EQ(static_cast<int>(kapi::ConfigOutcome::missingKEAName), 3);
  EXPECT_EQ(static_cast<int>(kapi::ConfigOutcome::error), 4);
  EXPECT_EQ(static_cast<int>(kapi::GetOutcome::terminated), 3);
  EXPECT_EQ(static_cast<int>(kapi::GetOutcome::error), 4);
  EXPECT_EQ(static_cast<int>(kapi::TryGetOutcome::nothing), 1);
  EXPECT_EQ(static_cast<int>(kapi::TryGetOutcome::error), 5);
  EXPECT_EQ(static_cast<int>(kapi::PutOutcome::unparseableJSON), 2);
  EXPECT_EQ(static_cast<int>(kapi::PutOutcome::error), 3);
  // The JSON layer's get outcomes are the exported ones' first four, try-get's the first five.
  EXPECT_EQ(static_cast<int>(kelo::JsonGetOutcome::terminated), static_cast<int>(kapi::GetOutcome::terminated));
  EXPECT_EQ(static_cast<int>(kelo::JsonTryGetOutcome::terminated), static_cast<int>(kapi::TryGetOutcome::terminated));
}

// A number outside the enumeration prints a fallback text instead of throwing. The texts are
// pinned as they are, and their prefix is not always the C++ type's name: kapi::PutOutcome prints
// as "JsonPutOutcome".
TEST(KapiExports, PrintersOfTheExportedEnumerationsNeverThrow) {
  // The printing happens while this array is being filled, so a printer that throws fails the test
  // before the loop starts.
  const std::pair<std::string, std::string> cases[] = {
      {printed(kapi::LogLevel::none), "LogLevel::none"},
      {printed(kapi::LogLevel::verbose), "LogLevel::verbose"},
      {printed(static_cast<kapi::LogLevel>(5)), "Unexpected LogLevel"},
      {printed(kapi::ConfigOutcome::okay), "ConfigOutcome::okay"},
      {printed(kapi::ConfigOutcome::missingKEAName), "ConfigOutcome::missingKEAName"},
      {printed(static_cast<kapi::ConfigOutcome>(-1)), "Unexpected ConfigOutcome"},
      {printed(kapi::GetOutcome::bufferTooSmall), "GetOutcome::bufferTooSmall"},
      {printed(static_cast<kapi::GetOutcome>(5)), "Unexpected JsonGetOutcome"},
      {printed(kapi::TryGetOutcome::nothing), "TryGetOutcome::nothing"},
      {printed(static_cast<kapi::TryGetOutcome>(6)), "Unexpected JsonTryGetOutcome"},
      {printed(kapi::PutOutcome::okay), "JsonPutOutcome::okay"},
      {printed(kapi::PutOutcome::error), "JsonPutOutcome::error"},
      {printed(static_cast<kapi::PutOutcome>(4)), "Unexpected JsonPutOutcome"},
      {printed(kapi::Path::InfoGet), "Path::InfoGet"},
      {printed(kapi::Path::KeyDelete), "Path::KeyDelete"},
      {printed(static_cast<kapi::Path>(30)), "Unexpected Path"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(text, expected);
}

// The counterpart of the previous test: the kelo printers throw where the kapi ones fall back. The
// limits differ too, since 4 is kapi::ConfigOutcome::error but lies outside kelo::ConfigOutcome.
TEST(KapiExports, PrintersOfTheJsonLayerThrowOutsideTheirEnumeration) {
  EXPECT_EQ(printed(kelo::JsonPutOutcome::unparseableJSON), "JsonPutOutcome::unparseableJSON");
  EXPECT_EQ(printed(kelo::JsonGetOutcome::notRunning), "JsonGetOutcome::notRunning");
  EXPECT_EQ(printed(kelo::LogLevel::debug), "LogLevel::debug");
  EXPECT_EQ(printed(kelo::ConfigOutcome::failedToInit), "ConfigOutcome::failedToInit");
  EXPECT_THROW(printed(static_cast<kelo::JsonPutOutcome>(3)), std::runtime_error);
  EXPECT_THROW(printed(static_cast<kelo::JsonGetOutcome>(4)), std::runtime_error);
  EXPECT_THROW(printed(static_cast<kelo::JsonTryGetOutcome>(5)), std::runtime_error);
  EXPECT_THROW(printed(static_cast<kelo::LogLevel>(5)), std::runtime_error);
  EXPECT_THROW(printed(static_cast<kelo::ConfigOutcome>(4)), std::runtime_error);
}

TEST(KapiExports, LiteralPathsRoundTrip) {
  for (int v = 0; v < kapi::pathCount; ++v) {
    const auto path = static_cast<kapi::Path>(v);
    const char* literal = kapi::translatePath(path);
    ASSERT_NE(literal, nullptr) << v;
    // Starts as the value of a real path, so a translation that reports success without writing
    // its result is caught for every path other than KeyDelete.
    kapi::Path back = kapi::Path::KeyDelete;
    EXPECT_TRUE(kapi::translateLiteralPath(literal, &back)) << literal;
    EXPECT_EQ(back, path) << literal;
  }
  EXPECT_STREQ(kapi::translatePath(kapi::Path::NotificationGet), "notifications/get");
  EXPECT_STREQ(kapi::translatePath(kapi::Path::EventRANonceData), "roaming-auth/report/nonce");
  // The number 30 lies outside the enumeration and gives a null pointer, so a caller that casts
  // numbers has to check the result.
  EXPECT_EQ(kapi::translatePath(static_cast<kapi::Path>(30)), nullptr);
  kapi::Path path = kapi::Path::Buzz;
  EXPECT_TRUE(kapi::translateLiteralPath("provisions/changed", &path));
  EXPECT_EQ(path, kapi::Path::EventOnProvisionsChangedData);
  // Set back to Buzz because the successful lookup above changed it. A failed lookup must leave
  // the caller's variable untouched, and the loop checks that after each text.
  path = kapi::Path::Buzz;
  // Matching is exact: a capital letter, a trailing space and the empty string all fail, and the
  // reserved finish path is not offered here either.
  for (const char* text : {"Info/get", "info/get ", "", "*finish*/run"}) {
    EXPECT_FALSE(kapi::translateLiteralPath(text, &path)) << text;
    EXPECT_EQ(path, kapi::Path::Buzz);
  }
  EXPECT_FALSE(kapi::translateLiteralPath(nullptr, &path));
}

// The buffer and the size start with values of their own, "x" and 7, so that the checks can see
// them being cleared. The C functions must give the same outcomes as numbers: 1 from kapiPut and 2
// from kapiTryGet both mean notRunning.
TEST(KapiExports, BeforeConfigureNothingRuns) {
  char buffer[16] = "x";
  size_t required = 7;
  EXPECT_EQ(kapi::put(R"({"path":"notifications/get"})"), kapi::PutOutcome::notRunning);
  EXPECT_EQ(kapiPut(R"({"path":"notifications/get"})"), 1);
  EXPECT_EQ(kapi::put(kapi::Path::InfoGet, "{}"), kapi::PutOutcome::notRunning);
  EXPECT_EQ(kapi::get(buffer, sizeof buffer, &required), kapi::GetOutcome::notRunning);
  EXPECT_EQ(required, 0u);
  EXPECT_STREQ(buffer, "");
  EXPECT_EQ(kapi::try_get(buffer, sizeof buffer, &required), kapi::TryGetOutcome::notRunning);
  EXPECT_EQ(kapiTryGet(buffer, sizeof buffer, &required), 2);
  // A zero size is answered before anything else.
  EXPECT_EQ(kapi::get(buffer, 0, &required), kapi::GetOutcome::bufferTooSmall);
  EXPECT_EQ(required, 1u);
  // With a size of zero the C form accepts null for both pointers.
  EXPECT_EQ(kapiGet(nullptr, 0, nullptr), 2);
  // Terminating without having configured must return normally, in the C++ form and in the C form.
  kapi::terminate();
  kapiTerminate();
}

// The path argument replaces any "path" in the text, so "other" becomes "info/get" while
// "exchange" stays. The text "null" counts as an empty object and ends up holding only the path.
// An array cannot hold a path, so it gives an error and queues nothing.
TEST(KapiExports, ThePathFormWritesThePath) {
  // Without a queue handler nothing is queued, so run the path form with the running flag borrowed
  // and put opened as configure opens it.
  kelo::queueHandlerRunning().store(true);
  kelo::openRequests();
  EXPECT_EQ(kapi::put(kapi::Path::InfoGet, R"({"path":"other","exchange":"e"})"), kapi::PutOutcome::okay);
  EXPECT_EQ(kapi::put(kapi::Path::RandomRun, "null"), kapi::PutOutcome::okay);
  EXPECT_EQ(kapi::put(kapi::Path::RandomRun, "[]"), kapi::PutOutcome::error);
  // Both borrowed states are put back, as the test that expects notRunning relies on the running
  // flag being off, whichever order the tests run in.
  kelo::closeRequests();
  kelo::queueHandlerRunning().store(false);
  kelo::Message* message = nullptr;
  // The messages come out in the order they were put, and whoever takes one from the queue has to
  // delete it.
  ASSERT_TRUE(kelo::requestQueue().try_dequeue(message));
  EXPECT_EQ(message->json, kapi_test::parseJson(R"({"path":"info/get","exchange":"e"})"));
  EXPECT_TRUE(message->request);
  delete message;
  ASSERT_TRUE(kelo::requestQueue().try_dequeue(message));
  EXPECT_EQ(message->json, kapi_test::parseJson(R"({"path":"random/run"})"));
  delete message;
  // An empty queue shows that the refused "[]" left no message behind.
  EXPECT_FALSE(kelo::requestQueue().try_dequeue(message));
}

// A slash is added only when the directory does not already end in one. An empty directory becomes
// "."; plain joining would turn it into "/kcl.log", in the root directory.
TEST(KapiExports, LogPathsOfTheTwoLibraries) {
  EXPECT_EQ(kelo::kclLogPath("/var/log/kea"), "/var/log/kea/kcl.log");
  EXPECT_EQ(kelo::kclLogPath("/var/log/kea/"), "/var/log/kea/kcl.log");
  EXPECT_EQ(kelo::kclLogPath(""), "./kcl.log");
}

}  // namespace
