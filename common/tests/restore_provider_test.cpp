// The restore provider runner against snapprov, on a machine folder
// without a kernel (C: is VYK_ROOT/mnt/C).
#include "common/restore_provider.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <filesystem>
#include <fstream>

#include "common/win_registry.h"
#include "platform/base/utf.h"
#include "platform/win/identity/trust.h"
#include "tests/support/log.h"
#include "tests/support/run.h"
#include "tests/support/temp.h"

namespace fs = std::filesystem;

namespace {

std::string read_file(const std::string& path) { return vyk::test::read_all(path); }
void write_file(const std::string& path, const std::string& data) {
  vyk::test::write_all(path, data);
}

const std::u16string kId = u"{snapprov-test}";

// A line of snapprov's call log per run.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::string line;
  for (char c : text) {
    if (c == '\n') {
      out.push_back(line);
      line.clear();
    } else {
      line += c;
    }
  }
  return out;
}

std::string RunPython(const std::string& script) {
  std::string path = fs::temp_directory_path() / ("vyk_prov_" + std::to_string(::getpid()) + ".py");
  write_file(path, script);
  std::string out;
  FILE* p = ::popen(("python3 " + path + " 2>&1").c_str(), "r");
  char buf[4096];
  size_t n;
  while (p && (n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  if (p) ::pclose(p);
  fs::remove(path);
  return out;
}

class RestoreProviderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    c_ = machine_.dir().path() / "mnt" / "C";
    home_ = c_ / "Program Files" / "Snap Prov";
    fs::create_directories(home_ / "snapshots");
    fs::create_directories(c_ / "Windows" / "Temp");
    fs::copy_file(VYK_BINARY_DIR_PATH "/bin/snapprov", home_ / "snapprov.exe");
    write_file(str(home_ / "snapprov.conf"),
               "device=\\Device\\HarddiskVolume1\nfolder=\\Program Files\\Snap Prov\n");
    AddSnapshot("s1", "1", "Undo point, \"one\"", "132000000000000000", "undo");
    AddSnapshot("s2", "2", "Restore point two", "132100000000000000", "restore");
    fs::create_directories(home_ / "snapshots" / "s1" / "C" / "Windows" / "System32" / "config");
    write_file(
        str(home_ / "snapshots" / "s1" / "C" / "Windows" / "System32" / "config" / "SOFTWARE"),
        "hive");
    write_file(str(home_ / "snapshots" / "s1" / "C" / "Windows" / "notepad.exe"), "np");
    Register({{u"SVC.QueryUndoSnapshots", Program() + u" /R"},
              {u"SVC.QueryRestoreSnapshots", Program() + u" /F"},
              {u"SVC.QueryFile", Program() + u" /Q \"%1\""},
              {u"SVC.ListSnapshotContent", Program() + u" /L %1"},
              {u"SVC.MountSnapshot", Program() + u" /M %1"},
              {u"SVC.Exclude", Program() + u" /E %1"},
              {u"SVC.Cleanup", Program() + u" /S"},
              {u"SVC.NotifySnapshotProcessed", Program() + u" /K %1"}});
    ProviderVerifier::Instance().SetEnabled(false);
    ProviderVerifier::Instance().SetSignerFunction(nullptr);
    ProviderVerifier::Instance().Forget();
    provider_ = RestoreProvider(kId);
  }
  void TearDown() override {
    ProviderVerifier::Instance().SetEnabled(false);
    ProviderVerifier::Instance().SetSignerFunction(nullptr);
  }

  static std::string str(const fs::path& p) { return p.string(); }
  std::u16string Program() const { return u"\"C:\\Program Files\\Snap Prov\\snapprov.exe\""; }

  void AddSnapshot(const std::string& dir, const std::string& id, const std::string& name,
                   const std::string& created, const std::string& kind) {
    fs::create_directories(home_ / "snapshots" / dir / "C");
    write_file(str(home_ / "snapshots" / dir / "snapshot.ini"),
               "id=" + id + "\nname=" + name + "\ncreated=" + created + "\nkind=" + kind + "\n");
  }
  void Register(const std::vector<std::pair<std::u16string, std::u16string>>& values) {
    std::u16string key = std::u16string(kRestoreProvidersKey) + kId;
    std::u16string display = u"Snapshot folders";
    ASSERT_EQ(win::reg_set_value(HKEY_LOCAL_MACHINE, key.c_str(), u"", display.c_str(),
                                 static_cast<DWORD>((display.size() + 1) * 2), REG_SZ),
              0u);
    for (const auto& [name, value] : values)
      ASSERT_EQ(win::reg_set_value(HKEY_LOCAL_MACHINE, key.c_str(), name.c_str(), value.c_str(),
                                   static_cast<DWORD>((value.size() + 1) * 2), REG_SZ),
                0u);
  }
  std::vector<std::string> Calls() { return Lines(read_file(str(home_ / "calls.log"))); }
  std::string Run(const std::string& op, const std::vector<std::string>* args = nullptr,
                  DWORD timeout = INFINITE) {
    return restore_provider_wrapper::execute_cmd_and_get_output(kId, op, args, timeout);
  }
  size_t Count(vyk::test::LogCapture& log, const std::string& text) {
    size_t n = 0;
    for (const auto& l : log.lines())
      if (l.msg.find(text) != std::string::npos) ++n;
    return n;
  }

  vyk::test::TempMachine machine_;
  fs::path c_, home_;
  RestoreProvider provider_;
};

