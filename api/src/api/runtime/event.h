// kelo::Event: one entry of a runtime event queue, a private copy of one library event made for one
// queue, or a quit marker. kelo::EventQueue: a named multi-producer queue of owned events with a
// running flag; its one consumer polls it (pop never blocks).
//
// Ownership: an event pushed belongs to the queue, an event popped to the popping thread. Owners of
// a queue stop() it and release it; a stopped queue deletes what is pushed on it and yields
// nothing, and its consumer ends.
#pragma once

#include <concurrentqueue/blockingconcurrentqueue.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "api/common/enumerations.h"
#include "api/common/kcl_types.h"

namespace kelo {

class Event {
 public:
  // A library event: the handle is the error's handle for KCL_EVENT_ERROR, the first payload word
  // for types 6 to 45, else -1.
  Event(std::string name, const KclEvent& event, EventType kind);
  // A quit marker (or another event without library data): zero event, handle -1.
  Event(std::string name, EventType kind);
  // Wipes the copy: events carry keys.
  virtual ~Event();
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  std::string getName() const { return name_; }
  const KclEvent* getKclEvent() const { return &event_; }
  EventType getKind() const { return kind_; }
  int getHandle() const { return handle_; }
  // The communication library's instance (kclInstance()) when the copy was made: the one that sent
  // the event, since an instance's events stop before the next one starts.
  std::uint64_t getInstance() const { return instance_; }
  // "Event(KCL, name, KCL_EVENT_..., handle: N)", "Event(QUIT, name)", or "" for another kind.
  std::string toString() const;

 private:
  std::string name_;
  KclEvent event_;
  EventType kind_;
  int handle_;
  std::uint64_t instance_;
};

class EventQueue {
 public:
  static constexpr std::size_t kInitialCapacity = 192;

  explicit EventQueue(std::string name);
  ~EventQueue();
  EventQueue(const EventQueue&) = delete;
  EventQueue& operator=(const EventQueue&) = delete;

  const std::string& getName() const { return name_; }
  bool isRunning() const { return running_.load(); }
  // Approximate number of waiting events; 0 once stopped.
  std::uint64_t size() const;
  // Queues the event; a stopped queue deletes it and answers false.
  bool push(std::unique_ptr<Event> event);
  // One waiting event, or null; never blocks.
  std::unique_ptr<Event> pop();
  // Deletes every waiting event.
  void drain();
  // Final: later pushes are deleted, waiting events drained.
  void stop();

 private:
  const std::string name_;
  std::atomic<bool> running_{true};
  moodycamel::BlockingConcurrentQueue<Event*> queue_;
};

}  // namespace kelo
