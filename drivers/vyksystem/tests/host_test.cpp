// The driver loaded by the kernel host of a booted machine, reached over the
// device socket as the service reaches it.
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "drivers/vyksystem/tests/e2e_fixture.h"
#include "drivers/vyksystem/tests/request_sizes.h"
#include "drivers/vyksystem/vyksystem_interface.h"
#include "platform/base/status.h"
#include "platform/win/device/device.h"
#include "tests/support/machine.h"

namespace fs = std::filesystem;

namespace {

constexpr uint64_t kPartitionOffset = 1 << 20;  // the machine's system partition
const char16_t kHidden[] = u"\\\\.\\83D7190E379A8418258E9BB516CD810F";

class HostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vyk-vyksystem-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ::chmod(dir_.c_str(), 0755);  // the unprivileged child must reach run/kernel.sock
    setenv("VYK_ROOT", dir_.c_str(), 1);
    std::string out;
    ASSERT_EQ(vyk::test::machine("create " + dir_.string() + " --size-mib=32", &out), 0) << out;
    vyksystem::DriverParameters p{};
    p.SystemDriveLetter = 'C';
    std::memcpy(p.KeyText, "host-test", 9);
    const std::u16string run = u"C:\\vyk.dat";
    std::memcpy(p.RunParameterPath, run.data(), run.size() * 2);
    p.Signature = vyksystem::kRecordSignature;
    ASSERT_NO_FATAL_FAILURE(vyksystem::e2e::InstallVykSystem(dir_, p));
    vyk::test::keep_mounts_private();  // as root the boot mounts C:
    ASSERT_EQ(vyk::test::machine("boot " + dir_.string(), &out), 0) << out;
  }

  void TearDown() override {
    std::string out;
    vyk::test::machine("kill " + dir_.string(), &out);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  HANDLE open(const char16_t* name, DWORD flags = 0) {
    return CreateFileW(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                       nullptr, OPEN_EXISTING, flags, nullptr);
  }

  fs::path dir_;
};

TEST_F(HostTest, ShortBuffersAndUnknownCodesOverTheSocket) {
  HANDLE h = open(u"\\\\.\\VYKSYSTEM");
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
  std::vector<uint8_t> buffer(16384, 0);
  for (const auto& c : vyksystem::test::kRequestSizes) {
    SCOPED_TRACE(testing::Message() << std::hex << c.code);
    DWORD n = 99;
    EXPECT_FALSE(DeviceIoControl(h, c.code, buffer.data(), c.needed, buffer.data(), c.needed - 1,
                                 &n, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA));
    EXPECT_EQ(n, 0u);
  }
  DWORD n = 99;
  EXPECT_FALSE(DeviceIoControl(h, vyksystem::VykControlCode(0xF23), buffer.data(), 512,
                               buffer.data(), 512, &n, nullptr));
  EXPECT_EQ(GetLastError(), vyk::win32_from_ntstatus(STATUS_NOT_IMPLEMENTED));
  EXPECT_EQ(n, 0u);

  // The system volume was recognised at boot.
  vyksystem::EngineStatus status{};
  ASSERT_TRUE(DeviceIoControl(h, IOCTL_VYKSYSTEM_GET_STATUS, nullptr, 0, &status, sizeof status, &n,
                              nullptr))
      << GetLastError();
  EXPECT_EQ(n, 512u);
  EXPECT_EQ(status.Phase, vyksystem::kPhaseReady);
  CloseHandle(h);
}

TEST_F(HostTest, OverflowWaitPendsUntilItsHandleCloses) {
  HANDLE h = open(u"\\\\.\\VYKSYSTEM", FILE_FLAG_OVERLAPPED);
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
  OVERLAPPED ov{};
  ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  EXPECT_FALSE(DeviceIoControl(h, IOCTL_VYKSYSTEM_WAIT_CACHE_OVERFLOW, nullptr, 0, nullptr, 0,
                               nullptr, &ov));
  ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
  EXPECT_EQ(WaitForSingleObject(ov.hEvent, 100), static_cast<DWORD>(WAIT_TIMEOUT));
  ASSERT_TRUE(CloseHandle(h));
  ASSERT_EQ(WaitForSingleObject(ov.hEvent, 10000), static_cast<DWORD>(WAIT_OBJECT_0));
  EXPECT_EQ(static_cast<NTSTATUS>(ov.Internal), STATUS_CANCELLED);
  CloseHandle(ov.hEvent);
}

TEST_F(HostTest, OnlyAdministratorsReachTheControlAndDirectVolumeDevices) {
  HANDLE h = open(u"\\\\.\\VYKSYSTEM");
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
  vyksystem::MountRecord r{};
  r.Hidden = 1;
  DWORD n = 0;
  ASSERT_TRUE(DeviceIoControl(h, IOCTL_VYKSYSTEM_SP_MOUNT, &r, sizeof r, &r, sizeof r, &n, nullptr))
      << GetLastError();

  // Root reads the real volume through it.
  HANDLE dv = open(kHidden);
  ASSERT_NE(dv, INVALID_HANDLE_VALUE) << GetLastError();
  std::vector<uint8_t> data(4096);
  OVERLAPPED at{};
  at.s.Offset = 8192;
  ASSERT_TRUE(ReadFile(dv, data.data(), 4096, &n, &at)) << GetLastError();
  EXPECT_EQ(n, 4096u);
  std::ifstream image(dir_ / "disks" / "disk0.img", std::ios::binary);
  image.seekg(static_cast<std::streamoff>(kPartitionOffset + 8192));
  std::vector<uint8_t> raw(4096);
  image.read(reinterpret_cast<char*>(raw.data()), 4096);
  EXPECT_EQ(data, raw);
  CloseHandle(dv);

  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(100);
    int bits = 0;
    for (const char16_t* name : {u"\\\\.\\VYKSYSTEM", kHidden}) {
      bits <<= 1;
      HANDLE x =
          CreateFileW(name, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
      if (x == INVALID_HANDLE_VALUE && GetLastError() == ERROR_ACCESS_DENIED) bits |= 1;
    }
    _exit(bits);
  }
  int st = 0;
  ASSERT_EQ(waitpid(child, &st, 0), child);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 3);

  vyksystem::ControlRecord c{};
  EXPECT_TRUE(
      DeviceIoControl(h, IOCTL_VYKSYSTEM_SP_DISMOUNT, &c, sizeof c, &c, sizeof c, &n, nullptr))
      << GetLastError();
  CloseHandle(h);
}

TEST_F(HostTest, ACleanShutdownEndsWithTheDevicesStillMounted) {
  HANDLE h = open(u"\\\\.\\VYKSYSTEM");
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
  vyksystem::MountRecord r{};
  r.Hidden = 1;
  DWORD n = 0;
  ASSERT_TRUE(
      DeviceIoControl(h, IOCTL_VYKSYSTEM_SP_MOUNT, &r, sizeof r, &r, sizeof r, &n, nullptr));
  CloseHandle(h);
  std::string out;
  ASSERT_EQ(vyk::test::machine("shutdown " + dir_.string(), &out), 0) << out;
  std::ifstream log(dir_ / "log" / "kernel.log");
  const std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("vyk-kernel: stopped"), std::string::npos) << text;
}

}  // namespace
