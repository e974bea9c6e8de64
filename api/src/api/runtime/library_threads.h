// The library's threads that nobody joins where they were started (the event queues' consumers,
// the device database's restart and revoke threads, a band record's last release, a provisioning
// callback): each is started here, and terminate waits for all of them before it returns, so that
// no code of the library is still running once it has (an unloaded library would crash the KEA).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace kelo {

// Runs `body` on a new thread of the library; an exception leaving it is logged. False (logged)
// when no thread could be started: `body` is not run. `name` names the thread in the log.
bool startLibraryThread(std::string name, std::function<void()> body);

// Waits up to `bound` until every thread started by startLibraryThread has ended (the caller's own
// excepted), and joins those that have. Each one still running then is logged at error and left.
// True when none is left.
bool waitForLibraryThreads(std::chrono::milliseconds bound);

// The threads started by startLibraryThread that have not ended.
std::size_t libraryThreadsRunning();

// Every place of the library that starts a thread reports a refusal by the system here: logged at
// error as "cannot start the thread '<name>': <reason>" and counted for the calling thread.
void threadRefused(const std::string& name, const std::string& reason);
// The refusals so far of threads the calling thread asked for: those reported above and the
// communication library's timer threads. Configure compares it before and after: a change means one
// of its own threads was refused. A band's threads are asked for by the threads that see the band,
// so a band refused meanwhile fails no configure (it tries again at a later sighting).
std::uint64_t threadRefusalsHere();

}  // namespace kelo
