// The shut-down's windows in the real library's test build, with no bridge listening (init gives up
// after short start attempts through the build's seam, while the JSON service and the device
// database run): a dispatcher that has the device database in hand while terminate deletes it, and
// a thread of the library still running when the library is unloaded. The build's seams hold a
// thread at each window; under the sanitizers a use of freed memory, or a message an unload did
// not give back, fails the test program.
//
// The unload test gives back everything the load took: nothing of that load may be used after it,
// so it comes last (ctest runs each test in a process of its own).
#include <gtest/gtest.h>

#include <chrono>
#include <initializer_list>
#include <string>
#include <thread>

#include "../api/support/files.h"
#include "../support/free_port.h"
#include "kea_client.h"

namespace {

using e2e::KeaClient;
using namespace std::chrono_literals;

constexpr auto kWait = 30s;  // for a log line
constexpr int kWaitMs = 45000;  // for a held thread

const std::string kWaitsForUse = "waiting for the uses of the device database still under way: 1";
const std::string kDestroyed = "device manager destructor is complete";

template <typename Function>
Function seam(const KeaClient& kea, const char* name) {
  return reinterpret_cast<Function>(kea.symbol(name));
}

// Configure fails with no bridge (outcome 3), the JSON service and the database up: terminate then
// runs its whole sequence.
void configureWithoutBridge(KeaClient& kea, const std::string& logDirectory) {
  const auto setTimeouts = seam<void (*)(int, int)>(kea, "kapiTestSetTimeouts");
  ASSERT_NE(setTimeouts, nullptr);
  setTimeouts(0, 200);
  KeaClient::Settings settings;
  settings.logDirectory = logDirectory;
  settings.port = kelo_test::free_port();  // nothing listens there
  settings.host = "127.0.0.1";
  ASSERT_EQ(kea.configure(settings), KeaClient::failedToInit);
  setTimeouts(0, 0);
}

// The first of `texts` that the file holds, waiting up to `timeout`; "" when none came.
std::string waitForOneOf(const std::string& path, std::initializer_list<std::string> texts) {
  const auto until = std::chrono::steady_clock::now() + kWait;
  for (;;) {
    const std::string content = kapi_test::readFile(path);
    for (const std::string& text : texts)
      if (content.find(text) != std::string::npos) return text;
    if (std::chrono::steady_clock::now() > until) return {};
    std::this_thread::sleep_for(10ms);
  }
}

std::size_t countOf(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(ShutdownWindows, TerminateWaitsForADispatcherThatHasTheDatabaseInHand) {
  kapi_test::TempDir dir;
  KeaClient kea(KAPI_REAL_LIBRARY);
  ASSERT_TRUE(kea.loaded()) << kea.error();
  const auto hold = seam<void (*)()>(kea, "kapiTestHoldNextDatabaseUse");
  const auto held = seam<int (*)(int)>(kea, "kapiTestDatabaseUseHeld");
  const auto release = seam<void (*)()>(kea, "kapiTestReleaseDatabaseUse");
  ASSERT_TRUE(hold && held && release);
  configureWithoutBridge(kea, dir.path());
  const std::string log = dir.path() + "/kapi.log";

  // A restore passes the dispatcher's stop check and is held with the database in hand.
  hold();
  Json::Value request;
  request["provisions"] = Json::Value(Json::objectValue);
  const auto exchange = kea.send("provision-management/run", request);
  ASSERT_TRUE(exchange);
  ASSERT_EQ(held(kWaitMs), 1);

  // Terminate deletes the database meanwhile: its destructor, done shutting it down, waits for the
  // use (without the wait it completes, and the dispatcher goes on with freed memory).
  std::thread terminating([&] { kea.terminate(); });
  const std::string seen = waitForOneOf(log, {kWaitsForUse, kDestroyed});
  release();
  terminating.join();
  EXPECT_EQ(seen, kWaitsForUse);

  const std::string text = kapi_test::readFile(log);
  const auto waited = text.find(kWaitsForUse);
  ASSERT_NE(waited, std::string::npos) << text;
  EXPECT_NE(text.find(kDestroyed, waited), std::string::npos);
  EXPECT_EQ(countOf(text, "failed to properly destruct device manager"), 0u);
  // The request is answered, before the end of the stream.
  EXPECT_TRUE(kea.terminated());
  EXPECT_TRUE(kea.reply(*exchange, 0ms)) << kea.transcript();
  EXPECT_EQ(kea.error(), "");
}

TEST(ShutdownWindows, AnUnloadLeavesInPlaceWhatAThreadLeftRunningStillUses) {
  kapi_test::TempDir dir;
  KeaClient kea(KAPI_REAL_LIBRARY);
  ASSERT_TRUE(kea.loaded()) << kea.error();
  const auto startLate = seam<int (*)()>(kea, "kapiTestStartLateThread");
  const auto releaseLate = seam<int (*)(int)>(kea, "kapiTestReleaseLateThread");
  const auto unload = seam<void (*)()>(kea, "kapiTestUnload");
  ASSERT_TRUE(startLate && releaseLate && unload);
  configureWithoutBridge(kea, dir.path());
  const std::string log = dir.path() + "/kapi.log";

  // Terminate waits its bounded time for the late thread, which runs on past it; so does the unload.
  ASSERT_EQ(startLate(), 1);
  kea.terminate();
  EXPECT_TRUE(kea.terminated());
  unload();
  // Let go, the thread uses the database, the log and the queues the unload left in place.
  ASSERT_EQ(releaseLate(kWaitMs), 1);

  std::string text = kapi_test::readFile(log);
  EXPECT_EQ(countOf(text, "library thread still running after 5000 ms: test: late thread"), 1u) << text;
  EXPECT_EQ(countOf(text, "unload: threads still running (library: 1, timers: 0)"), 1u) << text;
  EXPECT_EQ(countOf(text, "late thread: released, device database present"), 1u) << text;

  // With no thread left, the unload gives back everything, the report the late thread queued
  // included (the leak check at exit finds it otherwise).
  unload();
  text = kapi_test::readFile(log);
  EXPECT_EQ(countOf(text, "unload: threads still running"), 1u) << text;
  EXPECT_EQ(kea.error(), "");
}

}  // namespace
