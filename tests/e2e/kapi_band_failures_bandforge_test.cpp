// Band operations that do not end as asked, end to end: the shipped library loaded by the test KEA
// against a real Bandforge.
// - Roaming authentication: however the exchange ends after the band's nonce (no answer until the
//   run's time limit, server texts that are empty, not hex or do not verify, a second run left
//   alone), the band is usable again at once: the next "random/run" on it succeeds.
// - Key deletion: a key the band answers it does not hold is gone, its record with it, and the
//   deletion goes on to the next key.
// - Hex texts the library cannot take: answered with the outcome the error table gives.
#include <gtest/gtest.h>
#include <json/writer.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "../kelo-security-library/support/ec_oracle.h"
#include "../support/oracles.h"
#include "kea_client.h"
#include "support/bandforge_kea.h"

namespace {

using e2e::KeaClient;
using kelo_test::Bytes;
using kelo_test::toHex;

// Long enough for a band request queued behind an exchange that has to end first.
constexpr KeaClient::Duration kBandWait{40000};

class BandFailuresAgainstBandforge : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(session.start()) << session.failure();
    ASSERT_TRUE(session.configure()) << session.failure();
    const auto provisioned = session.provision();
    ASSERT_TRUE(provisioned) << session.failure();
    pid = *provisioned;
    session.emulator.send(std::string("clasp ") + e2e::BandforgeKea::kBand);
    ASSERT_TRUE(session.waitUntilPresent(pid)) << session.failure();
  }

  // Starts an authentication on the band with a time limit of `seconds`: its exchange once the run
  // is answered with success.
  std::optional<std::string> startRun(int seconds) {
    const auto band = session.waitUntilPresent(pid);
    if (!band) return std::nullopt;
    Json::Value run;
    run["path"] = "roaming-auth/run";
    run["timeout"] = seconds;
    run["request"]["tid"] = (*band)["tid"];
    const auto exchange = session.kea.sendMessage(run);
    if (!exchange) return std::nullopt;
    const auto started = session.kea.reply(*exchange);
    if (!started || (*started)["successful"] != true) return std::nullopt;
    return exchange;
  }

  // The band's nonce reported on `exchange`, as bytes (empty when none came).
  Bytes nonceOn(const std::string& exchange, KeaClient::Duration wait = KeaClient::kWait) {
    const auto report = session.kea.next(
        [&exchange](const Json::Value& m) {
          return m["path"] == "roaming-auth/report/nonce" && m["exchange"] == exchange;
        },
        wait);
    if (!report) return {};
    return kelo_test::fromHex((*report)["event"]["kelobandNonce"].asString()).value_or(Bytes());
  }

  // A band request after the exchange: it must be served.
  bool bandServes() {
    Json::Value random;
    random["path"] = "random/run";
    random["timeout"] = 30;
    random["request"]["pid"] = pid;
    const auto exchange = session.kea.sendMessage(random);
    if (!exchange) return false;
    const auto reply = session.kea.reply(*exchange, kBandWait);
    return reply && (*reply)["successful"] == true &&
           (*reply)["response"]["pseudoRandomNumber"].asString().size() == 32;
  }

  std::string transcripts() { return session.transcripts(); }

  e2e::BandforgeKea session{BANDFORGE_E2E_HOST, KAPI_LIBRARY};
  std::string pid;
  kelo_test::EcOracle p256{0};
  Bytes serverKey = Bytes(32);
  Bytes serverPublic;
};

