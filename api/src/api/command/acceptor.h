// The event interface of the API layer: one accept operation per kind of library event
// (Command::accept decodes a KclEvent and calls one of them), and the two ready-made bases.
//
// - SilentAcceptor ignores every event; works and the device database's acceptor override what
//   they handle.
// - NoteEventsAcceptor notes a tag for every event that reaches it (the runtime's acceptor,
//   which handles init and error itself): a diagnostic tally, bounded to kTallyLimit tags plus a
//   count of the dropped ones.
//
// Payloads are copies, except the agreement's LED words, which point into the event and are valid
// only during the call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/common/kcl_types.h"

namespace kelo {

class Acceptor : public std::enable_shared_from_this<Acceptor> {
 public:
  virtual ~Acceptor() = default;

  virtual void acceptInit(bool success) = 0;                                 // 1
  virtual void acceptDiscovered(int handle, int rssi) = 0;                   // 2
  virtual void acceptAgreement(int handle, const std::int32_t* leds) = 0;    // 3: five words
  virtual void acceptDisconnection(int handle) = 0;                          // 4
  virtual void acceptProvision(int handle, kclFindTarget provision) = 0;     // 5
  virtual void acceptAny(KclEvent event) = 0;                                // 6
  virtual void acceptError(KclErrorData error) = 0;                          // 7
  virtual void acceptFind(KclFindData find) = 0;                             // 8
  virtual void acceptDetection(KclDetectionData detection) = 0;              // 9
  virtual void acceptValidation(KclValidationData validation) = 0;          // 10: the pid the band proved
  virtual void acceptECGStart(int handle) = 0;                               // 11
  virtual void acceptECG(KclEcgData ecg) = 0;                                // 12
  virtual void acceptECGStop(int handle) = 0;                                // 13
  virtual void acceptVk(KclVkData vk) = 0;                                   // 14
  virtual void acceptSig(KclSigData sig) = 0;                                // 15
  virtual void acceptRoamingAuthVk(KclGlobalVkData vk) = 0;                  // 16
  virtual void acceptRoamingAuthSig(KclGlobalSigData sig) = 0;               // 17
  virtual void acceptCreatedSk(KclCreatedSkData sk) = 0;                     // 18
  virtual void acceptGotSk(KclGotSkData sk) = 0;                             // 19
  virtual void acceptCreatedTOTP(KclCreatedTotpData totp) = 0;               // 20
  virtual void acceptGotTOTP(KclGotTotpData totp) = 0;                       // 21
  virtual void acceptPrg(KclPrgData prg) = 0;                                // 22
  virtual void acceptRSSI(KclRssiData rssi) = 0;                             // 23
  virtual void acceptFirmwareVersion(KclFirmwareVersionData version) = 0;    // 24
  virtual void acceptNotified(int handle) = 0;                               // 25
  virtual void acceptDeletedGK(int handle) = 0;                              // 26
  virtual void acceptNonce(KclNonceData nonce) = 0;                          // 27
  virtual void acceptCDFRegistered(KclCdfRegisteredData registered) = 0;    // 28
  virtual void acceptCDFRevoked(int handle) = 0;                             // 29
  virtual void acceptCDFAuthenticated(KclCdfAuthenticatedData authenticated) = 0;  // 30
  // The events this acceptor noted as unhandled; empty unless it notes them.
  virtual std::vector<std::string> unhandledEvents() const;                  // 31
};

// Calls the accept operation of the event's type with its payload (KCL_EVENT_STOPPED becomes
// acceptError with code 2 and handle -1). Answers false, calling nothing, for a type without one:
// resumed, scan, the accelerometer, gyroscope and gesture streams, the generic-key details, or a
// type the library does not define.
bool deliverEvent(Acceptor& acceptor, const KclEvent& event);

class SilentAcceptor : public virtual Acceptor {
 public:
  void acceptInit(bool) override {}
  void acceptDiscovered(int, int) override {}
  void acceptAgreement(int, const std::int32_t*) override {}
  void acceptDisconnection(int) override {}
  void acceptProvision(int, kclFindTarget) override {}
  void acceptAny(KclEvent) override {}
  void acceptError(KclErrorData) override {}
  void acceptFind(KclFindData) override {}
  void acceptDetection(KclDetectionData) override {}
  void acceptValidation(KclValidationData) override {}
  void acceptECGStart(int) override {}
  void acceptECG(KclEcgData) override {}
  void acceptECGStop(int) override {}
  void acceptVk(KclVkData) override {}
  void acceptSig(KclSigData) override {}
  void acceptRoamingAuthVk(KclGlobalVkData) override {}
  void acceptRoamingAuthSig(KclGlobalSigData) override {}
  void acceptCreatedSk(KclCreatedSkData) override {}
  void acceptGotSk(KclGotSkData) override {}
  void acceptCreatedTOTP(KclCreatedTotpData) override {}
  void acceptGotTOTP(KclGotTotpData) override {}
  void acceptPrg(KclPrgData) override {}
  void acceptRSSI(KclRssiData) override {}
  void acceptFirmwareVersion(KclFirmwareVersionData) override {}
  void acceptNotified(int) override {}
  void acceptDeletedGK(int) override {}
  void acceptNonce(KclNonceData) override {}
  void acceptCDFRegistered(KclCdfRegisteredData) override {}
  void acceptCDFRevoked(int) override {}
  void acceptCDFAuthenticated(KclCdfAuthenticatedData) override {}
};

class NoteEventsAcceptor : public virtual Acceptor {
 public:
  static constexpr std::size_t kTallyLimit = 1024;

