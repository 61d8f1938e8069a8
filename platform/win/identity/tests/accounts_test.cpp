// Machine accounts: add, look up, log on, profile, delete; refusals for
// other users; a writer killed mid-change leaves the table whole.
#include "platform/win/identity/accounts.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "platform/base/utf.h"
#include "platform/win/identity/identity.h"
#include "platform/win/identity/token.h"
#include "platform/win/sync/handle.h"
#include "tests/support/run.h"
#include "tests/support/temp.h"

namespace {

NET_API_STATUS Add(const std::u16string& name, const std::u16string& password) {
  std::u16string n = name, p = password, c = u"Ozv Remote Control User";
  USER_INFO_1 info{};
  info.usri1_name = n.data();
  info.usri1_password = p.data();
  info.usri1_priv = USER_PRIV_USER;
  info.usri1_comment = c.data();
  info.usri1_flags = UF_SCRIPT | UF_PASSWD_CANT_CHANGE | UF_DONT_EXPIRE_PASSWD;
  return NetUserAdd(nullptr, 1, reinterpret_cast<const BYTE*>(&info), nullptr);
}

void GrantBatch(const std::u16string& name) {
  uid_t uid = vyk::win::local_account(vyk::u8(name))->uid;
  std::vector<uint8_t> sid = vyk::win::user_sid_of(uid);
  LSA_HANDLE policy = nullptr;
  ASSERT_EQ(LsaOpenPolicy(nullptr, nullptr, POLICY_CREATE_ACCOUNT | POLICY_LOOKUP_NAMES, &policy),
            STATUS_SUCCESS);
  std::u16string right = u"SeBatchLogonRight";
  LSA_UNICODE_STRING r{static_cast<USHORT>(right.size() * 2),
                       static_cast<USHORT>(right.size() * 2 + 2), right.data()};
  ASSERT_EQ(LsaAddAccountRights(policy, sid.data(), &r, 1), STATUS_SUCCESS);
  LsaClose(policy);
}

class AccountsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root (the account table is root's)";
  }
  vyk::test::TempMachine machine_;
};

