// The quarantine store on a booted machine: files on C: (ntfs-3g, so named
// streams, security descriptors, short names and attribute bits are real)
// and the machine's registry, checked with getfattr, vyk-reg and the
// independent journal reader.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/base/utf.h"
#include "platform/win/files.h"
#include "platform/win/registry/registry.h"
#include "service/protection/quarantine/quarantine.h"
#include "tests/support/machine.h"
#include "tests/support/run.h"

namespace fs = std::filesystem;

namespace {

constexpr uint32_t kHklm64 = 0x80000002u | kQuarantineView64;

class QuarantineMachine : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!vyk::test::why_not_runnable().empty()) return;
    setup_error_ = machine_.Boot("vyk-quarantine");
    top_ = machine_.top();
    dir_ = machine_.dir();
    booted_ = setup_error_.empty();
  }
  static void TearDownTestSuite() { machine_.Clear(); }
  void SetUp() override {
    if (std::string why = vyk::test::why_not_runnable(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_TRUE(setup_error_.empty()) << setup_error_;
    ASSERT_TRUE(booted_);
    ASSERT_EQ(SetQuarantineFolder(u"C:\\Q1"), 0u);
  }
  static fs::path C(const std::string& rel) { return dir_ / "mnt/C" / rel; }
  static std::string Sh(const std::string& cmd) {
    std::string out;
    vyk::test::sh(cmd, &out);
    return out;
  }
  static std::string Reg(const std::string& args) {
    return Sh("VYK_ROOT=" + dir_.string() + " " + vyk::test::bin_dir() + "/vyk-reg " + args);
  }

  static inline vyk::test::SuiteMachine machine_;
  static inline fs::path top_, dir_;
  static inline std::string setup_error_;
  static inline bool booted_ = false;
};

TEST_F(QuarantineMachine, FileWithStreamShortNameValueAndKeyGoAndComeBack) {
  fs::create_directories(C("Program Files/Long Folder"));
  const fs::path item = C("Program Files/Long Folder/a long program name.exe");
  const std::string content = vyk::test::random_bytes(1 << 20, 11);
  vyk::test::write_all(item, content);
  ASSERT_EQ(Sh("setfattr -n user.Zone.Identifier -v ZoneId=3 '" + item.string() + "' && echo ok"),
            "ok\n");
  ASSERT_EQ(
      Sh("setfattr -n system.ntfs_dos_name -v ALONGP~1.EXE '" + item.string() + "' && echo ok"),
      "ok\n");
  ASSERT_EQ(Sh("chmod 0644 '" + item.string() + "' && echo ok"), "ok\n");
  const std::u16string path = u"C:\\Program Files\\Long Folder\\a long program name.exe";
  ASSERT_TRUE(SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE));
  const DWORD attributes = GetFileAttributesW(path.c_str());
  ASSERT_EQ(attributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE),
            FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE);
  const std::string acl =
      Sh("getfattr -e hex -n system.ntfs_acl '" + item.string() + "' | tail -n +2");
  Reg("set 'HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run' Updater SZ 'C:\\x.exe'");
  Reg("set 'HKLM\\SOFTWARE\\Evil\\Sub' x SZ 1");

  QuarantineJournal* j = nullptr;
  ASSERT_EQ(
      QuarantineJournal::Open(nullptr, u"<QuarantinePurpose/>", reinterpret_cast<HANDLE>(1), &j),
      0u);
  ASSERT_EQ(QuarantineJournal::AddFileRecord(j, path, 0), 0u);
  ASSERT_EQ(QuarantineJournal::AddValueRecord(
                j, kHklm64, u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run", u"Updater"),
            0u);
  ASSERT_EQ(QuarantineJournal::AddKeyRecord(j, kHklm64, u"SOFTWARE\\Evil"), 0u);

  EXPECT_EQ(Sh("ls '" + C("Program Files/Long Folder").string() + "'"), "");
  EXPECT_NE(Sh("getfattr -n user.Zone.Identifier '" + item.string() + "'").find("No such file"),
            std::string::npos);
  EXPECT_NE(Reg("query 'HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run' Updater"),
            Reg("query 'HKLM\\SOFTWARE'"));
  EXPECT_EQ(Reg("query 'HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run' Updater")
                .find("\"C:\\\\x.exe\""),
            std::string::npos);
  EXPECT_EQ(Reg("query 'HKLM\\SOFTWARE\\Evil'").find("Sub"), std::string::npos);

  std::string host = vyk::u8(j->journal_path());
  host = C("Q1").string() + "/" + host.substr(host.find_last_of('\\') + 1);
  vyk::test::write_all(top_ / "original", content);
  const std::string read = Sh(
      "python3 " VYK_SOURCE_DIR_PATH "/service/protection/quarantine/tests/quarantine_reader.py '" +
      host +
      "' | python3 -c 'import json,sys; d=json.load(sys.stdin); r=d[\"records\"]\n"
      "s=r[0][\"streams\"]\n"
      "print([x[\"state\"] for x in r], r[0][\"short_name\"], r[0][\"attributes\"] & 0x22)\n"
      "print(open(\"" +
      (top_ / "original").string() +
      "\",\"rb\").read() == bytes.fromhex([x for x in s if x[\"id\"]==1][0][\"data\"]))\n"
      "print([(x[\"name\"], bytes.fromhex(x[\"data\"]).decode()) for x in s if x[\"id\"]==4])\n"
      "print([x[\"data\"] for x in s if x[\"id\"]==3])\n"
      "print(r[1][\"value_name\"], r[1][\"value_type\"], r[2][\"key\"])'");
  const std::string acl_hex =
      acl.substr(acl.find("0x") + 2, acl.find_last_not_of("\n") - acl.find("0x") - 1);
  EXPECT_EQ(read, "[3, 3, 3] ALONGP~1.EXE 34\nTrue\n[(':Zone.Identifier:$DATA', 'ZoneId=3')]\n['" +
                      acl_hex + "']\nUpdater 1 SOFTWARE\\Evil\n");

  ASSERT_EQ(QuarantineJournal::Undo(j, nullptr), 0u);
  QuarantineJournal::Close(j);
  EXPECT_EQ(vyk::test::read_all(item), content);
  EXPECT_EQ(vyk::test::run_command("getfattr --only-values -n user.Zone.Identifier '" +
                                   item.string() + "'"),
            "ZoneId=3");
  EXPECT_EQ(vyk::test::run_command("getfattr --only-values -n system.ntfs_dos_name '" +
                                   item.string() + "'"),
            "ALONGP~1.EXE");
  EXPECT_EQ(GetFileAttributesW(path.c_str()), attributes);
  // Its own security again: the mode and the descriptor it had.
  EXPECT_EQ(Sh("stat -c %a '" + item.string() + "'"), "644\n");
  EXPECT_EQ(Sh("getfattr -e hex -n system.ntfs_acl '" + item.string() + "' | tail -n +2"), acl);
  EXPECT_NE(Reg("query 'HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run' Updater")
                .find("\"C:\\\\x.exe\""),
            std::string::npos);
  EXPECT_NE(Reg("query 'HKLM\\SOFTWARE\\Evil\\Sub' x").find("1"), std::string::npos);
  EXPECT_EQ(Sh("ls '" + C("Q1").string() + "'"), "");
}

TEST_F(QuarantineMachine, NativePathsReachTheSameFile) {
  vyk::test::write_all(C("native.exe"), "native");
  QuarantineJournal* j = nullptr;
  ASSERT_EQ(QuarantineJournal::Open(nullptr, u"n", reinterpret_cast<HANDLE>(1), &j), 0u);
  ASSERT_EQ(QuarantineJournal::AddFileRecord(j, u"\\??\\C:\\native.exe", kQuarantineNativePath),
            0u);
  EXPECT_FALSE(fs::exists(C("native.exe")));
  ASSERT_EQ(QuarantineJournal::Undo(j, nullptr), 0u);
  QuarantineJournal::Close(j);
  EXPECT_EQ(vyk::test::read_all(C("native.exe")), "native");
}

}  // namespace
