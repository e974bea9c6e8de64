// The band operation requests, revocation and key deletion, and roaming-authentication set-up,
// through the dispatcher: parsing (good and bad input), the facade operation each one starts with
// its arguments and configuration, the reply of a success, of a failure and of a refusal. The
// facade double's hooks make the operation's real controller and end it as the row says, without
// a band (a refusal goes through the database double, which knows no band).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/controller/controllers.h"
#include "api/device/device.h"
#include "dispatcher_harness.h"
#include "kapi-service/dispatcher/band_operation_requests.h"
#include "operation_harness.h"
#include "work_harness.h"

namespace {

using kapi_test::bytesFrom;
using kapi_test::hexOf;
using kapi_test::parseJson;
using kelo::Configure;
using kelo::Controller;
using kelo::WorkOutcome;

// How the hook ends the operation it made.
struct Ending {
  enum Kind { succeed, fail, refuse } kind = succeed;
  std::vector<std::pair<int, kelo::ErrorMessage>> errors;  // recorded before a failure
};

std::shared_ptr<Controller> g_last;  // the controller the last hook made

// The controller C for `pid`, configured as the facade configures it, then ended as `ending` says:
// a success sets the results first; a refusal is the database's (no band has the pid).
template <typename C, typename Api>
std::shared_ptr<C> operate(const std::string& pid, const Configure<Api>& configure, const Ending& ending,
                           const std::function<void(C&)>& results = {}) {
  std::shared_ptr<C> controller;
  if (ending.kind == Ending::refuse) {
    controller = Controller::submitTo<C>(pid, Controller::adapt<C>(configure), false);
  } else {
    controller = std::make_shared<C>(pid);
    controller->init();
    const bool accepted = !configure || configure(controller);
    for (const auto& [code, text] : ending.errors) controller->addError(code, text);
    const bool success = accepted && ending.kind == Ending::succeed;
    if (success && results) results(*controller);
    controller->completed(success, false);
  }
  g_last = controller;
  return controller;
}

template <typename Api, typename Value>
Configure<Api> setting(void (Api::*setter)(Value), Value value) {
  return [setter, value](std::shared_ptr<Api> api) {
    ((*api).*setter)(value);
    return true;
  };
}

// What the facade received.
struct Seen {
  std::string pid;
  bool guarded = false;
  std::string key;
  std::vector<std::string> texts;
  kelo::DeviceNotification notification = kelo::DeviceNotification::positive;
  int calls = 0;
};

class OperationRequestsTest : public kapi_test::DispatcherHarness {
 protected:
  void SetUp() override {
    DispatcherHarness::SetUp();
    seen_ = Seen{};
    g_last.reset();
  }
  void TearDown() override {
    g_last.reset();
    DispatcherHarness::TearDown();
  }

