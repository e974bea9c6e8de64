// The whole program in-process with its window: on a virtual X display (xvfb-run) with Qt Quick's
// software renderer, or offscreen when no display is there. Each test drives the page through
// MainGui and the population's callbacks, as the threads of the running program would.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QCoreApplication>
#include <QCursor>
#include <QDialog>
#include <QDir>
#include <QFileDialog>
#include <QImage>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickTextDocument>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QScreen>
#include <QSignalSpy>
#include <QStyleHints>
#include <QTest>
#include <QTextDocument>
#include <QThread>
#include <QTimer>
#include <QTouchDevice>
#include <QWheelEvent>

#include <link.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef KELO_HAVE_XCB
#include <xcb/xcb.h>
#endif

#include <atomic>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <iostream>
#include <list>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bandforge_app.h"
#include "eco_system.h"
#include "kcl_ksp.h"
#include "kcl_ksp_frame.h"
#include "kelo.h"
#include "state_machine.h"
#include "main_gui.h"
#include "raw_client.h"
#include "tsl_ec.h"
#include "tsl_provision.h"
#include "tsl_random.h"

using namespace shell_test;

// Qt Quick keeps decoded images and their textures in its process-wide pixmap cache, a pointer
// device (and its last event's points) for each touch device it saw, and the D-Bus thread of the
// platform plugin keeps its read buffer, past the end of main: not ours to free. Qt's
// libraries have no frame pointers, so the suppressions need the slow unwinder to see the frames;
// it unwinds only the ten innermost (where the suppressed frames are), which halves the tests'
// time on a busy machine.
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0:malloc_context_size=10"; }
extern "C" const char* __lsan_default_suppressions() {
  // With no display the window is offscreen, whose platform plugin never frees its screen, nor so
  // the connections each window makes to it.
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0')
    return "leak:QQuickPixmap::load\n"
           "leak:QSGRenderContext::textureForFactory\n"
           "leak:QQuickPointerDevice::touchDevice\n"
           "leak:QQuickWindowPrivate::deliverTouchEvent\n"
           "leak:libdbus-1.so\n"
           "leak:libqoffscreen.so\n"
           "leak:QQuickWindowPrivate::init\n";
  return "leak:QQuickPixmap::load\n"
         "leak:QSGRenderContext::textureForFactory\n"
         "leak:QQuickPointerDevice::touchDevice\n"
         "leak:QQuickWindowPrivate::deliverTouchEvent\n"
         "leak:libdbus-1.so\n";
}

namespace {

using Clock = std::chrono::steady_clock;

void use_display() {
  setenv("QT_QUICK_BACKEND", "software", 1);
  // The software renderer needs no OpenGL. Left to itself, Qt's xcb platform loads its GLX
  // integration when the first widget window is made (the file dialog), and with it the machine's
  // GLX vendor library and driver, unloaded again at exit: what they leave behind (a leak report in
  // an unloaded module on some hosts) would decide the test's verdict.
  setenv("QT_XCB_GL_INTEGRATION", "none", 1);
  const char* display = std::getenv("DISPLAY");
  setenv("QT_QPA_PLATFORM", display != nullptr && *display != '\0' ? "xcb" : "offscreen", 1);
}

// The machine's OpenGL vendor libraries, drivers and Qt's GL integrations mapped into this process
// (the GL dispatch libraries Qt links to are not the machine's stack and are left out).
std::vector<std::string> gl_stack_loaded() {
  std::vector<std::string> found;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        const std::string path = info->dlpi_name != nullptr ? info->dlpi_name : "";
        for (const char* mark : {"/libGLX_", "/libEGL_", "/dri/", "glintegrations/", "/libLLVM"})
          if (path.find(mark) != std::string::npos) {
            static_cast<std::vector<std::string>*>(data)->push_back(path);
            break;
          }
        return 0;
      },
      &found);
  return found;
}

// How long a wait for the program (its window, its bands) lasts before it counts as a hang: what
// takes a fraction of a second took more than 20 s on a machine running sanitizers with four times
// as many busy threads as cores.
constexpr int kPatienceMs = 60000;

// Lets the event loop run until `done` holds or the time is up (a guard against a hang only).
bool pump_until(const std::function<bool()>& done, int timeout_ms = kPatienceMs) {
  const auto until = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (Clock::now() < until) {
    if (done()) return true;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return done();
}

void pump_for(int ms) {
  pump_until([] { return false; }, ms);
}

template <typename T = QQuickItem>
T* item(QQuickWindow* window, const char* name) {
  return window->findChild<T*>(QString::fromLatin1(name));
}

QVariant prop(QQuickWindow* window, const char* name, const char* property) {
  QObject* o = item<QObject>(window, name);
  return o != nullptr ? o->property(property) : QVariant();
}

// The user's keys and clicks go to the window: it is the active one. A window manager gives it back
// when a dialog closes, or on a click; offscreen, nothing does.
void activate(QQuickWindow* window) {
  // Not isActive(): it holds too while a dialog of the window has the focus.
  if (QGuiApplication::focusWindow() == window) return;
  window->requestActivate();
  EXPECT_TRUE(pump_until([&] { return QGuiApplication::focusWindow() == window; }));
}

// What the user's keyboard types into the item with the focus.
void type(QQuickWindow* window, const QString& text) {
  activate(window);
  for (const QChar c : text) {
    Qt::Key key = Qt::Key_unknown;
    if (c.isLetter()) key = static_cast<Qt::Key>(Qt::Key_A + (c.toUpper().unicode() - 'A'));
    else if (c.isDigit()) key = static_cast<Qt::Key>(Qt::Key_0 + (c.unicode() - '0'));
    else if (c == QLatin1Char('-')) key = Qt::Key_Minus;
    else if (c == QLatin1Char('_')) key = Qt::Key_Underscore;
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, QString(c));
    QCoreApplication::sendEvent(window, &press);
    QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier, QString(c));
    QCoreApplication::sendEvent(window, &release);
  }
}

void press_key(QQuickWindow* window, Qt::Key key, const QString& text = {}) {
  activate(window);
  QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, text);
  QCoreApplication::sendEvent(window, &press);
  QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier, text);
  QCoreApplication::sendEvent(window, &release);
}

void press_return(QQuickWindow* window) { press_key(window, Qt::Key_Return, QStringLiteral("\r")); }

// A check failed where the scenario cannot go on (a band or an item that is not there): thrown by
// the scenario's helpers and reported as the test's failure by run_with, so that a failed check ends
// its test, never the program.
struct ScenarioStopped : std::runtime_error {
  using std::runtime_error::runtime_error;
};

template <typename T>
T* present(T* thing, const std::string& what) {
  if (thing == nullptr) throw ScenarioStopped(what + " is not there");
  return thing;
}

// Where the user's pointer is in the window; it starts in the title bar's corner.
QPointF pointer_at;

// The user's pointer goes to `to` as a real one does: in steps, each a move of its own (the items it
// passes see it come and go), slowing down at the end. Where it is already, it stays.
void move_pointer(QQuickWindow* window, QPointF to) {
  if (pointer_at == to) return;
  const QPointF near = to + QPointF(to.x() >= 4 ? -4 : 4, 0);
  const QPointF way = near - pointer_at;
  const int steps = std::max(3, static_cast<int>(std::hypot(way.x(), way.y()) / 30));
  for (int i = 1; i <= steps; ++i) QTest::mouseMove(window, (pointer_at + way * i / steps).toPoint());
  QTest::mouseMove(window, to.toPoint());
  pointer_at = to;
}

