// The start-up areas analyzer in a machine folder without a kernel: the
// walk and its progress, the registry views, the resolver's forms, the live
// machine with two users (one hive loaded for the analysis only), an
// offline image through a host with its hive copies, and bad input.
#include "service/monitoring/startup_areas.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "platform/base/utf.h"
#include "platform/win/environment.h"
#include "platform/win/files.h"
#include "platform/win/identity/identity.h"
#include "platform/win/identity/token.h"
#include "service/frame/messages/frame_helpers.h"
#include "service/monitoring/tests/areas_fixture.h"
#include "tests/support/log.h"

namespace fs = std::filesystem;
using namespace StartupAreas;

namespace {

constexpr char16_t kRun[] = u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";

// The core driver's answer for an open file: its device path.
bool NativePath(int fd, char16_t* buffer, size_t bytes) {
  const fs::path host = fs::read_symlink("/proc/self/fd/" + std::to_string(fd));
  const std::string root = (fs::path(getenv("VYK_ROOT")) / "mnt/C").string();
  std::string rest = host.string();
  if (!rest.starts_with(root)) return false;
  rest = rest.substr(root.size());
  std::replace(rest.begin(), rest.end(), '/', '\\');
  const std::u16string out = u"\\Device\\HarddiskVolume1" + vyk::u16(rest);
  if ((out.size() + 1) * 2 > bytes) return false;
  std::copy(out.begin(), out.end(), buffer);
  buffer[out.size()] = 0;
  return true;
}

struct Found {
  std::u16string path;
  std::vector<std::pair<int32_t, std::u16string>> areas;  // kind, display text or file
};

std::vector<Found> Flatten(const AreaMap& map) {
  std::vector<Found> out;
  for (const auto& [path, list] : map) {
    Found f{path, {}};
    for (const auto& a : list)
      f.areas.push_back({a->GetKind(), a->GetKind() == 0 ? a->GetFileName() : a->GetDisplayText()});
    out.push_back(std::move(f));
  }
  return out;
}

class StartupAreasTest : public areastest::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    SetCoreDriverNativePath(NativePath);
    // The service's own (root's) Startup folder, from which the users'
    // relative one is taken.
    fs::create_directories(
        Host("Windows/system32/config/systemprofile/AppData/Roaming/Microsoft/Windows/Start "
             "Menu/Programs/Startup"));
  }
  void TearDown() override {
    SetCoreDriverNativePath(nullptr);
    MachineTest::TearDown();
  }
  static std::vector<uint8_t> Sz(const std::u16string& s) { return vyk::reg::sz_data(s); }
  static bool KeyExists(HKEY root, const std::u16string& key) {
    HKEY k = nullptr;
    if (RegOpenKeyExW(root, key.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return false;
    RegCloseKey(k);
    return true;
  }
  static AreaMap Analyze(IAnalysisHost* host,
                         std::vector<std::pair<std::u16string, int32_t>>* progress = nullptr) {
    AreaMap map;
    StartupAreasAnalyzer analyzer(host);
    analyzer.SetCallback([&](const std::u16string& area, int32_t percent) {
      if (progress) progress->push_back({area, percent});
    });
    analyzer.Run(&map);
    return map;
  }
};

// Yields nothing, named by its number.
struct Empty : AreaEnumerator {
  explicit Empty(int n) : n(n) {}
  std::unique_ptr<AreaItem> Next() override { return nullptr; }
  bool IsDone() const override { return true; }
  std::u16string GetName() const override { return vyk::u16(std::to_string(n)); }
  int n;
};

TEST_F(StartupAreasTest, ProgressIsTheShareOfEnumeratorsStarted) {
  StartupAreasAnalyzer analyzer(nullptr);
  std::vector<int32_t> percents;
  std::vector<std::u16string> names;
  analyzer.SetCallback([&](const std::u16string& area, int32_t p) {
    names.push_back(area);
    percents.push_back(p);
  });
  std::vector<std::unique_ptr<AreaEnumerator>> nine;
  for (int i = 0; i < 9; ++i) nine.push_back(std::make_unique<Empty>(i));
  AreaMap map;
  analyzer.Walk(nine, &map);
  EXPECT_EQ(percents, (std::vector<int32_t>{0, 11, 22, 33, 44, 55, 66, 77, 88}));
  EXPECT_EQ(names.front(), u"0");
  std::vector<std::unique_ptr<AreaEnumerator>> none;
  percents.clear();
  analyzer.Walk(none, &map);
  EXPECT_TRUE(percents.empty());
  EXPECT_TRUE(map.empty());
}

TEST_F(StartupAreasTest, ValuesOfBothViewsAndSubkeysWithTheirValues) {
  const std::u16string svc = u"SYSTEM\\CurrentControlSet\\Services\\three";
  Put(HKEY_LOCAL_MACHINE, svc, u"ImagePath", u"x");
  Put(HKEY_LOCAL_MACHINE, kRun, u"one", u"a");
  PutRaw(HKEY_LOCAL_MACHINE, kRun, u"two", REG_SZ, Sz(u"b"), KEY_WOW64_32KEY);
  PutRaw(HKEY_LOCAL_MACHINE, kRun, u"bin", REG_BINARY, {1, 2, 3});
  PutRaw(HKEY_LOCAL_MACHINE, kRun, u"multi", REG_MULTI_SZ, vyk::reg::multi_sz_data({u"m1", u"m2"}));
  auto all = [](AreaEnumerator& e) {
    std::vector<std::pair<int32_t, std::u16string>> out;
    while (auto item = e.Next()) {
      auto a = item->CreateArea();
      out.push_back({a->GetKind(), a->GetDisplayText() + u"=" + item->GetCommandText()});
    }
    EXPECT_TRUE(e.IsDone());
    return out;
  };
  // A key of SYSTEM is one key in both views: kinds 7, then 3.
  RegistryValuesEnumerator system(kRootLocalMachine, svc);
  EXPECT_EQ(system.GetName(), u"HKEY_LOCAL_MACHINE\\" + svc);
  const std::u16string image =
      u"HKEY_LOCAL_MACHINE\\" + svc + u"\\ImagePath=" + std::u16string(u"x\0", 2);
  EXPECT_EQ(all(system), (std::vector<std::pair<int32_t, std::u16string>>{{7, image}, {3, image}}));
  // SOFTWARE's Run differs per view; binary data is no command; a
  // multi-string stays one text.
  RegistryValuesEnumerator run(kRootLocalMachine, kRun);
  const std::u16string d = u"HKEY_LOCAL_MACHINE\\" + std::u16string(kRun);
  EXPECT_EQ(all(run), (std::vector<std::pair<int32_t, std::u16string>>{
                          {7, d + u"\\one=" + std::u16string(u"a\0", 2)},
                          {7, d + u"\\multi=" + std::u16string(u"m1\0m2\0\0", 7)},
                          {3, d + u"\\two=" + std::u16string(u"b\0", 2)}}));
  RegistryValuesEnumerator one_view(kRootLocalMachine, svc, false);
  EXPECT_EQ(all(one_view), (std::vector<std::pair<int32_t, std::u16string>>{{3, image}}));
  RegistryValuesEnumerator missing(kRootLocalMachine, u"SOFTWARE\\Missing");
  EXPECT_TRUE(all(missing).empty());

  // Subkeys: the key item (the subkey's name as its text), then its values.
  RegistrySubkeysEnumerator services(kRootLocalMachine, u"SYSTEM\\CurrentControlSet\\Services");
  const auto got = all(services);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0],
            (std::pair<int32_t, std::u16string>{2, u"HKEY_LOCAL_MACHINE\\" + svc + u"\\=three"}));
  EXPECT_EQ(got[1].first, 7);
  // A tree: per subkey its key item, then its subkeys with their values
  // (the subkey's own values are not its area).
  Put(HKEY_LOCAL_MACHINE, u"SYSTEM\\T\\a", u"own", u"y");
  Put(HKEY_LOCAL_MACHINE, u"SYSTEM\\T\\a\\b", u"v", u"x");
  RegistryTreeEnumerator tree(kRootLocalMachine, u"SYSTEM\\T");
  const std::u16string t = u"HKEY_LOCAL_MACHINE\\SYSTEM\\T\\a";
  const std::u16string v = t + u"\\b\\v=" + std::u16string(u"x\0", 2);
  EXPECT_EQ(all(tree), (std::vector<std::pair<int32_t, std::u16string>>{
                           {2, t + u"\\=a"}, {2, t + u"\\b\\=b"}, {7, v}, {3, v}}));
}