TEST_F(RestoreProviderTest, EveryQueryOfTheProvider) {
  EXPECT_EQ(provider_.display_name, u"Snapshot folders");
  EXPECT_EQ(restore_provider_wrapper::enum_restore_providers(), std::vector<std::u16string>{kId});

  std::vector<ProviderSnapshot> snaps;
  EXPECT_TRUE(restore_provider_wrapper::query_snapshots(provider_, snaps, false));
  ASSERT_EQ(snaps.size(), 1u);
  EXPECT_EQ(snaps[0].id, "1");
  EXPECT_EQ(snaps[0].created, 132000000000000000);
  EXPECT_EQ(snaps[0].name, "Undo point, \"one\"");
  EXPECT_TRUE(restore_provider_wrapper::query_snapshots(provider_, snaps, true));
  ASSERT_EQ(snaps.size(), 1u);
  EXPECT_EQ(snaps[0].id, "2");

  std::vector<ProviderFileVersion> versions;
  restore_provider_wrapper::query_file(provider_, "\\Device\\HarddiskVolume1\\WINDOWS\\Notepad.exe",
                                       versions);
  ASSERT_EQ(versions.size(), 2u);
  EXPECT_EQ(versions[0].path,
            "\\Device\\HarddiskVolume1\\Program Files\\Snap "
            "Prov\\snapshots\\s1\\C\\Windows\\notepad.exe");
  EXPECT_EQ(versions[1].snapshot_id, "2");
  EXPECT_EQ(versions[1].path, "");  // three columns: no copy there

  std::vector<SnapshotContentEntry> content;
  restore_provider_wrapper::query_modified_files(provider_, "1", content);
  ASSERT_EQ(content.size(), 2u);
  EXPECT_EQ(content[0].live_path, "REG");
  EXPECT_EQ(content[0].value4, 4);
  EXPECT_EQ(content[1].live_path, "C:\\Windows\\notepad.exe");

  std::vector<SnapshotMountPoint> mounts;
  restore_provider_wrapper::query_mount_point(provider_, "2", mounts);
  ASSERT_EQ(mounts.size(), 1u);
  EXPECT_EQ(mounts[0].live_prefix, "\\DEVICE\\HARDDISKVOLUME1");
  EXPECT_EQ(mounts[0].location,
            "\\Device\\HarddiskVolume1\\Program Files\\Snap Prov\\snapshots\\s2\\C");

  restore_provider_wrapper::exclude(provider_, "C:\\x y");
  restore_provider_wrapper::notify_snapshot_processed(provider_, "2");
  restore_provider_wrapper::cleanup(provider_);
  auto calls = Calls();
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(calls[calls.size() - 3],
            R"(["C:\\Program Files\\Snap Prov\\snapprov.exe", "/E", "C:\\x y"])");
  EXPECT_EQ(calls[calls.size() - 2],
            R"(["C:\\Program Files\\Snap Prov\\snapprov.exe", "/K", "2"])");
  EXPECT_EQ(calls.back(), R"(["C:\\Program Files\\Snap Prov\\snapprov.exe", "/S"])");

  // A preset output is parsed instead of running the provider.
  RestoreProvider preset = provider_;
  preset.preset_output = "9,5,nine\n";
  size_t runs = Calls().size();
  restore_provider_wrapper::query_snapshots(preset, snaps, false);
  ASSERT_EQ(snaps.size(), 1u);
  EXPECT_EQ(snaps[0].name, "nine");
  EXPECT_EQ(Calls().size(), runs);
}

