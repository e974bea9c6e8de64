// InputGate: the one place that decides whether a click, key, wheel, touch, input method's text or
// accessibility action in the window acts, and the clock of every rule of the window that takes
// time (guards, the hold, notes). It is told what the page changed, which frames showed it, whether
// the user could see the window and which parts of it, and whether the pointer is in it; it tells
// the page when what the page shows of it changes: the `live` property of each area it guards,
// whether keys act, whether a dialog holds the window, a note that has run its time, the user who
// left the window alone. What it shows as live takes input only once a frame showing it so is on
// screen. It decides nothing by Qt Quick's animation clock, which a renderer drawing fast moves
// faster than the user's seconds.
// What the page shows of a guard changes at once; the news it handles (noteEnded, leftAlone) come
// from the event loop, never from within a call of the page's.
#pragma once

#include <QObject>
#include <QPointF>
#include <QPointer>
#include <QQuickItem>
#include <QRegion>
#include <QTimer>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>
#include <vector>

#include "window_sight.h"

class QEvent;
class QQuickWindow;
class QWindow;

class InputGate : public QObject {
  Q_OBJECT
  // Keys act (no guard after a jump runs): what shows that a control holds the keyboard greys
  // while they do not.
  Q_PROPERTY(bool keysLive READ keys_live NOTIFY keysLiveChanged)
  // A dialog of the window is open: the window takes no input, and greys to say so.
  Q_PROPERTY(bool held READ held NOTIFY heldChanged)

 public:
  using Clock = std::chrono::steady_clock;
  // Controls that show another band, or another button in their place, take no input until the
  // user has seen them this long: longer than a double click, and than it takes to see the change.
  static constexpr std::chrono::milliseconds kSettle{800};
  // The panel moves on its own only once the user has left the window alone this long.
  static constexpr std::chrono::milliseconds kLeftAlone{3000};
  // A note under the buttons or on a tile is shown this long.
  static constexpr std::chrono::milliseconds kNoteShown{8000};

  explicit InputGate(QObject* parent = nullptr);
  ~InputGate() override;

  // ---- what the page tells it; an area it guards has a bool property `live` it keeps ----
  // The panel `area` jumped to another band: no click or wheel there, and no key anywhere in the
  // window, until the user has seen it kSettle.
  Q_INVOKABLE void jumped(QQuickItem* area);
  // The controls of `area` changed in place (one button for another): no click or wheel there, nor
  // a key while the keyboard is in it, until the user has seen it kSettle.
  Q_INVOKABLE void swapped(QQuickItem* area);
  // An icon came under the pointer (the pointer onto it, or it under the pointer): it takes a click
  // only once the user has seen it there longer than a double click lasts (the second click of one
  // is never its); hidden, its place takes none. Its guard holds clicks only: the wheel scrolls what
  // is under it.
  Q_INVOKABLE void appeared(QQuickItem* icon);
  // The user picked a band themselves: they know what the panel shows (icons stay guarded).
  Q_INVOKABLE void user_picked();
  // A note the page shows now: its number, which noteEnded carries once it has been seen its time.
  Q_INVOKABLE int show_note();
  // A dialog of the window shown or gone: while one is open the window takes no input, the user
  // works there and the window is not seen. The gate sees the program's own dialog windows itself;
  // the page names those the platform draws (a native file dialog).
  Q_INVOKABLE void dialog_visible(QObject* dialog, bool visible);
  // The user has left the window alone kLeftAlone: the panel may move on its own.
  Q_INVOKABLE bool user_away() const;

