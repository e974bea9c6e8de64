// Every operation controller, for the facade that starts the operations. Each controller is made
// by its static `run` (a pid and, for most, the caller's configure callback on the operation
// interface; the roaming authentication by band handle and server-sign callback), which makes its
// work, configures and submits it, and answers the controller at once; the caller then waits with
// waitForDone and reads the results through the operation interface.
#pragma once

#include "api/controller/cdf_controllers.h"
#include "api/controller/local_signing_controllers.h"
#include "api/controller/revoke_controllers.h"
#include "api/controller/roaming_authentication_controllers.h"
#include "api/controller/service_controllers.h"
#include "api/controller/symmetric_key_totp_controllers.h"
