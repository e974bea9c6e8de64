// The device database's two client-facing handlers: the notification handler (jobs on the
// notifier queue, run in firing order on one thread whichever thread fired them, no-op and throwing
// handlers) and the provisioning handler (answers without callbacks, the detached disconnected
// callback, copies called unlocked).
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "api/device-manager/notification_handler_impl.h"
#include "api/device-manager/provision_api.h"
#include "log_capture.h"
#include "work_harness.h"

namespace {

using kelo::NotificationHandlerImpl;

// A notifier thread of its own over a queue, as the database runs one.
class Notifier {
 public:
  Notifier() : thread_([this] { run(); }) {}
  ~Notifier() {
    stop_.store(true);
    queue.enqueue([] {});
    thread_.join();
  }
  NotificationHandlerImpl::Queue queue{192};
  std::thread::id id() const { return thread_.get_id(); }

 private:
  void run() {
    while (!stop_.load()) {
      NotificationHandlerImpl::Job job;
      queue.wait_dequeue(job);
      if (!stop_.load() && job) job();
    }
  }
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(NotificationHandler, JobsRunInFiringOrderOnTheNotifierThreadEvenWhenAHandlerThrows) {
  Notifier notifier;
  NotificationHandlerImpl handler(&notifier.queue);
  std::mutex mutex;
  std::vector<std::string> seen;
  std::vector<std::thread::id> threads;
  auto note = [&](std::string what) {
    std::lock_guard<std::mutex> lock(mutex);
    seen.push_back(std::move(what));
    threads.push_back(std::this_thread::get_id());
  };
  handler.setOnFound([&](int tid, std::string pid, int, double, bool, bool) {
    note("found " + std::to_string(tid) + " " + pid);
  });
  handler.setOnFoundChange([&](int tid, std::string, kelo::Found, kelo::Found after) {
    note("foundChange " + std::to_string(tid) + " " + kelo::safeName(after));
    throw std::runtime_error("the KEA's handler failed");
  });
  handler.setOnPresenceChange([&](int, std::string, kelo::Present, kelo::Present after, bool authenticated,
                                  long long remaining) {
    note("presence " + kelo::safeName(after) + (authenticated ? " auth " : " ") + std::to_string(remaining));
  });
  handler.setOnGeneralError([&](kelo::GeneralError code) { note("error " + kelo::safeName(code)); });
  handler.setOnTrackingEvent([&](Json::Value context, std::string text) {
    note("tracking " + context["exchange"].asString() + " " + text);
  });
  handler.setOnProvision(nullptr);  // an empty function is the no-op handler

  Json::Value context;
  context["exchange"] = "x1";
  handler.onFound(5, "aa", -50, -49.5, true, true);
  handler.onFoundChange(5, "aa", kelo::Found::undetected, kelo::Found::authenticated);
  handler.onProvision(5, "aa", true, true);
  handler.onPresenceChange(5, "aa", kelo::Present::no, kelo::Present::yes, true, 59000);
  handler.onGeneralError(kelo::GeneralError::hubDaemonMissing);
  handler.onTrackingEvent(context, "queued");
  handler.onFound(6, "bb", -50, -49.5, true, false);

  ASSERT_TRUE(kapi_test::waitUntil([&] {
    std::lock_guard<std::mutex> lock(mutex);
    return seen.size() == 6;
  }));
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "found 5 aa", "foundChange 5 Found::authenticated", "presence Present::yes auth 59000",
                      "error GeneralError::hubDaemonMissing", "tracking x1 queued", "found 6 bb"}));
  for (const auto& id : threads) EXPECT_EQ(id, notifier.id());
}

// Notifications fired from several threads (the database's event thread, its restart thread, the
// shaker) reach the KEA in the order they were fired: each thread fires in turn, the notifier runs
// them only afterwards.
TEST(NotificationHandler, JobsFiredFromSeveralThreadsRunInTheOrderTheyWereFired) {
  NotificationHandlerImpl::Queue queue(192);
  NotificationHandlerImpl handler(&queue);
  std::vector<int> seen;
  handler.setOnApproached([&](int tid, std::string) { seen.push_back(tid); });
  constexpr int kThreads = 3;
  constexpr int kRounds = 100;
  std::mutex mutex;
  std::condition_variable turn;
  int next = 0;  // the number fired next; thread next % kThreads fires it
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        std::unique_lock<std::mutex> lock(mutex);
        turn.wait(lock, [&] { return next % kThreads == t; });
        handler.onApproached(next++, "");
        turn.notify_all();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  NotificationHandlerImpl::Job job;
  while (queue.try_dequeue(job)) job();
  std::vector<int> fired(kThreads * kRounds);
  for (int i = 0; i < kThreads * kRounds; ++i) fired[static_cast<std::size_t>(i)] = i;
  EXPECT_EQ(seen, fired);
}

