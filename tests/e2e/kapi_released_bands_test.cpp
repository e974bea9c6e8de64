// Bands the KEA itself lets go of, through the shipped library against Bandforge: a forget
// ("provision-management/run" false) while the library holds the band's connection, and a stop or a
// second start of provisioning while the band shows its pattern. Each must leave the band usable at
// once: restored, it runs operations; forgotten or stopped, it can be provisioned again.
#include <gtest/gtest.h>
#include <json/writer.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../api/support/files.h"
#include "../support/oracles.h"
#include "support/bandforge_kea.h"
#include "support/kea_ledger.h"

namespace {

using e2e::BandforgeKea;
using e2e::KeaClient;
using e2e::KeaLedger;
using kelo_test::Bytes;
using kelo_test::toHex;

constexpr const char* kBand = BandforgeKea::kBand;
constexpr const char* kNotHeld = "The Kelo Band no longer holds this provision: put revoke/run to remove the pid";

// Where "kapi.log" goes for the whole test program, every configure's log directory: the first
// configure of a process places the log for good, so it must outlive each test's own KEA.
const std::string& logDirectory() {
  static const kapi_test::TempDir directory;
  return directory.path();
}

class ReleasedBands : public testing::Test {
 protected:
  void start(int bands) {
    session_.logDirectory = logDirectory();
    ASSERT_TRUE(session_.start(bands) && session_.configure()) << session_.failure();
  }

  Json::Value forPid(const std::string& pid) {
    Json::Value request;
    request["pid"] = pid;
    return request;
  }

  // The KEA forgets the pid (or restores it from `record`): the reply must be a success.
  bool update(const std::string& pid, const Json::Value& record) {
    Json::Value request;
    request["provisions"][pid] = record;
    return session_.succeed("provision-management/run", request).has_value();
  }

  // Puts `band` into provisioning under a started library: the pattern it shows, once the library
  // reported it to the KEA ("" on failure).
  std::string patternShown(const std::string& band) {
    session_.emulator.send("prov " + band);
    const auto shown = session_.emulator.expect("pattern " + band);
    if (!shown) return "";
    const std::string pattern = BandforgeKea::patternOf(*shown);
    return session_.patternsReportWith(pattern) ? pattern : "";
  }

  BandforgeKea session_{BANDFORGE_E2E_HOST, KAPI_LIBRARY};
  KeaClient& kea_ = session_.kea;
};

// The library lets go of the band's connection when the KEA forgets its pid: at the moment an
// operation's reply arrives (the band still connected), right after the KEA put an operation (the
// library connecting the band, or running the operation), and while a guarded key waits for the
// user's confirmation on the band. Without that the band stays in its session at the bridge:
// restored, every operation times out; it cannot be provisioned again.
TEST_F(ReleasedBands, AForgetLeavesTheBandReadyToBeRestoredOrProvisionedAgain) {
  enum class Forget { atTheReply, rightAfterThePut, whileAGuardedKeyWaits };
  struct Case {
    const char* label;
    Forget forget;
    bool provisionAgain;  // else restored
  };
  const Case cases[] = {
      {"at the reply, restored", Forget::atTheReply, false},
      {"right after the put, restored", Forget::rightAfterThePut, false},
      {"while a guarded key waits, restored", Forget::whileAGuardedKeyWaits, false},
      {"at the reply, provisioned again", Forget::atTheReply, true},
  };
  start(1);
  auto pid = session_.provision();
  ASSERT_TRUE(pid) << session_.failure();
  ASSERT_TRUE(session_.waitUntilPresent(*pid)) << session_.failure();
  Json::Value guarded = forPid(*pid);
  guarded["guarded"] = true;
  ASSERT_TRUE(session_.succeed("symmetricKey/run", guarded)) << session_.failure();
  // The document the KEA stores holds the key (it is saved after the reply): restores bring it back.
  ASSERT_TRUE(kea_.next([&pid](const Json::Value& m) {
    if (m["path"] != "provisions/changed") return false;
    for (const auto& name : m["response"]["provisions"]["provisions"][*pid].getMemberNames())
      if (name.find("ymmetric") != std::string::npos) return true;
    return false;
  })) << kea_.transcript();

  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const auto stored = kea_.latestProvisions();
    ASSERT_TRUE(stored) << kea_.transcript();
    const Json::Value record = (*stored)["provisions"][*pid];
    ASSERT_TRUE(record.isObject()) << kea_.transcript();
    ASSERT_TRUE(session_.waitUntilPresent(*pid)) << session_.failure();

    std::optional<std::string> running;
    switch (c.forget) {
      case Forget::atTheReply:
        ASSERT_TRUE(session_.succeed("random/run", forPid(*pid))) << session_.failure();
        break;
      case Forget::rightAfterThePut:
        running = kea_.send("random/run", forPid(*pid));
        ASSERT_TRUE(running);
        break;
      case Forget::whileAGuardedKeyWaits:
        running = kea_.send("symmetricKey/get", forPid(*pid));
        ASSERT_TRUE(running);
        ASSERT_TRUE(session_.emulator.expect(std::string("confirm-request ") + kBand,
                                             static_cast<int>(KeaClient::kReplyWait.count())))
            << session_.transcripts();
        break;
    }
    ASSERT_TRUE(update(*pid, false)) << session_.failure();
    // An operation under way ends (it may have ended before the forget, successfully).
    if (running) {
      ASSERT_TRUE(kea_.reply(*running)) << kea_.transcript();
    }

    if (c.provisionAgain) {
      pid = session_.provision();
      ASSERT_TRUE(pid) << session_.failure();
      ASSERT_TRUE(session_.waitUntilPresent(*pid)) << session_.failure();
    } else {
      ASSERT_TRUE(update(*pid, record)) << session_.failure();
      ASSERT_TRUE(session_.waitUntilPresent(*pid)) << session_.failure();
    }
    ASSERT_TRUE(session_.succeed("random/run", forPid(*pid))) << session_.failure();
  }
  EXPECT_EQ(kea_.error(), "");
}

// The KEA stops provisioning, or starts it again, while a band shows a pattern nobody answered
// (the user pressed Cancel): the stop lets the band go, so that it can be provisioned again at once;
// a second start reports the pattern the band still shows. A pattern accepted just before the stop is
// still provisioned.
TEST_F(ReleasedBands, AStopOrASecondStartWhileABandShowsItsPatternLeavesItProvisionable) {
  start(3);

  // Stopped while band 0 shows its pattern, then provisioned at once.
  ASSERT_TRUE(session_.succeed("provision/run/start")) << session_.failure();
  ASSERT_NE(patternShown(kBand), "") << session_.transcripts();
  ASSERT_TRUE(session_.succeed("provision/run/stop")) << session_.failure();
  ASSERT_TRUE(session_.provision(kBand)) << session_.failure();

  // Started again while band 1 shows its pattern: reported again, and accepted.
  ASSERT_TRUE(session_.succeed("provision/run/start")) << session_.failure();
  const std::string pattern = patternShown("kelo_band1");
  ASSERT_NE(pattern, "") << session_.transcripts();
  ASSERT_TRUE(session_.succeed("provision/run/start")) << session_.failure();
  ASSERT_TRUE(session_.patternsReportWith(pattern)) << kea_.transcript();
  Json::Value accept;
  accept["pattern"] = pattern;
  ASSERT_TRUE(session_.succeed("provision/pattern", accept)) << session_.failure();
  ASSERT_TRUE(kea_.report("provision/report/provisioned")) << kea_.transcript();
  ASSERT_TRUE(session_.emulator.expect("log kelo_band1: successfully provisioned")) << session_.transcripts();
  ASSERT_TRUE(session_.succeed("provision/run/stop")) << session_.failure();

  // Accepted, then stopped at once: still provisioned (the stop took the "provisioned" report's
  // handler away; the document tells the KEA).
  const auto before = kea_.latestProvisions();
  ASSERT_TRUE(before) << kea_.transcript();
  ASSERT_TRUE(session_.succeed("provision/run/start")) << session_.failure();
  accept["pattern"] = patternShown("kelo_band2");
  ASSERT_NE(accept["pattern"], "") << session_.transcripts();
  ASSERT_TRUE(session_.succeed("provision/pattern", accept)) << session_.failure();
  ASSERT_TRUE(session_.succeed("provision/run/stop")) << session_.failure();
  ASSERT_TRUE(session_.emulator.expect("log kelo_band2: successfully provisioned")) << session_.transcripts();
  const auto known = (*before)["provisions"]["provisions"];
  ASSERT_TRUE(kea_.next([&known](const Json::Value& m) {
    if (m["path"] != "provisions/changed") return false;
    for (const auto& pid : m["response"]["provisions"]["provisions"].getMemberNames())
      if (!known.isMember(pid)) return true;
    return false;
  })) << kea_.transcript();
  EXPECT_EQ(kea_.error(), "");
}

// A KEA's action at an awkward moment, each row on a band of its own, then the ledger's invariant:
// the band holds no provision of this KEA that neither the KEA's last document nor its own forgets
// account for, every pid of the document works, and a band left with none is provisioned again
// with one press.
class AwkwardMoments : public testing::Test {
 protected:
  void SetUp() override {
    session_.logDirectory = logDirectory();
    ASSERT_TRUE(session_.start(0) && session_.configure()) << session_.failure();
  }

  // A band of its own for a row, provisioned and present: its name, with its pid in `pid`.
  std::string provisionedBand(std::string& pid) {
    const auto band = ledger_.addBand();
    if (!band) return "";
    const auto provisioned = ledger_.provision(*band);
    if (!provisioned || !session_.waitUntilPresent(*provisioned)) return "";
    pid = *provisioned;
    return *band;
  }

  static Json::Value forPid(const std::string& pid) {
    Json::Value request;
    request["pid"] = pid;
    return request;
  }

