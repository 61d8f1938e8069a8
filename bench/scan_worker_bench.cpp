// The full scan's file enumeration worker: both passes (measuring, then
// opening every file) over 100,000 small files in a local folder, against
// a plain walk that lists the folders and opens and closes each file once
// (by its whole path, and relative to its folder).
// Rounds alternate so that both see the same page cache. Target: the
// worker at most 1.5 times the plain walk (the median of the rounds).
#include <benchmark/benchmark.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_util.h"
#include "gui/pages/antimalware/file_list_counter.h"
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

// The same, each file opened relative to its listed folder (as the worker
// opens them), without looking up the whole path again.
int RelativeWalk(int dirfd) {
  int files = 0;
  DIR* d = ::fdopendir(dirfd);
  if (!d) return 0;
  while (dirent* e = ::readdir(d)) {
    if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, "..")) continue;
    if (e->d_type == DT_DIR) {
      int sub = ::openat(::dirfd(d), e->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (sub >= 0) files += RelativeWalk(sub);
    } else {
      int fd = ::openat(::dirfd(d), e->d_name, O_RDONLY | O_CLOEXEC);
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
    for (int f = 0; f < per_folder; ++f)
      std::ofstream(dir / ("file" + std::to_string(f) + ".dat")) << "small";
  }
  const int files = folders * per_folder;
  // As on a machine whose service runs: the event exists, not signalled.
  HANDLE background = CreateEventW(nullptr, TRUE, FALSE, kBackgroundPauseEventName);
  Engine engine;
  FileListCounter worker;
  worker.setDataEngine(&engine);
  std::vector<double> plain_s, relative_s, first_pass_s, worker_s, ratios, relative_ratios,
      cpu_ratios;
  auto cpu = [] {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
  };
  double load = 0;
  getloadavg(&load, 1);
  int nice = 0;  // the highest the worker was lowered to
  auto seconds = [](Clock::time_point from) {
    return std::chrono::duration<double>(Clock::now() - from).count();
  };
  for (auto _ : state) {
    double c0 = cpu();
    auto t0 = Clock::now();
    if (PlainWalk(tree.string()) != files) std::abort();
    plain_s.push_back(seconds(t0));
    const double plain_cpu = cpu() - c0;
    t0 = Clock::now();
    if (RelativeWalk(::open(tree.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) != files)
      std::abort();
    relative_s.push_back(seconds(t0));
    c0 = cpu();
    t0 = Clock::now();
    worker.start();
    FileListCounterProgress p;
    bool opening = false;
    for (;;) {
      worker.getProgress(p);
      if (p.state == 1) break;
      if (p.state == 4 && !opening) {
        opening = true;
        first_pass_s.push_back(seconds(t0));
      }
      if (unsigned tid = worker.threadId()) {
        errno = 0;
        int n = getpriority(PRIO_PROCESS, tid);
        if (!errno) nice = std::max(nice, n);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    worker_s.push_back(seconds(t0));
    cpu_ratios.push_back((cpu() - c0) / plain_cpu);
    worker.closeThread();
    if (p.filesDone != files) std::abort();
    ratios.push_back(worker_s.back() / plain_s.back());
    relative_ratios.push_back(worker_s.back() / relative_s.back());
  }
  state.counters["files"] = files;
  state.counters["plain_walk_s"] = bench::percentile(plain_s, 0.5);
  state.counters["worker_s"] = bench::percentile(worker_s, 0.5);
  state.counters["first_pass_s"] = bench::percentile(first_pass_s, 0.5);  // to within the 1 ms poll
  // Medians of the rounds' own ratios.
  state.counters["ratio"] = bench::percentile(ratios, 0.5);
  state.counters["relative_walk_s"] = bench::percentile(relative_s, 0.5);
  state.counters["ratio_to_relative"] = bench::percentile(relative_ratios, 0.5);
  // Processor time of the whole process (the worker, its helpers, and the
  // thread that waits for it).
  state.counters["cpu_ratio"] = bench::percentile(cpu_ratios, 0.5);
  // Under load the worker lowers its priority (nice 5) once it uses over
  // 70 % of a processor, which costs it wall time against the plain walk:
  // measure on a quiet machine.
  state.counters["worker_nice"] = nice;
  state.counters["load_1min"] = load;
  if (background) CloseHandle(background);
}
BENCHMARK(BM_BothPassesAgainstPlainWalk)
    ->Iterations(7)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
