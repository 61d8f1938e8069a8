#include "common/win_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "platform/base/filetime.h"
#include "platform/base/utf.h"
#include "platform/win/files.h"
#include "tests/support/log.h"
#include "tests/support/run.h"
#include "tests/support/temp.h"

using namespace vyk::test;
namespace fs = std::filesystem;

namespace {

std::u16string w(const std::string& s) { return vyk::u16(s); }

std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 4096) & 0xFF);
  return s;
}

class Files : public ::testing::Test {
 protected:
  std::string path(const std::string& rel) { return machine_.dir().str(rel); }
  TempMachine machine_;
  LogCapture log_;
};

TEST_F(Files, CopyContents) {
  const size_t sizes[] = {0, 1, win::kCopyChunk, 2 * win::kCopyChunk + 123};
  for (size_t n : sizes) {
    std::string src = path("src.bin"), dst = path("dst.bin");
    fs::remove(dst);
    write_all(src, pattern(n));
    EXPECT_TRUE(win::CopyFileNoBuffering(w(src).c_str(), w(dst).c_str(), false, nullptr)) << n;
    ASSERT_TRUE(fs::exists(dst)) << n;  // an empty source gives an empty file
    EXPECT_EQ(read_all(dst), pattern(n)) << n;
  }
  // Overwriting truncates what was there.
  write_all(path("small"), "abc");
  write_all(path("big"), std::string(10000, 'x'));
  EXPECT_TRUE(
      win::CopyFileNoBuffering(w(path("small")).c_str(), w(path("big")).c_str(), false, nullptr));
  EXPECT_EQ(read_all(path("big")), "abc");
}

TEST_F(Files, CopyWithWindowsPaths) {
  fs::create_directories(path("mnt/C/Data"));
  write_all(path("mnt/C/Data/Report.TXT"), "report");
  // Case-insensitive lookup below the drive's folder.
  EXPECT_TRUE(win::CopyFileNoBuffering(u"c:\\data\\report.txt", u"\\??\\C:\\DATA\\copy.txt", true,
                                       nullptr));
  EXPECT_EQ(read_all(path("mnt/C/Data/copy.txt")), "report");
}

TEST_F(Files, FailIfExistsLeavesTargetsAlone) {
  std::string src = path("src"), other = path("other");
  write_all(src, "new contents");
  write_all(other, "precious");
  std::string existing = path("existing");
  write_all(existing, "old");
  std::string link = path("link"), dangling = path("dangling");
  fs::create_symlink(other, link);
  fs::create_symlink(path("nowhere"), dangling);

  for (const std::string& target : {existing, link, dangling}) {
    ::SetLastError(0);
    EXPECT_FALSE(win::CopyFileNoBuffering(w(src).c_str(), w(target).c_str(), true, nullptr))
        << target;
    EXPECT_EQ(::GetLastError(), ERROR_FILE_EXISTS) << target;
  }
  EXPECT_EQ(read_all(existing), "old");
  EXPECT_EQ(read_all(other), "precious");
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_FALSE(fs::exists(path("nowhere")));

  std::string fresh = path("fresh");
  EXPECT_TRUE(win::CopyFileNoBuffering(w(src).c_str(), w(fresh).c_str(), true, nullptr));
  EXPECT_EQ(read_all(fresh), "new contents");
}

TEST_F(Files, CopyFailures) {
  std::string dst = path("dst");
  EXPECT_FALSE(
      win::CopyFileNoBuffering(w(path("missing")).c_str(), w(dst).c_str(), false, nullptr));
  EXPECT_EQ(::GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_TRUE(log_.has("win::CopyFileNoBuffering", "Error creating source file - 2"));
  fs::create_directory(path("folder"));
  EXPECT_FALSE(win::CopyFileNoBuffering(w(path("folder")).c_str(), w(dst).c_str(), false, nullptr));
  EXPECT_FALSE(fs::exists(dst));

  write_all(path("src"), "x");
  EXPECT_FALSE(win::CopyFileNoBuffering(w(path("src")).c_str(), w(path("no/such/dir/f")).c_str(),
                                        false, nullptr));
  EXPECT_TRUE(log_.has("win::CopyFileNoBuffering", "Error creating destination file - 2"));
  // A token that cannot be impersonated: refused instead of copying as the
  // service, and nothing is made.
  HANDLE token = reinterpret_cast<HANDLE>(static_cast<intptr_t>(0x1234));
  EXPECT_FALSE(win::CopyFileNoBuffering(w(path("src")).c_str(), w(dst).c_str(), false, token));
  EXPECT_EQ(::GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(fs::exists(dst));
}

TEST_F(Files, SizeAndTimes) {
  std::string f = path("f");
  write_all(f, std::string(12345, 'z'));
  EXPECT_EQ(win::get_file_size(w(f).c_str()), 12345u);
  EXPECT_EQ(win::get_file_size(w(path("missing")).c_str()), 0u);
  EXPECT_EQ(win::get_file_size(w(machine_.dir().str()).c_str()), 0u);

  // Last write and access from the file system.
  struct timespec ts[2] = {{1500000000, 250000000}, {1600000000, 500000000}};  // access, write
  ASSERT_EQ(::utimensat(AT_FDCWD, f.c_str(), ts, 0), 0);
  FILETIME c{}, wr{}, a{};
  ASSERT_TRUE(win::get_file_times(w(f).c_str(), &c, &wr, &a));
  EXPECT_EQ(vyk::filetime_ticks(wr), vyk::ticks_from_timespec(ts[1]));
  EXPECT_EQ(vyk::filetime_ticks(a), vyk::ticks_from_timespec(ts[0]));
  // Born now (birth time), not at the last write set above.
  int64_t now = vyk::now_ticks();
  EXPECT_LT(std::llabs(vyk::filetime_ticks(c) - now), 60 * vyk::kTicksPerSecond);

  // A creation time the file system cannot take is kept beside the file.
  const int64_t set = vyk::ticks_from_unix_seconds(946684800);  // 2000-01-01
  HANDLE h = vyk::win::open_for_query(w(f).c_str());
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  const FILETIME born = vyk::filetime_from_ticks(set);
  ASSERT_TRUE(SetFileTime(h, &born, nullptr, nullptr)) << GetLastError();
  CloseHandle(h);
  ASSERT_TRUE(win::get_file_times(w(f).c_str(), &c, nullptr, nullptr));
  EXPECT_EQ(vyk::filetime_ticks(c), set);

  EXPECT_TRUE(
      win::get_file_times(w(machine_.dir().str()).c_str(), &c, &wr, nullptr));  // folders too
  EXPECT_FALSE(win::get_file_times(w(path("missing")).c_str(), &c, &wr, &a));
}

TEST_F(Files, ProtectAgainstDefragmentation) {
  write_all(path("cache"), "c");
  EXPECT_TRUE(win::ProtectFileAgainstDefragmentation(w(path("cache")).c_str()));
  EXPECT_FALSE(win::ProtectFileAgainstDefragmentation(w(path("missing")).c_str()));
  EXPECT_TRUE(log_.has("win::ProtectFileAgainstDefragmentation", "CreateFile failed: 2"));
}

}  // namespace
