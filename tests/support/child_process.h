// Runs a test program (a KEA or client that loads and unloads a kapi build) in a process of its own
// and waits for it to end.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace kelo_test {

// Runs `args` (the program first) with this process's environment, its standard output into
// `outputFile` when one is named, in `workingDirectory` when one is named (a relative program path
// is found from there). Its exit status, or -1 when it could not be started or did not exit normally
// within `deadline` (it is killed then).
inline int runProgram(std::vector<std::string> args, std::chrono::seconds deadline,
                      const std::string& outputFile = std::string(),
                      const std::string& workingDirectory = std::string()) {
  std::vector<std::string> environment;
  bool asan = false;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    // Once the library is unloaded, the objects it keeps for the whole process have no root left:
    // not leaks of the program.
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
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!outputFile.empty())
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
  if (!workingDirectory.empty()) posix_spawn_file_actions_addchdir_np(&actions, workingDirectory.c_str());
  pid_t child = 0;
  const int rc = ::posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;

  const auto until = std::chrono::steady_clock::now() + deadline;
  int status = 0;
  while (::waitpid(child, &status, WNOHANG) != child) {
    if (std::chrono::steady_clock::now() > until) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace kelo_test
