// RegLoadKeyW and RegUnLoadKeyW: a saved tree loaded as a key, edited and
// written back; refusals; a loader killed after an acknowledged change.
#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "platform/base/utf.h"
#include "platform/win/registry/registry.h"
#include "platform/win/registry/tests/reg_fixture.h"

using vyk::reg::Store;

namespace {

class HiveTest : public FreshMachine {
 protected:
  // HKLM\SOFTWARE\<name> with a value and a subkey, saved to a new file.
  std::u16string SaveTree(const char16_t* name, const char* file) {
    HKEY k = nullptr;
    std::u16string sub = std::u16string(u"SOFTWARE\\") + name;
    EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, (sub + u"\\Sub").c_str(), 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &k, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(k);
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, sub.c_str(), 0, KEY_ALL_ACCESS, &k), ERROR_SUCCESS);
    std::vector<uint8_t> data = vyk::reg::sz_data(u"first");
    EXPECT_EQ(RegSetValueExW(k, u"Kept", 0, REG_SZ, data.data(), static_cast<DWORD>(data.size())),
              ERROR_SUCCESS);
    std::u16string path = vyk::u16((root_ / file).string());
    EXPECT_EQ(RegSaveKeyW(k, path.c_str(), nullptr), ERROR_SUCCESS);
    RegCloseKey(k);
    return path;
  }
  static std::u16string ReadSz(const char16_t* key, const char16_t* name) {
    HKEY k = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key, 0, KEY_READ, &k) != ERROR_SUCCESS)
      return u"<no key>";
    BYTE buf[256];
    DWORD size = sizeof buf, type = 0;
    LSTATUS e = RegQueryValueExW(k, name, nullptr, &type, buf, &size);
    RegCloseKey(k);
    if (e) return u"<no value>";
    return vyk::reg::sz_from_data(std::span<const uint8_t>(buf, size));
  }
  static LSTATUS SetSz(const char16_t* key, const char16_t* name, const char16_t* text) {
    HKEY k = nullptr;
    if (LSTATUS e = RegOpenKeyExW(HKEY_LOCAL_MACHINE, key, 0, KEY_WRITE, &k)) return e;
    std::vector<uint8_t> data = vyk::reg::sz_data(text);
    LSTATUS e = RegSetValueExW(k, name, 0, REG_SZ, data.data(), static_cast<DWORD>(data.size()));
    RegCloseKey(k);
    return e;
  }
  static bool Exists(const char16_t* key) {
    HKEY k = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key, 0, KEY_READ, &k) != ERROR_SUCCESS) return false;
    RegCloseKey(k);
    return true;
  }
  // The tree of a hive file, restored into a scratch key: its "Kept" value.
  std::u16string FileValue(const std::u16string& file, const char16_t* name) {
    HKEY k = nullptr;
    EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Scratch", 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &k, nullptr),
              ERROR_SUCCESS);
    LSTATUS e = RegRestoreKeyW(k, file.c_str(), 0);
    RegCloseKey(k);
    if (e) return u"<restore " + vyk::u16(std::to_string(e)) + u">";
    return ReadSz(u"SOFTWARE\\Scratch", name);
  }
};

TEST_F(HiveTest, ALoadedTreeIsEditedAndWrittenBackAtUnload) {
  const std::u16string file = SaveTree(u"Src", "software");
  ASSERT_EQ(RegLoadKeyW(HKEY_LOCAL_MACHINE, u"VIRTUAL", file.c_str()), ERROR_SUCCESS);
  EXPECT_EQ(ReadSz(u"VIRTUAL", u"Kept"), u"first");
  EXPECT_TRUE(Exists(u"VIRTUAL\\Sub"));
  ASSERT_EQ(SetSz(u"VIRTUAL", u"Added", u"in the hive"), ERROR_SUCCESS);
  // Loaded by this (live) process: a second load is refused.
  EXPECT_EQ(RegLoadKeyW(HKEY_LOCAL_MACHINE, u"VIRTUAL", file.c_str()), ERROR_SHARING_VIOLATION);
  // Not yet written back.
  EXPECT_EQ(FileValue(file, u"Added"), u"<no value>");
  ASSERT_EQ(RegUnLoadKeyW(HKEY_LOCAL_MACHINE, u"VIRTUAL"), ERROR_SUCCESS);
  EXPECT_FALSE(Exists(u"VIRTUAL"));
  EXPECT_EQ(FileValue(file, u"Added"), u"in the hive");
  EXPECT_EQ(FileValue(file, u"Kept"), u"first");
  EXPECT_FALSE(std::filesystem::exists(vyk::u8(file) + ".unload"));
  // The name is free again.
  ASSERT_EQ(RegLoadKeyW(HKEY_LOCAL_MACHINE, u"VIRTUAL", file.c_str()), ERROR_SUCCESS);
  EXPECT_EQ(ReadSz(u"VIRTUAL", u"Added"), u"in the hive");
  ASSERT_EQ(RegUnLoadKeyW(HKEY_LOCAL_MACHINE, u"VIRTUAL"), ERROR_SUCCESS);
}