TEST(NotificationHandler, TimedKindsLogTheirCallAndTimingFoundAndDetectedNothing) {
  kapi_test::LogCapture log;
  NotificationHandlerImpl::Queue queue(192);
  NotificationHandlerImpl handler(&queue);
  std::atomic<int> provisions{0};
  handler.setOnProvision([&](int, std::string, bool, bool) { ++provisions; });
  handler.onFound(1, "aa", -50, -50.0, true, true);
  handler.onProvision(2, "bb", true, true);
  handler.onTrackingEvent(Json::Value(), "text");
  handler.resetAll();  // installed handlers go; the queued jobs call what is current when they run
  handler.onProvision(3, "cc", false, true);
  NotificationHandlerImpl::Job job;
  while (queue.try_dequeue(job)) job();

  EXPECT_EQ(provisions.load(), 0);
  EXPECT_EQ(log.count("KEA CALLBACK tid: 2, pid: bb"), 2);  // the call and its "done" line
  EXPECT_EQ(log.count("done KEA CALLBACK tid: 3, pid: cc"), 1);
  EXPECT_EQ(log.count("KEA CALLBACK tracking event: text"), 1);
  EXPECT_EQ(log.count("KEA CALLBACK TIMING:: duration before start: "), 3);
  EXPECT_EQ(log.count("pid: aa"), 0);
}

TEST(ProvisionHandler, AnswersWithoutCallbacksAndCallsTheInstalledOnes) {
  kapi_test::LogCapture log;
  kelo::ProvisionAPIHandler handler;
  EXPECT_FALSE(handler.handleDiscovered(1, -40, -40.0, false));
  handler.handleLEDPatternChange(std::make_shared<std::unordered_set<std::string>>());
  EXPECT_EQ(log.count("no onLEDPattrnChange handler"), 1);
  handler.handleProvisioned("aa");
  handler.handleDisconnected(1, "+-+--");  // no callback: no thread

  std::vector<std::string> patterns;
  std::string provisioned;
  handler.onDiscovered([](int handle, int, double, bool) { return handle == 7; });
  handler.onDiscovered([](int handle, int, double, bool) { return handle == 8; });  // replaces the first
  handler.onLEDPatternChange([&](std::shared_ptr<std::unordered_set<std::string>> set) {
    patterns.assign(set->begin(), set->end());
  });
  handler.onProvisioned([&](std::string pid) {
    provisioned = pid;
    throw std::runtime_error("the KEA's handler failed");  // logged; the database goes on
  });
  EXPECT_FALSE(handler.handleDiscovered(7, -40, -40.0, false));
  EXPECT_TRUE(handler.handleDiscovered(8, -40, -40.0, false));
  EXPECT_TRUE(handler.hasLEDPatternChangeHandler());
  handler.handleLEDPatternChange(
      std::make_shared<std::unordered_set<std::string>>(std::unordered_set<std::string>{"+-+--"}));
  EXPECT_EQ(patterns, std::vector<std::string>{"+-+--"});
  handler.handleProvisioned("aa");
  EXPECT_EQ(provisioned, "aa");
  EXPECT_EQ(log.count("exception in the provisioned handler"), 1);

  handler.resetAll();
  EXPECT_FALSE(handler.handleDiscovered(8, -40, -40.0, false));
  EXPECT_FALSE(handler.hasLEDPatternChangeHandler());
}

TEST(ProvisionHandler, TheDisconnectedCallbackRunsOnAThreadOfItsOwnAfterTheCallReturns) {
  kelo::ProvisionAPIHandler handler;
  std::mutex mutex;
  std::condition_variable cv;
  bool release = false;
  bool ran = false;
  std::thread::id where;
  handler.onDisconnected([&](int handle, std::string pattern) {
    std::unique_lock<std::mutex> lock(mutex);
    cv.wait(lock, [&] { return release; });
    EXPECT_EQ(handle, 4);
    EXPECT_EQ(pattern, "--+--");
    where = std::this_thread::get_id();
    ran = true;
    cv.notify_all();
  });
  handler.handleDisconnected(4, "--+--");  // returns while the callback is held back
  handler.onDisconnectedReset();           // the running copy is not affected
  std::unique_lock<std::mutex> lock(mutex);
  release = true;
  cv.notify_all();
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return ran; }));
  EXPECT_NE(where, std::this_thread::get_id());
}

}  // namespace