  // ---- what it is told of the window ----
  // Watches `window` (null: none): its frames, whether it is exposed and active, what of it the
  // user can see (WindowSight), the pointer, the program's dialog windows, and its input, through an
  // event filter on the application that lets only what admits() admits reach the window or, for an
  // input method's text, its item.
  void attach(QQuickWindow* window);
  bool watches(const QWindow* window) const;
  // A frame is synchronised with what the page changed so far, then shown (render thread, when the
  // window has one).
  void frame_synchronized();
  void frame_swapped();
  void set_exposed(bool exposed);
  // The desktop's word on whether the window is the active one. Until it has said yes once, no
  // desktop activates windows (a display without a window manager): exposed is enough there.
  void set_active(bool active);
  // The user could see what the window draws now.
  bool seeable() const;
  // The parts of the window the user cannot see now, in its coordinates: under other windows, or
  // off the screens (the whole window there is not seen). A guard stands still while all of its
  // area is there, and runs again from the start once a part that was there while it ran shows.
  void set_unseen(const QRegion& unseen);
  // The desktop drew `region` of the window anew: what was unseen there shows now.
  void exposed(const QRegion& region);
  QRegion unseen() const { return unseen_; }
  // Whether the pointer is in the window. Where the desktop tells nothing of what covers the window,
  // the pointer's leaving is the sign that the user looked elsewhere: a guard that held clicks while
  // it was away holds them until kSettle after it came back (keys are not the pointer's). A mouse or
  // touch input in the window brings it back: a press that does takes no click there.
  void set_pointer_in(bool in);
  bool pointer_in() const { return pointer_in_; }

  // True when the window's input `event` may act; `keyboard_in` is the item with the keyboard.
  // Any input counts as the user's (it holds the panel where it is). A release, a double click or
  // the rest of a touch follows its press; a key's release refused leaves the control its press
  // went to unpressed.
  bool admits(const QEvent& event, QQuickItem* keyboard_in);
  // True when an accessibility action (press, toggle, a slider's step) on `item` may act: as a
  // click on it would.
  bool admits_action(const QQuickItem* item);

  // Milliseconds the user has seen the change `change` (see show_note); negative until drawn.
  double seen_for(int change) const;

  // Tests: a clock of their own in place of the steady one (read on the render thread too; an empty
  // one puts the steady clock back), clock_moved() once it jumped, and a shorter hold.
  void set_clock(std::function<Clock::time_point()> clock);
  Clock::time_point now() const;
  void clock_moved() { refresh(); }
  void set_left_alone(std::chrono::milliseconds hold);
  // Milliseconds from its last look to when the gate wakes to look again; -1 when nothing it keeps
  // runs out by itself.
  int wakes_in() const { return timer_.isActive() ? timer_.interval() : -1; }
  bool keys_live() const { return keys_live_; }
  bool held() const { return held_; }

  bool eventFilter(QObject* watched, QEvent* event) override;

 signals:
  void noteEnded(int note);
  // The user left the window alone kLeftAlone (and no dialog holds them).
  void leftAlone();
  void keysLiveChanged();
  void heldChanged();

 private:
  enum class Kind { Jump, Swap, Icon };
  // A guard in force, found by its area; one run out is dropped once a frame shows its area live.
  struct Guard {
    QPointer<QQuickItem> area;
    Kind kind;
    std::optional<int> change;  // none: lifted, or run out and seen everywhere
    std::optional<int> opening;  // the change that shows it live, until a frame has shown it
    bool shown_live = false;  // its area shows it live
    // On the seen clock: when a part of the area out of sight was shown again, and when the pointer
    // came back (that one for clicks only). The guard's time counts from the latest.
    std::optional<Clock::duration> shown_again{}, pointer_back{};
    QRegion unseen{};  // parts of the area out of sight while the guard ran, not shown since
    bool pointer_away = false;  // the pointer left while the guard held clicks, and is not back
    // As of the last look: clicks and keys act.
    bool clicks_live = false;
    bool keys_live = false;
  };
  // What was shown and when, on the clock of what the user could see: it stands still while the
  // window cannot be seen. The render thread writes at each frame; the GUI thread reads.
  struct Book {
    mutable std::mutex mutex;
    std::function<Clock::time_point()> clock;  // empty: the steady clock
    int marked = 0;  // the last change marked
    int synced = 0;  // the last change the frame being drawn carries
    int drawn_up_to = 0;
    std::map<int, std::optional<Clock::duration>> drawn;  // the seen clock at its first frame
    bool seeable = false;
    Clock::time_point seeable_since{};
    Clock::duration seen_before{};

