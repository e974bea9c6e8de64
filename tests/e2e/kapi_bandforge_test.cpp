// The shipped library end to end: a test KEA loads kapi with dlopen and, only through its exported
// functions, drives a real Bandforge started headless on a free port through every request path but
// "notifications/get", "notifications/set" and "provision-management/run" (other tests drive those):
// provisioning, the band operations checked against OpenSSL and oathtool, roaming authentication
// with a server signature made here, key deletion, a restart on the stored provisions document and
// revocation.
#include <gtest/gtest.h>
#include <json/writer.h>

#include <cctype>
#include <chrono>
#include <ctime>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../api/support/files.h"
#include "../kelo-security-library/support/ec_oracle.h"
#include "../support/child_process.h"
#include "../support/oracles.h"
#include "kea_client.h"
#include "support/bandforge_kea.h"

namespace Json {
// Failure messages show JSON values as JSON.
inline void PrintTo(const Value& value, std::ostream* os) { *os << value.toStyledString(); }
}  // namespace Json

namespace {

using kelo_test::Bytes;
using e2e::KeaClient;
using kelo_test::fromHex;
using kelo_test::toHex;

constexpr const char* kBand = e2e::BandforgeKea::kBand;

Json::Value arrayOf(const std::string& text) {
  Json::Value array(Json::arrayValue);
  array.append(text);
  return array;
}

Bytes bytesOf(const Json::Value& hex) {
  auto bytes = fromHex(hex.isString() ? hex.asString() : std::string("x"));
  return bytes ? *bytes : Bytes();
}

// Every form in which a log could hold a secret's bytes (lower-case hex): the whole and its first
// eight bytes alone, each as contiguous hex and as the spaced pairs kcl.log writes bytes in ("0a 1b
// 2c"), in either case.
std::vector<std::string> loggedForms(const std::string& hex) {
  std::vector<std::string> forms;
  for (const std::string& part : {hex, hex.substr(0, 16)}) {
    std::string spaced;
    for (size_t i = 0; i + 1 < part.size(); i += 2) spaced += (i ? " " : "") + part.substr(i, 2);
    for (std::string form : {part, spaced}) {
      forms.push_back(form);
      for (char& c : form) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      forms.push_back(form);
    }
  }
  return forms;
}

// README.md's check of a band's signature (its first ```sh block, taken from the README when the test
// runs) on the message, signature and key in hex: "Verified OK" and status 0 when it holds.
bool readmeSignatureCheckHolds(const std::string& message, const std::string& signature,
                               const std::string& key) {
  std::istringstream readme(kapi_test::readFile(KELO_SOURCE_DIR "/README.md"));
  std::string line, script;
  while (std::getline(readme, line) && line != "```sh") {
  }
  while (std::getline(readme, line) && line.rfind("```", 0) != 0) script += line + "\n";
  EXPECT_NE(script, "") << "README.md has no ```sh block";
  kapi_test::TempDir dir;
  std::ofstream(dir.path() + "/check-signature.sh") << script;
  const std::string output = dir.path() + "/output.txt";
  const int status = kelo_test::runProgram({"/bin/sh", "check-signature.sh", message, signature, key},
                                           std::chrono::seconds(60), output, dir.path());
  return status == 0 && kapi_test::readFile(output) == "Verified OK\n";
}

class KapiAgainstBandforge : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(session.start()) << session.failure(); }

  // The "response" of a request that must succeed (null after a failure, recorded).
  Json::Value succeed(const std::string& path, const Json::Value& request = Json::Value(),
                      KeaClient::Duration timeout = KeaClient::kReplyWait) {
    const auto response = session.succeed(path, request, timeout);
    if (!response) ADD_FAILURE() << session.failure();
    return response.value_or(Json::Value());
  }

  std::string provision(const std::string& band = kBand) {
    const auto pid = session.provision(band);
    if (!pid) ADD_FAILURE() << session.failure();
    return pid.value_or("");
  }

  Json::Value waitUntilPresent(const std::string& pid) {
    const auto band = session.waitUntilPresent(pid);
    if (!band) ADD_FAILURE() << session.failure();
    return band.value_or(Json::Value());
  }

  std::string transcripts() { return session.transcripts(); }

  e2e::BandforgeKea session{BANDFORGE_E2E_HOST, KAPI_LIBRARY};
  e2e::Emulator& emulator = session.emulator;
  KeaClient& kea = session.kea;
};

