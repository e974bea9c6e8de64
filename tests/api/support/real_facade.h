// A test on the real facade and device database (kapi-facade, kapi-ddb) with the fake communication
// library: a logger of its own for the process (before the first persistence set-up, which would
// make one in the working directory), the database's short pauses, and the library's state as a
// terminate leaves it before and after every test.
#pragma once

#include <gtest/gtest.h>

#include "api/common/log.h"
#include "api/device-manager/device_manager.h"
#include "api/kelo-private/private_kelo.h"
#include "ddb_harness.h"
#include "fake_kcl.h"
#include "files.h"

namespace kapi_test {

class RealFacadeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static TempDir* const directory = new TempDir;
    kelo::log::initFile(directory->path() + "/kapi.log", kelo::log::Severity::debug);
  }
  void SetUp() override {
    kelo::DeviceManager::setPauses(testPauses());
    fake_kcl::reset();
    restart();
  }
  void TearDown() override {
    facade().finish();
    restart();
    fake_kcl::reset();
  }
  static kelo::PrivateKelo& facade() { return kelo::PrivateKelo::pAPI(); }
  // As terminate leaves it: no runtime, a fresh database.
  static void restart() {
    facade().setRuntime(nullptr);
    facade().setShuttingDown(false);
    dropDatabase();
    kelo::Kelo::RESET_API();
  }
  static kelo::DeviceManager& database() { return *kelo::DeviceManager::instance(); }

  KeaStore store_;
};

}  // namespace kapi_test
