/*
 * Carries the page's calls to the band population and the shell, and brings the population's
 * callbacks back to the page as signals. Both directions go through process-wide atomic pointers
 * that are loaded anew at each call, so a call that finds null does nothing on the other side and
 * answers with an empty or default value. A file load ties the two together: load_callback raises
 * a flag before it calls the population, and the callbacks that arrive meanwhile read it to
 * announce the replacement and to hold kea names back. A population's events reach the window once
 * install_gui_callbacks has run for it.
 */
#include "main_gui.h"

#include <QUrl>

#include "eco_system.h"
#include "emulator_shell.h"

std::atomic<EmulatorShell*> gui_shell{nullptr};
std::atomic<KeloEcoSystem*> gui_eco_system{nullptr};
std::atomic<MainGui*> main_gui_instance{nullptr};

namespace {

QString q(const std::string& text) { return QString::fromStdString(text); }
std::string s(const QString& text) { return text.toStdString(); }

}  // namespace

MainGui::MainGui(QQuickItem* parent) : QQuickItem(parent) { main_gui_instance.store(this); }

MainGui::~MainGui() {
  MainGui* self = this;
  // Clears the pointer only while it still names this object: if a newer MainGui has stored itself
  // meanwhile, the exchange fails and the callbacks keep reaching that one. A failed exchange
  // writes the value it found into its first argument, hence the local copy of `this`.
  main_gui_instance.compare_exchange_strong(self, nullptr);
}

std::string MainGui::path_from_url(const QString& url) {
  const QUrl parsed(url);
  if (parsed.isLocalFile()) return s(parsed.toLocalFile());
  return s(url);
}

std::string MainGui::save_path(const QString& url) {
  std::string path = path_from_url(url);
  // `/tmp/bands` becomes `/tmp/bands.xml`, and `/tmp/bands.xml` stays. The search minds the case,
  // so `/tmp/bands.XML` gets a second ending.
  if (path.find(".xml") == std::string::npos) path += ".xml";
  return path;
}

void MainGui::itemChange(ItemChange change, const ItemChangeData& value) {
  // Qt passes a null window when the item leaves its scene, and the gate then watches none.
  if (change == ItemSceneChange) gate_.attach(value.window);
  QQuickItem::itemChange(change, value);
}

QString MainGui::add_kelo() {
  KeloEcoSystem* eco = gui_eco_system.load();
  if (eco == nullptr) return QString();
  // Here, not in the page: the window's user and the test host that stands in for it meet one limit.
  if (eco->band_count() >= kMaxBands) {
    // Reached with 6 bands, and with 7 or 9 after a load; with 5 the sixth is still made. The same
    // text goes to the log and to the control.
    const std::string refusal = "Already have " + std::to_string(kMaxBands) + " Kelo Bands, cannot create more";
    eco->log_to_gui(refusal);
    return q(refusal);
  }
  eco->add_kelo("");
  return QString();
}

QString MainGui::prov_kelo(QString kelo_name) {
  std::string refusal;
  if (KeloEcoSystem* eco = gui_eco_system.load()) eco->prov_kelo(s(kelo_name), refusal);
  return q(refusal);
}

void MainGui::change_rssi(QString kelo_name, int rssi_val) {
  if (KeloEcoSystem* eco = gui_eco_system.load()) eco->change_rssi(s(kelo_name), rssi_val);
}

void MainGui::save_callback(QString filename) {
  KeloEcoSystem* eco = gui_eco_system.load();
  if (eco == nullptr) return;
  const std::string path = save_path(filename);
  eco->save(path.c_str());
}

void MainGui::load_callback(QString filename) {
  KeloEcoSystem* eco = gui_eco_system.load();
  if (eco == nullptr) return;
  const std::string path = path_from_url(filename);
  // Both flags have to be set before the population is called, as its callbacks read them during
  // the load: `replaced` is cleared so that this load can announce itself, and `loading` makes
  // on_kelo_added do so.
  replaced.store(false);
  loading.store(true);
  std::string refusal;  // the population logs it
  const bool taken = eco->load(path.c_str(), refusal);
  // From here on an added band is reported without an announcement, and kea names pass again.
  loading.store(false);
  // A file without bands reports none, and still replaces the ones listed.
  if (taken) announce_replacement();
}

void MainGui::announce_replacement() {
  // The exchange returns the old value, so the first caller alone emits: when a load reports three
  // bands, this runs four times (once for each band, once from load_callback) and the page hears
  // of it once.
  if (!replaced.exchange(true)) emit keloListReplaced();
}

QString MainGui::remove_kelo(QString name) {
  KeloEcoSystem* eco = gui_eco_system.load();
  std::string refusal;
  // The page is told to drop the band only after the population has removed it; otherwise the list
  // stays and the refusal's text goes back.
  if (eco != nullptr && eco->remove_kelo(s(name), refusal)) emit removeKeloFromList(name);
  return q(refusal);
}

bool MainGui::change_kelo_name(QString old_name, QString new_name) {
  KeloEcoSystem* eco = gui_eco_system.load();
  if (eco == nullptr) return false;
  // The window sets no name longer than can be typed there (a pasted one, a long loaded one with a
  // character taken out); a file may hold longer ones, which are kept as they are.
  if (new_name.size() > kMaxTypedName) {
    // The size counts UTF-16 units: 13 pass on to the population, 14 end here.
    eco->log_to_gui("kelo name: '" + s(new_name) + "' can not be longer than " + std::to_string(kMaxTypedName) +
                    " characters");
    return false;
  }
  return eco->change_kelo_name(s(old_name), s(new_name));
}

