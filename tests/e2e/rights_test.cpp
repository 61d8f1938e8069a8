// A booted machine with the product installed as `make run` installs it,
// probed as an unprivileged local user (uid 65534) would probe it.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/com/client.h"
#include "tests/support/machine.h"
#include "tests/support/run.h"

namespace fs = std::filesystem;

namespace {

using vyk::test::bin_dir;
using vyk::test::run_command;

class RightsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = vyk::test::why_not_runnable(); !why.empty()) GTEST_SKIP() << why;
    top_ = vyk::test::temp_folder("vyk-rights");
    ASSERT_FALSE(top_.empty());
    dir_ = top_ / "m";
    c_ = dir_ / "mnt" / "C";
    ::setenv("VYK_ROOT", dir_.c_str(), 1);
    std::string out;
    ASSERT_EQ(vyk::test::machine("create " + dir_.string() + " --size-mib=64", &out), 0) << out;
    ASSERT_NO_FATAL_FAILURE(vyk::test::boot_machine(dir_));
    // The installer's part, then the service's installation and start.
    Run(Tool("vyk-reg") + " set 'HKLM\\SOFTWARE\\Karvesto\\VYK3\\Installer' Path SZ 'C:\\Program Files\\Karvesto\\VYK3'");
    Run(Tool("vyk-reg") + " set 'HKLM\\SOFTWARE\\Karvesto\\VYK3\\Installer' ConfigPath SZ 'C:\\Karvesto'");
    fs::create_directories(c_ / "Program Files" / "Karvesto" / "VYK3");
    fs::create_directories(c_ / "Karvesto");
    Run(Tool("vykmon") + " -install yes -log '" + (dir_ / "log" / "vykmon-install.log").string() + "' -srvlog '" +
        (dir_ / "log" / "vykmon.log").string() + "' -srverrlevel 5");
    Run(Tool("vyk-sc") + " start VYKMONBL");
    vyk::com::ConnectOptions o;
    o.class_name = "Karvesto.HostAPI";
    o.create_timeout_ms = 60000;
    std::unique_ptr<vyk::com::Client> client;
    ASSERT_EQ(vyk::com::Client::connect(o, &client), S_OK);
    std::vector<vyk::com::Variant> outs;
    ASSERT_EQ(client->call("GetClientID", {}, &outs), S_OK);  // the database and the salt file exist now
  }

  void TearDown() override {
    if (top_.empty()) return;
    vyk::test::clear_machine(dir_);
    std::error_code ec;
    fs::remove_all(top_, ec);
  }

  static std::string Tool(const std::string& name) { return "'" + bin_dir() + "/" + name + "'"; }
  void Run(const std::string& cmd) {
    int st = -1;
    std::string out = run_command(cmd + " 2>&1", &st);
    ASSERT_EQ(st, 0) << cmd << "\n" << out;
  }
  // A shell command as uid 65534; its exit status, its output in *out.
  int AsNobody(const std::string& cmd, std::string* out) {
    int st = -1;
    *out = run_command("setpriv --reuid=65534 --regid=65534 --clear-groups sh -c \"" + cmd + "\" 2>&1", &st);
    return st;
  }
  void ExpectRefused(const std::string& cmd, const char* why = "Permission denied") {
    std::string out;
    EXPECT_NE(AsNobody(cmd, &out), 0) << cmd;
    EXPECT_NE(out.find(why), std::string::npos) << cmd << ": " << out;
  }

  fs::path top_, dir_, c_;
};

TEST_F(RightsTest, DriveLettersHonourOwnersAndModes) {
  const fs::path secret = c_ / "secret.txt";
  std::ofstream(secret) << "root's own";
  ::chmod(secret.c_str(), 0600);
  ExpectRefused("cat '" + secret.string() + "'");
  ExpectRefused("echo x > '" + (c_ / "Windows" / "planted.exe").string() + "'");
  ExpectRefused("echo x > '" + (c_ / "Windows" / "system32" / "wscript.exe").string() + "'");
  ExpectRefused("echo x > '" + (c_ / "Karvesto" / "planted").string() + "'");
  ExpectRefused("mkdir '" + (c_ / "Karvesto" / "Remote2").string() + "'");
  std::vector<fs::path> databases;
  for (const auto& e : fs::directory_iterator(c_ / "Karvesto"))
    if (e.path().extension() == ".rdb") databases.push_back(e.path());
  ASSERT_EQ(databases.size(), 1u) << "no service database";
  ExpectRefused("rm -f '" + databases[0].string() + "'");
  // C:\ lets users make folders, but not move the system's.
  ExpectRefused("mv '" + (c_ / "Karvesto").string() + "' '" + (c_ / "Moved").string() + "'", "Operation not permitted");
  EXPECT_TRUE(fs::exists(databases[0]));

  // A user's own folder is the user's.
  const fs::path own = c_ / "Users" / "nobody";
  fs::create_directories(own);
  ASSERT_EQ(::chown(own.c_str(), 65534, 65534), 0);
  std::string out;
  EXPECT_EQ(AsNobody("echo mine > '" + (own / "notes.txt").string() + "' && cat '" + (own / "notes.txt").string() + "'",
                     &out),
            0)
      << out;
  EXPECT_EQ(out, "mine\n");
  struct stat st{};
  ASSERT_EQ(::stat((own / "notes.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u) << "the owner is kept on the volume";
}

// Every user reads the registry (its store is open to reading); only root
// writes it.
TEST_F(RightsTest, EveryUserQueriesTheRegistryAndOnlyRootChangesIt) {
  const std::string key = " 'HKLM\\SOFTWARE\\Karvesto\\VYK3\\Installer'";
  std::string out;
  EXPECT_EQ(AsNobody(Tool("vyk-reg") + " query" + key + " Path", &out), 0) << out;
  EXPECT_NE(out.find("Program Files"), std::string::npos) << out;
  EXPECT_EQ(AsNobody(Tool("vyk-reg") + " enum" + key, &out), 0) << out;
  EXPECT_NE(out.find("ConfigPath"), std::string::npos) << out;
  EXPECT_NE(AsNobody(Tool("vyk-reg") + " set" + key + " Path SZ 'C:\\Planted'", &out), 0) << out;
  int st = -1;
  out = run_command(Tool("vyk-reg") + " query" + key + " Path 2>&1", &st);
  EXPECT_EQ(st, 0);
  EXPECT_EQ(out.find("Planted"), std::string::npos) << out;
}

// The machine's private files: no access at all for others.
TEST_F(RightsTest, TheMachinesDataIsClosedToOthers) {
  // The salt file exists only on disks without a serial number.
  std::vector<fs::path> files{dir_ / "disks" / "disk0.img"};
  for (const auto& e : fs::recursive_directory_iterator(c_ / "Karvesto"))
    if (e.is_regular_file()) files.push_back(e.path());
  for (const auto& e : fs::directory_iterator(dir_ / "log"))
    if (e.is_regular_file()) files.push_back(e.path());
  EXPECT_GE(files.size(), 6u);
  for (const fs::path& f : files) {
    struct stat st{};
    ASSERT_EQ(::stat(f.c_str(), &st), 0) << f;
    EXPECT_EQ(st.st_mode & 07, 0u) << f << " is open to others: " << std::oct << (st.st_mode & 0777);
  }
  std::string out;
  EXPECT_NE(AsNobody("head -c 512 '" + (dir_ / "disks" / "disk0.img").string() + "' | wc -c | grep -qx 512", &out), 0)
      << "the disk image was read";
}

}  // namespace
