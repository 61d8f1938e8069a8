// Virtual mode on a booted machine: the driver protects the system volume
// from boot in free-space mode, programs change files at the drive letter,
// and the session ends by a discard, a commit or a power cut. The image is
// judged from outside with ntfs-3g's own tools. Runs as root in a private
// mount namespace of its own.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "drivers/vyksystem/run_parameter.h"
#include "drivers/vyksystem/vyksystem_interface.h"
#include "platform/base/le.h"
#include "platform/win/device.h"
#include "platform/win/regstore.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const std::string kMachine = VYK_BINARY_DIR_PATH "/bin/vyk-machine";
const char16_t kModule[] = u"" VYK_BINARY_DIR_PATH "/lib/vyksystem.so";
constexpr uint64_t kPartitionOffset = 1 << 20;  // the machine's system partition
constexpr char kKeyText[] = "e2e-session-key";

int sh(const std::string& cmd, std::string* out = nullptr) {
  std::FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return -1;
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
  const int st = ::pclose(p);
  if (out) *out = text;
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_all(const fs::path& p, const std::string& data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << data;
  out.close();
  ASSERT_TRUE(out) << p;
}

std::string random_bytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

std::vector<std::string> mounts_under(const fs::path& dir) {
  std::vector<std::string> out;
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::string a, b, c, d, point;
    ls >> a >> b >> c >> d >> point;
    if (point.rfind(dir.string(), 0) == 0) out.push_back(point);
  }
  return out;
}

std::vector<pid_t> ntfs3g_of(const fs::path& dir) {
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string all = read_all(e.path() / "cmdline");
    if (all.rfind("ntfs-3g", 0) == 0 && all.find((dir / "dev").string()) != std::string::npos)
      out.push_back(std::stoi(name));
  }
  return out;
}

std::string why_not_runnable() {
  if (::geteuid() != 0) return "needs root (mounts)";
  if (::access("/dev/fuse", R_OK | W_OK) != 0) sh("modprobe fuse");
  if (::access("/dev/fuse", R_OK | W_OK) != 0) return "FUSE is not available (/dev/fuse missing; modprobe fuse failed)";
  if (sh("command -v ntfs-3g && command -v ntfscat && command -v ntfsfix") != 0)
    return "needs ntfs-3g, ntfscat and ntfsfix (Debian: ntfs-3g)";
  static const std::string namespace_error = [] {
    if (::unshare(CLONE_NEWNS) != 0) return std::string("unshare(CLONE_NEWNS) failed: ") + std::strerror(errno);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      return std::string("making / private failed: ") + std::strerror(errno);
    return std::string();
  }();
  return namespace_error;
}

// The partition's bytes and which of its sectors the file system had in use.
struct VolumeImage {
  std::string disk;            // the whole disk image
  std::vector<bool> used;      // per sector of the partition
};

class VirtualModeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = why_not_runnable(); !why.empty()) GTEST_SKIP() << why;
    char tmpl[] = "/tmp/vyk-e2e-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    top_ = tmpl;
    ::chmod(top_.c_str(), 0755);
    dir_ = top_ / "m";
    setenv("VYK_ROOT", dir_.c_str(), 1);
    std::string out;
    ASSERT_EQ(sh(kMachine + " create " + dir_.string() + " --size-mib=64", &out), 0) << out;
    InstallDriver();
    // A first, unprotected session puts the sealed run-parameter file and
    // the files of the test onto the volume, as the service would.
    ASSERT_NO_FATAL_FAILURE(Boot());
    ASSERT_EQ(Status().ProtectionState, vyksystem::kNotProtected);
    vyksystem::RunParameter r{};
    r.ProtectOnBoot = 1;
    r.CacheMode = vyksystem::kCacheFreeSpace;
    char key_text[vyksystem::kKeyTextBytes] = {};
    std::memcpy(key_text, kKeyText, sizeof kKeyText - 1);
    const auto sealed = vyksystem::SealRunParameter(r, vyksystem::CipherKeyFromText(key_text));
    ASSERT_NO_FATAL_FAILURE(write_all(C() / "vyk.dat", std::string(sealed.begin(), sealed.end())));
    fs::create_directories(C() / "Docs");
    ASSERT_NO_FATAL_FAILURE(write_all(C() / "Docs" / "change.txt", kOld));
    ASSERT_NO_FATAL_FAILURE(write_all(C() / "delete.bin", deleted_));
    ASSERT_NO_FATAL_FAILURE(Shutdown());
    bool ok = false;
    ASSERT_EQ(FromImage("/vyk.dat", &ok), std::string(sealed.begin(), sealed.end()));
    ASSERT_NO_FATAL_FAILURE(Snapshot(&before_));
  }

  void TearDown() override {
    if (top_.empty()) return;
    sh(kMachine + " kill " + dir_.string());
    for (const std::string& p : mounts_under(dir_)) ::umount2(p.c_str(), MNT_DETACH);
    for (pid_t pid : ntfs3g_of(dir_)) ::kill(pid, SIGKILL);
    // What the kernel host logged tells why a session went wrong.
    if (HasFailure())
      for (const auto& e : fs::directory_iterator(dir_ / "log"))
        std::fprintf(stderr, "---- %s\n%s\n", e.path().c_str(), read_all(e.path()).c_str());
    std::error_code ec;
    fs::remove_all(top_, ec);
  }

  void InstallDriver() {
    auto store = vyk::reg::Store::open(dir_ / "registry.db");
    ASSERT_NE(store, nullptr);
    vyk::reg::KeyId k = 0;
    ASSERT_EQ(store->create_key(u"HKLM\\SYSTEM\\CurrentControlSet\\Services\\VykSystem", vyk::reg::View::k64, &k),
              0u);
    store->set_value(k, u"Type", REG_DWORD, vyk::reg::dword_data(1));
    store->set_value(k, u"Start", REG_DWORD, vyk::reg::dword_data(0));
    store->set_value(k, u"Group", REG_SZ, vyk::reg::sz_data(u"Pnp Filter"));
    store->set_value(k, u"VykModule", REG_SZ, vyk::reg::sz_data(kModule));
    vyksystem::DriverParameters p{};
    p.SystemDriveLetter = 'C';
    std::memcpy(p.KeyText, kKeyText, sizeof kKeyText - 1);
    const std::u16string run = u"C:\\vyk.dat";
    std::memcpy(p.RunParameterPath, run.data(), run.size() * 2);
    p.Signature = vyksystem::kRecordSignature;
    const auto* bytes = reinterpret_cast<const uint8_t*>(&p);
    store->set_value(k, u"Parameters", REG_BINARY, std::vector<uint8_t>(bytes, bytes + sizeof p));
    ASSERT_EQ(store->create_key(
                  u"HKLM\\SYSTEM\\CurrentControlSet\\Control\\Class\\{71A27CDD-812A-11D0-BEC7-08002BE2092F}",
                  vyk::reg::View::k64, &k),
              0u);
    store->set_value(k, u"UpperFilters", REG_MULTI_SZ, vyk::reg::multi_sz_data({u"VykSystem"}));
  }

  fs::path C() const { return dir_ / "mnt" / "C"; }
  fs::path Image() const { return dir_ / "disks" / "disk0.img"; }

  void Boot() {
    std::string out;
    ASSERT_EQ(sh(kMachine + " boot " + dir_.string(), &out), 0) << out;
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (mounts_under(dir_ / "mnt").empty() && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(20ms);
    ASSERT_EQ(mounts_under(dir_ / "mnt"), std::vector<std::string>{C().string()});
  }
  void Shutdown() {
    std::string out;
    ASSERT_EQ(sh(kMachine + " shutdown " + dir_.string(), &out), 0) << out;
    EXPECT_TRUE(mounts_under(dir_).empty());
  }
  void PowerCut() {
    std::string out;
    ASSERT_EQ(sh(kMachine + " kill " + dir_.string(), &out), 0) << out;
  }

  bool Control(ULONG code, void* in, DWORD in_len, void* out, DWORD out_len) {
    HANDLE h = CreateFileW(vyksystem::kControlDeviceUserPath, GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      ADD_FAILURE() << "control device: " << GetLastError();
      return false;
    }
    DWORD n = 0;
    const bool ok = DeviceIoControl(h, code, in, in_len, out, out_len, &n, nullptr);
    if (!ok) ADD_FAILURE() << std::hex << code << ": " << std::dec << GetLastError();
    CloseHandle(h);
    return ok;
  }
  vyksystem::EngineStatus Status() {
    vyksystem::EngineStatus s{};
    Control(IOCTL_VYKSYSTEM_GET_STATUS, nullptr, 0, &s, sizeof s);
    return s;
  }
  void ExpectProtectedFromBoot() {
    const vyksystem::EngineStatus s = Status();
    ASSERT_EQ(s.ProtectionState, vyksystem::kProtectedSinceStart);
    EXPECT_EQ(s.CacheMode, vyksystem::kCacheFreeSpace);
    EXPECT_GT(s.FreeSectors, 0u);
  }

  // The disk image and the partition's sectors in use by its own bitmap.
  void Snapshot(VolumeImage* out) {
    out->disk = read_all(Image());
    ASSERT_GT(out->disk.size(), kPartitionOffset + 512);
    const fs::path part = top_ / "part.img";
    write_all(part, out->disk.substr(kPartitionOffset));
    std::string bitmap;
    ASSERT_EQ(sh("ntfscat " + part.string() + " '$Bitmap' 2>/dev/null", &bitmap), 0);
    fs::remove(part);
    const auto* boot = reinterpret_cast<const uint8_t*>(out->disk.data() + kPartitionOffset);
    ASSERT_EQ(vyk::le16(boot + 11), 512u);
    const unsigned per_cluster = boot[13];
    const uint64_t volume_sectors = vyk::le64(boot + 40);
    const uint64_t part_sectors = (out->disk.size() - kPartitionOffset) / 512;
    ASSERT_GE(part_sectors, volume_sectors);
    // Sectors past the clusters (the backup boot sector) count as used.
    out->used.assign(part_sectors, true);
    const uint64_t clusters = volume_sectors / per_cluster;
    ASSERT_GE(bitmap.size() * 8, clusters);
    for (uint64_t c = 0; c < clusters; ++c) {
      const bool in_use = (static_cast<uint8_t>(bitmap[c / 8]) >> (c % 8)) & 1;
      for (unsigned i = 0; i < per_cluster; ++i) out->used[c * per_cluster + i] = in_use;
    }
  }

  // Every sector outside the partition and every sector in use before the
  // session holds what it held then.
  void ExpectUsedSectorsAsBefore() {
    const std::string now = read_all(Image());
    ASSERT_EQ(now.size(), before_.disk.size());
    ASSERT_EQ(now.compare(0, kPartitionOffset, before_.disk, 0, kPartitionOffset), 0) << "outside the partition";
    uint64_t changed = 0, first = 0, free_changed = 0;
    for (uint64_t s = 0; s < before_.used.size(); ++s) {
      const bool same = now.compare(kPartitionOffset + s * 512, 512, before_.disk, kPartitionOffset + s * 512, 512) == 0;
      if (same) continue;
      if (!before_.used[s]) {
        ++free_changed;
        continue;
      }
      if (changed++ == 0) first = s;
    }
    EXPECT_EQ(changed, 0u) << "sectors in use before the session changed; first " << first;
    // The session's writes went somewhere: into the free space.
    EXPECT_GT(free_changed, 0u);
  }

  void ExpectClean() {
    const fs::path part = top_ / "part.img";
    ASSERT_EQ(sh("dd if=" + Image().string() + " of=" + part.string() + " bs=1M skip=1 status=none"), 0);
    std::string out;
    EXPECT_EQ(sh("ntfsfix -n " + part.string(), &out), 0) << out;
    EXPECT_NE(out.find("processed successfully"), std::string::npos) << out;
    fs::remove(part);
  }

  // The file as the image holds it; "" with ok false when it is not there.
  std::string FromImage(const std::string& name, bool* ok) {
    const fs::path part = top_ / "part.img";
    EXPECT_EQ(sh("dd if=" + Image().string() + " of=" + part.string() + " bs=1M skip=1 status=none"), 0);
    std::string out;
    *ok = sh("ntfscat " + part.string() + " '" + name + "' 2>/dev/null", &out) == 0;
    fs::remove(part);
    return out;
  }

  // Creates, changes and deletes files at the letter, and flushes them
  // down to the volume.
  void ChangeFiles() {
    fs::create_directories(C() / "New");
    ASSERT_NO_FATAL_FAILURE(write_all(C() / "New" / "big.bin", big_));
    ASSERT_NO_FATAL_FAILURE(write_all(C() / "small.txt", kSmall));
    ASSERT_NO_FATAL_FAILURE(write_all(C() / "Docs" / "change.txt", kNew));
    fs::remove(C() / "delete.bin");
    ::sync();
    EXPECT_TRUE(read_all(C() / "New" / "big.bin") == big_);
    EXPECT_FALSE(fs::exists(C() / "delete.bin"));
  }

  static constexpr char kOld[] = "before the session\n";
  static constexpr char kNew[] = "changed during the session, and longer than it was\n";
  static constexpr char kSmall[] = "one line\n";
  const std::string deleted_ = random_bytes(70001, 3);
  const std::string big_ = random_bytes(1'500'001, 7);
  fs::path top_, dir_;
  VolumeImage before_;
};

