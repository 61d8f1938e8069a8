#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "common/scoped.h"
#include "common/win_error.h"
#include "common/win_paths.h"
#include "common/win_system.h"
#include "platform/base/utf.h"
#include "platform/win/registry/registry.h"
#include "platform/win/sync/sync.h"
#include "platform/win/sysinfo.h"
#include "tests/support/log.h"
#include "tests/support/run.h"
#include "tests/support/temp.h"

using namespace vyk::test;
namespace fs = std::filesystem;

namespace {

TEST(WinPaths, HostPathMapping) {
  TempMachine m;
  fs::create_directories(m.dir().path() / "mnt/C/Program Files/Karvesto");
  const std::string c = m.dir().str("mnt/C");
  struct Case {
    const char16_t* in;
    std::optional<std::string> out;
  } cases[] = {
      {u"C:\\Program Files\\Karvesto\\vykmon.exe", c + "/Program Files/Karvesto/vykmon.exe"},
      {u"c:\\PROGRAM FILES\\karvesto", c + "/Program Files/Karvesto"},  // existing names' case
      {u"\\??\\C:\\x\\y", c + "/x/y"},
      {u"\\\\?\\C:\\x", c + "/x"},
      {u"C:\\a\\..\\..\\..\\etc", c + "/etc"},  // ".." stops at the drive's root
      {u"C:", c},
      {u"d:\\z", m.dir().str("mnt/D") + "/z"},
      {u"/var/log/x.log", std::string("/var/log/x.log")},
      {u"rel\\dir\\f", std::string("rel/dir/f")},
      {u"\\Device\\HarddiskVolume1\\x", std::nullopt},
      {u"\\\\server\\share", std::nullopt},
      {u"", std::nullopt},
  };
  for (const auto& k : cases) EXPECT_EQ(win::host_path(k.in), k.out) << vyk::u8(k.in);
  EXPECT_EQ(win::windows_path(c + "/Windows/system32"), u"C:\\Windows\\system32");
  EXPECT_EQ(win::windows_path("/usr/bin/x"), u"/usr/bin/x");
}

TEST(WinPaths, ParentPath) {
  struct Case {
    const char16_t* in;
    const char16_t* out;
  } cases[] = {
      {u"C:\\a\\b.txt", u"C:\\a"},
      {u"C:\\a", u"C:\\"},
      {u"C:\\", u"C:\\"},
      {u"C:\\a\\", u"C:\\a"},
      {u"C:file", u"C:"},
      {u"\\file", u"\\"},
      {u"file", u""},
      {u"", u""},
      {u"\\\\server", u"\\\\"},
      {u"\\\\server\\share", u"\\\\server"},
  };
  for (const auto& k : cases) EXPECT_EQ(win::get_parent_path(k.in), k.out) << vyk::u8(k.in);
}

UINT failing_getter(char16_t*, UINT) {
  ::SetLastError(ERROR_ACCESS_DENIED);
  return 0;
}

UINT long_getter(char16_t* buf, UINT size) {
  static const std::u16string path = u"C:\\" + std::u16string(700, u'x');
  if (size <= path.size()) return static_cast<UINT>(path.size() + 1);
  std::copy(path.begin(), path.end(), buf);
  buf[path.size()] = 0;
  return static_cast<UINT>(path.size());
}

TEST(WinPaths, SpecialPaths) {
  EXPECT_EQ(win::get_special_path(win::os::GetWindowsDirectoryW), u"C:\\Windows");
  EXPECT_EQ(win::get_special_path(win::os::GetWindowsDirectoryW, u"vyk.sys"),
            u"C:\\Windows\\vyk.sys");
  EXPECT_EQ(win::get_special_path(win::os::GetSystemDirectoryW, u"drivers"),
            u"C:\\Windows\\system32\\drivers");
  // The temporary folder ends in "\": no second one.
  EXPECT_EQ(win::get_special_path(win::os::GetTempPathW, u"x.tmp"), u"C:\\Windows\\Temp\\x.tmp");
  EXPECT_EQ(win::get_special_path(long_getter).size(), 703u);
  try {
    win::get_special_path(failing_getter);
    ADD_FAILURE() << "no error";
  } catch (const win::os_error& e) {
    EXPECT_EQ(e.code(), ERROR_ACCESS_DENIED);
    EXPECT_EQ(std::string(e.what()).rfind("win::get_special_path: ", 0), 0u);
  }
}

TEST(WinPaths, DevicePath) {
  EXPECT_EQ(win::get_device_path(u""), u"");
  EXPECT_EQ(win::get_device_path(u"Q:\\x"), u"");  // no DOS device for Q:
  ASSERT_TRUE(
      win::os::DefineDosDeviceW(win::os::DDD_RAW_TARGET_PATH, u"C:", u"\\Device\\HarddiskVolume1"));
  EXPECT_EQ(win::get_device_path(u"c:\\Windows\\x.sys"),
            u"\\Device\\HarddiskVolume1\\Windows\\x.sys");
  EXPECT_EQ(win::get_device_path(u"C:"), u"\\Device\\HarddiskVolume1");
  ASSERT_TRUE(win::os::DefineDosDeviceW(win::os::DDD_REMOVE_DEFINITION, u"C:", nullptr));
  EXPECT_EQ(win::get_device_path(u"C:\\x"), u"");
}

TEST(WinNames, ModuleComputerAndProcess) {
  std::u16string self = win::get_module_file_name(nullptr);
  EXPECT_TRUE(self.ends_with(u"/common_tests")) << vyk::u8(self);

  char host[256] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  std::string first = std::string(host).substr(0, std::string(host).find('.'));
  EXPECT_EQ(win::get_computer_name(win::ComputerNamePhysicalDnsHostname), vyk::u16(first));
  std::u16string netbios = win::get_computer_name(win::ComputerNameNetBIOS);
  EXPECT_LE(netbios.size(), 15u);
  EXPECT_FALSE(netbios.empty());
  for (char16_t ch : netbios) EXPECT_FALSE(ch >= u'a' && ch <= u'z');
  EXPECT_EQ(win::get_computer_name(static_cast<win::COMPUTER_NAME_FORMAT>(99)), u"");

  std::u16string exe;
  std::u16string line = win::get_process_command_line(static_cast<uint32_t>(::getpid()), exe);
  EXPECT_NE(line.find(u"common_tests"), std::u16string::npos);
  EXPECT_EQ(exe, self);
  EXPECT_EQ(win::get_process_command_line(0x7FFFFFF0u, exe), u"");
  EXPECT_EQ(exe, u"");
  EXPECT_GT(win::get_installed_memory_kb(), 0u);
}

TEST(WinNames, TheMachineMaySetTheMemorySize) {
  TempMachine m;
  const uint64_t host = win::get_installed_memory_kb();
  ASSERT_GT(host, 0u);
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Control\\VykMachine",
                            0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  const DWORD mib = 384;
  ASSERT_EQ(RegSetValueExW(key, u"MemoryMiB", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&mib),
                           sizeof mib),
            ERROR_SUCCESS);
  EXPECT_EQ(win::get_installed_memory_kb(), 384u * 1024);
  MEMORYSTATUSEX st{};
  EXPECT_FALSE(GlobalMemoryStatusEx(&st)) << "dwLength unset";
  st.dwLength = sizeof st;
  ASSERT_TRUE(GlobalMemoryStatusEx(&st));
  EXPECT_EQ(st.ullTotalPhys, 384ull << 20);
  EXPECT_LE(st.ullAvailPhys, st.ullTotalPhys);
  // A value of another type is no setting: the host's size again.
  ASSERT_EQ(RegSetValueExW(key, u"MemoryMiB", 0, REG_SZ, reinterpret_cast<const BYTE*>(u"384"), 8),
            ERROR_SUCCESS);
  EXPECT_EQ(win::get_installed_memory_kb(), host);
  RegCloseKey(key);
}

