/*
 * Turns each fired notification into a job that owns its arguments, and lets that job call the
 * client's handler later. A firing method hands its job to post; when the job runs, it copies the
 * handler installed at that moment and calls it, for most kinds through callTimed, which logs and
 * times the call. Setters and resetAll change the handlers under the same mutex that the copy is
 * taken under, so a change also reaches notifications that are already queued but have not
 * started.
 */
#include "api/device-manager/notification_handler_impl.h"

#include <utility>

#include "api/common/clock.h"
#include "api/common/log.h"

namespace kelo {
namespace {

// The handler of a kind that does nothing: what every kind has until the client installs one.
template <typename Handler>
Handler orNoOp(Handler handler) {
  // Calling an empty std::function would throw, so an empty one is swapped for a generic lambda
  // that accepts whatever arguments the kind has. Jobs can then call their handler without testing
  // it.
  if (handler) return handler;
  return [](auto&&...) {};
}

// The replacement is prepared before the lock is taken, so the locked section is only the
// assignment. Member and handler must be of the same function type for the template to match.
template <typename Handler>
void install(std::mutex& mutex, Handler& member, Handler handler) {
  Handler installed = orNoOp(std::move(handler));
  std::lock_guard<std::mutex> lock(mutex);
  member = std::move(installed);
}

// Common start of the log lines about a band: tid 3 with pid ab12 gives "KEA CALLBACK tid: 3, pid:
// ab12".
std::string callLine(int tid, const std::string& pid) {
  return "KEA CALLBACK tid: " + std::to_string(tid) + ", pid: " + pid;
}

template <typename E>
std::string change(E before, E after) {
  return safeName(before) + " --> " + safeName(after);
}

}  // namespace

// The queue is only pointed to, not owned. Resetting here gives every member a callable handler
// before the first notification can be fired.
NotificationHandlerImpl::NotificationHandlerImpl(Queue* queue) : queue_(queue) {
  resetAll();
}

// All ten handlers change within one locked section. It does not wait for a running job: one that
// has already copied its handler still calls the old one, while jobs that start later get the
// no-op.
void NotificationHandlerImpl::resetAll() {
  std::lock_guard<std::mutex> lock(mutex_);
  onFound_ = orNoOp(OnFound{});
  onDetected_ = orNoOp(OnDetected{});
  onFirmwareVersion_ = orNoOp(OnFirmwareVersion{});
  onFoundChange_ = orNoOp(OnFoundChange{});
  onProximityEstimateChange_ = orNoOp(OnProximityEstimateChange{});
  onPresenceChange_ = orNoOp(OnPresenceChange{});
  onProvision_ = orNoOp(OnProvision{});
  onApproached_ = orNoOp(OnApproached{});
  onGeneralError_ = orNoOp(OnGeneralError{});
  onTrackingEvent_ = orNoOp(OnTrackingEvent{});
}

// Like the other setters, this takes effect for queued jobs that have not yet copied their
// handler, not just for notifications fired afterwards.
void NotificationHandlerImpl::setOnFound(OnFound handler) {
  install(mutex_, onFound_, std::move(handler));
}
void NotificationHandlerImpl::setOnDetected(OnDetected handler) {
  install(mutex_, onDetected_, std::move(handler));
}
void NotificationHandlerImpl::setOnFirmwareVersion(OnFirmwareVersion handler) {
  install(mutex_, onFirmwareVersion_, std::move(handler));
}
void NotificationHandlerImpl::setOnFoundChange(OnFoundChange handler) {
  install(mutex_, onFoundChange_, std::move(handler));
}
void NotificationHandlerImpl::setOnProximityEstimateChange(OnProximityEstimateChange handler) {
  install(mutex_, onProximityEstimateChange_, std::move(handler));
}
void NotificationHandlerImpl::setOnPresenceChange(OnPresenceChange handler) {
  install(mutex_, onPresenceChange_, std::move(handler));
}
void NotificationHandlerImpl::setOnProvision(OnProvision handler) {
  install(mutex_, onProvision_, std::move(handler));
}
void NotificationHandlerImpl::setOnApproached(OnApproached handler) {
  install(mutex_, onApproached_, std::move(handler));
}
void NotificationHandlerImpl::setOnGeneralError(OnGeneralError handler) {
  install(mutex_, onGeneralError_, std::move(handler));
}
void NotificationHandlerImpl::setOnTrackingEvent(OnTrackingEvent handler) {
  install(mutex_, onTrackingEvent_, std::move(handler));
}

// Firing methods return nothing, so when the queue cannot take a job the log line is the only sign
// of it.
void NotificationHandlerImpl::post(Job job) {
  // Grows as needed: a notification is never dropped for want of room.
  if (!queue_->enqueue(std::move(job)))
    KELO_LOG(error) << "notification lost: the notifier queue cannot grow";
}

// The stamp is the steady-clock time of firing, so the line separates waiting from work. With
// stamp 1000, start 1040 and end 1055 it reports 40 ms before start, 15 to complete and 55 in
// total. A handler that throws is caught inside the guarded call, so the closing lines are still
// written.
void NotificationHandlerImpl::callTimed(std::int64_t stamp, const std::string& what, const std::string& done,
                                        const std::function<void()>& call) const {
  KELO_LOG(info) << what;
  const std::int64_t start = clock::steadyMs();
  log::guarded("exception in a KEA callback", call);
  const std::int64_t end = clock::steadyMs();
  if (!done.empty()) KELO_LOG(info) << done;
  KELO_LOG(info) << "\nKEA CALLBACK TIMING:: duration before start: " << start - stamp
                 << ", to complete: " << end - start << ", total: " << end - stamp
                 << ", queued: " << queue_->size_approx();
}

// Takes no stamp and bypasses callTimed, so a call leaves no log or timing lines unless it throws.
// The job captures this object by pointer, so the object must still exist when the job runs.
void NotificationHandlerImpl::onFound(int tid, std::string pid, int rssiLast, double rssiSmoothed,
                                      bool connectable, bool strong) {
  post([this, tid, pid = std::move(pid), rssiLast, rssiSmoothed, connectable, strong] {
    // The copy is made under the lock but called after it is released. The handler may therefore
    // call a setter itself without deadlocking, and replacing it meanwhile does not destroy the
    // one in use.
    const OnFound handler = current(onFound_);
    log::guarded("exception in a KEA callback",
                 [&] { handler(tid, pid, rssiLast, rssiSmoothed, connectable, strong); });
  });
}

void NotificationHandlerImpl::onDetected(int tid, std::string pid, int rssiLast, double rssiSmoothed,
                                         bool connectable, bool authenticated) {
  post([this, tid, pid = std::move(pid), rssiLast, rssiSmoothed, connectable, authenticated] {
    const OnDetected handler = current(onDetected_);
    log::guarded("exception in a KEA callback",
                 [&] { handler(tid, pid, rssiLast, rssiSmoothed, connectable, authenticated); });
  });
}

// The stamp is taken before the job is queued, so that the time spent in the queue shows up in the
// timing line. The same holds for the kinds below.
void NotificationHandlerImpl::onFirmwareVersion(int tid, std::string pid, FirmwareVersion version) {
  const std::int64_t stamp = clock::steadyMs();
  post([this, stamp, tid, pid = std::move(pid), version = std::move(version)] {
    const OnFirmwareVersion handler = current(onFirmwareVersion_);
    callTimed(stamp, callLine(tid, pid) + ", version: " + version.version, "done " + callLine(tid, pid),
              [&] { handler(tid, pid, version); });
  });
}

void NotificationHandlerImpl::onFoundChange(int tid, std::string pid, Found before, Found after) {
  const std::int64_t stamp = clock::steadyMs();
  post([this, stamp, tid, pid = std::move(pid), before, after] {
    const OnFoundChange handler = current(onFoundChange_);
    callTimed(stamp, callLine(tid, pid) + change(before, after), "done " + callLine(tid, pid),
              [&] { handler(tid, pid, before, after); });
  });
}

void NotificationHandlerImpl::onProximityEstimateChange(int tid, std::string pid, ProximityEstimate before,
                                                        ProximityEstimate after) {
  const std::int64_t stamp = clock::steadyMs();
  post([this, stamp, tid, pid = std::move(pid), before, after] {
    const OnProximityEstimateChange handler = current(onProximityEstimateChange_);
    callTimed(stamp, callLine(tid, pid) + change(before, after), "done " + callLine(tid, pid),
              [&] { handler(tid, pid, before, after); });
  });
}

// The remaining time is the value at firing and is not reduced by the wait: if 5000 is fired and
// the job starts 200 ms later, the handler still receives 5000.
void NotificationHandlerImpl::onPresenceChange(int tid, std::string pid, Present before, Present after,
                                               bool authenticated, long long remaining) {
  const std::int64_t stamp = clock::steadyMs();
  post([this, stamp, tid, pid = std::move(pid), before, after, authenticated, remaining] {
    const OnPresenceChange handler = current(onPresenceChange_);
    callTimed(stamp, callLine(tid, pid) + change(before, after), "done " + callLine(tid, pid),
              [&] { handler(tid, pid, before, after, authenticated, remaining); });
  });
}

// The two flags reach the handler but not the log, whose line names only the tid and pid.
void NotificationHandlerImpl::onProvision(int tid, std::string pid, bool provisioned, bool local) {
  const std::int64_t stamp = clock::steadyMs();
  post([this, stamp, tid, pid = std::move(pid), provisioned, local] {
    const OnProvision handler = current(onProvision_);
    callTimed(stamp, callLine(tid, pid), "done " + callLine(tid, pid),
              [&] { handler(tid, pid, provisioned, local); });
  });
}

void NotificationHandlerImpl::onApproached(int tid, std::string pid) {
  const std::int64_t stamp = clock::steadyMs();
  post([this, stamp, tid, pid = std::move(pid)] {
    const OnApproached handler = current(onApproached_);
    callTimed(stamp, callLine(tid, pid), "done " + callLine(tid, pid), [&] { handler(tid, pid); });
  });
}

// This kind concerns no particular band, so its log lines carry the name of the code in place of a
// tid and pid.
void NotificationHandlerImpl::onGeneralError(GeneralError code) {
  const std::int64_t stamp = clock::steadyMs();
  post([this, stamp, code] {
    const OnGeneralError handler = current(onGeneralError_);
    callTimed(stamp, "KEA CALLBACK err: " + safeName(code), "done KEA CALLBACK err: " + safeName(code),
              [&] { handler(code); });
  });
}

void NotificationHandlerImpl::onTrackingEvent(Json::Value context, std::string text) {
  const std::int64_t stamp = clock::steadyMs();
  post([this, stamp, context = std::move(context), text = std::move(text)] {
    const OnTrackingEvent handler = current(onTrackingEvent_);
    // The empty text makes callTimed skip its "done" line. Only the progress text is logged; the
    // context goes to the handler alone.
    callTimed(stamp, "KEA CALLBACK tracking event: " + text, "", [&] { handler(context, text); });
  });
}

}  // namespace kelo
