// Terminate: the orderly shut-down of the whole library, started by the KEA or by the library being
// unloaded. Put is closed first and no request starts from then on; the facade's finish runs on
// the terminating thread itself (it never waits for a free dispatcher: all of them may be waiting
// for bands), which fails the band operations in progress and stops the device layers; the
// dispatchers are joined, every request that had not started is answered as such, the queue
// handler passes on what is left and stops (its last value wakes a KEA thread waiting in get),
// the facade is reset so that a later configure starts from an empty database, and terminate
// waits for the library's last threads.
#pragma once

#include <chrono>

namespace kelo {

// Terminate, then "Terminated!". Not called from a thread of the library.
void jsonKapiTerminate();
void jsonKapiTerminateImpl();
// The facade's finish on the caller's thread; what it leaves running is logged.
void jsonKapiFinishWork();
// The library is unloaded while the process lives on: terminate, then what the load took is given
// back (the database terminate left for a next configure, the releases of unload.h, the
// communication library's state, the log). While a thread of the library or a timer thread of the
// communication library still runs (terminate's wait ran out) or terminate failed, all of it is
// left in place: that thread may still use it.
void jsonKapiUnload();

// How long terminate waits, at most, for the library's threads that nothing else joins.
inline constexpr std::chrono::milliseconds terminateThreadsWait{5000};

}  // namespace kelo
