// The file monitor on a booted machine, installed as the installer would:
// real programs' opens and writes at mnt/C are its events, with their
// attributes, and the core monitoring stand-in's refusal fails them.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <sstream>
#include <thread>

#include "peers/control_client.h"
#include "peers/install.h"
#include "tests/support/machine.h"
#include "tests/support/run.h"
#include "tests/support/temp.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace vyk::test {
namespace {

class FileMonitorMachineTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (std::string why = why_not_runnable(); !why.empty()) {
      skip_ = why;
      return;
    }
    top_ = new TempDir("vyk-monf");
    ::chmod(top_->path().c_str(), 0755);
    dir_ = top_->path() / "m";
    setenv("VYK_ROOT", dir_.c_str(), 1);
    std::string out, error;
    if (machine("create " + dir_.string() + " --size-mib=64", &out) != 0) {
      skip_ = "create: " + out;
      return;
    }
    const fs::path lib = fs::path(VYK_BINARY_DIR_PATH) / "lib";
    if (!vyk::peers::install_peers(dir_, lib, true, &error)) {
      skip_ = error;
      return;
    }
    install_file_monitor(dir_, lib);
    boot_machine(dir_);
  }
  static void TearDownTestSuite() {
    if (!top_) return;
    clear_machine(dir_);
    delete top_;
    top_ = nullptr;
  }
  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    ASSERT_TRUE(fs::exists(dir_ / "mnt" / "C"));
    c_ = dir_ / "mnt" / "C";
    ctl({"refuse", "none"});
  }
  void TearDown() override {
    if (HasFailure() && top_)
      std::fprintf(stderr, "---- kernel.log\n%s\n", read_all(dir_ / "log" / "kernel.log").c_str());
  }
  static std::string ctl(const std::vector<std::string>& args) {
    std::string reply;
    EXPECT_TRUE(vyk::peers::peer_control("vykmon", args, &reply)) << args[0] << ": " << reply;
    return reply;
  }
  // Waits (a hang limit) until dump asked holds part.
  static std::string wait_asked(const std::string& part) {
    std::string asked;
    wait_for(
        [&] {
          return (asked = ctl({"dump", "asked"})).find(part) != std::string::npos;
        },
        60000);
    return asked;
  }

  static std::string skip_;
  static TempDir* top_;
  static fs::path dir_;
  fs::path c_;
};
std::string FileMonitorMachineTest::skip_;
TempDir* FileMonitorMachineTest::top_ = nullptr;
fs::path FileMonitorMachineTest::dir_;

TEST_F(FileMonitorMachineTest, CatOfAFileIsAnOpenWithItsAttributes) {
  write_all(c_ / "cat.txt", "twelve bytes");
  // The write is reported at its close, as an open too: the ask is for cat's.
  ASSERT_TRUE(wait_for(
      [&] {
        return ctl({"dump", "judged"}).find("class 0x40000 source 2") != std::string::npos &&
               ctl({"dump", "judged"}).find("CAT.TXT") != std::string::npos;
      },
      60000));
  ctl({"ask", "0x10", "*\\CAT.TXT", "2", "3", "4", "5", "33", "34", "35", "38", "40", "54", "55"});
  std::string out;
  // The shell's pid is cat's: it execs it.
  const std::string pid =
      run_command("sh -c 'echo $$; exec cat " + (c_ / "cat.txt").string() + " >/dev/null'");
  ASSERT_FALSE(pid.empty());
  const std::string p = pid.substr(0, pid.find('\n'));
  const std::string asked = wait_asked("CAT.TXT");
  for (const std::string& want :
       {"id 3 type 11 value " + p + "\n", "id 4 type 11 value " + p + "\n",
        std::string("id 5 type 1 value "), std::string("id 33 type 1 value 1\n"),
        std::string("id 34 type 1 value "),
        std::string("id 35 type 6 value \\DEVICE\\HARDDISKVOLUME1\\CAT.TXT\n"),
        std::string("id 38 type 7 value 12\n"), std::string("id 40 type 1 value "),
        std::string("id 54 type 1 value "), std::string("id 55 type 1 value "),
        std::string("id 2 type 7 value ")})
    EXPECT_NE(asked.find(want), std::string::npos) << want << "\n" << asked;
}

