// MainGui: the one object through which the QML window talks to the band population and through
// which the population's nine GUI callbacks reach the window (as Qt signals, delivered on the GUI
// thread whatever thread the population calls from).
#pragma once

#include <QPointer>
#include <QQuickItem>
#include <QQuickWindow>
#include <QString>
#include <QStringList>
#include <QVariantList>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

class EmulatorShell;
class KeloEcoSystem;

class MainGui : public QQuickItem {
  Q_OBJECT

 public:
  static constexpr const char* kVersion = "4.1.0.1356";
  // ADD makes bands while fewer than this many are listed (a file loaded may hold more).
  static constexpr std::size_t kMaxBands = 6;
  // The longest name the window sets (a longer one loaded from a file is kept as it is).
  static constexpr int kMaxTypedName = 13;

  // The window's times are the steady clock's, never the frames drawn: Qt Quick's timers and
  // animations run on a clock that a renderer drawing fast moves faster than the user's seconds.
  using Clock = std::chrono::steady_clock;
  // Controls that show another band, or another button in their place, take no input this long
  // once the window shows them: longer than a double click, and than it takes to see the change.
  static constexpr std::chrono::milliseconds kSettle{800};
  // The panel moves on its own only once the user has left the window alone this long.
  static constexpr std::chrono::milliseconds kLeftAlone{3000};
  // A note under the buttons or on a tile is shown this long.
  static constexpr std::chrono::milliseconds kNoteShown{8000};

  explicit MainGui(QQuickItem* parent = nullptr);
  ~MainGui() override;

  // The local path of a file URL of the file dialogs; any other text is taken as a path already.
  static std::string path_from_url(const QString& url);
  // The save path: ".xml" appended when it occurs nowhere in the path.
  static std::string save_path(const QString& url);

 signals:
  void writeToLog(QString log_res);
  void displayPattern(QVariantList led_pattern, QString kband_name);
  void stopProvPattern(QString kband_name);
  void startProvPattern(QString kband_name);
  void addKeloToList(QString new_kelo_name);
  void removeKeloFromList(QString kband_name);
  void setKeaName(QString kea_name, QString kband_name);
  void setRssi(QString kband_name, int rssi_from_kelo);
  void buzzBand(int buzz_repeat, int buzz_on_duration, int buzz_off_duration, QString kband_name);
  void notifyStatus(bool notify_success, QString kband_name);
  void startConfirmationPattern(QString kband_name);
  void stopConfirmationPattern(QString kband_name);
  void setPort(QString port_val, int port_val_size);
  void provisioningRefused(QString refusal, QString kband_name);
  // A load the population took replaces every band: the page lets go of its records, just before
  // the loaded bands are reported (addKeloToList). A refused load emits nothing.
  void keloListReplaced();
  // The user moved the pointer, pressed a button or key, or turned the wheel in the window: the
  // page moves its panel on its own only once the user has left the window alone for a while.
  void userInput();
  // The clock jumped (a test's): the page asks again what has run out.
  void clockMoved();

 public:
  // These return why the click is refused at once, shown by the control (empty when it is not).
  // A provisioning start the band itself refuses is answered later by provisioningRefused.
  Q_INVOKABLE QString add_kelo();
  Q_INVOKABLE QString prov_kelo(QString kelo_name);
  Q_INVOKABLE void change_rssi(QString kelo_name, int rssi_val);
  Q_INVOKABLE void save_callback(QString filename);
  Q_INVOKABLE void load_callback(QString filename);
  Q_INVOKABLE QString remove_kelo(QString name);
  // True when the population took the new name (the page renames its record only then).
  Q_INVOKABLE bool change_kelo_name(QString old_name, QString new_name);
  Q_INVOKABLE bool authenticate(QString name);
  Q_INVOKABLE bool deauthenticate(QString name);
  // The band's own clasp (after the clasp events it has queued), and the click on it.
  Q_INVOKABLE bool is_clasped(QString name);
  Q_INVOKABLE void toggle_clasp(QString name);
  Q_INVOKABLE QString get_bandforge_version();
  Q_INVOKABLE QStringList get_kea_list(QString kelo_name);
  Q_INVOKABLE void user_confirmation(QString kelo_name);
  Q_INVOKABLE QString get_port_number();
  Q_INVOKABLE void set_port_number(int port);
  // What a name typed in the window may be: at most kMaxTypedName letters, digits, underscores.
  Q_INVOKABLE int max_typed_name() const { return kMaxTypedName; }

