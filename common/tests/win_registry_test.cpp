#include "common/win_registry.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "common/scoped.h"
#include "common/win_system.h"
#include "platform/win/registry/registry.h"
#include "tests/support/log.h"
#include "tests/support/run.h"
#include "tests/support/scm.h"
#include "tests/support/temp.h"

using namespace vyk::test;

namespace {

constexpr char16_t kKey[] = u"SOFTWARE\\Karvesto\\Test";

class Registry : public ::testing::Test {
 protected:
  void set_raw(const char16_t* name, DWORD type, const void* data, DWORD size) {
    ASSERT_EQ(win::reg_set_value(HKEY_LOCAL_MACHINE, kKey, name, data, size, type), 0u);
  }
  TempMachine machine_;
  LogCapture log_;
};

TEST_F(Registry, DwordForm) {
  DWORD v = 0x12345678;
  set_raw(u"dword", REG_DWORD, &v, 4);
  uint64_t q = 7;
  set_raw(u"qword", REG_QWORD, &q, 8);
  BYTE four[4] = {1, 2, 3, 4};
  set_raw(u"bin4", REG_BINARY, four, 4);

  struct Case {
    const char16_t* subkey;
    const char16_t* name;
    DWORD result, value;
  } cases[] = {
      {kKey, u"dword", 0, 0x12345678},
      {kKey, u"qword", ERROR_INCORRECT_SIZE, 99},  // default
      {kKey, u"bin4", 0, 0x04030201},              // the bytes, any type
      {kKey, u"missing", ERROR_FILE_NOT_FOUND, 99},
      {u"SOFTWARE\\Karvesto\\Nowhere", u"dword", ERROR_FILE_NOT_FOUND, 99},
  };
  for (const auto& c : cases) {
    DWORD out = 0;
    EXPECT_EQ(win::reg_get_value(HKEY_LOCAL_MACHINE, c.subkey, c.name, out, 99), c.result);
    EXPECT_EQ(out, c.value);
  }
  EXPECT_TRUE(log_.has("win::reg_get_value", "wrong size 8 for"));
  EXPECT_TRUE(log_.has("win::reg_get_value", "wrong type 3 for"));
  EXPECT_TRUE(log_.has("win::reg_get_value", "open error 2 for"));
  // What is merely absent is a debug line; a wrong value stays a warning.
  for (const auto& l : log_.lines()) {
    if (l.name != "win::reg_get_value") continue;
    bool missing = l.msg.find(" error 2 for") != std::string::npos;
    EXPECT_EQ(l.level, missing                                         ? 7
                       : l.msg.find("wrong type") != std::string::npos ? 7
                                                                       : 4)
        << l.msg;
  }

  // A null subkey reads from the key itself.
  ScopedRegKey key;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, KEY_READ, key.ReleaseAndGetAddressOf()), 0u);
  DWORD out = 0;
  EXPECT_EQ(win::reg_get_value(key.Get(), nullptr, u"dword", out, 0), 0u);
  EXPECT_EQ(out, 0x12345678u);
}

