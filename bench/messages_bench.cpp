// The message store: storing by content against a growing store (100,
// 1,000 and 10,000 messages of 2 KB; the cost must stay flat), and the
// details of 1,000 ids at 10,000 rows. VYK_BENCH_SMOKE=1 keeps the smallest
// size only.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include "common/applog.h"
#include "platform/base/utf.h"
#include "service/frame/db/db_handler.h"
#include "service/frame/messages/msg_store.h"

namespace {

bool Smoke() {
  const char* s = getenv("VYK_BENCH_SMOKE");
  return s && *s == '1';
}

constexpr int32_t kPlace = static_cast<int32_t>(0x80000005);

std::string Text(int i) {
  std::string t = "<Message><File><![CDATA[C:\\Users\\user\\Documents\\file_" + std::to_string(i) +
                  ".exe]]></File><Details>";
  t.resize(2048 - 20, 'd');
  return t + "</Details></Message>";
}

// A fresh database holding n messages of about 2 KB.
std::unique_ptr<DBHandler> Store(int n) {
  static int serial = 0;
  static std::filesystem::path dir = [] {
    std::string t = (std::filesystem::temp_directory_path() / "vyk-msgbench-XXXXXX").string();
    if (!mkdtemp(t.data())) abort();
    setenv("VYK_ROOT", t.c_str(), 1);
    applog_set_level(0);
    return std::filesystem::path(t);
  }();
  auto db = std::make_unique<DBHandler>(
      vyk::u16((dir / ("m" + std::to_string(serial++) + ".rdb")).string()));
  db->CreateTables();
  if (!db->OpenDB(true)) abort();
  for (const auto& s : db->createStatements()) db->db()->execDML(s.c_str());
  db->db()->execDML("BEGIN;");
  for (int i = 0; i < n; ++i) {
    SQLiteStatement st = db->db()->compileStatement(
        "insert into messaging values (?, 'approved', ?, 0, 4102444800000, 0, 0, ?, ?, 1, 1);");
    st.bind(1, int64_t{0x80000001} + i);
    st.bind(2, std::string_view(Text(i)));
    st.bind(3, kPlace);
    st.bind(4, int64_t{i});
    st.execDML();
  }
  db->db()->execDML("COMMIT;");
  EnsureMessageIndexes(*db);
  return db;
}

void BM_StoreByContent(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  auto db = Store(n);
  std::mt19937 rng(7);
  for (auto _ : state) {
    // A notice that comes again, in another case: found and merged.
    std::string text = Text(static_cast<int>(rng() % n));
    text[1] = 'm';
    MsgRecord* r =
        NewMsgRecord(0x80000001, "approved", text.c_str(), 0, 4102444800000, 0, 0, kPlace);
    int64_t out = 0;
    MsgStoreMessage(*db, r, -1, false, &out, 0, false);
    if (out == kNoStoredMsgId) state.SkipWithError("store failed");
    FreeMsgRecord(r);
  }
  state.SetLabel(std::to_string(n) + " stored");
}
BENCHMARK(BM_StoreByContent)
    ->Apply([](benchmark::internal::Benchmark* b) {
      b->Arg(100);
      if (!Smoke()) b->Arg(1000)->Arg(10000);
    })
    ->Unit(benchmark::kMicrosecond);

void BM_GetMessagesDetails(benchmark::State& state) {
  const int rows = static_cast<int>(state.range(0));
  auto db = Store(rows);
  std::vector<int64_t> all;
  for (int i = 0; i < rows; ++i) all.push_back(int64_t{0x80000001} + i);
  std::shuffle(all.begin(), all.end(), std::mt19937(3));
  std::vector<int64_t> ask(all.begin(), all.begin() + std::min(rows, 1000));
  for (auto _ : state) {
    std::vector<int64_t> ids = ask;
    MessageDetails d;
    if (!GetMessagesDetails(*db, ids, &d)) state.SkipWithError("details failed");
    benchmark::DoNotOptimize(d);
  }
  state.SetLabel(std::to_string(ask.size()) + " ids of " + std::to_string(rows));
}
BENCHMARK(BM_GetMessagesDetails)
    ->Apply([](benchmark::internal::Benchmark* b) { b->Arg(Smoke() ? 1000 : 10000); })
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
