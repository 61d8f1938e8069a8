// The scans' file loop: ScanFiles over 10,000 small files (100 under
// VYK_BENCH_SMOKE) at a machine folder's C: against a plain loop that
// opens and closes the same native paths. Without a core monitoring driver
// nobody judges the opens: this is the loop's own cost (progress records,
// the pause check, the logging).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "platform/base/utf.h"
#include "platform/win/paths/drives.h"
#include "service/frame/core/service_queue.h"
#include "service/protection/quarantine/native_open.h"
#include "service/protection/scans/quick_scan.h"

namespace fs = std::filesystem;

namespace {

struct Machine {
  fs::path root;
  std::vector<std::u16string> files;
  Machine() {
    char tmpl[] = "/tmp/vyk-scan-bench-XXXXXX";
    root = mkdtemp(tmpl);
    setenv("VYK_ROOT", root.c_str(), 1);
    vyk::win::DriveRecord c;
    c.letter = u'C';
    c.device = u"\\Device\\HarddiskVolume1";
    c.file_system = u"NTFS";
    vyk::win::set_drive(c);
    const int n = bench::smoke() ? 100 : 10000;
    for (int i = 0; i < n; ++i) {
      const std::string dir = "D" + std::to_string(i / 100);
      if (i % 100 == 0) fs::create_directories(root / "mnt/C/Programs" / dir);
      std::ofstream(root / "mnt/C/Programs" / dir / ("p" + std::to_string(i) + ".exe")) << i;
      files.push_back(vyk::u16("\\device\\harddiskvolume1\\programs\\" + dir + "\\p" +
                               std::to_string(i) + ".exe"));
    }
  }
  ~Machine() { fs::remove_all(root); }
};

Machine& TheMachine() {
  static Machine m;
  return m;
}

void Drain(ServiceQueue& queue) {
  for (;;) {
    CommandList list;
    queue.get_commands(list, 64);
    for (auto& [id, rec] : list) FreeCommandData(rec);
    if (list.size() < 64) return;
  }
}

void BM_ScanFiles(benchmark::State& state) {
  Machine& m = TheMachine();
  ServiceQueue queue;
  QuickScanImpl scans(nullptr, queue);
  for (auto _ : state) {
    scans.ScanFiles(m.files, nullptr, 0);
    state.PauseTiming();
    Drain(queue);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(m.files.size()));
}
BENCHMARK(BM_ScanFiles)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_OpenCloseLoop(benchmark::State& state) {
  Machine& m = TheMachine();
  for (auto _ : state) {
    for (const std::u16string& f : m.files) {
      HANDLE h = nullptr;
      if (NT_SUCCESS(OpenFileNative(&h, f.c_str(), FILE_READ_DATA, FILE_NON_DIRECTORY_FILE)))
        NtClose(h);
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(m.files.size()));
}
BENCHMARK(BM_OpenCloseLoop)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
