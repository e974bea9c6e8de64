#include "input_gate.h"

#include <QAccessible>
#include <QExposeEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMetaMethod>
#include <QMouseEvent>
#include <QQuickWindow>
#include <QStyleHints>
#include <QTouchEvent>
#include <QWheelEvent>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <utility>

namespace {

// The gates of the process's windows (one in the program; tests make more).
std::vector<InputGate*>& gates() {
  static std::vector<InputGate*> all;
  return all;
}

// An accessibility action (a screen reader's "press") reaches a Qt Quick control through the
// signal of its `Accessible` attached object when one is connected, and otherwise calls the
// control's accessible<Action>Action() itself. The hook connects those signals of every item an
// accessibility client can reach (it makes no interface: Qt Quick's own serves the item), and
// calls the control's function only once the gate of its window admits the action.
class ActionHook : public QObject {
  Q_OBJECT
 public slots:
  void act() {
    const QMetaMethod signal = sender()->metaObject()->method(senderSignalIndex());
    auto* item = qobject_cast<QQuickItem*>(sender()->parent());
    if (item == nullptr) return;
    for (InputGate* gate : gates())
      if (gate->watches(item->window()) && !gate->admits_action(item)) return;
    QMetaObject::invokeMethod(item, function_of(signal).constData());
  }

  // "pressAction" -> "accessiblePressAction"
  static QByteArray function_of(const QMetaMethod& signal) {
    QByteArray name = signal.name();
    name[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));
    return "accessible" + name;
  }
};

ActionHook& action_hook() {
  static ActionHook hook;
  return hook;
}

// Asked for the accessibility interface of every object a client reaches, once for each class of its
// ancestry before Qt Quick's own makes one: it makes none, and connects each signal once.
QAccessibleInterface* hook_actions(const QString&, QObject* object) {
  auto* item = qobject_cast<QQuickItem*>(object);
  if (item == nullptr) return nullptr;
  static const QMetaMethod act = action_hook().metaObject()->method(action_hook().metaObject()->indexOfSlot("act()"));
  for (QObject* child : item->children()) {
    const QMetaObject* meta = child->metaObject();
    if (std::strcmp(meta->className(), "QQuickAccessibleAttached") != 0) continue;
    for (int i = meta->methodOffset(); i < meta->methodCount(); ++i) {
      const QMetaMethod signal = meta->method(i);
      if (signal.methodType() != QMetaMethod::Signal || signal.parameterCount() != 0 || !signal.name().endsWith("Action"))
        continue;
      if (item->metaObject()->indexOfMethod(ActionHook::function_of(signal) + "()") < 0) continue;
      QObject::connect(child, signal, &action_hook(), act, Qt::UniqueConnection);
    }
  }
  return nullptr;
}

// Before any window is made: Qt Quick may make its items' interfaces while the page loads.
const bool actions_hooked = [] {
  QAccessible::installFactory(hook_actions);
  return true;
}();

double ms(InputGate::Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

bool is_input(QEvent::Type type) {
  switch (type) {
    case QEvent::MouseMove:
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::Wheel:
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::InputMethod:
    case QEvent::TouchBegin:
    case QEvent::TouchUpdate:
    case QEvent::TouchEnd:
    case QEvent::TouchCancel:
      return true;
    default:
      return false;
  }
}

// `item` is where `window_position` is: a part clipped away by an item around it (a tile scrolled
// out of its list) is nowhere, as the window delivers input.
bool at(const QQuickItem* item, QPointF window_position) {
  if (!item->contains(item->mapFromScene(window_position))) return false;
  for (const QQuickItem* around = item->parentItem(); around != nullptr; around = around->parentItem())
    if (around->clip() && !around->contains(around->mapFromScene(window_position))) return false;
  return true;
}

// Where in the window a mouse or touch input puts the pointer; none for keys.
std::optional<QPointF> pointer_at(const QEvent& event) {
  switch (event.type()) {
    case QEvent::MouseMove:
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
      return static_cast<const QMouseEvent&>(event).localPos();
    case QEvent::Wheel:
      return static_cast<const QWheelEvent&>(event).position();
    case QEvent::TouchBegin:
    case QEvent::TouchUpdate: {
      const auto& points = static_cast<const QTouchEvent&>(event).touchPoints();
      if (!points.isEmpty()) return points.first().pos();
      return std::nullopt;
    }
    default:
      return std::nullopt;
  }
}

}  // namespace

