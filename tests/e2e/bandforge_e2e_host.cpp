// Bandforge for end-to-end tests: the real program (run_bandforge) on the port given as the first
// argument, headless, with its window's user played from standard input and what the window would
// show written to standard output, one line each:
//   in:  add (as the window's ADD: refused, with a log line, at 6 bands) | prov NAME |
//        confirm NAME | clasp NAME | unclasp NAME | keas NAME | quit |
//        time-out NAME (once the band waits for the user's confirmation, the bands' clock is set
//        just past that wait) | clock-wall (the bands' clock follows the wall clock again) |
//        drop-clients (a port change to the port it serves: every client's connection is closed and
//        its bands disconnected, Bandforge listens again on the same port, its bands live on; a
//        hold gives way to it, a held reply lost with its connection) |
//        drop-after-connect NAME MS (once the band takes a client's connection, the
//        clients are dropped as drop-clients does, MS ms later) | drop-after-attach MS (once a
//        client attaches, as the window logs "An KEA has attached", the clients are dropped as
//        drop-clients does, MS ms later) | revoke-kea NAME KEA (the band
//        drops its provision of the KEA, as the band's page of the population can; refused while
//        the band is connected) |
//        lose-keys NAME (the band drops its symmetric keys and TOTP keys without a word, as a band
//        whose answer to their deletion never reached the library) |
//        hold HANDLER [NAME] (the next band command of that handler, e.g. handle_sym_key_delete,
//        waits where it arrives until release, drop-clients or quit; with a band's name, that
//        band's reply to it waits instead, the command carried out: every band falls silent
//        meanwhile) | release |
//        hold-commands NAME [HANDLER] | release-commands NAME (the band goes on advertising, what
//        it is sent meanwhile waits in its queue; with a handler, from that handler's next command
//        on, which then waits too) |
//        clock-offset SECONDS (the bands' clock stands still at the wall clock plus SECONDS)
//   out: ready PORT | added NAME | pattern NAME L1 L2 L3 L4 L5 | confirm-request NAME |
//        kea KEA NAME | notify 0|1 NAME | log TEXT | timed-out NAME | not-waiting NAME | clock-wall |
//        keas NAME KEA... (the KEAs the band holds a provision of, as its page lists them) |
//        dropped-clients PORT (listening again; PORT empty when not) | armed-drop NAME (the drop
//        after a connect is in place) | armed-attach-drop (the drop after an attach is in place) |
//        revoked-kea NAME 1|0 (dropped, or refused) |
//        lost-keys NAME COUNT | armed HANDLER (the hold is in place) | held HANDLER | released |
//        armed-commands NAME | holding-commands NAME 1|0 (0: no such band) |
//        released-commands NAME 1|0 |
//        clock-offset SECONDS
#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimer>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>

#include "bandforge_app.h"
#include "emu_log.h"
#include "eco_system.h"
#include "kelo.h"
#include "main_gui.h"
#include "rw_lock.h"

// What Qt keeps past the end of main (its pixmap cache, the offscreen plugin's screen, the D-Bus
// thread's buffer) is not ours to free. Qt's libraries have no frame pointers, so the suppressions
// need the slow unwinder to see their frames.
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }
extern "C" const char* __lsan_default_suppressions() {
  return "leak:QQuickPixmap::load\n"
         "leak:QSGRenderContext::textureForFactory\n"
         "leak:libqoffscreen.so\n"
         "leak:libdbus-1.so\n";
}

