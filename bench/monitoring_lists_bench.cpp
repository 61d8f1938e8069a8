// The monitoring engine's file list work, in-process over a driver that
// only takes what it is given:
//  - a protection list of 10,000 entries from SetFileList to the group's
//    SET_DATA (the list stored, read back, compiled and loaded), against
//    the database read and the compile of the same patterns alone; the
//    first should take at most 1.5 times the second;
//  - a configuration change in which nothing differs, which should take
//    under 5 ms and send nothing;
//  - a 4 MiB policy as ReloadSetting hands it over (the file read whole,
//    then command 42's load with its revision check, the address group and
//    the switches after it), which should take under 1 s. The driver here
//    only counts, so the copy to the kernel host is not in the figure.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "common/path_patterns.h"
#include "platform/base/utf.h"
#include "service/frame/core/service_queue.h"
#include "service/frame/db/callback_slots.h"
#include "service/frame/db/tests/db_test_support.h"
#include "service/frame/messages/queue_store.h"
#include "service/monitoring/monitoring.h"
#include "service/monitoring/monitoring_pieces.h"

namespace {

std::atomic<uint64_t> g_requests{0}, g_group_loads{0};

bool Yes() { return true; }
bool Version(uint32_t) { return true; }
bool SetData(uint32_t kind, const void*, uint32_t) {
  ++g_requests;
  if (kind == 2) ++g_group_loads;
  return true;
}
bool Option(const void*) {
  ++g_requests;
  return true;
}
bool Thread(int64_t, uint32_t, const void*, uint32_t) {
  ++g_requests;
  return true;
}
bool Clear(int64_t, uint32_t) {
  ++g_requests;
  return true;
}
bool Post(const void*, uint32_t) { return true; }
bool Connect(ICommChannel*) { return true; }
void Close() {}
const MonitoringDriver kDriver = {&Yes,   &Version, &SetData, &Option, &Thread,
                                  &Clear, &Post,    &Connect, &Yes,    &Close};

struct Engine {
  std::string root;
  std::unique_ptr<DBHandler> db;
  ServiceQueue queue;
  CallbackSlots slots;
  std::unique_ptr<Monitoring> engine;
  std::vector<std::u16string> entries;
  std::vector<int32_t> enabled;

  Engine() {
    std::string tmpl = "/tmp/vyk-monitoring-lists-XXXXXX";
    if (!::mkdtemp(tmpl.data())) std::abort();
    root = tmpl;
    ::setenv("VYK_ROOT", root.c_str(), 1);
    std::filesystem::create_directories(root + "/mnt/C/Windows");
    db = dbtest::OpenServiceDatabase(vyk::u16(root + "/svc.rdb"));
    if (!db) std::abort();
    // As the service runs it: the loaders of the security data installed.
    InstallMonitoringPieces();
    engine = std::make_unique<Monitoring>(queue, slots, db.get(), kDriver);
    // File protection on, so that list 1 is loaded.
    db->SetFeature(20202, "1");
    engine->OnConfigurationChanged();
    const size_t count = bench::smoke() ? 100 : 10000;
    for (size_t i = 0; i < count; ++i) {
      entries.push_back(vyk::u16("C:\\Users\\user" + std::to_string(i % 50) + "\\Documents\\dir" +
                                 std::to_string(i / 50) + "\\file" + std::to_string(i) + ".docx"));
      enabled.push_back(1);
    }
  }
  ~Engine() {
    engine.reset();
    db.reset();
    std::filesystem::remove_all(root);
  }
};

Engine& engine() {
  static Engine e;
  return e;
}

void BM_ProtectionListFromSetFileListToSetData(benchmark::State& state) {
  Engine& e = engine();
  for (auto _ : state) {
    const uint64_t loads = g_group_loads;
    // As the automation call stores it, then as the engine hears of it.
    if (!SetFileList(*e.db, 1, e.entries, e.enabled, false, true, false)) {
      state.SkipWithError("the list was not stored");
      break;
    }
    e.engine->OnFileListSet(1);
    if (g_group_loads != loads + 1) {
      state.SkipWithError("no group was loaded");
      break;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * e.entries.size()));
}
BENCHMARK(BM_ProtectionListFromSetFileListToSetData)->Unit(benchmark::kMillisecond);

void BM_ReadAndCompileAlone(benchmark::State& state) {
  Engine& e = engine();
  if (!SetFileList(*e.db, 1, e.entries, e.enabled, false, true, false)) std::abort();
  for (auto _ : state) {
    FileList list;
    std::vector<std::u16string> natives;
    if (!GetFileList(*e.db, 1, true, &list) || !GetNativeFileList(*e.db, 1, &natives)) std::abort();
    const std::vector<uint16_t> ids(natives.size(), 1);
    void* block = nullptr;
    uint32_t size = 0;
    if (!CompileRegExp(u"PROTECTED", natives, ids, &std::malloc, &std::free, &block, &size))
      std::abort();
    std::free(block);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * e.entries.size()));
}
BENCHMARK(BM_ReadAndCompileAlone)->Unit(benchmark::kMillisecond);

