// What the KEA reads from the shipped library, end to end against Bandforge: replies are not buried
// under the reports of three present bands with every notification on, the end of the stream is told
// by the library and not by what a request carried, a text held back for a larger buffer survives a
// terminate and the next configure, and a text that is not valid UTF-8 is refused as not JSON instead
// of being answered on an altered exchange.
#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/writer.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <thread>
#include <vector>

#include "../../api/support/files.h"
#include "kea_client.h"
#include "support/bandforge_kea.h"

namespace Json {
// Failure messages show JSON values as JSON.
inline void PrintTo(const Value& value, std::ostream* os) { *os << value.toStyledString(); }
}  // namespace Json

namespace {

using Clock = std::chrono::steady_clock;
using e2e::KeaClient;

constexpr const char* kSwitches[] = {"onFound",       "onDetected",       "onFirmwareVersion",
                                     "onFoundChange", "onProximityEstimateChange", "onPresenceChange",
                                     "onProvision",   "onApproached",     "onGeneralError"};

class KapiDelivery : public ::testing::Test {
 protected:
  void start(int bands) {
    ASSERT_TRUE(session.start(bands)) << session.failure();
    ASSERT_TRUE(session.configure()) << session.failure();
  }

  e2e::BandforgeKea session{BANDFORGE_E2E_HOST, KAPI_LIBRARY};
  KeaClient& kea = session.kea;
};

TEST_F(KapiDelivery, RepliesAreNotBuriedUnderTheReportsOfThreeBands) {
  ASSERT_NO_FATAL_FAILURE(start(3));
  std::vector<std::string> pids;
  for (int i = 0; i < 3; ++i) {
    const std::string band = "kelo_band" + std::to_string(i);
    const auto pid = session.provision(band);
    ASSERT_TRUE(pid) << session.failure();
    session.emulator.send("clasp " + band);
    pids.push_back(*pid);
  }
  for (const auto& pid : pids) ASSERT_TRUE(session.waitUntilPresent(pid)) << session.failure();

  Json::Value every(Json::objectValue);
  for (const char* key : kSwitches) every[key] = true;
  ASSERT_TRUE(session.succeed("notifications/set", every)) << session.failure();
  // The flood is on: each band is reported found.
  std::set<std::string> found;
  while (found.size() < pids.size()) {
    const auto report = kea.report("notifications/report/found");
    ASSERT_TRUE(report) << "bands found: " << found.size() << kea.transcript();
    found.insert((*report)["event"]["pid"].asString());
  }

  // A hundred requests, one after the other; every tenth a band operation with its tracking event.
  // The reports come far faster than ten a second, so a handler that passed ten messages a second
  // would fall ever further behind them. Each request is answered on its own exchange within a few
  // seconds of its put (a band operation within as much again: its band's answer takes under a
  // second), and most of them within a second.
  constexpr std::chrono::milliseconds kReplyBound{5000};
  constexpr std::chrono::milliseconds kBandOperationBound{10000};
  constexpr std::chrono::milliseconds kMedianBound{1000};
  std::vector<Clock::duration> waited;
  for (int i = 0; i < 100; ++i) {
    SCOPED_TRACE(i);
    Json::Value request;
    std::string path = i % 2 ? "info/get" : "init/get";
    auto bound = kReplyBound;
    if (i % 10 == 9) {
      path = "random/run";
      request["pid"] = pids[static_cast<std::size_t>(i / 10) % pids.size()];
      bound = kBandOperationBound;
    }
    const auto put = Clock::now();
    const auto reply = kea.ask(path, request, bound);
    waited.push_back(Clock::now() - put);
    ASSERT_TRUE(reply) << "no reply to " << path << " within " << bound.count() << " ms";
    EXPECT_EQ((*reply)["successful"], true) << Json::FastWriter().write(*reply);
  }
  std::sort(waited.begin(), waited.end());
  const auto median = std::chrono::duration_cast<std::chrono::milliseconds>(waited[waited.size() / 2]);
  EXPECT_LT(median.count(), kMedianBound.count()) << "the median wait for a reply, in ms";

  // The reports went on meanwhile: every band found again, and detections.
  std::map<std::string, int> foundTimes;
  int detected = 0;
  for (const auto& m : kea.received()) {
    if (m["path"] == "notifications/report/found") ++foundTimes[m["event"]["pid"].asString()];
    if (m["path"] == "notifications/report/detected") ++detected;
  }
  for (const auto& pid : pids) EXPECT_GT(foundTimes[pid], 10) << pid;
  EXPECT_GT(detected, 10);

  kea.terminate();
  EXPECT_TRUE(kea.terminated());
  EXPECT_EQ(kea.error(), "");
}

TEST_F(KapiDelivery, ARequestCarryingTheEndOfStreamMemberIsAnsweredLikeAnyOther) {
  ASSERT_NO_FATAL_FAILURE(start(0));
  for (const char* text : {R"({"path":"info/get","exchange":"end-1","*terminated*":true})",
                           R"({"path":"no/such","exchange":"end-2","*terminated*":true})",
                           R"({"path":"init/get","exchange":"end-3","*terminated*":true,"noResponse":true})"}) {
    ASSERT_EQ(kea.putText(text), KeaClient::putOkay) << text;
  }
  for (const char* exchange : {"end-1", "end-2"}) {
    const auto reply = kea.reply(exchange);
    ASSERT_TRUE(reply) << exchange << kea.transcript();
    EXPECT_TRUE(reply->isMember("*terminated*")) << exchange;  // echoed as every other member
  }
  // The reader is still reading: a later request is answered, and only terminate ends the stream.
  EXPECT_FALSE(kea.terminated());
  EXPECT_TRUE(session.succeed("init/get")) << session.failure();
  EXPECT_FALSE(kea.terminated());
  kea.terminate();
  EXPECT_TRUE(kea.terminated());
  EXPECT_EQ(kea.error(), "");
}

// The KEA reads through the five functions itself here, with buffers of its choosing: a text that
// did not fit is held for the function that was told "buffer too small", and configuring again after
// terminate must not lose it.
TEST_F(KapiDelivery, ATextHeldForALargerBufferIsOfferedFirstAfterTheNextConfigure) {
  using Configure = int (*)(const char*, const char*, const char*, int, int, const char*);
  using Put = int (*)(const char*);
  using Get = int (*)(char*, size_t, size_t*);
  using Terminate = void (*)();
  const auto configure = kea.seam<Configure>("kapiConfigure");
  const auto put = kea.seam<Put>("kapiPut");
  const auto get = kea.seam<Get>("kapiGet");
  const auto tryGet = kea.seam<Get>("kapiTryGet");
  const auto terminate = kea.seam<Terminate>("kapiTerminate");
  ASSERT_TRUE(configure && put && get && tryGet && terminate);
  ASSERT_TRUE(session.start(0)) << session.failure();
  kapi_test::TempDir logs;
  const KeaClient::Settings settings = session.settings();
  const auto start = [&] {
    return configure(settings.keaName.c_str(), logs.path().c_str(), "{}", settings.logLevel, settings.port,
                     settings.host.c_str());
  };
  // Get and try-get outcome numbers.
  constexpr int getOkay = 0, getTooSmall = 2, getTerminated = 3;
  constexpr int tryOkay = 0, tryNothing = 1, tryTooSmall = 3;

  // Replies far longer than anything else the library sends with no band about.
  constexpr size_t kSmall = 4096;
  const auto longRequest = [](const std::string& exchange) {
    return R"({"path":"init/get","exchange":")" + exchange + R"(","pad":")" + std::string(8000, 'x') + R"("})";
  };
  std::vector<char> buffer(kSmall);
  size_t required = 0;

  ASSERT_EQ(start(), KeaClient::configureOkay);
  ASSERT_EQ(put(longRequest("held-by-get").c_str()), KeaClient::putOkay);
  int outcome = getOkay;
  while ((outcome = get(buffer.data(), buffer.size(), &required)) == getOkay) {
  }
  ASSERT_EQ(outcome, getTooSmall);
  ASSERT_GT(required, kSmall);

  ASSERT_EQ(put(longRequest("held-by-try-get").c_str()), KeaClient::putOkay);
  const auto until = std::chrono::steady_clock::now() + KeaClient::kReplyWait;
  while ((outcome = tryGet(buffer.data(), buffer.size(), &required)) == tryOkay || outcome == tryNothing) {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "try-get never met the long reply";
    if (outcome == tryNothing) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(outcome, tryTooSmall);

  // Neither text is read before the library is started again.
  terminate();
  ASSERT_EQ(start(), KeaClient::configureOkay);
  const auto exchangeOf = [&] {
    Json::Value value;
    Json::Reader().parse(buffer.data(), value);
    return value["exchange"].asString();
  };
  buffer.assign(64 * 1024, '\0');
  // Something newer is waiting too, so that a get that lost its text does not wait for ever.
  ASSERT_EQ(put(R"({"path":"init/get","exchange":"newer"})"), KeaClient::putOkay);
  EXPECT_EQ(tryGet(buffer.data(), buffer.size(), &required), tryOkay);
  EXPECT_EQ(exchangeOf(), "held-by-try-get");
  EXPECT_EQ(get(buffer.data(), buffer.size(), &required), getOkay);
  EXPECT_EQ(exchangeOf(), "held-by-get");

  terminate();
  while ((outcome = get(buffer.data(), buffer.size(), &required)) == getOkay) {
  }
  EXPECT_EQ(outcome, getTerminated);
}

TEST_F(KapiDelivery, TextThatIsNotUtf8IsNotJson) {
  struct Case {
    const char* what;
    std::string bytes;
    bool escape = false;  // a JSON escape: bad only inside a string
  };
  const std::vector<Case> bad = {
      {"overlong '/'", "\xC0\xAF"},
      {"overlong NUL", "\xC0\x80"},
      {"overlong three bytes", "\xE0\x80\xAF"},
      {"overlong four bytes", "\xF0\x80\x80\xAF"},
      {"high surrogate", "\xED\xA0\x80"},
      {"low surrogate", "\xED\xBF\xBF"},
      {"surrogate pair as two sequences", "\xED\xA0\xBD\xED\xB8\x80"},
      {"truncated two bytes", "\xC3"},
      {"truncated three bytes", "\xE2\x82"},
      {"truncated four bytes", "\xF0\x9F\x98"},
      {"stray continuation", "\x80"},
      {"continuation after ASCII", "a\xBF"},
      {"above U+10FFFF", "\xF4\x90\x80\x80"},
      {"five-byte form", "\xF8\x88\x80\x80\x80"},
      {"byte FF", "\xFF"},
      {"byte FE", "\xFE"},
      {"escaped lone low surrogate", "\\udc00", true},
      // The reader pairs a high surrogate with any escape after it: U+10041 and U+10000 here.
      {"escaped high surrogate before an escaped letter", "\\ud800\\u0041", true},
      {"two escaped high surrogates", "\\ud800\\ud800", true},
      {"escaped high surrogate before another escape", "\\uD800\\n", true},
      {"escaped high surrogate at the end", "\\ud800", true},
      {"escaped low surrogate before a high one", "\\udc00\\ud800", true},
      {"escaped backslash, then an escaped high surrogate", "\\\\\\ud800\\u0041", true},
  };
  // Where the bad bytes stand: the exchange, another member's value, a member's name, a comment.
  const auto placements = [](const Case& c) {
    const std::string& b = c.bytes;
    std::vector<std::string> texts = {
        R"({"path":"init/get","exchange":"u1)" + b + R"("})",
        R"({"path":"init/get","exchange":"u2","request":{"note":"x)" + b + R"("}})",
        R"({"path":"init/get","exchange":"u3","k)" + b + R"(":1})",
    };
    if (!c.escape) texts.push_back(R"({"path":"init/get","exchange":"u4"} // )" + b);
    return texts;
  };

  // Configure: a provisions text that is not UTF-8 is not JSON, and starts nothing.
  ASSERT_TRUE(session.start(0)) << session.failure();
  EXPECT_EQ(kea.configure(session.settings(std::string(R"({"provisions":{},"note":")") + "\xC0\xAF" + R"("})")),
            KeaClient::invalidProvisions);
  EXPECT_EQ(kea.putText(R"({"path":"init/get"})"), KeaClient::putNotRunning);
  ASSERT_TRUE(session.configure()) << session.failure();

  for (const Case& c : bad) {
    SCOPED_TRACE(c.what);
    for (const std::string& text : placements(c)) EXPECT_EQ(kea.putText(text), KeaClient::unparseable) << text;
  }

  // Their well-formed neighbours are accepted and come back exactly as sent.
  for (const std::string& good : {std::string("\xC3\xA9"), std::string("\xE2\x82\xAC"), std::string("\xEF\xBF\xBF"),
                                  std::string("\xF0\x9F\x98\x80"), std::string("\xF4\x8F\xBF\xBF"),
                                  std::string("\xED\x9F\xBF"), std::string("\xEE\x80\x80")}) {
    Json::Value request(Json::objectValue);
    request["path"] = "init/get";
    request["exchange"] = "ok-" + good;
    const auto exchange = kea.sendMessage(request);
    ASSERT_TRUE(exchange);
    const auto reply = kea.reply(*exchange);
    ASSERT_TRUE(reply) << kea.transcript();
    EXPECT_EQ((*reply)["exchange"].asString(), "ok-" + good);
  }
  // So are escaped surrogate pairs, in either case, and a backslash escaped before "u"; a comment's
  // backslashes escape nothing.
  const std::pair<std::string, std::string> escaped[] = {
      {R"(pair-\ud83d\ude00)", "pair-\xF0\x9F\x98\x80"},
      {R"(PAIR-\uD83D\uDE00)", "PAIR-\xF0\x9F\x98\x80"},
      {R"(backslash-\\ud800\u0041)", "backslash-\\ud800A"},
  };
  for (const auto& [sent, exchange] : escaped) {
    const std::string text = R"({"path":"init/get", /* \ud800 */ "exchange":")" + sent + R"("} // \ud800\u0041)";
    ASSERT_EQ(kea.putText(text), KeaClient::putOkay) << text;
    const auto reply = kea.reply(exchange);
    ASSERT_TRUE(reply) << kea.transcript();
  }
  kea.terminate();
  EXPECT_EQ(kea.error(), "");
}

}  // namespace
