#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/applog.h"
#include "common/log_rotate.h"
#include "platform/base/utf.h"
#include "tests/support/log.h"
#include "tests/support/run.h"
#include "tests/support/temp.h"

using namespace vyk::test;

namespace {

// Empties the cache so a file attached next starts with this test's lines.
void drain_cache() { LogCapture c; }

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < text.size()) {
    size_t e = text.find("\r\n", i);
    if (e == std::string::npos) {
      out.push_back(text.substr(i));
      break;
    }
    out.push_back(text.substr(i, e - i));
    i = e + 2;
  }
  return out;
}

class FileLog : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = applog_get_level();
    drain_cache();
    path_ = dir_.str("service.log");
  }
  void TearDown() override {
    applog_use_cache();
    applog_set_level(saved_);
  }
  void open() { ASSERT_EQ(applog_open_file(vyk::u16(path_).c_str()), 0); }
  std::string contents() {
    applog_use_cache();  // closes the file
    return read_all(path_);
  }

  TempDir dir_;
  std::string path_;
  int saved_ = 7;
};

TEST_F(FileLog, LineFormatAndLevelFilter) {
  applog_set_level(9);
  open();
  applog_write(6, "wmain", "===== V%s: %s", "3.2.12907.5857", "vykmon.exe -log x");
  applog_write(9, "Odd::Level", "%d", 42);
  applog_write(5, nullptr, nullptr);
  applog_set_level(3);
  applog_write(4, "Dropped::Line", "x");
  applog_write(3, "Kept::Line", "%s-%i", "err", 3);
  std::string text = contents();

  char tid[16];
  std::snprintf(tid, sizeof tid, "%X", applog_thread_id());
  char date[16];
  time_t now = time(nullptr);
  struct tm tm;
  gmtime_r(&now, &tm);
  std::strftime(date, sizeof date, "%Y-%m-%d", &tm);
  auto lines = split_lines(text);
  ASSERT_EQ(lines.size(), 4u) << text;
  const std::string ts = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d )";
  const std::string t = std::string("\\[") + tid + "\\]: ";
  EXPECT_TRUE(std::regex_match(
      lines[0],
      std::regex(ts + "info   wmain" + t + "===== V3\\.2\\.12907\\.5857: vykmon\\.exe -log x")))
      << lines[0];
  EXPECT_EQ(lines[0].substr(0, 10), date);  // UTC
  EXPECT_TRUE(std::regex_match(lines[1], std::regex(ts + "P9     Odd::Level" + t + "42")))
      << lines[1];
  EXPECT_TRUE(std::regex_match(lines[2], std::regex(ts + "notice null" + t + "null"))) << lines[2];
  EXPECT_TRUE(std::regex_match(lines[3], std::regex(ts + "err    Kept::Line" + t + "err-3")))
      << lines[3];
  EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
}

TEST(AppLog, ParseLevel) {
  struct Case {
    const char* text;
    int want;
  } cases[] = {
      {"7", 7},      {"debug", 7}, {"DEBUG", 7},     {"P7", 7},   {"0x7", 7},    {"p7", 7},
      {"e", 0},      {"w", 4},     {"info", 6},      {"Crit", 2}, {"notice", 5}, {"9", 9},
      {"010", 8},    {"7 ", 7},    {"3\tx", 3},      {"x", -5},   {"7x", -5},    {"", -5},
      {nullptr, -5}, {"p", -5},    {"debugging", 7},
  };
  for (const auto& c : cases)
    EXPECT_EQ(applog_parse_level(c.text, -5), c.want) << (c.text ? c.text : "(null)");
}

TEST(AppLog, LevelNames) {
  const char* names[] = {"emerg", "alert", "crit", "err", "warn", "notice", "info", "debug"};
  char buf[16];
  for (int i = 0; i < 8; ++i) EXPECT_STREQ(applog_level_name(i, buf, sizeof buf), names[i]);
  EXPECT_STREQ(applog_level_name(9, buf, sizeof buf), "P9");
  EXPECT_STREQ(applog_level_name(-1, buf, sizeof buf), "P-1");
}

TEST(AppLog, LongMessageAndNameAreCut) {
  LogCapture cap;
  std::string big(70000, 'm');
  std::string name(300, 'n');
  applog_write(1, name.c_str(), "%s", big.c_str());
  applog_write(1, "Short", "%s", std::string(5000, 's').c_str());  // heap, not cut
  auto lines = cap.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].msg_len, 65536u);
  EXPECT_EQ(lines[0].msg, big.substr(0, 65536));
  EXPECT_EQ(lines[0].name_len, 256u);
  EXPECT_EQ(lines[1].msg.size(), 5000u);
}

TEST_F(FileLog, CacheReplaysBeforeFileLinesWithOneOverflowMark) {
  applog_set_level(7);
  write_all(path_, "earlier contents\r\n");
  applog_write(7, "Cached::Debug", "dropped at replay by the threshold");
  // About 1 KiB per entry: the 64 KiB ring fills after some 60 lines.
  std::string body(1000, 'b');
  for (int i = 0; i < 100; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "Filler::Line%03d", i);
    applog_write(6, name, "%s", body.c_str());
  }
  applog_set_level(6);
  open();
  applog_write(6, "After::Attach", "new line");
  auto lines = split_lines(contents());

  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines.front(), "earlier contents");
  EXPECT_NE(lines.back().find("After::Attach"), std::string::npos);
  int fillers = 0, overflow = 0;
  std::string overflow_line;
  for (const auto& l : lines) {
    EXPECT_EQ(l.find("Cached::Debug"), std::string::npos);
    if (l.find("applog_overflow") != std::string::npos) {
      ++overflow;
      overflow_line = l;
    } else if (l.find("Filler::Line") != std::string::npos) {
      char want[32];
      std::snprintf(want, sizeof want, "Filler::Line%03d[", fillers);
      EXPECT_NE(l.find(want), std::string::npos) << l;  // in order, none missing
      ++fillers;
    }
  }
  EXPECT_GT(fillers, 50);
  EXPECT_LT(fillers, 100);
  ASSERT_EQ(overflow, 1);
  // The mark names the first lost line's writer, at level warn, after the
  // replayed lines and before the new one.
  char first_lost[32];
  std::snprintf(first_lost, sizeof first_lost, "]: Filler::Line%03d", fillers);
  EXPECT_NE(overflow_line.find(" warn   applog_overflow["), std::string::npos) << overflow_line;
  EXPECT_EQ(overflow_line.substr(overflow_line.size() - std::strlen(first_lost)), first_lost);
  EXPECT_NE(lines[lines.size() - 2].find("applog_overflow"), std::string::npos);
}

