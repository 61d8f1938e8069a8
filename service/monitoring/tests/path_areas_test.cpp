// The well-known path areas of a user's environment: each area's sources,
// the reduction, the device form, the service data of a workstation and of
// a domain controller, and the host interface's entry by uid.
#include "service/monitoring/path_areas.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <map>

#include "platform/base/casefold.h"
#include "platform/base/utf.h"
#include "platform/win/environment.h"
#include "platform/win/identity/token.h"
#include "service/frame/hostapi/host_seams.h"
#include "service/monitoring/tests/areas_fixture.h"

namespace {

using Areas = std::map<uint16_t, std::vector<std::u16string>>;

class PathAreasTest : public areastest::MachineTest {
 protected:
  static constexpr uid_t kUser = 4242010;
  void SetUp() override {
    MachineTest::SetUp();
    if (::geteuid() != 0) GTEST_SKIP() << "impersonating a user needs root";
    token_ = vyk::win::make_token({kUser, kUser, {}});
  }
  void TearDown() override {
    if (token_) CloseHandle(token_);
    MachineTest::TearDown();
  }
  Areas Build(bool device_form) {
    std::vector<std::u16string> patterns{u"stale"};
    std::vector<uint16_t> ids{1, 2};
    BuildPathAreas(&patterns, &ids, token_, device_form);
    EXPECT_EQ(patterns.size(), ids.size());
    Areas out;
    uint16_t last = 0;
    for (size_t i = 0; i < patterns.size(); ++i) {
      EXPECT_GE(ids[i], last) << "areas come in order";
      last = ids[i];
      out[ids[i]].push_back(patterns[i]);
    }
    return out;
  }
  HANDLE token_ = nullptr;
};

TEST_F(PathAreasTest, FolderAreasReduceToTheFixedPatternsThatCoverTheUsersOwn) {
  const Areas a = Build(false);
  // The user's roaming and local folders lie below the fixed Users pattern.
  EXPECT_EQ(
      a.at(10),
      (std::vector<std::u16string>{
          u"C:\\PROGRAMDATA\\...\\*", u"C:\\DOCUMENTS AND SETTINGS\\*\\APPLICATION DATA\\...\\*",
          u"C:\\DOCUMENTS AND SETTINGS\\*\\LOCAL SETTINGS\\APPLICATION DATA\\...\\*",
          u"C:\\USERS\\*\\APPDATA\\...\\*"}));
  EXPECT_EQ(a.at(11),
            (std::vector<std::u16string>{u"C:\\PROGRAMDATA\\...\\*", u"C:\\USERS\\*\\...\\*",
                                         u"C:\\DOCUMENTS AND SETTINGS\\*\\...\\*"}));
  // The user's TEMP is below the fixed pattern; the process's temporary
  // folder (TEMP_DIR, with its closing '\') and the Windows one are not.
  const auto& temp = a.at(12);
  EXPECT_NE(std::find(temp.begin(), temp.end(), u"C:\\USERS\\*\\APPDATA\\LOCAL\\TEMP\\...\\*"),
            temp.end());
  EXPECT_NE(std::find(temp.begin(), temp.end(), u"C:\\WINDOWS\\TEMP\\...\\*"), temp.end());
  EXPECT_EQ(a.at(16), (std::vector<std::u16string>{u"C:\\PROGRAM FILES\\...\\*",
                                                   u"C:\\PROGRAM FILES (X86)\\...\\*"}));
  EXPECT_EQ(a.at(19),
            (std::vector<std::u16string>{u"C:\\WINDOWS\\SYSTEM32\\DRIVERS\\ETC\\...\\*"}));
  EXPECT_EQ(a.at(20), (std::vector<std::u16string>{u"C:\\WINDOWS\\...\\*", u"C:\\WINNT\\...\\*"}));
  EXPECT_EQ(a.count(18), 0u) << "no ActiveX cache value";
  // Every pattern is upper case, also those lower-cased on the way.
  for (const auto& [id, list] : a)
    for (const auto& p : list) EXPECT_EQ(p, vyk::u16_upcase(p)) << id;
}

TEST_F(PathAreasTest, DeviceFormAndTheStartFilesOnce) {
  PutRaw(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Internet Settings",
         u"ActiveXCache", REG_SZ, vyk::reg::sz_data(u"C:\\Windows\\Downloaded Program Files"));
  const Areas a = Build(true);
  EXPECT_EQ(a.at(10).back(), u"\\DEVICE\\HARDDISKVOLUME1\\USERS\\*\\APPDATA\\...\\*");
  EXPECT_EQ(a.at(18),
            (std::vector<std::u16string>{
                u"\\DEVICE\\HARDDISKVOLUME1\\WINDOWS\\DOWNLOADED PROGRAM FILES\\...\\*"}));
  // The system drive is C:, so its start files and C:'s are one set.
  const auto& start = a.at(21);
  EXPECT_EQ(std::count(start.begin(), start.end(), u"\\DEVICE\\HARDDISKVOLUME1\\AUTOEXEC.BAT"), 1);
  EXPECT_EQ(std::count(start.begin(), start.end(), u"\\DEVICE\\HARDDISKVOLUME1\\WINDOWS\\WIN.INI"),
            1);
  EXPECT_EQ(std::count(start.begin(), start.end(),
                       u"\\DEVICE\\HARDDISKVOLUME1\\WINDOWS\\SYSTEM32\\CONFIG.NT"),
            1);
  EXPECT_EQ(start.size(), 3u + 2u * 2u + 3u * 2u)
      << "C:, the two System32 and the two Windows folders";
  for (const auto& [id, list] : a)
    for (const auto& p : list)
      EXPECT_TRUE(p.starts_with(u"\\DEVICE\\HARDDISKVOLUME1\\")) << vyk::u8(p);
}

TEST_F(PathAreasTest, ServiceDataOfAWorkstationAndOfADomainController) {
  const std::vector<std::u16string> workstation = {
      u"C:\\PROGRAMDATA\\NTUSER.POL",
      u"C:\\WINDOWS\\SYSTEM32\\GROUPPOLICY\\REGISTRY.POL",
      u"C:\\WINDOWS\\SECURITY\\DATABASE\\*.EDB",
      u"C:\\WINDOWS\\SECURITY\\DATABASE\\*.SDB",
      u"C:\\WINDOWS\\SECURITY\\DATABASE\\*.LOG",
      u"C:\\WINDOWS\\SECURITY\\DATABASE\\*.CHK",
      u"C:\\WINDOWS\\SECURITY\\DATABASE\\*.JRS",
      u"C:\\WINDOWS\\SOFTWAREDISTRIBUTION\\DATASTORE\\DATASTORE.EDB",
      u"C:\\WINDOWS\\SOFTWAREDISTRIBUTION\\DATASTORE\\LOGS\\RES*.LOG",
      u"C:\\WINDOWS\\SOFTWAREDISTRIBUTION\\DATASTORE\\LOGS\\RES*.JRS",
      u"C:\\WINDOWS\\SOFTWAREDISTRIBUTION\\DATASTORE\\LOGS\\EDB.CHK",
      u"C:\\WINDOWS\\SOFTWAREDISTRIBUTION\\DATASTORE\\LOGS\\TMP.EDB",
  };
  EXPECT_EQ(Build(false).at(22), workstation);

  PutRaw(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", u"VykProductType",
         REG_DWORD, {2, 0, 0, 0});
  Put(HKEY_LOCAL_MACHINE, u"System\\CurrentControlSet\\Services\\DHCPServer\\Parameters",
      u"DatabasePath", u"D:\\Dhcp");
  Put(HKEY_LOCAL_MACHINE,
      u"system\\currentcontrolset\\services\\NtFrs\\Parameters\\Replica Sets\\GUID",
      u"Replica Set Root", u"D:\\Frs");
  Put(HKEY_LOCAL_MACHINE, u"System\\CurrentControlSet\\Services\\NTDS\\Parameters",
      u"DSA Working Directory", u"D:\\Ntds");
  const auto dc = Build(false).at(22);
  for (const char16_t* want :
       {u"C:\\WINDOWS\\SYSTEM32\\WINS\\...\\*.MDB", u"C:\\WINDOWS\\SYSTEM32\\DNS\\...\\BOOT",
        u"D:\\DHCP\\...\\*.EDB", u"C:\\WINDOWS\\SYSTEM32\\DHCP\\...\\*.PAT",
        u"C:\\SYSTEM VOLUME INFORMATION\\DFSR\\...\\FSR*.JRS",
        u"D:\\FRS\\DO_NOT_REMOVE_NTFRS_PREINSTALL_DIRECTORY\\...\\NTFRS*.*",
        u"C:\\WINDOWS\\SYSVOL\\SYSVOL\\...\\*.ADMX", u"C:\\WINDOWS\\NTFRS\\EDB.CHK",
        u"D:\\NTDS\\TEMP.EDB", u"C:\\WINDOWS\\NTDS\\NTDS.DIT"})
    EXPECT_NE(std::find(dc.begin(), dc.end(), want), dc.end()) << vyk::u8(want);
  // The workstation's patterns stay, once each.
  for (const auto& w : workstation) EXPECT_EQ(std::count(dc.begin(), dc.end(), w), 1) << vyk::u8(w);
}

TEST_F(PathAreasTest, TheHostInterfaceEntryBuildsForTheCallersUid) {
  InstallPathAreas();
  std::vector<std::u16string> paths;
  std::vector<uint16_t> ids;
  ::BuildPathAreas(&paths, &ids, kUser, 1);
  SetBuildPathAreas(nullptr);
  std::vector<std::u16string> direct;
  std::vector<uint16_t> direct_ids;
  BuildPathAreas(&direct, &direct_ids, token_, true);
  EXPECT_EQ(paths, direct);
  EXPECT_EQ(ids, direct_ids);
  EXPECT_FALSE(paths.empty());
}

// The shared routines, without a user.
class AreaRoutinesTest : public areastest::MachineTest {};

TEST_F(AreaRoutinesTest, Reduction) {
  const struct {
    const char* what;
    std::vector<std::u16string> in, out;
  } cases[] = {
      {"a folder drops what lies below it, in either order",
       {u"c:\\a\\b\\...\\*", u"c:\\a\\...\\*", u"c:\\c\\...\\*"},
       {u"c:\\a\\...\\*", u"c:\\c\\...\\*"}},
      {"repeats collapse to the first",
       {u"c:\\x\\...\\*", u"c:\\y", u"c:\\x\\...\\*"},
       {u"c:\\x\\...\\*", u"c:\\y"}},
      {"a shorter wildcard pattern covers a named folder",
       {u"c:\\users\\u\\appdata\\roaming\\...\\*", u"c:\\users\\*\\appdata\\...\\*"},
       {u"c:\\users\\*\\appdata\\...\\*"}},
      {"one of the same length does not",
       {u"c:\\users\\u\\appdata\\...\\*", u"c:\\users\\*\\appdata\\...\\*"},
       {u"c:\\users\\u\\appdata\\...\\*", u"c:\\users\\*\\appdata\\...\\*"}},
      {"the bare suffix is no candidate", {u"\\...\\*", u"c:\\z"}, {u"c:\\z"}},
      {"letters differ only in case", {u"C:\\A\\...\\*", u"c:\\a\\b\\...\\*"}, {u"C:\\A\\...\\*"}},
      {"nothing", {}, {}},
  };
  for (const auto& c : cases) {
    std::vector<std::u16string> list = c.in;
    PathAreas::ReduceAreaPatterns(list);
    EXPECT_EQ(list, c.out) << c.what;
  }
}

TEST_F(AreaRoutinesTest, DevicePathsAndRegistryTexts) {
  const struct {
    const char16_t* in;
    const char16_t* out;
  } paths[] = {
      {u"c:\\users\\x\\appdata\\roaming", u"\\Device\\HarddiskVolume1\\users\\x\\appdata\\roaming"},
      {u"C:", u"\\Device\\HarddiskVolume1"},
      {u"Q:\\x", u"\\x"},  // a drive without a target
      {u"\\\\server\\share\\x", u"\\\\server\\share\\x"},
      {u"%SystemRoot%\\x", u"%SystemRoot%\\x"},
      {u"1:\\x", u"1:\\x"},
      {u"C", u""},
  };
  for (const auto& p : paths) EXPECT_EQ(PathAreas::ToDevicePath(p.in), p.out) << vyk::u8(p.in);

  const std::u16string key = u"SOFTWARE\\Texts";
  PutRaw(HKEY_LOCAL_MACHINE, key, u"odd", REG_SZ, {u'a', 0, u'b'});
  PutRaw(HKEY_LOCAL_MACHINE, key, u"zeros", REG_EXPAND_SZ, {u'%', 0, u'x', 0, u'%', 0, 0, 0, 0, 0});
  PutRaw(HKEY_LOCAL_MACHINE, key, u"binary", REG_BINARY, {u'h', 0, u'i', 0});
  Put(HKEY_LOCAL_MACHINE, key, u"long", std::u16string(1000, u'L'));
  const struct {
    const char16_t* name;
    DWORD error;
    std::u16string text;
  } texts[] = {
      {u"odd", ERROR_INCORRECT_SIZE, u"dflt"},
      {u"zeros", 0, u"%x%"},
      {u"binary", 0, u"hi"},
      {u"long", 0, std::u16string(1000, u'L')},
      {u"missing", ERROR_FILE_NOT_FOUND, u"dflt"},
  };
  for (const auto& t : texts) {
    std::u16string out;
    EXPECT_EQ(PathAreas::ReadRegistryText(HKEY_LOCAL_MACHINE, key, t.name, &out, u"dflt"), t.error)
        << vyk::u8(t.name);
    EXPECT_EQ(out, t.text) << vyk::u8(t.name);
  }
  std::u16string out;
  EXPECT_EQ(PathAreas::ReadRegistryText(HKEY_LOCAL_MACHINE, u"SOFTWARE\\None", u"x", &out, u"d"),
            ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(out, u"d");
  EXPECT_EQ(PathAreas::ParentFolder(u"C:\\a\\b.xml"), u"C:\\a");
  EXPECT_EQ(PathAreas::ParentFolder(u"b.xml"), u"");
  EXPECT_FALSE(PathAreas::IsDomainController());
}

}  // namespace
