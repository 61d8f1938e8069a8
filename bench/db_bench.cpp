// The encrypting file layer against plain SQLite on one workload (inserts in
// transactions, indexed selects, a full scan), and pool borrow/return from
// eight threads. VYK_BENCH_SMOKE=1 shrinks the table to 1,000 rows.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <random>
#include <string>

#include "common/applog.h"
#include "platform/base/utf.h"
#include "service/frame/db/connection.h"
#include "service/frame/db/db_handler.h"
#include "service/frame/db/file_layer.h"
#include "service/frame/db/resource_pool.h"

namespace {

bool Smoke() {
  const char* s = getenv("VYK_BENCH_SMOKE");
  return s && *s == '1';
}

int Rows() { return Smoke() ? 1000 : 100000; }

const std::filesystem::path& Dir() {
  static std::filesystem::path dir = [] {
    std::string t = (std::filesystem::temp_directory_path() / "vyk-dbbench-XXXXXX").string();
    if (!mkdtemp(t.data())) abort();
    setenv("VYK_ROOT", t.c_str(), 1);  // the pass phrase lookup reads this machine
    applog_set_level(2);
    return std::filesystem::path(t);
  }();
  return dir;
}

// The two layers under test: 0 plain "unix", 1 the encrypting layer.
const char* Layer(int which) {
  if (which == 0) return "unix";
  static std::string name = [] {
    RegisterEncryptingFileLayer();
    return EncryptingFileLayerName();
  }();
  return name.c_str();
}

sqlite3* Open(const std::string& path, int which) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, kServiceOpenFlags, Layer(which)) != SQLITE_OK) abort();
  sqlite3_exec(db, "PRAGMA journal_mode=MEMORY;", nullptr, nullptr, nullptr);
  return db;
}

void Exec(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) abort();
}

// Fills a fresh database with `rows` rows, 1,000 per transaction.
void Fill(sqlite3* db, int rows) {
  Exec(db,
       "CREATE TABLE items (id INTEGER PRIMARY KEY, k INTEGER NOT NULL, v TEXT NOT NULL);"
       "CREATE INDEX items_k ON items(k);");
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO items (k, v) VALUES (?, ?);", -1, &st, nullptr);
  std::mt19937 rng(42);
  const std::string text(60, 'v');
  for (int i = 0; i < rows; ++i) {
    if (i % 1000 == 0) Exec(db, "BEGIN TRANSACTION;");
    sqlite3_bind_int(st, 1, int(rng() % 1000000));
    sqlite3_bind_text(st, 2, text.data(), int(text.size()), SQLITE_STATIC);
    sqlite3_step(st);
    sqlite3_reset(st);
    if (i % 1000 == 999 || i == rows - 1) Exec(db, "COMMIT;");
  }
  sqlite3_finalize(st);
}

std::string PathFor(const char* what, int which) {
  return (Dir() / (std::string(what) + (which ? "-enc.db" : "-plain.db"))).string();
}

void BM_Insert(benchmark::State& state) {
  const int which = int(state.range(0));
  const std::string path = PathFor("insert", which);
  for (auto _ : state) {
    std::filesystem::remove(path);
    sqlite3* db = Open(path, which);
    Fill(db, Rows());
    sqlite3_close(db);
  }
  state.SetItemsProcessed(state.iterations() * Rows());
  state.SetLabel(which ? "encrypting" : "plain");
}

// One filled database per layer, shared by the read benchmarks.
sqlite3* Filled(int which) {
  static std::map<int, sqlite3*> dbs;
  auto it = dbs.find(which);
  if (it != dbs.end()) return it->second;
  const std::string path = PathFor("read", which);
  std::filesystem::remove(path);
  sqlite3* db = Open(path, which);
  Fill(db, Rows());
  // A small page cache, so that reads keep going through the file layer.
  Exec(db, "PRAGMA cache_size=64;");
  return dbs[which] = db;
}

void BM_IndexedSelect(benchmark::State& state) {
  const int which = int(state.range(0));
  sqlite3* db = Filled(which);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "SELECT v FROM items WHERE k = ?;", -1, &st, nullptr);
  std::mt19937 rng(7);
  int64_t found = 0;
  for (auto _ : state) {
    sqlite3_bind_int(st, 1, int(rng() % 1000000));
    while (sqlite3_step(st) == SQLITE_ROW) ++found;
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  benchmark::DoNotOptimize(found);
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(which ? "encrypting" : "plain");
}

void BM_FullScan(benchmark::State& state) {
  const int which = int(state.range(0));
  sqlite3* db = Filled(which);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "SELECT sum(length(v)) + sum(k) FROM items;", -1, &st, nullptr);
  for (auto _ : state) {
    if (sqlite3_step(st) != SQLITE_ROW) abort();
    benchmark::DoNotOptimize(sqlite3_column_int64(st, 0));
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  state.SetItemsProcessed(state.iterations() * Rows());
  state.SetLabel(which ? "encrypting" : "plain");
}

// Handlers borrowing from and returning to a pool of four connections.
SQLitePool& Pool() {
  static SQLitePool* pool = [] {
    auto* p = new SQLitePool;  // lives to the end of the run
    p->set_path(vyk::u16((Dir() / "pool.rdb").string()));
    p->resize(4);
    SetConnectionPool(p);
    return p;
  }();
  return *pool;
}

void BM_PoolBorrowReturn(benchmark::State& state) {
  Pool();
  const std::u16string path = vyk::u16((Dir() / "pool.rdb").string());
  for (auto _ : state) {
    DBHandlerGeneric h(path);
    if (!h.OpenDB(false)) abort();
    benchmark::DoNotOptimize(h.db());
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_Insert)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IndexedSelect)->Arg(0)->Arg(1);
BENCHMARK(BM_FullScan)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PoolBorrowReturn)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  std::filesystem::remove_all(Dir(), ec);
  return 0;
}
