// A booted machine's system volume mounted at its drive letter: files
// written there reach the disk image through the volume's stack, and
// neither a shutdown nor a power cut nor a crash of the kernel host leaves
// a mount or a file-system server behind (a FAT volume's as well). The
// tests run in a private mount namespace of their own, as root.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/hosts/kernel/host_mounts.h"
#include "platform/hosts/kernel/volume_export.h"
#include "tests/support/machine.h"
#include "tests/support/run.h"
#include "tests/support/tools.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using vyk::test::machine;
using vyk::test::mounts_under;
using vyk::test::ntfs3g_of;
using vyk::test::random_bytes;
using vyk::test::servers_of;

class MountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why =
            vyk::test::why_not_runnable({"ntfs-3g", "ntfscat"}, "mount tests need root");
        !why.empty())
      GTEST_SKIP() << why;
    top_ = vyk::test::temp_folder("vyk-mount");
    ASSERT_FALSE(top_.empty());
    dir_ = top_ / "m";
    std::string out;
    ASSERT_EQ(machine("create " + dir_.string() + " --size-mib=64", &out), 0) << out;
  }
  void TearDown() override {
    if (top_.empty()) return;
    vyk::test::clear_machine(dir_);
    std::error_code ec;
    fs::remove_all(top_, ec);
  }
  void boot(const std::string& letters = "C") { vyk::test::boot_machine(dir_, letters); }
  // A second disk with one FAT32 partition holding files (path, data),
  // which boots as D:.
  void add_fat_disk(uint64_t mib, const std::vector<std::pair<std::string, std::string>>& files) {
    const fs::path image = dir_ / "disks" / "disk1.img";
    const fs::path part = top_ / "fat.part";
    std::string out;
    ASSERT_EQ(vyk::test::sh("truncate -s " + std::to_string(mib) + "M " + image.string() +
                                " && echo 'start=2048, type=c' | sfdisk --quiet --no-reread "
                                "--no-tell-kernel " +
                                image.string(),
                            &out),
              0)
        << out;
    ASSERT_TRUE(vyk::test::make_fat_image(part.string(), (mib - 1) << 20, "-h 2048 -n DATA"));
    for (const auto& [path, data] : files) {
      std::ofstream(top_ / "file", std::ios::binary) << data;
      const std::string folder = fs::path(path).parent_path().string();
      ASSERT_EQ(vyk::test::sh("mmd -D s -i '" + part.string() + "' '::" + folder +
                                  "' 2>/dev/null; mcopy -i '" + part.string() + "' '" +
                                  (top_ / "file").string() + "' '::" + path + "' 2>&1",
                              &out),
                0)
          << out;
    }
    ASSERT_EQ(vyk::test::sh("dd if=" + part.string() + " of=" + image.string() +
                                " bs=1M seek=1 conv=notrunc status=none",
                            &out),
              0)
        << out;
    fs::remove(part);
    auto store = vyk::reg::Store::open(dir_ / "registry.db");
    ASSERT_NE(store, nullptr);
    vyk::reg::KeyId k = 0;
    ASSERT_EQ(store->create_key(u"HKLM\\SYSTEM\\CurrentControlSet\\Control\\VykMachine",
                                vyk::reg::View::k64, &k),
              0u);
    store->set_value(k, u"Disks", REG_MULTI_SZ,
                     vyk::reg::multi_sz_data({u"disks/disk0.img", u"disks/disk1.img"}));
  }
  // The file as the image holds it, read by ntfs-3g's own tool.
  std::string from_image(const std::string& name) {
    bool ok = false;
    std::string out =
        vyk::test::ntfs_file(dir_ / "disks" / "disk0.img", 1 << 20, name, top_ / "part.img", &ok);
    EXPECT_TRUE(ok) << name;
    return out;
  }
  void expect_nothing_left() {
    EXPECT_TRUE(mounts_under(dir_).empty());
    EXPECT_TRUE(servers_of(dir_).empty());
  }
  fs::path top_, dir_;
};