namespace {

std::mutex out_mutex;
std::weak_ptr<KeloEcoSystem> population_of_run;  // set once the program runs

void say(const std::string& line) {
  std::lock_guard<std::mutex> lock(out_mutex);
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

std::string one_line(std::string text) {
  for (char& c : text)
    if (c == '\n' || c == '\r') c = ' ';
  return text;
}

// Sets the population's clock just past the band's confirmation wait, once the band has started
// it (its start time is stored after the confirm-request line goes out); looks again every 10 ms.
void time_out_confirmation(const std::string& name, int attempts) {
  auto population = population_of_run.lock();
  std::shared_ptr<Kelo> band;
  if (population) {
    SharedLock lock(population->population_lock);
    band = population->find_by_name(name);
  }
  if (band && band->awaiting_confirmation.load()) {
    population->set_now(band->confirmation_started_at.load() + band->confirmation_timeout_s + 1);
    say("timed-out " + name);
  } else if (attempts > 0) {
    QTimer::singleShot(10, [name, attempts] { time_out_confirmation(name, attempts - 1); });
  } else {
    say("not-waiting " + name);
  }
}

// Drops the band's symmetric and TOTP keys (key types 2, 3 and 5 of its registrations): the count.
int lose_keys(const std::string& name) {
  auto population = population_of_run.lock();
  if (!population) return 0;
  SharedLock lock(population->population_lock);
  const std::shared_ptr<Kelo> band = population->find_by_name(name);
  if (!band) return 0;
  auto guard = band->lock_band();
  int lost = 0;
  for (auto it = band->key_registrations.begin(); it != band->key_registrations.end();) {
    const int32_t type = it->second.key_type;
    if (type == 2 || type == 3 || type == 5) {
      it = band->key_registrations.erase(it);
      ++lost;
    } else {
      ++it;
    }
  }
  return lost;
}

std::shared_ptr<Kelo> band_named(const std::string& name) {
  auto population = population_of_run.lock();
  if (!population) return nullptr;
  SharedLock lock(population->population_lock);
  return population->find_by_name(name);
}

// Holds (or lets go) what the band is sent in its queue: whether the band exists.
bool hold_events(const std::string& name, bool held) {
  const std::shared_ptr<Kelo> band = band_named(name);
  if (band) band->events_held.store(held);
  return band != nullptr;
}

// Holds the band's queue from the next command of `handler` on: the dispatch logs the handler's
// name (debug) before it queues the command, on the server's thread, where only the band found
// here is touched.
void hold_events_from(const std::string& name, const std::string& handler) {
  const std::shared_ptr<Kelo> band = band_named(name);
  if (!band) {
    say("holding-commands " + name + " 0");
    return;
  }
  auto armed = std::make_shared<std::atomic<bool>>(true);
  emu_log::set_observer([band, name, handler, armed](emu_log::Level, const std::string&, const std::string& text) {
    if (text != handler || !armed->exchange(false)) return;
    band->events_held.store(true);
    emu_log::set_level(emu_log::Level::warning);
    say("holding-commands " + name + " 1");
  });
  emu_log::set_level(emu_log::Level::debug);
  say("armed-commands " + name);
}

// A band command held where it arrives (on the server's thread, which stops with it), or the band's
// reply to it (on the tick thread, which stops with it), until release or, should the test be gone,
// a minute. A drop of the clients needs both threads: a held command goes on at once; a held reply
// (its band locked meanwhile) once the server has stopped for the drop, so that it reaches no one.
struct CommandHold {
  std::mutex mutex;
  std::condition_variable changed;
  std::string handler;  // armed while not empty
  std::string band;     // the reply of this band is held, not the command
  bool replyNext = false;
  bool released = false;
  bool dropping = false;  // a drop of the clients is under way
};

EmulatorShell* shell_of_run = nullptr;  // set once the program runs, on its own thread

CommandHold& command_hold() {
  static CommandHold* const hold = new CommandHold;  // never freed: a band thread may wait in it
  return *hold;
}

// The dispatch logs each command's handler, and a band each reply it sends ("NAME: sending ksp
// packet ..."), at debug level: the level is raised while armed only.
void arm_hold(const std::string& handler, const std::string& band) {
  CommandHold& hold = command_hold();
  {
    std::lock_guard<std::mutex> lock(hold.mutex);
    hold.handler = handler;
    hold.band = band;
    hold.replyNext = false;
    hold.released = false;
  }
  emu_log::set_observer([](emu_log::Level, const std::string&, const std::string& text) {
    CommandHold& hold = command_hold();
    std::unique_lock<std::mutex> lock(hold.mutex);
    if (hold.handler.empty()) return;
    if (!hold.replyNext) {
      if (text != hold.handler) return;
      if (!hold.band.empty()) {
        hold.replyNext = true;
        return;
      }
    } else if (text.rfind(hold.band + ": sending ksp packet", 0) != 0) {
      return;
    }
    say("held " + hold.handler);
    hold.handler.clear();
    emu_log::set_level(emu_log::Level::warning);
    MuxServer& server = shell_of_run->mux_server();
    const bool reply = !hold.band.empty();
    const auto gives_way = [&] { return hold.released || (hold.dropping && (!reply || !server.running())); };
    // The server's stop is looked at every few ms: it says nothing when it comes.
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!gives_way() && std::chrono::steady_clock::now() < until)
      hold.changed.wait_for(lock, std::chrono::milliseconds(5));
  });
  emu_log::set_level(emu_log::Level::debug);
  say("armed " + handler);
}

void release_hold() {
  CommandHold& hold = command_hold();
  std::lock_guard<std::mutex> lock(hold.mutex);
  hold.released = true;
  hold.changed.notify_all();
}

void set_dropping(bool dropping) {
  CommandHold& hold = command_hold();
  std::lock_guard<std::mutex> lock(hold.mutex);
  hold.dropping = dropping;
  hold.changed.notify_all();
}

// The window's port field takes the port it serves as no change: the shell's restart does it.
void drop_clients() {
  MainGui* gui = main_gui_instance.load();
  if (gui == nullptr || shell_of_run == nullptr) return;
  set_dropping(true);
  const QString port =
      QString::fromStdString(shell_of_run->restart_and_report(gui->get_port_number().toInt()));
  set_dropping(false);
  emit gui->setPort(port, port.size());
  say("dropped-clients " + port.toStdString());
}

// The band logs its taking of a connection ("NAME: connecting") at debug level: raised while armed
// only. The drop runs on the program's own thread, `ms` later.
void arm_drop_after_connect(const std::string& band, int ms) {
  auto armed = std::make_shared<std::atomic<bool>>(true);
  emu_log::set_observer([band, ms, armed](emu_log::Level, const std::string&, const std::string& text) {
    if (text != band + ": connecting" || !armed->exchange(false)) return;
    emu_log::set_level(emu_log::Level::warning);
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [ms] { QTimer::singleShot(ms, [] { drop_clients(); }); },
        Qt::QueuedConnection);
  });
  emu_log::set_level(emu_log::Level::debug);
  say("armed-drop " + band);
}

