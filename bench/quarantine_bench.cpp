// Quarantining and restoring a file (100 MiB; 1 MiB under VYK_BENCH_SMOKE)
// against gzip -3 and gunzip of the same file: the store's backup stream,
// scrambling, compression, journal and removal against plain compression.
// Reading the quarantined file through the upload code's retriever in 1 MiB
// chunks against zcat of its backup.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "platform/base/utf.h"
#include "platform/win/registry/regstore.h"
#include "service/protection/quarantine/content_retrievers.h"
#include "service/protection/quarantine/quarantine.h"

namespace fs = std::filesystem;

namespace {

bool smoke() {
  const char* s = std::getenv("VYK_BENCH_SMOKE");
  return s && *s == '1';
}

struct Machine {
  fs::path root;
  fs::path item, original;
  Machine() {
    char tmpl[] = "/tmp/vyk-quarantine-bench-XXXXXX";
    root = mkdtemp(tmpl);
    fs::create_directories(root / "mnt/C/data");
    setenv("VYK_ROOT", root.c_str(), 1);
    vyk::reg::Store::reset_machine();
    SetQuarantineFolder(u"C:\\Q1");
    item = root / "mnt/C/data/big.bin";
    original = root / "original.bin";
    // Half text-like, half random: a program file compresses about so.
    const size_t size = smoke() ? (1u << 20) : (100u << 20);
    std::string data(size, '\0');
    std::mt19937 rng(5);
    for (size_t i = 0; i < size; ++i)
      data[i] = (i / 4096) % 2 ? char(rng()) : "abcdefgh ijklmnop\n"[rng() % 18];
    std::ofstream(original, std::ios::binary).write(data.data(), std::streamsize(data.size()));
  }
  ~Machine() { fs::remove_all(root); }
  void Place() const { fs::copy_file(original, item, fs::copy_options::overwrite_existing); }
  QuarantineJournal* Quarantined() const {
    Place();
    QuarantineJournal* j = nullptr;
    QuarantineJournal::Open(nullptr, u"bench", reinterpret_cast<HANDLE>(1), &j);
    QuarantineJournal::AddFileRecord(j, u"C:\\data\\big.bin", 0);
    return j;
  }
  void Clean() const {
    for (auto& e : fs::directory_iterator(root / "mnt/C/Q1")) fs::remove(e.path());
  }
};

Machine& M() {
  static Machine m;
  return m;
}

void Bytes(benchmark::State& state) {
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(fs::file_size(M().original)));
}

void BM_Quarantine(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    M().Place();
    state.ResumeTiming();
    QuarantineJournal* j = nullptr;
    QuarantineJournal::Open(nullptr, u"bench", reinterpret_cast<HANDLE>(1), &j);
    if (QuarantineJournal::AddFileRecord(j, u"C:\\data\\big.bin", 0))
      state.SkipWithError("quarantine failed");
    QuarantineJournal::Close(j);
    state.PauseTiming();
    M().Clean();
    state.ResumeTiming();
  }
  Bytes(state);
}

void BM_Restore(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    QuarantineJournal* j = M().Quarantined();
    state.ResumeTiming();
    if (QuarantineJournal::Undo(j, nullptr)) state.SkipWithError("restore failed");
    QuarantineJournal::Close(j);
    state.PauseTiming();
    M().Clean();
    state.ResumeTiming();
  }
  Bytes(state);
}

void BM_Gzip3(benchmark::State& state) {
  const std::string cmd = "gzip -3 -c '" + M().item.string() + "' > '" + M().item.string() + ".gz'";
  M().Place();
  for (auto _ : state)
    if (std::system(cmd.c_str())) state.SkipWithError("gzip failed");
  Bytes(state);
}

void BM_Gunzip(benchmark::State& state) {
  const std::string gz = M().item.string() + ".gz";
  M().Place();
  std::system(("gzip -3 -c '" + M().item.string() + "' > '" + gz + "'").c_str());
  const std::string cmd = "gunzip -c '" + gz + "' > '" + M().item.string() + ".out'";
  for (auto _ : state)
    if (std::system(cmd.c_str())) state.SkipWithError("gunzip failed");
  Bytes(state);
}

// One quarantined copy, kept for the reading benchmarks.
struct Kept {
  fs::path backup;
  Kept() {
    QuarantineJournal* j = M().Quarantined();
    // The journal's backup of record 0 lies beside it: "<journal>00".
    const std::string journal = vyk::u8(j->journal_path());
    backup = M().root / "mnt/C/Q1" / (journal.substr(journal.find_last_of('\\') + 1) + "00");
    QuarantineJournal::Close(j);
  }
};
Kept& K() {
  static Kept k;
  return k;
}

void BM_RetrieverRead(benchmark::State& state) {
  K();
  for (auto _ : state) {
    quarantine_data_content_retriever r(u"C:\\DATA\\BIG.BIN");
    if (!r.IsAvailable()) state.SkipWithError("not quarantined");
    int64_t total = 0;
    for (;;) {
      ContentChunk c = r.Get(int32_t(total), 1 << 20);
      if (c.size <= 0) break;
      benchmark::DoNotOptimize(c.data);
      total += c.size;
    }
    if (total != int64_t(fs::file_size(M().original))) state.SkipWithError("short read");
  }
  Bytes(state);
}

void BM_Zcat(benchmark::State& state) {
  const std::string cmd = "zcat '" + K().backup.string() + "' > /dev/null";
  for (auto _ : state)
    if (std::system(cmd.c_str())) state.SkipWithError("zcat failed");
  Bytes(state);
}

BENCHMARK(BM_Quarantine)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Gzip3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Restore)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Gunzip)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RetrieverRead)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Zcat)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
