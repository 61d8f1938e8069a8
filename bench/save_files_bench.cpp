// File saving: a save run of 10,000 small files (100 under VYK_BENCH_SMOKE)
// from the session to the real volume against cp -r of the same tree onto
// the same file system; and a queue addition with n entries queued.
//
// The real volume is a folder of the file system the machine folder is on,
// or, with VYK_BENCH_REAL_FS (as root), a file system of its own mounted
// there in a mount namespace of the program's own: "ext4" (a loop-mounted
// image), "ntfs" (ntfs-3g on an image, as the service sees it) or "tmpfs".
// Its flushes then wait for its own writes only, not for the whole
// machine's.
#include <benchmark/benchmark.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_util.h"
#include "platform/base/utf.h"
#include "platform/win/paths/drives.h"
#include "service/frame/db/callback_slots.h"
#include "service/frame/db/db_handler.h"
#include "service/frame/messages/queue_store.h"
#include "service/protection/saving/save_files.h"

namespace fs = std::filesystem;

namespace {

constexpr char kRealName[] = "83D7190E379A8418258E9BB516CD810F";
constexpr char16_t kRealDevice[] = u"\\Device\\D1C1729C-E0F5-434E-8F45-903721BD551F";

struct Machine {
  fs::path root;
  std::u16string db_path;
  CallbackSlots slots;
  int files = 0;
  Machine() {
    char tmpl[] = "/tmp/vyk-save-bench-XXXXXX";
    root = mkdtemp(tmpl);
    setenv("VYK_ROOT", root.c_str(), 1);
    files = bench::smoke() ? 100 : 10000;
    for (int i = 0; i < files; ++i) {
      fs::path dir = root / "mnt/C/Docs" / ("D" + std::to_string(i / 100));
      if (i % 100 == 0) fs::create_directories(dir);
      std::ofstream(dir / ("f" + std::to_string(i) + ".txt")) << std::string(512 + i % 1024, 'x');
    }
    fs::create_directories(Real());
    MountReal();
    vyk::win::set_global_dos_device(vyk::u16(kRealName), kRealDevice);
    vyk::win::set_volume_folder(kRealDevice, root / "mnt/.volumes" / kRealName);
    db_path = vyk::u16((root / "svc.rdb").string());
    DBHandler db(db_path);
    db.CreateTables();
    db.OpenDB(true);
    for (const auto& s : db.createStatements()) db.db()->execDML(s.c_str());
    SetFileList(db, kSavedFileList, {u"C:\\Docs"}, {1}, false, false, false);
    CallbackSlot s;
    s.query = [](uint32_t, int64_t* v) {
      *v = 1;
      return true;
    };
    slots.Set(0, s);
  }
  ~Machine() {
    if (mounted) ::umount2(Real().c_str(), MNT_DETACH);
    fs::remove_all(root);
  }
  fs::path Real() const { return root / "mnt/.volumes" / kRealName; }

  void MountReal() {
    const char* kind = std::getenv("VYK_BENCH_REAL_FS");
    if (!kind || !*kind) return;
    const std::string k = kind;
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      std::fprintf(stderr, "no mount namespace of its own: the real volume stays a folder\n");
      return;
    }
    const std::string image = (root / "real.img").string(), at = Real().string();
    std::string cmd;
    if (k == "tmpfs") cmd = "mount -t tmpfs -o size=512m tmpfs '" + at + "'";
    if (k == "ext4")
      cmd = "truncate -s 512M '" + image + "' && mkfs.ext4 -q -F '" + image +
            "' && mount -o loop '" + image + "' '" + at + "'";
    if (k == "ntfs")
      cmd = "truncate -s 512M '" + image + "' && mkntfs -q -F -Q '" + image +
            "' >/dev/null 2>&1 && ntfs-3g '" + image + "' '" + at + "'";
    if (cmd.empty() || std::system(cmd.c_str()) != 0) {
      std::fprintf(stderr, "could not mount %s at the real volume: it stays a folder\n", kind);
      return;
    }
    mounted = true;
    std::fprintf(stderr, "the real volume is a %s file system of its own\n", kind);
  }
  bool mounted = false;
};

Machine& M() {
  static Machine m;
  return m;
}

// CPU seconds of this process but the calling thread (which only waits),
// and of the finished children: on a loaded machine the wall time is mostly
// waiting for a processor, the CPU time is the work.
double OtherThreadsCpu() {
  timespec p{}, t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &p);
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(p.tv_sec - t.tv_sec) + double(p.tv_nsec - t.tv_nsec) / 1e9;
}
double ChildrenCpu() {
  rusage u{};
  getrusage(RUSAGE_CHILDREN, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

bool WaitForSteadyQueue(SaveFilesImpl& impl, size_t expected) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  size_t last = 0;
  auto steady_since = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const size_t n = impl.QueueSize();
    if (n != last) {
      last = n;
      steady_since = std::chrono::steady_clock::now();
    } else if (n >= expected &&
               std::chrono::steady_clock::now() - steady_since > std::chrono::milliseconds(200)) {
      return true;
    }
  }
  return false;
}