TEST(AppLog, SinkSwitching) {
  struct Closes {
    int n = 0;
    static void fn(const applog_record* r, const char*, const char*, void* ctx) {
      if (!r) ++static_cast<Closes*>(ctx)->n;
    }
  };
  EXPECT_EQ(applog_set_sink(nullptr, nullptr), -1);
  Closes a, b;
  ASSERT_EQ(applog_set_sink(&Closes::fn, &a), 0);
  EXPECT_EQ(applog_set_sink(&Closes::fn, &a), 0);  // same pair: nothing changes
  EXPECT_EQ(a.n, 0);
  ASSERT_EQ(applog_set_sink(&Closes::fn, &b), 0);  // a second context replaces the first
  EXPECT_EQ(a.n, 1);
  applog_use_cache();
  EXPECT_EQ(b.n, 1);
  EXPECT_EQ(applog_attach_file(-1), -1);
  TempDir d;
  EXPECT_EQ(applog_open_file(vyk::u16(d.str("missing/dir/x.log")).c_str()), -1);
}

TEST_F(FileLog, EightThreadsWriteWholeLines) {
  applog_set_level(7);
  open();
  constexpr int kThreads = 8, kLines = 10000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i)
        applog_write(6, "Worker::Run", "thread %d line %d payload %s", t, i, "xyz");
    });
  for (auto& th : threads) th.join();
  std::string text = contents();
  auto lines = split_lines(text);
  ASSERT_EQ(lines.size(), size_t(kThreads * kLines));
  std::regex re(
      R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d info   Worker::Run\[[0-9A-F]+\]: thread (\d) line (\d+) payload xyz)");
  std::map<int, int> next;
  std::smatch m;
  for (const auto& l : lines) {
    ASSERT_TRUE(std::regex_match(l, m, re)) << l;
    int t = std::stoi(m[1]), i = std::stoi(m[2]);
    ASSERT_EQ(i, next[t]) << "thread " << t;  // each thread's lines in order
    next[t] = i + 1;
  }
  EXPECT_EQ(next.size(), size_t(kThreads));
}

// A busy run rotates its log by size: every line lands whole in the live
// file or a backup, each file stays within the limit, and the backups of a
// long run are trimmed to ten limits' worth, the newest kept.
TEST_F(FileLog, LiveLogRotatesBySizeWithinTheRun) {
  namespace fs = std::filesystem;
  constexpr uint64_t kLimit = 64 << 10;
  applog_set_level(6);
  log_rotate::set_live_limit(kLimit);
  open();
  log_rotate::set_live_limit(0);
  auto files = [&] {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir_.path()))
      if (e.path().filename().string().rfind("service.log", 0) == 0) out.push_back(e.path());
    return out;
  };
  constexpr int kThreads = 4;
  auto write_lines = [&](int round, int lines) {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([=] {
        for (int i = 0; i < lines; ++i)
          applog_write(6, "Worker::Run", "round %d thread %d line %d payload %s", round, t, i,
                       "0123456789abcdef");
      });
    for (auto& th : threads) th.join();
  };
  // About six limits: nothing is trimmed yet.
  write_lines(0, 1200);
  std::map<std::pair<int, int>, int> seen;
  std::regex re(
      R"(.* info   Worker::Run\[[0-9A-F]+\]: round 0 thread (\d) line (\d+) payload 0123456789abcdef)");
  applog_use_cache();
  ASSERT_GT(files().size(), 4u);
  uint64_t total = 0;
  for (const fs::path& f : files()) {
    const std::string text = read_all(f);
    total += text.size();
    EXPECT_LE(text.size(), kLimit) << f;
    std::smatch m;
    for (const std::string& l : split_lines(text))
      if (std::regex_match(l, m, re))
        ++seen[{std::stoi(m[1]), std::stoi(m[2])}];
      else
        EXPECT_NE(l.find("Rotate started for " + path_), std::string::npos) << l;
  }
  EXPECT_EQ(seen.size(), size_t(kThreads * 1200)) << "a line was lost";
  for (const auto& [k, n] : seen) EXPECT_EQ(n, 1) << k.first << " " << k.second;

  // A long run: the backups stay within their bound and the last lines are there.
  log_rotate::set_live_limit(kLimit);
  open();
  log_rotate::set_live_limit(0);
  write_lines(1, 6000);
  applog_write(6, "Worker::Run", "the last line");
  applog_use_cache();
  total = 0;
  bool last_seen = false;
  for (const fs::path& f : files()) {
    const std::string text = read_all(f);
    total += text.size();
    EXPECT_LE(text.size(), kLimit) << f;
    last_seen = last_seen || text.find("the last line") != std::string::npos;
  }
  EXPECT_LE(total, 11 * kLimit);
  EXPECT_TRUE(last_seen);
}

}  // namespace
