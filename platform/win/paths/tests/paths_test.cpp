#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/base/casefold.h"
#include "platform/base/utf.h"
#include "platform/win/paths/drives.h"
#include "platform/win/paths/paths.h"
#include "platform/win/sync/handle.h"

namespace vyk::win {
namespace {

namespace fs = std::filesystem;

// A fresh machine with drives C: (NTFS, fixed) and D: (FAT32, removable).
class PathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vyk-paths-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    setenv("VYK_ROOT", root_.c_str(), 1);
    c_ = {u'C',        u"\\Device\\HarddiskVolume1",
          DRIVE_FIXED, u"NTFS",
          u"System",   0x1A2B3C4D,
          255,         FILE_CASE_PRESERVED_NAMES | FILE_UNICODE_ON_DISK | FILE_NAMED_STREAMS};
    ASSERT_EQ(set_drive(c_), ERROR_SUCCESS);
    ASSERT_EQ(
        set_drive({u'd', u"\\Device\\HarddiskVolume2", DRIVE_REMOVABLE, u"FAT32", u"", 7, 255, 0}),
        ERROR_SUCCESS);
    fs::create_directories(root_ / "mnt/C/Program Files/Vyk");
    fs::create_directories(root_ / "mnt/C/Windows/System32");
    fs::create_directories(root_ / "mnt/D");
    std::ofstream(root_ / "mnt/C/Program Files/Vyk/App.exe") << "x";
  }
  void TearDown() override {
    // Definitions of this process outlive a test: drop those the tests made.
    for (const char16_t* n : {u"X:", u"Y:", u"C:"})
      while (DefineDosDeviceW(DDD_REMOVE_DEFINITION, n, nullptr)) {
      }
    unsetenv("VYK_ROOT");
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  std::string host(const std::string& rel) const { return (root_ / rel).string(); }
  std::u16string query(const char16_t* name) {
    char16_t buf[512];
    DWORD n = QueryDosDeviceW(name, buf, 512);
    return n ? std::u16string(buf, n) : u"";
  }

  fs::path root_;
  DriveRecord c_;
};

TEST_F(PathsTest, ConvertsEveryFormBothWays) {
  struct Case {
    const char16_t* in;
    const char16_t* dos;
    const char16_t* nt;
    std::string host;  // relative to the machine
  } cases[] = {
      {u"C:\\Program Files\\Vyk\\App.exe", u"C:\\Program Files\\Vyk\\App.exe",
       u"\\Device\\HarddiskVolume1\\Program Files\\Vyk\\App.exe",
       "mnt/C/Program Files/Vyk/App.exe"},
      // Existing names are found without case; the other forms keep the names given.
      {u"c:\\PROGRAM FILES\\vyk\\app.EXE", u"C:\\PROGRAM FILES\\vyk\\app.EXE",
       u"\\Device\\HarddiskVolume1\\PROGRAM FILES\\vyk\\app.EXE",
       "mnt/C/Program Files/Vyk/App.exe"},
      {u"\\??\\C:\\windows\\system32\\New File.txt", u"C:\\windows\\system32\\New File.txt",
       u"\\Device\\HarddiskVolume1\\windows\\system32\\New File.txt",
       "mnt/C/Windows/System32/New File.txt"},
      {u"\\Device\\HarddiskVolume1\\Windows", u"C:\\Windows", u"\\Device\\HarddiskVolume1\\Windows",
       "mnt/C/Windows"},
      {u"\\device\\harddiskvolume2\\a\\b", u"D:\\a\\b", u"\\Device\\HarddiskVolume2\\a\\b",
       "mnt/D/a/b"},
      {u"\\\\?\\D:\\data", u"D:\\data", u"\\Device\\HarddiskVolume2\\data", "mnt/D/data"},
      {u"\\\\.\\C:\\Windows\\", u"C:\\Windows", u"\\Device\\HarddiskVolume1\\Windows",
       "mnt/C/Windows"},
      {u"\\DosDevices\\c:\\x", u"C:\\x", u"\\Device\\HarddiskVolume1\\x", "mnt/C/x"},
      {u"\\GLOBAL??\\C:\\x", u"C:\\x", u"\\Device\\HarddiskVolume1\\x", "mnt/C/x"},
      {u"C:/Windows/./System32/", u"C:\\Windows\\System32",
       u"\\Device\\HarddiskVolume1\\Windows\\System32", "mnt/C/Windows/System32"},
      {u"C:\\dir. \\file..", u"C:\\dir\\file", u"\\Device\\HarddiskVolume1\\dir\\file",
       "mnt/C/dir/file"},
      {u"C:", u"C:\\", u"\\Device\\HarddiskVolume1\\", "mnt/C"},
      // ".." stops at the drive's root, in every form.
      {u"C:\\a\\..\\..\\..\\etc\\passwd", u"C:\\etc\\passwd",
       u"\\Device\\HarddiskVolume1\\etc\\passwd", "mnt/C/etc/passwd"},
      {u"\\??\\C:\\..\\..\\x", u"C:\\x", u"\\Device\\HarddiskVolume1\\x", "mnt/C/x"},
      {u"\\Device\\HarddiskVolume1\\..\\..", u"C:\\", u"\\Device\\HarddiskVolume1\\", "mnt/C"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(vyk::u8(k.in));
    EXPECT_EQ(to_dos_path(k.in), std::u16string(k.dos));
    EXPECT_EQ(to_nt_path(k.in), std::u16string(k.nt));
    EXPECT_EQ(to_dos_device_path(k.in), u"\\??\\" + std::u16string(k.dos));
    EXPECT_EQ(to_long_path(k.in), u"\\\\?\\" + std::u16string(k.dos));
    EXPECT_EQ(to_host_path(k.in), host(k.host));
    // Back from the NT and host forms.
    EXPECT_EQ(to_dos_path(*to_nt_path(k.in)), std::u16string(k.dos));
  }
  EXPECT_EQ(from_host_path(host("mnt/C/Program Files/Vyk/App.exe")),
            u"C:\\Program Files\\Vyk\\App.exe");
  EXPECT_EQ(from_host_path(host("mnt/D")), u"D:\\");
  EXPECT_EQ(from_host_path(host("mnt/C/../../etc")), std::nullopt);
  EXPECT_EQ(from_host_path("/etc/passwd"), std::nullopt);
}

TEST_F(PathsTest, TheVolumeItselfIsADeviceNotAFolder) {
  for (const char16_t* p : {u"\\\\.\\C:", u"\\??\\C:", u"\\Device\\HarddiskVolume1"}) {
    SCOPED_TRACE(vyk::u8(p));
    EXPECT_EQ(to_nt_path(p), u"\\Device\\HarddiskVolume1");
    EXPECT_EQ(to_dos_device_path(p), u"\\??\\C:");
    EXPECT_EQ(to_host_path(p), std::nullopt);
    EXPECT_EQ(::GetLastError(), ERROR_NOT_SUPPORTED);
  }
}

TEST_F(PathsTest, RefusesWhatLeadsNowhere) {
  struct Case {
    std::u16string in;
    DWORD error;
  } cases[] = {
      {u"Q:\\x", ERROR_PATH_NOT_FOUND},  // no such drive letter
      {u"\\??\\Q:\\x", ERROR_PATH_NOT_FOUND},
      {u"\\Device\\HarddiskVolume9\\x", ERROR_PATH_NOT_FOUND},
      {u"\\Whatever\\x", ERROR_PATH_NOT_FOUND},
      {u"relative\\x", ERROR_PATH_NOT_FOUND},
      {u"\\rooted", ERROR_PATH_NOT_FOUND},
      {u"", ERROR_PATH_NOT_FOUND},
      {u"\\\\server\\share\\x", ERROR_BAD_NETPATH},
      {u"\\\\?\\UNC\\server\\share", ERROR_BAD_NETPATH},
      {u"C:\\file:stream", ERROR_INVALID_NAME},
      {u"\\??\\C:\\a/../../../etc", ERROR_INVALID_NAME},  // '/' is no separator in NT names
      {std::u16string(u"C:\\a\0b", 6), ERROR_INVALID_NAME},
  };
  for (const auto& k : cases) {
    ::SetLastError(0);
    EXPECT_EQ(to_host_path(k.in), std::nullopt) << vyk::u8(k.in);
    EXPECT_EQ(::GetLastError(), k.error) << vyk::u8(k.in);
    EXPECT_EQ(to_nt_path(k.in), std::nullopt) << vyk::u8(k.in);
  }
  // Helpers that work on a bare machine folder may map any letter.
  EXPECT_EQ(to_host_path(u"q:\\x", kMapAnyLetter), host("mnt/Q/x"));
}

TEST_F(PathsTest, DefinitionsStackInThisProcessAndLettersResolveThroughThem) {
  ASSERT_TRUE(DefineDosDeviceW(0, u"X:", u"C:\\Program Files"));
  EXPECT_EQ(query(u"X:"), std::u16string(u"\\??\\C:\\Program Files\0\0", 22));
  EXPECT_EQ(to_host_path(u"x:\\VYK\\app.exe"), host("mnt/C/Program Files/Vyk/App.exe"));
  EXPECT_EQ(to_dos_path(u"X:\\a"), u"C:\\Program Files\\a");
  EXPECT_EQ(GetDriveTypeW(u"X:\\"), DRIVE_FIXED);

  // A newer definition hides the older until it is removed.
  ASSERT_TRUE(DefineDosDeviceW(DDD_RAW_TARGET_PATH | DDD_NO_BROADCAST_SYSTEM, u"x:",
                               u"\\Device\\HarddiskVolume2"));
  EXPECT_EQ(query(u"X:"),
            std::u16string(u"\\Device\\HarddiskVolume2\0\\??\\C:\\Program Files\0\0", 46));
  EXPECT_EQ(to_dos_path(u"X:\\a"), u"D:\\a");
  EXPECT_FALSE(
      DefineDosDeviceW(DDD_REMOVE_DEFINITION | DDD_EXACT_MATCH_ON_REMOVE, u"X:", u"C:\\Program"));
  EXPECT_EQ(::GetLastError(), ERROR_FILE_NOT_FOUND);
  ASSERT_TRUE(DefineDosDeviceW(DDD_REMOVE_DEFINITION, u"X:", u"C:\\Program"));  // prefix match
  EXPECT_EQ(query(u"X:"), std::u16string(u"\\Device\\HarddiskVolume2\0\0", 25));
  ASSERT_TRUE(DefineDosDeviceW(DDD_REMOVE_DEFINITION, u"X:", nullptr));
  EXPECT_EQ(query(u"X:"), u"");
  EXPECT_EQ(::GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(DefineDosDeviceW(DDD_REMOVE_DEFINITION, u"X:", nullptr));

  // A DOS target in the device namespace names the volume's own DOS name
  // (a hidden volume reached only through it).
  ASSERT_EQ(set_global_dos_device(u"HIDDENVOL", u"\\Device\\HarddiskVolume2"), ERROR_SUCCESS);
  ASSERT_TRUE(DefineDosDeviceW(DDD_NO_BROADCAST_SYSTEM, u"X:", u"\\\\.\\HIDDENVOL"));
  EXPECT_EQ(query(u"X:"), std::u16string(u"\\??\\HIDDENVOL\0\0", 15));
  EXPECT_EQ(to_host_path(u"X:\\a"), host("mnt/D/a"));
  ASSERT_TRUE(DefineDosDeviceW(DDD_REMOVE_DEFINITION, u"X:", u"\\\\.\\HIDDENVOL"));
  EXPECT_EQ(query(u"X:"), u"");

  // A letter of this process pointing at the machine's own name of C:,
  // while this process's C: points elsewhere.
  ASSERT_TRUE(DefineDosDeviceW(DDD_RAW_TARGET_PATH, u"Y:", u"\\GLOBAL??\\C:"));
  ASSERT_TRUE(DefineDosDeviceW(DDD_RAW_TARGET_PATH, u"C:", u"\\Device\\HarddiskVolume2"));
  EXPECT_EQ(to_host_path(u"Y:\\windows"), host("mnt/C/Windows"));
  EXPECT_EQ(to_host_path(u"C:\\x"), host("mnt/D/x"));
  EXPECT_EQ(GetLogicalDrives(), (1u << 2) | (1u << 3) | (1u << 24));

  struct Bad {
    DWORD flags;
    const char16_t* name;
    const char16_t* target;
  } bad[] = {{0, nullptr, u"C:\\"},
             {0, u"", u"C:\\"},
             {0, u"A\\B", u"C:\\"},
             {0, u"Z:", nullptr},
             {0x100, u"Z:", u"C:\\"}};
  for (const auto& b : bad) {
    EXPECT_FALSE(DefineDosDeviceW(b.flags, b.name, b.target));
    EXPECT_EQ(::GetLastError(), ERROR_INVALID_PARAMETER);
  }
}

TEST_F(PathsTest, AVolumeInAFolderIsReachedThroughItsOwnName) {
  const std::u16string device = u"\\Device\\D1C1729C-E0F5-434E-8F45-903721BD551F";
  const fs::path folder = root_ / "mnt/.volumes/83D7190E379A8418258E9BB516CD810F";
  fs::create_directories(folder / "Users/Ann");
  ASSERT_EQ(set_global_dos_device(u"83D7190E379A8418258E9BB516CD810F", device), ERROR_SUCCESS);
  // The name alone is not enough: without the folder record it is a device.
  EXPECT_FALSE(to_host_path(u"\\\\.\\83D7190E379A8418258E9BB516CD810F\\Users"));
  ASSERT_EQ(set_volume_folder(device, folder), ERROR_SUCCESS);
  EXPECT_EQ(find_volume_folder(u"\\device\\d1c1729c-e0f5-434e-8f45-903721bd551f"), folder);

  // Names are looked up without case, as on a letter.
  EXPECT_EQ(to_host_path(u"\\\\.\\83D7190E379A8418258E9BB516CD810F\\users\\ANN"),
            (folder / "Users/Ann").string());
  for (const char16_t* in :
       {u"\\\\.\\83D7190E379A8418258E9BB516CD810F\\Users\\Ann\\new.txt",
        u"\\??\\83d7190e379a8418258e9bb516cd810f\\Users\\Ann\\new.txt",
        u"\\\\?\\83D7190E379A8418258E9BB516CD810F\\Users\\Ann\\.\\new.txt",
        u"\\Device\\D1C1729C-E0F5-434E-8F45-903721BD551F\\Users\\Ann\\new.txt"}) {
    SCOPED_TRACE(vyk::u8(in));
    EXPECT_EQ(to_host_path(in), (folder / "Users/Ann/new.txt").string());
    EXPECT_EQ(to_nt_path(in), device + u"\\Users\\Ann\\new.txt");
    // No letter, so no DOS form.
    EXPECT_FALSE(to_dos_path(in));
    EXPECT_EQ(::GetLastError(), ERROR_PATH_NOT_FOUND);
  }
  // ".." stays inside the volume; the volume itself is a device.
  EXPECT_EQ(to_host_path(u"\\\\.\\83D7190E379A8418258E9BB516CD810F\\..\\..\\x"),
            (folder / "x").string());
  EXPECT_FALSE(to_host_path(u"\\\\.\\83D7190E379A8418258E9BB516CD810F"));
  EXPECT_EQ(::GetLastError(), ERROR_NOT_SUPPORTED);

  ASSERT_EQ(remove_volume_folder(device), ERROR_SUCCESS);
  EXPECT_EQ(remove_volume_folder(device), ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(to_host_path(u"\\\\.\\83D7190E379A8418258E9BB516CD810F\\Users"));
  EXPECT_EQ(set_volume_folder(u"", folder), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(set_volume_folder(device, "a\tb"), ERROR_INVALID_PARAMETER);
}

TEST_F(PathsTest, QueryDosDeviceListsNamesAndChecksTheBuffer) {
  ASSERT_EQ(set_global_dos_device(u"83D7190E379A8418258E9BB516CD810F", u"\\Device\\D1C1729C"),
            ERROR_SUCCESS);
  ASSERT_TRUE(DefineDosDeviceW(DDD_RAW_TARGET_PATH, u"X:", u"\\Device\\HarddiskVolume2"));
  EXPECT_EQ(query(u"C:"), std::u16string(u"\\Device\\HarddiskVolume1\0\0", 25));
  EXPECT_EQ(query(u"83d7190e379a8418258e9bb516cd810f"),
            std::u16string(u"\\Device\\D1C1729C\0\0", 18));

  char16_t all[1024];
  DWORD n = QueryDosDeviceW(nullptr, all, 1024);
  ASSERT_GT(n, 0u);
  std::vector<std::u16string> names;
  for (const char16_t* p = all; *p; p += vyk::u16len(p) + 1) names.emplace_back(p);
  EXPECT_EQ(names, (std::vector<std::u16string>{u"83D7190E379A8418258E9BB516CD810F", u"C:", u"D:",
                                                u"X:"}));
  EXPECT_EQ(all[n - 1], u'\0');

  char16_t small[25];
  EXPECT_EQ(QueryDosDeviceW(u"C:", small, 24), 0u);
  EXPECT_EQ(::GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(QueryDosDeviceW(u"C:", small, 25), 25u);
  EXPECT_EQ(QueryDosDeviceW(u"Q:", small, 25), 0u);
  EXPECT_EQ(::GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(PathsTest, TheDriveTableIsSharedWithOtherProcesses) {
  // Read once so that this process holds the table, then change it from a
  // child process.
  ASSERT_TRUE(find_drive(u'C'));
  pid_t pid = ::fork();
  if (pid == 0) {
    DWORD a =
        set_drive({u'E', u"\\Device\\HarddiskVolume3", DRIVE_FIXED, u"NTFS", u"Data", 9, 255, 0});
    DWORD b = remove_drive(u'D');
    ::_exit(a == ERROR_SUCCESS && b == ERROR_SUCCESS ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_EQ(status, 0);
  EXPECT_EQ(find_drive(u'e')->device, u"\\Device\\HarddiskVolume3");
  EXPECT_EQ(find_drive(u'D'), std::nullopt);
  EXPECT_EQ(find_drive(u'C'), c_);
  EXPECT_EQ(GetLogicalDrives(), (1u << 2) | (1u << 4));
  EXPECT_EQ(remove_drive(u'D'), ERROR_FILE_NOT_FOUND);

  // Texts that would break the table's lines are refused.
  DriveRecord bad = c_;
  bad.label = u"a\tb";
  EXPECT_EQ(set_drive(bad), ERROR_INVALID_PARAMETER);
  bad = c_;
  bad.letter = u'1';
  EXPECT_EQ(set_drive(bad), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(find_drive(u'C'), c_);
}

// The name as spelt when it is there, else the least name in the folder
// equal to it without case, by listing the folder.
std::optional<std::string> listed_without_case(const fs::path& folder, const std::u16string& want) {
  std::optional<std::string> best;
  std::error_code ec;
  if (fs::exists(fs::symlink_status(folder / vyk::u8(want), ec))) return vyk::u8(want);
  for (const auto& e : fs::directory_iterator(folder, ec)) {
    std::string n = e.path().filename().string();
    if (u16_iequal(vyk::u16(n), want) && (!best || n < *best)) best = n;
  }
  return best;
}

// Large folders' names are kept between lookups; every change made before a
// lookup, here or in another process, must show in its answer as a fresh
// listing would give it: a random run of creations, removals, renames in
// and out, the folder put aside and a new one made in its place, a forked
// child's own lookups and changes, and more changes than the kernel queues.
TEST_F(PathsTest, NamesMissingAsSpeltAreFoundAsAListingWouldFindThem) {
  const fs::path big = root_ / "mnt/C/Big";
  const fs::path aside = root_ / "mnt/C/Aside";
  fs::create_directories(big);
  fs::create_directories(aside);
  auto touch = [](const fs::path& p) { std::ofstream(p) << "x"; };
  for (int i = 0; i < 200; ++i) touch(big / ("file" + std::to_string(i)));
  const std::vector<std::string> spellings = {"Name",
                                              "NAME",
                                              "name",
                                              "nAmE",
                                              "Stra\xc3\x9f"
                                              "e",
                                              "STRA\xc3\x9f"
                                              "E",
                                              "\xc3\x84pfel",
                                              "\xc3\xa4PFEL",
                                              "file7",
                                              "FILE7",
                                              "f\xc4\xb1le7",
                                              "x"};
  auto check = [&](const std::string& spelt) {
    const std::u16string want = vyk::u16(spelt);
    auto found = listed_without_case(big, want);
    const std::string expect = (big / (found ? *found : spelt)).string();
    EXPECT_EQ(to_host_path(u"C:\\Big\\" + want), expect) << spelt;
    EXPECT_EQ(lookup_host_path(root_ / "mnt/C", {u"big", want}), expect) << spelt;
  };
  uint32_t seed = 12345;
  auto next = [&seed](uint32_t n) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 8) % n;
  };
  for (int round = 0; round < 600; ++round) {
    const std::string& a = spellings[next(spellings.size())];
    const std::string& b = spellings[next(spellings.size())];
    std::error_code ec;
    switch (next(7)) {
      case 0:
      case 1:
        touch(big / a);
        break;
      case 2:
        fs::remove(big / a, ec);
        break;
      case 3:
        fs::rename(big / a, big / b, ec);
        break;
      case 4:
        fs::rename(big / a, aside / a, ec);
        break;  // out, and back in
      case 5:
        fs::rename(aside / a, big / a, ec);
        break;
      case 6:
        if (round % 50 == 6) {
          // Another folder at the same path, with other names.
          fs::rename(big, root_ / "mnt/C/Old", ec);
          fs::create_directories(big);
          for (int i = 0; i < 100; ++i) touch(big / ("FILE" + std::to_string(i)));
          if (next(2)) touch(big / b);
          fs::remove_all(root_ / "mnt/C/Old", ec);
        }
        break;
    }
    for (int k = 0; k < 3; ++k) check(spellings[next(spellings.size())]);
  }

  // A child looks up and changes names on its own; the parent still sees
  // every change, its own and the child's.
  check("name");
  pid_t pid = ::fork();
  if (pid == 0) {
    std::ofstream(big / "ChildMade") << "x";
    std::error_code ec;
    fs::remove(big / "file7", ec);
    bool ok = true;
    for (const std::string& s : spellings) {
      auto found = listed_without_case(big, vyk::u16(s));
      ok = ok && to_host_path(u"C:\\Big\\" + vyk::u16(s)) == (big / (found ? *found : s)).string();
    }
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_EQ(status, 0);
  for (const char* s : {"childmade", "FILE7", "file7", "NAME"}) check(s);

  // More changes than the kernel queues between two lookups.
  for (int i = 0; i < 20000; ++i) touch(big / ("more" + std::to_string(i)));
  fs::remove(big / "more19999");
  touch(big / "MORE19999");
  for (const char* s : {"more19999", "More5", "childMADE"}) check(s);
}

TEST_F(PathsTest, DriveTypeVolumeInformationAndFreeSpace) {
  struct TypeCase {
    const char16_t* root;
    UINT type;
  } types[] = {{u"C:\\", DRIVE_FIXED},
               {u"d:", DRIVE_REMOVABLE},
               {u"\\\\?\\D:\\", DRIVE_REMOVABLE},
               {u"Q:\\", DRIVE_NO_ROOT_DIR},
               {u"C:\\Windows", DRIVE_NO_ROOT_DIR},
               {u"", DRIVE_NO_ROOT_DIR}};
  for (const auto& t : types) EXPECT_EQ(GetDriveTypeW(t.root), t.type) << vyk::u8(t.root);

  char16_t label[32], fsname[32];
  DWORD serial = 0, maxlen = 0, flags = 0;
  ASSERT_TRUE(GetVolumeInformationW(u"C:\\", label, 32, &serial, &maxlen, &flags, fsname, 32));
  EXPECT_EQ(std::u16string(label), u"System");
  EXPECT_EQ(std::u16string(fsname), u"NTFS");
  EXPECT_EQ(serial, 0x1A2B3C4Du);
  EXPECT_EQ(maxlen, 255u);
  EXPECT_TRUE(flags & FILE_NAMED_STREAMS);
  ASSERT_TRUE(GetVolumeInformationW(u"D:\\", nullptr, 0, &serial, nullptr, nullptr, fsname, 32));
  EXPECT_EQ(std::u16string(fsname), u"FAT32");

  struct ErrCase {
    const char16_t* root;
    DWORD label_size;
    DWORD error;
  } errs[] = {{u"C:", 32, ERROR_INVALID_NAME},
              {u"Q:\\", 32, ERROR_PATH_NOT_FOUND},
              {u"C:\\Windows\\", 32, ERROR_DIR_NOT_ROOT},
              {u"C:\\", 6, ERROR_BAD_LENGTH}};  // "System" needs 7 with its NUL
  for (const auto& e : errs) {
    EXPECT_FALSE(
        GetVolumeInformationW(e.root, label, e.label_size, nullptr, nullptr, nullptr, nullptr, 0))
        << vyk::u8(e.root);
    EXPECT_EQ(::GetLastError(), e.error) << vyk::u8(e.root);
  }

  uint64_t avail = 0, total = 0, free = 0;
  ASSERT_TRUE(GetDiskFreeSpaceExW(u"c:\\program files\\", &avail, &total, &free));
  struct statvfs vfs;
  ASSERT_EQ(::statvfs(host("mnt/C").c_str(), &vfs), 0);
  EXPECT_EQ(total, uint64_t{vfs.f_blocks} * vfs.f_frsize);
  EXPECT_LE(avail, free);
  EXPECT_GT(total, 0u);
  EXPECT_FALSE(GetDiskFreeSpaceExW(u"Q:\\", &avail, nullptr, nullptr));
  EXPECT_EQ(::GetLastError(), ERROR_PATH_NOT_FOUND);
  EXPECT_FALSE(GetDiskFreeSpaceExW(u"C:\\missing\\", &avail, nullptr, nullptr));
  EXPECT_EQ(::GetLastError(), ERROR_PATH_NOT_FOUND);
}

}  // namespace
}  // namespace vyk::win
