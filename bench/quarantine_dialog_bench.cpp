// The quarantine dialog over 10,000 items (1,000 under VYK_BENCH_SMOKE) of
// the in-process stand-in service. Counter: the dialog's reload (the
// GetQuarantine call, the DOS forms of the names, the sorted model) and
// its first paint (target: at most 1 s).
#include <benchmark/benchmark.h>

#include <QApplication>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "bench/bench_util.h"
#include "gui/frame/hostapi_mediator.h"
#include "gui/pages/antimalware/quarantine_dialog.h"
#include "gui/tests/fake_host.h"
#include "gui/tests/stub_page_context.h"
#include "platform/win/paths/drives.h"

namespace {

using Clock = std::chrono::steady_clock;

using BenchContext = vyk::gui_test::StubPageContext;

void BM_QuarantineDialogReload(benchmark::State& state) {
  const int n = bench::smoke() ? 1'000 : 10'000;
  const auto root =
      std::filesystem::temp_directory_path() / ("quarantine-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(root / "run");
  setenv("VYK_ROOT", root.c_str(), 1);
  vyk::win::DriveRecord c;
  c.letter = u'C';
  c.device = u"\\Device\\HarddiskVolume1";
  vyk::win::set_drive(c);
  {
    vyk::gui_test::FakeHost host(vyk::gui_test::FakeHost::Options{});
    host.start();
    host.control("quarantine clear");
    host.control("quarantine bulk " + std::to_string(n));
    gui::HostApiMediator mediator(false);
    BenchContext context;
    context.host = &mediator;
    gui::QuarantineDialog dialog(&context, nullptr);
    dialog.show();
    QApplication::processEvents();
    double ms = 0;
    for (auto _ : state) {
      const auto t0 = Clock::now();
      dialog.reload();
      dialog.QuarantineFilesTableView->viewport()->repaint();
      ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      benchmark::DoNotOptimize(dialog.model()->rowCount());
    }
    state.counters["items"] = n;
    state.counters["reload_ms"] = ms;
  }
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
}
BENCHMARK(BM_QuarantineDialogReload)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  if (!std::getenv("DISPLAY")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
