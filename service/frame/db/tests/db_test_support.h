// Shared fixture pieces of the database tests: a fresh machine folder per
// test (a vyk::test::TempDir that VYK_ROOT names), a service database with
// its schema, and an independent decipherer (Python) for files on disk. The
// log capture and the command runner are the ones of tests/support.
#pragma once
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "service/frame/db/db_handler.h"
#include "tests/support/log.h"
#include "tests/support/run.h"
#include "tests/support/temp.h"

namespace dbtest {

// A fresh VYK_ROOT for each test, removed afterwards.
class DbTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  std::filesystem::path root_;
  std::string path(const std::string& name) const { return (root_ / name).string(); }
  std::u16string path16(const std::string& name) const;

 private:
  std::unique_ptr<vyk::test::TempDir> dir_;
};

// A database at path with the service's schema, on a connection of its
// own; null (and a test failure) when it cannot be opened.
std::unique_ptr<DBHandler> OpenServiceDatabase(const std::u16string& path);

// Deciphers src into dst with the key of pass_phrase (MD5 of it and its
// NUL, XOR by file offset mod 16), then reports through python3's sqlite3:
// first line the integrity check, then "type name" of every table and
// index, sorted.
std::string DecipherAndInspect(const std::string& src, const std::string& dst,
                               const std::string& pass_phrase);

// While one lives, every write that would grow a database file opened
// after its start fails with `code` (SQLITE_FULL: a full disk), below the
// encrypting layer.
// Files opened while it lived write normally again once it is gone.
class FailingWrites {
 public:
  explicit FailingWrites(int code);
  ~FailingWrites();
  FailingWrites(const FailingWrites&) = delete;
  FailingWrites& operator=(const FailingWrites&) = delete;
  // Writes refused since the start.
  int refused() const;
};

inline constexpr char kDefaultPhrase[] = "Tiqo7Lm#Rv3e!Zanu-Keb9?Wos2Yp&Xd";

}  // namespace dbtest
