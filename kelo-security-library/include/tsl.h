/* The whole public interface of the security library in one include, for C and C++ alike. */
#ifndef TSL_H
#define TSL_H

#include "tsl_aes.h"
#include "tsl_band.h"
#include "tsl_ec.h"
#include "tsl_hash.h"
#include "tsl_provision.h"
#include "tsl_random.h"
#include "tsl_scrypt.h"
#include "tsl_session.h"
#include "tsl_types.h"

#endif /* TSL_H */