TEST_F(AccountsTest, AddLookUpLogOnAndDelete) {
  ASSERT_EQ(Add(u"Ozv_504C72360D464B11", u"SECRET1"), NERR_Success);
  auto acct = vyk::win::local_account("ozv_504c72360d464b11");
  ASSERT_TRUE(acct);
  EXPECT_EQ(acct->name, "Ozv_504C72360D464B11");
  EXPECT_EQ(acct->comment, "Ozv Remote Control User");
  EXPECT_EQ(acct->flags, 0x10041u);
  EXPECT_EQ(getpwuid(acct->uid), nullptr) << "a uid the host does not know";

  // The names and SIDs of the rest of the system see it.
  BYTE sid[SECURITY_MAX_SID_SIZE];
  DWORD sid_size = sizeof sid;
  char16_t domain[64];
  DWORD domain_chars = 64;
  SID_NAME_USE use{};
  ASSERT_TRUE(LookupAccountNameW(nullptr, u"Ozv_504C72360D464B11", sid, &sid_size, domain,
                                 &domain_chars, &use));
  PWSTR text = nullptr;
  ASSERT_TRUE(ConvertSidToStringSidW(sid, &text));
  EXPECT_EQ(vyk::u8(text), "S-1-22-1-" + std::to_string(acct->uid));
  LocalFree(text);
  EXPECT_EQ(vyk::u8(vyk::win::user_name_of(acct->uid)), "Ozv_504C72360D464B11");

  // The same name again, in any case, or a host user's name: exists.
  EXPECT_EQ(Add(u"OZV_504C72360D464B11", u"other"), static_cast<DWORD>(NERR_UserExists));
  EXPECT_EQ(Add(u"root", u"x"), static_cast<DWORD>(NERR_UserExists));
  EXPECT_TRUE(vyk::win::check_local_password("Ozv_504C72360D464B11", u"SECRET1"))
      << "password not reset";

  // Batch logon needs the right; a wrong password fails either way.
  HANDLE token = nullptr;
  EXPECT_FALSE(
      LogonUserW(u"Ozv_504C72360D464B11", nullptr, u"SECRET1", LOGON32_LOGON_BATCH, 0, &token));
  EXPECT_EQ(GetLastError(), ERROR_LOGON_TYPE_NOT_GRANTED);
  GrantBatch(u"Ozv_504C72360D464B11");
  EXPECT_FALSE(
      LogonUserW(u"Ozv_504C72360D464B11", nullptr, u"SECRET2", LOGON32_LOGON_BATCH, 0, &token));
  EXPECT_EQ(GetLastError(), ERROR_LOGON_FAILURE);
  ASSERT_TRUE(
      LogonUserW(u"Ozv_504C72360D464B11", u".", u"SECRET1", LOGON32_LOGON_BATCH, 0, &token));
  vyk::win::TokenIdentity id;
  ASSERT_TRUE(vyk::win::token_identity(token, &id));
  EXPECT_EQ(id.uid, acct->uid);
  EXPECT_TRUE(id.groups.empty());

  DWORD size = 0;
  EXPECT_FALSE(GetUserProfileDirectoryW(token, nullptr, &size));
  EXPECT_EQ(size, 30u);
  char16_t dir[64];
  size = 64;
  ASSERT_TRUE(GetUserProfileDirectoryW(token, dir, &size));
  EXPECT_EQ(vyk::u8(dir), "C:\\Users\\Ozv_504C72360D464B11");
  struct stat st {};
  ASSERT_EQ(stat((machine_.root() / "mnt/C/Users/Ozv_504C72360D464B11").c_str(), &st), 0)
      << "made at logon";
  EXPECT_EQ(st.st_uid, acct->uid);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  CloseHandle(token);

  EXPECT_EQ(NetUserDel(nullptr, u"Ozv_504C72360D464B11"), NERR_Success);
  EXPECT_EQ(NetUserDel(nullptr, u"Ozv_504C72360D464B11"), static_cast<DWORD>(NERR_UserNotFound));
  EXPECT_EQ(NetUserDel(nullptr, u"root"), static_cast<DWORD>(NERR_UserNotFound))
      << "host accounts stay";
  EXPECT_FALSE(
      LogonUserW(u"Ozv_504C72360D464B11", nullptr, u"SECRET1", LOGON32_LOGON_BATCH, 0, &token));
  sid_size = sizeof sid;
  domain_chars = 64;
  EXPECT_FALSE(LookupAccountNameW(nullptr, u"Ozv_504C72360D464B11", sid, &sid_size, domain,
                                  &domain_chars, &use));

  // The rights went with it: a new account that gets the same uid holds none.
  ASSERT_EQ(Add(u"Second", u"pw"), NERR_Success);
  EXPECT_EQ(vyk::win::local_account("Second")->uid, acct->uid);
  EXPECT_FALSE(LogonUserW(u"Second", nullptr, u"pw", LOGON32_LOGON_BATCH, 0, &token));
  EXPECT_EQ(GetLastError(), ERROR_LOGON_TYPE_NOT_GRANTED);
}

TEST_F(AccountsTest, BadArgumentsAreRefused) {
  USER_INFO_1 info{};
  EXPECT_EQ(NetUserAdd(nullptr, 2, reinterpret_cast<const BYTE*>(&info), nullptr),
            ERROR_INVALID_LEVEL);
  EXPECT_EQ(NetUserAdd(u"\\\\elsewhere", 1, reinterpret_cast<const BYTE*>(&info), nullptr),
            static_cast<DWORD>(NERR_InvalidComputer));
  EXPECT_EQ(Add(u"", u"pw"), static_cast<DWORD>(NERR_BadUsername));
  EXPECT_EQ(Add(u"Ozv_504C72360D464B11X", u"pw"), static_cast<DWORD>(NERR_BadUsername))
      << "21 characters";
  EXPECT_EQ(Add(u"tab\tname", u"pw"), static_cast<DWORD>(NERR_BadUsername));
  EXPECT_EQ(Add(u"a/b", u"pw"), static_cast<DWORD>(NERR_BadUsername));
  EXPECT_EQ(Add(u"nopw", u""), static_cast<DWORD>(NERR_PasswordTooShort));
  EXPECT_FALSE(vyk::win::local_account("nopw"));
}

