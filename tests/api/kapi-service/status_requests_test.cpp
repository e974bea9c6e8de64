// "info/get" and "init/get" through the dispatcher, on the facade and database doubles.
#include <gtest/gtest.h>
#include <json/writer.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "api/device-manager/device_manager.h"
#include "api/kelo-private/private_kelo.h"
#include "dispatcher_harness.h"
#include "work_harness.h"

namespace {

using kapi_test::parseJson;
using kelo::Found;
using kelo::Present;
using kelo::RecentDeviceInfo;

// Sets states by hand in the library and database doubles and compares the JSON replies built from
// them. "info/get" joins the library's info with two database sources, the recent bands and the
// provisioned ones, so the tests supply both. "init/get" depends on what exists at the time: with
// a runtime it describes that runtime, without one it falls back to the database, and without
// either it has almost nothing to tell. Expected replies are mostly compared whole, so a member
// that should be left out matters as much as a wrong value.
class StatusRequestsTest : public kapi_test::DispatcherHarness {};

// A band counts as provisioned exactly when its pid is not empty. sinceLastContact is in
// milliseconds, whereas the reply gives seconds.
RecentDeviceInfo band(int tid, const std::string& pid, std::int64_t sinceLastContact, Found found, Present present) {
  RecentDeviceInfo info;
  info.isProvisioned = !pid.empty();
  info.pid = pid;
  info.handle = tid;
  info.sinceLastContact = sinceLastContact;
  info.found = found;
  info.present = present;
  return info;
}

TEST_F(StatusRequestsTest, InfoGetWithNothingKnown) {
  // The braces zero every field, so whatever is not set below reads as an empty string or false in
  // the reply, like "commit" and "detecting".
  KclInfo info{};
  std::strcpy(info.version, "1.2.3");
  info.flavour = 1;
  info.discovering = 1;
  // The reply does not give the count, only that it is not zero: 2 becomes "finding" true.
  info.findCount = 2;
  fake_kcl::setInfo(info);
  fake_kcl::setState(KCL_STATE_RUNNING);
  // Any "request", or none, gives the same reply.
  for (const char* request : {R"({"path":"info/get"})", R"({"path":"info/get","request":{"x":[1]}})",
                              R"({"path":"info/get","request":7})"}) {
    SCOPED_TRACE(request);
    const Json::Value reply = handle(request);
    EXPECT_EQ(reply["successful"], true);
    EXPECT_EQ(reply["completed"], true);
    EXPECT_EQ(reply["response"], parseJson(R"({
      "config": {"version": "1.2.3", "commit": "", "hubdaemon": "", "net": true, "running": true,
                 "discovering": true, "finding": true, "detecting": false},
      "provisions": [], "keloband": [], "provisionsPresent": [], "provisionMap": {}, "tidIndex": []})"));
  }
}

TEST_F(StatusRequestsTest, InfoGetListsRecentBandsAndIndexesThem) {
  const std::string a(32, 'a');
  const std::string c(32, 'c');
  // 900000 milliseconds, fifteen minutes, is exactly the age limit and is still listed. The band
  // with tid 5 is one millisecond older and drops out.
  RecentDeviceInfo present = band(3, a, 900000, Found::identified, Present::likely);
  present.firmwareVersion = "0.9";
  present.RSSI_last = -61;
  present.RSSI_smoothed = -60.5;
  present.authenticationWindowRemaining = 45000;
  present.commandsQueued = 2;
  present.commandQueue = {"SignLocal", "GetTOTP"};
  present.enabledSigning = true;
  present.enabledCDF = true;
  RecentDeviceInfo absent = band(1, c, 1500, Found::authenticated, Present::no);
  absent.authenticationWindowRemaining = 0;
  fake_ddb::setRecentDeviceInfo({
      absent,
      band(2, "", 3600000, Found::discovered, Present::no),         // never heard from
      present,
      band(5, "", 900001, Found::discovered, Present::no),          // too long ago
      band(7, "", 10, Found::discovered, Present::unlikely),
  });
  // "provisions" comes from this map, not from the recent bands, so both sources are given the
  // same two records.
  fake_ddb::setProvisionedDeviceInfo({{a, present}, {c, absent}});

  // As the KEA reads it (numbers compared by value, not by their signedness).
  const Json::Value response = parseJson(Json::FastWriter().write(handle(R"({"path":"info/get"})")["response"]));
  EXPECT_EQ(response["provisions"], parseJson(R"(["aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","cccccccccccccccccccccccccccccccc"])"));
  // Three of the five bands remain, in the order given: tid 1 at index 0, tid 3 at 1 and tid 7 at
  // 2. The indexes checked below refer to these positions.
  ASSERT_EQ(response["keloband"].size(), 3u);
  // Position is the tid and value is the index in "keloband", so the array has eight entries, up
  // to the highest listed tid, 7. Tids 2 and 5 were filtered out and read null, like those never
  // seen.
  EXPECT_EQ(response["tidIndex"], parseJson(R"([null, 0, null, 1, null, null, null, 2])"));
  // Present and found as identified or authenticated; the band present "no" is left out.
  EXPECT_EQ(response["provisionsPresent"], parseJson(R"(["aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"])"));
  EXPECT_EQ(response["provisionMap"], parseJson(R"({"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa": 1})"));
  EXPECT_EQ(response["keloband"][1], parseJson(R"({
    "isProvisioned": true,
    "provisioned": {"pid": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "authenticationWindowRemaining": 45.0,
                    "enabledRoamingAuthSetup": false, "enabledSigning": true, "enabledSymmetricKeys": false,
                    "enabledTOTP": false, "enabledCDF": true, "commandsQueued": 2},
    "commandQueue": ["SignLocal", "GetTOTP"],
    "firmwareVersion": "0.9", "tid": 3, "sinceLastContact": 900.0, "RSSI_last": -61, "RSSI_smoothed": -60.5,
    "present": "likely", "found": "identified"})"));
  // A window of zero is reported as 0.0, not left out as if it were unknown.
  EXPECT_EQ(response["keloband"][0]["provisioned"]["authenticationWindowRemaining"], 0.0);
  // An unprovisioned band: no "provisioned", no "commandQueue", an unknown firmware version.
  EXPECT_EQ(response["keloband"][2], parseJson(R"({
    "isProvisioned": false, "firmwareVersion": "unknown", "tid": 7, "sinceLastContact": 0.01,
    "RSSI_last": 0, "RSSI_smoothed": 0.0, "present": "unlikely", "found": "discovered"})"));
}

TEST_F(StatusRequestsTest, InfoGetWithAStateOutsideItsTableFails) {
  // 9 is no value of Present, so there is no text for it. One such band fails the whole request:
  // the reply holds no partial response.
  RecentDeviceInfo broken = band(1, "", 0, Found::discovered, static_cast<Present>(9));
  fake_ddb::setRecentDeviceInfo({broken});
  const Json::Value reply = handle(R"({"path":"info/get"})");
  EXPECT_EQ(reply["successful"], false);
  EXPECT_EQ(lastError(reply), "Request failed");
  EXPECT_FALSE(reply.isMember("response"));
}

TEST_F(StatusRequestsTest, InitGetReadsTheRunningLibrary) {
  kapi_test::RuntimeHarness harness;  // named "test-kea", no port or host of its own
  fake_kcl::setState(KCL_STATE_RUNNING);
  struct Case {
    bool net;
    int algorithm;
    const char* response;
  };
  // The port and host are the defaults, as the harness sets none. Without networking "network" is
  // left out. Algorithms 0 and 2 both read as NIST256P and 1 as SECP256K, while 7 has no name, so
  // the member is missing and the request still completes.
  const Case cases[] = {
      {true, 0, R"({"KEAName":"test-kea","network":{"port":9089,"host":"127.0.0.1"},"signatureAlgorithm":"NIST256P","inited":true})"},
      {true, 1, R"({"KEAName":"test-kea","network":{"port":9089,"host":"127.0.0.1"},"signatureAlgorithm":"SECP256K","inited":true})"},
      {false, 2, R"({"KEAName":"test-kea","signatureAlgorithm":"NIST256P","inited":true})"},
      {false, 7, R"({"KEAName":"test-kea","inited":true})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.response);
    fake_kcl::setNetworked(c.net);
    kelo::DeviceManager::instance()->setLocalKeyAlgorithm(static_cast<kelo::LocalKeyAlgorithm>(c.algorithm));
    const Json::Value reply = handle(R"({"path":"init/get","request":{"ignored":true}})");
    EXPECT_EQ(reply["completed"], true);
    EXPECT_EQ(reply["response"], parseJson(c.response));
  }
}

TEST_F(StatusRequestsTest, InitGetWithoutARuntime) {
  // Init under way or failed, or the library finished: no runtime to read, even when the library
  // reports itself running and networked.
  kelo::PrivateKelo::pAPI().setRuntime(nullptr);
  fake_kcl::setNetworked(true);
  fake_kcl::setState(KCL_STATE_RUNNING);
  // With no runtime to ask, the name has to come from the database, so it differs from the
  // harness's "test-kea" used above.
  fake_ddb::setKeaName("someKEA");
  EXPECT_EQ(handle(R"({"path":"init/get"})")["response"],
            parseJson(R"({"KEAName":"someKEA","signatureAlgorithm":"NIST256P","inited":false})"));
  // No database either (it is shutting down).
  fake_ddb::destroyInstance();
  // The name set above went with the database, so "KEAName" is empty but present, whereas
  // "signatureAlgorithm" disappears.
  EXPECT_EQ(handle(R"({"path":"init/get"})")["response"], parseJson(R"({"KEAName":"","inited":false})"));
}

}  // namespace