// range(0) 0: the real volume has no Docs, so the comparison queues the
// whole tree as one entry (one transaction); 1: it has every folder, empty,
// so each file is an entry of its own and each folder one transaction.
// Each round is followed by cp -r of the same tree onto the same file
// system, so that the two see the same load: the counters give the medians
// of the rounds (times, and the save's time and CPU time over cp's).
void BM_SaveRun(benchmark::State& state) {
  Machine& m = M();
  const std::string cp =
      "cp -r '" + (m.root / "mnt/C/Docs").string() + "' '" + (m.Real() / "Docs.cp").string() + "'";
  std::vector<double> save_ms, cp_ms, ratio, cpu_ratio;
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(m.Real() / "Docs");
    if (state.range(0))
      for (int i = 0; i < m.files; i += 100)
        fs::create_directories(m.Real() / "Docs" / ("D" + std::to_string(i / 100)));
    SaveFilesImpl impl(m.db_path, nullptr, &m.slots);
    impl.Init();
    // The comparison queues whole folders where the real volume has none:
    // the tree as one entry, or each file where its folder is there. A
    // pause of a loaded machine is no end of the comparison.
    if (!WaitForSteadyQueue(impl, state.range(0) ? static_cast<size_t>(m.files) : 1)) {
      state.SkipWithError("the comparison did not queue the tree");
      impl.Stop();
      break;
    }
    state.ResumeTiming();
    const auto t0 = std::chrono::steady_clock::now();
    const double cpu0 = OtherThreadsCpu();
    impl.StartSaveOperation();
    while (impl.IsSaveOperationInProgress())
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    const double cpu = OtherThreadsCpu() - cpu0;
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    state.PauseTiming();
    impl.Stop();
    // After an error the library takes no more timing calls.
    if (!fs::exists(m.Real() / "Docs/D0/f0.txt")) {
      state.SkipWithError("nothing saved");
      break;
    }
    fs::remove_all(m.Real() / "Docs.cp");
    const double ccpu0 = ChildrenCpu();
    const auto c0 = std::chrono::steady_clock::now();
    if (std::system(cp.c_str()) != 0) {
      state.SkipWithError("cp failed");
      break;
    }
    const double cms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - c0).count();
    const double ccpu = ChildrenCpu() - ccpu0;
    fs::remove_all(m.Real() / "Docs.cp");
    save_ms.push_back(ms);
    cp_ms.push_back(cms);
    ratio.push_back(ms / cms);
    cpu_ratio.push_back(ccpu > 0 ? cpu / ccpu : 0);
    state.ResumeTiming();
  }
  state.counters["files"] = m.files;
  state.counters["save_ms"] = bench::percentile(save_ms, 0.5);
  state.counters["cp_ms"] = bench::percentile(cp_ms, 0.5);
  state.counters["x_cp"] = bench::percentile(ratio, 0.5);
  state.counters["cpu_x_cp"] = bench::percentile(cpu_ratio, 0.5);
}
BENCHMARK(BM_SaveRun)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_CpR(benchmark::State& state) {
  Machine& m = M();
  const std::string cmd =
      "cp -r '" + (m.root / "mnt/C/Docs").string() + "' '" + (m.Real() / "Docs").string() + "'";
  double cpu = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(m.Real() / "Docs");
    state.ResumeTiming();
    const double cpu0 = ChildrenCpu();
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("cp failed");
    cpu += ChildrenCpu() - cpu0;
  }
  state.counters["files"] = m.files;
  state.counters["cpu_ms"] = benchmark::Counter(cpu * 1000 / double(state.iterations()));
}
BENCHMARK(BM_CpR)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// One addition of a new path with n entries queued.
void BM_QueueAdd(benchmark::State& state) {
  FileQueue q;
  const int64_t n = state.range(0);
  for (int64_t i = 0; i < n; ++i)
    q.Add({u"C:\\Docs\\D" + vyk::u16(std::to_string(i % 97)) + u"\\f" + vyk::u16(std::to_string(i)),
           0, 10});
  int64_t next = n;
  for (auto _ : state) {
    q.Add({u"C:\\Docs\\D" + vyk::u16(std::to_string(next % 97)) + u"\\f" +
               vyk::u16(std::to_string(next)),
           0, 10});
    ++next;
  }
}
BENCHMARK(BM_QueueAdd)->Arg(1000)->Arg(10000)->Arg(100000);

}  // namespace

BENCHMARK_MAIN();
