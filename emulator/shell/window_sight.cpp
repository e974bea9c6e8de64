#include "window_sight.h"

#include <QGuiApplication>
#include <QScreen>
#include <QSocketNotifier>

#include <cmath>
#include <cstdlib>
#include <vector>

#ifdef KELO_HAVE_XCB
#include <xcb/xcb.h>
#endif

// The X server's word on the windows above, on a connection of the sight's own: Qt's is Qt's, and
// what it selects on the root window is not ours to change.
struct WindowSight::X {
#ifdef KELO_HAVE_XCB
  xcb_connection_t* connection = nullptr;
  xcb_window_t root = XCB_NONE;  // whose children's moves, maps and restacks it hears of
  std::unique_ptr<QSocketNotifier> notifier;

  ~X() {
    notifier.reset();
    if (connection != nullptr) xcb_disconnect(connection);
  }
#endif
};

#ifdef KELO_HAVE_XCB
namespace {

struct Free {
  void operator()(void* p) const { std::free(p); }
};
template <typename T>
using Reply = std::unique_ptr<T, Free>;

// A reply, or none when the window is gone meanwhile (its error dropped: nothing waits for it).
template <typename T, typename Cookie, typename Get>
Reply<T> reply(xcb_connection_t* c, Get get, Cookie cookie) {
  xcb_generic_error_t* error = nullptr;
  Reply<T> got(get(c, cookie, &error));
  std::free(error);
  return got;
}

}  // namespace
#endif

WindowSight::WindowSight(QObject* parent) : QObject(parent) {
  again_.setSingleShot(true);
  again_.setInterval(0);
  connect(&again_, &QTimer::timeout, this, &WindowSight::look);
}

WindowSight::~WindowSight() = default;

void WindowSight::watch(QWindow* window) {
  for (const auto& link : links_) disconnect(link);
  links_.clear();
  x_.reset();
  window_ = window;
  if (window != nullptr) {
    for (auto signal :
         {&QWindow::xChanged, &QWindow::yChanged, &QWindow::widthChanged, &QWindow::heightChanged})
      links_.push_back(connect(window, signal, this, &WindowSight::look));
    links_.push_back(connect(window, &QWindow::visibleChanged, this, &WindowSight::look));
    links_.push_back(connect(window, &QWindow::screenChanged, this, &WindowSight::look));
    auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
    auto watch_screen = [this](QScreen* screen) {
      links_.push_back(connect(screen, &QScreen::geometryChanged, this, &WindowSight::look));
    };
    for (QScreen* screen : QGuiApplication::screens()) watch_screen(screen);
    links_.push_back(connect(app, &QGuiApplication::screenAdded, this, [this, watch_screen](QScreen* screen) {
      watch_screen(screen);
      look();
    }));
    links_.push_back(connect(app, &QGuiApplication::screenRemoved, this, &WindowSight::look));
#ifdef KELO_HAVE_XCB
    if (QGuiApplication::platformName() == QLatin1String("xcb")) {
      auto x = std::make_unique<X>();
      x->connection = xcb_connect(nullptr, nullptr);
      if (xcb_connection_has_error(x->connection) == 0) {
        x->notifier =
            std::make_unique<QSocketNotifier>(xcb_get_file_descriptor(x->connection), QSocketNotifier::Read);
        connect(x->notifier.get(), &QSocketNotifier::activated, this, &WindowSight::x_events);
        x_ = std::move(x);
      }
    }
#endif
  }
  look();
}

void WindowSight::look() {
  QRegion unseen;
  if (window_ && window_->isVisible()) unseen = off_screens() + covered();
  if (unseen == unseen_) return;
  unseen_ = unseen;
  emit unseenChanged(unseen_);
}

QRegion WindowSight::off_screens() const {
  const QRect place = window_->geometry();
  QRegion off(QRect(QPoint(), place.size()));
  for (QScreen* screen : QGuiApplication::screens()) off -= screen->geometry().translated(-place.topLeft());
  return off;
}

