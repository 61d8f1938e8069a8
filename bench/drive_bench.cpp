// Files at a drive letter against ntfs-3g on a plain image, in one run:
//   A  ntfs-3g on a plain image file of the same size
//   0  ntfs-3g on the same kind of image exported through a bare libfuse
//      passthrough with the kernel host's FUSE settings (bench/fuse_passthru):
//      what FUSE itself costs, so B/0 is what the stack adds
//   B  C: of a booted machine, driver installed, unprotected
//   C  the same C:, protected
// Workloads: a 512 MiB dd with conv=fsync, reading it back after
// drop_caches, 4 KiB random pwrites into it (psync), 10,000 files created
// and deleted; the CPU seconds of the serving processes per 512 MiB written
// (ntfs-3g, and vyk-kernel for B and C). Then the commit of 64 and 256 MiB
// changed against a plain copy of as much on the image file. Rounds rotate
// the order of A, B and C; the medians are printed with their ratios against
// the targets. Runs as root (mounts), in a private mount namespace of its
// own; run by hand (bench/drive_bench.sh), never as a timed test.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "drivers/vyksystem/run_parameter.h"
#include "drivers/vyksystem/tests/e2e_fixture.h"
#include "drivers/vyksystem/vyksystem_interface.h"
#include "platform/hosts/kernel/host_mounts.h"
#include "platform/win/device/device.h"
#include "tests/support/machine.h"
#include "tests/support/run.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using vyk::test::sh;

namespace {

constexpr char kKeyText[] = "bench-key";

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "drive_bench: %s\n", why.c_str());
  std::exit(1);
}

void must(const std::string& cmd) {
  std::string out;
  if (sh(cmd, &out) != 0) die(cmd + ": " + out);
}

double since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// CPU seconds (user and system) of the processes with a file open under dir.
double cpu_of_servers(const fs::path& dir) {
  const long tick = ::sysconf(_SC_CLK_TCK);
  double total = 0;
  DIR* proc = ::opendir("/proc");
  if (!proc) return 0;
  const std::string prefix = dir.string() + "/";
  while (dirent* e = ::readdir(proc)) {
    if (!std::isdigit(static_cast<unsigned char>(e->d_name[0]))) continue;
    const std::string base = std::string("/proc/") + e->d_name;
    // By comm only: a command line can block on a stuck mount.
    std::string comm = vyk::test::read_all(base + "/comm");
    if (comm != "ntfs-3g\n" && comm != "vyk-kernel\n" && comm != "fuse_passthru\n") continue;
    bool ours = false;
    std::error_code ec;
    for (const auto& fd : fs::directory_iterator(base + "/fd", ec)) {
      const std::string target = fs::read_symlink(fd.path(), ec).string();
      if (target.rfind(prefix, 0) == 0) {
        ours = true;
        break;
      }
    }
    if (!ours) continue;
    const std::string stat = vyk::test::read_all(base + "/stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    // Fields after the name: state is the 3rd, utime the 14th, stime the 15th.
    std::vector<std::string> f;
    size_t p = close + 2;
    while (p < stat.size()) {
      size_t q = stat.find(' ', p);
      if (q == std::string::npos) q = stat.size();
      f.push_back(stat.substr(p, q - p));
      p = q + 1;
    }
    if (f.size() > 13) total += double(std::stoull(f[11]) + std::stoull(f[12])) / double(tick);
  }
  ::closedir(proc);
  return total;
}

struct Figures {
  double dd = 0, read = 0, iops = 0, files = 0, cpu = 0;
};

void drop_caches() {
  ::sync();
  must("echo 3 > /proc/sys/vm/drop_caches");
}

// The workloads at mnt; serving is the folder whose processes count.
Figures run_workloads(const fs::path& mnt, const fs::path& serving, uint64_t dd_mib,
                      uint64_t rand_writes, int files, bool dd_only) {
  Figures f;
  const fs::path big = mnt / "bench.bin";
  drop_caches();
  const double cpu0 = cpu_of_servers(serving);
  auto t = Clock::now();
  must("dd if=/dev/zero of=" + big.string() + " bs=1M count=" + std::to_string(dd_mib) +
       " conv=fsync status=none");
  f.dd = since(t);
  f.cpu = (cpu_of_servers(serving) - cpu0) * 512.0 / double(dd_mib);
  if (dd_only) {
    fs::remove(big);
    return f;
  }

  drop_caches();
  t = Clock::now();
  must("dd if=" + big.string() + " of=/dev/null bs=1M status=none");
  f.read = since(t);

  {
    const int fd = ::open(big.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) die("open " + big.string());
    std::mt19937_64 rng(7);
    const uint64_t blocks = (dd_mib << 20) / 4096;
    std::vector<char> block(4096, 'r');
    t = Clock::now();
    for (uint64_t i = 0; i < rand_writes; ++i) {
      const off_t off = static_cast<off_t>(rng() % blocks * 4096);
      block[0] = static_cast<char>(i);
      if (::pwrite(fd, block.data(), block.size(), off) != 4096) die("pwrite");
    }
    ::fsync(fd);
    f.iops = double(rand_writes) / since(t);
    ::close(fd);
  }
  fs::remove(big);

  const fs::path tree = mnt / "files";
  fs::create_directories(tree);
  ::sync();
  t = Clock::now();
  for (int i = 0; i < files; ++i) {
    const fs::path p = tree / ("f" + std::to_string(i));
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) die("create " + p.string());
    if (::write(fd, "x", 1) != 1) die("write " + p.string());
    ::close(fd);
  }
  for (int i = 0; i < files; ++i) fs::remove(tree / ("f" + std::to_string(i)));
  ::sync();
  f.files = since(t);
  fs::remove(tree);
  ::sync();
  return f;
}

