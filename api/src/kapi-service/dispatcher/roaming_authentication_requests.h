// Roaming authentication: "roaming-auth-setup/run" gives a band a key bound to a server's public
// key; "roaming-auth/run" starts an authentication on a band the library sees (by "tid") and is
// answered at once; the band's nonce comes to the KEA as "roaming-auth/report/nonce" on that
// request's exchange; "roaming-auth-sig/run" on the same exchange carries the server's answer to
// the waiting operation and is answered with the band's signature. The exchange text is the only
// link between the two requests: a class-wide map from exchange to the operation, filled when the
// nonce arrives and emptied by the signature request.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "kapi-service/data/kapi_data.h"
#include "kapi-service/dispatcher/request.h"

namespace kelo {

class RoamingAuthenticationAPI;

// {"pid", "partnerPublicKey"} -> {"RAKeyId", "RAKey"}
class RoamingAuthSetupRequest : public kapi::RoamingAuthSetup::Req, public virtual Request {
 public:
  bool parse(Dispatcher& dispatcher, Json::Value& message) override;
};

class RoamingAuthSetupResponse
    : public BandResponseOf<RoamingAuthSetupRequest, kapi::RoamingAuthSetup::Resp> {
 public:
  bool execute(Dispatcher& dispatcher, Json::Value& message) override;
  bool isComplete() const override { return true; }
};

// {"tid": an integer}. The operation is given the request's time limit, so that it ends when no
// server answer comes; an operation the library refuses at once (a tid it does not know) is answered
// with its outcome instead of a success whose nonce never comes.
class RoamingAuthRunRequest : public kapi::RoamingAuthRun::Req, public virtual Request {
 public:
  bool parse(Dispatcher& dispatcher, Json::Value& message) override;
};

class RoamingAuthRunResponse : public ResponseOf<RoamingAuthRunRequest, kapi::RoamingAuthRun::Resp> {
 public:
  bool execute(Dispatcher& dispatcher, Json::Value& message) override;
  bool isComplete() const override { return true; }

  using ExchangeMap = std::unordered_map<std::string, std::weak_ptr<RoamingAuthenticationAPI>>;
  // Files the operation under the exchange (replacing an earlier one) and drops entries whose
  // operation has ended; answers the number of entries left.
  static std::size_t remember(const std::string& exchange, std::weak_ptr<RoamingAuthenticationAPI> operation);
  // Takes the exchange's operation out of the map: the operation, or null with the error text (no
  // entry, or an entry whose operation has ended, which stays).
  static std::shared_ptr<RoamingAuthenticationAPI> take(const std::string& exchange, ErrorMessage& error);
  // Entries in the map (diagnostics and tests).
  static std::size_t exchanges();

 private:
  // The map and its lock: made on first use and freed only at unload (a band's event thread may post
  // a nonce while the process exits).
  static ExchangeMap& exchangeMap();
  static std::recursive_mutex& exchangeMutex();
};

// {"serverSignature", "serverNonce", "partnerPublicKey"} -> {"raKeyId", "kelobandSig"}; waits at
// most 10 s (plus the operation's grace) whatever the request's "timeout".
class RoamingAuthSigRequest : public kapi::RoamingAuthSig::Req, public virtual Request {
 public:
  bool parse(Dispatcher& dispatcher, Json::Value& message) override;
};

class RoamingAuthSigResponse : public ResponseOf<RoamingAuthSigRequest, kapi::RoamingAuthSig::Resp> {
 public:
  static constexpr std::int64_t kWaitMs = 10000;

  bool execute(Dispatcher& dispatcher, Json::Value& message) override;
  bool isComplete() const override { return true; }
};

// The nonce report {"path": "roaming-auth/report/nonce", ..., "event": {"kind": "nonce",
// "kelobandNonce"}}.
class RoamingAuthEvent {
 public:
  virtual void report(Json::Value& message) = 0;
  void buildReport(Json::Value& message, const std::string& kind);

 protected:
  RoamingAuthEvent() = default;
  ~RoamingAuthEvent() = default;
};

class EventRANonce : public kapi::EventRANonceData, public virtual RoamingAuthEvent {
 public:
  explicit EventRANonce(std::string nonce);
  void report(Json::Value& message) override;
};

}  // namespace kelo
