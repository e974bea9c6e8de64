// MainGui: the one object through which the QML window talks to the band population and through
// which the population's nine GUI callbacks reach the window (as Qt signals, delivered on the GUI
// thread whatever thread the population calls from).
#pragma once

#include <QQuickItem>
#include <QString>
#include <QStringList>
#include <QVariantList>

#include <atomic>
#include <cstddef>
#include <string>
#include <vector>

#include "input_gate.h"

class EmulatorShell;
class KeloEcoSystem;

class MainGui : public QQuickItem {
  Q_OBJECT
  // The window's input gate: the page shows what it says.
  Q_PROPERTY(InputGate* gate READ gate CONSTANT)

 public:
  static constexpr const char* kVersion = "4.1.0.1356";
  // ADD makes bands while fewer than this many are listed (a file loaded may hold more).
  static constexpr std::size_t kMaxBands = 6;
  // The longest name the window sets (a longer one loaded from a file is kept as it is).
  static constexpr int kMaxTypedName = 13;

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

  InputGate* gate() { return &gate_; }

  bool is_loading() const { return loading.load(); }
  // Once per load the population took, before its first band is reported.
  void announce_replacement();

 protected:
  void itemChange(ItemChange change, const ItemChangeData& value) override;

 private:
  InputGate gate_;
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
