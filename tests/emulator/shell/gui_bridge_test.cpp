// MainGui without a window: file paths from dialog URLs, the signals the population's callbacks
// turn into, and the invokable methods that the population refuses.
#include <gtest/gtest.h>

#include <QGuiApplication>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>

#include "emulator_shell.h"
#include "main_gui.h"
#include "offscreen_app.h"
#include "raw_client.h"

// Qt's offscreen platform plugin never deletes its screen. Qt's libraries have no frame pointers,
// so the suppression needs the slow unwinder to see the plugin's frames.
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }
extern "C" const char* __lsan_default_suppressions() { return "leak:libqoffscreen.so\n"; }

namespace {

// Runs a real shell and population behind MainGui and writes each signal connected here into one
// list as text, a tag followed by its arguments. A test acts on gui or on the population and
// compares that list, so both the order and the values of the signals are checked.
class GuiBridge : public OffscreenApp {
 protected:
  void SetUp() override {
    // The port was free when asked for, so the start needs no port dialog and an empty one is
    // passed.
    shell = std::make_unique<EmulatorShell>(shell_test::free_port_run(1));
    ASSERT_TRUE(shell->start({}));
    install_gui_callbacks(*shell->eco_system());
    // The two globals borrow what the shell owns; they are set before MainGui exists and must be
    // cleared before the shell goes.
    gui_shell.store(shell.get());
    gui_eco_system.store(shell->eco_system().get());
    gui = std::make_unique<MainGui>();
    // A connection to a lambda without a context object is direct: the text is in the list before
    // the emit returns, which makes the list's order the order of emission.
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
    // The quotes make an empty port visible: it reads port '' 0.
    QObject::connect(gui.get(), &MainGui::setPort, [this](QString p, int size) {
      emitted.push_back("port '" + p.toStdString() + "' " + std::to_string(size));
    });
  }
  // The reverse of SetUp: MainGui goes first, then the borrowed pointers, and last the shell they
  // point into.
  void TearDown() override {
    gui.reset();
    gui_eco_system.store(nullptr);
    gui_shell.store(nullptr);
    shell.reset();
  }
  // The emitted other than log lines.
  std::vector<std::string> non_log() const {
    // Tests compare the rest exactly, without depending on the wording or number of log lines. The
    // search from position 0 matches the tag only at the start of a text.
    std::vector<std::string> out;
    for (const auto& s : emitted)
      if (s.rfind("log ", 0) != 0) out.push_back(s);
    return out;
  }

