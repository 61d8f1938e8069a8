#include "platform/win/process/process.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/base/utf.h"
#include "platform/win/device/device.h"
#include "platform/win/files.h"
#include "platform/win/identity/identity.h"

namespace fs = std::filesystem;
using vyk::win::split_command_line;

namespace {

class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("vyk_process_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // An inheritable handle of a new file in the test folder.
  HANDLE OutputFile(const std::string& name) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    std::u16string path = vyk::u16((dir_ / name).string());
    return CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, &sa,
                       CREATE_ALWAYS, 0, nullptr);
  }
  std::string Read(const std::string& name) {
    std::ifstream in(dir_ / name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Runs `line` with standard output in the named file; gives the exit code.
  DWORD Run(const std::u16string& line, const std::string& out, BOOL inherit = TRUE,
            DWORD wait = INFINITE) {
    HANDLE file = OutputFile(out);
    EXPECT_NE(file, INVALID_HANDLE_VALUE);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
    si.wShowWindow = SW_HIDE;
    si.hStdInput = file;
    si.hStdOutput = file;
    PROCESS_INFORMATION pi{};
    std::u16string cmd = line;
    EXPECT_TRUE(CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, inherit, 0, nullptr, nullptr,
                               &si, &pi))
        << GetLastError();
    DWORD code = 12345;
    EXPECT_EQ(WaitForSingleObject(pi.hProcess, wait), WAIT_OBJECT_0);
    EXPECT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    CloseHandle(file);
    return code;
  }

  fs::path dir_;
};

