// kelo::Command: a client of the communication library (the runtime and the device database).
//
// - Its static `callback` is the library's event callback; the user data is the Command* itself
//   (cast explicitly: in a class with other bases first, `this` of the derived object is another
//   address). An event passes only while the command is active.
// - Its `accept` turns one KclEvent into one call of its acceptor.
// - It carries a completion state (done, successful, reason), a status and a recorded library
//   error code, all safe to read from other threads.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "api/common/kcl_types.h"

namespace kelo {

class Acceptor;

class Command {
 public:
  Command();
  virtual ~Command();
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  virtual std::string commandName() const = 0;
  // Starts the command; the base does nothing.
  virtual bool execute();
  // Handles one library event; `source` names the road it came by. The base dispatches by type.
  virtual void accept(KclEvent event, std::string source);

  bool start() { return execute(); }

  // Records an outcome; done is set last, so a thread that sees done also sees the outcome.
  void completed(bool successful, std::string reason);
  bool isDone() const;
  bool isSuccessful() const;
  std::string getReason() const;

  // Stores a non-zero code from kclGetErrorCode (which clears it in the library).
  void recordErrorCode();
  void setErrorCode(int code) { errorCode_.store(code); }
  int getErrorCode() const { return errorCode_.load(); }
  void setStatus(int status) { status_.store(status); }
  int getStatus() const { return status_.load(); }

  void setAcceptor(std::shared_ptr<Acceptor> acceptor);
  std::shared_ptr<Acceptor> getAcceptor() const;
  void setActive(bool active) { active_.store(active); }
  bool isActive() const { return active_.load(); }

  KclCallback getCallback() const { return &Command::callback; }
  // The user data to register with `getCallback()`.
  void* callbackUserData() { return static_cast<void*>(this); }
  static void callback(KclEvent* event, void* userData);

  // Description of a library error code 0 to 17; another code logs "runtime error" (fatal) and
  // throws std::runtime_error "Unexpected KCL_ERROR".
  static std::string errorDescription(int code);
  // The same for log lines and tags: never throws; "unknown error code N" outside 0 to 17.
  static std::string describeError(int code) noexcept;

 protected:
  // Back to not done, not successful, "incomplete" (a restart of the library).
  void resetCompletion();

 private:
  std::atomic<int> status_{0};
  std::atomic<int> errorCode_{0};
  std::shared_ptr<Acceptor> acceptor_;  // read and replaced with the atomic shared_ptr functions
  std::atomic<bool> active_{false};
  mutable std::mutex completionMutex_;  // leaf lock of the outcome
  std::atomic<bool> done_{false};
  bool successful_ = false;
  std::string reason_ = "incomplete";
};

}  // namespace kelo