TEST_F(KapiAgainstBandforge, EveryPathInTurn) {
  session.logLevel = 4;  // verbose: every log line there is, checked for secrets at the end
  ASSERT_TRUE(session.configure()) << session.failure();
  const Json::Value init = succeed("init/get");
  EXPECT_EQ(init["inited"], true);
  EXPECT_EQ(init["network"]["port"], session.port);
  EXPECT_EQ(init["signatureAlgorithm"], "NIST256P");

  const std::string pid = provision();
  ASSERT_FALSE(pid.empty());
  // What may never reach a log in the clear, gathered on the way: the provision key first (the
  // document's provision record: pid, key, ...).
  std::vector<std::string> secrets;
  const auto stored = kea.latestProvisions();
  ASSERT_TRUE(stored);
  const std::string record = (*stored)["provisions"][pid]["provision"].asString();
  ASSERT_GE(record.size(), 64u) << record;
  secrets.push_back(record.substr(32, 32));
  emulator.send(std::string("clasp ") + kBand);  // the user wears the band
  const Json::Value band = waitUntilPresent(pid);
  ASSERT_FALSE(band.isNull());
  const Json::Value info = succeed("info/get");
  EXPECT_EQ(info["config"]["running"], true);
  EXPECT_EQ(info["provisions"], arrayOf(pid));
  const int tid = band["tid"].asInt();
  EXPECT_EQ(info["tidIndex"][tid], info["provisionMap"][pid]);

  Json::Value request;
  request["pid"] = pid;

  // Signing: a key made on the band, then a signature OpenSSL verifies over SHA-256 of the 32 bytes.
  succeed("sign/setup", request);
  Bytes hash(32);
  for (size_t i = 0; i < hash.size(); ++i) hash[i] = static_cast<uint8_t>(7 * i + 1);
  Json::Value sign = request;
  sign["hash"] = toHex(hash);
  const Json::Value signature = succeed("sign/run", sign);
  {
    kelo_test::EcOracle p256(0);
    EXPECT_TRUE(p256.verify(bytesOf(signature["verificationKey"]), kelo_test::sha256(hash), bytesOf(signature["signature"])))
        << signature.toStyledString();
    // And as the README tells a KEA to check it; another hash does not pass.
    EXPECT_TRUE(readmeSignatureCheckHolds(sign["hash"].asString(), signature["signature"].asString(),
                                          signature["verificationKey"].asString()));
    Bytes other = hash;
    other[0] ^= 1;
    EXPECT_FALSE(readmeSignatureCheckHolds(toHex(other), signature["signature"].asString(),
                                           signature["verificationKey"].asString()));
  }

  // A plain symmetric key: run returns none, two reads agree.
  Json::Value plain = request;
  plain["guarded"] = false;
  EXPECT_EQ(succeed("symmetricKey/run", plain), Json::Value(Json::objectValue));
  const Json::Value key = succeed("symmetricKey/get", request);
  EXPECT_EQ(key["key"].asString().size(), 32u);
  EXPECT_EQ(succeed("symmetricKey/get", request), key);
  secrets.push_back(key["key"].asString());

  // The band keeps one symmetric key: the plain one goes, and a guarded one is read once the user
  // confirms on the band.
  Json::Value dropKey = request;
  dropKey["symmetric"] = true;
  EXPECT_EQ(succeed("key/delete", dropKey)["symmetric"], false);
  Json::Value guarded = request;
  guarded["guarded"] = true;
  succeed("symmetricKey/run", guarded);
  const auto pending = kea.send("symmetricKey/get", request);
  ASSERT_TRUE(pending);
  // The band asks once the library has connected it for the request: within the request's time.
  const int requestWait = static_cast<int>(KeaClient::kReplyWait.count());
  ASSERT_TRUE(emulator.expect(std::string("confirm-request ") + kBand, requestWait)) << transcripts();
  emulator.send(std::string("confirm ") + kBand);
  const auto guardedKey = kea.reply(*pending);
  ASSERT_TRUE(guardedKey) << transcripts();
  EXPECT_EQ((*guardedKey)["successful"], true) << transcripts();
  EXPECT_EQ((*guardedKey)["response"]["key"].asString().size(), 32u);
  EXPECT_NE((*guardedKey)["response"]["key"], key["key"]);
  secrets.push_back((*guardedKey)["response"]["key"].asString());

  // TOTP: the band's code equals oathtool's for the same secret at the current or an adjacent step.
  const Bytes secret = {'1', '2', '3', '4', '5', '6', '7', '8', '9', '0', '1',
                        '2', '3', '4', '5', '6', '7', '8', '9', '0', 'a', 'b'};
  Json::Value totp = request;
  totp["key"] = toHex(secret);
  totp["guarded"] = false;
  succeed("totp/run", totp);
  secrets.push_back(totp["key"].asString());
  const int64_t before = static_cast<int64_t>(std::time(nullptr));
  const Json::Value code = succeed("totp/get", request);
  const int64_t after = static_cast<int64_t>(std::time(nullptr));
  const int64_t value = std::atoll(code["totp"].asString().c_str());
  EXPECT_GE(code["totp"].asString().size(), 6u);
  EXPECT_TRUE(value == kelo_test::oathtoolTotp(secret, before) || value == kelo_test::oathtoolTotp(secret, after))
      << code.toStyledString();

  // CDF: the registration's keys, then the band's HMACs over the test's nonces.
  const Json::Value cdf = succeed("cdf/run", request);
  const Bytes deviceKey = bytesOf(cdf["deviceKey"]);
  const Bytes authenticationKey = bytesOf(cdf["authenticationKey"]);
  ASSERT_EQ(deviceKey.size(), 32u) << cdf.toStyledString();
  ASSERT_EQ(authenticationKey.size(), 32u);
  // Nonces unlike anything else a log holds, so that finding one there cannot be chance.
  const auto nonceOf = [](uint8_t seed) {
    Bytes nonce(32);
    for (size_t i = 0; i < nonce.size(); ++i) nonce[i] = static_cast<uint8_t>(seed + 37 * i);
    return nonce;
  };
  const Bytes serviceNonce = nonceOf(0x11), sessionKeyNonce = nonceOf(0x22), deviceKeyNonce = nonceOf(0x33);
  Json::Value auth = request;
  auth["serviceNonce"] = toHex(serviceNonce);
  auth["sessionKeyNonce"] = toHex(sessionKeyNonce);
  auth["deviceKeyNonce"] = toHex(deviceKeyNonce);
  auth["serviceNonceHMAC"] =
      toHex(kelo_test::hmacSha256(authenticationKey, kelo_test::concat(kelo_test::concat(serviceNonce, deviceKeyNonce), sessionKeyNonce)));
  const Json::Value hmacs = succeed("cdf/get", auth);
  for (const auto& value : {cdf["deviceKey"], cdf["authenticationKey"], auth["serviceNonce"], auth["sessionKeyNonce"],
                            auth["deviceKeyNonce"], auth["serviceNonceHMAC"], hmacs["deviceKeyHMAC"], hmacs["sessionKeyHMAC"]})
    secrets.push_back(value.asString());
  const Bytes deviceKeyHmac = kelo_test::hmacSha256(deviceKey, deviceKeyNonce);
  EXPECT_EQ(hmacs["deviceKeyHMAC"], toHex(deviceKeyHmac));
  EXPECT_EQ(hmacs["sessionKeyHMAC"], toHex(kelo_test::hmacSha256(authenticationKey, kelo_test::concat(deviceKeyHmac, sessionKeyNonce))));

  // Random and buzz.
  const Json::Value random = succeed("random/run", request);
  EXPECT_EQ(random["pseudoRandomNumber"].asString().size(), 32u);
  secrets.push_back(random["pseudoRandomNumber"].asString());
  Json::Value buzz = request;
  buzz["buzz"] = "positive";
  succeed("buzz/run", buzz);
  EXPECT_TRUE(emulator.expect(std::string("notify 1 ") + kBand)) << transcripts();

  // Roaming authentication against a server key made here.
  kelo_test::EcOracle p256(0);
  Bytes serverKey(32);
  for (size_t i = 0; i < serverKey.size(); ++i) serverKey[i] = static_cast<uint8_t>(i + 1);
  const Bytes serverPublic = p256.publicKey(serverKey);
  Json::Value setup = request;
  setup["partnerPublicKey"] = toHex(serverPublic);
  const Json::Value raKey = succeed("roaming-auth-setup/run", setup);
  EXPECT_EQ(raKey["RAKey"].asString().size(), 128u) << raKey.toStyledString();

  // The authentication starts once the band is not connected: the library lets an idle band go.
  Json::Value run;
  run["tid"] = tid;
  const auto exchange = kea.send("roaming-auth/run", run);
  ASSERT_TRUE(exchange);
  const auto started = kea.reply(*exchange);
  ASSERT_TRUE(started) << transcripts();
  EXPECT_EQ((*started)["successful"], true) << transcripts();
  const auto nonce = kea.report("roaming-auth/report/nonce", KeaClient::kReplyWait);
  ASSERT_TRUE(nonce) << transcripts();
  EXPECT_EQ((*nonce)["exchange"], *exchange);
  const Bytes bandNonce = bytesOf((*nonce)["event"]["kelobandNonce"]);
  ASSERT_EQ(bandNonce.size(), 16u);
  secrets.push_back(toHex(bandNonce));
  Bytes serverNonce(32);
  for (size_t i = 0; i < serverNonce.size(); ++i) serverNonce[i] = static_cast<uint8_t>(0xa0 + i);
  secrets.push_back(toHex(serverNonce));
  Json::Value sig;
  sig["path"] = "roaming-auth-sig/run";
  sig["exchange"] = *exchange;
  sig["request"]["partnerPublicKey"] = toHex(serverPublic);
  sig["request"]["serverNonce"] = toHex(serverNonce);
  sig["request"]["serverSignature"] = toHex(p256.sign(serverKey, kelo_test::sha256(kelo_test::concat(bandNonce, serverNonce))));
  ASSERT_TRUE(kea.sendMessage(sig));
  const auto signedByBand = kea.reply(*exchange);
  ASSERT_TRUE(signedByBand) << transcripts();
  ASSERT_EQ((*signedByBand)["successful"], true) << transcripts();
  const Json::Value& ra = (*signedByBand)["response"];
  EXPECT_EQ(ra["raKeyId"], raKey["RAKeyId"]);
  EXPECT_TRUE(p256.verify(bytesOf(raKey["RAKey"]), kelo_test::sha256(serverNonce), bytesOf(ra["kelobandSig"])))
      << ra.toStyledString();
  EXPECT_TRUE(
      readmeSignatureCheckHolds(toHex(serverNonce), ra["kelobandSig"].asString(), raKey["RAKey"].asString()));

  // Key deletion: every kind asked for is gone.
  Json::Value remove = request;
  for (const char* kind : {"cdf", "sign", "symmetric", "totp", "roamingAuthSetup"}) remove[kind] = true;
  const Json::Value left = succeed("key/delete", remove);
  for (const char* kind : {"cdf", "sign", "symmetric", "totp", "ra"}) EXPECT_EQ(left[kind], false) << kind;

  // A restart on the stored document knows the band without provisioning it again.
  const auto document = kea.latestProvisions();
  ASSERT_TRUE(document) << transcripts();
  kea.terminate();
  ASSERT_TRUE(session.configure(Json::FastWriter().write(*document))) << session.failure();
  EXPECT_EQ(succeed("info/get")["provisions"], arrayOf(pid));
  EXPECT_FALSE(waitUntilPresent(pid).isNull());
  EXPECT_EQ(succeed("random/run", request)["pseudoRandomNumber"].asString().size(), 32u);

  // Revocation last: neither the document nor the band holds the provision afterwards.
  const auto changed = [](const Json::Value& m) { return m["path"] == "provisions/changed"; };
  while (kea.next(changed, KeaClient::Duration(0))) {
  }  // only documents saved from here on count
  succeed("revoke/run", request);
  const auto revoked = kea.next([&pid](const Json::Value& m) {
    return m["path"] == "provisions/changed" && !m["response"]["provisions"]["provisions"].isMember(pid);
  });
  EXPECT_TRUE(revoked) << transcripts();
  emulator.send(std::string("keas ") + kBand);
  EXPECT_EQ(emulator.expect(std::string("keas ") + kBand).value_or(""), std::string("keas ") + kBand) << transcripts();
  EXPECT_EQ(kea.error(), "");

  kea.terminate();
  const std::string kapiLog = kapi_test::readFile(kea.logDirectory() + "/kapi.log");
  const std::string logs = kapiLog + kapi_test::readFile(kea.logDirectory() + "/kcl.log");
  EXPECT_NE(logs.find("KAPI configured: yes"), std::string::npos);
#ifdef __linux__
  // The communication library's info, as the finish logs it: the platform the library was built for.
  EXPECT_NE(kapiLog.find("      platform: Linux\n"), std::string::npos);
  EXPECT_NE(kapiLog.find("KCL flavor is Linux net, which means you need an hubdaemon\n"), std::string::npos);
#endif
  for (const auto& secret : secrets) {
    ASSERT_GE(secret.size(), 32u);
    for (const auto& text : loggedForms(secret)) EXPECT_EQ(logs.find(text), std::string::npos) << text << " is in the log";
  }
}

