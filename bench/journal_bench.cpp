// The service database's write-ahead log against the journal in memory that
// the connections used before: storing messages (one transaction each, as a
// client's call does) of 2 KB and 60 KB, and inserts in transactions of 100
// rows. Both arms run the same connection set-up; the memory arm then
// switches its file back. VYK_BENCH_SMOKE=1 keeps the 2 KB store only.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "common/applog.h"
#include "platform/base/utf.h"
#include "service/frame/db/connection.h"
#include "service/frame/db/db_handler.h"
#include "service/frame/messages/msg_store.h"

namespace {

bool Smoke() {
  const char* s = getenv("VYK_BENCH_SMOKE");
  return s && *s == '1';
}

constexpr int32_t kPlace = static_cast<int32_t>(0x80000005);

const std::filesystem::path& Dir() {
  static std::filesystem::path dir = [] {
    // Beside the build, not in a memory file system: syncs must cost what
    // they cost on a disk.
    std::string t = (std::filesystem::temp_directory_path() / "vyk-journalbench-XXXXXX").string();
    if (!mkdtemp(t.data())) abort();
    setenv("VYK_ROOT", t.c_str(), 1);
    applog_set_level(0);
    return std::filesystem::path(t);
  }();
  return dir;
}

// A fresh database; memory = the journal the connections used before.
std::unique_ptr<DBHandler> Fresh(bool memory) {
  static int serial = 0;
  auto db = std::make_unique<DBHandler>(
      vyk::u16((Dir() / ("j" + std::to_string(serial++) + ".rdb")).string()));
  db->CreateTables();
  if (!db->OpenDB(true)) abort();
  for (const auto& s : db->createStatements()) db->db()->execDML(s.c_str());
  // What the start-up does once the schema is there, or the old set-up.
  if (memory)
    db->db()->execDML("PRAGMA journal_mode=MEMORY; PRAGMA synchronous=FULL;");
  else if (!UseWriteAheadLog(*db->db()))
    abort();
  EnsureMessageIndexes(*db);
  return db;
}

const char* Arm(bool memory) { return memory ? "memory journal" : "write-ahead log"; }

void BM_StoreMessage(benchmark::State& state) {
  const bool memory = state.range(0) == 0;
  const size_t size = size_t(state.range(1));
  auto db = Fresh(memory);
  int i = 0;
  for (auto _ : state) {
    std::string text =
        "<Message><File>C:\\Users\\user\\file_" + std::to_string(i++) + ".exe</File><Details>";
    text.resize(size - 20, 'd');
    text += "</Details></Message>";
    MsgRecord* r =
        NewMsgRecord(0x80000001, "approved", text.c_str(), 0, 4102444800000, 0, 0, kPlace);
    int64_t out = 0;
    MsgStoreMessage(*db, r, -1, false, &out, 0, false);
    FreeMsgRecord(r);
    if (out == kNoStoredMsgId) state.SkipWithError("store failed");
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(std::string(Arm(memory)) + ", " + std::to_string(size / 1024) + " KB");
}
BENCHMARK(BM_StoreMessage)
    ->Apply([](benchmark::internal::Benchmark* b) {
      for (int memory : {0, 1}) {
        b->Args({memory, 2048});
        if (!Smoke()) b->Args({memory, 60 * 1024});
      }
    })
    ->Unit(benchmark::kMillisecond);

void BM_InsertRows(benchmark::State& state) {
  const bool memory = state.range(0) == 0;
  auto db = Fresh(memory);
  db->db()->execDML(
      "CREATE TABLE items (id INTEGER PRIMARY KEY, k INTEGER NOT NULL, v TEXT NOT NULL);"
      "CREATE INDEX items_k ON items(k);");
  const std::string text(200, 'v');
  int64_t k = 0;
  for (auto _ : state) {
    db->db()->execDML("BEGIN TRANSACTION;");
    for (int i = 0; i < 100; ++i) {
      SQLiteStatement st = db->db()->compileStatement("INSERT INTO items (k, v) VALUES (?, ?);");
      st.bind(1, (k++ * 7919) % 1000003);
      st.bind(2, std::string_view(text));
      st.execDML();
    }
    db->db()->execDML("COMMIT;");
  }
  state.SetItemsProcessed(state.iterations() * 100);
  state.SetLabel(Arm(memory));
}
BENCHMARK(BM_InsertRows)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
