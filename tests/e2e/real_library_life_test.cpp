// The real library (its test build: what ships, plus seams) in a KEA process of its own against a
// real Bandforge: configured over the bridge, then either left running at process exit (nothing is
// shut down, the process ends cleanly) or unloaded (terminate runs the facade's finish of a running
// library, and no thread of it is left).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "../api/support/files.h"
#include "../api/support/load_client_run.h"
#include "support/emulator_process.h"

namespace {

TEST(RealLibraryLife, AKeaProcessExitsOrUnloadsTheLibraryRunningAgainstBandforge) {
  e2e::Emulator emulator{BANDFORGE_E2E_HOST};
  const int port = emulator.launch();
  ASSERT_GT(port, 0) << emulator.transcript();

  for (const char* mode : {"exit", "dlclose"}) {
    SCOPED_TRACE(mode);
    kapi_test::TempDir dir;
    EXPECT_EQ(kapi_test::runLoadClient(KAPI_LOAD_CLIENT, KAPI_REAL_LIBRARY, dir.path(), mode, port), 0);
    const std::string log = kapi_test::readFile(dir.path() + "/kapi.log");
    EXPECT_NE(log.find("kclSetIpAndPort() -- kcl call, host: 127.0.0.1, port: " + std::to_string(port)),
              std::string::npos);
    EXPECT_NE(log.find("KCL successfully initialised"), std::string::npos);
    EXPECT_NE(log.find("KAPI configured: yes"), std::string::npos);
    const bool unloaded = std::string(mode) == "dlclose";
    EXPECT_EQ(log.find("finished successfully") != std::string::npos, unloaded);
    EXPECT_EQ(log.find("Terminated!") != std::string::npos, unloaded);
    struct stat info {};
    ASSERT_EQ(::stat((dir.path() + "/kcl.log").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_NE(kapi_test::readFile(dir.path() + "/kcl.log").find("Bandforge"), std::string::npos);
  }
}

}  // namespace
