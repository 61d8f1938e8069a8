// A booted machine with the product installed as `make run` installs it,
// probed as an unprivileged local user (uid 65534) would probe it.
#include <grp.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/base/utf.h"
#include "platform/com/client.h"
#include "platform/com/hostapi_table.h"
#include "platform/win/identity/trust.h"
#include "tests/support/com.h"
#include "tests/support/machine.h"
#include "tests/support/run.h"

namespace fs = std::filesystem;

namespace {

using vyk::com::Variant;
using vyk::test::bin_dir;
using vyk::test::run_command;

std::unique_ptr<vyk::com::Client> Connect() {
  vyk::com::ConnectOptions o;
  o.class_name = "Karvesto.HostAPI";
  o.create_timeout_ms = 60000;
  std::unique_ptr<vyk::com::Client> client;
  if (FAILED(vyk::com::Client::connect(o, &client))) return nullptr;
  return client;
}

HRESULT Call(vyk::com::Client& c, const char* name, std::vector<Variant> args) {
  std::vector<Variant> outs;
  return c.call(
      name, std::span<const VARIANT>(reinterpret_cast<const VARIANT*>(args.data()), args.size()),
      &outs);
}

Variant Bytes(size_t n, unsigned seed) {
  const std::string b = vyk::test::random_bytes(n, seed);
  SAFEARRAY* a = SafeArrayCreateVector(VT_UI1, 0, static_cast<ULONG>(n));
  void* data = nullptr;
  SafeArrayAccessData(a, &data);
  std::memcpy(data, b.data(), n);
  SafeArrayUnaccessData(a);
  return Variant::array(a);
}

uint64_t FreeBytes(const fs::path& p) {
  struct statvfs st {};
  return ::statvfs(p.c_str(), &st) == 0 ? uint64_t{st.f_bavail} * st.f_frsize : 0;
}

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
    Run(Tool("vyk-reg") +
        " set 'HKLM\\SOFTWARE\\Karvesto\\VYK3\\Installer' Path SZ 'C:\\Program "
        "Files\\Karvesto\\VYK3'");
    Run(Tool("vyk-reg") +
        " set 'HKLM\\SOFTWARE\\Karvesto\\VYK3\\Installer' ConfigPath SZ 'C:\\Karvesto'");
    fs::create_directories(c_ / "Program Files" / "Karvesto" / "VYK3");
    fs::create_directories(c_ / "Karvesto");
    Run(Tool("vykmon") + " -install yes -log '" + (dir_ / "log" / "vykmon-install.log").string() +
        "' -srvlog '" + (dir_ / "log" / "vykmon.log").string() + "' -srverrlevel 5");
    Run(Tool("vyk-sc") + " start VYKMONBL");
    vyk::com::ConnectOptions o;
    o.class_name = "Karvesto.HostAPI";
    o.create_timeout_ms = 60000;
    std::unique_ptr<vyk::com::Client> client;
    ASSERT_EQ(vyk::com::Client::connect(o, &client), S_OK);
    std::vector<vyk::com::Variant> outs;
    ASSERT_EQ(client->call("GetClientID", {}, &outs),
              S_OK);  // the database and the salt file exist now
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
    *out = run_command(
        "setpriv --reuid=65534 --regid=65534 --clear-groups sh -c \"" + cmd + "\" 2>&1", &st);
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
  ExpectRefused("mv '" + (c_ / "Karvesto").string() + "' '" + (c_ / "Moved").string() + "'",
                "Operation not permitted");
  EXPECT_TRUE(fs::exists(databases[0]));

  // A user's own folder is the user's.
  const fs::path own = c_ / "Users" / "nobody";
  fs::create_directories(own);
  ASSERT_EQ(::chown(own.c_str(), 65534, 65534), 0);
  std::string out;
  EXPECT_EQ(AsNobody("echo mine > '" + (own / "notes.txt").string() + "' && cat '" +
                         (own / "notes.txt").string() + "'",
                     &out),
            0)
      << out;
  EXPECT_EQ(out, "mine\n");
  struct stat st {};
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
    struct stat st {};
    ASSERT_EQ(::stat(f.c_str(), &st), 0) << f;
    EXPECT_EQ(st.st_mode & 07, 0u)
        << f << " is open to others: " << std::oct << (st.st_mode & 0777);
  }
  std::string out;
  EXPECT_NE(AsNobody("head -c 512 '" + (dir_ / "disks" / "disk0.img").string() +
                         "' | wc -c | grep -qx 512",
                     &out),
            0)
      << "the disk image was read";
}

