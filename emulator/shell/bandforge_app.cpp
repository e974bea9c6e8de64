#include "bandforge_app.h"

#include <QApplication>
#include <QFileInfo>
#include <QInputDialog>
#include <QQmlApplicationEngine>
#include <QQuickTextDocument>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QTextDocument>
#include <QUrl>
#include <QtQml>

#include <csignal>
#include <iostream>
#include <memory>

#include "main_gui.h"

std::optional<int> ask_port(const std::string& message, int suggested) {
  bool ok = false;
  const int port = QInputDialog::getInt(nullptr, QStringLiteral("Bandforge Port"), QString::fromStdString(message),
                                        suggested, 0, 99999, 1, &ok);
  if (!ok) return std::nullopt;
  return port;
}

void load_from_command_line(const std::string& path) {
  MainGui* gui = main_gui_instance.load();
  if (gui == nullptr) return;
  // The same road as the load dialog: a file URL of the absolute path.
  const QString absolute = QFileInfo(QString::fromStdString(path)).absoluteFilePath();
  gui->load_callback(QUrl::fromLocalFile(absolute).toString());
}

static void init_resources() { Q_INIT_RESOURCE(bandforge); }

namespace {

// Platforms that draw where no user sees: a dialog there would wait for ever, unanswered.
bool dialogs_can_show() {
  const QString platform = QGuiApplication::platformName();
  return platform != QLatin1String("offscreen") && platform != QLatin1String("minimal");
}

// The page's log keeps its newest `lines` lines (older ones are dropped as new ones come) and no
// undo history: neither grows with the lines written.
bool bound_activity_log(QQmlApplicationEngine& engine, int lines) {
  QObject* root = engine.rootObjects().value(0);
  QObject* log = root != nullptr ? root->findChild<QObject*>(QStringLiteral("logArea")) : nullptr;
  auto* text = log != nullptr ? log->property("textDocument").value<QQuickTextDocument*>() : nullptr;
  QTextDocument* document = text != nullptr ? text->textDocument() : nullptr;
  if (document == nullptr) return false;
  document->setUndoRedoEnabled(false);
  document->setMaximumBlockCount(lines);
  return true;
}

// Ends the program on the user's close of the main window, the bridge (its port and every client)
// first, not after the event loop and the window's teardown. Only a close the window takes does:
// re-creating the platform window hides it for a moment, and QApplication reports a file dialog
// that closes as its last window closed while the page is still open.
class MainWindowClose : public QObject {
 public:
  explicit MainWindowClose(EmulatorShell& shell) : shell_(shell) {}

  bool eventFilter(QObject* window, QEvent* event) override {
    if (event->type() != QEvent::Close) return false;
    // The window handles its close first: only a close it accepts ends it.
    window->event(event);
    if (event->isAccepted()) {
      shell_.stop();
      QCoreApplication::quit();
    }
    return true;
  }

 private:
  EmulatorShell& shell_;
};

}  // namespace

int run_bandforge(int argc, char** argv, const BandforgeOptions& options) {
  // The window's resources live in the static library: pull them in.
  init_resources();
  // A client that vanishes mid-write must not end the program.
  std::signal(SIGPIPE, SIG_IGN);
  // Headless platforms have no OpenGL: draw the window with Qt Quick's software renderer there.
  const QByteArray platform = qgetenv("QT_QPA_PLATFORM");
  if ((platform == "offscreen" || platform == "minimal") && qEnvironmentVariableIsEmpty("QT_QUICK_BACKEND"))
    QQuickWindow::setSceneGraphBackend(QSGRendererInterface::Software);
  int qt_argc = argc;  // Qt takes its own options out of the command line
  QApplication app(qt_argc, argv);

  EmulatorShell shell(options.base_port);
  EmulatorShell::PortDialog dialog = options.port_dialog;
  if (!dialog && dialogs_can_show()) dialog = ask_port;
  if (!shell.start(dialog)) {
    if (!dialog) {
      const MuxStartResult tried = shell.last_start();
      std::cerr << "Bandforge: could not listen on any of the ports " << tried.port << " to " << tried.first_port
                << ", and no dialog can ask for another on the \"" << QGuiApplication::platformName().toStdString()
                << "\" platform: free one of them, or start Bandforge with a display" << std::endl;
    }
    return 1;
  }

  qmlRegisterType<MainGui>("SomeDomain", 1, 0, "MainGui");
  gui_shell.store(&shell);
  auto engine = std::make_unique<QQmlApplicationEngine>();
  engine->load(QUrl(QStringLiteral("qrc:///main.qml")));
  auto* window = qobject_cast<QQuickWindow*>(engine->rootObjects().value(0));
  if (window == nullptr) {
    std::cerr << "Bandforge: the window could not be loaded" << std::endl;
    shell.stop();
    gui_shell.store(nullptr);
    return 1;
  }

  if (!bound_activity_log(*engine, options.activity_log_lines))
    std::cerr << "Bandforge: the activity log has no text document to bound" << std::endl;

  const auto population = shell.eco_system();
  install_gui_callbacks(*population);
  gui_eco_system.store(population.get());
  shell.start_mux_thread();
  app.setQuitOnLastWindowClosed(false);
  MainWindowClose close_filter(shell);
  window->installEventFilter(&close_filter);

  if (qt_argc > 1) {
    std::cout << "arg count: " << qt_argc << "\n" << "arg: " << argv[1] << "\n" << std::flush;
    load_from_command_line(argv[1]);
  }
  if (options.on_started) options.on_started(*engine, shell);

  const int code = app.exec();
  shell.stop();
  // What the threads emitted before they stopped reaches the page now: Qt frees its carrier of a
  // signal from another thread only once it is delivered to a receiver still there.
  QCoreApplication::sendPostedEvents();
  engine.reset();
  gui_eco_system.store(nullptr);
  gui_shell.store(nullptr);
  return code;
}
