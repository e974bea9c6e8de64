// The acceptor family and the unhandled-event tally, driven through Command's dispatch.
#include "api/command/acceptor.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "api/command/command.h"
#include "fake_kcl.h"
#include "log_capture.h"

namespace {

using kelo::NoteEventsAcceptor;

// Feeds fabricated library events through a minimal concrete Command into an acceptor and checks
// what the acceptor remembers, logs and prints. The helpers build events with chosen payloads, and
// dispatch delivers each one. Log and standard output are captured around the acceptor's lifetime,
// because the verbose report appears when the acceptor is destroyed. The last test calls note
// directly to fill the tally past its limit.
class Dispatcher : public kelo::Command {
 public:
  std::string commandName() const override { return "test"; }
};

// Uses a fresh command for each event, so anything that adds up between calls lives in the
// acceptor. Calling accept needs no setActive.
void dispatch(const std::shared_ptr<kelo::Acceptor>& acceptor, const KclEvent& event) {
  Dispatcher command;
  command.setAcceptor(acceptor);
  command.accept(event, "test");
}

// Reads five entries, so leds must hold at least five.
KclEvent agreement(int handle, std::vector<int> leds) {
  KclEvent e = fake_kcl::event(KCL_EVENT_AGREEMENT, handle);
  for (std::size_t i = 0; i < 5; ++i) e.agreement.leds[i] = leds[i];
  return e;
}

KclEvent discovery(int handle, int rssi) {
  KclEvent e = fake_kcl::event(KCL_EVENT_DISCOVERY, handle);
  e.discovery.rssi = rssi;
  return e;
}

TEST(SilentAcceptor, IgnoresEveryEvent) {
  kapi_test::LogCapture log;
  auto acceptor = std::make_shared<kelo::SilentAcceptor>();
  // Two ranges of event types are skipped, and the test claims nothing about them.
  for (int type = 0; type < KCL_EVENT_TYPE_COUNT; ++type)
    if (type < KCL_EVENT_ACCEL_START || type > KCL_EVENT_GESTURE_STOP)
      if (type < KCL_EVENT_DELEGATED_GK || type > KCL_EVENT_GOT_GK_DELEGATE_DETAILS) dispatch(acceptor, fake_kcl::event(type, 1));
  EXPECT_TRUE(acceptor->unhandledEvents().empty());
  // Finding the prefix at position 0 means the record starts with it; other log lines fail the
  // test.
  for (const auto& record : log.records()) EXPECT_EQ(record.text.rfind("object: ", 0), 0u) << record.text;
}

TEST(NoteEventsAcceptor, QuietTallyNotesWithoutLoggingOrPrinting) {
  kapi_test::LogCapture log;
  testing::internal::CaptureStdout();
  {
    auto acceptor = std::make_shared<NoteEventsAcceptor>(false, "runtime");
    dispatch(acceptor, agreement(3, {1, 0, 1, 1, 0}));
    dispatch(acceptor, fake_kcl::event(KCL_EVENT_CREATED_SK, 3));
    dispatch(acceptor, fake_kcl::event(KCL_EVENT_DELETED_GK, 3));
    dispatch(acceptor, fake_kcl::event(KCL_EVENT_RSSI, 3));
    dispatch(acceptor, fake_kcl::event(KCL_EVENT_RSSI, 3));
    // Tags keep arrival order and duplicates, hence rssi twice. Each LED becomes one sign: 1, 0,
    // 1, 1, 0 reads as +-++-.
    EXPECT_EQ(acceptor->unhandledEvents(), (std::vector<std::string>{"agreement:: handle: 3, leds: led[0]: +-++-",
                                                                     "roaming-auth-sk", "deleted-sk", "rssi", "rssi"}));
    EXPECT_EQ(acceptor->acceptorName(), "runtime");
  }
  // Read after the inner scope has destroyed the acceptor, so a report from its destructor would
  // be caught too.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(log.count("UNHANDLED EVENT"), 0);
}

TEST(NoteEventsAcceptor, VerboseTallyLogsEachTagAndPrintsTheReport) {
  kapi_test::LogCapture log;
  testing::internal::CaptureStdout();
  {
    auto acceptor = std::make_shared<NoteEventsAcceptor>(true, "runtime");
    dispatch(acceptor, discovery(2, -60));
    dispatch(acceptor, fake_kcl::event(KCL_EVENT_DISCONNECTION, 2));
  }
  // The header carries the number of events, and each tag follows on its own indented line.
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Unhandled Events[runtime]: 2\n    discovered:: handle: 2, rssi: -60\n    disconnection:: handle: 2\n");
  EXPECT_EQ(log.count("UNHANDLED EVENT[runtime]: discovered:: handle: 2, rssi: -60"), 1);

  // Even a verbose acceptor prints no header when nothing was noted.
  testing::internal::CaptureStdout();
  { NoteEventsAcceptor empty(true, "quiet"); }
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(NoteEventsAcceptor, ErrorTagComesFromTheEventsOwnCode) {
  fake_kcl::reset();
  // The pending code differs from the one in the event, so a tag built from the wrong source would
  // show up in the comparison.
  fake_kcl::pushErrorCode(KCL_ERROR_BUSY);
  auto acceptor = std::make_shared<NoteEventsAcceptor>(false, "runtime");
  dispatch(acceptor, fake_kcl::errorEvent(KCL_ERROR_TIMEOUT, 4));
  ASSERT_EQ(acceptor->unhandledEvents().size(), 1u);
  EXPECT_EQ(acceptor->unhandledEvents()[0], "ERROR:: " + kelo::Command::errorDescription(KCL_ERROR_TIMEOUT));
  // The library's pending code is left for whoever waits for it.
  EXPECT_EQ(fake_kcl::count("kclGetErrorCode"), 0);
  // A code outside the table does not throw out of the acceptor.
  dispatch(acceptor, fake_kcl::errorEvent(99, 4));
  EXPECT_EQ(acceptor->unhandledEvents()[1], "ERROR:: unknown error code 99");
  fake_kcl::reset();
}

TEST(NoteEventsAcceptor, TheTallyIsBoundedAndCountsWhatItDropped) {
  testing::internal::CaptureStdout();
  {
    NoteEventsAcceptor acceptor(true, "busy");
    // Six notes past the limit. The expected header count of 1030 implies a limit of 1024.
    const std::size_t total = NoteEventsAcceptor::kTallyLimit + 6;
    for (std::size_t i = 0; i < total; ++i) acceptor.note("find");
    const auto tags = acceptor.unhandledEvents();
    // The extra entry is the summary of dropped notes, placed after the tags that were kept.
    ASSERT_EQ(tags.size(), NoteEventsAcceptor::kTallyLimit + 1);
    EXPECT_EQ(tags.back(), "... 6 more");
  }
  const std::string report = testing::internal::GetCapturedStdout();
  // The header counts the dropped notes as well: 1024 kept and 6 dropped make 1030.
  EXPECT_EQ(report.rfind("Unhandled Events[busy]: 1030\n", 0), 0u);
  EXPECT_NE(report.find("\n    ... 6 more\n"), std::string::npos);
}

}  // namespace