// The user's mouse: the pointer comes to `at`, then `clicks` clicks there (2: a double click), each
// press and release delivered as the window would receive them. Between two clicks runs `between`
// (the event loop for a while, a hand's tremor); nothing runs there but what each click does at once
// without it.
void click_at(QQuickWindow* window, QPointF at, int clicks = 1, const std::function<void()>& between = {}) {
  activate(window);
  move_pointer(window, at);
  const QPointF global = window->mapToGlobal(at.toPoint());
  for (int i = 0; i < clicks; ++i) {
    if (i > 0 && between) between();
    QMouseEvent press(QEvent::MouseButtonPress, at, at, global, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(window, &press);
    if (i > 0) {
      QMouseEvent twice(QEvent::MouseButtonDblClick, at, at, global, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
      QCoreApplication::sendEvent(window, &twice);
    }
    QMouseEvent release(QEvent::MouseButtonRelease, at, at, global, Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
    QCoreApplication::sendEvent(window, &release);
  }
}

// The one touch screen of the process: Qt keeps every touch device it was given, and frees none.
QTouchDevice* touch_screen() {
  static QTouchDevice* const touch = QTest::createTouchDevice();
  return touch;
}

QPointF centre_of(QQuickItem* item) {
  present(item, "an item to point at");
  return item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
}

// The file dialog the page opened (a widget window under QApplication), once it shows.
QFileDialog* shown_file_dialog() {
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    auto* dialog = qobject_cast<QFileDialog*>(widget);
    if (dialog != nullptr && dialog->isVisible()) return dialog;
  }
  return nullptr;
}

// Runs Bandforge with `scenario` started from its event loop; the scenario closes the window.
// Returns the exit code and the time from the close to the return.
struct RunResult {
  int code = -1;
  Clock::duration after_close{};
};

// Qt picks its render loop once a process, at its first window (QSG_RENDER_LOOP then, or its
// default): the loop this process was started with.
const std::string kRenderLoopAtStart = [] {
  const char* loop = std::getenv("QSG_RENDER_LOOP");
  return std::string(loop != nullptr ? loop : "");
}();

RunResult run_with(const std::function<void(QQuickWindow*, MainGui*, EmulatorShell&)>& scenario,
                   const std::string& argument = {}, const std::function<void(BandforgeOptions&)>& adjust = {}) {
  use_display();
  BandforgeOptions options;
  options.base_port = free_port_run(1);
  options.port_dialog = [](const std::string&, int) { return std::nullopt; };
  if (adjust) adjust(options);
  Clock::time_point closed_at{};
  options.on_started = [&](QQmlApplicationEngine& engine, EmulatorShell& shell) {
    // A port change gives up when the mux thread has not paused within 2 s: a loaded machine
    // running sanitizers needs more room.
    shell.set_pause_wait(std::chrono::seconds(20));
    QTimer::singleShot(0, [&engine, &shell, &closed_at, &scenario] {
      auto* window = qobject_cast<QQuickWindow*>(engine.rootObjects().value(0));
      MainGui* gui = window != nullptr ? item<MainGui>(window, "aMainGui") : nullptr;
      EXPECT_NE(window, nullptr);
      EXPECT_NE(gui, nullptr);
      pointer_at = QPointF(1, 1);
      try {
        if (window != nullptr && gui != nullptr) scenario(window, gui, shell);
      } catch (const ScenarioStopped& stopped) {
        ADD_FAILURE() << "the scenario stopped: " << stopped.what();
      }
      EXPECT_EQ(gl_stack_loaded(), std::vector<std::string>{});
      // A dialog a failed scenario left open goes first: the program ends whatever the verdict.
      if (QFileDialog* dialog = shown_file_dialog()) dialog->reject();
      // Qt's software render thread misses its stop when the window's teardown reaches it awake (it
      // then sleeps for good, and the teardown waits for it): hidden first, the window has it fall
      // asleep before the close. Qt's other loops tear down whatever the window shows.
      if (window != nullptr && qgetenv("QSG_RENDER_LOOP") == "threaded" &&
          window->rendererInterface()->graphicsApi() == QSGRendererInterface::Software) {
        window->hide();
        pump_for(1000);
      }
      closed_at = Clock::now();
      if (window != nullptr) window->close();
      else QCoreApplication::exit(2);
    });
  };
  char name[] = "bandforge";
  std::string arg = argument;
  char* argv[] = {name, arg.empty() ? nullptr : arg.data(), nullptr};
  RunResult result;
  result.code = run_bandforge(arg.empty() ? 1 : 2, argv, options);
  result.after_close = Clock::now() - closed_at;
  return result;
}

TEST(BandforgeWindow, AddedBandGetsATileAndClosingTheWindowEndsTheProgram) {
  const RunResult result = run_with([](QQuickWindow* window, MainGui* gui, EmulatorShell& shell) {
    ASSERT_TRUE(pump_until([&] { return window->isExposed(); }));
    EXPECT_EQ(prop(window, "portField", "text").toString().toStdString(), shell.port_number());
    EXPECT_TRUE(prop(window, "logArea", "text").toString().startsWith(
        QString::fromStdString("Bandforge is launched on port " + shell.port_number() +
                               ". Make sure your KEA is running on the same port.\n")));
    EXPECT_EQ(prop(window, "versionText", "text").toString(), QStringLiteral("Version 4.1.0.1356"));

    gui->add_kelo();
    ASSERT_TRUE(pump_until([&] { return item(window, "keloTile_kelo_band0") != nullptr; }));
    QQuickItem* tile = item(window, "keloTile_kelo_band0");
    EXPECT_EQ(tile->property("keloName").toString(), QStringLiteral("kelo_band0"));
    EXPECT_EQ(tile->property("keloStatusLabel").toString(), QStringLiteral("activated"));
    EXPECT_TRUE(tile->isVisible());
    EXPECT_EQ(prop(window, "keloNameField", "text").toString(), QStringLiteral("kelo_band0"));
    EXPECT_EQ(prop(window, "statusText", "text").toString(), QStringLiteral("activated"));
    EXPECT_TRUE(prop(window, "rssiRow", "visible").toBool());
    auto log_text = [&] { return prop(window, "logArea", "text").toString(); };
    EXPECT_TRUE(pump_until([&] { return log_text().contains("Kelo kelo_band0 added"); }));
    // The band's first tick writes its own line from the tick thread: once it is in, no line of
    // the band can come between the test's lines below.
    EXPECT_TRUE(pump_until([&] { return log_text().contains("kelo_band0: connectable advertising"); }, 10000));

    // The log keeps its last line in view as lines come in.
    auto* log_view = prop(window, "logArea", "flickableItem").value<QQuickItem*>();
    ASSERT_NE(log_view, nullptr);
    auto at_end = [&] {
      return log_view->property("contentY").toDouble() + log_view->height() >=
             log_view->property("contentHeight").toDouble() - 1;
    };
    // Lines come from other threads, as the tick's do.
    for (int i = 0; i < 12; ++i) {
      const std::string line = "line " + std::to_string(i) + " from another thread";
      std::thread([line] { on_log(line); }).join();
      ASSERT_TRUE(pump_until([&] { return log_text().endsWith(QString::fromStdString(line)); }));
      EXPECT_TRUE(pump_until(at_end)) << line;
    }
    EXPECT_GT(log_view->property("contentHeight").toDouble(), log_view->height());

    // Let a few frames render, then keep a picture of the window for people to look at (the
    // offscreen platform keeps none for Qt Quick's software renderer to hand out).
    pump_for(300);
    if (QGuiApplication::platformName() == QLatin1String("offscreen")) return;
    const QImage shot = window->grabWindow();
    ASSERT_FALSE(shot.isNull());
    EXPECT_EQ(shot.width(), 600 * static_cast<int>(window->devicePixelRatio()));
    QDir().mkpath(QStringLiteral(SHELL_ARTIFACTS_DIR));
    EXPECT_TRUE(shot.save(QStringLiteral(SHELL_ARTIFACTS_DIR "/bandforge-window.png")));
  });
  EXPECT_EQ(result.code, 0);
  // Stopping waits for at most one work cycle and one tick (100 ms each): well under a second on
  // an idle machine. The bound only catches a stop that hangs; a loaded CI machine running
  // sanitizers needs the room.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(result.after_close).count();
  std::cout << "closing the window to the end of the program: " << ms << " ms" << std::endl;
  EXPECT_LT(result.after_close, std::chrono::seconds(10));
}

TEST(BandforgeWindow, ActivityLogKeepsItsNewestLinesUnderConnectionChurn) {
  constexpr int kLines = 40;
  constexpr int kClients = 150;  // two lines each: far past the bound
  const RunResult result = run_with(
      [&](QQuickWindow* window, MainGui*, EmulatorShell& shell) {
        auto* area = item<QObject>(window, "logArea");
        ASSERT_NE(area, nullptr);
        QTextDocument* document = area->property("textDocument").value<QQuickTextDocument*>()->textDocument();
        const int port = shell.mux_server().port();
        // Short connections, each greeted before it closes, so that the server saw every one.
        std::atomic<int> greeted{0};
        std::thread churn([&] {
          for (int i = 0; i < kClients; ++i) {
            RawClient client(port);
            if (client.read_gob().has_value()) ++greeted;
          }
        });
        const bool done = pump_until(
            [&] { return greeted.load() == kClients && shell.mux_server().client_count() == 0; }, 60000);
        churn.join();
        ASSERT_TRUE(done) << greeted.load() << " greeted";
        const QString last = QStringLiteral("An KEA has detached");
        ASSERT_TRUE(pump_until([&] {
          return area->property("text").toString().count(last) >= kLines / 2 - 1 &&
                 area->property("text").toString().endsWith(last);
        }));
        const QString text = area->property("text").toString();
        EXPECT_LE(document->blockCount(), kLines);
        EXPECT_FALSE(text.contains(QStringLiteral("Bandforge is launched"))) << "the oldest lines are gone";
        EXPECT_FALSE(document->isUndoAvailable());
        EXPECT_FALSE(area->property("canUndo").toBool());
      },
      {}, [](BandforgeOptions& options) { options.activity_log_lines = kLines; });
  EXPECT_EQ(result.code, 0);
}

TEST(BandforgeWindow, FileNamedOnTheCommandLineIsLoadedBeforeTheWindowShows) {
  // A save file made by a population of its own, named by a relative path.
  const std::string file = "window_test_bands_" + std::to_string(getpid()) + ".xml";
  {
    auto population = CreateEmu(nullptr);
    ASSERT_TRUE(population->add_kelo("from_file"));
    population->save(file.c_str());
  }
  testing::internal::CaptureStdout();
  const RunResult result = run_with(
      [](QQuickWindow* window, MainGui*, EmulatorShell& shell) {
        EXPECT_NE(item(window, "keloTile_from_file"), nullptr);
        EXPECT_EQ(shell.eco_system()->band_names(), std::vector<std::string>{"from_file"});
      },
      file);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("arg count: 2\narg: " + file + "\n"), std::string::npos) << out;
  EXPECT_EQ(result.code, 0);
  std::remove(file.c_str());
}

TEST(BandforgeWindow, CancelledPortDialogEndsTheProgramWithOneAndNoWindow) {
  use_display();
  std::list<PortHolder> held;
  const int base = free_port_run(8);
  ASSERT_GT(base, 0);
  for (int i = 0; i < 8; ++i) held.emplace_back(base - i);
  BandforgeOptions options;
  options.base_port = base;
  int asked = 0;
  options.port_dialog = [&asked](const std::string&, int) -> std::optional<int> {
    ++asked;
    return std::nullopt;
  };
  bool started = false;
  options.on_started = [&started](QQmlApplicationEngine&, EmulatorShell&) { started = true; };
  char name[] = "bandforge";
  char* argv[] = {name, nullptr};
  EXPECT_EQ(run_bandforge(1, argv, options), 1);
  EXPECT_EQ(asked, 1);
  EXPECT_FALSE(started);
}

std::shared_ptr<Kelo> band_named(KeloEcoSystem& population, const std::string& name) {
  population.population_lock.lock_shared();
  std::shared_ptr<Kelo> band = population.find_by_name(name);
  population.population_lock.unlock_shared();
  return band;
}

// Adds a band through the window and waits for its first tick (which leaves the start state).
std::shared_ptr<Kelo> add_started_band(QQuickWindow* window, MainGui* gui, EmulatorShell& shell, const char* name) {
  gui->add_kelo();
  EXPECT_TRUE(pump_until([&] { return item(window, (std::string("keloTile_") + name).c_str()) != nullptr; }));
  std::shared_ptr<Kelo> band = band_named(*shell.eco_system(), name);
  EXPECT_NE(band, nullptr);
  if (band == nullptr) return band;
  EXPECT_TRUE(pump_until([&] {
    return band->current_state() == sm_state::KeaAdvertising && band->queued_events() == 0;
  }));
  return band;
}

// What a validated client leaves in the band: a radio connection and the secure session's state.
void hold_secure_session(Kelo& band) {
  auto lock = band.lock_band();
  band.connected.store(true);
  band.set_current_state(sm_state::ConnectedKNA);
}

TEST(BandforgeWindow, ClaspShownAndToggledIsTheBandsOwn) {
  const RunResult result = run_with([](QQuickWindow* window, MainGui* gui, EmulatorShell& shell) {
    const auto band = add_started_band(window, gui, shell, "kelo_band0");
    ASSERT_NE(band, nullptr);
    QQuickItem* tile = item(window, "keloTile_kelo_band0");
    ASSERT_NE(tile, nullptr);
    auto label = [&] { return tile->property("keloStatusLabel").toString().toStdString(); };
    auto click = [&] { QMetaObject::invokeMethod(tile, "claspToggled", Q_ARG(QString, QStringLiteral("kelo_band0"))); };
    auto shows_clasped = [&](bool clasped) {
      const std::string picture =
          prop(window, "claspImage", "source").toString().toStdString();  // the only tile
      EXPECT_EQ(label() != "inactive", clasped) << label();
      EXPECT_EQ(prop(window, "statusText", "text").toString() != QStringLiteral("inactive"), clasped);
      EXPECT_DOUBLE_EQ(tile->opacity(), clasped ? 1.0 : 0.5);
      EXPECT_NE(picture.find(clasped ? "kelobandClasped" : "kelobandUnclasped"), std::string::npos) << picture;
    };

    hold_secure_session(*band);
    on_kea_name("kea_one", "kelo_band0");
    EXPECT_EQ(label(), "connected to kea_one");

    // Unclasped by a click; the KEA's name reported afterwards does not make it look clasped.
    click();
    ASSERT_TRUE(pump_until([&] { return !band->clasped.load() && band->queued_events() == 0; }));
    shows_clasped(false);
    on_kea_name("kea_one", "kelo_band0");
    shows_clasped(false);

    // One click clasps it again.
    click();
    ASSERT_TRUE(pump_until([&] { return band->clasped.load() && band->queued_events() == 0; }));
    shows_clasped(true);
    EXPECT_EQ(label(), "active");

    // Two clicks before the band's tick: unclasped, then clasped again.
    click();
    click();
    ASSERT_TRUE(pump_until([&] { return band->queued_events() == 0; }));
    EXPECT_TRUE(band->clasped.load());
    shows_clasped(true);

    // Unclasped by the band itself (as a client's command does): the page learns it from the band.
    band->unclasp();
    EXPECT_TRUE(pump_until([&] { return label() == "inactive"; }));
    shows_clasped(false);
  });
  EXPECT_EQ(result.code, 0);
}

// A load drops the bands under the population's lock; a band waiting for a confirmation reports
// the wait's end from inside it, and the page must not ask the population anything back then.
TEST(BandforgeWindow, LoadOverABandAwaitingConfirmation) {
  const std::string file = "window_test_load_" + std::to_string(getpid()) + ".xml";
  {
    auto population = CreateEmu(nullptr);
    ASSERT_TRUE(population->add_kelo("from_file"));
    population->save(file.c_str());
  }
  const RunResult result = run_with([&file](QQuickWindow* window, MainGui* gui, EmulatorShell& shell) {
    const auto band = add_started_band(window, gui, shell, "kelo_band0");
    ASSERT_NE(band, nullptr);
    {
      auto lock = band->lock_band();
      band->connected.store(true);
      band->awaiting_confirmation.store(true);
    }
    load_from_command_line(file);
    EXPECT_TRUE(pump_until([&] { return item(window, "keloTile_from_file") != nullptr; }));
    EXPECT_EQ(shell.eco_system()->band_names(), std::vector<std::string>{"from_file"});
  });
  EXPECT_EQ(result.code, 0);
  std::remove(file.c_str());
}

TEST(BandforgeWindow, TypedRssiStaysUntilItIsSent) {
  const RunResult result = run_with([](QQuickWindow* window, MainGui* gui, EmulatorShell& shell) {
    const auto band = add_started_band(window, gui, shell, "kelo_band0");
    ASSERT_NE(band, nullptr);
    auto population = shell.eco_system();
    QObject* field = item<QObject>(window, "rssiField");
    QObject* slider = item<QObject>(window, "rssiSlider");
    ASSERT_NE(field, nullptr);
    ASSERT_NE(slider, nullptr);
    // Every kind of status report of the selected band, as a busy KEA makes them.
    auto status_changes = [] {
      on_kea_name("kea_one", "kelo_band0");
      on_start_prov_pattern("kelo_band0");
      std::vector<int> pattern{1, 0, 1, 0, 1};
      on_display_pattern(pattern, "kelo_band0");
      on_stop_prov_pattern("kelo_band0");
      on_kea_name("No Kea's are connected", "kelo_band0");
      on_notify_status(true, "kelo_band0");
    };
    // Typed, then dragged.
    const struct {
      const char* property;
      QVariant value;
      int rssi;
    } inputs[] = {{"text", QStringLiteral("-100"), -100}, {"value", -42.0, -42}};
    for (const auto& input : inputs) {
      (std::string(input.property) == "text" ? field : slider)->setProperty(input.property, input.value);
      status_changes();
      EXPECT_EQ(field->property("text").toString(), QString::number(input.rssi)) << input.rssi;
      EXPECT_DOUBLE_EQ(slider->property("value").toDouble(), input.rssi);
      EXPECT_TRUE(pump_until([&] { return population->get_rssi("kelo_band0") == input.rssi; })) << input.rssi;
      status_changes();
      EXPECT_EQ(field->property("text").toString(), QString::number(input.rssi)) << input.rssi;
    }

    // A value typed for one band and not sent yet reaches that band when another is selected.
    add_started_band(window, gui, shell, "kelo_band1");
    QQuickItem* first = item(window, "keloTile_kelo_band0");
    ASSERT_NE(first, nullptr);
    QMetaObject::invokeMethod(first, "selected", Q_ARG(QString, QStringLiteral("kelo_band0")));
    field->setProperty("text", QStringLiteral("-77"));
    QMetaObject::invokeMethod(item(window, "keloTile_kelo_band1"), "selected", Q_ARG(QString, QStringLiteral("kelo_band1")));
    EXPECT_EQ(population->get_rssi("kelo_band0"), -77);
    EXPECT_EQ(field->property("text").toString(), QStringLiteral("-60"));
  });
  EXPECT_EQ(result.code, 0);
}

TEST(BandforgeWindow, RefusedControlsSayWhyByTheControl) {
  const RunResult result = run_with([](QQuickWindow* window, MainGui* gui, EmulatorShell& shell) {
    const auto band = add_started_band(window, gui, shell, "kelo_band0");
    ASSERT_NE(band, nullptr);
    QObject* prov = item<QObject>(window, "provButton");
    ASSERT_NE(prov, nullptr);
    auto note = [&] { return prop(window, "provNote", "text").toString().toStdString(); };
    auto log_text = [&] { return prop(window, "logArea", "text").toString(); };

    hold_secure_session(*band);
    QMetaObject::invokeMethod(prov, "clicked");
    // The band's own answer, given when it handles the start.
    EXPECT_TRUE(pump_until([&] { return note() == std::string("Warning: ") + kProvisionRefusedInSession; })) << note();
    EXPECT_TRUE(prop(window, "provNote", "visible").toBool());
    // The band still hears the request and refuses it as it always did.
    EXPECT_TRUE(pump_until([&] {
      return log_text().contains(QStringLiteral("Warning: Can not provision a kelo while it is in a secure session."));
    }));
    EXPECT_EQ(band->current_state(), sm_state::ConnectedKNA);

    // The delete icon of a connected band: the reason shows on the tile, the band stays.
    QQuickItem* tile = item(window, "keloTile_kelo_band0");
    ASSERT_NE(tile, nullptr);
    QMetaObject::invokeMethod(tile, "deleteRequested", Q_ARG(QString, QStringLiteral("kelo_band0")));
    EXPECT_EQ(prop(window, "tileStatus", "text").toString(),
              QStringLiteral("Can not remove a Kelo in a connected secure session."));
    EXPECT_EQ(shell.eco_system()->band_count(), 1u);
    pump_for(100);
    QDir().mkpath(QStringLiteral(SHELL_ARTIFACTS_DIR));
    window->grabWindow().save(QStringLiteral(SHELL_ARTIFACTS_DIR "/bandforge-refusals.png"));

    // An unclasped band does not take a provisioning start either.
    band->disconnect(false);
    gui->toggle_clasp(QStringLiteral("kelo_band0"));
    ASSERT_TRUE(pump_until([&] { return !band->clasped.load() && band->queued_events() == 0; }));
    QMetaObject::invokeMethod(prov, "clicked");
    EXPECT_TRUE(pump_until([&] { return note() == "Warning: Can not provision an unclasped kelo."; })) << note();

    // Another band is selected: its panel starts without the note; a start it takes leaves none.
    add_started_band(window, gui, shell, "kelo_band1");
    EXPECT_EQ(note(), "");
    QMetaObject::invokeMethod(prov, "clicked");
    EXPECT_EQ(note(), "");
    EXPECT_FALSE(prop(window, "provNote", "visible").toBool());
    EXPECT_TRUE(pump_until([&] { return prop(window, "statusText", "text").toString() == QStringLiteral("provisioning"); }));
  });
  EXPECT_EQ(result.code, 0);
}

// ---- every control of the window, with a client attached ----

// A KEA's side of the bridge: a client that scans and holds one band's connection.
struct AttachedClient {
  std::unique_ptr<RawClient> client;
  int port = 0;

  bool attach(int at_port, const BandAddress& band) {
    port = at_port;
    client = std::make_unique<RawClient>(port);
    if (!client->read_gob().has_value()) return false;
    client->send_gob(Bytes{GOB_START_SCAN});
    return connect(band);
  }

  static bool about(const Bytes& gob, uint8_t type, const BandAddress& band) {
    return gob.size() > band.size() && gob[0] == type && std::equal(band.begin(), band.end(), gob.begin() + 1);
  }

  // Once the band advertises (it takes connections then), connects it.
  bool connect(const BandAddress& band) {
    for (;;) {
      auto gob = client->read_gob_of_type(GOB_ADVERTISEMENT);
      if (!gob) return false;
      if (about(*gob, GOB_ADVERTISEMENT, band)) break;
    }
    client->send_gob(connect_gob(band.data()));
    for (;;) {
      auto gob = client->read_gob();
      if (!gob) return false;
      if (about(*gob, GOB_CONNECTED, band)) return true;
    }
  }

  // The band's two command attributes, subscribed as the library does once connected.
  void subscribe(const BandAddress& band) {
    for (uint8_t attribute : {KSP_ATTRIBUTE_PLAIN, KSP_ATTRIBUTE_ENCRYPTED})
      client->send_gob(handle_gob(GOB_NOTIFY, band.data(), attribute));
  }

  // A KSP request to the band: sealed under the session when one is given, else plain.
  void write(const BandAddress& band, Bytes request, tsl_session_keys* session = nullptr) {
    if (session != nullptr) {
      request.resize(KSP_PACKET_BUFFER_SIZE, 0);
      std::size_t sealed = 0;
      EXPECT_EQ(kspSealPacket(session, KSP_VERSION_0, request.data(), request.size(), &sealed), KSP_FRAME_OK);
      request.resize(sealed);
    }
    client->send_gob(
        write_gob(band.data(), session != nullptr ? KSP_ATTRIBUTE_ENCRYPTED : KSP_ATTRIBUTE_PLAIN, request));
  }

  // The band's next reply, opened under the session when it comes encrypted. Advertisements go on
  // flowing meanwhile. A reply given up on and read by no one would leave the KEA's session counter
  // a step behind the band's, and the band would take every later request for a forged one.
  std::optional<Bytes> reply(const BandAddress& band, tsl_session_keys* session = nullptr) {
    const auto until = Clock::now() + std::chrono::milliseconds(kPatienceMs);
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      auto gob = left > 0 ? client->read_gob(static_cast<int>(left)) : std::nullopt;
      if (!gob) break;
      // Value: address, attribute, length, then the more-follows byte and the packet.
      if (!about(*gob, GOB_VALUE, band) || gob->size() < 10) continue;
      const bool encrypted = (*gob)[7] == KSP_ATTRIBUTE_ENCRYPTED;
      Bytes packet(gob->begin() + 10, gob->end());
      if (!encrypted) return packet;
      std::size_t plain = 0;
      if (session == nullptr ||
          kspOpenPacket(session, KSP_VERSION_0, packet.data(), packet.size(), &plain) != KSP_FRAME_OK)
        return std::nullopt;
      packet.resize(plain);
      return packet;
    }
    ADD_FAILURE() << "no reply from the band, or the connection closed";
    return std::nullopt;
  }

  std::optional<Bytes> ask(const BandAddress& band, const Bytes& request,
                           tsl_session_keys* session = nullptr) {
    write(band, request, session);
    return reply(band, session);
  }

  // The band's RSSI, asked through the bridge and answered by it; the band is connected again
  // when the bridge let it go (a load replaces every band).
  std::optional<int> rssi(const BandAddress& band) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      client->send_gob(address_gob(GOB_RSSI, band.data()));
      for (;;) {
        auto gob = client->read_gob();
        if (!gob) return std::nullopt;
        if (about(*gob, GOB_RSSI_VALUE, band)) return static_cast<int8_t>((*gob)[1 + band.size()]);
        if (about(*gob, GOB_DISCONNECTED, band)) {
          if (!connect(band)) return std::nullopt;
          break;
        }
      }
    }
    return std::nullopt;
  }
};

// The KSP request `opcode` from its fields.
Bytes ksp_request(uint16_t opcode, std::initializer_list<const uint8_t*> fields = {}) {
  Bytes packet(KSP_PACKET_BUFFER_SIZE, 0);
  EXPECT_EQ(kspBuildRequest(opcode, packet.data(), fields.begin()), KSP_BUILD_OK) << opcode;
  packet.resize(readPacketLength(packet.data()));
  return packet;
}

uint16_t ksp_opcode(const std::optional<Bytes>& reply) {
  return reply && reply->size() >= 4 ? readPacketOpcode(reply->data()) : 0;
}

// Field `index` of a reply; empty when the reply does not parse.
Bytes ksp_field(const std::optional<Bytes>& reply, bool encrypted, unsigned index) {
  KspPacketView view{};
  if (!reply || kspParseResponse(reply->data(), reply->size(), encrypted ? 1 : 0, &view) != KSP_PARSE_OK)
    return {};
  const uint8_t* at = kspViewField(&view, index);
  return at != nullptr ? Bytes(at, at + view.layout->fields[index].width) : Bytes{};
}

// A secure session on the band's connection, with keys the test chose: what a validation leaves on
// both sides, without its exchange. The client's copy goes to `client_keys`.
void open_session(Kelo& band, tsl_session_keys& client_keys) {
  tsl_session_keys keys{};
  for (uint8_t i = 0; i < 16; ++i) {
    keys.k1[i] = static_cast<uint8_t>(0x10 + i);
    keys.k2[i] = static_cast<uint8_t>(0x40 + i);
    keys.k3[i] = static_cast<uint8_t>(0x70 + i);
  }
  auto lock = band.lock_band();
  band.key_store().session_keys = keys;
  band.set_current_state(sm_state::ConnectedKNA);
  client_keys = keys;
}

// A guarded key the band makes for a KEA in its secure session: the key's id and value.
void kea_makes_guarded_key(AttachedClient& link, const BandAddress& band, tsl_session_keys& keys, Bytes& id,
                           Bytes& value) {
  const uint8_t kind = 0, guarded = 1, length = 0;
  const uint8_t data[64] = {};
  const auto created = link.ask(band, ksp_request(64, {&kind, &guarded, &length, data}), &keys);
  ASSERT_EQ(ksp_opcode(created), 17);
  id = ksp_field(created, true, 0);
  value = ksp_field(created, true, 1);
  ASSERT_EQ(id.size(), 16u);
}

// The KEA asks for its guarded key: the band waits for its user.
void kea_asks_guarded_key(AttachedClient& link, const BandAddress& band, const Bytes& id, tsl_session_keys& keys) {
  link.write(band, ksp_request(18, {id.data()}), &keys);
}

// The band's answer once its user confirmed: the guarded key.
void kea_gets_guarded_key(AttachedClient& link, const BandAddress& band, const Bytes& expected,
                          tsl_session_keys& keys) {
  const auto got = link.reply(band, &keys);
  ASSERT_EQ(ksp_opcode(got), 67);
  EXPECT_EQ(ksp_field(got, true, 0), Bytes{16});
  const Bytes value = ksp_field(got, true, 1);
  EXPECT_EQ(Bytes(value.begin(), value.begin() + std::min<std::size_t>(16, value.size())), expected);
}

// A KEA's side of a band's provisioning over the bridge, up to the pattern the band shows, and the
// acceptance that follows the user's comparison.
struct PatternKea {
  AttachedClient link;
  tsl_state state{};
  tsl_key_pair pair{};
  uint8_t dh_key[16] = {};
  uint8_t commitment[16] = {};
  uint8_t host_nonce[16] = {};
  uint8_t host_sas[2] = {};

  PatternKea() {
    state.generate_keys = 0;
    tsl_init(&state);
  }

  // DH key, commitment and reveal: the LEDs the KEA shows its user, empty when a step fails.
  std::vector<int> pattern(const BandAddress& band) {
    link.subscribe(band);
    if (tsl_ddh_first(&pair, state.generator_key) != TSL_OK) return {};
    const auto dh = link.ask(band, ksp_request(22, {pair.public_key}));
    const Bytes band_key = ksp_field(dh, false, 0);
    if (ksp_opcode(dh) != 23 || band_key.size() != 64 ||
        tsl_kcl_process_ddh_data(&pair, band_key.data(), dh_key) != TSL_OK)
      return {};
    tsl_sas_step1(state.generator_key, pair.public_key, band_key.data(), commitment, host_nonce, host_sas);
    const auto sas = link.ask(band, ksp_request(24, {commitment}));
    const Bytes band_sas = ksp_field(sas, false, 0);
    if (ksp_opcode(sas) != 25 || band_sas.size() != 2 ||
        ksp_opcode(link.ask(band, ksp_request(26, {host_nonce}))) != 27)
      return {};
    uint8_t led[2] = {};
    tsl_compute_led_values(host_sas, band_sas.data(), led);
    std::vector<int> leds;
    for (int i = 0; i < 5; ++i) leds.push_back((led[0] >> i) & 1);
    return leds;
  }

  // The provision request once the user found the patterns equal: true when the band provisions.
  bool accept(const BandAddress& band) {
    uint8_t name[18] = {'w', 'i', 'n', 'd', 'o', 'w', '_', 'k', 'e', 'a'};
    return ksp_opcode(link.ask(band, ksp_request(28, {name}))) == 29;
  }
};

