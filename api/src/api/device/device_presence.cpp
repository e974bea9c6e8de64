// kelo::Device: found, presence and proximity from scans, RSSI, connections and errors.
#include <cmath>
#include <stdexcept>
#include <utility>

#include "api/command/command.h"
#include "api/common/clock.h"
#include "api/common/kcl_types.h"
#include "api/common/lock.h"
#include "api/common/log.h"
#include "api/device/device.h"
#include "api/kelo.h"
#include "tsl_hash.h"

namespace kelo {

void Device::updateRSSI(int rssi) {
  if (rssi == kMissingRssi) return;
  RSSI_.store(rssi);
  const double smoothed = RSSIsmoothed_.load();
  // No sample yet (or a last value that was not negative, NaN included): start over.
  if (!(smoothed < 0.0)) {
    RSSIsmoothed_.store(rssi);
  } else {
    RSSIsmoothed_.store((1.0 - smoothingFactor_) * smoothed + smoothingFactor_ * rssi);
  }
  estimator_->addSample(rssi);
}

void Device::scanned(bool identified, bool strong, bool connectable, bool clasped) {
  {
    KELO_RANKED_LOCK(mutex_, LockRank::device, "");
    if (clasped != clasped_.load()) {
      KELO_LOG(info) << "device: " << getHandle() << " is now " << (clasped ? "clasped" : "unclasped");
      clasped_.store(clasped);
    }
    if (clasped) {
      scannedClasped(identified, strong, connectable);
    } else {
      scannedUnclasped(connectable);
    }
  }
  // After the device lock: the wake-up takes the thread's mutex, which comes first.
  notify();
  retryStart();
}

void Device::scannedClasped(bool identified, bool strong, bool connectable) {
  KELO_RANKED_LOCK(mutex_, LockRank::device, "");
  estimator_->setClasped(true);
  // Heard, clasped and present in one step: work is admitted (queueWork) and judged (cleanupQueue)
  // by this presence, so none put at the sighting is dropped as not present by a state that only
  // lags behind it.
  markLive();
  present_ = computePresent();
  connectableUpdated_ = true;
  connectable_ = connectable;
  if (connectable && link().connected) {
    KELO_LOG(info) << "Unannounced Disconnection";
    KELO_LOG(warning) << "We are going to ignore this with the expectation that KCL provides the missing "
                         "KCL_EVENT_DISCONNECT "
                         "(sometime soon)";
  }
  if (identified) {
    setIdentified(strong);
  } else {
    setAnonymous(true);
  }
}

void Device::scannedUnclasped(bool connectable) {
  KELO_RANKED_LOCK(mutex_, LockRank::device, "");
  KELO_LOG(debug) << "device: " << getHandle() << " scanned unclasped";
  const bool wasClasped = estimator_->setClasped(false);
  if (link().connected) {
    KELO_LOG(info) << "Unannounced Disconnection, due to unclasp event";
    link().connected = false;
  }
  connectable_ = connectable;
  if (wasClasped) {
    everAuthenticated_.store(false);
    authenticatedAt_.store(0);
    proximity_ = ProximityEstimate::undetectable;
    present_ = Present::no;
  }
}

void Device::setIdentified(bool strong) {
  KELO_RANKED_LOCK(mutex_, LockRank::device, "");
  identified_ = true;
  strong_ = strong;
  noteFind(strong);
  if (strong) markAuthenticated();
}

void Device::noteFind(bool strong) {
  KELO_RANKED_LOCK(mutex_, LockRank::device, "");
  // Only the tag made with the provision's key shows it; a weak find matched the band's address.
  if (!strong) return;
  refusals_ = 0;
  if (lacksProvision_.exchange(false))
    KELO_LOG(info) << "device: " << describe() << " holds its provision: a strong find";
}

bool Device::validate(bool fresh, const char* why) {
  KELO_RANKED_LOCK(mutex_, LockRank::device, "");
  const int handle = getHandle();
  KELO_LOG(info) << "kclValidate(" << handle << ") -- kcl call " << why;
  kclFindTarget provision;
  getProvision(&provision);
  // Taken before the call: a state stamped with an instance newer than the call's would wait for ever.
  Link& before = link();
  before.connecting = kclValidate(handle, &provision) == KCL_TRUE;
  tsl_secure_zero(&provision, sizeof provision);
  // Read again: an instance that ended during the call took its state with it. A validation the
  // library balked at leaves the one under way, if any, as it was.
  Link& state = link();
  if (!state.connecting) return false;
  state.validating = true;
  state.freshValidation = fresh;
  return true;
}

void Device::forgetFinds() {
  KELO_RANKED_LOCK(mutex_, LockRank::device, "");
  refusals_ = 0;
  lacksProvision_.store(false);
}

void Device::markProvisionLacking(const std::string& why) {
  KELO_RANKED_LOCK(mutex_, LockRank::device, "");
  if (lacksProvision_.exchange(true)) return;
  KELO_LOG(warning) << "device: " << describe() << " no longer holds its provision: " << why;
}

void Device::setAnonymous(bool anonymous) {
  KELO_RANKED_LOCK(mutex_, LockRank::device, "");
  anonymous_ = anonymous;
}

bool Device::isAnonymous() const {
  KELO_RANKED_LOCK(mutex_, LockRank::device, "");
  return anonymous_;
}

Present Device::computePresent() const {
  if (!clasped_.load()) return Present::no;
  const std::int64_t t = msSinceLive();
  if (t <= kPresentYesMs) return Present::yes;
  if (t <= kPresentLikelyMs) return Present::likely;
  if (t <= kPresentUnlikelyMs) return Present::unlikely;
  return Present::no;
}

Present Device::getPresent() const {
  KELO_RANKED_LOCK(mutex_, LockRank::device, "");
  return present_;
}

Found Device::computeFound() const {
  KELO_RANKED_LOCK(mutex_, LockRank::device, "");
  if (!clasped_.load()) return Found::unclasped;
  if (!isLive()) return Found::undetected;
  const bool provisionable = provisionable_.load();
  if (provisioning_.load() && provisionable) return Found::provisioning;
  // Heard, but without the provision: as a band that holds none of this KEA's.
  if (lacksProvision_.load()) return Found::anonymous;
  if (isAuthenticated(clock::steadyMs())) return Found::authenticated;
  if (identified_) return Found::identified;
  if (provisionable && discovered_.load()) return Found::discovered;
  if (provisionable && anonymous_) return Found::anonymous;
  if (provisionable) return Found::undetected;
  return Found::unprovisionable;
}

ProximityEstimate Device::getProximity() const {
  KELO_RANKED_LOCK(mutex_, LockRank::device, "");
  return proximity_;
}

DeviceState Device::getState() const {
  const std::int64_t now = clock::steadyMs();
  const std::int64_t window = everAuthenticated_.load()
                                  ? kAuthenticationWindowMs - (now - authenticatedAt_.load())
                                  : kNeverAuthenticatedWindowMs;
  KELO_RANKED_LOCK(mutex_, LockRank::device, "");
  DeviceState state;
  state.proximity = proximity_;
  state.found = computeFound();
  state.present = present_;
  state.approached = hasApproached_.load();
  state.authenticationWindowRemaining = window;
  return state;
}

DeviceState Device::getReportedDeviceState() const {
  KELO_RANKED_LOCK(mutex_, LockRank::device, "");
  return reportedState_;
}

void Device::setReportedDeviceState(const DeviceState& state) {
  KELO_RANKED_LOCK(mutex_, LockRank::device, "");
  reportedState_ = state;
}

ProximityEstimate Device::translateProximityEstimate(int estimate) {
  switch (estimate) {
    case MedianThresholdEstimator::kNear:
      return ProximityEstimate::sphere0;
    case MedianThresholdEstimator::kFar:
      return ProximityEstimate::sphere4;
    case MedianThresholdEstimator::kNotReady:
      return ProximityEstimate::notReady;
    default:
      KELO_LOG(fatal) << "runtime error";
      throw std::runtime_error("Unexpected ProximityEstimate");
  }
}

void Device::updateState() {
  KELO_RANKED_LOCK(mutex_, LockRank::device, "");
  present_ = computePresent();
  ProximityEstimate estimate = ProximityEstimate::notReady;
  if (estimator_->isReady()) {
    estimate = translateProximityEstimate(estimator_->getEstimate());
    if (!hasApproached_.load()) hasApproached_.store(estimator_->hasApproached());
  }
  KELO_LOG(debug) << "new proximity estimate: " << safeName(estimate);
  // What is compared, stored and reported is always sphere4; the estimator's own judgement only
  // drives the approach flag.
  estimate = ProximityEstimate::sphere4;
  if (estimate != proximity_) {
    KELO_LOG(info) << "device: " << describe() << " proximity state change from: " << safeName(proximity_)
                   << " to: " << safeName(estimate);
    proximity_ = estimate;
  }
  if (!absent_ && present_ == Present::no) {
    KELO_LOG(info) << "no longer present, handle: " << describe();
    absent_ = true;
    identified_ = false;
    strong_ = false;
    verified_ = false;
    provisioning_.store(false);
    discovered_.store(false);
  } else if (absent_ && present_ != Present::no) {
    KELO_LOG(info) << "(re)appeared, handle: " << describe();
    if (identified_ && !isAuthenticated(clock::steadyMs()) && !link().connecting && !verified_ &&
        !Kelo::isShuttingDown() && !lacksProvision_.load()) {
      KELO_LOG(info) << "try to validate the non-strong connection";
      if (!validate(true, "(authenticate a non-strong connection)"))
        KELO_LOG(warning) << "kclValidate balked, handle: " << getHandle();
    }
    absent_ = false;
  }
}

Device::Link& Device::link() const {
  KELO_RANKED_LOCK(mutex_, LockRank::device, "");
  const std::uint64_t instance = kclInstance();
  if (link_.instance != instance) {
    if (link_.connecting || link_.connected || link_.disconnecting || link_.reauthenticating)
      KELO_LOG(info) << "device: " << describe()
                     << " the communication library that held its connection ended:"
                     << " connecting: " << link_.connecting << ", connected: " << link_.connected
                     << ", disconnecting: " << link_.disconnecting << " -- dropped";
    link_ = Link{instance};
  }
  return link_;
}

void Device::setConnected(bool connected) {
  KELO_RANKED_LOCK(mutex_, LockRank::device, "");
  KELO_LOG(debug) << "connected: " << (connected ? "yes" : "no")
                  << ", was disconnecting: " << (link().disconnecting ? "yes" : "no");
  link().disconnecting = false;
  link().validating = false;
  if (link().connected || connected) {
    const std::string pid = pidLocked();
    KELO_LOG(info) << "verified device with handle: " << getHandle() << ", pid: " << pid;
    verified_ = true;
    if (connected) {  // validated with the provision
      lacksProvision_.store(false);
      refusals_ = 0;
    }
    if (!provisioned_.load() && !pid.empty()) {
      setProvisioned(true);
      dirty(__FILE__, __LINE__, KELO_FUNCTION_NAME());
    }
    markAuthenticated();
  } else {
    discovered_.store(false);
    KELO_LOG(info) << "disconnected device with handle: " << getHandle() << ", pid: " << pidLocked();
  }
  // A disconnection ends a connect under way too (the band went away while it was set up): the
  // next scan that offers a connection may validate again.
  if (!connected) link().connecting = false;
  link().connected = connected;
}

bool Device::isConnected() const {
  KELO_RANKED_LOCK(mutex_, LockRank::device, "");
  const bool result = link().connected && !connectable_ && identified_;
  KELO_LOG(debug) << "isConnected:: connected: " << link().connected << ", !connectable: " << !connectable_
                  << ", found: " << identified_ << " --> " << result;
  return result;
}

bool Device::canConnect() const {
  KELO_RANKED_LOCK(mutex_, LockRank::device, "");
  return identified_ && !link().connected && connectable_ && !link().connecting;
}

void Device::signalError(int code) {
  bool attemptEnded = false;
  {
    KELO_RANKED_LOCK(mutex_, LockRank::device, "");
    attemptEnded = signalErrorLocked(code);
  }
  // After the device lock: the wake-up takes the thread's mutex, which comes first.
  if (attemptEnded) notify();
}

bool Device::signalErrorLocked(int code) {
  const int handle = getHandle();
  KELO_LOG(error) << "KCL ERROR:: handle: " << handle << ", code: " << code << " "
                  << Command::describeError(code);
  // A time-out is retried below; any other error ends the validation under way (the band failed
  // to connect, is busy, asks for a retry, ...). It would otherwise stay "connecting" while the
  // band goes on advertising itself connectable, and no work of the band would ever start.
  const bool attemptEnded = link().connecting && code != KCL_ERROR_TIMEOUT;
  // The band answers the validation of a provision it does not hold with a refusal, and so it
  // answers a proof made for a nonce it has since replaced: only refusals of fresh validations
  // count, and only enough of them in a row show the provision gone.
  // Kept apart from connecting, which a scan showing the band taken clears long before the
  // validation ends.
  const bool validating = std::exchange(link().validating, false);
  bool confirmRefusal = false;
  if (validating && code == KCL_ERROR_RETRY) {
    if (!link().freshValidation) {
      KELO_LOG(info) << "device: " << describe() << " refused a validation retried after a time-out: not counted";
    } else if (++refusals_ >= kRefusalsToLack) {
      markProvisionLacking("it refused " + std::to_string(refusals_) + " fresh validations of it in a row");
    } else {
      confirmRefusal = true;
      KELO_LOG(info) << "device: " << describe() << " refused a fresh validation (" << refusals_ << " of "
                     << kRefusalsToLack << "): it is asked again";
    }
  }
  if (std::exchange(link().reauthenticating, false) || attemptEnded || confirmRefusal)
    pauseValidation(clock::steadyMs(), confirmRefusal ? kConfirmRefusalMs : kValidateRetryMs);
  if (attemptEnded) {
    link().connecting = false;
    KELO_LOG(warning) << "connecting to device: " << handle << " failed, the next attempt after "
                      << kValidateRetryMs << "ms";
  }
  const std::string pid = pidLocked();
  switch (code) {
    case KCL_ERROR_BUSY:
      KELO_LOG(error) << "device: " << handle << " " << pid
                      << " is busy, rudely disconnect followed by a pause";
      KELO_LOG(info) << "kclDisconnect() -- kcl call";
      kclDisconnect(handle);
      break;
    case KCL_ERROR_OUT_OF_MEMORY:
      if (provisioned_.load()) {
        KELO_LOG(error) << "device: " << handle << " " << pid
                        << " is out of memory, but already provisioned, so not sure what this means";
      } else {
        setProvisionable(false);
        setDiscovered(false);
        KELO_LOG(error) << "device: " << handle << " " << pid
                        << " is out of memory, assuming that this is referring to it's provisioning capacity";
      }
      break;
    case KCL_ERROR_TIMEOUT:
      if (link().connecting && Kelo::isShuttingDown()) {
        link().connecting = false;  // no new attempt while the library shuts down
      } else if (link().connecting) {
        KELO_LOG(warning) << "Timeout when trying to connect with Kelo Band";
        const bool connecting = validate(false, "(there is startable work but we aren't connected) -- RETRY");
        KELO_LOG(info) << "connecting? " << (connecting ? "yes" : "kclValidate balked")
                       << " device: " << handle << "/" << pid;
      } else if (link().disconnecting) {
        KELO_LOG(warning) << "Timeout when trying to disconnect from Kelo Band";
      }
      break;
    default:
      break;
  }
  return attemptEnded;
}

bool Device::isReportable() const {
  const std::int64_t liveAt = liveAt_.load();
  if (liveAt == kNeverHeard) return true;
  const std::int64_t age = clock::steadyMs() - liveAt;
  if (age >= kReportableMs) {
    KELO_LOG(debug) << "device: " << getHandle() << " is not reportable, age: " << age
                    << ", liveAt: " << liveAt;
    return false;
  }
  return true;
}

}  // namespace kelo