// Under load: two bands, and requests from several threads at once, band operations on both bands
// among them, all in flight together. Each is answered once, on its own exchange, with what belongs
// to its own band: a signature over the request's own hash that verifies with that band's key, that
// band's symmetric key, a random number of its own.
TEST_F(KapiAgainstBandforge, RequestsFromSeveralThreadsAreEachAnsweredOnceOnTheirExchange) {
  const std::string second = "kelo_band1";
  emulator.send("add");
  ASSERT_TRUE(emulator.expect("added " + second)) << transcripts();
  ASSERT_TRUE(session.configure()) << session.failure();
  const std::vector<std::string> pids = {provision(), provision(second)};
  // Each band's keys, learnt one request at a time: the two bands' differ.
  std::map<std::string, std::string> verificationKeys, symmetricKeys;
  for (const auto& pid : pids) {
    ASSERT_EQ(pid.size(), 32u);
    ASSERT_FALSE(waitUntilPresent(pid).isNull());
    Json::Value band;
    band["pid"] = pid;
    succeed("sign/setup", band);
    Json::Value plain = band;
    plain["guarded"] = false;
    succeed("symmetricKey/run", plain);
    symmetricKeys[pid] = succeed("symmetricKey/get", band)["key"].asString();
    Json::Value sign = band;
    sign["hash"] = toHex(Bytes(32, 0x5a));
    verificationKeys[pid] = succeed("sign/run", sign)["verificationKey"].asString();
  }
  ASSERT_FALSE(HasFailure()) << transcripts();
  ASSERT_NE(symmetricKeys[pids[0]], symmetricKeys[pids[1]]);
  ASSERT_NE(verificationKeys[pids[0]], verificationKeys[pids[1]]);

  struct Sent {
    std::string exchange;
    std::string path;
    Json::Value request;
  };
  constexpr int kThreads = 4;
  std::vector<std::vector<Sent>> sent(kThreads);
  std::vector<std::vector<Json::Value>> replies(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::vector<std::pair<std::string, Json::Value>> requests;
      for (size_t b = 0; b < pids.size(); ++b) {
        Json::Value band;
        band["pid"] = pids[b];
        Json::Value sign = band;
        Bytes hash(32);
        for (size_t i = 0; i < hash.size(); ++i) hash[i] = static_cast<uint8_t>(16 * t + 8 * b + i);
        sign["hash"] = toHex(hash);
        requests.emplace_back("sign/run", sign);
        requests.emplace_back("symmetricKey/get", band);
        requests.emplace_back("random/run", band);
      }
      requests.emplace_back("info/get", Json::Value());
      for (const auto& [path, body] : requests)
        if (const auto exchange = kea.send(path, body)) sent[t].push_back({*exchange, path, body});
      for (const auto& request : sent[t])
        if (const auto reply = kea.reply(request.exchange, std::chrono::milliseconds(60000)))
          replies[t].push_back(*reply);
    });
  }
  for (auto& thread : threads) thread.join();

  kelo_test::EcOracle p256(0);
  std::set<std::string> numbers;
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(sent[t].size(), 7u);
    ASSERT_EQ(replies[t].size(), 7u) << transcripts();
    for (size_t i = 0; i < sent[t].size(); ++i) {
      const Sent& request = sent[t][i];
      const Json::Value& reply = replies[t][i];
      SCOPED_TRACE(request.path + " " + request.exchange);
      EXPECT_EQ(reply["exchange"], request.exchange);
      EXPECT_EQ(reply["path"], request.path);
      ASSERT_EQ(reply["successful"], true) << reply.toStyledString();
      const Json::Value& response = reply["response"];
      const std::string pid = request.request["pid"].asString();
      if (request.path == "sign/run") {
        EXPECT_EQ(response["verificationKey"], verificationKeys[pid]);
        EXPECT_TRUE(p256.verify(bytesOf(verificationKeys[pid]), kelo_test::sha256(bytesOf(request.request["hash"])),
                                bytesOf(response["signature"])))
            << reply.toStyledString();
      } else if (request.path == "symmetricKey/get") {
        EXPECT_EQ(response["key"], symmetricKeys[pid]);
      } else if (request.path == "random/run") {
        numbers.insert(response["pseudoRandomNumber"].asString());
      }
    }
  }
  EXPECT_EQ(numbers.size(), static_cast<size_t>(2 * kThreads)) << "each random request its own number";
  // Nothing more came on any of the exchanges: one reply each.
  std::map<std::string, int> answers;
  for (const auto& message : kea.received())
    if (KeaClient::isReply(message)) ++answers[message["exchange"].asString()];
  for (const auto& [exchange, count] : answers) EXPECT_EQ(count, 1) << exchange;
  EXPECT_EQ(kea.error(), "");
}

}  // namespace
