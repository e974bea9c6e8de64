// kelo::Runtime: the API layer's one connection to the communication library. It starts the
// library (kclSetIpAndPort, kclInit) with Command::callback, copies every library event onto
// every registered named event queue, runs one detached consumer thread per queue, closes the
// queues at shut-down and restarts the library after a general error.
//
// Lifetime: the facade holds the runtime. Consumer threads and the handler of the runtime's own
// queue hold it weakly, so a runtime nobody holds any more is destroyed and its consumers end.
//
// Locks: the runtime lock (recursive, through RetryingLockGuard) comes after every other lock of
// the layer and before the library's own. It is never held while calling kclInit, kclFinish or
// kclRemoveBehavior (which waits for the callback in flight, and the callback takes this lock).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "api/command/acceptor.h"
#include "api/command/command.h"
#include "api/runtime/event.h"

namespace kelo {

class Runtime;

// The runtime's acceptor: completes the init command on the library's init or error event; every
// other event is noted (quietly) under the name "runtime".
//
// Its slots run on the consumer of the runtime's own queue inside Command::accept, with the runtime
// lock held (a restart resets its attempt under that lock, so an event is taken in wholly before or
// after the reset). That lock comes after every other lock of the layer: a slot may call no device
// database, band record, work or controller, only the runtime and the communication library. The
// lock ranks are checked only in debug builds.
class RuntimeAcceptor : public virtual NoteEventsAcceptor {
 public:
  explicit RuntimeAcceptor(const std::shared_ptr<Runtime>& runtime);
  void acceptInit(bool success) override;
  void acceptError(KclErrorData error) override;

 private:
  std::weak_ptr<Runtime> runtime_;
};

class Runtime : public std::enable_shared_from_this<Runtime>, public Command {
 public:
  using Handler = std::function<void(Event*)>;

  static std::shared_ptr<Runtime> make(std::string name, FILE* logFile, std::string host, int port);
  ~Runtime() override;

  std::string commandName() const override { return "InitCommand"; }
  // Starts the library: kclSetIpAndPort when the facade reports the networked library and the
  // port is above 0, then kclInit. The init completes later through the acceptor.
  bool execute() override;
  // The fan-out, on the library's callbacks thread.
  void accept(KclEvent event, std::string source) override;

  // Registers a queue under its name (replacing an entry of that name) and starts its consumer;
  // refused (false) while quitting or when no consumer thread can be started.
  bool addEventQueue(std::string name, std::shared_ptr<EventQueue> queue, Handler handler);
  // Posts quit on every queue, waits (at most 50 x 100 ms) for them to close, then drops them all.
  void quitEventQueues(std::string reason);
  // No more events from the library; then quitEventQueues.
  void stopKCLCallbacks();
  // What the owner of a restart decides at each attempt; an empty step is left out.
  struct RestartSteps {
    // Just before the attempt's kclInit, with the library instance it starts.
    std::function<void(std::uint64_t instance)> starting;
    // The attempt's library reported itself initialised and background activity restarted: true
    // once it stayed attached, false when it failed meanwhile (the attempt failed).
    std::function<bool()> attached;
    // The attempt failed (not cut by the shut-down): reports it. Empty: the runtime signals
    // GeneralError::AttemptedRestartFailed itself.
    std::function<void()> failed;
  };
  // Finishes and starts the library again until it runs; false when finish is refused or when the
  // library shuts down (restartStopped), which it notices within a few milliseconds, also while
  // an attempt waits for the library to start.
  bool restartAfterGeneralError(const RestartSteps& steps = {});
  // The code of the first library-wide error (an error without a band, or the library's stop)
  // fanned out while `instance` ran; empty when none came. A queue registered late learns here what
  // it missed: an error fanned out after its registration reaches it too.
  std::optional<int> generalErrorOf(std::uint64_t instance) const;
  // True once a restart must give up: the facade finishes, the runtime quits or the device
  // database terminates.
  bool restartStopped() const;
  // Called between the library's finish and its next start during a restart: the device database
  // forgets the handles of the old library there.
  void setRestartHook(std::function<void()> hook);

  std::string getName() const { return name_; }
  int getPort() const;
  std::string getHost() const;
  bool isQuitting() const;
  void updateLedsByHandle(int handle, const std::int32_t* leds);

  // Test seam: runs on the restart's thread once an attempt's library reported itself initialised,
  // before the restart looks whether it stayed attached (empty: nothing runs).
  static void setAttachedHook(std::function<void()> hook);
  // Where the consumer of the runtime's own queue is with a library event (setEventHook).
  enum class EventStep {
    takenUp,    // taken off the queue, before the runtime looks at it
    accepting,  // of the library the start under way started: about to reach the acceptor, under
                // the runtime lock
  };
  // Test seam: runs on the consumer of the runtime's own queue at each step of each library event
  // (empty: nothing runs).
  static void setEventHook(std::function<void(EventStep)> hook);

  // The pause after the n-th start of the library in a row that failed, a restart's or configure's:
  // 100 ms after starts 1 to 5, 1 s up to 60, then 5 s. A bridge that closes the connection before its
  // handshake (restarting, overloaded) fails a start at once: it gets seconds, not milliseconds.
  static std::chrono::milliseconds pauseAfterFailedStart(int failedStarts);
  // How long a start (configure's or a restart's) waits for the library to report itself initialised.
  static constexpr std::chrono::milliseconds kInitWait{20000};

 private:
  Runtime(std::string name, FILE* logFile, std::string host, int port);

  // execute, with `starting` told the instance just before kclInit.
  bool startLibrary(const std::function<void(std::uint64_t instance)>& starting);
  bool concurrentEventQueueConsumer(const std::string& name);
  static void concurrentEventQueueConsumerThread(std::weak_ptr<Runtime> runtime, std::string name,
                                                 std::weak_ptr<EventQueue> queue);
  void drainAndQuitConsumer(bool postQuit);
  bool anyQueueAlive();
  // Sleeps up to `pause`, in short steps; false when the restart must give up.
  bool pauseUnlessStopped(std::chrono::milliseconds pause) const;
  void releaseRuntimeQueue();

  const std::string name_;
  FILE* const logFile_;
  const std::string host_;
  const int port_;
  mutable std::recursive_mutex mutex_;
  bool quitting_ = false;
  std::unordered_map<std::string, std::pair<std::weak_ptr<EventQueue>, Handler>> eventQueues_;
  std::shared_ptr<EventQueue> runtimeQueue_;
  std::function<void()> restartHook_;
  // The library instance of the start under way or done (0 while a restart has none): only its
  // events reach the runtime's acceptor.
  std::atomic<std::uint64_t> startedInstance_{0};
  // The first library-wide error of the newest instance that sent one (generalErrorOf).
  std::uint64_t generalErrorInstance_ = 0;
  int generalErrorCode_ = 0;
};

}  // namespace kelo