TEST_F(MountTest, FilesWrittenAtTheLetterAreInTheImageAfterShutdown) {
  boot();
  const fs::path c = dir_ / "mnt" / "C";
  // The exported file is the volume: its boot sector is the partition's.
  {
    std::ifstream dev(dir_ / "dev" / "HarddiskVolume1", std::ios::binary);
    std::ifstream img(dir_ / "disks" / "disk0.img", std::ios::binary);
    img.seekg(1 << 20);
    std::string a(4096, '\0'), b(4096, '\0');
    dev.read(a.data(), 4096);
    img.read(b.data(), 4096);
    ASSERT_TRUE(dev && img);
    EXPECT_EQ(a, b);
    EXPECT_EQ(a.substr(3, 8), "NTFS    ");
  }
  // Sizes that end inside a sector and a cluster, in a folder.
  const std::string big = random_bytes(300001, 7), small = "one line\n";
  fs::create_directories(c / "Data");
  std::ofstream(c / "Data" / "big.bin", std::ios::binary) << big;
  std::ofstream(c / "small.txt", std::ios::binary) << small;
  // The drive table describes the volume as its file system does.
  std::string table;
  {
    std::ifstream in(dir_ / "run" / "drives");
    table.assign((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  EXPECT_NE(table.find("drive\tC\t\\Device\\HarddiskVolume1\t"), std::string::npos) << table;
  EXPECT_NE(table.find("\tNTFS\tSystem\t"), std::string::npos) << table;
  // Writes to the volume's file that share sectors, from eight threads at
  // once, then one that ends inside sectors at both ends: nothing is lost.
  // The area is the volume's last MiB but one sector, which NTFS leaves free.
  const fs::path dev = dir_ / "dev" / "HarddiskVolume1";
  const uint64_t area = fs::file_size(dev) - (1 << 20);
  constexpr int kThreads = 8, kRounds = 64, kSpan = 37;
  std::string expect(kThreads * kRounds * kSpan, '\0');
  {
    const int fd = ::open(dev.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t)
      writers.emplace_back([&, t] {
        for (int k = 0; k < kRounds; ++k) {
          const size_t at = (size_t(k) * kThreads + t) * kSpan;
          const std::string piece = random_bytes(kSpan, 100 + unsigned(at));
          std::copy(piece.begin(), piece.end(), expect.begin() + static_cast<ptrdiff_t>(at));
          EXPECT_EQ(::pwrite(fd, piece.data(), kSpan, static_cast<off_t>(area + at)), kSpan);
        }
      });
    for (auto& w : writers) w.join();
    const std::string across = random_bytes(5000, 9);
    std::copy(across.begin(), across.end(), expect.begin() + 1013);
    EXPECT_EQ(::pwrite(fd, across.data(), across.size(), static_cast<off_t>(area + 1013)), 5000);
    std::string back(expect.size(), '\0');
    EXPECT_EQ(::pread(fd, back.data(), back.size(), static_cast<off_t>(area)),
              static_cast<ssize_t>(back.size()));
    EXPECT_TRUE(back == expect) << "a write that shares a sector with another was lost";
    ::close(fd);
  }
  std::string out;
  ASSERT_EQ(machine("shutdown " + dir_.string(), &out), 0) << out;
  expect_nothing_left();
  EXPECT_EQ(from_image("/Data/big.bin"), big);
  EXPECT_EQ(from_image("/small.txt"), small);
  {
    std::ifstream img(dir_ / "disks" / "disk0.img", std::ios::binary);
    img.seekg(static_cast<std::streamoff>((1 << 20) + area));
    std::string back(expect.size(), '\0');
    img.read(back.data(), static_cast<std::streamsize>(back.size()));
    EXPECT_TRUE(back == expect) << "the volume's file did not reach the image";
  }
}

// A file's length set past its end at the letter allocates the new part,
// as NTFS does, without writing it: the clusters are the file's (the free
// space drops, the file system reports them), and what it reads, at the
// letter and in the image, is zeros, also where a deleted file's data lay.
// A write into the new part later reads back as written.
TEST_F(MountTest, ALongerLengthAllocatesUnwrittenClustersThatReadAsZeros) {
  boot();
  const fs::path c = dir_ / "mnt" / "C";
  constexpr size_t kBytes = 32u << 20;  // most of the 64 MiB volume
  {
    const std::string old(kBytes, '\xA5');
    std::ofstream(c / "old.bin", std::ios::binary) << old;
  }
  ::sync();
  fs::remove(c / "old.bin");
  ::sync();
  struct statvfs before {};
  ASSERT_EQ(::statvfs(c.c_str(), &before), 0);
  const int fd = ::open((c / "cache.bin").c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, kBytes), 0) << strerror(errno);
  struct stat st {};
  ASSERT_EQ(::fstat(fd, &st), 0);
  EXPECT_GE(static_cast<uint64_t>(st.st_blocks) * 512, kBytes) << "a hole, not clusters";
  struct statvfs after {};
  ASSERT_EQ(::statvfs(c.c_str(), &after), 0);
  EXPECT_GE((before.f_bfree - after.f_bfree) * before.f_frsize, kBytes);
  std::string back(kBytes, 'x');
  ASSERT_EQ(::pread(fd, back.data(), kBytes, 0), static_cast<ssize_t>(kBytes));
  EXPECT_EQ(back.find_first_not_of('\0'), std::string::npos) << "old data shows through";
  const std::string piece = random_bytes(5000, 3);
  ASSERT_EQ(::pwrite(fd, piece.data(), piece.size(), 1 << 20), static_cast<ssize_t>(piece.size()));
  ::close(fd);
  std::string out;
  ASSERT_EQ(machine("shutdown " + dir_.string(), &out), 0) << out;
  const std::string image = from_image("/cache.bin");
  ASSERT_EQ(image.size(), kBytes);
  EXPECT_EQ(image.substr(1 << 20, piece.size()), piece);
  EXPECT_EQ(image.find_first_not_of('\0', (1 << 20) + piece.size()), std::string::npos);
  EXPECT_EQ(image.substr(0, 1 << 20).find_first_not_of('\0'), std::string::npos);
}

TEST_F(MountTest, PowerCutAndKernelCrashLeaveNoStaleMountOrProcess) {
  boot();
  std::ofstream(dir_ / "mnt" / "C" / "before.txt") << "kept";
  std::string out;
  ASSERT_EQ(machine("kill " + dir_.string(), &out), 0) << out;
  expect_nothing_left();

  // A kernel host that dies on its own leaves its mounts; the next boot
  // clears them.
  boot();
  std::ifstream pidf(dir_ / "run" / "vyk-kernel.pid");
  pid_t kernel = 0;
  pidf >> kernel;
  ASSERT_GT(kernel, 0) << "no pid file of vyk-kernel";
  ::kill(kernel, SIGKILL);
  for (int i = 0; i < 500 && ::kill(kernel, 0) == 0; ++i) std::this_thread::sleep_for(10ms);
  machine("kill " + dir_.string() + " >/dev/null; true");  // only vyk-scm is left to stop
  boot();
  EXPECT_EQ(ntfs3g_of(dir_).size(), 1u);
  EXPECT_EQ(mounts_under(dir_).size(), 2u);  // dev/ and mnt/C, once each
  std::string text;
  std::getline(std::ifstream(dir_ / "mnt" / "C" / "before.txt"), text);
  EXPECT_EQ(text, "kept");
  ASSERT_EQ(machine("shutdown " + dir_.string(), &out), 0) << out;
  expect_nothing_left();
}

// C:'s ntfs-3g killed on a booted machine: the kernel host mounts C: again
// with its files; a server that does not answer makes the machine's status
// say so (exit 1) until it answers again.
TEST_F(MountTest, ADeadOrHungDriveIsNoticed) {
  boot();
  const fs::path c = dir_ / "mnt" / "C";
  std::ofstream(c / "before.txt") << "kept";
  std::string out;
  ASSERT_EQ(machine("status " + dir_.string(), &out), 0) << out;
  std::vector<pid_t> servers = ntfs3g_of(dir_);
  ASSERT_EQ(servers.size(), 1u);

  ASSERT_EQ(::kill(servers[0], SIGSTOP), 0);
  EXPECT_EQ(machine("status " + dir_.string(), &out), 1) << out;
  EXPECT_NE(out.find("broken (not answering"), std::string::npos) << out;
  ASSERT_EQ(::kill(servers[0], SIGCONT), 0);

  ASSERT_EQ(::kill(servers[0], SIGKILL), 0);
  auto back = [&] {
    std::vector<pid_t> now = ntfs3g_of(dir_);
    if (now.size() != 1 || now[0] == servers[0]) return false;
    std::string text;
    std::getline(std::ifstream(c / "before.txt"), text);
    return text == "kept";
  };
  ASSERT_TRUE(vyk::test::wait_for(back, 10000)) << "C: did not come back";
  EXPECT_EQ(machine("status " + dir_.string(), &out), 0) << out;
  std::string log;
  std::getline(std::ifstream(dir_ / "log" / "kernel.log"), log, '\0');
  EXPECT_NE(log.find("ended by itself"), std::string::npos);
  ASSERT_EQ(machine("shutdown " + dir_.string(), &out), 0) << out;
  expect_nothing_left();
}

// A copy of the letter's mount in another mount namespace (any program
// started with unshare -m while the machine runs has one) keeps the mount's
// connection alive after the kernel host's unmount, and ntfs-3g would serve
// that copy until it went. The shutdown aborts the connection once the
// mount is flushed instead: ntfs-3g closes the volume as at an unmount,
// every write made at the letter is in the image, and nothing is left.
TEST_F(MountTest, AMountHeldByAnotherNamespaceIsClosedAtShutdownWithItsWrites) {
  boot();
  const fs::path c = dir_ / "mnt" / "C";
  const std::string data = random_bytes(700001, 21);
  std::ofstream(c / "held.bin", std::ios::binary) << data;
  const pid_t holder = vyk::test::hold_mount_elsewhere(c);
  ASSERT_GT(holder, 0) << "no copy of the mount in another namespace";
  std::string out;
  const int rc = machine("shutdown " + dir_.string(), &out);
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  const std::string log = vyk::test::read_all(dir_ / "log" / "kernel.log");
  EXPECT_EQ(rc, 0) << out << log;
  EXPECT_NE(log.find(c.string() + " is still held elsewhere"), std::string::npos) << log;
  expect_nothing_left();
  EXPECT_TRUE(from_image("/held.bin") == data)
      << "a write made at the letter did not reach the image";
}

// A file opened in a mount the moment it appears makes the volume busy: a
// lock taken then would otherwise pull the volume from under the open file.
// A file opened for writing through the kernel host just after the letter
// came waits for the mount instead of finding no files.
TEST(HostMountsTest, AMountIsBusyFromTheMomentItAppearsAndAnOpenWaitsForIt) {
  if (std::string why = vyk::test::why_not_runnable({"ntfs-3g", "mkntfs"}, "mount tests need root");
      !why.empty())
    GTEST_SKIP() << why;
  const fs::path top = vyk::test::temp_folder("vyk-hostmounts");
  ASSERT_FALSE(top.empty());
  const fs::path image = top / "volume.img";
  ASSERT_TRUE(vyk::test::make_ntfs_image(image.string(), 8 << 20));
  const fs::path folder = top / "mnt" / "X";
  int misses = 0;
  {
    vyk::hosts::HostMounts mounts(top, [&](const std::u16string&) { return image.string(); });
    for (int round = 0; round < 5; ++round) {
      mounts.letter_created(u'X', u"Volume", round % 2 == 1);  // each round a new mount (ro, rw)
      const auto end = std::chrono::steady_clock::now() + 30s;
      while (mounts_under(folder).empty() && std::chrono::steady_clock::now() < end)
        std::this_thread::yield();
      ASSERT_FALSE(mounts_under(folder).empty()) << "no mount; see " << top / "log" / "ntfs-3g.log";
      const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
      ASSERT_GE(fd, 0);
      if (!mounts.busy(u"Volume")) ++misses;
      ::close(fd);
      mounts.settle();
      EXPECT_FALSE(mounts.busy(u"Volume"));
      mounts.letter_deleted(u'X', u"Volume");
      mounts.settle();
      EXPECT_TRUE(mounts_under(folder).empty());
    }
    mounts.letter_created(u'X', u"Volume");
    EXPECT_EQ(mounts.folder_for_writing(u"Volume"), folder);
    EXPECT_FALSE(mounts_under(folder).empty());
    EXPECT_TRUE(mounts.folder_for_writing(u"Other").empty());
  }
  EXPECT_TRUE(mounts_under(folder).empty()) << "the mount outlived its HostMounts";
  EXPECT_EQ(misses, 0) << "the open folder did not make the new mount busy";
  std::error_code ec;
  fs::remove_all(top, ec);
}

// The processes named program that are children of this process.
std::vector<pid_t> our_servers(const char* program) {
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream f(e.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(f)), {});
    const size_t close = stat.rfind(')');
    if (close == std::string::npos ||
        stat.find("(" + std::string(program) + ")") == std::string::npos)
      continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == ::getpid() && state != 'Z') out.push_back(pid_t(std::stol(name)));
  }
  return out;
}