bool MainGui::authenticate(QString name) {
  KeloEcoSystem* eco = gui_eco_system.load();
  return eco != nullptr && eco->authenticate(s(name));
}

bool MainGui::deauthenticate(QString name) {
  KeloEcoSystem* eco = gui_eco_system.load();
  return eco != nullptr && eco->deauthenticate(s(name));
}

bool MainGui::is_clasped(QString name) {
  KeloEcoSystem* eco = gui_eco_system.load();
  // Without a population a band counts as clasped, whereas authenticate and deauthenticate answer
  // false then.
  return eco == nullptr || eco->is_clasped(s(name));
}

void MainGui::toggle_clasp(QString name) {
  if (KeloEcoSystem* eco = gui_eco_system.load()) eco->toggle_clasp(s(name));
}

QString MainGui::get_bandforge_version() { return QString::fromLatin1(kVersion); }

QStringList MainGui::get_kea_list(QString kelo_name) {
  QStringList list;
  KeloEcoSystem* eco = gui_eco_system.load();
  std::vector<std::string> names;
  if (eco == nullptr || !eco->get_kea_list(s(kelo_name), names)) return list;
  for (const auto& n : names) list << q(n);
  return list;
}

void MainGui::user_confirmation(QString kelo_name) {
  if (KeloEcoSystem* eco = gui_eco_system.load()) eco->user_confirmation(s(kelo_name));
  // Emitted whether or not there is a population, so the page is told to stop as soon as the user
  // confirms; on_stop_confirmation may send the same signal again.
  emit stopConfirmationPattern(kelo_name);
}

QString MainGui::get_port_number() {
  EmulatorShell* shell = gui_shell.load();
  return shell != nullptr ? q(shell->port_number()) : QString();
}

void MainGui::set_port_number(int port) {
  EmulatorShell* shell = gui_shell.load();
  if (shell == nullptr) return;
  // The page gets the text change_port returned, not the number asked for, and its length: "8080"
  // goes with 4.
  const QString text = q(shell->change_port(port));
  emit setPort(text, text.size());
}

// ---- the population's callbacks ----

void on_log(std::string text) {
  if (MainGui* gui = main_gui_instance.load()) emit gui->writeToLog(q(text));
}

void on_display_pattern(std::vector<int>& leds, std::string band) {
  // The numbers are copied into a list of the signal's own, which a queued connection can carry to
  // another thread after `leds` is gone.
  QVariantList pattern;
  for (int led : leds) pattern << led;
  if (MainGui* gui = main_gui_instance.load()) emit gui->displayPattern(pattern, q(band));
}

void on_stop_prov_pattern(std::string band) {
  if (MainGui* gui = main_gui_instance.load()) emit gui->stopProvPattern(q(band));
}

void on_start_prov_pattern(std::string band) {
  if (MainGui* gui = main_gui_instance.load()) emit gui->startProvPattern(q(band));
}

void on_kelo_added(std::string band, int rssi) {
  if (MainGui* gui = main_gui_instance.load()) {
    // A load reports its bands only once it has replaced the old ones.
    if (gui->is_loading()) gui->announce_replacement();
    // The band is listed before its rssi is set, so that the page can have a record for the name
    // when setRssi arrives.
    emit gui->addKeloToList(q(band));
    emit gui->setRssi(q(band), rssi);
  }
}

void on_kea_name(std::string kea, std::string band) {
  MainGui* gui = main_gui_instance.load();
  if (gui == nullptr || gui->is_loading()) return;
  emit gui->setKeaName(q(kea), q(band));
}

void on_notify_status(bool success, std::string band) {
  if (MainGui* gui = main_gui_instance.load()) emit gui->notifyStatus(success, q(band));
}

void on_start_confirmation(std::string band) {
  if (MainGui* gui = main_gui_instance.load()) {
    emit gui->startConfirmationPattern(q(band));
    emit gui->buzzBand(1, 42, 0, q(band));
  }
}

void on_stop_confirmation(std::string band) {
  if (MainGui* gui = main_gui_instance.load()) emit gui->stopConfirmationPattern(q(band));
}

void on_provisioning_refused(std::string text, std::string band) {
  if (MainGui* gui = main_gui_instance.load()) emit gui->provisioningRefused(q(text), q(band));
}

void install_gui_callbacks(KeloEcoSystem& population) {
  // Free functions, not methods bound to one object: they look up main_gui_instance at each event,
  // so the population can be wired before the page exists and can outlive it.
  population.log_callback = on_log;
  population.display_pattern_callback = on_display_pattern;
  population.start_prov_pattern_callback = on_start_prov_pattern;
  population.stop_prov_pattern_callback = on_stop_prov_pattern;
  population.kelo_added_callback = on_kelo_added;
  population.kea_name_callback = on_kea_name;
  population.notify_status_callback = on_notify_status;
  population.start_confirmation_callback = on_start_confirmation;
  population.stop_confirmation_callback = on_stop_confirmation;
  population.provisioning_refused_callback = on_provisioning_refused;
}
