// Threads the system refuses, where a KEA meets it: a KEA process of its own (thread_refusal_kea)
// whose pthread_create fails on demand loads the shipped library and configures it against a real
// Bandforge. Whichever thread is refused, configure answers 4 and leaves no thread behind, put
// answers 1, a put taken meanwhile is answered, and the next configure serves the band; a band whose
// threads are refused after configure gets them once threads can be had again; a forget whose thread
// is refused is done all the same; a restart whose thread is refused is reported as one that failed;
// a revocation whose forget cannot start fails and says so, and the KEA's forget then drops the pid.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <string>

#include "../api/support/files.h"
#include "../support/child_process.h"
#include "support/bandforge_kea.h"

namespace {

// Runs the KEA; its exit status (-1: no normal exit within the deadline), its output in `output`.
int runKea(const std::string& directory, int port, const std::string& document, const std::string& pid,
           const std::string& where, int n, std::string& output) {
  const std::string outputFile = directory + "/kea-output.txt";
  const int status = kelo_test::runProgram({THREAD_REFUSAL_KEA, KAPI_LIBRARY, directory, std::to_string(port),
                                            document, pid, where, std::to_string(n)},
                                           std::chrono::seconds(240), outputFile);
  output = kapi_test::readFile(outputFile);
  return status;
}

std::string tail(const std::string& text) {
  return text.substr(text.size() > 20000 ? text.size() - 20000 : 0);
}

struct Refusal {
  const char* what;
  const char* where;   // configure; band: after configure, when the band's threads start; forget: a
                       // forget after configure; restart: once the bridge has gone away; revoke: a
                       // second band revoked after configure (counted among the threads asked for
                       // where the library forgets the revoked pid)
  int n;               // the first thread refused, counted from there
  const char* logged;  // the line that names it
  const char* log;     // in this file of the log directory
};

// The threads configure starts, in the order it starts them: the queue handler (1), the fifteen
// dispatchers (2 to 16), the device database's dirty-handler, notifier and shaker (17 to 19), the
// runtime's event consumer (20), the communication library's init timer, callbacks thread and
// network pump (21 to 23), and once that library runs the device database's event consumer (24).
// A band's threads start when it is first seen: its proximity estimator's worker, then its own.
const Refusal kRefusals[] = {
    {"the queue handler", "configure", 1, "cannot start the thread 'queue handler'", "kapi.log"},
    {"dispatcher 0", "configure", 2, "cannot start the thread 'dispatcher 0'", "kapi.log"},
    {"dispatcher 14", "configure", 16, "cannot start the thread 'dispatcher 14'", "kapi.log"},
    {"a thread of the device database", "configure", 18, "cannot start the thread 'device database notifier'",
     "kapi.log"},
    {"the runtime's event consumer", "configure", 20,
     "cannot start the thread 'event queue consumer: runtime'", "kapi.log"},
    {"the communication library's init timer", "configure", 21,
     "cannot start: the init timer thread could not be started", "kcl.log"},
    {"the communication library's callbacks thread", "configure", 22,
     "cannot start: the callbacks thread could not be started", "kcl.log"},
    {"the communication library's network pump", "configure", 23,
     "cannot start: the network pump thread could not be started", "kcl.log"},
    {"the device database's event consumer, the library already attached", "configure", 24,
     "cannot start the thread 'event queue consumer: device-manager'", "kapi.log"},
    {"the first band's thread", "band", 2, "cannot start the thread 'device ", "kapi.log"},
    {"the first band's proximity estimator", "band", 1, "cannot start the thread 'proximity estimator'",
     "kapi.log"},
    {"the revocation of a forget", "forget", 1, "cannot start the thread 'revoke provision'", "kapi.log"},
    {"the restart after the bridge went away", "restart", 1,
     "cannot start the thread 'restart after a general error'", "kapi.log"},
    {"the forget after a revocation on the band", "revoke", 1, "cannot start the thread 'revoke provision'",
     "kapi.log"},
};

TEST(KapiThreadRefusal, ARefusedThreadIsAClearErrorAndLeavesNothingRunning) {
  // A band provisioned for the KEA, and the document the KEA stores for it; then a second band, for
  // the revocation, and the document that holds both.
  e2e::BandforgeKea session(BANDFORGE_E2E_HOST, KAPI_LIBRARY);
  ASSERT_TRUE(session.start(2) && session.configure()) << session.failure();
  const auto pid = session.provision();
  ASSERT_TRUE(pid) << session.failure();
  const auto stored = session.kea.latestProvisions();
  ASSERT_TRUE(stored);
  ASSERT_TRUE(session.provision("kelo_band1")) << session.failure();
  const auto storedWithSecond = session.kea.latestProvisions();
  ASSERT_TRUE(storedWithSecond);
  session.kea.terminate();

  kapi_test::TempDir documents;
  const std::string document = documents.path() + "/provisions.json";
  const std::string documentWithSecond = documents.path() + "/provisions-with-second.json";
  std::ofstream(document) << Json::FastWriter().write(*stored);
  std::ofstream(documentWithSecond) << Json::FastWriter().write(*storedWithSecond);

  for (const Refusal& refusal : kRefusals) {
    SCOPED_TRACE(refusal.what);
    kapi_test::TempDir dir;
    std::string output;
    const bool revoke = std::string(refusal.where) == "revoke";
    const int status = runKea(dir.path(), session.port, revoke ? documentWithSecond : document, *pid,
                              refusal.where, refusal.n, output);
    std::cout << refusal.what << ":\n" << output << std::flush;
    const std::string kapiLog = kapi_test::readFile(dir.path() + "/kapi.log");
    EXPECT_EQ(status, 0) << output << "\n--- kapi.log (end) ---\n" << tail(kapiLog);
    EXPECT_NE(kapi_test::readFile(dir.path() + "/" + refusal.log).find(refusal.logged), std::string::npos)
        << "the first thread refused was another: " << refusal.n << "\n--- kapi.log (end) ---\n"
        << tail(kapiLog);
    if (std::string(refusal.where) == "configure") {
      EXPECT_NE(kapiLog.find("configure failed: the system refused a thread the library needs"),
                std::string::npos);
    }
    EXPECT_EQ(kapiLog.find("still running after terminate"), std::string::npos) << tail(kapiLog);
  }
}

}  // namespace