// A volume of each kind and its server; a FAT volume is mounted read-only,
// so its files are put into the image with mtools.
struct Kind {
  const char* name;
  vyk::hosts::Server server;
  std::vector<std::string> tools;
  bool (*make)(const std::string& image, uint64_t bytes, const std::string& options);
  uint64_t bytes;  // FAT32 needs 65,525 clusters at least
  bool writable;
};
const Kind kKinds[] = {
    {"Ntfs",
     vyk::hosts::Server::kNtfs3g,
     {"ntfs-3g", "mkntfs"},
     vyk::test::make_ntfs_image,
     8 << 20,
     true},
    {"Fat",
     vyk::hosts::Server::kFusefat,
     {"fusefat", "mkfs.fat", "mcopy"},
     vyk::test::make_fat_image,
     40 << 20,
     false},
};

void PrintTo(const Kind& kind, std::ostream* os) { *os << kind.name; }

class ServerKindTest : public ::testing::TestWithParam<Kind> {};

// A mount's server killed: the host notices, logs it, and the letter comes
// back with its files.
TEST_P(ServerKindTest, AMountWhoseServerDiesIsMountedAgain) {
  const Kind& kind = GetParam();
  const char* const name = vyk::hosts::server_name(kind.server);
  if (std::string why = vyk::test::why_not_runnable(kind.tools, "mount tests need root");
      !why.empty())
    GTEST_SKIP() << why;
  const fs::path top = vyk::test::temp_folder("vyk-hostmounts");
  ASSERT_FALSE(top.empty());
  const fs::path image = top / "volume.img";
  ASSERT_TRUE(kind.make(image.string(), kind.bytes, ""));
  if (!kind.writable) {
    std::ofstream(top / "kept.txt") << "before the crash";
    ASSERT_EQ(vyk::test::sh("mcopy -i '" + image.string() + "' '" + (top / "kept.txt").string() +
                            "' ::/kept.txt"),
              0);
  }
  const fs::path folder = top / "mnt" / "X";
  std::mutex mu;
  std::vector<std::string> lines;
  {
    vyk::hosts::HostMounts mounts(top, [&](const std::u16string&) { return image.string(); });
    mounts.set_log([&](const std::string& l) {
      std::lock_guard<std::mutex> g(mu);
      lines.push_back(l);
    });
    mounts.letter_created(u'X', u"Volume", false, kind.server);
    ASSERT_EQ(mounts.folder_for_writing(u"Volume"), folder);
    if (kind.writable) std::ofstream(folder / "kept.txt") << "before the crash";
    mounts.flush(u"Volume");
    std::vector<pid_t> servers = our_servers(name);
    ASSERT_EQ(servers.size(), 1u);
    ASSERT_EQ(::kill(servers[0], SIGKILL), 0);
    auto answers = [&] {
      std::ifstream f(folder / "kept.txt");
      std::string text((std::istreambuf_iterator<char>(f)), {});
      return text == "before the crash";
    };
    ASSERT_TRUE(vyk::test::wait_for(
        [&] {
          std::vector<pid_t> now = our_servers(name);
          return now.size() == 1 && now[0] != servers[0] && answers();
        },
        10000))
        << "the volume did not come back";
    if (kind.writable) std::ofstream(folder / "after.txt") << "after";
    {
      std::lock_guard<std::mutex> g(mu);
      bool logged = false;
      for (const std::string& l : lines)
        logged = logged || l.find("ended by itself (signal 9)") != std::string::npos;
      EXPECT_TRUE(logged);
    }
    // An end on purpose (the connection aborted from outside, as a power
    // cut does) is not undone.
    EXPECT_FALSE(vyk::hosts::abort_fuse_connections(top).empty());
    EXPECT_TRUE(vyk::test::wait_for(
        [&] { return our_servers(name).empty() && mounts_under(folder).empty(); }, 10000));
    mounts.settle();
    EXPECT_TRUE(our_servers(name).empty()) << "mounted again after an end on purpose";
  }
  EXPECT_TRUE(mounts_under(folder).empty());
  std::error_code ec;
  fs::remove_all(top, ec);
}