// What a plain user stores through the automation interface is bounded:
// an item past its limit is refused, and so is more than the user's share
// of the database, so C: keeps room and root's own writes still work.
TEST_F(RightsTest, AUserCanFillNeitherTheDatabaseNorC) {
  // The child below passes the caller check as the maker's programs do.
  char self[4096];
  const ssize_t len = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(len, 0);
  ASSERT_EQ(vyk::win::trust_program(std::string(self, static_cast<size_t>(len)),
                                    hostapi::kMakerSignerName),
            0u);
  const uint64_t free_before = FreeBytes(c_);
  int results[2];
  ASSERT_EQ(::pipe(results), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(results[0]);
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(90);
    auto client = Connect();
    if (!client) ::_exit(91);
    auto say = [&](const std::string& line) {
      const std::string l = line + "\n";
      if (::write(results[1], l.data(), l.size()) != static_cast<ssize_t>(l.size())) ::_exit(92);
    };
    auto hex = [](HRESULT hr) {
      char b[16];
      std::snprintf(b, sizeof b, "%08X", static_cast<unsigned>(hr));
      return std::string(b);
    };
    // Past the limits of one item.
    say("command " + hex(Call(*client, "AddIncomingCommand",
                              {Variant::i4(9999), Variant::i4(1), Variant::i8(4102444800000),
                               Bytes(8 << 20, 1)})));
    say("message " + hex(Call(*client, "MsgAddLocalMessage",
                              {Variant::bstr(std::u16string(1100000, u'm')), Variant::i8(86400000),
                               Variant::i4(1), Variant::i4(3)})));
    std::vector<std::u16string> many(20000, u"C:\\Users\\nobody");
    say("list " + hex(Call(*client, "SetFileList",
                           {Variant::i4(3), vyk::test::bstr_array(many),
                            vyk::test::i4_array(std::vector<LONG>(many.size(), 1))})));
    say("property " +
        hex(Call(*client, "ChangeMessageProperty",
                 {Variant::i8(5), Variant::i4(7), Variant::bstr(std::u16string(70000, u'p'))})));
    // Messages of the largest size, each its own, until the service refuses.
    for (int i = 0; i < 40; ++i) {
      std::u16string text(1000000, u'a' + static_cast<char16_t>(i % 26));
      text += vyk::u16(std::to_string(i));
      const HRESULT hr =
          Call(*client, "MsgAddLocalMessage",
               {Variant::bstr(text), Variant::i8(2678400000), Variant::i4(1), Variant::i4(3)});
      if (hr != S_OK) {
        say("refused " + std::to_string(i) + " " + hex(hr));
        break;
      }
    }
    ::_exit(0);
  }
  ::close(results[1]);
  std::string lines;
  char buf[256];
  for (ssize_t n; (n = ::read(results[0], buf, sizeof buf)) > 0;)
    lines.append(buf, static_cast<size_t>(n));
  ::close(results[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << lines;
  EXPECT_NE(lines.find("command 80070057"), std::string::npos) << lines;
  EXPECT_NE(lines.find("message 80070057"), std::string::npos) << lines;
  EXPECT_NE(lines.find("list 80070057"), std::string::npos) << lines;
  EXPECT_NE(lines.find("property 80070057"), std::string::npos) << lines;
  // The share (ERROR_DISK_QUOTA_EXCEEDED) or the volume's reserve
  // (ERROR_DISK_FULL) stopped the user after at most 16 MiB of messages.
  const size_t at = lines.find("refused ");
  ASSERT_NE(at, std::string::npos) << "40 messages of 1 MB were stored\n" << lines;
  const std::string refusal = lines.substr(at, lines.find('\n', at) - at);
  EXPECT_TRUE(refusal.ends_with(" 8007050F") || refusal.ends_with(" 80070070")) << refusal;
  EXPECT_LE(std::stoi(refusal.substr(8)), 16) << refusal;
  EXPECT_GT(FreeBytes(c_), free_before > (24u << 20) ? 8u << 20 : 0u) << "C: was filled";
  const std::string log = vyk::test::read_all(dir_ / "log" / "vykmon.log");
  EXPECT_NE(log.find("refused: uid 65534"), std::string::npos) << "the refusal is not logged";

  // Root's own writes go on, past any share.
  auto root = Connect();
  ASSERT_TRUE(root);
  EXPECT_EQ(Call(*root, "ChangeProductState",
                 {vyk::test::i4_array({20213}), vyk::test::bstr_array({u"0"})}),
            S_OK);
  EXPECT_EQ(
      Call(*root, "MsgAddLocalMessage",
           {Variant::bstr(u"root's own"), Variant::i8(86400000), Variant::i4(1), Variant::i4(3)}),
      S_OK);
}

// The shared folder the product writes into is the installation's: root's
// and sticky, so a user keeps files of their own there but cannot take the
// folder or another's files.
TEST_F(RightsTest, TheSharedDataFolderIsTheInstallationsAndStickyForUsers) {
  const fs::path shared = c_ / "ProgramData" / "Karvesto";
  for (const fs::path& p : {shared.parent_path(), shared}) {
    struct stat st {};
    ASSERT_EQ(::lstat(p.c_str(), &st), 0) << p;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << p;
    EXPECT_EQ(st.st_uid, 0u) << p;
    EXPECT_EQ(st.st_mode & 07777, 01777u) << p << ": " << std::oct << (st.st_mode & 07777);
  }
  std::ofstream(shared / "root.txt") << "root's";
  std::string out;
  EXPECT_NE(AsNobody("rm -f '" + (shared / "root.txt").string() + "'", &out), 0) << out;
  EXPECT_TRUE(fs::exists(shared / "root.txt"));
  ExpectRefused("mv '" + shared.string() + "' '" + (c_ / "ProgramData" / "Mine").string() + "'",
                "Operation not permitted");
  // A file of the user's own is the user's.
  ASSERT_EQ(AsNobody("echo mine > '" + (shared / "mine.txt").string() + "'", &out), 0) << out;
  struct stat st {};
  ASSERT_EQ(::stat((shared / "mine.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);

  // A folder a user took, or made before the product was installed, is
  // taken back at the service's next start.
  ASSERT_EQ(::chown(shared.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod(shared.c_str(), 0700), 0);
  Run(Tool("vyk-sc") + " stop VYKMONBL");
  ASSERT_TRUE(vyk::test::wait_for(
      [&] {
        int rc = -1;
        run_command(Tool("vyk-sc") + " start VYKMONBL 2>&1", &rc);
        return rc == 0;
      },
      60000));
  EXPECT_TRUE(vyk::test::wait_for(
      [&] {
        return ::stat(shared.c_str(), &st) == 0 && st.st_uid == 0 && (st.st_mode & 07777) == 01777;
      },
      60000))
      << "owner " << st.st_uid << ", mode " << std::oct << (st.st_mode & 07777);
}

}  // namespace
