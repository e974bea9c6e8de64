// Terminate of the shipped library where a KEA meets it, against a real Bandforge: while the
// library restarts after the bridge went away, and while eight KEA threads put as fast as they can
// (in a KEA process of its own, kapi_terminate_kea, which really unloads the library at the end).
// Each terminate is timed, its reports checked, and no thread of the library may be left.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "../api/support/files.h"
#include "../support/child_process.h"
#include "../support/threads.h"
#include "kapi-service/json/stop.h"
#include "kea_client.h"
#include "support/bandforge_kea.h"
#include "support/emulator_process.h"

namespace {

using Clock = std::chrono::steady_clock;
using e2e::KeaClient;
using kapi_test::countOf;
using kelo_test::settledThreadCount;
using kelo_test::threadCount;

long long msSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Terminate's own waits are bounded: 5 s each for the library's threads, for the communication
// library's timer threads, and for the runtime's event queues to close; a restart's attempt waits 20 s
// for the library. A terminate that runs any of them out takes longer than this bound; one that runs
// none takes a few hundred ms during a restart and about a second under the flood of puts below
// (two loaded cores, AddressSanitizer).
constexpr long long kTerminateBoundMs = (kelo::terminateThreadsWait - std::chrono::seconds(1)).count();

const char* const kUnableToRestart = "KAPI is unable to restart, KEA must exit";
const char* const kAttemptFailed = "An attempted restart of KAPI has failed, will try again";

TEST(KapiTerminate, WhileTheLibraryRestartsAfterTheBridgeWentAway) {
  kapi_test::TempDir dir;
  KeaClient kea(KAPI_LIBRARY);
  ASSERT_TRUE(kea.loaded()) << kea.error();
  const int threads = threadCount();

  auto bridge = std::make_unique<e2e::Emulator>(BANDFORGE_E2E_HOST);
  const int port = bridge->launch();
  ASSERT_GT(port, 0) << bridge->transcript();
  KeaClient::Settings settings;
  settings.logDirectory = dir.path();
  settings.port = port;
  settings.host = "127.0.0.1";
  ASSERT_EQ(kea.configure(settings), KeaClient::configureOkay) << kea.transcript();
  ASSERT_TRUE(kea.ask("init/get")) << kea.transcript();

  // The bridge goes away: the library reports it and restarts, and its first attempt waits for a
  // bridge that does not come (20 s).
  const auto killed = Clock::now();
  bridge.reset();
  const auto report = kea.next([](const Json::Value& m) {
    return m["path"] == "notifications/report/general-error" && m["event"]["err"] == "hubDaemonMissing";
  });
  ASSERT_TRUE(report) << kea.transcript();
  const std::string log = dir.path() + "/kapi.log";
  ASSERT_TRUE(kapi_test::waitForText(log, "re-init attempted", std::chrono::seconds(30))) << kapi_test::readFile(log);
  // As a KEA met it: terminate 4 s after the bridge went away, the attempt still waiting.
  std::this_thread::sleep_until(killed + std::chrono::seconds(4));
  const size_t before = kea.received().size();
  const auto start = Clock::now();
  kea.terminate();
  const long long terminateMs = msSince(start);
  std::cout << "terminate during a restart: " << terminateMs << " ms (begun " << msSince(killed) - terminateMs
            << " ms after the bridge went away)" << std::endl;
  EXPECT_TRUE(kea.terminated());
  // Prompt: the restart's wait is interrupted, and none of terminate's own waits is run out.
  EXPECT_LT(terminateMs, kTerminateBoundMs);

  // The KEA's own shutdown reports no failed restart.
  const auto received = kea.received();
  for (size_t i = 0; i < received.size(); ++i) {
    const Json::Value& m = received[i];
    if (m["path"] != "notifications/report/general-error") continue;
    EXPECT_NE(m["event"]["err"], kUnableToRestart) << kea.transcript();
    if (i >= before) {
      EXPECT_NE(m["event"]["err"], kAttemptFailed) << kea.transcript();
    }
  }
  const std::string text = kapi_test::readFile(log);
  EXPECT_EQ(countOf(text, "Restart failed"), 0u);
  EXPECT_EQ(countOf(text, "still running after terminate"), 0u);
  EXPECT_EQ(countOf(text, "finished successfully") + countOf(text, "trying to finish when not running"), 1u);
  EXPECT_EQ(settledThreadCount(threads), threads) << "threads before configure, after terminate";

  // A new bridge: the library configures again and serves, and its terminate leaves nothing either.
  e2e::Emulator again(BANDFORGE_E2E_HOST);
  settings.port = again.launch();
  ASSERT_GT(settings.port, 0) << again.transcript();
  const int withBridge = threadCount();
  ASSERT_EQ(kea.configure(settings), KeaClient::configureOkay) << kea.transcript();
  const auto init = kea.ask("init/get");
  ASSERT_TRUE(init) << kea.transcript();
  EXPECT_EQ((*init)["successful"], true);
  kea.terminate();
  EXPECT_EQ(settledThreadCount(withBridge), withBridge) << "threads before configure, after terminate";
  kea.unload();
}

// Runs the terminate KEA in a process of its own; its exit status (-1: no normal exit within the
// deadline), its standard output in `output`.
int runTerminateKea(const std::string& directory, int port, const std::string& provisions,
                    const std::string& pid, std::string& output) {
  const std::string document = directory + "/provisions.json";
  std::ofstream(document) << provisions;
  const std::string outputFile = directory + "/kea-output.txt";
  const int status = kelo_test::runProgram(
      {KAPI_TERMINATE_KEA, KAPI_LIBRARY, directory, std::to_string(port), document, pid},
      std::chrono::seconds(180), outputFile);
  output = kapi_test::readFile(outputFile);
  return status;
}

TEST(KapiTerminate, WhileEightThreadsPutAsFastAsTheyCan) {
  e2e::BandforgeKea session(BANDFORGE_E2E_HOST, KAPI_LIBRARY);
  std::string stored;
  const auto pid = session.provisionForAnotherKea(stored);
  ASSERT_TRUE(pid) << session.failure();

  kapi_test::TempDir dir;
  std::string output;
  const int status = runTerminateKea(dir.path(), session.port, stored, *pid, output);
  std::cout << output << std::flush;
  const std::string log = kapi_test::readFile(dir.path() + "/kapi.log");
  EXPECT_EQ(status, 0) << output << "\n--- kapi.log (end) ---\n"
                       << log.substr(log.size() > 20000 ? log.size() - 20000 : 0);
  // Prompt: the finish does not wait behind the backlog, and none of terminate's own waits is run out.
  const auto reported = output.find("terminate: ");
  ASSERT_NE(reported, std::string::npos);
  EXPECT_LT(std::stoll(output.substr(reported + 11)), kTerminateBoundMs);
  EXPECT_EQ(countOf(log, "Terminated!"), 2u);
  EXPECT_EQ(countOf(log, "still running after terminate"), 0u);
  session.kea.unload();
}

}  // namespace