InputGate::InputGate(QObject* parent) : QObject(parent) {
  timer_.setSingleShot(true);
  timer_.setTimerType(Qt::PreciseTimer);
  connect(&timer_, &QTimer::timeout, this, &InputGate::refresh);
  gates().push_back(this);
}

InputGate::~InputGate() {
  attach(nullptr);
  gates().erase(std::find(gates().begin(), gates().end(), this));
}

// ---- the clock, and what the user has seen ----

InputGate::Clock::time_point InputGate::now() const {
  std::lock_guard<std::mutex> lock(book_->mutex);
  return book_->now();
}

void InputGate::set_clock(std::function<Clock::time_point()> clock) {
  {
    std::lock_guard<std::mutex> lock(book_->mutex);
    // The seen clock goes on from where it stood.
    book_->seen_before = book_->seen_now();
    book_->clock = std::move(clock);
    book_->seeable_since = book_->now();
  }
  refresh_later();
}

void InputGate::set_left_alone(std::chrono::milliseconds hold) {
  left_alone_ = hold;
  refresh_later();
}

int InputGate::mark_change() {
  std::lock_guard<std::mutex> lock(book_->mutex);
  const int change = ++book_->marked;
  book_->drawn.emplace(change, std::nullopt);
  return change;
}

int InputGate::mark_opening() {
  const int change = mark_change();
  if (window_) window_->update();
  return change;
}

bool InputGate::drawn(int change) const {
  std::lock_guard<std::mutex> lock(book_->mutex);
  const auto it = book_->drawn.find(change);
  return it != book_->drawn.end() && it->second.has_value();
}

void InputGate::Book::synchronized() {
  std::lock_guard<std::mutex> lock(mutex);
  synced = marked;
}

void InputGate::Book::swapped() {
  std::lock_guard<std::mutex> lock(mutex);
  if (synced <= drawn_up_to) return;
  const Clock::duration seen = seen_now();
  for (auto it = drawn.upper_bound(drawn_up_to); it != drawn.end() && it->first <= synced; ++it) it->second = seen;
  drawn_up_to = synced;
}

void InputGate::frame_synchronized() { book_->synchronized(); }
void InputGate::frame_swapped() { book_->swapped(); }

std::optional<InputGate::Clock::duration> InputGate::Book::drawn_at(int change) const {
  const auto it = drawn.find(change);
  return it == drawn.end() ? std::nullopt : it->second;
}

double InputGate::seen_for(int change) const {
  std::lock_guard<std::mutex> lock(book_->mutex);
  const auto drawn = book_->drawn_at(change);
  return drawn ? ms(book_->seen_now() - *drawn) : -1;
}

InputGate::Clock::duration InputGate::seen_now() const {
  std::lock_guard<std::mutex> lock(book_->mutex);
  return book_->seen_now();
}

bool InputGate::in_window(QPointF position) const {
  return window_.isNull() || QRectF(QPointF(), window_->size()).contains(position);
}

bool InputGate::seeable() const {
  const QRect whole = window_ ? QRect(QPoint(), window_->size()) : QRect();
  const bool covered = !whole.isEmpty() && (QRegion(whole) - unseen_).isEmpty();
  return exposed_ && !covered && dialogs_.empty() && (active_ || !desktop_activates_);
}

// What the window drew while the user could not see it counts from when they can: the seen clock
// stands still meanwhile.
void InputGate::seeable_may_change() {
  const bool now_seeable = seeable();
  {
    std::lock_guard<std::mutex> lock(book_->mutex);
    Book& book = *book_;
    if (now_seeable != book.seeable) {
      const Clock::time_point at = book.now();
      if (now_seeable) book.seeable_since = at;
      else book.seen_before += at - book.seeable_since;
      book.seeable = now_seeable;
    }
  }
  refresh_later();
}