// KEAs buzzing their bands every 0.4 s, each from a thread of its own, until stopped.
struct BuzzFlood {
  std::atomic<bool> running{false};
  std::atomic<int> unanswered{0};
  std::vector<std::thread> threads;

  void start(AttachedClient& link, BandAddress address, tsl_session_keys& keys) {
    running = true;
    threads.emplace_back([this, &link, address, &keys] {
      const uint8_t buzz = 1;
      auto next = Clock::now();
      while (running) {
        if (ksp_opcode(link.ask(address, ksp_request(48, {&buzz}), &keys)) != 49) ++unanswered;
        next += std::chrono::milliseconds(400);
        std::this_thread::sleep_until(next);
      }
    });
  }

  void stop() {
    running = false;
    for (auto& thread : threads) thread.join();
    threads.clear();
  }

  ~BuzzFlood() { stop(); }
};

// Runs the running test again in a process of its own, with `name` set to `value` in its
// environment, on this display or one of its own: its exit status, or -1 when the process did not
// run that test to its end (a filter that matches nothing passes).
int run_alone(const char* name, const char* value, bool own_display = false) {
  const testing::TestInfo* running = testing::UnitTest::GetInstance()->current_test_info();
  std::string filter = std::string("--gtest_filter=") + running->test_suite_name() + "." + running->name();
  const std::string report =
      (std::filesystem::temp_directory_path() / ("window_test_alone_" + std::to_string(getpid()) + ".xml")).string();
  std::filesystem::remove(report);
  std::string output = "--gtest_output=xml:" + report;
  char program[] = "window_test";
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  char shell[] = "sh";
  char script[] = ON_OWN_DISPLAY;
  char* argv_here[] = {program, filter.data(), output.data(), nullptr};
  char* argv_own[] = {shell, script, self.data(), filter.data(), output.data(), nullptr};
  char** argv = own_display ? argv_own : argv_here;
  // Made before the fork: the child only execs.
  const std::string set = std::string(name) + "=" + value;
  std::vector<char*> env{const_cast<char*>(set.c_str())};
  for (char** e = environ; *e != nullptr; ++e)
    if (std::strncmp(*e, set.c_str(), std::strlen(name) + 1) != 0) env.push_back(*e);
  env.push_back(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    execve(own_display ? "/bin/sh" : "/proc/self/exe", argv, env.data());
    _exit(127);
  }
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child) return -1;
  // The report lists the test the filter chose, and whether it ran to its end.
  std::ifstream in(report);
  const std::string xml((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::filesystem::remove(report);
  const std::size_t at = xml.find(std::string("<testcase name=\"") + running->name() + "\"");
  const std::string testcase = at == std::string::npos ? "" : xml.substr(at, xml.find('>', at) - at);
  if (testcase.find("status=\"run\"") == std::string::npos || testcase.find("result=\"completed\"") == std::string::npos) {
    ADD_FAILURE() << "the process of its own did not run " << filter << " to its end";
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A KEA holding a secure session with its band, and a guarded key on it.
struct SessionKea {
  AttachedClient link;
  BandAddress band{};
  tsl_session_keys keys{};
  Bytes key_id, key;

  void start(int port, Kelo& kelo) {
    band = kelo.address();
    ASSERT_TRUE(link.attach(port, band));
    link.subscribe(band);
    open_session(kelo, keys);
    kea_makes_guarded_key(link, band, keys, key_id, key);
  }
};

// Counts the frames the window draws, and says which thread draws them.
class FramesDrawn {
 public:
  explicit FramesDrawn(QQuickWindow* window) : window_(window) {
    link_ = QObject::connect(
        window, &QQuickWindow::frameSwapped, window,
        [count = count_, drawer = drawer_] {
          drawer->store(QThread::currentThread());
          ++*count;
        },
        Qt::DirectConnection);
  }
  ~FramesDrawn() { QObject::disconnect(link_); }
  FramesDrawn(const FramesDrawn&) = delete;
  FramesDrawn& operator=(const FramesDrawn&) = delete;

  int count() const { return count_->load(); }
  QThread* drawer() const { return drawer_->load(); }
  // What the page changed is on screen: the window has drawn two frames since (the first may have
  // been under way before the change).
  void wait_on_screen() {
    const int from = count();
    EXPECT_TRUE(pump_until([&] {
      window_->update();
      return count() >= from + 2;
    }));
  }

 private:
  QQuickWindow* window_;
  std::shared_ptr<std::atomic<int>> count_ = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<QThread*>> drawer_ = std::make_shared<std::atomic<QThread*>>(nullptr);
  QMetaObject::Connection link_;
};

// The window's clock where a test drives it: the user's seconds, which go on from the window's clock
// and stand still until the test moves them on; once the test lets go, they run on from where it
// left them.
class DrivenClock {
 public:
  explicit DrivenClock(MainGui* gui)
      : gate_(gui->gate()),
        frames_(gui->window()),
        ms_(std::make_shared<std::atomic<int64_t>>(
            std::chrono::duration_cast<std::chrono::milliseconds>(gate_->now().time_since_epoch()).count())) {
    gate_->set_clock([ms = ms_] { return Clock::time_point(std::chrono::milliseconds(ms->load())); });
  }
  ~DrivenClock() {
    const auto offset = Clock::time_point(std::chrono::milliseconds(ms_->load())) - Clock::now();
    gate_->set_clock([offset] { return Clock::now() + offset; });
  }
  DrivenClock(const DrivenClock&) = delete;
  DrivenClock& operator=(const DrivenClock&) = delete;

  // `ms` of the user's time pass, and the window runs half as long again meanwhile (its animations
  // drawing, `watch` looking at it), as a renderer that draws fast runs Qt Quick's animation clock
  // ahead of the user's: what the window decided by any other clock than its own would show.
  void pass(int ms, const std::function<void()>& watch = {}) {
    pump_until([&] {
      if (watch) watch();
      return false;
    }, ms * 3 / 2);
    jump(ms);
  }
  // The clock moves on at once, and the window shows what that changed.
  void jump(int ms) {
    turn(ms);
    QCoreApplication::processEvents();
    frames_.wait_on_screen();
  }
  // The clock moves on, and nothing else runs: the window draws nothing meanwhile.
  void turn(int ms) {
    *ms_ += ms;
    gate_->clock_moved();
  }

 private:
  InputGate* gate_;
  FramesDrawn frames_;
  std::shared_ptr<std::atomic<int64_t>> ms_;
};

// Each frame the window shows while recording: the panel's band and whether its controls took
// input, read at the frame's synchronisation (the GUI thread waits then when a render thread draws),
// and when it was swapped onto the screen. A renderer made slow takes `slow_ms` longer for the first
// frame of another band.
class FrameLog {
 public:
  struct Frame {
    Clock::time_point at;
    std::string band;
    bool live;
  };

  explicit FrameLog(QQuickWindow* window) : state_(std::make_shared<State>()) {
    links_.push_back(QObject::connect(
        window, &QQuickWindow::afterSynchronizing, window,
        [state = state_, window] {
          std::lock_guard<std::mutex> lock(state->mutex);
          state->synced = {{}, window->property("selectedKeloName").toString().toStdString(),
                           window->property("panelTakesInput").toBool()};
        },
        Qt::DirectConnection));
    links_.push_back(QObject::connect(
        window, &QQuickWindow::beforeRendering, window,
        [state = state_] {
          int slow = 0;
          {
            std::lock_guard<std::mutex> lock(state->mutex);
            if (state->synced.band != state->rendered_band) slow = state->slow_ms;
            state->rendered_band = state->synced.band;
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(slow));
        },
        Qt::DirectConnection));
    links_.push_back(QObject::connect(
        window, &QQuickWindow::frameSwapped, window,
        [state = state_] {
          std::lock_guard<std::mutex> lock(state->mutex);
          if (!state->recording) return;
          state->frames.push_back(state->synced);
          state->frames.back().at = Clock::now();
        },
        Qt::DirectConnection));
  }
  ~FrameLog() {
    for (const auto& link : links_) QObject::disconnect(link);
  }
  FrameLog(const FrameLog&) = delete;
  FrameLog& operator=(const FrameLog&) = delete;

  void record(int slow_ms) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->frames.clear();
    state_->recording = true;
    state_->slow_ms = slow_ms;
  }
  void stop() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->recording = false;
    state_->slow_ms = 0;
  }
  std::vector<Frame> recorded() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->frames;
  }

 private:
  // Shared with the connections, which the render thread may still be in as the log goes.
  struct State {
    std::mutex mutex;
    Frame synced;
    std::string rendered_band;
    bool recording = false;
    int slow_ms = 0;
    std::vector<Frame> frames;
  };
  std::shared_ptr<State> state_;
  std::vector<QMetaObject::Connection> links_;
};

