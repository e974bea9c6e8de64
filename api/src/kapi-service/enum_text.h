// Printing the JSON service's own enumerations from one table of value names each: the JSON layer's
// printers throw for a value outside the table, the exported printers print a fixed text instead.
#pragma once

#include <array>
#include <cstddef>
#include <ostream>
#include <stdexcept>
#include <string>

#include "api/common/log.h"

namespace kelo {

// The value's name, or null outside the table (or beyond the first `count` names).
template <std::size_t N>
const char* enumValueName(const std::array<const char*, N>& names, int value, std::size_t count = N) {
  return value >= 0 && static_cast<std::size_t>(value) < count && static_cast<std::size_t>(value) < N
             ? names[static_cast<std::size_t>(value)]
             : nullptr;
}

// The text of a value from its table; outside the table logs "runtime error" (fatal) and throws
// std::runtime_error with `what`.
template <std::size_t N>
const char* tableTextOrThrow(const std::array<const char*, N>& texts, int value, const std::string& what,
                             std::size_t count = N) {
  const char* text = enumValueName(texts, value, count);
  if (!text) {
    KELO_LOG(fatal) << "runtime error";
    throw std::runtime_error(what);
  }
  return text;
}

// "Type::value"; outside the table logs "runtime error" (fatal) and throws "Unexpected <unexpected>".
template <std::size_t N>
std::ostream& printEnumOrThrow(std::ostream& os, const char* type, const char* unexpected,
                               const std::array<const char*, N>& names, int value, std::size_t count = N) {
  return os << type << "::" << tableTextOrThrow(names, value, std::string("Unexpected ") + unexpected, count);
}

// As above, but outside the table prints "Unexpected <unexpected>" and never throws.
template <std::size_t N>
std::ostream& printEnumOrText(std::ostream& os, const char* type, const char* unexpected,
                              const std::array<const char*, N>& names, int value) {
  const char* name = enumValueName(names, value);
  if (!name) {
    KELO_LOG(fatal) << "runtime error";
    return os << "Unexpected " << unexpected;
  }
  return os << type << "::" << name;
}

// Value names shared by the JSON layer's enumerations and the exported ones.
inline constexpr std::array<const char*, 5> logLevelNames = {"none", "normal", "info", "debug", "verbose"};
// kelo::JsonGetOutcome is the first four; kapi::GetOutcome adds "error".
inline constexpr std::array<const char*, 5> getOutcomeNames = {"okay", "notRunning", "bufferTooSmall", "terminated",
                                                               "error"};
inline constexpr std::array<const char*, 6> tryGetOutcomeNames = {"okay",           "nothing",    "notRunning",
                                                                  "bufferTooSmall", "terminated", "error"};
inline constexpr std::array<const char*, 4> putOutcomeNames = {"okay", "notRunning", "unparseableJSON", "error"};

}  // namespace kelo
