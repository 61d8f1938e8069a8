// The script host: jobs as a table of documents and what they end with.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "tests/support/run.h"
#include "tests/support/temp.h"

namespace fs = std::filesystem;

namespace {

class WshTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::permissions(machine_.root(), fs::perms(0755));
    dir_ = machine_.root() / "jobs";
    fs::create_directories(dir_);
    fs::permissions(dir_, fs::perms(0755));
    vyk::test::write_all(dir_ / "lib.js", "function twice(x) { return x + x; }\n");
  }
  // Writes the job and runs it (from the jobs folder); its exit code.
  int Run(const std::string& name, const std::string& job, std::string* out,
          const std::vector<std::string>& opts = {}, bool as_nobody = false) {
    vyk::test::write_all(dir_ / name, job);
    ::chmod((dir_ / name).c_str(), 0644);
    std::vector<std::string> argv{"/bin/sh", "-c"};
    std::string cmd = "cd '" + dir_.string() + "' && exec '" + vyk::test::bin_dir() + "/vyk-wsh'";
    for (const auto& o : opts) cmd += " '" + o + "'";
    cmd += " '" + (dir_ / name).string() + "' a1 a2";
    argv.push_back(cmd);
    return vyk::test::run_program(argv, out, as_nobody);
  }
  static std::string Job(const std::string& scripts) {
    return "<?xml version=\"1.0\" standalone=\"yes\" ?> <job><resource "
           "id=\"vykMsgId\">42</resource> " +
           scripts + "</job>";
  }
  vyk::test::TempMachine machine_;
  fs::path dir_;
};

TEST_F(WshTest, JobsRunTheirScriptsInOrderAndEndAsTheyShould) {
  struct Case {
    const char* name;
    std::string scripts;
    int code;
    const char* output;  // a part of what it printed
  };
  const std::string lib =
      "<script language=\"JScript\" src=\"" + (dir_ / "lib.js").string() + "\"/>";
  const Case cases[] = {
      {"include and resource",
       lib + "<script language=\"JScript\"><![CDATA[WScript.Echo(twice(getResource('vykMsgId')), "
             "WScript.Arguments.length, WScript.Arguments.Item(1));]]></script>",
       0, "4242 2 a2"},
      {"relative include",
       "<script language=\"JavaScript\" src=\"lib.js\"/><script language=\"jscript\">"
       "WScript.Echo(twice(2))</script>",
       0, "4"},
      {"quit code", "<script language=\"JScript\">WScript.Quit(7); WScript.Echo('never');</script>",
       7, ""},
      {"missing include",
       "<script language=\"JScript\" src=\"nope.js\"/><script language=\"JScript\">"
       "WScript.Echo('never')</script>",
       1, "Can not find script file"},
      {"another language", "<script language=\"VBScript\">WScript.Echo \"x\"</script>", 1,
       "unsupported"},
      {"script error", "<script language=\"JScript\">null.x;</script>", 1, "TypeError"},
      {"unknown object",
       "<script language=\"JScript\">new ActiveXObject('WScript.Shell');</script>", 1,
       "can't create object"},
      {"not a document", "<script language=\"JScript\">", 1, "not well-formed"},
  };
  for (const Case& c : cases) {
    std::string out;
    EXPECT_EQ(Run("job.wsf", Job(c.scripts), &out), c.code) << c.name << ": " << out;
    EXPECT_NE(out.find(c.output), std::string::npos) << c.name << ": " << out;
    EXPECT_EQ(out.find("never"), std::string::npos) << c.name;
  }
}

TEST_F(WshTest, FilesTimeLimitAndTheMachinesSwitch) {
  std::string out;
  ASSERT_EQ(Run("files.wsf",
                Job("<script language=\"JScript\"><![CDATA[var f = new "
                    "ActiveXObject('Scripting.FileSystemObject');"
                    "var s = f.CreateTextFile('made.txt', true); s.WriteLine('one'); "
                    "s.Write('two'); s.Close();"
                    "var r = f.OpenTextFile('made.txt', 1); var first = r.ReadLine(); var rest = "
                    "r.ReadAll();"
                    "var end = r.AtEndOfStream; r.Close();"
                    "var a = f.OpenTextFile('made.txt', 8); a.WriteLine('three'); a.Close();"
                    "WScript.Echo(first, rest, end, f.FileExists('made.txt'), "
                    "f.FileExists('none.txt'));]]></script>"),
                &out),
            0)
      << out;
  EXPECT_NE(out.find("one two true true false"), std::string::npos) << out;
  EXPECT_EQ(vyk::test::read_all(dir_ / "made.txt"), "one\r\ntwothree\r\n");

  // As another user the host writes only where that user may.
  EXPECT_EQ(Run("nobody.wsf",
                Job("<script language=\"JScript\">new ActiveXObject('Scripting.FileSystemObject')"
                    ".CreateTextFile('planted.txt', true);</script>"),
                &out, {}, true),
            1)
      << out;
  EXPECT_FALSE(fs::exists(dir_ / "planted.txt"));

  EXPECT_EQ(Run("slow.wsf", Job("<script language=\"JScript\">while (true) {}</script>"), &out,
                {"//B", "//T:1"}),
            1);
  EXPECT_NE(out.find("Script execution time was exceeded"), std::string::npos) << out;

  ASSERT_EQ(vyk::test::run_command(
                "'" + vyk::test::bin_dir() +
                "/vyk-reg' set 'HKLM\\Software\\Microsoft\\Windows Script Host\\Settings' "
                "Enabled DWORD 0 2>&1; echo $?"),
            "0\n");
  EXPECT_EQ(
      Run("off.wsf", Job("<script language=\"JScript\">WScript.Echo('never')</script>"), &out), 1);
  EXPECT_NE(out.find("disabled on this machine"), std::string::npos) << out;
  EXPECT_EQ(out.find("never"), std::string::npos);
}

}  // namespace
