// GetLongPathNameW over the path mapper: the names as stored, the form and
// a closing separator as given, the sizes of the call, and missing paths.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/base/status.h"
#include "platform/base/utf.h"
#include "platform/win/files.h"
#include "tests/support/temp.h"

namespace {

namespace fs = std::filesystem;

TEST(LongPathTest, NamesAsStored) {
  vyk::test::TempDir dir("vyk-longpath");
  const char* was = getenv("VYK_ROOT");
  const std::string before = was ? was : "";
  setenv("VYK_ROOT", dir.path().c_str(), 1);
  fs::create_directories(dir.path() / "mnt/C/Program Files/Karvesto/VYK3");
  fs::create_directories(dir.path() / "mnt/C/Windows");
  std::ofstream(dir.path() / "mnt/C/Windows/Explorer.EXE") << "x";
  const struct {
    const char16_t* in;
    const char16_t* want;  // null: fails with ERROR_FILE_NOT_FOUND
  } cases[] = {
      {u"c:\\program files\\KARVESTO\\vyk3", u"C:\\Program Files\\Karvesto\\VYK3"},
      {u"C:\\windows\\explorer.exe", u"C:\\Windows\\Explorer.EXE"},
      {u"C:\\windows\\", u"C:\\Windows\\"},
      {u"C:\\", u"C:\\"},
      {u"c:", u"C:"},  // a bare drive stays a drive
      {u"\\\\?\\c:\\windows", u"\\\\?\\C:\\Windows"},
      {u"C:\\Windows\\missing", nullptr},
      {u"C:\\Missing\\Windows", nullptr},
  };
  for (const auto& c : cases) {
    char16_t out[512];
    ::SetLastError(0);
    const DWORD n = GetLongPathNameW(c.in, out, 512);
    if (!c.want) {
      EXPECT_EQ(n, 0u) << vyk::u8(c.in);
      EXPECT_EQ(::GetLastError(), ERROR_FILE_NOT_FOUND) << vyk::u8(c.in);
      continue;
    }
    ASSERT_NE(n, 0u) << vyk::u8(c.in) << " " << ::GetLastError();
    EXPECT_EQ(std::u16string(out, n), c.want) << vyk::u8(c.in);
    EXPECT_EQ(out[n], 0);
  }
  // Too small a buffer: the size needed with the NUL, the buffer untouched.
  char16_t small[4] = {u'z', u'z', u'z', u'z'};
  EXPECT_EQ(GetLongPathNameW(u"c:\\windows", small, 4), 11u);
  EXPECT_EQ(small[0], u'z');
  EXPECT_EQ(GetLongPathNameW(u"c:\\windows", nullptr, 0), 11u);
  EXPECT_EQ(GetLongPathNameW(nullptr, small, 4), 0u);
  EXPECT_EQ(::GetLastError(), ERROR_INVALID_PARAMETER);
  if (was)
    setenv("VYK_ROOT", before.c_str(), 1);
  else
    unsetenv("VYK_ROOT");
}

// A name without wildcards is found alone (as stored, whatever its case);
// a missing one and a missing folder give their two codes; a wildcard
// still lists the folder.
TEST(LongPathTest, FindFirstFileOfOneName) {
  vyk::test::TempDir dir("vyk-findone");
  const char* was = getenv("VYK_ROOT");
  const std::string before = was ? was : "";
  setenv("VYK_ROOT", dir.path().c_str(), 1);
  fs::create_directories(dir.path() / "mnt/C/Apps/Sub");
  std::ofstream(dir.path() / "mnt/C/Apps/One.EXE") << "12345";
  std::ofstream(dir.path() / "mnt/C/Apps/two.exe") << "x";
  const struct {
    const char16_t* pattern;
    std::vector<std::u16string> names;  // empty: fails with `error`
    DWORD error;
  } cases[] = {
      {u"C:\\apps\\one.exe", {u"One.EXE"}, 0},
      {u"C:\\APPS\\SUB", {u"Sub"}, 0},
      {u"C:\\Apps\\none.exe", {}, ERROR_FILE_NOT_FOUND},
      {u"C:\\Nowhere\\one.exe", {}, ERROR_PATH_NOT_FOUND},
      {u"C:\\Apps\\*.exe", {u"One.EXE", u"two.exe"}, 0},
  };
  for (const auto& c : cases) {
    WIN32_FIND_DATAW data{};
    const HANDLE h = FindFirstFileW(c.pattern, &data);
    if (c.names.empty()) {
      EXPECT_EQ(h, INVALID_HANDLE_VALUE) << vyk::u8(c.pattern);
      EXPECT_EQ(::GetLastError(), c.error) << vyk::u8(c.pattern);
      continue;
    }
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << vyk::u8(c.pattern);
    std::vector<std::u16string> got{data.cFileName};
    while (FindNextFileW(h, &data)) got.push_back(data.cFileName);
    FindClose(h);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.names) << vyk::u8(c.pattern);
  }
  WIN32_FIND_DATAW data{};
  const HANDLE h = FindFirstFileW(u"C:\\Apps\\one.exe", &data);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(data.nFileSizeLow, 5u);
  EXPECT_FALSE(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
  FindClose(h);
  if (before.empty())
    unsetenv("VYK_ROOT");
  else
    setenv("VYK_ROOT", before.c_str(), 1);
}

}  // namespace