void BM_ConfigurationChangeThatAltersNothing(benchmark::State& state) {
  Engine& e = engine();
  e.engine->OnConfigurationChanged();
  const uint64_t before = g_requests;
  for (auto _ : state) e.engine->OnConfigurationChanged();
  if (g_requests != before) state.SkipWithError("a change of nothing sent requests");
}
BENCHMARK(BM_ConfigurationChangeThatAltersNothing)->Unit(benchmark::kMicrosecond);

// A policy of about 4 MiB: the metadata record with its revision, then rule
// records of the stand-in's format.
std::vector<uint8_t> FourMiBPolicy() {
  std::vector<uint8_t> out;
  auto word = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  auto wide = [](const std::u16string& s) {
    std::vector<uint8_t> b;
    for (char16_t c : s) b.insert(b.end(), {static_cast<uint8_t>(c), static_cast<uint8_t>(c >> 8)});
    b.insert(b.end(), {0, 0});
    return b;
  };
  const std::vector<uint8_t> name = wide(u"Revision"), value = wide(u"sreport_revision=42");
  const uint32_t table = 32, entries = 12;
  const uint32_t length = 24 + entries + static_cast<uint32_t>(name.size() + value.size());
  word(11);
  word(length);
  word(table);
  word(entries);
  word(entries + static_cast<uint32_t>(name.size() + value.size()) + 32);
  word(0);
  word(0);
  word(0);
  word(0);
  word(table + entries);
  word(table + entries + static_cast<uint32_t>(name.size()));
  out.insert(out.end(), name.begin(), name.end());
  out.insert(out.end(), value.begin(), value.end());
  const std::vector<uint8_t> group = wide(u"EXCLUDED");
  for (uint32_t id = 1; out.size() < (4u << 20); ++id) {
    word(20);
    word(24 + static_cast<uint32_t>(group.size()) - 2);
    for (uint32_t v : {id, 0x8u, 10u, 2u, 0u, static_cast<uint32_t>(group.size()) - 2}) word(v);
    out.insert(out.end(), group.begin(), group.end() - 2);
  }
  return out;
}

void BM_FourMiBPolicyAsReloadSettingLoadsIt(benchmark::State& state) {
  Engine& e = engine();
  const std::string file = e.root + "/policy.bin";
  {
    const std::vector<uint8_t> policy = FourMiBPolicy();
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(policy.data()),
               static_cast<std::streamsize>(policy.size()));
  }
  for (auto _ : state) {
    std::ifstream in(file, std::ios::binary);
    const std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)),
                                    std::istreambuf_iterator<char>());
    if (!e.engine->ProcessSecurityDataItem(2009, -1, data.data(),
                                           static_cast<uint32_t>(data.size()), nullptr, *e.db)) {
      state.SkipWithError("the policy was not loaded");
      break;
    }
  }
}
BENCHMARK(BM_FourMiBPolicyAsReloadSettingLoadsIt)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