  // verbose: log each tag ("UNHANDLED EVENT[name]: tag") and print the tally on destruction.
  NoteEventsAcceptor(bool verbose, std::string name);
  ~NoteEventsAcceptor() override;

  void acceptInit(bool success) override;
  void acceptDiscovered(int handle, int rssi) override;
  void acceptAgreement(int handle, const std::int32_t* leds) override;
  void acceptDisconnection(int handle) override;
  void acceptProvision(int handle, kclFindTarget provision) override;
  void acceptAny(KclEvent event) override;
  // Notes "ERROR:: " and the description of the event's own code.
  void acceptError(KclErrorData error) override;
  void acceptFind(KclFindData find) override;
  void acceptDetection(KclDetectionData detection) override;
  void acceptValidation(KclValidationData validation) override;
  void acceptECGStart(int handle) override;
  void acceptECG(KclEcgData ecg) override;
  void acceptECGStop(int handle) override;
  void acceptVk(KclVkData vk) override;
  void acceptSig(KclSigData sig) override;
  void acceptRoamingAuthVk(KclGlobalVkData vk) override;
  void acceptRoamingAuthSig(KclGlobalSigData sig) override;
  void acceptCreatedSk(KclCreatedSkData sk) override;
  void acceptGotSk(KclGotSkData sk) override;
  void acceptCreatedTOTP(KclCreatedTotpData totp) override;
  void acceptGotTOTP(KclGotTotpData totp) override;
  void acceptPrg(KclPrgData prg) override;
  void acceptRSSI(KclRssiData rssi) override;
  void acceptFirmwareVersion(KclFirmwareVersionData version) override;
  void acceptNotified(int handle) override;
  void acceptDeletedGK(int handle) override;
  void acceptNonce(KclNonceData nonce) override;
  void acceptCDFRegistered(KclCdfRegisteredData registered) override;
  void acceptCDFRevoked(int handle) override;
  void acceptCDFAuthenticated(KclCdfAuthenticatedData authenticated) override;

  // The noted tags in order, then "... N more" when tags were dropped.
  std::vector<std::string> unhandledEvents() const override;
  std::string acceptorName() const { return name_; }
  void note(std::string tag);

 private:
  const bool verbose_;
  const std::string name_;
  mutable std::mutex mutex_;  // leaf lock of the tally
  std::vector<std::string> unhandled_;
  std::size_t dropped_ = 0;
};

}  // namespace kelo