TEST_F(Registry, StringForm) {
  const char16_t with_nuls[] = u"abc\0\0";
  set_raw(u"nuls", REG_SZ, with_nuls, sizeof with_nuls);
  set_raw(u"odd", REG_BINARY, "xyz", 3);
  std::u16string long_text(3000, u'L');
  set_raw(u"long", REG_SZ, long_text.c_str(), DWORD((long_text.size() + 1) * 2));
  const char16_t expand[] = u"%TEMP%\\x";
  set_raw(u"expand", REG_EXPAND_SZ, expand, sizeof expand);

  struct Case {
    const char16_t* name;
    DWORD result;
    std::u16string text;
  } cases[] = {
      {u"nuls", 0, u"abc"},         {u"odd", ERROR_INCORRECT_SIZE, u"dflt"},
      {u"long", 0, long_text},  // past the first 520 characters
      {u"expand", 0, u"%TEMP%\\x"}, {u"missing", ERROR_FILE_NOT_FOUND, u"dflt"},
  };
  for (const auto& c : cases) {
    std::u16string out = u"junk";
    EXPECT_EQ(win::reg_get_value(HKEY_LOCAL_MACHINE, kKey, c.name, out, u"dflt"), c.result);
    EXPECT_EQ(out, c.text);
  }
  std::u16string out = u"junk";
  EXPECT_EQ(win::reg_get_value(HKEY_LOCAL_MACHINE, kKey, u"missing", out, nullptr),
            ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(out, u"");
}

TEST_F(Registry, BytesFormAndDeletion) {
  std::vector<BYTE> data(2000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = BYTE(i * 7);
  set_raw(u"blob", REG_BINARY, data.data(), DWORD(data.size()));
  std::vector<BYTE> out;
  DWORD type = 0;
  EXPECT_EQ(win::reg_get_value(HKEY_LOCAL_MACHINE, kKey, u"blob", out, &type), 0u);
  EXPECT_EQ(out, data);
  EXPECT_EQ(type, REG_BINARY);

  // Null data deletes; deleting again fails and says so.
  EXPECT_EQ(win::reg_set_value(HKEY_LOCAL_MACHINE, kKey, u"blob", nullptr, 0, REG_BINARY), 0u);
  EXPECT_EQ(win::reg_get_value(HKEY_LOCAL_MACHINE, kKey, u"blob", out, &type),
            ERROR_FILE_NOT_FOUND);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(type, 0u);
  EXPECT_EQ(win::reg_set_value(HKEY_LOCAL_MACHINE, kKey, u"blob", nullptr, 0, REG_BINARY),
            ERROR_FILE_NOT_FOUND);
  EXPECT_TRUE(log_.has("win::reg_set_value", "delete returns 2 for"));
}

TEST_F(Registry, BackupExclusionAndInstallerPath) {
  const char16_t* keys[] = {
      u"SYSTEM\\CurrentControlSet\\Control\\BackupRestore\\FilesNotToBackup",
      u"SYSTEM\\CurrentControlSet\\Control\\BackupRestore\\FilesNotToSnapshot"};
  ASSERT_EQ(win::exclude_from_backup(u"Karvesto", u"C:\\ProgramData\\Karvesto", true), 0u);
  const char16_t want[] = u"C:\\ProgramData\\Karvesto /s\0";  // with the literal's NUL: two
  for (const char16_t* k : keys) {
    std::vector<BYTE> out;
    DWORD type = 0;
    ASSERT_EQ(win::reg_get_value(HKEY_LOCAL_MACHINE, k, u"Karvesto", out, &type), 0u);
    EXPECT_EQ(type, REG_MULTI_SZ);
    ASSERT_EQ(out.size(), sizeof want);
    EXPECT_EQ(std::memcmp(out.data(), want, sizeof want), 0);
  }
  EXPECT_EQ(win::remove_backup_exclusion(u"Karvesto"), 0u);
  for (const char16_t* k : keys) {
    std::vector<BYTE> out;
    EXPECT_EQ(win::reg_get_value(HKEY_LOCAL_MACHINE, k, u"Karvesto", out, nullptr),
              ERROR_FILE_NOT_FOUND);
  }
  // The longest text that fits, and one character more.
  std::u16string fits(win::kBackupExclusionChars - 2, u'p');
  EXPECT_EQ(win::exclude_from_backup(u"Long", fits.c_str(), false), 0u);
  std::u16string too_long(win::kBackupExclusionChars - 4, u'p');  // " /s" makes it 1 too many
  EXPECT_EQ(win::exclude_from_backup(u"Longer", too_long.c_str(), true),
            ERROR_FILENAME_EXCED_RANGE);
  std::vector<BYTE> out;
  EXPECT_EQ(win::reg_get_value(HKEY_LOCAL_MACHINE, keys[0], u"Longer", out, nullptr),
            ERROR_FILE_NOT_FOUND);

  EXPECT_EQ(GetInstallerPath(), u"");
  const char16_t path[] = u"C:\\Program Files\\Karvesto";
  ASSERT_EQ(win::reg_set_value(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Karvesto\\VYK3\\Installer", u"Path",
                               path, sizeof path, REG_SZ),
            0u);
  EXPECT_EQ(GetInstallerPath(), path);
}

TEST_F(Registry, ServiceConfiguration) {
  const char16_t* svc = u"SYSTEM\\CurrentControlSet\\Services\\Schedule";
  DWORD type = 0x20, start = 4, tag = 3;
  ASSERT_EQ(win::reg_set_value(HKEY_LOCAL_MACHINE, svc, u"Type", &type, 4, REG_DWORD), 0u);
  ASSERT_EQ(win::reg_set_value(HKEY_LOCAL_MACHINE, svc, u"Start", &start, 4, REG_DWORD), 0u);
  ASSERT_EQ(win::reg_set_value(HKEY_LOCAL_MACHINE, svc, u"Tag", &tag, 4, REG_DWORD), 0u);
  const char16_t image[] = u"%SystemRoot%\\system32\\svchost.exe -k netsvcs";
  ASSERT_EQ(
      win::reg_set_value(HKEY_LOCAL_MACHINE, svc, u"ImagePath", image, sizeof image, REG_EXPAND_SZ),
      0u);
  const char16_t deps[] = u"RpcSs\0ProfSvc\0";
  ASSERT_EQ(win::reg_set_value(HKEY_LOCAL_MACHINE, svc, u"DependOnService", deps, sizeof deps,
                               REG_MULTI_SZ),
            0u);
  const char16_t groups[] = u"Base\0";
  ASSERT_EQ(win::reg_set_value(HKEY_LOCAL_MACHINE, svc, u"DependOnGroup", groups, sizeof groups,
                               REG_MULTI_SZ),
            0u);
  const char16_t display[] = u"Task Scheduler";
  ASSERT_EQ(
      win::reg_set_value(HKEY_LOCAL_MACHINE, svc, u"DisplayName", display, sizeof display, REG_SZ),
      0u);

  // The machine's service manager answers from the table it keeps there.
  vyk::test::ScmProcess scm;
  scm.start();
  QUERY_SERVICE_CONFIGW* cfg = nullptr;
  ASSERT_TRUE(win::get_service_config(u"schedule", &cfg));  // names compare without case
  EXPECT_EQ(cfg->dwServiceType, 0x20u);
  EXPECT_EQ(cfg->dwStartType, DWORD(SERVICE_DISABLED));
  EXPECT_EQ(cfg->dwTagId, 3u);
  EXPECT_EQ(std::u16string(cfg->lpBinaryPathName), image);
  EXPECT_EQ(std::u16string(cfg->lpDisplayName), display);
  EXPECT_EQ(std::u16string(cfg->lpLoadOrderGroup), u"");
  const char16_t want_deps[] = u"RpcSs\0ProfSvc\0+Base\0";
  EXPECT_EQ(std::memcmp(cfg->lpDependencies, want_deps, sizeof want_deps), 0);
  std::free(cfg);

  EXPECT_FALSE(win::get_service_config(u"NoSuchService", &cfg));
  EXPECT_EQ(cfg, nullptr);
  EXPECT_TRUE(log_.has("win::get_service_config", "OpenService failed 1060"));
  EXPECT_FALSE(win::get_service_config(u"bad\\name", &cfg));
}

}  // namespace