  // A hook for each operation path, ending its operation as `ending` says.
  void install(const Ending& e) {
    using namespace kelo;
    Seen* seen = &seen_;
    fake_facade::Hooks h;
    h.pseudoRandomValue = [e](std::string pid, Configure<PseudoRandomValueAPI> configure) {
      return operate<PseudoRandomValueController>(pid, configure, e, std::function<void(PseudoRandomValueController&)>(
          [](PseudoRandomValueController& c) { c.setNumber(bytesFrom(1, 16).data()); }));
    };
    h.notifyDevicePlain = [e, seen](std::string pid, DeviceNotification notification) {
      seen->notification = notification;
      return operate<NotifyDeviceController>(pid, setting(&NotifyDeviceAPI::setNotification, notification), e);
    };
    h.signLocal = [e](std::string pid, Configure<SignLocalAPI> configure) {
      return operate<SignLocalController>(pid, configure, e, std::function<void(SignLocalController&)>(
          [](SignLocalController& c) { c.setSig(bytesFrom(2, 64).data()); }));
    };
    h.createSymmetricKeyPlain = [e, seen](std::string pid, bool guarded) {
      seen->guarded = guarded;
      return operate<CreateSymmetricKeyController>(pid, setting(&CreateSymmetricKeyAPI::setGuarded, guarded), e);
    };
    h.getSymmetricKeyPlain = [e](std::string pid) {
      return operate<GetSymmetricKeyController>(pid, Configure<GetSymmetricKeyAPI>(), e,
          std::function<void(GetSymmetricKeyController&)>(
              [](GetSymmetricKeyController& c) { c.setKey(bytesFrom(4, 16).data()); }));
    };
    h.createTOTPPlain = [e, seen](std::string pid, bool guarded, std::string key) {
      seen->guarded = guarded;
      seen->key = key;
      return operate<CreateTOTPController>(pid, setting(&CreateTOTPAPI::setKey, key), e);
    };
    h.getTOTPPlain = [e](std::string pid) {
      return operate<GetTOTPController>(pid, Configure<GetTOTPAPI>(), e,
          std::function<void(GetTOTPController&)>([](GetTOTPController& c) { c.setTotp(42); }));
    };
    h.registerCDFPlain = [e, seen](std::string pid, bool guarded) {
      seen->guarded = guarded;
      return operate<RegisterCDFController>(pid, Configure<RegisterCDFAPI>(), e,
          std::function<void(RegisterCDFController&)>([](RegisterCDFController& c) {
            c.setDeviceKey(bytesFrom(5, 32).data());
            c.setAuthenticationKey(bytesFrom(6, 32).data());
          }));
    };
    h.authCDFPlain = [e, seen](std::string pid, std::string a, std::string b, std::string c, std::string d) {
      seen->texts = {a, b, c, d};
      return operate<AuthCDFController>(pid, Configure<AuthCDFAPI>(), e,
          std::function<void(AuthCDFController&)>([](AuthCDFController& cdf) {
            cdf.setDeviceKeyHMAC(bytesFrom(7, 32).data());
            cdf.setSessionKeyHMAC(bytesFrom(8, 32).data());
          }));
    };
    h.setupRoamingAuthenticationPlain = [e, seen](std::string pid, std::string key) {
      seen->key = key;
      return operate<SetupRoamingAuthenticationController>(
          pid, setting(&SetupRoamingAuthenticationAPI::setPartnerPublicKey, key), e);
    };
    h.revokePlain = [e](std::string pid) {
      return operate<RevokeController>(pid, Configure<RevokeAPI>(), e, std::function<void(RevokeController&)>(
          [](RevokeController& c) { c.setConfirmedByBand(true); }));
    };
    h.revokeKey = [e](std::string pid, Configure<RevokeKeyAPI> configure) {
      return operate<RevokeKeyController>(pid, configure, e);
    };
    fake_facade::setHooks(h);
  }

  // The band the operations' pid names, with a local signing key and a roaming-authentication key.
  std::shared_ptr<kelo::Device> fileBand() {
    auto band = kapi_test::foundBand(3);
    band->setLocalKeyInfo(bytesFrom(20, 16).data(), bytesFrom(30, 64).data());
    band->setRoamingAuthKeyInfo(bytesFrom(40, 16).data(), bytesFrom(50, 64).data());
    fake_ddb::addBand(band);
    return band;
  }

  Json::Value request(const std::string& path, const std::string& arguments) {
    Json::Value json(Json::objectValue);
    json["path"] = path;
    json["exchange"] = "x7";
    json["request"] = parseJson(arguments);
    return json;
  }

