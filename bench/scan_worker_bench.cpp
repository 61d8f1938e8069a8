// The full scan's file enumeration worker: both passes (measuring, then
// opening every file) over 100,000 small files in a local folder, against
// a plain walk that lists the folders and opens and closes each file once.
// Rounds alternate so that both see the same page cache. Target: the
// worker at most 1.5 times the plain walk.
#include <benchmark/benchmark.h>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "bench/bench_util.h"
#include "gui/protection/file_list_counter.h"
#include "platform/win/paths/drives.h"
#include "tests/support/temp.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

class Engine : public gui::IDataEngine {
 public:
  void fill(ScanTargetList& list) override {
    ScanTarget t;
    t.kind = 1;
    t.path = u"C:\\tree";
    list.targets = {t};
  }
  int started(unsigned) override { return 0; }
};

// Lists every folder and opens and closes each file once.
int PlainWalk(const std::string& dir) {
  int files = 0;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return 0;
  while (dirent* e = ::readdir(d)) {
    if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, "..")) continue;
    std::string sub = dir + "/" + e->d_name;
    if (e->d_type == DT_DIR) {
      files += PlainWalk(sub);
    } else {
      int fd = ::open(sub.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd >= 0) ::close(fd), ++files;
    }
  }
  ::closedir(d);
  return files;
}

void BM_BothPassesAgainstPlainWalk(benchmark::State& state) {
  vyk::test::TempMachine machine("vyk-scan-bench");
  vyk::win::DriveRecord c;
  c.letter = u'C';
  c.device = u"\\Device\\HarddiskVolume1";
  c.file_system = u"NTFS";
  if (vyk::win::set_drive(c) != 0) std::abort();
  fs::path tree = vyk::win::mount_folder(u'C') / "tree";
  const int folders = bench::smoke() ? 10 : 1000, per_folder = 100;
  for (int d = 0; d < folders; ++d) {
    fs::path dir = tree / ("a" + std::to_string(d % 10)) / ("f" + std::to_string(d));
    fs::create_directories(dir);
    for (int f = 0; f < per_folder; ++f) std::ofstream(dir / ("file" + std::to_string(f) + ".dat")) << "small";
  }
  const int files = folders * per_folder;
  Engine engine;
  FileListCounter worker;
  worker.setDataEngine(&engine);
  double worker_s = 0, plain_s = 0, worker_cpu = 0, plain_cpu = 0;
  auto cpu = [] {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
  };
  int rounds = 0;
  for (auto _ : state) {
    double c0 = cpu();
    auto t0 = Clock::now();
    if (PlainWalk(tree.string()) != files) std::abort();
    auto t1 = Clock::now();
    double c1 = cpu();
    worker.start();
    FileListCounterProgress p;
    for (;;) {
      worker.getProgress(p);
      if (p.state == 1) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    auto t2 = Clock::now();
    plain_cpu += c1 - c0;
    worker_cpu += cpu() - c1;
    worker.closeThread();
    if (p.filesDone != files) std::abort();
    plain_s += std::chrono::duration<double>(t1 - t0).count();
    worker_s += std::chrono::duration<double>(t2 - t1).count();
    ++rounds;
  }
  state.counters["files"] = files;
  state.counters["plain_walk_s"] = plain_s / rounds;
  state.counters["worker_s"] = worker_s / rounds;
  state.counters["ratio"] = plain_s > 0 ? worker_s / plain_s : 0;
  // Processor time (the worker's thread; the waiting thread adds little).
  state.counters["cpu_ratio"] = plain_cpu > 0 ? worker_cpu / plain_cpu : 0;
}
BENCHMARK(BM_BothPassesAgainstPlainWalk)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