TEST(BandforgeWindow, EveryControlLeavesTheBridgeServingAndTheScreenAgreeingWithTheBand) {
  const auto dir = std::filesystem::temp_directory_path();
  const std::string tag = std::to_string(getpid());
  const std::string file = (dir / ("window_test_controls_" + tag + ".xml")).string();
  // A file Bandforge refuses ("Error document empty").
  const std::string refused_file = (dir / ("window_test_refused_" + tag + ".xml")).string();
  std::filesystem::remove(file);
  { std::ofstream refused(refused_file); }
  std::size_t rows = 0;
  std::size_t table_rows = 0;
  const RunResult result = run_with([&](QQuickWindow* window, MainGui* gui, EmulatorShell& shell) {
    // The client's band, kelo_band0, stays; the controls work mostly on kelo_band1.
    ASSERT_NE(add_started_band(window, gui, shell, "kelo_band0"), nullptr);
    // The band named, which the step needs: a missing one ends the scenario as a failure.
    auto find_band = [&](const char* name) { return band_named(*shell.eco_system(), name); };
    auto band = [&](const char* name) {
      std::shared_ptr<Kelo> found = find_band(name);
      present(found.get(), std::string("band ") + name);
      return found;
    };
    AttachedClient kea;
    ASSERT_TRUE(kea.attach(shell.mux_server().port(), band("kelo_band0")->address()));
    kea.subscribe(band("kelo_band0")->address());
    tsl_session_keys session{};  // the client's side of its secure session with kelo_band0
    PatternKea pattern_kea;      // a second KEA, provisioning kelo_band1
    tsl_session_keys band1_session{};  // its secure session with kelo_band1, once provisioned
    constexpr const char* kRenamed = "b1x";  // kelo_band1 renamed by the user
    // Delivered on the GUI thread after the page's own handlers: once these count a signal, the
    // page has taken it.
    int buzzes = 0, notifications = 0;
    // The scenario's own connections end with it: the window goes on a while after it.
    QObject scenario_scope;
    QObject::connect(gui, &MainGui::buzzBand, &scenario_scope, [&buzzes] { ++buzzes; });
    QObject::connect(gui, &MainGui::notifyStatus, &scenario_scope, [&notifications] { ++notifications; });
    // The LED flashes of a KEA's buzz the panel showed.
    QSignalSpy flashes(item<QObject>(window, "successAnimation"), SIGNAL(started()));

    auto has_tile = [&](const char* name) { return item(window, (std::string("keloTile_") + name).c_str()) != nullptr; };
    auto tile = [&](const char* name) {
      return present(item(window, (std::string("keloTile_") + name).c_str()), std::string("the tile of ") + name);
    };
    auto label = [&](const char* name) {
      return tile(name)->property("keloStatusLabel").toString().toStdString();
    };
    auto text = [&](const char* name) { return prop(window, name, "text").toString().toStdString(); };
    auto shown = [&](const char* name) { return prop(window, name, "visible").toBool(); };
    auto click = [&](const char* name) { QMetaObject::invokeMethod(item<QObject>(window, name), "clicked"); };
    auto tile_signal = [&](const char* name, const char* signal) {
      QMetaObject::invokeMethod(tile(name), signal, Q_ARG(QString, QString::fromLatin1(name)));
    };
    // A real click (or double click) of the user's mouse on the control, where it is now.
    auto mouse_click = [&](const char* name, int clicks = 1) {
      QMetaObject::invokeMethod(item<QObject>(window, "buttonRow"), "forceLayout");
      click_at(window, centre_of(item(window, name)), clicks);
    };
    auto settled = [&](const char* name) {
      const auto b = band(name);
      return pump_until([&] { return b->queued_events() == 0; });
    };
    auto file_dialog = [&](const char* button) {
      click(button);
      QFileDialog* dialog = nullptr;
      EXPECT_TRUE(pump_until([&] { return (dialog = shown_file_dialog()) != nullptr; })) << button;
      return dialog;
    };
    auto escape = [&](QFileDialog* dialog) {
      if (dialog == nullptr) return;
      QKeyEvent press(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
      QCoreApplication::sendEvent(dialog, &press);
    };
    auto choose = [&](QFileDialog* dialog, const std::string& path) {
      if (dialog == nullptr) return;
      dialog->selectFile(QString::fromStdString(path));
      QMetaObject::invokeMethod(dialog, "accept");
    };
    auto log_count = [&](const char* line) {
      return prop(window, "logArea", "text").toString().count(QLatin1String(line));
    };
    // Once the band has handled what it was sent, whatever it told the window has been delivered.
    auto band_answered = [&](const char* name) {
      if (!settled(name)) return false;
      QCoreApplication::processEvents();
      return true;
    };
    // What the page shows: the selected band, its status, buttons and LEDs (unless they run an
    // animation), and every tile's name and label.
    auto page = [&] {
      std::string shot = text("keloNameField") + " " + text("statusText") +
                         (shown("confirmButton") ? " CONFIRMATION" : "") +
                         (shown("provButton") ? " BEGIN" : "") + " leds";
      if (prop(window, "provAnimation", "running").toBool() ||
          prop(window, "confirmAnimation", "running").toBool()) {
        shot += " animated";
      } else {
        for (const char* led : {"led1", "led2", "led3", "led4", "led5"})
          shot += " " + std::to_string(prop(window, led, "opacity").toDouble());
      }
      for (QQuickItem* t : item(window, "keloColumn")->childItems())
        if (t->isVisible())
          shot += " | " + t->property("keloName").toString().toStdString() + ": " +
                  t->property("keloStatusLabel").toString().toStdString();
      return shot;
    };
    constexpr const char* kLoadFailed = "Load failed";
    constexpr const char* kAlreadyProvisioning = "Warning: kelo is already in provision mode";
    std::shared_ptr<Kelo> before_load;
    std::string page_before;
    int failed_loads = 0;
    int already = 0;
    int refusals = 0;
    int band0_rssi = 0;
    int band1_rssi = 0;
    std::vector<int> leds;
    auto leds_show_the_pattern = [&] {
      for (int i = 0; i < 5; ++i)
        EXPECT_NEAR(prop(window, ("led" + std::to_string(i + 1)).c_str(), "opacity").toDouble(), leds[i] ? 0.8 : 0,
                    1e-6)
            << i;
    };
    Bytes key_id, guarded_key, band1_key_id, band1_guarded_key;
    auto ask_guarded_key = [&](AttachedClient& link, const char* name, const Bytes& id, tsl_session_keys& keys) {
      kea_asks_guarded_key(link, band(name)->address(), id, keys);
    };
    auto guarded_key_comes = [&](AttachedClient& link, const char* name, const Bytes& expected, tsl_session_keys& keys) {
      kea_gets_guarded_key(link, band(name)->address(), expected, keys);
    };
    auto make_guarded_key = [&](AttachedClient& link, const char* name, tsl_session_keys& keys, Bytes& id,
                                Bytes& value) { kea_makes_guarded_key(link, band(name)->address(), keys, id, value); };
    int new_port = 0;
    std::size_t clients = 0;
    // What the page put off until the event loop is back (Qt.callLater), and what that put off.
    auto drain = [] {
      for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
    };
    auto focused = [&](const char* name) { return prop(window, name, "activeFocus").toBool(); };
    auto enabled = [&](const char* name) { return prop(window, name, "enabled").toBool(); };
    // The panel has settled after a jump or a swap of its buttons: its controls take input.
    auto panel_settled = [&] {
      return window->property("panelTakesInput").toBool() && prop(window, "buttonRow", "live").toBool();
    };
    // A click of the user's mouse on a band's tile, on its name (away from its icons).
    auto mouse_tile = [&](const char* name) {
      QMetaObject::invokeMethod(item<QObject>(window, "keloColumn"), "forceLayout");
      click_at(window, tile(name)->mapToScene(QPointF(40, 20)));
    };
    // The user clicks into one of the panel's fields, once it takes input again after a jump, and
    // types over what it holds.
    // Why the panel is not live yet: whether the user can see the window, and the frames it drew.
    FramesDrawn drawn(window);
    auto seen_state = [&] {
      return "seeable " + std::to_string(gui->gate()->seeable()) + " (exposed " + std::to_string(window->isExposed()) +
             ", active " + std::to_string(window->isActive()) + "), frames drawn " + std::to_string(drawn.count());
    };
    // The panel looks live as `looks_live` says, and a frame showing it so is on screen: it takes
    // input.
    auto settles = [&](const std::function<bool()>& looks_live) {
      if (!pump_until(looks_live)) return false;
      drawn.wait_on_screen();
      return looks_live();
    };
    auto type_into = [&](const char* field, const char* typed) {
      ASSERT_TRUE(settles([&] { return window->property("panelTakesInput").toBool(); })) << seen_state();
      click_at(window, centre_of(item(window, field)));
      ASSERT_TRUE(focused(field)) << field;
      QMetaObject::invokeMethod(item<QObject>(window, field), "selectAll");
      type(window, QString::fromLatin1(typed));
    };
    // A KEA asks for its guarded key: the band waits, and the page has taken the buzz that says so.
    auto start_wait = [&](AttachedClient& link, const char* name, const Bytes& id, tsl_session_keys& keys) {
      const int before = buzzes;
      ask_guarded_key(link, name, id, keys);
      EXPECT_TRUE(pump_until([&] { return buzzes > before && label(name) == "confirmation_request"; })) << name;
    };
    // A KEA's buzz of its band, answered, and taken by the page.
    auto kea_buzz = [&](AttachedClient& link, const char* name, tsl_session_keys& keys) {
      const int before = notifications;
      const uint8_t buzz = 1;
      EXPECT_EQ(ksp_opcode(link.ask(band(name)->address(), ksp_request(48, {&buzz}), &keys)), 49);
      EXPECT_TRUE(pump_until([&] { return notifications > before; }));
    };
    // The user confirms kelo_band0 in its own panel, picked from its tile unless the panel is
    // there already (and so settled first after a jump): its KEA gets the guarded key.
    auto confirm_band0 = [&](bool pick) {
      if (pick) tile_signal("kelo_band0", "selected");
      ASSERT_EQ(text("keloNameField"), "kelo_band0");
      ASSERT_TRUE(shown("confirmButton"));
      ASSERT_TRUE(settles(panel_settled));
      mouse_click("confirmButton");
      guarded_key_comes(kea, "kelo_band0", guarded_key, session);
    };
    // The tiles drawn as hovered, and which of their mouse areas holds the pointer; empty when none.
    auto hovered_tiles = [&] {
      std::string hovered;
      for (QQuickItem* t : item(window, "keloColumn")->childItems()) {
        if (!t->isVisible() || !t->property("hovered").toBool()) continue;
        hovered += t->property("keloName").toString().toStdString() + ":";
        for (const char* area : {"tileMouse", "claspMouse", "deleteMouse"})
          if (t->findChild<QObject*>(area)->property("containsMouse").toBool()) hovered += std::string(" ") + area;
        hovered += "; ";
      }
      if (!hovered.empty() && window->mouseGrabberItem() != nullptr)
        hovered += std::string("grabbed by ") + window->mouseGrabberItem()->metaObject()->className() + " " +
                   window->mouseGrabberItem()->objectName().toStdString();
      return hovered;
    };
    int64_t frozen_now = 0;
    int flashes_before = 0;
    BuzzFlood flood;
    std::optional<DrivenClock> row_clock;  // the rows that drive the window's clock
    auto takes_input = [&] { return window->property("panelTakesInput").toBool(); };
    // What holds the panel where it is, for a failure to say.
    auto panel_state = [&] {
      QQuickItem* focus = window->activeFocusItem();
      return "user away " + std::to_string(gui->gate()->user_away()) + ", button down " +
             std::to_string(window->property("pointerHeld").toBool()) + ", keyboard in " +
             (focus != nullptr ? focus->objectName().toStdString() : "nothing") + ", name typed " +
             std::to_string(window->property("nameTyped").toBool()) + ", slider held " +
             std::to_string(prop(window, "rssiSlider", "pressed").toBool());
    };
    // How long the user leaves the window alone before the panel moves on its own.
    auto away_after = [&](int ms) { gui->gate()->set_left_alone(std::chrono::milliseconds(ms)); };
    // What each frame the window showed was of the panel.
    FrameLog frames(window);
    std::unique_ptr<QSignalSpy> band0_lights, band1_lights;
    std::string added;  // the band ADD made for the deletes
    Clock::time_point clicked;
    // A band with a name longer than what can be typed, from a file.
    constexpr const char* kLongName = "kelo_band_number_5";
    std::string rssi_before;
    QPoint icon_at;
    auto refused_load = [&] {
      page_before = page();
      before_load = band("kelo_band1");
      failed_loads = log_count(kLoadFailed);
      choose(file_dialog("loadButton"), refused_file);
    };
    // A refused file leaves the page and the bands as they were.
    auto load_refused = [&] {
      ASSERT_TRUE(pump_until([&] { return log_count(kLoadFailed) > failed_loads; }));
      EXPECT_TRUE(
          prop(window, "logArea", "text").toString().contains(QStringLiteral("Error document empty")));
      EXPECT_EQ(page(), page_before);
      EXPECT_EQ(band("kelo_band1"), before_load);
      EXPECT_TRUE(band("kelo_band1")->provisioning.load());
    };

    const struct {
      const char* control;
      std::function<void()> use;
      std::function<void()> agrees;  // the screen with the band, beyond what every row checks
    } table[] = {
        {"ADD", [&] { click("addButton"); },
         [&] {
           EXPECT_TRUE(pump_until([&] { return has_tile("kelo_band1"); }));
           EXPECT_EQ(text("keloNameField"), "kelo_band1");
         }},
        {"a KEA's secure session on kelo_band0",
         [&] {
           open_session(*band("kelo_band0"), session);
           on_kea_name("window_kea", "kelo_band0");  // what the band reports of a validation
         },
         [&] { EXPECT_EQ(label("kelo_band0"), "connected to window_kea"); }},
        {"select", [&] { tile_signal("kelo_band0", "selected"); },
         [&] {
           EXPECT_EQ(text("keloNameField"), "kelo_band0");
           EXPECT_EQ(text("rssiField"), std::to_string(band("kelo_band0")->get_rssi()));
         }},
        {"select another", [&] { tile_signal("kelo_band1", "selected"); },
         [&] { EXPECT_EQ(text("keloNameField"), "kelo_band1"); }},
        {"clasp: unclasp", [&] { tile_signal("kelo_band1", "claspToggled"); },
         [&] {
           ASSERT_TRUE(settled("kelo_band1"));
           EXPECT_FALSE(band("kelo_band1")->clasped.load());
           EXPECT_TRUE(pump_until([&] { return label("kelo_band1") == "inactive"; }));
           EXPECT_DOUBLE_EQ(tile("kelo_band1")->opacity(), 0.5);
         }},
        {"BEGIN PROVISIONING refused: unclasped", [&] { click("provButton"); },
         [&] {
           // The band's own answer, given when it handles the start.
           EXPECT_TRUE(pump_until([&] { return text("provNote") == "Warning: Can not provision an unclasped kelo."; }))
               << text("provNote");
           ASSERT_TRUE(settled("kelo_band1"));
           EXPECT_FALSE(band("kelo_band1")->provisioning.load());
         }},
        {"clasp", [&] { tile_signal("kelo_band1", "claspToggled"); },
         [&] {
           ASSERT_TRUE(settled("kelo_band1"));
           EXPECT_TRUE(band("kelo_band1")->clasped.load());
           EXPECT_TRUE(pump_until([&] { return label("kelo_band1") == "active"; }));
           EXPECT_DOUBLE_EQ(tile("kelo_band1")->opacity(), 1.0);
         }},
        {"RSSI typed",
         [&] { item<QObject>(window, "rssiField")->setProperty("text", QStringLiteral("-77")); },
         [&] {
           EXPECT_TRUE(pump_until([&] { return band("kelo_band1")->get_rssi() == -77; }));
           EXPECT_EQ(text("rssiField"), "-77");
         }},
        {"BEGIN PROVISIONING double click",
         [&] {
           // The bands' clock stands still from here while kelo_band1 provisions (30 s), shows its
           // pattern and bands wait for the user (10 s each): the rows until all is confirmed, the
           // first file dialog's among them, take longer on a busy machine.
           shell.eco_system()->set_now(static_cast<int64_t>(std::time(nullptr)));
           // Both clicks reach the band before its tick.
           already = log_count(kAlreadyProvisioning);
           band("kelo_band1")->events_held.store(true);
           click("provButton");
           click("provButton");
           band("kelo_band1")->events_held.store(false);
         },
         [&] {
           // The band provisions, and takes the second start as the same request.
           ASSERT_TRUE(pump_until([&] { return log_count(kAlreadyProvisioning) > already; }));
           ASSERT_TRUE(band_answered("kelo_band1"));
           EXPECT_TRUE(band("kelo_band1")->provisioning.load());
           EXPECT_EQ(text("statusText"), "provisioning");
           EXPECT_EQ(text("provNote"), "");
         }},
        {"BEGIN PROVISIONING on a provisioning band",
         [&] {
           already = log_count(kAlreadyProvisioning);
           click("provButton");
         },
         [&] {
           ASSERT_TRUE(pump_until([&] { return log_count(kAlreadyProvisioning) > already; }));
           ASSERT_TRUE(band_answered("kelo_band1"));
           EXPECT_TRUE(band("kelo_band1")->provisioning.load());
           EXPECT_EQ(text("statusText"), "provisioning");
           EXPECT_EQ(text("provNote"), "");
         }},
        {"LOAD refused: a provisioning band", refused_load,
         [&] {
           load_refused();
           EXPECT_EQ(text("statusText"), "provisioning");
           EXPECT_TRUE(prop(window, "provAnimation", "running").toBool());
         }},
        {"a KEA's pattern",
         [&] {
           ASSERT_TRUE(pattern_kea.link.attach(shell.mux_server().port(), band("kelo_band1")->address()));
           leds = pattern_kea.pattern(band("kelo_band1")->address());
         },
         [&] {
           ASSERT_EQ(leds.size(), 5u);
           ASSERT_TRUE(pump_until([&] { return text("statusText") == "pattern"; }));
           leds_show_the_pattern();
         }},
        {"LOAD refused: a band showing a pattern", refused_load,
         [&] {
           load_refused();
           EXPECT_EQ(text("statusText"), "pattern");
         }},
        {"BEGIN PROVISIONING refused: secure session",
         [&] {
           tile_signal("kelo_band0", "selected");
           click("provButton");
         },
         [&] {
           EXPECT_TRUE(pump_until([&] { return text("provNote") == std::string("Warning: ") + kProvisionRefusedInSession; }))
               << text("provNote");
           ASSERT_TRUE(settled("kelo_band0"));
           EXPECT_FALSE(band("kelo_band0")->provisioning.load());
           EXPECT_EQ(band("kelo_band0")->current_state(), sm_state::ConnectedKNA);
         }},
        {"a guarded key asked for",
         [&] {
           make_guarded_key(kea, "kelo_band0", session, key_id, guarded_key);
           tile_signal("kelo_band1", "selected");
           ask_guarded_key(kea, "kelo_band0", key_id, session);
         },
         [&] {
           // The band waits for its user, and its buzz shows it.
           EXPECT_TRUE(pump_until([&] {
             return band("kelo_band0")->awaiting_confirmation.load() &&
                    text("statusText") == "confirmation_request";
           }));
           EXPECT_EQ(text("keloNameField"), "kelo_band0");
           EXPECT_TRUE(shown("confirmButton"));
           EXPECT_FALSE(shown("provButton"));
         }},
        {"select the band showing a pattern straight after a band that waits",
         [&] { tile_signal("kelo_band1", "selected"); },
         [&] {
           // Its pattern, and nothing of the other band's wait, for a whole pass of that animation.
           EXPECT_EQ(text("statusText"), "pattern");
           for (int look = 0; look < 2; ++look) {
             EXPECT_FALSE(prop(window, "confirmAnimation", "running").toBool()) << look;
             EXPECT_FALSE(prop(window, "provAnimation", "running").toBool()) << look;
             leds_show_the_pattern();
             if (look == 0) pump_for(1200);
           }
           // The KEA's user found the patterns equal; the band takes the acceptance.
           const BandAddress address = band("kelo_band1")->address();
           EXPECT_TRUE(pattern_kea.accept(address));
           pattern_kea.link.client->send_gob(address_gob(GOB_DISCONNECT, address.data()));
           EXPECT_TRUE(pump_until([&] { return !band("kelo_band1")->connected.load(); }));
         }},
        {"select another while a band waits", [&] { tile_signal("kelo_band1", "selected"); },
         [&] {
           // Nothing of kelo_band1 waits: no CONFIRMATION for it.
           EXPECT_EQ(text("keloNameField"), "kelo_band1");
           EXPECT_FALSE(shown("confirmButton"));
           EXPECT_TRUE(shown("provButton"));
           EXPECT_EQ(label("kelo_band0"), "confirmation_request");
           EXPECT_TRUE(band("kelo_band0")->awaiting_confirmation.load());
         }},
        {"CONFIRMATION of the band that waits",
         [&] {
           tile_signal("kelo_band0", "selected");
           ASSERT_TRUE(shown("confirmButton"));
           click("confirmButton");
         },
         [&] {
           // The client's request succeeds: the guarded key comes.
           guarded_key_comes(kea, "kelo_band0", guarded_key, session);
           ASSERT_TRUE(settled("kelo_band0"));
           EXPECT_FALSE(band("kelo_band0")->awaiting_confirmation.load());
           EXPECT_FALSE(shown("confirmButton"));
           EXPECT_TRUE(shown("provButton"));
         }},
        {"CONFIRMATION clicked right after the panel jumped to another band that waits",
         [&] {
           // The user is at kelo_band0 when kelo_band1's KEA asks for a guarded key.
           tile_signal("kelo_band0", "selected");
           ASSERT_TRUE(shown("provButton"));
           refusals = log_count(kProvisionRefusedInSession);
           const BandAddress address = band("kelo_band1")->address();
           ASSERT_TRUE(pattern_kea.link.connect(address));
           pattern_kea.link.subscribe(address);
           open_session(*band("kelo_band1"), band1_session);
           make_guarded_key(pattern_kea.link, "kelo_band1", band1_session, band1_key_id, band1_guarded_key);
           // "At once" is no time of the user's, however slowly a busy machine runs the window.
           row_clock.emplace(gui);
           ask_guarded_key(pattern_kea.link, "kelo_band1", band1_key_id, band1_session);
           band1_rssi = band("kelo_band1")->get_rssi();
           ASSERT_TRUE(pump_until([&] { return label("kelo_band1") == "confirmation_request"; }));
           row_clock->jump(400);  // the user has left the window alone
           ASSERT_TRUE(pump_until([&] { return text("keloNameField") == "kelo_band1"; }));
           // The clicks meant for kelo_band0 land at once: BEGIN PROVISIONING's place, and the RSSI
           // slider.
           mouse_click("confirmButton");
           click_at(window, centre_of(item(window, "rssiSlider")));
         },
         [&] {
           // They acted on nothing: kelo_band1 still waits and keeps its RSSI, kelo_band0 was asked
           // nothing, and the panel offers kelo_band1's own CONFIRMATION once it has settled.
           QMetaObject::invokeMethod(item<QObject>(window, "rssiTimer"), "triggered");
           EXPECT_EQ(band("kelo_band1")->get_rssi(), band1_rssi);
           EXPECT_EQ(text("rssiField"), std::to_string(band1_rssi));
           ASSERT_TRUE(settled("kelo_band1"));
           ASSERT_TRUE(band_answered("kelo_band0"));
           EXPECT_TRUE(band("kelo_band1")->awaiting_confirmation.load());
           EXPECT_EQ(label("kelo_band1"), "confirmation_request");
           EXPECT_EQ(log_count(kProvisionRefusedInSession), refusals);
           EXPECT_EQ(text("provNote"), "");
           EXPECT_TRUE(shown("confirmButton"));
           row_clock->jump(800);
           row_clock.reset();
           EXPECT_TRUE(settles(panel_settled));
         }},
        {"CONFIRMATION double click",
         [&] {
           tile_signal("kelo_band1", "selected");
           ASSERT_TRUE(shown("confirmButton"));
           refusals = log_count(kProvisionRefusedInSession);
           mouse_click("confirmButton", 2);
         },
         [&] {
           // One confirmation: the KEA gets its key, and BEGIN PROVISIONING, which took
           // CONFIRMATION's place at the first click, took no second one.
           guarded_key_comes(pattern_kea.link, "kelo_band1", band1_guarded_key, band1_session);
           ASSERT_TRUE(band_answered("kelo_band1"));
           EXPECT_FALSE(band("kelo_band1")->awaiting_confirmation.load());
           EXPECT_FALSE(band("kelo_band1")->provisioning.load());
           EXPECT_EQ(text("provNote"), "");
           EXPECT_EQ(log_count(kProvisionRefusedInSession), refusals);
           EXPECT_TRUE(shown("provButton"));
           const BandAddress address = band("kelo_band1")->address();
           pattern_kea.link.client->send_gob(address_gob(GOB_DISCONNECT, address.data()));
           EXPECT_TRUE(pump_until([&] { return !band("kelo_band1")->connected.load(); }));
         }},
        {"a rename typed while another band starts waiting",
         [&] {
           tile_signal("kelo_band1", "selected");
           auto* field = item(window, "keloNameField");
           field->forceActiveFocus();
           QMetaObject::invokeMethod(field, "selectAll");
           type(window, QStringLiteral("b1"));
           const int before = buzzes;
           ask_guarded_key(kea, "kelo_band0", key_id, session);
           ASSERT_TRUE(pump_until([&] { return buzzes > before; }));
           // The user types on: the field is still theirs, for the band it began on.
           EXPECT_EQ(text("keloNameField"), "b1");
           type(window, QStringLiteral("x"));
           press_return(window);
         },
         [&] {
           auto names = shell.eco_system()->band_names();
           EXPECT_EQ(std::set<std::string>(names.begin(), names.end()),
                     (std::set<std::string>{"kelo_band0", kRenamed}));
           EXPECT_TRUE(has_tile(kRenamed));
           // The waiting band comes once the edit is over, and is confirmed there.
           EXPECT_TRUE(pump_until([&] { return text("keloNameField") == "kelo_band0"; }));
           EXPECT_TRUE(settles(panel_settled));
           click("confirmButton");
           guarded_key_comes(kea, "kelo_band0", guarded_key, session);
           shell.eco_system()->set_now(-1);
         }},
        {"an RSSI typed while another band is buzzed",
         [&] {
           tile_signal(kRenamed, "selected");
           ASSERT_TRUE(settles(takes_input));
           auto* field = item(window, "rssiField");
           field->forceActiveFocus();
           QMetaObject::invokeMethod(field, "selectAll");
           type(window, QStringLiteral("-8"));
           band0_rssi = band("kelo_band0")->get_rssi();
           const int before = notifications;
           const uint8_t buzz = 1;
           EXPECT_EQ(ksp_opcode(kea.ask(band("kelo_band0")->address(), ksp_request(48, {&buzz}), &session)), 49);
           ASSERT_TRUE(pump_until([&] { return notifications > before; }));
           EXPECT_EQ(text("keloNameField"), kRenamed);
           type(window, QStringLiteral("5"));
           press_return(window);
         },
         [&] {
           EXPECT_TRUE(pump_until([&] { return band(kRenamed)->get_rssi() == -85; })) << band(kRenamed)->get_rssi();
           EXPECT_EQ(band("kelo_band0")->get_rssi(), band0_rssi);
           // The buzzed band comes once the edit is over, with its own RSSI.
           EXPECT_TRUE(pump_until([&] { return text("keloNameField") == "kelo_band0"; }));
           EXPECT_EQ(text("rssiField"), std::to_string(band0_rssi));
         }},
        {"a tile clicked during a name edit while a band waits",
         [&] {
           // kelo_band1's KEA holds a secure session again; a third band is the one edited. The
           // bands' clock stands still until the waits below are confirmed or made to time out.
           const BandAddress address = band(kRenamed)->address();
           ASSERT_TRUE(pattern_kea.link.connect(address));
           pattern_kea.link.subscribe(address);
           open_session(*band(kRenamed), band1_session);
           frozen_now = static_cast<int64_t>(std::time(nullptr));
           shell.eco_system()->set_now(frozen_now);
           click("addButton");
           ASSERT_TRUE(pump_until([&] { return text("keloNameField") == "kelo_band2"; }));
           type_into("keloNameField", "e1");
           start_wait(kea, "kelo_band0", key_id, session);
           EXPECT_EQ(text("keloNameField"), "e1");
           mouse_tile(kRenamed);
         },
         [&] {
           // The edit went to its band, and the band picked is the one shown, also once the event
           // loop has run: the next click, at the button's place, is BEGIN PROVISIONING for it.
           EXPECT_TRUE(has_tile("e1"));
           drain();
           EXPECT_EQ(text("keloNameField"), kRenamed);
           mouse_click("provButton");
           EXPECT_TRUE(pump_until([&] { return text("provNote") == std::string("Warning: ") + kProvisionRefusedInSession; }))
               << text("provNote");
           // No KEA got a code: kelo_band0 still waits, and its tile says so.
           ASSERT_TRUE(band_answered("kelo_band0"));
           EXPECT_TRUE(band("kelo_band0")->awaiting_confirmation.load());
           EXPECT_EQ(label("kelo_band0"), "confirmation_request");
           confirm_band0(true);
         }},
        {"a tile clicked during an RSSI edit while two bands wait",
         [&] {
           tile_signal("e1", "selected");
           type_into("rssiField", "-5");
           start_wait(kea, "kelo_band0", key_id, session);
           start_wait(pattern_kea.link, kRenamed, band1_key_id, band1_session);
           EXPECT_EQ(text("keloNameField"), "e1");
           mouse_tile("kelo_band0");
         },
         [&] {
           EXPECT_TRUE(pump_until([&] { return shell.eco_system()->get_rssi("e1") == -5; }));
           drain();
           EXPECT_EQ(text("keloNameField"), "kelo_band0");
           // The next click confirms the band picked: its KEA gets its code, the other KEA none.
           mouse_click("confirmButton");
           guarded_key_comes(kea, "kelo_band0", guarded_key, session);
           ASSERT_TRUE(band_answered(kRenamed));
           EXPECT_TRUE(band(kRenamed)->awaiting_confirmation.load());
           // The other band waited from before the user's choice: the panel stays, its tile says it.
           drain();
           EXPECT_EQ(text("keloNameField"), "kelo_band0");
           EXPECT_EQ(label(kRenamed), "confirmation_request");
         }},
        {"a wait that times out during an edit",
         [&] {
           tile_signal("e1", "selected");
           type_into("rssiField", "-6");
           start_wait(kea, "kelo_band0", key_id, session);
           // Both waits time out (kelo_band1's began before the edit): each KEA gets its error.
           shell.eco_system()->set_now(frozen_now + band("kelo_band0")->confirmation_timeout_s + 2);
           EXPECT_EQ(ksp_opcode(kea.reply(band("kelo_band0")->address(), &session)), KSP_OP_ERROR_RESP);
           EXPECT_EQ(ksp_opcode(pattern_kea.link.reply(band(kRenamed)->address(), &band1_session)), KSP_OP_ERROR_RESP);
           ASSERT_TRUE(pump_until([&] {
             return label("kelo_band0") != "confirmation_request" && label(kRenamed) != "confirmation_request";
           }));
           EXPECT_EQ(text("keloNameField"), "e1");
           press_return(window);
         },
         [&] {
           // Nothing waits any more: the panel stays with the band edited, its buttons live.
           EXPECT_TRUE(pump_until([&] { return shell.eco_system()->get_rssi("e1") == -6; }));
           drain();
           EXPECT_EQ(text("keloNameField"), "e1");
           EXPECT_TRUE(enabled("provButton"));
         }},
        {"a wait, then a KEA's buzz of another band, during an edit ended by a click on the panel",
         [&] {
           type_into("keloNameField", "e2");
           start_wait(kea, "kelo_band0", key_id, session);
           kea_buzz(pattern_kea.link, kRenamed, band1_session);
           EXPECT_EQ(text("keloNameField"), "e2");
           flashes_before = flashes.count();
           click_at(window, item(window, "bandPanel")->mapToScene(QPointF(20, 120)));
         },
         [&] {
           // The click ended the edit as Enter does; the band that waits is shown before the buzz.
           EXPECT_TRUE(has_tile("e2"));
           EXPECT_FALSE(focused("keloNameField"));
           EXPECT_TRUE(pump_until([&] { return text("keloNameField") == "kelo_band0"; }));
           // A buzz does not hide it, with no edit either.
           kea_buzz(pattern_kea.link, kRenamed, band1_session);
           drain();
           EXPECT_EQ(text("keloNameField"), "kelo_band0");
           EXPECT_EQ(flashes.count(), flashes_before);
           // Once it is confirmed, the buzzed band shows its flash.
           confirm_band0(false);
           EXPECT_TRUE(pump_until([&] { return text("keloNameField") == kRenamed && flashes.count() > flashes_before; }));
         }},
        {"a name field only clicked into, while a band starts waiting",
         [&] {
           tile_signal("e2", "selected");
           ASSERT_TRUE(settles(takes_input));
           click_at(window, centre_of(item(window, "keloNameField")));
           ASSERT_TRUE(focused("keloNameField"));
           start_wait(kea, "kelo_band0", key_id, session);
         },
         [&] {
           // Nothing was typed: nothing holds the band that waits back once the user leaves the
           // window alone, and the band clicked into keeps its name.
           EXPECT_TRUE(pump_until([&] { return text("keloNameField") == "kelo_band0"; }));
           EXPECT_FALSE(focused("keloNameField"));
           EXPECT_TRUE(has_tile("e2"));
           confirm_band0(false);
         }},
        {"a band picked while two KEAs buzz others every 0.4 s",
         [&] {
           away_after(3000);
           band0_lights = std::make_unique<QSignalSpy>(tile("kelo_band0")->findChild<QObject*>("tileFlash"), SIGNAL(started()));
           band1_lights = std::make_unique<QSignalSpy>(tile(kRenamed)->findChild<QObject*>("tileFlash"), SIGNAL(started()));
           flood.start(kea, band("kelo_band0")->address(), session);
           flood.start(pattern_kea.link, band(kRenamed)->address(), band1_session);
           const int buzzed = notifications;
           ASSERT_TRUE(pump_until([&] { return notifications >= buzzed + 2; }));
           refusals = log_count(kProvisionRefusedInSession);
           mouse_tile("e2");
           // The user looks at the band picked for 1.2 s while the KEAs buzz on, then clicks.
           const int looking = notifications;
           std::string left;
           pump_until([&] {
             if (left.empty() && text("keloNameField") != "e2") left = text("keloNameField");
             return false;
           }, 1200);
           EXPECT_EQ(left, "") << "the panel left the band picked";
           EXPECT_GE(notifications, looking + 2);
           mouse_click("provButton");
           clicked = Clock::now();
         },
         [&] {
           // The click went to the band picked, and each buzz showed on its own band's tile.
           EXPECT_TRUE(pump_until([&] { return band("e2")->provisioning.load(); }));
           EXPECT_EQ(text("provNote"), "");
           EXPECT_EQ(log_count(kProvisionRefusedInSession), refusals);
           EXPECT_GE(band0_lights->count(), 2);
           EXPECT_GE(band1_lights->count(), 2);
           // Left alone for 3 s, the panel goes to a band buzzed (and from one to the other while the
           // user stays away). However slow the renderer, its controls take input only 0.8 s after
           // the window showed that band: the user, back at once, finds them greyed that long.
           frames.record(600);
           ASSERT_TRUE(pump_until([&] { return text("keloNameField") != "e2"; }));
           EXPECT_GE(Clock::now() - clicked, std::chrono::milliseconds(2900));
           move_pointer(window, centre_of(item(window, "logArea")));
           using Frame = FrameLog::Frame;
           std::vector<Frame> shot;
           auto first_shown = [&] {
             return std::find_if(shot.begin(), shot.end(), [](const Frame& f) { return f.band != "e2"; });
           };
           EXPECT_TRUE(pump_until([&] {
             shot = frames.recorded();
             return std::find_if(first_shown(), shot.end(), [](const Frame& f) { return f.live; }) != shot.end();
           }));
           frames.stop();
           const auto shown = first_shown();
           ASSERT_NE(shown, shot.end());
           EXPECT_FALSE(shown->live);
           const auto live = std::find_if(shown, shot.end(), [](const Frame& f) { return f.live; });
           ASSERT_NE(live, shot.end());
           EXPECT_GE(live->at - shown->at, std::chrono::milliseconds(780));

           // Every control of the panel clicked right after a jump, as the user comes back to the
           // window, acts on nothing. The user leaves the window alone for less here, and "right
           // after" is no time of the user's, however slowly a busy machine runs the window.
           away_after(400);
           row_clock.emplace(gui);
           const struct {
             const char* control;
             const char* typed;  // then Return
           } controls[] = {{"keloNameField", "zz"}, {"editIcon", "zz"}, {"rssiSlider", nullptr},
                           {"rssiField", "-9"}, {"provButton", nullptr}};
           for (const auto& c : controls) {
             SCOPED_TRACE(c.control);
             const std::string from = text("keloNameField");
             row_clock->jump(500);
             ASSERT_TRUE(pump_until([&] { return text("keloNameField") != from; })) << panel_state();
             const std::string jumped = text("keloNameField");
             const auto names = shell.eco_system()->band_names();
             const int rssi = band(jumped.c_str())->get_rssi();
             mouse_click(c.control);
             if (c.typed != nullptr) {
               type(window, QString::fromLatin1(c.typed));
               press_return(window);
             }
             drain();
             QMetaObject::invokeMethod(item<QObject>(window, "rssiTimer"), "triggered");
             EXPECT_FALSE(focused("keloNameField"));
             EXPECT_FALSE(focused("rssiField"));
             EXPECT_EQ(shell.eco_system()->band_names(), names);
             EXPECT_EQ(band(jumped.c_str())->get_rssi(), rssi);
             EXPECT_EQ(log_count(kProvisionRefusedInSession), refusals);
             EXPECT_EQ(text("provNote"), "");
           }
           row_clock.reset();
           away_after(300);
           flood.stop();
           EXPECT_EQ(flood.unanswered.load(), 0);
           // The band picked stops provisioning.
           frozen_now = band("e2")->prov_advertising_started_at.load() + band("e2")->prov_advertising_timeout_s + 2;
           shell.eco_system()->set_now(frozen_now);
           EXPECT_TRUE(pump_until([&] { return !band("e2")->provisioning.load() && label("e2") == "activated"; }));
         }},
        {"BEGIN PROVISIONING clicked during an edit while a band waits",
         [&] {
           tile_signal("e2", "selected");
           type_into("keloNameField", "e3");
           start_wait(kea, "kelo_band0", key_id, session);
           mouse_click("provButton");
         },
         [&] {
           // The edit went to its band first, and the click to the band the user saw...
           EXPECT_TRUE(has_tile("e3"));
           EXPECT_TRUE(pump_until([&] { return find_band("e3") != nullptr && find_band("e3")->provisioning.load(); }));
           // ... then the panel goes to the band that waits, which the click did not confirm.
           EXPECT_TRUE(pump_until([&] { return text("keloNameField") == "kelo_band0"; }));
           ASSERT_TRUE(band_answered("kelo_band0"));
           EXPECT_TRUE(band("kelo_band0")->awaiting_confirmation.load());
           confirm_band0(true);
         }},
        {"Tab and Escape in the band's fields",
         [&] {
           tile_signal("e3", "selected");
           rssi_before = text("rssiField");
           click_at(window, centre_of(item(window, "keloNameField")));
           press_key(window, Qt::Key_Tab, QStringLiteral("\t"));
           // Tab goes on to the band's RSSI, and from there back to its name, never to the port field.
           EXPECT_TRUE(focused("rssiField"));
           press_key(window, Qt::Key_Tab, QStringLiteral("\t"));
           EXPECT_TRUE(focused("keloNameField"));
           press_key(window, Qt::Key_Tab, QStringLiteral("\t"));
           EXPECT_TRUE(focused("rssiField"));
           EXPECT_FALSE(focused("portField"));
           QMetaObject::invokeMethod(item<QObject>(window, "rssiField"), "selectAll");
           type(window, QStringLiteral("-33"));
           QMetaObject::invokeMethod(item<QObject>(window, "rssiTimer"), "triggered");
           EXPECT_EQ(shell.eco_system()->get_rssi("e3"), -33);
           press_key(window, Qt::Key_Escape);
         },
         [&] {
           // Escape ends the edit and puts the RSSI from before back, in the band too.
           EXPECT_FALSE(focused("rssiField"));
           EXPECT_EQ(text("rssiField"), rssi_before);
           EXPECT_EQ(std::to_string(shell.eco_system()->get_rssi("e3")), rssi_before);
           EXPECT_EQ(text("keloNameField"), "e3");
           // After Return ended an edit, Tab goes on to the band's other field.
           click_at(window, centre_of(item(window, "keloNameField")));
           press_return(window);
           EXPECT_FALSE(focused("keloNameField"));
           press_key(window, Qt::Key_Tab, QStringLiteral("\t"));
           EXPECT_TRUE(focused("rssiField"));
           EXPECT_FALSE(focused("portField"));
           // An RSSI edit ended on a text that is no value yet, by Tab or by a click elsewhere: the
           // field shows the band's value.
           const struct {
             const char* typed;
             bool by_tab;
           } partials[] = {{"-", true}, {"", false}};
           for (const auto& partial : partials) {
             SCOPED_TRACE(partial.by_tab ? "Tab" : "a click");
             click_at(window, centre_of(item(window, "rssiField")));
             QMetaObject::invokeMethod(item<QObject>(window, "rssiField"), "selectAll");
             press_key(window, Qt::Key_Backspace);
             type(window, QString::fromLatin1(partial.typed));
             if (partial.by_tab) press_key(window, Qt::Key_Tab, QStringLiteral("\t"));
             else click_at(window, item(window, "bandPanel")->mapToScene(QPointF(20, 120)));
             EXPECT_FALSE(focused("rssiField"));
             EXPECT_EQ(text("rssiField"), rssi_before);
             EXPECT_EQ(std::to_string(shell.eco_system()->get_rssi("e3")), rssi_before);
           }
         }},
        {"delete refused: connected", [&] { tile_signal("kelo_band0", "deleteRequested"); },
         [&] {
           EXPECT_EQ(tile("kelo_band0")->findChild<QObject*>("tileStatus")->property("text").toString(),
                     QStringLiteral("Can not remove a Kelo in a connected secure session."));
         }},
        {"delete refused: connected, while the band waits",
         [&] {
           start_wait(kea, "kelo_band0", key_id, session);
           tile_signal("kelo_band0", "deleteRequested");
         },
         [&] {
           // The tile goes on saying that the band waits, whatever the refusal's note.
           EXPECT_EQ(tile("kelo_band0")->property("note").toString().toStdString(),
                     "Can not remove a Kelo in a connected secure session.");
           EXPECT_EQ(label("kelo_band0"), "confirmation_request");
           EXPECT_EQ(tile("kelo_band0")->findChild<QObject*>("tileStatus")->property("text").toString().toStdString(),
                     "confirmation_request");
           confirm_band0(true);
           shell.eco_system()->set_now(-1);
         }},
        {"delete with the mouse: double clicks, and the tile that slides under the pointer",
         [&] {
           const BandAddress address = band(kRenamed)->address();
           pattern_kea.link.client->send_gob(address_gob(GOB_DISCONNECT, address.data()));
           ASSERT_TRUE(pump_until([&] { return !band(kRenamed)->connected.load(); }));
           // A band below the others, selected as it comes.
           click("addButton");
           ASSERT_TRUE(pump_until([&] { return shell.eco_system()->band_count() == 4; }));
           added = shell.eco_system()->band_names().back();
           ASSERT_EQ(text("keloNameField"), added);
           // The pointer comes onto a tile, over its clasp picture, which shows what a click would
           // make of the clasp once a click does: greyed until then, it previews nothing.
           move_pointer(window, tile(kRenamed)->mapToScene(QPointF(40, 20)));
           QQuickItem* clasp = tile(kRenamed)->findChild<QQuickItem*>("claspImage");
           auto previews = [&] { return clasp->property("source").toString().contains("kelobandUnclasped"); };
           EXPECT_FALSE(previews());
           move_pointer(window, centre_of(clasp));
           EXPECT_FALSE(clasp->property("live").toBool());
           EXPECT_FALSE(previews());
           DrivenClock clock(gui);
           FramesDrawn(window).wait_on_screen();
           clock.jump(QGuiApplication::styleHints()->mouseDoubleClickInterval() + 1);
           EXPECT_TRUE(clasp->property("live").toBool());
           EXPECT_TRUE(previews());
         },
         [&] {
           // A double click on a delete icon deletes that band only: the tile below slides under the
           // pointer, and its icon there takes no click until the user has seen it longer than a
           // double click lasts (on the window's clock, driven here): the second click deletes
           // nothing and picks nothing.
           DrivenClock clock(gui);
           FramesDrawn frames(window);
           const int double_click = QGuiApplication::styleHints()->mouseDoubleClickInterval();
           const struct {
             const char* deleted;
             const char* below;
             int gap_ms;
           } doubles[] = {{kRenamed, "e3", 80}, {"e3", added.c_str(), 250}};
           ASSERT_GT(double_click, 250);
           auto names = shell.eco_system()->band_names();
           for (const auto& d : doubles) {
             SCOPED_TRACE(d.deleted);
             move_pointer(window, tile(d.deleted)->mapToScene(QPointF(40, 20)));
             icon_at = centre_of(tile(d.deleted)->findChild<QQuickItem*>("deleteIcon")).toPoint();
             move_pointer(window, icon_at);
             frames.wait_on_screen();
             clock.jump(double_click + 100);
             click_at(window, icon_at, 2, [&] { pump_for(d.gap_ms); });
             ASSERT_TRUE(pump_until([&] { return tile(d.below)->contains(tile(d.below)->mapFromScene(QPointF(icon_at))); }));
             drain();
             const auto gone = std::find(names.begin(), names.end(), d.deleted);
             ASSERT_NE(gone, names.end());
             names.erase(gone);
             EXPECT_EQ(shell.eco_system()->band_names(), names);
             EXPECT_EQ(text("keloNameField"), added);
           }
           // Once the pointer has left, no tile is drawn as hovered, also when it comes onto that
           // icon and leaves at once.
           const QPointF away = centre_of(item(window, "logArea"));
           move_pointer(window, away);
           EXPECT_TRUE(pump_until([&] { return hovered_tiles().empty(); })) << hovered_tiles();
           move_pointer(window, icon_at);
           move_pointer(window, away);
           EXPECT_TRUE(pump_until([&] { return hovered_tiles().empty(); })) << hovered_tiles();
           // Moved onto, the tile shows its icon, which, once seen, deletes its band.
           const QPointF icon = centre_of(tile(added.c_str())->findChild<QQuickItem*>("deleteIcon"));
           move_pointer(window, icon);
           frames.wait_on_screen();
           clock.jump(double_click + 100);
           click_at(window, icon);
           EXPECT_EQ(shell.eco_system()->band_names(), std::vector<std::string>{"kelo_band0"});
           EXPECT_EQ(text("keloNameField"), "kelo_band0");
         }},
        {"SAVE cancelled", [&] { escape(file_dialog("saveButton")); },
         [&] { EXPECT_FALSE(std::filesystem::exists(file)); }},
        {"SAVE to a file", [&] { choose(file_dialog("saveButton"), file); },
         [&] {
           auto saved = CreateEmu(nullptr);
           saved->load(file.c_str());
           EXPECT_EQ(saved->band_names(), std::vector<std::string>{"kelo_band0"});
           // The file gets a band whose name is longer than what can be typed, for the load below.
           ASSERT_TRUE(saved->add_kelo(kLongName));
           saved->save(file.c_str());
         }},
        {"LOAD cancelled",
         [&] {
           before_load = band("kelo_band0");
           escape(file_dialog("loadButton"));
         },
         [&] { EXPECT_EQ(band("kelo_band0"), before_load); }},
        {"LOAD dialog closed", [&] { file_dialog("loadButton")->close(); },
         [&] { EXPECT_EQ(band("kelo_band0"), before_load); }},
        {"LOAD a file", [&] { choose(file_dialog("loadButton"), file); },
         [&] {
           EXPECT_NE(band("kelo_band0"), before_load);
           EXPECT_EQ(shell.eco_system()->band_names(), (std::vector<std::string>{"kelo_band0", kLongName}));
           EXPECT_EQ(text("keloNameField"), kLongName);
           EXPECT_EQ(label("kelo_band0"), "activated");
         }},
        {"a long name loaded, clicked into and out of",
         [&] {
           mouse_tile(kLongName);
           ASSERT_TRUE(settles(takes_input));
           click_at(window, centre_of(item(window, "keloNameField")));
           ASSERT_TRUE(focused("keloNameField"));
           // A character more is refused: what is typed is held to 13 characters.
           type(window, QStringLiteral("x"));
           EXPECT_EQ(text("keloNameField"), kLongName);
           click_at(window, item(window, "bandPanel")->mapToScene(QPointF(20, 120)));
         },
         [&] {
           // The name the user did not change is kept whole, in the window and in the band.
           drain();
           EXPECT_FALSE(focused("keloNameField"));
           EXPECT_EQ(text("keloNameField"), kLongName);
           EXPECT_EQ(shell.eco_system()->band_names(), (std::vector<std::string>{"kelo_band0", kLongName}));
           // Typed over, the 14th character is refused; Escape gives the name back.
           click_at(window, centre_of(item(window, "keloNameField")));
           QMetaObject::invokeMethod(item<QObject>(window, "keloNameField"), "selectAll");
           type(window, QStringLiteral("abcdefghijklmn"));
           EXPECT_EQ(text("keloNameField"), "abcdefghijklm");
           press_key(window, Qt::Key_Escape);
           EXPECT_EQ(text("keloNameField"), kLongName);
           EXPECT_EQ(shell.eco_system()->band_names(), (std::vector<std::string>{"kelo_band0", kLongName}));
           // A character taken out, and Return: still longer than a name typed may be. The name
           // stays, and the log says why.
           click_at(window, centre_of(item(window, "keloNameField")));
           press_key(window, Qt::Key_End);
           press_key(window, Qt::Key_Backspace);
           press_return(window);
           drain();
           EXPECT_EQ(text("keloNameField"), kLongName);
           EXPECT_EQ(shell.eco_system()->band_names(), (std::vector<std::string>{"kelo_band0", kLongName}));
           EXPECT_EQ(log_count("kelo name: 'kelo_band_number_' can not be longer than 13 characters"), 1);
         }},
        {"port field: the port in use",
         [&] {
           clients = shell.mux_server().client_count();
           QObject* field = item<QObject>(window, "portField");
           field->setProperty("text", QString::number(shell.mux_server().port()));
           QMetaObject::invokeMethod(field, "accepted");
         },
         [&] {
           // Nothing restarts: the client and its band's connection stay.
           EXPECT_EQ(shell.mux_server().client_count(), clients);
           EXPECT_TRUE(band("kelo_band0")->connected.load());
           EXPECT_FALSE(
               prop(window, "logArea", "text").toString().contains(QStringLiteral("Restarting Bandforge")));
           EXPECT_FALSE(prop(window, "portField", "activeFocus").toBool());
         }},
        {"port field",
         [&] {
           new_port = free_port_run(1);
           QObject* field = item<QObject>(window, "portField");
           field->setProperty("text", QString::number(new_port));
           QMetaObject::invokeMethod(field, "accepted");
         },
         [&] {
           EXPECT_EQ(text("portField"), std::to_string(new_port));
           EXPECT_EQ(shell.mux_server().port(), new_port);
           // A port change lets every client go; a KEA told the new port attaches there.
           EXPECT_TRUE(kea.client->closed_by_server());
           ASSERT_TRUE(kea.attach(new_port, band("kelo_band0")->address()));
         }},
    };
    table_rows = std::size(table);
    // The panel moves on its own once the user has left the window alone; the rows wait for that
    // only briefly, the row about how long it is excepted.
    away_after(300);
    for (const auto& row : table) {
      SCOPED_TRACE(row.control);
      row.use();
      EXPECT_TRUE(pump_until([] { return shown_file_dialog() == nullptr; }));
      row.agrees();
      // The KEAs' links are the test's again, also after a row that failed while they buzzed.
      flood.stop();
      // The bridge still serves the client: its band's RSSI comes back, as the band has it.
      const auto held = band("kelo_band0");
      ASSERT_NE(held, nullptr);
      EXPECT_TRUE(shell.mux_server().listening());
      EXPECT_EQ(kea.rssi(held->address()), std::optional<int>(held->get_rssi()));
      // Every band has its tile and no tile lacks its band; the port shown is the one served.
      std::set<std::string> tiles;
      for (QQuickItem* t : item(window, "keloColumn")->childItems())
        if (t->isVisible()) tiles.insert(t->property("keloName").toString().toStdString());
      const auto names = shell.eco_system()->band_names();
      EXPECT_EQ(tiles, std::set<std::string>(names.begin(), names.end()));
      EXPECT_EQ(text("portField"), std::to_string(shell.mux_server().port()));
      ++rows;
      if (HasFatalFailure()) return;
    }
  });
  EXPECT_EQ(rows, table_rows);
  EXPECT_EQ(result.code, 0);
  std::filesystem::remove(file);
  std::filesystem::remove(refused_file);
}

// The rules of the window that take time, each on the clock it reads, driven here; the window draws
// on a render thread, as the program's does on an X display (Qt Quick's animation clock moved on by
// each frame drawn), with animations running (a wait's LEDs, a buzz's shake, the tiles' lights).
TEST(BandforgeWindow, GuardsHoldsAndNotesCountTheUsersSeconds) {
  // The program draws with OpenGL there; this test draws in software (Mesa's OpenGL under the
  // sanitizers can hang in the unwinder, and leaves reports), on the same kind of render thread,
  // unless the run chose its render loop. In a process of its own when other tests share this one:
  // neither the tests before it nor those after it run on a loop other than the run's, and Qt Quick
  // gives a screen reader its items only in a process's first application.
  if (testing::UnitTest::GetInstance()->test_to_run_count() > 1) {
    EXPECT_EQ(run_alone("QSG_RENDER_LOOP", kRenderLoopAtStart.empty() ? "threaded" : kRenderLoopAtStart.c_str()), 0);
    return;
  }
  // The only test of this process (as each is under ctest): its first window is still to come.
  if (kRenderLoopAtStart.empty()) setenv("QSG_RENDER_LOOP", "threaded", 1);
  const bool threaded = kRenderLoopAtStart.empty() || kRenderLoopAtStart == "threaded";
  std::size_t steps = 0;
  const RunResult result = run_with([&](QQuickWindow* window, MainGui* gui, EmulatorShell& shell) {
    auto text = [&](const char* name) { return prop(window, name, "text").toString().toStdString(); };
    auto shown = [&](const char* name) { return prop(window, name, "visible").toBool(); };
    auto focused = [&](const char* name) { return prop(window, name, "activeFocus").toBool(); };
    auto keyboard_in = [&] {
      QQuickItem* focus = window->activeFocusItem();
      return focus != nullptr ? focus->objectName().toStdString() : std::string("nothing");
    };
    auto tile = [&](const char* name) {
      return present(item(window, (std::string("keloTile_") + name).c_str()), std::string("the tile of ") + name);
    };
    auto on_tile = [&](const char* name, const char* part) {
      QMetaObject::invokeMethod(item<QObject>(window, "keloColumn"), "forceLayout");
      return centre_of(present(tile(name)->findChild<QQuickItem*>(part), std::string(part) + " of " + name));
    };
    auto on_name = [&](const char* name) {
      QMetaObject::invokeMethod(item<QObject>(window, "keloColumn"), "forceLayout");
      return tile(name)->mapToScene(QPointF(40, 20));
    };
    auto click_on = [&](const char* name) {
      QMetaObject::invokeMethod(item<QObject>(window, "buttonRow"), "forceLayout");
      click_at(window, centre_of(item(window, name)));
    };
    auto started = [&](const char* name) {
      EXPECT_TRUE(pump_until([&] { return item(window, (std::string("keloTile_") + name).c_str()) != nullptr; }));
      std::shared_ptr<Kelo> band = band_named(*shell.eco_system(), name);
      present(band.get(), std::string("band ") + name);
      EXPECT_TRUE(pump_until([&] { return band->current_state() == sm_state::KeaAdvertising && band->queued_events() == 0; }));
      return band;
    };
    auto answered = [&](Kelo& band) {
      EXPECT_TRUE(pump_until([&] { return band.queued_events() == 0; }));
      QCoreApplication::processEvents();
    };
    FramesDrawn frames(window);
    auto on_screen = [&] { frames.wait_on_screen(); };
    // The user picks a band by a click on its tile's name, and sees it in the panel.
    auto pick = [&](const char* name) {
      click_at(window, on_name(name));
      on_screen();
    };
    QObject scenario_scope;
    int notifications = 0;
    QObject::connect(gui, &MainGui::notifyStatus, &scenario_scope, [&notifications] { ++notifications; });
    const int double_click = QGuiApplication::styleHints()->mouseDoubleClickInterval();
    ASSERT_GT(double_click, 100);
    ASSERT_TRUE(pump_until([&] { return window->isExposed() && frames.count() > 0; }));
    if (threaded && QGuiApplication::platformName() == QLatin1String("xcb")) {
      EXPECT_TRUE(pump_until([&] {
        window->update();
        return frames.drawer() != QCoreApplication::instance()->thread();
      })) << "the window draws on a thread of its own";
    }
    // Away from the screen's origin: what the window's input says of where it lands is the window's.
    const QPoint window_at(300, 150);
    window->setPosition(window_at);
    EXPECT_TRUE(pump_until([&] { return window->mapToGlobal(QPoint()) == window_at; }));

    // The keyboard reaches ADD by Tab, each button showing it has it on the way, and Space there adds
    // a band.
    const std::pair<const char*, const char*> marked[] = {
        {"loadButton", "loadFocusMark"}, {"saveButton", "saveFocusMark"}, {"addButton", "addFocusMark"}};
    for (int i = 0; i < 3 && !focused("addButton"); ++i) {
      press_key(window, Qt::Key_Tab, QStringLiteral("\t"));
      for (const auto& [button, mark] : marked) EXPECT_EQ(prop(window, mark, "visible").toBool(), focused(button)) << mark;
    }
    ASSERT_TRUE(focused("addButton")) << keyboard_in();
    press_key(window, Qt::Key_Space, QStringLiteral(" "));
    const auto band0 = started("kelo_band0");
    gui->add_kelo();
    const auto band1 = started("kelo_band1");
    // No wait of the bands times out, however long a step takes on a busy machine.
    shell.eco_system()->set_now(static_cast<int64_t>(std::time(nullptr)));
    SessionKea kea0, kea1;
    kea0.start(shell.mux_server().port(), *band0);
    kea1.start(shell.mux_server().port(), *band1);
    DrivenClock clock(gui);

    {
      SCOPED_TRACE("a band picked stays shown 2.8 s after the user's last input, while KEAs buzz every 0.4 s");
      BuzzFlood flood;
      flood.start(kea1.link, kea1.band, kea1.keys);  // the band picked: its picture shakes
      flood.start(kea0.link, kea0.band, kea0.keys);  // the other: its tile's light, and a jump owed
      pick("kelo_band1");
      ASSERT_EQ(text("keloNameField"), "kelo_band1");
      const int before = notifications;
      std::string left;
      for (int passed = 0; passed < 2800; passed += 200)
        clock.pass(200, [&] {
          if (left.empty() && text("keloNameField") != "kelo_band1") left = text("keloNameField");
        });
      EXPECT_EQ(left, "") << "the panel left the band picked";
      EXPECT_GE(notifications, before + 4);
      clock.pass(300);
      EXPECT_TRUE(pump_until([&] { return text("keloNameField") == "kelo_band0"; }));
      flood.stop();
      EXPECT_EQ(flood.unanswered.load(), 0);
      // The last buzzes reach the page before the user's next pick: nothing is owed from here.
      answered(*band0);
      answered(*band1);
      ++steps;
    }
    // Greyed exactly while the gate refuses: the panel after a jump, its buttons after a swap.
    auto greyed = [&](const char* name) { return prop(window, name, "opacity").toDouble() < 1; };
    // The KEA of kelo_band0 asks for its key while the user has left the window alone: the panel
    // jumps there.
    auto band0_waits_shown = [&] {
      clock.jump(3100);
      kea_asks_guarded_key(kea0.link, kea0.band, kea0.key_id, kea0.keys);
      ASSERT_TRUE(pump_until([&] { return text("keloNameField") == "kelo_band0" && shown("confirmButton"); }));
      on_screen();
    };
    {
      SCOPED_TRACE("a click 0.7 s after a jump is shown acts on nothing, one at 1.0 s acts");
      pick("kelo_band1");
      band0_waits_shown();
      click_on("confirmButton");  // at once: the user had no time to see the band
      clock.pass(700);
      EXPECT_TRUE(greyed("buttonRow"));
      click_on("confirmButton");
      answered(*band0);
      EXPECT_TRUE(band0->awaiting_confirmation.load());
      // Live at the instant the gate turns it live, not a frame of Qt Quick's clock later; it takes
      // the click once a frame shows it live: one before the window drew again acts on nothing.
      clock.jump(99);
      EXPECT_TRUE(greyed("buttonRow"));
      clock.turn(1);
      EXPECT_FALSE(greyed("buttonRow"));
      EXPECT_FALSE(greyed("nameRow"));
      click_on("confirmButton");
      answered(*band0);
      EXPECT_TRUE(band0->awaiting_confirmation.load());
      on_screen();
      click_on("confirmButton");
      kea_gets_guarded_key(kea0.link, kea0.band, kea0.key, kea0.keys);
      // BEGIN PROVISIONING took its place: the same, counted from when the window shows it.
      ASSERT_TRUE(pump_until([&] { return shown("provButton"); }));
      on_screen();
      EXPECT_TRUE(greyed("buttonRow"));
      EXPECT_FALSE(greyed("nameRow"));
      clock.pass(700);
      click_on("provButton");
      answered(*band0);
      EXPECT_EQ(text("provNote"), "");
      clock.pass(300);
      EXPECT_FALSE(greyed("buttonRow"));
      click_on("provButton");
      const std::string refusal = std::string("Warning: ") + kProvisionRefusedInSession;
      ASSERT_TRUE(pump_until([&] { return text("provNote") == refusal; })) << text("provNote");
      // The note says so for 8 s of the user's time.
      on_screen();
      clock.jump(7900);
      EXPECT_EQ(text("keloNameField"), "kelo_band0");
      EXPECT_EQ(text("provNote"), refusal);
      clock.jump(200);
      EXPECT_EQ(text("provNote"), "");
      ++steps;
    }
    {
      SCOPED_TRACE("Tab and Space during the guard change nothing, wherever the keyboard is");
      const struct {
        const char* where;
        std::function<void()> put;
      } keyboards[] = {
          // Return ended an edit of the band's name: the keyboard stays with the band.
          {"bandPanel",
           [&] {
             click_on("keloNameField");
             ASSERT_TRUE(focused("keloNameField"));
             press_return(window);
           }},
          // No field: the window's own root.
          {"", [&] { present(window->activeFocusItem(), "the keyboard's item")->setFocus(false); }},
          {"loadButton", [&] { item(window, "loadButton")->forceActiveFocus(); }},
          {"addButton", [&] { item(window, "addButton")->forceActiveFocus(); }},
      };
      auto mark_of = [&](const std::string& where) -> std::string {
        for (const auto& [button, mark] : marked)
          if (where == button) return mark;
        return "";
      };
      for (const auto& k : keyboards) {
        SCOPED_TRACE(k.where);
        pick("kelo_band1");
        k.put();
        ASSERT_EQ(keyboard_in(), k.where);
        band0_waits_shown();
        EXPECT_FALSE(gui->gate()->keys_live());
        // The control with the keyboard shows that keys are dead.
        const std::string mark = mark_of(k.where);
        if (!mark.empty()) {
          EXPECT_LT(prop(window, mark.c_str(), "opacity").toDouble(), 1);
        }
        clock.jump(200);
        for (Qt::Key key : {Qt::Key_Tab, Qt::Key_Space, Qt::Key_Tab, Qt::Key_Tab, Qt::Key_Tab, Qt::Key_Space})
          press_key(window, key, key == Qt::Key_Tab ? QStringLiteral("\t") : QStringLiteral(" "));
        pump_for(100);
        EXPECT_EQ(keyboard_in(), k.where);
        if (QFileDialog* dialog = shown_file_dialog()) {
          ADD_FAILURE() << "a file dialog opened";
          dialog->reject();
        }
        EXPECT_EQ(shell.eco_system()->band_count(), 2u);
        EXPECT_EQ(text("keloNameField"), "kelo_band0");
        clock.jump(600);
        EXPECT_TRUE(gui->gate()->keys_live());
        if (!mark.empty()) {
          EXPECT_EQ(prop(window, mark.c_str(), "opacity").toDouble(), 1);
        }
        EXPECT_TRUE(band0->awaiting_confirmation.load());
        click_on("confirmButton");
        kea_gets_guarded_key(kea0.link, kea0.band, kea0.key, kea0.keys);
      }
      // Space held down on ADD as the panel jumps: released during the guard, it adds nothing and
      // leaves ADD unpressed, the keyboard on it. Text an input method hands the port field, and a
      // screen reader's press of CONFIRMATION, act on nothing meanwhile either.
      pick("kelo_band1");
      item(window, "addButton")->forceActiveFocus();
      auto space = [&](QEvent::Type type) {
        QKeyEvent key(type, Qt::Key_Space, Qt::NoModifier, QStringLiteral(" "));
        QCoreApplication::sendEvent(window, &key);
      };
      space(QEvent::KeyPress);
      ASSERT_TRUE(prop(window, "addButton", "pressed").toBool());
      band0_waits_shown();
      space(QEvent::KeyRelease);
      EXPECT_FALSE(prop(window, "addButton", "pressed").toBool());
      EXPECT_TRUE(focused("addButton"));
      auto commit = [&](const char* typed) {
        QMetaObject::invokeMethod(item<QObject>(window, "portField"), "selectAll");
        QInputMethodEvent event;
        event.setCommitString(QString::fromLatin1(typed));
        QCoreApplication::sendEvent(QGuiApplication::focusObject(), &event);
        return text("portField");
      };
      auto screen_reader_press = [&](const char* name) {
        QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(item(window, name));
        ASSERT_NE(accessible, nullptr);
        ASSERT_NE(accessible->actionInterface(), nullptr);
        accessible->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
      };
      const std::string port = text("portField");
      item(window, "portField")->forceActiveFocus();
      EXPECT_EQ(commit("7"), port);
      screen_reader_press("confirmButton");
      answered(*band0);
      EXPECT_TRUE(band0->awaiting_confirmation.load());
      clock.jump(800);
      EXPECT_EQ(shell.eco_system()->band_count(), 2u);
      EXPECT_FALSE(prop(window, "addButton", "pressed").toBool());
      EXPECT_NE(commit("7"), port);
      item<QObject>(window, "portField")->setProperty("text", QString::fromStdString(port));
      item(window, "portField")->setFocus(false);
      screen_reader_press("confirmButton");
      kea_gets_guarded_key(kea0.link, kea0.band, kea0.key, kea0.keys);
      // Once the guard is over, Tab goes on from the field the edit ended in.
      pick("kelo_band1");
      click_on("keloNameField");
      press_return(window);
      band0_waits_shown();
      clock.pass(800);
      press_key(window, Qt::Key_Tab, QStringLiteral("\t"));
      EXPECT_TRUE(focused("rssiField")) << keyboard_in();
      click_on("confirmButton");
      kea_gets_guarded_key(kea0.link, kea0.band, kea0.key, kea0.keys);
      ++steps;
    }
    {
      SCOPED_TRACE("a dialog open 5 s while the band shown starts waiting, then closed: a click at once acts on nothing");
      // A dialog the page never names holds the window as well, and the window says so.
      {
        QDialog other;
        other.show();
        EXPECT_TRUE(pump_until([&] { return gui->gate()->held(); }));
        EXPECT_TRUE(shown("dialogHold"));
      }
      EXPECT_FALSE(gui->gate()->held());
      EXPECT_FALSE(shown("dialogHold"));
      for (const char* button : {"saveButton", "loadButton"}) {
        SCOPED_TRACE(button);
        pick("kelo_band1");
        click_on(button);
        QFileDialog* dialog = nullptr;
        ASSERT_TRUE(pump_until([&] { return (dialog = shown_file_dialog()) != nullptr; }));
        EXPECT_TRUE(shown("dialogHold"));
        // The other band starts waiting: the user works in the dialog, and the panel stays.
        kea_asks_guarded_key(kea0.link, kea0.band, kea0.key_id, kea0.keys);
        ASSERT_TRUE(pump_until([&] { return tile("kelo_band0")->property("keloStatusLabel") == "confirmation_request"; }))
            << "the band waits " << band0->awaiting_confirmation.load() << ", its tile says "
            << tile("kelo_band0")->property("keloStatusLabel").toString().toStdString();
        clock.jump(4000);
        EXPECT_EQ(text("keloNameField"), "kelo_band1");
        // The band shown starts waiting too: CONFIRMATION stands where BEGIN PROVISIONING was,
        // drawn behind the dialog.
        kea_asks_guarded_key(kea1.link, kea1.band, kea1.key_id, kea1.keys);
        ASSERT_TRUE(pump_until([&] { return shown("confirmButton"); }));
        on_screen();
        clock.jump(1000);
        dialog->reject();
        ASSERT_TRUE(pump_until([] { return shown_file_dialog() == nullptr; }));
        EXPECT_FALSE(shown("dialogHold"));
        // The window knows that what was under the dialog shows again.
        ASSERT_TRUE(pump_until([&] { return gui->gate()->unseen().isEmpty(); }));
        EXPECT_TRUE(greyed("buttonRow"));
        click_on("confirmButton");
        clock.jump(700);
        click_on("confirmButton");
        answered(*band1);
        EXPECT_TRUE(band1->awaiting_confirmation.load());
        clock.jump(300);
        EXPECT_FALSE(greyed("buttonRow"));
        click_on("confirmButton");

        kea_gets_guarded_key(kea1.link, kea1.band, kea1.key, kea1.keys);
        // kelo_band0 waited all along; its KEA gets its key from its own panel.
        pick("kelo_band0");
        click_on("confirmButton");

        kea_gets_guarded_key(kea0.link, kea0.band, kea0.key, kea0.keys);
      }
      ++steps;
    }
    // The pointer comes onto a band's delete icon, and rests there longer than a double click lasts.
    auto rest_on_delete_icon = [&](const char* name) {
      move_pointer(window, on_name(name));
      const QPointF icon = on_tile(name, "deleteIcon");
      move_pointer(window, icon);
      on_screen();
      clock.jump(double_click + 100);
      return icon;
    };
    // A tile reached in one motion event, or tapped, takes its click: a new one, the pointer away
    // over the title bar. (A tap last: after it the platform reports the mouse's hover anew only at
    // its next press.)
    const std::function<void(QPointF)> one_motion = [&](QPointF at) {
      QTest::mouseMove(window, at.toPoint());
      pointer_at = at;
      click_at(window, at);
    };
    const std::function<void(QPointF)> touch_tap = [&](QPointF at) {
      QTest::touchEvent(window, touch_screen()).press(0, at.toPoint(), window);
      QTest::touchEvent(window, touch_screen()).release(0, at.toPoint(), window);
    };
    auto reach_new_tile = [&](const std::function<void(QPointF)>& reach) {
      const QPointF title(300, 30);  // passing, to and from the first band, no other tile
      move_pointer(window, title);
      gui->add_kelo();
      const std::string added = shell.eco_system()->band_names().back();
      started(added.c_str());
      pick("kelo_band0");
      move_pointer(window, title);
      reach(on_name(added.c_str()));
      EXPECT_TRUE(pump_until([&] { return text("keloNameField") == added; })) << text("keloNameField");
      return added;
    };
    {
      SCOPED_TRACE("a tile reached in one motion event takes its click");
      EXPECT_EQ(reach_new_tile(one_motion), "kelo_band2");
      ++steps;
    }
    {
      SCOPED_TRACE("a double click on a delete icon, the hand trembling between its clicks, deletes one band");
      gui->add_kelo();
      started("kelo_band3");
      const QPointF icon = rest_on_delete_icon("kelo_band2");
      // 1 px moves between the clicks, about 100 ms apart, while the band below slides under the
      // pointer.
      click_at(window, icon, 2, [&] {
        clock.pass(50);
        QTest::mouseMove(window, (icon + QPointF(1, 0)).toPoint());
        clock.pass(50);
        QTest::mouseMove(window, icon.toPoint());
      });
      QCoreApplication::processEvents();
      EXPECT_EQ(shell.eco_system()->band_names(), (std::vector<std::string>{"kelo_band0", "kelo_band1", "kelo_band3"}));
      // The icon that slid under the pointer takes a click once it has been seen longer than a
      // double click lasts.
      on_screen();
      clock.jump(double_click + 100);
      click_at(window, icon);
      EXPECT_EQ(shell.eco_system()->band_names(), (std::vector<std::string>{"kelo_band0", "kelo_band1"}));
      ++steps;
    }
    {
      SCOPED_TRACE("the clasp picture turns its band's clasp once it has been seen, once a double click");
      const QPointF clasp = on_tile("kelo_band1", "claspImage");
      QObject* ring = tile("kelo_band1")->findChild<QObject*>("claspImage");
      auto picture = [&] { return ring->property("source").toString().toStdString(); };
      move_pointer(window, clasp);
      // Not live yet: greyed, it previews nothing, and a click there changes nothing it shows.
      const std::string before = picture();
      EXPECT_FALSE(ring->property("live").toBool());
      click_at(window, clasp);  // at once
      answered(*band1);
      EXPECT_TRUE(band1->clasped.load());
      EXPECT_EQ(picture(), before);
      on_screen();
      clock.jump(double_click + 100);
      click_at(window, clasp, 2);
      answered(*band1);
      EXPECT_FALSE(band1->clasped.load());
      ++steps;
    }
    {
      SCOPED_TRACE("a refused delete's note on the tile stays 8 s of the user's time");
      click_at(window, rest_on_delete_icon("kelo_band0"));
      auto note = [&] { return tile("kelo_band0")->property("note").toString().toStdString(); };
      EXPECT_EQ(note(), "Can not remove a Kelo in a connected secure session.");
      on_screen();
      clock.jump(7900);
      EXPECT_EQ(note(), "Can not remove a Kelo in a connected secure session.");
      clock.jump(200);
      EXPECT_EQ(note(), "");
      ++steps;
    }
    {
      SCOPED_TRACE("a tile tapped takes its click, also during a jump's guard; the panel tapped then takes none");
      pick("kelo_band1");
      band0_waits_shown();
      touch_tap(centre_of(item(window, "confirmButton")));
      answered(*band0);
      EXPECT_TRUE(band0->awaiting_confirmation.load());
      // The tile's place on the screen is inside the panel's place in the window.
      const QPointF tile_at = on_name("kelo_band1");
      ASSERT_TRUE(item(window, "bandPanel")->contains(item(window, "bandPanel")->mapFromScene(tile_at + window_at)));
      touch_tap(tile_at);
      EXPECT_TRUE(pump_until([&] { return text("keloNameField") == "kelo_band1"; })) << text("keloNameField");
      pick("kelo_band0");
      click_on("confirmButton");
      kea_gets_guarded_key(kea0.link, kea0.band, kea0.key, kea0.keys);
      reach_new_tile(touch_tap);
      ++steps;
    }
    shell.eco_system()->set_now(-1);
  });
  EXPECT_EQ(steps, 9u);
  EXPECT_EQ(result.code, 0);
}

#ifdef KELO_HAVE_XCB
// A client of the X display of its own, as another program is.
class OtherXClient {
 public:
  OtherXClient() : c_(xcb_connect(nullptr, nullptr)) {}
  ~OtherXClient() { xcb_disconnect(c_); }  // its windows go with it
  OtherXClient(const OtherXClient&) = delete;
  OtherXClient& operator=(const OtherXClient&) = delete;

  bool connected() const { return xcb_connection_has_error(c_) == 0; }
  xcb_screen_t* screen() const { return xcb_setup_roots_iterator(xcb_get_setup(c_)).data; }
  xcb_atom_t atom(const char* name) {
    std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> got(
        xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, std::strlen(name), name), nullptr), &std::free);
    return got ? got->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
  }
  // A window manager runs: it named its check window on the root.
  bool window_manager_runs() {
    std::unique_ptr<xcb_get_property_reply_t, decltype(&std::free)> got(
        xcb_get_property_reply(
            c_, xcb_get_property(c_, 0, screen()->root, atom("_NET_SUPPORTING_WM_CHECK"), XCB_ATOM_WINDOW, 0, 1),
            nullptr),
        &std::free);
    return got && xcb_get_property_value_length(got.get()) == 4;
  }
  // A window at `place` on the screen, with no frame, that the window manager keeps above the others
  // and never gives the keyboard (a video call's, a recorder's bar).
  void show_above(QRect place) {
    const xcb_window_t w = xcb_generate_id(c_);
    const uint32_t white = screen()->white_pixel;
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, w, screen()->root, static_cast<int16_t>(place.x()),
                      static_cast<int16_t>(place.y()), static_cast<uint16_t>(place.width()),
                      static_cast<uint16_t>(place.height()), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen()->root_visual,
                      XCB_CW_BACK_PIXEL, &white);
    const uint32_t no_keyboard[9] = {1, 0};  // input hint: false
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_HINTS, XCB_ATOM_WM_HINTS, 32, 9, no_keyboard);
    const uint32_t where_asked[18] = {1 | 2 | 4 | 8, static_cast<uint32_t>(place.x()), static_cast<uint32_t>(place.y()),
                                      static_cast<uint32_t>(place.width()), static_cast<uint32_t>(place.height())};
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_NORMAL_HINTS, XCB_ATOM_WM_SIZE_HINTS, 32, 18,
                        where_asked);
    const uint32_t no_frame[5] = {2, 0, 0, 0, 0};  // decorations: none
    const xcb_atom_t motif = atom("_MOTIF_WM_HINTS");
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, motif, motif, 32, 5, no_frame);
    const xcb_atom_t above = atom("_NET_WM_STATE_ABOVE");
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, atom("_NET_WM_STATE"), XCB_ATOM_ATOM, 32, 1, &above);
    xcb_map_window(c_, w);
    xcb_flush(c_);
  }

 private:
  xcb_connection_t* c_;
};

