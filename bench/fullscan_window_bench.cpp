// The full scan window over a tree of 10,000 small files against the bare
// file enumeration worker over the same tree: the window's scan runs from
// its Start Scan click until the worker's end (its 50 ms progress tick,
// the texts and the tables beside it), over the stand-in service in
// process. Rounds alternate so that both see the same page cache. Target:
// the window at most 1.1 times the bare worker (the median of the rounds).
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QPushButton>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_util.h"
#include "gui/frame/hostapi_mediator.h"
#include "gui/frame/messages/store.h"
#include "gui/frame/settings.h"
#include "gui/pages/antimalware/fullscan_window.h"
#include "gui/tests/fake_host.h"
#include "gui/tests/stub_page_context.h"
#include "platform/base/machine.h"
#include "platform/win/paths/drives.h"
#include "tests/support/temp.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using Context = vyk::gui_test::StubPageContext;

class Engine : public gui::IDataEngine {
 public:
  void fill(ScanTargetList& list) override {
    ScanTarget t;
    t.kind = 1;
    t.path = u"C:\\tree\\";
    list.targets = {t};
  }
  int started(unsigned) override { return 0; }
};

void Spin(const std::function<bool()>& done) {
  while (!done()) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

void BM_WindowScanAgainstBareWorker(benchmark::State& state) {
  vyk::test::TempMachine machine("vyk-fullscan-bench");
  vyk::win::DriveRecord c;
  c.letter = u'C';
  c.device = u"\\Device\\HarddiskVolume1";
  c.file_system = u"NTFS";
  if (vyk::win::set_drive(c) != 0) std::abort();
  fs::create_directories(vyk::machine_path("run"));
  fs::path tree = vyk::win::mount_folder(u'C') / "tree";
  const int folders = bench::smoke() ? 10 : 100, per_folder = 100;
  for (int d = 0; d < folders; ++d) {
    fs::path dir = tree / ("f" + std::to_string(d));
    fs::create_directories(dir);
    for (int f = 0; f < per_folder; ++f)
      std::ofstream(dir / ("file" + std::to_string(f) + ".dat")) << "small";
  }
  vyk::gui_test::FakeHost host({"", "", ""});
  if (host.start() != S_OK) std::abort();
  host.control("marker drop");
  gui::HostApiMediator mediator(true);
  gui::HostApiCBHandler handler;
  mediator.bindCallbackHandler(&handler);
  gui::Settings settings(nullptr);
  settings.setScanAllDisks(false);
  settings.setScanExternalDisks(false);
  settings.setFullScanFileList({{u"C:\\tree", true, 2}});
  settings.setScanSelectedDisks(true);
  gui::ApplicationMessageModel messages;
  Context ctx;
  ctx.host = &mediator;
  ctx.settings_store = &settings;
  ctx.messages = &messages;
  gui::FullScanSeams seams;
  seams.drives = [](auto& fixed, auto& other) { fixed = {u"C:"}, other.clear(); };
  auto window = std::make_unique<gui::FullScanWindow>(nullptr, &ctx, std::move(seams));
  window->runFirst();
  gui::FullScanLogic* logic = window->logic();
  Spin([&] { return window->isVisible() && logic->openPane() == 0 && !logic->animating(); });
  auto* action = window->findChild<QPushButton*>(QStringLiteral("FSActionPushButton"));
  Engine engine;
  FileListCounter bare;
  bare.setDataEngine(&engine);
  std::vector<double> window_s, bare_s, ratios;
  auto seconds = [](Clock::time_point from) {
    return std::chrono::duration<double>(Clock::now() - from).count();
  };
  // The window's echo is lost by the stand-in and given here, so that
  // only the walk is timed. A first scan opens the Scanning pane (its
  // animation is not the walk's) and is not timed.
  auto scan = [&] {
    action->click();
    Spin([&] { return logic->scanState() == 7; });
  };
  auto echo = [&] {
    logic->progress(8, 1, 1, u"", logic->marker(), u"");
    Spin([&] { return logic->scanState() == 1 && action->isEnabled(); });
  };
  scan();
  echo();
  for (auto _ : state) {
    auto t0 = Clock::now();
    bare.start();
    FileListCounterProgress p;
    do {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      bare.getProgress(p);
    } while (p.state != 1);
    bare.closeThread();
    bare_s.push_back(seconds(t0));
    // The walk as the window runs it: from the click to the worker's end,
    // the window's ticks, texts and tables running beside it (its own
    // 50 ms tick would only see the end up to 50 ms later).
    t0 = Clock::now();
    action->click();
    FileListCounterProgress w;
    do {
      // Polled as often as the bare worker: a busier poll would contend
      // for the worker's progress lock and slow the walk it measures.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
      logic->counter().getProgress(w);
    } while (w.state != 1);
    window_s.push_back(seconds(t0));
    Spin([&] { return logic->scanState() == 7; });
    ratios.push_back(window_s.back() / bare_s.back());
    echo();
  }
  double load = 0;
  getloadavg(&load, 1);
  state.counters["files"] = folders * per_folder;
  state.counters["bare_ms"] = bench::percentile(bare_s, 0.5) * 1000;
  state.counters["window_ms"] = bench::percentile(window_s, 0.5) * 1000;
  state.counters["ratio"] = bench::percentile(ratios, 0.5);
  state.counters["load1"] = load;
  window.reset();
  mediator.bindCallbackHandler(nullptr);
}
BENCHMARK(BM_WindowScanAgainstBareWorker)->Iterations(7)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
