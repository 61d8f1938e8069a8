// The service log: the cost of a call below the threshold, and lines per
// second into a log file from one and from eight threads.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "common/applog.h"
#include "platform/base/utf.h"

namespace {

bool smoke() {
  const char* s = std::getenv("VYK_BENCH_SMOKE");
  return s && *s == '1';
}

void BM_BelowThreshold(benchmark::State& state) {
  applog_set_level(3);
  int i = 0;
  for (auto _ : state) applog_write(7, "Bench::Below", "value %d of %s", ++i, "nothing");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BelowThreshold);

std::string g_path;

void BM_EnabledToFile(benchmark::State& state) {
  if (state.thread_index() == 0) {
    char tmpl[] = "/tmp/vyk-applog-bench-XXXXXX";
    int fd = mkstemp(tmpl);
    g_path = tmpl;
    applog_set_level(7);
    if (fd < 0 || applog_attach_file(fd) != 0) state.SkipWithError("cannot open the log file");
  }
  int i = 0;
  for (auto _ : state)
    applog_write(6, "Bench::Enabled", "line %d from a worker, status %s", ++i, "ok");
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    applog_use_cache();
    ::unlink(g_path.c_str());
  }
}
// Fixed counts keep the file small: lines are real disk appends.
BENCHMARK(BM_EnabledToFile)->Iterations(smoke() ? 1000 : 400000)->UseRealTime();
BENCHMARK(BM_EnabledToFile)->Threads(8)->Iterations(smoke() ? 1000 : 100000)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