// Under a real window manager (openbox, started here on a display of its own), with the clock the
// test drives: what the window drew under another window kept above it, or off the screen, takes
// input 0.8 s after it shows, however long it was there; the window stays the active one throughout,
// and the pointer in it.
TEST(BandforgeWindow, WhatAnotherWindowOrTheScreensEdgeHidTakesInputOnlyOnceSeen) {
  // Never on a display the test shares: the window manager would manage what else is there.
  if (std::getenv("KELO_WINDOW_MANAGER") == nullptr) {
    EXPECT_EQ(run_alone("KELO_WINDOW_MANAGER", "openbox", true), 0);
    return;
  }
  OtherXClient other;
  ASSERT_TRUE(other.connected());
  ASSERT_FALSE(other.window_manager_runs()) << "the display is the test's own";
  char openbox[] = "openbox";
  char no_session[] = "--sm-disable";
  char* wm_argv[] = {openbox, no_session, nullptr};
  pid_t wm = -1;
  ASSERT_EQ(posix_spawnp(&wm, openbox, nullptr, nullptr, wm_argv, environ), 0)
      << "openbox is not installed: scripts/bootstrap installs it";
  struct StopWm {
    pid_t pid;
    ~StopWm() {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  } stop_wm{wm};
  ASSERT_TRUE(pump_until([&] { return other.window_manager_runs(); })) << "openbox did not start";

  std::size_t steps = 0;
  const RunResult result = run_with([&](QQuickWindow* window, MainGui* gui, EmulatorShell& shell) {
    InputGate* gate = gui->gate();
    auto text = [&](const char* name) { return prop(window, name, "text").toString().toStdString(); };
    auto shown = [&](const char* name) { return prop(window, name, "visible").toBool(); };
    auto on_name = [&](const char* name) {
      QMetaObject::invokeMethod(item<QObject>(window, "keloColumn"), "forceLayout");
      return present(item(window, (std::string("keloTile_") + name).c_str()), name)->mapToScene(QPointF(40, 20));
    };
    auto click_on = [&](const char* name) {
      QMetaObject::invokeMethod(item<QObject>(window, "buttonRow"), "forceLayout");
      click_at(window, centre_of(item(window, name)));
    };
    FramesDrawn frames(window);
    ASSERT_TRUE(pump_until([&] { return window->isExposed() && window->isActive() && frames.count() > 0; }));
    // On the screen with room on its right; then the side bar alone on it, the panel past its edge.
    const QRect screen = window->screen()->geometry();
    const QPoint on_screen(screen.right() + 1 - 640, 100), past_edge(on_screen + QPoint(390, 0));
    auto move_to = [&](QPoint to) {
      window->setPosition(to);
      return pump_until([&] { return window->mapToGlobal(QPoint()) == to; });
    };
    ASSERT_TRUE(move_to(on_screen));
    // The user's pointer rests on the title bar, where it stays in the window whether the window is
    // on the screen or past its edge, and no other window comes.
    QCursor::setPos(on_screen + QPoint(490, 20));
    ASSERT_TRUE(pump_until([&] { return gate->pointer_in(); }));

    std::vector<std::shared_ptr<Kelo>> bands;
    for (const char* name : {"kelo_band0", "kelo_band1"}) bands.push_back(add_started_band(window, gui, shell, name));
    ASSERT_NE(bands[0], nullptr);
    ASSERT_NE(bands[1], nullptr);
    shell.eco_system()->set_now(static_cast<int64_t>(std::time(nullptr)));
    SessionKea kea;
    kea.start(shell.mux_server().port(), *bands[0]);
    DrivenClock clock(gui);
    auto answered = [&] {
      EXPECT_TRUE(pump_until([&] { return bands[0]->queued_events() == 0; }));
      QCoreApplication::processEvents();
    };
    // The panel shows kelo_band1, picked; kelo_band0's KEA asks for its key while the panel's place
    // is out of sight, with the user away: the panel jumps there, its CONFIRMATION where BEGIN
    // PROVISIONING was. It stays out of sight 2.5 s, then shows: a click at once acts on nothing,
    // one 1.0 s after acts.
    auto jump_out_of_sight = [&](const std::function<void()>& hide, const std::function<void()>& show) {
      click_at(window, on_name("kelo_band1"));
      ASSERT_EQ(text("keloNameField"), "kelo_band1");
      hide();
      QQuickItem* panel = item(window, "bandPanel");
      const QRect panel_place = panel->mapRectToScene(QRectF(0, 0, panel->width(), panel->height())).toAlignedRect();
      ASSERT_TRUE(pump_until([&] { return (QRegion(panel_place) - gate->unseen()).isEmpty(); }))
          << "the window does not know the panel hidden: " << gate->unseen().rectCount() << " parts hidden, around "
          << gate->unseen().boundingRect().x() << "," << gate->unseen().boundingRect().y();
      EXPECT_TRUE(window->isActive());
      clock.jump(3100);
      kea_asks_guarded_key(kea.link, kea.band, kea.key_id, kea.keys);
      ASSERT_TRUE(pump_until([&] { return text("keloNameField") == "kelo_band0" && shown("confirmButton"); }));
      frames.wait_on_screen();
      clock.pass(2500);
      show();
      ASSERT_TRUE(pump_until([&] { return gate->unseen().isEmpty(); }));
      EXPECT_TRUE(window->isActive());
      EXPECT_TRUE(gate->pointer_in());
      click_on("confirmButton");
      answered();
      EXPECT_TRUE(bands[0]->awaiting_confirmation.load());
      clock.jump(1000);
      click_on("confirmButton");
      kea_gets_guarded_key(kea.link, kea.band, kea.key, kea.keys);
    };
    {
      SCOPED_TRACE("another window kept above the panel");
      std::optional<OtherXClient> program;
      jump_out_of_sight(
          [&] {
            program.emplace();
            program->show_above(QRect(on_screen + QPoint(240, 50), QSize(400, 300)));
          },
          [&] { program.reset(); });
      ++steps;
    }
    {
      SCOPED_TRACE("the panel past the screen's edge");
      jump_out_of_sight([&] { ASSERT_TRUE(move_to(past_edge)); }, [&] { ASSERT_TRUE(move_to(on_screen)); });
      ++steps;
    }
    shell.eco_system()->set_now(-1);
  });
  EXPECT_EQ(steps, 2u);
  EXPECT_EQ(result.code, 0);
}
#endif

// Whatever dialog of the window is open.
TEST(BandforgeWindow, ClosingTheWindowClosesTheBridgeAtOnce) {
  bool checked = false;
  const RunResult result = run_with([&checked](QQuickWindow* window, MainGui* gui, EmulatorShell& shell) {
    const auto band = add_started_band(window, gui, shell, "kelo_band0");
    ASSERT_NE(band, nullptr);
    const int port = shell.mux_server().port();
    ASSERT_GT(port, 0);
    // Clients attached and scanning, so that the band's advertisements flow while the window closes.
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < 3; ++i) {
      clients.push_back(std::make_unique<RawClient>(port));
      ASSERT_TRUE(clients.back()->read_gob().has_value());
      clients.back()->send_gob(Bytes{0});
    }
    ASSERT_TRUE(pump_until([&] { return shell.mux_server().client_count() == 3; }));
    ASSERT_TRUE(clients.front()->read_gob_of_type(129).has_value());
    // The LOAD dialog is open: the window takes no click meanwhile, but its close.
    QMetaObject::invokeMethod(item<QObject>(window, "loadButton"), "clicked");
    ASSERT_TRUE(pump_until([] { return shown_file_dialog() != nullptr; }));
    click_at(window, centre_of(item(window, "addButton")));
    QCoreApplication::processEvents();
    EXPECT_EQ(shell.eco_system()->band_count(), 1u);

    const auto closing = Clock::now();
    window->close();
    const auto closed = Clock::now();
    std::cout << "window close: " << std::chrono::duration_cast<std::chrono::milliseconds>(closed - closing).count()
              << " ms" << std::endl;
    // Before the event loop runs again: no server listens and every client has been let go.
    EXPECT_FALSE(shell.mux_server().listening());
    EXPECT_EQ(shell.mux_server().client_count(), 0u);
    EXPECT_FALSE(RawClient(port).connected());
    for (auto& client : clients) EXPECT_TRUE(client->closed_by_server());
    checked = true;
  });
  EXPECT_TRUE(checked);
  EXPECT_EQ(result.code, 0);
}

