// Test seams of the real library's test build (kapi-real-test, never the shipped kapi): C functions
// named "kapiTest...", exported beside the five, that a test KEA finds with dlsym.
#include "kcl_internal.h"

#define KAPI_TEST_SEAM extern "C" __attribute__((visibility("default")))

// The communication library's command and init timers in milliseconds (0: the 15000 ms of each).
// With no bridge listening, every start attempt of init lasts as long as the init timer.
KAPI_TEST_SEAM void kapiTestSetTimeouts(int commandMs, int initMs) {
  kclTestSetTimeouts(commandMs, initMs);
}
