// The machine's environment block: read from the registry, never from the
// host process; expandable values built in order; the two calls' sizes; the
// block a freshly created machine holds; and the blocks and shell folders
// of two users' tokens, each from its own keys.
#include "platform/win/environment.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/base/status.h"
#include "platform/base/utf.h"
#include "platform/win/files.h"
#include "platform/win/identity/identity.h"
#include "platform/win/identity/token.h"
#include "platform/win/registry/registry.h"
#include "platform/win/registry/regstore.h"
#include "tests/support/machine.h"
#include "tests/support/temp.h"

namespace {

constexpr char16_t kKey[] = u"SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment";

class EnvironmentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("VYK_ROOT", dir_.path().c_str(), 1);
    vyk::reg::Store::reset_machine();
  }
  void TearDown() override { vyk::reg::Store::reset_machine(); }

  static void Set(const char16_t* name, const std::u16string& value, DWORD type = REG_SZ) {
    HKEY k = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k,
                              nullptr),
              ERROR_SUCCESS);
    const auto data = vyk::reg::sz_data(value);
    ASSERT_EQ(RegSetValueExW(k, name, 0, type, data.data(), static_cast<DWORD>(data.size())),
              ERROR_SUCCESS);
    RegCloseKey(k);
  }
  static std::u16string Get(const char16_t* name) {
    char16_t buffer[512];
    const DWORD n = GetEnvironmentVariableW(name, buffer, 512);
    return n ? std::u16string(buffer, n) : u"<none>";
  }
  static std::u16string Expand(const char16_t* text) {
    char16_t buffer[512];
    const DWORD n = ExpandEnvironmentStringsW(text, buffer, 512);
    return n ? std::u16string(buffer, n - 1) : u"<failed>";
  }

  vyk::test::TempDir dir_{"vyk-env"};
};

TEST_F(EnvironmentTest, ValuesComeFromTheRegistryAlone) {
  // Nothing in the registry: nothing at all, whatever the host has.
  setenv("VYK_ENV_TEST_HOST_ONLY", "x", 1);
  EXPECT_EQ(Get(u"VYK_ENV_TEST_HOST_ONLY"), u"<none>");
  EXPECT_EQ(Get(u"PATH"), u"<none>");
  EXPECT_EQ(::GetLastError(), ERROR_ENVVAR_NOT_FOUND);
  EXPECT_TRUE(vyk::win::system_environment().empty());

  Set(u"SystemRoot", u"C:\\Windows");
  Set(u"windir", u"%SystemRoot%", REG_EXPAND_SZ);
  Set(u"TEMP", u"%windir%\\TEMP", REG_EXPAND_SZ);  // an expandable value sees the ones before it
  Set(u"Early", u"%Late%", REG_EXPAND_SZ);         // ... but not those after it
  Set(u"Late", u"late", REG_EXPAND_SZ);
  Set(u"Literal", u"%SystemRoot%");  // REG_SZ stays as written
  EXPECT_EQ(Get(u"systemroot"), u"C:\\Windows");
  EXPECT_EQ(Get(u"WINDIR"), u"C:\\Windows");
  EXPECT_EQ(Get(u"TEMP"), u"C:\\Windows\\TEMP");
  EXPECT_EQ(Get(u"Early"), u"%Late%");
  EXPECT_EQ(Get(u"Literal"), u"%SystemRoot%");
  EXPECT_EQ(Get(u"VYK_ENV_TEST_HOST_ONLY"), u"<none>");
  unsetenv("VYK_ENV_TEST_HOST_ONLY");
}

TEST_F(EnvironmentTest, SizesAsTheCallsAnswerThem) {
  Set(u"A", u"12345");
  char16_t small[5] = {u'x', u'x', u'x', u'x', u'x'};
  EXPECT_EQ(GetEnvironmentVariableW(u"A", small, 5), 6u);  // needs the NUL too
  EXPECT_EQ(small[0], u'x');
  EXPECT_EQ(GetEnvironmentVariableW(u"A", nullptr, 0), 6u);
  char16_t fits[6];
  EXPECT_EQ(GetEnvironmentVariableW(u"A", fits, 6), 5u);
  EXPECT_EQ(std::u16string(fits), u"12345");
  EXPECT_EQ(GetEnvironmentVariableW(nullptr, fits, 6), 0u);
  EXPECT_EQ(::GetLastError(), ERROR_INVALID_PARAMETER);

  EXPECT_EQ(ExpandEnvironmentStringsW(u"%A%", nullptr, 0), 6u);
  char16_t out[3] = {u'y', u'y', u'y'};
  EXPECT_EQ(ExpandEnvironmentStringsW(u"%A%!", out, 3), 7u);
  EXPECT_EQ(out[0], u'y');
  EXPECT_EQ(ExpandEnvironmentStringsW(nullptr, out, 3), 0u);
}