TEST_F(FileMonitorMachineTest, ARefusedCatFailsAndLeavesTheFile) {
  write_all(c_ / "no.deny", "keep me\n");
  const std::string before = run_command("sha256sum < " + (c_ / "no.deny").string());
  ctl({"refuse", "0x10", "*.DENY"});
  std::string out;
  EXPECT_EQ(run_program({"/bin/cat", (c_ / "no.deny").string()}, &out), 1);
  EXPECT_NE(out.find("Operation not permitted"), std::string::npos) << out;
  EXPECT_EQ(run_program({"/bin/cat", (c_ / "no.deny").string()}, &out, true), 1);
  EXPECT_NE(out.find("Operation not permitted"), std::string::npos) << out;
  ctl({"refuse", "none"});
  EXPECT_EQ(run_command("sha256sum < " + (c_ / "no.deny").string()), before);
}

TEST_F(FileMonitorMachineTest, APythonWriteIsAWriteAndOneModifiedCleanupWithItsDigest) {
  ctl({"ask", "0x40000", "*\\WRITTEN.BIN", "36", "53"});
  const fs::path file = c_ / "written.bin";
  std::string out;
  ASSERT_EQ(run_program({"/usr/bin/python3", "-c",
                         "import sys; open(sys.argv[1], 'wb').write(bytes(range(256)) * 600)",
                         file.string()},
                        &out),
            0)
      << out;
  const std::string md5 = run_command(
      "python3 -c \"import hashlib,sys; d=open(sys.argv[1],'rb').read(); "
      "print(hashlib.md5(d[:0x8000]+d[len(d)//2-0x4000:len(d)//"
      "2+0x4000]+d[-0x8000:]).hexdigest())\" " +
      file.string());
  const std::string asked = wait_asked("WRITTEN.BIN");
  EXPECT_NE(asked.find("id 36 type 12 value " + md5.substr(0, 32) + "\n"), std::string::npos)
      << md5 << asked;
  const std::string judged = ctl({"dump", "judged"});
  int writes = 0, cleanups = 0;
  std::istringstream lines(judged);
  for (std::string l; std::getline(lines, l);) {
    if (l.find("WRITTEN.BIN") == std::string::npos) continue;
    writes += l.rfind("class 0x2 ", 0) == 0;
    cleanups += l.rfind("class 0x40000 ", 0) == 0;
  }
  EXPECT_GE(writes, 1) << judged;
  EXPECT_EQ(cleanups, 1) << judged;
}

TEST_F(FileMonitorMachineTest, RepeatOpensPassUnreportedUntilTheFileOrTheAnswersChange) {
  const fs::path file = c_ / "again.txt";
  write_all(file, "first\n");
  // Opens of AGAIN.TXT judged so far, once the writes' closes are in.
  auto opens = [&](int cleanups) {
    int n = 0;
    EXPECT_TRUE(wait_for(
        [&] {
          const std::string judged = ctl({"dump", "judged"});
          std::istringstream lines(judged);
          int c = 0;
          n = 0;
          for (std::string l; std::getline(lines, l);) {
            if (l.find("AGAIN.TXT") == std::string::npos) continue;
            c += l.rfind("class 0x40000 ", 0) == 0;
            n += l.rfind("class 0x10 ", 0) == 0;
          }
          return c >= cleanups;
        },
        60000));
    return n;
  };
  auto cat = [&] {
    std::string out;
    EXPECT_EQ(run_program({"/bin/cat", file.string()}, &out), 0) << out;
  };
  int n = opens(1);
  cat();
  EXPECT_EQ(opens(1), n + 1);
  cat();
  cat();
  EXPECT_EQ(opens(1), n + 1);  // the same answer again: not asked
  // A modification drops the mark: its write's close is an open too.
  std::string out;
  ASSERT_EQ(run_program({"/usr/bin/python3", "-c",
                         "import sys; open(sys.argv[1], 'a').write('more')", file.string()},
                        &out),
            0)
      << out;
  n = opens(2);
  cat();
  EXPECT_EQ(opens(2), n + 1);
  cat();
  EXPECT_EQ(opens(2), n + 1);
  // A changed mask flushes every mark.
  ctl({"mask", "file", "1", "0x1C01FF"});
  cat();
  EXPECT_EQ(opens(2), n + 2);
  cat();
  EXPECT_EQ(opens(2), n + 2);
  // And without suppression every open is reported.
  ctl({"suppress", "off"});
  cat();
  cat();
  EXPECT_EQ(opens(2), n + 4);
  ctl({"suppress", "on"});
}

