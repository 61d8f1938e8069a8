// A booted machine's system volume mounted at its drive letter: files
// written there reach the disk image through the volume's stack, and
// neither a shutdown nor a power cut nor a crash of the kernel host leaves
// a mount or an ntfs-3g behind. The tests run in a private mount namespace
// of their own, as root.
#include <dirent.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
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

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const std::string kMachine = VYK_BINARY_DIR_PATH "/bin/vyk-machine";

int sh(const std::string& cmd, std::string* out = nullptr) {
  std::FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return -1;
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
  int st = ::pclose(p);
  if (out) *out = text;
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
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

// ntfs-3g processes serving a file of the machine.
std::vector<pid_t> ntfs3g_of(const fs::path& dir) {
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (all.rfind("ntfs-3g", 0) == 0 && all.find((dir / "dev").string()) != std::string::npos)
      out.push_back(std::stoi(name));
  }
  return out;
}

std::string why_no_mounts() {
  if (::geteuid() != 0) return "mount tests need root";
  if (::access("/dev/fuse", R_OK | W_OK) != 0) sh("modprobe fuse");
  if (::access("/dev/fuse", R_OK | W_OK) != 0) return "FUSE is not available (/dev/fuse missing; modprobe fuse failed)";
  if (sh("command -v ntfs-3g && command -v ntfscat") != 0) return "needs ntfs-3g and ntfscat (Debian: ntfs-3g)";
  static std::string namespace_error = [] {
    // Mounts made from here on stay in this process's own namespace.
    if (::unshare(CLONE_NEWNS) != 0) return std::string("unshare(CLONE_NEWNS) failed: ") + std::strerror(errno);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      return std::string("making / private failed: ") + std::strerror(errno);
    return std::string();
  }();
  return namespace_error;
}

class MountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = why_no_mounts(); !why.empty()) GTEST_SKIP() << why;
    char tmpl[] = "/tmp/vyk-mount-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    std::string out;
    ASSERT_EQ(sh(kMachine + " create " + (dir_ / "m").string() + " --size-mib=64", &out), 0) << out;
    dir_ /= "m";
  }
  void TearDown() override {
    if (dir_.empty()) return;
    sh(kMachine + " kill " + dir_.string());
    for (const std::string& p : mounts_under(dir_)) ::umount2(p.c_str(), MNT_DETACH);
    for (pid_t pid : ntfs3g_of(dir_)) ::kill(pid, SIGKILL);
    std::error_code ec;
    fs::remove_all(dir_.parent_path(), ec);
  }
  void boot() {
    std::string out;
    ASSERT_EQ(sh(kMachine + " boot " + dir_.string(), &out), 0) << out;
    // The letter's mount follows the boot shortly.
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (mounts_under(dir_ / "mnt").empty() && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(20ms);
    ASSERT_EQ(mounts_under(dir_ / "mnt"), std::vector<std::string>{(dir_ / "mnt" / "C").string()});
  }
  // The file as the image holds it, read by ntfs-3g's own tool.
  std::string from_image(const std::string& name) {
    const fs::path part = dir_.parent_path() / "part.img";
    EXPECT_EQ(sh("dd if=" + (dir_ / "disks" / "disk0.img").string() + " of=" + part.string() +
                 " bs=1M skip=1 status=none"), 0);
    std::string out;
    EXPECT_EQ(sh("ntfscat " + part.string() + " '" + name + "' 2>/dev/null", &out), 0) << out;
    fs::remove(part);
    return out;
  }
  void expect_nothing_left() {
    EXPECT_TRUE(mounts_under(dir_).empty());
    EXPECT_TRUE(ntfs3g_of(dir_).empty());
  }
  fs::path dir_;
};

std::string random_bytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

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
  std::string out;
  ASSERT_EQ(sh(kMachine + " shutdown " + dir_.string(), &out), 0) << out;
  expect_nothing_left();
  EXPECT_EQ(from_image("/Data/big.bin"), big);
  EXPECT_EQ(from_image("/small.txt"), small);
}

TEST_F(MountTest, PowerCutAndKernelCrashLeaveNoStaleMountOrProcess) {
  boot();
  std::ofstream(dir_ / "mnt" / "C" / "before.txt") << "kept";
  std::string out;
  ASSERT_EQ(sh(kMachine + " kill " + dir_.string(), &out), 0) << out;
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
  sh(kMachine + " kill " + dir_.string() + " >/dev/null; true");  // only vyk-scm is left to stop
  boot();
  EXPECT_EQ(ntfs3g_of(dir_).size(), 1u);
  EXPECT_EQ(mounts_under(dir_).size(), 2u);  // dev/ and mnt/C, once each
  std::string text;
  std::getline(std::ifstream(dir_ / "mnt" / "C" / "before.txt"), text);
  EXPECT_EQ(text, "kept");
  ASSERT_EQ(sh(kMachine + " shutdown " + dir_.string(), &out), 0) << out;
  expect_nothing_left();
}

}  // namespace