TEST_F(BandFailuresAgainstBandforge, AnExchangeThatEndsWithoutTheBandsSignatureLeavesTheBandUsable) {
  for (std::size_t i = 0; i < serverKey.size(); ++i) serverKey[i] = static_cast<uint8_t>(i + 1);
  serverPublic = p256.publicKey(serverKey);
  Json::Value setup;
  setup["pid"] = pid;
  setup["partnerPublicKey"] = toHex(serverPublic);
  ASSERT_TRUE(session.succeed("roaming-auth-setup/run", setup)) << session.failure();

  enum class Kea { silent, answers, startsAnother };
  // The server's texts, made from the band's nonce and the server nonce.
  using Texts = std::function<Json::Value(const Bytes& bandNonce, const Bytes& serverNonce)>;
  const Texts goodSignature = [this](const Bytes& bandNonce, const Bytes& serverNonce) {
    Json::Value texts;
    texts["partnerPublicKey"] = toHex(serverPublic);
    texts["serverNonce"] = toHex(serverNonce);
    texts["serverSignature"] =
        toHex(p256.sign(serverKey, kelo_test::sha256(kelo_test::concat(bandNonce, serverNonce))));
    return texts;
  };
  const struct {
    const char* name;
    Kea kea;
    Texts texts;
    const char* error;  // the error the signature request is answered with
  } rows[] = {
      {"unanswered until the run's time limit", Kea::silent, nullptr, nullptr},
      {"empty server nonce", Kea::answers,
       [&](const Bytes& b, const Bytes& s) {
         Json::Value texts = goodSignature(b, s);
         texts["serverNonce"] = "";
         return texts;
       },
       "Roaming Authentication failed, possibly timed out"},
      {"public key not hex", Kea::answers,
       [&](const Bytes& b, const Bytes& s) {
         Json::Value texts = goodSignature(b, s);
         texts["partnerPublicKey"] = std::string(128, 'z');
         return texts;
       },
       "public key provided as a string is invalid"},
      {"signature that does not verify", Kea::answers,
       [&](const Bytes& b, const Bytes& s) {
         Json::Value texts = goodSignature(b, s);
         texts["serverSignature"] = toHex(p256.sign(serverKey, kelo_test::sha256(s)));  // another message
         return texts;
       },
       nullptr},
      {"second run left alone", Kea::startsAnother, nullptr, nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto exchange = startRun(2);
    ASSERT_TRUE(exchange) << transcripts();
    const Bytes bandNonce = nonceOn(*exchange);
    ASSERT_EQ(bandNonce.size(), 16u) << transcripts();
    switch (row.kea) {
      case Kea::silent:
        break;
      case Kea::answers: {
        Bytes serverNonce(32);
        for (std::size_t i = 0; i < serverNonce.size(); ++i) serverNonce[i] = static_cast<uint8_t>(0xa0 + i);
        Json::Value sig;
        sig["path"] = "roaming-auth-sig/run";
        sig["exchange"] = *exchange;
        sig["request"] = row.texts(bandNonce, serverNonce);
        ASSERT_TRUE(session.kea.sendMessage(sig));
        const auto answered = session.kea.reply(*exchange);
        ASSERT_TRUE(answered) << transcripts();
        EXPECT_EQ((*answered)["successful"], false) << transcripts();
        EXPECT_EQ((*answered)["outcome"], "failed") << Json::FastWriter().write(*answered);
        if (row.error) {
          Json::Value pair(Json::arrayValue);
          pair.append(row.error);
          pair.append("error");
          EXPECT_EQ((*answered)["errors"][0], pair) << Json::FastWriter().write(*answered);
        }
        break;
      }
      case Kea::startsAnother: {
        // Queued behind the first, it runs once the first has ended: its own nonce comes.
        const auto second = startRun(6);
        ASSERT_TRUE(second) << transcripts();
        EXPECT_EQ(nonceOn(*second, kBandWait).size(), 16u) << transcripts();
        break;
      }
    }
    EXPECT_TRUE(bandServes()) << transcripts();
  }
  EXPECT_EQ(session.kea.error(), "");
}

// The band's record holds a symmetric key the band does not (a document that says so): the band
// answers that it knows no such key, so the key is gone either way; its record goes and the chain
// goes on to the TOTP. Afterwards a symmetric key can be made again.
TEST_F(BandFailuresAgainstBandforge, AKeyTheBandDoesNotHoldIsDeletedAndTheDeletionGoesOn) {
  Json::Value request;
  request["pid"] = pid;
  Json::Value totp = request;
  totp["key"] = toHex(Bytes(20, 0x31));
  totp["guarded"] = false;
  ASSERT_TRUE(session.succeed("totp/run", totp)) << session.failure();
  const auto saved = session.kea.next([this](const Json::Value& m) {
    return m["path"] == "provisions/changed" &&
           m["response"]["provisions"]["provisions"][pid]["TOTPIdStr"].isString();
  });
  ASSERT_TRUE(saved) << transcripts();
  Json::Value document = (*saved)["response"]["provisions"];
  document["provisions"][pid]["symmetricKeyIdStr"] = std::string(32, '5');
  session.kea.terminate();
  ASSERT_TRUE(session.configure(Json::FastWriter().write(document))) << session.failure();
  ASSERT_TRUE(session.waitUntilPresent(pid)) << session.failure();

  Json::Value remove = request;
  remove["symmetric"] = true;
  remove["totp"] = true;
  const auto reply = session.succeed("key/delete", remove);
  ASSERT_TRUE(reply) << session.failure();
  EXPECT_EQ((*reply)["symmetric"], false);
  EXPECT_EQ((*reply)["totp"], false);

  Json::Value symmetric = request;
  symmetric["guarded"] = false;
  EXPECT_TRUE(session.succeed("symmetricKey/run", symmetric)) << session.failure();
  EXPECT_TRUE(session.succeed("symmetricKey/get", request)) << session.failure();
  EXPECT_EQ(session.kea.error(), "");
}

// A TOTP key longer than the band takes, whatever its length, fails with the error table's text
// before any band request; the band then takes one it can.
TEST_F(BandFailuresAgainstBandforge, ATotpKeyLongerThanTheBandTakesFailsWithItsText) {
  Json::Value totp;
  totp["pid"] = pid;
  totp["guarded"] = false;
  Json::Value pair(Json::arrayValue);
  pair.append("TOTP key must be 1 to 64 bytes");
  pair.append("error");
  for (const std::size_t bytes : {65, 600}) {
    SCOPED_TRACE(bytes);
    totp["key"] = toHex(Bytes(bytes, 0x31));
    const auto reply = session.kea.ask("totp/run", totp);
    ASSERT_TRUE(reply) << transcripts();
    EXPECT_EQ((*reply)["successful"], false);
    EXPECT_EQ((*reply)["outcome"], "failed") << Json::FastWriter().write(*reply);
    EXPECT_EQ((*reply)["errors"][0], pair) << Json::FastWriter().write(*reply);
  }
  totp["key"] = toHex(Bytes(20, 0x31));
  EXPECT_TRUE(session.succeed("totp/run", totp)) << session.failure();
  EXPECT_EQ(session.kea.error(), "");
}

// A hex text the library cannot take is answered as the error table gives it: a "sign/run" hash
// that is not 64 hex digits (not hex, or too short) is the request's own fault and refused, nothing
// sent to the band; a "totp/run" key that is not hex fails in its work. The band then signs.
TEST_F(BandFailuresAgainstBandforge, AHexTextTheLibraryCannotTakeIsAnsweredAsTheErrorTableSays) {
  const struct {
    const char* path;
    const char* key;
    std::string text;
    const char* outcome;
    const char* error;
  } rows[] = {
      {"sign/run", "hash", std::string(62, 'a') + "zz", "refused", "message hash provided as a string is invalid"},
      {"sign/run", "hash", std::string(63, 'a'), "refused", "message hash provided as a string is invalid"},
      {"totp/run", "key", "zz", "failed", "TOTP key provided as a string is invalid"},
  };
  Json::Value forPid;
  forPid["pid"] = pid;
  // The band holds a signing key: only the hash can be refused.
  ASSERT_TRUE(session.succeed("sign/setup", forPid)) << session.failure();
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.path) + " " + row.text);
    Json::Value request = forPid;
    request["guarded"] = false;
    request[row.key] = row.text;
    const auto exchange = session.kea.send(row.path, request);
    ASSERT_TRUE(exchange);
    const auto reply = session.kea.reply(*exchange, kBandWait);
    ASSERT_TRUE(reply) << transcripts();
    EXPECT_EQ((*reply)["successful"], false);
    EXPECT_EQ((*reply)["outcome"], row.outcome) << Json::FastWriter().write(*reply);
    EXPECT_EQ((*reply)["errors"][0][0], row.error) << Json::FastWriter().write(*reply);
    if (std::string(row.outcome) == "refused") {
      for (const auto& message : session.kea.received())
        EXPECT_FALSE(KeaClient::isTracking(message) && message["exchange"] == *exchange)
            << "the band was sent the request: " << Json::FastWriter().write(message);
    }
  }
  Json::Value sign = forPid;
  sign["hash"] = std::string(64, 'a');
  EXPECT_TRUE(session.succeed("sign/run", sign)) << session.failure();
  EXPECT_EQ(session.kea.error(), "");
}

}  // namespace
