// Opens at a drive letter through the Filter Manager stand-in: 10,000 opens
// and 1-byte reads of small files at mnt/C, best of 3 rounds, for
//   none  a machine with no minifilter (nothing watches the mount)
//   bare  the same machine with a bare fanotify listener that only answers
//         (what fanotify itself costs): a thread of this program, and a
//         process in a session of its own, as the kernel host is
//   toy   a machine whose toy minifilter has empty callbacks (the fanotify
//         source, the filter manager and a filter's callbacks)
//   monitor  a machine with the file monitor installed and its events on
//         (round 1: every file reported; rounds 2-3: each seen before)
// and the ratios toy/bare (target at most 1.10), bare/none, monitor's
// rounds 2-3 against none (target at most 1.3) and its round 1 against the
// bare listener's round 1 (target at most 1.2). Runs as root
// (mounts) in a private mount namespace; run by hand, never as a timed test.
// The monitor's round 1 is also weighed against the process listener's
// round over files of the plain machine that no round read before (the
// first reads of both then fetch the files from the volume).
// `filter_bench toy` or `filter_bench monitor` runs that machine alone
// beside the plain one.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bare_listener.h"
#include "peers/control_client.h"
#include "peers/install.h"
#include "platform/base/utf.h"
#include "tests/support/machine.h"
#include "tests/support/run.h"
#include "tests/support/temp.h"

namespace fs = std::filesystem;

namespace {

constexpr int kFiles = 10000;

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "filter_bench: %s\n", why.c_str());
  std::exit(1);
}

enum class Filter { none, toy, monitor };

fs::path make_machine(const fs::path& dir, Filter filter) {
  std::string out;
  if (vyk::test::machine("create " + dir.string() + " --size-mib=256", &out) != 0) die(out);
  const fs::path lib = fs::path(VYK_BINARY_DIR_PATH) / "lib";
  std::string error;
  // The monitor's machine answers test control (settle() asks it).
  if (!vyk::peers::install_peers(dir, lib, filter == Filter::monitor, &error)) die(error);
  if (filter == Filter::monitor) vyk::test::install_file_monitor(dir, lib);
  if (filter == Filter::toy) {
    std::shared_ptr<vyk::reg::Store> store;
    vyk::reg::KeyId key = 0;
    vyk::test::install_driver(dir, u"toyflt", u"FSFilter Activity Monitor",
                              vyk::u16((lib / "vyk_toy_minifilter.so").string()), &store, &key);
    store->set_value(key, u"Empty", REG_DWORD, vyk::reg::dword_data(1));
    store->flush();
  }
  setenv("VYK_ROOT", dir.c_str(), 1);
  vyk::test::boot_machine(dir);
  const fs::path c = dir / "mnt" / "C" / "bench";
  // The plain machine also has files that no round has read yet, for a
  // reference that reads them for the first time as the monitor's round 1
  // does (their pages are not in the cache yet).
  for (const fs::path& folder : {c, dir / "mnt" / "C" / "unread"}) {
    if (folder != c && filter != Filter::none) continue;
    fs::create_directories(folder);
    for (int i = 0; i < kFiles; ++i)
      std::ofstream(folder / std::to_string(i)) << "small file " << i;
  }
  return c;
}

// Until the file monitor has replayed the closes of the files just written
// (their reports come from a queue of their own): the stand-in's list of
// reports stays the same for two seconds.
void settle() {
  std::string before = "-", now;
  for (;;) {
    if (!vyk::peers::peer_control("vykmon", {"dump", "judged"}, &now)) die("dump judged: " + now);
    if (now == before) return;
    before = now;
    std::this_thread::sleep_for(std::chrono::seconds(2));
  }
}

std::vector<fs::path> round_files(const fs::path& folder) {
  std::vector<fs::path> files;
  for (int i = 0; i < kFiles; ++i) files.push_back(folder / std::to_string(i));
  return files;
}

double round_seconds(const fs::path& folder) { return bench::open_round(round_files(folder)); }

std::string load() {
  std::string out = vyk::test::run_command("uptime");
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out.substr(out.find("load"));
}

}  // namespace

int main(int argc, char** argv) {
  const std::string part = argc > 1 ? argv[1] : "all";
  if (part != "all" && part != "toy" && part != "monitor") die("usage: filter_bench [toy|monitor]");
  if (std::string why = vyk::test::why_not_runnable(); !why.empty()) die(why);
  vyk::test::TempDir top("vyk-filter-bench");
  const bool with_toy = part != "monitor", with_monitor = part != "toy";
  const fs::path plain = make_machine(top.path() / "plain", Filter::none);
  const fs::path toy = with_toy ? make_machine(top.path() / "toy", Filter::toy) : fs::path();
  const fs::path monitor =
      with_monitor ? make_machine(top.path() / "monitor", Filter::monitor) : fs::path();
  if (with_monitor) settle();  // VYK_ROOT is the monitor's machine
  double best_none = 1e9, best_bare = 1e9, best_bare_process = 1e9, best_toy = 1e9, bare_first = 0,
         unread_first = 0, monitor_first = 0, monitor_again = 1e9;
  for (int r = 0; r < 3; ++r) {
    best_none = std::min(best_none, round_seconds(plain));
    {
      bench::BareListener listener(plain.parent_path());
      const double bare = round_seconds(plain);
      if (r == 0) bare_first = bare;
      best_bare = std::min(best_bare, bare);
    }
    {
      bench::BareListener listener(plain.parent_path(), bench::BareListener::Where::process);
      best_bare_process = std::min(best_bare_process, round_seconds(plain));
      if (r == 0) unread_first = round_seconds(plain.parent_path() / "unread");
    }
    if (with_toy) best_toy = std::min(best_toy, round_seconds(toy));
    if (!with_monitor) continue;
    const double m = round_seconds(monitor);
    if (r == 0)
      monitor_first = m;
    else
      monitor_again = std::min(monitor_again, m);
  }
  std::printf(
      "%d opens and 1-byte reads, best of 3: none %.3f s, bare listener %.3f s (as a process of "
      "its own %.3f s)\n",
      kFiles, best_none, best_bare, best_bare_process);
  if (with_toy)
    std::printf(
        "toy minifilter %.3f s, toy/bare %.2f (target <= 1.10), toy/bare process %.2f, bare/none "
        "%.2f\n",
        best_toy, best_toy / best_bare, best_toy / best_bare_process, best_bare / best_none);
  if (with_monitor)
    std::printf(
        "file monitor: round 1 %.3f s (bare listener's round 1 %.3f s), rounds 2-3 best %.3f s\n"
        "monitor rounds 2-3/none %.2f (target <= 1.3), monitor round 1/bare round 1 %.2f (target "
        "<= 1.2)\n"
        "against a bare listener in a process of its own reading unread files: %.3f s, %.2f\n",
        monitor_first, bare_first, monitor_again, monitor_again / best_none,
        monitor_first / bare_first, unread_first, monitor_first / unread_first);
  std::printf("%s\n", load().c_str());
  for (const fs::path& m : {plain, toy, monitor})
    if (!m.empty()) vyk::test::clear_machine(m.parent_path().parent_path().parent_path());
  return 0;
}