// The file monitor's pruning thread ends only at its unload: a machine
// with it stops cleanly (the kernel host unloads it at its end) and comes
// back, also through a reboot.
TEST(FileMonitorStopTest, AMachineWithTheFileMonitorShutsDownAndRebootsCleanly) {
  if (std::string why = why_not_runnable(); !why.empty()) GTEST_SKIP() << why;
  TempDir top("vyk-monf-stop");
  ::chmod(top.path().c_str(), 0755);
  const fs::path dir = top.path() / "m";
  setenv("VYK_ROOT", dir.c_str(), 1);
  struct Clear {
    fs::path dir;
    ~Clear() { clear_machine(dir); }
  } clear{dir};
  std::string out, error;
  ASSERT_EQ(machine("create " + dir.string() + " --size-mib=64", &out), 0) << out;
  const fs::path lib = fs::path(VYK_BINARY_DIR_PATH) / "lib";
  ASSERT_TRUE(vyk::peers::install_peers(dir, lib, true, &error)) << error;
  install_file_monitor(dir, lib);
  // An open the monitor reported, so that its caches hold a record. The
  // mount may be watched only a moment after it shows: written until then.
  auto seen = [&](const std::string& name) {
    std::string reply;
    if (wait_for(
            [&] {
              write_all(dir / "mnt" / "C" / name, "x");
              return vyk::peers::peer_control("vykmon", {"dump", "judged"}, &reply) &&
                     reply.find(name) != std::string::npos;
            },
            60000))
      return true;
    ADD_FAILURE() << name << " not judged: " << reply << "\n"
                  << read_all(dir / "log" / "kernel.log");
    return false;
  };
  boot_machine(dir);
  ASSERT_TRUE(seen("FIRST.TXT"));
  EXPECT_EQ(machine("shutdown " + dir.string(), &out), 0)
      << out << read_all(dir / "log" / "kernel.log");
  EXPECT_NE(read_all(dir / "log" / "kernel.log").find("driver VYKMONF unloaded at the end"),
            std::string::npos);
  boot_machine(dir);
  ASSERT_TRUE(seen("SECOND.TXT"));
  ASSERT_EQ(machine("reboot " + dir.string(), &out), 0)
      << out << read_all(dir / "log" / "kernel.log");
  ASSERT_TRUE(wait_for([&] { return !mounts_under(dir / "mnt").empty(); }, 180000));
  ASSERT_TRUE(seen("THIRD.TXT"));
  EXPECT_EQ(machine("shutdown " + dir.string(), &out), 0)
      << out << read_all(dir / "log" / "kernel.log");
}

