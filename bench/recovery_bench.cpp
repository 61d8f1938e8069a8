// The recovery utility's worker against cp -r: 2,000 files (100 MiB) in 20
// folders of a shadow copy of C: recovered into an empty folder on C:
// (mount mode: the copy mapped to a free letter, walked, every file copied
// into the flat folder), and cp -r of the copy's host folder into another
// empty folder on C:. Rounds alternate the two; the medians and their ratio
// against the target (at most 1.5) are printed with the load. Runs as root
// (it boots a machine), in a private mount namespace; run by hand through
// bench/recovery_bench.sh, never as a timed test.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "client/agent/restoreutility/recovery_engine.h"
#include "platform/base/utf.h"
#include "tests/support/machine.h"
#include "tests/support/run.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kFolders = 20, kFilesPerFolder = 100;
constexpr size_t kFileBytes = (100u << 20) / (kFolders * kFilesPerFolder);

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "recovery_bench: %s\n", why.c_str());
  std::exit(1);
}

std::string must(const std::string& cmd) {
  std::string out;
  if (vyk::test::sh(cmd, &out) != 0) die(cmd + ": " + out);
  return out;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::string load() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 3;
  for (int i = 1; i < argc; ++i)
    if (std::string(argv[i]).rfind("--rounds=", 0) == 0) rounds = std::atoi(argv[i] + 9);
  if (std::getenv("VYK_BENCH_SMOKE")) rounds = 1;
  if (std::string why = vyk::test::why_not_runnable(); !why.empty()) die(why);
  const fs::path top = fs::temp_directory_path() / ("recovery_bench_" + std::to_string(::getpid()));
  const fs::path dir = top / "m";
  fs::create_directories(top);
  ::setenv("VYK_ROOT", dir.c_str(), 1);
  // A small reported memory: the worker keeps twice it free on C:.
  if (vyk::test::machine("create " + dir.string() + " --size-mib=1536 --memory-mib=64") != 0)
    die("cannot create the machine");
  vyk::test::boot_machine(dir);
  const fs::path c = dir / "mnt" / "C";
  std::mt19937_64 random(7);
  std::string data(kFileBytes, '\0');
  for (int f = 0; f < kFolders; ++f) {
    fs::create_directories(c / "Bench" / ("d" + std::to_string(f)));
    for (int i = 0; i < kFilesPerFolder; ++i) {
      for (auto& ch : data) ch = static_cast<char>(random());
      // Names unique across folders: the recovery folder is flat.
      vyk::test::write_all(c / "Bench" / ("d" + std::to_string(f)) /
                               ("f" + std::to_string(f) + "_" + std::to_string(i) + ".bin"),
                           data);
    }
  }
  const std::string vss = "VYK_ROOT='" + dir.string() + "' '" + vyk::test::bin_dir() + "/vyk-vss'";
  must(vss + " create --folder Bench --restore-point Bench --type 6 C:");
  const fs::path copy = dir / "shadow" / "1";
  if (!fs::exists(copy / "Bench")) die("no shadow copy at " + copy.string());
  // The live files gone, as after the restore the utility is for.
  fs::remove_all(c / "Bench");
  must("sync; cat '" + copy.string() + "'/Bench/*/* > /dev/null");
  // The first 2,000 files written to the new volume grow its file table;
  // an untimed copy pays for that, so that neither side measured does.
  must("cp -r '" + (copy / "Bench").string() + "' '" + (c / "Warm").string() + "' && rm -rf '" +
       (c / "Warm").string() + "' && sync");

  std::vector<double> recovery, cp;
  for (int r = 0; r < rounds; ++r) {
    for (int which = 0; which < 2; ++which) {
      const bool ours = (which + r) % 2 == 0;
      const std::string name = (ours ? "Rcv" : "Cp") + std::to_string(r);
      must("sync");
      auto start = Clock::now();
      if (ours) {
        fs::create_directories(c / name);
        rcvr::SnapshotEntry e;
        e.mount_sources = {u"\\Device\\HarddiskVolumeShadowCopy1"};
        e.mount_targets = {u"\\Device\\HarddiskVolume1"};
        e.recovery_folder = u"C:\\" + vyk::u16(name);
        rcvr::RecoveryEngine engine;
        rcvr::RecoveryJob job{&e, false, {}};
        int copied = 0;
        start = Clock::now();
        engine.Run(job,
                   [&](rcvr::WorkerEvent k) { copied += k == rcvr::WorkerEvent::kFileCopied; });
        recovery.push_back(seconds_since(start));
        if (copied != kFolders * kFilesPerFolder)
          die("copied " + std::to_string(copied) + " files");
      } else {
        must("cp -r '" + (copy / "Bench").string() + "' '" + (c / name).string() + "'");
        cp.push_back(seconds_since(start));
      }
      std::printf("round %d %-8s %.2f s  load %s\n", r, ours ? "recovery" : "cp -r",
                  ours ? recovery.back() : cp.back(), load().c_str());
      std::fflush(stdout);
      fs::remove_all(c / name);
    }
  }
  const double ratio = median(recovery) / median(cp);
  std::printf(
      "recovery %.2f s, cp -r %.2f s (medians of %d): ratio %.2f, target at most 1.5 (%s); load "
      "%s\n",
      median(recovery), median(cp), rounds, ratio, ratio <= 1.5 ? "met" : "missed", load().c_str());
  vyk::test::clear_machine(dir);
  std::error_code ec;
  fs::remove_all(top, ec);
  return 0;
}
