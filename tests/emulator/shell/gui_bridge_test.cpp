// MainGui without a window: file paths from dialog URLs, the emitted the population's callbacks
// turn into, and the invokable methods that the population refuses.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QQuickItem>
#include <QQuickWindow>
#include <QStyleHints>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>

#include "emulator_shell.h"
#include "main_gui.h"
#include "raw_client.h"

// Qt's offscreen platform plugin never deletes its screen. Qt's libraries have no frame pointers,
// so the suppression needs the slow unwinder to see the plugin's frames.
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }
extern "C" const char* __lsan_default_suppressions() { return "leak:libqoffscreen.so\n"; }

namespace {

// A Qt application without a display for each suite (Qt Quick items draw in software).
class OffscreenApp : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    setenv("QT_QUICK_BACKEND", "software", 1);
    static int argc = 1;
    static char name[] = "gui_bridge_test";
    static char* argv[] = {name, nullptr};
    app = new QGuiApplication(argc, argv);
  }
  static void TearDownTestSuite() {
    delete app;
    app = nullptr;
  }

  static QGuiApplication* app;
};

QGuiApplication* OffscreenApp::app = nullptr;

class GuiBridge : public OffscreenApp {
 protected:
  void SetUp() override {
    shell = std::make_unique<EmulatorShell>(shell_test::free_port_run(1));
    ASSERT_TRUE(shell->start({}));
    install_gui_callbacks(*shell->eco_system());
    gui_shell.store(shell.get());
    gui_eco_system.store(shell->eco_system().get());
    gui = std::make_unique<MainGui>();
    QObject::connect(gui.get(), &MainGui::writeToLog, [this](QString t) { emitted.push_back("log " + t.toStdString()); });
    QObject::connect(gui.get(), &MainGui::keloListReplaced, [this] { emitted.push_back("replaced"); });
    QObject::connect(gui.get(), &MainGui::addKeloToList,
                     [this](QString n) { emitted.push_back("add " + n.toStdString()); });
    QObject::connect(gui.get(), &MainGui::setRssi, [this](QString n, int r) {
      emitted.push_back("rssi " + n.toStdString() + " " + std::to_string(r));
    });
    QObject::connect(gui.get(), &MainGui::removeKeloFromList,
                     [this](QString n) { emitted.push_back("remove " + n.toStdString()); });
    QObject::connect(gui.get(), &MainGui::startConfirmationPattern,
                     [this](QString n) { emitted.push_back("confirm " + n.toStdString()); });
    QObject::connect(gui.get(), &MainGui::buzzBand, [this](int r, int on, int off, QString n) {
      emitted.push_back("buzz " + std::to_string(r) + " " + std::to_string(on) + " " + std::to_string(off) + " " +
                        n.toStdString());
    });
    QObject::connect(gui.get(), &MainGui::setKeaName,
                     [this](QString k, QString n) { emitted.push_back("kea " + k.toStdString() + " " + n.toStdString()); });
    QObject::connect(gui.get(), &MainGui::setPort, [this](QString p, int size) {
      emitted.push_back("port '" + p.toStdString() + "' " + std::to_string(size));
    });
  }
  void TearDown() override {
    gui.reset();
    gui_eco_system.store(nullptr);
    gui_shell.store(nullptr);
    shell.reset();
  }
  // The emitted other than log lines.
  std::vector<std::string> non_log() const {
    std::vector<std::string> out;
    for (const auto& s : emitted)
      if (s.rfind("log ", 0) != 0) out.push_back(s);
    return out;
  }

  std::unique_ptr<EmulatorShell> shell;
  std::unique_ptr<MainGui> gui;
  std::vector<std::string> emitted;
};

