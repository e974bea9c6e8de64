// WindowSight: what of a window the user cannot see as the desktop tells it, in the window's own
// coordinates: the parts off every screen and, on X11, the parts under the windows stacked above
// it. It says nothing of a desktop that does not tell (Wayland keeps other programs' windows to
// itself): the input gate goes by the pointer there.
#pragma once

#include <QObject>
#include <QPointer>
#include <QRegion>
#include <QTimer>
#include <QWindow>
#include <memory>

class WindowSight : public QObject {
  Q_OBJECT

 public:
  explicit WindowSight(QObject* parent = nullptr);
  ~WindowSight() override;

  // Watches `window` (null: none) from now on, on the GUI thread.
  void watch(QWindow* window);
  QRegion unseen() const { return unseen_; }

 signals:
  void unseenChanged(const QRegion& unseen);

 private:
  struct X;
  void look();
  QRegion off_screens() const;
  QRegion covered();
  void x_events();

  QPointer<QWindow> window_;
  std::vector<QMetaObject::Connection> links_;
  QRegion unseen_;
  std::unique_ptr<X> x_;
  QTimer again_;  // looks once more when X events came in while it looked
};