  // A band of its own that holds this KEA's provision in its second advertising payload (three
  // tags before it: the band's own and two provisions the KEA forgot), present: its name, with the
  // pid in `pid`. The first payload alone gives weak finds of the provision.
  std::string bandWithTheProvisionInItsSecondPayload(std::string& pid) {
    const auto band = ledger_.addBand();
    if (!band) return "";
    for (int i = 0; i < 3; ++i) {
      const auto provisioned = ledger_.provision(*band);
      if (!provisioned || !session_.waitUntilPresent(*provisioned)) return "";
      if (i < 2 && !ledger_.forget(*provisioned)) return "";
      pid = *provisioned;
    }
    return *band;
  }

  // The band dropped the pid unheard: an operation put for it fails, naming the cause.
  testing::AssertionResult anOperationFailsAsNoLongerHeld(const std::string& pid) {
    const auto failed = kea_.ask("random/run", forPid(pid));
    if (!failed) return testing::AssertionFailure() << kea_.transcript();
    if ((*failed)["successful"] != false ||
        Json::FastWriter().write((*failed)["errors"]).find(kNotHeld) == std::string::npos)
      return testing::AssertionFailure() << Json::FastWriter().write(*failed);
    return testing::AssertionSuccess();
  }

  // A band of its own that holds two provisions of this KEA, used under `inUse` with `other` held
  // beside it: each provisioned, present and forgotten in turn, then `inUse` (the first, in the
  // band's first place) restored and present, then `other` restored and found at no tid. Its name.
  std::string bandHoldingTwo(std::string& inUse, std::string& other) {
    const auto band = ledger_.addBand();
    if (!band) return "";
    std::vector<std::pair<std::string, Json::Value>> records;
    for (int i = 0; i < 2; ++i) {
      const auto pid = ledger_.provision(*band);
      if (!pid || !session_.waitUntilPresent(*pid)) return "";
      records.emplace_back(*pid, ledger_.recordOf(*pid));
      if (!records.back().second.isObject() || !ledger_.forget(*pid)) return "";
    }
    inUse = records[0].first;
    other = records[1].first;
    if (!ledger_.restore(inUse, records[0].second) || !session_.waitUntilPresent(inUse)) return "";
    // Only the finds of the other pid at no tid are kept while the library is waited for.
    const std::string beside = other;
    kea_.dropWhen([beside](const Json::Value& m) {
      return m["path"] == "notifications/report/found" &&
             (m["event"]["pid"] != beside || m["event"]["tid"] != -1);
    });
    Json::Value found;
    found["onFound"] = true;
    const bool heard = session_.succeed("notifications/set", found) && ledger_.restore(other, records[1].second) &&
                       kea_.next([&beside](const Json::Value& m) {
                         return m["path"] == "notifications/report/found" && m["event"]["pid"] == beside;
                       });
    found["onFound"] = false;
    const bool off = session_.succeed("notifications/set", found).has_value();
    kea_.dropWhen([](const Json::Value& m) { return m["path"] == "notifications/report/found"; });
    return heard && off ? *band : "";
  }

  // After a terminate: configure again with the KEA's last document, as a KEA does at its next start.
  bool configureAgain() {
    const auto last = kea_.latestProvisions();
    return session_.configure(last ? Json::FastWriter().write(*last) : std::string("{}"));
  }

  // The request of `path` for `pid`, with the arguments a key of that path needs.
  static Json::Value keyRequest(const std::string& path, const std::string& pid) {
    Json::Value request = forPid(pid);
    if (path == "symmetricKey/run" || path == "totp/run" || path == "cdf/run") request["guarded"] = false;
    if (path == "totp/run") request["key"] = toHex(Bytes(20, 0x31));
    if (path == "sign/run") request["hash"] = std::string(64, 'a');
    if (path == "cdf/get")
      for (const char* nonce : {"serviceNonce", "sessionKeyNonce", "deviceKeyNonce", "serviceNonceHMAC"})
        request[nonce] = std::string(64, '1');
    return request;
  }

  // The "errors" of a request refused for `cause`: the cause once, then the refusal's own texts.
  static Json::Value refusedFor(const std::string& cause) {
    Json::Value errors(Json::arrayValue);
    for (const std::string& text :
         {cause,
          std::string("refused usually because the pid or tid doesn't exist, the Kelo Band is unauthorised, or the "
                      "work isn't required"),
          std::string("Failed to execute request")}) {
      Json::Value pair(Json::arrayValue);
      pair.append(text);
      pair.append("error");
      errors.append(pair);
    }
    return errors;
  }

  // A request and the name of the library's work for it ("revokeKey", ...).
  struct Put {
    std::string path;
    Json::Value request;
    std::string work;
  };

  // Puts the requests while the band is busy with a "random/run" whose command the band holds,
  // each once the library has queued the one before, then lets the band go: they run one after
  // the other in the order put, none before the last is queued. Their exchanges.
  std::vector<std::string> putWhileBusy(const std::string& pid, const std::vector<Put>& puts) {
    std::vector<std::string> exchanges;
    session_.emulator.send("hold handle_prg_request");
    if (!session_.emulator.expect("armed handle_prg_request")) return {};
    const auto busy = kea_.send("random/run", forPid(pid));
    if (!busy || !session_.emulator.expect("held handle_prg_request")) return {};
    std::vector<std::string> queued{"getPseudoRandomValue"};
    for (const Put& put : puts) {
      const auto exchange = kea_.send(put.path, put.request);
      if (!exchange) return {};
      exchanges.push_back(*exchange);
      queued.push_back(put.work);
      // The band's queue ends with what was put so far (ended works may still stand before them).
      const bool inQueue = session_
                               .infoUntil(
                                   [&](const Json::Value& info) {
                                     const Json::Value list = BandforgeKea::bandOf(info, pid)["commandQueue"];
                                     if (!list.isArray() || list.size() < queued.size()) return false;
                                     const Json::ArrayIndex skip = list.size() - queued.size();
                                     for (Json::ArrayIndex i = 0; i < queued.size(); ++i)
                                       if (list[skip + i] != queued[i]) return false;
                                     return true;
                                   },
                                   put.path + " queued")
                               .has_value();
      if (!inQueue) return {};
    }
    session_.emulator.send("release");
    if (!session_.emulator.expect("released") || !kea_.reply(*busy)) return {};
    return exchanges;
  }

  // Whether the pid's record in the KEA's last document holds `field` ("symmetricKeyIdStr", ...).
  bool documentHolds(const std::string& pid, const std::string& field) const {
    const Json::Value value = ledger_.recordOf(pid)[field];
    return value.isString() && !value.asString().empty();
  }

  // Waits for a document whose record of `pid` holds `field` (or lacks it, `held` false).
  bool documentComes(const std::string& pid, const std::string& field, bool held) {
    if (documentHolds(pid, field) == held) return true;
    return kea_
        .next([&](const Json::Value& m) {
          if (m["path"] != "provisions/changed") return false;
          const Json::Value value = m["response"]["provisions"]["provisions"][pid][field];
          return (value.isString() && !value.asString().empty()) == held;
        })
        .has_value();
  }

  // Follows the reply to a "revoke/run" as the README says: when the band revoked the provision,
  // nothing more; when the outcome is unknown, "revoke/run" again once the band is heard. "" when the
  // pid is then revoked, else what went wrong.
  std::string followRevocation(const Json::Value& reply, const std::string& pid) {
    const std::string text = Json::FastWriter().write(reply);
    if (reply["successful"] == true) {
      if (reply["response"]["confirmedByBand"] != true) return "revoked, unconfirmed: " + text;
      return documentLacks(pid) ? "" : "the documents keep " + pid;
    }
    bool unknown = false;
    for (const auto& error : reply["errors"]) unknown = unknown || error[0] == kOutcomeUnknown;
    if ((reply["outcome"] != "failed" && reply["outcome"] != "timedOut") || !unknown)
      return "the reply gives no advice: " + text;
    if (!session_.waitUntilHeard(pid)) return session_.failure();
    const auto again = session_.succeed("revoke/run", forPid(pid));
    if (!again) return session_.failure();
    if ((*again)["confirmedByBand"] != true) return "revoked again, unconfirmed";
    return documentLacks(pid) ? "" : "the documents keep " + pid;
  }