TEST_F(RestoreProviderTest, FailuresGiveEmptyOutput) {
  vyk::test::LogCapture log;
  Register({{u"SVC.Missing.exe", u"\"C:\\Program Files\\Snap Prov\\missing.exe\" /R"},
            {u"SVC.NoProgram", u"snapprov /R"}});
  std::vector<ProviderSnapshot> snaps{{"x", 1, "y"}};
  EXPECT_EQ(Run("SVC.Unknown"), "");
  EXPECT_TRUE(log.has("restore_provider_wrapper",
                      "Operation SVC.Unknown is not supported by provider {snapprov-test}"));
  EXPECT_EQ(Run("SVC.NoProgram"), "");
  EXPECT_TRUE(log.has("restore_provider_wrapper", "Cannot extract executable from snapprov /R"));
  EXPECT_EQ(Run("SVC.Missing.exe"), "");
  EXPECT_TRUE(log.has("restore_provider_wrapper", "Cannot launch provider"));
  // An id that would lead to another key.
  EXPECT_EQ(restore_provider_wrapper::execute_cmd_and_get_output(u"..\\Restore\\" + kId,
                                                                 "SVC.Cleanup", nullptr, INFINITE),
            "");

  write_file(str(home_ / "control"), "fail R 1\nsleep F 3000\n");
  EXPECT_EQ(Run("SVC.QueryUndoSnapshots"), "");
  EXPECT_TRUE(log.has("restore_provider_wrapper",
                      "Error code 1 returned from restore provider {snapprov-test}"));
  restore_provider_wrapper::query_snapshots(provider_, snaps, false);
  EXPECT_TRUE(snaps.empty());
  EXPECT_EQ(Run("SVC.QueryRestoreSnapshots", nullptr, 0), "");
  EXPECT_TRUE(log.has("restore_provider_wrapper", "Error code 259 returned"));

  // No output file is left behind; the folder is the service's alone.
  const fs::path folder = c_ / "Windows" / "Temp" / "vykprov";
  EXPECT_TRUE(fs::is_empty(folder));
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  int rc = std::system(("setpriv --reuid 65534 --regid 65534 --clear-groups ls '" +
                        folder.string() + "' 2>/dev/null")
                           .c_str());
  EXPECT_NE(rc, 0);
}