  // ---- the window's times, and the one gate of its input ----
  // A change the page has just made to what the window shows: its number, for shown_for. The
  // window draws a frame for it.
  Q_INVOKABLE int mark_change();
  // Milliseconds since the window showed `change` (the first frame drawn with it on screen);
  // negative until then.
  Q_INVOKABLE double shown_for(int change) const;
  // Milliseconds left of a note shown with `change`: 0 once it has been on screen kNoteShown.
  Q_INVOKABLE double note_left(int change) const;
  // An icon shown with `change` takes a click once it has been on screen longer than a double
  // click lasts: the second click of one is never its.
  Q_INVOKABLE bool seen_past_double_click(int change) const;
  // The controls in `area` show another band or button: no click, key or wheel aimed there acts
  // until the window has shown them for kSettle. Guarding an area again starts its time anew.
  Q_INVOKABLE void guard(QQuickItem* area);
  // The user picked a band themselves: they know what the panel shows.
  Q_INVOKABLE void lift_guards();
  // Milliseconds until `area` takes input again; 0 when it does.
  Q_INVOKABLE double guarded_for(QQuickItem* area) const;
  // The user picked a band by a way the event filter does not see (the page's own call).
  Q_INVOKABLE void user_acted();
  // Milliseconds until the user has left the window alone kLeftAlone; 0 once they have.
  Q_INVOKABLE double left_alone_in() const;

  // Tests: a clock of their own in place of the steady one (read on the render thread too; an
  // empty one puts the steady clock back), clock_moved() once it jumped, and a shorter hold.
  void set_clock(std::function<Clock::time_point()> clock);
  void clock_moved();
  void set_left_alone(std::chrono::milliseconds hold) { left_alone_ = hold; }
  Clock::time_point now() const;

  bool is_loading() const { return loading.load(); }
  // Once per load the population took, before its first band is reported.
  void announce_replacement();

  bool eventFilter(QObject* watched, QEvent* event) override;

 protected:
  void itemChange(ItemChange change, const ItemChangeData& value) override;

 private:
  // When the window showed each change the page marked. The render thread writes it at each frame
  // it draws; the GUI thread reads it.
  struct Frames {
    std::mutex mutex;
    std::function<Clock::time_point()> clock;  // empty: the steady clock
    int marked = 0;       // the last change marked
    int synced = 0;       // the last change the frame being drawn carries
    int shown_up_to = 0;  // the last change a frame showed
    std::map<int, std::optional<Clock::time_point>> shown;

    Clock::time_point now_locked() const { return clock ? clock() : Clock::now(); }
  };
  struct Guard {
    QPointer<QQuickItem> area;
    int change;
  };

  void watch(QQuickWindow* window);
  bool keyboard_guarded() const;
  // A dialog of the window is open (a file dialog): the window takes no input but its close until
  // it is gone.
  bool dialog_open() const;
  bool at_guarded(QPointF scene_position) const;
  // True when the event is refused: a click, key, wheel or touch aimed at a guarded area, or any of
  // them while a dialog is open; a release or the rest of a touch follows its press.
  bool refused(QEvent* event);

  // The window whose input is watched for userInput, and gated.
  QPointer<QQuickWindow> watched_;
  std::vector<QMetaObject::Connection> frame_links_;
  std::shared_ptr<Frames> frames_ = std::make_shared<Frames>();
  std::vector<Guard> guards_;
  std::optional<Clock::time_point> last_input_;
  std::chrono::milliseconds left_alone_ = kLeftAlone;
  // Buttons, keys and a touch whose press was refused: their releases (and the touch's rest) are
  // refused too.
  std::set<int> refused_buttons_;
  std::set<int> refused_keys_;
  bool refused_touch_ = false;
  std::atomic<bool> loading{false};
  std::atomic<bool> replaced{false};
};

// Process-wide links set by the start-up: the shell and the population the invokable methods use.
extern std::atomic<EmulatorShell*> gui_shell;
extern std::atomic<KeloEcoSystem*> gui_eco_system;
// The MainGui the QML page created (null before it and after it is gone).
extern std::atomic<MainGui*> main_gui_instance;

// The population's GUI callbacks: each makes main_gui_instance emit the matching signal.
void on_log(std::string text);
void on_display_pattern(std::vector<int>& leds, std::string band);
void on_stop_prov_pattern(std::string band);
void on_start_prov_pattern(std::string band);
void on_kelo_added(std::string band, int rssi);
void on_kea_name(std::string kea, std::string band);
void on_notify_status(bool success, std::string band);
void on_start_confirmation(std::string band);
void on_stop_confirmation(std::string band);
void on_provisioning_refused(std::string text, std::string band);

// Points each of the population's GUI callbacks at its function above.
void install_gui_callbacks(KeloEcoSystem& population);