TEST_F(AccountsTest, OtherUsersCanNeitherChangeNorReadTheTable) {
  ASSERT_EQ(Add(u"Kept", u"pw"), NERR_Success);
  const std::string table = (machine_.root() / "security/accounts").string();
  pid_t child = fork();
  if (child == 0) {
    ::setgroups(0, nullptr);
    if (::setresgid(65534, 65534, 65534) || ::setresuid(65534, 65534, 65534)) _exit(90);
    if (Add(u"Mine", u"pw") != ERROR_ACCESS_DENIED) _exit(1);
    if (NetUserDel(nullptr, u"Kept") != ERROR_ACCESS_DENIED) _exit(2);
    if (::access(table.c_str(), R_OK) == 0) _exit(3);
    HANDLE token = nullptr;
    if (LogonUserW(u"Kept", nullptr, u"pw", LOGON32_LOGON_INTERACTIVE, 0, &token)) _exit(4);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(vyk::win::local_account("Kept"));
  EXPECT_FALSE(vyk::win::local_account("Mine"));
}

std::vector<std::u16string> Enumerate(DWORD* status = nullptr) {
  BYTE* buffer = nullptr;
  DWORD read = 0, total = 0, resume = 7;
  DWORD e = NetUserEnum(nullptr, 0, FILTER_NORMAL_ACCOUNT, &buffer, MAX_PREFERRED_LENGTH, &read,
                        &total, &resume);
  if (status) *status = e;
  std::vector<std::u16string> names;
  if (e != NERR_Success) return names;
  const auto* info = reinterpret_cast<const USER_INFO_0*>(buffer);
  for (DWORD i = 0; i < read; ++i) names.emplace_back(info[i].usri0_name);
  NetApiBufferFree(buffer);
  if (read != total || resume != 0) names.push_back(u"<partial>");
  return names;
}

bool Has(const std::vector<std::u16string>& names, const std::u16string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Root, the machine's accounts while they exist, and no service account of
// the host; other users see the host's accounts only.
TEST_F(AccountsTest, EnumerationListsRootAndMachineAccounts) {
  ASSERT_EQ(Add(u"Listed", u"pw"), NERR_Success);
  std::vector<std::u16string> names = Enumerate();
  EXPECT_TRUE(Has(names, u"root"));
  EXPECT_TRUE(Has(names, u"Listed"));
  EXPECT_FALSE(Has(names, u"nobody")) << "uid 65534 is no login account";
  EXPECT_FALSE(Has(names, u"daemon"));
  EXPECT_FALSE(Has(names, u"<partial>"));
  EXPECT_EQ(std::count(names.begin(), names.end(), u"Listed"), 1);

  BYTE* buffer = nullptr;
  DWORD read = 0, total = 0;
  EXPECT_EQ(NetUserEnum(nullptr, 1, 0, &buffer, MAX_PREFERRED_LENGTH, &read, &total, nullptr),
            ERROR_INVALID_LEVEL);
  EXPECT_EQ(
      NetUserEnum(u"\\elsewhere", 0, 0, &buffer, MAX_PREFERRED_LENGTH, &read, &total, nullptr),
      static_cast<DWORD>(NERR_InvalidComputer));

  pid_t child = fork();
  if (child == 0) {
    ::setgroups(0, nullptr);
    if (::setresgid(65534, 65534, 65534) || ::setresuid(65534, 65534, 65534)) _exit(90);
    DWORD e = 0;
    std::vector<std::u16string> seen = Enumerate(&e);
    if (e != NERR_Success) _exit(1);
    if (!Has(seen, u"root")) _exit(2);
    if (Has(seen, u"Listed")) _exit(3);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  ASSERT_EQ(NetUserDel(nullptr, u"Listed"), NERR_Success);
  EXPECT_FALSE(Has(Enumerate(), u"Listed"));
}

TEST_F(AccountsTest, AWriterKilledMidChangeLosesNoAddedAccount) {
  // Children add accounts one after another and say so on a pipe; each is
  // killed at a random point of its next add. Every account it reported
  // stays, and the table always parses.
  std::vector<std::string> acknowledged;
  for (int round = 0; round < 6; ++round) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t child = fork();
    if (child == 0) {
      close(fds[0]);
      for (int i = 0;; ++i) {
        std::string name = "r" + std::to_string(round) + "_" + std::to_string(i);
        if (Add(vyk::u16(name), u"pw") != NERR_Success) _exit(1);
        name += "\n";
        if (write(fds[1], name.data(), name.size()) < 0) _exit(2);
      }
    }
    close(fds[1]);
    // Wait for a few acknowledged adds, then kill mid-way through a later one.
    std::string got;
    char buf[256];
    while (std::count(got.begin(), got.end(), '\n') < 3) {
      ssize_t n = read(fds[0], buf, sizeof buf);
      ASSERT_GT(n, 0);
      got.append(buf, static_cast<size_t>(n));
    }
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
      got.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    for (size_t at = 0, nl; (nl = got.find('\n', at)) != std::string::npos; at = nl + 1)
      acknowledged.push_back(got.substr(at, nl - at));
  }
  for (const std::string& name : acknowledged) EXPECT_TRUE(vyk::win::local_account(name)) << name;
  // A new add still works after the kills (no lock or temporary left behind).
  EXPECT_EQ(Add(u"after", u"pw"), NERR_Success);
}

}  // namespace
