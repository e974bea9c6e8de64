// Test double of the communication library for the API layer's tests (static library
// kapi-fake-kcl). It implements the kcl.h functions the API layer calls, records every call with
// its arguments, answers with scripted results, and delivers KclEvents to the registered
// behaviours from a callbacks thread of its own, with none of its locks held, as the library does.
//
// Defaults: every command answers KCL_TRUE; kclState is KCL_STATE_UNINITIALISED; kclInfo reports
// the networked flavour; kclInit accepts, sets the state to running and delivers KCL_EVENT_INIT
// (InitMode::succeed). A refusal leaves a pending error code only when the script gives one.
//
// Extending it: a function the API layer starts to call is added to fake_kcl.cpp with one line
// that records its arguments (see `record` there); tests script its result with setResult /
// queueResults and react to it with onCall (for example by delivering the event the band would
// send).
#pragma once

#include <kcl.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace fake_kcl {

struct Call {
  std::string function;
  std::vector<std::int64_t> ints;               // int arguments, in order
  std::vector<std::vector<std::uint8_t>> bytes;  // buffers, copied at their fixed sizes, in order
  std::string text;                             // the text argument (host, name, tag), if any
  void* userData = nullptr;                     // of kclInit and the behaviour calls
};

enum class InitMode {
  succeed,  // state running, then KCL_EVENT_INIT
  fail,     // state failed (recoverable), then KCL_EVENT_ERROR with the init error code
  silent,   // state initialising, no event
};

// Back to the defaults: calls, scripts, pending codes, behaviours, undelivered events, connected
// handles, state and info. Waits for a callback in flight.
void reset();

// Back to the default answers only: scripts, reactions and pending codes go; behaviours, state and
// the calls recorded stay (a running runtime keeps its events).
void resetScripts();

std::vector<Call> calls();
std::vector<Call> calls(const std::string& function);
int count(const std::string& function);
// Waits until `function` was called at least `n` times (the time is a guard against a hang only).
bool waitForCalls(const std::string& function, int n, std::chrono::milliseconds timeout = std::chrono::seconds(30));

// The answer of every later call of `function` (KCL_TRUE unless set).
void setResult(const std::string& function, int result);
// Answers for the next calls of `function`, used before the default; a refusal (0) with a code
// other than 0 also leaves that code pending.
void queueResult(const std::string& function, int result, int errorCode = KCL_ERROR_NULL);
// Runs after `function` was recorded, on the caller's thread, with no fake lock held.
void onCall(const std::string& function, std::function<void(const Call&)> reaction);

// Pending codes for kclGetErrorCode (first in, first out; reading clears one).
void pushErrorCode(int code);

void setState(int state);
void setInfo(const KclInfo& info);
KclInfo info();
void setNetworked(bool networked);
void setInitMode(InitMode mode, int errorCode = KCL_ERROR_ENVIRONMENT_LOST);
// Handles kclGetConnected reports.
void setConnected(std::vector<int> handles);

// Queues an event for the behaviours; delivered on the fake's callbacks thread.
void deliver(const KclEvent& event);
// Waits until every event delivered so far has been handed to its behaviours.
bool flush(std::chrono::milliseconds timeout = std::chrono::seconds(30));
// The number of registered behaviours (kclInit's included).
int behaviourCount();

// Events as the library builds them.
KclEvent event(int type, int handle = -1);
KclEvent errorEvent(int code, int handle);

}  // namespace fake_kcl
