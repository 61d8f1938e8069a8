// The compiled signature table with 1,000,000 keys of 16 bytes: look-ups of
// absent and of present keys beside std::unordered_set over the same keys,
// and building beside std::sort of the same keys.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <random>
#include <unordered_set>
#include <vector>

#include "bench/bench_util.h"
#include "service/monitoring/signature_table.h"

namespace {

using Key = std::array<uint8_t, 16>;

struct KeyHash {
  size_t operator()(const Key& k) const {
    uint64_t a, b;
    std::memcpy(&a, k.data(), 8);
    std::memcpy(&b, k.data() + 8, 8);
    return std::hash<uint64_t>()(a ^ (b * 0x9E3779B97F4A7C15ull));
  }
};

struct Data {
  std::vector<uint8_t> keys;  // n x 16
  std::vector<Key> present, absent;
  std::vector<uint8_t> table;
  std::unordered_set<Key, KeyHash> set;
};

const Data& Get() {
  static const Data d = [] {
    Data d;
    const size_t n = bench::smoke() ? 20000 : 1000000;
    std::mt19937_64 rng(18003);
    d.keys.resize(n * 16);
    for (size_t i = 0; i < n * 2; ++i) {
      const uint64_t v = rng();
      std::memcpy(&d.keys[i * 8], &v, 8);
    }
    for (size_t i = 0; i < n; ++i) {
      Key k;
      std::memcpy(k.data(), &d.keys[i * 16], 16);
      d.set.insert(k);
    }
    for (size_t i = 0; i < 100000; ++i) {
      Key k;
      std::memcpy(k.data(), &d.keys[(rng() % n) * 16], 16);
      d.present.push_back(k);
      for (auto& b : k) b = static_cast<uint8_t>(rng());
      d.absent.push_back(k);
    }
    d.table.resize(SignatureTableLayout(16, static_cast<uint32_t>(n), nullptr));
    BuildSignatureTable(d.table.data(), d.table.size(), 16, static_cast<uint32_t>(n),
                        d.keys.data());
    return d;
  }();
  return d;
}

void Find(benchmark::State& state, const std::vector<Key>& probes) {
  const Data& d = Get();
  size_t hits = 0;
  for (auto _ : state)
    for (const Key& k : probes) hits += FindInSignatureTable(k.data(), d.table.data(), 0);
  benchmark::DoNotOptimize(hits);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * probes.size()));
}

void Lookup(benchmark::State& state, const std::vector<Key>& probes) {
  const Data& d = Get();
  size_t hits = 0;
  for (auto _ : state)
    for (const Key& k : probes) hits += d.set.count(k);
  benchmark::DoNotOptimize(hits);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * probes.size()));
}

void BM_TableAbsent(benchmark::State& s) { Find(s, Get().absent); }
void BM_TablePresent(benchmark::State& s) { Find(s, Get().present); }
void BM_UnorderedSetAbsent(benchmark::State& s) { Lookup(s, Get().absent); }
void BM_UnorderedSetPresent(benchmark::State& s) { Lookup(s, Get().present); }
BENCHMARK(BM_TableAbsent);
BENCHMARK(BM_UnorderedSetAbsent);
BENCHMARK(BM_TablePresent);
BENCHMARK(BM_UnorderedSetPresent);

void BM_Build(benchmark::State& state) {
  const Data& d = Get();
  std::vector<uint8_t> table(d.table.size());
  const uint32_t n = static_cast<uint32_t>(d.keys.size() / 16);
  for (auto _ : state)
    benchmark::DoNotOptimize(BuildSignatureTable(table.data(), table.size(), 16, n, d.keys.data()));
}
BENCHMARK(BM_Build)->Unit(benchmark::kMillisecond);

void BM_StdSort(benchmark::State& state) {
  const Data& d = Get();
  std::vector<Key> keys(d.keys.size() / 16);
  for (auto _ : state) {
    state.PauseTiming();
    std::memcpy(keys.data(), d.keys.data(), d.keys.size());
    state.ResumeTiming();
    std::sort(keys.begin(), keys.end());
    benchmark::DoNotOptimize(keys.data());
  }
}
BENCHMARK(BM_StdSort)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
