// The scan engine on booted machines, in two parts (run both, or the one
// named: `scan_engine_bench [throughput|opens]`):
//   throughput  a tree of 2,000 files at mnt/C (1 KiB to 8 MiB, 1 GiB in
//               all), every file opened once by a thread that is marked as a
//               full scan's (word 5561, the mark), each open waiting for
//               libclamav's verdict in the kernel host; against `clamscan -r`
//               with the same set over the same tree (target: at least 0.9
//               of its rate);
//   opens       10,000 first opens (and 1-byte reads) of small clean files at
//               mnt/C with the virus guard on and a set loaded, best of 3
//               rounds over new files each, against the sum of a bare
//               listener's round on a machine without monitoring and
//               libclamav's own time for the same files by descriptor
//               (target: at most 1.2 times; also weighed against a bare
//               listener in a process of its own reading files that no
//               round read before), and repeat opens of the same files
//               against no monitoring (target: at most 1.3 times).
// Runs as root (mounts) in a private mount namespace; run by hand, never as
// a timed test. The load (uptime) is printed beside the figures.
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <clamav.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/bare_listener.h"
#include "peers/control_client.h"
#include "peers/install.h"
#include "service/protection/channel/core_driver.h"
#include "tests/support/machine.h"
#include "tests/support/run.h"
#include "tests/support/temp.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "scan_engine_bench: %s\n", why.c_str());
  std::exit(1);
}

std::string ctl(const std::vector<std::string>& args) {
  std::string reply;
  if (!vyk::peers::peer_control("vykmon", args, &reply)) die(args[0] + ": " + reply);
  return reply;
}

std::string load() {
  std::string out = vyk::test::run_command("uptime");
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out.substr(out.find("load"));
}

template <typename F>
double seconds(F&& f) {
  const auto start = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::vector<fs::path> files_below(const fs::path& root) {
  std::vector<fs::path> out;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file()) out.push_back(e.path());
  return out;
}

// Opens and closes every file from a thread marked with this word (and the
// full-scan mark when marked); how many opens failed.
int open_all(const std::vector<fs::path>& files, uint32_t word, bool marked) {
  int failed = 0;
  std::thread t([&] {
    const int64_t me = static_cast<int64_t>(::syscall(SYS_gettid));
    const uint32_t mark = 1;
    if (word) CoreDriverSetThreadSettings(me, 0, &word, 4);
    if (marked) CoreDriverSetThreadSettings(me, 1, &mark, 4);
    for (const fs::path& f : files) {
      const int fd = ::open(f.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0)
        ++failed;
      else
        ::close(fd);
    }
    if (marked) CoreDriverClearThreadSettings(me, 1);
    if (word) CoreDriverClearThreadSettings(me, 0);
  });
  t.join();
  return failed;
}

std::string hex32(unsigned seed) {
  std::string bytes = vyk::test::random_bytes(32, seed), out;
  static const char* d = "0123456789abcdef";
  for (unsigned char c : bytes) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

// A set of our form at C:\sets\NAME (content signatures and a hash
// signature); its DOS path.
std::string our_set(const fs::path& c, const std::string& name, int version) {
  const fs::path folder = c / "sets" / name;
  fs::create_directories(folder);
  std::string ndb;
  for (unsigned i = 0; i < 20; ++i)
    ndb += "Vyk.Trojan.Bench" + std::to_string(i) + "-1:0:*:" + hex32(100 + i) + "\n";
  vyk::test::write_all(folder / "own.ndb", ndb);
  vyk::test::write_all(folder / "own.hdb",
                       "0123456789abcdef0123456789abcdef:1000:Vyk.Virus.Bench-1\n");
  vyk::test::write_all(folder / "description.vyk",
                       "version " + std::to_string(version) + "\ndate 20261216\n");
  return "C:\\sets\\" + name;
}

// n files of 512 random bytes in folder (20 folders of 500), written by
// one Python process through the mount; their paths, in order.
std::vector<fs::path> small_files(const fs::path& folder, int n) {
  std::string out;
  if (vyk::test::sh("python3 -c '\n"
                    "import os, sys\n"
                    "for i in range(int(sys.argv[2])):\n"
                    "    d = os.path.join(sys.argv[1], \"s%02d\" % (i // 500))\n"
                    "    os.makedirs(d, exist_ok=True)\n"
                    "    open(os.path.join(d, \"f%05d.txt\" % i), \"wb\").write(os.urandom(512))\n"
                    "' " +
                        folder.string() + " " + std::to_string(n),
                    &out) != 0)
    die("small files: " + out);
  std::vector<fs::path> files;
  for (int i = 0; i < n; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "s%02d/f%05d.txt", i / 500, i);
    files.push_back(folder / name);
  }
  return files;
}

