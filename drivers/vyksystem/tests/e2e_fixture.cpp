#include "drivers/vyksystem/tests/e2e_fixture.h"

#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "drivers/vyksystem/run_parameter.h"
#include "platform/base/utf.h"
#include "platform/win/device.h"
#include "platform/win/regstore.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace vyksystem::e2e {

namespace {

const std::string kMachine = VYK_BINARY_DIR_PATH "/bin/vyk-machine";
const char16_t kModule[] = u"" VYK_BINARY_DIR_PATH "/lib/vyksystem.so";
constexpr char16_t kMachineKey[] = u"HKLM\\SYSTEM\\CurrentControlSet\\Control\\VykMachine";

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

}  // namespace

int sh(const std::string& cmd, std::string* out) {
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

std::string why_not_runnable() {
  if (::geteuid() != 0) return "needs root (mounts)";
  if (::access("/dev/fuse", R_OK | W_OK) != 0) sh("modprobe fuse");
  if (::access("/dev/fuse", R_OK | W_OK) != 0) return "FUSE is not available (/dev/fuse missing; modprobe fuse failed)";
  if (sh("command -v ntfs-3g && command -v ntfscat && command -v ntfsfix && command -v mkntfs") != 0)
    return "needs ntfs-3g, ntfscat, ntfsfix and mkntfs (Debian: ntfs-3g)";
  static const std::string namespace_error = [] {
    if (::unshare(CLONE_NEWNS) != 0) return std::string("unshare(CLONE_NEWNS) failed: ") + std::strerror(errno);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      return std::string("making / private failed: ") + std::strerror(errno);
    return std::string();
  }();
  return namespace_error;
}

void BootedMachine::SetUp() {
  if (std::string why = why_not_runnable(); !why.empty()) GTEST_SKIP() << why;
  char tmpl[] = "/tmp/vyk-e2e-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  top_ = tmpl;
  ::chmod(top_.c_str(), 0755);
  dir_ = top_ / "m";
  setenv("VYK_ROOT", dir_.c_str(), 1);
  std::string out;
  ASSERT_EQ(sh(kMachine + " create " + dir_.string() + " --size-mib=" + std::to_string(disk_mib_), &out), 0) << out;
  InstallDriver();
}

void BootedMachine::TearDown() {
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

DriverParameters BootedMachine::Parameters() {
  DriverParameters p{};
  p.SystemDriveLetter = 'C';
  std::memcpy(p.KeyText, kKeyText, sizeof kKeyText - 1);
  const std::u16string run = u"C:\\vyk.dat";
  std::memcpy(p.RunParameterPath, run.data(), run.size() * 2);
  p.Signature = kRecordSignature;
  return p;
}

void BootedMachine::InstallDriver() {
  auto store = vyk::reg::Store::open(dir_ / "registry.db");
  ASSERT_NE(store, nullptr);
  vyk::reg::KeyId k = 0;
  ASSERT_EQ(store->create_key(u"HKLM\\SYSTEM\\CurrentControlSet\\Services\\VykSystem", vyk::reg::View::k64, &k),
            0u);
  store->set_value(k, u"Type", REG_DWORD, vyk::reg::dword_data(1));
  store->set_value(k, u"Start", REG_DWORD, vyk::reg::dword_data(0));
  store->set_value(k, u"Group", REG_SZ, vyk::reg::sz_data(u"Pnp Filter"));
  store->set_value(k, u"VykModule", REG_SZ, vyk::reg::sz_data(kModule));
  const DriverParameters p = Parameters();
  const auto* bytes = reinterpret_cast<const uint8_t*>(&p);
  store->set_value(k, u"Parameters", REG_BINARY, std::vector<uint8_t>(bytes, bytes + sizeof p));
  ASSERT_EQ(store->create_key(
                u"HKLM\\SYSTEM\\CurrentControlSet\\Control\\Class\\{71A27CDD-812A-11D0-BEC7-08002BE2092F}",
                vyk::reg::View::k64, &k),
            0u);
  store->set_value(k, u"UpperFilters", REG_MULTI_SZ, vyk::reg::multi_sz_data({u"VykSystem"}));
}

void BootedMachine::AddDisk(const std::string& name, uint64_t mib, const std::string& label) {
  const fs::path image = Image(name);
  std::string out;
  ASSERT_EQ(sh("truncate -s " + std::to_string(mib) + "M " + image.string(), &out), 0) << out;
  if (!label.empty()) {
    ASSERT_EQ(sh("echo 'start=2048, type=7' | sfdisk --quiet --no-reread --no-tell-kernel " + image.string(), &out),
              0)
        << out;
    const fs::path part = top_ / (name + ".part");
    ASSERT_EQ(sh("truncate -s " + std::to_string(mib - 1) + "M " + part.string() + " && mkntfs -Q -F -q -L " +
                     label + " -p 2048 -H 255 -S 63 " + part.string() + " && dd if=" + part.string() + " of=" +
                     image.string() + " bs=1M seek=1 conv=notrunc,sparse status=none",
                 &out),
              0)
        << out;
    fs::remove(part);
  }
  disks_.push_back("disks/" + name + ".img");
  auto store = vyk::reg::Store::open(dir_ / "registry.db");
  ASSERT_NE(store, nullptr);
  vyk::reg::KeyId k = 0;
  ASSERT_EQ(store->create_key(kMachineKey, vyk::reg::View::k64, &k), 0u);
  std::vector<std::u16string> list;
  for (const std::string& d : disks_) list.push_back(vyk::u16(d));
  store->set_value(k, u"Disks", REG_MULTI_SZ, vyk::reg::multi_sz_data(list));
}

bool BootedMachine::WaitMounted(char letter, bool mounted) {
  const auto end = std::chrono::steady_clock::now() + 30s;
  for (;;) {
    bool there = false;
    for (const std::string& p : mounts_under(dir_ / "mnt")) there |= p == Letter(letter).string();
    if (there == mounted) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
}

void BootedMachine::Boot(const std::string& letters) {
  std::string out;
  ASSERT_EQ(sh(kMachine + " boot " + dir_.string(), &out), 0) << out;
  std::vector<std::string> want;
  for (char l : letters) want.push_back(Letter(l).string());
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (mounts_under(dir_ / "mnt").size() < want.size() && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(20ms);
  std::vector<std::string> got = mounts_under(dir_ / "mnt");
  std::sort(got.begin(), got.end());
  ASSERT_EQ(got, want);
}

void BootedMachine::ProtectFromNextBoot() {
  RunParameter r{};
  r.ProtectOnBoot = 1;
  r.CacheMode = kCacheFreeSpace;
  char key_text[kKeyTextBytes] = {};
  std::memcpy(key_text, kKeyText, sizeof kKeyText - 1);
  const auto sealed = SealRunParameter(r, CipherKeyFromText(key_text));
  ASSERT_NO_FATAL_FAILURE(write_all(C() / "vyk.dat", std::string(sealed.begin(), sealed.end())));
}

void BootedMachine::Shutdown() {
  std::string out;
  ASSERT_EQ(sh(kMachine + " shutdown " + dir_.string(), &out), 0) << out;
  EXPECT_TRUE(mounts_under(dir_).empty());
}

void BootedMachine::PowerCut() {
  std::string out;
  ASSERT_EQ(sh(kMachine + " kill " + dir_.string(), &out), 0) << out;
}

DWORD BootedMachine::TryControl(ULONG code, void* in, DWORD in_len, void* out, DWORD out_len) {
  HANDLE h = CreateFileW(kControlDeviceUserPath, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return GetLastError();
  DWORD n = 0;
  const DWORD error = DeviceIoControl(h, code, in, in_len, out, out_len, &n, nullptr) ? 0 : GetLastError();
  CloseHandle(h);
  return error;
}

bool BootedMachine::Control(ULONG code, void* in, DWORD in_len, void* out, DWORD out_len) {
  const DWORD error = TryControl(code, in, in_len, out, out_len);
  if (error) ADD_FAILURE() << std::hex << code << ": " << std::dec << error;
  return error == 0;
}

EngineStatus BootedMachine::Status() {
  EngineStatus s{};
  Control(IOCTL_VYKSYSTEM_GET_STATUS, nullptr, 0, &s, sizeof s);
  return s;
}

std::string BootedMachine::FromImage(const std::string& name, bool* ok, const std::string& disk, uint64_t offset) {
  const fs::path part = top_ / "part.img";
  EXPECT_EQ(sh("dd if=" + Image(disk).string() + " of=" + part.string() + " bs=1M iflag=skip_bytes skip=" +
               std::to_string(offset) + " status=none"),
            0);
  std::string out;
  *ok = sh("{ ntfscat " + part.string() + " '" + name + "' 2>/dev/null; }", &out) == 0;
  fs::remove(part);
  return out;
}

}  // namespace vyksystem::e2e