TEST_F(HiveTest, RefusalsLeaveNoKeyBehind) {
  const std::u16string file = SaveTree(u"Src", "software");
  const std::u16string missing = vyk::u16((root_ / "none").string());
  std::ofstream(root_ / "garbage") << "not a saved tree";
  const std::u16string garbage = vyk::u16((root_ / "garbage").string());
  EXPECT_EQ(RegLoadKeyW(HKEY_CURRENT_USER, u"VIRTUAL", file.c_str()), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(RegLoadKeyW(HKEY_LOCAL_MACHINE, u"A\\B", file.c_str()), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(RegLoadKeyW(HKEY_LOCAL_MACHINE, u"", file.c_str()), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(RegLoadKeyW(HKEY_LOCAL_MACHINE, u"VIRTUAL", missing.c_str()), ERROR_FILE_NOT_FOUND);
  EXPECT_NE(RegLoadKeyW(HKEY_LOCAL_MACHINE, u"VIRTUAL", garbage.c_str()), ERROR_SUCCESS);
  EXPECT_FALSE(Exists(u"VIRTUAL"));
  // An ordinary key is neither loaded over nor unloaded.
  EXPECT_EQ(RegLoadKeyW(HKEY_LOCAL_MACHINE, u"SOFTWARE", file.c_str()), ERROR_ALREADY_EXISTS);
  EXPECT_EQ(RegUnLoadKeyW(HKEY_LOCAL_MACHINE, u"SOFTWARE"), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(RegUnLoadKeyW(HKEY_LOCAL_MACHINE, u"VIRTUAL"), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(ReadSz(u"SOFTWARE\\Src", u"Kept"), u"first");

  if (::geteuid() != 0) return;
  // Another user may neither load nor unload.
  ASSERT_EQ(RegLoadKeyW(HKEY_LOCAL_MACHINE, u"VIRTUAL", file.c_str()), ERROR_SUCCESS);
  Store::reset_machine();
  pid_t child = fork();
  if (child == 0) {
    ::setgroups(0, nullptr);
    if (::setresgid(65534, 65534, 65534) || ::setresuid(65534, 65534, 65534)) _exit(90);
    if (RegLoadKeyW(HKEY_LOCAL_MACHINE, u"OTHER", file.c_str()) != ERROR_PRIVILEGE_NOT_HELD)
      _exit(1);
    if (RegUnLoadKeyW(HKEY_LOCAL_MACHINE, u"VIRTUAL") != ERROR_PRIVILEGE_NOT_HELD) _exit(2);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(Exists(u"VIRTUAL"));
  EXPECT_EQ(RegUnLoadKeyW(HKEY_LOCAL_MACHINE, u"VIRTUAL"), ERROR_SUCCESS);
}

TEST_F(HiveTest, AChangeAcknowledgedToAKilledLoaderIsWrittenBackAtTheNextLoad) {
  // The child does all the store work, so that no connection of this
  // process crosses the fork.
  Store::reset_machine();
  const std::u16string file = vyk::u16((root_ / "software").string());
  int pipe_fd[2];
  ASSERT_EQ(::pipe(pipe_fd), 0);
  pid_t child = fork();
  if (child == 0) {
    ::close(pipe_fd[0]);
    SaveTree(u"Src", "software");
    if (RegLoadKeyW(HKEY_LOCAL_MACHINE, u"VIRTUAL", file.c_str())) _exit(1);
    if (SetSz(u"VIRTUAL", u"Acked", u"before the kill")) _exit(2);
    if (::write(pipe_fd[1], "k", 1) != 1) _exit(3);
    for (;;) ::pause();
  }
  ::close(pipe_fd[1]);
  char c = 0;
  ASSERT_EQ(::read(pipe_fd[0], &c, 1), 1);
  ::close(pipe_fd[0]);
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // The dead process's load is finished first, then the file loads anew.
  ASSERT_EQ(RegLoadKeyW(HKEY_LOCAL_MACHINE, u"VIRTUAL", file.c_str()), ERROR_SUCCESS);
  EXPECT_EQ(ReadSz(u"VIRTUAL", u"Acked"), u"before the kill");
  ASSERT_EQ(RegUnLoadKeyW(HKEY_LOCAL_MACHINE, u"VIRTUAL"), ERROR_SUCCESS);
  EXPECT_EQ(FileValue(file, u"Acked"), u"before the kill");
}

}  // namespace