// The program lives until the user closes its main window: a platform window made anew (which
// hides the window for a moment) leaves the bridge serving.
TEST(BandforgeWindow, PlatformWindowMadeAnewKeepsTheProgramServing) {
  bool checked = false;
  const RunResult result = run_with([&checked](QQuickWindow* window, MainGui* gui, EmulatorShell& shell) {
    ASSERT_NE(add_started_band(window, gui, shell, "kelo_band0"), nullptr);
    const int port = shell.mux_server().port();
    window->destroy();
    window->create();
    window->show();
    ASSERT_TRUE(pump_until([&] { return window->isExposed(); }));
    EXPECT_TRUE(shell.mux_server().listening());
    EXPECT_TRUE(shell.mux_thread_running());
    RawClient client(port);
    EXPECT_TRUE(client.read_gob().has_value()) << "the handshake";
    EXPECT_TRUE(pump_until([&] { return shell.mux_server().client_count() == 1; }));
    checked = true;
  });
  EXPECT_TRUE(checked);
  EXPECT_EQ(result.code, 0);
}

TEST(BandforgeWindow, PageFollowsTheBridgeSignals) {
  const RunResult result = run_with([](QQuickWindow* window, MainGui* gui, EmulatorShell& shell) {
    auto status = [&] { return prop(window, "statusText", "text").toString().toStdString(); };
    auto name = [&] { return prop(window, "keloNameField", "text").toString().toStdString(); };
    auto opacity = [&](const char* led) { return prop(window, led, "opacity").toDouble(); };
    QObject* add = item<QObject>(window, "addButton");
    ASSERT_NE(add, nullptr);

    // ADD stops calling the population at six bands.
    for (int i = 0; i < 7; ++i) {
      QMetaObject::invokeMethod(add, "clicked");
      if (i < 6) {
        ASSERT_TRUE(pump_until([&] { return item(window, ("keloTile_kelo_band" + std::to_string(i)).c_str()) != nullptr; }))
            << i;
      }
    }
    EXPECT_EQ(shell.eco_system()->band_count(), 6u);
    EXPECT_TRUE(prop(window, "logArea", "text")
                    .toString()
                    .contains(QStringLiteral("\nAlready have 6 Kelo Bands, cannot create more")));
    // The log scrolls on while KEAs work: the refusal stays by the buttons too.
    EXPECT_EQ(prop(window, "provNote", "text").toString(), QStringLiteral("Already have 6 Kelo Bands, cannot create more"));
    EXPECT_TRUE(prop(window, "provNote", "visible").toBool());
    EXPECT_TRUE(pump_until([&] { return name() == "kelo_band5"; })) << "a new band becomes the selected one: " << name();
    // A jump to another band (a KEA's buzz of it) leaves ADD's refusal its time.
    on_notify_status(true, "kelo_band3");
    EXPECT_TRUE(pump_until([&] { return name() == "kelo_band3"; }));
    EXPECT_EQ(prop(window, "provNote", "text").toString(), QStringLiteral("Already have 6 Kelo Bands, cannot create more"));
    QMetaObject::invokeMethod(item(window, "keloTile_kelo_band5"), "selected", Q_ARG(QString, QStringLiteral("kelo_band5")));

    // The RSSI field: the population hears whole values only, and the panel shows the band again
    // after another band was shown.
    QObject* rssi_field = item<QObject>(window, "rssiField");
    ASSERT_NE(rssi_field, nullptr);
    auto population = shell.eco_system();
    // The page's one-second timer sends what was typed: its tick is made here, not waited for.
    QObject* rssi_timer = item<QObject>(window, "rssiTimer");
    ASSERT_NE(rssi_timer, nullptr);
    for (const char* partial : {"", "-"}) {
      rssi_field->setProperty("text", QString::fromLatin1(partial));
      QMetaObject::invokeMethod(rssi_timer, "triggered");
      EXPECT_EQ(population->get_rssi("kelo_band5"), -60) << "'" << partial << "'";
    }
    rssi_field->setProperty("text", QStringLiteral("-85"));
    EXPECT_TRUE(pump_until([&] { return population->get_rssi("kelo_band5") == -85; }));
    for (const char* band : {"kelo_band4", "kelo_band5"}) {
      QQuickItem* t = item(window, (std::string("keloTile_") + band).c_str());
      ASSERT_NE(t, nullptr);
      QMetaObject::invokeMethod(t, "selected", Q_ARG(QString, QString::fromLatin1(band)));
      EXPECT_EQ(name(), band);
    }
    EXPECT_EQ(prop(window, "rssiField", "text").toString(), QStringLiteral("-85"));
    EXPECT_DOUBLE_EQ(prop(window, "rssiSlider", "value").toDouble(), -85);
    EXPECT_EQ(population->get_rssi("kelo_band4"), -60);

    // A pattern lights the LEDs of its ones.
    std::vector<int> pattern{1, 0, 1, 0, 1};
    on_display_pattern(pattern, "kelo_band5");
    EXPECT_EQ(status(), "pattern");
    const double expected[] = {0.8, 0, 0.8, 0, 0.8};
    const char* leds[] = {"led1", "led2", "led3", "led4", "led5"};
    for (int i = 0; i < 5; ++i) EXPECT_NEAR(opacity(leds[i]), expected[i], 1e-6) << leds[i];
    pump_for(100);
    QDir().mkpath(QStringLiteral(SHELL_ARTIFACTS_DIR));
    window->grabWindow().save(QStringLiteral(SHELL_ARTIFACTS_DIR "/bandforge-pattern.png"));

    // KEA names.
    on_kea_name("kea_one", "kelo_band5");
    EXPECT_EQ(status(), "connected to kea_one");
    on_kea_name("No Kea's are connected", "kelo_band5");
    EXPECT_EQ(status(), "activated");

    // Unclasping through the tile halves its opacity and tells the population.
    QQuickItem* tile = item(window, "keloTile_kelo_band5");
    ASSERT_NE(tile, nullptr);
    QMetaObject::invokeMethod(tile, "claspToggled", Q_ARG(QString, QStringLiteral("kelo_band5")));
    EXPECT_EQ(tile->property("keloStatusLabel").toString(), QStringLiteral("inactive"));
    EXPECT_DOUBLE_EQ(tile->opacity(), 0.5);
    QMetaObject::invokeMethod(tile, "claspToggled", Q_ARG(QString, QStringLiteral("kelo_band5")));
    EXPECT_EQ(tile->property("keloStatusLabel").toString(), QStringLiteral("active"));
    EXPECT_DOUBLE_EQ(tile->opacity(), 1.0);

    // The (hidden) provisions button opens the KEA popup for the selected band.
    QMetaObject::invokeMethod(item<QObject>(window, "viewProvisionsButton"), "clicked");
    ASSERT_TRUE(pump_until([&] { return item(window, "keaPopup") != nullptr; }));
    EXPECT_EQ(prop(window, "popupTitle", "text").toString(), QStringLiteral("Provisions for kelo_band5"));
    EXPECT_EQ(prop(window, "keaPopup", "keaList").toStringList(), QStringList());
    item(window, "keaPopup")->deleteLater();
    pump_until([&] { return item(window, "keaPopup") == nullptr; }, 1000);

    // A confirmation swaps the buttons of its band until the user confirms; two bands may wait.
    auto select = [&](const char* band) {
      QMetaObject::invokeMethod(item(window, (std::string("keloTile_") + band).c_str()), "selected",
                                Q_ARG(QString, QString::fromLatin1(band)));
    };
    auto offers_confirmation = [&] {
      const bool confirm = prop(window, "confirmButton", "visible").toBool();
      EXPECT_EQ(prop(window, "confirmButton", "enabled").toBool(), confirm);
      EXPECT_NE(prop(window, "provButton", "visible").toBool(), confirm);
      return confirm;
    };
    on_start_confirmation("kelo_band5");
    on_start_confirmation("kelo_band4");
    for (const char* band : {"kelo_band5", "kelo_band4"}) {
      select(band);
      EXPECT_EQ(status(), "confirmation_request") << band;
      EXPECT_TRUE(offers_confirmation()) << band;
    }
    select("kelo_band3");
    EXPECT_FALSE(offers_confirmation());
    select("kelo_band5");
    gui->user_confirmation("kelo_band5");
    EXPECT_EQ(status(), "activated");
    EXPECT_FALSE(offers_confirmation());
    select("kelo_band4");
    EXPECT_TRUE(offers_confirmation());
    gui->user_confirmation("kelo_band4");
    EXPECT_FALSE(offers_confirmation());
    select("kelo_band5");

    // A name edit renames the band when the population takes the name, else the old one stays.
    auto* field = item(window, "keloNameField");
    ASSERT_NE(field, nullptr);
    auto edit = [&](const char* text) {
      field->forceActiveFocus();
      QMetaObject::invokeMethod(field, "selectAll");
      if (*text == '\0') press_key(window, Qt::Key_Backspace);
      type(window, QString::fromLatin1(text));
      press_return(window);
    };
    edit("renamed");
    EXPECT_EQ(name(), "renamed");
    EXPECT_NE(item(window, "keloTile_renamed"), nullptr);
    EXPECT_EQ(shell.eco_system()->band_names().back(), "renamed");
    for (const char* refused : {"kelo_band0", ""}) {
      edit(refused);
      EXPECT_EQ(name(), "renamed") << "'" << refused << "'";
    }
    EXPECT_EQ(shell.eco_system()->band_names().back(), "renamed");
    EXPECT_EQ(tile->property("keloName").toString(), QStringLiteral("renamed"));

    // Removing the selected band selects the first one; removing the last resets the panel.
    gui->remove_kelo("renamed");
    EXPECT_EQ(name(), "kelo_band0");
    gui->remove_kelo("no_such_band");  // refused: nothing changes
    EXPECT_EQ(shell.eco_system()->band_count(), 5u);
    for (int i = 0; i < 5; ++i) gui->remove_kelo(QString::fromStdString("kelo_band" + std::to_string(i)));
    EXPECT_EQ(name(), "No Kelo Bands");
    EXPECT_EQ(status(), "Click on orange ADD button below");
    EXPECT_FALSE(prop(window, "rssiRow", "visible").toBool());

    // A failed port change empties and focuses the port field.
    const int taken = free_port_run(1);
    PortHolder holder(taken);
    ASSERT_TRUE(holder.ok());
    gui->set_port_number(taken);
    EXPECT_EQ(prop(window, "portField", "text").toString(), QString());
    EXPECT_TRUE(prop(window, "portField", "activeFocus").toBool());
    EXPECT_EQ(gui->get_port_number(), QString());
  });
  EXPECT_EQ(result.code, 0);
}

