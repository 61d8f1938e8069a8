// The behaviour store: sb_manager::analyze of 100,000 events (1,000
// processes, each a start, 20 module loads and 80 rule events on 10 files)
// into a service database through its enciphering file layer, against bare
// SQLite running the same inserts (same schema, prepared statements, one
// transaction per 1,000 events) on a plain file; and the expiry of
// 1,000,000 events (200 processes of 5,000) down to 1,000 per process.
// VYK_BENCH_SMOKE=1 makes both a hundred times smaller.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "common/applog.h"
#include "platform/base/utf.h"
#include "service/frame/db/connection.h"
#include "service/frame/db/db_handler.h"
#include "service/frame/db/sqlite_db.h"
#include "service/monitoring/sb_manager.h"

namespace {

constexpr int64_t kEpoch = 116444736000000000;
int64_t Ft(int64_t ms) { return kEpoch + ms * 10000; }

int Processes() { return bench::smoke() ? 10 : 1000; }
constexpr int kModules = 20, kRules = 80, kDataFiles = 10;

const std::filesystem::path& Dir() {
  static std::filesystem::path dir = [] {
    std::string t = (std::filesystem::temp_directory_path() / "vyk-sbbench-XXXXXX").string();
    if (!mkdtemp(t.data())) abort();
    setenv("VYK_ROOT", t.c_str(), 1);  // the pass phrase lookup reads this machine
    applog_set_level(2);
    return std::filesystem::path(t);
  }();
  return dir;
}

FileSignature Sig(uint32_t n) {
  FileSignature s;
  std::memcpy(s.slot(0), &n, 4);
  std::memset(s.slot(0) + 4, 0x5A, 12);
  s.set_word(6, 0x10000);
  return s;
}

std::string Module(int m) { return "C:\\Windows\\System32\\module" + std::to_string(m) + ".dll"; }
std::string DataFile(int p, int f) {
  return "C:\\Users\\u\\p" + std::to_string(p) + "\\file" + std::to_string(f);
}
std::string Image(int p) { return "C:\\Program Files\\app" + std::to_string(p) + "\\app.exe"; }

// The events of one process, in order.
std::vector<BehaviourEvent> EventsOf(int p) {
  std::vector<BehaviourEvent> out;
  BehaviourEvent start;
  start.pid = 1000 + p;
  start.process_start = Ft(int64_t(p) * 1000);
  start.time = start.process_start;
  start.rules = {3002};
  start.path = Image(p);
  start.signature = Sig(uint32_t(1000000 + p));
  out.push_back(start);
  for (int i = 0; i < kModules + kRules; ++i) {
    BehaviourEvent e = start;
    e.time = start.process_start + (i + 1) * 10000;
    if (i < kModules) {
      e.rules = {3001};
      e.path = Module(i);
      e.signature = Sig(uint32_t(i));
    } else {
      e.rules = {1000 + i % 50};
      const int f = i % kDataFiles;
      e.path = DataFile(p, f);
      e.signature = Sig(uint32_t(2000000 + p * kDataFiles + f));
    }
    out.push_back(std::move(e));
  }
  return out;
}

std::unique_ptr<DBHandler> ServiceDatabase(const std::string& name) {
  const std::filesystem::path path = Dir() / name;
  for (const char* side : {"", "-wal", "-shm", "-journal"})
    std::filesystem::remove(path.string() + side);
  auto db = std::make_unique<DBHandler>(vyk::u16(path.string()));
  db->CreateTables();
  if (!db->OpenDB(true)) abort();
  for (const std::string& s : db->createStatements()) db->db()->execDML(s.c_str());
  // Opened again, as the service finds its database: a file that holds a
  // database gets the write-ahead log.
  if (!db->OpenDB(true)) abort();
  return db;
}

void BM_AnalyzeIntoServiceDatabase(benchmark::State& state) {
  int64_t events = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto db = ServiceDatabase("analyze.rdb");
    sb_monitoring_layer layer;
    layer.set_revision(1);
    sb_manager::cache_t cache(&layer);
    sb_data_layer data(db->db());
    sb_manager store(&data, &layer);
    std::vector<BehaviourEvent> all;
    for (int p = 0; p < Processes(); ++p)
      for (BehaviourEvent& e : EventsOf(p)) all.push_back(std::move(e));
    state.ResumeTiming();
    for (size_t at = 0; at < all.size(); at += 1000) {
      std::vector<BehaviourEvent> batch(
          std::make_move_iterator(all.begin() + long(at)),
          std::make_move_iterator(all.begin() + long(std::min(all.size(), at + 1000))));
      store.analyze(&batch, cache, 1000);
    }
    events += int64_t(all.size());
  }
  state.counters["events/s"] = benchmark::Counter(double(events), benchmark::Counter::kIsRate);
}