TEST_F(RestoreProviderTest, PlantedLinksAreLeftAlone) {
  write_file(str(c_ / "victim"), "keep");
  const fs::path folder = c_ / "Windows" / "Temp" / "vykprov";
  fs::create_directories(folder);
  ::chmod(folder.c_str(), 0700);
  for (int i = 1; i <= 3; ++i)
    fs::create_symlink(c_ / "victim", folder / ("~otprov" + std::to_string(i) + ".tmp"));
  EXPECT_NE(Run("SVC.QueryUndoSnapshots"), "");
  EXPECT_EQ(read_file(str(c_ / "victim")), "keep");
  // The folder itself replaced by a link: nothing is made through it.
  fs::remove_all(folder);
  fs::create_directories(c_ / "elsewhere");
  fs::create_directory_symlink(c_ / "elsewhere", folder);
  vyk::test::LogCapture log;
  EXPECT_EQ(Run("SVC.QueryUndoSnapshots"), "");
  EXPECT_TRUE(log.has("restore_provider_wrapper", "Cannot create provider's output file"));
  EXPECT_TRUE(fs::is_empty(c_ / "elsewhere"));
}

TEST_F(RestoreProviderTest, ArgumentsFollowTheWindowsCommandLineRules) {
  const std::u16string tmpl = Program() + u" /Q %1 \"%1\" %2 x\"%1\"y";
  Register({{u"SVC.QueryFile", tmpl}});
  const std::string arg = "a b \"q\" %2 \\\"";
  std::vector<std::string> args{arg};
  Run("SVC.QueryFile", &args);
  // A reference of the C run-time rules, written apart from the code.
  write_file(str(home_ / "template"), vyk::u8(tmpl));
  write_file(str(home_ / "arg"), arg);
  std::string script = R"PY(
import json, sys
home = sys.argv[1] if len(sys.argv) > 1 else HOME
def split(line):
    out, i, n = [], 0, len(line)
    arg, quoted = '', False
    while i < n and (quoted or line[i] not in ' \t'):
        if line[i] == '"': quoted = not quoted
        else: arg += line[i]
        i += 1
    out.append(arg)
    while True:
        while i < n and line[i] in ' \t': i += 1
        if i >= n: break
        arg, quoted = '', False
        while i < n:
            s = 0
            while i < n and line[i] == '\\': s += 1; i += 1
            if i < n and line[i] == '"':
                arg += '\\' * (s // 2)
                if s % 2: arg += '"'
                elif quoted and i + 1 < n and line[i + 1] == '"': arg += '"'; i += 1
                else: quoted = not quoted
                i += 1
                continue
            arg += '\\' * s
            if i >= n or (not quoted and line[i] in ' \t'): break
            arg += line[i]; i += 1
        out.append(arg)
    return out
tmpl = open(HOME + '/template').read()
value = open(HOME + '/arg').read()
expected = [a.replace('%1', '\0').replace('\0', value) for a in split(tmpl)]
got = json.loads(open(HOME + '/calls.log').read().splitlines()[-1])
print('same' if got == expected else 'differ: %r != %r' % (got, expected))
)PY";
  std::string home = home_.string();
  script.insert(0, "HOME = " + std::string("'") + home + "'\n");
  EXPECT_EQ(RunPython(script), "same\n");
  auto calls = Calls();
  ASSERT_FALSE(calls.empty());
  // "%2" without an argument stays, and the one inside the value is not read.
  EXPECT_NE(calls.back().find("\"%2\""), std::string::npos) << calls.back();
}

TEST_F(RestoreProviderTest, OutputWrittenByPythonsCsvReadsBack) {
  std::string script = R"PY(
import csv
with open(HOME + '/out.csv', 'w', newline='') as f:
    w = csv.writer(f)
    w.writerow(['10', '131000000000000000', 'with, comma'])
    w.writerow(['11', '-5', 'with "quotes"', 'extra'])
    w.writerow(['12', '7'])
    w.writerow(['13', 'x', ''])
)PY";
  script.insert(0, "HOME = '" + home_.string() + "'\n");
  ASSERT_EQ(RunPython(script), "");
  write_file(str(home_ / "control"), "raw R out.csv\n");
  vyk::test::LogCapture log;
  std::vector<ProviderSnapshot> snaps;
  restore_provider_wrapper::query_snapshots(provider_, snaps, false);
  ASSERT_EQ(snaps.size(), 3u);
  EXPECT_EQ(snaps[0].name, "with, comma");
  EXPECT_EQ(snaps[0].created, 131000000000000000);
  EXPECT_EQ(snaps[1].name, "with \"quotes\"");
  EXPECT_EQ(snaps[1].created, -5);
  EXPECT_EQ(snaps[2].id, "13");
  EXPECT_EQ(snaps[2].created, 0);  // not a number
  EXPECT_EQ(snaps[2].name, "");
  // The short row and the empty one after the last line feed.
  EXPECT_EQ(
      Count(log, "Insufficient output from provider {snapprov-test} int SVC.QueryUndoSnapshots"),
      2u);
}