struct Options {
  int rounds = 3;
  // Past 4 GiB, where ntfs-3g takes large write requests (as users' system
  // volumes are); sparse images, so the size costs no disk.
  uint64_t size_mib = 5120;
  uint64_t dd_mib = 512;
  uint64_t rand_writes = 20000;
  int files = 10000;
  std::vector<uint64_t> commits{64, 256};
  std::string only = "ABC";         // 0 adds the bare passthrough
  std::string passthru = "direct";  // its caching (bench/fuse_passthru)
  bool dd_only = false;             // the size sweep measures the dd alone
};

// A: a plain image with one NTFS file system, mounted by ntfs-3g with the
// options of the host's mounts.
Figures run_plain(const fs::path& top, const Options& o) {
  const fs::path dir = top / "plain";
  fs::create_directories(dir / "mnt");
  const fs::path img = dir / "plain.img";
  must("truncate -s " + std::to_string(o.size_mib) + "M " + img.string());
  must("mkntfs -q -F -f " + img.string());
  must(std::string("ntfs-3g -o rw,") + vyk::hosts::kNtfs3gOptions + " " + img.string() + " " +
       (dir / "mnt").string());
  Figures f = run_workloads(dir / "mnt", dir, o.dd_mib, o.rand_writes, o.files, o.dd_only);
  must("umount " + (dir / "mnt").string());
  for (int i = 0; i < 100 && !vyk::test::ntfs3g_of(dir).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  fs::remove_all(dir);
  return f;
}

// 0: the same image exported through the bare passthrough, then ntfs-3g on
// its file, as the host mounts a volume's file.
Figures run_passthru(const fs::path& top, const Options& o) {
  const fs::path dir = top / "passthru";
  fs::create_directories(dir / "mnt");
  fs::create_directories(dir / "dev");
  const fs::path img = dir / "plain.img";
  must("truncate -s " + std::to_string(o.size_mib) + "M " + img.string());
  must("mkntfs -q -F -f " + img.string());
  const std::string exe = vyk::test::bin_dir() + "/../bench/fuse_passthru";
  const pid_t pid = ::fork();
  if (pid < 0) die("fork");
  if (pid == 0) {
    ::execl(exe.c_str(), exe.c_str(), img.c_str(), (dir / "dev").c_str(), o.passthru.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  for (int i = 0; i < 500 && !fs::exists(dir / "dev" / "disk"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  must(std::string("ntfs-3g -o rw,") + vyk::hosts::kNtfs3gOptions + " " +
       (dir / "dev" / "disk").string() + " " + (dir / "mnt").string());
  Figures f = run_workloads(dir / "mnt", dir, o.dd_mib, o.rand_writes, o.files, o.dd_only);
  must("umount " + (dir / "mnt").string());
  for (int i = 0; i < 100 && !vyk::test::ntfs3g_of(dir).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  must("umount " + (dir / "dev").string());
  int status = 0;
  ::waitpid(pid, &status, 0);
  fs::remove_all(dir);
  return f;
}

vyksystem::DriverParameters parameters() {
  vyksystem::DriverParameters p{};
  p.SystemDriveLetter = 'C';
  std::memcpy(p.KeyText, kKeyText, sizeof kKeyText - 1);
  const std::u16string run = u"C:\\vyk.dat";
  std::memcpy(p.RunParameterPath, run.data(), run.size() * 2);
  p.Signature = vyksystem::kRecordSignature;
  return p;
}

void boot(const fs::path& dir) {
  must(vyk::test::bin_dir() + "/vyk-machine boot " + dir.string());
  const fs::path c = dir / "mnt" / "C";
  for (int i = 0; i < 1500; ++i) {
    for (const std::string& m : vyk::test::mounts_under(dir / "mnt"))
      if (m == c.string()) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  die("C: did not mount");
}

void protect_from_next_boot(const fs::path& dir) {
  vyksystem::RunParameter r{};
  r.ProtectOnBoot = 1;
  r.CacheMode = vyksystem::kCacheFreeSpace;
  char key_text[vyksystem::kKeyTextBytes] = {};
  std::memcpy(key_text, kKeyText, sizeof kKeyText - 1);
  const auto sealed = vyksystem::SealRunParameter(r, vyksystem::CipherKeyFromText(key_text));
  vyk::test::write_all(dir / "mnt" / "C" / "vyk.dat", std::string(sealed.begin(), sealed.end()));
  ::sync();
}

// A machine with the driver; protected from its second boot on when asked.
// before_protection runs at C: while it is not yet protected.
fs::path make_machine(const fs::path& top, const Options& o, bool protect,
                      const std::function<void(const fs::path& c)>& before_protection = {}) {
  const fs::path dir = top / (protect ? "protected" : "unprotected");
  ::setenv("VYK_ROOT", dir.c_str(), 1);
  must(vyk::test::bin_dir() + "/vyk-machine create " + dir.string() +
       " --size-mib=" + std::to_string(o.size_mib));
  vyksystem::e2e::InstallVykSystem(dir, parameters());
  boot(dir);
  if (before_protection) before_protection(dir / "mnt" / "C");
  if (protect) {
    protect_from_next_boot(dir);
    must(vyk::test::bin_dir() + "/vyk-machine reboot " + dir.string());
    boot(dir);
    vyksystem::EngineStatus s{};
    if (vyksystem::e2e::ControlRequest(IOCTL_VYKSYSTEM_GET_STATUS, nullptr, 0, &s, sizeof s) != 0)
      die("status");
  }
  return dir;
}

void drop_machine(const fs::path& dir) {
  vyk::test::clear_machine(dir);
  std::error_code ec;
  fs::remove_all(dir, ec);
}

Figures run_machine(const fs::path& top, const Options& o, bool protect) {
  const fs::path dir = make_machine(top, o, protect);
  Figures f = run_workloads(dir / "mnt" / "C", dir, o.dd_mib, o.rand_writes, o.files, o.dd_only);
  drop_machine(dir);
  return f;
}

// Seconds of a commit of mib changed at C: of a protected machine: the
// shutdown with the commit less a shutdown that discards. The data
// overwrites a file that was there before the protection, in place: a new
// file would go to sectors that were free, which need no copy.
double commit_seconds(const fs::path& top, const Options& o, uint64_t mib, double* discard) {
  const std::string file = "changed.bin";
  auto overwrite = [&](const fs::path& dir, const char* extra) {
    must("dd if=/dev/urandom of=" + (dir / "mnt" / "C" / file).string() +
         " bs=1M count=" + std::to_string(mib) + " conv=" + extra + "fsync status=none");
  };
  const fs::path dir = make_machine(top, o, true, [&](const fs::path& c) {
    must("dd if=/dev/urandom of=" + (c / file).string() + " bs=1M count=" + std::to_string(mib) +
         " conv=fsync status=none");
  });
  // A discarding shutdown of the same session size, for the fixed cost.
  // Both start with cold caches, as the plain copy does.
  overwrite(dir, "notrunc,");
  drop_caches();
  auto t = Clock::now();
  must(vyk::test::bin_dir() + "/vyk-machine shutdown " + dir.string());
  *discard = since(t);
  boot(dir);
  overwrite(dir, "notrunc,");
  vyksystem::ControlRecord c{};
  c.Value = vyksystem::kActionCommit;
  if (vyksystem::e2e::ControlRequest(IOCTL_VYKSYSTEM_SET_SHUTDOWN_ACTION, &c, sizeof c, &c,
                                     sizeof c) != 0)
    die("set shutdown action");
  drop_caches();
  t = Clock::now();
  must(vyk::test::bin_dir() + "/vyk-machine shutdown " + dir.string());
  const double s = since(t);
  drop_machine(dir);
  return s;
}

// A plain copy of mib inside an image file, flushed.
double plain_copy_seconds(const fs::path& top, uint64_t mib) {
  const fs::path img = top / "copy.img";
  must("dd if=/dev/urandom of=" + img.string() + " bs=1M count=" + std::to_string(mib) +
       " conv=fsync status=none");
  must("truncate -s " + std::to_string(mib * 3) + "M " + img.string());
  drop_caches();
  auto t = Clock::now();
  must("dd if=" + img.string() + " of=" + img.string() + " bs=1M count=" + std::to_string(mib) +
       " seek=" + std::to_string(mib * 2) + " conv=notrunc,fdatasync status=none");
  const double s = since(t);
  fs::remove(img);
  return s;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// A line of medians; B/0 is what the stack adds to a bare FUSE export.
void row(const char* what, double a, double b0, double b, double c, bool higher_better,
         double target_ba, double target_cb) {
  const double ba = a > 0 ? b / a : 0;
  const double cb = b > 0 ? c / b : 0;
  const char* sense = higher_better ? ">=" : "<=";
  std::printf("%-28s %9.2f %9.2f %9.2f %9.2f   B/A %5.2f (target %s %.2f)", what, a, b0, b, c, ba,
              sense, target_ba);
  if (target_cb > 0) std::printf("   C/B %5.2f (target %s %.2f)", cb, sense, target_cb);
  if (a > 0 && b0 > 0) std::printf("   0/A %5.2f  B/0 %5.2f", b0 / a, b / b0);
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto num = [&](const char* key) {
      return std::strtoull(a.c_str() + std::strlen(key), nullptr, 10);
    };
    if (a.rfind("--rounds=", 0) == 0)
      o.rounds = static_cast<int>(num("--rounds="));
    else if (a.rfind("--size-mib=", 0) == 0)
      o.size_mib = num("--size-mib=");
    else if (a.rfind("--dd-mib=", 0) == 0)
      o.dd_mib = num("--dd-mib=");
    else if (a.rfind("--rand-writes=", 0) == 0)
      o.rand_writes = num("--rand-writes=");
    else if (a.rfind("--files=", 0) == 0)
      o.files = static_cast<int>(num("--files="));
    else if (a.rfind("--only=", 0) == 0)
      o.only = a.substr(7);
    else if (a.rfind("--passthru=", 0) == 0)
      o.passthru = a.substr(11);
    else if (a == "--no-commit")
      o.commits.clear();
    else if (a == "--dd-only") {
      o.dd_only = true;
      o.commits.clear();
    } else if (a.rfind("--commit-mib=", 0) == 0)
      o.commits = {num("--commit-mib=")};
    else {
      std::fprintf(stderr,
                   "usage: drive_bench [--rounds=N] [--size-mib=N] [--dd-mib=N] [--rand-writes=N] "
                   "[--files=N]\n"
                   "                   [--only=A0BC] [--passthru=direct|cache|writeback] "
                   "[--no-commit | --commit-mib=N] [--dd-only]\n");
      return 2;
    }
  }
  if (::geteuid() != 0) die("needs root (mounts)");
  if (std::string why = vyk::test::keep_mounts_private(); !why.empty()) die(why);
  const fs::path top = vyk::test::temp_folder("vyk-drive-bench");
  if (top.empty()) die("no temporary folder");

  auto load = [] {
    std::string l = vyk::test::read_all("/proc/loadavg");
    return l.substr(0, l.find(' ', l.find(' ', l.find(' ') + 1) + 1));
  };
  std::printf("load average at the start: %s\n", load().c_str());
  std::map<char, std::vector<Figures>> runs;
  for (int r = 0; r < o.rounds; ++r) {
    std::string order = "A0BC";
    std::rotate(order.begin(), order.begin() + r % 4, order.end());
    for (char k : order) {
      if (o.only.find(k) == std::string::npos) continue;
      Figures f = k == 'A'   ? run_plain(top, o)
                  : k == '0' ? run_passthru(top, o)
                             : run_machine(top, o, k == 'C');
      std::printf(
          "round %d %c: dd %.2f s, read %.2f s, randwrite %.0f IOPS, files %.2f s, cpu %.2f s\n",
          r + 1, k, f.dd, f.read, f.iops, f.files, f.cpu);
      std::fflush(stdout);
      runs[k].push_back(f);
    }
  }
  auto med = [&](char k, double Figures::*m) {
    std::vector<double> v;
    for (const Figures& f : runs[k]) v.push_back(f.*m);
    return median(v);
  };
  std::printf("\nmedians of %d rounds          A         0         B         C\n", o.rounds);
  const std::string dd_label = "dd " + std::to_string(o.dd_mib) + " MiB fsync (s)";
  row(dd_label.c_str(), med('A', &Figures::dd), med('0', &Figures::dd), med('B', &Figures::dd),
      med('C', &Figures::dd), false, 1.5, 1.2);
  if (!o.dd_only) {
    row("read after drop (s)", med('A', &Figures::read), med('0', &Figures::read),
        med('B', &Figures::read), med('C', &Figures::read), false, 1.5, 1.2);
    row("4 KiB randwrite (IOPS)", med('A', &Figures::iops), med('0', &Figures::iops),
        med('B', &Figures::iops), med('C', &Figures::iops), true, 0.67, 0.83);
    const std::string files_label = std::to_string(o.files) + " files (s)";
    row(files_label.c_str(), med('A', &Figures::files), med('0', &Figures::files),
        med('B', &Figures::files), med('C', &Figures::files), false, 1.5, 1.2);
    row("CPU s per 512 MiB", med('A', &Figures::cpu), med('0', &Figures::cpu),
        med('B', &Figures::cpu), med('C', &Figures::cpu), false, 3.0, 0);
  }

  // A commit's own time is a fraction of a shutdown's: one sample of the
  // difference is noise, so each size runs as many rounds as the rest.
  for (uint64_t mib : o.commits) {
    std::vector<double> nets, copies;
    for (int r = 0; r < o.rounds; ++r) {
      double discard = 0;
      const double commit = commit_seconds(top, o, mib, &discard);
      const double copy = plain_copy_seconds(top, mib);
      nets.push_back(std::max(0.0, commit - discard));
      copies.push_back(copy);
      std::printf(
          "commit %4llu MiB round %d: shutdown %.2f s, discarding shutdown %.2f s, plain copy %.2f "
          "s\n",
          static_cast<unsigned long long>(mib), r + 1, commit, discard, copy);
      std::fflush(stdout);
    }
    const double net = median(nets), copy = median(copies);
    std::printf(
        "commit %4llu MiB: median commit %.2f s, plain copy %.2f s, ratio %.2f (target <= 1.5)\n",
        static_cast<unsigned long long>(mib), net, copy, copy > 0 ? net / copy : 0);
  }
  std::printf("load average at the end: %s\n", load().c_str());
  std::error_code ec;
  fs::remove_all(top, ec);
  return 0;
}