// The drop after the next client's attach: its delay in ms, or below 0 when none is armed. The
// window's log line comes on the server's thread; the drop runs on the program's own, `ms` later.
std::atomic<int> attach_drop_ms{-1};

void arm_drop_after_attach(int ms) {
  attach_drop_ms.store(ms);
  say("armed-attach-drop");
}

void on_logged(const std::string& text) {
  if (text != "An KEA has attached") return;
  const int ms = attach_drop_ms.exchange(-1);
  if (ms < 0) return;
  QMetaObject::invokeMethod(
      QCoreApplication::instance(), [ms] { QTimer::singleShot(ms, [] { drop_clients(); }); }, Qt::QueuedConnection);
}

void run_command(const std::string& line) {
  std::istringstream in(line);
  std::string verb, name;
  in >> verb >> name;
  MainGui* gui = main_gui_instance.load();
  if (gui == nullptr) return;
  const QString band = QString::fromStdString(name);
  if (verb == "add") gui->add_kelo();
  else if (verb == "prov") gui->prov_kelo(band);
  else if (verb == "confirm") gui->user_confirmation(band);
  else if (verb == "clasp") gui->authenticate(band);
  else if (verb == "unclasp") gui->deauthenticate(band);
  else if (verb == "keas") {
    std::string listed = "keas " + name;
    for (const QString& kea : gui->get_kea_list(band)) listed += " " + kea.toStdString();
    say(listed);
  }
  else if (verb == "quit") {
    release_hold();  // a held band would keep the stop from disconnecting it
    QCoreApplication::quit();
  }
  else if (verb == "time-out") time_out_confirmation(name, 500);
  else if (verb == "revoke-kea") {
    std::string kea;
    in >> kea;
    auto population = population_of_run.lock();
    const bool revoked = population && population->revoke_kea(name, kea);
    say("revoked-kea " + name + (revoked ? " 1" : " 0"));
  }
  else if (verb == "drop-clients") drop_clients();
  else if (verb == "drop-after-connect") {
    int ms = 0;
    in >> ms;
    arm_drop_after_connect(name, ms);
  }
  else if (verb == "drop-after-attach") arm_drop_after_attach(std::atoi(name.c_str()));
  else if (verb == "lose-keys") say("lost-keys " + name + " " + std::to_string(lose_keys(name)));
  else if (verb == "hold") {
    std::string band;
    in >> band;
    arm_hold(name, band);
  }
  else if (verb == "release") {
    release_hold();
    say("released");
  }
  else if (verb == "hold-commands") {
    std::string handler;
    in >> handler;
    if (handler.empty())
      say("holding-commands " + name + (hold_events(name, true) ? " 1" : " 0"));
    else
      hold_events_from(name, handler);
  }
  else if (verb == "release-commands") say("released-commands " + name + (hold_events(name, false) ? " 1" : " 0"));
  else if (verb == "clock-offset") {
    if (auto population = population_of_run.lock())
      population->set_now(static_cast<int64_t>(std::time(nullptr)) + std::atoll(name.c_str()));
    say("clock-offset " + name);
  }
  else if (verb == "clock-wall") {
    if (auto population = population_of_run.lock()) population->set_now(-1);
    say("clock-wall");
  }
  else say("unknown " + line);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s PORT\n", argv[0]);
    return 2;
  }
  BandforgeOptions options;
  options.base_port = std::atoi(argv[1]);
  options.port_dialog = [](const std::string& message, int) -> std::optional<int> {
    say("port-dialog " + message);
    return std::nullopt;
  };
  options.on_started = [](QQmlApplicationEngine&, EmulatorShell& shell) {
    shell_of_run = &shell;
    auto population = shell.eco_system();
    population_of_run = population;
    // Everything the window would show, passed on to it as well.
    auto pattern = population->display_pattern_callback;
    population->display_pattern_callback = [pattern](std::vector<int>& leds, std::string band) {
      std::string line = "pattern " + band;
      for (int led : leds) line += " " + std::to_string(led);
      say(line);
      pattern(leds, band);
    };
    auto added = population->kelo_added_callback;
    population->kelo_added_callback = [added](std::string band, int rssi) {
      say("added " + band);
      added(band, rssi);
    };
    auto confirmation = population->start_confirmation_callback;
    population->start_confirmation_callback = [confirmation](std::string band) {
      say("confirm-request " + band);
      confirmation(band);
    };
    auto kea = population->kea_name_callback;
    population->kea_name_callback = [kea](std::string name, std::string band) {
      say("kea " + name + " " + band);
      kea(name, band);
    };
    auto notify = population->notify_status_callback;
    population->notify_status_callback = [notify](bool success, std::string band) {
      say(std::string("notify ") + (success ? "1 " : "0 ") + band);
      notify(success, band);
    };
    auto log = population->log_callback;
    population->log_callback = [log](std::string text) {
      say("log " + one_line(text));
      on_logged(text);
      log(text);
    };
    auto* notifier = new QSocketNotifier(STDIN_FILENO, QSocketNotifier::Read, QCoreApplication::instance());
    QObject::connect(notifier, &QSocketNotifier::activated, [notifier] {
      static std::string pending;
      char buffer[512];
      const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
      if (n <= 0) {  // the test went away
        notifier->setEnabled(false);
        release_hold();
        QCoreApplication::quit();
        return;
      }
      pending.append(buffer, static_cast<size_t>(n));
      for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
        const std::string line = pending.substr(0, end);
        pending.erase(0, end + 1);
        run_command(line);
      }
    });
    say("ready " + shell.port_number());
  };
  char* program[] = {argv[0], nullptr};
  return run_bandforge(1, program, options);
}
