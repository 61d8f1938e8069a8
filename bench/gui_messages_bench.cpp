// The interface's message store merging a full read block by block: 100
// blocks of 1,000 records (10 of 1,000 under VYK_BENCH_SMOKE) with two
// listening table models, as the reader hands them over. Counters: the
// whole merge and the slowest block, in ms of the user interface thread
// (targets: at most 1 s in all and 100 ms per block). Baseline: inserting
// the same records into a plain ordered map.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <vector>

#include "bench/bench_util.h"

#include <QApplication>

#include "gui/frame/messages/lists.h"
#include "gui/frame/messages/store.h"

namespace {

using Clock = std::chrono::steady_clock;

int Count() { return bench::smoke() ? 10'000 : 100'000; }

std::vector<gui::MessageRecord> Records(int n) {
  std::vector<gui::MessageRecord> out(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    gui::MessageRecord& r = out[static_cast<size_t>(i)];
    r.id = i + 1;
    r.valid = true;
    r.kind = i % 10 == 0 ? 1 : 2;  // a tenth are detections
    r.category = r.kind == 1 ? int(0x80000002u) : 3;
    r.arrival = 1'700'000'000'000LL + (i * 7919) % n;
    r.userStatus = 2;
    r.status = u"approved";
    r.details.detectionType = r.kind == 1 ? 2 : 4;
    if (r.kind != 1)
      r.content = u"<html><head><title>Message</title></head><body>text</body></html>";
  }
  return out;
}

void BM_StoreMergesAFullRead(benchmark::State& state) {
  const std::vector<gui::MessageRecord> all = Records(Count());
  double total_ms = 0, worst_ms = 0;
  for (auto _ : state) {
    gui::ApplicationMessageModel store;
    gui::MessagesList inbox;
    gui::SecurityMessagesList security;
    inbox.setMessageData(&store, 1, false);
    security.setMessageData(&store, 3, false);
    store.readAllMessages();  // no reader: the blocks come from here
    double sum = 0, worst = 0;
    for (size_t at = 0; at < all.size(); at += 1000) {
      std::vector<gui::MessageRecord> block(
          all.begin() + static_cast<long>(at),
          all.begin() + static_cast<long>(std::min(at + 1000, all.size())));
      const bool final = at + 1000 >= all.size();
      const auto t0 = Clock::now();
      store.handleBlock(block, {}, true, final);
      if (final) store.notifyMessageAction();
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      sum += ms;
      worst = std::max(worst, ms);
    }
    benchmark::DoNotOptimize(inbox.rowCount());
    total_ms = sum;
    worst_ms = std::max(worst_ms, worst);
    inbox.setMessageData(nullptr, 1, false);
    security.setMessageData(nullptr, 3, false);
  }
  state.counters["merge_ms"] = total_ms;
  state.counters["worst_block_ms"] = worst_ms;
  state.counters["records"] = static_cast<double>(all.size());
}
BENCHMARK(BM_StoreMergesAFullRead)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_PlainMapInsert(benchmark::State& state) {
  const std::vector<gui::MessageRecord> all = Records(Count());
  for (auto _ : state) {
    std::map<int64_t, gui::MessageRecord> map;
    for (const gui::MessageRecord& r : all) map.emplace(r.id, r);
    benchmark::DoNotOptimize(map.size());
  }
}
BENCHMARK(BM_PlainMapInsert)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
