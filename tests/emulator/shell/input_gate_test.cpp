// The window's input gate with a window never shown: its clock driven here, and told here what a
// shown window would tell it (frames drawn, exposed, active), as the render loop and the desktop
// would.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QStyleHints>
#include <QTouchEvent>
#include <QWheelEvent>
#include <QWindow>

#include <memory>

#include "input_gate.h"
#include "offscreen_app.h"

extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }
extern "C" const char* __lsan_default_suppressions() { return "leak:libqoffscreen.so\n"; }

namespace {

using Clock = InputGate::Clock;

// A page as the window's: a side bar's button beside a panel that holds a field and the buttons
// that swap, and an icon below.
class Gate : public OffscreenApp {
 protected:
  void SetUp() override {
    window = std::make_unique<QQuickWindow>();
    root = place(window->contentItem(), 0, 0, 600, 500);
    panel = place(root, 250, 60, 350, 270);
    field = place(panel, 10, 10, 100, 20);
    buttons = place(panel, 50, 200, 200, 30);
    button = place(buttons, 0, 0, 100, 30);
    side = place(root, 10, 440, 64, 30);
    icon = place(root, 180, 100, 20, 20);
    window->resize(600, 500);
    gate = std::make_unique<InputGate>();
    gate->set_clock([this] { return Clock::time_point(std::chrono::milliseconds(now_ms)); });
    gate->attach(window.get());
    gate->set_exposed(true);
    gate->set_pointer_in(true);
  }
  void TearDown() override {
    gate.reset();
    window.reset();
  }

  static QQuickItem* place(QQuickItem* parent, qreal x, qreal y, qreal w, qreal h, QQuickItem* item = nullptr) {
    if (item == nullptr) item = new QQuickItem(parent);
    item->setParent(parent);
    item->setParentItem(parent);
    item->setPosition(QPointF(x, y));
    item->setSize(QSizeF(w, h));
    return item;
  }
  // A control of the page made from `qml` (Qt Quick and its Controls 1 imported), placed in `parent`.
  QQuickItem* control(QQuickItem* parent, const char* qml, qreal x, qreal y) {
    if (!engine) engine = std::make_unique<QQmlEngine>();
    QQmlComponent component(engine.get());
    component.setData(QByteArray("import QtQuick 2.15\nimport QtQuick.Controls 1.4\n") + qml, QUrl());
    auto* item = qobject_cast<QQuickItem*>(component.create());
    EXPECT_NE(item, nullptr) << component.errorString().toStdString();
    if (item == nullptr) return place(parent, x, y, 10, 10);
    return place(parent, x, y, item->width(), item->height(), item);
  }
  static QPointF centre(QQuickItem* item) { return item->mapToScene(QPointF(item->width() / 2, item->height() / 2)); }
  static bool live(QQuickItem* item) { return item->property("live").toBool(); }
  static QRegion place_of(QQuickItem* item) {
    return QRegion(item->mapRectToScene(QRectF(0, 0, item->width(), item->height())).toAlignedRect());
  }

