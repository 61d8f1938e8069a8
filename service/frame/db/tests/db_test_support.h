// Shared fixture pieces of the database tests: a fresh machine folder per
// test and an independent decipherer (Python) for files on disk. The log
// capture and the command runner are the ones of tests/support.
#pragma once
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/support/log.h"
#include "tests/support/run.h"

namespace dbtest {

// A fresh VYK_ROOT for each test, removed afterwards.
class DbTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  std::filesystem::path root_;
  std::string path(const std::string& name) const { return (root_ / name).string(); }
  std::u16string path16(const std::string& name) const;
};

// Deciphers src into dst with the key of pass_phrase (MD5 of it and its
// NUL, XOR by file offset mod 16), then reports through python3's sqlite3:
// first line the integrity check, then "type name" of every table and
// index, sorted.
std::string DecipherAndInspect(const std::string& src, const std::string& dst,
                               const std::string& pass_phrase);

inline constexpr char kDefaultPhrase[] = "Tiqo7Lm#Rv3e!Zanu-Keb9?Wos2Yp&Xd";

}  // namespace dbtest