  Seen seen_;
};

const std::string kPid = hexOf(bytesFrom(0, 16));  // the pid of foundBand's provision
const std::string kHash = hexOf(bytesFrom(9, 32));

struct PathCase {
  std::string path;
  std::string arguments;  // "request", with the pid of the band
  std::string slot;       // the facade slot it calls
  std::string response;   // after success
};

std::vector<PathCase> pathCases() {
  const std::string pid = "\"pid\":\"" + kPid + "\"";
  const std::string cdfTexts = R"("serviceNonce":"01","sessionKeyNonce":"02","deviceKeyNonce":"03","serviceNonceHMAC":"04")";
  return {
      {"random/run", "{" + pid + "}", "pseudoRandomValue",
       R"({"pseudoRandomNumber":")" + hexOf(bytesFrom(1, 16)) + "\"}"},
      {"buzz/run", "{" + pid + "}", "notifyDevicePlain", "{}"},
      {"sign/setup", "{" + pid + "}", "signLocal", "{}"},
      {"sign/run", "{" + pid + ",\"hash\":\"" + kHash + "\"}", "signLocal",
       R"({"signature":")" + hexOf(bytesFrom(2, 64)) + R"(","verificationKey":")" + hexOf(bytesFrom(30, 64)) + "\"}"},
      {"symmetricKey/run", "{" + pid + ",\"guarded\":true}", "createSymmetricKeyPlain", "{}"},
      {"symmetricKey/get", "{" + pid + "}", "getSymmetricKeyPlain", R"({"key":")" + hexOf(bytesFrom(4, 16)) + "\"}"},
      {"totp/run", "{" + pid + ",\"key\":\"3132\",\"guarded\":false}", "createTOTPPlain", "{}"},
      {"totp/get", "{" + pid + "}", "getTOTPPlain", R"({"totp":"000042"})"},
      {"cdf/run", "{" + pid + "}", "registerCDFPlain",
       R"({"deviceKey":")" + hexOf(bytesFrom(5, 32)) + R"(","authenticationKey":")" + hexOf(bytesFrom(6, 32)) + "\"}"},
      {"cdf/get", "{" + pid + "," + cdfTexts + "}", "authCDFPlain",
       R"({"deviceKeyHMAC":")" + hexOf(bytesFrom(7, 32)) + R"(","sessionKeyHMAC":")" + hexOf(bytesFrom(8, 32)) + "\"}"},
      {"roaming-auth-setup/run", "{" + pid + ",\"partnerPublicKey\":\"" + hexOf(bytesFrom(60, 64)) + "\"}",
       "setupRoamingAuthenticationPlain",
       R"({"RAKeyId":")" + hexOf(bytesFrom(40, 16)) + R"(","RAKey":")" + hexOf(bytesFrom(50, 64)) + "\"}"},
      {"revoke/run", "{" + pid + "}", "revokePlain", R"({"confirmedByBand":true})"},
      {"key/delete", "{" + pid + ",\"totp\":true}", "revokeKey",
       R"({"cdf":false,"symmetric":false,"totp":false,"sign":true,"ra":true})"},
  };
}

TEST_F(OperationRequestsTest, SuccessFailureAndRefusalReplies) {
  for (const PathCase& c : pathCases()) {
    SCOPED_TRACE(c.path);
    // Success: the results, and the request's own context on the operation's progress.
    fake_ddb::reset();
    fake_facade::reset();
    fileBand();
    install({Ending::succeed, {}});
    Json::Value reply = handleJson(request(c.path, c.arguments));
    EXPECT_EQ(fake_facade::calls(), std::vector<std::string>{c.slot});
    EXPECT_EQ(reply["successful"], true);
    EXPECT_EQ(reply["completed"], true);
    EXPECT_EQ(reply["response"], parseJson(c.response));
    EXPECT_FALSE(reply.isMember("outcome"));
    ASSERT_TRUE(g_last);
    g_last->trackingEvent("progress");
    ASSERT_FALSE(fake_ddb::trackingEvents().empty());
    const Json::Value context = fake_ddb::trackingEvents().back().first;
    EXPECT_EQ(context["path"], c.path);
    EXPECT_EQ(context["exchange"], "x7");

    // The band fails it: its pairs, library errors by name, then the dispatcher's.
    install({Ending::fail,
             {{KCL_ERROR_TIMEOUT, kelo::errorText(kelo::ErrorText::earlyTimeout)},  // the code's own text
              {-1, kelo::errorText(kelo::ErrorText::timedOut)}}});
    reply = handleJson(request(c.path, c.arguments));
    EXPECT_EQ(reply["successful"], false);
    EXPECT_EQ(reply["completed"], true);
    EXPECT_EQ(reply["outcome"], "failed");
    EXPECT_FALSE(reply.isMember("response"));
    Json::Value errors(Json::arrayValue);
    errors.append(parseJson(R"(["An operation took longer than expected, so KCL terminated it.","kcl-timeout"])"));
    errors.append(parseJson(R"(["timed out","error"])"));
    errors.append(parseJson(R"(["Failed to execute request","error"])"));
    EXPECT_EQ(reply["errors"], errors);

    // No band has the pid: the database's refusal.
    fake_ddb::reset();
    install({Ending::refuse, {}});
    reply = handleJson(request(c.path, c.arguments));
    EXPECT_EQ(reply["outcome"], "refused");
    EXPECT_EQ(reply["errors"], parseJson(R"([["controller submitted with unknown tid: -1 and unknown pid: ')" + kPid +
                                         R"('","error"],[")" + kapi_test::kRefusedText +
                                         R"(","error"],["Failed to execute request","error"]])"));
  }
}

