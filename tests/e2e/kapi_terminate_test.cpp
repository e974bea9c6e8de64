// Terminate of the shipped library where a KEA meets it, against a real Bandforge: while the
// library restarts after the bridge went away, and while eight KEA threads put as fast as they can
// (in a KEA process of its own, kapi_terminate_kea, which really unloads the library at the end).
// Each terminate must run none of its bounded waits out (as its log records them), its reports are
// checked, and no thread of the library may be left.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "../api/support/files.h"
#include "../support/child_process.h"
#include "../support/threads.h"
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

// Terminate's own waits are bounded (5 s each for the runtime's event queues, the library's threads
// and the communication library's timer threads, 10 s for what still uses the device database, ...)
// and each logs how it ended: "wait for <what>: done after <n> ms" when what it waited for came, or
// "...: ran out after <n> ms". That record, not the clock, tells whether terminate ran one out. The
// clock only catches a terminate that hangs: about twice all of those bounds and a restart's 20 s
// attempt together (some 80 s).
constexpr long long kTerminateBackstopMs = 150000;

// The waits that every terminate of a configured library goes through.
const char* const kTerminateWaits[] = {
    "the event queues to close",
    "the bands to disconnect",
    "the uses of the device database",
    "the device database's lock",
    "the device database to be destroyed",
    "the device database still shutting down",
    "the library's threads",
    "the communication library's timer threads",
};

// The lines of `text` that hold `part`.
std::string linesWith(const std::string& text, const std::string& part) {
  std::istringstream in(text);
  std::string lines;
  for (std::string line; std::getline(in, line);)
    if (line.find(part) != std::string::npos) lines += line + "\n";
  return lines;
}

// Every terminate in `kapiLog` (from "Terminate!" to "Terminated!") went through its waits, each done
// in time and none run out; nor did the communication library's finish run out its wait (`kclLog`).
void expectEveryWaitDone(const std::string& kapiLog, const std::string& kclLog) {
  int terminates = 0;
  for (auto begin = kapiLog.find("Terminate!"); begin != std::string::npos;
       begin = kapiLog.find("Terminate!", begin + 1)) {
    ++terminates;
    const auto end = kapiLog.find("Terminated!", begin);
    const std::string part = kapiLog.substr(begin, end == std::string::npos ? end : end - begin);
    const std::string waits = linesWith(part, "wait for ");
    EXPECT_EQ(countOf(part, ": ran out after "), 0u) << "terminate " << terminates << ":\n" << waits;
    for (const char* wait : kTerminateWaits)
      EXPECT_EQ(countOf(part, std::string("wait for ") + wait + ": done after "), 1u)
          << "terminate " << terminates << ": " << wait;
  }
  EXPECT_GT(terminates, 0);
  EXPECT_EQ(countOf(kclLog, ": ran out after "), 0u) << linesWith(kclLog, "wait for ");
  EXPECT_GT(countOf(kclLog, "wait for the timer threads: done after "), 0u);
}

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
  EXPECT_LT(terminateMs, kTerminateBackstopMs);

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
  const std::string kclLog = dir.path() + "/kcl.log";
  const std::string kclText = kapi_test::readFile(kclLog);
  EXPECT_EQ(countOf(text, "Restart failed"), 0u);
  // Prompt: the restart's attempt under way gives up as terminate begins, rather than completing
  // (its start fails after 15 s) or waiting its 20 s out; and none of terminate's own waits is run out.
  const std::string attempt = text.substr(text.rfind("re-init attempted"));  // seen above
  EXPECT_EQ(countOf(attempt, "completed restart::"), 0u) << linesWith(attempt, "restart");
  EXPECT_EQ(countOf(attempt, "restart did not complete"), 0u) << linesWith(attempt, "restart");
  EXPECT_EQ(countOf(attempt, "restart abandoned, shutting down"), 1u) << linesWith(attempt, "restart");
  expectEveryWaitDone(text, kclText);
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
  expectEveryWaitDone(kapi_test::readFile(log).substr(text.size()),
                      kapi_test::readFile(kclLog).substr(kclText.size()));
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
  const auto pid = session.provisionThenTerminate(stored);
  ASSERT_TRUE(pid) << session.failure();

  kapi_test::TempDir dir;
  std::string output;
  const int status = runTerminateKea(dir.path(), session.port, stored, *pid, output);
  std::cout << output << std::flush;
  const std::string log = kapi_test::readFile(dir.path() + "/kapi.log");
  EXPECT_EQ(status, 0) << output << "\n--- kapi.log (end) ---\n"
                       << log.substr(log.size() > 20000 ? log.size() - 20000 : 0);
  const auto reported = output.find("terminate: ");
  ASSERT_NE(reported, std::string::npos);
  EXPECT_LT(std::stoll(output.substr(reported + 11)), kTerminateBackstopMs);
  // Prompt: the finish does not wait behind the backlog. No request starts once terminate has begun
  // (but those the fifteen dispatchers took just then, one each), the requests running end by
  // terminate, none at its deadline; and none of terminate's own waits is run out, in the terminate
  // under the puts nor in the one the unload runs.
  const auto begun = log.find("Terminate!");
  ASSERT_NE(begun, std::string::npos);
  EXPECT_LE(countOf(log.substr(begun, log.find("Terminated!", begun) - begun), " handling: "), 15u);
  EXPECT_EQ(countOf(output, " x timed out"), 0u);
  EXPECT_EQ(countOf(output, " x early timeout"), 0u);
  EXPECT_EQ(countOf(log, "Terminated!"), 2u);
  expectEveryWaitDone(log, kapi_test::readFile(dir.path() + "/kcl.log"));
  EXPECT_EQ(countOf(log, "still running after terminate"), 0u);
  session.kea.unload();
}

}  // namespace
