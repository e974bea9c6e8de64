// Test double of the device database (kelo::DeviceManager, api/device-manager/device_manager.h):
// the process-wide instance and its flags behave as the database's; the operations record their
// calls for the tests. The real database's definitions replace fake_device_manager.cpp whole.
//
// Extending it: a member that the layer under test starts to call is declared in device_manager.h
// and defined in fake_device_manager.cpp, recording what the tests need to see here.
#pragma once

#include <json/value.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "api/device-manager/device_manager.h"

namespace fake_ddb {

// Destroys the instance as a finish does, then clears the terminating flag as the facade's reset
// does (the next `instance()` makes a fresh database); forgets the recorded calls and snapshots.
void reset();
// Shuts the instance down as the facade's finish does: terminating set, the object deleted.
void destroyInstance();
bool hasInstance();

int startBackgroundActivityCalls();
std::vector<kelo::GeneralError> generalErrors();
// Waits until at least `n` general errors were signalled.
bool waitForGeneralErrors(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10));
// Runs on the caller's thread inside signalGeneralError.
void onGeneralError(std::function<void(kelo::GeneralError)> reaction);

// Calls of dirty: (file, line, function), in order.
struct DirtyCall {
  std::string file;
  int line;
  std::string function;
};
std::vector<DirtyCall> dirtyCalls();
// The bands that reported a firmware version, in order.
std::vector<std::shared_ptr<kelo::Device>> firmwareReports();
// Tracking events: (context, text), in order.
std::vector<std::pair<Json::Value, std::string>> trackingEvents();

// The registry that byProvisionID and submit use: the band under its pid (when it has one) and
// its handle (when it has one). reset() forgets every band.
void addBand(std::shared_ptr<kelo::Device> band);
void removeBand(const std::shared_ptr<kelo::Device>& band);
// Calls of provisionIsRevoked: (pid, confirmedByBand), in order. Its forget ends at once, on the
// caller's thread, with the provision forgotten.
std::vector<std::pair<std::string, bool>> revokedProvisions();
// While set, provisionIsRevoked answers false, as when the system refuses its thread (the call is
// recorded all the same); reset() clears it.
void refuseRevocationThreads(bool refused);
// While set, the forget of provisionIsRevoked ends with the provision not forgotten, as when the
// shut-down built its last document first; reset() clears it.
void forgetAfterShutDown(bool closed);
// While set, the forget of provisionIsRevoked is held, as when the database's thread has not run
// yet; releaseHeldForgets ends the held ones (answers how many). reset() drops them unended.
void holdForgets(bool hold);
int releaseHeldForgets();
// Controllers submitted, in order (the fake keeps them only weakly).
int submitCalls();

// The KEA name the database answers (getKeaName).
void setKeaName(std::string name);
// The updates updateProvisions received, in order, and what it answers (true by default).
std::vector<Json::Value> provisionUpdates();
void setUpdateProvisionsResult(bool accepted);

void setRecentDeviceInfo(std::vector<kelo::RecentDeviceInfo> info);
void setProvisionedDeviceInfo(std::map<std::string, kelo::RecentDeviceInfo> info);
// The words runInNotificationOrder hands its jobs (which it runs at once, on the caller's thread);
// reset() empties it.
void setBandWords(std::vector<kelo::BandWordsAt> bands);
// Runs `hook` once, right after the next job runInNotificationOrder runs and before it returns: what
// the notifier may run between a job and its caller's next step.
void afterNextOrderedJob(std::function<void()> hook);

}  // namespace fake_ddb