TEST_F(OperationRequestsTest, ParseAcceptsAndRefuses) {
  struct Case {
    const char* path;
    const char* request;  // the "request" member as JSON, "" for none
    bool understood;
  };
  const std::string key64(128, 'a');
  const std::string key65(130, 'a');
  const std::string key65odd(129, 'a');
  const std::string totpKey = R"({"pid":"p","guarded":true,"key":")";
  const std::string totp64 = totpKey + key64 + "\"}";
  const std::string totp65 = totpKey + key65 + "\"}";
  const std::string totp65odd = totpKey + key65odd + "\"}";
  const Case cases[] = {
      {"random/run", R"({"pid":"p"})", true},
      {"random/run", R"({"pid":""})", true},
      {"random/run", "", false},
      {"random/run", R"({"pid":5})", false},
      {"random/run", R"(["pid"])", false},
      {"buzz/run", R"({"buzz":true})", false},
      {"buzz/run", R"({"pid":"p","buzz":[1]})", true},
      {"sign/setup", R"({"pid":"p","curve":5})", true},
      {"sign/setup", R"({"curve":"SECP256K"})", false},
      {"sign/run", R"({"pid":"p"})", false},
      {"sign/run", R"({"pid":"p","hash":5})", false},
      {"symmetricKey/run", R"({"pid":"p"})", false},
      {"symmetricKey/run", R"({"pid":"p","guarded":"true"})", false},
      {"symmetricKey/run", R"({"pid":"p","guarded":false})", true},
      {"symmetricKey/get", R"({"pid":null})", false},
      {"totp/run", R"({"pid":"p","key":"31"})", false},
      {"totp/run", R"({"pid":"p","guarded":true})", false},
      {"totp/run", totp64.c_str(), true},
      // Over the 64 bytes a band takes: the work refuses it, with the text the KEA is told.
      {"totp/run", totp65.c_str(), true},
      {"totp/run", totp65odd.c_str(), true},
      {"totp/get", "{}", false},
      {"cdf/run", R"({"pid":"p","guarded":"no"})", true},
      {"cdf/run", R"({"guarded":true})", false},
      {"cdf/get", R"({"pid":"p","serviceNonce":"1","sessionKeyNonce":"2","deviceKeyNonce":"3"})", false},
      {"cdf/get", R"({"pid":"p","serviceNonce":"1","sessionKeyNonce":"2","deviceKeyNonce":"3","serviceNonceHMAC":"4"})",
       true},
      {"roaming-auth-setup/run", R"({"pid":"p"})", false},
      {"roaming-auth-setup/run", R"({"pid":"p","partnerPublicKey":"ab"})", true},
      {"revoke/run", "", false},
      {"revoke/run", R"({"pid":"p"})", true},
      {"key/delete", R"({"sign":true})", false},
      {"key/delete", R"({"pid":"p","sign":"yes"})", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.request);
    fake_facade::reset();
    Json::Value json = parseJson(std::string(R"({"path":")") + c.path + "\"}");
    if (*c.request) json["request"] = parseJson(c.request);
    const Json::Value reply = handleJson(json);
    EXPECT_EQ(reply["successful"], false);
    // Understood requests reach the facade, whose double gives no operation here.
    EXPECT_EQ(lastError(reply), c.understood ? "Failed to execute request" : "Do not understand the request");
    EXPECT_EQ(fake_facade::calls().size(), c.understood ? 1u : 0u);
  }
}

