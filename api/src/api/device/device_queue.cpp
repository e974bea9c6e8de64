// kelo::Device: the work queue: admission, startable work, clean-up, listing and migration.
#include <algorithm>

#include "api/common/error_texts.h"
#include "api/common/lock.h"
#include "api/common/log.h"
#include "api/controller/controller.h"
#include "api/device/device.h"
#include "api/work/work.h"

namespace kelo {

std::string Device::workLabel(const std::shared_ptr<Work>& work) const {
  return work->workName() + "." + std::to_string(work->getWorkNumber());
}

bool Device::queueWork(std::shared_ptr<Work> work) {
  if (!work) return false;
  // One hold of the device lock from the tests to the append, the presence tested with them: the
  // clean-up judges the work by that same presence, which a sighting of the band changes together
  // with its clasp, so a work admitted is dropped as not present only once the band truly goes.
  KELO_RANKED_LOCK(mutex_, LockRank::device, "");
  KELO_LOG(info) << "queueing work: " << work->workName() << "." << workNumber_ + 1
                 << ", device: " << describe();
  if (getHandle() == -1 && work->requiresPresence()) {
    KELO_LOG(info) << "work: " << work->workName() << " refused because provision has not yet been found.";
    work->setErrorMessage(errorText(ErrorText::noBandYet), -1);
    return false;
  }
  if (clasped_.load() && present_ == Present::no && work->requiresPresence()) {
    KELO_LOG(info) << "work: " << work->workName() << " refused because the band is not present.";
    work->setErrorMessage(errorText(ErrorText::noBandYet), -1);
    return false;
  }
  if (!clasped_.load() && work->requiresPresence()) {
    KELO_LOG(info) << "work: " << work->workName() << " refused because device is unclasped.";
    work->setErrorMessage(errorText(ErrorText::notClasped), -1);
    return false;
  }
  // Refused at once: it would only wait for its time-out.
  if (lacksProvision_.load() && work->requiresProvisionHeld()) {
    KELO_LOG(info) << "work: " << work->workName() << " refused because the band no longer holds the provision.";
    work->setErrorMessage(errorText(ErrorText::provisionNotHeld), -1);
    return false;
  }
  work->setDevice(weak_from_this().lock());
  if (!work->isRequired()) {
    KELO_LOG(info) << "work: " << work->workName() << " says it's not required.";
    return false;
  }
  ++workNumber_;
  work->setWorkNumber(workNumber_);
  workQueue_.push_back(work);
  KELO_LOG(debug) << "work: " << work->workName() << " queued successfully, queue size: " << workQueue_.size()
                  << ", device: " << describe();
  tellWorksProvisionLacking();
  return true;
}

bool Device::queueControllerWork(const std::shared_ptr<Controller>& controller) {
  return controller && queueWork(controller->getWork());
}

bool Device::isStartable(const std::shared_ptr<Work>& work, bool ignoreScanningMode) const {
  const std::string label = workLabel(work);
  if (!probablyLive()) {
    KELO_LOG(debug) << "device may not be live, not startable: " << label;
    return false;
  }
  if (work->isDone()) {
    KELO_LOG(debug) << "work is already done: " << label;
    return false;
  }
  if (!work->isRequired()) {
    KELO_LOG(debug) << "work is not required, not startable: " << label;
    return false;
  }
  if (!work->isReady()) {
    KELO_LOG(debug) << "not ready, not startable: " << label;
    return false;
  }
  if (ignoreScanningMode) {
    KELO_LOG(debug) << "is startable: " << label << " because we are ignoring the scannining mode";
    return true;
  }
  switch (work->workType()) {
    case WorkType::connected:
      if (!provisioned_.load()) {
        KELO_LOG(debug) << "device not provisioned, not startable: " << label;
        return false;
      }
      if (!isConnected()) {
        KELO_LOG(debug) << "device not connected, not startable: " << label;
        return false;
      }
      break;
    case WorkType::foundAndDisconnected:
      if (isConnected()) {
        KELO_LOG(debug) << "device still connected, not startable: " << label;
        return false;
      }
      if (!provisioned_.load()) {
        KELO_LOG(debug) << "not provisioned, not startable: " << label;
        return false;
      }
      break;
    case WorkType::detectedAndDisconnected:
      if (isConnected() || link().connecting || link().disconnecting) {
        KELO_LOG(debug) << "device not disconnected, so this is not startable: " << label;
        return false;
      }
      break;
    case WorkType::detected:
      break;
  }
  const bool live = probablyLive();
  const bool near = proximity_ < ProximityEstimate::undetectable;
  KELO_LOG(info) << "work: " << label << " is startable, probably live: " << (live ? "yes" : "no")
                 << ", and proximity: " << safeName(proximity_) << " is okay? " << (near ? "yes" : "no")
                 << " device: " << describe();
  return live && near;
}

std::shared_ptr<Work> Device::findStartableWork(bool ignoreScanningMode) {
  KELO_RANKED_LOCK(mutex_, LockRank::device, "");
  KELO_LOG(debug) << "Find startable work...";
  for (const auto& work : workQueue_) {
    KELO_LOG(debug) << "startable if: " << work->describeWorkType();
    if (isStartable(work, ignoreScanningMode) && !work->isDone()) {
      KELO_LOG(info) << "startable work: " << workLabel(work) << " device: " << describe();
      return work;
    }
  }
  KELO_LOG(debug) << "found no work";
  return nullptr;
}

bool Device::removeFromQueue(const std::shared_ptr<Work>& work) {
  if (!work->hasDevice()) {
    KELO_LOG(info) << "don't remove work too soon... work:" << work->workName();
    return false;
  }
  if (work == activeWork_) return false;
  const bool ended = work->isDone() || work->isExpired() || present_ == Present::no;
  const bool notHeld = !ended && lacksProvision_.load() && work->requiresProvisionHeld();
  bool required = true;
  if (!ended && !notHeld) {
    if (work->getHandle() == -1) {
      KELO_LOG(debug) << "invalid device handle, don't remove it yet";
      return false;
    }
    // Asked once: a work that is not required records why each time it is asked.
    required = work->isRequired();
    if (required) {
      KELO_LOG(info) << "keeping work: " << workLabel(work);
      return false;
    }
    KELO_LOG(info) << "removing work: " << workLabel(work) << " not required";
  }
  if (!work->isDone()) {
    if (work->isExpired()) {
      work->timedOut();
      KELO_LOG(info) << "EXPIRED: " << workLabel(work);
    } else if (notHeld) {
      KELO_LOG(info) << "PROVISION NOT HELD: " << workLabel(work);
      work->setErrorMessage(errorText(ErrorText::provisionNotHeld), -1);
    } else if (!required) {
      // An earlier work did what this one was for (or took its key away) before it reached the
      // band: it gets what it would have got had it come after that work, the refusal of its
      // admission, with the cause its test recorded.
      KELO_LOG(info) << "NOT REQUIRED: " << workLabel(work);
      work->refuse();
    } else if (present_ == Present::no) {
      KELO_LOG(info) << "NOT PRESENT: " << workLabel(work);
      work->setErrorMessage(errorText(ErrorText::noLongerPresent), -1);
    }
    if (!work->isDone()) {
      work->completedSuccessfullyAndWorkIsDeadOnReturn(false, true, true);
      KELO_LOG(debug) << "cleanup work now: " << workLabel(work);
      work->cleanup();
    }
  }
  KELO_LOG(info) << "removing work: " << workLabel(work) << (work->isDone() ? " DONE," : " not done,")
                 << (work->isExpired() ? " EXPIRED," : " not expired,") << (absent_ ? " GONE" : "not gone");
  return true;
}

void Device::cleanupQueue() {
  KELO_RANKED_LOCK(mutex_, LockRank::device, "");
  if (clasped_.load()) {
    if (activeWork_) {
      if (activeWork_->isExpired()) {
        activeWork_->timedOut();
        KELO_LOG(info) << "ACTIVE WORK EXPIRED: " << workLabel(activeWork_);
        activeWork_->completedSuccessfullyAndWorkIsDeadOnReturn(false, true, true);
        KELO_LOG(debug) << "activeWork completed " << describe()
                        << ", this: " << static_cast<const void*>(this);
        activeWork_.reset();
      } else if (present_ == Present::no) {
        KELO_LOG(info) << "NOT PRESENT, ABANDON ACTIVE WORK: " << workLabel(activeWork_);
        activeWork_->setErrorMessage(errorText(ErrorText::noLongerPresent), -1);
        activeWork_->completedSuccessfullyAndWorkIsDeadOnReturn(false, false, true);
        KELO_LOG(debug) << "activeWork completed " << describe()
                        << ", this: " << static_cast<const void*>(this);
        activeWork_.reset();
      }
    }
    tellWorksProvisionLacking();
    std::erase_if(workQueue_, [this](const std::shared_ptr<Work>& work) { return removeFromQueue(work); });
    return;
  }
  KELO_LOG(info) << "device is unclasped, clear the work queue, still queued: " << workQueue_.size()
                 << ", active work: " << static_cast<const void*>(activeWork_.get());
  // Taken out first: a completion may reach code that looks at the queue again.
  std::vector<std::shared_ptr<Work>> queued;
  queued.swap(workQueue_);
  for (const auto& work : queued) {
    KELO_LOG(debug) << "    attempt to shutdown: " << work->workName();
    if (!work->isDone()) {
      work->setErrorMessage(errorText(ErrorText::noLongerAuthorized), -1);
      work->completedSuccessfullyAndWorkIsDeadOnReturn(false, work != activeWork_, true);
    }
    KELO_LOG(debug) << "cleanup work: " << workLabel(work);
    work->cleanup();
  }
  if (activeWork_) {
    KELO_LOG(debug) << "activeWork completed " << describe() << ", this: " << static_cast<const void*>(this);
    activeWork_.reset();
  }
}

void Device::tellWorksProvisionLacking() {
  KELO_RANKED_LOCK(mutex_, LockRank::device, "");
  if (!lacksProvision_.load()) return;
  // A copy: what a work does on being told may reach code that queues again.
  const std::vector<std::shared_ptr<Work>> works = workQueue_;
  for (const auto& work : works)
    if (!work->isDone() && !work->requiresProvisionHeld()) work->bandLacksProvision();
}

std::vector<std::string> Device::printQueue() const {
  KELO_RANKED_LOCK(mutex_, LockRank::device, "");
  KELO_LOG(info) << "device:: handle: " << getHandle() << ", pid: " << pidLocked()
                 << ", work in queue: " << workQueue_.size();
  std::vector<std::string> names;
  for (const auto& work : workQueue_) {
    KELO_LOG(info) << "    " << work->workName();
    names.push_back(work->workName());
  }
  return names;
}

bool Device::hasQueuedWork() const {
  KELO_RANKED_LOCK(mutex_, LockRank::device, "");
  return !workQueue_.empty();
}

std::shared_ptr<Work> Device::getActiveWork() const {
  KELO_RANKED_LOCK(mutex_, LockRank::device, "");
  return activeWork_;
}

void Device::migrateWorkTo(const std::shared_ptr<Device>& other) {
  if (!other || other.get() == this) return;
  KELO_RANKED_LOCK(mutex_, LockRank::device, "");
  KELO_RANKED_LOCK(other->mutex_, LockRank::device, "other");
  // Every work is bound to the other record again: its handle (set by the database before the
  // migration) is the one the work's events are filtered on, and its keys go to the record that
  // stays in the database. Numbers are kept, and the other's count moves past them so that no
  // later work repeats a queue name.
  const bool hadActive = static_cast<bool>(activeWork_);
  if (activeWork_ && !activeWork_->isDone()) {
    // The band runs this work under the handle the other record now has. A work the other record
    // was running went to the band under its old handle, and the band is now seen under another:
    // it ends here, failed, rather than leave the device's watch and hold its caller until its
    // deadline. An ended work of this record only waits for its release and displaces nothing:
    // it moves with the queue and leaves at the other's next clean-up.
    const std::shared_ptr<Work> displaced = other->activeWork_;
    if (displaced && !displaced->isDone()) {
      KELO_LOG(info) << "DISPLACED ACTIVE WORK: " << workLabel(displaced) << " device: " << other->describe();
      displaced->setErrorMessage(errorText(ErrorText::movedHandle), -1);
      displaced->completedSuccessfullyAndWorkIsDeadOnReturn(false, true, true);
    }
    other->activeWork_ = activeWork_;
    activeWork_->setDevice(other);
  }
  for (const auto& work : workQueue_) {
    if (work != activeWork_ && !work->isDone()) work->setDevice(other);
    other->workQueue_.push_back(work);
    other->workNumber_ = std::max(other->workNumber_, work->getWorkNumber());
  }
  if (hadActive)
    KELO_LOG(debug) << "activeWork completed " << describe() << ", this: " << static_cast<const void*>(this);
  activeWork_.reset();
  workQueue_.clear();
}

}  // namespace kelo
