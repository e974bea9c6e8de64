// The benchmark library's arguments read with a default of a program's own for
// --benchmark_min_time, for benchmarks whose every iteration is long.
#pragma once

#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

namespace kelo_bench {

// benchmark::Initialize on the command line, with "--benchmark_min_time=<minTime>" added when the
// line gives none. False when an argument is not the library's (it has said which).
inline bool initializeWithMinTime(int argc, char** argv, const std::string& minTime) {
  // Kept for the run: the library may refer to its arguments after reading them.
  static std::string given;
  static std::vector<char*> args;
  given = "--benchmark_min_time=" + minTime;
  args.assign(argv, argv + argc);
  bool timeGiven = false;
  for (int i = 1; i < argc; ++i) timeGiven |= std::strncmp(argv[i], "--benchmark_min_time", 20) == 0;
  if (!timeGiven) args.push_back(given.data());
  int count = static_cast<int>(args.size());
  args.push_back(nullptr);
  benchmark::Initialize(&count, args.data());
  return !benchmark::ReportUnrecognizedArguments(count, args.data());
}

}  // namespace kelo_bench