TEST_F(OperationRequestsTest, ArgumentsReachTheFacade) {
  fileBand();
  install({Ending::succeed, {}});
  struct Buzz {
    const char* value;  // "buzz" as JSON, "" for none
    kelo::DeviceNotification expected;
  };
  using kelo::DeviceNotification;
  const Buzz buzzes[] = {{"", DeviceNotification::positive},         {"true", DeviceNotification::positive},
                         {"false", DeviceNotification::negative},    {"\"positive\"", DeviceNotification::positive},
                         {"\"Positive\"", DeviceNotification::negative}, {"\"x\"", DeviceNotification::negative},
                         {"5", DeviceNotification::positive}};
  for (const Buzz& b : buzzes) {
    SCOPED_TRACE(b.value);
    const std::string buzz = *b.value ? std::string(",\"buzz\":") + b.value : "";
    EXPECT_EQ(handleJson(request("buzz/run", "{\"pid\":\"" + kPid + "\"" + buzz + "}"))["successful"], true);
    EXPECT_EQ(seen_.notification, b.expected);
    EXPECT_EQ(std::dynamic_pointer_cast<kelo::NotifyDeviceController>(g_last)->getNotification(), b.expected);
  }

  handleJson(request("symmetricKey/run", "{\"pid\":\"p\",\"guarded\":true}"));
  EXPECT_TRUE(seen_.guarded);
  handleJson(request("totp/run", R"({"pid":"p","key":"ABCDEF","guarded":true})"));
  EXPECT_EQ(seen_.key, "ABCDEF");
  EXPECT_TRUE(seen_.guarded);
  // "cdf/run" registers a guarded credential unless told otherwise.
  handleJson(request("cdf/run", R"({"pid":"p"})"));
  EXPECT_TRUE(seen_.guarded);
  handleJson(request("cdf/run", R"({"pid":"p","guarded":false})"));
  EXPECT_FALSE(seen_.guarded);
  handleJson(request("cdf/get",
                 R"({"pid":"p","serviceNonce":"a1","sessionKeyNonce":"b2","deviceKeyNonce":"c3","serviceNonceHMAC":"d4"})"));
  EXPECT_EQ(seen_.texts, (std::vector<std::string>{"a1", "b2", "c3", "d4"}));
  handleJson(request("roaming-auth-setup/run", R"({"pid":"p","partnerPublicKey":"0a0b"})"));
  EXPECT_EQ(seen_.key, "0a0b");
  EXPECT_EQ(std::dynamic_pointer_cast<kelo::SetupRoamingAuthenticationController>(g_last)->getPartnerPublicKey(),
            "0a0b");
}

TEST_F(OperationRequestsTest, SignRunTakesExactlyAWholeHash) {
  install({Ending::refuse, {}});
  const std::string upper = "ABCDEF" + std::string(58, '0');
  struct Case {
    std::string hash;
    bool reachesFacade;
  };
  const Case cases[] = {{"", false},
                        {std::string(63, 'a'), false},
                        {std::string(65, 'a'), false},
                        {std::string(62, 'a') + "zz", true},  // the operation refuses the digits
                        {upper, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hash);
    fake_facade::reset();
    install({Ending::refuse, {}});
    g_last.reset();
    const Json::Value reply = handleJson(request("sign/run", R"({"pid":"p","hash":")" + c.hash + "\"}"));
    EXPECT_EQ(fake_facade::calls().size(), c.reachesFacade ? 1u : 0u);
    EXPECT_EQ(reply["outcome"], "refused");
    if (c.hash != upper) {
      EXPECT_EQ(reply["errors"][0], parseJson(R"(["message hash provided as a string is invalid","error"])"));
      EXPECT_EQ(reply["errors"][1][0], kapi_test::kRefusedText);
    }
  }
  // The whole hash reached the operation, in lower case.
  ASSERT_TRUE(g_last);
  EXPECT_EQ(std::dynamic_pointer_cast<kelo::SignLocalController>(g_last)->hashAsString(), "abcdef" + std::string(58, '0'));
}

