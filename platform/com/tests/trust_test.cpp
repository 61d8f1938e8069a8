#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/base/status.h"
#include "platform/win/identity/identity.h"
#include "platform/win/identity/trust.h"

namespace vyk::win {
namespace {

namespace fs = std::filesystem;

TEST(Identity, PeerCredentialsAndProcessFacts) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  auto cred = peer_credentials(sv[0]);
  ASSERT_TRUE(cred);
  EXPECT_EQ(cred->pid, ::getpid());
  EXPECT_EQ(cred->uid, ::getuid());
  EXPECT_EQ(cred->gid, ::getgid());
  ::close(sv[0]);
  ::close(sv[1]);

  EXPECT_EQ(caller_sid_text(0), u"S-1-22-1-0");
  EXPECT_EQ(caller_sid_text(1000), u"S-1-22-1-1000");
  EXPECT_EQ(process_executable(::getpid()), fs::read_symlink("/proc/self/exe").string());
  EXPECT_EQ(process_executable(0), "");
  EXPECT_TRUE(thread_exists(::getpid(), ::gettid()));
  EXPECT_FALSE(thread_exists(::getpid(), 1)) << "init's thread is not ours";
}

class Trust : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the trust list counts only when root owns it";
    char tmpl[] = "/tmp/vyk-trust-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    ::setenv("VYK_ROOT", root_.c_str(), 1);
    fs::create_directories(root_ / "mnt/C/Program Files/App");
    program_ = root_ / "mnt/C/Program Files/App/app.exe";
    write(program_, "program bytes");
  }
  void TearDown() override {
    std::error_code ec;
    if (!root_.empty()) fs::remove_all(root_, ec);
  }
  static void write(const fs::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
  }

  fs::path root_, program_;
};

TEST_F(Trust, ListedProgramsHaveTheirSigner) {
  EXPECT_FALSE(signer_of_program(program_.string())) << "no list yet";
  ASSERT_EQ(trust_program(program_, u"Maker Ltd"), ERROR_SUCCESS);
  struct stat st {};
  ASSERT_EQ(::stat(trust_list_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  EXPECT_EQ(signer_of_program(program_.string()), u"Maker Ltd");
  EXPECT_EQ(signer_of_program("C:\\Program Files\\App\\app.exe"), u"Maker Ltd") << "drive form";
  EXPECT_EQ(file_signer_name(u"C:\\Program Files\\App\\app.exe"), u"Maker Ltd");

  // Re-recording a program replaces its line.
  ASSERT_EQ(trust_program(program_, u"Other Co"), ERROR_SUCCESS);
  std::vector<TrustEntry> entries;
  ASSERT_EQ(load_trust_list(trust_list_path(), &entries), ERROR_SUCCESS);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].signer, u"Other Co");

  // A changed program is no longer the one that was recorded.
  write(program_, "patched bytes");
  EXPECT_FALSE(signer_of_program(program_.string()));
  EXPECT_FALSE(signer_of_program((root_ / "missing.exe").string()));
}

TEST_F(Trust, AListOthersCouldWriteVouchesForNobody) {
  ASSERT_EQ(trust_program(program_, u"Maker Ltd"), ERROR_SUCCESS);
  fs::path list = trust_list_path();
  struct Case {
    const char* what;
    void (*spoil)(const fs::path&);
  };
  const Case cases[] = {
      {"writable by others", [](const fs::path& p) { ::chmod(p.c_str(), 0666); }},
      {"writable by its group", [](const fs::path& p) { ::chmod(p.c_str(), 0664); }},
      {"owned by another user",
       [](const fs::path& p) { ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0); }},
      {"a symbolic link",
       [](const fs::path& p) {
         fs::rename(p, p.string() + ".real");
         fs::create_symlink(p.string() + ".real", p);
       }},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(trust_program(program_, u"Maker Ltd"), ERROR_SUCCESS) << c.what;
    ASSERT_TRUE(signer_of_program(program_.string())) << c.what;
    c.spoil(list);
    EXPECT_FALSE(signer_of_program(program_.string())) << c.what;
    std::vector<TrustEntry> entries;
    EXPECT_EQ(load_trust_list(list, &entries), ERROR_ACCESS_DENIED) << c.what;
    EXPECT_EQ(trust_program(program_, u"Maker Ltd"), ERROR_ACCESS_DENIED)
        << "not rewritten over: " << c.what;
    fs::remove(list);
    fs::remove(list.string() + ".real");
  }
}

TEST_F(Trust, MalformedLinesAreSkipped) {
  auto digest = file_sha256(program_);
  ASSERT_TRUE(digest);
  fs::path list = trust_list_path();
  write(list, "# installed programs\n\n" + digest->substr(1) + " Short Digest\n" + *digest + "\n" +
                  std::string(64, 'z') + " Not Hex\n" + *digest + " Maker Ltd\r\n");
  ::chmod(list.c_str(), 0644);
  std::vector<TrustEntry> entries;
  ASSERT_EQ(load_trust_list(list, &entries), ERROR_SUCCESS);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].signer, u"Maker Ltd");
  EXPECT_EQ(signer_of_program(program_.string()), u"Maker Ltd");
  EXPECT_EQ(trust_program(program_, u"bad\nname"), ERROR_INVALID_PARAMETER);
}

}  // namespace
}  // namespace vyk::win
