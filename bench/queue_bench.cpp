// Post-to-dispatch latency of the command queue: the time from PostCommand
// on a producer thread to HandleCommand on the main loop's thread, with an
// idle queue and with eight producers posting at once.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "common/applog.h"
#include "service/frame/core/command_ids.h"
#include "service/frame/core/command_loop.h"
#include "service/frame/core/service_queue.h"

namespace {

using Clock = std::chrono::steady_clock;

bool Smoke() {
  const char* s = std::getenv("VYK_BENCH_SMOKE");
  return s && std::strcmp(s, "1") == 0;
}

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

struct Stamp {
  int64_t posted_ns;
  uint32_t producer;
};

// Records each command's latency and acknowledges it to its producer.
class LatencyHandler final : public CommandHandler {
 public:
  explicit LatencyHandler(size_t producers) : acks_(producers) {
    for (auto& a : acks_) a.store(0);
  }
  bool AcceptsCommand(int32_t id) override { return id == QCMD_COMMUNICATION_TIMER; }
  void HandleCommand(int32_t, CommandData* record) override {
    Stamp s;
    std::memcpy(&s, record->payload(), sizeof s);
    latencies_ns_.push_back(NowNs() - s.posted_ns);
    acks_[s.producer].fetch_add(1, std::memory_order_release);
  }
  bool Init() override { return true; }
  void Stop() override {}

  uint64_t acked(size_t producer) const { return acks_[producer].load(std::memory_order_acquire); }
  std::vector<int64_t>& latencies() { return latencies_ns_; }

 private:
  std::vector<std::atomic<uint64_t>> acks_;
  std::vector<int64_t> latencies_ns_;  // main loop's thread only, read after it ended
};

void Post(ServiceQueue& queue, uint32_t producer) {
  CommandData* record = CreateCommandData(sizeof(Stamp));
  Stamp s{NowNs(), producer};
  std::memcpy(record->payload(), &s, sizeof s);
  queue.PostCommand(QCMD_COMMUNICATION_TIMER, record);
}

// Each producer posts one command and waits until it was dispatched before
// posting the next, so the queue holds at most one command per producer.
void RunLatency(benchmark::State& state, size_t producers) {
  const uint64_t per_producer = Smoke() ? 50 : static_cast<uint64_t>(state.range(0));
  int old_level = applog_get_level();
  applog_set_level(1);
  ServiceQueue queue;
  LatencyHandler handler(producers);
  std::thread loop([&] { RunCommandLoop(queue, {&handler}); });

  for (auto _ : state) {
    std::vector<std::thread> threads;
    std::vector<uint64_t> base(producers);
    for (size_t p = 0; p < producers; ++p) base[p] = handler.acked(p);
    for (size_t p = 0; p < producers; ++p) {
      threads.emplace_back([&, p] {
        for (uint64_t i = 1; i <= per_producer; ++i) {
          Post(queue, static_cast<uint32_t>(p));
          while (handler.acked(p) < base[p] + i) std::this_thread::yield();
        }
      });
    }
    for (auto& t : threads) t.join();
  }
  queue.SetQuit();
  loop.join();
  applog_set_level(old_level);

  auto& l = handler.latencies();
  std::sort(l.begin(), l.end());
  auto at = [&](double q) {
    return l.empty() ? 0.0 : l[std::min(l.size() - 1, static_cast<size_t>(q * l.size()))] / 1000.0;
  };
  state.counters["median_us"] = at(0.5);
  state.counters["p99_us"] = at(0.99);
  state.counters["max_us"] = l.empty() ? 0.0 : l.back() / 1000.0;
  state.counters["commands"] = static_cast<double>(l.size());
}

void BM_PostToDispatchIdle(benchmark::State& state) { RunLatency(state, 1); }
void BM_PostToDispatch8Producers(benchmark::State& state) { RunLatency(state, 8); }

// One iteration each: the loop's start and its quit (up to one idle wait)
// are set up once per run.
BENCHMARK(BM_PostToDispatchIdle)
    ->Arg(20000)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PostToDispatch8Producers)
    ->Arg(20000)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
