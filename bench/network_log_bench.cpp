// The network log over one network threat message with 10,000 connections
// (1,000 under VYK_BENCH_SMOKE) from the in-process stand-in service.
// Counters: the store's read of the message (its content parsed into the
// connection list, on the reader's low-priority thread), and the dialog's
// show on it: the details, the activity table filled and its first paint.
// Target: both together at most 1 s. The process's CPU time beside each
// (the stand-in's serving included) tells the work from the waiting on a
// loaded machine, where a low-priority thread waits longest.
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <QApplication>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "bench/bench_util.h"
#include "gui/frame/hostapi_mediator.h"
#include "gui/frame/messages/store.h"
#include "gui/frame/settings.h"
#include "gui/pages/antimalware/network_log_dialog.h"
#include "gui/tests/fake_host.h"
#include "gui/tests/stub_page_context.h"
#include "platform/win/paths/drives.h"

namespace {

using Clock = std::chrono::steady_clock;
double Ms(Clock::time_point since) {
  return std::chrono::duration<double, std::milli>(Clock::now() - since).count();
}
double CpuMs() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 +
         (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

// The service's form, escaped for the control line's JSON.
std::string Threat(int events) {
  const int64_t now = QDateTime::currentMSecsSinceEpoch();
  std::string s = "<NetworkThreat><RemoteIP>10.0.0.1</RemoteIP><Events>";
  for (int i = 0; i < events; ++i)
    s += "<Event><FirstAccessingProcessImage>\\\\Device\\\\HarddiskVolume1\\\\Apps\\\\app" +
         std::to_string(i % 50) + ".exe</FirstAccessingProcessImage><On>" +
         std::to_string(now - i * 1000) + "</On><RemotePort>" + std::to_string(1024 + i % 50000) +
         "</RemotePort><Direction>" + std::to_string(i % 2) + "</Direction></Event>";
  return s + "</Events></NetworkThreat>";
}

void BM_NetworkLogTenThousandConnections(benchmark::State& state) {
  const int n = bench::smoke() ? 1'000 : 10'000;
  const auto root =
      std::filesystem::temp_directory_path() / ("network-log-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(root / "run");
  setenv("VYK_ROOT", root.c_str(), 1);
  setenv("XDG_RUNTIME_DIR", root.c_str(), 1);
  vyk::win::DriveRecord c;
  c.letter = u'C';
  c.device = u"\\Device\\HarddiskVolume1";
  vyk::win::set_drive(c);
  {
    vyk::gui_test::FakeHost host(vyk::gui_test::FakeHost::Options{});
    host.start();
    host.control("msg add {\"id\":301,\"category\":2147483650,\"content\":\"" + Threat(n) + "\"}");
    double read_ms = 0, show_ms = 0, read_cpu = 0, show_cpu = 0;
    int rows = 0;
    for (auto _ : state) {
      gui::HostApiMediator mediator(true);
      gui::Settings settings(nullptr);
      gui::ApplicationMessageModel store;
      store.initialize(0, &mediator, nullptr);
      vyk::gui_test::StubPageContext context;
      context.host = &mediator;
      context.settings_store = &settings;
      context.messages = &store;
      gui::NetworkLogDialog dialog;
      dialog.initialize(&context);

      const auto t0 = Clock::now();
      const double c0 = CpuMs();
      store.readAllMessages();
      while (store.isLoading() || dialog.ipModel()->rowCount() < 1)
        QApplication::processEvents(QEventLoop::WaitForMoreEvents);
      read_ms = Ms(t0);
      read_cpu = CpuMs() - c0;

      const auto t1 = Clock::now();
      const double c1 = CpuMs();
      dialog.showMessage(301);
      dialog.LastActivityTableView->viewport()->repaint();
      show_ms = Ms(t1);
      show_cpu = CpuMs() - c1;
      rows = dialog.activityModel()->rowCount();
      benchmark::DoNotOptimize(rows);
    }
    state.counters["events"] = n;
    state.counters["rows"] = rows;
    state.counters["read_ms"] = read_ms;
    state.counters["show_ms"] = show_ms;
    state.counters["read_cpu_ms"] = read_cpu;
    state.counters["show_cpu_ms"] = show_cpu;
    state.counters["total_ms"] = read_ms + show_ms;
    double load = 0;
    getloadavg(&load, 1);
    state.counters["load1"] = load;
  }
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
}
BENCHMARK(BM_NetworkLogTenThousandConnections)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  if (!std::getenv("DISPLAY")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
