// One step of a scroll of the band list in Bandforge's window, with 10 bands and with 300 (a file
// may hold more than ADD makes): the list moved by 20 pixels, as a frame of a flick or of a wheel's
// notch moves it, the pointer resting on the rings' column so that tiles come and go under it, and
// the frame that shows the step drawn, the gate's look at it included. Only what comes under the
// pointer is new to the page, so a step should cost about the same with 300 bands as with 10 but for
// the drawing: Qt Quick's software renderer visits every node of the list at each frame, clipped or
// not, as it takes the list's move and as it draws. Counter "drawing_us" is that share of a step (the
// scene graph's synchronisation and rendering), "rest_us" the rest (the page's handlers and bindings,
// the window's hover, the gate), which a rule that walks every band or every guard at each step would
// make grow with the bands.
//
// The real program, its window offscreen with Qt Quick's software renderer and basic render loop
// (the GUI thread draws: a step is done when its frame is swapped), a frame as soon as a change asks
// for one. Full runs: build/release/bench/bench_band_list_scroll.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QMouseEvent>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "bandforge_app.h"
#include "eco_system.h"
#include "support/free_port.h"

namespace {

constexpr qreal kStepPx = 20;

struct Page {
  QQuickWindow* window = nullptr;
  EmulatorShell* shell = nullptr;
  std::shared_ptr<std::atomic<int>> frames = std::make_shared<std::atomic<int>>(0);
  // The time the frames spent drawing, and when the one being drawn began.
  std::shared_ptr<std::atomic<int64_t>> drawing_ns = std::make_shared<std::atomic<int64_t>>(0);
  std::shared_ptr<std::atomic<int64_t>> drawing_since = std::make_shared<std::atomic<int64_t>>(0);
};
Page page;

// Lets the event loop run until the window has swapped a frame more than `after`, and then the
// gate's look at it (queued behind the swap). False when none comes within a while.
bool frame_after(int after) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (page.frames->load() <= after) {
    if (std::chrono::steady_clock::now() > until) return false;
    QCoreApplication::processEvents();
  }
  QCoreApplication::processEvents();
  return true;
}

// Adds bands until the list holds `count`, each with its tile, and lets the window settle.
bool list_bands(std::size_t count) {
  KeloEcoSystem& population = *page.shell->eco_system();
  while (population.band_count() < count) population.add_kelo("");
  QQuickItem* column = page.window->findChild<QQuickItem*>(QStringLiteral("keloColumn"));
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (column->childItems().size() < static_cast<int>(count)) {
    if (std::chrono::steady_clock::now() > until) return false;
    QCoreApplication::processEvents();
  }
  page.window->update();
  return frame_after(page.frames->load());
}

void BM_ScrollStep(benchmark::State& state) {
  const auto bands = static_cast<std::size_t>(state.range(0));
  if (!list_bands(bands)) {
    state.SkipWithError("the window did not list the bands");
    return;
  }
  auto* list = page.window->findChild<QQuickItem*>(QStringLiteral("keloFlick"));
  const qreal end = list->property("contentHeight").toReal() - list->height();
  // The pointer rests on the rings' column, halfway down the list.
  const QPointF rings = list->mapToScene(QPointF(list->width() - 32, list->height() / 2));
  QMouseEvent move(QEvent::MouseMove, rings, rings, page.window->mapToGlobal(rings.toPoint()), Qt::NoButton,
                   Qt::NoButton, Qt::NoModifier);
  QCoreApplication::sendEvent(page.window, &move);
  qreal y = 0;
  qreal direction = 1;
  list->setProperty("contentY", y);
  frame_after(page.frames->load());
  const int64_t drawn_before = page.drawing_ns->load();
  const auto started = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (y + direction * kStepPx > end || y + direction * kStepPx < 0) direction = -direction;
    y += direction * kStepPx;
    const int before = page.frames->load();
    list->setProperty("contentY", y);
    if (!frame_after(before)) {
      state.SkipWithError("no frame showed the step");
      return;
    }
  }
  const double total_us =
      std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - started).count();
  const double drawing_us = static_cast<double>(page.drawing_ns->load() - drawn_before) / 1000.0;
  const double steps = static_cast<double>(state.iterations());
  state.counters["bands"] = static_cast<double>(bands);
  state.counters["drawing_us"] = drawing_us / steps;
  state.counters["rest_us"] = (total_us - drawing_us) / steps;
}
BENCHMARK(BM_ScrollStep)->Arg(10)->Arg(300)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  setenv("QT_QUICK_BACKEND", "software", 1);
  setenv("QSG_RENDER_LOOP", "basic", 1);
  // A frame as soon as a change asks for one, not 5 ms later.
  setenv("QT_QPA_UPDATE_IDLE_TIME", "0", 1);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  BandforgeOptions options;
  options.base_port = kelo_test::free_port_run(1);
  options.port_dialog = [](const std::string&, int) { return std::nullopt; };
  options.on_started = [](QQmlApplicationEngine& engine, EmulatorShell& shell) {
    QTimer::singleShot(0, [&engine, &shell] {
      page.window = qobject_cast<QQuickWindow*>(engine.rootObjects().value(0));
      page.shell = &shell;
      QObject::connect(
          page.window, &QQuickWindow::frameSwapped, page.window, [frames = page.frames] { ++*frames; },
          Qt::DirectConnection);
      auto ns = [] {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
      };
      QObject::connect(
          page.window, &QQuickWindow::beforeSynchronizing, page.window,
          [since = page.drawing_since, ns] { since->store(ns()); }, Qt::DirectConnection);
      QObject::connect(
          page.window, &QQuickWindow::afterRendering, page.window,
          [since = page.drawing_since, drawing = page.drawing_ns, ns] { *drawing += ns() - since->load(); },
          Qt::DirectConnection);
      benchmark::RunSpecifiedBenchmarks();
      page.window->close();
    });
  };
  char name[] = "bench_band_list_scroll";
  char* args[] = {name, nullptr};
  const int code = run_bandforge(1, args, options);
  benchmark::Shutdown();
  return code;
}