TEST_F(OperationRequestsTest, SignSetupMakesTheKeyOnTheLibrarysCurve) {
  install({Ending::succeed, {}});
  using kelo::LocalKeyAlgorithm;
  struct Case {
    int database;       // the database's local-key algorithm
    const char* curve;  // "curve" as JSON, "" for none
    int made;           // the key's algorithm, -1 when refused
  };
  const Case cases[] = {
      {0, "", 0},           {0, "\"NIST256P\"", 0}, {0, "\"SECP256K\"", -1}, {1, "", 1},  {1, "5", 1},
      {1, "\"SECP256K\"", 1}, {1, "\"P-256\"", -1},   {2, "", 0},              {2, "\"SECP256K\"", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.database) + " " + c.curve);
    fake_facade::reset();
    install({Ending::succeed, {}});
    g_last.reset();
    kelo::DeviceManager::instance()->setLocalKeyAlgorithm(static_cast<LocalKeyAlgorithm>(c.database));
    const std::string curve = *c.curve ? std::string(",\"curve\":") + c.curve : "";
    const Json::Value reply = handleJson(request("sign/setup", R"({"pid":"p")" + curve + "}"));
    if (c.made < 0) {
      EXPECT_TRUE(fake_facade::calls().empty());
      EXPECT_EQ(reply["successful"], false);
      EXPECT_FALSE(reply.isMember("outcome"));
      ASSERT_EQ(reply["errors"].size(), 2u);
      EXPECT_NE(reply["errors"][0][0].asString().find("differs from the library's local-key algorithm"),
                std::string::npos);
      continue;
    }
    EXPECT_EQ(reply["successful"], true);
    const auto sign = std::dynamic_pointer_cast<kelo::SignLocalController>(g_last);
    ASSERT_TRUE(sign);
    EXPECT_EQ(sign->getLocalKeyAlgorithm(), static_cast<LocalKeyAlgorithm>(c.made));
    // SHA-256 of "some arbitrary message".
    EXPECT_EQ(sign->hashAsString(), "ec25780f94ec97a0da231915be74c079a323b8a963519152c6b61ecce7c4a2a7");
  }
}

TEST_F(OperationRequestsTest, KeyDeleteFlagsAndAVanishedBand) {
  // The flags the operation receives, as the reply's "request" shows them.
  struct Recording : kelo::RevokeKeyController {
    explicit Recording(const std::string& pid) : Controller(pid), RevokeKeyController(pid) {}
    void setRevokeCDF(bool r) override { flags.push_back(r); }
    void setRevokeSign(bool r) override { flags.push_back(r); }
    void setRevokeSymmetric(bool r) override { flags.push_back(r); }
    void setRevokeTOTP(bool r) override { flags.push_back(r); }
    void setRevokeRoamingAuth(bool r) override { flags.push_back(r); }
    std::vector<bool> flags;  // cdf, sign, symmetric, totp, roamingAuth
  };
  std::shared_ptr<Recording> made;
  fake_facade::Hooks hooks;
  hooks.revokeKey = [&made](std::string pid, Configure<kelo::RevokeKeyAPI> configure) {
    made = std::make_shared<Recording>(pid);
    made->init();
    configure(made);
    made->completed(true, false);
    return made;
  };
  fake_facade::setHooks(hooks);
  Json::Value reply =
      handleJson(request("key/delete", R"({"pid":"gone","sign":"yes","symmetric":true,"roamingAuthSetup":true,"x":1})"));
  ASSERT_TRUE(made);
  EXPECT_EQ(made->flags, (std::vector<bool>{false, false, true, false, true}));
  EXPECT_EQ(reply["request"], parseJson(R"({"pid":"gone","cdf":false,"sign":false,"symmetric":true,"totp":false,
                                             "roamingAuthSetup":true,"x":1})"));
  // The band is not in the database any more: it holds nothing.
  EXPECT_EQ(reply["successful"], true);
  EXPECT_EQ(reply["response"], parseJson(R"({"cdf":false,"symmetric":false,"totp":false,"sign":false,"ra":false})"));

  // Only a pid: every flag false, shown in the reply, refused by the database.
  fake_facade::reset();
  install({Ending::refuse, {}});
  reply = handleJson(request("key/delete", R"({"pid":"p"})"));
  EXPECT_EQ(reply["outcome"], "refused");
  EXPECT_EQ(reply["request"], parseJson(R"({"pid":"p","cdf":false,"sign":false,"symmetric":false,"totp":false,
                                             "roamingAuthSetup":false})"));
}

