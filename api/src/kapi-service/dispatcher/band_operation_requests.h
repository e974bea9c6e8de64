// The band operations: "random/run", "buzz/run", "sign/setup", "sign/run", "symmetricKey/run",
// "symmetricKey/get", "totp/run", "totp/get", "cdf/run" and "cdf/get". Each parse checks the
// types of the request's keys; each execute starts one operation through the facade, waits for its
// outcome on the dispatcher's thread (the request's time limit, plus the operation's grace) and
// writes the results, or the outcome and errors of an operation that did not succeed. Byte values
// go out as lower-case hex.
#pragma once

#include "kapi-service/data/kapi_data.h"
#include "kapi-service/dispatcher/request.h"

namespace kelo {

// ---- random/run: {"pid"} -> {"pseudoRandomNumber"} ----
class RandomRunRequest : public kapi::RandomRun::Req, public virtual Request {
 public:
  bool parse(Dispatcher& dispatcher, Json::Value& message) override;
};

class RandomRunResponse : public BandResponseOf<RandomRunRequest, kapi::RandomRun::Resp> {
 public:
  bool execute(Dispatcher& dispatcher, Json::Value& message) override;
  bool isComplete() const override { return true; }
};

// ---- buzz/run: {"pid", "buzz": true or "positive" (the default), anything else negative} ----
class BuzzRequest : public kapi::Buzz::Req, public virtual Request {
 public:
  bool parse(Dispatcher& dispatcher, Json::Value& message) override;
};

class BuzzResponse : public BandResponseOf<BuzzRequest, kapi::Buzz::Resp> {
 public:
  bool execute(Dispatcher& dispatcher, Json::Value& message) override;
  bool isComplete() const override { return true; }
};

// ---- sign/setup: {"pid", "curve"} ----
// The band's local signing key is made on the library's local-key algorithm (the one "init/get"
// reports and signatures are verified with); a "curve" text naming another curve is refused before
// any band work ("SECP256K" names secp256k1, any other text P-256; a "curve" that is not a text names
// none). The key is proved with one signature of a fixed test hash.
class SignSetupRequest : public kapi::SignSetup::Req, public virtual Request {
 public:
  bool parse(Dispatcher& dispatcher, Json::Value& message) override;
};

class SignSetupResponse : public BandResponseOf<SignSetupRequest, kapi::SignSetup::Resp> {
 public:
  bool execute(Dispatcher& dispatcher, Json::Value& message) override;
  bool isComplete() const override { return true; }
  // SHA-256 of "some arbitrary message", as hex.
  static const std::string& testHash();
};

// ---- sign/run: {"pid", "hash": exactly 64 hex digits} -> {"signature", "verificationKey"} ----
class SignRunRequest : public kapi::SignRun::Req, public virtual Request {
 public:
  bool parse(Dispatcher& dispatcher, Json::Value& message) override;
};

class SignRunResponse : public BandResponseOf<SignRunRequest, kapi::SignRun::Resp> {
 public:
  bool execute(Dispatcher& dispatcher, Json::Value& message) override;
  bool isComplete() const override { return true; }
};

// ---- symmetricKey/run: {"pid", "guarded": bool} ----
class SymmetricKeyRunRequest : public kapi::SymmetricKeyRun::Req, public virtual Request {
 public:
  bool parse(Dispatcher& dispatcher, Json::Value& message) override;
};

class SymmetricKeyRunResponse : public BandResponseOf<SymmetricKeyRunRequest, kapi::SymmetricKeyRun::Resp> {
 public:
  bool execute(Dispatcher& dispatcher, Json::Value& message) override;
  bool isComplete() const override { return true; }
};

// ---- symmetricKey/get: {"pid"} -> {"key"} ----
class SymmetricKeyGetRequest : public kapi::SymmetricKeyGet::Req, public virtual Request {
 public:
  bool parse(Dispatcher& dispatcher, Json::Value& message) override;
};

class SymmetricKeyGetResponse : public BandResponseOf<SymmetricKeyGetRequest, kapi::SymmetricKeyGet::Resp> {
 public:
  bool execute(Dispatcher& dispatcher, Json::Value& message) override;
  bool isComplete() const override { return true; }
};

// ---- totp/run: {"pid", "key": hex of at most 64 bytes, "guarded": bool} ----
class TOTPRunRequest : public kapi::TOTPRun::Req, public virtual Request {
 public:
  bool parse(Dispatcher& dispatcher, Json::Value& message) override;
};

class TOTPRunResponse : public BandResponseOf<TOTPRunRequest, kapi::TOTPRun::Resp> {
 public:
  bool execute(Dispatcher& dispatcher, Json::Value& message) override;
  bool isComplete() const override { return true; }
};

// ---- totp/get: {"pid"} -> {"totp": decimal, at least six digits} ----
class TOTPGetRequest : public kapi::TOTPGet::Req, public virtual Request {
 public:
  bool parse(Dispatcher& dispatcher, Json::Value& message) override;
};

class TOTPGetResponse : public BandResponseOf<TOTPGetRequest, kapi::TOTPGet::Resp> {
 public:
  bool execute(Dispatcher& dispatcher, Json::Value& message) override;
  bool isComplete() const override { return true; }
};

// ---- cdf/run: {"pid", "guarded" (default true)} -> {"deviceKey", "authenticationKey"} ----
class CDFRunRequest : public kapi::CDFRun::Req, public virtual Request {
 public:
  bool parse(Dispatcher& dispatcher, Json::Value& message) override;
};

class CDFRunResponse : public BandResponseOf<CDFRunRequest, kapi::CDFRun::Resp> {
 public:
  bool execute(Dispatcher& dispatcher, Json::Value& message) override;
  bool isComplete() const override { return true; }
};

// ---- cdf/get: {"pid", "serviceNonce", "sessionKeyNonce", "deviceKeyNonce", "serviceNonceHMAC"}
//      -> {"deviceKeyHMAC", "sessionKeyHMAC"} ----
class CDFGetRequest : public kapi::CDFGet::Req, public virtual Request {
 public:
  bool parse(Dispatcher& dispatcher, Json::Value& message) override;
};

class CDFGetResponse : public BandResponseOf<CDFGetRequest, kapi::CDFGet::Resp> {
 public:
  bool execute(Dispatcher& dispatcher, Json::Value& message) override;
  bool isComplete() const override { return true; }
};

// The "totp" text: decimal, padded on the left with "0" to six digits.
std::string totpText(std::uint64_t totp);

}  // namespace kelo