// The stand-in's count of judged operations.
int64_t judged_count() {
  const std::string state = ctl({"dump", "state"});
  const size_t at = state.find("\njudged ");
  return at == std::string::npos ? -1 : std::atoll(state.c_str() + at + 8);
}

// Until the file monitor's queue of closes is done: the judged count stays
// the same for two seconds.
void settle() {
  for (int64_t before = -2, now = judged_count(); now != before; now = judged_count()) {
    before = now;
    std::this_thread::sleep_for(std::chrono::seconds(2));
  }
}

// libclamav's own time for the files by descriptor: the same set, the
// options of word 294, its cache off and its temporary files (a folder for
// every scan) in memory, as the engine driver has them; best of 3.
double by_descriptor(const std::string& set_folder, const std::vector<fs::path>& files,
                     const fs::path& top) {
  if (cl_init(CL_INIT_DEFAULT) != CL_SUCCESS) die("cl_init");
  cl_engine* e = cl_engine_new();
  unsigned int signatures = 0;
  if (!e) die("cl_engine_new");
  cl_engine_set_num(e, CL_ENGINE_DISABLE_CACHE, 1);
  char shm[] = "/dev/shm/vyk-scan-bench.XXXXXX";
  const fs::path temp = ::mkdtemp(shm) ? fs::path(shm) : top / "engine-temp";
  fs::create_directories(temp);
  cl_engine_set_str(e, CL_ENGINE_TMPDIR, temp.c_str());
  if (cl_load(set_folder.c_str(), e, &signatures, CL_DB_STDOPT) != CL_SUCCESS ||
      cl_engine_compile(e) != CL_SUCCESS)
    die("libclamav: the set does not load");
  cl_scan_options o{};
  o.general = CL_SCAN_GENERAL_HEURISTICS;
  o.parse = CL_SCAN_PARSE_ARCHIVE | CL_SCAN_PARSE_PE | CL_SCAN_PARSE_ELF;
  double best = 1e9;
  for (int round = 0; round < 3; ++round)
    best =
        std::min(best, seconds([&] {
                   for (const fs::path& f : files) {
                     const int fd = ::open(f.c_str(), O_RDONLY | O_CLOEXEC);
                     const char* name = nullptr;
                     unsigned long scanned = 0;
                     if (fd < 0 || cl_scandesc(fd, f.c_str(), &name, &scanned, e, &o) != CL_CLEAN)
                       die("libclamav: " + f.string() + " is not clean");
                     ::close(fd);
                   }
                 }));
  cl_engine_free(e);
  fs::remove_all(temp);
  return best;
}