  // One frame of the render loop: synchronised with what the page changed so far, then shown; the
  // gate looks again once it is on screen.
  void frame() {
    gate->frame_synchronized();
    gate->frame_swapped();
    gate->clock_moved();
  }
  void pass(int64_t ms) {
    now_ms += ms;
    gate->clock_moved();
  }
  bool admits(QEvent::Type type, QPointF at) {
    QMouseEvent event(type, at, at, at, Qt::LeftButton,
                      type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton, Qt::NoModifier);
    return gate->admits(event, nullptr);
  }
  bool click_admitted(QPointF at) {
    const bool press = admits(QEvent::MouseButtonPress, at);
    EXPECT_EQ(admits(QEvent::MouseButtonRelease, at), press) << "a release follows its press";
    return press;
  }
  bool wheel_admitted(QPointF at) {
    QWheelEvent wheel(at, at, QPoint(), QPoint(0, 120), Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    return gate->admits(wheel, nullptr);
  }
  bool key_admitted(QEvent::Type type, Qt::Key key, QQuickItem* keyboard_in) {
    QKeyEvent event(type, key, Qt::NoModifier);
    return gate->admits(event, keyboard_in);
  }

  std::atomic<int64_t> now_ms{1'000'000};
  std::unique_ptr<QQmlEngine> engine;
  std::unique_ptr<QQuickWindow> window;
  std::unique_ptr<InputGate> gate;
  QQuickItem* root = nullptr;
  QQuickItem* panel = nullptr;
  QQuickItem* field = nullptr;
  QQuickItem* buttons = nullptr;
  QQuickItem* button = nullptr;
  QQuickItem* side = nullptr;
  QQuickItem* icon = nullptr;
};

// What looks live is what the gate admits, at every moment, for every kind of guard: greyed, it takes
// nothing; live, it takes input once a frame shows it live.
TEST_F(Gate, AGuardRunsOutOnlyOnceTheUserHasSeenItForItsTime) {
  const int double_click = QGuiApplication::styleHints()->mouseDoubleClickInterval();
  const struct {
    const char* what;
    std::function<void()> guard;
    QQuickItem* area;
    int lasts_ms;  // live from then on
    bool holds_wheel;  // an icon's guard holds clicks only: the wheel scrolls the list under it
  } guards[] = {
      {"a jump", [&] { gate->jumped(panel); }, panel, 800, true},
      {"a swap", [&] { gate->swapped(buttons); }, buttons, 800, true},
      {"an icon", [&] { gate->appeared(icon); }, icon, double_click + 1, false},
  };
  for (const auto& g : guards) {
    SCOPED_TRACE(g.what);
    g.guard();
    // Until a frame shows it (a renderer late to draw), then for its time after.
    const struct {
      int64_t after_ms;  // since the frame that shows it; -1: before
      bool live;
      bool drawn_live;  // a frame synchronised since it looked live is on screen
    } moments[] = {{-1, false, false},
                   {0, false, false},
                   {g.lasts_ms - 1, false, false},
                   {g.lasts_ms, true, false},
                   {g.lasts_ms, true, true}};
    int64_t drawn_at = -1;
    for (const auto& m : moments) {
      SCOPED_TRACE(testing::Message() << m.after_ms << (m.drawn_live ? " drawn live" : ""));
      if (m.after_ms < 0) {
        pass(300);
      } else if (drawn_at < 0) {
        pass(5000);
        frame();
        drawn_at = now_ms;
      } else if (m.drawn_live) {
        frame();
      } else {
        // A frame under way as it turns live, shown after: it shows it greyed.
        gate->frame_synchronized();
        pass(drawn_at + m.after_ms - now_ms);
        gate->frame_swapped();
      }
      pass(drawn_at + m.after_ms - now_ms);
      EXPECT_EQ(live(g.area), m.live);
      EXPECT_EQ(click_admitted(centre(g.area)), m.drawn_live);
      EXPECT_EQ(wheel_admitted(centre(g.area)), m.drawn_live || !g.holds_wheel);
      EXPECT_TRUE(click_admitted(centre(side)));
    }
  }
  // A press refused during a guard keeps its release from the window after it.
  gate->jumped(panel);
  frame();
  EXPECT_FALSE(admits(QEvent::MouseButtonPress, centre(field)));
  pass(800);
  EXPECT_FALSE(admits(QEvent::MouseButtonRelease, centre(field)));
  // The user's own pick lifts a jump and a swap at once, not an icon's guard.
  gate->jumped(panel);
  gate->swapped(buttons);
  gate->appeared(icon);
  frame();
  gate->user_picked();
  EXPECT_TRUE(live(panel));
  EXPECT_TRUE(live(buttons));
  frame();
  EXPECT_TRUE(click_admitted(centre(button)));
  EXPECT_FALSE(live(icon));
  EXPECT_FALSE(click_admitted(centre(icon)));
}

// A hidden icon's place takes no click, long after its guard ran out; the wheel there scrolls.
TEST_F(Gate, AHiddenIconsPlaceTakesNoClickAndAnIconMovedIsNewAgain) {
  const int double_click = QGuiApplication::styleHints()->mouseDoubleClickInterval();
  gate->appeared(icon);
  frame();
  pass(double_click + 1);
  frame();
  EXPECT_TRUE(click_admitted(centre(icon)));
  icon->setVisible(false);
  pass(60000);
  EXPECT_FALSE(click_admitted(centre(icon)));
  EXPECT_TRUE(wheel_admitted(centre(icon)));
  icon->setVisible(true);
  gate->appeared(icon);  // the tile slid: another band's icon there
  frame();
  pass(double_click);
  EXPECT_FALSE(click_admitted(centre(icon)));
  pass(1);
  frame();
  EXPECT_TRUE(click_admitted(centre(icon)));
  // An icon clipped away (its tile scrolled out of the list) is nowhere: below it, a button takes
  // its click.
  QQuickItem* list = place(root, 0, 60, 250, 300);
  list->setClip(true);
  QQuickItem* scrolled = place(list, 160, 330, 20, 20);
  gate->appeared(scrolled);
  scrolled->setVisible(false);
  EXPECT_TRUE(click_admitted(centre(scrolled)));
}

// The page's handler of the gate's news runs from the event loop, never inside a call of the page's
// to the gate: a panel that jumps as the 3 s run out decides once, not again inside itself.
TEST_F(Gate, TheGateTellsThePageItsNewsAfterThePagesCallReturns) {
  std::vector<int> ended;
  QObject::connect(gate.get(), &InputGate::noteEnded, [&ended](int note) { ended.push_back(note); });
  int depth = 0, deepest = 0, decided = 0;
  // As the page's decidePanel: it moves the panel when the user is away.
  std::function<void()> decide = [&] {
    ++depth;
    deepest = std::max(deepest, depth);
    ++decided;
    if (gate->user_away()) {
      gate->jumped(panel);
      gate->show_note();
    }
    --depth;
  };
  QObject::connect(gate.get(), &InputGate::leftAlone, decide);
  const int note = gate->show_note();
  frame();
  QMouseEvent move(QEvent::MouseMove, centre(side), centre(side), centre(side), Qt::NoButton, Qt::NoButton,
                   Qt::NoModifier);
  EXPECT_TRUE(gate->admits(move, nullptr));
  // The 3 s and the note's 8 s run out before the gate's timer looks: the page decides first.
  now_ms += 8000;
  decide();
  EXPECT_EQ(deepest, 1);
  EXPECT_EQ(ended, std::vector<int>{});
  // The gate looks at the next frame, and tells then.
  frame();
  EXPECT_EQ(deepest, 1);
  EXPECT_EQ(decided, 2) << "the user left the window alone: told once";
  EXPECT_EQ(ended, std::vector<int>{note});
  // News from within a call of the window's waits for the event loop; input meanwhile holds the
  // panel: the user is back.
  EXPECT_TRUE(gate->admits(move, nullptr));
  now_ms += 3000;
  gate->set_exposed(true);
  EXPECT_EQ(decided, 2);
  EXPECT_TRUE(gate->admits(move, nullptr));
  QCoreApplication::processEvents();
  EXPECT_EQ(decided, 2);
  // Without it, the news comes from the event loop.
  now_ms += 3000;
  gate->set_exposed(true);
  EXPECT_EQ(decided, 2);
  QCoreApplication::processEvents();
  EXPECT_EQ(decided, 3);
  EXPECT_EQ(deepest, 1);
}

// A change the window drew while the user could not see it counts from when they can: a dialog of
// the window open, the window not exposed, or, on a desktop that activates windows, inactive.
TEST_F(Gate, WhatTheWindowDrewUnseenCountsFromWhenItIsSeen) {
  QObject dialog;
  const struct {
    const char* what;
    std::function<void(bool)> unseen;
  } causes[] = {
      {"a dialog open", [&](bool on) { gate->dialog_visible(&dialog, on); }},
      {"not exposed (hidden, minimised)", [&](bool on) { gate->set_exposed(!on); }},
      {"another window active", [&](bool on) { gate->set_active(!on); }},
  };
  // No desktop has activated the window yet (no window manager): inactive, it is seen.
  gate->set_active(false);
  gate->jumped(panel);
  frame();
  EXPECT_TRUE(gate->seeable());
  pass(800);
  EXPECT_TRUE(live(panel));
  gate->set_active(true);
  for (const auto& c : causes) {
    SCOPED_TRACE(c.what);
    c.unseen(true);
    EXPECT_FALSE(gate->seeable());
    gate->jumped(panel);
    const int note = gate->show_note();
    frame();
    pass(5000);
    EXPECT_FALSE(live(panel));
    EXPECT_EQ(gate->wakes_in(), -1) << "nothing runs out unseen";
    c.unseen(false);
    EXPECT_TRUE(gate->seeable());
    EXPECT_EQ(gate->seen_for(note), 0);
    pass(799);
    EXPECT_FALSE(live(panel));
    EXPECT_FALSE(click_admitted(centre(field)));
    pass(1);
    EXPECT_TRUE(live(panel));
    frame();
    EXPECT_TRUE(click_admitted(centre(field)));
    pass(8000);
  }
  // Seen for a while, then covered: what was seen counts, the time covered does not.
  gate->jumped(panel);
  frame();
  pass(300);
  gate->dialog_visible(&dialog, true);
  pass(5000);
  gate->dialog_visible(&dialog, false);
  pass(499);
  EXPECT_FALSE(click_admitted(centre(field)));
  pass(1);
  frame();
  EXPECT_TRUE(click_admitted(centre(field)));
}

// What changed where the user could not see it counts from when it shows: a part of the window
// covered by another window or off the screens (the sight says when it shows, or the desktop's
// expose first), or, for clicks, the whole window while the pointer was away.
TEST_F(Gate, WhatChangedOutOfSightCountsFromWhenItShows) {
  const struct {
    const char* what;
    std::function<void(bool)> out_of_sight;
    bool keys_too;  // keys wait for it as clicks do
  } causes[] = {
      {"the panel covered", [&](bool out) { gate->set_unseen(out ? place_of(panel) : QRegion()); }, true},
      {"the panel covered, the expose before the sight",
       [&](bool out) {
         if (out) gate->set_unseen(place_of(panel));
         else gate->exposed(place_of(panel));
       },
       true},
      // Back with the click: it takes nothing.
      {"the pointer away", [&](bool out) { if (out) gate->set_pointer_in(false); }, false},
  };
  // Out of sight from before the jump, or from 0.3 s after it showed.
  for (const auto& c : causes)
    for (int seen_ms : {0, 300}) {
      SCOPED_TRACE(c.what);
      SCOPED_TRACE(seen_ms);
      if (seen_ms == 0) c.out_of_sight(true);
      gate->jumped(panel);
      frame();
      pass(seen_ms);
      c.out_of_sight(true);
      pass(2500);
      EXPECT_FALSE(live(panel));
      EXPECT_EQ(gate->keys_live(), !c.keys_too);
      c.out_of_sight(false);
      EXPECT_FALSE(click_admitted(centre(field)));
      EXPECT_TRUE(click_admitted(centre(side)));
      pass(799);
      gate->set_unseen({});  // the sight after the expose: what showed shows once
      EXPECT_FALSE(live(panel));
      EXPECT_FALSE(click_admitted(centre(field)));
      EXPECT_EQ(gate->keys_live(), !c.keys_too);
      pass(1);
      EXPECT_TRUE(live(panel));
      frame();  // shows it live
      EXPECT_TRUE(click_admitted(centre(field)));
      EXPECT_TRUE(gate->keys_live());
      // Seen its time before it went out of sight, it takes input as it shows again.
      c.out_of_sight(true);
      pass(100);
      c.out_of_sight(false);
      gate->set_unseen({});
      EXPECT_TRUE(click_admitted(centre(field)));
      EXPECT_TRUE(gate->keys_live());
    }
  // A part out of sight (the window partly off the screen): the panel settles on the part seen, and
  // settles again from when the rest shows.
  gate->set_unseen(place_of(buttons));
  gate->jumped(panel);
  frame();
  pass(800);
  frame();
  EXPECT_TRUE(click_admitted(centre(field)));
  EXPECT_TRUE(gate->keys_live());
  gate->set_unseen({});
  EXPECT_FALSE(live(panel));
  EXPECT_FALSE(click_admitted(centre(button)));
  EXPECT_FALSE(gate->keys_live());
  pass(800);
  frame();
  EXPECT_TRUE(click_admitted(centre(button)));
  // The whole window out of sight is not seen: nothing runs out, notes neither.
  ASSERT_TRUE(gate->seeable());
  gate->set_unseen(QRegion(0, 0, 600, 500));
  EXPECT_FALSE(gate->seeable());
  gate->set_unseen(QRegion(0, 0, 600, 499));
  EXPECT_TRUE(gate->seeable());
}

TEST_F(Gate, ADialogOpenTakesTheWindowsInputAndHoldsThePanel) {
  int left_alone = 0;
  QObject::connect(gate.get(), &InputGate::leftAlone, [&left_alone] { ++left_alone; });
  EXPECT_TRUE(gate->user_away()) << "nothing yet";
  QMouseEvent move(QEvent::MouseMove, centre(side), centre(side), centre(side), Qt::NoButton, Qt::NoButton,
                   Qt::NoModifier);
  EXPECT_TRUE(gate->admits(move, nullptr));
  EXPECT_FALSE(gate->user_away());
  EXPECT_EQ(gate->wakes_in(), 3000);
  pass(2999);
  EXPECT_EQ(left_alone, 0);
  pass(1);
  EXPECT_EQ(left_alone, 1);
  EXPECT_TRUE(gate->user_away());

  // The user works in a dialog however long it is open, and left the window alone only 3 s after.
  // The window says the dialog holds it; free again, it takes input once a frame shows it free.
  int held_changes = 0;
  QObject::connect(gate.get(), &InputGate::heldChanged, [&held_changes] { ++held_changes; });
  QObject dialog;
  gate->dialog_visible(&dialog, true);
  EXPECT_TRUE(gate->held());
  EXPECT_FALSE(click_admitted(centre(side)));
  EXPECT_FALSE(key_admitted(QEvent::KeyPress, Qt::Key_Space, nullptr));
  EXPECT_FALSE(key_admitted(QEvent::KeyRelease, Qt::Key_Space, nullptr));
  pass(60000);
  EXPECT_FALSE(gate->user_away());
  EXPECT_EQ(left_alone, 1);
  gate->dialog_visible(&dialog, false);
  EXPECT_FALSE(gate->held());
  EXPECT_EQ(held_changes, 2);
  EXPECT_FALSE(click_admitted(centre(side)));
  frame();
  EXPECT_TRUE(click_admitted(centre(side)));
  pass(2999);
  EXPECT_FALSE(gate->user_away());
  pass(1);
  EXPECT_EQ(left_alone, 2);
  // A dialog that goes without closing goes too.
  {
    QObject gone;
    gate->dialog_visible(&gone, true);
  }
  frame();
  EXPECT_TRUE(click_admitted(centre(side)));
  // The user's pick counts as input.
  pass(3000);
  gate->user_picked();
  EXPECT_FALSE(gate->user_away());
}

// A dialog window of the program holds the window however it came (the page names none here); the
// window's own menus and tooltips do not.
TEST_F(Gate, ADialogWindowThePageNeverNamedHoldsTheWindow) {
  const struct {
    const char* what;
    Qt::WindowType type;
    bool transient;  // for the main window
    Qt::WindowModality modality;
    bool holds;
  } windows[] = {
      {"a dialog", Qt::Dialog, false, Qt::NonModal, true},
      {"a window of its own, modal", Qt::Window, false, Qt::ApplicationModal, true},
      {"a window over the main one", Qt::Window, true, Qt::NonModal, true},
      {"a menu", Qt::Popup, true, Qt::NonModal, false},
      {"a tooltip", Qt::ToolTip, true, Qt::NonModal, false},
  };
  for (const auto& w : windows) {
    SCOPED_TRACE(w.what);
    QWindow other;
    other.setFlags(w.type);
    if (w.transient) other.setTransientParent(window.get());
    other.setModality(w.modality);
    other.resize(100, 100);
    other.show();
    EXPECT_EQ(gate->held(), w.holds);
    EXPECT_EQ(gate->seeable(), !w.holds);
    EXPECT_EQ(click_admitted(centre(side)), !w.holds);
    other.hide();
    EXPECT_FALSE(gate->held());
    frame();
    EXPECT_TRUE(click_admitted(centre(side)));
    if (w.holds) {
      // One that goes without hiding goes too.
      auto* gone = new QWindow;
      gone->setFlags(w.type);
      gone->setModality(w.modality);
      if (w.transient) gone->setTransientParent(window.get());
      gone->show();
      EXPECT_TRUE(gate->held());
      delete gone;
      EXPECT_FALSE(gate->held());
      frame();
    }
  }
}

// After a jump, keys act nowhere, wherever the keyboard is; after a swap, nowhere in what swapped.
TEST_F(Gate, KeysDuringAJumpActNowhere) {
  int keys_changes = 0;
  QObject::connect(gate.get(), &InputGate::keysLiveChanged, [&keys_changes] { ++keys_changes; });
  gate->jumped(panel);
  frame();
  EXPECT_FALSE(gate->keys_live());
  for (QQuickItem* keyboard : {field, side, static_cast<QQuickItem*>(nullptr)})
    for (Qt::Key key : {Qt::Key_Tab, Qt::Key_Space, Qt::Key_Return}) {
      EXPECT_FALSE(key_admitted(QEvent::KeyPress, key, keyboard)) << key;
      EXPECT_FALSE(key_admitted(QEvent::KeyRelease, key, keyboard)) << key;
    }
  pass(800);
  EXPECT_TRUE(gate->keys_live());
  EXPECT_EQ(keys_changes, 2);
  // Once a frame shows the keyboard's mark live.
  EXPECT_FALSE(key_admitted(QEvent::KeyPress, Qt::Key_Space, side));
  frame();
  EXPECT_TRUE(key_admitted(QEvent::KeyPress, Qt::Key_Space, side));
  // A key held since before the guard: its release acts on nothing either (a button clicks then).
  gate->jumped(panel);
  frame();
  EXPECT_FALSE(key_admitted(QEvent::KeyRelease, Qt::Key_Space, side));

  pass(800);
  frame();
  gate->swapped(buttons);
  frame();
  EXPECT_TRUE(gate->keys_live());
  EXPECT_FALSE(key_admitted(QEvent::KeyPress, Qt::Key_Space, button));
  EXPECT_TRUE(key_admitted(QEvent::KeyPress, Qt::Key_A, field)) << "typing in the panel goes on";
  EXPECT_TRUE(key_admitted(QEvent::KeyPress, Qt::Key_Space, side));
}

// A key held down on a button as the panel jumps: its release, refused, leaves the button unpressed
// and acts on nothing, however the keyboard repeated meanwhile; the keyboard stays on the button.
TEST_F(Gate, AKeyReleaseRefusedLeavesItsControlUnpressed) {
  QQuickItem* add = control(root, "Button { property int clicks: 0; onClicked: ++clicks }", 10, 400);
  auto key = [&](QEvent::Type type, bool repeat = false) {
    QKeyEvent event(type, Qt::Key_Space, Qt::NoModifier, QStringLiteral(" "), repeat);
    QCoreApplication::sendEvent(window.get(), &event);
  };
  for (const int repeats : {0, 3}) {
    SCOPED_TRACE(repeats);
    add->forceActiveFocus();
    ASSERT_TRUE(add->hasActiveFocus());
    key(QEvent::KeyPress);
    ASSERT_TRUE(add->property("pressed").toBool());
    gate->jumped(panel);
    frame();
    for (int i = 0; i < repeats; ++i) {
      key(QEvent::KeyRelease, true);
      key(QEvent::KeyPress, true);
    }
    key(QEvent::KeyRelease);
    EXPECT_FALSE(add->property("pressed").toBool());
    EXPECT_EQ(add->property("clicks"), 0);
    EXPECT_TRUE(add->hasActiveFocus());
    pass(800);
    frame();
    key(QEvent::KeyPress);
    key(QEvent::KeyRelease);
    EXPECT_EQ(add->property("clicks"), 1);
    add->setProperty("clicks", 0);
  }
}

// An input method hands its text to the item with the keyboard, and an accessibility client presses a
// control through its interface: neither passes the window, and both obey the gate as keys and clicks
// do.
TEST_F(Gate, AnInputMethodsTextAndAnAccessibilityPressObeyTheGate) {
  QQuickItem* port = control(root, "TextInput { width: 60; height: 20; text: \"9088\" }", 100, 20);
  QQuickItem* confirm = control(buttons, "Button { property int clicks: 0; onClicked: ++clicks }", 0, 0);
  QQuickItem* add = control(root, "Button { property int clicks: 0; onClicked: ++clicks }", 10, 400);
  port->forceActiveFocus();
  ASSERT_TRUE(port->hasActiveFocus());
  auto commit = [&](const char* typed) {
    QInputMethodEvent event;
    event.setCommitString(QString::fromLatin1(typed));
    QCoreApplication::sendEvent(port, &event);
    return port->property("text").toString().toStdString();
  };
  auto press = [](QQuickItem* item) {
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(item);
    if (accessible == nullptr || accessible->actionInterface() == nullptr) {
      ADD_FAILURE() << "no accessible press";
      return 0;
    }
    accessible->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    return item->property("clicks").toInt();
  };
  gate->jumped(panel);
  frame();
  EXPECT_EQ(commit("7"), "9088") << "keys act nowhere";
  EXPECT_EQ(press(confirm), 0);
  EXPECT_EQ(press(add), 1) << "a click there acts";
  pass(800);
  EXPECT_EQ(press(confirm), 0) << "not yet drawn live";
  frame();
  EXPECT_NE(commit("7"), "9088");
  EXPECT_EQ(press(confirm), 1);
  // A dialog open holds them too.
  QObject dialog;
  gate->dialog_visible(&dialog, true);
  EXPECT_EQ(press(add), 1);
  const std::string typed = port->property("text").toString().toStdString();
  EXPECT_EQ(commit("7"), typed);
}

// Touch points carry the screen's position as their scene position in a window's events: the gate
// takes where they land in the window, here one away from the screen's origin.
TEST_F(Gate, TouchIsGatedWhereItLandsInTheWindow) {
  const QPointF window_at(400, 300);
  auto touch_admitted = [&](QPointF in_window) {
    QTouchEvent::TouchPoint point(0);
    point.setState(Qt::TouchPointPressed);
    point.setPos(in_window);
    point.setScenePos(in_window + window_at);
    point.setScreenPos(in_window + window_at);
    QTouchEvent begin(QEvent::TouchBegin, nullptr, Qt::NoModifier, Qt::TouchPointPressed, {point});
    const bool admitted = gate->admits(begin, nullptr);
    point.setState(Qt::TouchPointReleased);
    QTouchEvent end(QEvent::TouchEnd, nullptr, Qt::NoModifier, Qt::TouchPointReleased, {point});
    EXPECT_EQ(gate->admits(end, nullptr), admitted) << "the rest of a touch follows its start";
    return admitted;
  };
  gate->jumped(panel);
  frame();
  EXPECT_FALSE(touch_admitted(centre(field)));
  // Beside the panel, where its screen position would be inside it.
  const QPointF beside = centre(field) - window_at;
  ASSERT_FALSE(panel->contains(panel->mapFromScene(beside)));
  EXPECT_TRUE(touch_admitted(beside));
  pass(800);
  frame();
  EXPECT_TRUE(touch_admitted(centre(field)));
}

TEST_F(Gate, ANoteEndsOnceSeenItsTimeAndAChangeCountsFromTheFirstFrameWithIt) {
  std::vector<int> ended;
  QObject::connect(gate.get(), &InputGate::noteEnded, [&ended](int note) { ended.push_back(note); });
  // A frame synchronised before the note, shown after it, does not show it.
  gate->frame_synchronized();
  const int note = gate->show_note();
  pass(300);
  gate->frame_swapped();
  EXPECT_LT(gate->seen_for(note), 0);
  pass(300);
  frame();
  EXPECT_EQ(gate->seen_for(note), 0);
  EXPECT_EQ(gate->wakes_in(), 8000);
  pass(7999);
  EXPECT_EQ(ended, std::vector<int>{});
  pass(1);
  EXPECT_EQ(ended, std::vector<int>{note});
  EXPECT_EQ(gate->wakes_in(), -1);
}

// On the steady clock, with nothing but the event loop running: the area goes live by itself once
// its time has run out, not before, and not much later.
TEST_F(Gate, AGreyedAreaGoesLiveOnTheSteadyClock) {
  gate->set_clock({});
  QElapsedTimer since;
  since.start();
  gate->jumped(panel);
  frame();
  while (!live(panel) && since.elapsed() < 20000) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
  const qint64 took = since.elapsed();
  EXPECT_GE(took, 800);
  // A bound far above a timer's lateness on a busy machine; it only catches one that never fires.
  EXPECT_LT(took, 5000);
  frame();
  EXPECT_TRUE(click_admitted(centre(field)));
}

}  // namespace