TEST(GuiPaths, SaveAndLoadUseTheLocalPathOfTheDialogsUrl) {
  const struct {
    const char* url;
    const char* load;
    const char* save;
  } cases[] = {
      {"file:///tmp/x/bands", "/tmp/x/bands", "/tmp/x/bands.xml"},
      {"file:///tmp/x/bands.xml", "/tmp/x/bands.xml", "/tmp/x/bands.xml"},
      {"file:///tmp/data.xml.d/bands", "/tmp/data.xml.d/bands", "/tmp/data.xml.d/bands"},
      {"file:///tmp/with%20blank/b%23c", "/tmp/with blank/b#c", "/tmp/with blank/b#c.xml"},
      {"/plain/path", "/plain/path", "/plain/path.xml"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(MainGui::path_from_url(QString::fromLatin1(c.url)), c.load);
    EXPECT_EQ(MainGui::save_path(QString::fromLatin1(c.url)), c.save);
  }
}

TEST_F(GuiBridge, CallbacksBecomeSignalsInOrder) {
  gui->add_kelo();
  on_start_confirmation("kelo_band0");
  EXPECT_EQ(non_log(), (std::vector<std::string>{"add kelo_band0", "rssi kelo_band0 -60", "confirm kelo_band0",
                                                 "buzz 1 42 0 kelo_band0"}));
  EXPECT_NE(std::find(emitted.begin(), emitted.end(), "log Kelo kelo_band0 added, address: " +
                          bytes_to_hex_text(shell->eco_system()->bands.front()->address().data(), 6)),
            emitted.end());
}

TEST_F(GuiBridge, RefusalsEmitNothingAndKeaListsOfUnknownBandsAreEmpty) {
  gui->add_kelo();
  emitted.clear();
  gui->remove_kelo("nobody");
  EXPECT_TRUE(non_log().empty());
  EXPECT_TRUE(gui->get_kea_list("kelo_band0").isEmpty());
  EXPECT_TRUE(gui->get_kea_list("nobody").isEmpty());
  gui->remove_kelo("kelo_band0");
  EXPECT_EQ(non_log(), (std::vector<std::string>{"remove kelo_band0"}));
  EXPECT_EQ(gui->get_bandforge_version(), QStringLiteral("4.1.0.1356"));
}

TEST_F(GuiBridge, SavedFileLoadsBackThroughFileUrls) {
  const auto dir = std::filesystem::temp_directory_path() / ("bandforge gui " + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  gui->add_kelo();
  gui->add_kelo();
  gui->change_kelo_name("kelo_band1", "second");
  const QString url = QUrl::fromLocalFile(QString::fromStdString((dir / "bands").string())).toString();
  gui->save_callback(url);
  ASSERT_TRUE(std::filesystem::exists(dir / "bands.xml"));

  gui->remove_kelo("kelo_band0");
  gui->remove_kelo("second");
  emitted.clear();
  gui->load_callback(url + ".xml");
  EXPECT_EQ(shell->eco_system()->band_names(), (std::vector<std::string>{"kelo_band0", "second"}));
  EXPECT_FALSE(gui->is_loading());
  std::filesystem::remove_all(dir);
}

// The page lets go of its bands only when a load replaced them, just before the loaded ones come.
TEST_F(GuiBridge, OnlyALoadTakenReplacesTheListedBands) {
  const auto dir = std::filesystem::temp_directory_path() / ("bandforge refused " + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  auto url = [&dir](const char* name) {
    return QUrl::fromLocalFile(QString::fromStdString((dir / name).string())).toString();
  };
  { std::ofstream(dir / "damaged.xml") << "<bands><band name='x'"; }
  { std::ofstream(dir / "empty.xml"); }
  gui->add_kelo();
  gui->add_kelo();
  shell->eco_system()->change_rssi("kelo_band1", -77);
  gui->save_callback(url("good.xml"));
  {
    auto none = CreateEmu(nullptr);
    none->save((dir / "no_bands.xml").string().c_str());
  }
  for (const char* refused : {"damaged.xml", "empty.xml", "missing.xml"}) {
    SCOPED_TRACE(refused);
    emitted.clear();
    gui->load_callback(url(refused));
    EXPECT_EQ(non_log(), std::vector<std::string>{});
    EXPECT_EQ(shell->eco_system()->band_names(), (std::vector<std::string>{"kelo_band0", "kelo_band1"}));
  }
  emitted.clear();
  gui->load_callback(url("good.xml"));
  EXPECT_EQ(non_log(), (std::vector<std::string>{"replaced", "add kelo_band0", "rssi kelo_band0 -60",
                                                 "add kelo_band1", "rssi kelo_band1 -77"}));
  // A file without bands still replaces the bands listed.
  emitted.clear();
  gui->load_callback(url("no_bands.xml"));
  EXPECT_EQ(non_log(), std::vector<std::string>{"replaced"});
  EXPECT_EQ(shell->eco_system()->band_count(), 0u);
  std::filesystem::remove_all(dir);
}

TEST_F(GuiBridge, PortChangeReportsThePortOrAnEmptyField) {
  shell->start_mux_thread();
  const int free = shell_test::free_port_run(1);
  gui->set_port_number(free);
  // The port in use again: shown as it is, and nothing restarts.
  emitted.clear();
  gui->set_port_number(free);
  const std::string digits = std::to_string(free);
  const std::string shown = "port '" + digits + "' " + std::to_string(digits.size());
  EXPECT_EQ(emitted, std::vector<std::string>{shown});
  const int taken = shell_test::free_port_run(1);
  shell_test::PortHolder holder(taken);
  ASSERT_TRUE(holder.ok());
  gui->set_port_number(taken);
  EXPECT_EQ(non_log(), (std::vector<std::string>{shown, "port '' 0"}));
  EXPECT_EQ(gui->get_port_number(), QString());
}

TEST_F(GuiBridge, PortChangeThatCannotPauseTheServerShowsThePortStillServed) {
  shell->set_pause_wait(std::chrono::milliseconds(100));
  shell->start_mux_thread();
  const int served = shell->mux_server().port();
  // A log line written on the mux thread holds it inside its work cycle, as a long dispatch would.
  struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool held = false, open = false;
    void release() {
      {
        std::lock_guard<std::mutex> lock(m);
        open = true;
      }
      cv.notify_all();
    }
    ~Gate() { release(); }
  } gate;
  shell->eco_system()->log_callback = [&gate](const std::string& text) {
    if (text != "An KEA has attached") return;
    std::unique_lock<std::mutex> lock(gate.m);
    gate.held = true;
    gate.cv.notify_all();
    gate.cv.wait(lock, [&gate] { return gate.open; });
  };
  shell_test::RawClient client(served);
  {
    std::unique_lock<std::mutex> lock(gate.m);
    ASSERT_TRUE(gate.cv.wait_for(lock, std::chrono::seconds(10), [&gate] { return gate.held; }));
  }
  gui->set_port_number(shell_test::free_port_run(1));
  gate.release();
  const std::string digits = std::to_string(served);
  EXPECT_EQ(non_log(), std::vector<std::string>{"port '" + digits + "' " + std::to_string(digits.size())});
  EXPECT_EQ(gui->get_port_number(), QString::fromStdString(digits));
  // The old port is the one served: the waiting client gets its greeting.
  EXPECT_EQ(client.read_raw(5), (shell_test::Bytes{0x04, 0x80, 0x01, 0x02, 0x00}));
}

// MainGui's clock, driven here, and its gate, in a window that draws nothing: the test says when a
// frame is synchronised and when it is on screen, as the render loop would.
class WindowGate : public OffscreenApp {
 protected:
  using Clock = MainGui::Clock;

  void SetUp() override {
    window = std::make_unique<QQuickWindow>();
    window->resize(600, 500);
    area = new QQuickItem(window->contentItem());
    area->setPosition(QPointF(250, 60));
    area->setSize(QSizeF(350, 270));
    field = new QQuickItem(area);
    field->setSize(QSizeF(100, 20));
    field->setFlag(QQuickItem::ItemIsFocusScope, false);
    outside = new QQuickItem(window->contentItem());
    outside->setSize(QSizeF(250, 60));
    // Into the window as QML puts it there: made, then placed.
    owned_gui = std::make_unique<MainGui>();
    gui = owned_gui.get();
    gui->setParentItem(window->contentItem());
    gui->set_clock([this] { return Clock::time_point(std::chrono::milliseconds(now_ms)); });
  }
  void TearDown() override {
    owned_gui.reset();
    window.reset();
  }

  // One frame of the render loop: synchronised with what the page changed so far, then shown.
  void frame() {
    emit window->afterSynchronizing();
    emit window->frameSwapped();
  }
  bool refused(QEvent::Type type, QPointF at) {
    QMouseEvent event(type, at, at, at, Qt::LeftButton,
                      type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton, Qt::NoModifier);
    return gui->eventFilter(window.get(), &event);
  }
  bool refused_key(QEvent::Type type, Qt::Key key) {
    QKeyEvent event(type, key, Qt::NoModifier);
    return gui->eventFilter(window.get(), &event);
  }
  bool click_refused(QPointF at) {
    const bool press = refused(QEvent::MouseButtonPress, at);
    EXPECT_EQ(refused(QEvent::MouseButtonRelease, at), press) << "a release follows its press";
    return press;
  }

  std::unique_ptr<QQuickWindow> window;
  QQuickItem* area = nullptr;
  QQuickItem* field = nullptr;
  QQuickItem* outside = nullptr;
  std::unique_ptr<MainGui> owned_gui;
  MainGui* gui = nullptr;
  std::atomic<int64_t> now_ms{1'000'000};
  const QPointF in_area{300, 100};
  const QPointF beside{100, 30};
};

TEST_F(WindowGate, AChangeCountsFromTheFirstFrameDrawnWithIt) {
  // A frame synchronised before the change, shown after it, does not show it.
  emit window->afterSynchronizing();
  const int change = gui->mark_change();
  now_ms += 300;
  emit window->frameSwapped();
  EXPECT_LT(gui->shown_for(change), 0);
  EXPECT_EQ(gui->note_left(change), 8000);
  now_ms += 300;
  frame();
  EXPECT_EQ(gui->shown_for(change), 0);
  now_ms += 7999;
  EXPECT_EQ(gui->shown_for(change), 7999);
  EXPECT_EQ(gui->note_left(change), 1);
  now_ms += 1;
  EXPECT_EQ(gui->note_left(change), 0);
}

TEST_F(WindowGate, AGuardedAreaTakesNoInputUntilShownForItsTime) {
  gui->guard(area);
  // Until a frame shows the area, and 800 ms after.
  const struct {
    int64_t after_ms;  // since the frame that shows it; -1: before
    bool refused;
  } moments[] = {{-1, true}, {0, true}, {799, true}, {800, false}};
  const int64_t start = now_ms;
  for (const auto& m : moments) {
    SCOPED_TRACE(m.after_ms);
    if (m.after_ms >= 0) {
      if (now_ms == start) {
        now_ms += 5000;  // a renderer late to show it
        frame();
      }
      now_ms = start + 5000 + m.after_ms;
    }
    EXPECT_EQ(click_refused(in_area), m.refused);
    EXPECT_FALSE(click_refused(beside));
    QWheelEvent wheel(in_area, in_area, QPoint(), QPoint(0, 120), Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase,
                      false);
    EXPECT_EQ(gui->eventFilter(window.get(), &wheel), m.refused);
    EXPECT_EQ(gui->guarded_for(area) > 0, m.refused);
  }
  // A press refused during the guard keeps its release from the window after it.
  gui->guard(area);
  frame();
  EXPECT_TRUE(refused(QEvent::MouseButtonPress, in_area));
  now_ms += 800;
  EXPECT_TRUE(refused(QEvent::MouseButtonRelease, in_area));
  // The user's own pick lifts it at once.
  gui->guard(area);
  EXPECT_TRUE(click_refused(in_area));
  gui->lift_guards();
  EXPECT_FALSE(click_refused(in_area));
  EXPECT_EQ(gui->guarded_for(area), 0);
}

TEST_F(WindowGate, KeysFollowTheKeyboardNotThePointer) {
  field->forceActiveFocus();
  ASSERT_EQ(window->activeFocusItem(), field);
  gui->guard(area);
  frame();
  for (Qt::Key key : {Qt::Key_Tab, Qt::Key_Space, Qt::Key_Return}) {
    EXPECT_TRUE(refused_key(QEvent::KeyPress, key)) << key;
    EXPECT_TRUE(refused_key(QEvent::KeyRelease, key)) << key;
  }
  // A key held since before the guard: its release acts on nothing either (a button clicks then).
  now_ms += 800;
  EXPECT_FALSE(refused_key(QEvent::KeyPress, Qt::Key_Space));
  gui->guard(area);
  frame();
  EXPECT_TRUE(refused_key(QEvent::KeyRelease, Qt::Key_Space));
  // With the keyboard elsewhere, keys go on.
  outside->forceActiveFocus();
  EXPECT_FALSE(refused_key(QEvent::KeyPress, Qt::Key_Tab));
  EXPECT_FALSE(refused_key(QEvent::KeyRelease, Qt::Key_Tab));
  EXPECT_EQ(window->activeFocusItem(), outside);
}

TEST_F(WindowGate, TheUserLeftTheWindowAloneOnlyOnceNoInputCameForTheHold) {
  EXPECT_EQ(gui->left_alone_in(), 0) << "nothing yet";
  refused(QEvent::MouseMove, beside);
  EXPECT_EQ(gui->left_alone_in(), 3000);
  now_ms += 2999;
  EXPECT_EQ(gui->left_alone_in(), 1);
  refused_key(QEvent::KeyPress, Qt::Key_A);
  EXPECT_EQ(gui->left_alone_in(), 3000);
  now_ms += 3000;
  EXPECT_EQ(gui->left_alone_in(), 0);
  // A pick the page was told of counts too.
  gui->user_acted();
  EXPECT_EQ(gui->left_alone_in(), 3000);
}

TEST_F(WindowGate, AnIconTakesAClickOnlyOnceSeenLongerThanADoubleClick) {
  const int double_click = QGuiApplication::styleHints()->mouseDoubleClickInterval();
  const int change = gui->mark_change();
  EXPECT_FALSE(gui->seen_past_double_click(change)) << "not on screen yet";
  now_ms += 10 * double_click;
  frame();
  now_ms += double_click;
  EXPECT_FALSE(gui->seen_past_double_click(change));
  now_ms += 1;
  EXPECT_TRUE(gui->seen_past_double_click(change));
}

TEST_F(WindowGate, AnOpenDialogOfTheWindowTakesItsInput) {
  window->show();
  QWindow dialog;
  dialog.setFlags(Qt::Dialog);
  dialog.setTransientParent(window.get());
  dialog.show();
  EXPECT_TRUE(click_refused(beside));
  EXPECT_TRUE(refused_key(QEvent::KeyPress, Qt::Key_Space));
  EXPECT_TRUE(refused_key(QEvent::KeyRelease, Qt::Key_Space));
  dialog.hide();
  EXPECT_FALSE(click_refused(beside));
  // A window of its own is no dialog of this one, nor a popup of this one.
  QWindow other;
  other.setFlags(Qt::Dialog);
  other.show();
  QWindow popup;
  popup.setFlags(Qt::Popup);
  popup.setTransientParent(window.get());
  popup.show();
  EXPECT_FALSE(click_refused(beside));
}

}  // namespace
