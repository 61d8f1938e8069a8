// The edges of a virtual session. The cache wiper over a file (1 GiB; 4 MiB
// under VYK_BENCH_SMOKE) against dd writing the same amount in the same
// blocks over the same kind of file in the same folder (VYK_BENCH_DIR, else
// the temporary folder: point it at an ntfs-3g mount to measure there).
// The database commit of a 50 MiB service database (1 MiB under smoke): the
// online backup through the encrypting layer against a plain copy of the
// file.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "bench/bench_util.h"
#include "common/applog.h"
#include "common/win_files.h"
#include "platform/base/utf.h"
#include "platform/win/registry/regstore.h"
#include "service/frame/db/connection.h"
#include "service/protection/virtualization/cache_wiper.h"

namespace fs = std::filesystem;

namespace {

const fs::path& Dir() {
  // Never destroyed: the clean-up at exit still needs it.
  static const fs::path& dir = *new fs::path([] {
    const char* where = getenv("VYK_BENCH_DIR");
    std::string t =
        ((where && *where ? fs::path(where) : fs::temp_directory_path()) / "vyk-edges-XXXXXX")
            .string();
    if (!mkdtemp(t.data())) abort();
    // The pass phrase lookup reads this machine's registry (its default).
    const std::string root = t + "/machine";
    fs::create_directories(root);
    setenv("VYK_ROOT", root.c_str(), 1);
    vyk::reg::Store::reset_machine();
    applog_set_level(2);
    return fs::path(t);
  }());
  return dir;
}

uint64_t CacheBytes() { return bench::smoke() ? (4ull << 20) : (1ull << 30); }

// A file of the size, its bytes allocated, as a cache is.
void MakeFile(const fs::path& f, uint64_t size) {
  std::string cmd = "fallocate -l " + std::to_string(size) + " '" + f.string() +
                    "' 2>/dev/null || head -c " + std::to_string(size) + " /dev/zero > '" +
                    f.string() + "'";
  if (system(cmd.c_str()) != 0) abort();
}

void BM_WipeCache(benchmark::State& state) {
  const fs::path f = Dir() / "cache.cch";
  for (auto _ : state) {
    state.PauseTiming();
    MakeFile(f, CacheBytes());
    virt_cache_wiper w;
    w.Setup(nullptr, f.string(), true);
    state.ResumeTiming();
    w.Start();
    w.Join();
    if (fs::exists(f)) state.SkipWithError("the file was not deleted");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(CacheBytes()));
}
BENCHMARK(BM_WipeCache)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_DdOverwrite(benchmark::State& state) {
  const fs::path f = Dir() / "cache.cch";
  const std::string cmd = "dd if=/dev/zero of='" + f.string() +
                          "' bs=32K count=" + std::to_string(CacheBytes() / 32768) +
                          " conv=notrunc status=none && rm -f '" + f.string() + "'";
  for (auto _ : state) {
    state.PauseTiming();
    MakeFile(f, CacheBytes());
    state.ResumeTiming();
    if (system(cmd.c_str()) != 0) state.SkipWithError("dd failed");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(CacheBytes()));
}
BENCHMARK(BM_DdOverwrite)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

uint64_t DatabaseBytes() { return bench::smoke() ? (1ull << 20) : (50ull << 20); }

// A service database of the size, rows of 4 KiB of text.
const fs::path& Database() {
  static fs::path db = [] {
    fs::path p = Dir() / "svc.rdb";
    auto c = OpenServiceConnection(vyk::u16(p.string()));
    c->execDML("create table t (id integer primary key, v text);");
    c->execDML("begin;");
    const std::string row(4096, 'r');
    for (uint64_t n = 0; n * 4096 < DatabaseBytes(); ++n)
      c->execDML(("insert into t (v) values ('" + row + "');").c_str());
    c->execDML("commit;");
    // The write-ahead log folded in: the plain copy gets the whole database.
    c->execDML("PRAGMA wal_checkpoint(TRUNCATE);");
    return p;
  }();
  return db;
}

void BM_DatabaseCommit(benchmark::State& state) {
  const fs::path& db = Database();
  const std::u16string target = vyk::u16((Dir() / "copy.rdb").string());
  for (auto _ : state) {
    std::string why;
    if (!CopyServiceDatabase(vyk::u16(db.string()), target, &why)) state.SkipWithError(why.c_str());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(fs::file_size(db)));
}
BENCHMARK(BM_DatabaseCommit)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PlainCopy(benchmark::State& state) {
  const fs::path& db = Database();
  const std::u16string source = vyk::u16(db.string());
  const std::u16string target = vyk::u16((Dir() / "plain.rdb").string());
  for (auto _ : state)
    if (!win::CopyFileNoBuffering(source.c_str(), target.c_str(), false, nullptr))
      state.SkipWithError("copy failed");
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(fs::file_size(db)));
}
BENCHMARK(BM_PlainCopy)->Unit(benchmark::kMillisecond)->UseRealTime();

struct Cleanup {
  ~Cleanup() {
    std::error_code ec;
    fs::remove_all(Dir(), ec);
  }
} cleanup;

}  // namespace

BENCHMARK_MAIN();