void InputGate::set_exposed(bool exposed) {
  exposed_ = exposed;
  seeable_may_change();
}

void InputGate::set_active(bool active) {
  active_ = active;
  if (active) desktop_activates_ = true;
  seeable_may_change();
}

void InputGate::dialog_visible(QObject* dialog, bool visible) {
  if (dialog == nullptr) return;
  const bool was_open = dialogs_.count(dialog) != 0;
  if (visible && !was_open) {
    dialogs_.insert(dialog);
    connect(dialog, &QObject::destroyed, this, [this, dialog] { dialog_visible(dialog, false); });
  } else if (!visible && was_open) {
    dialogs_.erase(dialog);
    disconnect(dialog, &QObject::destroyed, this, nullptr);
  } else {
    return;
  }
  // The user worked in the dialog until it closed.
  last_input_ = now();
  away_told_ = false;
  const bool held = !dialogs_.empty();
  if (held != held_) {
    held_ = held;
    if (held) held_opening_.reset();
    else held_opening_ = mark_opening();
    emit heldChanged();
  }
  seeable_may_change();
}

bool InputGate::counts_as_dialog(const QWindow* window, const QWindow* main) {
  if (window == nullptr || window == main || !window->isTopLevel()) return false;
  const Qt::WindowType type = window->type();
  // A menu or a tooltip is the window's own.
  if (type == Qt::Popup || type == Qt::ToolTip) return false;
  return type == Qt::Dialog || type == Qt::Sheet || window->modality() != Qt::NonModal ||
         (main != nullptr && window->transientParent() == main);
}

void InputGate::window_shown(QWindow* window, bool shown) {
  if (!shown) dialog_visible(window, false);
  else if (counts_as_dialog(window, window_)) dialog_visible(window, true);
}

// ---- guards ----

std::chrono::milliseconds InputGate::lasts(Kind kind) const {
  if (kind != Kind::Icon) return kSettle;
  return std::chrono::milliseconds(QGuiApplication::styleHints()->mouseDoubleClickInterval() + 1);
}

bool InputGate::stands_still(const Guard& guard, bool clicks) const {
  if (clicks && guard.pointer_away) return true;
  // Wholly out of sight. A part seen counts for the whole meanwhile: a window partly off the screen
  // for good, or under a dock, would otherwise hold its panel for good.
  if (unseen_.isEmpty()) return false;
  const QRegion place = place_of(guard);
  return !place.isEmpty() && unseen_.boundingRect().contains(place.boundingRect()) && (place - unseen_).isEmpty();
}

double InputGate::left(const Guard& guard, bool clicks) const {
  if (!guard.change) return 0;
  const double lasting = static_cast<double>(lasts(guard.kind).count());
  if (stands_still(guard, clicks)) return lasting;
  std::lock_guard<std::mutex> lock(book_->mutex);
  std::optional<Clock::duration> from = book_->drawn_at(*guard.change);
  if (!from) return lasting;
  for (const auto& restart : {guard.shown_again, clicks ? guard.pointer_back : std::nullopt})
    if (restart && *restart > *from) from = restart;
  return std::max(0.0, lasting - ms(book_->seen_now() - *from));
}

QRegion InputGate::place_of(const Guard& guard) const {
  QQuickItem* area = guard.area.data();
  if (area == nullptr) return {};
  return QRegion(area->mapRectToScene(QRectF(0, 0, area->width(), area->height())).toAlignedRect());
}

// One guard armed costs the same however many there are: it is looked up by its area, and only
// what it changes is shown; its time starts with the frame that shows it (the next look then).
void InputGate::guard(QQuickItem* area, Kind kind) {
  if (area == nullptr) return;
  Guard& g = guards_[area] = Guard{area, kind, mark_change(), std::nullopt, false};
  g.unseen = unseen_ & place_of(g);
  g.pointer_away = !pointer_in_;
  if (kind == Kind::Jump && keys_live_) {
    keys_live_ = false;
    keys_opening_.reset();
    emit keysLiveChanged();
  }
  set_live(area, false);
  if (window_) window_->update();
}