// The same rows by bare SQLite: the inserts the store makes for these
// events (each file once, the process, its first-event row, the module
// and rule rows), prepared, 1,000 events a transaction, on a plain file in
// the service's journal mode.
void BM_BareSqliteSameInserts(benchmark::State& state) {
  int64_t events = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string path = (Dir() / "bare.db").string();
    for (const char* side : {"", "-wal", "-shm", "-journal"}) std::filesystem::remove(path + side);
    sqlite3* db = nullptr;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) abort();
    DBHandler schema(u"unused");
    schema.CreateTables();
    for (const std::string& s : schema.createStatements())
      if (sqlite3_exec(db, s.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) abort();
    sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;", nullptr, nullptr,
                 nullptr);
    sqlite3_stmt *file, *process, *event;
    sqlite3_prepare_v2(db,
                       "INSERT INTO sb_file (used_on, filename, sig0, sig6) VALUES (?, ?, ?, ?);",
                       -1, &file, nullptr);
    sqlite3_prepare_v2(
        db, "INSERT INTO sb_process (os_pid, started_on, revision, file_id) VALUES (?, ?, ?, ?);",
        -1, &process, nullptr);
    sqlite3_prepare_v2(
        db,
        "INSERT INTO sb_event (process_id, rule_id, triggered_on, file_id) VALUES (?, ?, ?, ?);",
        -1, &event, nullptr);
    std::vector<int64_t> modules(kModules, -1);
    state.ResumeTiming();
    auto add_file = [&](const BehaviourEvent& e) {
      sqlite3_bind_int64(file, 1, StoreTime(e.time));
      sqlite3_bind_text(file, 2, e.path.c_str(), int(e.path.size()), SQLITE_STATIC);
      sqlite3_bind_blob(file, 3, e.signature.slot(0), 16, SQLITE_STATIC);
      sqlite3_bind_blob(file, 4, e.signature.slot(6), 4, SQLITE_STATIC);
      sqlite3_step(file);
      sqlite3_reset(file);
      return sqlite3_last_insert_rowid(db);
    };
    auto add_event = [&](int64_t p, int32_t rule, int64_t time, int64_t f) {
      uint8_t blob[4];
      std::memcpy(blob, &rule, 4);
      sqlite3_bind_int64(event, 1, p);
      sqlite3_bind_blob(event, 2, blob, 4, SQLITE_TRANSIENT);
      sqlite3_bind_int64(event, 3, StoreTime(time));
      sqlite3_bind_int64(event, 4, f);
      sqlite3_step(event);
      sqlite3_reset(event);
    };
    int64_t n = 0;
    for (int p = 0; p < Processes(); ++p) {
      const std::vector<BehaviourEvent> list = EventsOf(p);
      int64_t row = -1, image = -1;
      std::vector<int64_t> data(kDataFiles, -1);
      for (size_t i = 0; i < list.size(); ++i, ++n) {
        if (n % 1000 == 0) sqlite3_exec(db, "BEGIN;", nullptr, nullptr, nullptr);
        const BehaviourEvent& e = list[i];
        if (i == 0) {
          image = add_file(e);
        } else if (i <= kModules) {
          if (modules[i - 1] == -1) modules[i - 1] = add_file(e);
          if (row == -1) {
            sqlite3_bind_int64(process, 1, e.pid);
            sqlite3_bind_int64(process, 2, StoreTime(e.process_start));
            sqlite3_bind_int(process, 3, 1);
            sqlite3_bind_int64(process, 4, image);
            sqlite3_step(process);
            sqlite3_reset(process);
            row = sqlite3_last_insert_rowid(db);
            add_event(row, 3002, e.process_start, image);
          }
          add_event(row, 3001, e.time, modules[i - 1]);
        } else {
          int64_t& f = data[(i - 1 - kModules) % kDataFiles];
          if (f == -1) f = add_file(e);
          add_event(row, e.rules[0], e.time, f);
        }
        if (n % 1000 == 999) sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr);
      }
    }
    sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr);
    events += n;
    state.PauseTiming();
    sqlite3_finalize(file);
    sqlite3_finalize(process);
    sqlite3_finalize(event);
    sqlite3_close(db);
    state.ResumeTiming();
  }
  state.counters["events/s"] = benchmark::Counter(double(events), benchmark::Counter::kIsRate);
}

// 200 processes of 5,000 events each, expired down to 1,000 a process.
void BM_ExpireEvents(benchmark::State& state) {
  const int processes = bench::smoke() ? 2 : 200;
  constexpr int kPerProcess = 5000;
  for (auto _ : state) {
    state.PauseTiming();
    auto db = ServiceDatabase("expire.rdb");
    SQLiteDB& c = *db->db();
    c.execDML("BEGIN;");
    c.execDML("INSERT INTO sb_file (used_on, filename) VALUES (0, 'C:\\image.exe');");
    for (int p = 0; p < processes; ++p) {
      SQLiteStatement st = c.compileStatement(
          "INSERT INTO sb_process (os_pid, started_on, revision, file_id) VALUES (?, ?, 1, 1);");
      st.bind(1, int64_t(p));
      st.bind(2, int64_t(p) * 1000);
      st.execDML();
    }
    SQLiteStatement ev = c.compileStatement(
        "INSERT INTO sb_event (process_id, rule_id, triggered_on) VALUES (?, ?, ?);");
    for (int p = 0; p < processes; ++p)
      for (int i = 0; i < kPerProcess; ++i) {
        const int32_t rule = 1000 + i % 100;
        ev.bind(1, int64_t(p + 1));
        ev.bind(2, &rule, 4);
        ev.bind(3, int64_t(i));
        ev.execDML();
        ev.reset();
      }
    c.execDML("COMMIT;");
    sb_monitoring_layer layer;
    sb_data_layer data(&c);
    sb_manager store(&data, &layer);
    state.ResumeTiming();
    store.expire(1000, 1000, 1000);
    state.PauseTiming();
    if (c.execScalar("SELECT count(*) FROM sb_event;") != processes * 1000) abort();
    state.ResumeTiming();
  }
  state.counters["events"] = double(processes) * kPerProcess;
}

BENCHMARK(BM_AnalyzeIntoServiceDatabase)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();
BENCHMARK(BM_BareSqliteSameInserts)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_ExpireEvents)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
BENCHMARK_MAIN();
