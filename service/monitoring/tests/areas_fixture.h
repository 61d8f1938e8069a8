// A machine folder without a kernel for the areas' tests: C: is
// VYK_ROOT/mnt/C, known as \Device\HarddiskVolume1, with the folders and
// the environment block a fresh installation has, and users whose profiles
// are made on first use.
#pragma once
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/base/utf.h"
#include "platform/win/environment.h"
#include "platform/win/files.h"
#include "platform/win/identity/identity.h"
#include "platform/win/paths/drives.h"
#include "platform/win/registry/registry.h"
#include "platform/win/registry/regstore.h"
#include "tests/support/temp.h"

namespace areastest {

inline void PutText(HKEY root, const std::u16string& key, const std::u16string& name,
                    const std::u16string& value, DWORD type = REG_SZ, REGSAM view = 0) {
  HKEY k = nullptr;
  ASSERT_EQ(RegCreateKeyExW(root, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS | view, nullptr, &k,
                            nullptr),
            ERROR_SUCCESS);
  const auto data =
      type == REG_MULTI_SZ ? vyk::reg::multi_sz_data({value}) : vyk::reg::sz_data(value);
  ASSERT_EQ(RegSetValueExW(k, name.c_str(), 0, type, data.data(), static_cast<DWORD>(data.size())),
            ERROR_SUCCESS);
  RegCloseKey(k);
}

// The machine of the start-up tests, below c (the host folder of C:): two
// users' profiles, the second not logged on (its Run value "six" only in
// its ntuser.dat); one.exe to six.exe named by the machine's Run keys (both
// views), two services, an Image File Execution Options debugger and that
// user's hive; seven.exe and an empty file in the first user's Startup
// folder; a class-id subkey of the browser helpers.
inline void PlantStartupEntries(const std::filesystem::path& c, uid_t first, uid_t second) {
  constexpr char16_t kRun[] = u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";
  ASSERT_TRUE(vyk::win::make_user_profile(first));
  ASSERT_TRUE(vyk::win::make_user_profile(second));
  const std::u16string sid = vyk::win::user_sid_text_of(second);
  PutText(HKEY_USERS, sid + u"\\" + kRun, u"six", u"C:\\Apps\\six.exe");
  const std::u16string hive = vyk::win::user_profile_folder(second) + u"\\ntuser.dat";
  ASSERT_TRUE(DeleteFileW(hive.c_str()));
  HKEY k = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_USERS, sid.c_str(), 0, KEY_READ, &k), ERROR_SUCCESS);
  ASSERT_EQ(RegSaveKeyW(k, hive.c_str(), nullptr), ERROR_SUCCESS);
  RegCloseKey(k);
  ASSERT_EQ(SHDeleteKeyW(HKEY_USERS, sid.c_str()), ERROR_SUCCESS);
  auto file = [&c](const std::string& rel, const std::string& content) {
    std::filesystem::create_directories((c / rel).parent_path());
    std::ofstream(c / rel) << content;
  };
  for (const char* f : {"Apps/one.exe", "Apps/two.exe", "Windows/system32/drivers/three.sys",
                        "Windows/system32/drivers/four.sys", "Apps/five.exe", "Apps/six.exe"})
    file(f, "MZ");
  const std::string startup = "Users/" + std::to_string(first) +
                              "/AppData/Roaming/Microsoft/Windows/Start Menu/Programs/Startup/";
  file(startup + "seven.exe", "MZ");
  file(startup + "empty.exe", "");
  PutText(HKEY_LOCAL_MACHINE, kRun, u"one", u"\"C:\\Apps\\one.exe\" /silent");
  PutText(HKEY_LOCAL_MACHINE, kRun, u"two", u"C:\\Apps\\two.exe", REG_SZ, KEY_WOW64_32KEY);
  PutText(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Services\\three", u"ImagePath",
          u"\\SystemRoot\\System32\\drivers\\three.sys", REG_EXPAND_SZ);
  PutText(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Services\\four", u"ImagePath",
          u"system32\\drivers\\four.sys", REG_EXPAND_SZ);
  PutText(HKEY_LOCAL_MACHINE,
          u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Image File Execution Options\\x.exe",
          u"Debugger", u"C:\\Apps\\five.exe");
  PutText(HKEY_LOCAL_MACHINE,
          u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Browser Helper Objects\\"
          u"{3C374A40-BAE4-11CF-BF7D-00AA006946EE}",
          u"", u"helper");
}

class MachineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("VYK_ROOT", dir_.path().c_str(), 1);
    // Users reach the machine as on a booted one.
    std::filesystem::permissions(dir_.path(), std::filesystem::perms(0755));
    for (const char* f : {"Windows/system32/drivers/etc", "Windows/Temp", "ProgramData",
                          "Program Files", "Program Files (x86)", "Users"})
      std::filesystem::create_directories(dir_.path() / "mnt/C" / f);
    vyk::reg::Store::reset_machine();
    vyk::win::DriveRecord c;
    c.letter = u'C';
    c.device = u"\\Device\\HarddiskVolume1";
    c.file_system = u"NTFS";
    ASSERT_EQ(vyk::win::set_drive(c), 0u);
    constexpr char16_t kEnv[] = u"SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment";
    for (const auto& [name, value] :
         {std::pair<const char16_t*, const char16_t*>{u"SystemDrive", u"C:"},
          {u"SystemRoot", u"C:\\Windows"},
          {u"ProgramFiles", u"C:\\Program Files"},
          {u"ProgramFiles(x86)", u"C:\\Program Files (x86)"},
          {u"ProgramW6432", u"C:\\Program Files"},
          {u"ProgramData", u"C:\\ProgramData"},
          {u"ALLUSERSPROFILE", u"C:\\ProgramData"},
          {u"TEMP", u"C:\\Windows\\Temp"},
          {u"TMP", u"C:\\Windows\\Temp"}})
      Put(HKEY_LOCAL_MACHINE, kEnv, name, value);
  }
  void TearDown() override { vyk::reg::Store::reset_machine(); }

  static void Put(HKEY root, const std::u16string& key, const std::u16string& name,
                  const std::u16string& value, DWORD type = REG_SZ) {
    const auto data =
        type == REG_MULTI_SZ ? vyk::reg::multi_sz_data({value}) : vyk::reg::sz_data(value);
    PutRaw(root, key, name, type, data);
  }
  static void PutRaw(HKEY root, const std::u16string& key, const std::u16string& name, DWORD type,
                     const std::vector<uint8_t>& data, REGSAM view = 0) {
    HKEY k = nullptr;
    ASSERT_EQ(RegCreateKeyExW(root, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS | view, nullptr, &k,
                              nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(
        RegSetValueExW(k, name.c_str(), 0, type, data.data(), static_cast<DWORD>(data.size())),
        ERROR_SUCCESS);
    RegCloseKey(k);
  }
  std::filesystem::path Host(const std::string& rel) const { return dir_.path() / "mnt/C" / rel; }
  void File(const std::string& rel, const std::string& content = "MZ") const {
    std::filesystem::create_directories(Host(rel).parent_path());
    FILE* f = std::fopen(Host(rel).c_str(), "wb");
    ASSERT_NE(f, nullptr) << rel;
    std::fwrite(content.data(), 1, content.size(), f);
    std::fclose(f);
  }

  vyk::test::TempDir dir_{"vyk-areas"};
};

}  // namespace areastest
