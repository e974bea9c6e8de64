// The shut-down's windows in the real library's test build, with no bridge listening (init gives up
// after short start attempts through the build's seam, while the JSON service and the device
// database run): a dispatcher that has the device database in hand while terminate deletes it, and
// a thread of the library still running when the library is unloaded. The build's seams hold a
// thread at each window; under the sanitizers a use of freed memory, or a message an unload did
// not give back, fails the test program. What the held request answers must be true of the last
// document the KEA receives.
//
// The unload test gives back everything the load took: nothing of that load may be used after it,
// so it comes last (ctest runs each test in a process of its own).
#include <gtest/gtest.h>
#include <json/writer.h>

#include <chrono>
#include <string>
#include <thread>

#include "../api/support/files.h"
#include "../support/free_port.h"
#include "../support/provisions.h"
#include "kea_client.h"

namespace {

using e2e::KeaClient;
using kapi_test::countOf;
using namespace std::chrono_literals;

constexpr auto kWait = 30s;  // for a log line
constexpr int kWaitMs = 45000;  // for a held thread

const std::string kWaitsForUse = "waiting for the uses of the device database still under way: 1";
const std::string kDestroyed = "device manager destructor is complete";

// The document the KEA configures with: one provision, whose band is never seen.
std::string heldDocument() {
  Json::Value document;
  document["devices"] = Json::Value(Json::arrayValue);
  kelo_test::addUnseenProvisions(document, 1);
  return Json::FastWriter().write(document);
}

// The real library's test build, configured with no bridge (outcome 3): the JSON service and the
// database run, so that terminate runs its whole sequence.
class ShutdownWindows : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kea_.loaded()) << kea_.error();
    const auto setTimeouts = kea_.seam<void (*)(int, int)>("kapiTestSetTimeouts");
    ASSERT_NE(setTimeouts, nullptr);
    setTimeouts(0, 200);
    KeaClient::Settings settings;
    settings.logDirectory = dir_.path();
    settings.port = kelo_test::free_port();  // nothing listens there
    settings.host = "127.0.0.1";
    settings.provisions = heldDocument();
    ASSERT_EQ(kea_.configure(settings), KeaClient::failedToInit);
    setTimeouts(0, 0);
  }

  kapi_test::TempDir dir_;
  KeaClient kea_{KAPI_REAL_LIBRARY};
  const std::string log_ = dir_.path() + "/kapi.log";
};

TEST_F(ShutdownWindows, TerminateWaitsForADispatcherThatHasTheDatabaseInHand) {
  const auto hold = kea_.seam<void (*)()>("kapiTestHoldNextDatabaseUse");
  const auto held = kea_.seam<int (*)(int)>("kapiTestDatabaseUseHeld");
  const auto release = kea_.seam<void (*)()>("kapiTestReleaseDatabaseUse");
  ASSERT_TRUE(hold && held && release);

  // An update (a forget and a restore) passes the dispatcher's stop check and is held with the
  // database in hand.
  const Json::Value kept = kelo_test::unseenProvision(0);
  const Json::Value restored = kelo_test::unseenProvision(1);
  hold();
  Json::Value request;
  request["provisions"][kept["pid"].asString()] = false;
  request["provisions"][restored["pid"].asString()] = restored;
  const auto exchange = kea_.send("provision-management/run", request);
  ASSERT_TRUE(exchange);
  ASSERT_EQ(held(kWaitMs), 1);

  // Terminate deletes the database meanwhile: its destructor, done shutting it down, waits for the
  // use (without the wait it completes, and the dispatcher goes on with freed memory).
  std::thread terminating([&] { kea_.terminate(); });
  const std::string seen = kapi_test::waitForOneOf(log_, {kWaitsForUse, kDestroyed}, kWait);
  release();
  terminating.join();
  EXPECT_EQ(seen, kWaitsForUse);

  const std::string text = kapi_test::readFile(log_);
  const auto waited = text.find(kWaitsForUse);
  ASSERT_NE(waited, std::string::npos) << text;
  EXPECT_NE(text.find(kDestroyed, waited), std::string::npos);
  EXPECT_EQ(countOf(text, "failed to properly destruct device manager"), 0u);
  EXPECT_EQ(countOf(text, "wait for the uses of the device database: done after "), 1u) << text;
  // The request is answered, before the end of the stream: the shut-down had built its last
  // document, so the update is refused, and that document still holds what the KEA had.
  EXPECT_TRUE(kea_.terminated());
  const auto reply = kea_.reply(*exchange, 0ms);
  ASSERT_TRUE(reply) << kea_.transcript();
  EXPECT_EQ((*reply)["successful"], false) << kea_.transcript();
  EXPECT_EQ((*reply)["outcome"], "failed");
  EXPECT_EQ((*reply)["errors"][0][0], "the library is shutting down") << kea_.transcript();
  // The stream has ended, so every document has come: at least the one of the document loaded (the
  // dirty-handler's save, or the shut-down's when that one had not run yet).
  std::size_t documents = 0;
  for (const auto& message : kea_.received()) {
    if (message["path"] != "provisions/changed") continue;
    ++documents;
    EXPECT_TRUE(message["response"]["provisions"]["provisions"].isMember(kept["pid"].asString()))
        << kea_.transcript();
    EXPECT_FALSE(message["response"]["provisions"]["provisions"].isMember(restored["pid"].asString()))
        << kea_.transcript();
  }
  EXPECT_GE(documents, 1u) << kea_.transcript();
  EXPECT_EQ(kea_.error(), "");
}

TEST_F(ShutdownWindows, AnUnloadLeavesInPlaceWhatAThreadLeftRunningStillUses) {
  const auto startLate = kea_.seam<int (*)()>("kapiTestStartLateThread");
  const auto releaseLate = kea_.seam<int (*)(int)>("kapiTestReleaseLateThread");
  const auto unload = kea_.seam<void (*)()>("kapiTestUnload");
  ASSERT_TRUE(startLate && releaseLate && unload);

  // Terminate waits its bounded time for the late thread, which runs on past it; so does the unload.
  ASSERT_EQ(startLate(), 1);
  kea_.terminate();
  EXPECT_TRUE(kea_.terminated());
  unload();
  // Let go, the thread uses the database, the log and the queues the unload left in place.
  ASSERT_EQ(releaseLate(kWaitMs), 1);

  std::string text = kapi_test::readFile(log_);
  EXPECT_EQ(countOf(text, "library thread still running after 5000 ms: test: late thread"), 1u) << text;
  EXPECT_EQ(countOf(text, "wait for the library's threads: ran out after "), 1u) << text;
  EXPECT_EQ(countOf(text, "unload: threads still running (library: 1, timers: 0)"), 1u) << text;
  EXPECT_EQ(countOf(text, "late thread: released, device database present"), 1u) << text;

  // With no thread left, the unload gives back everything, the report the late thread queued
  // included (the leak check at exit finds it otherwise).
  unload();
  text = kapi_test::readFile(log_);
  EXPECT_EQ(countOf(text, "unload: threads still running"), 1u) << text;
  EXPECT_EQ(kea_.error(), "");
}

}  // namespace