// BEGIN PROVISIONING on a band that a client polls over the bridge. Whatever the client's traffic
// did to the band before the band's tick, the screen says what the band does: its refusal under
// the button and no provisioning, or no refusal, "provisioning" and the LEDs' animation, which the
// client connecting again meanwhile leaves running.
TEST(BandforgeWindow, ProvisioningStartShowsWhatTheBandDoes) {
  const RunResult result = run_with([](QQuickWindow* window, MainGui* gui, EmulatorShell& shell) {
    const auto band = add_started_band(window, gui, shell, "kelo_band0");
    ASSERT_NE(band, nullptr);
    RawClient client(shell.mux_server().port());
    ASSERT_TRUE(client.read_gob().has_value());  // the handshake
    const BandAddress address = band->address();
    auto connect = [&] { client.send_gob(connect_gob(address.data())); };
    auto disconnect = [&] { client.send_gob(address_gob(GOB_DISCONNECT, address.data())); };
    QObject* prov = item<QObject>(window, "provButton");
    ASSERT_NE(prov, nullptr);
    auto note = [&] { return prop(window, "provNote", "text").toString().toStdString(); };
    auto status = [&] { return prop(window, "statusText", "text").toString().toStdString(); };
    auto animated = [&] { return prop(window, "provAnimation", "running").toBool(); };
    // Delivered on the GUI thread after the page's own handler: when this counts a name, the page
    // has taken it.
    int kea_names = 0;
    QObject scenario_scope;  // the connection ends with the scenario, not with the window
    QObject::connect(gui, &MainGui::setKeaName, &scenario_scope, [&kea_names] { ++kea_names; });

    const struct {
      const char* what;
      bool session;  // the client holds a secure session at the click
      std::function<void()> ahead;  // the client's request, handled before the click, queued in the band
      std::string refusal;  // empty: the band provisions
    } cases[] = {
        {"the session ends", true, disconnect, ""},
        {"the client connects", false, connect, "Warning: Can not provision a kelo while a KEA is connected to it."},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      if (c.session) {
        connect();
        ASSERT_TRUE(client.read_gob_of_type(GOB_CONNECTED).has_value());
        ASSERT_TRUE(pump_until([&] { return band->current_state() == sm_state::PreConKEA; }));
        hold_secure_session(*band);
      }
      band->events_held.store(true);
      c.ahead();
      ASSERT_TRUE(pump_until([&] { return band->queued_events() == 1; }));
      QMetaObject::invokeMethod(prov, "clicked");
      band->events_held.store(false);
      ASSERT_TRUE(pump_until([&] { return band->queued_events() == 0; }));

      const bool starts = c.refusal.empty();
      EXPECT_EQ(band->provisioning.load(), starts);
      if (starts) {
        ASSERT_TRUE(pump_until([&] { return status() == "provisioning"; })) << status();
        EXPECT_EQ(note(), "");
        EXPECT_TRUE(animated());
        // The client polls again: connected to a band that provisions, which goes on showing it.
        const int names = kea_names;
        connect();
        ASSERT_TRUE(client.read_gob_of_type(GOB_CONNECTED).has_value());
        ASSERT_TRUE(pump_until([&] { return kea_names > names; }));
        EXPECT_EQ(status(), "provisioning");
        EXPECT_TRUE(animated());
        EXPECT_TRUE(band->provisioning.load());
        // The client leaves and the provisioning times out: the screen follows.
        disconnect();
        ASSERT_TRUE(pump_until([&] { return !band->connected.load() && band->queued_events() == 0; }));
        shell.eco_system()->set_now(static_cast<int64_t>(std::time(nullptr)) + band->prov_advertising_timeout_s + 2);
        ASSERT_TRUE(pump_until([&] { return !band->provisioning.load() && status() == "activated"; })) << status();
        shell.eco_system()->set_now(-1);
        EXPECT_FALSE(animated());
      } else {
        ASSERT_TRUE(pump_until([&] { return note() == c.refusal; })) << note();
        EXPECT_NE(status(), "provisioning");
        EXPECT_FALSE(animated());
        disconnect();
        ASSERT_TRUE(pump_until([&] {
          return !band->connected.load() && band->current_state() == sm_state::KeaAdvertising &&
                 band->queued_events() == 0;
        }));
      }
    }
  });
  EXPECT_EQ(result.code, 0);
}

