#include "api/common/lock.h"

#include <utility>

namespace kelo {

BecauseZorvaldSaysNoTryFinallyForYou::BecauseZorvaldSaysNoTryFinallyForYou(std::string function, std::string file,
                                                                           int line, std::string lockName)
    : function_(std::move(function)), file_(std::move(file)), line_(line), lockName_(std::move(lockName)) {
  if (line_ < -1000) KELO_LOG(debug) << "funny line number: " << line_;
}

BecauseZorvaldSaysNoTryFinallyForYou::BecauseZorvaldSaysNoTryFinallyForYou(std::string file, int line,
                                                                           std::string lockName)
    : BecauseZorvaldSaysNoTryFinallyForYou("unknown", std::move(file), line, std::move(lockName)) {}

}  // namespace kelo
