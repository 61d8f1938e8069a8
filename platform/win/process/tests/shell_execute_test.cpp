// Documents and folders handed to the opener: what it is given, and the
// refusals before it is started.
#include "platform/win/process/shell_execute.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/temp.h"

namespace fs = std::filesystem;

namespace {

uintptr_t Code(HINSTANCE h) { return reinterpret_cast<uintptr_t>(h); }

class ShellExecuteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(machine_.root() / "mnt/C/Docs");
    std::ofstream(machine_.root() / "mnt/C/Docs/a.txt") << "a";
    opened_ = machine_.root() / "opened";
    opener_ = machine_.root() / "opener.sh";
    std::ofstream(opener_) << "#!/bin/sh\necho \"$1\" >> " << opened_.string() << "\n";
    fs::permissions(opener_, fs::perms::all);
    fs::permissions(machine_.root(), fs::perms::all);
    vyk::win::set_shell_opener(opener_.string());
  }
  void TearDown() override { vyk::win::set_shell_opener(""); }
  // The opener's lines once it wrote `count` of them.
  std::string Opened(size_t count) {
    for (int i = 0; i < 3000; ++i) {
      std::ifstream in(opened_);
      std::stringstream ss;
      ss << in.rdbuf();
      std::string s = ss.str();
      if (static_cast<size_t>(std::count(s.begin(), s.end(), '\n')) >= count) return s;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return "<timed out>";
  }

  vyk::test::TempMachine machine_;
  fs::path opened_, opener_;
};

TEST_F(ShellExecuteTest, FoldersAndFilesGoToTheOpener) {
  const std::string c = (machine_.root() / "mnt/C").string();
  // Openers run on their own: each is waited for before the next.
  EXPECT_GT(Code(ShellExecuteW(nullptr, u"explore", u"C:\\docs", nullptr, nullptr, 1)), 32u);
  EXPECT_EQ(Opened(1), c + "/Docs\n");
  EXPECT_GT(Code(ShellExecuteW(nullptr, nullptr, u"C:\\Docs\\A.TXT", nullptr, nullptr, 1)), 32u);
  EXPECT_EQ(Opened(2), c + "/Docs\n" + c + "/Docs/a.txt\n");
}

TEST_F(ShellExecuteTest, RefusalsStartNothing) {
  const struct {
    const char16_t* verb;
    const char16_t* file;
    uintptr_t code;
  } cases[] = {
      {u"explore", u"C:\\Docs\\a.txt", SE_ERR_NOASSOC},  // explore needs a folder
      {u"print", u"C:\\Docs\\a.txt", SE_ERR_NOASSOC},
      {u"open", u"C:\\Docs\\missing.txt", SE_ERR_FNF},
      {u"open", u"", SE_ERR_FNF},
      {u"open", nullptr, SE_ERR_FNF},
  };
  for (const auto& t : cases)
    EXPECT_EQ(Code(ShellExecuteW(nullptr, t.verb, t.file, nullptr, nullptr, 1)), t.code);
  vyk::win::set_shell_opener((machine_.root() / "no-such-opener").string());
  EXPECT_EQ(Code(ShellExecuteW(nullptr, u"explore", u"C:\\Docs", nullptr, nullptr, 1)),
            SE_ERR_NOASSOC);
  EXPECT_FALSE(fs::exists(opened_));
}

// Another user is refused a folder it may not read, and is given one it may.
TEST_F(ShellExecuteTest, AnotherUserIsRefusedAPrivateFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to change user";
  fs::create_directories(machine_.root() / "mnt/C/Private");
  fs::permissions(machine_.root() / "mnt/C/Private", fs::perms::owner_all);
  fs::permissions(machine_.root() / "mnt/C", fs::perms::all);
  fs::permissions(machine_.root() / "mnt", fs::perms::all);
  fs::permissions(machine_.root() / "mnt/C/Docs", fs::perms::all);
  std::ofstream(opened_).close();
  fs::permissions(opened_, fs::perms::all);
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgroups(0, nullptr) || ::setresgid(65534, 65534, 65534) ||
        ::setresuid(65534, 65534, 65534))
      ::_exit(90);
    if (Code(ShellExecuteW(nullptr, u"explore", u"C:\\Private", nullptr, nullptr, 1)) !=
        SE_ERR_ACCESSDENIED)
      ::_exit(1);
    if (Code(ShellExecuteW(nullptr, u"explore", u"C:\\Docs", nullptr, nullptr, 1)) <= 32)
      ::_exit(2);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(Opened(1), (machine_.root() / "mnt/C/Docs").string() + "\n");
}

}  // namespace
