// Helpers of the benchmark programs.
#pragma once
#include <algorithm>
#include <cstdlib>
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

}  // namespace bench