void InputGate::set_live(QQuickItem* area, bool live) {
  const QVariant value(live);
  if (area->property("live") != value) area->setProperty("live", value);
}

void InputGate::jumped(QQuickItem* area) { guard(area, Kind::Jump); }
void InputGate::swapped(QQuickItem* area) { guard(area, Kind::Swap); }
void InputGate::appeared(QQuickItem* icon) {
  if (icon == nullptr) return;
  if (icons_.emplace(icon, icon).second)
    connect(icon, &QObject::destroyed, this, [this, icon] { icons_.erase(icon); });
  guard(icon, Kind::Icon);
}

void InputGate::user_picked() {
  last_input_ = now();
  away_told_ = false;
  for (auto& [area, g] : guards_)
    if (g.kind != Kind::Icon) g.change.reset();
  refresh_later();
}

// ---- what the user could see of the window ----

void InputGate::set_unseen(const QRegion& unseen) {
  if (unseen == unseen_) return;
  unseen_ = unseen;
  const Clock::duration at = seen_now();
  for (auto& [area, g] : guards_) {
    if (!g.change) continue;
    const QRegion shown = g.unseen - unseen;
    if (!shown.isEmpty()) {
      g.shown_again = at;
      g.unseen -= shown;
    }
    if (running(g)) g.unseen += unseen & place_of(g);
  }
  seeable_may_change();
}

// Where the desktop keeps no picture of the window, it asks it to draw what was out of sight as it
// comes back, maybe before the sight says so.
void InputGate::exposed(const QRegion& region) {
  if (region.isEmpty()) return;
  const Clock::duration at = seen_now();
  for (auto& [area, g] : guards_) {
    if (!g.change || !region.intersects(g.unseen)) continue;
    g.shown_again = at;
    g.unseen -= region;
  }
  refresh_later();
}

void InputGate::set_pointer_in(bool in) {
  if (in == pointer_in_) return;
  pointer_in_ = in;
  const Clock::duration at = seen_now();
  for (auto& [area, g] : guards_) {
    if (!g.change) continue;
    if (!in && left(g, true) > 0) {
      g.pointer_away = true;
    } else if (in && g.pointer_away) {
      g.pointer_away = false;
      g.pointer_back = at;
    }
  }
  refresh_later();
}

int InputGate::show_note() {
  const int note = mark_change();
  notes_.insert(note);
  if (window_) window_->update();
  return note;
}

double InputGate::left_alone_in() const {
  if (!dialogs_.empty()) return static_cast<double>(left_alone_.count());
  if (!last_input_) return 0;
  return std::max(0.0, static_cast<double>(left_alone_.count()) - ms(now() - *last_input_));
}

bool InputGate::user_away() const { return left_alone_in() <= 0; }

void InputGate::refresh() {
  update();
  tell();
}

void InputGate::refresh_later() {
  update();
  if (tell_queued_ || (ended_.empty() && !away_news_)) return;
  tell_queued_ = true;
  QMetaObject::invokeMethod(
      this,
      [this] {
        tell_queued_ = false;
        tell();
      },
      Qt::QueuedConnection);
}

void InputGate::tell() {
  std::vector<int> ended;
  ended.swap(ended_);
  // Input since the news came holds the panel again: the user is not away after all.
  const bool away = std::exchange(away_news_, false) && user_away();
  for (int note : ended) emit noteEnded(note);
  if (away) emit leftAlone();
}

void InputGate::update() {
  if (refreshing_) {
    refresh_again_ = true;
    return;
  }
  refreshing_ = true;
  do {
    refresh_again_ = false;
    update_once();
  } while (refresh_again_);
  refreshing_ = false;
}

