// Runs the library tests' load client (kapi-service/load_client.cpp) in a process of its own.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "../../support/child_process.h"

namespace kapi_test {

// The client's exit status, or -1 when it did not exit normally within a minute. A port above 0 is
// the bridge's.
inline int runLoadClient(const std::string& client, const std::string& library, const std::string& logDirectory,
                         const std::string& mode, int port = 0) {
  std::vector<std::string> args = {client, library, logDirectory, mode};
  if (port > 0) args.push_back(std::to_string(port));
  return kelo_test::runProgram(args, std::chrono::seconds(60));
}

}  // namespace kapi_test