std::string reference(const std::string& args) {
  std::string out = run_command("python3 " + std::string(VYK_SOURCE_DIR_PATH) +
                                "/drivers/vykmonf/tests/digests.py " + args);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

TEST_F(FileMonitorMachineTest, DigestsByNameAndAsAttributesMatchTheReference) {
  struct Case {
    const char* name;
    const char* make;  // python writing the file at sys.argv[1]
  };
  const Case cases[] = {
      {"d0.bin", "open(sys.argv[1], 'wb')"},
      {"d1.bin", "open(sys.argv[1], 'wb').write(b'x')"},
      {"d2.bin", "open(sys.argv[1], 'wb').write(bytes(range(251)) * 393)"},
      {"d3.bin", "open(sys.argv[1], 'wb').write(bytes(range(256)) * 4096 + b'seven!!')"},
  };
  for (const Case& c : cases) {
    for (const char* how : {"by-name", "ask"}) {
      SCOPED_TRACE(std::string(c.name) + " " + how);
      const std::string file = std::string(how) + "-" + c.name;
      const fs::path path = c_ / file;
      std::string out;
      ASSERT_EQ(run_program(
                    {"/usr/bin/python3", "-c", std::string("import sys; ") + c.make, path.string()},
                    &out),
                0)
          << out;
      std::string up;
      for (char ch : file) up += static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      const std::string nt = "\\DEVICE\\HARDDISKVOLUME1\\" + up;
      // In the file cache once its write was reported.
      ASSERT_TRUE(wait_for(
          [&] {
            return ctl({"dump", "judged"}).find(up + " answer") != std::string::npos;
          },
          60000));
      const std::string content = reference("content " + path.string());
      const std::string pieces = reference("pieces " + path.string()).substr(0, 640);
      if (std::string(how) == "by-name") {
        EXPECT_EQ(ctl({"digest", nt, "0"}), content);
        EXPECT_EQ(ctl({"digest", nt, "4"}), pieces);
        EXPECT_EQ(ctl({"digest", nt, "1"}), "status 0xc000000d");  // not an image
      } else {
        ctl({"ask", "0x10", "*\\" + up, "36", "37"});
        EXPECT_EQ(run_program({"/bin/cat", path.string()}, &out), 0) << out;
        const std::string asked = wait_asked(up);
        EXPECT_NE(asked.find("id 36 type 12 value " + content + "\n"), std::string::npos) << asked;
        EXPECT_NE(asked.find("id 37 type 12 value " + pieces + "\n"), std::string::npos) << asked;
      }
    }
  }
  // A PE image: its section groups both ways.
  const std::string want = reference("pe " + (c_ / "by-name.exe").string() +
                                     " 64 code:0x1200 data:0x800 rdata:0x400 rsrc:0x600");
  reference("pe " + (c_ / "ask.exe").string() + " 32 code:0x1200 data:0x800 rdata:0x400");
  ASSERT_TRUE(wait_for(
      [&] {
        return ctl({"dump", "judged"}).find("ASK.EXE answer") != std::string::npos;
      },
      60000));
  const std::string name = "\\DEVICE\\HARDDISKVOLUME1\\BY-NAME.EXE";
  EXPECT_EQ(ctl({"digest", name, "1"}) + " " + ctl({"digest", name, "2"}) + " " +
                ctl({"digest", name, "3"}),
            want);
  ctl({"ask", "0x10", "*\\ASK.EXE", "49", "50", "51"});
  std::string out;
  EXPECT_EQ(run_program({"/bin/cat", (c_ / "ask.exe").string()}, &out), 0);
  const std::string asked = wait_asked("ASK.EXE");
  const std::string want32 = reference("pe /dev/null 32 code:0x1200 data:0x800 rdata:0x400");
  EXPECT_NE(asked.find("id 49 type 12 value " + want32.substr(0, 32)), std::string::npos) << asked;
  EXPECT_NE(asked.find("id 50 type 12 value " + want32.substr(33, 32)), std::string::npos) << asked;
  EXPECT_NE(asked.find("id 51 type 12 value " + want32.substr(66, 32)), std::string::npos) << asked;
}

}  // namespace
}  // namespace vyk::test
