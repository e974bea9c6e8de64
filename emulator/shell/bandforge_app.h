// Bandforge's main: the Qt application, the first start with its port dialog, the window, the
// threads, the command-line load, the event loop and the orderly stop. Split from main() so that
// tests can run the whole program in-process on a port of their own.
#pragma once

#include <functional>

#include "emulator_shell.h"

class QQmlApplicationEngine;

// The activity log keeps this many of its newest lines: every client that attaches or detaches
// adds a line, and anyone who reaches the port can make clients come and go.
constexpr int kActivityLogLines = 1000;

struct BandforgeOptions {
  int base_port = EmulatorShell::kDefaultPort;
  int activity_log_lines = kActivityLogLines;
  // Empty: the modal integer input dialog, where one can show; offscreen (or on the minimal
  // platform) no port that works is said on standard error instead, and the program ends with 1.
  EmulatorShell::PortDialog port_dialog;
  // Called after the window is loaded and the threads run, just before the event loop starts.
  std::function<void(QQmlApplicationEngine& engine, EmulatorShell& shell)> on_started;
};

// Returns the event loop's exit code, or 1 when no port was found (the user cancelled the port
// dialog, or none could be shown).
int run_bandforge(int argc, char** argv, const BandforgeOptions& options = {});

// The modal port dialog: title "Bandforge Port", the message as label, 0 to 99999.
std::optional<int> ask_port(const std::string& message, int suggested);

// Loads an emulator XML file named on the command line, as the load dialog would.
void load_from_command_line(const std::string& path);
