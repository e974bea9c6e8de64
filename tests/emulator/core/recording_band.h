// A stand-in for the band behind a state machine: a locked event queue like the band's, and a
// record of every handler call ("entry Sleep <event>" / "exit Sleep <event>") and log line.
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "state_machine.h"

// Queues events and writes down what the state machine does with them, so a test can compare the
// exact order of calls. A test posts events, the machine looks at the oldest through front_event
// and removes it through pop_event, and the entry, exit and precon handlers end in record, which
// appends to calls and then runs on_call. The mutex guards the queue alone; calls, log and on_call
// are used without it, so they belong to the thread that drives the machine.
class RecordingBand : public StateMachineOwner {
 public:
  std::string name() const override { return "band1"; }

  // payload_byte counts only together with with_payload: post(5, 7) queues event 5 without a
  // payload, post(5, 7, true) gives it the single byte 7.
  void post(int32_t id, uint8_t payload_byte = 0, bool with_payload = false) {
    SMEvent e = SMEvent::of(id);
    if (with_payload) e.set_payload(&payload_byte, 1);
    std::lock_guard<std::mutex> lock(mutex);
    queue.push_back(e);
  }
  // The pointer outlives the lock. It stays valid while post appends, because push_back on a deque
  // does not move its elements, and ends when the event is popped.
  SMEvent* front_event() override {
    std::lock_guard<std::mutex> lock(mutex);
    return queue.empty() ? nullptr : &queue.front();
  }
  // Matches by id, not by address, so an empty queue or a different front event is left alone.
  void pop_event(const SMEvent* handled) override {
    std::lock_guard<std::mutex> lock(mutex);
    if (!queue.empty() && queue.front().id == handled->id) queue.pop_front();
  }
  std::size_t queued() {
    std::lock_guard<std::mutex> lock(mutex);
    return queue.size();
  }
  void state_machine_log(const std::string& line) override { log.push_back(line); }

  // Runs after a call has been recorded; lets a test queue events or throw from a handler.
  std::function<void(const std::string& call, const SMEvent*)> on_call;
  std::vector<std::string> calls;
  std::vector<std::string> log;

 private:
  // Stores the call before running on_call, so it is on record even when the hook throws. No lock
  // is held here, which lets the hook call post.
  void record(const char* what, const SMEvent* e) {
    std::string call = std::string(what) + " " + std::to_string(e->id);
    calls.push_back(call);
    if (on_call) on_call(call, e);
  }

 public:
  void sleep_state_entry(const SMEvent* e) override { record("entry Sleep", e); }
  void sleep_state_exit(const SMEvent* e) override { record("exit Sleep", e); }
  void kea_advertising_state_entry(const SMEvent* e) override { record("entry KeaAdv", e); }
  void kea_advertising_state_exit(const SMEvent* e) override { record("exit KeaAdv", e); }
  void prov_advertising_state_entry(const SMEvent* e) override { record("entry ProvAdv", e); }
  void prov_advertising_state_exit(const SMEvent* e) override { record("exit ProvAdv", e); }
  void provision_dhkey_state_entry(const SMEvent* e) override { record("entry DhKey", e); }
  void provision_dhkey_state_exit(const SMEvent* e) override { record("exit DhKey", e); }
  void provision_data_state_entry(const SMEvent* e) override { record("entry ProvData", e); }
  void provision_data_state_exit(const SMEvent* e) override { record("exit ProvData", e); }
  void provision_success_state_entry(const SMEvent* e) override { record("entry ProvSuccess", e); }
  void provision_success_state_exit(const SMEvent* e) override { record("exit ProvSuccess", e); }
  void validating_ked_state_entry(const SMEvent* e) override { record("entry Validating", e); }
  void global_sign_state_entry(const SMEvent* e) override { record("entry GlobalSign", e); }
  void connected_kna_state_entry(const SMEvent* e) override { record("entry Connected", e); }
  void precon_kea_state_handler(const SMEvent* e) override { record("precon", e); }
  void nonce_kea_state_entry(const SMEvent* e) override { record("entry Nonce", e); }

 private:
  std::mutex mutex;
  std::deque<SMEvent> queue;
};
