// Terminate: the orderly shut-down of the whole library, started by the KEA or by the library being
// unloaded. A finish request goes down the ordinary request road first (a dispatcher stops the
// device layers through the facade while everything still runs), then the dispatchers are stopped
// and joined, the queue handler passes on what is left and stops (its last value wakes a KEA thread
// waiting in get), and the facade is reset so that a later configure starts from an empty database.
#pragma once

namespace kelo {

// Terminate, then "Terminated!". Not called from a dispatcher or the queue handler.
void jsonKapiTerminate();
void jsonKapiTerminateImpl();
// The finish request and its wait (at most about 10 s), then the facade's reset. True when a
// finish reply came and the library no longer runs.
bool jsonKapiFinishWork();

}  // namespace kelo