TEST_F(VirtualModeTest, DiscardLeavesTheVolumeAsBefore) {
  ASSERT_NO_FATAL_FAILURE(Boot());
  ASSERT_NO_FATAL_FAILURE(ExpectProtectedFromBoot());
  ASSERT_NO_FATAL_FAILURE(ChangeFiles());
  ASSERT_NO_FATAL_FAILURE(Shutdown());  // discard is the default action
  ExpectUsedSectorsAsBefore();
  ExpectClean();

  ASSERT_NO_FATAL_FAILURE(Boot());
  ASSERT_NO_FATAL_FAILURE(ExpectProtectedFromBoot());
  EXPECT_FALSE(fs::exists(C() / "New"));
  EXPECT_FALSE(fs::exists(C() / "small.txt"));
  EXPECT_EQ(read_all(C() / "Docs" / "change.txt"), kOld);
  EXPECT_TRUE(read_all(C() / "delete.bin") == deleted_) << "the deleted file is not back as it was";
  ASSERT_NO_FATAL_FAILURE(Shutdown());
  ExpectUsedSectorsAsBefore();
}

TEST_F(VirtualModeTest, CommitPutsTheSessionOnTheVolume) {
  ASSERT_NO_FATAL_FAILURE(Boot());
  ASSERT_NO_FATAL_FAILURE(ExpectProtectedFromBoot());
  ASSERT_NO_FATAL_FAILURE(ChangeFiles());
  // Adjacent clusters written last to first, each reaching the volume
  // before the next: redirected runs that block each other at commit.
  const std::string reverse = random_bytes(64 * 4096, 5);
  {
    const int fd = ::open((C() / "reverse.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    for (int i = 63; i >= 0; --i) {
      ASSERT_EQ(::pwrite(fd, reverse.data() + i * 4096, 4096, i * 4096), 4096);
      ASSERT_EQ(::fsync(fd), 0);
    }
    ::close(fd);
  }
  vyksystem::ControlRecord c{};
  c.Value = 1;  // commit
  ASSERT_TRUE(Control(IOCTL_VYKSYSTEM_SET_SHUTDOWN_ACTION, &c, sizeof c, &c, sizeof c));
  EXPECT_EQ(Status().ShutdownAction, 1);
  ASSERT_NO_FATAL_FAILURE(Shutdown());
  ExpectClean();
  bool ok = false;
  EXPECT_TRUE(FromImage("/New/big.bin", &ok) == big_) << "the new file is not in the image as written";
  EXPECT_TRUE(ok);
  EXPECT_EQ(FromImage("/small.txt", &ok), kSmall);
  EXPECT_TRUE(FromImage("/reverse.bin", &ok) == reverse) << "the file written backwards is not in the image";
  EXPECT_EQ(FromImage("/Docs/change.txt", &ok), kNew);
  FromImage("/delete.bin", &ok);
  EXPECT_FALSE(ok) << "a deleted file came back";

  ASSERT_NO_FATAL_FAILURE(Boot());
  ASSERT_NO_FATAL_FAILURE(ExpectProtectedFromBoot());
  EXPECT_TRUE(read_all(C() / "New" / "big.bin") == big_) << "the new file is not back as written";
  EXPECT_EQ(read_all(C() / "Docs" / "change.txt"), kNew);
  EXPECT_FALSE(fs::exists(C() / "delete.bin"));
  ASSERT_NO_FATAL_FAILURE(Shutdown());
  ExpectClean();
}

TEST_F(VirtualModeTest, PowerCutMidSessionLeavesTheVolumeAsBefore) {
  ASSERT_NO_FATAL_FAILURE(Boot());
  ASSERT_NO_FATAL_FAILURE(ExpectProtectedFromBoot());
  ASSERT_NO_FATAL_FAILURE(ChangeFiles());
  // More writes still going on when the power goes.
  ASSERT_NO_FATAL_FAILURE(write_all(C() / "New" / "late.bin", random_bytes(400'000, 11)));
  ASSERT_NO_FATAL_FAILURE(PowerCut());
  ExpectUsedSectorsAsBefore();
  ExpectClean();
  bool ok = false;
  EXPECT_EQ(FromImage("/Docs/change.txt", &ok), kOld);
  EXPECT_TRUE(FromImage("/delete.bin", &ok) == deleted_) << "the deleted file is not in the image as it was";
  FromImage("/New/big.bin", &ok);
  EXPECT_FALSE(ok);
}

}  // namespace
