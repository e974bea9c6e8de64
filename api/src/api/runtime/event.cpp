/*
 * Moves library events between threads as separately owned copies that are wiped on destruction.
 * The queue itself holds raw pointers: push gives up the caller's unique_ptr, pop wraps the
 * pointer in a new one, and drain deletes whatever nobody popped. A single atomic flag gates both
 * ends, and stop clears it for good before draining.
 */
#include "api/runtime/event.h"

#include <cstring>
#include <sstream>
#include <utility>

#include "api/common/log.h"
#include "tsl_hash.h"

namespace kelo {
namespace {

int handleOf(const KclEvent& event) {
  if (event.type == KCL_EVENT_ERROR) return event.error.handle;
  if (event.type >= KCL_EVENT_DISCOVERY && event.type <= KCL_EVENT_NOTIFIED) return event.validation.handle;
  return -1;
}

}  // namespace

Event::Event(std::string name, const KclEvent& event, EventType kind)
    : name_(std::move(name)), event_(event), kind_(kind), handle_(handleOf(event)), instance_(kclInstance()) {}

Event::Event(std::string name, EventType kind)
    : name_(std::move(name)), kind_(kind), handle_(-1), instance_(kclInstance()) {
  std::memset(&event_, 0, sizeof event_);
}

Event::~Event() { tsl_secure_zero(&event_, sizeof event_); }

std::string Event::toString() const {
  std::ostringstream os;
  switch (kind_) {
    case EventType::kcl:
      os << "Event(KCL, " << name_ << ", " << kclEventName(event_) << ", handle: " << handle_ << ")";
      break;
    case EventType::quit:
      os << "Event(QUIT, " << name_ << ")";
      break;
  }
  return os.str();
}

EventQueue::EventQueue(std::string name) : name_(std::move(name)), queue_(kInitialCapacity) {
  KELO_LOG(debug) << "create EventQueue: " << name_;
}

EventQueue::~EventQueue() {
  KELO_LOG(debug) << "Destroy Event Queue Start   : " << name_;
  stop();
  drain();  // what a push racing with stop may still have queued
  KELO_LOG(debug) << "Destroy Event Queue Complete: " << name_;
}

std::uint64_t EventQueue::size() const { return running_.load() ? queue_.size_approx() : 0; }

bool EventQueue::push(std::unique_ptr<Event> event) {
  if (!event) return false;
  if (!running_.load()) return false;  // the event is deleted on return
  Event* raw = event.get();
  // The unique_ptr still owns the event here and lets go only once enqueue has succeeded, so a
  // refused event is deleted on return instead of leaking.
  if (!queue_.enqueue(raw)) return false;
  event.release();
  return true;
}

std::unique_ptr<Event> EventQueue::pop() {
  if (!running_.load()) return nullptr;
  Event* raw = nullptr;
  if (!queue_.try_dequeue(raw)) return nullptr;
  return std::unique_ptr<Event>(raw);
}

void EventQueue::drain() {
  Event* raw = nullptr;
  while (queue_.try_dequeue(raw)) delete raw;
  KELO_LOG(debug) << "Drained Event Queue: " << name_;
}

void EventQueue::stop() {
  // Cleared before the drain, so a push that tests the flag from now on is refused. One that
  // passed the test earlier can still enqueue after the drain; the destructor's second drain
  // deletes that event.
  running_.store(false);
  KELO_LOG(debug) << "Stop Event Queue: " << name_;
  drain();
}

}  // namespace kelo
