#include "drivers/vyksystem/tests/e2e_fixture.h"

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "drivers/vyksystem/run_parameter.h"
#include "platform/base/utf.h"
#include "platform/win/device/device.h"
#include "platform/win/registry/regstore.h"
#include "tests/support/machine.h"
#include "tests/support/tools.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace vyksystem::e2e {

namespace {

const char16_t kModule[] = u"" VYK_BINARY_DIR_PATH "/lib/vyksystem.so";
constexpr char16_t kMachineKey[] = u"HKLM\\SYSTEM\\CurrentControlSet\\Control\\VykMachine";

}  // namespace

void BootedMachine::SetUp() {
  if (std::string why = why_not_runnable(); !why.empty()) GTEST_SKIP() << why;
  char tmpl[] = "/tmp/vyk-e2e-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  top_ = tmpl;
  ::chmod(top_.c_str(), 0755);
  dir_ = top_ / "m";
  setenv("VYK_ROOT", dir_.c_str(), 1);
  std::string out;
  ASSERT_EQ(vyk::test::machine(
                "create " + dir_.string() + " --size-mib=" + std::to_string(disk_mib_), &out),
            0)
      << out;
  InstallDriver();
}

void BootedMachine::TearDown() {
  if (top_.empty()) return;
  vyk::test::clear_machine(dir_);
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

void InstallVykSystem(const fs::path& dir, const DriverParameters& p) {
  std::shared_ptr<vyk::reg::Store> store;
  vyk::reg::KeyId k = 0;
  ASSERT_NO_FATAL_FAILURE(
      vyk::test::install_driver(dir, u"VykSystem", u"Pnp Filter", kModule, &store, &k));
  const auto* bytes = reinterpret_cast<const uint8_t*>(&p);
  store->set_value(k, u"Parameters", REG_BINARY, std::vector<uint8_t>(bytes, bytes + sizeof p));
  ASSERT_EQ(store->create_key(u"HKLM\\SYSTEM\\CurrentControlSet\\Control\\Class\\{71A27CDD-812A-"
                              u"11D0-BEC7-08002BE2092F}",
                              vyk::reg::View::k64, &k),
            0u);
  store->set_value(k, u"UpperFilters", REG_MULTI_SZ, vyk::reg::multi_sz_data({u"VykSystem"}));
}

void BootedMachine::InstallDriver() { InstallVykSystem(dir_, Parameters()); }

void BootedMachine::AddDisk(const std::string& name, uint64_t mib, const std::string& label) {
  const fs::path image = Image(name);
  std::string out;
  ASSERT_EQ(sh("truncate -s " + std::to_string(mib) + "M " + image.string(), &out), 0) << out;
  if (!label.empty()) {
    ASSERT_EQ(sh("echo 'start=2048, type=7' | sfdisk --quiet --no-reread --no-tell-kernel " +
                     image.string(),
                 &out),
              0)
        << out;
    const fs::path part = top_ / (name + ".part");
    ASSERT_TRUE(vyk::test::make_ntfs_image(part.string(), uint64_t(mib - 1) << 20,
                                           "-L " + label + " -p 2048 -H 255 -S 63"));
    ASSERT_EQ(sh("dd if=" + part.string() + " of=" + image.string() +
                     " bs=1M seek=1 conv=notrunc,sparse status=none",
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

void BootedMachine::Boot(const std::string& letters) { vyk::test::boot_machine(dir_, letters); }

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
  ASSERT_EQ(vyk::test::machine("shutdown " + dir_.string(), &out), 0) << out;
  EXPECT_TRUE(mounts_under(dir_).empty());
}

void BootedMachine::PowerCut() {
  std::string out;
  ASSERT_EQ(vyk::test::machine("kill " + dir_.string(), &out), 0) << out;
}

DWORD BootedMachine::TryControl(ULONG code, void* in, DWORD in_len, void* out, DWORD out_len) {
  return ControlRequest(code, in, in_len, out, out_len);
}

DWORD ControlRequest(ULONG code, void* in, DWORD in_len, void* out, DWORD out_len) {
  HANDLE h = CreateFileW(kControlDeviceUserPath, GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return GetLastError();
  DWORD n = 0;
  const DWORD error =
      DeviceIoControl(h, code, in, in_len, out, out_len, &n, nullptr) ? 0 : GetLastError();
  CloseHandle(h);
  return error;
}

bool BootedMachine::Control(ULONG code, void* in, DWORD in_len, void* out, DWORD out_len) {
  const DWORD error = TryControl(code, in, in_len, out, out_len);
  if (error) ADD_FAILURE() << std::hex << code << ": " << std::dec << error;
  return error == 0;
}

bool BootedMachine::RefusedToNobody(const char16_t* name) {
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    HANDLE h = CreateFileW(name, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    ::_exit(h == INVALID_HANDLE_VALUE && GetLastError() == ERROR_ACCESS_DENIED ? 0 : 1);
  }
  int status = 0;
  return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

bool BootedMachine::RootReads(const char16_t* name) {
  HANDLE h = CreateFileW(name, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  std::vector<uint8_t> sector(512);
  DWORD n = 0;
  const bool ok = ReadFile(h, sector.data(), 512, &n, nullptr) && n == 512;
  CloseHandle(h);
  return ok;
}

EngineStatus BootedMachine::Status() {
  EngineStatus s{};
  Control(IOCTL_VYKSYSTEM_GET_STATUS, nullptr, 0, &s, sizeof s);
  return s;
}

std::string BootedMachine::FromImage(const std::string& name, bool* ok, const std::string& disk,
                                     uint64_t offset) {
  return vyk::test::ntfs_file(Image(disk), offset, name, top_ / "part.img", ok);
}

}  // namespace vyksystem::e2e
