// bspatch of a 64 MiB image (1 MiB under VYK_BENCH_SMOKE) against Debian's
// bspatch with the same BSDIFF40 patch, made once by Debian's bsdiff from
// an image with scattered edits, as an update's patch is.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "bench/bench_util.h"
#include "service/comm/update_patch.h"

namespace fs = std::filesystem;

namespace {

std::string Read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct Pair {
  fs::path dir;
  std::string old_image, patch;
  Pair() {
    char tmpl[] = "/tmp/vyk-bspatch-bench-XXXXXX";
    dir = mkdtemp(tmpl);
    const size_t size = bench::smoke() ? (1u << 20) : (64u << 20);
    old_image.resize(size);
    std::mt19937_64 rng(11);
    for (size_t i = 0; i + 8 <= size; i += 8) {
      const uint64_t v = rng();
      std::memcpy(&old_image[i], &v, 8);
    }
    std::string new_image = old_image;
    for (int e = 0; e < 2000; ++e) new_image[rng() % size] = static_cast<char>(rng());
    std::ofstream(dir / "old", std::ios::binary).write(old_image.data(), std::streamsize(size));
    std::ofstream(dir / "new", std::ios::binary).write(new_image.data(), std::streamsize(size));
    if (std::system(("cd " + dir.string() + " && bsdiff old new patch").c_str()) != 0) std::abort();
    patch = Read(dir / "patch");
  }
  ~Pair() { fs::remove_all(dir); }
};

Pair& Fixture() {
  static Pair p;
  return p;
}

void BM_Bspatch(benchmark::State& state) {
  Pair& p = Fixture();
  for (auto _ : state) {
    uint8_t* out = nullptr;
    uint32_t n = 0;
    if (bspatch(reinterpret_cast<const uint8_t*>(p.old_image.data()),
                static_cast<uint32_t>(p.old_image.size()),
                reinterpret_cast<const uint8_t*>(p.patch.data()),
                static_cast<uint32_t>(p.patch.size()), &out, &n) != 0)
      state.SkipWithError("bspatch failed");
    std::free(out);
  }
}
BENCHMARK(BM_Bspatch)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DebianBspatch(benchmark::State& state) {
  Pair& p = Fixture();
  const std::string cmd = "cd " + p.dir.string() + " && bspatch old out patch";
  for (auto _ : state)
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("bspatch failed");
}
BENCHMARK(BM_DebianBspatch)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