// The pop-ups' display time comes from these two: defaults without the
// user's values, a DWORD duration and a string hover time when set.
TEST(WinNames, DesktopParametersComeFromTheUsersHive) {
  TempMachine m;
  DWORD duration = 0;
  UINT hover = 0;
  ASSERT_TRUE(SystemParametersInfoW(SPI_GETMESSAGEDURATION, 0, &duration, 0));
  ASSERT_TRUE(SystemParametersInfoW(SPI_GETMOUSEHOVERTIME, 0, &hover, 0));
  EXPECT_EQ(duration, 5u);
  EXPECT_EQ(hover, 400u);
  HKEY acc = nullptr, mouse = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, u"Control Panel\\Accessibility", 0, nullptr, 0,
                            KEY_ALL_ACCESS, nullptr, &acc, nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, u"Control Panel\\Mouse", 0, nullptr, 0,
                            KEY_ALL_ACCESS, nullptr, &mouse, nullptr),
            ERROR_SUCCESS);
  const DWORD secs = 120;
  ASSERT_EQ(RegSetValueExW(acc, u"MessageDuration", 0, REG_DWORD,
                           reinterpret_cast<const BYTE*>(&secs), sizeof secs),
            ERROR_SUCCESS);
  ASSERT_EQ(
      RegSetValueExW(mouse, u"MouseHoverTime", 0, REG_SZ, reinterpret_cast<const BYTE*>(u"650"), 8),
      ERROR_SUCCESS);
  ASSERT_TRUE(SystemParametersInfoW(SPI_GETMESSAGEDURATION, 0, &duration, 0));
  ASSERT_TRUE(SystemParametersInfoW(SPI_GETMOUSEHOVERTIME, 0, &hover, 0));
  EXPECT_EQ(duration, 120u);
  EXPECT_EQ(hover, 650u);
  // Not a number: the default.
  ASSERT_EQ(
      RegSetValueExW(mouse, u"MouseHoverTime", 0, REG_SZ, reinterpret_cast<const BYTE*>(u"x"), 4),
      ERROR_SUCCESS);
  ASSERT_TRUE(SystemParametersInfoW(SPI_GETMOUSEHOVERTIME, 0, &hover, 0));
  EXPECT_EQ(hover, 400u);
  RegCloseKey(acc);
  RegCloseKey(mouse);
  EXPECT_FALSE(SystemParametersInfoW(SPI_GETMESSAGEDURATION, 0, nullptr, 0));
  EXPECT_FALSE(SystemParametersInfoW(0x1234, 0, &duration, 0));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST(WinScoped, HoldersReleaseAndLogFailures) {
  LogCapture log;
  HANDLE ev = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(ev, nullptr);
  {
    ScopedHandle h(ev);
    h.Reset(ev);  // the same handle stays open
    EXPECT_TRUE(SetEvent(ev));
  }
  EXPECT_FALSE(CloseHandle(ev));  // closed by the holder
  EXPECT_EQ(win::details::log_CloseHandle(ev), ERROR_INVALID_HANDLE);
  EXPECT_TRUE(log.has("win::details::log_CloseHandle", "6"));

  HANDLE a = CreateEventW(nullptr, TRUE, FALSE, nullptr),
         b = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  {
    ScopedHandle h(a);
    h = b;  // closes a
    EXPECT_FALSE(SetEvent(a));
    EXPECT_TRUE(SetEvent(b));
  }
  EXPECT_FALSE(SetEvent(b));

  TempMachine m;
  ScopedRegKey key;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\T", 0, nullptr, 0, KEY_ALL_ACCESS,
                            nullptr, key.ReleaseAndGetAddressOf(), nullptr),
            0u);
  HKEY first = key.Get();
  ASSERT_EQ(
      RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE", 0, KEY_READ, key.ReleaseAndGetAddressOf()),
      0u);
  EXPECT_EQ(RegCloseKey(first), ERROR_INVALID_HANDLE);  // released before reuse

  CRITICAL_SECTION cs;
  InitializeCriticalSection(&cs);
  {
    CriticalSectionLock lock(cs);
    EXPECT_TRUE(TryEnterCriticalSection(&cs));  // recursive on this thread
    LeaveCriticalSection(&cs);
  }
  DeleteCriticalSection(&cs);

  WideBuffer buf(8);
  ASSERT_NE(buf.Data(), nullptr);
  EXPECT_EQ(buf.Length(), 8u);
  EXPECT_EQ(buf.Data()[7], u'\0');
  EXPECT_EQ(WideBuffer(0).Data(), nullptr);

  EXPECT_EQ(win::details::log_DeleteFile(vyk::u16(m.dir().str("missing")).c_str()),
            ERROR_FILE_NOT_FOUND);
  EXPECT_TRUE(log.has("win::details::log_DeleteFile", "not found " + m.dir().str("missing")));
  write_all(m.dir().str("gone"), "x");
  EXPECT_EQ(win::details::log_DeleteFile(m.dir().str("gone").c_str()), 0u);
  EXPECT_FALSE(fs::exists(m.dir().str("gone")));
}

}  // namespace