    Clock::time_point now() const { return clock ? clock() : Clock::now(); }
    // The seen clock at the first frame that showed `change`; none until one did.
    std::optional<Clock::duration> drawn_at(int change) const;
    void synchronized();
    void swapped();
    Clock::duration seen_now() const { return seen_before + (seeable ? now() - seeable_since : Clock::duration{}); }
  };

  int mark_change();
  // A change that shows something live: input waits for the frame that shows it.
  int mark_opening();
  // A frame showing `change` is on screen.
  bool drawn(int change) const;
  bool pending(const std::optional<int>& opening) const { return opening && !drawn(*opening); }
  // A dialog holds the window, or the frame that shows it free is still to come.
  bool window_held() const { return held_ || pending(held_opening_); }
  static bool counts_as_dialog(const QWindow* window, const QWindow* main);
  void window_shown(QWindow* window, bool shown);
  void guard(QQuickItem* area, Kind kind);
  std::chrono::milliseconds lasts(Kind kind) const;
  // The guard's time stands still for clicks or keys: its area out of sight, or for clicks the
  // pointer away.
  bool stands_still(const Guard& guard, bool clicks) const;
  // Milliseconds left of the guard for clicks (with the pointer's rule) or keys; 0 once they act.
  double left(const Guard& guard, bool clicks) const;
  bool running(const Guard& guard) const { return left(guard, true) > 0 || left(guard, false) > 0; }
  Clock::duration seen_now() const;
  bool in_window(QPointF position) const;
  QRegion place_of(const Guard& guard) const;
  // A click (or touch) at the place, or with `wheel` the wheel there.
  bool refused_at(QPointF window_position, bool wheel) const;
  // The guard refuses clicks, or keys (and what is not the pointer's: an accessibility action).
  bool refuses_clicks(const Guard& guard) const { return !guard.clicks_live || pending(guard.opening); }
  bool refuses_keys(const Guard& guard) const { return !guard.keys_live || pending(guard.opening); }
  bool keys_refused(const QQuickItem* keyboard_in) const;
  // A key's release refused: the control its press went to lets go, acting on nothing.
  static void let_go(QQuickItem* control);
  double left_alone_in() const;
  void seeable_may_change();
  // Brings what the page shows of the gate to the clock's present, wakes at the next change, and
  // tells the page its news at once: from the event loop only (the gate's timer, a frame shown).
  void refresh();
  // The same, the news told once the event loop is back: from within a call of the page's (its
  // handler of the news would run inside itself), or of the window's.
  void refresh_later();
  void update();
  void update_once();
  void tell();
  void set_live(QQuickItem* area, bool live);

  std::shared_ptr<Book> book_ = std::make_shared<Book>();
  QPointer<QQuickWindow> window_;
  WindowSight sight_;
  QRegion unseen_;
  bool pointer_in_ = false;  // until the platform or an input says it is in
  std::vector<QMetaObject::Connection> window_links_;
  bool exposed_ = false;
  bool active_ = false;
  bool desktop_activates_ = false;
  std::set<QObject*> dialogs_;
  std::unordered_map<const QQuickItem*, Guard> guards_;
  // Every icon the page told of, until it goes: a hidden one's place takes no click.
  std::unordered_map<const QQuickItem*, QPointer<QQuickItem>> icons_;
  std::set<int> notes_;  // shown and not run out, by number
  std::optional<Clock::time_point> last_input_;
  std::chrono::milliseconds left_alone_ = kLeftAlone;
  bool away_told_ = true;
  bool keys_live_ = true;
  std::optional<int> keys_opening_;
  bool held_ = false;
  std::optional<int> held_opening_;
  // Buttons, keys and a touch whose press was refused: their releases (and the touch's rest) are
  // refused too.
  std::set<int> refused_buttons_;
  std::set<int> refused_keys_;
  std::map<int, QPointer<QQuickItem>> pressed_in_;  // keys admitted down, and where they went
  bool refused_touch_ = false;
  bool refreshing_ = false;
  bool refresh_again_ = false;
  // News not told yet: notes that ran out, the user who left the window alone.
  std::vector<int> ended_;
  bool away_news_ = false;
  bool tell_queued_ = false;
  QTimer timer_;
};
