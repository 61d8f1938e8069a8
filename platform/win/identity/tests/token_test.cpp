// Tokens and per-thread impersonation: only the impersonating thread takes
// the identity, groups included, and reverting gives the process's back.
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "common/win_files.h"
#include "platform/base/utf.h"
#include "platform/win/identity/token.h"
#include "platform/win/sync/sync.h"
#include "tests/support/run.h"

namespace {

namespace fs = std::filesystem;

class TokenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root (impersonation)";
    dir_ = vyk::test::temp_folder("vyk-token");
    ASSERT_FALSE(dir_.empty());
    ::chmod(dir_.c_str(), 01777);  // the impersonated user makes files here
    // Root's own file, and one that only the group 4242 may read.
    vyk::test::write_all(dir_ / "root-only", "r");
    ::chmod((dir_ / "root-only").c_str(), 0600);
    vyk::test::write_all(dir_ / "group-file", "g");
    ASSERT_EQ(::chown((dir_ / "group-file").c_str(), 0, 4242), 0);
    ::chmod((dir_ / "group-file").c_str(), 0040);
  }
  void TearDown() override {
    RevertToSelf();
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }
  bool can_read(const std::string& name) {
    const int fd = ::open((dir_ / name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
    return fd >= 0;
  }
  fs::path dir_;
};

TEST_F(TokenTest, ImpersonationChangesTheCallingThreadOnly) {
  HANDLE own = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &own));
  vyk::win::TokenIdentity id;
  ASSERT_TRUE(vyk::win::token_identity(own, &id));
  EXPECT_EQ(id.uid, 0u);
  HANDLE none = reinterpret_cast<HANDLE>(1);
  EXPECT_FALSE(OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &none));
  EXPECT_EQ(GetLastError(), ERROR_NO_TOKEN);
  EXPECT_EQ(none, nullptr);

  // A thread that runs beside (made before: a new thread starts with its
  // creator's identity, as host threads do).
  std::mutex mu;
  std::condition_variable cv;
  int step = 0;
  bool other_reads = false;
  std::thread other([&] {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return step == 1; });
    other_reads = can_read("root-only");
    step = 2;
    cv.notify_all();
  });

  HANDLE nobody = vyk::win::make_token({65534, 65534, {4242}}, TOKEN_QUERY | TOKEN_IMPERSONATE);
  ASSERT_TRUE(ImpersonateLoggedOnUser(nobody)) << GetLastError();
  EXPECT_FALSE(can_read("root-only"));
  EXPECT_TRUE(can_read("group-file")) << "the token's groups are not the thread's";
  vyk::test::write_all(dir_ / "made", "m");
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "made").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  // Another thread of the process keeps the process's identity meanwhile.
  {
    std::unique_lock lk(mu);
    step = 1;
    cv.notify_all();
    cv.wait(lk, [&] { return step == 2; });
  }
  other.join();
  EXPECT_TRUE(other_reads);
  HANDLE thread_token = nullptr;
  ASSERT_TRUE(OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, FALSE, &thread_token));
  ASSERT_TRUE(vyk::win::token_identity(thread_token, &id));
  EXPECT_EQ(id.uid, 65534u);
  // The process token is still the process's, not the thread's.
  HANDLE process_token = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &process_token));
  ASSERT_TRUE(vyk::win::token_identity(process_token, &id));
  EXPECT_EQ(id.uid, 0u);
  EXPECT_EQ(std::count(id.groups.begin(), id.groups.end(), gid_t{4242}), 0);

  // A second impersonation replaces the first, groups too.
  HANDLE plain = vyk::win::make_token({65534, 65534, {}}, TOKEN_QUERY | TOKEN_IMPERSONATE);
  ASSERT_TRUE(ImpersonateLoggedOnUser(plain));
  EXPECT_FALSE(can_read("group-file")) << "the groups outlived the token";
  ASSERT_TRUE(RevertToSelf());
  EXPECT_TRUE(can_read("root-only"));
  CloseHandle(plain);
  EXPECT_FALSE(OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &none));

  // A handle without the impersonation right, and one that is no token.
  HANDLE query_only = vyk::win::make_token({65534, 65534, {}}, TOKEN_QUERY);
  EXPECT_FALSE(ImpersonateLoggedOnUser(query_only));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_FALSE(ImpersonateLoggedOnUser(GetCurrentProcess()));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_TRUE(can_read("root-only"));
  for (HANDLE h : {own, nobody, thread_token, process_token, query_only}) CloseHandle(h);
}

TEST_F(TokenTest, ACopyWithATokenMakesTheDestinationAsItsUser) {
  fs::create_directories(dir_ / "closed");
  ::chmod((dir_ / "closed").c_str(), 0700);
  const std::u16string src = vyk::u16((dir_ / "root-only").string());
  HANDLE nobody = vyk::win::make_token({65534, 65534, {}}, TOKEN_QUERY | TOKEN_IMPERSONATE);
  // The source is read as the service; the destination is the user's.
  const std::u16string open_dst = vyk::u16((dir_ / "copy").string());
  ASSERT_TRUE(win::CopyFileNoBuffering(src.c_str(), open_dst.c_str(), true, nobody));
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "copy").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  const std::u16string closed_dst = vyk::u16((dir_ / "closed" / "copy").string());
  EXPECT_FALSE(win::CopyFileNoBuffering(src.c_str(), closed_dst.c_str(), true, nobody));
  EXPECT_FALSE(fs::exists(dir_ / "closed" / "copy"));
  EXPECT_TRUE(can_read("root-only")) << "the copy left the thread impersonating";
  CloseHandle(nobody);
}

}  // namespace

namespace {

// Enabling the restore and backup privileges, as a program that loads a
// hive does: held by root, not by another user, whose call still succeeds
// with ERROR_NOT_ALL_ASSIGNED.
TEST_F(TokenTest, OnlyAnAdministratorsTokenEnablesTheBackupPrivileges) {
  auto enable = [](const char16_t* name) -> DWORD {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token))
      return 9999;
    TOKEN_PRIVILEGES tp{};
    tp.PrivilegeCount = 1;
    tp.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
    DWORD result = 9998;
    if (LookupPrivilegeValueW(nullptr, name, &tp.Privileges[0].Luid) &&
        AdjustTokenPrivileges(token, FALSE, &tp, sizeof tp, nullptr, nullptr))
      result = GetLastError();
    CloseHandle(token);
    return result;
  };
  EXPECT_EQ(enable(u"SeRestorePrivilege"), 0u);
  EXPECT_EQ(enable(u"SeBackupPrivilege"), 0u);
  LUID luid{};
  EXPECT_FALSE(LookupPrivilegeValueW(nullptr, u"SeNoSuchPrivilege", &luid));
  EXPECT_EQ(GetLastError(), ERROR_NO_SUCH_PRIVILEGE);
  HANDLE query_only = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &query_only));
  TOKEN_PRIVILEGES tp{1, {{{18, 0}, SE_PRIVILEGE_ENABLED}}};
  EXPECT_FALSE(AdjustTokenPrivileges(query_only, FALSE, &tp, sizeof tp, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  CloseHandle(query_only);

  pid_t child = fork();
  if (child == 0) {
    ::setgroups(0, nullptr);
    if (::setresgid(65534, 65534, 65534) || ::setresuid(65534, 65534, 65534)) _exit(90);
    _exit(enable(u"SeRestorePrivilege") == ERROR_NOT_ALL_ASSIGNED ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