TEST(CommandLineTest, SplitsByTheWindowsRules) {
  struct Case {
    const char16_t* line;
    std::vector<std::u16string> args;
  } cases[] = {
      {u"prog a b", {u"prog", u"a", u"b"}},
      {u"\"C:\\Program Files\\P\\Prov.exe\" /q  x",
       {u"C:\\Program Files\\P\\Prov.exe", u"/q", u"x"}},
      {u"C:\\a\\\"b c\"\\d.exe x", {u"C:\\a\\b c\\d.exe", u"x"}},  // no escapes in the program name
      {u"p \"a b\" c", {u"p", u"a b", u"c"}},
      {u"p a\\\\\\\"b", {u"p", u"a\\\"b"}},            // 3 backslashes + quote
      {u"p \"a\\\\\" b", {u"p", u"a\\", u"b"}},        // 2 backslashes close the quote
      {u"p a\\b\\\\c", {u"p", u"a\\b\\\\c"}},          // backslashes without a quote stay
      {u"p \"a \"\"q\"\" b\"", {u"p", u"a \"q\" b"}},  // doubled quote inside quotes
      {u"p \"\"", {u"p", u""}},
      {u"p\t\ta ", {u"p", u"a"}},
      {u"p \"unclosed arg", {u"p", u"unclosed arg"}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_command_line(c.line), c.args) << vyk::u8(c.line);
}

// The array form: one block, the texts after the pointers, a closing null;
// an empty line names the program itself.
TEST(CommandLineTest, ArgvArrayInOneBlock) {
  int n = -1;
  PWSTR* argv = CommandLineToArgvW(u"\"C:\\Apps\\one.exe\" /silent \"\"", &n);
  ASSERT_NE(argv, nullptr);
  ASSERT_EQ(n, 3);
  EXPECT_EQ(std::u16string(argv[0]), u"C:\\Apps\\one.exe");
  EXPECT_EQ(std::u16string(argv[1]), u"/silent");
  EXPECT_EQ(std::u16string(argv[2]), u"");
  EXPECT_EQ(argv[3], nullptr);
  LocalFree(argv);

  argv = CommandLineToArgvW(u"", &n);
  ASSERT_NE(argv, nullptr);
  ASSERT_EQ(n, 1);
  EXPECT_EQ(std::u16string(argv[0]), vyk::u16(fs::read_symlink("/proc/self/exe").string()));
  LocalFree(argv);

  EXPECT_EQ(CommandLineToArgvW(nullptr, &n), nullptr);
  EXPECT_EQ(::GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(ProcessTest, OutputExitCodeAndOnlyTheStandardDescriptors) {
  EXPECT_EQ(Run(u"/bin/sh -c \"echo hi; ls /proc/self/fd >&2; exit 3\"", "a"), 3u);
  EXPECT_EQ(Read("a"), "hi\n");
  // Standard error is /dev/null; the listing shows in the output only when
  // sent there, and then holds nothing beyond 0, 1, 2 and ls's own folder.
  EXPECT_EQ(Run(u"/bin/sh -c \"ls /proc/self/fd | tr '\\n' ' '\"", "b"), 0u);
  EXPECT_EQ(Read("b"), "0 1 2 3 ");
}

TEST_F(ProcessTest, HandlesThatAreNotInheritedGiveNullStreams) {
  EXPECT_EQ(Run(u"/bin/sh -c \"echo lost\"", "c", FALSE), 0u);
  EXPECT_EQ(Read("c"), "");
  HANDLE file = OutputFile("d");
  ASSERT_TRUE(SetHandleInformation(file, HANDLE_FLAG_INHERIT, 0));
  STARTUPINFOW si{};
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdOutput = file;
  PROCESS_INFORMATION pi{};
  std::u16string cmd = u"/bin/echo lost";
  ASSERT_TRUE(
      CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi));
  WaitForSingleObject(pi.hProcess, INFINITE);
  CloseHandle(pi.hProcess);
  CloseHandle(pi.hThread);
  CloseHandle(file);
  EXPECT_EQ(Read("d"), "");
}

TEST_F(ProcessTest, StillActiveUntilItEnds) {
  STARTUPINFOW si{};
  PROCESS_INFORMATION pi{};
  std::u16string cmd = u"/bin/sleep 0.3";
  ASSERT_TRUE(
      CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
  DWORD code = 0;
  EXPECT_EQ(WaitForSingleObject(pi.hProcess, 0), WAIT_TIMEOUT);
  ASSERT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
  EXPECT_EQ(code, STILL_ACTIVE);
  EXPECT_EQ(WaitForSingleObject(pi.hThread, 5000), WAIT_OBJECT_0);
  ASSERT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
  EXPECT_EQ(code, 0u);
  CloseHandle(pi.hProcess);
  CloseHandle(pi.hThread);

  cmd = u"/bin/sleep 30";
  ASSERT_TRUE(
      CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
  ASSERT_TRUE(TerminateProcess(pi.hProcess, 7));
  EXPECT_EQ(WaitForSingleObject(pi.hProcess, 5000), WAIT_OBJECT_0);
  ASSERT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
  EXPECT_EQ(code, 7u);
  CloseHandle(pi.hProcess);
  CloseHandle(pi.hThread);
}

TEST_F(ProcessTest, RunsTheFileThatWasOpenedNotWhatItsNameBecomes) {
  fs::copy_file("/bin/true", dir_ / "prog");
  std::u16string path = vyk::u16((dir_ / "prog").string());
  HANDLE exe =
      CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(exe, INVALID_HANDLE_VALUE);
  fs::copy_file("/bin/false", dir_ / "other");
  fs::rename(dir_ / "other", dir_ / "prog");
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(vyk::win::create_process_from_file(exe, {path}, FALSE, nullptr, &pi));
  DWORD code = 9;
  WaitForSingleObject(pi.hProcess, INFINITE);
  GetExitCodeProcess(pi.hProcess, &code);
  EXPECT_EQ(code, 0u);  // /bin/true's
  CloseHandle(pi.hProcess);
  CloseHandle(pi.hThread);
  CloseHandle(exe);
}

TEST_F(ProcessTest, ProgramsThatCannotStart) {
  STARTUPINFOW si{};
  PROCESS_INFORMATION pi{};
  std::u16string missing = vyk::u16((dir_ / "missing.exe").string());
  EXPECT_FALSE(CreateProcessW(nullptr, missing.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                              &si, &pi));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  std::ofstream(dir_ / "text.exe") << "not a program\n";
  fs::permissions(dir_ / "text.exe", fs::perms::owner_all);
  std::u16string text = vyk::u16((dir_ / "text.exe").string());
  EXPECT_FALSE(
      CreateProcessW(nullptr, text.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
  EXPECT_EQ(GetLastError(), ERROR_BAD_EXE_FORMAT);
  std::ofstream(dir_ / "noexec.exe") << "x";
  std::u16string noexec = vyk::u16((dir_ / "noexec.exe").string());
  EXPECT_FALSE(CreateProcessW(nullptr, noexec.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                              &si, &pi));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

}  // namespace
