// Piece digests by name of a 1 GiB file at mnt/C (the core monitoring
// stand-in's digest, through the file monitor's digest interface) against
// sha1sum of the same file there (the same algorithm over the same bytes),
// with sha256sum beside it; the file monitor's rate as a share of sha1sum's
// (target at least 0.8). Runs as root (mounts) in a private mount namespace;
// run by hand, never as a timed test.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>

#include "peers/control_client.h"
#include "tests/support/machine.h"
#include "tests/support/run.h"
#include "tests/support/temp.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "digest_bench: %s\n", why.c_str());
  std::exit(1);
}

// Reports of the file's modified cleanup so far.
int cleanups() {
  std::string judged;
  if (!vyk::peers::peer_control("vykmon", {"dump", "judged"}, &judged)) die("dump judged");
  std::istringstream lines(judged);
  int n = 0;
  for (std::string l; std::getline(lines, l);)
    n += l.rfind("class 0x40000 ", 0) == 0 && l.find("BIG.BIN") != std::string::npos;
  return n;
}

template <typename F>
double seconds(F&& f) {
  const auto start = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main() {
  if (std::string why = vyk::test::why_not_runnable(); !why.empty()) die(why);
  vyk::test::TempDir top("vyk-digest-bench");
  const fs::path dir = top.path() / "m";
  if (std::string why = vyk::test::boot_monitored_machine(dir, 1600); !why.empty()) die(why);
  std::string out;
  const fs::path file = dir / "mnt" / "C" / "big.bin";
  if (vyk::test::sh("head -c 1073741824 /dev/urandom > " + file.string(), &out) != 0) die(out);
  vyk::test::sh("cat " + file.string() + " > /dev/null");  // in the file cache (the monitor's too)
  const std::string name = "\\DEVICE\\HARDDISKVOLUME1\\BIG.BIN";
  double best_monitor = 1e9, best_sha1 = 1e9, best_sha256 = 1e9;
  for (int r = 0; r < 3; ++r) {
    // A fresh computation each round: the mask goes at the next write.
    const int before = cleanups();
    vyk::test::sh("printf x | dd of=" + file.string() + " bs=1 seek=0 conv=notrunc status=none");
    // Its close is reported after the write: the digests are gone then.
    if (!vyk::test::wait_for([&] { return cleanups() > before; }, 120000)) die("no cleanup");
    best_monitor =
        std::min(best_monitor, seconds([&] {
                   std::string reply;
                   if (!vyk::peers::peer_control("vykmon", {"digest", name, "4"}, &reply) ||
                       reply.size() != 640)
                     die("digest: " + reply);
                 }));
    best_sha1 = std::min(best_sha1, seconds([&] { vyk::test::sh("sha1sum " + file.string()); }));
    best_sha256 =
        std::min(best_sha256, seconds([&] { vyk::test::sh("sha256sum " + file.string()); }));
  }
  const double gib = 1.0;
  std::printf(
      "1 GiB at mnt/C, best of 3: piece digests by name %.2f s (%.0f MiB/s), sha1sum %.2f s (%.0f "
      "MiB/s), sha256sum %.2f s (%.0f MiB/s)\n",
      best_monitor, 1024 * gib / best_monitor, best_sha1, 1024 * gib / best_sha1, best_sha256,
      1024 * gib / best_sha256);
  std::printf("monitor rate / sha1sum rate %.2f (target >= 0.8)\n", best_sha1 / best_monitor);
  vyk::test::clear_machine(dir);
  return 0;
}