  // Waits until the KEA's last document lacks `pid` (documents come after the reply).
  bool documentLacks(const std::string& pid) {
    const auto until = std::chrono::steady_clock::now() + KeaClient::kWait;
    for (;;) {
      const auto document = kea_.latestProvisions();
      if (document && !(*document)["provisions"].isMember(pid)) return true;
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  static constexpr const char* kOutcomeUnknown =
      "the outcome of the revocation is unknown: put revoke/run again once the band is heard";

  // A "cdf/run" reply's keys, kept for the registration's checks.
  void keepCdfKeys(const std::string& pid, const Json::Value& reply) {
    if (reply["successful"] == true && reply["path"] == "cdf/run") cdfKeys_[pid] = reply["response"];
  }

  // Every key the KEA's last document holds for `pid` works: "" when so, else what does not. The
  // signing key signs with the verification key the document holds; the symmetric key and the
  // TOTP are handed out; the CDF registration answers with the HMACs its "cdf/run" keys give.
  std::string keysWork(const std::string& pid) {
    const Json::Value record = ledger_.recordOf(pid);
    if (!record.isObject()) return "the document holds no record of " + pid;
    if (documentHolds(pid, "localVerificationKeyStr")) {
      const auto signature = session_.succeed("sign/run", keyRequest("sign/run", pid));
      if (!signature) return "the document's signing key: " + session_.failure();
      if ((*signature)["verificationKey"] != record["localVerificationKeyStr"])
        return "sign/run signs with another key than the document's" + session_.transcripts();
    }
    if (documentHolds(pid, "symmetricKeyIdStr") && !session_.succeed("symmetricKey/get", forPid(pid)))
      return "the document's symmetric key: " + session_.failure();
    if (documentHolds(pid, "TOTPIdStr") && !session_.succeed("totp/get", forPid(pid)))
      return "the document's TOTP: " + session_.failure();
    if (documentHolds(pid, "CDFRegistrationIdStr")) {
      const auto keys = cdfKeys_.find(pid);
      if (keys == cdfKeys_.end()) return "the document holds a CDF registration whose keys the KEA never got";
      const Bytes deviceKey = *kelo_test::fromHex(keys->second["deviceKey"].asString());
      const Bytes authenticationKey = *kelo_test::fromHex(keys->second["authenticationKey"].asString());
      const Bytes serviceNonce(32, 0x11), sessionKeyNonce(32, 0x22), deviceKeyNonce(32, 0x33);
      Json::Value request = forPid(pid);
      request["serviceNonce"] = toHex(serviceNonce);
      request["sessionKeyNonce"] = toHex(sessionKeyNonce);
      request["deviceKeyNonce"] = toHex(deviceKeyNonce);
      request["serviceNonceHMAC"] = toHex(kelo_test::hmacSha256(
          authenticationKey, kelo_test::concat(kelo_test::concat(serviceNonce, deviceKeyNonce), sessionKeyNonce)));
      const auto hmacs = session_.succeed("cdf/get", request);
      if (!hmacs) return "the document's CDF registration: " + session_.failure();
      if ((*hmacs)["deviceKeyHMAC"] != toHex(kelo_test::hmacSha256(deviceKey, deviceKeyNonce)))
        return "cdf/get answers another HMAC than the registration's keys give" + session_.transcripts();
    }
    return "";
  }

  BandforgeKea session_{BANDFORGE_E2E_HOST, KAPI_LIBRARY};
  KeaClient& kea_ = session_.kea;
  KeaLedger ledger_{session_};
  std::map<std::string, Json::Value> cdfKeys_;  // pid -> the keys of its "cdf/run" reply
};

// The KEA forgets a pid and the user pairs the band again at once.
TEST_F(AwkwardMoments, AForgetThenANewProvisioningAtOnce) {
  std::string pid;
  const std::string band = provisionedBand(pid);
  ASSERT_NE(band, "") << session_.failure();
  ASSERT_TRUE(session_.succeed("random/run", forPid(pid))) << session_.failure();
  ASSERT_TRUE(ledger_.forget(pid)) << session_.failure();
  ASSERT_TRUE(ledger_.provision(band)) << session_.failure();
  EXPECT_EQ(ledger_.check(), "");
  EXPECT_EQ(kea_.error(), "");
}

// The KEA forgets a pid, the user pairs the same band again, and the KEA restores the old pid (an
// undo of the removal) while the band takes the new provision: with the pattern reported, long
// enough before the accept for the library to hear the band under the restored pid; or at the
// accept's reply. The new provision reaches the KEA and the band is used under it. The restored pid,
// which the band holds beside it, stays in the document and is refused at once, never left to time
// out; the KEA hears its band's finds at tid -1 and nothing else of it: never "authenticated",
// present or a proximity, neither while the band is heard nor once it is unclasped, when the new pid
// goes "no". Forgotten both, the band is provisioned again with one press.
TEST_F(AwkwardMoments, ARestoreOfTheOldPidDuringANewProvisioningOfTheSameBand) {
  enum class Restore { beforeTheAccept, atTheAcceptsReply };
  const struct {
    const char* label;
    Restore at;
  } rows[] = {
      {"before the accept", Restore::beforeTheAccept},
      {"at the accept's reply", Restore::atTheAcceptsReply},
  };
  Json::Value on;
  for (const char* report : {"onFound", "onFoundChange", "onPresenceChange", "onProximityEstimateChange", "onApproached"})
    on[report] = true;
  ASSERT_TRUE(session_.succeed("notifications/set", on)) << session_.failure();
  // Ten finds a second of each band in use: only those at no handle are kept.
  kea_.dropWhen([](const Json::Value& m) {
    return m["path"] == "notifications/report/found" && m["event"]["tid"] != -1;
  });
  // Waits until `count` messages since the `from`th fit.
  const auto since = [&](std::size_t from, int count, const std::function<bool(const Json::Value&)>& fits) {
    int fitting = 0;
    return kea_
        .next([&](const Json::Value& m) { return fits(m) && ++fitting == count; }, KeaClient::kWait, from)
        .has_value();
  };
  // Two finds of `pid` at no handle since the `from`th message: reports come in the order the
  // library sends them, so whatever it told of the pid with the first has come by the second.
  const auto foundAtNoHandle = [&](std::size_t from, const std::string& pid) {
    return since(from, 2, [&](const Json::Value& m) {
      return m["path"] == "notifications/report/found" && m["event"]["pid"] == pid && m["event"]["tid"] == -1;
    });
  };
  const auto presence = [&](std::size_t from, const std::string& pid, const char* after) {
    return since(from, 1, [&](const Json::Value& m) {
      return m["path"] == "notifications/report/presence-change" && m["event"]["pid"] == pid &&
             m["event"]["after"] == after;
    });
  };
  // The reports of `pid` at no handle since the `from`th message, but its finds.
  const auto toldAtNoHandle = [&](std::size_t from, const std::string& pid) {
    std::vector<Json::Value> told;
    const auto all = kea_.received();
    for (std::size_t i = from; i < all.size(); ++i)
      if (all[i]["path"].asString().rfind("notifications/report/", 0) == 0 &&
          all[i]["path"] != "notifications/report/found" && all[i]["event"]["pid"] == pid &&
          all[i]["event"]["tid"] == -1)
        told.push_back(all[i]);
    return told;
  };
  // Each row to its end or its first fatal failure.
  const auto run = [&](Restore at) {
    const std::size_t mark = kea_.received().size();
    std::string old;
    const std::string band = provisionedBand(old);
    ASSERT_NE(band, "") << session_.failure();
    const Json::Value record = ledger_.recordOf(old);
    ASSERT_TRUE(record.isObject()) << kea_.transcript();
    ASSERT_TRUE(ledger_.forget(old)) << session_.failure();

    bool restored = false;
    const auto restore = [&] { restored = ledger_.restore(old, record); };
    // The library looks for the restored pid at once and the band advertises every 100 ms: it is
    // heard well within this pause, which only sets the moment of the accept.
    const auto restoreThenPause = [&] {
      restore();
      std::this_thread::sleep_for(std::chrono::seconds(2));
    };
    const auto fresh = at == Restore::atTheAcceptsReply ? ledger_.provision(band, restore)
                                                         : ledger_.provision(band, nullptr, restoreThenPause);
    ASSERT_TRUE(restored) << session_.failure();
    ASSERT_TRUE(fresh) << session_.failure();
    ledger_.heldBesideNewer(old);
    EXPECT_TRUE(ledger_.recordOf(old).isObject()) << kea_.transcript();

    ASSERT_TRUE(foundAtNoHandle(mark, old)) << kea_.transcript();
    ASSERT_TRUE(session_.waitUntilPresent(*fresh)) << session_.failure();
    const auto info = session_.succeed("info/get");
    ASSERT_TRUE(info) << session_.failure();
    for (const auto& pid : (*info)["provisionsPresent"]) EXPECT_NE(pid, old) << kea_.transcript();
    const auto reply = kea_.ask("random/run", forPid(old));
    ASSERT_TRUE(reply) << kea_.transcript();
    EXPECT_EQ((*reply)["outcome"], "refused") << kea_.transcript();

    // The band goes: the new pid goes "no". Clasped again, it is used under the new pid as before.
    const std::size_t unclasped = kea_.received().size();
    session_.emulator.send("unclasp " + band);
    ASSERT_TRUE(presence(unclasped, *fresh, "no")) << kea_.transcript();
    const std::size_t clasped = kea_.received().size();
    session_.emulator.send("clasp " + band);
    ASSERT_TRUE(presence(clasped, *fresh, "yes")) << kea_.transcript();
    ASSERT_TRUE(foundAtNoHandle(clasped, old)) << kea_.transcript();
    for (const auto& told : toldAtNoHandle(mark, old)) ADD_FAILURE() << Json::FastWriter().write(told);
    EXPECT_EQ(ledger_.check(), "");

    ASSERT_TRUE(ledger_.forget(old)) << session_.failure();
    ASSERT_TRUE(ledger_.forget(*fresh)) << session_.failure();
    EXPECT_EQ(ledger_.check(), "");
    // Forgotten, the pid at no handle sent no change report either (its band's record names no tid).
    const auto all = kea_.received();
    for (std::size_t i = mark; i < all.size(); ++i)
      if (all[i]["path"].asString().rfind("notifications/report/", 0) == 0 &&
          all[i]["path"] != "notifications/report/found" && all[i]["event"]["tid"] == -1)
        ADD_FAILURE() << Json::FastWriter().write(all[i]);
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    run(row.at);
  }
  EXPECT_EQ(kea_.error(), "");
}

// Terminate lets what a band was already sent finish: the band's answer is taken in, saved in the
// last document before "terminated" and answered as done; configured again with that document, the
// KEA finds its bands as they are. Each row on a band of its own, then the ledger's invariant.

// The KEA accepts the pattern and terminates at the accept's reply (the user closed the application):
// the provision the band takes is reported, and the last document holds it.
TEST_F(AwkwardMoments, TerminateAtAnAcceptsReplyKeepsTheProvision) {
  const auto band = ledger_.addBand();
  ASSERT_TRUE(band) << session_.transcripts();
  ASSERT_TRUE(session_.succeed("provision/run/start")) << session_.failure();
  session_.emulator.send("prov " + *band);
  const auto shown = session_.emulator.expect("pattern " + *band);
  ASSERT_TRUE(shown) << session_.transcripts();
  Json::Value accept;
  accept["pattern"] = BandforgeKea::patternOf(*shown);
  ASSERT_TRUE(session_.patternsReportWith(accept["pattern"].asString())) << kea_.transcript();
  ASSERT_TRUE(session_.succeed("provision/pattern", accept)) << session_.failure();
  kea_.terminate();
  ASSERT_TRUE(kea_.terminated()) << kea_.transcript();

  const auto provisioned = kea_.report("provision/report/provisioned", std::chrono::milliseconds(0));
  ASSERT_TRUE(provisioned) << kea_.transcript();
  const std::string pid = (*provisioned)["event"]["info"]["pid"].asString();
  ledger_.provisioned(pid, *band);
  EXPECT_TRUE(ledger_.recordOf(pid).isObject()) << kea_.transcript();
  ASSERT_TRUE(configureAgain()) << session_.failure();
  EXPECT_EQ(ledger_.check(), "");
  EXPECT_EQ(kea_.error(), "");
}

// Terminate once a band operation's request went to the band ("Kelo Band request made", and for
// "sign/setup" 90 to 105 ms later, as the band answers): the reply says done, the last document
// says what the band now holds, and configured again with it the band serves as it says.
TEST_F(AwkwardMoments, TerminateDuringAnOperationLetsTheBandsAnswerIn) {
  enum class Op { revoke, deleteSymmetricKey, signSetup };
  struct Row {
    const char* label;
    Op op;
    int afterTrackingMs;
  };
  const Row rows[] = {
      {"revoke/run", Op::revoke, 0},
      {"key/delete {symmetric}", Op::deleteSymmetricKey, 0},
      {"sign/setup, 90 ms", Op::signSetup, 90},
      {"sign/setup, 97 ms", Op::signSetup, 97},
      {"sign/setup, 105 ms", Op::signSetup, 105},
  };
  const std::string hash(64, 'a');
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    std::string pid;
    const std::string band = provisionedBand(pid);
    ASSERT_NE(band, "") << session_.failure();
    Json::Value request = forPid(pid);
    std::string path;
    switch (row.op) {
      case Op::revoke:
        path = "revoke/run";
        break;
      case Op::deleteSymmetricKey: {
        Json::Value key = forPid(pid);
        key["guarded"] = false;
        ASSERT_TRUE(session_.succeed("symmetricKey/run", key)) << session_.failure();
        ASSERT_TRUE(documentComes(pid, "symmetricKeyIdStr", true)) << kea_.transcript();
        path = "key/delete";
        request["symmetric"] = true;
        break;
      }
      case Op::signSetup:
        path = "sign/setup";
        break;
    }
    const auto exchange = kea_.send(path, request);
    ASSERT_TRUE(exchange);
    ASSERT_TRUE(kea_.next([&](const Json::Value& m) {
      return KeaClient::isTracking(m) && m["exchange"] == *exchange &&
             m["tracking"][0]["event"] == "Kelo Band request made";
    })) << kea_.transcript();
    std::this_thread::sleep_for(std::chrono::milliseconds(row.afterTrackingMs));
    kea_.terminate();
    ASSERT_TRUE(kea_.terminated()) << kea_.transcript();
    const auto reply = kea_.reply(*exchange, std::chrono::milliseconds(0));
    ASSERT_TRUE(reply) << kea_.transcript();
    EXPECT_EQ((*reply)["successful"], true) << Json::FastWriter().write(*reply);
    // The last document before "terminated".
    const Json::Value record = ledger_.recordOf(pid);
    switch (row.op) {
      case Op::revoke:
        EXPECT_EQ((*reply)["response"]["confirmedByBand"], true) << Json::FastWriter().write(*reply);
        EXPECT_TRUE(record.isNull()) << kea_.transcript();
        break;
      case Op::deleteSymmetricKey:
        EXPECT_EQ((*reply)["response"]["symmetric"], false) << Json::FastWriter().write(*reply);
        EXPECT_FALSE(record.isMember("symmetricKeyIdStr")) << kea_.transcript();
        break;
      case Op::signSetup:
        EXPECT_TRUE(record.isMember("localVerificationKeyStr")) << kea_.transcript();
        break;
    }

    ASSERT_TRUE(configureAgain()) << session_.failure();
    if (row.op != Op::revoke) {
      ASSERT_TRUE(session_.waitUntilPresent(pid)) << session_.failure();
      Json::Value again = forPid(pid);
      if (row.op == Op::signSetup) {
        again["hash"] = hash;
      } else {
        again["guarded"] = false;
      }
      EXPECT_TRUE(session_.succeed(row.op == Op::signSetup ? "sign/run" : "symmetricKey/run", again))
          << session_.failure();
    }
    EXPECT_EQ(ledger_.check(), "");
  }
  EXPECT_EQ(kea_.error(), "");
}

// A revocation cut short at its first tracking event, the band having the request: by the bridge
// going (Bandforge drops the library's connection, its bands live on) or by an unclasp (clasped again
// once the reply came). The band may have revoked or not. The reply says that it revoked, or that the
// outcome is unknown and to put "revoke/run" again once the band is heard; followed as it says, the
// band is left with no provision of this KEA and the pid is gone.
TEST_F(AwkwardMoments, ARevocationCutShortAtItsRequestThenFollowedAsTheReplySays) {
  enum class Cut { bridge, unclasp };
  const struct {
    const char* label;
    Cut cut;
  } rows[] = {{"the bridge goes", Cut::bridge}, {"the band is unclasped", Cut::unclasp}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    std::string pid;
    const std::string band = provisionedBand(pid);
    ASSERT_NE(band, "") << session_.failure();
    const auto exchange = kea_.send("revoke/run", forPid(pid));
    ASSERT_TRUE(exchange);
    ASSERT_TRUE(kea_.next([&](const Json::Value& m) {
      if (m["exchange"] != *exchange || !KeaClient::isTracking(m)) return false;
      for (const auto& event : m["tracking"])
        if (event["event"] == "Kelo Band request made") return true;
      return false;
    })) << kea_.transcript();
    if (row.cut == Cut::bridge) {
      ASSERT_TRUE(session_.dropClients()) << session_.failure();
    } else {
      session_.emulator.send("unclasp " + band);
    }
    const auto reply = kea_.reply(*exchange);
    ASSERT_TRUE(reply) << kea_.transcript();
    if (row.cut == Cut::unclasp) session_.emulator.send("clasp " + band);
    EXPECT_EQ(followRevocation(*reply, pid), "") << session_.transcripts();
    EXPECT_EQ(ledger_.check(), "");
  }
  EXPECT_EQ(kea_.error(), "");
}

// A deletion or a revocation cut by terminate or by the bridge going, the band holding its request
// unanswered (an unclasp: ARevocationCutShortAtItsRequestThenFollowedAsTheReplySays; the time-out:
// AKeyTheBandDeletedUnheardIsDeletedAgainAndMadeAgain), or, for a deletion of the symmetric key and
// the TOTP, before any request reached the band (queued behind a "random/run" the band holds). The
// band may have carried it out or not: the reply says so and names every key it leaves, whatever
// cut it; followed as it says, the keys or the provision are gone.
TEST_F(AwkwardMoments, AnOperationCutBeforeTheBandAnswersSaysWhatToPutAgain) {
  enum class Op { deleteKeys, revoke };
  enum class Cut { terminate, bridge };
  const struct {
    const char* label;
    Op op;
    Cut cut;
    bool queued;  // cut before the deletion's first request went to the band
  } rows[] = {
      {"key/delete, terminate", Op::deleteKeys, Cut::terminate, false},
      {"key/delete, the bridge goes", Op::deleteKeys, Cut::bridge, false},
      {"key/delete queued, terminate", Op::deleteKeys, Cut::terminate, true},
      {"key/delete queued, the bridge goes", Op::deleteKeys, Cut::bridge, true},
      {"revoke/run, terminate", Op::revoke, Cut::terminate, false},
  };
  // The keys deleted, made first: the path that makes each and its field in the document.
  const std::pair<const char*, const char*> keys[] = {{"symmetricKey/run", "symmetricKeyIdStr"},
                                                      {"totp/run", "TOTPIdStr"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    std::string pid;
    const std::string band = provisionedBand(pid);
    ASSERT_NE(band, "") << session_.failure();
    Json::Value request = forPid(pid);
    std::string path = "revoke/run";
    std::string handler = "handle_revoke_kea";
    if (row.op == Op::deleteKeys) {
      for (const auto& [make, field] : keys) {
        ASSERT_TRUE(session_.succeed(make, keyRequest(make, pid))) << session_.failure();
        ASSERT_TRUE(documentComes(pid, field, true)) << kea_.transcript();
      }
      path = "key/delete";
      handler = row.queued ? "handle_prg_request" : "handle_sym_key_delete";
      request["symmetric"] = true;
      request["totp"] = true;
    }
    // The band goes on advertising; the request waits in its queue, unanswered.
    session_.emulator.send("hold-commands " + band + " " + handler);
    ASSERT_TRUE(session_.emulator.expect("armed-commands " + band)) << session_.transcripts();
    // Queued: put once the band holds the "random/run" (two requests put at once may start in
    // either order).
    std::optional<std::string> busy;
    if (row.queued) {
      busy = kea_.send("random/run", forPid(pid));
      ASSERT_TRUE(busy);
      ASSERT_TRUE(session_.emulator.expect("holding-commands " + band + " 1", 60000)) << session_.transcripts();
    }
    const auto exchange = kea_.send(path, request);
    ASSERT_TRUE(exchange);
    if (!row.queued) {
      ASSERT_TRUE(session_.emulator.expect("holding-commands " + band + " 1", 60000)) << session_.transcripts();
    } else {
      ASSERT_TRUE(session_.infoUntil(
          [&](const Json::Value& info) {
            const Json::Value queue = BandforgeKea::bandOf(info, pid)["commandQueue"];
            for (const auto& work : queue)
              if (work == "revokeKey") return true;
            return false;
          },
          "key/delete queued"))
          << session_.transcripts();
    }
    std::optional<Json::Value> reply;
    switch (row.cut) {
      case Cut::terminate:
        kea_.terminate();
        ASSERT_TRUE(kea_.terminated()) << kea_.transcript();
        reply = kea_.reply(*exchange, std::chrono::milliseconds(0));
        break;
      case Cut::bridge:
        ASSERT_TRUE(session_.dropClients()) << session_.failure();
        reply = kea_.reply(*exchange);
        break;
    }
    session_.emulator.send("release-commands " + band);
    ASSERT_TRUE(session_.emulator.expect("released-commands " + band + " 1")) << session_.transcripts();
    ASSERT_TRUE(reply) << kea_.transcript();
    if (busy && row.cut == Cut::bridge) {
      ASSERT_TRUE(kea_.reply(*busy)) << kea_.transcript();
    }
    if (row.cut == Cut::terminate) {
      ASSERT_TRUE(configureAgain()) << session_.failure();
    }
    if (row.op == Op::revoke) {
      EXPECT_EQ(followRevocation(*reply, pid), "") << session_.transcripts();
    } else {
      // The texts that name keys: each key once, in the error table's words.
      EXPECT_EQ((*reply)["successful"], false) << Json::FastWriter().write(*reply);
      std::vector<std::string> named;
      for (const auto& error : (*reply)["errors"]) {
        const std::string text = error[0].asString();
        if (text.rfind("keys not deleted", 0) == 0 || text.rfind("deletion of", 0) == 0) named.push_back(text);
      }
      const std::vector<std::string> expected =
          row.queued ? std::vector<std::string>{"keys not deleted: symmetric, totp"}
                     : std::vector<std::string>{"keys not deleted: totp",
                                                "deletion of symmetric not confirmed by the band: put key/delete again"};
      EXPECT_EQ(named, expected) << Json::FastWriter().write(*reply);
      // Followed as it says: both keys are named, so both are put again.
      ASSERT_TRUE(session_.waitUntilPresent(pid)) << session_.failure();
      const auto again = session_.succeed("key/delete", request);
      ASSERT_TRUE(again) << session_.failure();
      EXPECT_EQ((*again)["symmetric"], false) << Json::FastWriter().write(*again);
      EXPECT_EQ((*again)["totp"], false) << Json::FastWriter().write(*again);
      for (const auto& [make, field] : keys) ASSERT_TRUE(documentComes(pid, field, false)) << kea_.transcript();
    }
    EXPECT_EQ(ledger_.check(), "");
  }
  EXPECT_EQ(kea_.error(), "");
}

// The band drops the provision while the library does not hear it (as when the band's answer to a
// revocation is lost). Its finds show nothing of that; its refusal of the provision's validations
// does: the operation put then is refused with the cause, the band no longer counts as "identified"
// nor is its pid in "provisionsPresent", a second operation is refused at once, and "revoke/run"
// settles the pid, as revoked by the band, with nothing left on it.
TEST_F(AwkwardMoments, ABandThatDroppedTheProvisionRefusesOperationsWithTheCauseAndARevocationSettlesIt) {
  std::string pid;
  const std::string band = provisionedBand(pid);
  ASSERT_NE(band, "") << session_.failure();
  ASSERT_TRUE(session_.dropProvisionUnheard(band)) << session_.failure();

  ASSERT_TRUE(anOperationFailsAsNoLongerHeld(pid));
  const auto info = session_.infoUntil(
      [&pid](const Json::Value& i) { return BandforgeKea::bandOf(i, pid)["found"] == "anonymous"; },
      "band " + pid + " anonymous");
  ASSERT_TRUE(info) << session_.failure();
  for (const auto& present : (*info)["provisionsPresent"]) EXPECT_NE(present, pid);
  const auto refused = kea_.ask("random/run", forPid(pid));
  ASSERT_TRUE(refused) << kea_.transcript();
  EXPECT_EQ((*refused)["outcome"], "refused") << kea_.transcript();
  EXPECT_EQ((*refused)["errors"][0][0], kNotHeld) << kea_.transcript();

  const auto revoked = session_.succeed("revoke/run", forPid(pid));
  ASSERT_TRUE(revoked) << session_.failure();
  EXPECT_EQ((*revoked)["confirmedByBand"], true);
  EXPECT_TRUE(documentLacks(pid)) << kea_.transcript();
  EXPECT_EQ(ledger_.check(), "");
  EXPECT_EQ(kea_.error(), "");
}

// A band that holds two provisions of this KEA is used under one of them; that pid goes as on a
// band holding one. Revoked, the revocation succeeds, and the band is then used under its other pid,
// which the KEA is told at the band's tid ("found-change" to "authenticated" under it). Dropped by
// the band unheard, an operation on it fails with the cause, and the revocation settles it with the
// same end. Each row on a band of its own; those of a band holding one are the control. (The band's
// advertisements carry the other pid's tag throughout: the library must not take it for the pid it
// validates.)
TEST_F(AwkwardMoments, ThePidInUseOfABandHoldingTwoGoesAsOnABandHoldingOne) {
  Json::Value on;
  on["onFoundChange"] = true;
  ASSERT_TRUE(session_.succeed("notifications/set", on)) << session_.failure();
  const struct {
    const char* label;
    bool two;
    bool dropped;  // unheard; else revoked
  } rows[] = {
      {"one pid, revoked", false, false},
      {"two pids, the one in use revoked", true, false},
      {"one pid, dropped unheard", false, true},
      {"two pids, the one in use dropped unheard", true, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    std::string pid, other;
    const std::string band = row.two ? bandHoldingTwo(pid, other) : provisionedBand(pid);
    ASSERT_NE(band, "") << session_.failure();
    const auto inUse = session_.waitUntilPresent(pid);
    ASSERT_TRUE(inUse) << session_.failure();
    const Json::Value tid = (*inUse)["tid"];
    const std::size_t mark = kea_.received().size();
    if (row.dropped) {
      ASSERT_TRUE(session_.dropProvisionUnheard(band)) << session_.failure();
      ASSERT_TRUE(anOperationFailsAsNoLongerHeld(pid));
    }
    const auto revoked = kea_.ask("revoke/run", forPid(pid));
    ASSERT_TRUE(revoked) << kea_.transcript();
    EXPECT_EQ((*revoked)["successful"], true) << Json::FastWriter().write(*revoked);
    EXPECT_EQ((*revoked)["response"]["confirmedByBand"], true) << Json::FastWriter().write(*revoked);
    EXPECT_TRUE(documentLacks(pid)) << kea_.transcript();
    if (row.two) {
      EXPECT_TRUE(kea_.next(
          [&](const Json::Value& m) {
            return m["path"] == "notifications/report/found-change" && m["event"]["tid"] == tid &&
                   m["event"]["pid"] == other && m["event"]["after"] == "authenticated";
          },
          KeaClient::kWait, mark))
          << kea_.transcript();
      ASSERT_TRUE(session_.waitUntilPresent(other)) << session_.failure();
      EXPECT_TRUE(session_.succeed("random/run", forPid(other))) << session_.failure();
    }
    EXPECT_EQ(ledger_.heldBy(band), row.two ? 1 : 0);
    EXPECT_EQ(ledger_.check(), "");
  }
  EXPECT_EQ(kea_.error(), "");
}

// The document field a creation fills, by its path.
const std::map<std::string, std::string> kKeyField = {
    {"sign/setup", "localVerificationKeyStr"},
    {"symmetricKey/run", "symmetricKeyIdStr"},
    {"totp/run", "TOTPIdStr"},
    {"cdf/run", "CDFRegistrationIdStr"},
};

// The work name of each path these rows put.
const std::map<std::string, std::string> kWorkOf = {
    {"sign/setup", "signLocal"},        {"sign/run", "signLocal"},         {"symmetricKey/run", "createSymmetricKey"},
    {"symmetricKey/get", "getSymmetricKey"}, {"totp/run", "createTOTP"}, {"totp/get", "getTOTP"},
    {"cdf/run", "registerCDF"},         {"cdf/get", "authenticateCDF"},    {"key/delete", "revokeKey"},
};

// Two requests that make the same key, both queued before the first runs: the second gets what a
// request put after the first had finished gets (a set-up of signing signs with the key made).
TEST_F(AwkwardMoments, TwoCreationsOfOneKeyAtOnce) {
  const struct {
    const char* path;
    const char* refusal;  // null: the second succeeds too
  } rows[] = {
      {"symmetricKey/run", "symmetric keys are already present"},
      {"totp/run", "TOTP is already established"},
      {"cdf/run", "CDF is already registered"},
      {"sign/setup", nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    std::string pid;
    const std::string band = provisionedBand(pid);
    ASSERT_NE(band, "") << session_.failure();
    const Put creation{row.path, keyRequest(row.path, pid), kWorkOf.at(row.path)};
    const auto exchanges = putWhileBusy(pid, {creation, creation});
    ASSERT_EQ(exchanges.size(), 2u) << session_.failure() << session_.transcripts();
    const auto made = kea_.reply(exchanges[0]);
    const auto after = kea_.reply(exchanges[1]);
    ASSERT_TRUE(made && after) << kea_.transcript();
    ASSERT_EQ((*made)["successful"], true) << Json::FastWriter().write(*made);
    keepCdfKeys(pid, *made);
    if (row.refusal) {
      EXPECT_EQ((*after)["outcome"], "refused") << Json::FastWriter().write(*after);
      EXPECT_EQ((*after)["errors"], refusedFor(row.refusal)) << Json::FastWriter().write(*after);
    } else {
      EXPECT_EQ((*after)["successful"], true) << Json::FastWriter().write(*after);
    }
    ASSERT_TRUE(documentComes(pid, kKeyField.at(row.path), true)) << kea_.transcript();
    EXPECT_EQ(ledger_.check(), "");
    EXPECT_EQ(keysWork(pid), "");
  }
  EXPECT_EQ(kea_.error(), "");
}

// An operation whose key was deleted is refused as one on a key never made: with the cause, once.
// Put after the deletion was answered, or queued behind it (while the key was still there).
// Afterwards the key is made again.
TEST_F(AwkwardMoments, AnOperationOnADeletedKeyIsRefusedAsOnAKeyNeverMade) {
  struct Kind {
    const char* flag;  // of "key/delete"
    const char* make;
    const char* use;
    const char* refusal;
  };
  const Kind sign{"sign", "sign/setup", "sign/run", "no signing key defined for this device"};
  const Kind symmetric{"symmetric", "symmetricKey/run", "symmetricKey/get", "must create the symmetric key first"};
  const Kind totp{"totp", "totp/run", "totp/get", "no TOTP defined for this device"};
  const Kind cdf{"cdf", "cdf/run", "cdf/get", "CDF is not registered for this device"};
  const struct {
    const Kind& kind;
    bool behind;
  } rows[] = {{sign, false}, {sign, true}, {symmetric, true}, {totp, true}, {cdf, true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.kind.use) + (row.behind ? " queued behind the deletion" : " after it"));
    std::string pid;
    const std::string band = provisionedBand(pid);
    ASSERT_NE(band, "") << session_.failure();
    ASSERT_TRUE(session_.succeed(row.kind.make, keyRequest(row.kind.make, pid))) << session_.failure();
    Json::Value remove = forPid(pid);
    remove[row.kind.flag] = true;
    std::optional<Json::Value> used;
    if (row.behind) {
      const auto exchanges = putWhileBusy(pid, {{"key/delete", remove, kWorkOf.at("key/delete")},
                                                {row.kind.use, keyRequest(row.kind.use, pid), kWorkOf.at(row.kind.use)}});
      ASSERT_EQ(exchanges.size(), 2u) << session_.failure() << session_.transcripts();
      const auto deleted = kea_.reply(exchanges[0]);
      ASSERT_TRUE(deleted) << kea_.transcript();
      EXPECT_EQ((*deleted)["successful"], true) << Json::FastWriter().write(*deleted);
      used = kea_.reply(exchanges[1]);
    } else {
      ASSERT_TRUE(session_.succeed("key/delete", remove)) << session_.failure();
      used = kea_.ask(row.kind.use, keyRequest(row.kind.use, pid));
    }
    ASSERT_TRUE(used) << kea_.transcript();
    EXPECT_EQ((*used)["outcome"], "refused") << Json::FastWriter().write(*used);
    EXPECT_EQ((*used)["errors"], refusedFor(row.kind.refusal)) << Json::FastWriter().write(*used);

    const auto again = kea_.ask(row.kind.make, keyRequest(row.kind.make, pid));
    ASSERT_TRUE(again) << kea_.transcript();
    EXPECT_EQ((*again)["successful"], true) << Json::FastWriter().write(*again);
    keepCdfKeys(pid, *again);
    ASSERT_TRUE(documentComes(pid, kKeyField.at(row.kind.make), true)) << kea_.transcript();
    EXPECT_EQ(ledger_.check(), "");
    EXPECT_EQ(keysWork(pid), "");
  }
  EXPECT_EQ(kea_.error(), "");
}

// The user unclasps the band as a creation's request goes to it (its tracking event): the reply
// says what the library learned. It succeeds exactly when the library recorded the key the band
// made (the KEA's document then holds it, and the key works); otherwise the key can be made again.
TEST_F(AwkwardMoments, ACreationCutShortByAnUnclaspIsAnsweredAsWhatTheLibraryLearned) {
  for (const char* path : {"sign/setup", "symmetricKey/run", "totp/run", "cdf/run"}) {
    SCOPED_TRACE(path);
    std::string pid;
    const std::string band = provisionedBand(pid);
    ASSERT_NE(band, "") << session_.failure();
    const auto exchange = kea_.send(path, keyRequest(path, pid));
    ASSERT_TRUE(exchange);
    ASSERT_TRUE(kea_.next([&](const Json::Value& m) { return m["exchange"] == *exchange && KeaClient::isTracking(m); }))
        << kea_.transcript();
    session_.emulator.send("unclasp " + band);
    const auto reply = kea_.reply(*exchange);
    ASSERT_TRUE(reply) << kea_.transcript();
    // Clasped again once the library has seen the band unclasped.
    ASSERT_TRUE(session_.infoUntil(
        [&pid](const Json::Value& info) {
          const Json::Value found = BandforgeKea::bandOf(info, pid)["found"];
          return found == "unclasped" || found == "undetected";
        },
        "band " + pid + " unclasped"))
        << session_.failure();
    session_.emulator.send("clasp " + band);
    ASSERT_TRUE(session_.waitUntilPresent(pid)) << session_.failure();
    keepCdfKeys(pid, *reply);
    const bool succeeded = (*reply)["successful"] == true;
    ASSERT_TRUE(documentComes(pid, kKeyField.at(path), succeeded)) << Json::FastWriter().write(*reply);
    EXPECT_EQ(ledger_.check(), "");
    EXPECT_EQ(documentHolds(pid, kKeyField.at(path)), succeeded) << Json::FastWriter().write(*reply);
    if (!succeeded) {
      const auto again = kea_.ask(path, keyRequest(path, pid));
      ASSERT_TRUE(again) << kea_.transcript();
      EXPECT_EQ((*again)["successful"], true) << Json::FastWriter().write(*again);
      keepCdfKeys(pid, *again);
      ASSERT_TRUE(documentComes(pid, kKeyField.at(path), true)) << kea_.transcript();
    }
    EXPECT_EQ(keysWork(pid), "");
  }
  EXPECT_EQ(kea_.error(), "");
}

// The band deleted a key the library still holds: the band dropped it without a word, or it deleted
// it at a "key/delete" whose answer it held back (silent, as behind a busy bridge) until the library
// had given up on it, or until the request's "timeout" had ended (the library may then hear the
// answer after all). The reply of that deletion says its outcome is unknown, not that the key was
// kept; a second "key/delete" finds the key gone and clears it (or, the answer heard meanwhile, has
// nothing left to delete); the key can be made again.
TEST_F(AwkwardMoments, AKeyTheBandDeletedUnheardIsDeletedAgainAndMadeAgain) {
  enum class Lost { silently, answerAfterTheLibraryGaveUp, answerAfterTheRequestsTimeout, againAtOnce };
  const struct {
    const char* label;
    const char* flag;
    const char* make;
    Lost lost;
  } rows[] = {
      {"symmetric key dropped", "symmetric", "symmetricKey/run", Lost::silently},
      {"TOTP dropped", "totp", "totp/run", Lost::silently},
      {"answer after the library's own time-out", "symmetric", "symmetricKey/run", Lost::answerAfterTheLibraryGaveUp},
      {"answer after the request's timeout", "symmetric", "symmetricKey/run", Lost::answerAfterTheRequestsTimeout},
      // The KEA puts the deletion again as soon as the reply says so, while the band is still
      // silent and the library is still closing the connection its own time-out gave up on.
      {"put again at once after the library's own time-out", "symmetric", "symmetricKey/run", Lost::againAtOnce},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    std::string pid;
    const std::string band = provisionedBand(pid);
    ASSERT_NE(band, "") << session_.failure();
    ASSERT_TRUE(session_.succeed(row.make, keyRequest(row.make, pid))) << session_.failure();
    Json::Value remove = forPid(pid);
    remove[row.flag] = true;
    std::optional<Json::Value> again;
    if (row.lost == Lost::silently) {
      session_.emulator.send("lose-keys " + band);
      ASSERT_TRUE(session_.emulator.expect("lost-keys " + band + " 1")) << session_.transcripts();
    } else {
      // The band deletes the key, but its answer waits until after the reply.
      session_.emulator.send("hold handle_sym_key_delete " + band);
      ASSERT_TRUE(session_.emulator.expect("armed handle_sym_key_delete")) << session_.transcripts();
      Json::Value message;
      message["path"] = "key/delete";
      message["request"] = remove;
      // Ends well after the deletion reaches the band (some 0.3 s, seconds on a busy machine), and
      // before the library's own 15 s command timer.
      if (row.lost == Lost::answerAfterTheRequestsTimeout) message["timeout"] = 10;
      const auto exchange = kea_.sendMessage(message);
      ASSERT_TRUE(exchange);
      ASSERT_TRUE(session_.emulator.expect("held handle_sym_key_delete")) << session_.transcripts();
      const auto reply = kea_.reply(*exchange);
      std::optional<std::string> putAgain;
      if (row.lost == Lost::againAtOnce) putAgain = kea_.send("key/delete", remove);
      session_.emulator.send("release");
      ASSERT_TRUE(session_.emulator.expect("released")) << session_.transcripts();
      ASSERT_TRUE(reply) << kea_.transcript();
      EXPECT_EQ((*reply)["successful"], false);
      const std::string texts = Json::FastWriter().write((*reply)["errors"]);
      EXPECT_NE(texts.find("deletion of symmetric not confirmed by the band: put key/delete again"), std::string::npos)
          << texts;
      EXPECT_EQ(texts.find("keys not deleted"), std::string::npos) << texts;
      if (putAgain) {
        again = kea_.reply(*putAgain);
      } else {
        ASSERT_TRUE(session_.waitUntilPresent(pid)) << session_.failure();
      }
    }
    // Deleted again: done, or nothing left to delete when the band's late answer was heard after all.
    if (!again) again = kea_.ask("key/delete", remove);
    ASSERT_TRUE(again) << kea_.transcript();
    if ((*again)["successful"] == true || row.lost != Lost::answerAfterTheRequestsTimeout) {
      EXPECT_EQ((*again)["successful"], true) << Json::FastWriter().write(*again);
      EXPECT_EQ((*again)["response"][row.flag], false) << Json::FastWriter().write(*again);
    } else {
      EXPECT_EQ((*again)["outcome"], "refused") << Json::FastWriter().write(*again);
    }
    // The document without the key follows the library's record.
    ASSERT_TRUE(documentComes(pid, kKeyField.at(row.make), false)) << kea_.transcript();
    ASSERT_TRUE(session_.succeed(row.make, keyRequest(row.make, pid))) << session_.failure();
    ASSERT_TRUE(documentComes(pid, kKeyField.at(row.make), true)) << kea_.transcript();
    EXPECT_EQ(ledger_.check(), "");
    EXPECT_EQ(keysWork(pid), "");
  }
  EXPECT_EQ(kea_.error(), "");
}

// The KEA forgets a pid while the library is still connecting the band for an operation it has just
// put, and the user pairs the band again at once. The forget's disconnection must not be taken for
// a failed connection and reopened: the band would be refused as busy ("unprovisionable", further
// presses "already in provision mode"), or dropped after its pattern was accepted.
TEST_F(AwkwardMoments, AForgetWhileTheLibraryConnectsThenANewProvisioningAtOnce) {
  for (const int afterMs : {80, 120, 200}) {
    SCOPED_TRACE("forgotten " + std::to_string(afterMs) + " ms after the put");
    std::string pid;
    const std::string band = provisionedBand(pid);
    ASSERT_NE(band, "") << session_.failure();
    const auto put = kea_.send("random/run", forPid(pid));
    ASSERT_TRUE(put);
    std::this_thread::sleep_for(std::chrono::milliseconds(afterMs));
    ASSERT_TRUE(ledger_.forget(pid)) << session_.failure();
    ASSERT_TRUE(ledger_.provision(band)) << session_.failure();
    // The operation ends, whatever its outcome.
    ASSERT_TRUE(kea_.reply(*put)) << kea_.transcript();
    EXPECT_EQ(ledger_.check(), "");
  }
  EXPECT_EQ(kea_.error(), "");
}

// The user unclasps the band while the library connects it for an operation, and clasps it a second
// later: the band is usable as soon as it is heard again. An operation with a "timeout" of 8 s must
// succeed: the normal run takes about 0.3 s, so 8 s leaves room for a slow, busy machine, while a
// connect left waiting for its 15 s command timer holds the band until some 14 s after the clasp.
TEST_F(AwkwardMoments, AnUnclaspWhileTheLibraryConnectsThenAClasp) {
  constexpr int kTimeoutSeconds = 8;
  std::string pid;
  const std::string band = provisionedBand(pid);
  ASSERT_NE(band, "") << session_.failure();
  const auto put = kea_.send("random/run", forPid(pid));
  ASSERT_TRUE(put);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  session_.emulator.send("unclasp " + band);
  ASSERT_TRUE(session_.infoUntil(
      [&pid](const Json::Value& info) { return BandforgeKea::bandOf(info, pid)["found"] == "unclasped"; },
      "band " + pid + " unclasped"))
      << session_.failure();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  session_.emulator.send("clasp " + band);
  ASSERT_TRUE(session_.waitUntilPresent(pid)) << session_.failure();

  Json::Value message;
  message["path"] = "random/run";
  message["request"] = forPid(pid);
  message["timeout"] = kTimeoutSeconds;
  const auto run = kea_.sendMessage(message);
  ASSERT_TRUE(run);
  const auto reply = kea_.reply(*run);
  ASSERT_TRUE(reply) << kea_.transcript();
  EXPECT_EQ((*reply)["successful"], true) << Json::FastWriter().write(*reply);
  // The first operation ends too, whatever its outcome.
  ASSERT_TRUE(kea_.reply(*put)) << kea_.transcript();
  EXPECT_EQ(ledger_.check(), "");
  EXPECT_EQ(kea_.error(), "");
}

// The bridge goes (Bandforge drops the library's connection, its bands live on) 0 to 60 ms after the
// band took the library's connection for an operation. The operation ends, whatever its outcome, and
// once the library is attached again the band is usable: an operation with a "timeout" of 8 s
// succeeds (a connect left waiting for the old library's answer holds the band for good), and a
// revocation followed as its reply says leaves nothing behind.
// Each operation in a session of its own: every row's band goes on advertising, and the scans of
// twelve bands are more than a sanitized library handles on two busy cores (its events queue up
// behind them, and the answers operations wait for come after their time).
class TheBridgeGoesWhileTheLibraryConnectsTheBand : public AwkwardMoments {
 protected:
  void forAnOperationOf(const std::string& path) {
    constexpr int kTimeoutSeconds = 8;
    for (const int afterMs : {0, 20, 40, 60}) {
      SCOPED_TRACE(path + ", the bridge goes " + std::to_string(afterMs) + " ms after the connect");
      std::string pid;
      const std::string band = provisionedBand(pid);
      ASSERT_NE(band, "") << session_.failure();
      session_.emulator.send("drop-after-connect " + band + " " + std::to_string(afterMs));
      ASSERT_TRUE(session_.emulator.expect("armed-drop " + band)) << session_.transcripts();
      const auto put = kea_.send(path, keyRequest(path, pid));
      ASSERT_TRUE(put);
      ASSERT_TRUE(session_.clientsDropped()) << session_.failure();
      const auto reply = kea_.reply(*put);
      ASSERT_TRUE(reply) << kea_.transcript();
      // The library has taken the bridge as gone and is attached again: what follows meets no restart.
      ASSERT_TRUE(kea_.next([](const Json::Value& m) {
        return m["path"] == "notifications/report/general-error" && m["event"]["err"] == "hubDaemonMissing";
      })) << kea_.transcript();
      ASSERT_TRUE(session_.attachedAgain()) << session_.failure();
      if (path == "revoke/run") {
        bool unknown = false;
        for (const auto& error : (*reply)["errors"]) unknown = unknown || error[0] == kOutcomeUnknown;
        if ((*reply)["successful"] == true || unknown) {
          EXPECT_EQ(followRevocation(*reply, pid), "") << session_.transcripts();
        } else {
          // Failed before its request went: the band still holds the provision, and revokes it now.
          ASSERT_TRUE(session_.waitUntilHeard(pid)) << session_.failure();
          Json::Value message;
          message["path"] = "revoke/run";
          message["request"] = forPid(pid);
          message["timeout"] = kTimeoutSeconds;
          const auto again = kea_.reply(*kea_.sendMessage(message));
          ASSERT_TRUE(again) << kea_.transcript();
          EXPECT_EQ((*again)["response"]["confirmedByBand"], true) << Json::FastWriter().write(*again);
          EXPECT_TRUE(documentLacks(pid)) << kea_.transcript();
        }
      } else {
        ASSERT_TRUE(session_.waitUntilPresent(pid)) << session_.failure();
        Json::Value message;
        message["path"] = "random/run";
        message["request"] = forPid(pid);
        message["timeout"] = kTimeoutSeconds;
        const auto random = kea_.reply(*kea_.sendMessage(message));
        ASSERT_TRUE(random) << kea_.transcript();
        EXPECT_EQ((*random)["successful"], true) << Json::FastWriter().write(*random);
        if (path == "sign/setup" && (*reply)["successful"] == true) {
          ASSERT_TRUE(documentComes(pid, kKeyField.at(path), true)) << kea_.transcript();
        }
        EXPECT_EQ(keysWork(pid), "");
      }
      EXPECT_EQ(ledger_.check(), "");
    }
    EXPECT_EQ(kea_.error(), "");
  }
};

TEST_F(TheBridgeGoesWhileTheLibraryConnectsTheBand, ForARandomValue) {
  forAnOperationOf("random/run");
}
TEST_F(TheBridgeGoesWhileTheLibraryConnectsTheBand, ForASigningSetup) {
  forAnOperationOf("sign/setup");
}
TEST_F(TheBridgeGoesWhileTheLibraryConnectsTheBand, ForARevocation) {
  forAnOperationOf("revoke/run");
}

// A forget whose band stays silent (its reply held while the library holds its connection) is
// answered once the forget's bound has passed on the clock, however slowly the library looks at
// the connection meanwhile: the wait logs the bound it ran out at.
TEST_F(AwkwardMoments, AForgetOfASilentBandKeepsItsBound) {
  constexpr long long kSlackMs = 250;
  std::string pid;
  const std::string band = provisionedBand(pid);
  ASSERT_NE(band, "") << session_.failure();
  session_.emulator.send("hold handle_prg_request " + band);
  ASSERT_TRUE(session_.emulator.expect("armed handle_prg_request")) << session_.transcripts();
  const auto busy = kea_.send("random/run", forPid(pid));
  ASSERT_TRUE(busy);
  ASSERT_TRUE(session_.emulator.expect("held handle_prg_request")) << session_.transcripts();
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(ledger_.forget(pid)) << session_.failure();
  std::cout << "forget of a silent band answered after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count()
            << " ms" << std::endl;
  const std::string log = kapi_test::readFile(logDirectory() + "/kapi.log");
  const std::string part =
      "wait for the connections of the bands forgotten to close, or the shut-down: ran out after ";
  const auto at = log.rfind(part);
  ASSERT_NE(at, std::string::npos) << "the forget did not wait for its silent band";
  long long took = -1, bound = -1;
  ASSERT_EQ(std::sscanf(log.c_str() + at + part.size(), "%lld ms (at most %lld ms)", &took, &bound), 2)
      << log.substr(at, 200);
  EXPECT_GT(bound, 0);
  EXPECT_LE(took, bound + kSlackMs) << log.substr(at, 200);

  session_.emulator.send("release");
  ASSERT_TRUE(session_.emulator.expect("released")) << session_.transcripts();
  ASSERT_TRUE(kea_.reply(*busy)) << kea_.transcript();
  EXPECT_EQ(ledger_.check(), "");
  EXPECT_EQ(kea_.error(), "");
}

// Only the band says that it no longer holds a provision: its refusal of the provision's fresh
// validations. A band that holds it while the library hears no strong find of it (its tag rides in
// the second payload, and its clock is two minutes behind: every find is weak) is never taken for
// one without it; its operations work and a revocation revokes on the band. A revocation whose
// request the band holds back is not confirmed by the weak finds meanwhile, only once the band has
// revoked; cut by its own "timeout" meanwhile, it says that its outcome is unknown, and put again as
// the reply says it leaves nothing on the band.
TEST_F(AwkwardMoments, OnlyTheBandSaysItNoLongerHoldsAProvision) {
  enum class Moment { clockBehind, revocationHeld, revocationHeldPastItsTimeout };
  const struct {
    const char* label;
    Moment moment;
  } rows[] = {
      {"second payload, band clock two minutes behind", Moment::clockBehind},
      {"second payload, revocation held at the band", Moment::revocationHeld},
      // Its "timeout" ends first: a timeout, with the advice of any failure after the request.
      {"second payload, revocation held past its timeout", Moment::revocationHeldPastItsTimeout},
  };
  // The band's record in "info/get" for a while: "" when it never showed the band as "anonymous".
  const auto neverAnonymous = [&](const std::string& pid, std::chrono::milliseconds span) -> std::string {
    const auto until = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < until) {
      const auto info = session_.succeed("info/get");
      if (!info) return session_.failure();
      const Json::Value band = BandforgeKea::bandOf(*info, pid);
      if (band["found"] == "anonymous") return "judged without its provision: " + Json::FastWriter().write(band);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return "";
  };
  const auto revokedByTheBand = [&](const Json::Value& reply, const std::string& pid) {
    EXPECT_EQ(reply["successful"], true) << Json::FastWriter().write(reply);
    EXPECT_EQ(reply["response"]["confirmedByBand"], true) << Json::FastWriter().write(reply);
    EXPECT_TRUE(documentLacks(pid)) << kea_.transcript();
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    std::string pid;
    const std::string band = bandWithTheProvisionInItsSecondPayload(pid);
    ASSERT_NE(band, "") << session_.failure();
    switch (row.moment) {
      case Moment::clockBehind: {
        session_.emulator.send("clock-offset -120");
        ASSERT_TRUE(session_.emulator.expect("clock-offset -120")) << session_.transcripts();
        // Weak finds only, ten a second: well past any judgement from them.
        EXPECT_EQ(neverAnonymous(pid, std::chrono::seconds(3)), "");
        const auto random = kea_.ask("random/run", forPid(pid));
        ASSERT_TRUE(random) << kea_.transcript();
        EXPECT_EQ((*random)["successful"], true) << Json::FastWriter().write(*random);
        const auto revoked = kea_.ask("revoke/run", forPid(pid));
        session_.emulator.send("clock-wall");
        ASSERT_TRUE(session_.emulator.expect("clock-wall")) << session_.transcripts();
        ASSERT_TRUE(revoked) << kea_.transcript();
        revokedByTheBand(*revoked, pid);
        break;
      }
      case Moment::revocationHeld: {
        session_.emulator.send("hold-commands " + band + " handle_revoke_kea");
        ASSERT_TRUE(session_.emulator.expect("armed-commands " + band)) << session_.transcripts();
        const auto exchange = kea_.send("revoke/run", forPid(pid));
        ASSERT_TRUE(exchange);
        ASSERT_TRUE(session_.emulator.expect("holding-commands " + band + " 1", 60000)) << session_.transcripts();
        // The band goes on advertising, its first payload giving weak finds: no answer yet.
        const auto early = kea_.reply(*exchange, std::chrono::seconds(3));
        EXPECT_FALSE(early) << Json::FastWriter().write(early.value_or(Json::Value()));
        EXPECT_EQ(ledger_.heldBy(band), 3);
        session_.emulator.send("release-commands " + band);
        ASSERT_TRUE(session_.emulator.expect("released-commands " + band + " 1")) << session_.transcripts();
        const auto reply = early ? early : kea_.reply(*exchange);
        ASSERT_TRUE(reply) << kea_.transcript();
        revokedByTheBand(*reply, pid);
        break;
      }
      case Moment::revocationHeldPastItsTimeout: {
        session_.emulator.send("hold-commands " + band + " handle_revoke_kea");
        ASSERT_TRUE(session_.emulator.expect("armed-commands " + band)) << session_.transcripts();
        Json::Value message;
        message["path"] = "revoke/run";
        message["request"] = forPid(pid);
        message["timeout"] = 4;
        const auto exchange = kea_.sendMessage(message);
        ASSERT_TRUE(exchange);
        ASSERT_TRUE(session_.emulator.expect("holding-commands " + band + " 1", 60000)) << session_.transcripts();
        const auto reply = kea_.reply(*exchange);
        session_.emulator.send("release-commands " + band);
        ASSERT_TRUE(session_.emulator.expect("released-commands " + band + " 1")) << session_.transcripts();
        ASSERT_TRUE(reply) << kea_.transcript();
        EXPECT_EQ((*reply)["outcome"], "timedOut") << Json::FastWriter().write(*reply);
        EXPECT_EQ(followRevocation(*reply, pid), "") << session_.transcripts();
        break;
      }
    }
    EXPECT_EQ(ledger_.check(), "");
  }
  EXPECT_EQ(kea_.error(), "");
}

// Terminate while a band is silent with an operation's request (the band carried it out, its reply is
// held, and every band falls silent with it), alone or with a forget of the band's pid that waits for
// the band's connection to close (up to 15 s). One bound covers all that terminate waits for from the
// bands, their answers and then their disconnection: 5 s in all ("Shutting down"); what is still
// unanswered then is cut, and the forget's wait ends as terminate begins, the forget answered done.
// Every request is answered before "terminated"; configured again, the band serves, or with its pid
// forgotten is provisioned again. The backstop leaves the rest of terminate (some 0.1-0.4 s) ten
// times its time, and catches a terminate that waits for the bands twice over (a 5 s wait for the
// disconnection after the answers') or for the forget's 15 s.
TEST_F(AwkwardMoments, TerminateWithASilentBandWaitsForTheBandsOnce) {
  constexpr long long kBackstopMs = 9000;
  const std::string forgetWait =
      "wait for the connections of the bands forgotten to close, or the shut-down: ";
  for (const bool forget : {false, true}) {
    SCOPED_TRACE(forget ? "a forget waits for the band's connection" : "the band's operation alone");
    const std::string logFile = logDirectory() + "/kapi.log";
    const std::size_t logFrom = kapi_test::readFile(logFile).size();
    std::string pid;
    const std::string band = provisionedBand(pid);
    ASSERT_NE(band, "") << session_.failure();
    session_.emulator.send("hold handle_prg_request " + band);
    ASSERT_TRUE(session_.emulator.expect("armed handle_prg_request")) << session_.transcripts();
    const auto put = kea_.send("random/run", forPid(pid));
    ASSERT_TRUE(put);
    ASSERT_TRUE(session_.emulator.expect("held handle_prg_request")) << session_.transcripts();
    std::optional<std::string> forgetting;  // the forget's exchange
    if (forget) {
      Json::Value message;
      message["path"] = "provision-management/run";
      message["request"]["provisions"][pid] = false;
      message["timeout"] = 30;
      forgetting = kea_.sendMessage(message);
      ASSERT_TRUE(forgetting);
      ledger_.forgot(pid);
      // Done (the pid is gone from the documents), its reply waiting for the band's connection.
      ASSERT_TRUE(documentLacks(pid)) << kea_.transcript();
      EXPECT_FALSE(kea_.reply(*forgetting, std::chrono::milliseconds(0))) << kea_.transcript();
    }
    const auto start = std::chrono::steady_clock::now();
    kea_.terminate();
    const auto tookMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - start)
                            .count();
    std::cout << "terminate with a silent band" << (forget ? " and a forget waiting" : "") << ": " << tookMs
              << " ms" << std::endl;
    session_.emulator.send("release");
    ASSERT_TRUE(session_.emulator.expect("released")) << session_.transcripts();
    ASSERT_TRUE(kea_.terminated()) << kea_.transcript();
    const auto cut = kea_.reply(*put, std::chrono::milliseconds(0));
    ASSERT_TRUE(cut) << kea_.transcript();
    if (forget) {
      // The forget let go of the band first: the operation failed then.
      EXPECT_EQ((*cut)["successful"], false) << Json::FastWriter().write(*cut);
      const auto reply = kea_.reply(*forgetting, std::chrono::milliseconds(0));
      ASSERT_TRUE(reply) << kea_.transcript();
      EXPECT_EQ((*reply)["successful"], true) << Json::FastWriter().write(*reply);
      EXPECT_TRUE(ledger_.recordOf(pid).isNull()) << kea_.transcript();
      const std::string log = kapi_test::readFile(logFile).substr(logFrom);
      EXPECT_EQ(kapi_test::countOf(log, forgetWait + "done after "), 1u) << log;
      EXPECT_EQ(kapi_test::countOf(log, forgetWait + "ran out after "), 0u) << log;
    } else {
      EXPECT_EQ((*cut)["errors"][0][0], "Kelo Band record was shut down") << Json::FastWriter().write(*cut);
    }

    EXPECT_LT(tookMs, kBackstopMs);

    ASSERT_TRUE(configureAgain()) << session_.failure();
    if (!forget) {
      ASSERT_TRUE(session_.waitUntilPresent(pid)) << session_.failure();
      EXPECT_TRUE(session_.succeed("random/run", forPid(pid))) << session_.failure();
    }
    EXPECT_EQ(ledger_.check(), "");
  }
  EXPECT_EQ(kea_.error(), "");
}

}  // namespace