void throughput(const fs::path& top) {
  const fs::path dir = top / "m";
  if (std::string why = vyk::test::boot_monitored_machine(dir, 2048); !why.empty()) die(why);
  std::string out;
  const fs::path c = dir / "mnt" / "C";

  // The tree: sizes spread evenly on a log scale, scaled to 1 GiB.
  if (vyk::test::sh(
          "python3 -c '\n"
          "import math, os, random, sys\n"
          "root, n, total = sys.argv[1], 2000, 1 << 30\n"
          "r = random.Random(7)\n"
          "sizes = [math.exp(r.uniform(math.log(1024), math.log(8 << 20))) for _ in range(n)]\n"
          "k = total / sum(sizes)\n"
          "sizes = [max(1024, min(8 << 20, int(s * k))) for s in sizes]\n"
          "for i, s in enumerate(sizes):\n"
          "    d = os.path.join(root, \"d%02d\" % (i // 100))\n"
          "    os.makedirs(d, exist_ok=True)\n"
          "    open(os.path.join(d, \"f%04d.bin\" % i), \"wb\").write(os.urandom(s))\n"
          "' " +
              (c / "tree").string(),
          &out) != 0)
    die("tree: " + out);
  const fs::path sets = c / "sets";
  auto make_set = [&](const std::string& name, int version) { return our_set(c, name, version); };
  const std::vector<fs::path> tree = files_below(c / "tree");
  uint64_t bytes = 0;
  for (const fs::path& f : tree) bytes += fs::file_size(f);
  vyk::test::sh("cat " + (c / "tree").string() + "/*/* > /dev/null");  // in the page cache
  const uint32_t level2 = 294;
  CoreDriverSetThreadSettings(0, 0, &level2, 4);

  double engine = 1e9, reference = 1e9;
  for (int round = 0; round < 2; ++round) {
    // A new set each round: a new generation, every verdict computed again.
    if (ctl({"definitions", make_set("v" + std::to_string(round + 1), round + 1)}) != "ok")
      die("definitions");
    int failed = 0;
    engine = std::min(engine, seconds([&] { failed = open_all(tree, 5561, true); }));
    if (failed) die(std::to_string(failed) + " opens failed");
    std::printf("round %d: engine %.2f s (%s)\n", round + 1, engine, load().c_str());
    reference = std::min(reference, seconds([&] {
                           vyk::test::sh("clamscan -r --quiet --no-summary -d " +
                                         (sets / "v1").string() + " " + (c / "tree").string());
                         }));
    std::printf("round %d: clamscan -r %.2f s (%s)\n", round + 1, reference, load().c_str());
  }
  const double mib = static_cast<double>(bytes) / (1 << 20);
  std::printf(
      "%zu files, %.0f MiB at mnt/C, best of 2: marked thread's opens %.2f s (%.0f MiB/s), "
      "clamscan -r %.2f s "
      "(%.0f MiB/s)\n",
      tree.size(), mib, engine, mib / engine, reference, mib / reference);
  std::printf("engine rate / clamscan rate %.2f (target >= 0.9), %s\n", reference / engine,
              load().c_str());

  vyk::test::clear_machine(dir);
}

