#include "common/log_rotate.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/base/filetime.h"
#include "platform/base/utf.h"
#include "platform/win/files.h"
#include "tests/support/log.h"
#include "tests/support/run.h"
#include "tests/support/temp.h"

using namespace vyk::test;
namespace fs = std::filesystem;

namespace {

constexpr int64_t kDay = 86400000;

int64_t real_now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

void set_crtime(const std::string& path, int64_t ms) {
  HANDLE h = vyk::win::open_for_query(vyk::u16(path).c_str());
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  const FILETIME born = vyk::filetime_from_ticks(vyk::ticks_from_unix_ms(ms));
  ASSERT_TRUE(SetFileTime(h, &born, nullptr, nullptr)) << GetLastError();
  CloseHandle(h);
}

std::string backup_name(const std::string& log, int64_t ms) {
  time_t s = static_cast<time_t>(ms / 1000);
  struct tm tm;
  localtime_r(&s, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, ".%Y-%m-%d_%H-%M-%S.srvbak", &tm);
  return log + buf;
}

TEST(LogRotate, OldLogMovesToBackupAndOldBackupsGo) {
  TempDir dir;
  LogCapture cap;
  const int64_t now = real_now_ms() + 40 * kDay;  // the injected clock
  log_rotate::Clock clock = [now] { return now; };
  std::string log = dir.str("vykmon.log");
  write_all(log, "old lines\r\n");  // born now: 40 days old for the clock
  write_all(dir.str("other.log.2020-01-01_00-00-00.srvbak"), "x");  // 40 days: goes
  std::string recent = dir.str("vykmon.log.recent.srvbak");
  write_all(recent, "y");
  set_crtime(recent, now - 30 * kDay);  // kept
  std::string unrelated = dir.str("notes.txt");
  write_all(unrelated, "z");

  ASSERT_TRUE(log_rotate::rotate_if_needed(vyk::u16(log).c_str(), clock));

  std::string backup = backup_name(log, now);
  EXPECT_FALSE(fs::exists(log));
  ASSERT_TRUE(fs::exists(backup));
  EXPECT_EQ(read_all(backup), "old lines\r\n");
  // The backup carries the rotation time, so it lives 31 more days.
  HANDLE h = vyk::win::open_for_query(vyk::u16(backup).c_str());
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  FILETIME ct;
  ASSERT_TRUE(GetFileTime(h, &ct, nullptr, nullptr));
  CloseHandle(h);
  EXPECT_EQ(vyk::unix_ms_from_ticks(vyk::filetime_ticks(ct)), now);
  EXPECT_FALSE(fs::exists(dir.str("other.log.2020-01-01_00-00-00.srvbak")));
  EXPECT_TRUE(fs::exists(recent));
  EXPECT_TRUE(fs::exists(unrelated));
  EXPECT_TRUE(cap.has("log_rotate::rotate_if_needed", "Rotate started for " + log));
}

TEST(LogRotate, RotationNeedTable) {
  struct Case {
    const char* what;
    int64_t age_ms;
    uint64_t size;
    bool rotates;
  } cases[] = {
      {"young and small", 6 * kDay, 100, false},
      {"just over 7 days", 7 * kDay + 1000, 100, true},
      {"exactly 10 MiB", 0, 10485760, false},
      {"over 10 MiB", 0, 10485761, true},
  };
  const int64_t now = real_now_ms();
  for (const auto& c : cases) {
    TempDir dir;
    std::string log = dir.str("a.log");
    write_all(log, "");
    std::filesystem::resize_file(log, c.size);
    set_crtime(log, now - c.age_ms);
    EXPECT_TRUE(log_rotate::rotate_if_needed(vyk::u16(log).c_str(), [now] { return now; }))
        << c.what;
    EXPECT_EQ(!fs::exists(log), c.rotates) << c.what;
    EXPECT_EQ(fs::exists(backup_name(log, now)), c.rotates) << c.what;
  }
  TempDir dir;  // no log at all: nothing to do
  EXPECT_TRUE(log_rotate::rotate_if_needed(vyk::u16(dir.str("none.log")).c_str()));
}

TEST(LogRotate, FailedRenameIsReported) {
  TempDir dir;
  LogCapture cap;
  // The backup name outgrows the file system's 255-byte name limit.
  std::string log = dir.str(std::string(240, 'l'));
  write_all(log, "x");
  const int64_t now = real_now_ms() + 8 * kDay;
  EXPECT_FALSE(log_rotate::rotate_if_needed(vyk::u16(log).c_str(), [now] { return now; }));
  EXPECT_TRUE(fs::exists(log));
  EXPECT_TRUE(
      cap.has("log_rotate::rotate_if_needed", "Rotate failed for " + log + ", error - 206"));
}

// Backups of a service that restarts again and again: the oldest go once
// all of them together pass the bound, whichever log they came from.
TEST(LogRotate, BackupsAreBoundedInTotalSize) {
  TempDir dir;
  const int64_t now = real_now_ms();
  const uint64_t part = log_rotate::kBackupsMaxTotal / 4;
  std::vector<std::string> backups;
  for (int i = 0; i < 6; ++i) {  // i = 0 is the oldest
    std::string b = dir.str((i % 2 ? "a.log.b" : "b.log.b") + std::to_string(i) + ".srvbak");
    write_all(b, "");
    fs::resize_file(b, part);
    set_crtime(b, now - (10 - i) * kDay);
    backups.push_back(b);
  }
  std::string log = dir.str("a.log");
  write_all(log, "");
  fs::resize_file(log, 10485761);  // rotates: its backup is the newest

  ASSERT_TRUE(log_rotate::rotate_if_needed(vyk::u16(log).c_str(), [now] { return now; }));
  EXPECT_TRUE(fs::exists(backup_name(log, now)));
  for (int i = 0; i < 6; ++i) EXPECT_EQ(fs::exists(backups[size_t(i)]), i >= 3) << i;

  // One backup larger than the bound is still kept when it is the newest.
  TempDir one;
  std::string big = one.str("c.log.big.srvbak");
  write_all(big, "");
  fs::resize_file(big, log_rotate::kBackupsMaxTotal + 1);
  log_rotate::delete_old_backups(vyk::u16(one.str("c.log")).c_str(), [now] { return now; });
  EXPECT_TRUE(fs::exists(big));
}

}  // namespace
