// Who may create the object, and the launch permission and registration
// the installation and the scheduler write.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/base/utf.h"
#include "platform/win/identity/trust.h"
#include "platform/win/registry/registry.h"
#include "service/frame/hostapi/com_registration.h"
#include "service/frame/hostapi/launch_permission.h"
#include "service/frame/hostapi/tests/hostapi_fixture.h"
#include "service/frame/messages/frame_helpers.h"

namespace hostapitest {
namespace {

namespace fs = std::filesystem;

std::vector<std::u16string> g_reported;  // patterns of the refused-caller groups
bool FakeCompile(const std::u16string&, const std::vector<std::u16string>& patterns,
                 const std::vector<uint16_t>&, std::vector<uint8_t>* out) {
  for (const auto& p : patterns) g_reported.push_back(p);
  out->assign(1, 0);
  return true;
}
bool FakeSetData(uint32_t, const void*, size_t) { return true; }

class CallerCheck : public HostApiTest {
 protected:
  // Runs a copy of the command-line client as an unprivileged user; its
  // exit status and output.
  int RunAsNobody(const std::string& program, std::string* output) {
    return vyk::test::run_program({program, "--socket", socket_, "GetClientID"}, output, true);
  }
};

TEST_F(CallerCheck, SelfProtectionLetsOnlyTheMakersProgramsAndRootIn) {
  std::string tool = VYK_BINARY_DIR_PATH "/bin/vyk-hostapi";
  if (::geteuid() != 0 || ::access(tool.c_str(), X_OK) != 0)
    GTEST_SKIP() << "needs root and vyk-hostapi";
  fs::permissions(root_, fs::perms(0755));
  fs::create_directories(root_ / "bin");
  std::string signed_copy = path("bin/gui"), modified = path("bin/gui-modified");
  fs::copy_file(tool, signed_copy);
  fs::copy_file(tool, modified);
  { std::ofstream(modified, std::ios::app) << "patched"; }
  ASSERT_EQ(vyk::win::trust_program(signed_copy, hostapi::kMakerSignerName), 0u);
  ASSERT_EQ(vyk::win::trust_program(path("bin/gui-other"), u"Other Co"), 2u) << "missing file";
  g_reported.clear();
  SetCoreDriverCalls({FakeCompile, FakeSetData, nullptr});
  StartServer(Context());  // this process is root: it passes
  ASSERT_TRUE(db_->SetFeature(hostapi::kFeatureSelfProtection, "1"));

  std::string out;
  EXPECT_EQ(RunAsNobody(signed_copy, &out), 0) << out;
  EXPECT_EQ(RunAsNobody(modified, &out), 2) << out;
  EXPECT_NE(out.find("0x80070005"), std::string::npos) << out;
  ASSERT_EQ(g_reported.size(), 1u) << "the refusal is reported";
  EXPECT_NE(g_reported[0].find(u"gui-modified"), std::u16string::npos);

  // Without self-protection anybody may create the object.
  ASSERT_TRUE(db_->SetFeature(hostapi::kFeatureSelfProtection, "0"));
  EXPECT_EQ(RunAsNobody(modified, &out), 0) << out;
  SetCoreDriverCalls({});
}

TEST_F(CallerCheck, ScriptHostPassesOnlyForScriptsInTheRemoteFolder) {
  fs::create_directories(root_ / "Remote" / "sub");
  fs::create_directories(root_ / "elsewhere");
  std::string host = path("wscript.exe");
  for (const char* f : {"wscript.exe", "Remote/sub/job.vbs", "elsewhere/job.vbs"})
    std::ofstream(path(f)) << "x";
  fs::create_symlink(root_ / "elsewhere" / "job.vbs", root_ / "Remote" / "link.vbs");
  ComServerContext c = Context();
  c.remote_folder = vyk::u16(path("Remote"));
  c.script_hosts = {host};
  struct Case {
    std::string exe;
    std::vector<std::string> argv;
    bool pass;
  } cases[] = {
      {host, {"wscript", "//B", path("Remote/sub/job.vbs")}, true},
      {host, {"wscript", "sub/job.vbs"}, false},  // relative to a cwd outside the folder
      {host, {"wscript", path("elsewhere/job.vbs"), path("Remote/sub/job.vbs")}, false},
      {host, {"wscript", path("Remote/../elsewhere/job.vbs")}, false},
      {host, {"wscript", path("Remote/link.vbs")}, false},
      {host, {"wscript", path("Remote/missing.vbs")}, false},
      {path("elsewhere/job.vbs"),
       {"other", path("Remote/sub/job.vbs")},
       false},  // not a script host
      {host, {"wscript", "//B"}, false},
  };
  for (const auto& k : cases)
    EXPECT_EQ(hostapi::IsRemoteScriptHost(k.exe, k.argv, path("elsewhere"), c), k.pass)
        << k.argv.back();
  EXPECT_TRUE(hostapi::IsRemoteScriptHost(host, {"wscript", "sub/job.vbs"}, path("Remote"), c));
}

// A script host and script that a user planted pass nothing; the host must
// be installed as the system's own programs are (or be on the trust list),
// and the script must come from root or an administrator.
TEST_F(CallerCheck, APlantedScriptHostOrScriptPassesNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (files of another owner)";
  ::chmod(root_.c_str(), 0755);
  fs::create_directories(root_ / "system32");
  fs::create_directories(root_ / "Remote");
  fs::create_directories(root_ / "open");
  ::chmod(path("system32").c_str(), 0755);
  ::chmod(path("open").c_str(), 0777);
  const std::string host = path("system32/wscript.exe"), open_host = path("open/wscript.exe");
  const std::string script = path("Remote/job.vbs");
  for (const std::string& f : {host, open_host, script}) {
    std::ofstream(f) << "x";
    ::chmod(f.c_str(), 0644);
  }
  ComServerContext c = Context();
  c.remote_folder = vyk::u16(path("Remote"));
  c.script_hosts = {host, open_host};
  auto passes = [&](const std::string& exe) {
    return hostapi::IsRemoteScriptHost(exe, {"wscript", script}, "", c);
  };
  EXPECT_TRUE(passes(host)) << "root's host in a closed folder";
  EXPECT_FALSE(passes(open_host)) << "a host in a folder anyone may write";
  ASSERT_EQ(::chown(host.c_str(), 65534, 65534), 0);
  EXPECT_FALSE(passes(host)) << "a host a user owns";
  ASSERT_EQ(vyk::win::trust_program(host, u"Someone", vyk::win::trust_list_path()), 0u);
  EXPECT_TRUE(passes(host)) << "a host on the trust list, whoever owns the file";
  ASSERT_EQ(::chown(host.c_str(), 0, 0), 0);
  ::chmod(host.c_str(), 0666);
  std::ofstream(host, std::ios::app) << "changed";  // no longer the listed digest
  EXPECT_FALSE(passes(host)) << "a host anyone may write";
  ::chmod(host.c_str(), 0755);
  EXPECT_TRUE(passes(host));
  ASSERT_EQ(::chown(script.c_str(), 65534, 65534), 0);
  EXPECT_FALSE(passes(host)) << "a script a user planted";
  ASSERT_EQ(::chown(script.c_str(), 0, 0), 0);
  ::chmod(script.c_str(), 0666);
  EXPECT_FALSE(passes(host)) << "a script anyone may change";
  ::chmod(script.c_str(), 0644);
  EXPECT_TRUE(passes(host));
}

// The descriptor's entries as (SID text, mask), read back independently.
std::vector<std::pair<std::string, uint32_t>> Entries(const std::vector<uint8_t>& sd) {
  std::vector<std::pair<std::string, uint32_t>> out;
  auto u32 = [&](size_t o) {
    return sd[o] | sd[o + 1] << 8 | sd[o + 2] << 16 | uint32_t(sd[o + 3]) << 24;
  };
  size_t dacl = u32(16), pos = dacl + 8;
  for (int i = 0, n = sd[dacl + 4] | sd[dacl + 5] << 8; i < n; ++i) {
    size_t size = sd[pos + 2] | sd[pos + 3] << 8;
    uint32_t mask = u32(pos + 4);
    const uint8_t* sid = &sd[pos + 8];
    uint64_t auth = 0;
    for (int k = 0; k < 6; ++k) auth = auth << 8 | sid[2 + k];
    std::string text = "S-1-" + std::to_string(auth);
    for (int k = 0; k < sid[1]; ++k) text += "-" + std::to_string(u32(pos + 16 + 4 * k));
    out.push_back({text, mask});
    pos += size;
  }
  return out;
}

std::vector<uint8_t> ReadLaunchPermission(const char16_t* key) {
  HKEY k = nullptr;
  std::vector<uint8_t> data;
  if (RegOpenKeyExW(HKEY_CLASSES_ROOT, key, 0, KEY_READ, &k) != ERROR_SUCCESS) return data;
  DWORD size = 0, type = 0;
  RegQueryValueExW(k, u"LaunchPermission", nullptr, &type, nullptr, &size);
  data.resize(size);
  RegQueryValueExW(k, u"LaunchPermission", nullptr, &type, data.data(), &size);
  RegCloseKey(k);
  return data;
}

void SetOsVersion(DWORD major, DWORD minor, const char16_t* sp) {
  HKEY k = nullptr;
  RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", 0,
                  nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr);
  RegSetValueExW(k, u"CurrentMajorVersionNumber", 0, REG_DWORD,
                 reinterpret_cast<const BYTE*>(&major), 4);
  RegSetValueExW(k, u"CurrentMinorVersionNumber", 0, REG_DWORD,
                 reinterpret_cast<const BYTE*>(&minor), 4);
  RegSetValueExW(k, u"CSDVersion", 0, REG_SZ, reinterpret_cast<const BYTE*>(sp),
                 static_cast<DWORD>((std::u16string(sp).size() + 1) * 2));
  RegCloseKey(k);
}

TEST_F(HostApiTest, LaunchPermissionGrantsOnceAndNormalisesRights) {
  const char16_t* key = u"APPID\\{739F8F3D-F91E-4E49-B032-BD21AB39D15A}";
  ASSERT_EQ(
      ChangeAppIdLaunchPermission(u"739F8F3D-F91E-4E49-B032-BD21AB39D15A", u"Everyone", true, 11),
      0u);
  auto entries = Entries(ReadLaunchPermission(key));
  std::vector<std::pair<std::string, uint32_t>> want = {
      {"S-1-5-18", 31}, {"S-1-5-32-544", 31}, {"S-1-5-4", 31}, {"S-1-1-0", 11}};
  EXPECT_EQ(entries, want);
  // Braced text names the same key; an equal grant is not appended again.
  ASSERT_EQ(
      ChangeAppIdLaunchPermission(u"{739F8F3D-F91E-4E49-B032-BD21AB39D15A}", u"everyone", true, 11),
      0u);
  EXPECT_EQ(Entries(ReadLaunchPermission(key)), want);

  // Masks without the execute bit lose the others; execute alone gains them.
  ASSERT_EQ(ChangeAppIdLaunchPermission(u"{1}", u"Self", true, 1), 0u);
  ASSERT_EQ(ChangeAppIdLaunchPermission(u"{1}", u"Anonymous", true, 2), 0u);
  entries = Entries(ReadLaunchPermission(u"APPID\\{1}"));
  ASSERT_EQ(entries.size(), 5u);
  EXPECT_EQ(entries[3], (std::pair<std::string, uint32_t>{"S-1-5-10", 31}));
  EXPECT_EQ(entries[4], (std::pair<std::string, uint32_t>{"S-1-5-7", 0}));

  // A system that predates the local rights keeps masks as given.
  SetOsVersion(5, 1, u"Service Pack 1");
  ASSERT_EQ(ChangeAppIdLaunchPermission(u"{2}", u"Anonymous", true, 2), 0u);
  EXPECT_EQ(Entries(ReadLaunchPermission(u"APPID\\{2}")).back(),
            (std::pair<std::string, uint32_t>{"S-1-5-7", 2}));

  // An unknown account changes nothing; a corrupt descriptor is refused.
  EXPECT_NE(ChangeAppIdLaunchPermission(u"{3}", u"no-such-account-xyz", true, 11), 0u);
  EXPECT_TRUE(ReadLaunchPermission(u"APPID\\{3}").empty());
  HKEY k = nullptr;
  RegCreateKeyExW(HKEY_CLASSES_ROOT, u"APPID\\{4}", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k,
                  nullptr);
  const uint8_t junk[] = {1, 0, 0x04, 0x80, 0xFF, 0xFF, 0, 0};
  RegSetValueExW(k, u"LaunchPermission", 0, REG_BINARY, junk, sizeof junk);
  RegCloseKey(k);
  EXPECT_NE(ChangeAppIdLaunchPermission(u"{4}", u"Everyone", true, 11), 0u);
  EXPECT_EQ(ChangeNamedValueSecurity(HKEY_CLASSES_ROOT, u"APPID\\{5}", u"LaunchPermission",
                                     u"Everyone", true, 11, 4),
            ERROR_BAD_ARGUMENTS);
}

TEST_F(HostApiTest, RemovalLeavesProgIdsRegistered) {
  const char16_t* module = u"C:\\Program Files\\Karvesto\\vykmon.exe";
  ASSERT_EQ(RegisterComServer(module), S_OK);
  auto exists = [](const char16_t* key) {
    HKEY k = nullptr;
    bool ok = RegOpenKeyExW(HKEY_CLASSES_ROOT, key, 0, KEY_READ, &k) == ERROR_SUCCESS;
    if (ok) RegCloseKey(k);
    return ok;
  };
  for (const char16_t* key :
       {u"CLSID\\{739F8F3D-F91E-4E49-B032-BD21AB39D15A}\\LocalServer32",
        u"AppID\\{6245B0F3-41FA-478E-8DEA-86177F139478}", u"AppID\\vykmon.exe",
        u"Karvesto.HostAPI\\CurVer", u"Karvesto.HostAPI.1\\CLSID",
        u"AppID\\{739F8F3D-F91E-4E49-B032-BD21AB39D15A}"})
    EXPECT_TRUE(exists(key)) << vyk::u8(key);
  ASSERT_EQ(UnregisterComServer(module), S_OK);
  EXPECT_FALSE(exists(u"CLSID\\{739F8F3D-F91E-4E49-B032-BD21AB39D15A}"));
  EXPECT_FALSE(exists(u"AppID\\{739F8F3D-F91E-4E49-B032-BD21AB39D15A}"));
  EXPECT_FALSE(exists(u"AppID\\vykmon.exe"));
  EXPECT_TRUE(exists(u"Karvesto.HostAPI"));
  EXPECT_TRUE(exists(u"Karvesto.HostAPI.1"));
  EXPECT_EQ(UnregisterServer(*vyk::guid_parse(hostapi::kClsid)), E_FAIL)
      << "nothing left to remove";
}

}  // namespace
}  // namespace hostapitest