TEST_F(EnvironmentTest, ExpansionCases) {
  Set(u"Drive", u"C:");
  Set(u"Empty", u"");
  const struct {
    const char16_t* text;
    const char16_t* want;
  } cases[] = {
      {u"", u""},
      {u"%Drive%\\x", u"C:\\x"},
      {u"%DRIVE%%drive%", u"C:C:"},
      {u"%Unknown%\\x", u"%Unknown%\\x"},
      {u"100% sure", u"100% sure"},
      {u"a%Empty%b", u"ab"},
      {u"%", u"%"},
      {u"%%", u"%%"},
      {u"%Drive", u"%Drive"},
  };
  for (const auto& c : cases) EXPECT_EQ(Expand(c.text), c.want) << std::string(c.text, c.text + 1);
}

// Two users with no host accounts (their names are their uids): Ada has a
// profile entry, an environment key and shell folder values of her own;
// Bo has nothing, so he gets the defaults below C:\Users.
class UserTokensTest : public EnvironmentTest {
 protected:
  static constexpr uid_t kAda = 4242001, kBo = 4242002;

  void SetUp() override {
    EnvironmentTest::SetUp();
    Set(u"SystemDrive", u"C:");
    Set(u"SystemRoot", u"C:\\Windows");
    Set(u"ProgramData", u"C:\\ProgramData");
    Set(u"ProgramFiles", u"C:\\Program Files");
    Set(u"TEMP", u"%SystemRoot%\\TEMP", REG_EXPAND_SZ);
    const std::u16string ada = vyk::win::user_sid_text_of(kAda);
    Put(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList\\" + ada,
        u"ProfileImagePath", u"%SystemDrive%\\Users\\ada.home", REG_EXPAND_SZ);
    Put(HKEY_USERS, ada + u"\\Environment", u"TEMP", u"%USERPROFILE%\\Temp", REG_EXPAND_SZ);
    Put(HKEY_USERS, ada + u"\\Environment", u"Own", u"ada's");
    Put(HKEY_USERS, ada + u"\\" + kFolders, u"AppData", u"D:\\Roaming\\%USERNAME%", REG_EXPAND_SZ);
    Put(HKEY_USERS, ada + u"\\" + kFolders, u"Cookies", u"%NoSuchName%\\Cookies", REG_EXPAND_SZ);
    // A common folder is the machine's value, whoever asks.
    Put(HKEY_LOCAL_MACHINE, kFolders, u"Common AppData", u"E:\\Shared");
    ada_ = vyk::win::make_token({kAda, kAda, {}});
    bo_ = vyk::win::make_token({kBo, kBo, {}});
  }
  void TearDown() override {
    CloseHandle(ada_);
    CloseHandle(bo_);
    EnvironmentTest::TearDown();
  }
  static void Put(HKEY root, const std::u16string& key, const char16_t* name,
                  const std::u16string& value, DWORD type = REG_SZ) {
    HKEY k = nullptr;
    ASSERT_EQ(
        RegCreateKeyExW(root, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
        ERROR_SUCCESS);
    const auto data = vyk::reg::sz_data(value);
    ASSERT_EQ(RegSetValueExW(k, name, 0, type, data.data(), static_cast<DWORD>(data.size())),
              ERROR_SUCCESS);
    RegCloseKey(k);
  }
  static std::u16string ForUser(HANDLE token, const char16_t* text) {
    char16_t buffer[512];
    return ExpandEnvironmentStringsForUserW(token, text, buffer, 512) ? std::u16string(buffer)
                                                                      : u"<failed>";
  }
  static std::u16string Folder(HANDLE token, int csidl, DWORD flags = SHGFP_TYPE_CURRENT) {
    char16_t path[MAX_PATH];
    const HRESULT hr = SHGetFolderPathW(nullptr, csidl, token, flags, path);
    return hr == S_OK ? std::u16string(path) : hr == E_FAIL ? u"<E_FAIL>" : u"<other>";
  }

  static constexpr char16_t kFolders[] =
      u"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders";
  HANDLE ada_ = nullptr, bo_ = nullptr;
};

TEST_F(UserTokensTest, EachTokensBlockIsBuiltFromItsOwnKeys) {
  const char16_t kText[] =
      u"%USERPROFILE%|%HOMEDRIVE%%HOMEPATH%|%APPDATA%|%LOCALAPPDATA%|%USERNAME%|%TEMP%|%Own%";
  EXPECT_EQ(ForUser(ada_, kText),
            u"C:\\Users\\ada.home|C:\\Users\\ada.home|C:\\Users\\ada.home\\AppData\\Roaming|"
            u"C:\\Users\\ada.home\\AppData\\Local|4242001|C:\\Users\\ada.home\\Temp|ada's");
  // Nothing of Ada's reaches Bo: his TEMP is the machine's.
  EXPECT_EQ(ForUser(bo_, kText),
            u"C:\\Users\\4242002|C:\\Users\\4242002|C:\\Users\\4242002\\AppData\\Roaming|"
            u"C:\\Users\\4242002\\AppData\\Local|4242002|C:\\Windows\\TEMP|%Own%");
  // No token: the machine's block alone.
  EXPECT_EQ(ForUser(nullptr, kText),
            u"%USERPROFILE%|%HOMEDRIVE%%HOMEPATH%|%APPDATA%|%LOCALAPPDATA%|%USERNAME%|"
            u"C:\\Windows\\TEMP|%Own%");

  char16_t small[8];
  EXPECT_FALSE(ExpandEnvironmentStringsForUserW(ada_, u"%USERPROFILE%", small, 8));
  EXPECT_EQ(::GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_FALSE(ExpandEnvironmentStringsForUserW(reinterpret_cast<HANDLE>(0x4711), u"x", small, 8));
  EXPECT_EQ(::GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(UserTokensTest, ShellFoldersOfEachToken) {
  const struct {
    const char* what;
    bool ada;  // else Bo
    int csidl;
    DWORD flags;
    const char16_t* want;
  } cases[] = {
      // Ada's own value, expanded with her block.
      {"ada appdata", true, CSIDL_APPDATA, SHGFP_TYPE_CURRENT, u"D:\\Roaming\\4242001"},
      // The default ignores the value.
      {"ada appdata default", true, CSIDL_APPDATA, SHGFP_TYPE_DEFAULT,
       u"C:\\Users\\ada.home\\AppData\\Roaming"},
      {"ada startup", true, CSIDL_STARTUP, SHGFP_TYPE_CURRENT,
       u"C:\\Users\\ada.home\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs\\Startup"},
      {"ada profile", true, CSIDL_PROFILE, SHGFP_TYPE_CURRENT, u"C:\\Users\\ada.home"},
      // A value naming a variable the block lacks names no folder.
      {"ada cookies", true, CSIDL_COOKIES, SHGFP_TYPE_CURRENT, u"<E_FAIL>"},
      {"bo appdata", false, CSIDL_APPDATA, SHGFP_TYPE_CURRENT,
       u"C:\\Users\\4242002\\AppData\\Roaming"},
      {"bo cookies", false, CSIDL_COOKIES, SHGFP_TYPE_CURRENT,
       u"C:\\Users\\4242002\\AppData\\Roaming\\Microsoft\\Windows\\Cookies"},
      {"bo local appdata", false, CSIDL_LOCAL_APPDATA, SHGFP_TYPE_CURRENT,
       u"C:\\Users\\4242002\\AppData\\Local"},
      {"ada common appdata", true, CSIDL_COMMON_APPDATA, SHGFP_TYPE_CURRENT, u"E:\\Shared"},
      {"bo common appdata", false, CSIDL_COMMON_APPDATA, SHGFP_TYPE_CURRENT, u"E:\\Shared"},
      {"bo common startup", false, CSIDL_COMMON_STARTUP, SHGFP_TYPE_CURRENT,
       u"C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs\\Startup"},
      {"bo windows", false, CSIDL_WINDOWS, SHGFP_TYPE_CURRENT, u"C:\\Windows"},
      // The alternate Startup folders have no default.
      {"ada alt startup", true, CSIDL_ALTSTARTUP, SHGFP_TYPE_CURRENT, u"<E_FAIL>"},
      {"bo common alt startup", false, CSIDL_COMMON_ALTSTARTUP, SHGFP_TYPE_CURRENT, u"<E_FAIL>"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Folder(c.ada ? ada_ : bo_, c.csidl, c.flags), c.want) << c.what;
  char16_t path[MAX_PATH];
  EXPECT_EQ(SHGetFolderPathW(nullptr, CSIDL_APPDATA, reinterpret_cast<HANDLE>(0x4711),
                             SHGFP_TYPE_CURRENT, path),
            HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE));
  EXPECT_EQ(SHGetFolderPathW(nullptr, 12345, ada_, SHGFP_TYPE_CURRENT, path), E_INVALIDARG);
}

TEST(MachineEnvironmentTest, AFreshMachineHoldsTheSystemsBlock) {
  vyk::test::TempDir top("vyk-env-machine");
  const std::string dir = (top.path() / "m").string();
  std::string out;
  ASSERT_EQ(vyk::test::machine("create " + dir + " --size-mib=64", &out), 0) << out;
  setenv("VYK_ROOT", dir.c_str(), 1);
  vyk::reg::Store::reset_machine();
  const struct {
    const char16_t* name;
    const char16_t* value;
  } want[] = {
      {u"SystemDrive", u"C:"},
      {u"SystemRoot", u"C:\\Windows"},
      {u"windir", u"C:\\Windows"},
      {u"ProgramFiles", u"C:\\Program Files"},
      {u"ProgramFiles(x86)", u"C:\\Program Files (x86)"},
      {u"ProgramW6432", u"C:\\Program Files"},
      {u"ProgramData", u"C:\\ProgramData"},
      {u"ALLUSERSPROFILE", u"C:\\ProgramData"},
      {u"TEMP", u"C:\\Windows\\TEMP"},
      {u"TMP", u"C:\\Windows\\TEMP"},
  };
  for (const auto& w : want) {
    char16_t buffer[256];
    const DWORD n = GetEnvironmentVariableW(w.name, buffer, 256);
    EXPECT_EQ(std::u16string(buffer, n), w.value) << std::string(w.name, w.name + 3);
  }
  char16_t buffer[256];
  const DWORD n = ExpandEnvironmentStringsW(u"%ProgramFiles%\\Karvesto", buffer, 256);
  EXPECT_EQ(std::u16string(buffer, n - 1), u"C:\\Program Files\\Karvesto");
  // The service accounts' profiles.
  const struct {
    const char16_t* sid;
    const char16_t* folder;
  } profiles[] = {
      {u"S-1-5-18", u"%systemroot%\\system32\\config\\systemprofile"},
      {u"S-1-5-19", u"%systemroot%\\ServiceProfiles\\LocalService"},
      {u"S-1-5-20", u"%systemroot%\\ServiceProfiles\\NetworkService"},
  };
  for (const auto& p : profiles) {
    const std::u16string key =
        std::u16string(u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList\\") + p.sid;
    HKEY k = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &k), ERROR_SUCCESS);
    char16_t value[256] = {};
    DWORD type = 0, size = sizeof value;
    EXPECT_EQ(RegQueryValueExW(k, u"ProfileImagePath", nullptr, &type,
                               reinterpret_cast<BYTE*>(value), &size),
              ERROR_SUCCESS);
    EXPECT_EQ(type, REG_EXPAND_SZ);
    EXPECT_EQ(std::u16string(value), p.folder);
    RegCloseKey(k);
  }
  vyk::reg::Store::reset_machine();
}

// A user's profile, made at the first ask for the user's environment: the
// folders, the keys, the hive file and the entry; once only; and not by a
// user who may not write the machine's registry.
class ProfileTest : public EnvironmentTest {
 protected:
  static constexpr uid_t kCy = 4242003;
  void SetUp() override {
    EnvironmentTest::SetUp();
    std::filesystem::create_directories(dir_.path() / "mnt/C/Users");
    Set(u"SystemDrive", u"C:");
    Set(u"SystemRoot", u"C:\\Windows");
  }
  static bool Exists(const std::u16string& path) {
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
  }
};

TEST_F(ProfileTest, MadeAtTheFirstAskWithItsFoldersKeysAndHive) {
  const std::u16string sid = vyk::win::user_sid_text_of(kCy);
  EXPECT_FALSE(Exists(u"C:\\Users\\4242003"));
  // Asking for the user's block makes the profile.
  const auto block = vyk::win::user_environment(kCy);
  for (const char16_t* f :
       {u"", u"\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs\\Startup",
        u"\\AppData\\Local\\Temp", u"\\AppData\\Roaming\\Microsoft\\Windows\\Cookies",
        u"\\AppData\\Local\\Microsoft\\Windows\\History", u"\\Desktop", u"\\ntuser.dat"})
    EXPECT_TRUE(Exists(u"C:\\Users\\4242003" + std::u16string(f))) << vyk::u8(f);
  std::string host = (dir_.path() / "mnt/C/Users/4242003").string();
  struct stat st {};
  ASSERT_EQ(::stat(host.c_str(), &st), 0);
  if (::geteuid() == 0) {
    EXPECT_EQ(st.st_uid, kCy);
  }
  const HANDLE cy = vyk::win::make_token({kCy, kCy, {}});
  char16_t text[512];
  ASSERT_TRUE(ExpandEnvironmentStringsForUserW(cy, u"%TEMP%", text, 512));
  EXPECT_EQ(std::u16string(text), u"C:\\Users\\4242003\\AppData\\Local\\Temp");
  char16_t path[MAX_PATH];
  ASSERT_EQ(SHGetFolderPathW(nullptr, CSIDL_STARTUP, cy, SHGFP_TYPE_CURRENT, path), S_OK);
  EXPECT_EQ(
      std::u16string(path),
      u"C:\\Users\\4242003\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs\\Startup");
  CloseHandle(cy);
  EXPECT_EQ(vyk::win::user_profile_folder(kCy), u"C:\\Users\\4242003");

  // The hive file is the user's key in the saved-tree format.
  HKEY scratch = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Scratch", 0, nullptr, 0, KEY_ALL_ACCESS,
                            nullptr, &scratch, nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(RegRestoreKeyW(scratch, u"C:\\Users\\4242003\\ntuser.dat", 0), ERROR_SUCCESS);
  HKEY env = nullptr;
  EXPECT_EQ(RegOpenKeyExW(scratch, u"Environment", 0, KEY_READ, &env), ERROR_SUCCESS);
  if (env) RegCloseKey(env);
  // Its expanded folders, for readers without the user's environment.
  HKEY shell = nullptr;
  ASSERT_EQ(RegOpenKeyExW(scratch,
                          u"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders",
                          0, KEY_READ, &shell),
            ERROR_SUCCESS);
  for (const auto& [name, want] : {std::pair{u"Desktop", u"C:\\Users\\4242003\\Desktop"},
                                   std::pair{u"Personal", u"C:\\Users\\4242003\\Documents"}}) {
    char16_t value[256] = {};
    DWORD type = 0, size = sizeof value;
    EXPECT_EQ(RegQueryValueExW(shell, name, nullptr, &type, reinterpret_cast<BYTE*>(value), &size),
              ERROR_SUCCESS);
    EXPECT_EQ(type, REG_SZ);
    EXPECT_EQ(std::u16string(value), want);
  }
  RegCloseKey(shell);
  RegCloseKey(scratch);

  // Once: a value changed afterwards stays as it is.
  HKEY k = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_USERS, (sid + u"\\Environment").c_str(), 0, KEY_ALL_ACCESS, &k),
            ERROR_SUCCESS);
  const auto data = vyk::reg::sz_data(u"T:\\own");
  ASSERT_EQ(RegSetValueExW(k, u"TEMP", 0, REG_SZ, data.data(), static_cast<DWORD>(data.size())),
            ERROR_SUCCESS);
  RegCloseKey(k);
  EXPECT_TRUE(vyk::win::make_user_profile(kCy));
  const auto again = vyk::win::user_environment(kCy);
  bool own = false;
  for (const auto& v : again) own = own || (v.name == u"TEMP" && v.value == u"T:\\own");
  EXPECT_TRUE(own);

  char16_t def[64];
  DWORD size = 4;
  EXPECT_FALSE(GetDefaultUserProfileDirectoryW(def, &size));
  EXPECT_EQ(size, 17u);
  EXPECT_TRUE(GetDefaultUserProfileDirectoryW(def, &size));
  EXPECT_EQ(std::u16string(def), u"C:\\Users\\Default");
}

TEST_F(ProfileTest, AnUnprivilegedUserMakesNoProfile) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to change user";
  // The store as a machine leaves it: every user reads, only root writes.
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  vyk::reg::Store::reset_machine();
  ASSERT_EQ(::chmod((dir_.path() / "registry.db").c_str(), 0644), 0);
  for (const char* f : {"registry.db-wal", "registry.db-shm"})
    if (std::filesystem::exists(dir_.path() / f)) ::chmod((dir_.path() / f).c_str(), 0644);
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(90);
    vyk::reg::Store::reset_machine();
    const bool made = vyk::win::make_user_profile(65534);
    vyk::win::user_environment(65534);
    ::_exit(made ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  vyk::reg::Store::reset_machine();
  HKEY k = nullptr;
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE,
                          (u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList\\" +
                           vyk::win::user_sid_text_of(65534))
                              .c_str(),
                          0, KEY_READ, &k),
            ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(Exists(u"C:\\Users\\" + vyk::win::user_name_of(65534) + u"\\AppData"));
}

}  // namespace