// One pass over the guards in force, none over those run out: they are dropped.
void InputGate::update_once() {
  double wake = -1;
  auto wake_in = [&wake](double left) {
    if (left > 0 && (wake < 0 || left < wake)) wake = left;
  };
  const bool counting = book_->seeable;  // only the seen clock runs out guards and notes
  bool keys = true;
  std::vector<QPointer<QQuickItem>> lifted, greyed;
  for (auto it = guards_.begin(); it != guards_.end();) {
    Guard& g = it->second;
    if (g.area.isNull()) {
      it = guards_.erase(it);
      continue;
    }
    const double clicks = left(g, true);
    const double keys_left = left(g, false);
    g.clicks_live = clicks <= 0;
    g.keys_live = keys_left <= 0;
    // Done once its time has run and all of its area has been seen since.
    if (g.clicks_live && g.keys_live && g.unseen.isEmpty()) g.change.reset();
    if (!g.keys_live && g.kind == Kind::Jump) keys = false;
    if (g.change && counting && seen_for(*g.change) >= 0) {
      if (!stands_still(g, false)) wake_in(keys_left);
      if (!stands_still(g, true)) wake_in(clicks);
    }
    // Live again: shown so after the walk, and refused until a frame has shown it. Greyed again (a
    // part out of sight shows, the pointer is back): shown so after the walk too.
    if (g.clicks_live != g.shown_live) {
      g.shown_live = g.clicks_live;
      g.opening = g.clicks_live ? std::optional<int>(mark_opening()) : std::nullopt;
      (g.clicks_live ? lifted : greyed).push_back(g.area);
    }
    if (g.opening && drawn(*g.opening)) g.opening.reset();
    if (!g.change && !g.opening) {
      it = guards_.erase(it);
      continue;
    }
    ++it;
  }
  if (keys_opening_ && drawn(*keys_opening_)) keys_opening_.reset();
  if (held_opening_ && drawn(*held_opening_)) held_opening_.reset();
  for (auto it = notes_.begin(); it != notes_.end();) {
    const double seen = seen_for(*it);
    const double l = static_cast<double>(kNoteShown.count()) - seen;
    if (seen >= 0 && l <= 0) {
      ended_.push_back(*it);
      it = notes_.erase(it);
      continue;
    }
    if (seen >= 0 && counting) wake_in(l);
    ++it;
  }
  if (!away_told_ && user_away()) {
    away_told_ = true;
    away_news_ = true;
  }
  if (!away_told_ && dialogs_.empty()) wake_in(left_alone_in());
  const bool keys_now = keys != keys_live_;
  if (keys_now) keys_opening_ = keys ? std::optional<int>(mark_opening()) : std::nullopt;
  // Only what a guard or note still reads is kept of what was shown.
  {
    std::set<int> read(notes_);
    for (const auto& [area, g] : guards_)
      for (const auto& change : {g.change, g.opening})
        if (change) read.insert(*change);
    for (const auto& change : {keys_opening_, held_opening_})
      if (change) read.insert(*change);
    std::lock_guard<std::mutex> lock(book_->mutex);
    for (auto it = book_->drawn.begin(); it != book_->drawn.end();)
      it = read.count(it->first) != 0 ? std::next(it) : book_->drawn.erase(it);
  }
  if (wake > 0) timer_.start(static_cast<int>(std::ceil(wake)));
  else timer_.stop();

  if (keys_now) {
    keys_live_ = keys;
    emit keysLiveChanged();
  }
  // Once the walk is done: the page's bindings may guard anew meanwhile.
  for (const QPointer<QQuickItem>& area : greyed)
    if (!area.isNull()) {
      const auto it = guards_.find(area.data());
      if (it != guards_.end() && !it->second.clicks_live) set_live(area.data(), false);
    }
  for (const QPointer<QQuickItem>& area : lifted)
    if (!area.isNull()) {
      const auto it = guards_.find(area.data());
      if (it == guards_.end() || it->second.clicks_live) set_live(area.data(), true);
    }
}

// ---- input ----

