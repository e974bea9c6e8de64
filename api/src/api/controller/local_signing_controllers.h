// The local signing controllers: generating the band's local signing key pair on the database's
// curve (GenLocalKeysController), and signing a 32-byte hash with it (SignLocalController), which
// has the band create the key first, on the curve the caller chose, when it has none.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "api/common/error_texts.h"
#include "api/controller/operation_interfaces.h"
#include "api/kelo.h"

namespace kelo {

// The error a hash text that is not 32 bytes of hex leaves on the signing operation.
inline ErrorMessage invalidHashText() {
  return errorText(ErrorText::invalidHex, {errorText(ErrorText::messageHash)});
}

// No operation interface.
class GenLocalKeysController : public virtual Controller {
 public:
  explicit GenLocalKeysController(std::string pid);

  static std::shared_ptr<GenLocalKeysController> run(std::string pid);

  void init() override;
  WorkItem kind() const override { return WorkItem::genLocalKeys; }
};

class SignLocalController : public virtual SignLocalAPI, public virtual Controller {
 public:
  // How long the signature getters wait for the outcome.
  static constexpr std::int64_t kSignatureWaitMs = 20000;

  explicit SignLocalController(std::string pid);

  static std::shared_ptr<SignLocalController> run(std::string pid);
  static std::shared_ptr<SignLocalController> run(std::string pid, Configure<SignLocalAPI> configure);

  void init() override;
  WorkItem kind() const override { return WorkItem::signLocal; }

  void setMessage(const std::uint8_t* data, std::size_t length) override;
  void setMessage(std::string message) override;
  void setHash(std::string hex) override;
  void setHash(const std::uint8_t hash[32]) override;
  std::size_t getHash(std::uint8_t* out, std::size_t length) override;
  LocalKeyAlgorithm getLocalKeyAlgorithm() override { return localKeyAlgorithm_.load(); }
  void setLocalKeyAlgorithm(LocalKeyAlgorithm algorithm) override { localKeyAlgorithm_.store(algorithm); }
  std::string hashAsString() override;
  std::size_t getSignature(std::uint8_t* out, std::size_t length) override;
  std::string signatureAsString() override;
  bool getVerificationKey(std::uint8_t out[64]) override;
  std::string verificationKeyAsString() override;
  bool getVerificationKeyId(std::uint8_t out[16]) override;
  std::string verificationKeyIdAsString() override;
  bool verify() override;

  // ---- the work's side ----
  virtual void setSig(const std::uint8_t sig[64]);

 private:
  std::uint8_t hash_[32] = {};
  std::uint8_t sig_[64] = {};
  std::atomic<LocalKeyAlgorithm> localKeyAlgorithm_{noLocalKeyAlgorithm};
};

}  // namespace kelo