// What the operation settled on for a failed deletion, for the Settled controller below.
kelo::KeysLeft g_left;

// A failed deletion names each key asked for that the band may still hold, as the operation settled
// them: "keys not deleted" for those the band was not asked to delete (or refused), "not confirmed"
// for the one it never answered, whatever ended it; the band's record is not read (at terminate it
// is gone already, and it may lag the operation). Only a deletion refused before it was queued,
// which the work never saw, is named from the record.
TEST_F(OperationRequestsTest, AFailedKeyDeletionNamesEveryKeyItLeaves) {
  using kelo::KeyFate;
  using kelo::RevokeKeyType;
  struct Settled : kelo::RevokeKeyController {
    explicit Settled(const std::string& pid) : Controller(pid), RevokeKeyController(pid) {}
    kelo::KeysLeft settle() override { return g_left; }
  };
  auto settledOn = [](std::vector<std::pair<RevokeKeyType, KeyFate>> fates) {
    kelo::KeysLeft left;
    left.known = true;
    for (const auto& [kind, fate] : fates) left.fates[static_cast<std::size_t>(kind)] = fate;
    return left;
  };
  auto band = fileBand();  // with local signing and roaming-authentication keys
  band->setTOTP(bytesFrom(70, 16).data());
  const std::string all = "{\"pid\":\"" + kPid + R"(","cdf":true,"sign":true,"symmetric":true,"totp":true,"roamingAuthSetup":true})";
  const struct {
    const char* label;
    std::string arguments;
    kelo::KeysLeft left;
    kelo::ErrorMessage cause;
    const char* errors;  // after the cause, before "Failed to execute request"
  } rows[] = {
      {"queued, cut by terminate (no record)", R"({"pid":"gone","symmetric":true,"totp":true})",
       settledOn({{RevokeKeyType::symmetric, KeyFate::held}, {RevokeKeyType::totp, KeyFate::held}}),
       kelo::errorText(kelo::ErrorText::recordShutDown), R"(["keys not deleted: symmetric, totp","error"])"},
      {"the first asked, cut by terminate (no record)", R"({"pid":"gone","symmetric":true,"totp":true})",
       settledOn({{RevokeKeyType::symmetric, KeyFate::asked}, {RevokeKeyType::totp, KeyFate::held}}),
       kelo::errorText(kelo::ErrorText::recordShutDown),
       R"(["keys not deleted: totp","error"],
          ["deletion of symmetric not confirmed by the band: put key/delete again","error"])"},
      // The record still shows the symmetric key its late confirmation is clearing, and the
      // signing key the host has just let go of: the operation's fates stand.
      {"every kind, the TOTP asked", all,
       settledOn({{RevokeKeyType::cdf, KeyFate::notHeld},
                  {RevokeKeyType::sign, KeyFate::deleted},
                  {RevokeKeyType::symmetric, KeyFate::deleted},
                  {RevokeKeyType::totp, KeyFate::asked},
                  {RevokeKeyType::ra, KeyFate::held}}),
       kelo::errorText(kelo::ErrorText::timedOut),
       R"(["keys not deleted: roamingAuthSetup","error"],
          ["deletion of totp not confirmed by the band: put key/delete again","error"])"},
      {"every key deleted as the band was unclasped", all,
       settledOn({{RevokeKeyType::sign, KeyFate::deleted}, {RevokeKeyType::symmetric, KeyFate::deleted},
                  {RevokeKeyType::totp, KeyFate::deleted}}),
       kelo::errorText(kelo::ErrorText::noLongerAuthorized), ""},
  };
  band->setSymmetricKeyInfo(bytesFrom(60, 16).data());
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    g_left = row.left;
    fake_facade::Hooks hooks;
    const kelo::ErrorMessage cause = row.cause;
    hooks.revokeKey = [cause](std::string pid, Configure<kelo::RevokeKeyAPI> configure) {
      return operate<Settled>(pid, configure, Ending{Ending::fail, {{-1, cause}}});
    };
    fake_facade::setHooks(hooks);
    const Json::Value reply = handleJson(request("key/delete", row.arguments));
    EXPECT_EQ(reply["outcome"], "failed");
    EXPECT_FALSE(reply.isMember("response"));
    const std::string pairs = std::string(row.errors).empty() ? "" : std::string(row.errors) + ",";
    EXPECT_EQ(reply["errors"], parseJson("[[\"" + cause.text() + "\",\"error\"]," + pairs +
                                         R"(["Failed to execute request","error"]])"));
  }

  // Refused before it was queued, the band unclasped (the work never saw it): the record tells.
  fake_facade::Hooks hooks;
  hooks.revokeKey = [](std::string pid, Configure<kelo::RevokeKeyAPI> configure) {
    return operate<kelo::RevokeKeyController>(pid, configure, Ending{Ending::refuse, {}});
  };
  fake_facade::setHooks(hooks);
  band->scanned(true, true, false, false);
  const Json::Value refused = handleJson(request("key/delete", all));
  EXPECT_EQ(refused["outcome"], "refused");
  EXPECT_EQ(refused["errors"],
            parseJson(R"([["The Kelo Band associated with this provision is not clasped","error"],
                          ["keys not deleted: sign, symmetric, totp, roamingAuthSetup","error"],
                          [")" + std::string(kapi_test::kRefusedText) + R"(","error"],
                          ["Failed to execute request","error"]])"));
}

