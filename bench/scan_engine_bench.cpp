// The scan engine's rate on a booted machine: a tree of 2,000 files at mnt/C
// (1 KiB to 8 MiB, 1 GiB in all), every file opened once by a thread that
// is marked as a full scan's (word 5561, the mark), each open waiting for
// libclamav's verdict in the kernel host; against `clamscan -r` with the
// same set over the same tree (target: at least 0.9 of its rate). Then
// 10,000 first opens of small clean files with the virus guard on, against
// the same opens without the engine's verdicts and without the file
// monitor's listener, and repeat opens. Runs as root (mounts) in a private
// mount namespace; run by hand, never as a timed test. The load (uptime)
// is printed beside the figures.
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

#include "peers/control_client.h"
#include "service/protection/core_driver.h"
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

}  // namespace

int main() {
  if (std::string why = vyk::test::why_not_runnable(); !why.empty()) die(why);
  vyk::test::TempDir top("vyk-scan-bench");
  const fs::path dir = top.path() / "m";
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
  // A set of our form: content signatures and a hash signature.
  const fs::path sets = c / "sets";
  auto make_set = [&](const std::string& name, int version) {
    fs::create_directories(sets / name);
    std::string ndb;
    for (unsigned i = 0; i < 20; ++i)
      ndb += "Vyk.Trojan.Bench" + std::to_string(i) + "-1:0:*:" + hex32(100 + i) + "\n";
    vyk::test::write_all(sets / name / "own.ndb", ndb);
    vyk::test::write_all(sets / name / "own.hdb",
                         "0123456789abcdef0123456789abcdef:1000:Vyk.Virus.Bench-1\n");
    vyk::test::write_all(sets / name / "description.vyk",
                         "version " + std::to_string(version) + "\ndate 20261216\n");
    return "C:\\sets\\" + name;
  };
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

  // 10,000 first opens of small clean files: with the virus guard on, with
  // it off (the file monitor's round only), then repeat opens.
  if (vyk::test::sh("python3 -c '\n"
                    "import os, sys\n"
                    "for i in range(10000):\n"
                    "    d = os.path.join(sys.argv[1], \"s%02d\" % (i // 500))\n"
                    "    os.makedirs(d, exist_ok=True)\n"
                    "    open(os.path.join(d, \"f%05d.txt\" % i), \"wb\").write(os.urandom(512))\n"
                    "' " +
                        (c / "small").string(),
                    &out) != 0)
    die("small files: " + out);
  const std::vector<fs::path> small = files_below(c / "small");
  ctl({"suppress", "off"});
  ctl({"option", "10", "0"});
  const double listener = seconds([&] { open_all(small, 0, false); });
  ctl({"option", "10", "1"});
  if (ctl({"definitions", make_set("v9", 9)}) != "ok") die("definitions");
  const double first = seconds([&] { open_all(small, 0, false); });
  const double repeat = seconds([&] { open_all(small, 0, false); });
  // With suppression on, a first round puts the marks; the next goes unreported.
  ctl({"suppress", "on"});
  open_all(small, 0, false);
  const double suppressed = seconds([&] { open_all(small, 0, false); });
  // clamscan over the same files, its start (the set's load) taken off.
  const std::string set_folder = (sets / "v9").string();
  const fs::path empty = top.path() / "empty";
  fs::create_directories(empty);
  const double start = seconds([&] {
    vyk::test::sh("clamscan -r --quiet --no-summary -d " + set_folder + " " + empty.string());
  });
  const double own = seconds([&] {
                       vyk::test::sh("clamscan -r --quiet --no-summary -d " + set_folder + " " +
                                     (c / "small").string());
                     }) -
                     start;
  std::printf("10,000 small files: clamscan -r of them %.2f s (its start taken off)\n", own);
  // libclamav's own time for those files by descriptor, from copies outside
  // the drive letters, with the set and the options of word 294.
  const fs::path copies = top.path() / "small";
  vyk::test::sh("cp -r " + (c / "small").string() + " " + copies.string());
  double by_descriptor = 0;
  if (cl_init(CL_INIT_DEFAULT) == CL_SUCCESS) {
    cl_engine* e = cl_engine_new();
    unsigned int signatures = 0;
    cl_engine_set_num(e, CL_ENGINE_DISABLE_CACHE, 1);
    if (e && cl_load(set_folder.c_str(), e, &signatures, CL_DB_STDOPT) == CL_SUCCESS &&
        cl_engine_compile(e) == CL_SUCCESS) {
      cl_scan_options o{};
      o.general = CL_SCAN_GENERAL_HEURISTICS;
      o.parse = CL_SCAN_PARSE_ARCHIVE | CL_SCAN_PARSE_PE | CL_SCAN_PARSE_ELF;
      const std::vector<fs::path> copied = files_below(copies);
      by_descriptor = seconds([&] {
        for (const fs::path& f : copied) {
          const int fd = ::open(f.c_str(), O_RDONLY | O_CLOEXEC);
          const char* name = nullptr;
          unsigned long scanned = 0;
          cl_scandesc(fd, f.c_str(), &name, &scanned, e, &o);
          ::close(fd);
        }
      });
    }
    if (e) cl_engine_free(e);
  }
  std::printf(
      "10,000 small files: libclamav by descriptor %.2f s (%.0f us each); first opens / (opens "
      "judged "
      "without the engine + libclamav by descriptor) %.2f\n",
      by_descriptor, by_descriptor * 100, first / (listener + by_descriptor));
  std::printf(
      "10,000 small files: first opens with the engine %.2f s (%.0f us each), opens judged without "
      "it %.2f s "
      "(%.0f us), repeat opens with it %.2f s, repeat opens let through unreported %.2f s (%s)\n",
      first, first * 100, listener, listener * 100, repeat, suppressed, load().c_str());
  vyk::test::clear_machine(dir);
  return 0;
}