void opens(const fs::path& top) {
  constexpr int kFiles = 10000, kRounds = 3;
  const fs::path lib = fs::path(VYK_BINARY_DIR_PATH) / "lib";
  std::string out;
  // No monitoring: a machine with the stand-ins and no file monitor, for
  // its rounds alone and with the bare listener on its mount.
  const fs::path plain = top / "plain";
  if (vyk::test::machine("create " + plain.string() + " --size-mib=256", &out) != 0) die(out);
  if (!vyk::peers::install_peers(plain, lib, false, &out)) die(out);
  setenv("VYK_ROOT", plain.c_str(), 1);
  vyk::test::boot_machine(plain);
  const std::vector<fs::path> plain_files = small_files(plain / "mnt" / "C" / "small", kFiles);
  bench::open_round(plain_files);  // into the page cache
  // And new files for each round, first read under a listener in a process
  // of its own, as the monitored rounds read theirs.
  std::vector<std::vector<fs::path>> unread;
  for (int round = 0; round < kRounds; ++round)
    unread.push_back(small_files(plain / "mnt" / "C" / ("unread" + std::to_string(round)), kFiles));

  // The file monitor and the engine: new files for each first round,
  // written while the virus guard is off (no verdict at their closes).
  const fs::path dir = top / "m";
  if (std::string why = vyk::test::boot_monitored_machine(dir, 256); !why.empty()) die(why);
  const fs::path c = dir / "mnt" / "C";
  std::vector<std::vector<fs::path>> rounds;
  for (int round = 0; round < kRounds; ++round)
    rounds.push_back(small_files(c / ("small" + std::to_string(round)), kFiles));
  const std::vector<fs::path> unguarded = small_files(c / "unguarded", kFiles);
  const uint32_t level2 = 294;
  CoreDriverSetThreadSettings(0, 0, &level2, 4);
  // Where the time goes: first opens that the file monitor reports without
  // the virus guard (no verdict asked, the engine not reached).
  settle();
  const double without_engine = bench::open_round(unguarded);
  std::printf("first opens without the virus guard: %.3f s (%.0f us each, %s)\n", without_engine,
              without_engine * 1e6 / kFiles, load().c_str());
  ctl({"option", "10", "1"});
  if (ctl({"definitions", our_set(c, "v1", 1)}) != "ok") die("definitions");
  settle();

  // Each reference round next to the round it is weighed against, so that
  // both meet the same load; best of each.
  double none = 1e9, bare = 1e9, bare_process = 1e9, first = 1e9, repeat = 1e9;
  for (int round = 0; round < kRounds; ++round) {
    none = std::min(none, bench::open_round(plain_files));
    {
      bench::BareListener listener(plain / "mnt" / "C");
      bare = std::min(bare, bench::open_round(plain_files));
    }
    {
      bench::BareListener listener(plain / "mnt" / "C", bench::BareListener::Where::process);
      bare_process = std::min(bare_process, bench::open_round(unread[static_cast<size_t>(round)]));
    }
    const double t = bench::open_round(rounds[static_cast<size_t>(round)]);
    first = std::min(first, t);
    std::printf("round %d: first opens %.3f s (%.0f us each), bare listener's round %.3f s (%s)\n",
                round + 1, t, t * 1e6 / kFiles, bare, load().c_str());
    settle();
  }
  // The first folder again: its verdicts kept, its opens let through.
  for (int round = 0; round < kRounds; ++round) {
    none = std::min(none, bench::open_round(plain_files));
    repeat = std::min(repeat, bench::open_round(rounds[0]));
  }
  std::printf("no monitoring %.3f s, repeat opens %.3f s (best of %d, %s)\n", none, repeat, kRounds,
              load().c_str());

  // The same files outside the drive letters, for libclamav by descriptor.
  const fs::path copies = top / "copies";
  if (vyk::test::sh("cp -r " + (c / "small0").string() + " " + copies.string() + " && cat " +
                        copies.string() + "/*/* > /dev/null",
                    &out) != 0)
    die("copies: " + out);
  std::vector<fs::path> copied;
  for (const fs::path& f : rounds[0]) copied.push_back(copies / f.lexically_relative(c / "small0"));
  const double engine = by_descriptor((c / "sets" / "v1").string(), copied, top);
  std::printf("libclamav by descriptor: %.3f s (%.0f us each, best of 3, %s)\n", engine,
              engine * 1e6 / kFiles, load().c_str());
  std::printf(
      "10,000 first opens: %.3f s; bare listener %.3f s + libclamav by descriptor %.3f s: "
      "ratio %.2f (target <= 1.2); against a bare listener in a process of its own reading "
      "unread files (%.3f s) %.2f\n",
      first, bare, engine, first / (bare + engine), bare_process, first / (bare_process + engine));
  std::printf("repeat opens / no monitoring %.2f (target <= 1.3); %s\n", repeat / none,
              load().c_str());
  vyk::test::clear_machine(dir);
  setenv("VYK_ROOT", plain.c_str(), 1);
  vyk::test::clear_machine(plain);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string part = argc > 1 ? argv[1] : "all";
  if (part != "all" && part != "throughput" && part != "opens")
    die("usage: scan_engine_bench [throughput|opens]");
  if (std::string why = vyk::test::why_not_runnable(); !why.empty()) die(why);
  vyk::test::TempDir top("vyk-scan-bench");
  if (part != "opens") throughput(top.path() / "throughput");
  if (part != "throughput") opens(top.path() / "opens");
  return 0;
}