  std::unique_ptr<EmulatorShell> shell;
  std::unique_ptr<MainGui> gui;
  std::vector<std::string> emitted;
};

// Loading takes the path as it is, while saving adds .xml. The third case expects no suffix, as
// .xml already occurs in a directory's name. Percent escapes are decoded, and a path without a
// scheme passes unchanged.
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

// Adding a band gives its name and then its signal strength, -60 for a new one; a confirmation
// gives the pattern and then the buzz.
TEST_F(GuiBridge, CallbacksBecomeSignalsInOrder) {
  gui->add_kelo();
  on_start_confirmation("kelo_band0");
  EXPECT_EQ(non_log(), (std::vector<std::string>{"add kelo_band0", "rssi kelo_band0 -60", "confirm kelo_band0",
                                                 "buzz 1 42 0 kelo_band0"}));
  // The log line is looked for separately because non_log drops it; its address is the band's six
  // bytes as hex text.
  EXPECT_NE(std::find(emitted.begin(), emitted.end(), "log Kelo kelo_band0 added, address: " +
                          bytes_to_hex_text(shell->eco_system()->bands.front()->address().data(), 6)),
            emitted.end());
}

TEST_F(GuiBridge, RefusalsEmitNothingAndKeaListsOfUnknownBandsAreEmpty) {
  gui->add_kelo();
  // Forgets the signals of the band just added, so that what follows comes from the removals
  // alone.
  emitted.clear();
  gui->remove_kelo("nobody");
  EXPECT_TRUE(non_log().empty());
  // A band that exists but has no client gives an empty list, just as an unknown name does.
  EXPECT_TRUE(gui->get_kea_list("kelo_band0").isEmpty());
  EXPECT_TRUE(gui->get_kea_list("nobody").isEmpty());
  gui->remove_kelo("kelo_band0");
  EXPECT_EQ(non_log(), (std::vector<std::string>{"remove kelo_band0"}));
  EXPECT_EQ(gui->get_bandforge_version(), QStringLiteral("4.1.0.1356"));
}

// The directory's name holds a blank, so the way from path to URL and back is tried with one.
TEST_F(GuiBridge, SavedFileLoadsBackThroughFileUrls) {
  const auto dir = std::filesystem::temp_directory_path() / ("bandforge gui " + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  gui->add_kelo();
  gui->add_kelo();
  // A name that a new band would not get by default shows that the loaded name came from the file.
  gui->change_kelo_name("kelo_band1", "second");
  const QString url = QUrl::fromLocalFile(QString::fromStdString((dir / "bands").string())).toString();
  gui->save_callback(url);
  ASSERT_TRUE(std::filesystem::exists(dir / "bands.xml"));

  // With the population emptied, the names found after the load can only be the file's.
  gui->remove_kelo("kelo_band0");
  gui->remove_kelo("second");
  emitted.clear();
  // Saving added the suffix to the URL's path; loading adds none, so it is given here.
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
  // Differs from the default of -60, so the load below must bring back the saved value.
  shell->eco_system()->change_rssi("kelo_band1", -77);
  gui->save_callback(url("good.xml"));
  {
    // A second, empty population writes a well-formed file without bands, leaving the fixture's
    // own bands alone.
    auto none = CreateEmu(nullptr);
    none->save((dir / "no_bands.xml").string().c_str());
  }
  // Cut-off XML, a file of no bytes and a file that does not exist: each must leave both bands in
  // place and emit no replacement.
  for (const char* refused : {"damaged.xml", "empty.xml", "missing.xml"}) {
    SCOPED_TRACE(refused);
    emitted.clear();
    gui->load_callback(url(refused));
    EXPECT_EQ(non_log(), std::vector<std::string>{});
    EXPECT_EQ(shell->eco_system()->band_names(), (std::vector<std::string>{"kelo_band0", "kelo_band1"}));
  }
  emitted.clear();
  gui->load_callback(url("good.xml"));
  // One replacement comes first, then a name and strength for each band in the file's order.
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
  // The whole list is compared below, log lines included, so a restart would show by what it logs.
  gui->set_port_number(free);
  const std::string digits = std::to_string(free);
  // The signal's second argument is the number of characters in the port: four digits give 4, an
  // empty field 0.
  const std::string shown = "port '" + digits + "' " + std::to_string(digits.size());
  EXPECT_EQ(emitted, std::vector<std::string>{shown});
  const int taken = shell_test::free_port_run(1);
  shell_test::PortHolder holder(taken);
  ASSERT_TRUE(holder.ok());
  gui->set_port_number(taken);
  // The list was not cleared since the repeated port, so its signal still stands before the empty
  // one.
  EXPECT_EQ(non_log(), (std::vector<std::string>{shown, "port '' 0"}));
  EXPECT_EQ(gui->get_port_number(), QString());
}

TEST_F(GuiBridge, PortChangeThatCannotPauseTheServerShowsThePortStillServed) {
  // Short, so that the port change below soon gives up on the held thread.
  shell->set_pause_wait(std::chrono::milliseconds(100));
  shell->start_mux_thread();
  const int served = shell->mux_server().port();
  // A log line written on the mux thread holds it inside its work cycle, as a long dispatch would.
  struct Gate {
    // Guards both flags: held is set by the mux thread once it is inside the callback, open by the
    // test to let it go on.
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
    // A failed assertion leaves the test early; the mux thread must be let go then too, before
    // TearDown destroys the shell.
    ~Gate() { release(); }
  } gate;
  shell->eco_system()->log_callback = [&gate](const std::string& text) {
    if (text != "An KEA has attached") return;
    std::unique_lock<std::mutex> lock(gate.m);
    gate.held = true;
    gate.cv.notify_all();
    // Waiting gives up the mutex, so the test can see held and later set open.
    gate.cv.wait(lock, [&gate] { return gate.open; });
  };
  shell_test::RawClient client(served);
  {
    std::unique_lock<std::mutex> lock(gate.m);
    // The port change must not start before the mux thread is known to be stuck; the ten seconds
    // only bound a failure.
    ASSERT_TRUE(gate.cv.wait_for(lock, std::chrono::seconds(10), [&gate] { return gate.held; }));
  }
  // The new port is a free one, so the change fails for want of a pause and not for a failed bind.
  gui->set_port_number(shell_test::free_port_run(1));
  gate.release();
  const std::string digits = std::to_string(served);
  EXPECT_EQ(non_log(), std::vector<std::string>{"port '" + digits + "' " + std::to_string(digits.size())});
  EXPECT_EQ(gui->get_port_number(), QString::fromStdString(digits));
  // The old port is the one served: the waiting client gets its greeting.
  EXPECT_EQ(client.read_raw(5), (shell_test::Bytes{0x04, 0x80, 0x01, 0x02, 0x00}));
}

}  // namespace
