// The tray pop-up handed 10,000 new message ids at once (1,000 under
// VYK_BENCH_SMOKE), as the store hands them after a large arrival: the
// time showNewMessages keeps the user interface thread (target: at most
// 100 ms), for inbox messages and for real-time detections, and again with
// the same ids already queued (every one moves to the front).
#include <benchmark/benchmark.h>

#include <QApplication>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "bench/bench_util.h"
#include "gui/frame/hostapi_mediator.h"
#include "gui/frame/messages/store.h"
#include "gui/frame/settings.h"
#include "gui/frame/win_helpers.h"
#include "gui/pages/preferences/message_info.h"
#include "gui/tests/fake_host.h"
#include "gui/tests/stub_page_context.h"

namespace {

using Clock = std::chrono::steady_clock;
double Ms(Clock::time_point since) {
  return std::chrono::duration<double, std::milli>(Clock::now() - since).count();
}

int Count() { return bench::smoke() ? 1'000 : 10'000; }

struct Welcome : gui::IUserNotificationState {
  bool acceptsNotifications() override { return true; }
};

void Run(benchmark::State& state, bool detections) {
  const auto root =
      std::filesystem::temp_directory_path() / ("gui-popup-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(root / "run");
  setenv("VYK_ROOT", root.c_str(), 1);
  setenv("XDG_RUNTIME_DIR", root.c_str(), 1);
  auto host = std::make_unique<vyk::gui_test::FakeHost>(vyk::gui_test::FakeHost::Options{});
  host->start();
  const int n = Count();
  if (detections) {
    for (int i = 0; i < n; ++i)
      host->control(
          "msg add "
          "{\"category\":2147483650,\"content\":\"<AvDetect><File>"
          "\\\\Device\\\\HarddiskVolume1\\\\f" +
          std::to_string(i) +
          ".exe</File><Type>T</Type><Id>I</Id><ScanDescriptors><Scan Type=\\\"r\\\" "
          "Level=\\\"2\\\" "
          "Start=\\\"1\\\"/></ScanDescriptors></AvDetect>\"}");
  } else {
    host->control("msg bulk " + std::to_string(n) + " 3");
  }
  double first_ms = 0, again_ms = 0;
  for (auto _ : state) {
    gui::HostApiMediator mediator(true);
    gui::Settings settings(nullptr);
    gui::ApplicationMessageModel store;
    store.initialize(0, &mediator, nullptr);
    store.readAllMessages();
    while (store.isLoading() || static_cast<int>(store.messages().size()) < n)
      QApplication::processEvents(QEventLoop::AllEvents, 5);
    std::vector<int64_t> ids;
    for (const auto& [id, r] : store.messages()) ids.push_back(id);
    std::reverse(ids.begin(), ids.end());  // newest first, as the store hands them
    vyk::gui_test::StubPageContext context;
    context.host = &mediator;
    context.settings_store = &settings;
    context.messages = &store;
    Welcome welcome;
    gui::MessageInfo popup;
    popup.initialize(&context, &welcome);
    const auto t0 = Clock::now();
    popup.showNewMessages(ids);
    first_ms = Ms(t0);
    const auto t1 = Clock::now();
    popup.showNewMessages(ids);
    again_ms = Ms(t1);
    benchmark::DoNotOptimize(popup.newMessageQueue().size());
  }
  state.counters["ids"] = n;
  state.counters["classify_ms"] = first_ms;
  state.counters["classify_queued_again_ms"] = again_ms;
  host.reset();
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
}

void BM_PopupClassifiesInboxIds(benchmark::State& state) { Run(state, false); }
void BM_PopupClassifiesDetectionIds(benchmark::State& state) { Run(state, true); }
BENCHMARK(BM_PopupClassifiesInboxIds)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_PopupClassifiesDetectionIds)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  if (!std::getenv("DISPLAY")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
