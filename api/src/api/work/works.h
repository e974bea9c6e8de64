// Every concrete work class (one per band operation), for the controllers that create them.
#pragma once

#include "api/work/cdf_works.h"
#include "api/work/local_signing_works.h"
#include "api/work/revoke_key_work.h"
#include "api/work/revoke_work.h"
#include "api/work/roaming_authentication_works.h"
#include "api/work/service_works.h"
#include "api/work/symmetric_key_totp_works.h"