TEST_F(RestoreProviderTest, VerificationWithSelfProtection) {
  if (::geteuid() != 0) GTEST_SKIP() << "the trust list is written by root";
  vyk::test::LogCapture log;
  int asked = 0;
  ProviderVerifier::Instance().SetSignerFunction([&asked](int fd) {
    ++asked;
    return vyk::win::signer_of_program_fd(fd).value_or(u"");
  });
  ProviderVerifier::Instance().SetEnabled(true);
  EXPECT_EQ(Run("SVC.QueryUndoSnapshots"), "");
  EXPECT_EQ(Run("SVC.QueryUndoSnapshots"), "");
  EXPECT_EQ(Count(log, "Provider was not verified - C:\\Program Files\\Snap Prov\\snapprov.exe"),
            2u);
  EXPECT_EQ(asked, 2);

  ASSERT_EQ(vyk::win::trust_program(home_ / "snapprov.exe", u"Test Signer"), 0u);
  asked = 0;
  EXPECT_NE(Run("SVC.QueryUndoSnapshots"), "");
  EXPECT_NE(Run("SVC.QueryUndoSnapshots"), "");
  EXPECT_EQ(asked, 1);  // once per identity

  // Replaced by another program with the old last-write time.
  struct stat st {};
  ASSERT_EQ(::stat((home_ / "snapprov.exe").c_str(), &st), 0);
  std::string bytes = read_file(str(home_ / "snapprov.exe"));
  bytes += std::string(16, '\0');
  fs::remove(home_ / "snapprov.exe");
  write_file(str(home_ / "snapprov.exe"), bytes);
  ::chmod((home_ / "snapprov.exe").c_str(), 0755);
  struct utimbuf times {
    st.st_atime, st.st_mtime
  };
  ASSERT_EQ(::utime((home_ / "snapprov.exe").c_str(), &times), 0);
  log.clear();
  EXPECT_EQ(Run("SVC.QueryUndoSnapshots"), "");
  EXPECT_EQ(Count(log, "Provider was not verified"), 1u);

  ProviderVerifier::Instance().SetEnabled(false);
  EXPECT_NE(Run("SVC.QueryUndoSnapshots"), "");
}

TEST_F(RestoreProviderTest, CleanupWaitsForQueriesOfOtherProcesses) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  pid_t child = ::fork();
  if (child == 0) {
    HANDLE lock = restore_provider_wrapper::AcquireProviderLock();
    char c = lock ? 1 : 0;
    (void)!::write(ready[1], &c, 1);
    (void)!::read(go[0], &c, 1);
    ::_exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 1);
  EXPECT_FALSE(restore_provider_wrapper::IsProviderLockFree());
  restore_provider_wrapper::cleanup(provider_);
  EXPECT_TRUE(Calls().empty());
  (void)!::write(go[1], &c, 1);
  ::waitpid(child, nullptr, 0);
  EXPECT_TRUE(restore_provider_wrapper::IsProviderLockFree());
  EXPECT_TRUE(restore_provider_wrapper::IsProviderLockFree());  // the check itself leaves no count
  restore_provider_wrapper::cleanup(provider_);
  auto calls = Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_NE(calls[0].find("\"/S\""), std::string::npos);
  for (int fd : {ready[0], ready[1], go[0], go[1]}) ::close(fd);
}

}  // namespace
