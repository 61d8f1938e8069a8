// The interface's state cache refresh (ControlState::refreshFeatures, one
// GetProductState of the whole table through the mediator, with its
// conversions) against a bare GetProductState of the same ids on a plain
// client, both against the core service's automation server. Median and
// 99th percentile of each, and their ratios (target: at most 1.2).
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

// The service's headers before Qt's, which defines "slots".
#include "bench/bench_util.h"
#include "bench/state_service.h"
#include "platform/com/client.h"
#include "platform/com/hostapi_table.h"

#include <QCoreApplication>

#include "gui/frame/control_state.h"
#include "gui/frame/hostapi_mediator.h"
#include "gui/frame/settings.h"

namespace {

using Clock = std::chrono::steady_clock;
using vyk::com::Client;
using vyk::com::Variant;

using bench::percentile;
using bench::smoke;

bench::StateService& service() {
  // Some stored values beside the defaults; lives for the run.
  static auto* s = new bench::StateService("vyk-gui-state-bench", [](DBHandler& db) {
    db.SetFeature(20001, "1");
    db.SetFeature(20108, "C:\\Vyksystem.img");
    int32_t chunks = 12;
    db.SetParameter("LastUploadActualChunks", &chunks, 4);
  });
  return *s;
}

void BM_RefreshFeaturesAgainstBareCall(benchmark::State& state) {
  service();
  static int argc = 1;
  static char name[] = "gui_state_bench";
  static char* argv[] = {name, nullptr};
  static QCoreApplication* app = new QCoreApplication(argc, argv);
  (void)app;
  gui::HostApiMediator mediator(false);
  if (!mediator.isConnected()) std::abort();
  gui::Settings settings(nullptr);
  ControlState cache;
  cache.init(nullptr, nullptr, &mediator, &settings);

  vyk::com::ConnectOptions o;
  o.class_name = hostapi::kClsid;
  o.iid = *vyk::guid_parse(std::string_view(hostapi::kIidHostApiVyk));
  std::unique_ptr<Client> bare;
  if (FAILED(Client::connect(o, &bare))) std::abort();
  std::vector<int> ids = cache.featureIds();
  std::vector<int32_t> ids32(ids.begin(), ids.end());

  const int rounds = smoke() ? 20 : 2000;
  std::vector<double> refresh_us, bare_us;
  for (auto _ : state) {
    for (int i = 0; i < rounds; ++i) {
      // Interleaved, so that both see the same machine.
      auto t0 = Clock::now();
      cache.refreshFeatures();
      auto t1 = Clock::now();
      Variant array;
      gui::makeInt32Array(ids32, array.get());
      std::vector<Variant> outs;
      if (bare->call("GetProductState", std::span<const VARIANT>(array.get(), 1), &outs) != S_OK)
        std::abort();
      auto t2 = Clock::now();
      refresh_us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
      bare_us.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
    }
  }
  if (cache.virtualDiskImagePath() != "C:\\Vyksystem.img") std::abort();  // the refresh really read
  double rm = percentile(refresh_us, 0.5), rp = percentile(refresh_us, 0.99);
  double bm = percentile(bare_us, 0.5), bp = percentile(bare_us, 0.99);
  state.counters["ids"] = static_cast<double>(ids.size());
  state.counters["refresh_median_us"] = rm;
  state.counters["refresh_p99_us"] = rp;
  state.counters["bare_median_us"] = bm;
  state.counters["bare_p99_us"] = bp;
  state.counters["ratio_median"] = bm > 0 ? rm / bm : 0;
  state.counters["ratio_p99"] = bp > 0 ? rp / bp : 0;
}
BENCHMARK(BM_RefreshFeaturesAgainstBareCall)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
