// Helpers of the benchmark programs.
#pragma once
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace bench {

// VYK_BENCH_SMOKE=1: the smallest sizes only (the CTest smoke run).
inline bool smoke() {
  const char* s = std::getenv("VYK_BENCH_SMOKE");
  return s && *s == '1';
}

// The p-quantile (0..1) of v; reorders v.
inline double percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  size_t k = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
  std::nth_element(v.begin(), v.begin() + static_cast<long>(k), v.end());
  return v[k];
}

// The curl program fetching url to /dev/null once per iteration: the
// reference of the downloads; size is the body's length.
inline void curl_to_dev_null(benchmark::State& state, const std::string& url, uint64_t size) {
  const std::string cmd = "curl -s -o /dev/null --noproxy '*' '" + url + "'";
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) {
      state.SkipWithError("curl failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

}  // namespace bench
