// The operation interfaces: what the caller of a band operation sees of it. Each is implemented by
// one controller (controllers.h) and derives virtually from CommonAsyncAPI (wait, time-out,
// completion callback, errors, tracking); it declares only operations and holds no data.
//
// The caller sets an operation's inputs inside its configure callback, before the work is queued,
// and reads its results after waitForDone answered succeeded. Byte getters copy into the caller's
// buffer of the stated size; getters ending in AsString answer lower-case hex. Getters backed by
// the band's record look the band up by the operation's pid at each call and answer false, empty
// text or zero bytes when it is gone. None of them may be called while a work's lock is held.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "api/common/enumerations.h"
#include "api/controller/controller.h"

namespace kelo {

// Revoking a provision: nothing to configure.
class RevokeAPI : public virtual CommonAsyncAPI {
 public:
  // After success: whether the band confirmed the revocation. False when it refused or stayed
  // silent and the provision was only forgotten here: the band may still hold it.
  virtual bool confirmedByBand() = 0;
  // The request went to the band and the band has not answered: it may have revoked or not.
  virtual bool outcomeUnknown() = 0;
};

class PseudoRandomValueAPI : public virtual CommonAsyncAPI {
 public:
  virtual void getNumber(std::uint8_t out[16]) = 0;
  virtual std::string numberAsString() = 0;
};

class NotifyDeviceAPI : public virtual CommonAsyncAPI {
 public:
  virtual DeviceNotification getNotification() = 0;
  virtual void setNotification(DeviceNotification notification) = 0;
};

class SetupRoamingAuthenticationAPI : public virtual CommonAsyncAPI {
 public:
  // The partner's 64-byte public key as hex.
  virtual void setPartnerPublicKey(std::string key) = 0;
  virtual std::string getPartnerPublicKey() = 0;
  // The band's roaming-authentication verification key (64 bytes) and its id (16).
  virtual bool getRoamingAuthKey(std::uint8_t out[64]) = 0;
  virtual std::string roamingAuthKeyAsString() = 0;
  virtual bool getRoamingAuthKeyId(std::uint8_t out[16]) = 0;
  virtual std::string roamingAuthKeyIdAsString() = 0;
};

class RoamingAuthenticationAPI : public virtual CommonAsyncAPI {
 public:
  virtual int getTid() const = 0;
  // The band's nonce (32 hex digits) once it arrived.
  virtual std::string getNonce() = 0;
  // The server's answer (hex of 64, 32 and 64 bytes): sent on to the band, or the operation fails.
  virtual void setServerSignature(std::string publicKey, std::string serverNonce,
                                  std::string serverSignature) = 0;
  virtual std::string getPublicKey() = 0;
  virtual std::string getServerNonce() = 0;
  virtual std::string getServerSignature() = 0;
  // The band's answer: its verification key id (32 hex digits) and signature (128).
  virtual std::string getRaKeyId() = 0;
  virtual std::string getKelobandSig() = 0;
};

class SignLocalAPI : public virtual CommonAsyncAPI {
 public:
  // The hash to sign is the SHA-256 of the message.
  virtual void setMessage(const std::uint8_t* data, std::size_t length) = 0;
  virtual void setMessage(std::string message) = 0;
  // The 32-byte hash itself, as hex (an invalid text records an error, which refuses the operation)
  // or as bytes.
  virtual void setHash(std::string hex) = 0;
  virtual void setHash(const std::uint8_t hash[32]) = 0;
  // Copies min(length, 32) bytes of the hash; answers the count.
  virtual std::size_t getHash(std::uint8_t* out, std::size_t length) = 0;
  // The curve of a key the band must create first (none chosen until set).
  virtual LocalKeyAlgorithm getLocalKeyAlgorithm() = 0;
  virtual void setLocalKeyAlgorithm(LocalKeyAlgorithm algorithm) = 0;
  virtual std::string hashAsString() = 0;
  // These two wait for the outcome first (at most 20 s plus the waiter's grace).
  virtual std::size_t getSignature(std::uint8_t* out, std::size_t length) = 0;
  virtual std::string signatureAsString() = 0;
  // The band's local verification key (64 bytes) and its id (16).
  virtual bool getVerificationKey(std::uint8_t out[64]) = 0;
  virtual std::string verificationKeyAsString() = 0;
  virtual bool getVerificationKeyId(std::uint8_t out[16]) = 0;
  virtual std::string verificationKeyIdAsString() = 0;
  // The signature checked against the hash and the band's key, on the database's curve.
  virtual bool verify() = 0;
};

class CreateSymmetricKeyAPI : public virtual CommonAsyncAPI {
 public:
  virtual void setGuarded(bool guarded) = 0;
};

class GetSymmetricKeyAPI : public virtual CommonAsyncAPI {
 public:
  virtual bool getKey(std::uint8_t out[16]) = 0;
  virtual std::string keyAsString() = 0;
  // The band's symmetric key id.
  virtual bool getKeyId(std::uint8_t out[16]) = 0;
  virtual std::string keyIdAsString() = 0;
};

class CreateTOTPAPI : public virtual CommonAsyncAPI {
 public:
  virtual std::string getTotpId() = 0;
  virtual void setTotpId(const std::uint8_t id[16]) = 0;
  // The TOTP key as hex, 1 to 64 bytes.
  virtual void setKey(std::string key) = 0;
  virtual std::string getKey() = 0;
  virtual void setGuarded(bool guarded) = 0;
  virtual bool isGuarded() = 0;
};

class GetTOTPAPI : public virtual CommonAsyncAPI {
 public:
  virtual std::uint64_t getTotp() = 0;
  virtual void setTotp(std::uint64_t totp) = 0;
};

class RegisterCDFAPI : public virtual CommonAsyncAPI {
 public:
  virtual void getDeviceKey(std::uint8_t out[32]) = 0;
  virtual std::string deviceKeyAsString() = 0;
  virtual void getAuthenticationKey(std::uint8_t out[32]) = 0;
  virtual std::string authenticationKeyAsString() = 0;
};

// What became of one kind of a key deletion.
enum class KeyFate : std::uint8_t {
  notHeld,  // not selected, or the band's record holds no such key
  held,     // the band holds it: not asked to delete it, or it refused
  asked,    // asked to delete it, no answer: it may be gone or not
  deleted,  // gone (the band confirmed it, or it was the host's only)
};

// Each kind's fate, by RevokeKeyType. Not `known` when the work never looked at the band's record
// (the deletion was refused before it was queued): then the record tells what it holds.
struct KeysLeft {
  bool known = false;
  std::array<KeyFate, static_cast<std::size_t>(RevokeKeyType::ra) + 1> fates{};
  KeyFate of(RevokeKeyType kind) const { return fates[static_cast<std::size_t>(kind)]; }
};

class RevokeKeyAPI : public virtual CommonAsyncAPI {
 public:
  virtual void setRevokeCDF(bool revoke) = 0;
  virtual void setRevokeSign(bool revoke) = 0;
  virtual void setRevokeSymmetric(bool revoke) = 0;
  virtual void setRevokeTOTP(bool revoke) = 0;
  virtual void setRevokeRoamingAuth(bool revoke) = 0;
  // For a deletion that did not succeed: what became of each kind, read in one step. The deletion
  // ends there: the band is asked nothing further, so the answer stays true.
  virtual KeysLeft settle() = 0;
};

class AuthCDFAPI : public virtual CommonAsyncAPI {
 public:
  // Hex of 32 bytes each (a shorter text is padded with zeros).
  virtual void setServiceNonce(std::string nonce) = 0;
  virtual void setSessionKeyNonce(std::string nonce) = 0;
  virtual void setDeviceKeyNonce(std::string nonce) = 0;
  virtual void setServiceNonceHMAC(std::string hmac) = 0;
  virtual void getDeviceKeyHMAC(std::uint8_t out[32]) = 0;
  virtual std::string deviceKeyHMACAsString() = 0;
  virtual void getSessionKeyHMAC(std::uint8_t out[32]) = 0;
  virtual std::string sessionKeyHMACAsString() = 0;
};

}  // namespace kelo