// A hidden area is nowhere, but for a hidden icon, whose place is its own: a click there (the second
// of a double click before the icon shows) picks nothing either.
bool InputGate::refused_at(QPointF window_position, bool wheel) const {
  for (const auto& [key, g] : guards_) {
    QQuickItem* area = g.area.data();
    if (area == nullptr || !refuses_clicks(g) || (wheel && g.kind == Kind::Icon)) continue;
    if (area->isVisible() && at(area, window_position)) return true;
  }
  if (wheel) return false;
  for (const auto& [key, icon] : icons_)
    if (!icon.isNull() && !icon->isVisible() && at(icon.data(), window_position)) return true;
  return false;
}

bool InputGate::keys_refused(const QQuickItem* keyboard_in) const {
  if (!keys_live_ || pending(keys_opening_)) return true;
  for (const QQuickItem* i = keyboard_in; i != nullptr; i = i->parentItem()) {
    const auto it = guards_.find(i);
    if (it != guards_.end() && it->second.area == i && refuses_keys(it->second) && i->isVisible()) return true;
  }
  return false;
}

// A control pressed by a key (a button: Space) lets go when it loses the focus, and acts on its
// release only: out and back, the keyboard stays where it was and nothing acts.
void InputGate::let_go(QQuickItem* control) {
  if (!control->property("pressed").toBool()) return;
  const bool active = control->hasActiveFocus();
  control->setFocus(false);
  control->setFocus(true);
  if (active && !control->hasActiveFocus()) control->forceActiveFocus();
}

bool InputGate::admits_action(const QQuickItem* item) {
  last_input_ = now();
  away_told_ = false;
  refresh_later();
  if (window_held()) return false;
  for (const QQuickItem* i = item; i != nullptr; i = i->parentItem()) {
    const auto it = guards_.find(i);
    if (it != guards_.end() && it->second.area == i && refuses_keys(it->second)) return false;
  }
  return true;
}

bool InputGate::admits(const QEvent& event, QQuickItem* keyboard_in) {
  if (!is_input(event.type())) return true;
  last_input_ = now();
  away_told_ = false;
  // The pointer is back with it, also where the desktop did not say so first.
  if (std::optional<QPointF> at = pointer_at(event); at && in_window(*at)) set_pointer_in(true);
  // What the page shows of the gate is brought to this instant first: what looks live is live once
  // a frame has shown it.
  refresh_later();
  const bool dialog = window_held();
  switch (event.type()) {
    case QEvent::MouseButtonPress: {
      const auto& mouse = static_cast<const QMouseEvent&>(event);
      const int button = static_cast<int>(mouse.button());
      const bool refuse = dialog || refused_at(mouse.localPos(), false);
      if (refuse) refused_buttons_.insert(button);
      else refused_buttons_.erase(button);
      return !refuse;
    }
    // The second press of a double click decided for both.
    case QEvent::MouseButtonDblClick:
      return refused_buttons_.count(static_cast<int>(static_cast<const QMouseEvent&>(event).button())) == 0;
    case QEvent::MouseButtonRelease:
      return refused_buttons_.erase(static_cast<int>(static_cast<const QMouseEvent&>(event).button())) == 0;
    case QEvent::Wheel:
      return !dialog && !refused_at(static_cast<const QWheelEvent&>(event).position(), true);
    case QEvent::KeyPress: {
      const auto& key = static_cast<const QKeyEvent&>(event);
      const bool refuse = dialog || keys_refused(keyboard_in);
      if (refuse) {
        refused_keys_.insert(key.key());
      } else if (!key.isAutoRepeat()) {
        refused_keys_.erase(key.key());
        pressed_in_[key.key()] = keyboard_in;
      }
      return !refuse;
    }
    case QEvent::KeyRelease: {
      const auto& key = static_cast<const QKeyEvent&>(event);
      // A key held since before the guard acts on nothing either (a button clicks on its release).
      const bool refuse = refused_keys_.count(key.key()) != 0 || dialog || keys_refused(keyboard_in);
      if (!key.isAutoRepeat()) {
        refused_keys_.erase(key.key());
        const auto held = pressed_in_.find(key.key());
        if (held != pressed_in_.end()) {
          const QPointer<QQuickItem> control = held->second;
          pressed_in_.erase(held);
          if (refuse && control) let_go(control);
        }
      }
      return !refuse;
    }
    case QEvent::InputMethod:
      return !dialog && !keys_refused(keyboard_in);
    // Where the touch lands in the window: its points' scene positions are the screen's here.
    case QEvent::TouchBegin: {
      refused_touch_ = dialog;
      for (const auto& point : static_cast<const QTouchEvent&>(event).touchPoints())
        refused_touch_ = refused_touch_ || refused_at(point.pos(), false);
      return !refused_touch_;
    }
    case QEvent::TouchUpdate:
      return !refused_touch_;
    case QEvent::TouchEnd:
    case QEvent::TouchCancel: {
      const bool refused = refused_touch_;
      refused_touch_ = false;
      return !refused;
    }
    default:
      return true;
  }
}