// The band list under a resting pointer, on the user's clock (driven here): the wheel scrolls it
// over an icon that takes no click yet; of the icons the list carries along, only the one that
// comes under the pointer is new, the others stay live; a tap where a tile shows no delete icon acts
// on nothing.
TEST(BandforgeWindow, TheWheelScrollsTheBandsWhereverThePointerRestsAndOnlyTheIconUnderItIsNew) {
  int notches = 0;
  const RunResult result = run_with([&](QQuickWindow* window, MainGui* gui, EmulatorShell& shell) {
    // More than the list shows at once (a file may hold more than ADD makes).
    constexpr int kBands = 12;
    for (int i = 0; i < kBands; ++i) shell.eco_system()->add_kelo("");
    auto tile = [&](int i) {
      const std::string name = "keloTile_kelo_band" + std::to_string(i);
      return present(item(window, name.c_str()), name);
    };
    auto icon = [&](int i, const char* name) {
      return present(tile(i)->findChild<QQuickItem*>(name), std::string(name) + " of tile " + std::to_string(i));
    };
    auto live = [&](int i) { return icon(i, "claspImage")->property("live").toBool(); };
    ASSERT_TRUE(pump_until([&] { return item(window, "keloTile_kelo_band11") != nullptr; }));
    QQuickItem* list = item(window, "keloFlick");
    FramesDrawn frames(window);
    frames.wait_on_screen();
    DrivenClock clock(gui);
    const int double_click = QGuiApplication::styleHints()->mouseDoubleClickInterval();
    // The pointer rests in the window, away from the list; every ring has been seen longer than a
    // double click since its tile was made and since the pointer came in.
    move_pointer(window, centre_of(item(window, "keloNameField")));
    frames.wait_on_screen();
    clock.jump(double_click + 100);
    for (int i = 0; i < kBands; ++i) ASSERT_TRUE(live(i)) << "ring " << i;

    const QPointF at = centre_of(icon(1, "claspImage"));
    auto under = [&](const char* part) {
      for (int i = 0; i < kBands; ++i) {
        QQuickItem* it = part != nullptr ? icon(i, part) : tile(i);
        if (it->contains(it->mapFromScene(at))) return i;
      }
      return -1;
    };
    // The farthest down the list the pointer has been, at any frame (a flick may overshoot the end).
    qreal farthest = 0;
    QObject scope;
    QObject::connect(window, &QQuickWindow::afterAnimating, &scope, [&] {
      farthest = std::max(farthest, list->property("contentY").toReal() + at.y() - list->mapToScene(QPointF()).y());
    });
    // Rings the list carried along but never under the pointer took nothing new.
    auto only_rings_under_the_pointer_are_new = [&] {
      const int ring = under("claspImage");
      if (ring >= 0) {
        EXPECT_FALSE(live(ring)) << "the ring under the pointer, of tile " << ring;
      }
      EXPECT_TRUE(live(0));
      for (int i = 0; i < kBands; ++i) {
        QQuickItem* it = icon(i, "claspImage");
        if (it->mapToItem(list->property("contentItem").value<QQuickItem*>(), QPointF()).y() > farthest + 1) {
          EXPECT_TRUE(live(i)) << "ring " << i << ", never under the pointer";
        }
      }
    };
    move_pointer(window, at);
    frames.wait_on_screen();
    EXPECT_FALSE(live(1));
    // Notch by notch, the list at rest after each, down to its end.
    while (!list->property("atYEnd").toBool() && notches < 10) {
      SCOPED_TRACE(notches);
      const qreal before = list->property("contentY").toReal();
      QWheelEvent wheel(at, window->mapToGlobal(at.toPoint()), QPoint(), QPoint(0, -120), Qt::NoButton,
                        Qt::NoModifier, Qt::NoScrollPhase, false);
      // The list takes the time between notches from them, as a wheel's come.
      wheel.setTimestamp(static_cast<ulong>(
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count()));
      QCoreApplication::sendEvent(window, &wheel);
      ++notches;
      ASSERT_TRUE(pump_until([&] { return !list->property("moving").toBool(); }));
      EXPECT_GT(list->property("contentY").toReal(), before) << "the wheel over " << under("claspImage");
      frames.wait_on_screen();
      only_rings_under_the_pointer_are_new();
    }
    EXPECT_TRUE(list->property("atYEnd").toBool());

    // One frame of a flick up puts tile 4's ring under the pointer.
    clock.jump(double_click + 100);
    list->setProperty("contentY", 4 * 60 + 30 - at.y() + list->mapToScene(QPointF()).y());
    frames.wait_on_screen();
    ASSERT_EQ(under("claspImage"), 4);
    for (int i = 0; i < kBands; ++i) EXPECT_EQ(live(i), i != 4) << "ring " << i;
    // It takes no click until it has been seen there a double click's time.
    const std::shared_ptr<Kelo> band = band_named(*shell.eco_system(), "kelo_band4");
    present(band.get(), "kelo_band4");
    click_at(window, at);
    EXPECT_TRUE(pump_until([&] { return band->queued_events() == 0; }));
    QCoreApplication::processEvents();
    EXPECT_TRUE(band->clasped.load());

    // A tap where the tile above shows no delete icon acts on nothing: neither deletes nor picks.
    const std::string shown = prop(window, "keloNameField", "text").toString().toStdString();
    const QPointF place = centre_of(icon(3, "deleteIcon"));
    ASSERT_FALSE(icon(3, "deleteIcon")->isVisible());
    QTest::touchEvent(window, touch_screen()).press(0, place.toPoint(), window);
    QTest::touchEvent(window, touch_screen()).release(0, place.toPoint(), window);
    pump_for(300);
    EXPECT_EQ(prop(window, "keloNameField", "text").toString().toStdString(), shown);
    EXPECT_EQ(shell.eco_system()->band_count(), static_cast<std::size_t>(kBands));
  });
  EXPECT_GT(notches, 1);
  EXPECT_EQ(result.code, 0);
}

}  // namespace
