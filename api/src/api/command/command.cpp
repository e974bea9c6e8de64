/*
 * Connects the library's C callback to an acceptor and keeps the outcome of a command. An event
 * enters through callback, which drops it unless the command is active, and goes on to the virtual
 * accept, whose base version takes the current acceptor and lets deliverEvent choose the
 * operation. Apart from that path, completed and resetCompletion write the outcome under one
 * mutex, while the flags, codes and acceptor pointer are atomic. The error texts serve two lookups
 * that differ only in how they treat an unknown code.
 */
#include "api/command/command.h"

#include <array>
#include <cstring>
#include <exception>
#include <iostream>
#include <stdexcept>
#include <utility>

#include "api/command/acceptor.h"
#include "api/common/log.h"
#include "tsl_hash.h"

namespace kelo {
namespace {

// Indexed by error code, so the order is the meaning: entry 0 is "No error" and entry 17 the
// platform text. Codes 3 and 4 share one text; merging the two entries would shift every later
// code.
constexpr auto kErrorDescriptions = std::to_array<const char*>({
    "No error, or no appropriate programmatic response.",
    "KCL has not been initialized. Call kclInit.",
    "Some unrecoverable failure has occurred. The KEA process must be exited and restarted.",
    "Bluetooth, Bluegiga Dongle, KBS, hubdaemon, or other environmental difficulties. KAPI is suspended until it "
    "can resume operations. This will likely require user intervention to remedy.",
    "Bluetooth, Bluegiga Dongle, KBS, hubdaemon, or other environmental difficulties. KAPI is suspended until it "
    "can resume operations. This will likely require user intervention to remedy.",
    "A Kelo handle specified doesn't correspond to an existing Kelo.",
    "The Kelo can't interpret what the KCL sent it or vice versa. Ensure the Kelo and KCL are compatible.",
    "A Kelo was in an incorrect state. For example, a provision was requested while validated.",
    "A Kelo was busy so another procedure couldn't be done. Leave the Kelo alone, wait, and try again.",
    "At least one parameter is out of range or doesn't specify a known entity.",
    "The particular parameter partner key is invalid. Ensure the key is being specified correctly. If it is, check "
    "with the key distributor that the key is still valid. If it isn't, get a new one.",
    "The Kelo doesn't have enough memory for the requested action. Ask the user to clear out some memory.",
    "Not enough battery to complete the command. Ask the user to charge the Kelo.",
    "Catch-all for other failures on the Kelo that merit a retry.",
    "A specific failure on Android that currently requires BLE to be restarted.",
    "An operation took longer than expected, so KCL terminated it.",
    "BLE-level connection failed to be established.",
    "Function not supported on this platform.",
});
static_assert(kErrorDescriptions.size() == KCL_ERROR_WRONG_PLATFORM + 1, "one text per KclError");

// Answers null outside the table and leaves the reaction to the caller: errorDescription throws,
// describeError builds a substitute text.
const char* descriptionOf(int code) {
  return code >= 0 && static_cast<std::size_t>(code) < kErrorDescriptions.size()
             ? kErrorDescriptions[static_cast<std::size_t>(code)]
             : nullptr;
}

}  // namespace

Command::Command() { KELO_LOG(debug) << "object: " << static_cast<const void*>(this); }

Command::~Command() { KELO_LOG(debug) << "object: " << static_cast<const void*>(this); }

bool Command::execute() { return true; }

// The reason is logged before it is moved into the member, and outside the lock. A later call
// overwrites the earlier outcome.
void Command::completed(bool successful, std::string reason) {
  KELO_LOG(info) << "completed:: successful: " << (successful ? 1 : 0) << ", reason: " << reason;
  std::lock_guard<std::mutex> lock(completionMutex_);
  successful_ = successful;
  reason_ = std::move(reason);
  done_.store(true);
}

bool Command::isDone() const { return done_.load(); }

bool Command::isSuccessful() const {
  std::lock_guard<std::mutex> lock(completionMutex_);
  return successful_;
}

std::string Command::getReason() const {
  std::lock_guard<std::mutex> lock(completionMutex_);
  return reason_;
}

// done_ is withdrawn first, so isDone, which takes no lock, does not report true once the outcome
// is being cleared.
void Command::resetCompletion() {
  std::lock_guard<std::mutex> lock(completionMutex_);
  done_.store(false);
  successful_ = false;
  reason_ = "incomplete";
}

// A zero leaves the recorded code alone: after 9 was stored, a following call that finds 0 still
// leaves getErrorCode at 9.
void Command::recordErrorCode() {
  const int code = kclGetErrorCode();
  if (code != 0) errorCode_.store(code);
}

void Command::setAcceptor(std::shared_ptr<Acceptor> acceptor) { std::atomic_store(&acceptor_, std::move(acceptor)); }

std::shared_ptr<Acceptor> Command::getAcceptor() const { return std::atomic_load(&acceptor_); }

// userData must be the pointer from callbackUserData, because the cast back from void* is not
// checked. The active test is made here and not in accept, so a direct call of accept is not
// subject to it.
void Command::callback(KclEvent* event, void* userData) {
  // Called by the library from C: nothing may leave.
  try {
    auto* command = static_cast<Command*>(userData);
    if (!event || !command) return;
    if (command->isActive()) {
      command->accept(*event, "command/kcl callback");
    } else if (KELO_LOG_ENABLED(info)) {
      // The event name is looked up only when info logging is enabled.
      KELO_LOG(info) << "event rejected: " << kclEventName(*event);
    }
  } catch (const std::exception& e) {
    KELO_LOG(error) << "exception in the event callback: " << e.what();
  } catch (...) {
    KELO_LOG(error) << "unknown exception in the event callback";
  }
}

void Command::accept(KclEvent event, std::string /*source*/) {
  // The copy may carry keys.
  struct Wipe {
    KclEvent& event;
    // As a destructor this runs on the early return and when an acceptor throws, as well as at the
    // normal end. It clears this function's own copy, not the event the library passed in.
    ~Wipe() { tsl_secure_zero(&event, sizeof event); }
  } wipe{event};
  // Holds its own reference, so the acceptor stays alive through the delivery even if setAcceptor
  // replaces it meanwhile.
  const auto acceptor = getAcceptor();
  if (!acceptor) {
    std::cout << "No acceptor, ignoring event: " << event.type << std::endl;
    return;
  }
  // The type ranges are tested only after delivery failed. An undelivered type outside both ranges
  // is dropped without a warning.
  if (!deliverEvent(*acceptor, event) &&
      ((event.type >= KCL_EVENT_ACCEL_START && event.type <= KCL_EVENT_GESTURE_STOP) ||
       (event.type >= KCL_EVENT_DELEGATED_GK && event.type <= KCL_EVENT_GOT_GK_DELEGATE_DETAILS)))
    KELO_LOG(warning) << "UNHANDLED EVENT: " << event.type;
}

std::string Command::errorDescription(int code) {
  const char* text = descriptionOf(code);
  if (!text) {
    KELO_LOG(fatal) << "runtime error";
    throw std::runtime_error("Unexpected KCL_ERROR");
  }
  return text;
}

// The catch covers a failed allocation while the string is built; the caller then gets an empty
// string.
std::string Command::describeError(int code) noexcept {
  try {
    const char* text = descriptionOf(code);
    return text ? std::string(text) : "unknown error code " + std::to_string(code);
  } catch (...) {
    return {};
  }
}

}  // namespace kelo