TEST_F(StartupAreasTest, TheResolversForms) {
  for (const char* f : {"Apps/one.exe", "Apps/Two Words.exe", "Windows/system32/drivers/three.sys",
                        "Windows/system32/drivers/four.sys", "Windows/system32/five.exe"})
    File(f);
  File("Apps/empty.exe", "");
  fs::create_directories(Host("Apps/dir.exe"));
  CommandResolver resolver(nullptr);
  const std::u16string dev = u"\\device\\harddiskvolume1";
  const struct {
    const char* what;
    std::u16string text;
    std::vector<std::u16string> want;
  } cases[] = {
      {"a quoted path with a switch, through the split",
       u"\"C:\\Apps\\ONE.exe\" /silent",
       {dev + u"\\apps\\one.exe"}},
      {"the whole text first", u"C:\\Apps\\Two Words.exe", {dev + u"\\apps\\two words.exe"}},
      {"\\SystemRoot\\ form",
       u"\\SystemRoot\\System32\\drivers\\three.sys",
       {dev + u"\\windows\\system32\\drivers\\three.sys"}},
      {"system32\\ form",
       u"system32\\drivers\\four.sys",
       {dev + u"\\windows\\system32\\drivers\\four.sys"}},
      {"environment references",
       u"%SystemRoot%\\system32\\five.exe /x",
       {dev + u"\\windows\\system32\\five.exe"}},
      {"every argument that names a file",
       u"C:\\Apps\\one.exe C:\\Windows\\system32\\five.exe",
       {dev + u"\\apps\\one.exe", dev + u"\\windows\\system32\\five.exe"}},
      {"a class id", u"{3C374A40-BAE4-11CF-BF7D-00AA006946EE}", {}},
      {"an empty file", u"C:\\Apps\\empty.exe", {}},
      {"a folder", u"C:\\Apps\\dir.exe", {}},
      {"a missing file", u"C:\\Apps\\none.exe", {}},
      {"a host path", u"/etc/passwd", {}},
      {"a path longer than 260", u"C:\\Apps\\" + std::u16string(300, u'a') + u".exe", {}},
      {"40,000 characters", std::u16string(40000, u'x'), {}},
      {"nothing", u"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(resolver.ResolveCommandLine(c.text), c.want) << c.what;

  // Executables: the system and Windows folders and the usual extensions.
  EXPECT_EQ(resolver.ResolveExecutable(u"five", false), u"C:\\Windows\\system32\\five.exe");
  EXPECT_EQ(resolver.ResolveExecutable(u"\"C:\\Apps\\Two Words.exe\" -q", false),
            u"C:\\Apps\\Two Words.exe");
  EXPECT_EQ(resolver.ResolveExecutable(u"C:\\Apps\\one -q", false), u"C:\\Apps\\one.exe");
  EXPECT_EQ(resolver.ResolveExecutable(u"C:\\Apps\\nothing", true), u"");
  EXPECT_EQ(resolver.ResolvePath(u"%SystemRoot%\\system32\\five.exe"),
            u"C:\\Windows\\system32\\five.exe");
  EXPECT_EQ(resolver.ResolvePath(u""), u"");
}

// Two users: the first is "logged on" (its key is in HKU), the second's
// hive is only its ntuser.dat.
class LiveMachineTest : public StartupAreasTest {
 protected:
  static constexpr uid_t kFirst = 4242020, kSecond = 4242021;
  void SetUp() override {
    StartupAreasTest::SetUp();
    if (::geteuid() != 0) GTEST_SKIP() << "loading hives needs root";
    ASSERT_NO_FATAL_FAILURE(areastest::PlantStartupEntries(dir_.path() / "mnt/C", kFirst, kSecond));
    second_ = vyk::win::user_sid_text_of(kSecond);
    // Bad input beside them: too long, not text, a long path.
    Put(HKEY_LOCAL_MACHINE, kRun, u"long", std::u16string(40000, u'y'));
    PutRaw(HKEY_LOCAL_MACHINE, kRun, u"binary", REG_BINARY, Sz(u"C:\\Apps\\one.exe"));
    Put(HKEY_LOCAL_MACHINE, kRun, u"multi", u"C:\\Apps\\" + std::u16string(300, u'p') + u".exe",
        REG_MULTI_SZ);
  }
  std::u16string second_;
};

TEST_F(LiveMachineTest, EveryPlantedProgramWithItsPlaces) {
  vyk::test::LogCapture log;
  std::vector<std::pair<std::u16string, int32_t>> progress;
  const AreaMap map = Analyze(nullptr, &progress);
  const std::u16string dev = u"\\device\\harddiskvolume1";
  std::vector<std::u16string> paths;
  for (const auto& [p, l] : map) paths.push_back(p);
  const std::u16string startup =
      dev +
      u"\\users\\4242020\\appdata\\roaming\\microsoft\\windows\\start menu\\programs\\startup";
  EXPECT_EQ(paths, (std::vector<std::u16string>{dev + u"\\apps\\five.exe", dev + u"\\apps\\one.exe",
                                                dev + u"\\apps\\six.exe", dev + u"\\apps\\two.exe",
                                                startup + u"\\seven.exe",
                                                dev + u"\\windows\\system32\\drivers\\four.sys",
                                                dev + u"\\windows\\system32\\drivers\\three.sys"}));
  const std::u16string run = u"HKEY_LOCAL_MACHINE\\" + std::u16string(kRun);
  const auto flat = Flatten(map);
  auto areas = [&](const std::u16string& path) {
    for (const auto& f : flat)
      if (f.path == path) return f.areas;
    return std::vector<std::pair<int32_t, std::u16string>>{};
  };
  using A = std::vector<std::pair<int32_t, std::u16string>>;
  EXPECT_EQ(areas(dev + u"\\apps\\one.exe"), (A{{7, run + u"\\one"}}));
  EXPECT_EQ(areas(dev + u"\\apps\\two.exe"), (A{{3, run + u"\\two"}}));
  const std::u16string ifeo =
      u"HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Image File Execution "
      u"Options\\x.exe\\Debugger";
  EXPECT_EQ(areas(dev + u"\\apps\\five.exe"), (A{{7, ifeo}, {3, ifeo}}));
  const std::u16string six = u"HKEY_USERS\\" + second_ + u"\\" + kRun + u"\\six";
  EXPECT_EQ(areas(dev + u"\\apps\\six.exe"), (A{{7, six}, {3, six}}));
  EXPECT_EQ(areas(startup + u"\\seven.exe"),
            (A{{0,
                u"C:\\Users\\4242020\\AppData\\Roaming\\Microsoft\\Windows\\Start "
                u"Menu\\Programs\\Startup\\seven.exe"}}));
  const std::u16string three =
      u"HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\three\\ImagePath";
  EXPECT_EQ(areas(dev + u"\\windows\\system32\\drivers\\three.sys"), (A{{7, three}, {3, three}}));

  // Progress names every enumerator in order, machine keys first, the
  // services last; the percentages grow from 0.
  ASSERT_GT(progress.size(), 100u);
  EXPECT_EQ(progress.front(), (std::pair<std::u16string, int32_t>{run, 0}));
  EXPECT_EQ(progress.back().first, u"HKEY_LOCAL_MACHINE\\SYSTEM\\ControlSet002\\Services");
  for (size_t i = 0; i < progress.size(); ++i)
    EXPECT_EQ(progress[i].second, static_cast<int32_t>(i * 100 / progress.size()));
  // The second user's hive was loaded for the analysis only.
  EXPECT_FALSE(KeyExists(HKEY_USERS, second_));
  EXPECT_TRUE(KeyExists(HKEY_USERS, vyk::win::user_sid_text_of(kFirst)));
}

TEST_F(LiveMachineTest, AUserHiveLoadsInTheServicesContextWhileTheThreadStandsForAUser) {
  // The scan of an ordinary user: the analysis runs impersonating it.
  ASSERT_EQ(vyk::win::impersonate({kFirst, kFirst, {}}), 0u);
  const AreaMap map = Analyze(nullptr);
  vyk::win::revert_impersonation();
  EXPECT_EQ(map.count(u"\\device\\harddiskvolume1\\apps\\six.exe"), 1u);
  EXPECT_FALSE(KeyExists(HKEY_USERS, second_));
}

// An analysis killed (kill -9) while the second user's hive is loaded:
// the next analysis takes that hive over (written back, loaded again) and
// unloads it at its end; a logged-on user's key stays.
TEST_F(LiveMachineTest, AHiveAKilledAnalysisLeftGoesWithTheNext) {
  const pid_t child = ::fork();
  if (child == 0) {
    vyk::reg::Store::reset_machine();
    StartupAreasAnalyzer analyzer(nullptr);
    analyzer.SetCallback([](const std::u16string& area, int32_t) {
      if (area.starts_with(u"HKEY_USERS")) ::raise(SIGKILL);
    });
    AreaMap map;
    analyzer.Run(&map);
    ::_exit(3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  vyk::reg::Store::reset_machine();
  EXPECT_TRUE(KeyExists(HKEY_USERS, second_)) << "the killed analysis left the hive loaded";
  const AreaMap map = Analyze(nullptr);
  EXPECT_EQ(map.count(u"\\device\\harddiskvolume1\\apps\\six.exe"), 1u);
  EXPECT_FALSE(KeyExists(HKEY_USERS, second_));
  EXPECT_TRUE(KeyExists(HKEY_USERS, vyk::win::user_sid_text_of(kFirst)));
}

// An offline image: C:\Image holds the machine's files as the snapshot has
// them; the host maps live paths there and names its hive files.
class Image : public IAnalysisHost {
 public:
  explicit Image(std::function<void(const std::u16string&)> on_resolver = {})
      : on_resolver_(on_resolver) {}
  ~Image() override {
    if (resolver_) resolver_->Release(1);
  }
  std::u16string MapPath(const std::u16string& path) override {
    if (path.size() < 3 || (path[0] | 0x20) != u'c' || path[1] != u':') return {};
    return u"C:\\Image" + path.substr(2);
  }
  std::u16string GetHiveFile(const std::u16string& hive) override {
    asked.push_back(hive);
    return MapPath(hive);
  }
  void SetProfileResolver(IProfileResolver* resolver) override {
    resolver_ = resolver;
    if (on_resolver_) on_resolver_(resolver->ProfileFolder(u"S-1-5-18"));
  }
  std::vector<std::u16string> asked;
  IProfileResolver* resolver_ = nullptr;
  std::function<void(const std::u16string&)> on_resolver_;
};

class OfflineTest : public StartupAreasTest {
 protected:
  static constexpr uid_t kUser = 4242030;
  void SetUp() override {
    StartupAreasTest::SetUp();
    if (::geteuid() != 0) GTEST_SKIP() << "loading hives needs root";
    fs::create_directories(Host("Image/Windows/System32/Config"));
    fs::create_directories(Host("Image/Users/nobody-here"));
    File("Image/Apps/snap.exe");
    File("Apps/live.exe");
    Put(HKEY_LOCAL_MACHINE, kRun, u"live", u"C:\\Apps\\live.exe");
    // The image's hives, saved from prepared trees.
    Put(HKEY_LOCAL_MACHINE,
        u"SOFTWARE\\Prepared\\Software\\Microsoft\\Windows\\CurrentVersion\\Run", u"snap",
        u"C:\\Apps\\snap.exe");
    Put(HKEY_LOCAL_MACHINE,
        u"SOFTWARE\\Prepared\\Software\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList\\" +
            vyk::win::user_sid_text_of(kUser),
        u"ProfileImagePath", u"C:\\Users\\nobody-here");
    Put(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Prepared\\System\\CurrentControlSet\\Services\\s", u"Start",
        u"x");
    for (const auto& [tree, file] :
         {std::pair<const char16_t*, const char16_t*>{
              u"SOFTWARE\\Prepared\\Software", u"C:\\Image\\Windows\\System32\\Config\\Software"},
          {u"SOFTWARE\\Prepared\\System", u"C:\\Image\\Windows\\System32\\Config\\System"}}) {
      HKEY k = nullptr;
      ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, tree, 0, KEY_READ, &k), ERROR_SUCCESS);
      ASSERT_EQ(RegSaveKeyW(k, file, nullptr), ERROR_SUCCESS);
      RegCloseKey(k);
    }
    ASSERT_EQ(SHDeleteKeyW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Prepared"), ERROR_SUCCESS);
    // A link another user could have planted where fixed names would go.
    fs::create_directories(Host("Windows/Temp"));
    fs::create_symlink(dir_.path() / "planted-target", Host("Windows/Temp/ntuser.dat"));
  }
  std::vector<std::u16string> MachineKeys() {
    std::vector<std::u16string> out;
    HKEY k = nullptr;
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"", 0, KEY_READ, &k), ERROR_SUCCESS);
    char16_t name[256];
    for (DWORD i = 0;; ++i) {
      DWORD n = 256;
      if (RegEnumKeyExW(k, i, name, &n, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
      out.emplace_back(name, n);
    }
    RegCloseKey(k);
    return out;
  }
};

TEST_F(OfflineTest, TheImagesHivesAndFilesOnlyAndNothingLeftBehind) {
  vyk::test::LogCapture log;
  const auto before = MachineKeys();
  int folder_mode = -1, nobody_listed = -1;
  Image image([&](const std::u16string&) {
    // While the analysis runs its copies' folder is the service's alone.
    for (const auto& e : fs::directory_iterator(Host("Windows/Temp")))
      if (e.path().filename().string().starts_with("vyk-startup-")) {
        struct stat st {};
        ::lstat(e.path().c_str(), &st);
        folder_mode = static_cast<int>(st.st_mode & 07777);
        const pid_t child = ::fork();
        if (child == 0) {
          if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(90);
          std::error_code ec;
          fs::directory_iterator it(e.path(), ec);
          ::_exit(ec ? 0 : 1);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        nobody_listed = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
  });
  const AreaMap map = Analyze(&image);
  std::vector<std::u16string> paths;
  for (const auto& [p, l] : map) paths.push_back(p);
  EXPECT_EQ(paths,
            (std::vector<std::u16string>{u"\\device\\harddiskvolume1\\image\\apps\\snap.exe"}));
  EXPECT_EQ(folder_mode, 0700);
  EXPECT_EQ(nobody_listed, 0) << "uid 65534 could list the copies' folder";
  // The image's profile list named the user; its profile has no hive.
  bool copy_logged = false, load_logged = false;
  for (const auto& l : log.lines()) {
    copy_logged = copy_logged || (l.name.ends_with("PrepareEnumeratorsForUsers") &&
                                  l.msg.starts_with("CopyFile("));
    load_logged = load_logged || (l.msg.starts_with("RegLoadKey('HKEY_USERS'") &&
                                  l.msg.find("S-1-22-1-4242030") != std::string::npos);
  }
  EXPECT_TRUE(copy_logged);
  EXPECT_TRUE(load_logged);
  // Nothing stays: no prefixed key, no copy, no folder; the planted link
  // is untouched and nothing was written through it.
  EXPECT_EQ(MachineKeys(), before);
  for (const auto& e : fs::directory_iterator(Host("Windows/Temp")))
    EXPECT_EQ(e.path().filename(), "ntuser.dat") << e.path();
  EXPECT_TRUE(fs::is_symlink(Host("Windows/Temp/ntuser.dat")));
  EXPECT_FALSE(fs::exists(dir_.path() / "planted-target"));
  EXPECT_NE(
      std::find(image.asked.begin(), image.asked.end(), u"C:\\Windows\\System32\\Config\\Software"),
      image.asked.end());
}

// Unlinking fails for the copies: they stay, logged, until the next
// analysis with copies removes their folder.
struct NoUnlink : vyk::win::FileEnvWrapper {
  using FileEnvWrapper::FileEnvWrapper;
  DWORD unlink(const std::string& host) override {
    return host.find("vyk-startup-") != std::string::npos ? ERROR_SHARING_VIOLATION
                                                          : next_.unlink(host);
  }
};

TEST_F(OfflineTest, ACopyInUseAtTheEndIsLoggedAndGoesWithTheNextAnalysis) {
  vyk::test::LogCapture log;
  {
    NoUnlink env(vyk::win::default_file_env());
    vyk::win::FileEnv* before = vyk::win::set_file_env(&env);
    Image image;
    Analyze(&image);
    vyk::win::set_file_env(before);
  }
  int left = 0;
  for (const auto& e : fs::directory_iterator(Host("Windows/Temp")))
    left += e.path().filename().string().starts_with("vyk-startup-");
  EXPECT_EQ(left, 1);
  bool delete_logged = false, move_logged = false;
  for (const auto& l : log.lines()) {
    delete_logged = delete_logged || l.msg.starts_with("DeleteFile(");
    move_logged = move_logged || l.msg.starts_with("MoveFileEx(");
  }
  EXPECT_TRUE(delete_logged);
  EXPECT_TRUE(move_logged);
  Image again;
  EXPECT_EQ(Analyze(&again).size(), 1u);
  for (const auto& e : fs::directory_iterator(Host("Windows/Temp")))
    EXPECT_EQ(e.path().filename(), "ntuser.dat") << e.path();
}

TEST_F(OfflineTest, AHiveFileThatIsNoSavedTreeIsLoggedAndTheRestGoesOn) {
  vyk::test::LogCapture log;
  fs::remove(Host("Image/Windows/System32/Config/System"));
  File("Image/Windows/System32/Config/System", "not a saved tree");
  Image image;
  const AreaMap map = Analyze(&image);
  EXPECT_EQ(map.size(), 1u) << "the software hive still loaded";
  bool logged = false;
  for (const auto& l : log.lines())
    logged = logged || (l.msg.starts_with("RegLoadKey('HKEY_LOCAL_MACHINE'") &&
                        l.msg.find("system`") != std::string::npos);
  EXPECT_TRUE(logged);
}

// An analysis killed (kill -9) while the image's hives are loaded and
// copied: the next analysis of an image unloads what it left and removes
// its copies, and reads the image as before.
TEST_F(OfflineTest, AnAnalysisKilledMidWayLeavesNothingAfterTheNext) {
  const auto before = MachineKeys();
  const pid_t child = ::fork();
  if (child == 0) {
    vyk::reg::Store::reset_machine();
    // Killed once the hives are loaded and the profiles handed over.
    Image image([](const std::u16string&) { ::raise(SIGKILL); });
    AreaMap map;
    StartupAreasAnalyzer analyzer(&image);
    ::_exit(3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  vyk::reg::Store::reset_machine();
  EXPECT_GT(MachineKeys().size(), before.size()) << "the killed analysis left its hives";
  int folders = 0;
  for (const auto& e : fs::directory_iterator(Host("Windows/Temp")))
    folders += e.path().filename().string().starts_with("vyk-startup-");
  EXPECT_EQ(folders, 1);

  Image image;
  const AreaMap map = Analyze(&image);
  EXPECT_EQ(map.size(), 1u);
  EXPECT_EQ(MachineKeys(), before);
  for (const auto& e : fs::directory_iterator(Host("Windows/Temp")))
    EXPECT_EQ(e.path().filename(), "ntuser.dat") << e.path();
}

}  // namespace
