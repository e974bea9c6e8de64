// The library's restart after the bridge went, where a KEA meets it, through the real library's test
// build against Bandforge: the bridge goes again as a restart attempt attaches (the attempt held at
// the build's seam once its library reported itself initialised, and at moments swept over the first
// 100 ms after Bandforge sees the library attach). The restart goes on until the library stays
// attached, the KEA hears each loss once, and the band works again.
#include <gtest/gtest.h>
#include <json/value.h>

#include <chrono>
#include <string>
#include <thread>

#include "support/bandforge_kea.h"
#include "support/kea_ledger.h"

namespace {

using e2e::BandforgeKea;
using e2e::KeaClient;
using e2e::KeaLedger;

constexpr int kHeldMs = 45000;  // for the restart to reach the seam

bool reports(const Json::Value& message, const char* err) {
  return message["path"] == "notifications/report/general-error" && message["event"]["err"] == err;
}

class Restarts : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(session_.start(0) && session_.configure()) << session_.failure(); }

  // The bridge drops its clients; true once Bandforge listens again.
  bool drop() {
    session_.emulator.send("drop-clients");
    return session_.emulator.expect("dropped-clients") == "dropped-clients " + std::to_string(session_.port);
  }

  BandforgeKea session_{BANDFORGE_E2E_HOST, KAPI_REAL_LIBRARY};
  KeaClient& kea_ = session_.kea;
  KeaLedger ledger_{session_};
};

TEST_F(Restarts, TheBridgeGoesAgainAsTheRestartAttaches) {
  const auto hold = kea_.seam<void (*)()>("kapiTestHoldNextRestartAttach");
  const auto held = kea_.seam<int (*)(int)>("kapiTestRestartAttachHeld");
  const auto release = kea_.seam<void (*)()>("kapiTestReleaseRestartAttach");
  ASSERT_TRUE(hold && held && release) << "the test build's restart-attach seams";
  const auto band = ledger_.addBand();
  ASSERT_TRUE(band) << session_.failure();
  const auto pid = ledger_.provision(*band);
  ASSERT_TRUE(pid && session_.waitUntilPresent(*pid)) << session_.failure();
  const auto lost = [](const Json::Value& m) { return reports(m, "hubDaemonMissing"); };
  Json::Value request;
  request["pid"] = *pid;

  // -1: at the seam, where the restart has not yet looked whether it stayed attached; else the ms
  // after Bandforge sees the library attach again.
  int losses = 0;
  for (const int afterMs : {-1, 0, 50, 100}) {
    SCOPED_TRACE(afterMs < 0 ? std::string("held as the restart attaches")
                             : std::to_string(afterMs) + " ms after the library attaches again");
    if (afterMs < 0) hold();
    ASSERT_TRUE(drop()) << session_.transcripts();
    if (afterMs < 0) {
      ASSERT_EQ(held(kHeldMs), 1) << kea_.transcript();
      ASSERT_TRUE(drop()) << session_.transcripts();
    } else {
      // The restart attaches 2 s after the loss: armed well before.
      session_.emulator.send("drop-after-attach " + std::to_string(afterMs));
      ASSERT_TRUE(session_.emulator.expect("armed-attach-drop")) << session_.transcripts();
      ASSERT_EQ(session_.emulator.expect("dropped-clients"), "dropped-clients " + std::to_string(session_.port))
          << session_.transcripts();
    }
    losses += 2;
    for (int i = 1; i <= 2; ++i) ASSERT_TRUE(kea_.next(lost)) << "loss " << i << "\n" << kea_.transcript();
    if (afterMs < 0) {
      release();
      ASSERT_TRUE(kea_.next([](const Json::Value& m) {
        return reports(m, "An attempted restart of KAPI has failed, will try again");
      })) << kea_.transcript();
    }
    ASSERT_TRUE(session_.attachedAgain()) << session_.failure();
    ASSERT_TRUE(session_.waitUntilPresent(*pid)) << session_.failure();
    EXPECT_TRUE(session_.succeed("random/run", request)) << session_.failure();
    EXPECT_EQ(ledger_.check(), "");
  }
  int heard = 0;
  for (const auto& message : kea_.received()) heard += lost(message) ? 1 : 0;
  EXPECT_EQ(heard, losses) << kea_.transcript();
  EXPECT_EQ(kea_.error(), "");
}

}  // namespace
