// Shared fixture pieces: a fresh machine folder per test, a capture of the
// service log, and an independent decipherer (Python) for files on disk.
#pragma once
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "common/applog.h"

namespace dbtest {

// Captures every log line (level 7 and below) while alive.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  struct Line {
    int level;
    std::string func;
    std::string msg;
  };
  std::vector<Line> lines();
  int count(const std::string& msg_part);
  bool containsAnywhere(const std::string& text);  // in a name or a message

 private:
  static void Sink(const applog_record* rec, const char* name, const char* msg, void* ctx);
  std::mutex mu_;
  std::vector<Line> lines_;
};

// A fresh VYK_ROOT for each test, removed afterwards.
class DbTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  std::filesystem::path root_;
  std::string path(const std::string& name) const { return (root_ / name).string(); }
  std::u16string path16(const std::string& name) const;
};

// Runs a shell command; its standard output, and the exit status in *status.
std::string RunCommand(const std::string& cmd, int* status = nullptr);

// Deciphers src into dst with the key of pass_phrase (MD5 of it and its
// NUL, XOR by file offset mod 16), then reports through python3's sqlite3:
// first line the integrity check, then "type name" of every table and
// index, sorted.
std::string DecipherAndInspect(const std::string& src, const std::string& dst,
                               const std::string& pass_phrase);

inline constexpr char kDefaultPhrase[] = "Tiqo7Lm#Rv3e!Zanu-Keb9?Wos2Yp&Xd";

}  // namespace dbtest