TEST_F(OperationRequestsTest, TotpTextHasAtLeastSixDigits) {
  EXPECT_EQ(kelo::totpText(42), "000042");
  EXPECT_EQ(kelo::totpText(0), "000000");
  EXPECT_EQ(kelo::totpText(123456), "123456");
  EXPECT_EQ(kelo::totpText(1234567), "1234567");
  EXPECT_EQ(kelo::totpText(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615");
}

// The request's time limit is the operation's: a wait that outlasts it by the grace ends "timedOut".
TEST_F(OperationRequestsTest, TheWaitFollowsTheRequestsTimeLimit) {
  // Made on the requester's thread; the test reads it once the request is waiting.
  std::atomic<kelo::PseudoRandomValueController*> pending{nullptr};
  fake_facade::Hooks hooks;
  hooks.pseudoRandomValue = [&pending](std::string pid, Configure<kelo::PseudoRandomValueAPI> configure) {
    auto made = std::make_shared<kelo::PseudoRandomValueController>(pid);
    made->init();
    configure(made);
    pending.store(made.get());
    return made;  // never completed: its work is never queued
  };
  fake_facade::setHooks(hooks);
  struct Case {
    const char* timeout;  // "" for none
    std::int64_t span;    // the operation's deadline from now
  };
  const Case cases[] = {{"0.5", 500}, {"", 30000}, {"0", 30000}, {"0.005", 30000}, {"86400", 86400000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.timeout);
    kapi_test::ManualClock clock;
    pending.store(nullptr);
    Json::Value json = request("random/run", R"({"pid":"p"})");
    if (*c.timeout) json["timeout"] = parseJson(c.timeout);
    Json::Value reply;
    std::thread requester([&] { reply = handleJson(json); });
    const bool waiting =
        kapi_test::waitUntil([&] { return pending.load() && pending.load()->getDeadline() > 0; });
    if (waiting) {
      EXPECT_EQ(pending.load()->getDeadline(), kapi_test::ManualClock::kSteady + c.span);
    }
    clock.advance(waiting ? c.span + Controller::kWaitGraceMs : Controller::kMaxTimeoutMs * 2);
    requester.join();
    ASSERT_TRUE(waiting);
    pending.load()->completed(false, false);  // lets its never-queued work go
    EXPECT_EQ(reply["outcome"], "timedOut");
    EXPECT_EQ(reply["errors"][0], parseJson(R"(["early timeout","error"])"));
  }
}

}  // namespace