// ---- the window ----

void InputGate::attach(QQuickWindow* window) {
  QCoreApplication* app = QCoreApplication::instance();
  if (window_ && app != nullptr) app->removeEventFilter(this);
  for (const auto& link : window_links_) disconnect(link);
  window_links_.clear();
  sight_.watch(nullptr);
  unseen_ = QRegion();
  window_ = window;
  if (window == nullptr || app == nullptr) return;
  // On the application: an input method's text goes to the item with the keyboard, and a dialog
  // window shows, without passing the window.
  app->installEventFilter(this);
  for (QWindow* other : QGuiApplication::topLevelWindows())
    if (other->isVisible()) window_shown(other, true);
  // On the render thread when the window has one (the GUI thread waits meanwhile while it
  // synchronises): the frame drawn next carries every change marked so far, and is on screen once
  // swapped. The lambdas hold the book, not the gate, which may go before the window.
  std::shared_ptr<Book> book = book_;
  window_links_.push_back(connect(
      window, &QQuickWindow::afterSynchronizing, window, [book] { book->synchronized(); }, Qt::DirectConnection));
  window_links_.push_back(
      connect(window, &QQuickWindow::frameSwapped, window, [book] { book->swapped(); }, Qt::DirectConnection));
  // What a frame showed starts its times: the gate looks again on the GUI thread.
  window_links_.push_back(connect(window, &QQuickWindow::frameSwapped, this, &InputGate::refresh, Qt::QueuedConnection));
  window_links_.push_back(connect(window, &QWindow::activeChanged, this, [this, window] { set_active(window->isActive()); }));
  window_links_.push_back(
      connect(window, &QWindow::visibilityChanged, this, [this, window] { set_exposed(window->isExposed()); }));
  window_links_.push_back(connect(&sight_, &WindowSight::unseenChanged, this, &InputGate::set_unseen));
  sight_.watch(window);
  active_ = window->isActive();
  desktop_activates_ = desktop_activates_ || active_;
  set_exposed(window->isExposed());
}

bool InputGate::watches(const QWindow* window) const { return window_ != nullptr && window == window_.data(); }

// Seen before the window delivers it: what the gate refuses the window never sees.
bool InputGate::eventFilter(QObject* watched, QEvent* event) {
  if (window_ == nullptr) return false;
  if (watched == window_) {
    switch (event->type()) {
      case QEvent::Expose:
        set_exposed(window_->isExposed());
        if (window_->isExposed()) exposed(static_cast<const QExposeEvent*>(event)->region());
        break;
      case QEvent::Enter:
        set_pointer_in(true);
        break;
      case QEvent::Leave:
        set_pointer_in(false);
        break;
      default:
        break;
    }
    return !admits(*event, window_->activeFocusItem());
  }
  switch (event->type()) {
    case QEvent::Show:
    case QEvent::Hide:
      if (watched->isWindowType()) window_shown(static_cast<QWindow*>(watched), event->type() == QEvent::Show);
      return false;
    // An input method (a compose key, IBus) hands its text to the item with the keyboard.
    case QEvent::InputMethod: {
      auto* item = qobject_cast<QQuickItem*>(watched);
      return item != nullptr && item->window() == window_ && !admits(*event, item);
    }
    default:
      return false;
  }
}

#include "input_gate.moc"
