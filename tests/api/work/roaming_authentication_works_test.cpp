// Roaming authentication through its controllers on the fake library: setting up the band's key for
// a partner, and one authentication (the band's nonce to the server-sign callback, the server's
// answer on to the band, the band's signature back), with every way it can fail; and an
// authentication whose band disconnects while the server's answer arrives (no deadlock, TSan).
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "api/controller/controllers.h"
#include "operation_harness.h"

namespace {

using namespace kapi_test;
using kelo::WorkOutcome;

// ---- set-up ----

const Bytes kPartner = bytesFrom(0x80, 64);
const Bytes kRaKeyId = bytesFrom(0x33, 16);
const Bytes kRaKey = bytesFrom(0x44, 64);

Operation setup(std::string partnerKey = hexOf(kPartner), Bytes sent = kPartner) {
  Operation op;
  op.workName = "setupRoamingAuthn";
  op.run = [partnerKey](std::string pid) {
    return kelo::SetupRoamingAuthenticationController::run(
        pid, [partnerKey](std::shared_ptr<kelo::SetupRoamingAuthenticationAPI> api) {
          api->setPartnerPublicKey(partnerKey);
          return true;
        });
  };
  op.launch = {call("kclCreateGlobalSigKeyPair", {kBand}, {sent, Bytes(64, 0)})};
  op.answer = {bandEvent(KCL_EVENT_GLOBAL_VK, [](KclEvent& e) {
    std::copy(kRaKeyId.begin(), kRaKeyId.end(), e.globalVk.keyId);
    std::copy(kRaKey.begin(), kRaKey.end(), e.globalVk.key);
  })};
  op.check = [](kelo::Controller& controller, kelo::Device& band) {
    auto& api = dynamic_cast<kelo::SetupRoamingAuthenticationController&>(controller);
    EXPECT_EQ(api.roamingAuthKeyAsString(), hexOf(kRaKey));
    EXPECT_EQ(api.roamingAuthKeyIdAsString(), hexOf(kRaKeyId));
    Bytes key(64);
    EXPECT_TRUE(api.getRoamingAuthKey(key.data()));
    EXPECT_EQ(key, kRaKey);
    EXPECT_TRUE(band.hasRoamingAuthKey());
  };
  return op;
}

TEST(RoamingAuthenticationWorks, SetupOnTheFakeLibrary) {
  RuntimeHarness harness;
  auto rows = standardRows(setup());
  Bytes padded = bytesFrom(0x80, 63);
  padded.push_back(0);
  rows.push_back(Row{"short partner key", setup(hexOf(bytesFrom(0x80, 63)), padded), Scenario::answers,
                     setup().answer, setup(hexOf(bytesFrom(0x80, 63)), padded).launch});
  for (const std::string& bad : {std::string("zz"), hexOf(bytesFrom(0x80, 65))})
    rows.push_back(Row{"invalid partner key " + bad.substr(0, 4),
                       setup(bad),
                       Scenario::answers,
                       {},
                       {},
                       WorkOutcome::failed,
                       {{-1, "partner public key provided as a string is invalid"}},
                       std::vector<std::string>{}});
  Row present{"key already set up", setup(), Scenario::answers, {}, {}, WorkOutcome::refused};
  present.op.prepare = [](kelo::Device& band) { band.setRoamingAuthKeyInfo(kRaKeyId.data(), kRaKey.data()); };
  rows.push_back(present);
  for (const auto& row : rows) runRow(row);
}

// ---- one authentication ----

const Bytes kNonce = bytesFrom(0x01, 16);
const Bytes kServerKey = bytesFrom(0x90, 64);
const Bytes kServerNonce = bytesFrom(0xa0, 32);
const Bytes kServerSignature = bytesFrom(0xc0, 64);
const Bytes kBandSignature = bytesFrom(0x10, 64);

// The KEA's side: what its server-sign callback does with the nonce.
struct Server {
  enum class Does { answers, declines, none, waits } does = Does::answers;
  std::string key = hexOf(kServerKey);
  std::string nonce = hexOf(kServerNonce);
  std::string signature = hexOf(kServerSignature);
};

// What the callback saw: (tid, nonce).
struct Seen {
  std::mutex mutex;
  std::vector<std::pair<int, std::string>> calls;
};

Operation authentication(Server server, std::shared_ptr<Seen> seen = std::make_shared<Seen>()) {
  Operation op;
  op.workName = "roamingAuthn";
  op.connected = false;  // a detected band that the nonce request connects
  op.run = [server, seen](std::string) {
    kelo::ServerSignCallback callback;
    if (server.does != Server::Does::none) {
      callback = [server, seen](std::shared_ptr<kelo::RoamingAuthenticationAPI> api, int tid,
                                std::string nonce) {
        {
          std::lock_guard<std::mutex> lock(seen->mutex);
          seen->calls.emplace_back(tid, nonce);
        }
        if (server.does == Server::Does::declines) return false;
        // The server answers at once here (on the work's thread; the KEA answers on another).
        if (server.does == Server::Does::answers)
          api->setServerSignature(server.key, server.nonce, server.signature);
        return true;
      };
    }
    return kelo::RoamingAuthnController::run(kBand, callback);
  };
  op.launch = {call("kclGetNonce", {kBand})};
  op.answer = {bandEvent(KCL_EVENT_NONCE,
                         [](KclEvent& e) { std::copy(kNonce.begin(), kNonce.end(), e.nonce.nonce); })};
  op.prepare = [](kelo::Device&) {
    fake_kcl::onCall("kclGlobalSign", [](const fake_kcl::Call&) {
      fake_kcl::deliver(bandEvent(KCL_EVENT_GLOBAL_SIG, [](KclEvent& e) {
        std::copy(kBandSignature.begin(), kBandSignature.end(), e.globalSig.signature);
        std::copy(kRaKeyId.begin(), kRaKeyId.end(), e.globalSig.keyId);
      }));
    });
  };
  op.followUps = {call("kclGlobalSign", {kBand}, {kServerSignature, kServerKey, kServerNonce})};
  op.check = [seen](kelo::Controller& controller, kelo::Device&) {
    auto& api = dynamic_cast<kelo::RoamingAuthnController&>(controller);
    EXPECT_EQ(api.getTid(), kBand);
    EXPECT_EQ(api.getNonce(), hexOf(kNonce));
    EXPECT_EQ(api.getKelobandSig(), hexOf(kBandSignature));
    EXPECT_EQ(api.getRaKeyId(), hexOf(kRaKeyId));
    EXPECT_EQ(api.getPublicKey(), hexOf(kServerKey));
    EXPECT_EQ(api.getServerNonce(), hexOf(kServerNonce));
    EXPECT_EQ(api.getServerSignature(), hexOf(kServerSignature));
    std::lock_guard<std::mutex> lock(seen->mutex);
    EXPECT_EQ(seen->calls, (std::vector<std::pair<int, std::string>>{{kBand, hexOf(kNonce)}}));
  };
  return op;
}

// The band's connection let go: any end but the band's signature leaves it in its nonce state.
const fake_kcl::Call kLetGo = call("kclDisconnect", {kBand});

// A row that ends after the nonce: the band gets no signature request, and is disconnected.
Row afterNonce(std::string label, Server server, Errors errors, std::vector<KclEvent> extra = {}) {
  Row row{std::move(label),
          authentication(server),
          Scenario::answers,
          authentication(server).answer,
          authentication(server).launch,
          WorkOutcome::failed,
          std::move(errors)};
  row.events.insert(row.events.end(), extra.begin(), extra.end());
  row.calls.push_back(kLetGo);
  return row;
}

TEST(RoamingAuthenticationWorks, AuthenticationOnTheFakeLibrary) {
  RuntimeHarness harness;
  auto rows = standardRows(authentication({}));
  rows[0].tracking =
      std::vector<std::string>{"Kelo Band request made"};  // the controller's request reports none
  const std::string busy = kelo::Command::errorDescription(KCL_ERROR_BUSY);
  rows[1].errors = {{KCL_ERROR_BUSY, "KCL Error (RoamingAuthentication):: " + busy}};
  rows[1].calls.push_back(kLetGo);  // once, though the work also ends there
  rows[3].calls.push_back(kLetGo);  // the deadline passed while the KEA kept the nonce
  rows[4].errors = {{-1, "Unable to roaming authenticate"}};
  rows[4].calls.push_back(kLetGo);  // whatever the library still has of the connection

  rows.push_back(afterNonce("callback declines", {Server::Does::declines},
                            {{-1, "KEA unable to obtain server signature"}}));
  rows.push_back(
      afterNonce("no callback", {Server::Does::none}, {{-1, "KEA unable to obtain server signature"}}));
  rows.push_back(afterNonce("disconnected while the server answers", {Server::Does::waits},
                            {{-1, "Unable to roaming authenticate"}},
                            {fake_kcl::event(KCL_EVENT_DISCONNECTION, kBand)}));

  // The end of the band's previous connection, reported after this run connected it again: the
  // run goes on to the band's signature.
  Row earlier{
      "an earlier connection's end", authentication({}), Scenario::answers, {}, authentication({}).launch};
  earlier.events = {fake_kcl::event(KCL_EVENT_DISCONNECTION, kBand)};
  earlier.events.insert(earlier.events.end(), earlier.op.answer.begin(), earlier.op.answer.end());
  earlier.calls.insert(earlier.calls.end(), earlier.op.followUps.begin(), earlier.op.followUps.end());
  earlier.check = earlier.op.check;
  const auto prepare = earlier.op.prepare;
  earlier.op.prepare = [prepare](kelo::Device& band) {
    prepare(band);
    fake_kcl::setConnected({kBand});
  };
  rows.push_back(earlier);

  Server emptyNonce;
  emptyNonce.nonce = "";
  Row missing = afterNonce("empty server nonce", emptyNonce,
                           {{-1, "Roaming Authentication failed, possibly timed out"}});
  missing.check = [](kelo::Controller& controller, kelo::Device&) {
    auto& api = dynamic_cast<kelo::RoamingAuthnController&>(controller);
    EXPECT_EQ(api.getPublicKey() + api.getServerNonce() + api.getServerSignature(), "");
  };
  rows.push_back(missing);

  Server invalid;
  invalid.key = hexOf(bytesFrom(0x90, 65));
  invalid.signature = "zz";
  Row refusedTexts = afterNonce("invalid server texts", invalid,
                                {{-1, "public key provided as a string is invalid"},
                                 {-1, "server signature provided as a string is invalid"}});
  refusedTexts.check = [invalid](kelo::Controller& controller, kelo::Device&) {
    EXPECT_EQ(dynamic_cast<kelo::RoamingAuthnController&>(controller).getPublicKey(), invalid.key);
  };
  rows.push_back(refusedTexts);

  Server shortKey;
  shortKey.key = hexOf(bytesFrom(0x90, 63));
  Row padded{"short server key", authentication(shortKey), Scenario::answers, authentication(shortKey).answer,
             authentication(shortKey).launch};
  Bytes paddedKey = bytesFrom(0x90, 63);
  paddedKey.push_back(0);
  padded.calls.push_back(call("kclGlobalSign", {kBand}, {kServerSignature, paddedKey, kServerNonce}));
  rows.push_back(padded);

  Row balked = afterNonce("signature request refused", {}, {{-1, "Roaming Authentication balked"}});
  balked.op.prepare = [](kelo::Device&) { fake_kcl::queueResult("kclGlobalSign", KCL_FALSE); };
  balked.calls.insert(balked.calls.end() - 1, authentication({}).followUps.front());
  rows.push_back(balked);

  for (const auto& row : rows) {
    runRow(row);
    fake_kcl::setConnected({});
  }
}

// The server's answer arrives on a dispatcher thread while the band disconnects: the work's
// failure and the controller's conversion never wait for each other.
TEST(RoamingAuthenticationWorks, AConcurrentDisconnectionDoesNotHang) {
  RuntimeHarness harness;
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    auto band = foundBand(kBand, false);
    fake_ddb::addBand(band);
    std::atomic<bool> nonceSeen{false};
    auto controller = kelo::RoamingAuthnController::run(
        kBand, [&](std::shared_ptr<kelo::RoamingAuthenticationAPI>, int, std::string) {
          nonceSeen = true;
          return true;
        });
    scanAndPass(*band, true);
    fake_kcl::deliver(authentication({}).answer.front());
    ASSERT_TRUE(waitUntil([&] { return nonceSeen.load(); }));
    // Every other round the answer is empty: the controller fails the work itself.
    const bool empty = round % 2 == 1;
    std::thread dispatcher([&] {
      controller->setServerSignature(hexOf(kServerKey), empty ? "" : hexOf(kServerNonce),
                                     hexOf(kServerSignature));
    });
    fake_kcl::deliver(fake_kcl::event(KCL_EVENT_DISCONNECTION, kBand));
    dispatcher.join();
    ASSERT_TRUE(waitUntil([&] { return controller->getHasOutcome(); }, 5s));
    EXPECT_EQ(controller->getOutcome(), WorkOutcome::failed);
    ASSERT_TRUE(fake_kcl::flush());
    band->clobber();
    fake_ddb::removeBand(band);
  }
}

}  // namespace
