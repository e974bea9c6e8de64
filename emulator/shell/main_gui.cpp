#include "main_gui.h"

#include <QEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QStyleHints>
#include <QTouchEvent>
#include <QUrl>
#include <QWheelEvent>

#include <algorithm>

#include "eco_system.h"
#include "emulator_shell.h"

std::atomic<EmulatorShell*> gui_shell{nullptr};
std::atomic<KeloEcoSystem*> gui_eco_system{nullptr};
std::atomic<MainGui*> main_gui_instance{nullptr};

namespace {

QString q(const std::string& text) { return QString::fromStdString(text); }
std::string s(const QString& text) { return text.toStdString(); }

double ms_between(MainGui::Clock::time_point from, MainGui::Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// When the window showed a change is kept this long (no rule runs longer), for this many changes at
// most (a window that draws nothing, hidden, shows none of them).
constexpr std::chrono::seconds kChangesKept{60};
constexpr std::size_t kChangesMax = 4096;

}  // namespace

MainGui::MainGui(QQuickItem* parent) : QQuickItem(parent) { main_gui_instance.store(this); }

MainGui::~MainGui() {
  MainGui* self = this;
  main_gui_instance.compare_exchange_strong(self, nullptr);
}

std::string MainGui::path_from_url(const QString& url) {
  const QUrl parsed(url);
  if (parsed.isLocalFile()) return s(parsed.toLocalFile());
  return s(url);
}

std::string MainGui::save_path(const QString& url) {
  std::string path = path_from_url(url);
  if (path.find(".xml") == std::string::npos) path += ".xml";
  return path;
}

void MainGui::itemChange(ItemChange change, const ItemChangeData& value) {
  if (change == ItemSceneChange) watch(value.window);
  QQuickItem::itemChange(change, value);
}

void MainGui::watch(QQuickWindow* window) {
  if (watched_) watched_->removeEventFilter(this);
  for (const auto& link : frame_links_) QObject::disconnect(link);
  frame_links_.clear();
  watched_ = window;
  if (window == nullptr) return;
  window->installEventFilter(this);
  // On the render thread when the window has one (the GUI thread waits meanwhile while it
  // synchronises): the frame drawn next carries every change marked so far, and is on screen once
  // swapped. The lambdas hold the book, not the item, which may go before the window.
  std::shared_ptr<Frames> frames = frames_;
  frame_links_.push_back(QObject::connect(
      window, &QQuickWindow::afterSynchronizing, window,
      [frames] {
        std::lock_guard<std::mutex> lock(frames->mutex);
        frames->synced = frames->marked;
      },
      Qt::DirectConnection));
  frame_links_.push_back(QObject::connect(
      window, &QQuickWindow::frameSwapped, window,
      [frames] {
        std::lock_guard<std::mutex> lock(frames->mutex);
        if (frames->synced <= frames->shown_up_to) return;
        const Clock::time_point at = frames->now_locked();
        auto& shown = frames->shown;
        for (auto it = shown.upper_bound(frames->shown_up_to); it != shown.end() && it->first <= frames->synced; ++it)
          it->second = at;
        frames->shown_up_to = frames->synced;
      },
      Qt::DirectConnection));
}

MainGui::Clock::time_point MainGui::now() const {
  std::lock_guard<std::mutex> lock(frames_->mutex);
  return frames_->now_locked();
}

void MainGui::set_clock(std::function<Clock::time_point()> clock) {
  std::lock_guard<std::mutex> lock(frames_->mutex);
  frames_->clock = std::move(clock);
}

void MainGui::clock_moved() { emit clockMoved(); }

int MainGui::mark_change() {
  int change = 0;
  {
    std::lock_guard<std::mutex> lock(frames_->mutex);
    const Clock::time_point at = frames_->now_locked();
    auto& shown = frames_->shown;
    for (auto it = shown.begin(); it != shown.end();)
      it = shown.size() >= kChangesMax || (it->second && at - *it->second > kChangesKept) ? shown.erase(it)
                                                                                           : std::next(it);
    change = ++frames_->marked;
    shown.emplace(change, std::nullopt);
  }
  if (watched_) watched_->update();
  return change;
}

double MainGui::shown_for(int change) const {
  std::lock_guard<std::mutex> lock(frames_->mutex);
  const auto it = frames_->shown.find(change);
  // Forgotten: shown long ago (or never marked).
  if (it == frames_->shown.end()) return ms_between(Clock::time_point{}, Clock::time_point{kChangesKept});
  if (!it->second) return -1;
  return std::max(0.0, ms_between(*it->second, frames_->now_locked()));
}

double MainGui::note_left(int change) const {
  const double shown = shown_for(change);
  const double note = static_cast<double>(kNoteShown.count());
  return shown < 0 ? note : std::max(0.0, note - shown);
}

bool MainGui::seen_past_double_click(int change) const {
  return shown_for(change) > QGuiApplication::styleHints()->mouseDoubleClickInterval();
}

void MainGui::guard(QQuickItem* area) {
  if (area == nullptr) return;
  guards_.erase(std::remove_if(guards_.begin(), guards_.end(),
                               [area](const Guard& g) { return g.area.isNull() || g.area == area; }),
                guards_.end());
  guards_.push_back({area, mark_change()});
}

void MainGui::lift_guards() { guards_.clear(); }

double MainGui::guarded_for(QQuickItem* area) const {
  double left = 0;
  const double settle = static_cast<double>(kSettle.count());
  for (const Guard& g : guards_) {
    if (g.area.isNull() || g.area != area) continue;
    const double shown = shown_for(g.change);
    left = std::max(left, shown < 0 ? settle : settle - shown);
  }
  return left;
}

bool MainGui::dialog_open() const {
  if (!watched_) return false;
  // Popups (a field's edit menu) take the pointer themselves while they are open.
  for (QWindow* window : QGuiApplication::topLevelWindows())
    if (window->type() == Qt::Dialog && window->isVisible() && window->transientParent() == watched_) return true;
  return false;
}

void MainGui::user_acted() { last_input_ = now(); }

double MainGui::left_alone_in() const {
  if (!last_input_) return 0;
  return std::max(0.0, static_cast<double>(left_alone_.count()) - ms_between(*last_input_, now()));
}

// The keyboard is in a guarded area (on one of its controls, or the area itself).
bool MainGui::keyboard_guarded() const {
  for (QQuickItem* i = watched_ ? watched_->activeFocusItem() : nullptr; i != nullptr; i = i->parentItem())
    if (i->isVisible() && guarded_for(i) > 0) return true;
  return false;
}

bool MainGui::at_guarded(QPointF scene_position) const {
  for (const Guard& g : guards_) {
    QQuickItem* area = g.area.data();
    if (area != nullptr && area->isVisible() && area->contains(area->mapFromScene(scene_position)) &&
        guarded_for(area) > 0)
      return true;
  }
  return false;
}

bool MainGui::refused(QEvent* event) {
  switch (event->type()) {
    case QEvent::MouseButtonPress: {
      auto* mouse = static_cast<QMouseEvent*>(event);
      const int button = static_cast<int>(mouse->button());
      const bool refuse = dialog_open() || at_guarded(mouse->localPos());
      if (refuse) refused_buttons_.insert(button);
      else refused_buttons_.erase(button);
      return refuse;
    }
    // The second press of a double click decided for both.
    case QEvent::MouseButtonDblClick:
      return refused_buttons_.count(static_cast<int>(static_cast<QMouseEvent*>(event)->button())) != 0;
    case QEvent::MouseButtonRelease:
      return refused_buttons_.erase(static_cast<int>(static_cast<QMouseEvent*>(event)->button())) != 0;
    case QEvent::Wheel:
      return dialog_open() || at_guarded(static_cast<QWheelEvent*>(event)->position());
    case QEvent::KeyPress: {
      auto* key = static_cast<QKeyEvent*>(event);
      const bool refuse = dialog_open() || keyboard_guarded();
      if (refuse) refused_keys_.insert(key->key());
      else if (!key->isAutoRepeat()) refused_keys_.erase(key->key());
      return refuse;
    }
    case QEvent::KeyRelease: {
      auto* key = static_cast<QKeyEvent*>(event);
      const bool pressed_refused = refused_keys_.count(key->key()) != 0;
      if (!key->isAutoRepeat()) refused_keys_.erase(key->key());
      // A key held since before the guard acts on nothing either (a button clicks on its release).
      return pressed_refused || dialog_open() || keyboard_guarded();
    }
    case QEvent::InputMethod:
      return dialog_open() || keyboard_guarded();
    case QEvent::TouchBegin: {
      refused_touch_ = dialog_open();
      for (const auto& point : static_cast<QTouchEvent*>(event)->touchPoints())
        refused_touch_ = refused_touch_ || at_guarded(point.scenePos());
      return refused_touch_;
    }
    case QEvent::TouchUpdate:
      return refused_touch_;
    case QEvent::TouchEnd:
    case QEvent::TouchCancel: {
      const bool touch = refused_touch_;
      refused_touch_ = false;
      return touch;
    }
    default:
      return false;
  }
}

// Seen before the window delivers it. Every input is the user's (it holds the panel where it is);
// what the gate refuses the window never sees.
bool MainGui::eventFilter(QObject* watched, QEvent* event) {
  if (watched == watched_) {
    switch (event->type()) {
      case QEvent::MouseMove:
      case QEvent::MouseButtonPress:
      case QEvent::MouseButtonRelease:
      case QEvent::MouseButtonDblClick:
      case QEvent::Wheel:
      case QEvent::KeyPress:
      case QEvent::KeyRelease:
      case QEvent::TouchBegin:
      case QEvent::TouchUpdate:
      case QEvent::TouchEnd:
        user_acted();
        emit userInput();
        break;
      default:
        break;
    }
    if (refused(event)) return true;
  }
  return QQuickItem::eventFilter(watched, event);
}

QString MainGui::add_kelo() {
  KeloEcoSystem* eco = gui_eco_system.load();
  if (eco == nullptr) return QString();
  // Here, not in the page: the window's user and the test host that stands in for it meet one limit.
  if (eco->band_count() >= kMaxBands) {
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
  replaced.store(false);
  loading.store(true);
  std::string refusal;  // the population logs it
  const bool taken = eco->load(path.c_str(), refusal);
  loading.store(false);
  // A file without bands reports none, and still replaces the ones listed.
  if (taken) announce_replacement();
}

void MainGui::announce_replacement() {
  if (!replaced.exchange(true)) emit keloListReplaced();
}

QString MainGui::remove_kelo(QString name) {
  KeloEcoSystem* eco = gui_eco_system.load();
  std::string refusal;
  if (eco != nullptr && eco->remove_kelo(s(name), refusal)) emit removeKeloFromList(name);
  return q(refusal);
}

bool MainGui::change_kelo_name(QString old_name, QString new_name) {
  KeloEcoSystem* eco = gui_eco_system.load();
  if (eco == nullptr) return false;
  // The window sets no name longer than can be typed there (a pasted one, a long loaded one with a
  // character taken out); a file may hold longer ones, which are kept as they are.
  if (new_name.size() > kMaxTypedName) {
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
  emit stopConfirmationPattern(kelo_name);
}

QString MainGui::get_port_number() {
  EmulatorShell* shell = gui_shell.load();
  return shell != nullptr ? q(shell->port_number()) : QString();
}

void MainGui::set_port_number(int port) {
  EmulatorShell* shell = gui_shell.load();
  if (shell == nullptr) return;
  const QString text = q(shell->change_port(port));
  emit setPort(text, text.size());
}

// ---- the population's callbacks ----

void on_log(std::string text) {
  if (MainGui* gui = main_gui_instance.load()) emit gui->writeToLog(q(text));
}

void on_display_pattern(std::vector<int>& leds, std::string band) {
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
