// The literal texts of kapi::Path: one table, read by the exported look-ups, the dispatcher's table
// of request paths and the report builders.
#pragma once

#include "kapi-service/kapi.h"

namespace kapi {

inline constexpr int pathCount = 30;

// The literal of a path ("notifications/get"); outside the table logs "runtime error" (fatal) and
// answers null.
const char* translatePath(Path path);
// The enumerator's name ("NotificationGet"), or null outside the table.
const char* pathName(Path path);

}  // namespace kapi

namespace kelo {

// The literal of a path known to be in the table.
inline const char* literal(kapi::Path path) { return kapi::translatePath(path); }

}  // namespace kelo
