#include "api/common/kcl_types.h"

namespace kelo {

std::string kclEventName(int type) {
  const char* name = kclEventTypeName(type);
  return name ? name : "";
}

std::string kclEventName(const KclEvent& event) { return kclEventName(event.type); }

}  // namespace kelo