QRegion WindowSight::covered() {
#ifdef KELO_HAVE_XCB
  if (!x_ || window_->handle() == nullptr) return {};
  xcb_connection_t* c = x_->connection;
  const auto own = static_cast<xcb_window_t>(window_->winId());
  const auto own_size_asked = xcb_get_geometry(c, own);
  // From the window up to the root: at each level, the siblings stacked above (a window manager's
  // frame's, a virtual root's, or its own without either) cover what they overlap. Asked all at
  // once, level by level.
  struct Level {
    xcb_translate_coordinates_cookie_t origin;  // the parent's, on the root
    std::vector<std::pair<xcb_get_window_attributes_cookie_t, xcb_get_geometry_cookie_t>> above;
  };
  std::vector<Level> levels;
  xcb_window_t root = XCB_NONE;
  for (xcb_window_t level = own;;) {
    const auto up = reply<xcb_query_tree_reply_t>(c, xcb_query_tree_reply, xcb_query_tree(c, level));
    if (!up) return {};
    root = up->root;
    if (up->parent == XCB_NONE) break;
    const auto around = reply<xcb_query_tree_reply_t>(c, xcb_query_tree_reply, xcb_query_tree(c, up->parent));
    if (!around) return {};
    const xcb_window_t* siblings = xcb_query_tree_children(around.get());  // bottom to top
    const int count = xcb_query_tree_children_length(around.get());
    int first_above = count;
    for (int i = 0; i < count; ++i)
      if (siblings[i] == level) first_above = i + 1;
    Level& l = levels.emplace_back(Level{xcb_translate_coordinates(c, up->parent, root, 0, 0), {}});
    for (int i = first_above; i < count; ++i)
      l.above.emplace_back(xcb_get_window_attributes(c, siblings[i]), xcb_get_geometry(c, siblings[i]));
    level = up->parent;
  }
  if (root != x_->root) {
    // Tells of every top-level window that moves, maps, unmaps or is restacked from now on.
    const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_change_window_attributes(c, root, XCB_CW_EVENT_MASK, &mask);
    x_->root = root;
  }
  const auto own_size = reply<xcb_get_geometry_reply_t>(c, xcb_get_geometry_reply, own_size_asked);
  const auto own_place = reply<xcb_translate_coordinates_reply_t>(
      c, xcb_translate_coordinates_reply, xcb_translate_coordinates(c, own, root, 0, 0));
  QRegion over;
  for (const Level& l : levels) {
    const auto origin =
        reply<xcb_translate_coordinates_reply_t>(c, xcb_translate_coordinates_reply, l.origin);
    for (const auto& [attributes_asked, geometry_asked] : l.above) {
      const auto attributes =
          reply<xcb_get_window_attributes_reply_t>(c, xcb_get_window_attributes_reply, attributes_asked);
      const auto geometry = reply<xcb_get_geometry_reply_t>(c, xcb_get_geometry_reply, geometry_asked);
      if (!origin || !attributes || !geometry || attributes->map_state != XCB_MAP_STATE_VIEWABLE ||
          attributes->_class != XCB_WINDOW_CLASS_INPUT_OUTPUT)
        continue;
      const int border = 2 * geometry->border_width;
      over += QRect(origin->dst_x + geometry->x, origin->dst_y + geometry->y, geometry->width + border,
                    geometry->height + border);
    }
  }
  if (!own_size || !own_place) return {};
  const QRect own_rect(own_place->dst_x, own_place->dst_y, own_size->width, own_size->height);
  over &= own_rect;
  // Replies waited for above may have read events the socket will not announce again.
  if (xcb_generic_event_t* event = xcb_poll_for_queued_event(c)) {
    std::free(event);
    while ((event = xcb_poll_for_queued_event(c)) != nullptr) std::free(event);
    again_.start();
  }
  // In the window's device-independent pixels, rounded outward.
  const qreal ratio = window_->devicePixelRatio();
  QRegion covered;
  for (const QRect& part : over.translated(-own_rect.topLeft())) {
    const QPoint from(static_cast<int>(std::floor(part.left() / ratio)),
                      static_cast<int>(std::floor(part.top() / ratio)));
    const QPoint to(static_cast<int>(std::ceil((part.right() + 1) / ratio)),
                    static_cast<int>(std::ceil((part.bottom() + 1) / ratio)));
    covered += QRect(from, to - QPoint(1, 1));
  }
  return covered;
#else
  return {};
#endif
}

void WindowSight::x_events() {
#ifdef KELO_HAVE_XCB
  if (!x_) return;
  while (xcb_generic_event_t* event = xcb_poll_for_event(x_->connection)) std::free(event);
  if (xcb_connection_has_error(x_->connection) != 0) {
    x_.reset();  // the display is gone: nothing more to hear
    return;
  }
  again_.start();  // once for all that came at once (a window dragged tells of every step)
#endif
}