INSTANTIATE_TEST_SUITE_P(Kinds, ServerKindTest, ::testing::ValuesIn(kKinds),
                         [](const auto& info) { return std::string(info.param.name); });

// A FAT volume at its letter shows the files of the image, whole and at any
// offset, in a folder of more entries than a cluster holds, to every user
// (FAT has no owners: root's, mode 0555); it takes no write, from root nor
// from a user, and leaves the image as it was. Set-uid and device nodes
// give nothing there.
TEST(HostMountsTest, AFatVolumeShowsItsFilesToEveryoneAndTakesNoWrite) {
  if (std::string why = vyk::test::why_not_runnable(
          {"fusefat", "mkfs.fat", "mcopy", "mmd", "setpriv"}, "mount tests need root");
      !why.empty())
    GTEST_SKIP() << why;
  const fs::path top = vyk::test::temp_folder("vyk-fat");
  ASSERT_FALSE(top.empty());
  ::chmod(top.c_str(), 0755);
  const fs::path image = top / "volume.img";
  ASSERT_TRUE(vyk::test::make_fat_image(image.string(), 40 << 20, "-n DATA"));
  const std::string big = random_bytes(3'000'001, 4);
  std::ofstream(top / "big", std::ios::binary) << big;
  std::string script = "mmd -i '" + image.string() +
                       "' '::/A Long Folder Name' ::/many && mcopy -i '" + image.string() + "' '" +
                       (top / "big").string() + "' '::/A Long Folder Name/Big File.bin'";
  // 40 names of three entries each: more than one 512-byte cluster holds.
  for (int i = 1; i <= 40; ++i)
    script += " && echo " + std::to_string(i) + " | mcopy -i '" + image.string() +
              "' - '::/many/File number " + std::to_string(i) + ".txt'";
  std::string out;
  ASSERT_EQ(vyk::test::sh(script + " 2>&1", &out), 0) << out;
  const std::string before = vyk::test::read_all(image);
  const fs::path folder = top / "mnt" / "X";
  // The command's exit code as uid 65534, its output in *out.
  auto as_user = [](const std::string& cmd, std::string* out = nullptr) {
    int st = -1;
    std::string text = vyk::test::run_command(
        "setpriv --reuid 65534 --regid 65534 --clear-groups sh -c '" + cmd + "' 2>&1", &st);
    if (out) *out = std::move(text);
    return st;
  };
  {
    vyk::hosts::HostMounts mounts(top, [&](const std::u16string&) { return image.string(); });
    // Asked for writable, a FAT volume still comes read-only.
    mounts.letter_created(u'X', u"Volume", false, vyk::hosts::Server::kFusefat);
    ASSERT_EQ(mounts.folder_for_writing(u"Volume"), folder);
    ::chmod((top / "mnt").c_str(), 0755);
    const fs::path dir = folder / "A Long Folder Name";
    struct stat st {};
    for (const fs::path& p : {folder, dir, dir / "Big File.bin"}) {
      ASSERT_EQ(::stat(p.c_str(), &st), 0) << p;
      EXPECT_EQ(st.st_mode & 07777, 0555u) << p << ": " << std::oct << (st.st_mode & 07777);
      EXPECT_EQ(st.st_uid, 0u) << p;
    }
    EXPECT_EQ(as_user("cat \"" + (dir / "Big File.bin").string() + "\"", &out), 0);
    EXPECT_TRUE(out == big) << "the user read something else";
    {
      const int fd = ::open((dir / "Big File.bin").c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      // Backwards and forwards, inside clusters and across them.
      for (const auto& [at, n] : std::vector<std::pair<size_t, size_t>>{
               {2'999'000, 5000}, {100, 37}, {511, 2}, {1'500'000, 70'000}, {600, 1}, {0, 512}}) {
        std::string piece(n, '\0');
        const ssize_t got = ::pread(fd, piece.data(), n, static_cast<off_t>(at));
        ASSERT_GE(got, 0) << at;
        piece.resize(static_cast<size_t>(got));
        EXPECT_TRUE(piece == big.substr(at, n)) << "wrong bytes at " << at;
      }
      ::close(fd);
    }
    size_t entries = 0, right = 0;
    for (const auto& e : fs::directory_iterator(folder / "many")) {
      ++entries;
      const std::string name = e.path().filename().string();
      right += vyk::test::read_all(e.path()) ==
               name.substr(12, name.size() - 16) + "\n";  // "File number N.txt"
    }
    EXPECT_EQ(entries, 40u);
    EXPECT_EQ(right, 40u);

    // No write, neither from root nor from a user.
    errno = 0;
    const int fd = ::open((folder / "new.txt").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    EXPECT_LT(fd, 0) << "the volume took a new file";
    EXPECT_EQ(errno, EROFS);
    if (fd >= 0) ::close(fd);
    EXPECT_NE(::truncate((dir / "Big File.bin").c_str(), 0), 0);
    EXPECT_NE(as_user("echo mine > \"" + (folder / "mine.txt").string() + "\"", &out), 0) << out;
    EXPECT_NE(as_user("rm \"" + (dir / "Big File.bin").string() + "\"", &out), 0) << out;

    std::istringstream lines(vyk::test::read_all("/proc/self/mountinfo"));
    bool found = false;
    for (std::string line; std::getline(lines, line);) {
      std::istringstream fields(line);
      std::string id, parent, dev, root, point, options;
      fields >> id >> parent >> dev >> root >> point >> options;
      if (point != folder.string()) continue;
      found = true;
      for (const char* flag : {",ro,", ",nosuid,", ",nodev,"})
        EXPECT_NE(("," + options + ",").find(flag), std::string::npos) << options;
    }
    EXPECT_TRUE(found);
    mounts.letter_deleted(u'X', u"Volume");
    mounts.settle();
    EXPECT_TRUE(mounts_under(folder).empty());
    EXPECT_TRUE(our_servers("fusefat").empty());
  }
  EXPECT_TRUE(vyk::test::read_all(image) == before) << "the image changed";
  std::error_code ec;
  fs::remove_all(top, ec);
}

// ntfs-3g answers a write only once the kernel host has it: a host killed
// in the middle of a stream of writes keeps every one that was answered.
// The host's channel for them is ntfs-3g's alone.
TEST_F(MountTest, AKernelHostKilledMidWriteKeepsEveryAnsweredWrite) {
  boot();
  const std::vector<pid_t> servers = ntfs3g_of(dir_);
  ASSERT_EQ(servers.size(), 1u);
  const std::string proc = "/proc/" + std::to_string(servers[0]);
  EXPECT_EQ(fs::read_symlink(proc + "/fd/3").string().rfind("socket:", 0), 0u);
  EXPECT_NE(vyk::test::read_all(proc + "/maps").find("/memfd:vyk-ntfs-batch"), std::string::npos);
  for (const char* what : {"/fd/3", "/maps", "/mem"}) {
    int st = -1;
    const std::string out = vyk::test::run_command(
        "setpriv --reuid 65534 --regid 65534 --clear-groups head -c 1 " + proc + what + " 2>&1",
        &st);
    EXPECT_NE(st, 0) << what << ": " << out;
    EXPECT_NE(out.find("Permission denied"), std::string::npos) << what << ": " << out;
  }

  constexpr size_t kChunk = 64 * 1024;
  auto byte_at = [](uint64_t at) { return static_cast<char>((at * 7 + at / 4096) & 0xff); };
  auto* acked = static_cast<std::atomic<uint64_t>*>(::mmap(nullptr, sizeof(std::atomic<uint64_t>),
                                                           PROT_READ | PROT_WRITE,
                                                           MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(acked, MAP_FAILED);
  new (acked) std::atomic<uint64_t>(0);
  const fs::path file = dir_ / "mnt" / "C" / "stream.bin";
  const pid_t writer = ::fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    std::vector<char> buf(kChunk);
    for (uint64_t at = 0; fd >= 0 && at < (256u << 20); at += kChunk) {
      for (size_t i = 0; i < kChunk; ++i) buf[i] = byte_at(at + i);
      if (::write(fd, buf.data(), kChunk) != static_cast<ssize_t>(kChunk)) ::_exit(1);
      acked->store(at + kChunk);
    }
    ::_exit(0);
  }
  while (acked->load() < (4u << 20) && ::waitpid(writer, nullptr, WNOHANG) == 0)
    std::this_thread::sleep_for(1ms);
  pid_t kernel = 0;
  std::ifstream(dir_ / "run" / "vyk-kernel.pid") >> kernel;
  ASSERT_GT(kernel, 0);
  ::kill(kernel, SIGKILL);
  const uint64_t answered = acked->load();
  for (int i = 0; i < 500 && ::kill(kernel, 0) == 0; ++i) std::this_thread::sleep_for(10ms);
  machine("kill " + dir_.string() + " >/dev/null; true");
  int wstatus = 0;
  for (int i = 0; i < 500 && ::waitpid(writer, &wstatus, WNOHANG) == 0; ++i)
    std::this_thread::sleep_for(10ms);
  ::kill(writer, SIGKILL);
  ::waitpid(writer, &wstatus, 0);
  const uint64_t last = acked->load();
  ::munmap(acked, sizeof *acked);
  ASSERT_GE(answered, 4u << 20);

  boot();
  // Only the answered bytes are read: ntfs-3g keeps no journal, so the
  // record of a write cut by the power loss may name clusters its run list
  // never got, and a read of that unanswered tail fails with EIO.
  ASSERT_GE(fs::file_size(file), last) << "answered writes were lost";
  std::string back(last, '\0');
  {
    std::ifstream in(file, std::ios::binary);
    in.read(back.data(), static_cast<std::streamsize>(last));
    ASSERT_EQ(static_cast<uint64_t>(in.gcount()), last) << "answered writes were lost";
  }
  uint64_t wrong = 0;
  for (uint64_t i = 0; i < last; ++i) wrong += back[i] != byte_at(i);
  EXPECT_EQ(wrong, 0u);
  std::string text;
  ASSERT_EQ(machine("shutdown " + dir_.string(), &text), 0) << text;
  expect_nothing_left();
}

// A FAT volume on a second disk is at its letter from the boot, with the
// files of its image; a kernel host killed and booted again leaves no
// stale fusefat or mount, and the letter comes back. Read-only, the
// volume is as it was after all of it.
TEST_F(MountTest, AFatVolumeIsAtItsLetterAgainAfterAKernelHostKill) {
  if (std::string why = vyk::test::tools_needed({"fusefat", "mkfs.fat", "mcopy", "sfdisk"});
      !why.empty())
    GTEST_SKIP() << why;
  const std::string data = random_bytes(300001, 5);
  ASSERT_NO_FATAL_FAILURE(add_fat_disk(48, {{"/Some Folder/A File.bin", data}}));
  const std::string image = vyk::test::read_all(dir_ / "disks" / "disk1.img");
  boot("CD");
  const fs::path d = dir_ / "mnt" / "D";
  const std::string table = vyk::test::read_all(dir_ / "run" / "drives");
  EXPECT_NE(table.find("drive\tD\t\\Device\\HarddiskVolume2\t"), std::string::npos) << table;
  EXPECT_NE(table.find("\tFAT32\t"), std::string::npos) << table;
  EXPECT_EQ(servers_of(dir_).size(), 2u);
  EXPECT_TRUE(vyk::test::read_all(d / "Some Folder" / "A File.bin") == data);

  pid_t kernel = 0;
  std::ifstream(dir_ / "run" / "vyk-kernel.pid") >> kernel;
  ASSERT_GT(kernel, 0);
  ::kill(kernel, SIGKILL);
  for (int i = 0; i < 500 && ::kill(kernel, 0) == 0; ++i) std::this_thread::sleep_for(10ms);
  machine("kill " + dir_.string() + " >/dev/null; true");
  expect_nothing_left();
  boot("CD");
  EXPECT_EQ(servers_of(dir_).size(), 2u);
  EXPECT_EQ(mounts_under(dir_).size(), 3u);  // dev/, mnt/C and mnt/D
  EXPECT_TRUE(vyk::test::read_all(d / "Some Folder" / "A File.bin") == data);
  std::string out;
  ASSERT_EQ(machine("shutdown " + dir_.string(), &out), 0) << out;
  expect_nothing_left();
  EXPECT_TRUE(vyk::test::read_all(dir_ / "disks" / "disk1.img") == image) << "D: was written";
}

}  // namespace

// Owners and modes come from the volume, so whoever controls an image can
// put a root-owned set-uid program or a device node on it: mounted, they
// give a local user nothing.
TEST(HostMountsTest, ASetUidProgramOrDeviceNodeOnAVolumeIsPowerless) {
  if (std::string why =
          vyk::test::why_not_runnable({"ntfs-3g", "mkntfs", "setpriv"}, "mount tests need root");
      !why.empty())
    GTEST_SKIP() << why;
  const fs::path top = vyk::test::temp_folder("vyk-nosuid");
  ASSERT_FALSE(top.empty());
  ::chmod(top.c_str(), 0755);
  const fs::path image = top / "volume.img";
  ASSERT_TRUE(vyk::test::make_ntfs_image(image.string(), 8 << 20));
  const fs::path folder = top / "mnt" / "X";
  {
    vyk::hosts::HostMounts mounts(top, [&](const std::u16string&) { return image.string(); });
    mounts.letter_created(u'X', u"Volume");
    mounts.settle();
    ASSERT_FALSE(mounts_under(folder).empty()) << "no mount; see " << top / "log" / "ntfs-3g.log";
    ::chmod((top / "mnt").c_str(), 0755);
    ::chmod(folder.c_str(), 0755);
    const fs::path program = folder / "id";
    fs::copy_file("/usr/bin/id", program);
    ASSERT_EQ(::chown(program.c_str(), 0, 0), 0);
    ASSERT_EQ(::chmod(program.c_str(), 04755), 0);
    struct stat st {};
    ASSERT_EQ(::stat(program.c_str(), &st), 0);
    ASSERT_EQ(st.st_mode & 07777, 04755u) << "the volume keeps the set-uid bit";
    // A node of a host device, open to everyone (a real attacker picks a
    // disk; the host's zero device shows whether it opens at all).
    const fs::path node = folder / "zero";
    ASSERT_EQ(::mknod(node.c_str(), S_IFCHR | 0666, makedev(1, 5)), 0) << std::strerror(errno);

    // The mount's own flags say so, whatever the volume holds.
    std::ifstream info("/proc/self/mountinfo");
    std::string flags;
    for (std::string line; std::getline(info, line);) {
      std::istringstream fields(line);
      std::string id, parent, dev, root, point, options;
      fields >> id >> parent >> dev >> root >> point >> options;
      if (point == folder.string()) flags = "," + options + ",";
    }
    EXPECT_NE(flags.find(",nosuid,"), std::string::npos) << flags;
    EXPECT_NE(flags.find(",nodev,"), std::string::npos) << flags;

    std::string out;
    ASSERT_EQ(vyk::test::run_program({program.string(), "-u"}, &out, true), 0) << out;
    EXPECT_EQ(out, "65534\n") << "the set-uid program ran with its owner's rights";
    EXPECT_NE(vyk::test::run_program({"head", "-c", "1", node.string()}, &out, true), 0)
        << "the node opened";
    EXPECT_NE(vyk::test::run_program({"head", "-c", "1", node.string()}, &out, false), 0)
        << "the node opened even for root";
    mounts.letter_deleted(u'X', u"Volume");
    mounts.settle();
  }
  std::error_code ec;
  fs::remove_all(top, ec);
}

// A FUSE connection's number passes to the next FUSE mount anywhere on the
// host (any machine's) as soon as its own mount is gone. A connection held
// from before the unmount then reads as ended, and neither the wait for a
// held mount nor an abort touches the mount that took its number: that
// mount was once another machine's volume export, whose ntfs-3g mounts all
// failed with "Transport endpoint is not connected".
TEST(HostMountsTest, AnEndedConnectionNeverAbortsTheMountThatTookItsNumber) {
  if (std::string why = vyk::test::why_not_runnable({}, "mount tests need root"); !why.empty())
    GTEST_SKIP() << why;
  const fs::path top = vyk::test::temp_folder("vyk-fuseconn");
  ASSERT_FALSE(top.empty());
  vyk::hosts::FuseConnection held;
  {
    vyk::hosts::VolumeExport old;
    ASSERT_EQ(old.start(top / "old"), 0);
    held = vyk::hosts::FuseConnection::of(top / "old");
    ASSERT_TRUE(held);
    EXPECT_TRUE(held.alive());
    old.stop();
  }
  EXPECT_FALSE(held.alive());
  const unsigned number = held.number();

  // Free numbers below it go first: tmpfs mounts take them until one gets
  // it, which it gives up right before the next mount.
  std::vector<fs::path> fillers;
  auto minor_of = [](const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? ::minor(st.st_dev) : 0u;
  };
  bool have = false;
  for (int i = 0; i < 512 && !have; ++i) {
    const fs::path f = top / ("fill" + std::to_string(i));
    fs::create_directories(f);
    ASSERT_EQ(::mount("tmpfs", f.c_str(), "tmpfs", 0, "size=64k"), 0) << std::strerror(errno);
    fillers.push_back(f);
    const unsigned got = minor_of(f);
    have = got == number;
    if (got > number) break;
  }
  vyk::hosts::VolumeExport next;
  std::mutex mu;
  std::vector<std::string> said;
  next.set_log([&](const std::string& line) {
    std::lock_guard<std::mutex> g(mu);
    said.push_back(line);
  });
  if (have) {
    ASSERT_EQ(::umount2(fillers.back().c_str(), 0), 0);
    fillers.pop_back();
  }
  ASSERT_EQ(next.start(top / "dev"), 0);
  const vyk::hosts::FuseConnection taken = vyk::hosts::FuseConnection::of(top / "dev");
  for (const fs::path& f : fillers) ::umount2(f.c_str(), MNT_DETACH);
  ASSERT_TRUE(taken);
  if (taken.number() != number) {
    next.stop();
    GTEST_SKIP() << "another mount of the host took number " << number << " first";
  }

  // The number's folder under fusectl is there again, the new mount's: by
  // its number alone the ended connection looks held still.
  EXPECT_TRUE(fs::exists("/sys/fs/fuse/connections/" + std::to_string(number)));
  EXPECT_FALSE(vyk::hosts::end_held_connection(held));
  EXPECT_FALSE(held.abort());
  EXPECT_TRUE(taken.alive()) << "the new mount's connection was aborted";
  std::error_code ec;
  const fs::directory_iterator listed(top / "dev", ec);
  EXPECT_FALSE(ec) << ec.message();
  // The machine's own abort still reaches the export that is there now.
  EXPECT_EQ(vyk::hosts::abort_fuse_connections(top),
            std::vector<std::string>{"aborted the FUSE connection of " + (top / "dev").string()});
  const fs::directory_iterator after(top / "dev", ec);
  EXPECT_EQ(ec.value(), ENOTCONN) << ec.message();
  // The export says that it was lost; its own stop says nothing.
  EXPECT_TRUE(vyk::test::wait_for([&] {
    std::lock_guard<std::mutex> g(mu);
    return said.size() == 1 && said[0].find("ended without a stop") != std::string::npos;
  })) << (said.empty() ? "" : said[0]);
  next.stop();
  EXPECT_EQ(said.size(), 1u);
  fs::remove_all(top, ec);
}
