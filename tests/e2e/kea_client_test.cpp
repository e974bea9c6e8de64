// The test KEA against the library's test build (its facade and device database are doubles, so
// every configure succeeds without a bridge): requests answered on their exchanges, from several
// threads, across configure and terminate cycles.
#include "kea_client.h"

#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/writer.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

namespace Json {
// Failure messages show JSON values as JSON.
inline void PrintTo(const Value& value, std::ostream* os) {
  *os << value.toStyledString();
}
}  // namespace Json

namespace {

using e2e::KeaClient;

TEST(KeaClient, ConfiguresAsksAndTerminatesTwice) {
  KeaClient kea(KAPI_LIBRARY);
  ASSERT_TRUE(kea.loaded()) << kea.error();

  // A document that does not parse starts nothing: puts are refused, terminate has nothing to stop.
  KeaClient::Settings broken;
  broken.provisions = "{";
  EXPECT_EQ(kea.configure(broken), KeaClient::invalidProvisions);
  EXPECT_FALSE(kea.send("notifications/get").has_value());
  kea.terminate();
  EXPECT_FALSE(kea.terminated());

  for (int cycle = 0; cycle < 2; ++cycle) {
    SCOPED_TRACE("cycle " + std::to_string(cycle));
    ASSERT_EQ(kea.configure(), KeaClient::configureOkay);
    const auto notifications = kea.ask("notifications/get");
    ASSERT_TRUE(notifications) << kea.transcript();
    EXPECT_EQ((*notifications)["successful"], true);
    EXPECT_EQ((*notifications)["completed"], false);
    EXPECT_EQ((*notifications)["path"], "notifications/get");

    // A reply far longer than the reader's first buffer (the request comes back in it) arrives whole.
    const std::string filler(5000, 'x');
    const auto unknown = kea.ask("no/such/path", Json::Value(filler));
    ASSERT_TRUE(unknown) << kea.transcript();
    EXPECT_EQ((*unknown)["successful"], false);
    EXPECT_EQ((*unknown)["errors"][0][0], "unknown path: 'no/such/path'");
    EXPECT_EQ((*unknown)["request"], filler);

    EXPECT_EQ(kea.putText("{"), KeaClient::unparseable);
    // Refused while the library runs; the library and its reader go on.
    EXPECT_EQ(kea.configure(), KeaClient::failedToInit);
    EXPECT_TRUE(kea.ask("notifications/get").has_value()) << kea.transcript();

    kea.terminate();
    EXPECT_TRUE(kea.terminated());
    EXPECT_EQ(kea.putText(R"({"path":"notifications/get"})"), KeaClient::putNotRunning);
    EXPECT_FALSE(kea.reply("none", std::chrono::milliseconds(0)).has_value());
  }
  EXPECT_EQ(kea.error(), "");
  EXPECT_FALSE(kea.latestProvisions().has_value()) << "the doubles save nothing";
}

TEST(KeaClient, RequestsFromSeveralThreadsAreEachAnsweredOnceOnTheirExchange) {
  KeaClient kea(KAPI_LIBRARY);
  ASSERT_TRUE(kea.loaded()) << kea.error();
  ASSERT_EQ(kea.configure(), KeaClient::configureOkay);

  constexpr int kThreads = 4;
  constexpr int kEach = 3;
  std::vector<std::vector<std::string>> answered(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&kea, &answered, t] {
      // Every request of the thread in flight at once, then their replies.
      std::vector<std::string> exchanges;
      for (int i = 0; i < kEach; ++i)
        if (auto exchange = kea.send("notifications/get")) exchanges.push_back(*exchange);
      for (const auto& exchange : exchanges)
        if (auto reply = kea.reply(exchange); reply && (*reply)["exchange"] == exchange)
          answered[t].push_back(exchange);
    });
  }
  for (auto& thread : threads) thread.join();
  kea.terminate();

  std::map<std::string, int> replies;
  for (const auto& message : kea.received()) ++replies[message["exchange"].asString()];
  int total = 0;
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(answered[t].size(), static_cast<size_t>(kEach)) << kea.transcript();
    for (const auto& exchange : answered[t]) EXPECT_EQ(replies[exchange], 1) << exchange;
    total += static_cast<int>(answered[t].size());
  }
  EXPECT_EQ(replies.size(), static_cast<size_t>(total)) << kea.transcript();
}

// A band operation's tracking events travel on its exchange before its reply: only the message that
// carries "successful" answers the request.
TEST(KeaClient, TellsRepliesFromTrackingEventsAndReports) {
  Json::Reader reader;
  struct Row {
    const char* text;
    bool reply, tracking, report;
  };
  const Row rows[] = {
      {R"({"completed":true,"exchange":"s1","path":"sign/run","response":{},"successful":true})", true, false, false},
      {R"({"completed":true,"errors":[["x","error"]],"exchange":"s1","path":"sign/run","successful":false})", true, false,
       false},
      {R"({"completed":false,"exchange":"s1","path":"sign/run","response":{},"tracking":[{"event":"Kelo Band request made"}]})",
       false, true, false},
      {R"({"completed":false,"exchange":"*notifications*","tracking":[{"event":"Kelo Band request made"}]})", false, true,
       false},
      {R"({"completed":false,"event":{"kind":"nonce"},"exchange":"r1","path":"roaming-auth/report/nonce","successful":true})",
       false, false, true},
      {R"({"completed":false,"exchange":"*provisions*","path":"provisions/changed","successful":true})", false, false, true},
  };
  for (const auto& row : rows) {
    Json::Value message;
    ASSERT_TRUE(reader.parse(row.text, message));
    EXPECT_EQ(KeaClient::isReply(message), row.reply) << row.text;
    EXPECT_EQ(KeaClient::isTracking(message), row.tracking) << row.text;
    EXPECT_EQ(KeaClient::isReport(message), row.report) << row.text;
  }
}

}  // namespace
