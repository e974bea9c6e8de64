// Runs the library tests' load client (kapi-service/load_client.cpp) in a process of its own.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace kapi_test {

// The client's exit status, or -1 when it did not exit normally within a minute. A port above 0 is
// the bridge's.
inline int runLoadClient(std::string client, std::string library, std::string logDirectory, std::string mode,
                         int port = 0) {
  std::vector<std::string> environment;
  bool asan = false;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    // Once the library is unloaded, the objects it keeps for the whole process have no root left:
    // not leaks of this program.
    if (entry.rfind("ASAN_OPTIONS=", 0) == 0) {
      entry += ":detect_leaks=0";
      asan = true;
    }
    environment.push_back(entry);
  }
  if (!asan) environment.push_back("ASAN_OPTIONS=detect_leaks=0");
  std::vector<char*> envp;
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string portArg = std::to_string(port);
  std::vector<char*> argv = {client.data(), library.data(), logDirectory.data(), mode.data()};
  if (port > 0) argv.push_back(portArg.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawn(&pid, client.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  int status = 0;
  for (;;) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace kapi_test
