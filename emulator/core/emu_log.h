// The emulator's file log. Every record of the emulator core goes through here, so the logging
// library behind it is chosen in one place (emu_log.cpp).
//
// The file log is set up once, at warning level: the many debug records of the bands cost only a
// level check unless the level is raised. Callers use the EMU_LOG_* macros, which skip building
// the text when the level is off and record the calling function's name.
#pragma once

#include <functional>
#include <string>

namespace emu_log {

enum class Level { debug = 0, info = 1, warning = 2, error = 3, off = 4 };

// Rotating file "bandforge_plog.log" in the working directory, 1,000,000 bytes, one file,
// warning level. Does nothing when the log already exists.
void init_file_log();

bool enabled(Level level);
void set_level(Level level);
void write(Level level, const char* file, int line, const char* function, const std::string& text);

// Every record that passes the level check is also handed to this observer (empty: none).
// Tests read log texts through it; it must not log itself.
using Observer = std::function<void(Level, const std::string& function, const std::string& text)>;
void set_observer(Observer observer);

}  // namespace emu_log

#define EMU_LOG_AT(level, text)                                                        \
  do {                                                                                 \
    if (::emu_log::enabled(level)) ::emu_log::write(level, __FILE__, __LINE__, __func__, (text));          \
  } while (0)
#define EMU_LOG_DEBUG(text) EMU_LOG_AT(::emu_log::Level::debug, text)
#define EMU_LOG_INFO(text) EMU_LOG_AT(::emu_log::Level::info, text)
#define EMU_LOG_WARNING(text) EMU_LOG_AT(::emu_log::Level::warning, text)
#define EMU_LOG_ERROR(text) EMU_LOG_AT(::emu_log::Level::error, text)
